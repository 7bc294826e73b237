// The console in a real browser (Debian's Chromium) against a real
// registry with a generated fleet, a real hub and the device agent.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { logIn, startBrowser, startHub, startRegistry } from "./harness.mjs";

const shots = process.env.QX_SCREENSHOTS ?? "";
const password = () => randomBytes(12).toString("base64url");

let registry, hub, browser;
const ada = { name: "ada", password: password() }; // admin of everything
const vic = { name: "vic", password: password() }; // viewer
const tess = { name: "tess", password: password() }; // throttled in one test

before(async () => {
  registry = await startRegistry({ fleet: { devices: 120, miners: 8, days: 2, sites: 3 } });
  registry.addOperator(ada.name, "admin", ada.password);
  registry.addOperator(vic.name, "viewer", vic.password);
  registry.addOperator(tess.name, "viewer", tess.password);
  hub = await startHub(registry);
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
  await hub?.stop();
  await registry?.stop();
});

// A page of its own, logged in as who; dialogs fail the test.
async function pageAs(who) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  page.on("dialog", async (d) => {
    page.dialogsOpened = (page.dialogsOpened ?? 0) + 1;
    await d.dismiss();
  });
  if (who) await logIn(page, registry.url, who.name, who.password);
  return page;
}

// Waits until the page shows what its URL names (the console marks each
// page it has drawn), and for that URL to match, when given.
async function settled(page, url) {
  if (url) await page.waitForURL(url);
  await page.waitForFunction(() => document.body.dataset.shown === location.pathname + location.search);
}

async function shoot(page, name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
}

// The API as the logged-in page sees it (its cookie), with its CSRF token.
async function apiFrom(page, method, path, body) {
  return page.evaluate(
    async ([method, path, body]) => {
      const me = await (await fetch("/api/v1/me")).json();
      const res = await fetch(`/api/v1${path}`, {
        method,
        headers: { "Content-Type": "application/json", "X-CSRF-Token": me.csrf_token ?? "" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: res.status, body: res.status === 204 ? null : await res.json() };
    },
    [method, path, body],
  );
}

describe("logging in", () => {
  test("a wrong password is refused, and repeats are throttled", async () => {
    const page = await pageAs(null);
    await page.goto(`${registry.url}/`);
    const statuses = [];
    page.on("response", (r) => {
      if (r.url().endsWith("/api/v1/session")) statuses.push(r.status());
    });
    for (let i = 0; i < 8; i++) {
      await page.getByLabel("Name").fill(tess.name);
      await page.getByLabel("Password").fill("not-the-password");
      const answered = page.waitForResponse((r) => r.url().endsWith("/api/v1/session"));
      await page.getByRole("button", { name: "Log in" }).click();
      await answered;
      await page.getByRole("alert").filter({ hasText: /./ }).waitFor();
    }
    assert.equal(statuses[0], 401);
    assert.ok(statuses.includes(429), `no 429 among ${statuses}`);
    // Throttled, even the right password is refused for now.
    await page.getByLabel("Name").fill(tess.name);
    await page.getByLabel("Password").fill(tess.password);
    const answered = page.waitForResponse((r) => r.url().endsWith("/api/v1/session"));
    await page.getByRole("button", { name: "Log in" }).click();
    assert.equal((await answered).status(), 429);
    await shoot(page, "login-throttled");
    await page.context().close();
  });

  test("a viewer sees no admin action, and its direct call is refused", async () => {
    const page = await pageAs(vic);
    const nav = page.locator("header nav");
    assert.equal(await nav.getByRole("link", { name: "Codes" }).count(), 0);
    assert.equal(await nav.getByRole("link", { name: "Operators" }).count(), 0);
    await page.getByRole("link", { name: "Devices" }).click();
    await settled(page, /\/devices$/);
    await page.locator("tbody tr a").first().click();
    await settled(page, /\/devices\/./);
    await page.getByTestId("miners").waitFor();
    assert.equal(await page.getByRole("button", { name: "Revoke" }).count(), 0);
    const made = await apiFrom(page, "POST", "/codes", { site_id: "s-1", ttl: "1h" });
    assert.equal(made.status, 403);
    assert.equal(made.body.error.code, "forbidden");
    await page.context().close();
  });
});

describe("the fleet", () => {
  test("the overview's numbers are the API's", async () => {
    const page = await pageAs(ada);
    await settled(page);
    await page.getByTestId("fleet").waitFor();
    const fleet = (await apiFrom(page, "GET", "/fleet")).body.fleet;
    for (const [status, n] of Object.entries(fleet.devices)) {
      assert.equal(await page.getByTestId(`devices-${status}`).textContent(), String(n), `devices ${status}`);
    }
    for (const [status, n] of Object.entries(fleet.miners)) {
      assert.equal(await page.getByTestId(`miners-${status}`).textContent(), String(n), `miners ${status}`);
    }
    const shown = await page.getByTestId("fleet-hashrate").locator(".value").textContent();
    assert.equal(shown, `${fleet.hashrate_th.toLocaleString("en", { minimumFractionDigits: 1, maximumFractionDigits: 1 })} TH/s`);
    await shoot(page, "overview");
    await page.context().close();
  });

  test("the devices table searches, filters, sorts and pages", async () => {
    const page = await pageAs(ada);
    await page.goto(`${registry.url}/devices`);
    await settled(page);
    const rows = page.locator("tbody tr");
    assert.equal(await rows.count(), 50);
    // The next page holds other devices; the back button comes back.
    const firstLink = () => rows.first().locator("a").getAttribute("href");
    const first = await firstLink();
    await page.getByRole("button", { name: "Next page" }).click();
    await settled(page, /cursor=/);
    assert.notEqual(await firstLink(), first);
    await page.goBack();
    await settled(page, (u) => !u.search.includes("cursor"));
    assert.equal(await firstLink(), first);
    // Sorted by hash rate, highest first (a second click flips the order).
    await page.getByRole("button", { name: /Hash rate/ }).click();
    await settled(page, /sort=hashrate/);
    await page.getByRole("button", { name: /Hash rate/ }).click();
    await settled(page, /order=desc/);
    const rates = (await page.locator("tbody tr td:nth-child(7)").allTextContents()).map((t) => Number(t.replace(/,/g, "")));
    const known = rates.filter((r) => !Number.isNaN(r));
    assert.ok(known.length >= 40, `${known.length} hash rates`);
    assert.deepEqual(known, [...known].sort((a, b) => b - a));
    // A status filter shows that status alone; a search narrows to a name.
    await page.getByLabel("Status").selectOption("online");
    await settled(page, /status=online/);
    const statuses = await page.locator("tbody tr td:nth-child(4)").allTextContents();
    assert.ok(statuses.length > 0);
    for (const st of statuses) assert.equal(st, "online");
    const name = (await page.locator("tbody tr td:first-child").first().textContent()).trim();
    await page.getByLabel("Search").fill(name);
    await page.getByLabel("Search").press("Enter");
    await settled(page, /search=/);
    const names = await page.locator("tbody tr td:first-child").allTextContents();
    assert.ok(names.length >= 1 && names.every((n) => n.includes(name)), names.join(","));
    await shoot(page, "devices");
    await page.context().close();
  });

  test("a device's charts draw each range's points, and hovering shows a value", async () => {
    const page = await pageAs(ada);
    await page.goto(`${registry.url}/devices?status=online`);
    await settled(page);
    const id = (await page.locator("tbody tr a").first().getAttribute("href")).split("/").pop();
    for (const range of ["1h", "24h", "7d", "30d"]) {
      await page.goto(`${registry.url}/devices/${id}?range=${range}`);
      await settled(page);
      const chart = page.getByTestId("chart-Hash rate");
      await chart.locator("[data-points]").waitFor();
      const series = (await apiFrom(page, "GET", `/series?subject=device&id=${id}&metric=hashrate&range=${range}`)).body;
      assert.equal(await chart.locator("[data-points]").getAttribute("data-points"), String(series.points.length), range);
      if (range === "24h") {
        const over = chart.locator(".u-over");
        const box = await over.boundingBox();
        await page.mouse.move(box.x + box.width - 3, box.y + box.height / 2);
        const value = chart.locator(".u-legend .u-series").nth(1).locator(".u-value");
        assert.match(await value.textContent(), /[0-9].* TH\/s/);
        await shoot(page, "device");
      }
    }
    await page.context().close();
  });
});

describe("a device's life in the console", () => {
  test("a code made here enrols a device; revoking it here refuses its samples; the audit shows both", async () => {
    const page = await pageAs(ada);
    await page.goto(`${registry.url}/codes`);
    await settled(page);
    await page.getByLabel("Site id").fill("s-console");
    await page.getByLabel("Enterprise id").fill("e-console");
    await page.getByRole("button", { name: "Create code" }).click();
    const code = (await page.getByTestId("new-code").textContent()).trim();
    assert.match(await page.getByTestId("enroll-command").textContent(), /--code-file \S+ --hub http:\/\/hub\.example:9081 /);
    // The list below names the new code (by its digest, never the code).
    await page.locator("tbody tr", { hasText: "s-console" }).waitFor();
    assert.equal(await page.locator("tbody").filter({ hasText: code }).count(), 0);
    await shoot(page, "codes");
    const codeFile = join(hub.dir, "code");
    writeFileSync(codeFile, `${code}\n`, { mode: 0o600 });
    const enrolled = hub.agent("rig.json", ["enroll", "--hub", hub.url, "--code-file", codeFile, "--name", "console-rig"]);
    assert.equal(enrolled.status, 0, enrolled.stderr);
    const sent = hub.agent("rig.json", ["sample", "--gateway-key-file", hub.gatewayKey, "--synthetic", "3", "--count", "1"]);
    assert.equal(sent.status, 0, sent.stderr);
    await page.goto(`${registry.url}/devices?search=console-rig`);
    await settled(page);
    await page.getByRole("link", { name: "console-rig" }).click();
    await settled(page, /\/devices\/./);
    await page.getByLabel("Type the device's name to confirm").fill("console-rig");
    await page.getByRole("button", { name: "Revoke" }).click();
    await page.locator("h1 .badge", { hasText: "revoked" }).waitFor();
    await settled(page);
    const refused = hub.agent("rig.json", ["sample", "--gateway-key-file", hub.gatewayKey, "--synthetic", "3", "--count", "1"]);
    assert.notEqual(refused.status, 0);
    assert.match(refused.stdout + refused.stderr, /CONNECT_DEVICE_REVOKED/);
    await page.goto(`${registry.url}/audit?actor=ada`);
    await settled(page);
    const actions = await page.locator("tbody tr td:nth-child(4)").allTextContents();
    assert.ok(actions.includes("code.create"), actions.join(","));
    assert.ok(actions.includes("device.revoke"), actions.join(","));
    await shoot(page, "audit");
    await page.context().close();
  });

  test("markup a device reports shows as text", async () => {
    const page = await pageAs(ada);
    const hostile = `<img src=x onerror="document.title='pwned'">"><script>document.title='pwned'</script>`;
    const made = await apiFrom(page, "POST", "/codes", { site_id: "s-x", site_name: hostile, enterprise_id: "e-x", enterprise_name: hostile, ttl: "1h" });
    assert.equal(made.status, 201, JSON.stringify(made.body));
    const codeFile = join(hub.dir, "code-x");
    writeFileSync(codeFile, `${made.body.code}\n`, { mode: 0o600 });
    assert.equal(hub.agent("x.json", ["enroll", "--hub", hub.url, "--code-file", codeFile, "--name", hostile]).status, 0);
    const minersFile = join(hub.dir, "miners.json");
    writeFileSync(minersFile, JSON.stringify([
      { id: hostile, address: "192.168.1.2", model: hostile, firmware: hostile, serial: hostile, mac: hostile, available: true, hashrate_th: 100, temperature: 60, at: new Date().toISOString(), error: hostile },
    ]));
    const sent = hub.agent("x.json", ["sample", "--gateway-key-file", hub.gatewayKey, "--miners", minersFile, "--count", "1"]);
    assert.equal(sent.status, 0, sent.stderr);
    const id = JSON.parse(readFileSync(join(hub.dir, "x.json"), "utf8")).device_id;
    for (const path of [`/devices/${encodeURIComponent(id)}`, "/devices?search=s-x", "/"]) {
      await page.goto(`${registry.url}${path}`);
      await settled(page);
      await page.waitForTimeout(300);
      assert.equal(await page.title(), "quorix fleet console", path);
      assert.equal(await page.locator("main img, main script").count(), 0, path);
    }
    await page.goto(`${registry.url}/devices/${encodeURIComponent(id)}`);
    await settled(page);
    await page.getByTestId("miners").waitFor();
    assert.ok((await page.locator("main").textContent()).includes(hostile));
    assert.equal(page.dialogsOpened ?? 0, 0);
    await shoot(page, "device-markup");
    await page.context().close();
  });
});

describe("requests from elsewhere", () => {
  test("a cross-site form post and a request without the anti-CSRF token are refused", async () => {
    const page = await pageAs(ada);
    const before = (await apiFrom(page, "GET", "/codes")).body.codes.length;
    // Another origin serves a form that posts to the registry on load.
    const evil = createServer((_req, res) => {
      res.setHeader("Content-Type", "text/html");
      res.end(`<form id=f method=post action="${registry.url}/api/v1/codes" enctype="text/plain">
        <input name='{"site_id":"s-evil","ttl":"1h","x":"' value='"}'></form><script>f.submit()</script>`);
    });
    await new Promise((r) => evil.listen(0, "127.0.0.2", r));
    const answered = page.waitForResponse((r) => r.url().endsWith("/api/v1/codes") && r.request().method() === "POST");
    await page.goto(`http://127.0.0.2:${evil.address().port}/`);
    assert.ok([401, 403].includes((await answered).status()));
    evil.close();
    await page.goto(`${registry.url}/`);
    const bare = await page.evaluate(async () => {
      const res = await fetch("/api/v1/codes", { method: "POST", headers: { "Content-Type": "application/json" }, body: '{"site_id":"s-evil","ttl":"1h"}' });
      return { status: res.status, body: await res.json() };
    });
    assert.equal(bare.status, 403);
    assert.equal(bare.body.error.code, "csrf_failed");
    assert.equal((await apiFrom(page, "GET", "/codes")).body.codes.length, before);
    await page.context().close();
  });
});

describe("accessibility", () => {
  test("axe finds no serious or critical violation on any page", async () => {
    const axe = readFileSync(new URL("../../node_modules/axe-core/axe.min.js", import.meta.url), "utf8");
    const page = await pageAs(ada);
    await page.goto(`${registry.url}/devices?status=online`);
    await settled(page);
    const device = (await page.locator("tbody tr a").first().getAttribute("href"));
    const problems = [];
    for (const path of ["/", "/devices", device, "/incidents", "/codes", "/audit", "/operators"]) {
      await page.goto(`${registry.url}${path}`);
      await settled(page);
      await page.waitForLoadState("networkidle");
      await page.evaluate(axe);
      const found = await page.evaluate(async () => (await globalThis.axe.run()).violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.length })));
      for (const v of found) if (v.impact === "serious" || v.impact === "critical") problems.push({ path, ...v });
      await shoot(page, `page${path.replace(/[^a-z0-9]+/gi, "-")}`);
    }
    const login = await pageAs(null);
    await login.goto(`${registry.url}/`);
    await login.getByLabel("Name").waitFor();
    await login.evaluate(axe);
    for (const v of await login.evaluate(async () => (await globalThis.axe.run()).violations.map((v) => ({ id: v.id, impact: v.impact })))) {
      if (v.impact === "serious" || v.impact === "critical") problems.push({ path: "/login", ...v });
    }
    await shoot(login, "login");
    assert.deepEqual(problems, []);
    await page.context().close();
    await login.context().close();
  });
});

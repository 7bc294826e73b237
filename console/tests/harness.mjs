// What the console's browser tests stand on: a real registry (serve -fleet
// with its admin listener on loopback) on a database of its own in a
// temporary folder, operators made with the registry's own command, a
// generated fleet, and Debian's Chromium driven by playwright-core.
//
// The programs come from the environment CTest sets: QX_REGISTRY (the
// quorix-registry binary) and QX_FLEET_GENERATOR; QX_CHROMIUM overrides
// /usr/bin/chromium. A missing program fails the test.
import { spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

function need(name, path) {
  if (!path || !existsSync(path)) throw new Error(`${name} is missing (${path ?? "unset"})`);
  return path;
}

export const registryBin = () => need("QX_REGISTRY", process.env.QX_REGISTRY);
export const hubBin = () => need("QX_HUB", process.env.QX_HUB);
export const deviceBin = () => need("QX_DEVICE", process.env.QX_DEVICE);
export const generatorBin = () => need("QX_FLEET_GENERATOR", process.env.QX_FLEET_GENERATOR);
export const chromiumBin = () => need("chromium", process.env.QX_CHROMIUM ?? "/usr/bin/chromium");

// A registry of its own. fleet: { devices, miners, days, sites } generates a
// fleet into the database first.
export async function startRegistry({ fleet } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "qx-console-"));
  const db = join(dir, "registry.db");
  if (fleet) {
    const args = ["-db", db];
    for (const [k, v] of Object.entries(fleet)) args.push(`-${k}`, String(v));
    const r = spawnSync(generatorBin(), args, { encoding: "utf8", timeout: 300_000 });
    if (r.status !== 0) throw new Error(`fleet_generator failed: ${r.stderr}`);
  }
  const key = randomBytes(24).toString("hex");
  const env = { ...process.env, QUORIX_REGISTRY_KEY: key };
  const child = spawn(
    registryBin(),
    ["serve", "-db", db, "-listen", "127.0.0.1:0", "-admin-listen", "127.0.0.1:0", "-fleet", "-log-format", "json",
      "-hub-url", "http://hub.example:9081"],
    { env, stdio: ["ignore", "ignore", "pipe"] },
  );
  const log = [];
  const addrs = {};
  const admin = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no admin_listening line in 20 s:\n${log.join("\n")}`)), 20_000);
    let rest = "";
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (chunk) => {
      rest += chunk;
      let nl;
      while ((nl = rest.indexOf("\n")) >= 0) {
        const line = rest.slice(0, nl);
        rest = rest.slice(nl + 1);
        log.push(line);
        try {
          const e = JSON.parse(line);
          if (e.event === "listening") addrs.service = e.addr;
          if (e.event === "admin_listening") {
            clearTimeout(timer);
            resolve(e.addr);
          }
        } catch {
          // not a JSON line: kept in the log
        }
      }
    });
    child.on("exit", (code) => reject(new Error(`the registry exited (${code}):\n${log.join("\n")}`)));
  });
  return {
    url: `http://${admin}`,
    serviceUrl: `http://${addrs.service}`,
    key,
    dir,
    db,
    log,
    // Adds an operator with the registry's command; the password goes on
    // standard input, never on the command line.
    addOperator(name, role, password, extra = []) {
      const r = spawnSync(registryBin(), ["operator", "add", "-db", db, "-role", role, ...extra, name], {
        input: `${password}\n`,
        encoding: "utf8",
        env,
        timeout: 60_000,
      });
      if (r.status !== 0) throw new Error(`operator add failed: ${r.stderr}`);
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((resolve) => child.once("exit", resolve));
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function startBrowser() {
  return chromium.launch({
    executablePath: chromiumBin(),
    // The sandbox needs user namespaces, which a root test runner lacks.
    chromiumSandbox: process.getuid?.() !== 0,
  });
}

// Logs in through the page's own form.
export async function logIn(page, url, name, password) {
  await page.goto(`${url}/`);
  await page.getByLabel("Name").fill(name);
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "Log in" }).click();
  await page.getByTestId("operator").waitFor();
  await page.waitForFunction(() => document.body.dataset.shown === location.pathname + location.search);
}

// A port nothing listens on now.
export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitListening(port, child, name) {
  for (let i = 0; i < 200; i++) {
    if (child.exitCode !== null) throw new Error(`${name} exited (${child.exitCode})`);
    const up = await new Promise((resolve) => {
      const c = connect(port, "127.0.0.1", () => {
        c.destroy();
        resolve(true);
      });
      c.once("error", () => resolve(false));
    });
    if (up) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${name} does not listen on ${port} after 10 s`);
}

// A hub in front of the registry, and an agent that talks to it standing in
// for the tunnel gateway (as a local run does).
export async function startHub(registry) {
  const dir = mkdtempSync(join(tmpdir(), "qx-hub-"));
  const gatewaySecret = randomBytes(32).toString("hex");
  const gatewayKey = join(dir, "gateway.key");
  writeFileSync(gatewayKey, `${gatewaySecret}\n`, { mode: 0o600 });
  const devicePort = await freePort();
  const servicePort = await freePort();
  const config = {
    registry_url: registry.serviceUrl,
    registry_key: registry.key,
    gateway_key: gatewaySecret,
    gateway_endpoint: "203.0.113.10:20580",
    gateway_public_key: randomBytes(32).toString("base64"),
    gateway_source: "127.0.0.1",
    listen: `127.0.0.1:${devicePort}`,
  };
  writeFileSync(join(dir, "hub.json"), JSON.stringify(config), { mode: 0o600 });
  const child = spawn(hubBin(), ["-listen", `127.0.0.1:${servicePort}`, "-device-config", join(dir, "hub.json")], {
    stdio: ["ignore", "ignore", "inherit"],
  });
  await waitListening(devicePort, child, "the hub");
  const hubUrl = `http://127.0.0.1:${devicePort}`;
  // Runs the agent on a state file of its own; returns its JSON answer.
  const agent = (state, args) => {
    const r = spawnSync(deviceBin(), ["--state", join(dir, state), "--json", ...args], { encoding: "utf8", timeout: 60_000 });
    let out = null;
    try {
      out = JSON.parse(r.stdout);
    } catch {
      // not JSON: the status tells
    }
    return { status: r.status, out, stdout: r.stdout, stderr: r.stderr };
  };
  return {
    url: hubUrl,
    dir,
    gatewayKey,
    agent,
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((resolve) => child.once("exit", resolve));
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

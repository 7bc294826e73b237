// How fast the console draws on a generated fleet, in Debian's Chromium:
// the median of 5 loads of the overview and of a device page, each timed
// from navigation until its charts and tables are drawn; and the bytes of
// the scripts and styles gzipped.
//
//   QX_REGISTRY=build/quorix-registry QX_FLEET_GENERATOR=build/bench/fleet_generator \
//     node bench/console_load.mjs [devices 2000] [miners 50] [days 30]
import { randomBytes } from "node:crypto";
import { gzipSync } from "node:zlib";
import { logIn, startBrowser, startRegistry } from "../console/tests/harness.mjs";

const [devices = 2000, miners = 50, days = 30] = process.argv.slice(2).map(Number);
const started = Date.now();
console.error(`generating ${devices} devices × ${miners} miners, ${days} days of history…`);
const registry = await startRegistry({ fleet: { devices, miners, days, sites: 20 } });
console.error(`generated in ${((Date.now() - started) / 1000).toFixed(0)} s`);
const browser = await startBrowser();
try {
  const password = randomBytes(12).toString("base64url");
  registry.addOperator("bench", "admin", password);
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
  await logIn(page, registry.url, "bench", password);

  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const time = async (path, drawn) => {
    const runs = [];
    for (let i = 0; i < 5; i++) {
      const t0 = Date.now();
      await page.goto(`${registry.url}${path}`);
      await drawn();
      runs.push(Date.now() - t0);
    }
    return { median: median(runs), runs };
  };
  const chartsDrawn = (n) => async () => {
    await page.locator("[data-points]").nth(n - 1).waitFor();
    await page.locator("tbody tr").first().waitFor();
  };
  const overview = await time("/", chartsDrawn(2));
  await page.goto(`${registry.url}/devices?status=online`);
  const device = await page.locator("tbody tr a").first().getAttribute("href");
  const detail = await time(device, chartsDrawn(4));

  let gz = 0;
  const html = await (await fetch(`${registry.url}/`)).text();
  for (const [, asset] of html.matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)) {
    gz += gzipSync(Buffer.from(await (await fetch(`${registry.url}${asset}`)).arrayBuffer())).length;
  }
  console.log(JSON.stringify({ devices, miners, days, overview_ms: overview, device_ms: detail, assets_gzip_bytes: gz }));
} finally {
  await browser.close();
  await registry.stop();
}

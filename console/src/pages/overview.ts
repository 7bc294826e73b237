// The fleet at a glance: devices and miners by status, hash rate, power and
// efficiency now, a chart over the chosen range, open incidents newest
// first, and the same per site.
import { api } from "../api";
import { seriesChart } from "../chart";
import { h } from "../dom";
import { number, when } from "../format";
import { navigate } from "../router";
import { deviceStatuses, Fleet, Incident, incidentKinds, minerStatuses, Totals } from "../types";
import { badge, card, isRange, rangeSwitch, table } from "../widgets";
import { incidentColumns } from "./incidents";

function figures(t: Totals, testid: string): HTMLElement {
  return h(
    "div",
    { class: "cards", "data-testid": testid },
    card("Hash rate", `${number(t.hashrate_th)} TH/s`, `${testid}-hashrate`),
    card("Power", `${number(t.power_w / 1000)} kW`, `${testid}-power`),
    card("Efficiency", t.efficiency_j_th === null ? "–" : `${number(t.efficiency_j_th)} J/TH`),
    card("Miners installed", String(t.installed_miners)),
  );
}

function counts(title: string, names: readonly string[], c: Record<string, number>, testid: string): HTMLElement {
  return h(
    "div",
    { class: "counts", "data-testid": testid },
    h("h2", {}, title),
    ...names.map((n) => h("span", { class: "count" }, badge(n), " ", h("strong", { "data-testid": `${testid}-${n}` }, String(c[n] ?? 0)))),
  );
}

export async function overviewPage(query: URLSearchParams): Promise<Node> {
  const range = isRange(query.get("range")) ? (query.get("range") as "24h") : "24h";
  const [fleet, open] = await Promise.all([
    api<Fleet>("GET", "/fleet"),
    api<{ incidents: Incident[] }>("GET", "/incidents?open=true&limit=20"),
  ]);
  const open_ = Object.values(fleet.fleet.open_incidents).reduce((a, b) => a + b, 0);
  return h(
    "section",
    {},
    h("h1", {}, "Overview"),
    figures(fleet.fleet, "fleet"),
    counts("Devices", deviceStatuses, fleet.fleet.devices, "devices"),
    counts("Miners", minerStatuses, fleet.fleet.miners, "miners"),
    h("div", { class: "charts" },
      rangeSwitch(range, (r) => navigate(`/?range=${r}`)),
      seriesChart({ title: "Hash rate", unit: "TH/s", query: "subject=fleet&metric=hashrate" }, range),
      seriesChart({ title: "Power", unit: "W", query: "subject=fleet&metric=power" }, range),
    ),
    h("h2", {}, `Open incidents (${open_})`),
    table(incidentColumns(), open.incidents),
    h("h2", {}, "Sites"),
    table<Totals>(
      [
        { title: "Site", cell: (s) => h("a", { href: `/devices?site=${encodeURIComponent(s.site_id ?? "")}` }, s.site_name || s.site_id || "") },
        { title: "Online", cell: (s) => String(s.devices["online"] ?? 0) },
        { title: "Stale", cell: (s) => String(s.devices["stale"] ?? 0) },
        { title: "Offline", cell: (s) => String(s.devices["offline"] ?? 0) },
        { title: "Miners down", cell: (s) => String(s.miners["down"] ?? 0) },
        { title: "Hot", cell: (s) => String(s.miners["hot"] ?? 0) },
        { title: "Hash rate (TH/s)", cell: (s) => number(s.hashrate_th) },
        { title: "Power (kW)", cell: (s) => number(s.power_w / 1000) },
        { title: "Open incidents", cell: (s) => String(incidentKinds.reduce((a, k) => a + (s.open_incidents[k] ?? 0), 0)) },
      ],
      fleet.sites,
    ),
    h("p", { class: "note" }, `As of ${when(fleet.at)}.`),
  );
}

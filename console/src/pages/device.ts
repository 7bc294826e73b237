// One device: its record and status, charts over the chosen range, its
// miners (sorted and filtered here), its incidents, and for admins the
// revoke action, which asks for the device's name to be typed.
import { api, Me } from "../api";
import { seriesChart } from "../chart";
import { h } from "../dom";
import { number, when } from "../format";
import { navigate } from "../router";
import { DeviceDetail, Incident, Miner, minerStatuses } from "../types";
import { badge, Column, isRange, rangeSwitch, table } from "../widgets";
import { incidentColumns } from "./incidents";

const minerColumns: (Column<Miner> & { value: (m: Miner) => string | number | null })[] = [
  { title: "Status", value: (m) => m.status, cell: (m) => badge(m.status) },
  { title: "Model", value: (m) => m.model, cell: (m) => m.model },
  { title: "Firmware", value: (m) => m.firmware ?? "", cell: (m) => m.firmware ?? "" },
  { title: "Serial", value: (m) => m.serial, cell: (m) => m.serial },
  { title: "MAC", value: (m) => m.mac ?? "", cell: (m) => m.mac ?? "" },
  { title: "Address", value: (m) => m.address, cell: (m) => m.address },
  { title: "Hash rate (TH/s)", value: (m) => m.hashrate_th, cell: (m) => number(m.hashrate_th, 2) },
  { title: "Temp (°C)", value: (m) => m.temperature, cell: (m) => number(m.temperature, 0) },
  { title: "Power (W)", value: (m) => m.power_w, cell: (m) => number(m.power_w, 0) },
  { title: "Uptime (h)", value: (m) => m.uptime_s ?? null, cell: (m) => (m.uptime_s == null ? "–" : number(m.uptime_s / 3600, 1)) },
  { title: "Last error", value: (m) => m.error, cell: (m) => m.error || "–" },
];

function minersTable(miners: Miner[]): HTMLElement {
  const box = h("div", { "data-testid": "miners" });
  let key = "Status";
  let descending = false;
  let only = "";
  const filter = h("select", { "aria-label": "Miner status" }, h("option", { value: "" }, "every status"), ...minerStatuses.map((s) => h("option", { value: s }, s)));
  filter.addEventListener("change", () => {
    only = filter.value;
    draw();
  });
  const draw = () => {
    const col = minerColumns.find((c) => c.title === key) ?? minerColumns[0]!;
    const rows = miners
      .filter((m) => !only || m.status === only)
      .sort((a, b) => {
        const x = col.value(a), y = col.value(b);
        if (x === y) return a.key < b.key ? -1 : 1;
        if (x === null) return 1;
        if (y === null) return -1;
        return (x < y ? -1 : 1) * (descending ? -1 : 1);
      });
    const cols = minerColumns.map((c) => ({ ...c, sort: c.title }));
    box.replaceChildren(
      h("div", { class: "filters" }, filter),
      table(cols, rows, { key, descending, onSort: (k, d) => { key = k; descending = d; draw(); } }),
    );
  };
  draw();
  return box;
}

function revokeForm(detail: DeviceDetail): HTMLElement {
  const name = detail.device.name || detail.device.id;
  const typed = h("input", { "aria-label": "Type the device's name to confirm", autocomplete: "off" });
  const button = h("button", { type: "submit", class: "danger", disabled: true }, "Revoke");
  const problem = h("p", { class: "problem", role: "alert" });
  typed.addEventListener("input", () => {
    button.disabled = typed.value !== name;
  });
  const form = h("form", { class: "revoke" }, h("h2", {}, "Revoke"), h("p", {}, "A revoked device can no longer prove itself or send samples. To revoke it, type its name: ", h("code", {}, name)), typed, button, problem);
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    if (typed.value !== name) return;
    try {
      await api("POST", `/devices/${encodeURIComponent(detail.device.id)}/revoke`);
      navigate(location.pathname + location.search, true);
    } catch (err) {
      problem.textContent = err instanceof Error ? err.message : String(err);
    }
  });
  return form;
}

export async function devicePage(id: string, query: URLSearchParams, me: Me): Promise<Node> {
  const range = isRange(query.get("range")) ? (query.get("range") as "24h") : "24h";
  const e = encodeURIComponent(id);
  const detail = await api<DeviceDetail>("GET", `/devices/${e}`);
  const d = detail.device;
  const incidents = await api<{ incidents: Incident[] }>("GET", `/incidents?device=${e}&limit=200`);
  const chart = (title: string, unit: string, metric: string) => seriesChart({ title, unit, query: `subject=device&id=${e}&metric=${metric}` }, range);
  return h(
    "section",
    {},
    h("h1", {}, d.name || d.id, " ", badge(d.status)),
    h(
      "dl",
      { class: "record" },
      h("dt", {}, "Id"), h("dd", {}, d.id),
      h("dt", {}, "Site"), h("dd", {}, d.site_name ? `${d.site_name} (${d.site_id})` : d.site_id),
      h("dt", {}, "Address"), h("dd", {}, d.address),
      h("dt", {}, "Last seen"), h("dd", {}, when(d.last_seen)),
      h("dt", {}, "Miners up"), h("dd", {}, `${d.miners - d.miners_down}/${d.miners}`),
      h("dt", {}, "Hash rate"), h("dd", {}, `${number(d.hashrate_th)} TH/s`),
      h("dt", {}, "Power"), h("dd", {}, `${number(d.power_w, 0)} W`),
    ),
    h("div", { class: "charts" },
      rangeSwitch(range, (r) => navigate(`/devices/${e}?range=${r}`)),
      chart("Hash rate", "TH/s", "hashrate"),
      chart("Power", "W", "power"),
      chart("Temperature", "°C", "temperature"),
      chart("Available miners", "miners", "available"),
    ),
    h("h2", {}, `Miners (${detail.miners.length})`),
    minersTable(detail.miners),
    h("h2", {}, "Incidents"),
    table(incidentColumns(), incidents.incidents),
    me.role === "admin" && d.status !== "revoked" ? revokeForm(detail) : null,
  );
}

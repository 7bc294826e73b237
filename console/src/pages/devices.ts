// Every device: searched, filtered by status and site, sorted on the
// server, a page at a time (cursor pages, so thousands of devices cost one
// page each). The whole state lives in the URL.
import { api } from "../api";
import { h } from "../dom";
import { number, when } from "../format";
import { navigate } from "../router";
import { Device, DevicePage, deviceStatuses } from "../types";
import { badge, table } from "../widgets";

const keys = ["search", "status", "site", "sort", "order", "cursor"] as const;

export async function devicesPage(query: URLSearchParams): Promise<Node> {
  const state: Record<string, string> = {};
  for (const k of keys) state[k] = query.get(k) ?? "";
  const q = new URLSearchParams({ limit: "50" });
  for (const k of keys) if (state[k]) q.set(k, state[k] ?? "");
  const page = await api<DevicePage>("GET", `/devices?${q}`);
  const go = (changes: Record<string, string>) => {
    const next = new URLSearchParams();
    // A new search, filter or order starts from the first page.
    const merged: Record<string, string> = { ...state, cursor: "", ...changes };
    for (const k of keys) if (merged[k]) next.set(k, merged[k] ?? "");
    navigate(`/devices${next.size ? `?${next}` : ""}`);
  };
  const search = h("input", { type: "search", "aria-label": "Search", placeholder: "name, id, address or site", value: state["search"] ?? "" });
  search.addEventListener("change", () => go({ search: search.value.trim() }));
  const status = h("select", { "aria-label": "Status" }, h("option", { value: "" }, "every status"), ...deviceStatuses.map((s) => h("option", { value: s }, s)));
  status.value = state["status"] ?? "";
  status.addEventListener("change", () => go({ status: status.value }));
  const site = h("input", { "aria-label": "Site", placeholder: "site id", value: state["site"] ?? "" });
  site.addEventListener("change", () => go({ site: site.value.trim() }));
  const sort = state["sort"] || "name";
  const pager = h("nav", { class: "pager" });
  if (state["cursor"]) {
    const first = h("button", { type: "button" }, "First page");
    first.addEventListener("click", () => go({ cursor: "" }));
    pager.appendChild(first);
  }
  if (page.next_cursor) {
    const next = h("button", { type: "button" }, "Next page");
    const cursor = page.next_cursor;
    next.addEventListener("click", () => go({ ...state, cursor }));
    pager.appendChild(next);
  }
  return h(
    "section",
    {},
    h("h1", {}, "Devices"),
    h("div", { class: "filters" }, search, status, site),
    table<Device>(
      [
        { title: "Name", sort: "name", cell: (d) => h("a", { href: `/devices/${encodeURIComponent(d.id)}` }, d.name || d.id) },
        { title: "Site", sort: "site", cell: (d) => d.site_name || d.site_id },
        { title: "Address", sort: "address", cell: (d) => d.address },
        { title: "Status", sort: "status", cell: (d) => badge(d.status) },
        { title: "Last seen", sort: "last_seen", cell: (d) => when(d.last_seen) },
        { title: "Miners up", sort: "miners_down", cell: (d) => `${d.miners - d.miners_down}/${d.miners}` },
        { title: "Hash rate (TH/s)", sort: "hashrate", cell: (d) => number(d.hashrate_th) },
        { title: "Max temp (°C)", sort: "temperature", cell: (d) => number(d.temperature, 0) },
      ],
      page.devices,
      { key: sort, descending: state["order"] === "desc", onSort: (key, descending) => go({ sort: key, order: descending ? "desc" : "" }) },
    ),
    pager,
  );
}

// Incidents, open and resolved, filtered by kind and site; each links to
// its device.
import { api } from "../api";
import { h } from "../dom";
import { when } from "../format";
import { navigate } from "../router";
import { Incident, incidentKinds } from "../types";
import { badge, Column, table } from "../widgets";

export function incidentColumns(): Column<Incident>[] {
  return [
    { title: "Kind", cell: (i) => badge(i.kind) },
    { title: "Device", cell: (i) => h("a", { href: `/devices/${encodeURIComponent(i.device_id)}` }, i.device_name || i.device_id) },
    { title: "Miner", cell: (i) => i.miner || "–" },
    { title: "Site", cell: (i) => i.site_id },
    { title: "Since", cell: (i) => when(i.opened) },
    { title: "Resolved", cell: (i) => (i.resolved ? when(i.resolved) : "open") },
  ];
}

export async function incidentsPage(query: URLSearchParams): Promise<Node> {
  const state = query.get("state") === "all" ? "all" : "open";
  const kind = query.get("kind") ?? "";
  const site = query.get("site") ?? "";
  const q = new URLSearchParams({ limit: "500" });
  if (state === "open") q.set("open", "true");
  if (kind) q.set("kind", kind);
  if (site) q.set("site", site);
  const list = await api<{ incidents: Incident[] }>("GET", `/incidents?${q}`);
  const go = (changes: Record<string, string>) => {
    const next = new URLSearchParams({ state, kind, site, ...changes });
    for (const [k, v] of [...next]) if (!v) next.delete(k);
    navigate(`/incidents?${next}`);
  };
  const stateSel = h("select", { "aria-label": "State" }, h("option", { value: "open" }, "open"), h("option", { value: "all" }, "open and resolved"));
  stateSel.value = state;
  stateSel.addEventListener("change", () => go({ state: stateSel.value }));
  const kindSel = h("select", { "aria-label": "Kind" }, h("option", { value: "" }, "every kind"), ...incidentKinds.map((k) => h("option", { value: k }, k)));
  kindSel.value = kind;
  kindSel.addEventListener("change", () => go({ kind: kindSel.value }));
  const siteIn = h("input", { "aria-label": "Site", placeholder: "site id", value: site });
  siteIn.addEventListener("change", () => go({ site: siteIn.value.trim() }));
  return h("section", {}, h("h1", {}, "Incidents"), h("div", { class: "filters" }, stateSel, kindSel, siteIn), table(incidentColumns(), list.incidents));
}

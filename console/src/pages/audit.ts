// The audit trail, filtered by actor and action.
import { api } from "../api";
import { h } from "../dom";
import { navigate } from "../router";
import { AuditEvent } from "../types";
import { table } from "../widgets";

export async function auditPage(query: URLSearchParams): Promise<Node> {
  const actor = query.get("actor") ?? "";
  const action = query.get("action") ?? "";
  const q = new URLSearchParams({ limit: "500", since: "720h" });
  if (actor) q.set("actor", actor);
  if (action) q.set("action", action);
  const list = await api<{ events: AuditEvent[] }>("GET", `/audit?${q}`);
  const go = () => {
    const next = new URLSearchParams();
    if (actorIn.value.trim()) next.set("actor", actorIn.value.trim());
    if (actionIn.value.trim()) next.set("action", actionIn.value.trim());
    navigate(`/audit${next.size ? `?${next}` : ""}`);
  };
  const actorIn = h("input", { "aria-label": "Actor", placeholder: "actor", value: actor });
  const actionIn = h("input", { "aria-label": "Action", placeholder: "action, e.g. device.revoke", value: action });
  actorIn.addEventListener("change", go);
  actionIn.addEventListener("change", go);
  return h(
    "section",
    {},
    h("h1", {}, "Audit"),
    h("div", { class: "filters" }, actorIn, actionIn),
    table<AuditEvent>(
      [
        { title: "Time", cell: (e) => new Date(e.time).toISOString().replace("T", " ").slice(0, 19) },
        { title: "Actor", cell: (e) => e.actor },
        { title: "Source", cell: (e) => e.source },
        { title: "Action", cell: (e) => e.action },
        { title: "Target", cell: (e) => e.target },
        { title: "Detail", cell: (e) => (e.detail && JSON.stringify(e.detail) !== "{}" ? JSON.stringify(e.detail) : "") },
      ],
      list.events,
    ),
  );
}

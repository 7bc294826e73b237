// Enrollment codes (admins): make one for a site with an expiry. The code
// is shown once, with the commands that put it in an owner-only file for
// the device's enroll command, so it never stands on a command line.
import { api, ApiError } from "../api";
import { h } from "../dom";
import { when } from "../format";
import { Code, CreatedCode } from "../types";
import { table } from "../widgets";

function shownOnce(made: CreatedCode): HTMLElement {
  const hub = made.hub_url ?? null;
  const code = h("code", { "data-testid": "new-code" }, made.code);
  const copy = h("button", { type: "button" }, "Copy code");
  copy.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(made.code);
      copy.textContent = "Copied";
    } catch {
      copy.textContent = "Copy failed: select the code instead";
    }
  });
  const command = [
    "umask 077 && cat > /root/quorix-enroll-code   # paste the code, then Ctrl-D",
    `quorix-device enroll --code-file /root/quorix-enroll-code --hub ${hub ?? "HUB_URL"} --name DEVICE_NAME`,
    "rm /root/quorix-enroll-code",
  ].join("\n");
  return h(
    "div",
    { class: "made", role: "status" },
    h("p", {}, `Code for site ${made.site_name || made.site_id}, valid until ${new Date(made.expires).toISOString().slice(0, 16).replace("T", " ")} UTC. It is shown only now.`),
    h("p", {}, code, " ", copy),
    h("p", {}, "On the device:"),
    h("pre", { "data-testid": "enroll-command" }, command),
    hub === null ? h("p", { class: "note" }, "The hub's device URL is not known here: start the registry with -hub-url URL to have it filled in.") : null,
  );
}

function codesTable(codes: Code[]): HTMLElement {
  return table<Code>(
      [
        { title: "Name", cell: (c) => c.name },
        { title: "Site", cell: (c) => c.site_name || c.site_id },
        { title: "Enterprise", cell: (c) => c.enterprise_name || c.enterprise_id || "–" },
        { title: "Made", cell: (c) => when(c.created) },
        { title: "Expires", cell: (c) => new Date(c.expires).toISOString().slice(0, 16).replace("T", " ") },
      ],
    codes,
  );
}

export async function codesPage(): Promise<Node> {
  const listed = h("div", {});
  const refresh = async () => {
    const list = await api<{ codes: Code[] }>("GET", "/codes");
    listed.replaceChildren(codesTable(list.codes));
  };
  const site = h("input", { name: "site_id", required: true });
  const siteName = h("input", { name: "site_name" });
  const enterprise = h("input", { name: "enterprise_id" });
  const enterpriseName = h("input", { name: "enterprise_name" });
  const ttl = h("select", { name: "ttl" }, h("option", { value: "1h" }, "1 hour"), h("option", { value: "24h" }, "24 hours"), h("option", { value: "168h" }, "7 days"));
  ttl.value = "24h";
  const problem = h("p", { class: "problem", role: "alert" });
  const result = h("div", {});
  const form = h(
    "form",
    { class: "inline" },
    h("label", {}, "Site id ", site),
    h("label", {}, "Site name ", siteName),
    h("label", {}, "Enterprise id ", enterprise),
    h("label", {}, "Enterprise name ", enterpriseName),
    h("label", {}, "Valid for ", ttl),
    h("button", { type: "submit" }, "Create code"),
    problem,
  );
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    problem.textContent = "";
    try {
      const made = await api<CreatedCode>("POST", "/codes", {
        site_id: site.value.trim(),
        site_name: siteName.value.trim(),
        enterprise_id: enterprise.value.trim(),
        enterprise_name: enterpriseName.value.trim(),
        ttl: ttl.value,
      });
      result.replaceChildren(shownOnce(made));
      await refresh();
    } catch (err) {
      problem.textContent = err instanceof ApiError ? err.message : String(err);
    }
  });
  await refresh();
  return h(
    "section",
    {},
    h("h1", {}, "Enrollment codes"),
    form,
    result,
    h("h2", {}, "Unused codes"),
    listed,
  );
}

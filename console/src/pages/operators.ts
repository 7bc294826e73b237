// Operators (admins without a limit): add, change role, remove. A password
// the registry generates is shown once, here.
import { api, ApiError, Me } from "../api";
import { h } from "../dom";
import { when } from "../format";
import { Operator } from "../types";
import { table } from "../widgets";

// The form that adds an operator; added() receives the answer.
function addForm(added: (a: { operator: Operator; generated_password?: string | null }) => void): HTMLElement {
  const name = h("input", { name: "name", required: true, autocomplete: "off" });
  const role = h("select", { name: "role" }, h("option", { value: "viewer" }, "viewer"), h("option", { value: "admin" }, "admin"));
  const sites = h("input", { name: "sites", placeholder: "s-1,s-2 (none: every site)" });
  const enterprise = h("input", { name: "enterprise", placeholder: "enterprise id" });
  const problem = h("p", { class: "problem", role: "alert" });
  const form = h(
    "form",
    { class: "inline", "aria-label": "Add an operator" },
    h("label", {}, "Name ", name),
    h("label", {}, "Role ", role),
    h("label", {}, "Sites ", sites),
    h("label", {}, "Enterprise ", enterprise),
    h("button", { type: "submit" }, "Add with a generated password"),
    problem,
  );
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    problem.textContent = "";
    const body: Record<string, unknown> = { name: name.value.trim(), role: role.value };
    const siteList = sites.value.split(",").map((s) => s.trim()).filter((s) => s !== "");
    if (siteList.length) body["sites"] = siteList;
    if (enterprise.value.trim()) body["enterprise"] = enterprise.value.trim();
    try {
      added(await api<{ operator: Operator; generated_password?: string | null }>("POST", "/operators", body));
      form.reset();
    } catch (err) {
      problem.textContent = err instanceof ApiError ? err.message : String(err);
    }
  });
  return form;
}

export async function operatorsPage(me: Me): Promise<Node> {
  const result = h("div", { "data-testid": "operator-result" });
  const listed = h("div", {});
  const problem = h("p", { class: "problem", role: "alert" });
  const fail = (err: unknown) => {
    problem.textContent = err instanceof ApiError ? err.message : String(err);
  };
  const refresh = async () => {
    const list = await api<{ operators: Operator[] }>("GET", "/operators");
    listed.replaceChildren(operatorsTable(list.operators));
  };
  const operatorsTable = (operators: Operator[]) =>
    table<Operator>(
      [
        { title: "Name", cell: (o) => o.name },
        {
          title: "Role",
          cell: (o) => {
            const sel = h("select", { "aria-label": `Role of ${o.name}` }, h("option", { value: "viewer" }, "viewer"), h("option", { value: "admin" }, "admin"));
            sel.value = o.role;
            sel.disabled = o.name === me.name;
            sel.addEventListener("change", async () => {
              try {
                await api("PATCH", `/operators/${encodeURIComponent(o.name)}`, { role: sel.value });
                await refresh();
              } catch (err) {
                sel.value = o.role;
                fail(err);
              }
            });
            return sel;
          },
        },
        { title: "Limited to", cell: (o) => (o.enterprise ? `enterprise ${o.enterprise}` : o.sites.length ? `sites ${o.sites.join(", ")}` : "everything") },
        { title: "Tokens", cell: (o) => String(o.tokens) },
        { title: "Password set", cell: (o) => when(o.password_set) },
        {
          title: "",
          cell: (o) => {
            if (o.name === me.name) return "you";
            const b = h("button", { type: "button", class: "danger" }, "Remove");
            b.addEventListener("click", async () => {
              if (!confirm(`Remove the operator ${o.name}? Its sessions and tokens end now.`)) return;
              try {
                await api("DELETE", `/operators/${encodeURIComponent(o.name)}`);
                await refresh();
              } catch (err) {
                fail(err);
              }
            });
            return b;
          },
        },
      ],
      operators,
    );
  await refresh();
  const form = addForm(async (added) => {
    result.replaceChildren(
      h("p", { role: "status" }, `${added.operator.name} added.`, added.generated_password ? " Its password, shown only now: " : "", added.generated_password ? h("code", { "data-testid": "generated-password" }, added.generated_password) : null),
    );
    await refresh().catch(fail);
  });
  return h("section", {}, h("h1", {}, "Operators"), form, result, problem, listed);
}

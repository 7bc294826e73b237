// The fleet console: who is logged in, the navigation, and the page the URL
// names. Every figure comes from the administration API of the registry
// that serves this page.
import { api, ApiError, Me, setCsrfToken } from "./api";
import { clear, h } from "./dom";
import { auditPage } from "./pages/audit";
import { codesPage } from "./pages/codes";
import { devicePage } from "./pages/device";
import { devicesPage } from "./pages/devices";
import { incidentsPage } from "./pages/incidents";
import { loginPage } from "./pages/login";
import { operatorsPage } from "./pages/operators";
import { overviewPage } from "./pages/overview";
import { interceptLinks, match, navigate, Route } from "./router";

const root = document.getElementById("app") as HTMLElement;
let me: Me | null = null;

// The operator is known whenever a page renders.
const who = (): Me => me as Me;

const routes: Route[] = [
  { pattern: "/", render: (_p, q) => overviewPage(q) },
  { pattern: "/devices", render: (_p, q) => devicesPage(q) },
  { pattern: "/devices/:id", render: (p, q) => devicePage(p["id"] ?? "", q, who()) },
  { pattern: "/incidents", render: (_p, q) => incidentsPage(q) },
  { pattern: "/codes", render: () => codesPage() },
  { pattern: "/audit", render: (_p, q) => auditPage(q) },
  { pattern: "/operators", render: () => operatorsPage(who()) },
];

// The navigation; admin pages only for admins.
function header(who: Me): Node {
  const links: [string, string, boolean][] = [
    ["/", "Overview", true],
    ["/devices", "Devices", true],
    ["/incidents", "Incidents", true],
    ["/codes", "Codes", who.role === "admin"],
    ["/audit", "Audit", true],
    ["/operators", "Operators", who.role === "admin" && who.sites.length === 0 && who.enterprise === null],
  ];
  const logout = h("button", { type: "button", class: "link" }, "Log out");
  logout.addEventListener("click", async () => {
    try {
      await api("DELETE", "/session");
    } finally {
      me = null;
      setCsrfToken(undefined);
      navigate("/login", true);
    }
  });
  return h(
    "header",
    {},
    h("nav", {}, ...links.filter(([, , shown]) => shown).map(([href, text]) => h("a", { href }, text))),
    h("span", { class: "who" }, h("strong", { "data-testid": "operator" }, who.name), ` (${who.role})`, logout),
  );
}

// Each navigation draws the page its URL names. A newer navigation wins:
// a page whose data arrives after the URL changed again is dropped. Once a
// page is drawn, body's data-shown holds the URL it shows (tests wait on it).
let generation = 0;

async function show(): Promise<void> {
  const mine = ++generation;
  const path = location.pathname;
  if (me === null) {
    try {
      me = await api<Me>("GET", "/me");
      setCsrfToken(me.csrf_token);
    } catch (err) {
      if (!(err instanceof ApiError && err.status === 401)) throw err;
    }
  }
  if (mine !== generation) return;
  if (me === null || path === "/login") {
    if (me !== null) return navigate("/", true);
    if (path !== "/login") history.replaceState(null, "", `/login?next=${encodeURIComponent(path + location.search)}`);
    clear(root);
    root.appendChild(
      loginPage((who) => {
        me = who;
        const back = new URLSearchParams(location.search).get("next");
        navigate(back && back.startsWith("/") && !back.startsWith("//") ? back : "/", true);
      }),
    );
    document.body.dataset["shown"] = location.pathname + location.search;
    return;
  }
  const url = path + location.search;
  const found = match(routes, path);
  let content: Node;
  if (found === null) {
    content = h("section", {}, h("h1", {}, "Not found"), h("p", {}, "No page has this address."));
  } else {
    try {
      content = await found.route.render(found.params, new URLSearchParams(location.search));
    } catch (err) {
      if (err instanceof ApiError && err.status === 401) {
        me = null;
        return show();
      }
      content = h("p", { class: "problem", role: "alert" }, err instanceof Error ? err.message : String(err));
    }
  }
  if (mine !== generation) return;
  clear(root);
  root.append(header(me), h("main", {}, content));
  document.body.dataset["shown"] = url;
}

window.addEventListener("popstate", () => void show());
interceptLinks(root);
void show();

// Pages by URL: each page has a path of its own, so links can be shared and
// the back button works. Links inside the console move without reloading.
export type Params = Record<string, string>;
export interface Route {
  pattern: string; // "/devices/:id"
  render: (params: Params, query: URLSearchParams) => Promise<Node> | Node;
}

export function match(routes: Route[], path: string): { route: Route; params: Params } | null {
  const parts = path.split("/").filter((p) => p !== "");
  for (const route of routes) {
    const want = route.pattern.split("/").filter((p) => p !== "");
    if (want.length !== parts.length) continue;
    const params: Params = {};
    let ok = true;
    want.forEach((w, i) => {
      const got = parts[i] ?? "";
      if (w.startsWith(":")) params[w.slice(1)] = decodeURIComponent(got);
      else if (w !== got) ok = false;
    });
    if (ok) return { route, params };
  }
  return null;
}

export function navigate(to: string, replace = false): void {
  if (replace) history.replaceState(null, "", to);
  else history.pushState(null, "", to);
  window.dispatchEvent(new PopStateEvent("popstate"));
}

// Same-origin links are followed in the page.
export function interceptLinks(root: HTMLElement): void {
  root.addEventListener("click", (e) => {
    const a = (e.target as Element | null)?.closest("a");
    if (!a || a.target || e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey) return;
    const url = new URL(a.href, location.href);
    if (url.origin !== location.origin || url.pathname.startsWith("/api/")) return;
    e.preventDefault();
    navigate(url.pathname + url.search);
  });
}

// Pieces several pages share: status badges, tables with sortable headers,
// the range switch and figure cards.
import { Child, h } from "./dom";
import { Range, ranges } from "./types";

export function badge(status: string): HTMLElement {
  return h("span", { class: `badge s-${status.replace(/[^a-z_]/g, "")}` }, status.replace("_", " "));
}

export function card(label: string, value: Child, testid?: string): HTMLElement {
  return h("div", { class: "card", "data-testid": testid }, h("div", { class: "label" }, label), h("div", { class: "value" }, value));
}

export interface Column<T> {
  title: string;
  cell: (row: T) => Child;
  sort?: string; // the key a header click sorts by
}

// A table; clicking a sortable header calls onSort with its key (a second
// click on the current key flips the order).
export function table<T>(
  columns: Column<T>[],
  rows: T[],
  sorted?: { key: string; descending: boolean; onSort: (key: string, descending: boolean) => void },
): HTMLElement {
  const head = h(
    "tr",
    {},
    ...columns.map((c) => {
      if (!c.sort || !sorted) return h("th", {}, c.title);
      const current = sorted.key === c.sort;
      const arrow = current ? (sorted.descending ? " ▼" : " ▲") : "";
      const button = h("button", { type: "button", class: "sort" }, c.title + arrow);
      const key = c.sort;
      button.addEventListener("click", () => sorted.onSort(key, current ? !sorted.descending : false));
      return h("th", { "aria-sort": current ? (sorted.descending ? "descending" : "ascending") : "none" }, button);
    }),
  );
  const body = rows.length
    ? rows.map((r) => h("tr", {}, ...columns.map((c) => h("td", {}, c.cell(r)))))
    : [h("tr", {}, h("td", { colspan: String(columns.length), class: "empty" }, "Nothing to show."))];
  return h("table", {}, h("thead", {}, head), h("tbody", {}, ...body));
}

export function rangeSwitch(current: Range, pick: (r: Range) => void): HTMLElement {
  return h(
    "div",
    { class: "ranges", role: "group", "aria-label": "Range" },
    ...ranges.map((r) => {
      const b = h("button", { type: "button", "aria-pressed": String(r === current) }, r);
      b.addEventListener("click", () => pick(r));
      return b;
    }),
  );
}

export function isRange(v: string | null): v is Range {
  return v !== null && (ranges as readonly string[]).includes(v);
}

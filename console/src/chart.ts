// A chart of one series: its mean as a line, its min and max as thin lines
// around it; the legend under it shows the values under the cursor.
import uPlot from "uplot";
import { api } from "./api";
import { h } from "./dom";
import { number } from "./format";
import { Range, Series } from "./types";

export interface ChartSpec {
  title: string;
  unit: string;
  query: string; // "subject=device&id=…&metric=hashrate"
}

// Axes in the page's colours, light or dark.
function axis(): uPlot.Axis {
  const css = getComputedStyle(document.documentElement);
  const line = css.getPropertyValue("--line").trim() || "#e3e6ea";
  return { stroke: css.getPropertyValue("--fg").trim() || "#1d232b", grid: { stroke: line }, ticks: { stroke: line } };
}

export function seriesChart(spec: ChartSpec, range: Range): HTMLElement {
  const box = h("figure", { class: "chart", "data-testid": `chart-${spec.title}` }, h("figcaption", {}, `${spec.title} (${spec.unit})`));
  const plot = h("div", {}, "Loading…");
  box.appendChild(plot);
  void (async () => {
    try {
      const s = await api<Series>("GET", `/series?${spec.query}&range=${range}`);
      plot.textContent = "";
      if (s.points.length === 0) {
        plot.textContent = "No data in this range.";
        plot.setAttribute("data-points", "0");
        return;
      }
      const t = s.points.map((p) => Date.parse(p.at) / 1000);
      const value = (_u: uPlot, v: number | null) => (v === null ? "–" : `${number(v, 2)} ${spec.unit}`);
      const opts: uPlot.Options = {
        // Two charts side by side on a wide screen, one a row on a phone.
        width: Math.max(280, Math.min(560, window.innerWidth - 48)),
        height: 220,
        series: [
          {},
          { label: "mean", stroke: "#1f6feb", width: 2, value },
          { label: "min", stroke: "#8fb3e6", width: 1, dash: [4, 4], value },
          { label: "max", stroke: "#8fb3e6", width: 1, dash: [4, 4], value },
        ],
        axes: [axis(), { ...axis(), size: 80 }],
      };
      new uPlot(opts, [t, s.points.map((p) => p.mean), s.points.map((p) => p.min), s.points.map((p) => p.max)], plot);
      // What the tests and the curious read: how many points were drawn.
      plot.setAttribute("data-points", String(s.points.length));
    } catch (err) {
      plot.textContent = err instanceof Error ? err.message : String(err);
    }
  })();
  return box;
}

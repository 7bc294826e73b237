// How figures read on the pages.
export function number(v: number | null | undefined, digits = 1): string {
  if (v === null || v === undefined || !Number.isFinite(v)) return "–";
  return v.toLocaleString("en", { maximumFractionDigits: digits, minimumFractionDigits: digits });
}

export function when(iso: string | null | undefined): string {
  if (!iso) return "never";
  const t = new Date(iso);
  const ago = (Date.now() - t.getTime()) / 1000;
  if (ago < 90) return `${Math.max(0, Math.round(ago))} s ago`;
  if (ago < 5400) return `${Math.round(ago / 60)} min ago`;
  if (ago < 172800) return `${Math.round(ago / 3600)} h ago`;
  return t.toISOString().slice(0, 16).replace("T", " ");
}

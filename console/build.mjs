// Builds the console into a folder of static files for the registry to
// embed: the script and the style sheet under names carrying a digest of
// their bytes (so they can be cached for ever), and index.html naming them
// (served with no-store, so a new build is seen at once). Nothing is fetched
// at run time from anywhere but the registry itself.
//
//   node console/build.mjs OUT_DIR
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
let esbuild;
try {
  esbuild = await import("esbuild");
} catch {
  console.error("console/build.mjs: esbuild is not installed: run ./dev build (it runs npm ci) in the tree's top folder");
  process.exit(1);
}
const out = process.argv[2];
if (!out) {
  console.error("usage: node console/build.mjs OUT_DIR");
  process.exit(2);
}

const bundle = await esbuild.build({
  entryPoints: [join(here, "src", "main.ts")],
  bundle: true,
  minify: true,
  format: "esm",
  target: ["chrome110", "firefox110", "safari16"],
  write: false,
  legalComments: "none",
  logLevel: "warning",
});
const script = bundle.outputFiles[0].contents;
const style = Buffer.concat([
  readFileSync(join(here, "..", "node_modules", "uplot", "dist", "uPlot.min.css")),
  readFileSync(join(here, "src", "app.css")),
]);

const named = (base, ext, bytes) =>
  `${base}-${createHash("sha256").update(bytes).digest("hex").slice(0, 16)}.${ext}`;
const scriptName = named("app", "js", script);
const styleName = named("app", "css", style);
const page = readFileSync(join(here, "index.html"), "utf8")
  .replace("{{script}}", `/assets/${scriptName}`)
  .replace("{{style}}", `/assets/${styleName}`);

mkdirSync(join(out, "assets"), { recursive: true });
for (const old of readdirSync(join(out, "assets"))) rmSync(join(out, "assets", old));
writeFileSync(join(out, "assets", scriptName), script);
writeFileSync(join(out, "assets", styleName), style);
writeFileSync(join(out, "index.html"), page);

// Builds the stage page and every widget into dist/ (the tree the desktop
// program embeds), or with --tests the test bundles into build/.
import { build } from "esbuild";
import { cpSync, existsSync, mkdirSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const browser = { bundle: true, format: "esm", target: "es2022", platform: "browser", logLevel: "warning" };

async function buildPages() {
  const dist = join(root, "dist");
  rmSync(dist, { recursive: true, force: true });
  mkdirSync(join(dist, "stage"), { recursive: true });
  cpSync(join(root, "stage", "index.html"), join(dist, "stage", "index.html"));
  await build({ ...browser, entryPoints: [join(root, "stage", "main.ts")], outfile: join(dist, "stage", "main.js") });
  for (const id of readdirSync(join(root, "widgets"))) {
    const src = join(root, "widgets", id);
    if (!existsSync(join(src, "manifest.json"))) continue;
    const out = join(dist, "widgets", id);
    mkdirSync(out, { recursive: true });
    cpSync(join(src, "manifest.json"), join(out, "manifest.json"));
    if (existsSync(join(src, "assets"))) cpSync(join(src, "assets"), join(out, "assets"), { recursive: true });
    await build({ ...browser, entryPoints: [join(src, "main.ts")], outfile: join(out, "main.js") });
  }
}

function entries(folder, suffix) {
  const dir = join(root, folder);
  return readdirSync(dir).filter((f) => f.endsWith(suffix) && statSync(join(dir, f)).isFile()).map((f) => join(dir, f));
}

async function buildTests() {
  const out = join(root, "build");
  rmSync(out, { recursive: true, force: true });
  const tests = [...entries("test/unit", ".test.ts"), ...entries("test/browser", ".test.ts")];
  await build({
    entryPoints: tests, outdir: join(out, "tests"), outExtension: { ".js": ".mjs" },
    bundle: true, format: "esm", platform: "node", target: "node20", packages: "external", logLevel: "warning",
  });
  const pages = entries("test/pages", ".ts");
  await build({ ...browser, entryPoints: pages, outdir: join(out, "test-pages") });
  for (const page of pages) {
    const name = page.split("/").pop().replace(/\.ts$/, "");
    writeFileSync(join(out, "test-pages", `${name}.html`),
      `<!doctype html><html><head><meta charset="utf-8"><style>html,body{margin:0;background:transparent}</style></head>` +
      `<body><script type="module" src="${name}.js"></script></body></html>\n`);
  }
}

if (process.argv.includes("--tests")) await buildTests();
else await buildPages();

// Builds the stage page and every widget into dist/ (the tree the desktop
// program embeds), or with --tests the test bundles and the test-only widgets
// into build/. Each widget gets the fonts and their licences in assets/fonts.
import { build } from "esbuild";
import { cpSync, existsSync, mkdirSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const browser = { bundle: true, format: "esm", target: "es2022", platform: "browser", logLevel: "warning" };

const fontsource = join(root, "node_modules", "@fontsource");

/** Shipped name, then the package's file. */
const FONTS = [
  ["michroma-latin-400.woff2", "michroma/files/michroma-latin-400-normal.woff2"],
  ["kanit-latin-300.woff2", "kanit/files/kanit-latin-300-normal.woff2"],
  ...[400, 500, 600, 700].map((w) => [`kanit-latin-${w}.woff`, `kanit/files/kanit-latin-${w}-normal.woff`]),
  ["LICENSE-Michroma.txt", "michroma/LICENSE"],
  ["LICENSE-Kanit.txt", "kanit/LICENSE"],
];

function copyFonts(out) {
  const dir = join(out, "assets", "fonts");
  mkdirSync(dir, { recursive: true });
  for (const [name, from] of FONTS) cpSync(join(fontsource, from), join(dir, name));
}

/** Every folder of widgetsDir with a manifest, built into outDir/<id>. */
async function buildWidgets(widgetsDir, outDir) {
  for (const id of readdirSync(widgetsDir)) {
    const src = join(widgetsDir, id);
    if (!existsSync(join(src, "manifest.json"))) continue;
    const out = join(outDir, id);
    mkdirSync(out, { recursive: true });
    cpSync(join(src, "manifest.json"), join(out, "manifest.json"));
    if (existsSync(join(src, "assets"))) cpSync(join(src, "assets"), join(out, "assets"), { recursive: true });
    copyFonts(out);
    await build({ ...browser, entryPoints: [join(src, "main.ts")], outfile: join(out, "main.js") });
  }
}

async function buildPages() {
  const dist = join(root, "dist");
  rmSync(dist, { recursive: true, force: true });
  mkdirSync(join(dist, "stage"), { recursive: true });
  cpSync(join(root, "stage", "index.html"), join(dist, "stage", "index.html"));
  await build({ ...browser, entryPoints: [join(root, "stage", "main.ts")], outfile: join(dist, "stage", "main.js") });
  await buildWidgets(join(root, "widgets"), join(dist, "widgets"));
}

function entries(folder, suffix) {
  const dir = join(root, folder);
  return readdirSync(dir)
    .filter((f) => f.endsWith(suffix) && statSync(join(dir, f)).isFile())
    .map((f) => join(dir, f));
}

async function buildTests() {
  const out = join(root, "build");
  rmSync(out, { recursive: true, force: true });
  const tests = [...entries("test/unit", ".test.ts"), ...entries("test/browser", ".test.ts")];
  await build({
    entryPoints: tests,
    outdir: join(out, "tests"),
    outExtension: { ".js": ".mjs" },
    bundle: true,
    format: "esm",
    platform: "node",
    target: "node20",
    packages: "external",
    logLevel: "warning",
  });
  await buildWidgets(join(root, "test", "widgets"), join(out, "test-widgets"));
  const pages = entries("test/pages", ".ts");
  await build({ ...browser, entryPoints: pages, outdir: join(out, "test-pages") });
  for (const page of pages) {
    const name = page.split("/").pop().replace(/\.ts$/, "");
    writeFileSync(
      join(out, "test-pages", `${name}.html`),
      `<!doctype html><html><head><meta charset="utf-8"><style>html,body{margin:0;background:transparent}</style></head>` +
        `<body><script type="module" src="${name}.js"></script></body></html>\n`,
    );
  }
}

if (process.argv.includes("--tests")) await buildTests();
else await buildPages();

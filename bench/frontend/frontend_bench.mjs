// The main window's pages: script bundle size (gzip, fonts aside) against the
// 400 KB budget; first render (navigation start to the first heading) of the
// login and app pages in headless Chromium, median and p90 over several loads;
// and the idle call rate of the overlay-state poll over a minute of page time.
// Needs the built pages and the fake runtime: in kivo-desktop/frontend,
// npm run build && npm run build:fake.
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";
import { gzipSync } from "node:zlib";

const WEB = resolve(import.meta.dirname, "../../kivo-desktop/frontend");
const DIST = join(WEB, "dist");
const RUNTIME = join(WEB, "build", "fake-runtime", "runtime.js");
const { chromium } = createRequire(join(WEB, "package.json"))("playwright-core");
const LOADS = Number(process.env.BENCH_LOADS ?? 15);
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".woff2": "font/woff2", ".woff": "font/woff" };
const PAGES = { "/login": "login.html", "/verify-email": "verify-email.html" };

function serve() {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    let file = path === "/kivo/runtime.js" ? RUNTIME : path.startsWith("/assets/") ? normalize(join(DIST, path)) : join(DIST, PAGES[path] ?? "app.html");
    if (file !== RUNTIME && !file.startsWith(DIST)) file = "";
    if (!file || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(server)));
}

function bundle() {
  const dir = join(DIST, "assets");
  let total = 0;
  for (const name of readdirSync(dir).filter((n) => n.endsWith(".js")).sort()) {
    const size = gzipSync(readFileSync(join(dir, name)), { level: 9 }).length;
    total += size;
    console.log(`  ${name}: ${(size / 1024).toFixed(1)} KB gzip`);
  }
  console.log(`script, gzip: ${(total / 1024).toFixed(1)} KB of a 400 KB budget (${((100 * total) / 409600).toFixed(0)}%)`);
}

// Marks the moment the first heading is in the document.
const PROBE = `new MutationObserver((_, o) => {
  if (document.querySelector("h1")) { window.kivoFirstRender = performance.now(); o.disconnect(); }
}).observe(document, { childList: true, subtree: true });`;

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

async function firstRender(browser, origin, path) {
  const times = [];
  for (let i = 0; i < LOADS; i++) {
    const context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
    try {
      const page = await context.newPage();
      await page.addInitScript(PROBE);
      await page.goto(origin + path);
      await page.waitForFunction(() => window.kivoFirstRender !== undefined, null, { timeout: 30000 });
      times.push(await page.evaluate(() => window.kivoFirstRender));
    } finally {
      await context.close();
    }
  }
  times.sort((a, b) => a - b);
  console.log(`first render ${path}: median ${quantile(times, 0.5).toFixed(0)} ms, p90 ${quantile(times, 0.9).toFixed(0)} ms (target 200 ms, ${LOADS} loads; the first load is cold)`);
}

async function idleRate(browser, origin) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.clock.install();
    await page.goto(origin + "/home");
    await page.waitForSelector("h1");
    const before = await page.evaluate(() => window.kivoFake.calls.length);
    await page.clock.runFor(60000);
    const calls = await page.evaluate((n) => window.kivoFake.calls.slice(n).map((c) => c.name), before);
    const poll = calls.filter((c) => c.endsWith(".GetOverlayState")).length;
    console.log(`idle calls in a minute of page time: ${calls.length} (${poll} overlay-state polls; expected about 30)`);
  } finally {
    await context.close();
  }
}

bundle();
const server = await serve();
const origin = `http://127.0.0.1:${server.address().port}`;
const executable = ["/usr/lib/chromium/chromium", "/usr/bin/chromium"].find(existsSync);
const browser = await chromium.launch({
  executablePath: executable,
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  await firstRender(browser, origin, "/login");
  await firstRender(browser, origin, "/home");
  await idleRate(browser, origin);
} finally {
  await browser.close();
  server.close();
  server.closeAllConnections();
}

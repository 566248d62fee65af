// The stage with all ten widgets on synthetic data in headless Chromium, once
// per stage renderer (WebGL2 and Canvas 2D): main-thread script time per frame
// (the stage's draw and the frame handlers that ran since the last one), p50
// and p99, and the heap after 10 s against the heap at the start, both after a
// full collection. WebGL runs on SwiftShader and the page is composited in
// software, as in the overlay host with acceleration off.
// Needs the built pages: npm run build in kivo-desktop/overlays/web.
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";

const WEB = resolve(import.meta.dirname, "../../kivo-desktop/overlays/web");
const DIST = join(WEB, "dist");
const { chromium } = createRequire(join(WEB, "package.json"))("playwright-core");
const SECONDS = Number(process.env.BENCH_SECONDS ?? 10);
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".json": "application/json", ".svg": "image/svg+xml", ".woff2": "font/woff2", ".woff": "font/woff" };

// Times every animation-frame, timer and interval callback, and books them to the frame that follows.
const PROBE = `(() => {
  const probe = { frames: [], raf: [], pending: 0 };
  window.kivoProbe = probe;
  const timed = (fn, frame) => function (...args) {
    const t0 = performance.now();
    try { return fn.apply(this, args); } finally {
      const dt = performance.now() - t0;
      if (frame) { probe.frames.push(probe.pending + dt); probe.raf.push(dt); probe.pending = 0; } else probe.pending += dt;
    }
  };
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) => raf(timed(cb, true));
  const si = window.setInterval.bind(window);
  window.setInterval = (cb, ms, ...a) => si(typeof cb === "function" ? timed(cb, false) : cb, ms, ...a);
  const st = window.setTimeout.bind(window);
  window.setTimeout = (cb, ms, ...a) => st(typeof cb === "function" ? timed(cb, false) : cb, ms, ...a);
})();`;

function serve() {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    if (path === "/favicon.ico") {
      res.writeHead(204);
      res.end();
      return;
    }
    const file = normalize(join(DIST, path));
    if (!file.startsWith(DIST) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(server)));
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

/** The functions that took the most time of their own, for finding what to make cheaper. */
function printProfile(profile) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const dt = profile.timeDeltas;
  profile.samples.forEach((id, i) => {
    const n = byId.get(id);
    const key = `${n.callFrame.functionName || "(anon)"} ${n.callFrame.url.split("/").slice(-2).join("/")}:${n.callFrame.lineNumber}`;
    self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
  });
  for (const [k, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`  ${ms.toFixed(0).padStart(6)} ms  ${k}`);
}

/** CPU seconds used so far by this process's descendants (the browser and its helpers), from /proc. */
function browserCpuSeconds() {
  const parent = new Map();
  const ticks = new Map();
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parent.set(pid, f[1]);
      ticks.set(pid, Number(f[11]) + Number(f[12]));
    } catch {
      // The process ended while being read.
    }
  }
  const self = String(process.pid);
  const within = (pid) => {
    for (let p = parent.get(pid), n = 0; p && n < 64; p = parent.get(p), n++) if (p === self) return true;
    return false;
  };
  let total = 0;
  for (const [pid, t] of ticks) if (within(pid)) total += t;
  return total / 100;
}

async function heap(cdp) {
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("HeapProfiler.collectGarbage");
  return (await cdp.send("Runtime.getHeapUsage")).usedSize;
}

async function run(browser, origin, widgets, query) {
  const page = await browser.newPage({ viewport: { width: 1000, height: 3000 } });
  const log = [];
  page.on("console", (m) => log.push(m.text()));
  await page.addInitScript(PROBE);
  try {
    await page.goto(`${origin}/stage/index.html?mock=1&widgets=${widgets.join(",")}&${query}`);
    await page.waitForFunction((n) => document.querySelectorAll(".kivo-box").length === n, widgets.length, { timeout: 30_000 });
    await page.waitForTimeout(3000);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("HeapProfiler.enable");
    const heapBefore = await heap(cdp);
    await page.evaluate(() => { window.kivoProbe.frames = []; window.kivoProbe.raf = []; window.kivoProbe.pending = 0; });
    const cpuBefore = browserCpuSeconds();
    const wallBefore = performance.now();
    if (process.env.BENCH_PROFILE) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.start");
    }
    await page.waitForTimeout((SECONDS * 1000) / 2);
    const heapMiddle = await heap(cdp);
    await page.waitForTimeout((SECONDS * 1000) / 2);
    const cpu = (browserCpuSeconds() - cpuBefore) / ((performance.now() - wallBefore) / 1000);
    if (process.env.BENCH_PROFILE) printProfile((await cdp.send("Profiler.stop")).profile);
    const frames = (await page.evaluate(() => window.kivoProbe.frames)).sort((a, b) => a - b);
    const raf = (await page.evaluate(() => window.kivoProbe.raf)).sort((a, b) => a - b);
    const heapAfter = await heap(cdp);
    const fps = frames.length / SECONDS;
    const errors = log.filter((l) => /error|failed/i.test(l));
    return { frames, raf, fps, cpu, heapBefore, heapMiddle, heapAfter, errors, stats: log.filter((l) => l.includes(" fps; draws/s: ")).pop() };
  } finally {
    await page.close();
  }
}

const widgets = (process.env.BENCH_WIDGETS?.split(",") ?? readdirSync(join(DIST, "widgets"))).sort();
const server = await serve();
const origin = `http://127.0.0.1:${server.address().port}`;
const browser = await chromium.launch({
  executablePath: ["/usr/lib/chromium/chromium", "/usr/bin/chromium"].find(existsSync),
  headless: true,
  args: ["--no-sandbox", "--use-gl=angle", "--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--disable-gpu-compositing", "--disable-background-timer-throttling"],
});
let failed = false;
try {
  console.log(`overlay widgets: ${widgets.length} on one stage, ${SECONDS} s per run, software WebGL`);
  const runs = [];
  for (const backend of (process.env.BENCH_RENDERERS ?? "webgl2,canvas2d").split(",")) {
    runs.push([`${backend}, live, comparison lap`, `track=1&reference=1&renderer=${backend}`]);
    runs.push([`${backend}, replay, comparison lap`, `track=1&reference=1&replay=1&renderer=${backend}`]);
  }
  for (const [name, query] of runs) {
    const r = await run(browser, origin, widgets, query);
    const p50 = percentile(r.frames, 50);
    const p99 = percentile(r.frames, 99);
    console.log(`${name}: ${r.frames.length} frames (${r.fps.toFixed(1)}/s); script per frame p50 ${p50.toFixed(2)} ms, p99 ${p99.toFixed(2)} ms (target p99 <= 4 ms)`);
    console.log(`${name}: browser CPU (all its processes, two full collections included) ${(r.cpu * 100).toFixed(0)} % of one core`);
    console.log(`${name}: of which the stage's draw (record and render) p50 ${percentile(r.raf, 50).toFixed(2)} ms, p99 ${percentile(r.raf, 99).toFixed(2)} ms`);
    const kb = (v) => `${v >= 0 ? "+" : ""}${(v / 1024).toFixed(0)} KB`;
    console.log(`${name}: heap after a full collection ${(r.heapBefore / 1048576).toFixed(2)} MB -> ${(r.heapAfter / 1048576).toFixed(2)} MB after ${SECONDS} s (${kb(r.heapAfter - r.heapBefore)}; first half ${kb(r.heapMiddle - r.heapBefore)}, second half ${kb(r.heapAfter - r.heapMiddle)})`);
    if (r.stats) console.log(`${name}: ${r.stats}`);
    for (const e of r.errors) console.log(`${name}: page: ${e}`);
    if (r.errors.length || !r.frames.length) failed = true;
  }
} finally {
  await browser.close();
  server.close();
}
process.exit(failed ? 1 : 0);

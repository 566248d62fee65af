// The stage with all ten widgets on synthetic data in headless Chromium, once
// per stage renderer (WebGL2 and Canvas 2D): main-thread script time per frame
// (the stage's draw and the frame handlers that ran since the last one), p50
// and p99, by the wall clock and by the page thread's CPU time, and the heap
// after 10 s against the heap at the start, both after a full collection. The
// wall figure also holds the thread's waits: for a core on a loaded machine
// and, with WebGL, for the GPU process inside GL calls. WebGL runs on
// SwiftShader and the page is composited in software, as in the overlay host
// with acceleration off. The synthetic source's timers run on the page's
// thread too and are booked, with the widgets' frame handlers they call, to
// the frame that follows.
// BENCH_PROFILE=1 adds a CPU profile: the top functions of the whole run and
// of the frames over the target.
// Needs the built pages: npm run build in kivo-desktop/overlays/web.
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";

const WEB = resolve(import.meta.dirname, "../../kivo-desktop/overlays/web");
const DIST = join(WEB, "dist");
const { chromium } = createRequire(join(WEB, "package.json"))("playwright-core");
const SECONDS = Number(process.env.BENCH_SECONDS ?? 10);
const TARGET_MS = 4;
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".json": "application/json", ".svg": "image/svg+xml", ".woff2": "font/woff2", ".woff": "font/woff" };

// Times every animation-frame, timer and interval callback, and books them to
// the frame that follows. Kept in typed arrays, so the probe itself allocates
// nothing per frame. kivoMark is a busy wait the profile is aligned by.
const PROBE = `(() => {
  const N = 1 << 16;
  const probe = { n: 0, frames: new Float64Array(N), raf: new Float64Array(N), pending: 0, spans: 0,
    spanStart: new Float64Array(4 * N), spanEnd: new Float64Array(4 * N), spanFrame: new Int32Array(4 * N) };
  window.kivoProbe = probe;
  window.kivoMark = function kivoMark() { const t = performance.now(); while (performance.now() - t < 5); };
  const timed = (fn, frame) => function (...args) {
    const t0 = performance.now();
    try { return fn.apply(this, args); } finally {
      const t1 = performance.now();
      const dt = t1 - t0;
      if (probe.spans < probe.spanStart.length) {
        probe.spanStart[probe.spans] = t0;
        probe.spanEnd[probe.spans] = t1;
        probe.spanFrame[probe.spans++] = probe.n;
      }
      if (!frame) probe.pending += dt;
      else if (probe.n < N) {
        probe.frames[probe.n] = probe.pending + dt;
        probe.raf[probe.n++] = dt;
        probe.pending = 0;
      }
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

const nodeName = (n) => `${n.callFrame.functionName || "(anon)"} ${n.callFrame.url.split("/").slice(-2).join("/")}:${n.callFrame.lineNumber}`;

function printTop(title, totals, count = 25) {
  console.log(title);
  for (const [k, ms] of [...totals].sort((x, y) => y[1] - x[1]).slice(0, count)) console.log(`  ${ms.toFixed(0).padStart(6)} ms  ${k}`);
}

/**
 * The functions that took the most time of their own over the whole run, and,
 * within the frames over the target, of their own and with what they called:
 * what to make cheaper. Sample times are put on the page's clock by the mark.
 */
function printProfile(profile, markAt, spans, slowFrames) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const self = new Map();
  const slowSelf = new Map();
  const slowTotal = new Map();
  const add = (m, k, v) => m.set(k, (m.get(k) ?? 0) + v);
  let t = profile.startTime;
  let offset = null;
  const times = profile.samples.map((id, i) => (t += profile.timeDeltas[i] ?? 0));
  profile.samples.forEach((id, i) => {
    if (offset === null && byId.get(id).callFrame.functionName === "kivoMark") offset = times[i] / 1000 - markAt;
  });
  const slow = spans.filter((s) => slowFrames.has(s.frame)).sort((x, y) => x.start - y.start);
  let k = 0;
  let slowMs = 0;
  profile.samples.forEach((id, i) => {
    const ms = (profile.timeDeltas[i + 1] ?? 0) / 1000;
    add(self, nodeName(byId.get(id)), ms);
    if (offset === null) return;
    const at = times[i] / 1000 - offset;
    while (k < slow.length && slow[k].end < at) k++;
    if (k >= slow.length || slow[k].start > at) return;
    slowMs += ms;
    add(slowSelf, nodeName(byId.get(id)), ms);
    const seen = new Set();
    for (let n = id; n !== undefined; n = parent.get(n)) {
      const name = nodeName(byId.get(n));
      if (!seen.has(name)) add(slowTotal, name, ms);
      seen.add(name);
    }
  });
  printTop("  self time, whole run:", self);
  if (offset === null) return console.log("  (the mark is not in the profile: frames over the target not attributed)");
  printTop(`  self time in the ${slowFrames.size} frames over the target (${slowMs.toFixed(0)} ms sampled):`, slowSelf);
  printTop("  with callees, same frames:", slowTotal, 40);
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

/**
 * The page thread's CPU time per frame from a trace: each animation frame's
 * callbacks and the timers fired since the one before, by thread time, so
 * that time the thread spent waiting for a core on a loaded machine is left out.
 */
async function startTrace(cdp) {
  const events = [];
  cdp.on("Tracing.dataCollected", (e) => events.push(...e.value));
  await cdp.send("Tracing.start", { traceConfig: { includedCategories: ["devtools.timeline"] }, transferMode: "ReportEvents" });
  return async () => {
    const done = new Promise((ok) => cdp.once("Tracing.tracingComplete", ok));
    await cdp.send("Tracing.end");
    await done;
    return threadFrames(events);
  };
}

function threadFrames(events) {
  const perThread = new Map();
  for (const e of events) {
    if (e.ph !== "X" || (e.name !== "FireAnimationFrame" && e.name !== "TimerFire")) continue;
    if (!perThread.has(e.tid)) perThread.set(e.tid, []);
    perThread.get(e.tid).push(e);
  }
  const main = [...perThread.values()].sort((a, b) => b.length - a.length)[0] ?? [];
  main.sort((a, b) => a.ts - b.ts);
  const frames = [];
  let pending = 0;
  let withThreadTime = true;
  for (const e of main) {
    if (e.tdur === undefined) withThreadTime = false;
    const ms = (e.tdur ?? e.dur ?? 0) / 1000;
    if (e.name === "TimerFire") pending += ms;
    else {
      frames.push(pending + ms);
      pending = 0;
    }
  }
  return { frames: frames.sort((a, b) => a - b), withThreadTime };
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
    // The probe counts between the trace's start and end, so that both figures hold the same frames.
    const endTrace = await startTrace(cdp);
    await page.evaluate(() => { const p = window.kivoProbe; p.n = 0; p.spans = 0; p.pending = 0; });
    const cpuBefore = browserCpuSeconds();
    const wallBefore = performance.now();
    let markAt = NaN;
    if (process.env.BENCH_PROFILE) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
      await cdp.send("Profiler.start");
      markAt = await page.evaluate(() => { const t = performance.now(); window.kivoMark(); return t; });
    }
    await page.waitForTimeout((SECONDS * 1000) / 2);
    const heapMiddle = await heap(cdp);
    await page.waitForTimeout((SECONDS * 1000) / 2);
    const cpu = (browserCpuSeconds() - cpuBefore) / ((performance.now() - wallBefore) / 1000);
    const got = await page.evaluate(() => {
      const p = window.kivoProbe;
      const spans = [];
      for (let i = 0; i < p.spans; i++) spans.push({ start: p.spanStart[i], end: p.spanEnd[i], frame: p.spanFrame[i] });
      return { frames: [...p.frames.subarray(0, p.n)], raf: [...p.raf.subarray(0, p.n)], spans };
    });
    const thread = await endTrace();
    const profile = process.env.BENCH_PROFILE ? (await cdp.send("Profiler.stop")).profile : null;
    if (profile) {
      const slowFrames = new Set(got.frames.flatMap((ms, i) => (ms > TARGET_MS ? [i] : [])));
      printProfile(profile, markAt, got.spans, slowFrames);
    }
    const frames = got.frames.sort((a, b) => a - b);
    const raf = got.raf.sort((a, b) => a - b);
    const heapAfter = await heap(cdp);
    const fps = frames.length / SECONDS;
    const errors = log.filter((l) => /error|failed/i.test(l));
    return { frames, raf, thread, fps, cpu, heapBefore, heapMiddle, heapAfter, errors, stats: log.filter((l) => l.includes(" fps; draws/s: ")).pop() };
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
    console.log(`${name}: ${r.frames.length} frames (${r.fps.toFixed(1)}/s); script per frame p50 ${p50.toFixed(2)} ms, p99 ${p99.toFixed(2)} ms (target p99 <= ${TARGET_MS} ms)`);
    const t = r.thread;
    if (t.frames.length) console.log(`${name}: the same by the page thread's CPU time${t.withThreadTime ? "" : " (no thread times in the trace: wall time)"}: ${t.frames.length} frames, p50 ${percentile(t.frames, 50).toFixed(2)} ms, p99 ${percentile(t.frames, 99).toFixed(2)} ms`);
    else console.log(`${name}: the trace holds no animation frames: no CPU time per frame`);
    console.log(`${name}: browser CPU (all its processes, two full collections included) ${(r.cpu * 100).toFixed(0)} % of one core`);
    console.log(`${name}: of which the stage's draw (record and render) p50 ${percentile(r.raf, 50).toFixed(2)} ms, p99 ${percentile(r.raf, 99).toFixed(2)} ms`);
    const kb = (v) => `${v >= 0 ? "+" : ""}${(v / 1024).toFixed(0)} KB`;
    console.log(`${name}: heap after a full collection ${(r.heapBefore / 1048576).toFixed(2)} MB -> ${(r.heapAfter / 1048576).toFixed(2)} MB after ${SECONDS} s (${kb(r.heapAfter - r.heapBefore)}; first half ${kb(r.heapMiddle - r.heapBefore)}, second half ${kb(r.heapAfter - r.heapMiddle)})`);
    if (r.stats) console.log(`${name}: ${r.stats}`);
    for (const e of r.errors) console.log(`${name}: page: ${e}`);
    if (r.errors.length || !r.frames.length || !r.thread.frames.length) failed = true;
  }
} finally {
  await browser.close();
  server.close();
}
process.exit(failed ? 1 : 0);

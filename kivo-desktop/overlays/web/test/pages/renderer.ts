// Renderer scenarios run inside Chromium; each draws with the renderer and
// compares with Canvas 2D drawing the same thing, or checks chosen pixels.
import { DrawList, ImageAsset, Layer, Plot } from "../../sdk/src/draw/drawlist";
import { CanvasRenderer } from "../../sdk/src/draw/canvas2d";
import { createRenderer, glRendererName, isSoftwareGl } from "../../sdk/src/draw/pick";
import { Renderer, type ListToRender, type StageRenderer } from "../../sdk/src/draw/renderer";

const canvas = document.createElement("canvas");
document.body.appendChild(canvas);
const renderer = new Renderer(canvas);
let resets = 0;
renderer.onReset = () => resets++;

type Paint = (g: CanvasRenderingContext2D) => void;

function referencePixels(w: number, h: number, paint: Paint): Uint8ClampedArray {
  const c = document.createElement("canvas");
  c.width = w;
  c.height = h;
  const g = c.getContext("2d")!;
  paint(g);
  return g.getImageData(0, 0, w, h).data;
}

/** Pixels whose premultiplied channels differ by more than the tolerance. */
function mismatches(a: ArrayLike<number>, b: ArrayLike<number>, tolerance = 48): { bad: number; covered: number } {
  let bad = 0;
  let covered = 0;
  for (let i = 0; i < a.length; i += 4) {
    if (a[i + 3] > 0 || b[i + 3] > 0) covered++;
    for (let c = 0; c < 4; c++) {
      const pa = c === 3 ? a[i + 3] : (a[i + c] * a[i + 3]) / 255;
      const pb = c === 3 ? b[i + 3] : (b[i + c] * b[i + 3]) / 255;
      if (Math.abs(pa - pb) > tolerance) {
        bad++;
        break;
      }
    }
  }
  return { bad, covered };
}

function draw(w: number, h: number, record: (l: DrawList) => void, x = 0, y = 0): Uint8Array {
  renderer.resize(w, h);
  const l = new DrawList(w, h, 1, renderer);
  record(l);
  renderer.render([{ data: l.data, count: l.count, x, y }]);
  return renderer.readPixels(0, 0, w, h);
}

function pixel(px: Uint8Array, w: number, x: number, y: number): number[] {
  const i = (y * w + x) * 4;
  return Array.from(px.subarray(i, i + 4));
}

function roundRectPath(g: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number) {
  g.beginPath();
  g.roundRect(x, y, w, h, Math.max(0, r));
}

function shapes() {
  const W = 200;
  const H = 120;
  const got = draw(W, H, (l) => {
    l.rect(10, 10, 80, 50, { fill: 0x3366ccff, border: 0xffffffff, borderWidth: 3, radius: 10 });
    l.circle(150, 40, 25, { fill: 0xff8800ff });
    l.rect(20, 70, 60, 40, { fill: 0x22cc44ff, border: 0xffffffff, borderWidth: 2, fillLevel: 0.25 });
    l.rect(100, 80, 80, 30, { fill: 0xee3333ff, fillX: [120, 150] });
    l.rect(160, 72, 30, 6, { fill: 0x0000ff80 });
  });
  const want = referencePixels(W, H, (g) => {
    g.fillStyle = "#3366cc";
    roundRectPath(g, 10, 10, 80, 50, 10);
    g.fill();
    g.strokeStyle = "#ffffff";
    g.lineWidth = 3;
    roundRectPath(g, 11.5, 11.5, 77, 47, 8.5);
    g.stroke();
    g.fillStyle = "#ff8800";
    g.beginPath();
    g.arc(150, 40, 25, 0, 2 * Math.PI);
    g.fill();
    g.fillStyle = "#22cc44";
    g.fillRect(20, 100, 60, 10);
    g.lineWidth = 2;
    g.strokeRect(21, 71, 58, 38);
    g.fillStyle = "#ee3333";
    g.fillRect(120, 80, 30, 30);
    g.fillStyle = "rgba(0,0,255,0.5)";
    g.fillRect(160, 72, 30, 6);
  });
  return {
    ...mismatches(got, want),
    levelTop: pixel(got, W, 50, 85),
    levelBottom: pixel(got, W, 50, 105),
    fillXOutside: pixel(got, W, 110, 95),
    fillXInside: pixel(got, W, 135, 95),
    translucent: pixel(got, W, 175, 75),
  };
}

function arcs() {
  const W = 300;
  const H = 100;
  const got = draw(W, H, (l) => {
    l.arc(50, 50, 30, { color: 0xffffffff, thickness: 8, start: 0, sweep: -Math.PI / 2 });
    l.arc(150, 50, 30, { color: 0x66ccffff, thickness: 6, start: Math.PI / 2, sweep: Math.PI });
    l.arc(250, 50, 30, { color: 0xffcc00ff, thickness: 4 });
  });
  const want = referencePixels(W, H, (g) => {
    const arc = (cx: number, r: number, th: number, color: string, start: number, sweep: number) => {
      g.strokeStyle = color;
      g.lineWidth = th;
      g.lineCap = "butt";
      g.beginPath();
      g.arc(cx, 50, r, start - Math.PI / 2, start + sweep - Math.PI / 2);
      g.stroke();
    };
    arc(50, 30, 8, "#ffffff", -Math.PI / 2, Math.PI / 2);
    arc(150, 30, 6, "#66ccff", Math.PI / 2, Math.PI);
    arc(250, 30, 4, "#ffcc00", 0, 2 * Math.PI);
  });
  return {
    ...mismatches(got, want),
    nineToTwelve: pixel(got, W, 29, 29),
    threeOclock: pixel(got, W, 80, 50),
    sixOclock: pixel(got, W, 150, 80),
    twelve: pixel(got, W, 150, 20),
  };
}

function patternUrl(): string {
  const c = document.createElement("canvas");
  c.width = 40;
  c.height = 20;
  const g = c.getContext("2d")!;
  g.fillStyle = "#ff0000";
  g.fillRect(0, 0, 20, 20);
  g.fillStyle = "#0000ff";
  g.fillRect(20, 0, 20, 10);
  g.fillStyle = "#00ff00";
  g.fillRect(20, 10, 20, 10);
  return c.toDataURL("image/png");
}

async function rotation() {
  const img = await new Promise<ImageAsset>((resolve) => {
    const a: ImageAsset = new ImageAsset(patternUrl(), () => resolve(a));
  });
  const W = 200;
  const H = 140;
  const got = draw(W, H, (l) => l.image(img, 10, 10, 40, 20, { rotate: Math.PI / 2 }), 100, 50);
  const want = referencePixels(W, H, (g) => {
    g.translate(100 + 30, 50 + 20);
    g.rotate(Math.PI / 2);
    g.drawImage(img.element, -20, -10, 40, 20);
  });
  return { ...mismatches(got, want), red: pixel(got, W, 130, 60), blue: pixel(got, W, 135, 78) };
}

function layers() {
  const W = 120;
  const H = 60;
  const paint = (g: CanvasRenderingContext2D, w: number, h: number) => {
    g.fillStyle = "#203040";
    g.fillRect(0, 0, w, h);
    g.fillStyle = "#ffffff";
    g.fillRect(10, 10, 30, 20);
  };
  const layer = new Layer(100, 40, paint);
  const got = draw(W, H, (l) => l.layer(layer, 10, 10));
  const want = referencePixels(W, H, (g) => {
    g.translate(10, 10);
    paint(g, 100, 40);
  });
  return mismatches(got, want);
}

function plotGap() {
  const W = 200;
  const H = 100;
  const plot = new Plot({
    timeWindow: 2,
    capacity: 600,
    gridRows: [],
    gridSeconds: false,
    paddingY: 0,
    traces: [
      { color: 0xff0000ff, thickness: 2 },
      { color: 0x00ff00ff, thickness: 2 },
    ],
  });
  for (let k = 0; k < 120; k++) plot.push(10 + k / 60, [k >= 50 && k < 70 ? NaN : 0.25, 0.75]);
  const rowOf = (v: number) => Math.round(((1.01 - v) / 1.02) * H - 0.5);
  const scan = (px: Uint8Array) => {
    const red: number[] = [];
    const green: number[] = [];
    for (let x = 0; x < W; x++) {
      if (px[(rowOf(0.25) * W + x) * 4] > 128) red.push(x);
      if (px[(rowOf(0.75) * W + x) * 4 + 1] > 128) green.push(x);
    }
    return { red, green };
  };
  const first = scan(draw(W, H, (l) => l.plot(plot, 0, 0, W, H)));
  const calls1 = renderer.drawCalls;
  for (let k = 120; k < 150; k++) plot.push(10 + k / 60, [0.25, 0.75]);
  const second = scan(draw(W, H, (l) => l.plot(plot, 0, 0, W, H)));
  draw(W, H, (l) => l.plot(plot, 0, 0, W, H));
  const calls3 = renderer.drawCalls;
  return { first, second, calls1, calls3 };
}

function calls() {
  const lists: ListToRender[] = [];
  for (let i = 0; i < 3; i++) {
    const l = new DrawList(50, 50, 1, renderer);
    l.rect(0, 0, 20, 20, { fill: 0xffffffff });
    l.arc(25, 25, 10, { color: 0xffffffff, thickness: 2 });
    lists.push({ data: l.data, count: l.count, x: i * 60, y: 0 });
  }
  renderer.resize(200, 60);
  renderer.render(lists);
  const drawn = renderer.drawCalls;
  const some = renderer.readPixels(0, 0, 200, 60).some((v) => v > 0);
  renderer.render([]);
  const cleared = renderer.readPixels(0, 0, 200, 60).every((v) => v === 0);
  const attrs = renderer.gl.getContextAttributes()!;
  return {
    drawn,
    some,
    cleared,
    premultipliedAlpha: attrs.premultipliedAlpha,
    alpha: attrs.alpha,
    antialias: attrs.antialias,
    depth: attrs.depth,
  };
}

function growth() {
  const before = resets;
  const gen = renderer.imageGeneration;
  const a = renderer.allocate("image", 2000, 2000);
  const b = renderer.allocate("image", 2000, 2000);
  const layer = new Layer(20, 20, (g) => {
    g.fillStyle = "#00ff00";
    g.fillRect(0, 0, 20, 20);
  });
  const got = draw(40, 40, (l) => l.layer(layer, 10, 10));
  return {
    a: !!a,
    b: !!b,
    resets: resets - before,
    generations: renderer.imageGeneration - gen,
    size: [renderer.atlas.shelf.width, renderer.atlas.shelf.height],
    centre: pixel(got, 40, 20, 20),
  };
}

/** The same drawing at a device pixel ratio of 2 is the CSS drawing scaled by 2. */
function dpr2() {
  const W = 120;
  const H = 80;
  renderer.resize(2 * W, 2 * H);
  const l = new DrawList(W, H, 2, renderer);
  const text = new Layer(40, 20, (g, w, h) => {
    g.fillStyle = "#ffffff";
    g.fillRect(0, 0, w / 2, h);
  });
  l.rect(5, 5, 50, 30, { fill: 0x3366ccff, border: 0xffffffff, borderWidth: 1, radius: 6 });
  l.arc(90, 40, 20, { color: 0xffcc00ff, thickness: 3, start: 0, sweep: Math.PI });
  l.layer(text, 10, 50);
  renderer.render([{ data: l.data, count: l.count, x: 0, y: 0 }]);
  const got = renderer.readPixels(0, 0, 2 * W, 2 * H);
  const want = referencePixels(2 * W, 2 * H, (g) => {
    g.scale(2, 2);
    g.fillStyle = "#3366cc";
    roundRectPath(g, 5, 5, 50, 30, 6);
    g.fill();
    g.strokeStyle = "#ffffff";
    g.lineWidth = 1;
    roundRectPath(g, 5.5, 5.5, 49, 29, 5.5);
    g.stroke();
    g.strokeStyle = "#ffcc00";
    g.lineWidth = 3;
    g.beginPath();
    g.arc(90, 40, 20, -Math.PI / 2, Math.PI / 2);
    g.stroke();
    g.fillStyle = "#ffffff";
    g.fillRect(10, 50, 20, 20);
  });
  return mismatches(got, want);
}

(window as unknown as Record<string, unknown>).kivoScenarios = {
  shapes,
  arcs,
  rotation,
  layers,
  plotGap,
  calls,
  growth,
  dpr2,
};

// The Canvas 2D backend against the WebGL2 renderer: the same draw list on each.
const canvas2d = document.createElement("canvas");
document.body.appendChild(canvas2d);
const soft = new CanvasRenderer(canvas2d);

type Backend = StageRenderer;
type Case = {
  w: number;
  h: number;
  dpr?: number;
  setup: () => Promise<(l: DrawList) => void> | ((l: DrawList) => void);
};

function solid(w: number, h: number, paint: Paint): Promise<ImageAsset> {
  const c = document.createElement("canvas");
  c.width = w;
  c.height = h;
  paint(c.getContext("2d")!);
  return new Promise((resolve) => {
    const a: ImageAsset = new ImageAsset(c.toDataURL("image/png"), () => resolve(a));
  });
}

function scrollingPlot(): Plot {
  const plot = new Plot({
    timeWindow: 2,
    capacity: 600,
    gridRows: [0.5],
    gridSeconds: true,
    paddingY: 2,
    traces: [
      { color: 0xff3333ff, thickness: 2 },
      { color: 0x33ff66ff, thickness: 1.5 },
    ],
    bands: [{ traceA: 0, traceB: 1, color: 0x4488ff60 }],
  });
  for (let k = 0; k < 200; k++) plot.push(k / 60, [0.5 + 0.4 * Math.sin(k / 9), 0.3 + 0.2 * Math.cos(k / 13)]);
  return plot;
}

const CASES: Record<string, Case> = {
  shapes: {
    w: 200,
    h: 120,
    setup: () => (l) => {
      l.rect(10, 10, 80, 50, { fill: 0x3366ccff, border: 0xffffffff, borderWidth: 3, radius: 10 });
      l.circle(150, 40, 25, { fill: 0xff8800ff, border: 0x000000ff, borderWidth: 2 });
      l.rect(20, 70, 60, 40, { fill: 0x22cc44ff, border: 0xffffffff, borderWidth: 2, fillLevel: 0.25 });
      l.rect(100, 80, 80, 30, { fill: 0xee3333ff, fillX: [120, 150], radius: 6 });
      l.rect(160, 72, 30, 6, { fill: 0x0000ff80 });
    },
  },
  additive: {
    w: 160,
    h: 80,
    setup: () => (l) => {
      l.rect(0, 0, 160, 80, { fill: 0x202040ff });
      l.rect(20, 20, 60, 40, { fill: 0xff000080, additive: true, radius: 8 });
      l.arc(120, 40, 25, { color: 0x00ff00a0, thickness: 6, additive: true });
    },
  },
  arcs: {
    w: 300,
    h: 100,
    setup: () => (l) => {
      l.arc(50, 50, 30, { color: 0xffffffff, thickness: 8, start: 0, sweep: -Math.PI / 2 });
      l.arc(150, 50, 30, { color: 0x66ccffff, thickness: 6, start: Math.PI / 2, sweep: Math.PI });
      l.arc(250, 50, 30, { color: 0xffcc0080, thickness: 4 });
    },
  },
  text: {
    w: 200,
    h: 60,
    setup: () => {
      const layer = new Layer(180, 40, (g, w, h) => {
        g.fillStyle = "rgba(20,30,40,0.8)";
        g.fillRect(0, 0, w, h);
        g.fillStyle = "#ffffff";
        g.font = "600 22px sans-serif";
        g.textBaseline = "middle";
        g.fillText("1:23.456 +0.12", 6, h / 2);
      });
      return (l) => l.layer(layer, 10, 10);
    },
  },
  images: {
    w: 200,
    h: 140,
    setup: async () => {
      const img = await solid(40, 20, (g) => {
        g.fillStyle = "#ff0000";
        g.fillRect(0, 0, 20, 20);
        g.fillStyle = "#0000ff";
        g.fillRect(20, 0, 20, 20);
      });
      return (l) => {
        l.image(img, 10, 10, 40, 20);
        l.image(img, 100, 60, 60, 30, { rotate: Math.PI / 6 });
      };
    },
  },
  plot: {
    w: 220,
    h: 100,
    setup: () => {
      const plot = scrollingPlot();
      return (l) => {
        l.rect(0, 0, 220, 100, { fill: 0x101010ff });
        l.plot(plot, 5, 5, 210, 90);
      };
    },
  },
  dpr2: {
    w: 120,
    h: 80,
    dpr: 2,
    setup: () => {
      const layer = new Layer(40, 20, (g, w, h) => {
        g.fillStyle = "#ffffff";
        g.fillRect(0, 0, w / 2, h);
      });
      const plot = scrollingPlot();
      return (l) => {
        l.rect(5, 5, 50, 30, { fill: 0x3366ccff, border: 0xffffffff, borderWidth: 1, radius: 6 });
        l.arc(90, 40, 20, { color: 0xffcc00ff, thickness: 3, start: 0, sweep: Math.PI });
        l.layer(layer, 10, 50);
        l.plot(plot, 60, 60, 55, 18);
      };
    },
  },
};

async function drawOn(r: Backend, c: Case, x = 0, y = 0): Promise<Uint8Array> {
  const dpr = c.dpr ?? 1;
  const W = c.w * dpr;
  const H = c.h * dpr;
  r.resize(W + x, H + y);
  const record = await c.setup();
  const l = new DrawList(c.w, c.h, dpr, r);
  record(l);
  r.render([{ data: l.data, count: l.count, x, y }]);
  return r.readPixels(x, y, W, H);
}

function png(px: Uint8Array, w: number, h: number): string {
  const c = document.createElement("canvas");
  c.width = w;
  c.height = h;
  c.getContext("2d")!.putImageData(new ImageData(new Uint8ClampedArray(px), w, h), 0, 0);
  return c.toDataURL("image/png");
}

/** One case drawn by both backends, at an offset so the list's position counts too. */
async function parity(name: string) {
  const c = CASES[name];
  const dpr = c.dpr ?? 1;
  const gl = await drawOn(renderer, c, 7, 3);
  const cpu = await drawOn(soft, c, 7, 3);
  return { ...mismatches(cpu, gl, 40), webgl: png(gl, c.w * dpr, c.h * dpr), canvas: png(cpu, c.w * dpr, c.h * dpr) };
}

/** The Canvas 2D backend draws again only where a list changed, moved or went. */
function damage() {
  soft.resize(200, 60);
  const list = (fill: number) => {
    const l = new DrawList(50, 50, 1, soft);
    l.rect(0, 0, 40, 40, { fill });
    return l;
  };
  const a = list(0xff0000ff);
  const b = list(0x00ff00ff);
  soft.render([
    { data: a.data, count: a.count, x: 0, y: 0 },
    { data: b.data, count: b.count, x: 60, y: 0 },
  ]);
  const first = soft.drawCalls;
  soft.render([
    { data: a.data, count: a.count, x: 0, y: 0 },
    { data: b.data, count: b.count, x: 60, y: 0 },
  ]);
  const same = soft.drawCalls;
  const still = pixel(soft.readPixels(0, 0, 200, 60), 200, 80, 20);
  soft.render([
    { data: a.data, count: a.count, x: 0, y: 0 },
    { data: b.data, count: b.count, x: 120, y: 0 },
  ]);
  const moved = soft.drawCalls;
  const px = soft.readPixels(0, 0, 200, 60);
  const result = {
    first,
    same,
    still,
    moved,
    left: pixel(px, 200, 20, 20),
    was: pixel(px, 200, 70, 20),
    now: pixel(px, 200, 140, 20),
  };
  soft.render([]);
  return { ...result, gone: pixel(soft.readPixels(0, 0, 200, 60), 200, 140, 20) };
}

function pick() {
  const name = glRendererName();
  return {
    name,
    software: isSoftwareGl(name),
    picked: createRenderer(document.createElement("canvas")).kind,
    forced: createRenderer(document.createElement("canvas"), "webgl2").kind,
  };
}

Object.assign((window as unknown as Record<string, object>).kivoScenarios, {
  parity,
  damage,
  pick,
  cases: () => Object.keys(CASES),
});

// A strip chart drawn by steps (forward, small steps back as a replay rewinds,
// a jump) against the same chart drawn whole.
function stepSample(k: number): [number, number] {
  return [0.5 + 0.4 * Math.sin(k / 9), 0.45 + 0.3 * Math.cos(k / 13)];
}

function stepPlot(): Plot {
  return new Plot({
    timeWindow: 3,
    capacity: 2000,
    gridRows: [0.25, 0.5],
    gridSeconds: true,
    paddingY: 2,
    traces: [
      { color: 0xff3333ff, thickness: 2.4 },
      { color: 0x33ff66ff, thickness: 1.6 },
    ],
    bands: [{ traceA: 0, traceB: 1, color: 0x4488ff60 }],
  });
}

/** Samples [first, last] as a replay's history gives them. */
function stepWindow(first: number, last: number): [Float64Array, Float32Array[]] {
  const n = last - first + 1;
  const xs = new Float64Array(n);
  const traces = [new Float32Array(n), new Float32Array(n)];
  for (let i = 0; i < n; i++) {
    const [a, b] = stepSample(first + i);
    xs[i] = (first + i) / 60;
    traces[0][i] = a;
    traces[1][i] = b;
  }
  return [xs, traces];
}

function premultiply(px: Uint8Array, i: number, c: number): number {
  return c === 3 ? px[i + 3] : Math.round((px[i + c] * px[i + 3]) / 255);
}

/** Pixels differ when a premultiplied channel differs by more than the tolerance. */
function plotSteps(kind: "webgl2" | "canvas2d", dpr: number, tolerance: number) {
  const r: StageRenderer = kind === "webgl2" ? renderer : soft;
  const W = 240;
  const H = 80;
  const drawPlot = (p: Plot) => {
    r.resize(W * dpr, H * dpr);
    const l = new DrawList(W * dpr, H * dpr, dpr, r);
    l.plot(p, 0, 0, W, H);
    r.render([{ data: l.data, count: l.count, x: 0, y: 0 }]);
    return r.readPixels(0, 0, W * dpr, H * dpr);
  };
  const stepped = stepPlot();
  let columns = 0;
  const update = stepped.update.bind(stepped);
  stepped.update = (pw, ph, d) => {
    const work = update(pw, ph, d);
    columns += work.clears.reduce((n, [, width]) => n + width, 0);
    return work;
  };
  // Drawn whole again in the same ring region: what the steps left must be what a whole drawing makes.
  const compare = () => {
    const got = drawPlot(stepped);
    const shown = columns;
    stepped.invalidate();
    const want = drawPlot(stepped);
    let bad = 0;
    let covered = 0;
    const where: string[] = [];
    for (let i = 0; i < got.length; i += 4) {
      if (got[i + 3] > 0) covered++;
      const diff = Math.max(...[0, 1, 2, 3].map((c) => Math.abs(premultiply(got, i, c) - premultiply(want, i, c))));
      if (diff <= tolerance) continue;
      if (bad++ < 4)
        where.push(
          `(${(i / 4) % (W * dpr)}, ${Math.floor(i / 4 / (W * dpr))}) ${got.subarray(i, i + 4)} not ${want.subarray(i, i + 4)}`,
        );
    }
    columns = 0;
    return { bad, covered, where, columns: shown, png: png(got, W * dpr, H * dpr), want: png(want, W * dpr, H * dpr) };
  };
  const out: Record<string, ReturnType<typeof compare>> = {};
  // Forward: one, two or three samples a frame.
  let k = 0;
  drawPlot(stepped);
  columns = 0;
  while (k < 400) {
    for (let n = 0; n <= k % 3; n++) stepped.push(k / 60, stepSample(k++));
    drawPlot(stepped);
  }
  out.forward = compare();
  // A rewind: the window a little earlier each frame, as history.
  let last = k - 1;
  for (let step = 0; step < 30; step++) {
    last -= 2 + (step % 4);
    stepped.replace(...stepWindow(last - 240, last));
    drawPlot(stepped);
  }
  out.backward = compare();
  // Forward again from the rewound window, frame by frame.
  for (let step = 0; step < 40; step++) {
    last++;
    stepped.push(last / 60, stepSample(last));
    drawPlot(stepped);
  }
  out.resumed = compare();
  // A jump back further than the chart shows.
  last -= 600;
  stepped.replace(...stepWindow(last - 240, last));
  drawPlot(stepped);
  out.jump = compare();
  return out;
}

Object.assign((window as unknown as Record<string, object>).kivoScenarios, { plotSteps });

// The Canvas 2D backend's frames, drawn by what changed, against the same lists drawn whole.
function damageFrames() {
  const W = 300;
  const H = 120;
  soft.resize(W, H);
  let text = "0";
  const label = new Layer(60, 24, (g, _w, h) => {
    g.fillStyle = "#ffffff";
    g.font = "600 18px sans-serif";
    g.textBaseline = "middle";
    g.fillText(text, 4, h / 2);
  });
  const plot = new Plot({
    timeWindow: 2,
    capacity: 600,
    traces: [{ color: 0xff3333ff, thickness: 2 }],
    gridRows: [0.5],
    gridSeconds: true,
  });
  const results: { bad: number; drawn: number }[] = [];
  for (let f = 0; f < 40; f++) {
    if (f % 7 === 0) {
      text = String(f * 13);
      label.invalidate();
    }
    plot.push(f / 30, [0.5 + 0.4 * Math.sin(f / 3)]);
    const a = new DrawList(W, H, 1, soft);
    a.rect(0, 0, 140, 110, { fill: 0x202030e0, radius: 10 });
    a.layer(label, 10, 10);
    a.rect(10, 50, 20, 50, { fill: 0x33cc66ff, fillLevel: (f % 10) / 10 });
    a.arc(90, 70, 25, { color: 0xffcc00ff, thickness: 5, start: 0, sweep: (f % 12) / 2 });
    const b = new DrawList(W, H, 1, soft);
    b.rect(0, 0, 140, 110, { fill: 0x101010ff });
    b.plot(plot, 5, 5, 130, 60);
    b.circle(20 + (f % 9) * 12, 90, 8, { fill: 0xffffffc0 });
    const lists = [
      { data: a.data, count: a.count, x: 0, y: 0 },
      { data: b.data, count: b.count, x: 150 + (f === 20 ? 6 : 0), y: 5 },
    ];
    soft.render(lists);
    const got = soft.readPixels(0, 0, W, H);
    (soft as unknown as { whole: boolean }).whole = true;
    soft.render(lists);
    const want = soft.readPixels(0, 0, W, H);
    // Under a clip of several boxes Skia rasterises a stroke's edge a little differently; a box left
    // uncleared, drawn twice or not at all differs by far more.
    let bad = 0;
    for (let i = 0; i < got.length; i++) if (Math.abs(got[i] - want[i]) > 10) bad++;
    results.push({ bad, drawn: soft.drawCalls });
  }
  return results;
}

Object.assign((window as unknown as Record<string, object>).kivoScenarios, { damageFrames });

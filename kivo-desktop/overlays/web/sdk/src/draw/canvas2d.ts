// The stage renderer for engines whose WebGL is rasterised in software: the
// same draw lists and atlases, drawn with Canvas 2D. Software GL runs the
// page shader for every pixel of every instance on every frame; Canvas 2D
// fills only the covered spans and redraws only the areas of instances that
// changed: moved, restyled, or drawing a layer or plot painted this frame.
import { ManagedAtlas, type Region } from "./atlas";
import { INSTANCE_FLOATS, InstanceType, type DrawResources } from "./drawlist";
import { RING_RECORD, RingWork, type FloatList } from "./ringwork";
import { MAX_ATLAS_SIZE, type ListToRender, type StageRenderer } from "./renderer";

// Both atlases only place regions, each region its own canvas, so they cost
// nothing to be large. One canvas for all plots would be copied whole every
// frame: the engine snapshots a canvas drawn from, and drawing into it again
// copies that snapshot.
const ATLAS_SIDE = 4096;
const TAU = 2 * Math.PI;
// Keeps the canvases in memory: an engine that would rasterise them with its
// (software) GL pays for it again in every read and composite.
const IN_MEMORY: CanvasRenderingContext2DSettings = { alpha: true, willReadFrequently: true };

type Ctx = CanvasRenderingContext2D;

interface Rect {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

interface Drawn {
  data: Float32Array;
  count: number;
  x: number;
  y: number;
  /** Each instance's device-pixel box on the page [x0, y0, x1, y1]. */
  boxes: Float64Array;
}

export class CanvasRenderer implements DrawResources, StageRenderer {
  readonly kind = "canvas2d";
  readonly paintUploads = false;
  readonly ctx: Ctx;
  readonly atlas: ManagedAtlas;
  readonly ring: ManagedAtlas;
  readonly ringWork = new RingWork();
  onReset: () => void = () => undefined;
  frames = 0;
  /** Lists drawn by the last render, plus one for a ring pass. */
  drawCalls = 0;
  /** The image atlas's regions, each its own canvas by its corner. */
  private readonly regions = new Map<number, Surface>();
  /** The plot atlas's regions, each its own canvas. */
  private plots: PlotSurface[] = [];
  private lastPlot: PlotSurface | null = null;
  private drawn: Drawn[] = [];
  private whole = true;
  /** Image regions painted and plot regions drawn into since the last render, by corner. */
  private readonly changed = new Set<number>();
  private readonly colors = new Map<number, Paint>();

  constructor(readonly canvas: HTMLCanvasElement) {
    const ctx = canvas.getContext("2d", IN_MEMORY);
    if (!ctx) throw new Error("Canvas 2D unavailable");
    this.ctx = ctx;
    this.atlas = new ManagedAtlas("image", ATLAS_SIDE, ATLAS_SIDE, MAX_ATLAS_SIZE, {
      storage: () => undefined,
      lost: () => {
        this.regions.clear();
        this.onReset();
      },
    });
    this.ring = new ManagedAtlas("plot", ATLAS_SIDE, ATLAS_SIDE, MAX_ATLAS_SIZE, {
      storage: () => undefined,
      lost: () => {
        this.plots = [];
        this.lastPlot = null;
        this.ringWork.reset();
        this.onReset();
      },
    });
  }

  get imageGeneration(): number {
    return this.atlas.generation;
  }

  get ringGeneration(): number {
    return this.ring.generation;
  }

  resize(width: number, height: number): void {
    if (this.canvas.width === width && this.canvas.height === height) return;
    this.canvas.width = width;
    this.canvas.height = height;
    this.whole = true;
  }

  allocate(atlas: "image" | "ring", width: number, height: number): Region | null {
    if (atlas === "image") return this.atlas.allocate(width, height, this.frames);
    const region = this.ring.allocate(width, height, this.frames);
    if (region) this.plots.push({ region, ...surface(region.width, region.height) });
    return region;
  }

  paintRegion(
    region: Region,
    width: number,
    height: number,
    dpr: number,
    paint: (ctx: Ctx, w: number, h: number) => void,
  ): void {
    const pw = Math.min(region.width, Math.round(width * dpr));
    const ph = Math.min(region.height, Math.round(height * dpr));
    if (pw < 1 || ph < 1) return;
    const key = regionKey(region.x, region.y);
    this.changed.add(key);
    let target = this.regions.get(key);
    if (!target || target.canvas.width < pw || target.canvas.height < ph) {
      target = surface(region.width, region.height);
      this.regions.set(key, target);
    }
    const g = target.ctx;
    g.save();
    g.clearRect(0, 0, pw, ph);
    g.beginPath();
    g.rect(0, 0, pw, ph);
    g.clip();
    g.scale(dpr, dpr);
    try {
      paint(g, width, height);
    } finally {
      g.restore();
    }
  }

  /** Draws the lists; only the areas of instances that are new, changed, moved or gone are cleared and drawn again. */
  render(lists: ListToRender[]): void {
    this.frames++;
    this.drawCalls = 0;
    if (!this.ringWork.empty) this.ringPass();
    const next = lists.map((l, i) => this.reuse(l, this.drawn[i]));
    const damage = this.whole ? [{ x0: 0, y0: 0, x1: this.canvas.width, y1: this.canvas.height }] : this.damage(next);
    this.drawn = next;
    this.whole = false;
    this.changed.clear();
    if (damage.length === 0) return;
    const g = this.ctx;
    g.save();
    g.beginPath();
    for (const d of damage) {
      g.clearRect(d.x0, d.y0, d.x1 - d.x0, d.y1 - d.y0);
      g.rect(d.x0, d.y0, d.x1 - d.x0, d.y1 - d.y0);
    }
    g.clip();
    for (const l of next) {
      if (this.drawList(l, damage)) this.drawCalls++;
    }
    g.restore();
  }

  /** Straight-alpha RGBA of a page area in device px, top row first. */
  readPixels(x: number, y: number, width: number, height: number): Uint8Array {
    const data = this.ctx.getImageData(x, y, width, height).data;
    return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  }

  private reuse(l: ListToRender, before: Drawn | undefined): Drawn {
    if (before && before.data === l.data && before.count === l.count && before.x === l.x && before.y === l.y)
      return before;
    return { data: l.data, count: l.count, x: l.x, y: l.y, boxes: instanceBoxes(l) };
  }

  private damage(next: Drawn[]): Rect[] {
    const out: Rect[] = [];
    const n = Math.max(next.length, this.drawn.length);
    for (let i = 0; i < n; i++) {
      const now = next[i];
      const was = this.drawn[i];
      if (now === was) continue;
      const moved = !now || !was || now.x !== was.x || now.y !== was.y;
      const count = Math.max(now?.count ?? 0, was?.count ?? 0);
      for (let k = 0; k < count; k++) {
        if (!moved && k < now.count && k < was.count && !this.instanceChanged(now, was, k)) continue;
        if (was && k < was.count) addBox(out, was.boxes, k);
        if (now && k < now.count) addBox(out, now.boxes, k);
      }
    }
    return out;
  }

  /** The same record at the same place may still draw new pixels: a layer painted again, a plot drawn into. */
  private instanceChanged(now: Drawn, was: Drawn, k: number): boolean {
    const a = now.data;
    const b = was.data;
    const at = k * INSTANCE_FLOATS;
    for (let f = 0; f < INSTANCE_FLOATS; f++) if (a[at + f] !== b[at + f]) return true;
    const type = Math.round(a[at + 7]) as InstanceType;
    if (type === InstanceType.Atlas) return this.changed.has(regionKey(a[at + 8], a[at + 9]));
    if (type !== InstanceType.Plot) return false;
    const p = this.plotAt(a[at + 9], a[at + 10]);
    return !p || this.changed.has(regionKey(p.region.x, p.region.y));
  }

  /** Draws the list's instances that reach into the damage; true when it drew any. */
  private drawList(l: Drawn, damage: Rect[]): boolean {
    const a = l.data;
    const boxes = l.boxes;
    let any = false;
    for (let i = 0; i < l.count; i++) {
      if (
        !damage.some(
          (d) => d.x0 < boxes[4 * i + 2] && boxes[4 * i] < d.x1 && d.y0 < boxes[4 * i + 3] && boxes[4 * i + 1] < d.y1,
        )
      )
        continue;
      any = true;
      const at = i * INSTANCE_FLOATS;
      const angle = a[at + 4];
      if (angle !== 0) {
        const px = a[at + 5] + l.x;
        const py = a[at + 6] + l.y;
        this.ctx.save();
        this.ctx.translate(px, py);
        this.ctx.rotate(angle);
        this.ctx.translate(-px, -py);
      }
      this.instance(a, at, a[at] + l.x, a[at + 1] + l.y);
      if (angle !== 0) this.ctx.restore();
    }
    return any;
  }

  private instance(a: Float32Array, at: number, x: number, y: number): void {
    const w = a[at + 2];
    const h = a[at + 3];
    switch (Math.round(a[at + 7]) as InstanceType) {
      case InstanceType.Shape:
        return this.shape(a, at, x, y, w, h);
      case InstanceType.Atlas:
        return this.blit(a, at, x, y, w, h);
      case InstanceType.Plot:
        return this.plot(a, at, x, y, w, h);
      case InstanceType.Arc:
        return this.arc(a, at, x, y, w, h);
    }
  }

  private shape(a: Float32Array, at: number, x: number, y: number, w: number, h: number): void {
    const g = this.ctx;
    const r = a[at + 8];
    const levelTop = a[at + 9];
    const bw = a[at + 10];
    const fx0 = Math.max(0, a[at + 20]);
    const fx1 = Math.min(w, a[at + 21]);
    const fill = this.paint(a, at + 12);
    if (fill && levelTop < h && fx1 > fx0) {
      const clipped = levelTop > 0 || fx0 > 0 || fx1 < w;
      if (clipped || fill.additive) g.save();
      if (clipped) {
        g.beginPath();
        g.rect(x + fx0, y + levelTop, fx1 - fx0, h - levelTop);
        g.clip();
      }
      if (fill.additive) g.globalCompositeOperation = "lighter";
      g.fillStyle = fill.css;
      g.beginPath();
      roundRect(g, x, y, w, h, r);
      g.fill();
      if (clipped || fill.additive) g.restore();
    }
    const border = bw > 0 ? this.paint(a, at + 16) : null;
    if (!border) return;
    g.fillStyle = border.css;
    g.beginPath();
    roundRect(g, x, y, w, h, r);
    if (w > 2 * bw && h > 2 * bw) roundRect(g, x + bw, y + bw, w - 2 * bw, h - 2 * bw, Math.max(0, r - bw));
    g.fill("evenodd");
  }

  private blit(a: Float32Array, at: number, x: number, y: number, w: number, h: number): void {
    const sx = a[at + 8];
    const sy = a[at + 9];
    const sw = a[at + 10] - sx;
    const sh = a[at + 11] - sy;
    const source = this.regions.get(regionKey(sx, sy));
    if (!source || sw <= 0 || sh <= 0) return;
    this.ctx.drawImage(source.canvas, 0, 0, sw, sh, x, y, w, h);
  }

  /** The plot's window of its ring: from the offset to the ring's end, then from its start. */
  private plot(a: Float32Array, at: number, x: number, y: number, w: number, h: number): void {
    const g = this.ctx;
    const offset = a[at + 8];
    const rx = a[at + 9];
    const ry = a[at + 10];
    const ringWidth = a[at + 11];
    const source = this.plotAt(rx, ry);
    if (!source) return;
    const first = Math.min(w, ringWidth - offset);
    g.imageSmoothingEnabled = false;
    if (first > 0) g.drawImage(source.canvas, offset, 0, first, h, x, y, first, h);
    if (w > first) g.drawImage(source.canvas, 0, 0, w - first, h, x + first, y, w - first, h);
    g.imageSmoothingEnabled = true;
  }

  /** Clockwise from 12 o'clock, butt ends. */
  private arc(a: Float32Array, at: number, x: number, y: number, w: number, h: number): void {
    const color = this.paint(a, at + 12);
    if (!color) return;
    const g = this.ctx;
    const sweep = a[at + 11];
    const start = a[at + 10] - Math.PI / 2;
    if (color.additive) {
      g.save();
      g.globalCompositeOperation = "lighter";
    }
    g.strokeStyle = color.css;
    g.lineWidth = a[at + 9];
    g.lineCap = "butt";
    g.beginPath();
    g.arc(x + w / 2, y + h / 2, a[at + 8], start, sweep >= TAU ? start + TAU : start + sweep);
    g.stroke();
    if (color.additive) g.restore();
  }

  /** The plot region at a point of the ring atlas; plots record runs of work, so the last one found is tried first. */
  private plotAt(x: number, y: number): PlotSurface | null {
    const inside = (p: PlotSurface | null) =>
      !!p && p.region.x <= x && x < p.region.x + p.region.width && p.region.y <= y && y < p.region.y + p.region.height;
    if (inside(this.lastPlot)) return this.lastPlot;
    this.lastPlot = this.plots.find(inside) ?? null;
    return this.lastPlot;
  }

  private ringPass(): void {
    const w = this.ringWork;
    const c = w.clears;
    for (let i = 0; i < c.count; i++) {
      const at = i * RING_RECORD;
      const p = this.plotAt(c.data[at], c.data[at + 1]);
      if (!p) continue;
      p.ctx.clearRect(c.data[at] - p.region.x, c.data[at + 1] - p.region.y, c.data[at + 2], c.data[at + 3]);
      this.changed.add(regionKey(p.region.x, p.region.y));
    }
    this.ringLines(w.grid);
    this.ringBands(w.bands);
    this.ringLines(w.lines);
    w.reset();
    this.drawCalls++;
  }

  /** Lines of one colour and width in one path: a stroke as wide as the shader's quad, its ends extended. */
  private ringLines(list: FloatList): void {
    const d = list.data;
    let open = -1;
    let p: PlotSurface | null = null;
    for (let i = 0; i < list.count; i++) {
      const at = i * RING_RECORD;
      const top = d[at + 5];
      if (open < 0 || !sameStyle(d, open, at, LINE_STYLE) || !samePlot(p, d[at + 4], top)) {
        if (open >= 0 && p) done(p.ctx, "stroke");
        open = at;
        p = this.plotAt(d[at + 4], top);
        if (p) {
          clipColumns(p, d[at + 7], d[at + 11]);
          p.ctx.lineCap = "butt";
          p.ctx.strokeStyle = this.color(d, at + 12);
          p.ctx.lineWidth = 2 * d[at + 8];
          p.ctx.beginPath();
        }
      }
      if (!p) continue;
      const g = p.ctx;
      const height = d[at + 6];
      const x0 = d[at + 4] + d[at] - p.region.x;
      const y0 = dataY(d[at + 1], top, height) - p.region.y;
      const x1 = d[at + 4] + d[at + 2] - p.region.x;
      const y1 = dataY(d[at + 3], top, height) - p.region.y;
      const len = Math.hypot(x1 - x0, y1 - y0);
      const ux = len > 0 ? (x1 - x0) / len : 1;
      const uy = len > 0 ? (y1 - y0) / len : 0;
      const ext = d[at + 10];
      g.moveTo(x0 - ux * ext, y0 - uy * ext);
      g.lineTo(x1 + ux * ext, y1 + uy * ext);
    }
    if (open >= 0 && p) done(p.ctx, "stroke");
  }

  /** Bands of one colour in one path, so neighbouring quads join without seams. */
  private ringBands(list: FloatList): void {
    const d = list.data;
    let open = -1;
    let p: PlotSurface | null = null;
    for (let i = 0; i < list.count; i++) {
      const at = i * RING_RECORD;
      const top = d[at + 7];
      if (open < 0 || !sameStyle(d, open, at, BAND_STYLE) || !samePlot(p, d[at + 6], top)) {
        if (open >= 0 && p) done(p.ctx, "fill");
        open = at;
        p = this.plotAt(d[at + 6], top);
        if (p) {
          clipColumns(p, d[at + 9], d[at + 10]);
          p.ctx.fillStyle = this.color(d, at + 12);
          p.ctx.beginPath();
        }
      }
      if (!p) continue;
      const g = p.ctx;
      const rx = d[at + 6] - p.region.x;
      const height = d[at + 8];
      const ry = p.region.y;
      g.moveTo(rx + d[at], dataY(d[at + 1], top, height) - ry);
      g.lineTo(rx + d[at], dataY(d[at + 2], top, height) - ry);
      g.lineTo(rx + d[at + 3], dataY(d[at + 5], top, height) - ry);
      g.lineTo(rx + d[at + 3], dataY(d[at + 4], top, height) - ry);
      g.closePath();
    }
    if (open >= 0 && p) done(p.ctx, "fill");
  }

  /** A premultiplied colour as CSS; alpha 0 with colour is the draw list's additive mark. */
  private paint(a: Float32Array, at: number): Paint | null {
    const alpha = a[at + 3];
    const most = Math.max(a[at], a[at + 1], a[at + 2]);
    if (alpha > 0) return this.paintOf(a[at] / alpha, a[at + 1] / alpha, a[at + 2] / alpha, alpha, false);
    if (most <= 0) return null;
    return this.paintOf(a[at] / most, a[at + 1] / most, a[at + 2] / most, most, true);
  }

  private color(a: Float32Array, at: number): string {
    const alpha = a[at + 3];
    if (alpha <= 0) return "rgba(0,0,0,0)";
    return this.paintOf(a[at] / alpha, a[at + 1] / alpha, a[at + 2] / alpha, alpha, false).css;
  }

  /** Kept by colour, so drawing a frame makes no strings or objects once its colours are known. */
  private paintOf(r: number, g: number, b: number, alpha: number, additive: boolean): Paint {
    const r8 = byte(r);
    const g8 = byte(g);
    const b8 = byte(b);
    const a8 = byte(alpha);
    const key = (r8 * 16777216 + ((g8 << 16) | (b8 << 8) | a8)) * 2 + (additive ? 1 : 0);
    let paint = this.colors.get(key);
    if (paint === undefined) {
      paint = { css: `rgba(${r8},${g8},${b8},${a8 / 255})`, additive };
      this.colors.set(key, paint);
    }
    return paint;
  }
}

interface Paint {
  readonly css: string;
  readonly additive: boolean;
}

function byte(v: number): number {
  return Math.min(255, Math.max(0, Math.round(v * 255)));
}

interface Surface {
  canvas: HTMLCanvasElement;
  ctx: Ctx;
}

interface PlotSurface extends Surface {
  region: Region;
}

function samePlot(p: PlotSurface | null, x: number, y: number): boolean {
  return !!p && p.region.x === x && p.region.y <= y && y < p.region.y + p.region.height;
}

function surface(width: number, height: number): Surface {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  return { canvas, ctx: canvas.getContext("2d", IN_MEMORY)! };
}

function regionKey(x: number, y: number): number {
  return y * 65536 + x;
}

function dataY(v: number, top: number, height: number): number {
  return top + ((1.01 - v) / 1.02) * height;
}

function roundRect(g: Ctx, x: number, y: number, w: number, h: number, r: number): void {
  if (r > 0) g.roundRect(x, y, w, h, r);
  else g.rect(x, y, w, h);
}

// The fields of a ring record that must match for it to join the open path: width, colour and clip columns.
const LINE_STYLE = [7, 8, 11, 12, 13, 14, 15];
const BAND_STYLE = [9, 10, 12, 13, 14, 15];

/** Opens a path that draws only in the atlas columns [x0, x1) of the plot's region. */
function clipColumns(p: PlotSurface, x0: number, x1: number): void {
  const g = p.ctx;
  g.save();
  g.beginPath();
  g.rect(x0 - p.region.x, 0, x1 - x0, p.region.height);
  g.clip();
}

function done(g: Ctx, paint: "stroke" | "fill"): void {
  if (paint === "stroke") g.stroke();
  else g.fill();
  g.restore();
}

function sameStyle(d: Float32Array, a: number, b: number, offsets: number[]): boolean {
  return offsets.every((o) => d[a + o] === d[b + o]);
}

/** Adds an instance's box to the damage, unless the last box added is the same. */
function addBox(out: Rect[], boxes: Float64Array, k: number): void {
  const last = out[out.length - 1];
  const x0 = boxes[4 * k];
  const y0 = boxes[4 * k + 1];
  const x1 = boxes[4 * k + 2];
  const y1 = boxes[4 * k + 3];
  if (x0 >= x1) return;
  if (last && last.x0 === x0 && last.y0 === y0 && last.x1 === x1 && last.y1 === y1) return;
  out.push({ x0, y0, x1, y1 });
}

/** The device-pixel box each instance covers on the page, rotations included, widened a pixel for edge coverage. */
function instanceBoxes(l: ListToRender): Float64Array {
  const out = new Float64Array(4 * l.count);
  const a = l.data;
  for (let i = 0; i < l.count; i++) {
    const at = i * INSTANCE_FLOATS;
    const x = a[at];
    const y = a[at + 1];
    const w = a[at + 2];
    const h = a[at + 3];
    const angle = a[at + 4];
    let x0 = Math.min(x, x + w);
    let y0 = Math.min(y, y + h);
    let x1 = Math.max(x, x + w);
    let y1 = Math.max(y, y + h);
    if (angle !== 0) {
      const px = a[at + 5];
      const py = a[at + 6];
      const c = Math.cos(angle);
      const s = Math.sin(angle);
      x0 = y0 = Infinity;
      x1 = y1 = -Infinity;
      for (let k = 0; k < 4; k++) {
        const cx = k & 1 ? x + w : x;
        const cy = k & 2 ? y + h : y;
        const rx = (cx - px) * c - (cy - py) * s + px;
        const ry = (cx - px) * s + (cy - py) * c + py;
        x0 = Math.min(x0, rx);
        y0 = Math.min(y0, ry);
        x1 = Math.max(x1, rx);
        y1 = Math.max(y1, ry);
      }
    }
    out[4 * i] = Math.floor(x0 + l.x) - 1;
    out[4 * i + 1] = Math.floor(y0 + l.y) - 1;
    out[4 * i + 2] = Math.ceil(x1 + l.x) + 1;
    out[4 * i + 3] = Math.ceil(y1 + l.y) + 1;
  }
  return out;
}

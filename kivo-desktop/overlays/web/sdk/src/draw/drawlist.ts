// What a widget draws with: a flat list of instance records in its own CSS
// pixels, and the resources (layers, images, plots) that live in the
// renderer's atlases.
import type { Region } from "./atlas";
import { premultiplied, type Color, type Rgba } from "./color";
import type { PlotArea, RingWork } from "./ringwork";
import { StripChart, type BandPair, type ChartWork } from "./stripchart";

export const INSTANCE_FLOATS = 24;

export enum InstanceType {
  Shape = 0,
  Atlas = 1,
  Plot = 2,
  Arc = 3,
}

/** What the draw list needs of the renderer. */
export interface DrawResources {
  readonly imageGeneration: number;
  readonly ringGeneration: number;
  readonly ringWork: RingWork;
  /** Painting a layer costs an upload to the GPU as well (WebGL), not only the painting (Canvas 2D). */
  readonly paintUploads: boolean;
  allocate(atlas: "image" | "ring", width: number, height: number): Region | null;
  paintRegion(
    region: Region,
    width: number,
    height: number,
    dpr: number,
    paint: (ctx: CanvasRenderingContext2D, w: number, h: number) => void,
  ): void;
}

export interface ShapeStyle {
  fill?: Color;
  border?: Color;
  borderWidth?: number;
  radius?: number;
  fillLevel?: number;
  fillX?: [number, number];
  additive?: boolean;
}

export interface ArcStyle {
  color: Color;
  thickness: number;
  start?: number;
  sweep?: number;
  additive?: boolean;
}

export type PaintFunction = (ctx: CanvasRenderingContext2D, width: number, height: number) => void;

export class Layer {
  region: Region | null = null;
  generation = -1;
  dirty = true;
  painted: [number, number] = [0, 0];

  constructor(
    public width: number,
    public height: number,
    readonly paint: PaintFunction,
  ) {}

  invalidate(): void {
    this.dirty = true;
  }

  resize(width: number, height: number): void {
    if (width === this.width && height === this.height) return;
    this.width = width;
    this.height = height;
    this.dirty = true;
  }
}

export class ImageAsset {
  readonly element: HTMLImageElement;
  region: Region | null = null;
  generation = -1;
  stored: [number, number] = [0, 0];

  constructor(
    readonly url: string,
    onLoad: () => void,
  ) {
    this.element = new Image();
    this.element.onload = onLoad;
    this.element.src = url;
  }

  get ready(): boolean {
    return this.element.complete && this.element.naturalWidth > 0;
  }

  get aspect(): number {
    return this.ready ? this.element.naturalHeight / this.element.naturalWidth : 1;
  }
}

export interface PlotTrace {
  color: Color;
  thickness: number;
}

export interface PlotBand extends BandPair {
  color: Color;
}

export interface PlotOptions {
  timeWindow: number;
  capacity: number;
  traces: PlotTrace[];
  bands?: PlotBand[];
  grid?: Color;
  gridRows?: number[];
  gridSeconds?: boolean;
  paddingY?: number;
}

export class Plot extends StripChart {
  region: Region | null = null;
  generation = -1;
  readonly options: Required<PlotOptions>;
  /** The options' colours, premultiplied once. */
  readonly colors: { grid: Rgba; bands: Rgba[]; traces: Rgba[] };

  constructor(options: PlotOptions) {
    const o: Required<PlotOptions> = {
      bands: [],
      grid: 0xffffff17,
      gridRows: [0.25, 0.5, 0.75],
      gridSeconds: true,
      paddingY: 4,
      ...options,
    };
    super(
      o.capacity,
      o.traces.length,
      o.timeWindow,
      o.bands,
      o.gridRows,
      o.gridSeconds,
      Math.max(1, ...o.traces.map((t) => t.thickness)),
    );
    this.options = o;
    this.colors = {
      grid: premultiplied(o.grid),
      bands: o.bands.map((b) => premultiplied(b.color)),
      traces: o.traces.map((t) => premultiplied(t.color)),
    };
  }
}

const FAR = 1e9;
// The fields an instance does not use, shared so that recording makes no arrays for them.
const NONE: readonly number[] = [0, 0, 0, 0];

export class DrawList {
  data = new Float32Array(INSTANCE_FLOATS * 32);
  count = 0;

  constructor(
    readonly width: number,
    readonly height: number,
    readonly dpr: number,
    private readonly resources: DrawResources | null = null,
  ) {}

  get paintUploads(): boolean {
    return this.resources?.paintUploads ?? false;
  }

  rect(x: number, y: number, w: number, h: number, style: ShapeStyle = {}): void {
    const d = this.dpr;
    const fill = premultiplied(style.fill);
    if (style.additive) fill[3] = 0;
    const border = premultiplied(style.border);
    const bw = style.border === undefined ? 0 : (style.borderWidth ?? 1);
    const raw = style.fillLevel;
    const level = raw === undefined ? 1 : Number.isFinite(raw) ? Math.min(1, Math.max(0, raw)) : 0;
    const fx0 = style.fillX ? (style.fillX[0] - x) * d : -FAR;
    const fx1 = style.fillX ? (style.fillX[1] - x) * d : FAR;
    const radius = Math.min(style.radius ?? 0, w / 2, h / 2) * d;
    const H = h * d;
    this.instance(
      x * d,
      y * d,
      w * d,
      H,
      0,
      0,
      0,
      InstanceType.Shape,
      [radius, H * (1 - level), bw * d, 0],
      fill,
      border,
      [fx0, fx1, 0, 0],
    );
  }

  circle(cx: number, cy: number, radius: number, style: ShapeStyle = {}): void {
    this.rect(cx - radius, cy - radius, 2 * radius, 2 * radius, { ...style, radius });
  }

  arc(cx: number, cy: number, radius: number, style: ArcStyle): void {
    const d = this.dpr;
    const color = premultiplied(style.color);
    if (style.additive) color[3] = 0;
    let start = style.start ?? 0;
    let sweep = style.sweep ?? 2 * Math.PI;
    if (sweep < 0) {
      start += sweep;
      sweep = -sweep;
    }
    start = ((start % (2 * Math.PI)) + 2 * Math.PI) % (2 * Math.PI);
    const half = (radius + style.thickness) * d;
    this.instance(
      cx * d - half,
      cy * d - half,
      2 * half,
      2 * half,
      0,
      0,
      0,
      InstanceType.Arc,
      [radius * d, style.thickness * d, start, sweep],
      color,
      NONE,
      NONE,
    );
  }

  layer(layer: Layer, x: number, y: number): void {
    const r = this.resources;
    const d = this.dpr;
    const pw = Math.round(layer.width * d);
    const ph = Math.round(layer.height * d);
    if (!r || pw < 1 || ph < 1) return;
    if (
      !layer.region ||
      layer.generation !== r.imageGeneration ||
      pw > layer.region.width ||
      ph > layer.region.height
    ) {
      layer.region = r.allocate("image", pw, ph);
      layer.generation = r.imageGeneration;
      layer.dirty = true;
    }
    const region = layer.region;
    if (!region) return;
    if (layer.dirty || layer.painted[0] !== pw || layer.painted[1] !== ph) {
      r.paintRegion(region, layer.width, layer.height, d, layer.paint);
      layer.dirty = false;
      layer.painted = [pw, ph];
    }
    this.instance(
      Math.round(x * d),
      Math.round(y * d),
      pw,
      ph,
      0,
      0,
      0,
      InstanceType.Atlas,
      [region.x, region.y, region.x + pw, region.y + ph],
      NONE,
      NONE,
      NONE,
    );
  }

  image(img: ImageAsset, x: number, y: number, w: number, h: number, options: { rotate?: number } = {}): void {
    const r = this.resources;
    if (!r || !img.ready) return;
    const d = this.dpr;
    const sw = Math.ceil(w * d);
    const sh = Math.ceil(h * d);
    if (sw < 1 || sh < 1) return;
    if (!img.region || img.generation !== r.imageGeneration || sw > img.stored[0] || sh > img.stored[1]) {
      const size: [number, number] =
        img.region && img.generation === r.imageGeneration
          ? [Math.max(sw, img.stored[0]), Math.max(sh, img.stored[1])]
          : [sw, sh];
      img.region = r.allocate("image", size[0], size[1]);
      img.generation = r.imageGeneration;
      img.stored = size;
      if (img.region)
        r.paintRegion(img.region, size[0], size[1], 1, (ctx) => ctx.drawImage(img.element, 0, 0, size[0], size[1]));
    }
    const region = img.region;
    if (!region) return;
    const X = x * d;
    const Y = y * d;
    this.instance(
      X,
      Y,
      w * d,
      h * d,
      options.rotate ?? 0,
      X + (w * d) / 2,
      Y + (h * d) / 2,
      InstanceType.Atlas,
      [region.x, region.y, region.x + img.stored[0], region.y + img.stored[1]],
      NONE,
      NONE,
      NONE,
    );
  }

  plot(plot: Plot, x: number, y: number, w: number, h: number): void {
    const r = this.resources;
    const d = this.dpr;
    const pw = Math.round(w * d);
    const ph = Math.round(h * d);
    if (!r || pw < 2 || ph < 2) return;
    const need = pw + 12;
    if (!plot.region || plot.generation !== r.ringGeneration || need > plot.region.width || ph > plot.region.height) {
      plot.region = r.allocate("ring", need, ph);
      plot.generation = r.ringGeneration;
      plot.invalidate();
    }
    const region = plot.region;
    if (!region) return;
    const work = plot.update(pw, ph, d);
    this.queue(plot, region, work, ph, d);
    this.instance(
      Math.round(x * d),
      Math.round(y * d),
      pw,
      ph,
      0,
      0,
      0,
      InstanceType.Plot,
      [work.offset, region.x, region.y, plot.ringWidth],
      NONE,
      NONE,
      NONE,
    );
  }

  private queue(plot: Plot, region: Region, work: ChartWork, ph: number, d: number): void {
    const ring = this.resources!.ringWork;
    const o = plot.options;
    const colors = plot.colors;
    const pad = o.paddingY * d;
    const area: PlotArea = { regionX: region.x, top: region.y + pad, height: ph - 2 * pad };
    for (const [x, w] of work.clears) ring.clear(region.x + x, region.y, w, ph);
    for (const g of work.grid) ring.line(ring.grid, g, area, 0.5 * d, 0, 0, colors.grid);
    for (const b of work.bands) ring.band(b, area, colors.bands[b.index]);
    for (let t = 0; t < o.traces.length; t++) {
      const color = colors.traces[t];
      const half = (o.traces[t].thickness * d) / 2;
      for (const l of work.lines) {
        if (l.index === t) ring.line(ring.lines, l, area, half, 1, half * 0.5, color);
      }
    }
  }

  private instance(
    x: number,
    y: number,
    w: number,
    h: number,
    angle: number,
    px: number,
    py: number,
    type: InstanceType,
    params: ArrayLike<number>,
    fill: ArrayLike<number>,
    border: ArrayLike<number>,
    extra: ArrayLike<number>,
  ): void {
    const at = this.count * INSTANCE_FLOATS;
    if (at + INSTANCE_FLOATS > this.data.length) {
      const grown = new Float32Array(this.data.length * 2);
      grown.set(this.data);
      this.data = grown;
    }
    const a = this.data;
    a[at] = x;
    a[at + 1] = y;
    a[at + 2] = w;
    a[at + 3] = h;
    a[at + 4] = angle;
    a[at + 5] = px;
    a[at + 6] = py;
    a[at + 7] = type;
    a.set(params, at + 8);
    a.set(fill, at + 12);
    a.set(border, at + 16);
    a.set(extra, at + 20);
    this.count++;
  }
}

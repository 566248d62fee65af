// The bookkeeping of a scrolling time plot: its samples in rings, and per
// frame only the ring columns to clear and the segments not yet drawn.

export const LEAD = 4;
const SPARE = 8;

export interface ChartSegment {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
  /** The trace (lines) or band (bands) it belongs to. */
  index: number;
}

export interface ChartBandSegment {
  x0: number;
  a0: number;
  b0: number;
  x1: number;
  a1: number;
  b1: number;
  index: number;
}

export interface ChartWork {
  /** Column blocks [x, width] of the ring to clear. */
  clears: [number, number][];
  grid: ChartSegment[];
  bands: ChartBandSegment[];
  lines: ChartSegment[];
  offset: number;
  /** The ring changed size: it needs a region of ringWidth columns. */
  reallocated: boolean;
}

export interface BandPair {
  traceA: number;
  traceB: number;
}

export class StripChart {
  readonly capacity: number;
  private readonly xs: Float64Array;
  private readonly ys: Float32Array[];
  private pushed = 0;
  private pw = 0;
  private ph = 0;
  private dpr = 0;
  ringWidth = 0;
  private whole = true;
  private clearedTo = -Infinity;
  /** Global index of the last sample drawn, -1 for none. */
  private drawn = -1;
  /** The work of the last update and the records it holds, reused by the next: a redraw makes no garbage. */
  private readonly work: ChartWork = { clears: [], grid: [], bands: [], lines: [], offset: 0, reallocated: false };
  private readonly pool: { clears: [number, number][]; segments: ChartSegment[]; bands: ChartBandSegment[] } = { clears: [], segments: [], bands: [] };
  private used = { clears: 0, segments: 0, bands: 0 };

  constructor(
    capacity: number,
    readonly traces: number,
    private timeWindow: number,
    private bands: BandPair[] = [],
    private gridRows: number[] = [0.25, 0.5, 0.75],
    private gridSeconds = true,
  ) {
    this.capacity = Math.max(2, Math.floor(capacity));
    this.xs = new Float64Array(this.capacity);
    this.ys = Array.from({ length: traces }, () => new Float32Array(this.capacity));
  }

  get kept(): number {
    return Math.min(this.pushed, this.capacity);
  }

  get isEmpty(): boolean {
    return this.pushed === 0;
  }

  newestX(): number {
    return this.pushed ? this.xs[(this.pushed - 1) % this.capacity] : 0;
  }

  lastValue(trace: number): number {
    return this.pushed && trace < this.traces ? this.ys[trace][(this.pushed - 1) % this.capacity] : 0;
  }

  push(x: number, values: ArrayLike<number>): void {
    const slot = this.pushed % this.capacity;
    this.xs[slot] = x;
    for (let t = 0; t < this.traces; t++) this.ys[t][slot] = t < values.length ? values[t] : 0;
    this.pushed++;
  }

  replace(xs: ArrayLike<number>, traces: ArrayLike<number>[]): void {
    const from = Math.max(0, xs.length - this.capacity);
    this.pushed = 0;
    for (let i = from; i < xs.length; i++) {
      const slot = this.pushed % this.capacity;
      this.xs[slot] = xs[i];
      for (let t = 0; t < this.traces; t++) {
        const col = traces[t];
        this.ys[t][slot] = col && i < col.length ? col[i] : NaN;
      }
      this.pushed++;
    }
    this.invalidate();
  }

  clear(): void {
    this.pushed = 0;
    this.invalidate();
  }

  invalidate(): void {
    this.whole = true;
    this.drawn = -1;
  }

  setGrid(rows: number[], seconds: boolean): void {
    if (seconds === this.gridSeconds && rows.length === this.gridRows.length && rows.every((r, i) => r === this.gridRows[i])) return;
    this.gridRows = [...rows];
    this.gridSeconds = seconds;
    this.invalidate();
  }

  setTimeWindow(seconds: number): void {
    if (seconds === this.timeWindow) return;
    this.timeWindow = seconds;
    this.invalidate();
  }

  /** This frame's ring work; the returned object is the chart's own and holds until the next update. */
  update(pw: number, ph: number, dpr: number): ChartWork {
    const work = this.startWork();
    if (pw !== this.pw || ph !== this.ph || dpr !== this.dpr) {
      this.pw = pw;
      this.ph = ph;
      this.dpr = dpr;
      this.ringWidth = pw + LEAD + SPARE;
      this.invalidate();
      work.reallocated = true;
      this.clearBlock(0, this.ringWidth);
      this.clearedTo = -Infinity;
    }
    const ring = this.ringWidth;
    if (this.pushed === 0) {
      if (this.whole && !work.reallocated) this.clearBlock(0, ring);
      this.whole = false;
      this.clearedTo = -Infinity;
      return work;
    }
    const spp = this.timeWindow / pw;
    const px = (i: number) => this.xs[i % this.capacity] / spp;
    const newestPx = Math.floor(px(this.pushed - 1));
    const target = newestPx + LEAD + 1;
    const oldest = this.pushed - this.kept;
    const firstUndrawn = this.drawn >= oldest ? this.drawn : oldest;
    if (!this.whole && px(firstUndrawn) < target - ring) this.whole = true;

    let from = firstUndrawn;
    if (this.whole) {
      this.whole = false;
      this.clearedTo = target - ring;
      const firstVisible = newestPx - pw - 2;
      from = oldest;
      while (from + 1 < this.pushed && px(from + 1) < firstVisible) from++;
      this.drawn = -1;
    }
    if (target > this.clearedTo) this.clearColumns(Math.max(this.clearedTo, target - ring), target, spp, work);

    if (this.kept >= 2 && this.drawn < this.pushed - 1) {
      for (let i = from; i + 1 < this.pushed; i++) this.segment(i, px(i), px(i + 1), work);
    }
    this.drawn = this.pushed - 1;
    work.offset = mod(newestPx - pw + 1, ring);
    return work;
  }

  private clearColumns(a: number, b: number, spp: number, work: ChartWork): void {
    const ring = this.ringWidth;
    const start = mod(a, ring);
    const width = b - a;
    const first = Math.min(width, ring - start);
    this.clearedTo = b;
    this.clearWithGrid(start, first, work);
    if (width > first) this.clearWithGrid(0, width - first, work);
    if (!this.gridSeconds) return;
    for (let s = Math.ceil(a * spp); s / spp < b; s++) {
      const col = Math.floor(s / spp);
      if (col < a) continue;
      const x = mod(col, ring) + 0.5;
      this.segmentTo(work.grid, x, -0.01, x, 1.01, -1);
    }
  }

  private startWork(): ChartWork {
    const w = this.work;
    w.clears.length = w.grid.length = w.bands.length = w.lines.length = 0;
    w.offset = 0;
    w.reallocated = false;
    this.used.clears = this.used.segments = this.used.bands = 0;
    return w;
  }

  private clearBlock(x: number, width: number): void {
    const block = this.pool.clears[this.used.clears] ?? (this.pool.clears[this.used.clears] = [0, 0]);
    this.used.clears++;
    block[0] = x;
    block[1] = width;
    this.work.clears.push(block);
  }

  private clearWithGrid(x: number, width: number, work: ChartWork): void {
    this.clearBlock(x, width);
    for (const r of this.gridRows) this.segmentTo(work.grid, x, r, x + width, r, -1);
  }

  private segmentTo(list: ChartSegment[], x0: number, y0: number, x1: number, y1: number, index: number): void {
    const seg = this.pool.segments[this.used.segments] ?? (this.pool.segments[this.used.segments] = { x0: 0, y0: 0, x1: 0, y1: 0, index: 0 });
    this.used.segments++;
    seg.x0 = x0; seg.y0 = y0; seg.x1 = x1; seg.y1 = y1; seg.index = index;
    list.push(seg);
  }

  /** Pushes the segment at its ring columns and, near an edge of the ring, again a ring width away. */
  private segment(i: number, p0: number, p1: number, work: ChartWork): void {
    const ring = this.ringWidth;
    const c0 = mod(p0, ring);
    const c1 = c0 + (p1 - p0);
    const edge = LEAD * this.dpr;
    const shifts = SHIFTS[(Math.min(c0, c1) < edge ? 1 : 0) + (Math.max(c0, c1) > ring - edge ? 2 : 0)];
    const a = i % this.capacity;
    const b = (i + 1) % this.capacity;
    for (let index = 0; index < this.bands.length; index++) {
      const band = this.bands[index];
      const ya = this.ys[band.traceA];
      const yb = this.ys[band.traceB];
      if (!ya || !yb) continue;
      const a0 = ya[a];
      const b0 = yb[a];
      const a1 = ya[b];
      const b1 = yb[b];
      if (!Number.isFinite(a0) || !Number.isFinite(b0) || !Number.isFinite(a1) || !Number.isFinite(b1)) continue;
      for (const m of shifts) {
        const s = m * ring;
        const band = this.pool.bands[this.used.bands] ?? (this.pool.bands[this.used.bands] = { x0: 0, a0: 0, b0: 0, x1: 0, a1: 0, b1: 0, index: 0 });
        this.used.bands++;
        band.x0 = c0 + s; band.a0 = a0; band.b0 = b0; band.x1 = c1 + s; band.a1 = a1; band.b1 = b1; band.index = index;
        work.bands.push(band);
      }
    }
    for (let t = 0; t < this.traces; t++) {
      const y0 = this.ys[t][a];
      const y1 = this.ys[t][b];
      if (!Number.isFinite(y0) || !Number.isFinite(y1)) continue;
      for (const m of shifts) {
        const s = m * ring;
        this.segmentTo(work.lines, c0 + s, y0, c1 + s, y1, t);
      }
    }
  }
}

// Ring widths to shift a segment by: near neither edge, the start, the end, both.
const SHIFTS: readonly (readonly number[])[] = [[0], [0, 1], [0, -1], [0, 1, -1]];

function mod(x: number, m: number): number {
  return ((x % m) + m) % m;
}

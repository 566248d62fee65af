// The bookkeeping of a scrolling time plot: its samples in rings, and per
// frame only the ring columns that changed, cleared and drawn again with the
// segments that reach them, clipped to them.

export const LEAD = 4;
const SPARE = 8;

export interface ChartSegment {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
  /** The trace (lines) or band (bands) it belongs to. */
  index: number;
  /** The ring columns [clip0, clip1) it may draw in. */
  clip0: number;
  clip1: number;
}

export interface ChartBandSegment {
  x0: number;
  a0: number;
  b0: number;
  x1: number;
  a1: number;
  b1: number;
  index: number;
  clip0: number;
  clip1: number;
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
  /** The global columns [from, to) whose ring columns hold what a whole drawing of the samples would. */
  private valid = { from: 0, to: 0 };
  /** Samples changed since the last update only outside [keepFrom, keepTo]: the columns those reach are drawn again. */
  private keepFrom = -Infinity;
  private keepTo = Infinity;
  /** The empty ring is cleared. */
  private blank = false;
  /** The work of the last update and the records it holds, reused by the next: a redraw makes no garbage. */
  private readonly work: ChartWork = { clears: [], grid: [], bands: [], lines: [], offset: 0, reallocated: false };
  private readonly pool: { clears: [number, number][]; segments: ChartSegment[]; bands: ChartBandSegment[] } = {
    clears: [],
    segments: [],
    bands: [],
  };
  private used = { clears: 0, segments: 0, bands: 0 };

  constructor(
    capacity: number,
    readonly traces: number,
    private timeWindow: number,
    private bands: BandPair[] = [],
    private gridRows: number[] = [0.25, 0.5, 0.75],
    private gridSeconds = true,
    /** The widest trace, CSS px: how far a segment's drawing reaches past its ends. */
    private readonly lineWidth = 2.4,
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
    if (this.pushed) this.keepTo = Math.min(this.keepTo, x, this.newestX());
    // A full ring drops its oldest sample, and the segment from it.
    if (this.pushed >= this.capacity)
      this.keepFrom = Math.max(this.keepFrom, this.xs[(this.pushed + 1) % this.capacity]);
    const slot = this.pushed % this.capacity;
    this.xs[slot] = x;
    for (let t = 0; t < this.traces; t++) this.ys[t][slot] = t < values.length ? values[t] : 0;
    this.pushed++;
  }

  /**
   * Takes these samples instead. Where a stretch of them equals a stretch of the
   * samples before (a replay rewound or moved a little), the columns only that
   * stretch reaches stay as drawn.
   */
  replace(xs: ArrayLike<number>, traces: ArrayLike<number>[]): void {
    const from = Math.max(0, xs.length - this.capacity);
    const same = this.sameStretch(xs, traces, from);
    this.pushed = 0;
    for (let i = from; i < xs.length; i++) {
      const slot = this.pushed % this.capacity;
      this.xs[slot] = xs[i];
      for (let t = 0; t < this.traces; t++) this.ys[t][slot] = valueOf(traces[t], i);
      this.pushed++;
    }
    if (!same) return this.invalidate();
    this.keepFrom = Math.max(this.keepFrom, same[0]);
    this.keepTo = Math.min(this.keepTo, same[1]);
  }

  clear(): void {
    this.pushed = 0;
    this.invalidate();
  }

  invalidate(): void {
    this.valid.from = this.valid.to = 0;
    this.blank = false;
  }

  setGrid(rows: number[], seconds: boolean): void {
    if (
      seconds === this.gridSeconds &&
      rows.length === this.gridRows.length &&
      rows.every((r, i) => r === this.gridRows[i])
    )
      return;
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
    }
    const ring = this.ringWidth;
    if (this.pushed === 0) {
      if (!this.blank) this.clearBlock(0, ring);
      this.blank = true;
      this.keepFrom = -Infinity;
      this.keepTo = Infinity;
      return work;
    }
    this.blank = false;
    const spp = this.timeWindow / pw;
    const newest = Math.floor(this.newestX() / spp);
    // The columns in view, [from, to): drawn where they are not valid; the valid ones then hold them.
    const from = newest - pw + 1;
    const to = newest + 1;
    const v = this.keptColumns(spp);
    if (v.to <= from || v.from >= to || v.from >= v.to) {
      this.redraw(from, to, spp, work);
      v.from = from;
      v.to = to;
    } else {
      if (from < v.from) this.redraw(from, v.from, spp, work);
      if (v.to < to) this.redraw(v.to, to, spp, work);
      // Drawing a column overwrote the ring column of the one a ring width away.
      v.from = Math.max(Math.min(v.from, from), to - ring);
      v.to = Math.min(Math.max(v.to, to), from + ring);
    }
    work.offset = mod(from, ring);
    return work;
  }

  /** How far a segment's drawing reaches past its ends, device px, rounded up generously. */
  private get reach(): number {
    return Math.ceil(0.75 * this.lineWidth * this.dpr + 1) + 2;
  }

  /** The valid columns left after the changes since the last update. */
  private keptColumns(spp: number): { from: number; to: number } {
    const v = this.valid;
    const r = this.reach;
    if (this.keepFrom > -Infinity) v.from = Math.max(v.from, Math.floor(this.keepFrom / spp + r) + 1);
    if (this.keepTo < Infinity) v.to = Math.min(v.to, Math.floor(this.keepTo / spp - r));
    this.keepFrom = -Infinity;
    this.keepTo = Infinity;
    return v;
  }

  /** Clears the global columns [a, b) and draws into them, in one or two pieces of the ring. */
  private redraw(a: number, b: number, spp: number, work: ChartWork): void {
    const ring = this.ringWidth;
    const start = mod(a, ring);
    const first = Math.min(b - a, ring - start);
    this.drawPiece(start, start + first, a - start, spp, work);
    if (b - a > first) this.drawPiece(0, b - a - first, a - start + ring, spp, work);
  }

  /** Ring columns [c0, c1), which show global columns from base + c0. */
  private drawPiece(c0: number, c1: number, base: number, spp: number, work: ChartWork): void {
    this.clearBlock(c0, c1 - c0);
    for (const r of this.gridRows) this.segmentTo(work.grid, c0, r, c1, r, -1, c0, c1);
    const g0 = base + c0;
    const g1 = base + c1;
    if (this.gridSeconds) {
      for (let s = Math.ceil((g0 - 2) * spp); s / spp < g1 + 2; s++) {
        const x = Math.floor(s / spp) - base + 0.5;
        this.segmentTo(work.grid, x, -0.01, x, 1.01, -1, c0, c1);
      }
    }
    if (this.kept < 2) return;
    const r = this.reach;
    const lo = (g0 - r) * spp;
    const hi = (g1 + r) * spp;
    for (let i = this.pushed - this.kept; i + 1 < this.pushed; i++) {
      const xa = this.xs[i % this.capacity];
      const xb = this.xs[(i + 1) % this.capacity];
      if (Math.max(xa, xb) < lo || Math.min(xa, xb) > hi) continue;
      this.segment(i, xa / spp - base, xb / spp - base, c0, c1, work);
    }
  }

  /**
   * The x-range [first, last] of a stretch the new samples share with the kept
   * ones, same xs and values, or null for none of two samples or more; a
   * stretch that starts (ends) both runs of samples is open at that side.
   */
  private sameStretch(xs: ArrayLike<number>, traces: ArrayLike<number>[], from: number): [number, number] | null {
    const oldest = this.pushed - this.kept;
    if (this.kept < 2 || xs.length - from < 2) return null;
    const oldX = (i: number) => this.xs[i % this.capacity];
    let o = oldest;
    let n = from;
    if (xs[n] >= oldX(o)) {
      while (o < this.pushed && oldX(o) < xs[n]) o++;
    } else {
      while (n < xs.length && xs[n] < oldX(o)) n++;
    }
    const first = n;
    const open = o === oldest && n === from;
    while (o < this.pushed && n < xs.length && oldX(o) === xs[n] && this.sameValues(o, traces, n)) {
      o++;
      n++;
    }
    if (n - first < 2) return null;
    return [open ? -Infinity : xs[first], o === this.pushed && n === xs.length ? Infinity : xs[n - 1]];
  }

  private sameValues(o: number, traces: ArrayLike<number>[], n: number): boolean {
    const slot = o % this.capacity;
    for (let t = 0; t < this.traces; t++) {
      const a = this.ys[t][slot];
      const b = Math.fround(valueOf(traces[t], n));
      if (a !== b && !(Number.isNaN(a) && Number.isNaN(b))) return false;
    }
    return true;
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

  private segmentTo(
    list: ChartSegment[],
    x0: number,
    y0: number,
    x1: number,
    y1: number,
    index: number,
    clip0: number,
    clip1: number,
  ): void {
    const seg =
      this.pool.segments[this.used.segments] ??
      (this.pool.segments[this.used.segments] = { x0: 0, y0: 0, x1: 0, y1: 0, index: 0, clip0: 0, clip1: 0 });
    this.used.segments++;
    seg.x0 = x0;
    seg.y0 = y0;
    seg.x1 = x1;
    seg.y1 = y1;
    seg.index = index;
    seg.clip0 = clip0;
    seg.clip1 = clip1;
    list.push(seg);
  }

  /** Pushes the bands and lines of the segment from sample i at ring columns c0 to c1, clipped to [clip0, clip1). */
  private segment(i: number, c0: number, c1: number, clip0: number, clip1: number, work: ChartWork): void {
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
      const seg =
        this.pool.bands[this.used.bands] ??
        (this.pool.bands[this.used.bands] = { x0: 0, a0: 0, b0: 0, x1: 0, a1: 0, b1: 0, index: 0, clip0: 0, clip1: 0 });
      this.used.bands++;
      seg.x0 = c0;
      seg.a0 = a0;
      seg.b0 = b0;
      seg.x1 = c1;
      seg.a1 = a1;
      seg.b1 = b1;
      seg.index = index;
      seg.clip0 = clip0;
      seg.clip1 = clip1;
      work.bands.push(seg);
    }
    for (let t = 0; t < this.traces; t++) {
      const y0 = this.ys[t][a];
      const y1 = this.ys[t][b];
      if (Number.isFinite(y0) && Number.isFinite(y1)) this.segmentTo(work.lines, c0, y0, c1, y1, t, clip0, clip1);
    }
  }
}

function valueOf(trace: ArrayLike<number> | undefined, i: number): number {
  return trace && i < trace.length ? trace[i] : NaN;
}

function mod(x: number, m: number): number {
  return ((x % m) + m) % m;
}

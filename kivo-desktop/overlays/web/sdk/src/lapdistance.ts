// Look-ups along a lap: a cursor over increasing numbers that walks a few
// steps from its last answer, and the forward samples of a lap, read where the
// car first got past a distance going forwards.

export const WALK_STEPS = 8;

export interface Between {
  i0: number;
  i1: number;
  k: number;
}

type Numbers = ArrayLike<number>;

export class Cursor {
  private last = -1;

  constructor(readonly values: Numbers) {}

  /** The last index whose value is <= x, or -1 when there is none. */
  find(x: number): number {
    const v = this.values;
    const n = v.length;
    let i = Math.min(this.last, n - 1);
    for (let step = 0; step < WALK_STEPS; step++) {
      if (i >= 0 && v[i] > x) i--;
      else if (i + 1 < n && v[i + 1] <= x) i++;
      else return (this.last = i);
    }
    if ((i < 0 || v[i] <= x) && (i + 1 >= n || v[i + 1] > x)) return (this.last = i);
    let lo = 0;
    let hi = n;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (v[mid] <= x) lo = mid + 1;
      else hi = mid;
    }
    return (this.last = lo - 1);
  }
}

/** ys at x along xs: the first y before the start, the last at or past the end, else a straight line. */
export function along(xs: Numbers, ys: Numbers, cursor: Cursor, x: number): number {
  const i = cursor.find(x);
  if (i < 0) return ys[0];
  if (i >= xs.length - 1) return ys[xs.length - 1];
  const span = xs[i + 1] - xs[i];
  const k = span > 0 ? (x - xs[i]) / span : 0;
  return ys[i] + (ys[i + 1] - ys[i]) * k;
}

export function blend(values: Numbers, b: Between): number {
  return values[b.i0] + (values[b.i1] - values[b.i0]) * b.k;
}

export class ForwardSamples {
  readonly cursor: Cursor;

  /** distance: strictly increasing lap distances; index: which sample each is; all: every sample's lap distance. */
  constructor(
    readonly distance: Float64Array,
    readonly index: Int32Array,
    readonly all: Numbers,
  ) {
    this.cursor = new Cursor(distance);
  }

  /** Keeps each sample whose lap distance is finite and beyond every kept one. */
  static pick(all: Numbers): ForwardSamples {
    const dist: number[] = [];
    const idx: number[] = [];
    let top = -Infinity;
    for (let i = 0; i < all.length; i++) {
      const d = all[i];
      if (Number.isFinite(d) && d > top) {
        dist.push(d);
        idx.push(i);
        top = d;
      }
    }
    return new ForwardSamples(Float64Array.from(dist), Int32Array.from(idx), all);
  }

  get length(): number {
    return this.distance.length;
  }

  between(d: number): Between | null {
    const n = this.distance.length;
    if (typeof d !== "number" || !(n > 0) || !(d >= this.distance[0]) || !(d <= this.distance[n - 1])) return null;
    const j = this.cursor.find(d);
    if (j === n - 1 || this.distance[j] === d) return { i0: this.index[j], i1: this.index[j], k: 0 };
    const i1 = this.index[j + 1];
    const before = this.all[i1 - 1];
    const i0 = Number.isFinite(before) && before < d ? i1 - 1 : this.index[j];
    const d0 = this.all[i0];
    return { i0, i1, k: (d - d0) / (this.all[i1] - d0) };
  }
}

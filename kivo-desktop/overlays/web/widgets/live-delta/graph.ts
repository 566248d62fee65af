// The delta graph's samples: time lost up, time gained down, each part
// ending on the zero line where the delta crosses it.
import type { Plot } from "../../sdk/src/draw/drawlist";

export const FULL_SCALE = 0.75;

export function graphY(delta: number): number {
  return 0.5 + Math.min(1, Math.max(-1, delta / FULL_SCALE)) / 2;
}

/** Builds the three traces (zero line, gained, lost) of a sample, inserting a crossing sample before it where needed. */
export class DeltaGraph {
  private lastX = NaN;
  private lastY = NaN;
  private readonly values = new Float64Array(3);

  constructor(readonly plot: Plot) {}

  clear(): void {
    this.plot.clear();
    this.lastX = NaN;
    this.lastY = NaN;
  }

  /** Pushes the delta (NaN for none) at x. */
  push(x: number, delta: number): void {
    this.add(x, delta, (at, v) => this.plot.push(at, v));
  }

  /** Takes these deltas at these xs instead, as one change, so that the plot redraws only what differs. */
  replace(xs: ArrayLike<number>, deltas: ArrayLike<number>): void {
    const x: number[] = [];
    const traces: number[][] = [[], [], []];
    this.lastX = NaN;
    this.lastY = NaN;
    for (let i = 0; i < xs.length; i++) {
      this.add(xs[i], deltas[i], (at, v) => {
        x.push(at);
        for (let t = 0; t < 3; t++) traces[t].push(v[t]);
      });
    }
    this.plot.replace(x, traces);
  }

  private add(x: number, delta: number, take: (x: number, values: Float64Array) => void): void {
    const y = Number.isFinite(delta) ? graphY(delta) : NaN;
    const ly = this.lastY;
    if (Number.isFinite(ly) && Number.isFinite(y) && (ly - 0.5) * (y - 0.5) < 0) {
      const at = this.lastX + ((0.5 - ly) / (y - ly)) * (x - this.lastX);
      take(at, this.set(0.5));
    }
    take(x, this.set(y));
    this.lastX = x;
    this.lastY = y;
  }

  private set(y: number): Float64Array {
    const v = this.values;
    v[0] = 0.5;
    v[1] = y <= 0.5 ? y : NaN;
    v[2] = y >= 0.5 ? y : NaN;
    return v;
  }
}

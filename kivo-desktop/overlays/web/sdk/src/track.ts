// The track layout of the "trackLayout" event, and look-ups of points and
// sections in it by lap distance.
import type { Backend } from "./backend";
import { Emitter } from "./emitter";
import type { TrackLayout, TrackSection } from "./types";

export class Track extends Emitter<{ change: TrackLayout | null }> {
  private current: TrackLayout | null;
  private starts: number[] = [];

  constructor(backend: Backend) {
    super();
    this.current = null;
    this.take(backend.trackLayout);
    backend.events.on("trackLayout", (layout) => {
      this.take(layout);
      this.emit("change", layout);
    });
  }

  layout(): TrackLayout | null {
    return this.current;
  }

  pointAt(d: number): [number, number] | null {
    const l = this.current;
    if (!l || !Number.isFinite(d)) return null;
    const x = this.onLayout(l, d);
    const pts = l.spline.points;
    const ds = l.spline.lapDistance;
    const i = lastAtOrBefore(ds, x);
    let j = i + 1;
    let dj = ds[j];
    if (j >= pts.length) {
      j = l.pointToPoint ? i : 0;
      dj = l.pointToPoint ? ds[i] : 1;
    }
    const k = dj > ds[i] ? Math.min(1, Math.max(0, (x - ds[i]) / (dj - ds[i]))) : 0;
    return [pts[i][0] + (pts[j][0] - pts[i][0]) * k, pts[i][1] + (pts[j][1] - pts[i][1]) * k];
  }

  sectionIndexAt(d: number): number {
    const l = this.current;
    if (!l || l.sections.length === 0 || !Number.isFinite(d)) return -1;
    return lastAtOrBefore(this.starts, this.onLayout(l, d));
  }

  sectionAt(d: number): TrackSection | null {
    const i = this.sectionIndexAt(d);
    return i < 0 ? null : this.current!.sections[i];
  }

  private take(layout: TrackLayout | null): void {
    this.current = layout;
    this.starts = layout ? layout.sections.map((s) => s.start) : [];
  }

  private onLayout(l: TrackLayout, d: number): number {
    return l.pointToPoint ? Math.min(1, Math.max(0, d)) : d - Math.floor(d);
  }
}

/** The last index whose value is <= x; 0 when x lies before all. */
function lastAtOrBefore(xs: readonly number[], x: number): number {
  let lo = 0;
  let hi = xs.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (xs[mid] <= x) lo = mid + 1;
    else hi = mid;
  }
  return Math.max(0, lo - 1);
}

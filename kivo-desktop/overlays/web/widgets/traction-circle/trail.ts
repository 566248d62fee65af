// The g-force trail: the last 2.25 s of samples, drawn as 2 s in ten age
// bands that fade with age, coloured by braking, throttle or neither.
import type { Color } from "../../sdk/src/draw/color";
import { tilv } from "../shared/tilv";

export const G = 9.80665;
export const TRAIL_SECONDS = 2;
export const KEPT_SECONDS = 2.25;
const BAND_SECONDS = 0.2;
export const BAND_OPACITY = [0.06, 0.1, 0.15, 0.2, 0.27, 0.35, 0.45, 0.57, 0.72, 0.9];
const BRAKING = 0.05;
const ON_THROTTLE = 0.6;
const ACCELERATING = 0.05;
const CAPACITY = 1024;

/** The age band of a segment ending at t; null once it is older than the trail (kept samples reach back 2.25 s). */
export function ageBand(t: number, newest: number): number | null {
  const band = Math.floor((t - (newest - TRAIL_SECONDS)) / BAND_SECONDS);
  if (band < 0) return null;
  return Math.min(BAND_OPACITY.length - 1, band);
}

export function trailColor(throttle: number, brake: number, long: number): Color {
  if (brake > BRAKING) return tilv.brake;
  if (throttle > ON_THROTTLE && long > ACCELERATING) return tilv.throttle;
  return tilv.ink;
}

/** Samples in a ring, oldest first. */
export class Trail {
  private readonly t = new Float64Array(CAPACITY);
  private readonly lat = new Float32Array(CAPACITY);
  private readonly long = new Float32Array(CAPACITY);
  private readonly throttle = new Float32Array(CAPACITY);
  private readonly brake = new Float32Array(CAPACITY);
  private first = 0;
  count = 0;

  clear(): void {
    this.first = 0;
    this.count = 0;
  }

  private at(i: number): number {
    return (this.first + i) % CAPACITY;
  }

  get newest(): number {
    return this.count ? this.t[this.at(this.count - 1)] : NaN;
  }

  /** Adds a sample (g), dropping what falls out of the kept time. */
  add(t: number, lat: number, long: number, throttle: number, brake: number): void {
    if (this.count === CAPACITY) this.dropOldest();
    const k = this.at(this.count++);
    this.t[k] = t;
    this.lat[k] = lat;
    this.long[k] = long;
    this.throttle[k] = Number.isFinite(throttle) ? throttle : 0;
    this.brake[k] = Number.isFinite(brake) ? brake : 0;
    while (this.count > 0 && this.t[this.first] < t - KEPT_SECONDS) this.dropOldest();
  }

  private dropOldest(): void {
    this.first = (this.first + 1) % CAPACITY;
    this.count--;
  }

  latest(): { lat: number; long: number } | null {
    if (!this.count) return null;
    const k = this.at(this.count - 1);
    return { lat: this.lat[k], long: this.long[k] };
  }

  /** Calls run for each stretch of one band and colour, with its points' indices [from, to]. */
  runs(run: (from: number, to: number, band: number, color: Color) => void): void {
    const newest = this.newest;
    let from = -1;
    let band = -1;
    let color = 0;
    for (let i = 1; i < this.count; i++) {
      const k = this.at(i);
      const b = ageBand(this.t[k], newest);
      if (b === null) continue;
      const c = trailColor(this.throttle[k], this.brake[k], this.long[k]);
      if (from >= 0 && (b !== band || c !== color)) {
        run(from, i - 1, band, color);
        from = -1;
      }
      if (from < 0) {
        from = i - 1;
        band = b;
        color = c;
      }
    }
    if (from >= 0) run(from, this.count - 1, band, color);
  }

  point(i: number): [number, number] {
    const k = this.at(i);
    return [this.lat[k], this.long[k]];
  }
}

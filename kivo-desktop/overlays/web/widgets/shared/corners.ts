// Corner metrics: where a lap is slowest in a corner, how fast, in which gear,
// and where its braking for the corner began.
import type { RecordedLap } from "../../sdk/src/history";
import type { TrackSection } from "../../sdk/src/types";

export const BRAKING = 0.1;

export interface LapPoint {
  speed: number;
  brake: number;
  gear: number;
}

export type LapAt = (d: number) => LapPoint | null;

export interface CornerMetrics {
  slowest: number | null;
  minSpeed: number;
  gear: number;
  brake: number | null;
}

export function cornerMetrics(at: LapAt, start: number, end: number, before: number, step: number): CornerMetrics {
  const out: CornerMetrics = { slowest: null, minSpeed: NaN, gear: NaN, brake: null };
  if (!(step > 0)) return out;
  const steps = Math.floor((end - start) / step + 1e-9);
  for (let k = 0; k <= steps; k++) {
    const d = start + k * step;
    const p = at(d);
    if (!p || !Number.isFinite(p.speed)) continue;
    if (out.slowest === null || p.speed < out.minSpeed) {
      out.slowest = d;
      out.minSpeed = p.speed;
      out.gear = p.gear;
    }
  }
  if (out.slowest === null) return out;
  const braking = (d: number) => (at(d)?.brake ?? 0) >= BRAKING;
  const began = (d: number) => {
    let b = d;
    while (b - step > before + step * 1e-6 && braking(b - step)) b -= step;
    return b;
  };
  if (braking(start)) {
    out.brake = began(start);
    return out;
  }
  const toSlowest = Math.round((out.slowest - start) / step);
  for (let k = 0; k <= toSlowest; k++) {
    const d = start + k * step;
    if (braking(d)) {
      out.brake = d;
      return out;
    }
  }
  for (let k = 1; start - k * step > before + step * 1e-6; k++) {
    const d = start - k * step;
    if (braking(d)) {
      out.brake = began(d);
      return out;
    }
  }
  return out;
}

/** How far back a corner's braking is looked for: into the straight before it, never into another corner. */
export function brakingFrom(sections: readonly TrackSection[], index: number): number {
  const n = sections.length;
  const own = sections[index];
  const prev = sections[(index - 1 + n) % n];
  if (prev === own || prev.type !== "straight") return own.start;
  return prev.start > own.start ? prev.start - 1 : prev.start;
}

export function lapAt(lap: RecordedLap): LapAt {
  return (d) => {
    const speed = lap.valueAt("speed", d);
    if (Number.isNaN(speed)) return null;
    return { speed, brake: lap.valueAt("brake", d), gear: lap.nearestAt("gear", d) };
  };
}

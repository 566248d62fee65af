// The corners ahead of the car, as the comparison lap drove them.
import type { ReferenceSample } from "../../sdk/src/reference";
import type { TrackSection } from "../../sdk/src/types";
import { brakingFrom, cornerMetrics } from "../shared/corners";
import { countedNames } from "../shared/sections";

export interface Corner {
  name: string;
  start: number;
  end: number;
  slowest: number | null;
  minSpeed: number;
  gear: number;
  brake: number | null;
}

/** a − b brought into (−0.5, 0.5] laps. */
export function ahead(a: number, b: number): number {
  let d = a - b;
  d -= Math.round(d);
  return d <= -0.5 ? d + 1 : d;
}

export function wrap(d: number): number {
  return d - Math.floor(d);
}

export function cornersOf(
  sections: readonly TrackSection[],
  sample: ((d: number) => ReferenceSample | null) | null,
  length: number,
): Corner[] {
  const names = countedNames(sections);
  const out: Corner[] = [];
  sections.forEach((sec, i) => {
    if (sec.type !== "corner") return;
    const c: Corner = {
      name: names[i],
      start: sec.start,
      end: sec.end,
      slowest: null,
      minSpeed: NaN,
      gear: NaN,
      brake: null,
    };
    if (sample) {
      const m = cornerMetrics((d) => sample(d), sec.start, sec.end, brakingFrom(sections, i), 1 / length);
      Object.assign(c, m);
    }
    out.push(c);
  });
  return out;
}

/** The corner whose slowest point (or end) lies the least distance ahead. */
export function nextCorner(corners: readonly Corner[], car: number): Corner | null {
  let best: Corner | null = null;
  let bestAhead = Infinity;
  for (const c of corners) {
    const a = wrap((c.slowest ?? c.end) - car);
    if (a > 0 && a < bestAhead) {
      best = c;
      bestAhead = a;
    }
  }
  return best;
}

/** Metres to the slowest point and to the brake point (below 0 once past it); null without both. */
export function brakingZone(c: Corner, car: number, length: number): { toSlowest: number; toBrake: number } | null {
  if (c.slowest === null || c.brake === null) return null;
  const toSlowest = wrap(c.slowest - car) * length;
  return { toSlowest, toBrake: toSlowest - wrap(c.slowest - c.brake) * length };
}

// A recorded lap against the comparison lap, corner by corner: time through
// each corner, brake point, minimum speed, full throttle, average speed, the
// stretch that lost the most, and the ranking by time lost.
import type { TrackSection } from "../../sdk/src/types";
import { brakingFrom, cornerMetrics, type CornerMetrics, type LapAt } from "../shared/corners";
import { countedNames } from "../shared/sections";

export const FULL_THROTTLE = 0.98;
export const WINDOW_M = 30;

/** What the analysis reads of a lap. */
export interface DebriefLap {
  at: LapAt;
  throttleAt(d: number): number;
  timeAt(d: number): number | null;
}

export type Cause = "brake" | "speed" | "throttle" | null;

export interface CornerResult {
  index: number;
  name: string;
  start: number;
  end: number;
  delta: number;
  car: CornerMetrics;
  cmp: CornerMetrics;
  brakeEarly: number;
  minSpeeds: [number, number];
  throttleLater: number;
  avgSpeedDiff: number;
  cause: Cause;
  from: number;
  to: number;
}

function diff(a: number | null, b: number | null): number {
  return a === null || b === null ? NaN : b - a;
}

export function analyse(
  sections: readonly TrackSection[],
  car: DebriefLap,
  cmp: DebriefLap,
  length: number,
): CornerResult[] {
  const step = 1 / length;
  const names = countedNames(sections);
  const gap = (a: number, b: number) => diff(car.timeAt(a), car.timeAt(b)) - diff(cmp.timeAt(a), cmp.timeAt(b));
  const out: CornerResult[] = [];
  sections.forEach((sec, i) => {
    if (sec.type !== "corner") return;
    const before = brakingFrom(sections, i);
    const cm = cornerMetrics(car.at, sec.start, sec.end, before, step);
    const rm = cornerMetrics(cmp.at, sec.start, sec.end, before, step);
    const delta = gap(sec.start, sec.end);
    const brakeEarly = cm.brake !== null && rm.brake !== null ? (rm.brake - cm.brake) * length : NaN;
    const nextStart = sections.find((o, j) => j > i && o.type === "corner")?.start ?? 1;
    const fullAt = (lap: DebriefLap, from: number | null) => {
      if (from === null) return null;
      for (let d = from, k = 0; d <= nextStart + 1e-9; k++, d = from + k * step)
        if (lap.throttleAt(d) >= FULL_THROTTLE) return d;
      return null;
    };
    const cf = fullAt(car, cm.slowest);
    const rf = fullAt(cmp, rm.slowest);
    const throttleLater =
      cf === null || rf === null || cm.slowest === null || rm.slowest === null
        ? NaN
        : diff(car.timeAt(cm.slowest), car.timeAt(cf)) - diff(cmp.timeAt(rm.slowest), cmp.timeAt(rf));
    const metres = (sec.end - sec.start) * length;
    const avgSpeedDiff =
      metres / diff(car.timeAt(sec.start), car.timeAt(sec.end)) -
      metres / diff(cmp.timeAt(sec.start), cmp.timeAt(sec.end));
    let cause: Cause = null;
    if (delta > 0 && cm.slowest !== null) {
      const brakePoint = Math.max(sec.start, cm.brake ?? sec.start);
      const slowestAt = Math.max(brakePoint, cm.slowest);
      const stretches: [Cause, number][] = [
        ["brake", brakePoint > sec.start ? gap(sec.start, brakePoint) : NaN],
        ["speed", gap(brakePoint, slowestAt)],
        ["throttle", gap(slowestAt, sec.end)],
      ];
      let worst = 0;
      for (const [c, loss] of stretches) {
        if (loss > worst) {
          worst = loss;
          cause = c;
        }
      }
    }
    const from = Math.min(sec.start, cm.brake ?? Infinity, rm.brake ?? Infinity) - WINDOW_M / length;
    out.push({
      index: i,
      name: names[i],
      start: sec.start,
      end: sec.end,
      delta,
      car: cm,
      cmp: rm,
      brakeEarly,
      minSpeeds: [cm.minSpeed, rm.minSpeed],
      throttleLater,
      avgSpeedDiff,
      cause,
      from,
      to: sec.end + WINDOW_M / length,
    });
  });
  return rank(out);
}

/** Most time lost first, corners without a delta last, otherwise in layout order. */
export function rank(results: CornerResult[]): CornerResult[] {
  return [...results].sort((a, b) => {
    const ka = Number.isFinite(a.delta);
    const kb = Number.isFinite(b.delta);
    if (ka !== kb) return ka ? -1 : 1;
    if (ka && a.delta !== b.delta) return b.delta - a.delta;
    return a.index - b.index;
  });
}

/** "+" or "−" and the magnitude, "±" when it rounds to zero, "—" when unknown. */
export function signed(v: number, decimals: number): string {
  if (!Number.isFinite(v)) return "\u2014";
  const text = Math.abs(v).toFixed(decimals);
  if (Number(text) === 0) return `\u00b1${text}`;
  return (v > 0 ? "+" : "\u2212") + text;
}

export function brakeText(early: number): string {
  if (!Number.isFinite(early)) return "\u2014";
  const m = Math.round(early);
  if (m === 0) return "Same point";
  return `${Math.abs(m)} m ${m > 0 ? "early" : "late"}`;
}

export function metres(d: number, length: number): string {
  return Math.round(d * length).toLocaleString("en-US");
}

export const GAP_SCALES = [0.05, 0.1, 0.2, 0.25, 0.5, 1, 2, 5];

export function gapScale(largest: number): number {
  return GAP_SCALES.find((s) => s >= largest) ?? 5;
}

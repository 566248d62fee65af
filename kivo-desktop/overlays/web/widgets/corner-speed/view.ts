// One corner of a recorded lap against the comparison lap: the speed lines,
// their axis and grid, the shading, the time through the corner and the
// entry, minimum and exit speeds.
import type { RecordedLap } from "../../sdk/src/history";
import type { TrackSection } from "../../sdk/src/types";
import { brakingFrom, cornerMetrics, lapAt, type CornerMetrics, type LapAt } from "../shared/corners";
import { kmh } from "../shared/units";

export const MARGIN_M = 30;
const COMPARISON_POINTS = 131;
const SHADE_STOPS = 61;
const SHADE_FULL = kmh(12);
const SHADE_ALPHA = 0.32;
const GRID_STEPS = [10, 20, 25, 50, 100];

export interface Comparison {
  at: LapAt;
  timeAt(d: number): number | null;
}

export interface Phase {
  label: string;
  car: number;
  cmp: number;
}

export interface CornerView {
  from: number;
  to: number;
  lo: number;
  hi: number;
  car: [number, number][];
  cmp: [number, number][];
  /** Stops across the window: alpha by the sign of the difference (+1 carried more speed). */
  shade: { alpha: number; gained: boolean }[];
  delta: number;
  phases: Phase[];
  marks: { label: string; at: number; bottom: boolean }[];
  carMetrics: CornerMetrics;
}

export function buildView(
  lap: RecordedLap,
  sections: readonly TrackSection[],
  index: number,
  length: number,
  cmp: Comparison | null,
): CornerView {
  const sec = sections[index];
  const step = 1 / length;
  const before = brakingFrom(sections, index);
  const carAt = lapAt(lap);
  const car = cornerMetrics(carAt, sec.start, sec.end, before, step);
  const ref = cmp ? cornerMetrics(cmp.at, sec.start, sec.end, before, step) : null;
  const margin = MARGIN_M / length;
  const from = Math.min(sec.start, car.brake ?? Infinity, ref?.brake ?? Infinity) - margin;
  const to = sec.end + margin;
  const fwd = lap.forwardDistances();
  const carLine: [number, number][] = [];
  for (let k = 0; k < fwd.length; k++) {
    const d = fwd.distance[k];
    if (d < from || d > to) continue;
    const v = lap.values.speed?.[fwd.index[k]];
    if (typeof v === "number" && Number.isFinite(v)) carLine.push([d, v]);
  }
  const cmpLine: [number, number][] = [];
  if (cmp) {
    for (let i = 0; i < COMPARISON_POINTS; i++) {
      const d = from + ((to - from) * i) / (COMPARISON_POINTS - 1);
      const v = cmp.at(d)?.speed ?? NaN;
      if (Number.isFinite(v)) cmpLine.push([d, v]);
    }
  }
  const all = [...carLine, ...cmpLine].map((p) => p[1]);
  const lo = all.length ? Math.min(...all) - kmh(14) : 0;
  const hi = all.length ? Math.max(...all) + kmh(10) : 1;
  const shade: CornerView["shade"] = [];
  if (cmp) {
    for (let i = 0; i < SHADE_STOPS; i++) {
      const d = from + ((to - from) * i) / (SHADE_STOPS - 1);
      const diff = lap.valueAt("speed", d) - (cmp.at(d)?.speed ?? NaN);
      shade.push({
        alpha: Number.isFinite(diff) ? Math.min(1, Math.abs(diff) / SHADE_FULL) * SHADE_ALPHA : 0,
        gained: diff >= 0,
      });
    }
  }
  const t = (a: number | null, b: number | null) => (a === null || b === null ? NaN : b - a);
  const delta = cmp
    ? t(lap.timeAt(sec.start), lap.timeAt(sec.end)) - t(cmp.timeAt(sec.start), cmp.timeAt(sec.end))
    : NaN;
  const speedAt = (at: LapAt, d: number) => at(d)?.speed ?? NaN;
  const phases: Phase[] = [
    {
      label: "Entry",
      car: speedAt(carAt, car.brake ?? sec.start),
      cmp: ref && cmp ? speedAt(cmp.at, ref.brake ?? sec.start) : NaN,
    },
    { label: "Min", car: car.minSpeed, cmp: ref ? ref.minSpeed : NaN },
    { label: "Exit", car: speedAt(carAt, sec.end), cmp: cmp ? speedAt(cmp.at, sec.end) : NaN },
  ];
  const higher = (d: number) => Math.max(speedAt(carAt, d), cmp ? speedAt(cmp.at, d) : -Infinity);
  const mark = (label: string, at: number) => ({ label, at, bottom: higher(at) > (lo + hi) / 2 });
  const marks = [mark("Entry", car.brake ?? sec.start)];
  if (car.slowest !== null) marks.push(mark("Min", car.slowest));
  marks.push(mark("Exit", sec.end));
  return { from, to, lo, hi, car: carLine, cmp: cmpLine, shade, delta, phases, marks, carMetrics: car };
}

/** Grid lines in display units: the first step giving at most three lines' span, inside 6 units of either edge. */
export function cornerGrid(lo: number, hi: number): number[] {
  const span = hi - lo;
  const step = GRID_STEPS.find((st) => span / st <= 3) ?? 100;
  const out: number[] = [];
  for (let v = Math.ceil((lo + 6) / step) * step; v < hi - 6; v += step) out.push(v);
  return out;
}

/** The corner at a lap distance: the last whose approach has begun, on this lap; -1 when none. */
export function cornerAt(sections: readonly TrackSection[], d: number, length: number): number {
  let found = -1;
  sections.forEach((sec, i) => {
    if (sec.type === "corner" && sec.start - MARGIN_M / length <= d) found = i;
  });
  return found;
}

export function lastCorner(sections: readonly TrackSection[]): number {
  for (let i = sections.length - 1; i >= 0; i--) if (sections[i].type === "corner") return i;
  return -1;
}

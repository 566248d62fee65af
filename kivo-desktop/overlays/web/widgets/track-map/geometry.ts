// A track layout as the map draws it: its points, bounds, path length and
// each section's points.
import type { TrackLayout } from "../../sdk/src/types";

export type Point = [number, number];

export interface Geometry {
  points: Point[];
  minX: number;
  minY: number;
  maxX: number;
  maxY: number;
  /** In layout units: round the loop, or start to finish for a point-to-point layout. */
  pathLength: number;
  open: boolean;
  sections: Point[][];
}

export function geometryOf(layout: TrackLayout, pointAt: (d: number) => Point | null): Geometry {
  const points = layout.spline.points;
  const ds = layout.spline.lapDistance;
  const open = layout.pointToPoint === true;
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  let pathLength = 0;
  points.forEach(([x, y], i) => {
    minX = Math.min(minX, x);
    minY = Math.min(minY, y);
    maxX = Math.max(maxX, x);
    maxY = Math.max(maxY, y);
    const next = points[i + 1] ?? (open ? null : points[0]);
    if (next) pathLength += Math.hypot(next[0] - x, next[1] - y);
  });
  const sections = layout.sections.map((sec) => {
    const pts: Point[] = [];
    const a = pointAt(sec.start);
    if (a) pts.push(a);
    points.forEach((p, i) => {
      if (ds[i] > sec.start && ds[i] < sec.end) pts.push(p);
    });
    const b = pointAt(sec.end);
    if (b) pts.push(b);
    return pts;
  });
  return { points, minX, minY, maxX, maxY, pathLength, open, sections };
}

/** The view's choice of a setting; anything unknown is the full map. */
export type View = "map" | "zoom" | "delta";

export function viewOf(value: unknown): View {
  return value === "zoom" || value === "delta" ? value : "map";
}

/** The opacity of a section's colour: full from 0.12 s, 0.35 at the smallest. */
export function sectionAlpha(delta: number): number {
  return Math.min(1, 0.35 + (0.65 * Math.abs(delta)) / 0.12);
}

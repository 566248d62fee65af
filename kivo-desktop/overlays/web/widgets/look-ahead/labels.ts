// Where the chart's labels go. The minimum speed sits over its corner's
// slowest point; at a fast corner that point is high on the chart and close
// behind the brake point, where the brake distance is: there the speed goes
// under the brake distance, beside the brake line, never across it or above
// the chart.
import type { Box } from "../shared/tilv";

/** A brake point ahead: its line's x, and its distance label's box when shown. */
export interface BrakeMark {
  x: number;
  label: Box | null;
}

/** The brake distance: 6·s right of its line, 2·s from the top. */
export function brakeLabelBox(lineX: number, s: number): Box {
  return { x: lineX + 6 * s, y: 2 * s, w: 60 * s, h: 13 * s };
}

function overlaps(a: Box, b: Box): boolean {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

/**
 * The minimum speed's box for a text `width` wide, centred over (`x`, `y`)
 * 22·s above it and kept inside the chart's top; "left" when it had to move
 * beside a brake line.
 */
export function speedLabelBox(
  x: number,
  y: number,
  width: number,
  s: number,
  marks: BrakeMark[],
): { box: Box; align: "center" | "left" } {
  const h = 14 * s;
  const box = { x: x - width / 2, y: Math.max(2 * s, y - 22 * s - h / 2), w: width, h };
  for (const m of marks) {
    const crossed = box.x < m.x + 1 && m.x - 1 < box.x + box.w;
    if (!crossed && !(m.label && overlaps(box, m.label))) continue;
    const under = m.label ? m.label.y + m.label.h + s : box.y;
    return { box: { x: m.x + 6 * s, y: Math.max(box.y, under), w: width, h }, align: "left" };
  }
  return { box, align: "center" };
}

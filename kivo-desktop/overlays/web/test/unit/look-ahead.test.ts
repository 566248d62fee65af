// The look-ahead chart's labels: apart from each other and from the brake
// lines, inside the chart, at a slow corner and at a fast kink alike.
import { test } from "node:test";
import assert from "node:assert/strict";
import { brakeLabelBox, speedLabelBox, type BrakeMark } from "../../widgets/look-ahead/labels";
import type { Box } from "../../widgets/shared/tilv";

const S = 1.5;
const WIDTH = 52 * S;

function mark(x: number, labelled = true): BrakeMark {
  return { x, label: labelled ? brakeLabelBox(x, S) : null };
}

function overlaps(a: Box, b: Box): boolean {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

const CASES: [string, number, number, BrakeMark[], "center" | "left"][] = [
  // A slow corner: the point low on the chart, its brake line far before it.
  ["slow corner", 400, 150, [mark(250)], "center"],
  // A fast kink ("287 km/h" / "149 m"): the point near the top, just past its brake line.
  ["fast kink", 330, 8, [mark(300)], "left"],
  // The kink's brake line without its distance (beyond 340 m): still not crossed.
  ["fast kink, far", 560, 8, [mark(545, false)], "left"],
  ["high point, no brake point ahead", 330, 4, [], "center"],
];

for (const [name, x, y, marks, align] of CASES) {
  test(`look-ahead: the minimum speed's label, ${name}`, () => {
    const placed = speedLabelBox(x, y, WIDTH, S, marks);
    const b = placed.box;
    assert.equal(placed.align, align);
    assert.ok(b.y >= 2 * S - 1e-9, `inside the chart's top: ${JSON.stringify(b)}`);
    for (const m of marks) {
      assert.ok(b.x >= m.x + 1 || b.x + b.w <= m.x - 1, `clear of the brake line at ${m.x}: ${JSON.stringify(b)}`);
      if (m.label)
        assert.ok(
          !overlaps(b, m.label),
          `clear of the brake distance: ${JSON.stringify(b)} ${JSON.stringify(m.label)}`,
        );
    }
    if (align === "center") {
      assert.ok(Math.abs(b.x + b.w / 2 - x) < 1e-9, "centred over its point");
      assert.equal(b.y, Math.max(2 * S, y - 29 * S));
    }
  });
}

import { test } from "node:test";
import assert from "node:assert/strict";
import { StripChart } from "../../sdk/src/draw/stripchart";

// A 100-px chart over 10 s: one pixel is 0.1 s. The ring is 100 + 12 columns.
function chart(traces = 1, bands: { traceA: number; traceB: number }[] = []) {
  return new StripChart(1000, traces, 10, bands, [0.5], true);
}

test("the first update clears the ring, draws each new segment once, and scrolls by its offset", () => {
  const c = chart();
  for (let i = 0; i <= 10; i++) c.push(20 + i * 0.1, [0.5]);
  const w = c.update(100, 50, 1);
  assert.equal(w.reallocated, true);
  assert.equal(c.ringWidth, 112);
  assert.deepEqual(w.clears[0], [0, 112]);
  assert.equal(w.lines.length, 10);
  const newestPx = Math.floor(21 / 0.1);
  assert.equal(w.offset, (newestPx - 99) % 112);
  assert.equal(w.lines[0].x0, (20 / 0.1) % 112);
  const again = c.update(100, 50, 1);
  assert.equal(again.lines.length + again.clears.length + again.grid.length, 0, "nothing changed, nothing drawn");
  c.push(21.1, [0.6]);
  const next = c.update(100, 50, 1);
  assert.equal(next.lines.length, 1);
  assert.deepEqual([next.lines[0].y0, Math.fround(next.lines[0].y1)], [0.5, Math.fround(0.6)]);
  assert.deepEqual(next.clears, [[(newestPx + 5) % 112, 1]], "one new column cleared ahead of the newest");
  assert.equal(next.grid.length, 1, "the grid row across the new column");
});

test("a NaN leaves a gap in that trace only, and bands need all four values", () => {
  const c = chart(2, [{ traceA: 0, traceB: 1 }]);
  c.push(5, [0.2, 0.8]);
  c.push(5.1, [NaN, 0.8]);
  c.push(5.2, [0.3, 0.7]);
  c.push(5.3, [0.3, 0.7]);
  const w = c.update(100, 50, 1);
  assert.deepEqual(w.lines.filter((l) => l.index === 0).length, 1);
  assert.deepEqual(w.lines.filter((l) => l.index === 1).length, 3);
  assert.equal(w.bands.length, 1);
});

test("segments near a ring edge are drawn a second time on the other side", () => {
  const c = chart();
  c.update(100, 50, 1);
  c.push(11.0, [0.5]);
  c.push(11.1, [0.5]);
  const w = c.update(100, 50, 1);
  assert.equal(w.lines.length, 2);
  assert.deepEqual(w.lines.map((l) => Math.round(l.x0)), [110, -2]);
});

test("the ring-edge margin is 4 device pixels times the device pixel ratio", () => {
  // Segments 5-6 columns from one edge or the other: inside the margin at ratio 2, outside it at ratio 1.
  const cases: [number, number, number[]][] = [
    [112.5, 1, [5]], [112.5, 2, [5, 117]],
    [122.5, 1, [105]], [122.5, 2, [105, -7]],
  ];
  for (const [x, dpr, columns] of cases) {
    const c = chart();
    c.update(100, 50, dpr);
    c.push(x, [0.5]);
    c.push(x + 0.1, [0.5]);
    const w = c.update(100, 50, dpr);
    assert.deepEqual(w.lines.map((l) => Math.round(l.x0)), columns, `x ${x} at ratio ${dpr}`);
  }
});

test("a chart not drawn for longer than its ring holds is drawn whole, skipping what is out of view", () => {
  const c = chart();
  for (let i = 0; i <= 20; i++) c.push(i * 0.1, [0.5]);
  c.update(100, 50, 1);
  for (let i = 21; i <= 400; i++) c.push(i * 0.1, [0.5]);
  const w = c.update(100, 50, 1);
  const ringCleared = w.clears.reduce((n, [, width]) => n + width, 0);
  assert.equal(ringCleared, 112, "the whole ring");
  const inRing = w.lines.filter((l) => l.x0 >= 0 && l.x0 < 112);
  assert.equal(inRing.length, 103, "from the last sample before the first visible pixel to the newest");
  const grid = w.grid.filter((g) => g.x0 === g.x1);
  assert.equal(grid.length, 11, "a vertical line at each whole second in view");
});

test("replace, clear, setGrid and setTimeWindow redraw whole only when something changed", () => {
  const c = chart();
  for (let i = 0; i < 5; i++) c.push(i, [0.5]);
  c.update(100, 50, 1);
  c.setGrid([0.5], true);
  c.setTimeWindow(10);
  assert.equal(c.update(100, 50, 1).clears.length, 0);
  c.replace([1, 2, 3], [[0.1, 0.2]]);
  assert.equal(c.kept, 3);
  assert.equal(c.newestX(), 3);
  assert.ok(Number.isNaN(c.lastValue(0)), "a missing value is NaN");
  const w = c.update(100, 50, 1);
  assert.equal(w.clears.reduce((n, [, width]) => n + width, 0), 112);
  assert.equal(w.lines.length, 1);
  c.push(3.1, []);
  assert.equal(c.lastValue(0), 0, "a missing pushed value is 0");
  c.clear();
  assert.equal(c.isEmpty, true);
  assert.equal(c.lastValue(0), 0);
  assert.deepEqual(c.update(100, 50, 1).clears, [[0, 112]]);
  const small = new StripChart(3, 1, 10);
  for (let i = 0; i < 10; i++) small.push(i, [i]);
  assert.equal(small.kept, 3);
  small.replace([1, 2, 3, 4, 5], [[1, 2, 3, 4, 5]]);
  assert.equal(small.kept, 3);
  assert.equal(small.lastValue(0), 5);
});

test("without second lines a quiet chart clears nothing more", () => {
  const c = new StripChart(600, 1, 2, [], [], false);
  for (let k = 0; k < 120; k++) c.push(10 + k / 60, [0.25]);
  c.update(200, 100, 1);
  c.push(12, [0.25]);
  assert.equal(c.update(200, 100, 1).clears.reduce((n, [, w]) => n + w, 0), 2, "two pixels on: two new columns");
  assert.deepEqual(c.update(200, 100, 1).clears, []);
});

test("a new size or device pixel ratio rebuilds the ring", () => {
  const c = chart();
  c.push(5, [0]);
  c.push(6, [1]);
  c.update(100, 50, 1);
  const w = c.update(100, 50, 2);
  assert.equal(w.reallocated, true);
  assert.equal(w.lines.length, 1);
});

import { test } from "node:test";
import assert from "node:assert/strict";
import { StripChart } from "../../sdk/src/draw/stripchart";

// A 100-px chart over 10 s: one pixel is 0.1 s. The ring is 100 + 12 columns.
function chart(traces = 1, bands: { traceA: number; traceB: number }[] = []) {
  return new StripChart(1000, traces, 10, bands, [0.5], true);
}

const cleared = (w: { clears: [number, number][] }) => w.clears.reduce((n, [, width]) => n + width, 0);

test("the first update clears the columns in view and draws their segments; a new sample redraws only what it reaches", () => {
  const c = chart();
  for (let i = 0; i <= 10; i++) c.push(20 + i * 0.1, [0.5]);
  const w = c.update(100, 50, 1);
  assert.equal(w.reallocated, true);
  assert.equal(c.ringWidth, 112);
  assert.equal(cleared(w), 100, "the columns in view");
  assert.equal(w.lines.length, 10);
  const newestPx = Math.floor(21 / 0.1);
  assert.equal(w.offset, (newestPx - 99) % 112);
  assert.equal(w.lines[0].x0, (20 / 0.1) % 112);
  const again = c.update(100, 50, 1);
  assert.equal(again.lines.length + again.clears.length + again.grid.length, 0, "nothing changed, nothing drawn");
  c.push(21.1, [0.6]);
  const next = c.update(100, 50, 1);
  const [[from, width]] = next.clears;
  assert.ok(width >= 1 && width <= 10, `a few columns by the newest: ${width}`);
  assert.equal(from + width, (newestPx + 2) % 112, "up to the new newest column");
  assert.ok(
    next.lines.some((l) => Math.fround(l.y1) === Math.fround(0.6)),
    "the new segment",
  );
  assert.ok(next.lines.length > 1, "with the segments before it that reach the same columns");
  assert.ok(
    next.lines.every((l) => l.clip0 === from && l.clip1 === from + width),
    "each clipped to the columns drawn",
  );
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

test("columns across the ring's end are drawn in two pieces, a segment across it in both", () => {
  // 0.125 s a pixel, so that sample columns are exact; the ring is 112 columns.
  const c = new StripChart(1000, 1, 12.5, [], [], false);
  for (let k = 100; k <= 105; k++) c.push(k * 0.125, [0.5]);
  assert.deepEqual(c.update(100, 50, 1).clears, [[6, 100]], "columns 6 ... 105 in view");
  for (let k = 106; k <= 112; k++) c.push(k * 0.125, [0.5]);
  const w = c.update(100, 50, 1);
  assert.deepEqual(
    w.clears,
    [
      [100, 12],
      [0, 1],
    ],
    "from a reach before the last newest to the new newest, across the end",
  );
  const across = w.lines.filter((l) => l.x1 - l.x0 === 1 && (l.x0 === 111 || l.x0 === -1));
  assert.deepEqual(
    across.map((l) => [l.x0, l.clip0, l.clip1]),
    [
      [111, 100, 112],
      [-1, 0, 1],
    ],
  );
});

test("a chart not drawn for longer than its ring holds is drawn whole, skipping what is out of view", () => {
  const c = chart();
  for (let i = 0; i <= 20; i++) c.push(i * 0.1, [0.5]);
  c.update(100, 50, 1);
  for (let i = 21; i <= 400; i++) c.push(i * 0.1, [0.5]);
  const w = c.update(100, 50, 1);
  assert.equal(cleared(w), 100, "the columns in view");
  const xs = w.lines.map((l) => l.x0 - l.clip0);
  assert.ok(
    w.lines.length >= 100 && w.lines.length <= 125,
    `the segments that reach the columns in view, in each piece of the ring: ${w.lines.length}`,
  );
  assert.ok(
    xs.every((x) => x > -10),
    "none from far out of view",
  );
  const grid = w.grid.filter((g) => g.x0 === g.x1);
  assert.ok(
    grid.length >= 10 && grid.length <= 12,
    `a vertical line at each whole second in view or by it: ${grid.length}`,
  );
});

test("replace keeps the columns a shared stretch of samples reaches; clear, setGrid and setTimeWindow redraw whole", () => {
  // Samples as a replay's history gives them: 0.125 s a pixel, a sample a pixel.
  const c = new StripChart(1000, 1, 12.5, [], [0.5], true);
  const window = (last: number): [number[], number[][]] => {
    const ks = Array.from({ length: 120 }, (_, i) => last - 119 + i);
    return [ks.map((k) => k * 0.125), [ks.map((k) => (k % 7) / 7)]];
  };
  c.replace(...window(400));
  assert.equal(cleared(c.update(100, 50, 1)), 100);
  c.replace(...window(400));
  assert.equal(cleared(c.update(100, 50, 1)), 0, "the same samples again: nothing drawn");
  c.replace(...window(396));
  const back = c.update(100, 50, 1);
  assert.ok(
    cleared(back) > 0 && cleared(back) <= 16,
    `four pixels back: the columns uncovered and those by the newest (${cleared(back)})`,
  );
  c.replace(...window(200));
  assert.equal(cleared(c.update(100, 50, 1)), 100, "a jump: whole");
  const [xs, [ys]] = window(200);
  ys[60] = 0.99;
  c.replace(xs, [ys]);
  const changed = c.update(100, 50, 1);
  assert.ok(
    cleared(changed) >= 60 && cleared(changed) < 100,
    `a changed value: the columns from it to the newest (${cleared(changed)})`,
  );
  c.setGrid([0.5], true);
  c.setTimeWindow(12.5);
  assert.equal(c.update(100, 50, 1).clears.length, 0, "the same grid and window: nothing");
  c.setGrid([0.25], true);
  assert.equal(cleared(c.update(100, 50, 1)), 100);
  c.replace([1, 2, 3], [[0.1, 0.2]]);
  assert.equal(c.kept, 3);
  assert.equal(c.newestX(), 3);
  assert.ok(Number.isNaN(c.lastValue(0)), "a missing value is NaN");
  c.push(3.1, []);
  assert.equal(c.lastValue(0), 0, "a missing pushed value is 0");
  c.clear();
  assert.equal(c.isEmpty, true);
  assert.equal(c.lastValue(0), 0);
  assert.deepEqual(c.update(100, 50, 1).clears, [[0, 112]]);
  assert.deepEqual(c.update(100, 50, 1).clears, [], "an empty chart is cleared once");
  const small = new StripChart(3, 1, 10);
  for (let i = 0; i < 10; i++) small.push(i, [i]);
  assert.equal(small.kept, 3);
  small.replace([1, 2, 3, 4, 5], [[1, 2, 3, 4, 5]]);
  assert.equal(small.kept, 3);
  assert.equal(small.lastValue(0), 5);
});

test("a full ring dropping its oldest sample redraws the columns that segment reached", () => {
  const c = new StripChart(50, 1, 12.5, [], [], false);
  for (let k = 0; k < 50; k++) c.push(k * 0.125, [0.5]);
  c.update(100, 50, 1);
  c.push(50 * 0.125, [0.5]);
  const w = c.update(100, 50, 1);
  const covers = (col: number) => w.clears.some(([x, width]) => x <= col && col < x + width);
  assert.ok(covers(0) && covers(1), "where the dropped segment from column 0 to 1 was");
  assert.ok(covers(50), "the new newest column");
  assert.ok(cleared(w) < 100, `not the whole chart (${cleared(w)})`);
});

test("without second lines a quiet chart clears nothing more", () => {
  const c = new StripChart(600, 1, 2, [], [], false);
  for (let k = 0; k < 120; k++) c.push(10 + k / 60, [0.25]);
  c.update(200, 100, 1);
  c.push(12, [0.25]);
  const w = cleared(c.update(200, 100, 1));
  assert.ok(w >= 2 && w <= 10, `two pixels on: those and the reach before them (${w})`);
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

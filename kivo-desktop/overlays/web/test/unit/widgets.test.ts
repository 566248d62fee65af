// The widgets' own rules, as tables of the cases their designs work through.
import { test } from "node:test";
import assert from "node:assert/strict";
import { DrawList, Layer, Plot, type DrawResources, type PaintFunction } from "../../sdk/src/draw/drawlist";
import { RingWork } from "../../sdk/src/draw/ringwork";
import type { WidgetContext } from "../../sdk/src/context";
import { Label } from "../../widgets/shared/text";
import { withAlpha } from "../../sdk/src/draw/color";
import type { TrackSection } from "../../sdk/src/types";
import { tilv } from "../../widgets/shared/tilv";
import { KMH, kmh, MPH } from "../../widgets/shared/units";
import { ageBand, BAND_OPACITY, Trail } from "../../widgets/traction-circle/trail";
import {
  arcColor,
  dialRange,
  LIMITER_BLUE,
  NO_ENGINE,
  rpmText,
  SHIFT_RED,
  type Engine,
} from "../../widgets/rpm-shift/engine";
import { speedDifference, speedGrid } from "../../widgets/speed-delta/main";
import { columnWidths, horizontalIndices, verticalIndices } from "../../widgets/sector-strip/strip";
import { ahead, brakingZone, nextCorner, type Corner } from "../../widgets/look-ahead/corners";
import {
  analyse,
  brakeText,
  gapScale,
  rank,
  signed,
  type CornerResult,
  type DebriefLap,
} from "../../widgets/lap-debrief/analysis";
import { cornerAt, cornerGrid, lastCorner } from "../../widgets/corner-speed/view";
import { layoutParts, partsOf } from "../../widgets/pedal-trace/layout";
import { aheadSeconds } from "../../widgets/pedal-trace/main";
import { DeltaGraph, graphY } from "../../widgets/live-delta/graph";
import { sectionAlpha, viewOf } from "../../widgets/track-map/geometry";

test("traction circle: segments older than the 2 s trail are skipped, never given a band below 0", () => {
  const newest = 100;
  const bands: [number, number | null][] = [
    [100, 9],
    [99.9, 9],
    [98.2, 1],
    [98.05, 0],
    [98, 0],
    [97.99, null],
    [97.8, null],
    [97.75, null],
  ];
  for (const [t, band] of bands) assert.equal(ageBand(t, newest), band, `${t}`);
  const trail = new Trail();
  for (let k = 0; k <= 135; k++) trail.add(97.75 + k / 60, 0.5, k < 60 ? -1 : 0.5, k < 60 ? 0 : 1, k < 60 ? 0.8 : 0);
  assert.equal(trail.count, 136, "2.25 s of samples are kept");
  const runs: [number, number, number, number][] = [];
  trail.runs((from, to, band, color) => runs.push([from, to, band, color]));
  assert.ok(runs.length > 0);
  for (const [from, to, band] of runs) {
    assert.ok(band >= 0 && band < BAND_OPACITY.length && from < to, `${from}-${to} band ${band}`);
    assert.ok(BAND_OPACITY[band] !== undefined);
  }
  assert.ok(runs[0][0] >= 14, "the segments of the oldest quarter second are not drawn");
  assert.deepEqual(new Set(runs.map((r) => r[3])), new Set([tilv.brake, tilv.throttle]));
  trail.add(200, 0, 0, 0, 0);
  assert.equal(trail.count, 1, "samples more than 2.25 s older than the newest are dropped");
});

test("rpm and shift: dial range and the shift-light colour", () => {
  const car: Engine = { idle: 1800, redline: 8200, first: 6800, shift: 7600, blink: 8000 };
  assert.deepEqual(dialRange(car, 0), [1800, 8200]);
  assert.deepEqual(dialRange(NO_ENGINE, 8250), [0, 8500], "without a redline the dial grows with what was seen");
  assert.deepEqual(dialRange({ ...NO_ENGINE, idle: 1000 }, 1200), [1000, 1500]);
  const on = 0.1;
  const off = 0.2;
  const cases: [string, Engine, number, boolean, number, number][] = [
    ["below the first light", car, 5000, false, on, tilv.inkMuted],
    ["first light", car, 7000, false, on, tilv.ink],
    ["shift", car, 7700, false, on, SHIFT_RED],
    ["blinking, lit", car, 8100, false, on, SHIFT_RED],
    ["blinking, off", car, 8100, false, off, withAlpha(SHIFT_RED, 0.25)],
    ["a blink below the shift point is ignored", { ...car, blink: 7000 }, 8100, false, off, SHIFT_RED],
    ["no shift lights: a plain white arc", NO_ENGINE, 8100, false, off, tilv.ink],
    ["pit limiter, whatever the rpm", car, 8100, true, on, LIMITER_BLUE],
    ["pit limiter, dim", car, 3000, true, 0.4, withAlpha(LIMITER_BLUE, 0.4)],
  ];
  for (const [why, e, rpm, pit, now, want] of cases) assert.equal(arcColor(e, rpm, pit, now), want, why);
  assert.deepEqual([8254, 999, NaN].map(rpmText), ["8,250", "1,000", "-"]);
});

test("speed delta: the card's difference of rounded speeds and the grid by unit", () => {
  assert.deepEqual(speedDifference(kmh(212.4), kmh(208.6), KMH), { text: "+3", color: tilv.gained });
  assert.deepEqual(speedDifference(kmh(200.2), kmh(199.9), KMH), { text: "0", color: tilv.ink });
  assert.deepEqual(speedDifference(kmh(100), kmh(110), KMH), { text: "-10", color: tilv.lost });
  assert.deepEqual(speedDifference(NaN, kmh(110), KMH), { text: "-", color: tilv.inkMuted });
  assert.deepEqual(
    speedGrid(KMH, kmh(300)).map((r) => r.label),
    ["", "100", "", "200 km/h", ""],
    "every 50 km/h, the hundreds labelled",
  );
  assert.deepEqual(
    speedGrid(MPH, kmh(350)).map((r) => r.label),
    ["50", "100", "150", "200 mph"],
  );
  const rows = speedGrid(KMH, kmh(300));
  assert.ok(Math.abs(rows[0].value - (50 - 40) / (300 - 40)) < 1e-9);
});

test("sector strip: which sections show and how wide", () => {
  assert.deepEqual(
    horizontalIndices(10, 20, 8),
    [4, 5, 6, 7, 8, 9, 10, 11],
    "from 6 before the car's section to the one after it",
  );
  assert.deepEqual(horizontalIndices(0, 20, 8), [-6, -5, -4, -3, -2, -1, 0, 1], "below 0 is last lap's");
  assert.deepEqual(horizontalIndices(19, 20, 8), [13, 14, 15, 16, 17, 18, 19, 20], "20 is next lap's");
  assert.deepEqual(horizontalIndices(2, 5, 8), [0, 1, 2, 3, 4]);
  assert.deepEqual(
    verticalIndices(1, 7, 5),
    [1, 0, -1, -2, -3],
    "early in the lap the rows below are last lap's last sections",
  );
  const widths = columnWidths([0.5, 0.05, 0.45], 300, 3, 34);
  assert.equal(widths[1], 34);
  assert.ok(Math.abs(widths.reduce((a, b) => a + b, 0) + 6 - 300) < 1e-9);
  assert.ok(Math.abs(widths[0] / widths[2] - 0.5 / 0.45) < 1e-9);
});

test("look-ahead: the next corner, braking zones across the line", () => {
  const corners: Corner[] = [
    { name: "T1", start: 0.02, end: 0.05, slowest: 0.03, minSpeed: 30, gear: 2, brake: -0.01 },
    { name: "T2", start: 0.4, end: 0.45, slowest: 0.42, minSpeed: 40, gear: 3, brake: 0.39 },
  ];
  assert.equal(nextCorner(corners, 0.95)?.name, "T1");
  assert.equal(nextCorner(corners, 0.031)?.name, "T2", "past a corner's slowest point the next corner is the target");
  const z = brakingZone(corners[0], 0.98, 4000)!;
  assert.ok(Math.abs(z.toSlowest - 200) < 1e-6 && Math.abs(z.toBrake - 40) < 1e-6, JSON.stringify(z));
  const past = brakingZone(corners[0], 0.995, 4000)!;
  assert.ok(past.toBrake < 0 && past.toSlowest > 0, "inside the zone once past its brake point before the line");
  assert.ok(Math.abs(ahead(0.01, 0.99) - 0.02) < 1e-12 && Math.abs(ahead(0.99, 0.01) + 0.02) < 1e-12);
});

const corner = (start: number, end: number): TrackSection => ({ type: "corner", name: "", start, end });
const straight = (start: number, end: number): TrackSection => ({ type: "straight", name: "", start, end });

/** A lap of 100 m a second through a dip to minSpeed at the slowest point; times as given. */
function lap(opts: { slow: number; brakeFrom: number; fullAt: number; timeAt: (d: number) => number }): DebriefLap {
  return {
    at: (d) => ({
      speed: 50 - Math.max(0, 20 - Math.abs(d - 0.3) * 400) * opts.slow,
      brake: d >= opts.brakeFrom && d < 0.3 ? 0.9 : 0,
      gear: 3,
    }),
    throttleAt: (d) => (d >= opts.fullAt ? 1 : 0.5),
    timeAt: opts.timeAt,
  };
}

test("lap debrief: the cause of a corner's loss, and the ranking", () => {
  const sections = [straight(0, 0.25), corner(0.25, 0.35), straight(0.35, 1)];
  const cmp = lap({ slow: 1, brakeFrom: 0.24, fullAt: 0.32, timeAt: (d) => 100 * d });
  const slowOut = lap({
    slow: 1,
    brakeFrom: 0.24,
    fullAt: 0.34,
    timeAt: (d) => 100 * d + (d > 0.3 ? Math.min(d, 0.35) - 0.3 : 0) * 10,
  });
  const [r] = analyse(sections, slowOut, cmp, 1000);
  assert.ok(Math.abs(r.delta - 0.5) < 1e-9, `${r.delta}`);
  assert.equal(r.cause, "throttle", "slower only after its slowest point");
  assert.ok(r.throttleLater > 0);
  assert.equal(r.brakeEarly, 0);
  const faster = lap({
    slow: 1,
    brakeFrom: 0.24,
    fullAt: 0.32,
    timeAt: (d) => 100 * d - Math.max(0, Math.min(d, 0.35) - 0.25) * 2,
  });
  assert.equal(analyse(sections, faster, cmp, 1000)[0].cause, null, "a corner that gained time has no cause");
  const results = [-0.3, NaN, -0.01, 0.2].map(
    (delta, index) => ({ delta, index, name: `T${index + 1}` }) as CornerResult,
  );
  assert.deepEqual(
    rank(results).map((c) => c.name),
    ["T4", "T3", "T1", "T2"],
    "most lost first, the smallest gain before bigger ones, unknown last",
  );
  assert.deepEqual(
    [signed(2.4, 0), signed(-0.004, 2), signed(-0.26, 2), signed(NaN, 1)],
    ["+2", "\u00b10.00", "\u22120.26", "\u2014"],
  );
  assert.deepEqual(
    [brakeText(12.4), brakeText(-3.6), brakeText(0.3), brakeText(NaN)],
    ["12 m early", "4 m late", "Same point", "\u2014"],
  );
  assert.deepEqual([0.03, 0.2, 0.21, 3, 9].map(gapScale), [0.05, 0.2, 0.25, 5, 5]);
});

test("corner speed: the corner at the replay position, and the grid", () => {
  const sections = [straight(0, 0.1), corner(0.1, 0.2), straight(0.2, 0.6), corner(0.6, 0.7), straight(0.7, 1)];
  const length = 4000;
  assert.equal(cornerAt(sections, 0.1 - 20 / length, length), 1, "20 m before the first corner shows that corner");
  assert.equal(cornerAt(sections, 0.1 - 40 / length, length), -1, "before its approach, none on this lap");
  assert.equal(lastCorner(sections), 3);
  assert.equal(cornerAt(sections, 0.65, length), 3);
  assert.deepEqual(cornerGrid(100, 160), [120, 140], "a 60-unit span takes steps of 20");
  assert.deepEqual(cornerGrid(60, 330), [100, 200, 300]);
});

test("pedal trace: parts and look-ahead", () => {
  assert.deepEqual(
    partsOf({ showGearSpeed: false, showTraces: false, showBars: false, showSteering: false }).traces,
    true,
    "all parts off: the traces show",
  );
  const only = layoutParts(620, 150, partsOf({ showTraces: false, showBars: false }));
  assert.equal(only.card!.w, 96);
  assert.equal(only.steering!.w, 130);
  const spare = 620 - 20 - 96 - 12 - 130;
  assert.equal(only.card!.x, 10 + spare / 2, "the spare width is split left and right");
  const all = layoutParts(620, 150, partsOf({}));
  assert.equal(all.bars!.x - (all.traces!.x + all.traces!.w), 6);
  assert.equal(all.traces!.w, 620 - 20 - 96 - 12 - 6 - 32 - 12 - 130);
  assert.deepEqual(
    [aheadSeconds("5", true), aheadSeconds("5", false), aheadSeconds("off", true), aheadSeconds("3", true)],
    [5, 0, 0, 3],
  );
});

test("live delta: the graph clamps at full scale and each part ends on the zero line", () => {
  assert.deepEqual([1.2, 0.375, 0, -5].map(graphY), [1, 0.75, 0.5, 0]);
  const plot = new Plot({
    timeWindow: 8,
    capacity: 100,
    traces: [
      { color: 0, thickness: 0 },
      { color: 0, thickness: 1 },
      { color: 0, thickness: 1 },
    ],
  });
  const graph = new DeltaGraph(plot);
  graph.push(1, 0.375);
  graph.push(2, -0.375);
  assert.equal(plot.kept, 3, "a sample on the line is inserted where the delta crosses zero");
  assert.equal(plot.newestX(), 2);
  const xs: number[] = [];
  const sub = plot as unknown as { xs: Float64Array };
  for (let i = 0; i < 3; i++) xs.push(sub.xs[i]);
  assert.deepEqual(xs, [1, 1.5, 2]);
});

test("track map: views and section colours", () => {
  assert.deepEqual(["zoom", "delta", "map", "other", undefined].map(viewOf), ["zoom", "delta", "map", "map", "map"]);
  assert.deepEqual(
    [0, 0.06, 0.12, 1].map((d) => Math.round(sectionAlpha(d) * 1000) / 1000),
    [0.35, 0.675, 1, 1],
  );
});

test("a label paints each text once while it keeps it, and paints again what its style, an eviction or an atlas reset made stale", () => {
  const painted: string[] = [];
  let regions = 0;
  const resources: DrawResources = {
    imageGeneration: 0,
    ringGeneration: 0,
    ringWork: new RingWork(),
    paintUploads: false,
    allocate: (_atlas, width, height) => ({ x: 1 + 200 * regions++, y: 1, width, height }),
    paintRegion: (region, w, h, _dpr, paint) => {
      const g = {
        fillText: (text: string) => painted.push(`${region.x} ${text}`),
      } as unknown as CanvasRenderingContext2D;
      paint(g, w, h);
    },
  };
  const ctx = {
    layer: (w: number, h: number, paint: PaintFunction) => new Layer(w, h, paint),
  } as unknown as WidgetContext;
  const label = new Label(ctx, { size: 12, color: tilv.ink });
  label.place({ x: 0, y: 0, w: 40, h: 16 });
  const show = (text: string) => {
    label.set(text);
    const list = new DrawList(100, 100, 1, resources);
    label.draw(list);
    return list.data[8];
  };
  const first = show("101");
  const cases: [string, string[]][] = [
    ["102", ["1 101", "201 102"]],
    ["101", ["1 101", "201 102"]],
    ["102", ["1 101", "201 102"]],
  ];
  for (const [text, want] of cases) {
    const at = show(text);
    assert.deepEqual(painted, want, `after ${text}`);
    if (text === "101") assert.equal(at, first, "drawn from the region it was painted into");
  }
  label.restyle({ size: 14 });
  show("101");
  assert.equal(painted.length, 3, "a new style paints again");
  for (let i = 0; i < 10; i++) show(String(200 + i));
  painted.length = 0;
  show("209");
  show("101");
  assert.deepEqual(
    painted.map((p) => p.split(" ")[1]),
    ["101"],
    "the kept texts are the most recently drawn",
  );
  const kept = show("209");
  (resources as { imageGeneration: number }).imageGeneration++;
  painted.length = 0;
  const again = show("209");
  show("101");
  assert.deepEqual(
    painted.map((p) => p.split(" ")[1]),
    ["209", "101"],
    "a reset atlas lost every kept painting",
  );
  assert.notEqual(again, kept, "painted again into a region of the new atlas");
});

// The widgets' shared rules: texts, deltas, units, live lap timing, corner
// metrics and section deltas, as tables of worked cases.
import { test } from "node:test";
import assert from "node:assert/strict";
import type { TrackSection } from "../../sdk/src/types";
import { brakingFrom, cornerMetrics, type LapPoint } from "../../widgets/shared/corners";
import { CAR_IN_PIT_STALL, LiveLaps } from "../../widgets/shared/laps";
import {
  countedNames,
  LiveSections,
  recordedDeltas,
  sectionDelta,
  type FinishedLap,
} from "../../widgets/shared/sections";
import { gearText, lapTimeText, referenceName, tilv, withAlpha } from "../../widgets/shared/tilv";
import {
  deltaColor,
  deltaLost,
  deltaText,
  kmh,
  speedAxisTop,
  speedUnits,
  trackLength,
} from "../../widgets/shared/units";

test("texts: lap times, gears, deltas and the comparison lap's name", () => {
  const laps: [number, number | undefined, string][] = [
    [83.456, undefined, "1:23.46"],
    [59.999, 2, "1:00.00"],
    [-1, 2, "-:--.--"],
    [NaN, 3, "-:--.---"],
    [0, 3, "0:00.000"],
    [9.5, 1, "0:09.5"],
    [600, 2, "10:00.00"],
  ];
  for (const [s, dec, want] of laps) assert.equal(lapTimeText(s, dec), want, `${s}`);
  assert.deepEqual([NaN, -1, 0, 3.4, 5.6].map(gearText), ["-", "R", "N", "3", "6"]);
  const deltas: [number | null, string, number][] = [
    [0, "+0.00", tilv.lost],
    [-0.004, "\u22120.00", tilv.gained],
    [1.2, "+1.20", tilv.lost],
    [null, "-.--", tilv.inkMuted],
    [NaN, "-.--", tilv.inkMuted],
  ];
  for (const [d, text, color] of deltas) {
    assert.equal(deltaText(d), text);
    assert.equal(deltaColor(d), color);
  }
  assert.equal(deltaText(12.345, 3), "+12.345");
  assert.equal(deltaText(undefined, 2, ""), "");
  assert.equal(deltaLost(0), true);
  assert.equal(referenceName({ id: "a", label: "", lapTime: 1, source: "ownLap" }), "Your lap");
  assert.equal(referenceName({ id: "a", label: "", lapTime: 1, source: "tilvDatapack" }), "Coach");
  assert.equal(referenceName(null), "Coach");
  assert.equal(withAlpha(tilv.lost, 0.22), 0xe0483e38);
});

test("units, the speed axis and the track length", () => {
  assert.equal(speedUnits({ settings: { speedUnits: "mph" } }).label, "mph");
  assert.equal(speedUnits({ settings: {} }).factor, 3.6);
  const lapWithTop = (topKmh: number) => ({
    lap: () => ({}),
    sample: (d: number) => ({ speed: kmh(100 + (topKmh - 100) * Math.sin(Math.PI * d)) }),
  });
  const cases: [number, number, number][] = [
    [320, 290, 350],
    [330, 300, 350],
    [200, 290, 290],
    [290, 290, 350],
  ];
  for (const [top, min, want] of cases)
    assert.ok(Math.abs(speedAxisTop(lapWithTop(top), kmh(min)) - kmh(want)) < 1e-9, `${top} over ${min}`);
  assert.equal(speedAxisTop({ lap: () => null, sample: () => null }, kmh(300)), kmh(300));
  assert.equal(trackLength({ current: () => null }), 4000);
  assert.equal(trackLength({ current: () => ({ trackLength: 0 }) }), 4000);
  assert.equal(trackLength({ current: () => ({ trackLength: 5891 }) }), 5891);
});

test("live lap timing: out laps from the stall, in laps, and laps timed from the line", () => {
  const laps = new LiveLaps();
  const stall = CAR_IN_PIT_STALL;
  // [lapTime, carState] → [timed, newLap, inLap]
  const frames: [number, number, [boolean, boolean, boolean], string][] = [
    [NaN, stall, [false, false, false], "no lap time yet"],
    [0.1, stall, [false, true, false], "a lap started in the stall is an out lap"],
    [5, 0, [false, false, false], "still untimed after leaving the stall"],
    [90, 0, [false, false, false], ""],
    [0.05, 0, [true, true, false], "the next lap started on track is timed"],
    [50, 0, [true, false, false], ""],
    [0.02, stall, [false, true, true], "newly in the stall at a new lap: the lap that ended was an in lap"],
    [0.04, stall, [false, false, false], "staying in the stall is no second in lap"],
    [1, 0, [false, false, false], ""],
  ];
  for (const [lt, cs, want, why] of frames) {
    const r = laps.step(lt, cs);
    assert.deepEqual([r.timed, r.newLap, r.inLap], want, why || `${lt}`);
  }
});

const straight = (start: number, end: number): TrackSection => ({ type: "straight", name: "x", start, end });
const corner = (start: number, end: number): TrackSection => ({ type: "corner", name: "y", start, end });

test("corner metrics: slowest point, gear and where braking began", () => {
  // A lap sampled by metre: speed falls to 20 at 0.15 then rises; brake as given.
  const lap =
    (brakeFrom: number, brakeTo: number, minAt = 0.15) =>
    (d: number): LapPoint | null => ({
      speed: 20 + Math.abs(d - minAt) * 400,
      brake: d >= brakeFrom && d < brakeTo ? 0.8 : 0,
      gear: d < minAt ? 3 : 4,
    });
  const step = 0.01;
  const cases: [string, (d: number) => LapPoint | null, number, number | null][] = [
    ["braking inside the corner", lap(0.12, 0.14), -1, 0.12],
    ["still braking from the straight before", lap(0.05, 0.13), 0, 0.05],
    ["braking that ended just before the corner", lap(0.04, 0.08), 0, 0.04],
    ["braking from before the line on a wrapping straight", lap(-0.03, 0.11), -0.2, -0.03],
    ["braking looked for no further back than the straight", lap(-0.03, 0.11), 0.02, 0.03],
    ["no braking at all", lap(2, 2), -1, null],
  ];
  for (const [why, at, before, brake] of cases) {
    const m = cornerMetrics(at, 0.1, 0.2, before, step);
    assert.ok(Math.abs(m.slowest! - 0.15) < 1e-9, why);
    assert.ok(Math.abs(m.minSpeed - 20) < 1e-9, why);
    assert.equal(m.gear, 4, why);
    if (brake === null) assert.equal(m.brake, null, why);
    else assert.ok(m.brake !== null && Math.abs(m.brake - brake) < 1e-9, `${why}: ${m.brake}`);
  }
  const flat = cornerMetrics(() => ({ speed: 30, brake: 0, gear: 2 }), 0.1, 0.2, 0, step);
  assert.equal(flat.slowest, 0.1, "equal speeds keep the earlier point");
  const none = cornerMetrics(() => null, 0.1, 0.2, 0, step);
  assert.deepEqual([none.slowest, none.brake, Number.isNaN(none.minSpeed)], [null, null, true]);
});

test("braking is looked for into the straight before a corner, over the line where it wraps, never into another corner", () => {
  const sections = [corner(0, 0.1), straight(0.1, 0.4), corner(0.4, 0.5), corner(0.5, 0.6), straight(0.6, 1)];
  assert.deepEqual(
    sections.map((_, i) => brakingFrom(sections, i)),
    [0.6 - 1, 0.1, 0.1, 0.5, 0.6],
  );
  assert.deepEqual(brakingFrom([corner(0, 1)], 0), 0);
  assert.deepEqual(countedNames(sections), ["T1", "S1", "T2", "T3", "S2"]);
});

/** A comparison lap of 100 s driven at an even pace. */
const cmpAt = (d: number) => 100 * d;

test("section deltas from a recorded lap, and none for a lap not timed from the line", () => {
  const sections = [straight(0, 0.5), corner(0.5, 1)];
  assert.equal(sectionDelta(sections[1], 50, 101, cmpAt), 1);
  assert.equal(sectionDelta(sections[1], null, 101, cmpAt), null);
  assert.equal(
    sectionDelta(sections[1], 50, 101, () => null),
    null,
  );
  const timed = { isTimedFromLine: true, timeAt: (d: number) => (d <= 0.5 ? 49 * 2 * d : 49 + 53 * 2 * (d - 0.5)) };
  const deltas = recordedDeltas(timed, sections, cmpAt)!;
  assert.ok(Math.abs(deltas[0]! + 1) < 1e-9 && Math.abs(deltas[1]! - 3) < 1e-9, String(deltas));
  const inLap = { isTimedFromLine: true, timeAt: (d: number) => (d <= 0.6 ? 100 * d : null) };
  assert.deepEqual(
    recordedDeltas(inLap, sections, cmpAt)!.map((d) => (d === null ? null : Math.round(d * 1e6) / 1e6)),
    [0, null],
  );
  assert.equal(recordedDeltas({ isTimedFromLine: false, timeAt: () => 0 }, sections, cmpAt), null);
});

/** Drives a car at 101 s a lap from session time t0 (lap time `from` then) for the given seconds, 10 frames a second. */
function drive(ls: LiveSections, t0: number, seconds: number, from = 0, lapSeconds = 101): void {
  for (let k = 0; k <= seconds * 10; k++) {
    const t = t0 + k / 10;
    const lt = (from + t - t0) % lapSeconds;
    ls.step(t, lt, lt / lapSeconds, 0);
  }
}

test("live section deltas: each set as the car leaves its section, the last at the line, the current one partial", () => {
  const sections = [straight(0, 0.25), corner(0.25, 0.5), straight(0.5, 0.75), corner(0.75, 1)];
  const ls = new LiveSections(cmpAt);
  ls.setSections(sections);
  drive(ls, 1000, 60);
  drive(ls, 2000, 60);
  assert.equal(ls.tracking, true);
  assert.equal(ls.next, 2);
  assert.deepEqual(
    ls.deltas.map((d) => (d === null ? null : Math.round(d * 1e6) / 1e6)),
    [0.25, 0.25, null, null],
  );
  const partial = ls.partial(55.55, 0.55);
  assert.ok(partial !== null && Math.abs(partial - (55.55 - 50.5 - 5)) < 1e-9, `${partial}`);
  let done: FinishedLap | null = null;
  for (let k = 1; k <= 420; k++) {
    const lt = (60 + k / 10) % 101;
    ls.step(2060 + k / 10, lt, lt / 101, 0);
    done ??= ls.finished;
  }
  assert.ok(done && Math.abs(done.length - 101) < 1e-6, `${done?.length}`);
  assert.equal(done.inLap, false);
  assert.deepEqual(
    done.deltas.map((d) => (d === null ? null : Math.round(d * 1e6) / 1e6)),
    [0.25, 0.25, 0.25, 0.25],
    "the last leaves at the lap's length",
  );
  ls.step(3000, 0, 0, 0);
  assert.deepEqual(ls.deltas, [null, null, null, null]);
  ls.step(3000.1, 0.1, 0.1 / 101, 0);
  assert.deepEqual(ls.deltas, [null, null, null, null]);
  assert.equal(ls.tracking, true);
});

test("live section deltas of a lap first seen part-way round: none for the section it was seen in, the rest as driven", () => {
  const sections = [straight(0, 0.25), corner(0.25, 0.5), straight(0.5, 0.75), corner(0.75, 1)];
  const ls = new LiveSections(cmpAt);
  ls.setSections(sections);
  drive(ls, 500, 62, 30);
  assert.equal(ls.tracking, true, "its lap time runs from the line");
  assert.equal(ls.next, 3);
  assert.deepEqual(
    ls.deltas.map((d) => (d === null ? null : Math.round(d * 1e6) / 1e6)),
    [null, null, 0.25, null],
  );
});

test("live section deltas: an in lap leaves its remaining sections blank; a track without sections still finishes laps", () => {
  const sections = [straight(0, 0.5), corner(0.5, 1)];
  const ls = new LiveSections(cmpAt);
  ls.setSections(sections);
  drive(ls, 0, 101.5);
  assert.equal(ls.tracking, true);
  drive(ls, 101.5, 60);
  ls.step(161.6, 0.01, 0.6, CAR_IN_PIT_STALL);
  assert.equal(ls.finished?.inLap, true);
  assert.deepEqual(
    ls.finished?.deltas.map((d) => (d === null ? null : Math.round(d * 1e6) / 1e6)),
    [0.5, null],
  );
  assert.equal(ls.tracking, false, "the lap after it starts in the stall");

  const bare = new LiveSections(cmpAt);
  bare.setSections([]);
  drive(bare, 0, 101.5);
  drive(bare, 101.5, 101.5);
  assert.deepEqual(bare.finished?.deltas ?? "not finished at that frame", "not finished at that frame");
  let finished = 0;
  for (let k = 0; k < 2100; k++) {
    bare.step(300 + k / 10, (k / 10) % 101, ((k / 10) % 101) / 101, 0);
    if (bare.finished) {
      finished++;
      assert.deepEqual(bare.finished.deltas, []);
    }
  }
  assert.equal(finished, 3);
});

import { test } from "node:test";
import assert from "node:assert/strict";
import {
  MockBackend,
  PAUSE_AFTER,
  Recording,
  mockOptionsFrom,
  mockReference,
  mockTrackLayout,
  modelValues,
  phaseAt,
  stepSpeed,
  type MockOptions,
} from "../../sdk/src/mock";
import { kivoOn } from "../../sdk/src/kivo";
import { LAP_INCOMPLETE, LAP_IN_LAP, LAP_OUT_LAP } from "../../sdk/src/types";
import { FakeTimers, captureConsole } from "./fakes";

const opts = (o: Partial<MockOptions> = {}): MockOptions => ({
  reference: "",
  track: "",
  pit: false,
  inlap: false,
  replay: false,
  replayFrom: 100,
  signedOut: false,
  paused: false,
  ...o,
});
const near = (a: number, b: number, eps = 1e-9) => assert.ok(Math.abs(a - b) < eps, `${a} is not ${b}`);

test("query keys select the mock's options", () => {
  assert.deepEqual(
    mockOptionsFrom(new URLSearchParams("reference=own&track=path&pit=1&inlap=1&replay=1&paused=1")),
    opts({ reference: "own", track: "path", pit: true, inlap: true, replay: true, paused: true }),
  );
  assert.deepEqual(
    mockOptionsFrom(new URLSearchParams("reference=1&track=1")),
    opts({ reference: "datapack", track: "sections" }),
  );
});

test("the driving model eases phases in over 0.25 s and steps speed within 15 and 85 m/s", () => {
  assert.deepEqual(phaseAt(3), { throttle: 1, brake: 0, steer: 0 });
  const mid = phaseAt(6.125);
  near(mid.throttle, 0.5);
  near(mid.brake, 0.475);
  assert.deepEqual(phaseAt(46.5), phaseAt(6.5), "every lap the same");
  near(phaseAt(0.125).steer, 0, 1e-12);
  near(stepSpeed(30, { throttle: 1, brake: 0, steer: 0 }), 30 + 7.5 / 60);
  assert.equal(stepSpeed(15, { throttle: 0, brake: 1, steer: 0 }), 15);
  assert.equal(stepSpeed(85, { throttle: 1, brake: 0, steer: 0 }), 85);
  const v = modelValues(81, { throttle: 0.5, brake: 0.95, steer: 0.2 }, 30, { pit: true, inlap: true });
  assert.equal(v.gear, 3);
  near(v.longAccel, 4.5 - 26.6 - 1.5);
  near(v.rpm, 4000 + (2 / 14) * 4000);
  near(v.lapDistance, 1 / 40);
  near(v.lapDistanceAbs, 100);
  assert.equal(v.lap, 3);
  assert.equal(v.absActive, 1);
  assert.equal(v.pitLimiter, 1);
  const L = 2.6 * 9.80665;
  near(v.latAccel, L * Math.tanh((900 * 0.2) / 32.4 / L));
  assert.equal(
    modelValues(40.01, phaseAt(40), 30, { pit: false, inlap: true }).carState,
    2,
    "in its stall at the start of an odd lap",
  );
  assert.equal(modelValues(80.01, phaseAt(80), 30, { pit: false, inlap: true }).carState, 0);
});

test("the recording: history from 60 s, laps with their flags", () => {
  const rec = new Recording({ pit: false, inlap: false });
  const h = rec.samples(["speed", "nope"], 0, 61);
  assert.equal(h.times.length, 61);
  assert.equal(h.times[0], 60);
  assert.ok(Number.isNaN(h.values.nope[0]));
  assert.deepEqual(h.channels, [
    { name: "speed", type: "f32" },
    { name: "nope", type: "f32" },
  ]);
  const lap = rec.lap(["lapDistance"], 130);
  assert.deepEqual(lap.lap, { start: 120, end: 160, flags: 0 });
  assert.equal(lap.times.length, 2400);
  assert.equal(lap.times[lap.times.length - 1], 160 - 1 / 60);
  assert.deepEqual(rec.lap(["lapDistance"], 70).lap, { start: 60, end: 80, flags: LAP_INCOMPLETE });
  assert.equal(rec.lap(["lapDistance"], 59).lap, null);
  const inlaps = new Recording({ pit: false, inlap: true });
  assert.equal(inlaps.lap([], 130).lap!.flags, LAP_OUT_LAP);
  assert.equal(inlaps.lap([], 170).lap!.flags, LAP_IN_LAP);
  assert.equal(inlaps.lap([], 70).lap!.flags, LAP_INCOMPLETE | LAP_OUT_LAP, "floor(60 / 40) is odd");
  near(rec.valuesAt(100).speed, rec.valuesAt(140).speed);
});

test("live frames at 60 Hz carry NaN for names the model does not make", () => {
  const timers = new FakeTimers();
  const b = new MockBackend(opts(), timers, () => 0.5);
  const frames: { sequence: number; sessionTime: number; values: number[] }[] = [];
  let ready = 0;
  b.events.on("ready", () => ready++);
  b.events.on("frame", (f) => frames.push({ sequence: f.sequence, sessionTime: f.sessionTime, values: [...f.values] }));
  void b.subscribe(["speed", "nope"], 0);
  timers.advance(0);
  assert.equal(ready, 1);
  timers.advance(1000);
  assert.ok(frames.length >= 59 && frames.length <= 60);
  assert.ok(frames.every((f) => Number.isFinite(f.values[0]) && Number.isNaN(f.values[1])));
  near(frames[1].sessionTime - frames[0].sessionTime, 1 / 60);
  assert.equal(frames[1].sequence, frames[0].sequence + 1);
  assert.deepEqual(b.timeline, { mode: "live", sessionNum: 0, seekable: false });
  assert.equal(b.session!.trackLength, 4000);
});

test("a paused mock stops its frames after its drive and says so once", () => {
  const timers = new FakeTimers();
  const kivo = kivoOn(new MockBackend(opts({ paused: true }), timers, () => 0.5));
  const told: boolean[] = [];
  kivo.timeline.on("simPaused", (p) => told.push(p));
  let last = 0;
  kivo.backend.events.on("frame", (f) => (last = f.sessionTime));
  void kivo.backend.subscribe(["speed"], 0);
  timers.advance(1000);
  assert.equal(kivo.timeline.simPaused, false);
  timers.advance(PAUSE_AFTER * 1000 + 1000);
  near(last, PAUSE_AFTER, 1 / 60 + 1e-9);
  assert.equal(kivo.timeline.simPaused, true);
  assert.deepEqual(told, [true]);
});

test("the replay follows its script and can be moved; live it cannot", async () => {
  const timers = new FakeTimers();
  const live = new MockBackend(opts(), timers);
  await assert.rejects(live.seekReplay(0, 10), /the sim isn't showing that session's replay/);
  const b = new MockBackend(opts({ replay: true }), timers);
  assert.deepEqual(b.timeline, { mode: "replay", sessionNum: 0, seekable: true });
  const at = (s: number) => {
    timers.advance(s * 1000);
    return b.replayPosition;
  };
  near(at(6), 106, 1e-6);
  near(at(2), 106, 1e-6);
  near(at(3), 100, 1e-6);
  near(at(1.5), 100, 1e-6);
  near(at(4), 104, 1e-6);
  near(at(1 / 60), 104 - 25 + 1 / 60, 1e-6);
  await assert.rejects(b.seekReplay(1, 10), /the sim isn't showing that session's replay/);
  const lines = await captureConsole(["info"], () => b.seekReplay(0, 130.25));
  assert.deepEqual(lines, ["[mock] replay moved to 130.250 s, lap distance 0.2562"]);
  near(at(1), 131.25, 1e-6);
  const frames: number[][] = [];
  void b.subscribe(["speed"], 0);
  await b.seekReplay(0, 10);
  b.events.on("frame", (f) => frames.push([...f.values]));
  at(0.1);
  assert.ok(frames.length > 0 && frames.every((v) => Number.isNaN(v[0])), "nothing recorded before 60 s");
  let answered = false;
  const hist = b.history(["speed"], 0, 61).then((h) => ((answered = true), h));
  timers.advance(14);
  await Promise.resolve();
  assert.equal(answered, false, "history is answered after 15 ms");
  timers.advance(1);
  assert.equal((await hist).times.length, 61);
  assert.deepEqual((await b.lap(["speed"], 130)).lap, { start: 120, end: 160, flags: 0 }, "a lap is answered at once");
  assert.deepEqual(await b.constants(["rpmRedline", "forwardGears", "x"]), {
    rpmRedline: 8200,
    forwardGears: 6,
    x: null,
  });
});

test("the comparison lap and track layout the mock offers read through the page library", () => {
  const timers = new FakeTimers();
  const kivo = kivoOn(new MockBackend(opts({ reference: "own", track: "sections" }), timers));
  assert.deepEqual(kivo.reference.current(), {
    id: "own-mock-reference",
    label: "Your lap · 0:39.750",
    lapTime: 39.75 + 0.12 * Math.sin(6 * Math.PI),
    source: "ownLap",
  });
  const t = kivo.reference.timeAt(1)!;
  near(t, 39.75, 1e-3);
  near(kivo.reference.timeAt(0.5)!, 0.5 * 39.75 + 0.12 * Math.sin(3 * Math.PI), 1e-4);
  assert.ok(kivo.reference.sample(0.16)!.brake > 0.5, "braking into T1");
  assert.equal(mockReference(false).info.source, "tilvDatapack");
  const layout = kivo.track.layout()!;
  assert.equal(layout.spline.points.length, 240);
  assert.deepEqual(
    layout.sections.map((s) => s.name),
    ["", "T1", "", "T2", "", "T3", ""],
  );
  assert.equal(kivo.track.sectionAt(0.2)!.name, "T1");
  const xs = layout.spline.points.flat();
  assert.equal(Math.min(...xs), 0);
  assert.equal(Math.max(...xs), 1);
  const first = layout.spline.points[0];
  const last = layout.spline.points[239];
  assert.ok(Math.hypot(first[0] - last[0], first[1] - last[1]) < 0.05, "the loop closes");
  assert.equal(mockTrackLayout(false).sections.length, 0);
});

import { test } from "node:test";
import assert from "node:assert/strict";
import { History, RecordedLap, TimelineInfo } from "../../sdk/src/history";
import { Cursor, ForwardSamples, along } from "../../sdk/src/lapdistance";
import { LAP_INCOMPLETE, LAP_IN_LAP, LAP_OUT_LAP } from "../../sdk/src/types";
import { ScriptedBackend, captureConsole, historyData, settle } from "./fakes";

const near = (a: number | null, b: number) => assert.ok(a !== null && Math.abs(a - b) < 1e-6, `${a} is not ${b}`);
const range = (a: number, b: number, step = 1) =>
  Array.from({ length: Math.round((b - a) / step) + 1 }, (_, i) => a + i * step);

test("Cursor.find walks from its last answer and falls back to a binary search", () => {
  const xs = Float64Array.from(range(0, 999));
  const c = new Cursor(xs);
  const cases: [number, number][] = [
    [-1, -1],
    [0, 0],
    [3.5, 3],
    [5, 5],
    [900.2, 900],
    [899, 899],
    [2000, 999],
    [10, 10],
    [9.99, 9],
  ];
  for (const [x, want] of cases) assert.equal(c.find(x), want, `find(${x})`);
  assert.equal(new Cursor([]).find(3), -1);
  assert.equal(along([0, 1, 2], [10, 20, 40], new Cursor([0, 1, 2]), 1.5), 30);
  assert.equal(along([0, 1, 2], [10, 20, 40], new Cursor([0, 1, 2]), -4), 10);
  assert.equal(along([0, 1, 2], [10, 20, 40], new Cursor([0, 1, 2]), 9), 40);
});

test("between reads a distance where the lap first got past it going forwards", () => {
  const d = [0.28, 0.3, 0.32, 0.31, 0.3, 0.315, 0.33];
  const f = ForwardSamples.pick(d);
  assert.deepEqual([...f.index], [0, 1, 2, 6]);
  assert.deepEqual(
    f.between(0.325),
    { i0: 5, i1: 6, k: (0.325 - 0.315) / (0.33 - 0.315) },
    "from the point the car came back to",
  );
  assert.deepEqual(f.between(0.31), { i0: 1, i1: 2, k: (0.31 - 0.3) / (0.32 - 0.3) });
  assert.deepEqual(f.between(0.29), { i0: 0, i1: 1, k: (0.29 - 0.28) / (0.3 - 0.28) });
  assert.deepEqual(f.between(0.32), { i0: 2, i1: 2, k: 0 });
  assert.deepEqual(f.between(0.33), { i0: 6, i1: 6, k: 0 });
  assert.equal(f.between(0.2), null);
  assert.equal(f.between(NaN), null);
});

function lap(flags: number, dist: number[], lapTime: number[], start = 100, end = 140) {
  const times = dist.map((_, i) => start + i);
  return new RecordedLap(start, end, flags, {
    times: Float64Array.from(times),
    values: {
      lapDistance: Float32Array.from(dist),
      lapTime: Float32Array.from(lapTime),
      gear: Float32Array.from(dist.map((_, i) => i + 1)),
    },
  });
}

test("RecordedLap.timeAt inside, before and after its samples, by the kind of lap", () => {
  const d = [0.1, 0.5, 0.9];
  const t = [4, 20, 36];
  const full = lap(0, d, t);
  assert.equal(full.timeAt(0.5), 20);
  near(full.timeAt(0.3), 12);
  assert.equal(full.timeAt(0), 0);
  near(full.timeAt(0.05), 2);
  assert.equal(full.timeAt(1), 40);
  assert.equal(full.timeAt(0.95), 36 + ((40 - 36) * (0.95 - Math.fround(0.9))) / (1 - Math.fround(0.9)));
  assert.equal(full.timeAt(NaN), null);
  assert.equal(lap(LAP_IN_LAP, d, t).timeAt(0.95), null);
  assert.equal(lap(LAP_IN_LAP, d, t).timeAt(0), 0);
  assert.equal(lap(LAP_OUT_LAP, d, t).timeAt(0), null);
  assert.equal(lap(LAP_INCOMPLETE, d, t).timeAt(1), null);
  assert.equal(lap(LAP_OUT_LAP, d, t).isTimedFromLine, false);
  assert.equal(lap(LAP_IN_LAP, d, t).isTimedFromLine, true);
  const noTime = new RecordedLap(0, 1, 0, { times: new Float64Array(1), values: {} });
  assert.equal(noTime.timeAt(0.5), null);
});

test("RecordedLap.valueAt blends and nearestAt does not", () => {
  const l = lap(0, [0.1, 0.5, 0.9], [4, 20, 36]);
  near(l.valueAt("gear", 0.3), 1.5);
  assert.equal(l.nearestAt("gear", 0.32), 2);
  assert.equal(l.nearestAt("gear", 0.2), 1);
  assert.equal(l.nearestAt("gear", (Math.fround(0.1) + Math.fround(0.5)) / 2), 2, "k = 0.5 takes the later sample");
  assert.ok(Number.isNaN(l.valueAt("gear", 0.95)));
  assert.ok(Number.isNaN(l.valueAt("nope", 0.3)));
});

test("a history window asks once with its margins, serves views, and forgets on its session's recording", async () => {
  const b = new ScriptedBackend();
  const w = new History(b).window(["speed"]);
  let loads = 0;
  w.on("load", () => loads++);
  assert.equal(w.get(100, 110), null);
  const [req] = b.take("history");
  assert.deepEqual(req.args, [["speed"], 70, 115]);
  assert.equal(w.get(101, 111), null);
  assert.equal(b.take("history").length, 0);
  const times = range(70, 115, 0.5);
  req.resolve(historyData(times, { speed: times.map((t) => t * 2) }));
  await settle();
  assert.equal(loads, 1);
  const s = w.get(101, 111)!;
  assert.equal(s.times[0], 101);
  assert.equal(s.times[s.times.length - 1], 111);
  assert.equal(s.values.speed[0], 202);
  assert.equal(
    s.times.buffer,
    (w as unknown as { kept: { samples: { times: Float64Array } } }).kept.samples.times.buffer,
    "a view, not a copy",
  );

  b.events.emit("recording", 4);
  assert.ok(w.get(101, 111), "another session's recording changes nothing");
  b.events.emit("recording", 0);
  assert.equal(loads, 2);
  assert.equal(w.get(101, 111), null);
  const [again] = b.take("history");
  b.events.emit("ready", undefined);
  again.resolve(historyData([100], { speed: [1] }));
  await settle();
  assert.equal(loads, 2, "an answer of an older generation is dropped");
  assert.equal(w.get(101, 111), null);
  const lines = await captureConsole(["warn"], async () => {
    b.take("history")[0].reject(new Error("disconnected"));
    await settle();
  });
  assert.deepEqual(lines, ["[kivo] history failed: disconnected"]);
});

test("while a request is in flight, a range within its margins asks nothing more; one beyond them asks again", () => {
  const b = new ScriptedBackend();
  const w = new History(b).window(["speed"]);
  w.get(100, 110);
  assert.deepEqual(b.take("history")[0].args, [["speed"], 70, 115]);
  const cases: [number, number, number][] = [
    [101, 111, 0],
    [60, 70, 0],
    [40, 50, 0],
    [110, 120, 0],
    [30, 39, 1],
    [150, 160, 1],
  ];
  for (const [from, to, asks] of cases) {
    w.get(from, to);
    const sent = b.take("history");
    assert.equal(sent.length, asks, `get(${from}, ${to})`);
    if (asks) assert.deepEqual(sent[0].args, [["speed"], from - 30, to + 5]);
  }
});

test("a history window keeps the range the server read, so a request cut short asks again", async () => {
  const b = new ScriptedBackend();
  const w = new History(b).window(["speed"]);
  assert.equal(w.get(100, 1000), null);
  const [req] = b.take("history");
  assert.deepEqual(req.args, [["speed"], 70, 1005]);
  const times = range(405, 1005, 5);
  req.resolve({ ...historyData(times, { speed: times }), from: 405, to: 1005 }); // cut to the last 600 s
  await settle();
  assert.deepEqual([...w.get(500, 1000)!.times], range(500, 1000, 5), "what was sent is served");
  assert.equal(w.get(100, 1000), null, "what was cut off is not");
  assert.deepEqual(
    b.take("history").map((c) => c.args),
    [[["speed"], 70, 1005]],
  );
  assert.equal(w.get(300, 400), null);
  assert.equal(b.take("history").length, 0, "within the margins of the request in flight");
});

test("a history reply without a column of the right length reads as NaN", async () => {
  const b = new ScriptedBackend();
  const read = new History(b).read(["speed", "gear"], 0, 1);
  b.take("history")[0].resolve(historyData([0, 1], { speed: [1, 2], gear: [3] }));
  const s = await read;
  assert.deepEqual([...s.values.speed], [1, 2]);
  assert.ok([...s.values.gear].every(Number.isNaN));
});

function lapReply(start: number, end: number, flags = 0) {
  return historyData([start, (start + end) / 2], { lapDistance: [0, 0.5] }, { start, end, flags });
}

test("recorded laps: kept laps are found without asking, the end belongs to the next lap unless asked there", async () => {
  const b = new ScriptedBackend();
  let now = 0;
  const laps = new History(b, () => now).laps(["lapDistance"]);
  let loads = 0;
  laps.on("load", () => loads++);
  assert.equal(laps.at(130), null);
  assert.equal(laps.at(131), null, "one request in flight");
  const [first] = b.take("lap");
  assert.deepEqual(first.args, [["lapDistance"], 130]);
  first.resolve(lapReply(120, 160));
  await settle();
  assert.equal(loads, 1);
  const l = laps.at(140)!;
  assert.equal(l.start, 120);
  assert.equal(laps.kept(160), null);
  assert.equal(laps.at(160), null);
  b.take("lap")[0].resolve(lapReply(160, 200));
  await settle();
  assert.equal(laps.at(160)!.start, 160);

  assert.equal(laps.at(250), null);
  b.take("lap")[0].resolve(lapReply(220, 250));
  await settle();
  assert.equal(laps.at(250)!.end, 250, "asked for at its end: a stint's last lap");
  assert.equal(laps.at(130), l, "the same object for the same lap");

  assert.equal(laps.at(10), null);
  b.take("lap")[0].resolve(historyData([], {}, null));
  await settle();
  assert.equal(laps.at(10), null);
  assert.equal(b.take("lap").length, 0);
  now = 1.9;
  laps.at(10);
  assert.equal(b.take("lap").length, 0);
  now = 2;
  laps.at(10);
  assert.equal(b.take("lap").length, 1, "asks again 2 s after a miss");
});

test("recorded laps keep at most four and forget on a session change", async () => {
  const b = new ScriptedBackend();
  const laps = new History(b, () => 0).laps(["lapDistance"]);
  for (let i = 0; i < 5; i++) {
    laps.at(i * 40 + 1);
    b.take("lap")[0].resolve(lapReply(i * 40, i * 40 + 40));
    await settle();
  }
  assert.equal(laps.kept(1), null);
  assert.ok(laps.kept(41));
  b.events.emit("session", null);
  assert.equal(laps.kept(41), null);
  const lines = await captureConsole(["warn"], async () => {
    laps.at(41);
    b.take("lap")[0].reject(new Error("lap needs a time"));
    await settle();
  });
  assert.deepEqual(lines, ["[kivo] lap request failed: lap needs a time"]);
});

test("with previous, a lap is found only once its previous lap is known", async () => {
  const b = new ScriptedBackend();
  const laps = new History(b, () => 0).laps(["lapDistance"], { previous: true });
  laps.at(130);
  b.take("lap")[0].resolve(lapReply(120, 160));
  await settle();
  assert.equal(laps.kept(130), null);
  const [prev] = b.take("lap");
  assert.deepEqual(prev.args, [["lapDistance"], 119.999]);
  prev.resolve(lapReply(80, 120));
  await settle();
  const l = laps.kept(130)!;
  assert.equal(laps.previous(l)!.start, 80);
  laps.at(170);
  b.take("lap")[0].resolve(lapReply(160, 200));
  await settle();
  assert.equal(b.take("lap").length, 0, "a kept lap ending at its start is taken");
  assert.equal(laps.previous(laps.kept(170)!), l);
});

test("timeline: seek only in a seekable replay", async () => {
  const b = new ScriptedBackend();
  const t = new TimelineInfo(b);
  await assert.rejects(t.seek(10), /the replay can't be moved/);
  assert.equal(b.calls.length, 0);
  b.state.setTimeline({ mode: "replay", sessionNum: 2, seekable: true });
  assert.equal(t.replaying && t.seekable, true);
  void t.seek(12.5);
  assert.deepEqual(b.take("seekReplay")[0].args, [2, 12.5]);
});

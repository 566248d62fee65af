import { test } from "node:test";
import assert from "node:assert/strict";
import {
  decodeTelemetry,
  encodeTelemetry,
  type ChannelToEncode,
  type TelemetryChannel,
} from "../../sdk/src/laptelemetry";
import { Reference } from "../../sdk/src/reference";
import { Track } from "../../sdk/src/track";
import type { ReferenceData, TrackLayout } from "../../sdk/src/types";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { GOLDEN, ScriptedBackend, captureConsole } from "./fakes";

const near = (a: number | null, b: number, eps = 1e-6) =>
  assert.ok(a !== null && Math.abs(a - b) < eps, `${a} is not ${b}`);

function header(blob: Uint8Array, channel: number): DataView {
  return new DataView(blob.buffer, blob.byteOffset + 7 + 70 * channel, 70);
}

test("decodeTelemetry refuses what lies outside the blob or has an unknown type", () => {
  const one = encodeTelemetry([
    { name: "speed", values: [1, 2] },
    { name: "gear", values: [3] },
  ]);
  assert.deepEqual(decodeTelemetry(one.subarray(0, 6)), { error: "telemetry too short for its header" });
  const chained = one.slice();
  header(chained, 0).setUint32(0, chained.length - 69);
  assert.deepEqual(decodeTelemetry(chained), { error: "channel 1's header is outside the telemetry" });
  const long = one.slice();
  header(long, 1).setUint32(8, 3);
  assert.deepEqual(decodeTelemetry(long), { error: "channel gear's samples are outside the telemetry" });
  const odd = one.slice();
  header(odd, 0).setUint16(14, 2);
  assert.deepEqual(decodeTelemetry(odd), { error: "channel speed has an unknown data type 7 (2 bytes)" });
  const scaled = one.slice();
  header(scaled, 0).setUint16(20, 100);
  header(scaled, 0).setUint16(22, 0);
  const r = decodeTelemetry(scaled);
  assert.ok("channels" in r);
  assert.deepEqual([...r.channels.get("speed")!.values], [100, 200]);
  const offset = new Uint8Array(one.length + 5);
  offset.set(one, 5);
  assert.ok("channels" in decodeTelemetry(offset, 5));
});

test("encodeTelemetry round-trips through decodeTelemetry and cuts long names", () => {
  const long = "x".repeat(40);
  const r = decodeTelemetry(
    encodeTelemetry([
      { name: long, unit: "unit-too-long-here", hz: 60, values: [0.5, -1] },
      { name: "empty", values: [] },
    ]),
  );
  assert.ok("channels" in r);
  const ch = r.channels.get("x".repeat(32))!;
  assert.equal(ch.unit, "unit-too-lon");
  assert.equal(ch.hz, 60);
  assert.deepEqual([...ch.values], [0.5, -1]);
  assert.deepEqual([...r.channels.get("empty")!.values], []);
});

function refData(channels: ChannelToEncode[], id = "r1"): ReferenceData {
  return { info: { id, label: "L", lapTime: 40, source: "ownLap" }, telemetry: encodeTelemetry(channels) };
}

/** A lap of n samples at 60 Hz from distance d0 by step, wrapping past 1. */
function lapChannels(dist: number[], extra: Record<string, number[]> = {}): ChannelToEncode[] {
  return [
    { name: "lapDistance", values: dist },
    { name: "time", values: dist.map((_, i) => i / 60) },
    ...Object.entries(extra).map(([name, values]) => ({ name, values })),
  ];
}

function referenceOn(data: ReferenceData | null): Reference {
  const b = new ScriptedBackend();
  b.state.reference = data;
  return new Reference(b);
}

test("a lap starting just before the line skips those samples and is timed from the crossing", () => {
  const dist = [0.995, 0.998, 0.001, ...Array.from({ length: 60 }, (_, i) => 0.004 + i * 0.0165), 0.9975, 0.0005];
  const r = referenceOn(refData(lapChannels(dist)));
  assert.ok(r.current());
  const crossing = 1 / 60 + (1 - Math.fround(0.998)) / (Math.fround(0.001) + 1 - Math.fround(0.998)) / 60;
  near(r.timeAt(0), 0);
  const t = (i: number) => i / 60;
  near(r.timeAt(Math.fround(0.004)), t(3) - crossing, 1e-5);
  const endCross = t(63) + (1 - Math.fround(0.9975)) / (Math.fround(0.0005) + 1 - Math.fround(0.9975)) / 60;
  near(r.timeAt(1), endCross - crossing, 1e-5);
  near(r.distanceAt(endCross - crossing), 1, 1e-5);
  assert.equal(r.distanceAt(-0.1), null);
  assert.equal(r.distanceAt(endCross - crossing + 0.01), null);
});

test("a lap ending at 0.99 is timed to a crossing carried on from its last two samples", () => {
  const dist = Array.from({ length: 100 }, (_, i) => i / 100);
  const r = referenceOn(refData(lapChannels(dist)));
  near(r.timeAt(1), 100 / 60, 1e-5);
  near(r.timeAt(1.5), r.timeAt(0.5)!, 1e-9);
  const sparse = referenceOn(
    refData([
      { name: "lapDistance", values: [0, 0.5, 0.99] },
      { name: "time", values: [0, 20, 39] },
    ]),
  );
  assert.equal(sparse.timeAt(0.5), null, "samples more than 1 s apart give no timing");
  assert.ok(sparse.sample(0.5));
});

test("sample wraps, scales pedals to 0..1 and never blends the gear", () => {
  const dist = [0, 0.25, 0.5, 0.75];
  const r = referenceOn(
    refData(
      lapChannels(dist, {
        throttle: [0, 50, 100, 100],
        brake: [100, 0, 0, 0],
        steeringAngle: [0, 1, 2, 3],
        speed: [10, 20, 30, 40],
        gear: [3, 4, 4, 5],
      }),
    ),
  );
  const s = r.sample(1.25)!;
  near(s.throttle, 0.5);
  near(s.speed, 20);
  assert.equal(r.sample(0.15)!.gear, 4, "k = 0.6 between gears 3 and 4");
  assert.equal(r.sample(0.05)!.gear, 3);
  assert.equal(r.sample(0.125)!.gear, 4, "k = 0.5 takes the later gear");
  assert.equal(r.sample(0.1249)!.gear, 3, "just before half way, the earlier one");
  const past = r.sample(0.875)!;
  near(past.speed, 25, 1e-4);
  near(past.brake, 0.5, 1e-4);
  assert.equal(r.sample(NaN), null);
  const noPedals = referenceOn(refData(lapChannels(dist, { throttle: [1, 2] })));
  assert.ok(Number.isNaN(noPedals.sample(0.3)!.throttle), "a column shorter than lapDistance is no look-up");
});

test("unusable comparison laps are dropped with a warning, and a change emits the new info", async () => {
  const lines = await captureConsole(["warn"], () => {
    assert.equal(
      referenceOn({
        info: { id: "a", label: "", lapTime: 1, source: "ownLap" },
        telemetry: new Uint8Array(3),
      }).current(),
      null,
    );
    assert.equal(referenceOn(refData([{ name: "speed", values: [1, 2] }])).current(), null);
    assert.equal(referenceOn(refData([{ name: "lapDistance", values: [0.9, 0.95] }])).lap(), null);
  });
  assert.deepEqual(lines, [
    "[kivo] ignoring a comparison lap that can't be read: telemetry too short for its header",
    "[kivo] ignoring a comparison lap without a lap distance",
    "[kivo] ignoring a comparison lap without a lap distance",
  ]);
  const b = new ScriptedBackend();
  const r = new Reference(b);
  const seen: (string | null)[] = [];
  r.on("change", (info) => seen.push(info?.id ?? null));
  b.state.setReference(refData(lapChannels([0, 0.5, 0.99]), "x"));
  b.state.setReference(refData(lapChannels([0, 0.5, 0.99]), "x"));
  b.state.setReference(null);
  assert.deepEqual(seen, ["x", null]);
  assert.equal(r.timeAt(0.5), null);
});

const square: TrackLayout = {
  trackId: 1,
  simId: 1,
  version: 1,
  updatedAt: 0,
  spline: {
    points: [
      [0, 0],
      [1, 0],
      [1, 1],
      [0, 1],
    ],
    lapDistance: [0, 0.25, 0.5, 0.75],
  },
  sections: [
    { type: "straight", name: "", start: 0, end: 0.2 },
    { type: "corner", name: "T1", start: 0.2, end: 0.3 },
    { type: "straight", name: "", start: 0.3, end: 1 },
  ],
};

test("track look-ups on a loop and on a point-to-point layout", () => {
  const b = new ScriptedBackend();
  b.state.trackLayout = square;
  const t = new Track(b);
  assert.deepEqual(t.pointAt(0.125), [0.5, 0]);
  assert.deepEqual(t.pointAt(1.125), [0.5, 0]);
  assert.deepEqual(t.pointAt(0.875), [0, 0.5], "past the last point a loop joins the first");
  assert.equal(t.sectionAt(0.25)!.name, "T1");
  assert.equal(t.sectionIndexAt(-0.9), 0);
  assert.equal(t.pointAt(NaN), null);
  const seen: unknown[] = [];
  t.on("change", (l) => seen.push(l));
  const p2p = {
    ...square,
    version: 2,
    pointToPoint: true,
    spline: {
      points: [
        [0, 0],
        [1, 0],
        [1, 1],
      ] as [number, number][],
      lapDistance: [0, 0.5, 1],
    },
  };
  b.state.setTrackLayout(p2p);
  assert.deepEqual(seen, [p2p]);
  assert.deepEqual(t.pointAt(1.2), [1, 1], "a point-to-point layout ends at the finish");
  assert.deepEqual(t.pointAt(-0.5), [0, 0]);
  assert.equal(t.sectionIndexAt(1.5), 2);
  b.state.setTrackLayout({ ...square, version: 3, sections: [] });
  assert.equal(t.sectionAt(0.25), null);
  assert.ok(t.pointAt(0.25));
  b.state.setTrackLayout(null);
  assert.equal(t.pointAt(0.5), null);
  assert.equal(t.sectionIndexAt(0.5), -1);
});

test("the telemetry core's golden laps: version 1 decodes to its formulas, packed versions are refused", () => {
  const blob = (name: string) => new Uint8Array(readFileSync(join(GOLDEN, "../kivotelemetry", name)));
  const r = decodeTelemetry(blob("lap-v1.bin"));
  assert.ok("channels" in r, JSON.stringify(r));
  const f = Math.fround;
  const want: Record<string, [string, (i: number) => number]> = {
    time: ["s", (i) => i / 10],
    speed: ["m/s", (i) => f(30 + 0.8 * i - 0.004 * i * i)],
    throttle: ["%", (i) => f(i < 60 ? 1 : i < 80 ? 0 : (i - 80) / 40) * 100],
    brake: ["%", (i) => f(i >= 60 && i < 80 ? (80 - i) / 20 : 0) * 100],
    rpm: ["rev/min", (i) => f(4000 + 37.5 * (i % 30))],
    gear: ["", (i) => 2 + Math.floor(i / 30)],
    lapDistance: ["%", (i) => f(i / 400)],
    lapDistanceAbs: ["", (i) => f(13.25 * i)],
    steeringAngle: ["rad", (i) => (i === 42 ? NaN : f(((i % 20) - 10) / 100))],
    latitude: ["deg", (i) => 50.437 + 0.0000123 * i],
    longitude: ["deg", (i) => 5.971 - 0.0000087 * i],
  };
  assert.deepEqual([...r.channels.keys()], Object.keys(want));
  for (const [name, [unit, value]] of Object.entries(want)) {
    const ch: TelemetryChannel = r.channels.get(name)!;
    assert.equal(ch.unit, unit, name);
    assert.equal(ch.values.length, 125, name);
    for (let i = 0; i < 125; i++) {
      const v = value(i);
      assert.ok(
        Number.isNaN(v) ? Number.isNaN(ch.values[i]) : Math.abs(ch.values[i] - v) <= 1e-9 * Math.max(1, Math.abs(v)),
        `${name}[${i}] = ${ch.values[i]}, not ${v}`,
      );
    }
  }
  const unpacked = decodeTelemetry(blob("lap-v3-unpacked.bin"));
  assert.ok("channels" in unpacked);
  const speeds = unpacked.channels.get("speed")!.values;
  assert.ok(
    speeds.every((v, i) => Math.abs(v - want.speed[1](i)) <= 0.0005 + 1e-6),
    "decimals come back rounded to their places",
  );
  assert.deepEqual(decodeTelemetry(blob("lap-v2.bin")), { error: "unknown telemetry version 2" });
  assert.deepEqual(decodeTelemetry(blob("lap-v3.bin")), { error: "unknown telemetry version 3" });
  assert.deepEqual(
    decodeTelemetry(blob("lap-v1.bin.gz")),
    { error: "unknown telemetry version 31" },
    "the page reads only the unpacked form",
  );
});

import { test } from "node:test";
import assert from "node:assert/strict";
import { decodeFrame, decodeHistory, decodeReference, messageTag, readTrackLayout } from "../../sdk/src/decode";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { GOLDEN, captureConsole, golden, goldenExpected } from "./fakes";

const expected = goldenExpected();
const nums = (xs: ArrayLike<number>) => Array.from(xs, (v) => (Number.isNaN(v) ? null : v));

test("FRM1 goldens: a 28-byte frame gives two values with NaN kept; 22 bytes is no frame", () => {
  const f = decodeFrame(golden("frm1-two-values.bin"))!;
  const e = expected["frm1-two-values.bin"];
  assert.equal(messageTag(golden("frm1-two-values.bin")), "FRM1");
  assert.deepEqual(
    { subscription: f.subscription, sequence: f.sequence, sessionTime: f.sessionTime, values: nums(f.values) },
    e,
  );
  assert.equal(decodeFrame(golden("frm1-short.bin")), null);
  assert.equal(decodeFrame(new Uint8Array(19)), null);
  assert.equal(messageTag(new Uint8Array([70, 82, 77])), "");
});

test("HIS1 goldens decode to their header, times and typed columns", () => {
  for (const name of ["his1-history.bin", "his1-lap.bin", "his1-lap-none.bin", "his1-empty.bin"]) {
    const e = expected[name];
    const d = decodeHistory(golden(name))!;
    assert.equal(d.id, e.id, name);
    const h = d.history!;
    assert.deepEqual(h.channels, e.channels, name);
    assert.equal(h.from, e.from);
    assert.equal(h.to, e.to);
    assert.deepEqual(nums(h.times), e.times, name);
    for (const ch of e.channels) {
      const col = h.values[ch.name];
      assert.ok(ch.type === "f64" ? col instanceof Float64Array : col instanceof Float32Array, `${name} ${ch.name}`);
      assert.deepEqual(
        nums(col).map((v) => (v === null ? null : Math.fround(v))),
        e.values[ch.name].map((v: number | null) => (v === null ? null : Math.fround(v))),
      );
    }
    if ("lap" in e) assert.deepEqual(h.lap, e.lap, name);
    else assert.equal(h.lap, undefined);
  }
});

test("HIS1 with a missing block tag or a short column is malformed but keeps its id", () => {
  assert.deepEqual(decodeHistory(golden("his1-no-block.bin")), { id: 12, history: null });
  const full = golden("his1-history.bin");
  assert.equal(decodeHistory(full.subarray(0, full.length - 1))!.history, null);
  assert.equal(decodeHistory(new Uint8Array(11)), null);
});

test("HIS1 columns start on their own boundary even when the header length is odd", () => {
  const header = new TextEncoder().encode(
    JSON.stringify({ channels: [{ name: "a", type: "f64" }], from: 0, to: 1, x: 1 }),
  );
  const buf = new ArrayBuffer(12 + header.length + 8 + 16);
  const v = new DataView(buf);
  new Uint8Array(buf).set([72, 73, 83, 49], 0);
  v.setUint32(4, 3, true);
  v.setUint32(8, header.length, true);
  new Uint8Array(buf).set(header, 12);
  let at = 12 + header.length;
  new Uint8Array(buf).set([66, 76, 75, 49], at);
  v.setUint32(at + 4, 1, true);
  v.setFloat64(at + 8, 0.5, true);
  v.setFloat64(at + 16, 2.5, true);
  at += 24;
  const h = decodeHistory(buf)!.history!;
  assert.deepEqual([...h.times], [0.5]);
  assert.deepEqual([...h.values.a], [2.5]);
});

test("HIS1 lap flags are 0 when absent and a lap that is not truthy is none", () => {
  const his1 = (header: object) => {
    const text = new TextEncoder().encode(JSON.stringify(header));
    const buf = new Uint8Array(12 + text.length + 8);
    const v = new DataView(buf.buffer);
    buf.set([72, 73, 83, 49], 0);
    v.setUint32(4, 5, true);
    v.setUint32(8, text.length, true);
    buf.set(text, 12);
    buf.set([66, 76, 75, 49], 12 + text.length); // no samples
    return buf;
  };
  const cases: [object, unknown][] = [
    [
      { start: 40, end: 80 },
      { start: 40, end: 80, flags: 0 },
    ],
    [
      { start: 40, end: 80, flags: 6 },
      { start: 40, end: 80, flags: 6 },
    ],
    [
      { start: 40, end: 80, flags: 0 },
      { start: 40, end: 80, flags: 0 },
    ],
  ];
  for (const [lap, want] of cases) {
    assert.deepEqual(
      decodeHistory(his1({ channels: [], from: 40, to: 80, lap }))!.history!.lap,
      want,
      JSON.stringify(lap),
    );
  }
  assert.equal(decodeHistory(his1({ channels: [], from: 1, to: 1, lap: null }))!.history!.lap, null);
  assert.equal(decodeHistory(his1({ channels: [], from: 1, to: 1 }))!.history!.lap, undefined);
});

test("REF1 golden: the comparison lap object and the telemetry after it", () => {
  const r = decodeReference(golden("ref1.bin"))!;
  const e = expected["ref1.bin"];
  assert.deepEqual(r.info, { id: e.id, label: e.label, lapTime: e.lapTime, source: e.source });
  assert.deepEqual([...r.telemetry], [...golden(e.telemetry)]);
  const bad = golden("ref1.bin").slice(0, 20);
  assert.equal(decodeReference(bad), null);
});

test("REF1 sources other than ownLap read as datapack laps; a non-object body is nothing", () => {
  const make = (json: string) => {
    const j = new TextEncoder().encode(json);
    const out = new Uint8Array(8 + j.length);
    out.set([82, 69, 70, 49]);
    new DataView(out.buffer).setUint32(4, j.length, true);
    out.set(j, 8);
    return out;
  };
  assert.equal(decodeReference(make('{"id":"a","label":"b","lapTime":1,"source":"x"}'))!.info.source, "tilvDatapack");
  assert.equal(decodeReference(make("[1]")), null);
  assert.equal(decodeReference(make("{")), null);
});

test("readTrackLayout takes usable layouts and warns about malformed ones", async () => {
  const good = {
    trackId: 1,
    simId: 2,
    version: 3,
    updatedAt: 0,
    spline: {
      points: [
        [0, 0],
        [1, 1],
      ],
      lapDistance: [0, 0.5],
    },
    sections: [],
  };
  assert.equal(readTrackLayout(good), good);
  assert.equal(readTrackLayout(null), null);
  const bad = [
    { ...good, spline: { points: [[0, 0]], lapDistance: [0] } },
    {
      ...good,
      spline: {
        points: [
          [0, 0],
          [1, 1],
        ],
        lapDistance: [0],
      },
    },
    { ...good, sections: null },
    "text",
  ];
  const lines = await captureConsole(["warn"], () => {
    for (const b of bad) assert.equal(readTrackLayout(b), null);
  });
  assert.deepEqual(lines, Array(bad.length).fill("[kivo] ignoring a malformed track layout"));
});

test("the committed goldens are what their generator writes", () => {
  const out = mkdtempSync(join(tmpdir(), "kivo-golden-"));
  try {
    execFileSync("python3", [join(GOLDEN, "generate.py"), "--out", out]);
    const names = readdirSync(out).sort();
    assert.ok(names.length >= 10);
    for (const name of names) assert.deepEqual(readFileSync(join(out, name)), readFileSync(join(GOLDEN, name)), name);
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});

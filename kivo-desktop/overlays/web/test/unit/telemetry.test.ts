import { test } from "node:test";
import assert from "node:assert/strict";
import { Emitter } from "../../sdk/src/emitter";
import { RequestTimedOut } from "../../sdk/src/backend";
import { Telemetry } from "../../sdk/src/telemetry";
import { Constants } from "../../sdk/src/session";
import { ScriptedBackend, captureConsole, settle } from "./fakes";

test("a throwing listener is reported and the others still run, in the order added", async () => {
  const e = new Emitter<{ x: number }>();
  const seen: string[] = [];
  e.on("x", (v) => seen.push(`a${v}`));
  const offB = e.on("x", () => {
    throw new Error("boom");
  });
  e.on("x", (v) => seen.push(`c${v}`));
  const lines = await captureConsole(["error"], () => e.emit("x", 1));
  assert.deepEqual(seen, ["a1", "c1"]);
  assert.deepEqual(lines, ["[kivo] listener for 'x' threw boom"]);
  offB();
  e.emit("x", 2);
  assert.deepEqual(seen, ["a1", "c1", "a2", "c2"]);
});

test("a subscription made before the first connection opens on ready; after a reconnection it resets and gets a new id", async () => {
  const b = new ScriptedBackend();
  b.connected = false;
  const t = new Telemetry(b);
  const sub = t.subscribe(["speed", "gear"], { maxHz: 20 });
  assert.equal(b.calls.length, 0);
  assert.ok(Number.isNaN(sub.get("speed")));
  b.connected = true;
  b.events.emit("ready", undefined);
  const [open] = b.take("subscribe");
  assert.deepEqual(open.args, [["speed", "gear"], 20]);
  open.resolve(7);
  await settle();
  const frames: number[] = [];
  sub.on("frame", (f) => frames.push(f.sequence));
  b.events.emit("frame", { subscription: 7, sequence: 1, sessionTime: 3, values: Float32Array.from([50, NaN]) });
  b.events.emit("frame", { subscription: 8, sequence: 2, sessionTime: 3, values: Float32Array.from([1, 1]) });
  assert.equal(sub.get("speed"), 50);
  assert.equal(sub.available("gear"), false);
  assert.ok(Number.isNaN(sub.get("rpm")));
  assert.deepEqual(frames, [1]);

  let resets = 0;
  sub.on("reset", () => resets++);
  b.events.emit("ready", undefined);
  assert.equal(resets, 1);
  b.events.emit("frame", { subscription: 7, sequence: 3, sessionTime: 4, values: Float32Array.from([60, 1]) });
  assert.deepEqual(frames, [1], "the old id is forgotten");
  b.take("subscribe")[0].resolve(9);
  await settle();
  b.events.emit("frame", { subscription: 9, sequence: 1, sessionTime: 4, values: Float32Array.from([60, 1]) });
  assert.deepEqual(frames, [1, 1]);
});

test("unsubscribing sends the id; an id that arrives after the subscription was removed is unsubscribed at once", async () => {
  const b = new ScriptedBackend();
  const t = new Telemetry(b);
  const a = t.subscribe(["speed"]);
  const c = t.subscribe(["speed"]);
  const [openA, openC] = b.take("subscribe");
  openA.resolve(1);
  await settle();
  t.unsubscribe(a);
  t.unsubscribe(c);
  openC.resolve(2);
  await settle();
  assert.deepEqual(
    b.take("unsubscribe").map((x) => x.args[0]),
    [1, 2],
  );
  const failed = t.subscribe(["x"]);
  const lines = await captureConsole(["warn"], async () => {
    b.take("subscribe")[0].reject(new Error("subscribe to 1 to 256 channels"));
    await settle();
  });
  assert.deepEqual(lines, ["[kivo] subscribe failed: subscribe to 1 to 256 channels"]);
  assert.equal(failed.serverId, 0);
});

test("a subscribe that timed out is asked for again while the connection lasts; a refused or removed one is not", async () => {
  const b = new ScriptedBackend();
  const t = new Telemetry(b);
  const sub = t.subscribe(["latAccel", "longAccel"]);
  const removed = t.subscribe(["speed"]);
  const [late, lateRemoved] = b.take("subscribe");
  t.unsubscribe(removed);
  const lines = await captureConsole(["warn"], async () => {
    late.reject(new RequestTimedOut("subscribe timed out"));
    lateRemoved.reject(new RequestTimedOut("subscribe timed out"));
    await settle();
  });
  assert.equal(lines.length, 2);
  const [again] = b.take("subscribe");
  assert.deepEqual(again.args, [["latAccel", "longAccel"], 0]);
  assert.equal(b.take("subscribe").length, 0, "only the kept subscription");
  again.resolve(3);
  await settle();
  const frames: number[] = [];
  sub.on("frame", (f) => frames.push(f.sequence));
  b.events.emit("frame", { subscription: 3, sequence: 5, sessionTime: 1, values: Float32Array.from([2, 1]) });
  assert.deepEqual(frames, [5]);
  assert.equal(sub.get("latAccel"), 2);

  const refused = t.subscribe(["x"]);
  const cutOff = t.subscribe(["y"]);
  const [refusal, cut] = b.take("subscribe");
  await captureConsole(["warn"], async () => {
    refusal.reject(new Error("too many subscriptions"));
    b.connected = false; // the next "ready" opens it again
    cut.reject(new RequestTimedOut("subscribe timed out"));
    await settle();
  });
  assert.equal(b.take("subscribe").length, 0);
  assert.equal(refused.serverId, 0);
  assert.equal(cutOff.serverId, 0);
});

test("constants: a number for finite values, null for the rest", async () => {
  const b = new ScriptedBackend();
  const got = new Constants(b).get(["a", "b", "c", "d"]);
  b.take("constants")[0].resolve({ a: 1800, b: null, c: "x" });
  assert.deepEqual(await got, { a: 1800, b: null, c: null, d: null });
});

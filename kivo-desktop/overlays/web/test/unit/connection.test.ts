import { test } from "node:test";
import assert from "node:assert/strict";
import { Connection } from "../../sdk/src/connection";
import { FakeSocket, FakeTimers, captureConsole, golden, settle } from "./fakes";

function setup() {
  const timers = new FakeTimers();
  const sockets: FakeSocket[] = [];
  const conn = new Connection({
    url: "ws://127.0.0.1:1/ws?token=x",
    timers,
    createSocket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
  });
  const current = () => sockets[sockets.length - 1];
  const greet = async (extra: Record<string, unknown> = {}) => {
    const s = current();
    s.open();
    const hello = s.last();
    assert.equal(hello.type, "hello");
    s.text({
      id: hello.id,
      type: "hello",
      protocol: 9,
      session: null,
      preferences: { units: "metric" },
      reference: null,
      timeline: { mode: "live", sessionNum: 0, seekable: false },
      ...extra,
    });
    await settle();
  };
  return { timers, sockets, conn, current, greet };
}

test("reconnects after 250, 500, 1000, 2000, 4000, 5000, 5000 ms, and from 250 again after a greeting", async () => {
  const { timers, sockets, current, greet } = setup();
  const delays: number[] = [];
  for (let i = 0; i < 7; i++) {
    current().drop();
    delays.push(timers.pending[0]);
    timers.advance(timers.pending[0]);
  }
  assert.deepEqual(delays, [250, 500, 1000, 2000, 4000, 5000, 5000]);
  assert.equal(sockets.length, 8);
  await greet();
  const lines = await captureConsole(["warn"], () => current().drop());
  assert.deepEqual(
    lines,
    ["[kivo] lost the connection to the data server; reconnecting"],
    "only a greeted connection's loss is logged",
  );
  assert.deepEqual(timers.pending, [250]);
});

test("the greeting takes session, preferences, timeline, whether signing in is needed and whether the sim is paused and emits ready; a foreign protocol only warns", async () => {
  const { conn, greet } = setup();
  const seen: string[] = [];
  conn.events.on("ready", () => seen.push("ready"));
  conn.events.on("timeline", (t) => seen.push(`timeline ${t.mode}`));
  const lines = await captureConsole(["warn"], () =>
    greet({
      protocol: 8,
      session: { sim: "iracing", carId: 1 },
      timeline: { mode: "replay", sessionNum: 2, seekable: 1 },
      signInNeeded: true,
      simPaused: true,
    }),
  );
  assert.deepEqual(lines, ["[kivo] data server speaks protocol 8, the SDK 9"]);
  assert.equal(conn.connected, true);
  assert.deepEqual(conn.session, { sim: "iracing", carId: 1 });
  assert.deepEqual(conn.timeline, { mode: "replay", sessionNum: 2, seekable: false });
  assert.equal(conn.signInNeeded, true);
  assert.equal(conn.simPaused, true);
  assert.deepEqual(seen, ["timeline replay", "ready"]);
});

test("requests fail at once while connecting, time out after 10 s, and fail with disconnected on close", async () => {
  const { conn, current, greet, timers } = setup();
  await assert.rejects(conn.constants(["rpmIdle"]), /^Error: not connected$/);
  await greet();
  const timedOut = conn.constants(["a"]);
  const sent = current().last();
  assert.deepEqual(sent, { id: sent.id, type: "constants", names: ["a"] });
  timers.advance(9999);
  timers.advance(1);
  await assert.rejects(timedOut, /^Error: constants timed out$/);
  const dropped = conn.history(["speed"], 0, 1);
  const seek = conn.seekReplay(0, 12);
  current().drop();
  await assert.rejects(dropped, /^Error: disconnected$/);
  await assert.rejects(seek, /^Error: disconnected$/);
});

test("replies settle requests by id: error replies with their message, others fulfil; ids are never reused", async () => {
  const { conn, current, greet } = setup();
  await greet();
  const s = current();
  const sub = conn.subscribe(["speed", "nope"], 30);
  const subReq = s.last();
  const cons = conn.constants(["x"]);
  const consReq = s.last();
  const bad = conn.seekReplay(0, 1);
  const badReq = s.last();
  s.text({ id: consReq.id, type: "constants" });
  s.text({ id: badReq.id, type: "error", message: "the sim isn't showing its replay" });
  s.text({ id: subReq.id, type: "subscribed", subscription: 4, channels: ["speed", "nope"] });
  assert.equal(await sub, 4);
  assert.deepEqual(await cons, {});
  await assert.rejects(bad, /the sim isn't showing its replay/);
  const ids = [subReq.id, consReq.id, badReq.id] as number[];
  assert.deepEqual(ids, [ids[0], ids[0] + 1, ids[0] + 2]);
  s.text("not json");
  s.text({ id: 999, type: "error" });
});

test("a subscription answered after its request timed out is unsubscribed", async () => {
  const { conn, current, greet, timers } = setup();
  await greet();
  const s = current();
  const late = conn.subscribe(["latAccel"], 0);
  const req = s.last();
  timers.advance(10_000);
  await assert.rejects(late, /^Error: subscribe timed out$/);
  s.text({ id: req.id, type: "subscribed", subscription: 10, channels: ["latAccel"] });
  const sent = s.last();
  assert.deepEqual(sent, { id: sent.id, type: "unsubscribe", subscription: 10 });
});

test("HIS1 fulfils its waiting request, a malformed one fails it, one nobody waits for is dropped", async () => {
  const { conn, current, greet } = setup();
  await greet();
  const s = current();
  const withId = (bytes: Uint8Array, id: number) => {
    const copy = bytes.slice();
    new DataView(copy.buffer).setUint32(4, id, true);
    return copy;
  };
  const ok = conn.history(["speed", "lapDistance"], 10, 10.05);
  s.binary(withId(golden("his1-history.bin"), s.last().id as number));
  assert.equal((await ok).times.length, 3);
  const bad = conn.lap(["throttle"], 5);
  s.binary(withId(golden("his1-no-block.bin"), s.last().id as number));
  await assert.rejects(bad, /^Error: malformed history$/);
  s.binary(withId(golden("his1-history.bin"), 4242));
});

test("events and REF1 set the current values, each emitting only on a real change", async () => {
  const { conn, current, greet } = setup();
  await greet();
  const s = current();
  const seen: string[] = [];
  for (const ev of [
    "session",
    "timeline",
    "reference",
    "trackLayout",
    "recording",
    "frame",
    "signInNeeded",
    "simPaused",
  ] as const) {
    conn.events.on(ev, () => seen.push(ev));
  }
  s.text({ type: "session", session: { sim: "a" } });
  s.text({ type: "session", session: { sim: "a" } });
  s.binary(golden("ref1.bin"));
  s.binary(golden("ref1.bin"));
  const layout = {
    trackId: 1,
    simId: 1,
    version: 2,
    updatedAt: 0,
    spline: {
      points: [
        [0, 0],
        [1, 0],
      ],
      lapDistance: [0, 0.5],
    },
    sections: [],
  };
  s.text({ type: "trackLayout", trackLayout: layout });
  s.text({ type: "trackLayout", trackLayout: { ...layout, updatedAt: 5 } });
  s.text({ type: "timeline", timeline: { mode: "live", sessionNum: 0, seekable: false } });
  s.text({ type: "timeline", timeline: { mode: "live", sessionNum: 3, seekable: false } });
  s.text({ type: "recording", sessionNum: 3 });
  s.binary(golden("frm1-two-values.bin"));
  s.binary(golden("frm1-short.bin"));
  s.text({ type: "reference", reference: null });
  s.text({ type: "signInNeeded", signInNeeded: true });
  s.text({ type: "signInNeeded", signInNeeded: true });
  s.text({ type: "simPaused", simPaused: true });
  s.text({ type: "simPaused", simPaused: true });
  s.text({ type: "simPaused", simPaused: false });
  s.text({ type: "something else" });
  const warned = await captureConsole(["warn"], () => s.binary(golden("ref1.bin").slice(0, 10)));
  assert.deepEqual(seen, [
    "session",
    "reference",
    "trackLayout",
    "timeline",
    "recording",
    "frame",
    "reference",
    "signInNeeded",
    "simPaused",
    "simPaused",
  ]);
  assert.equal(conn.simPaused, false);
  assert.equal(conn.reference, null);
  assert.equal(conn.signInNeeded, true);
  assert.equal(conn.timeline.sessionNum, 3);
  assert.deepEqual(warned, ["[kivo] ignoring a malformed comparison lap"]);
});

test("a failed greeting is logged and closes the socket, which reconnects", async () => {
  const { current, timers, sockets } = setup();
  const s = current();
  s.open();
  const lines = await captureConsole(["warn"], async () => {
    s.text({ id: s.last().id, type: "error", message: "nope" });
    await settle();
  });
  assert.deepEqual(lines, ["[kivo] hello failed: nope"]);
  assert.equal(s.readyState, 3);
  await settle();
  timers.advance(250);
  assert.equal(sockets.length, 2);
  assert.equal(sockets[1].url, "ws://127.0.0.1:1/ws?token=x");
});

test("messages of a socket that is no longer current are ignored", async () => {
  const { conn, sockets, current, greet, timers } = setup();
  await greet();
  const old = current();
  old.drop();
  timers.advance(250);
  const seen: string[] = [];
  conn.events.on("session", () => seen.push("session"));
  old.text({ type: "session", session: { sim: "old" } });
  old.onclose?.({});
  assert.deepEqual(seen, []);
  assert.equal(sockets.length, 2);
  assert.deepEqual(timers.pending, []);
});

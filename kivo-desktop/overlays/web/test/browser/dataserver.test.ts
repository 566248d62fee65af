// The stage's page library against a real WebSocket server on loopback that
// speaks the data server's protocol: greeting, subscription, binary frames and
// reconnection.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import type { Page } from "playwright-core";
import { WebSocketServer, type WebSocket } from "ws";
import { closeAll, HOOK_LIMIT, WAIT_MS, launch, recordConsole, serve, type Launched, type Served } from "./harness";
import { BRIDGE_SHIM } from "./shim";

let server: Served;
let chrome: Launched;

before(async () => {
  server = await serve();
  chrome = await launch();
}, HOOK_LIMIT);

after(() => closeAll(chrome, server), HOOK_LIMIT);

function frame(sub: number, seq: number, time: number, values: number[]): Buffer {
  const b = Buffer.alloc(20 + 4 * values.length);
  b.write("FRM1", 0, "ascii");
  b.writeUInt32LE(sub, 4);
  b.writeUInt32LE(seq, 8);
  b.writeDoubleLE(time, 12);
  values.forEach((v, i) => b.writeFloatLE(v, 20 + 4 * i));
  return b;
}

interface Seen {
  url: string;
  requests: Record<string, unknown>[];
  socket: WebSocket;
}

/** A WebSocket server on loopback whose close ends its connections too. */
async function listen(): Promise<{ wss: WebSocketServer; port: number; close(): Promise<void> }> {
  const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  await new Promise<void>((ok, fail) => {
    wss.once("listening", () => ok());
    wss.once("error", fail);
  });
  return {
    wss,
    port: (wss.address() as { port: number }).port,
    close: () =>
      new Promise<void>((ok) => {
        for (const client of wss.clients) client.terminate();
        wss.close(() => ok());
      }),
  };
}

test("frames from a real data server reach the widget, and a lost connection re-greets and re-subscribes", async () => {
  const connections: Seen[] = [];
  let timer: NodeJS.Timeout | undefined;
  const data = await listen();
  let page: Page | undefined;
  try {
    data.wss.on("connection", (socket, req) => {
      const seen: Seen = { url: req.url ?? "", requests: [], socket };
      connections.push(seen);
      socket.on("message", (raw, isBinary) => {
        if (isBinary) return;
        const msg = JSON.parse(String(raw));
        seen.requests.push(msg);
        if (msg.type === "hello") {
          socket.send(
            JSON.stringify({
              id: msg.id,
              type: "hello",
              protocol: 9,
              preferences: { units: "metric" },
              reference: null,
              session: null,
              timeline: { mode: "live", sessionNum: 0, seekable: false },
            }),
          );
          socket.send(JSON.stringify({ type: "trackLayout", trackLayout: null }));
        } else if (msg.type === "subscribe") {
          const sub = connections.length * 10;
          socket.send(JSON.stringify({ id: msg.id, type: "subscribed", subscription: sub, channels: msg.channels }));
          let seq = 0;
          clearInterval(timer);
          timer = setInterval(() => {
            seq++;
            if (seq > 200) return clearInterval(timer);
            socket.send(frame(sub, seq, seq / 60, [1, 0, 40 + seq / 10, 3, 0.1]));
          }, 16);
        } else {
          socket.send(JSON.stringify({ id: msg.id, type: "error", message: `unknown request ${msg.type}` }));
        }
      });
    });

    page = await chrome.context.newPage();
    const lines = recordConsole(page);
    await page.addInitScript(BRIDGE_SHIM);
    await page.goto(`${server.origin}/stage/index.html?port=${data.port}&token=${encodeURIComponent("t&k")}`);
    await page.waitForFunction(() => (window as any).kivoBridge.subscriber);
    await page.evaluate(() =>
      (window as any).kivoBridge.push({
        type: "layout",
        width: 384,
        height: 192,
        widgets: [
          { instance: "a", widget: "test-pattern", x: 0, y: 0, width: 320, height: 180, editing: false, settings: {} },
        ],
      }),
    );
    await page.waitForFunction(() => (window as any).kivoTestPattern?.draws.a > 20, undefined, { timeout: WAIT_MS });
    assert.equal(connections[0].url, "/ws?token=t%26k");
    assert.deepEqual(
      connections[0].requests.map((r) => r.type),
      ["hello", "subscribe"],
    );
    assert.deepEqual(connections[0].requests[1].channels, ["throttle", "brake", "speed", "gear", "steeringAngle"]);

    connections[0].socket.terminate();
    await page.waitForFunction(() => (window as any).kivoTestPattern?.draws.a > 0, undefined, { timeout: WAIT_MS });
    const start = Date.now();
    while (connections.length < 2 || connections[1].requests.length < 2) {
      assert.ok(Date.now() - start < WAIT_MS, "reconnected and asked again");
      await new Promise((r) => setTimeout(r, 25));
    }
    assert.deepEqual(
      connections[1].requests.map((r) => r.type),
      ["hello", "subscribe"],
    );
    const before = await page.evaluate(() => (window as any).kivoTestPattern.draws.a);
    await page.waitForFunction((n) => (window as any).kivoTestPattern.draws.a > n + 10, before, { timeout: WAIT_MS });
    assert.ok(
      lines.some((l) => l.text === "[kivo] lost the connection to the data server; reconnecting"),
      lines.map((l) => l.text).join("\n"),
    );
  } finally {
    clearInterval(timer);
    await closeAll(page, data);
  }
});

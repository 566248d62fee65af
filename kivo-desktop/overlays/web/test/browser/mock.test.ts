// The stage in mock mode: runs without the host bridge on synthetic data and draws.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { launch, recordConsole, serve, type Launched, type Served } from "./harness";

let server: Served;
let chrome: Launched;

before(async () => {
  server = await serve();
  chrome = await launch();
});

after(async () => {
  await chrome?.close();
  await server?.close();
});

test("mock mode draws the test widget from synthetic telemetry, with no bridge", async () => {
  const page = await chrome.context.newPage();
  const lines = recordConsole(page);
  await page.goto(`${server.origin}/stage/index.html?widgets=test-pattern&reference=1&track=1`);
  await page.waitForFunction(() => (globalThis as { kivoTestPattern?: { activations: string[] } }).kivoTestPattern?.activations.length === 1);
  await page.waitForTimeout(1500);
  const out = join(import.meta.dirname ?? ".", "..", "..", "screenshots");
  mkdirSync(out, { recursive: true });
  await page.screenshot({ path: join(out, "mock-test-pattern.png"), clip: { x: 0, y: 0, width: 360, height: 220 } });
  const errors = lines.filter((l) => l.type === "error" || l.type === "pageerror");
  assert.deepEqual(errors, []);
  await page.close();
});

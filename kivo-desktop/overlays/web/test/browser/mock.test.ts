// The stage in mock mode: runs without the host bridge on synthetic data and draws.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { closeAll, HOOK_LIMIT, launch, recordConsole, serve, type Launched, type Served } from "./harness";
import { BRIDGE_SHIM } from "./shim";

let server: Served;
let chrome: Launched;

before(async () => {
  server = await serve();
  chrome = await launch();
}, HOOK_LIMIT);

after(() => closeAll(chrome, server), HOOK_LIMIT);

test("mock mode draws the test widget from synthetic telemetry, with no bridge", async () => {
  const page = await chrome.context.newPage();
  const lines = recordConsole(page);
  await page.goto(`${server.origin}/stage/index.html?widgets=test-pattern&reference=1&track=1&edit=1`);
  await page.waitForFunction(
    () => (globalThis as { kivoTestPattern?: { activations: string[] } }).kivoTestPattern?.activations.length === 1,
  );
  await page.waitForTimeout(3000);
  const out = join(import.meta.dirname ?? ".", "..", "..", "screenshots");
  mkdirSync(out, { recursive: true });
  await page.screenshot({ path: join(out, "mock-test-pattern.png"), clip: { x: 0, y: 0, width: 360, height: 220 } });
  const errors = lines.filter((l) => l.type === "error" || l.type === "pageerror");
  assert.deepEqual(errors, []);
  await page.close();
});

test("mock=1 ignores the bridge; the console hooks and size requests change the mock layout at once", async () => {
  const page = await chrome.context.newPage();
  const lines = recordConsole(page);
  await page.addInitScript(BRIDGE_SHIM);
  await page.goto(`${server.origin}/stage/index.html?mock=1&widgets=test-pattern,missing-widget`);
  await page.waitForFunction(() => (globalThis as any).kivoTestPattern?.activations.length === 1);
  assert.deepEqual(await page.evaluate(() => (window as any).kivoBridge.queries), [], "nothing asked of the host");
  assert.ok(lines.some((l) => l.text.startsWith("[stage] widget 'missing-widget' failed to start:")));
  const canvasSize = () => page.$eval("canvas", (c) => [c.style.width, c.style.height]);
  assert.deepEqual(await canvasSize(), ["320px", "180px"]);
  await page.click("button");
  await page.waitForFunction(() => document.querySelector("canvas")!.style.width === "360px");
  assert.deepEqual(await canvasSize(), ["360px", "180px"]);
  await page.evaluate(() => (window as any).kivoShow("test-pattern", false));
  assert.equal(await page.$eval(".kivo-box", (b) => (b as HTMLElement).style.display), "none");
  await page.evaluate(() => (window as any).kivoSetSetting("test-pattern", "showPlot", false));
  await page.evaluate(() => (window as any).kivoShow("test-pattern", true));
  await page.evaluate(() => (window as any).kivoSetSize("test-pattern", 250, 120));
  assert.equal(await page.$eval(".kivo-box", (b) => (b as HTMLElement).style.display), "");
  assert.deepEqual(await canvasSize(), ["250px", "120px"]);
  const r = await page.evaluate(() => (globalThis as any).kivoTestPattern);
  assert.deepEqual(r.activations, ["test-pattern"], "shown again without a second activation");
  assert.deepEqual(
    r.events.map((e: string[]) => e[1]),
    ["resize", "settings", "resize"],
  );
  await page.close();
});

test("every 10 s of drawing the stage logs its frame rate and each instance's draws", async () => {
  const page = await chrome.context.newPage();
  const lines = recordConsole(page);
  await page.clock.install();
  await page.goto(`${server.origin}/stage/index.html?widgets=test-pattern`);
  await page.clock.runFor(1000);
  await page.waitForFunction(() => (globalThis as any).kivoTestPattern?.activations.length === 1);
  await page.clock.runFor(10_000);
  const stats = lines.filter((l) => l.text.includes(" fps; draws/s: "));
  assert.ok(stats.length >= 1, lines.map((l) => l.text).join("\n"));
  assert.match(stats[0].text, /^\[stage\] \d+\.\d fps; draws\/s: test-pattern \d+\.\d$/);
  await page.close();
});

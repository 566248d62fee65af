// The stage page against the desktop program's own data server (the
// overlays_data_feed program of the C++ build, fed with known values): the
// probe widget's frames, comparison lap and recorded samples decode to them.
// With --comparison the lap is the one the comparison-lap selection picked
// and downloaded from the stand-in member service.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { createInterface } from "node:readline";
import { resolve } from "node:path";
import type { Page } from "playwright-core";
import { closeAll, HOOK_LIMIT, WAIT_MS, launch, recordConsole, serve, type Launched, type Served } from "./harness";
import { BRIDGE_SHIM } from "./shim";

// Bundled into build/tests/browser; the C++ build sits at the repository's root.
const FEED =
  process.env.KIVO_DATA_FEED ??
  resolve(import.meta.dirname ?? ".", "../../../../../../build/asan/kivo-desktop/pkg/overlays/overlays_data_feed");

let server: Served;
let chrome: Launched;

before(async () => {
  server = await serve();
  chrome = await launch();
}, HOOK_LIMIT);

after(() => closeAll(chrome, server), HOOK_LIMIT);

/** Starts the feed and reads its port and token; its close ends it. */
async function startFeed(args: string[] = []): Promise<{ port: number; token: string; close(): Promise<void> }> {
  assert.ok(existsSync(FEED), `the C++ build's ${FEED} (set KIVO_DATA_FEED)`);
  const child: ChildProcess = spawn(FEED, args, { stdio: ["pipe", "pipe", "inherit"] });
  const close = () =>
    new Promise<void>((ok) => {
      if (child.exitCode !== null) return ok();
      const kill = setTimeout(() => child.kill("SIGKILL"), WAIT_MS);
      child.once("exit", () => {
        clearTimeout(kill);
        ok();
      });
      child.stdin?.end();
    });
  try {
    const first = await new Promise<string>((ok, fail) => {
      const timer = setTimeout(() => fail(new Error("the feed did not start")), WAIT_MS);
      createInterface({ input: child.stdout! }).once("line", (line) => {
        clearTimeout(timer);
        ok(line);
      });
      child.once("exit", (code) => fail(new Error(`the feed ended with ${code}`)));
    });
    const { port, token } = JSON.parse(first);
    return { port, token, close };
  } catch (err) {
    await close();
    throw err;
  }
}

/** Opens the stage on the feed with the probe widget and returns what the probe saw. */
async function probeOf(feed: { port: number; token: string }, page: Page): Promise<any> {
  const lines = recordConsole(page);
  await page.addInitScript(BRIDGE_SHIM);
  await page.goto(`${server.origin}/stage/index.html?port=${feed.port}&token=${feed.token}`);
  await page.waitForFunction(() => (window as any).kivoBridge.subscriber);
  await page.evaluate(() =>
    (window as any).kivoBridge.push({
      type: "layout",
      width: 300,
      height: 200,
      widgets: [
        { instance: "p", widget: "data-probe", x: 0, y: 0, width: 200, height: 100, editing: false, settings: {} },
      ],
    }),
  );
  await page
    .waitForFunction(
      () => {
        const p = (window as any).kivoProbe;
        return p && p.frames > 5 && p.reference && p.history;
      },
      undefined,
      { timeout: WAIT_MS },
    )
    .catch((err) => {
      throw new Error(`${err}\n${lines.map((l) => l.text).join("\n")}`);
    });
  return page.evaluate(() => (window as any).kivoProbe);
}

test("frames, the comparison lap and recorded samples from the desktop data server reach a widget", async () => {
  const feed = await startFeed();
  let page: Page | undefined;
  try {
    page = await chrome.context.newPage();
    const probe = await probeOf(feed, page);
    assert.equal(probe.speed, 42.5);
    assert.equal(probe.throttle, 0.25);
    assert.deepEqual(
      {
        id: probe.reference.id,
        label: probe.reference.label,
        lapTime: probe.reference.lapTime,
        source: probe.reference.source,
      },
      { id: "e2e-lap", label: "E2E lap", lapTime: 90.5, source: "ownLap" },
    );
    assert.ok(Math.abs(probe.reference.speedAtHalf - 25) < 1e-3, String(probe.reference.speedAtHalf));
    assert.deepEqual(probe.history, { times: [1, 2, 3], speed: [10, 20, 30] });
  } finally {
    await closeAll(page, feed);
  }
});

test("the comparison lap picked from the stand-in member service reaches a widget", async () => {
  const feed = await startFeed(["--comparison"]);
  let page: Page | undefined;
  try {
    page = await chrome.context.newPage();
    const probe = await probeOf(feed, page);
    assert.deepEqual(
      {
        id: probe.reference.id,
        label: probe.reference.label,
        lapTime: probe.reference.lapTime,
        source: probe.reference.source,
      },
      { id: "demo-lap-1", label: "Demo datapack \u00b7 0:59.915", lapTime: 59.915, source: "tilvDatapack" },
    );
    // The fixture is a driven lap, at 69.7 m/s half way round.
    assert.ok(Math.abs(probe.reference.speedAtHalf - 69.7) < 0.1, String(probe.reference.speedAtHalf));
  } finally {
    await closeAll(page, feed);
  }
});

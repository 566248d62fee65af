// Every shipped widget on the stage in mock mode, live and in a replay, with
// and without a comparison lap: screenshots for looking at, no errors, and
// the colours and places the widgets fix; widgets in their empty states do
// not draw again for each frame.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { tilv } from "../../widgets/shared/tilv";
import { closeAll, HOOK_LIMIT, launch, recordConsole, serve, WAIT_MS, type Launched, type Served } from "./harness";
import { readPng, covered, pixel, type Pixels } from "./png";

const WEB = resolve(import.meta.dirname ?? ".", "../../..");
export const OUTPUT = join(WEB, "build", "web-test-output", "widgets");
const WIDGETS = readdirSync(join(WEB, "dist", "widgets")).sort();
const TIMEOUT = 90_000;

let server: Served;
let chrome: Launched;

before(async () => {
  server = await serve();
  chrome = await launch();
  mkdirSync(OUTPUT, { recursive: true });
  console.log(`widget screenshots: ${OUTPUT}`);
}, HOOK_LIMIT);

after(() => closeAll(chrome, server), HOOK_LIMIT);

interface Box {
  id: string;
  x: number;
  y: number;
  w: number;
  h: number;
}

async function stage(
  query: string,
  widgets = WIDGETS,
): Promise<{ page: Page; boxes: () => Promise<Box[]>; errors: () => string[]; log: () => string[] }> {
  const page = await chrome.context.newPage();
  await page.setViewportSize({ width: 1000, height: 3400 });
  const lines = recordConsole(page);
  await page.goto(`${server.origin}/stage/index.html?mock=1&widgets=${widgets.join(",")}&${query}`);
  await page.waitForFunction((n) => document.querySelectorAll(".kivo-box").length === n, widgets.length, {
    timeout: WAIT_MS,
  });
  await page.waitForTimeout(4000);
  const boxes = async () =>
    (
      await page.$$eval(".kivo-box", (els) =>
        els.map((e) => {
          const r = e.getBoundingClientRect();
          return { x: r.left, y: r.top, w: r.width, h: r.height };
        }),
      )
    ).map((b, i) => ({ id: widgets[i], ...b }));
  // A screenshot of a WebGL page stalls the driver, which says so: that is the test's doing.
  const errors = () =>
    lines
      .filter(
        (l) =>
          (l.type === "error" || l.type === "pageerror" || l.type === "warning") &&
          !/GL Driver Message .*Performance/.test(l.text),
      )
      .map((l) => l.text);
  return { page, boxes, errors, log: () => lines.map((l) => l.text) };
}

function near(p: Pixels, x: number, y: number, want: number, tolerance = 24): boolean {
  const got = pixel(p, x, y);
  const rgb = [(want >>> 24) & 0xff, (want >>> 16) & 0xff, (want >>> 8) & 0xff];
  return rgb.every((c, i) => Math.abs(c - got[i]) <= tolerance);
}

async function shoot(page: Page, name: string, b: Box): Promise<Pixels> {
  const png = await page.screenshot({ clip: { x: b.x, y: b.y, width: b.w, height: b.h }, omitBackground: true });
  writeFileSync(join(OUTPUT, `${b.id}-${name}.png`), png);
  return readPng(new Uint8Array(png));
}

const COMBOS: [string, string][] = [
  ["live", "track=1"],
  ["live-reference", "track=1&reference=1"],
  ["replay", "track=1&replay=1"],
  ["replay-reference", "track=1&reference=1&replay=1"],
  ["live-pit-inlaps", "track=1&reference=own&pit=1&inlap=1"],
  ["replay-inlaps", "track=1&reference=1&replay=1&inlap=1"],
  // The test browser's WebGL is software, so the stage picks Canvas 2D: forced, readouts place painted characters.
  ["live-reference-webgl2", "track=1&reference=1&renderer=webgl2"],
];

for (const [name, query] of COMBOS) {
  test(`every widget draws in mock mode: ${name}`, { timeout: TIMEOUT }, async () => {
    const { page, boxes, errors } = await stage(query);
    try {
      for (const b of await boxes()) {
        const px = await shoot(page, name, b);
        assert.ok(covered(px) > px.width * px.height * 0.5, `${b.id} (${name}) draws its panel`);
        // Where a design fixes a colour at a place: the steering index at 12 o'clock is white; the
        // traction circle's 12 o'clock tick is in ink.
        if (b.id === "pedal-trace") assert.ok(near(px, 545, 16, 0xffffffff), `steering index: ${pixel(px, 545, 16)}`);
        if (b.id === "traction-circle") assert.ok(near(px, 84, 16, tilv.ink), `12 o'clock tick: ${pixel(px, 84, 16)}`);
      }
      assert.deepEqual(errors(), []);
    } finally {
      await page.close();
    }
  });
}

const VARIANTS: [string, string, unknown][] = [
  ["sector-strip", "orientation", "horizontal"],
  ["pedal-trace", "separateTraces", true],
  ["pedal-trace", "lookAhead", "3"],
  ["track-map", "liveView", "zoom"],
  ["speed-delta", "speedUnits", "mph"],
  ["look-ahead", "speedUnits", "mph"],
  ["traction-circle", "backgroundOpacity", 0],
];

test("widgets with their settings changed: other layouts, views and units", { timeout: TIMEOUT }, async () => {
  const widgets = [...new Set(VARIANTS.map((v) => v[0]))];
  const { page, boxes, errors } = await stage("track=1&reference=1", widgets);
  try {
    await page.evaluate(() => (window as any).kivoSetSize("sector-strip", 300, 269));
    for (const [id, setting, value] of VARIANTS)
      await page.evaluate(([i, k, v]) => (window as any).kivoSetSetting(i, k, v), [id, setting, value] as const);
    await page.waitForTimeout(2500);
    const shown = await boxes();
    const strip = shown.find((b) => b.id === "sector-strip")!;
    assert.deepEqual(
      [strip.w, strip.h],
      [792, 154],
      "switching to horizontal at 1.2 × scale asks for 792 × 153.6, rounded",
    );
    for (const b of shown) {
      const px = await shoot(page, "settings", b);
      assert.ok(covered(px) > 0, `${b.id} draws`);
    }
    assert.deepEqual(errors(), []);
  } finally {
    await page.close();
  }
});

test(
  "lap debrief: its corner rows take presses, and pressing one moves the replay to that corner",
  { timeout: TIMEOUT },
  async () => {
    const { page, boxes, errors, log } = await stage("track=1&reference=1&replay=1", ["lap-debrief"]);
    try {
      await page.waitForFunction(
        () =>
          [...document.querySelectorAll<HTMLElement>("[data-interactive]")].filter((e) => e.style.display !== "none")
            .length >= 2,
        undefined,
        { timeout: WAIT_MS },
      );
      const rows = await page.$$("[data-interactive]");
      const before = log().length;
      await rows[1].click();
      await page.waitForTimeout(500);
      const moved = log()
        .slice(before)
        .filter((l) => l.startsWith("[mock] replay moved to"));
      assert.equal(moved.length, 1, log().slice(before).join("\n"));
      await shoot(page, "pressed", (await boxes())[0]);
      assert.deepEqual(errors(), []);
    } finally {
      await page.close();
    }
  },
);

// The draws of each widget in the stage's second 10 s log line, where the first draws are done.
async function steadyDraws(log: () => string[]): Promise<Record<string, number>> {
  const deadline = Date.now() + 40_000;
  for (;;) {
    const lines = log().filter((l) => l.startsWith("[stage] ") && l.includes(" fps; draws/s: "));
    if (lines.length >= 2) {
      const draws = lines[1].split(" fps; draws/s: ")[1].split(", ");
      return Object.fromEntries(draws.map((d) => [d.split(" ")[0], Number(d.split(" ")[1])]));
    }
    assert.ok(Date.now() < deadline, `no second stats line: ${lines.join(" | ")}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

test("widgets in their empty states stand still while frames come", { timeout: TIMEOUT }, async () => {
  // No track data: the track map and the sector strip show their empty states; the pedal trace draws every frame.
  const runs = await Promise.all(
    ["", "reference=1"].map((q) => stage(q, ["pedal-trace", "track-map", "sector-strip"])),
  );
  try {
    for (const [i, { log, errors }] of runs.entries()) {
      const draws = await steadyDraws(log);
      // However slowly a loaded machine brings them, frames came: more than the empty widgets may draw.
      assert.ok(draws["pedal-trace"] > 1, `frames came (${i}): ${JSON.stringify(draws)}`);
      // A draw now and then for the lap's own events (a reference lap loaded, a lap begun), none for frames.
      assert.ok(draws["track-map"] <= 0.5, `the empty track map (${i}): ${JSON.stringify(draws)}`);
      assert.ok(draws["sector-strip"] <= 0.5, `the empty sector strip (${i}): ${JSON.stringify(draws)}`);
      assert.deepEqual(errors(), []);
    }
  } finally {
    for (const { page } of runs) await page.close();
  }
});

// The WebGL2 renderer against Canvas 2D references, in headless Chromium.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import type { Page } from "playwright-core";
import { closeAll, HOOK_LIMIT, launch, recordConsole, serve, type Launched, type Served } from "./harness";

let server: Served;
let chrome: Launched;
let page: Page;

before(async () => {
  server = await serve();
  chrome = await launch();
  page = await chrome.context.newPage();
  recordConsole(page);
  await page.goto(`${server.origin}/test-pages/renderer.html`);
  await page.waitForFunction(() => (window as any).kivoScenarios);
}, HOOK_LIMIT);

after(() => closeAll(chrome, server), HOOK_LIMIT);

const run = (name: string) => page.evaluate((n) => (window as any).kivoScenarios[n](), name);
const close = (got: number[], want: number[], tol = 8) =>
  assert.ok(
    got.every((v, i) => Math.abs(v - want[i]) <= tol),
    `${got} is not ${want}`,
  );

/** Edges may differ a little in anti-aliasing (thin strokes are mostly edge); anything more is a fault. */
function matches(r: { bad: number; covered: number }, share = 0.04) {
  assert.ok(r.covered > 0, "something was drawn");
  assert.ok(r.bad <= r.covered * share, `${r.bad} of ${r.covered} pixels differ`);
}

test("shapes, borders, fill levels and fill ranges match Canvas 2D", async () => {
  const r = await run("shapes");
  matches(r);
  assert.equal(r.levelTop[3], 0, "above the fill level only the border");
  close(r.levelBottom, [0x22, 0xcc, 0x44, 255]);
  assert.equal(r.fillXOutside[3], 0);
  close(r.fillXInside, [0xee, 0x33, 0x33, 255]);
  close(r.translucent, [0, 0, 255, 128], 3);
});

test("arc sweeps run clockwise from 12 o'clock; a negative sweep starts earlier", async () => {
  const r = await run("arcs");
  matches(r, 0.08);
  assert.equal(r.nineToTwelve[3], 255);
  assert.equal(r.threeOclock[3], 0, "the quarter from 9 to 12 leaves 3 o'clock empty");
  assert.equal(r.sixOclock[3], 255);
  assert.equal(r.twelve[3], 0);
});

test("a rotated image turns about its centre moved by the list's offset", async () => {
  const r = await run("rotation");
  matches(r, 0.06);
  close(r.red, [255, 0, 0, 255], 16);
  close(r.blue, [0, 0, 255, 255], 16);
});

test("a layer is painted with Canvas 2D into the atlas and drawn where asked", async () => {
  matches(await run("layers"), 0.02);
});

test("a NaN leaves a gap in its trace only, and the plot scrolls by drawing only what is new", async () => {
  const r = await run("plotGap");
  const has = (xs: number[], from: number, to: number) => xs.some((x) => x >= from && x <= to);
  assert.ok(has(r.first.red, 20, 70) && has(r.first.red, 130, 195), "the trace before and after the gap");
  assert.ok(!has(r.first.red, 92, 110), `no red in the gap: ${r.first.red}`);
  assert.ok(r.first.green.length > 190, "the other trace is unbroken");
  assert.ok(!has(r.second.red, 42, 60) && has(r.second.red, 100, 195), "the gap moved 50 px left");
  assert.ok(r.calls1 >= 2 && r.calls1 <= 5, `ring pass and page: ${r.calls1} draws`);
  assert.equal(r.calls3, 1, "nothing new: no ring pass");
});

test("one draw call for every widget; empty lists clear to transparent; premultiplied alpha", async () => {
  const r = await run("calls");
  assert.equal(r.drawn, 1);
  assert.equal(r.some, true);
  assert.equal(r.cleared, true);
  assert.deepEqual([r.premultipliedAlpha, r.alpha, r.antialias, r.depth], [true, true, false, false]);
});

test("at a device pixel ratio of 2 the drawing is the CSS drawing scaled by 2", async () => {
  matches(await run("dpr2"), 0.05);
});

test("a full image atlas grows, reports the loss once, and draws again at its new size", async () => {
  const r = await run("growth");
  assert.deepEqual([r.a, r.b, r.resets, r.generations], [true, true, 1, 1]);
  assert.deepEqual(r.size, [4096, 2048]);
  close(r.centre, [0, 255, 0, 255], 2);
});

const OUTPUT = join(import.meta.dirname ?? ".", "..", "..", "web-test-output", "renderer");

function savePng(name: string, dataUrl: string): void {
  mkdirSync(OUTPUT, { recursive: true });
  writeFileSync(join(OUTPUT, name), Buffer.from(dataUrl.split(",")[1], "base64"));
}

// Thin strokes and curves are mostly edge, where the two rasterisers round coverage differently.
const PARITY: [string, number][] = [
  ["shapes", 0.05],
  ["additive", 0.05],
  ["arcs", 0.1],
  ["text", 0.02],
  ["images", 0.06],
  ["plot", 0.12],
  ["dpr2", 0.08],
];

test("the Canvas 2D backend draws each kind of instance as the WebGL2 renderer does", async () => {
  for (const [name, share] of PARITY) {
    const r = (await page.evaluate((n) => (window as any).kivoScenarios.parity(n), name)) as {
      bad: number;
      covered: number;
      webgl: string;
      canvas: string;
    };
    savePng(`${name}-webgl2.png`, r.webgl);
    savePng(`${name}-canvas2d.png`, r.canvas);
    assert.ok(r.covered > 0, `${name}: something was drawn`);
    assert.ok(r.bad <= r.covered * share, `${name}: ${r.bad} of ${r.covered} pixels differ (see ${OUTPUT})`);
  }
});

test("the Canvas 2D backend draws again only where a list is new, moved or gone", async () => {
  const r = await run("damage");
  assert.equal(r.first, 2);
  assert.equal(r.same, 0, "the same lists again: nothing drawn");
  close(r.still, [0, 255, 0, 255], 0);
  assert.equal(r.moved, 1, "only the moved list is drawn");
  close(r.left, [255, 0, 0, 255], 0);
  assert.equal(r.was[3], 0, "where the moved list was is cleared");
  close(r.now, [0, 255, 0, 255], 0);
  assert.equal(r.gone[3], 0, "a list that went is cleared");
});

test("the Canvas 2D backend's frames drawn by what changed equal the same frames drawn whole", async () => {
  const frames = (await run("damageFrames")) as { bad: number; drawn: number }[];
  assert.deepEqual(
    frames.map((f) => f.bad),
    frames.map(() => 0),
    "differing channel values per frame",
  );
});

test("software WebGL gets the Canvas 2D backend; a forced backend is taken as asked", async () => {
  const r = await run("pick");
  assert.match(String(r.name), /swiftshader/i, "the test browser's WebGL is SwiftShader");
  assert.deepEqual([r.software, r.picked, r.forced], [true, "canvas2d", "webgl2"]);
});

test("a strip chart drawn by steps equals the same chart drawn whole, in both renderers", async () => {
  // WebGL draws each segment alone, so its pixels must match: that holds the columns' bookkeeping, which both
  // renderers share, to the last segment. Canvas 2D strokes a path of segments, whose anti-aliasing depends a
  // little on what else the path holds; a wrong clip doubles or cuts whole columns, thousands of pixels.
  for (const [kind, tolerance] of [
    ["webgl2", 1],
    ["canvas2d", 24],
  ] as const) {
    for (const dpr of [1, 2]) {
      const r = (await page.evaluate(([k, d, t]) => (window as any).kivoScenarios.plotSteps(k, d, t), [
        kind,
        dpr,
        tolerance,
      ] as const)) as Record<
        string,
        { bad: number; covered: number; where: string[]; columns: number; png: string; want: string }
      >;
      const pw = 240 * dpr;
      for (const [phase, got] of Object.entries(r)) {
        savePng(`steps-${kind}-${dpr}x-${phase}.png`, got.png);
        savePng(`steps-${kind}-${dpr}x-${phase}-whole.png`, got.want);
        assert.ok(got.covered > pw, `${kind} ${dpr}x ${phase}: something was drawn`);
        assert.ok(
          got.bad <= (kind === "webgl2" ? 0 : got.covered / 200),
          `${kind} ${dpr}x ${phase}: ${got.bad} of ${got.covered} pixels differ from the whole drawing: ${got.where.join("; ")} (see ${OUTPUT})`,
        );
      }
      assert.ok(
        r.backward.columns < (30 * pw) / 4,
        `${kind} ${dpr}x: a rewind by small steps redraws the uncovered columns, not the chart (${r.backward.columns} columns)`,
      );
      assert.ok(
        r.resumed.columns < (40 * pw) / 10,
        `${kind} ${dpr}x: forward steps redraw a few columns (${r.resumed.columns})`,
      );
      assert.ok(r.jump.columns >= pw, `${kind} ${dpr}x: a jump redraws the chart whole`);
    }
  }
});

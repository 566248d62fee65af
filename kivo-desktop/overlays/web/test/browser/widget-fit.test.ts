// Every word of every widget inside it, at the least size its manifest allows
// and at the narrowest it allows for a few heights, on screens of 1 and 2
// device pixels a pixel: words written in HTML inside the widget's box and
// unclipped, and words painted into a layer inside that layer (the paint
// area the renderer clips each layer's painting to). Screenshots of each size.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { NOT_RECORDED_REASON, NOT_RECORDED_TITLE, WAITING_FOR_SIM } from "../../widgets/shared/unrecorded";
import { closeAll, HOOK_LIMIT, launch, serve, WAIT_MS, type Launched, type Served } from "./harness";

const WEB = resolve(import.meta.dirname ?? ".", "../../..");
const OUTPUT = join(WEB, "build", "web-test-output", "widget-fit");
const WIDGETS = [
  "corner-speed",
  "lap-debrief",
  "live-delta",
  "look-ahead",
  "pedal-trace",
  "rpm-shift",
  "sector-strip",
  "speed-delta",
  "track-map",
  "traction-circle",
];
const TIMEOUT = 240_000;
// Frames for every widget to lay out and paint again after a resize.
const SETTLE_MS = 1500;

let server: Served;
let chrome: Launched;

before(async () => {
  server = await serve();
  chrome = await launch();
  mkdirSync(OUTPUT, { recursive: true });
}, HOOK_LIMIT);

after(() => closeAll(chrome, server), HOOK_LIMIT);

interface Limits {
  width: number;
  height: number;
  minWidth: number;
  minHeight: number;
  maxHeight: number;
  minAspectRatio?: number;
}

const limits = (id: string): Limits =>
  JSON.parse(readFileSync(join(WEB, "dist", "widgets", id, "manifest.json"), "utf8")).size;

/** The narrowest width the manifest allows at a height. */
const narrowest = (l: Limits, h: number) => Math.max(l.minWidth, Math.ceil(h * (l.minAspectRatio ?? 0)));

// Each named set of sizes, per widget.
const SIZES: [string, (l: Limits) => [number, number]][] = [
  ["least", (l) => [narrowest(l, l.minHeight), l.minHeight]],
  ["narrow", (l) => [narrowest(l, l.height), l.height]],
  [
    "narrow-tall",
    (l) => {
      const h = Math.min(l.maxHeight, Math.round(1.5 * l.height));
      return [narrowest(l, h), h];
    },
  ],
];

// Records, in the page, every painted word and those painted past the area
// their layer is clipped to: the rectangle clipped to in device pixels just
// before the layer's painting (the renderer's paint area).
function watchPaintedWords(): void {
  const painted = new Set<string>();
  const outside: string[] = [];
  const hooks = window as unknown as { kivoPainted: Set<string>; kivoPaintedOutside: string[] };
  hooks.kivoPainted = painted;
  hooks.kivoPaintedOutside = outside;
  type Area = { x: number; y: number; w: number; h: number };
  const areas = new WeakMap<object, Area>();
  const lastRect = new WeakMap<object, Area | null>();
  for (const C of [CanvasRenderingContext2D, OffscreenCanvasRenderingContext2D]) {
    const p = C.prototype as CanvasRenderingContext2D;
    const { rect, clip, fillText } = p;
    p.rect = function (this: CanvasRenderingContext2D, x: number, y: number, w: number, h: number) {
      lastRect.set(this, this.getTransform().isIdentity ? { x, y, w, h } : null);
      return rect.call(this, x, y, w, h);
    };
    p.clip = function (this: CanvasRenderingContext2D, ...args: unknown[]) {
      const r = lastRect.get(this);
      if (r) areas.set(this, r);
      return (clip as (...a: unknown[]) => void).apply(this, args);
    };
    p.fillText = function (this: CanvasRenderingContext2D, text: string, x: number, y: number, maxWidth?: number) {
      painted.add(text);
      const area = areas.get(this);
      const m = this.measureText(text);
      if (area && text.trim()) {
        const squeeze = maxWidth !== undefined && m.width > maxWidth ? maxWidth / m.width : 1;
        const left = x - m.actualBoundingBoxLeft * squeeze;
        const right = x + m.actualBoundingBoxRight * squeeze;
        const top = y - m.actualBoundingBoxAscent;
        const bottom = y + m.actualBoundingBoxDescent;
        const t = this.getTransform();
        const corners = [
          [left, top],
          [right, top],
          [left, bottom],
          [right, bottom],
        ].map(([px, py]) => t.transformPoint(new DOMPoint(px, py)));
        const inside = corners.every(
          (c) => c.x >= area.x - 1 && c.x <= area.x + area.w + 1 && c.y >= area.y - 1 && c.y <= area.y + area.h + 1,
        );
        if (!inside)
          outside.push(
            `${JSON.stringify(text)} at ${corners.map((c) => `${c.x.toFixed(0)},${c.y.toFixed(0)}`).join(" ")} in ${area.w}x${area.h}`,
          );
      }
      return maxWidth === undefined ? fillText.call(this, text, x, y) : fillText.call(this, text, x, y, maxWidth);
    };
  }
}

interface Shown {
  id: string;
  box: { x: number; y: number; width: number; height: number };
  texts: string[];
  outside: string[];
}

/** Each widget's box, its visible HTML words, and those that overflow their element or the widget. */
function htmlWords(page: Page): Promise<Shown[]> {
  return page.$$eval(
    ".kivo-box",
    (boxes, ids) =>
      boxes.map((b, i) => {
        const box = b.getBoundingClientRect();
        const texts: string[] = [];
        const outside: string[] = [];
        for (const e of b.querySelectorAll<HTMLElement>(".kivo-root .tilv-text")) {
          if (!e.checkVisibility({ visibilityProperty: true, opacityProperty: true }) || !e.textContent) continue;
          texts.push(e.textContent);
          // The words' own extent: a flex box centres or right-aligns them inside its element.
          const range = document.createRange();
          range.selectNodeContents(e);
          const r = range.getBoundingClientRect();
          const clipped =
            e.scrollWidth > e.clientWidth + 1 ||
            r.left < box.left - 0.5 ||
            r.right > box.right + 0.5 ||
            r.top < box.top - 0.5 ||
            r.bottom > box.bottom + 0.5;
          if (clipped)
            outside.push(
              `${JSON.stringify(e.textContent)} at x ${(r.left - box.left).toFixed(0)}-${(r.right - box.left).toFixed(0)}, y ${(r.top - box.top).toFixed(0)}-${(r.bottom - box.top).toFixed(0)} in ${box.width}x${box.height}`,
            );
        }
        return { id: ids[i], box: { x: box.left, y: box.top, width: box.width, height: box.height }, texts, outside };
      }),
    WIDGETS,
  );
}

async function setSizes(page: Page, sizes: [number, number][]): Promise<void> {
  for (const [i, [w, h]] of sizes.entries())
    await page.evaluate(([id, ww, hh]) => (window as any).kivoSetSize(id, ww, hh), [WIDGETS[i], w, h] as const);
  await page.waitForFunction(
    (want) =>
      [...document.querySelectorAll(".kivo-box")].every(
        (b, i) => b.clientWidth === want[i][0] && b.clientHeight === want[i][1],
      ),
    sizes,
    { timeout: WAIT_MS },
  );
  await page.evaluate(() => ((window as any).kivoPaintedOutside.length = 0));
  await page.waitForTimeout(SETTLE_MS);
}

// The mock's drive with a comparison lap, live and in a replay (where the
// replay-only widgets show their lap rather than their note).
// Signed out, with no comparison lap: the notes say that signing in brings one.
// A sim paused after a short drive: every widget waits for it.
const QUERIES = [
  "track=1&reference=1",
  "track=1&reference=1&replay=1",
  "track=1&reference=1&replay=1&replayFrom=0",
  "track=1&signedOut=1",
  "track=1&reference=1&paused=1",
];
const SIGN_IN_NOTE = "No comparison lap: sign in for one";

for (const dpr of [1, 2]) {
  for (const query of QUERIES) {
    test(
      `every word of every widget inside it at its least and narrow sizes, ${dpr}x: ${query}`,
      { timeout: TIMEOUT },
      async () => {
        const page = await chrome.context.newPage();
        try {
          const cdp = await page.context().newCDPSession(page);
          await cdp.send("Emulation.setDeviceMetricsOverride", {
            width: 1600,
            height: 3400,
            deviceScaleFactor: dpr,
            mobile: false,
          });
          await page.addInitScript(watchPaintedWords);
          await page.goto(`${server.origin}/stage/index.html?mock=1&widgets=${WIDGETS.join(",")}&${query}`);
          await page.waitForFunction((n) => document.querySelectorAll(".kivo-box").length === n, WIDGETS.length, {
            timeout: WAIT_MS,
          });
          await page.waitForFunction(
            () =>
              (window as any).kivoPainted.size > 0 ||
              [...document.querySelectorAll(".tilv-text")].some((e) => e.textContent),
            undefined,
            { timeout: WAIT_MS },
          );
          if (query.includes("paused"))
            await page.waitForFunction(
              (n) => document.querySelectorAll(".tilv-not-recorded").length === n,
              WIDGETS.length - 1,
              { timeout: WAIT_MS },
            );
          const problems: string[] = [];
          for (const [name, size] of SIZES) {
            const sizes = WIDGETS.map((id) => size(limits(id)));
            await setSizes(page, sizes);
            const shown = await htmlWords(page);
            for (const w of shown) {
              problems.push(...w.outside.map((o) => `${w.id} at ${name}: ${o}`));
              writeFileSync(
                join(OUTPUT, `${w.id}-${name}-${query.replace(/[^a-z0-9]+/g, "-")}-${dpr}x.png`),
                await page.screenshot({ clip: w.box, fullPage: true, omitBackground: true }),
              );
            }
            const painted: string[] = await page.evaluate(() => [...(window as any).kivoPaintedOutside]);
            problems.push(...painted.map((p) => `painted at ${name}: ${p}`));
          }
          assert.deepEqual(problems, []);
          // Something was written at all: the replay's words of the two replay-only widgets among them.
          const words: string[] = await page.evaluate(() => [...(window as any).kivoPainted]);
          const html = (await htmlWords(page)).flatMap((w) => w.texts);
          if (query.includes("signedOut")) {
            assert.ok(html.includes(SIGN_IN_NOTE), `the live delta's note: ${JSON.stringify(html)}`);
            assert.ok(words.includes(SIGN_IN_NOTE), `the sector strip's and the track map's: ${JSON.stringify(words)}`);
            assert.ok(!html.includes("No comparison lap") && !words.includes("No comparison lap"));
          } else if (query.includes("paused")) {
            // The traction circle says it in its card, over its emptied circle.
            for (const w of await htmlWords(page))
              assert.deepEqual(w.texts, w.id === "traction-circle" ? [] : [WAITING_FOR_SIM], w.id);
            assert.ok(words.includes(WAITING_FOR_SIM), JSON.stringify(words));
          } else if (query.includes("replayFrom")) {
            for (const w of await htmlWords(page))
              assert.deepEqual(w.texts, [NOT_RECORDED_TITLE, NOT_RECORDED_REASON], w.id);
          } else if (query.includes("replay")) {
            for (const want of ["Entry", "Min", "Exit", "km/h"])
              assert.ok(html.includes(want), `corner speed writes ${want}: ${JSON.stringify(html)}`);
            // The debrief's speed chart names its unit on a line of its own.
            for (const want of ["Speed", "km/h", "Brake", "Throttle", "Time gap"])
              assert.ok(words.includes(want), `lap debrief paints ${want}`);
          } else {
            assert.ok(html.includes("Available in session replay"), JSON.stringify(html));
            assert.ok(words.includes("Lap debrief is available in session replay"), JSON.stringify(words));
          }
        } finally {
          await page.close();
        }
      },
    );
  }
}

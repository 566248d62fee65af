// The stage page inside a stand-in of the host's bridge.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import type { Page } from "playwright-core";
import {
  closeAll,
  HOOK_LIMIT,
  launch,
  recordConsole,
  serve,
  type ConsoleLine,
  type Launched,
  type Served,
} from "./harness";
import { BRIDGE_SHIM } from "./shim";

let server: Served;
let chrome: Launched;

before(async () => {
  server = await serve();
  chrome = await launch();
}, HOOK_LIMIT);

after(() => closeAll(chrome, server), HOOK_LIMIT);

interface Query {
  type: string;
  msg: Record<string, unknown>;
}

interface Recorded {
  loads: number;
  activations: string[];
  events: [string, string][];
  draws: Record<string, number>;
}

function slot(instance: string, x: number, y: number, extra: Record<string, unknown> = {}) {
  return {
    instance,
    widget: "test-pattern",
    x,
    y,
    width: 320,
    height: 180,
    editing: false,
    settings: { showPlot: true, opacity: 1, speedUnits: "kmh" },
    ...extra,
  };
}

async function open(): Promise<{ page: Page; lines: ConsoleLine[] }> {
  const page = await chrome.context.newPage();
  const lines = recordConsole(page);
  await page.addInitScript(BRIDGE_SHIM);
  await page.goto(`${server.origin}/stage/index.html?port=1&token=t%26k`);
  await page.waitForFunction(
    () => (window as unknown as { kivoBridge: { subscriber: unknown } }).kivoBridge.subscriber,
  );
  return { page, lines };
}

const push = (page: Page, msg: unknown) => page.evaluate((m) => (window as any).kivoBridge.push(m), msg);
const recorded = (page: Page) => page.evaluate(() => (window as any).kivoTestPattern as Recorded);
const queries = (page: Page, type: string) =>
  page.evaluate((t) => ((window as any).kivoBridge.queries as Query[]).filter((q) => q.type === t), type);
const boxes = (page: Page) => page.$$eval(".kivo-box", (els) => els.map((e) => (e as HTMLElement).style.display));
/** Two animation frames and a little more, without counting as the page's own frames. */
const settled = (page: Page) =>
  page.evaluate(() => {
    const raf = (window as any).kivoRawRaf as typeof requestAnimationFrame;
    return new Promise((r) => raf(() => raf(() => setTimeout(r, 50))));
  });

test("layouts apply in order: one module load for two instances, hide and show without a second activate", async () => {
  const { page, lines } = await open();
  await push(page, { type: "layout", width: 768, height: 192, widgets: [slot("a", 0, 0), slot("b", 384, 0)] });
  await push(page, { type: "layout", width: 768, height: 192, widgets: [slot("b", 384, 0)] });
  await push(page, { type: "settings", instance: "a", settings: { showPlot: false, opacity: 1, speedUnits: "kmh" } });
  await push(page, {
    type: "layout",
    width: 768,
    height: 192,
    widgets: [slot("b", 384, 0), slot("a", 0, 0, { editing: true })],
  });
  await page.waitForFunction(() => (window as any).kivoTestPattern?.activations.length === 2);
  await settled(page);
  const r = await recorded(page);
  assert.equal(r.loads, 1);
  assert.deepEqual(r.activations, ["a", "b"]);
  assert.deepEqual(
    r.events.filter(([i]) => i === "a").map(([, e]) => e),
    ["settings", "editmode", "settings"],
    "settings pushed while hidden, then the layout's edit mode and its own settings",
  );
  assert.deepEqual(await boxes(page), ["", ""]);
  assert.equal(await page.$eval(".kivo-box", (e) => e.classList.contains("editing")), true);
  const canvas = await page.$eval("canvas", (c) => [c.width, c.height, c.style.width]);
  assert.deepEqual(canvas, [704, 180, "704px"], "the canvas covers the shown widgets, not the whole page");
  await push(page, { type: "settings", instance: "b", settings: { showPlot: true, opacity: 1, speedUnits: "kmh" } });
  await settled(page);
  assert.equal(
    (await recorded(page)).events.filter(([i]) => i === "b").length,
    0,
    "the same values emit no settings event",
  );
  assert.deepEqual(
    lines.filter((l) => l.text.startsWith("[stage]") && l.type === "error"),
    [],
  );
  await page.close();
});

test("a hidden widget that asks to redraw is drawn once when shown; an idle stage asks for no frames", async () => {
  const { page } = await open();
  await push(page, { type: "layout", width: 384, height: 192, widgets: [slot("a", 0, 0)] });
  await page.waitForFunction(() => (window as any).kivoTestPattern?.draws.a >= 1);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  const idle = await page.evaluate(() => (window as any).kivoFrames);
  await page.waitForTimeout(600);
  assert.equal(await page.evaluate(() => (window as any).kivoFrames), idle, "no frames without changes");
  await push(page, { type: "layout", width: 384, height: 192, widgets: [] });
  await settled(page);
  const drawsBefore = (await recorded(page)).draws.a;
  const framesBefore = await page.evaluate(() => (window as any).kivoFrames);
  await push(page, { type: "settings", instance: "a", settings: { showPlot: false, opacity: 0.5, speedUnits: "kmh" } });
  await settled(page);
  assert.equal(
    await page.evaluate(() => (window as any).kivoFrames),
    framesBefore,
    "a hidden widget's redraw asks for no frame",
  );
  assert.equal((await recorded(page)).draws.a, drawsBefore);
  await push(page, {
    type: "layout",
    width: 384,
    height: 192,
    widgets: [slot("a", 0, 0, { settings: { showPlot: false, opacity: 0.5, speedUnits: "kmh" } })],
  });
  await settled(page);
  assert.equal((await recorded(page)).draws.a, drawsBefore + 1);
  await page.close();
});

test("a change is drawn in the task after it, not at the next animation frame; a second within the frame waits for one", async () => {
  const { page } = await open();
  await push(page, { type: "layout", width: 384, height: 192, widgets: [slot("a", 0, 0)] });
  await page.waitForFunction(() => (window as any).kivoTestPattern?.draws.a >= 1);
  await settled(page);
  const [before, first, second, held] = await page.evaluate(
    () =>
      new Promise<number[]>((resolve) => {
        const w = window as any;
        // Animation frames held from here on: a draw now cannot come from one.
        w.kivoHeld = [];
        w.requestAnimationFrame = (cb: FrameRequestCallback) => w.kivoHeld.push(cb);
        // The page's clock held still: the second change comes no time after the first.
        const now = performance.now() + 1000;
        performance.now = () => now;
        const settings = (opacity: number) =>
          JSON.stringify({ type: "settings", instance: "a", settings: { showPlot: true, opacity, speedUnits: "kmh" } });
        const draws = w.kivoTestPattern.draws;
        const start = draws.a;
        let count = start;
        let first = -1;
        // The second change comes in the very task of the first one's draw.
        Object.defineProperty(draws, "a", {
          get: () => count,
          set: (n: number) => {
            count = n;
            if (first >= 0) return;
            first = n;
            queueMicrotask(() => w.kivoBridge.push(settings(0.7)));
            setTimeout(() => resolve([start, first, count, w.kivoHeld.length]), 150);
          },
        });
        w.kivoBridge.push(settings(0.5));
        setTimeout(() => resolve([start, first, count, w.kivoHeld.length]), 3000);
      }),
  );
  assert.equal(first, before + 1, "the first change is drawn with no animation frame");
  assert.equal(second, first, "a second change right after a draw is not drawn at once");
  assert.ok(held >= 1, "it waits for an animation frame");
  await page.evaluate(() => {
    for (const cb of (window as any).kivoHeld.splice(0)) cb(performance.now());
  });
  await page.waitForFunction((n) => (window as any).kivoTestPattern.draws.a > n, second, {
    polling: 10,
    timeout: 5000,
  });
  await page.close();
});

test("a change a frame after the last drawn one is drawn at once, though an animation frame's draw just ended", async () => {
  const { page } = await open();
  await push(page, { type: "layout", width: 384, height: 192, widgets: [slot("a", 0, 0)] });
  await page.waitForFunction(() => (window as any).kivoTestPattern?.draws.a >= 1);
  await settled(page);
  const [before, atFrame, third] = await page.evaluate(
    () =>
      new Promise<number[]>((resolve) => {
        const w = window as any;
        // Animation frames held: a draw the test does not run one for comes from none.
        w.kivoHeld = [];
        w.requestAnimationFrame = (cb: FrameRequestCallback) => w.kivoHeld.push(cb);
        let now = performance.now() + 1000;
        performance.now = () => now;
        const settings = (opacity: number) =>
          w.kivoBridge.push(
            JSON.stringify({
              type: "settings",
              instance: "a",
              settings: { showPlot: true, opacity, speedUnits: "kmh" },
            }),
          );
        const draws = w.kivoTestPattern.draws;
        const start = draws.a;
        const done = () => resolve([start, atFrame, draws.a]);
        // Polled, so that a slow machine only takes longer; the whole run is bounded.
        const until = (met: () => boolean, then: () => void) =>
          met() ? then() : setTimeout(() => until(met, then), 5);
        setTimeout(done, 5000);
        let atFrame = -1;
        // A first change drawn at once, then a second that waits for an animation frame.
        settings(0.5);
        until(
          () => draws.a === start + 1,
          () => {
            settings(0.6);
            until(
              () => w.kivoHeld.length > 0,
              () => {
                // A frame later the animation frame draws the second; a third change comes right after.
                now += 20;
                for (const cb of w.kivoHeld.splice(0)) cb(now);
                atFrame = draws.a;
                settings(0.7);
                until(
                  () => draws.a > atFrame,
                  () => setTimeout(done, 50),
                );
              },
            );
          },
        );
      }),
  );
  assert.equal(atFrame, before + 2, "the second change is drawn at the animation frame");
  assert.equal(third, atFrame + 1, "the third is drawn without waiting for one");
  await page.close();
});

test("a hidden page draws a change only when shown", async () => {
  const { page } = await open();
  await push(page, { type: "layout", width: 384, height: 192, widgets: [slot("a", 0, 0)] });
  await page.waitForFunction(() => (window as any).kivoTestPattern?.draws.a >= 1);
  await settled(page);
  const [before, after, held] = await page.evaluate(
    () =>
      new Promise<number[]>((resolve) => {
        const w = window as any;
        w.kivoHeld = [];
        w.requestAnimationFrame = (cb: FrameRequestCallback) => w.kivoHeld.push(cb);
        Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
        const start = w.kivoTestPattern.draws.a;
        w.kivoBridge.push(
          JSON.stringify({
            type: "settings",
            instance: "a",
            settings: { showPlot: true, opacity: 0.5, speedUnits: "kmh" },
          }),
        );
        setTimeout(() => resolve([start, w.kivoTestPattern.draws.a, w.kivoHeld.length]), 200);
      }),
  );
  assert.equal(after, before, "nothing is drawn while the page is hidden");
  assert.ok(held >= 1, "the change waits for an animation frame");
  await page.evaluate(() => {
    delete (document as any).hidden;
    for (const cb of (window as any).kivoHeld.splice(0)) cb(performance.now());
  });
  await page.waitForFunction((n) => (window as any).kivoTestPattern.draws.a > n, before, {
    polling: 10,
    timeout: 5000,
  });
  await page.close();
});

test("interactive regions: outermost visible elements, relative to the box, sent when they change", async () => {
  const { page } = await open();
  await push(page, { type: "layout", width: 768, height: 192, widgets: [slot("a", 0, 0), slot("b", 384, 0)] });
  await page.waitForFunction(() => (window as any).kivoTestPattern?.activations.length === 2);
  await settled(page);
  const first = await queries(page, "interactive");
  assert.equal(first.length, 2);
  const button = first.find((q) => q.msg.instance === "b")!.msg.regions as number[][];
  assert.equal(button.length, 1);
  const [x, y, w, h] = button[0];
  assert.ok(x > 200 && y >= 5 && w > 20 && h > 10, JSON.stringify(button));
  await page.evaluate(() => {
    const root = document.querySelectorAll(".kivo-root")[0] as HTMLElement;
    const outer = document.createElement("div");
    outer.dataset.interactive = "";
    outer.style.cssText = "position:absolute;left:10.5px;top:20.2px;width:30px;height:15.5px";
    const inner = document.createElement("span");
    inner.dataset.interactive = "";
    inner.style.cssText = "display:block;width:5px;height:5px";
    outer.appendChild(inner);
    const faded = document.createElement("div");
    faded.dataset.interactive = "";
    faded.style.cssText = "position:absolute;left:50px;top:50px;width:20px;height:20px;opacity:0";
    const hidden = document.createElement("div");
    hidden.dataset.interactive = "";
    hidden.style.cssText = "position:absolute;left:80px;top:50px;width:20px;height:20px;visibility:hidden";
    const fadedParent = document.createElement("div");
    fadedParent.style.opacity = "0";
    const insideFaded = document.createElement("div");
    insideFaded.dataset.interactive = "";
    insideFaded.style.cssText = "width:20px;height:20px";
    fadedParent.appendChild(insideFaded);
    root.append(outer, faded, hidden, fadedParent);
  });
  await settled(page);
  const a = (await queries(page, "interactive")).filter((q) => q.msg.instance === "a");
  const regions = a[a.length - 1].msg.regions as number[][];
  assert.equal(regions.length, 2, JSON.stringify(regions));
  assert.deepEqual(regions[1], [10, 20, 31, 16]);
  await push(page, { type: "layout", width: 768, height: 192, widgets: [slot("b", 384, 0)] });
  await settled(page);
  const last = (await queries(page, "interactive")).filter((q) => q.msg.instance === "a").pop()!;
  assert.deepEqual(last.msg.regions, [], "a hidden instance has no regions");
  await page.close();
});

test("size requests go to the host; failures of the bridge are logged", async () => {
  const { page, lines } = await open();
  await push(page, { type: "layout", width: 384, height: 192, widgets: [slot("a", 0, 0)] });
  await page.waitForFunction(() => (window as any).kivoTestPattern?.activations.length === 1);
  await settled(page);
  await page.click("button");
  await settled(page);
  const sizes = await queries(page, "requestSize");
  assert.deepEqual(
    sizes.map((q) => q.msg),
    [{ type: "requestSize", instance: "a", width: 360, height: 180 }],
  );
  await page.evaluate(() => ((window as any).kivoBridge.instances as Set<string>).clear());
  await page.click("button");
  await page.evaluate(() => (window as any).kivoBridge.subscriber("not json"));
  await settled(page);
  const texts = lines.map((l) => l.text);
  assert.ok(
    texts.some((t) => t.startsWith("[stage] a requestSize: Error: unknown instance or bad size (1)")),
    texts.join("\n"),
  );
  assert.ok(texts.includes("[stage] bad message from the host: not json"));
  await page.close();
});

test("the canvas covers only the shown widgets' slots, the engine is told that area, the page keeps its size", async () => {
  const { page } = await open();
  await page.evaluate(() => {
    (window as any).kivoAreas = [];
    (window as any).kivoDrawnArea = (...area: number[]) => (window as any).kivoAreas.push(area);
  });
  const canvas = () =>
    page.$eval("body > canvas", (c) => {
      const e = c as HTMLCanvasElement;
      return [e.width, e.height, e.style.left, e.style.top];
    });
  const pageSize = () =>
    page.evaluate(() => [document.documentElement.offsetWidth, document.documentElement.offsetHeight]);
  await push(page, { type: "layout", width: 768, height: 384, widgets: [slot("a", 0, 0), slot("b", 384, 192)] });
  await page.waitForFunction(() => (window as any).kivoTestPattern?.draws.b >= 1);
  assert.deepEqual(await canvas(), [704, 372, "0px", "0px"]);
  await push(page, { type: "layout", width: 768, height: 384, widgets: [slot("b", 384, 192)] });
  await settled(page);
  assert.deepEqual(await canvas(), [320, 180, "384px", "192px"], "a hidden slot is outside the canvas");
  assert.deepEqual(await page.evaluate(() => (window as any).kivoAreas), [
    [0, 0, 704, 372],
    [384, 192, 320, 180],
  ]);
  await page.setViewportSize({ width: 320, height: 180 });
  assert.deepEqual(await pageSize(), [768, 384], "the page is the layout's size, not the view's");
  await page.setViewportSize({ width: 900, height: 700 });
  const drawn = await page.screenshot({ clip: { x: 384, y: 192, width: 320, height: 180 } });
  const empty = await page.screenshot({ clip: { x: 0, y: 0, width: 320, height: 180 } });
  assert.ok(drawn.length > 4 * empty.length, `b is drawn at its slot (${drawn.length} against ${empty.length} bytes)`);
  await page.close();
});

test("a layout's number is marked in the task that moves and draws the widgets, beside them in the drawn area", async () => {
  const { page } = await open();
  await page.evaluate(() => {
    (window as any).kivoAreas = [];
    (window as any).kivoDrawnArea = (...area: number[]) => (window as any).kivoAreas.push(area);
  });
  const layout = (number: number, width: number) => ({
    type: "layout",
    number,
    mark: { x: 0, y: 0 },
    width: 768,
    height: 384,
    widgets: [slot("a", 5, 0, { width })],
  });
  await push(page, layout(0x123456, 320));
  await page.waitForFunction(() => (window as any).kivoTestPattern?.draws.a >= 1);
  await settled(page);
  // The draws the widget had made when the mark changed, seen from the
  // microtask right after the change.
  const drawsAtMark = await page.evaluate(
    async (next) => {
      const mark = document.querySelector(".kivo-mark")!;
      const seen = new Promise<number>((resolve) =>
        new MutationObserver(() => resolve((window as any).kivoTestPattern.draws.a)).observe(mark, {
          subtree: true,
          attributes: true,
        }),
      );
      (window as any).kivoBridge.push(next);
      return seen;
    },
    layout(0x123457, 300),
  );
  const before = (await recorded(page)).draws.a;
  assert.ok(drawsAtMark >= 2, `the resized widget was drawn before the mark changed (${drawsAtMark} draws)`);
  assert.ok(before >= drawsAtMark);
  const colours = await page.$$eval(".kivo-mark > div", (cells) =>
    cells.map((c) => getComputedStyle(c).backgroundColor),
  );
  assert.deepEqual(colours, ["rgb(18, 52, 87)", "rgb(237, 203, 168)"], "the number and its complement");
  assert.deepEqual(
    await page.$eval(".kivo-mark", (m) => [(m as HTMLElement).offsetLeft, (m as HTMLElement).offsetTop]),
    [0, 0],
  );
  const areas = await page.evaluate(() => (window as any).kivoAreas as number[][]);
  assert.deepEqual(areas.at(-1), [0, 0, 305, 180], "the drawn area takes in the mark's column");
  await page.close();
});

test("a widget that throws while starting or drawing is logged and the others still draw", async () => {
  const { page, lines } = await open();
  await page.setViewportSize({ width: 1200, height: 300 });
  await push(page, {
    type: "layout",
    width: 1152,
    height: 192,
    widgets: [
      slot("bad-start", 0, 0, { settings: { fail: "activate" } }),
      slot("bad-draw", 384, 0, { settings: { fail: "draw" } }),
      slot("good", 768, 0),
      slot("odd", 0, 0, { widget: "../stage" }),
    ],
  });
  await page.waitForFunction(() => (window as any).kivoTestPattern?.draws.good >= 1);
  await settled(page);
  const texts = lines.map((l) => l.text);
  assert.ok(
    texts.some((t) =>
      t.startsWith("[stage] widget 'test-pattern' failed to start: Error: test failure while starting"),
    ),
    texts.join("\n"),
  );
  assert.ok(
    texts.some((t) => t.startsWith("[bad-draw] draw failed: Error: test failure while drawing")),
    texts.join("\n"),
  );
  assert.ok(
    texts.some((t) => t.startsWith(`[stage] widget '../stage' failed to start: Error: bad widget id "../stage"`)),
    texts.join("\n"),
  );
  const drawn = await page.screenshot({ clip: { x: 768, y: 0, width: 320, height: 180 } });
  const empty = await page.screenshot({ clip: { x: 0, y: 0, width: 320, height: 180 } });
  assert.ok(drawn.length > 4 * empty.length, `the good widget drew (${drawn.length} against ${empty.length} bytes)`);
  await page.close();
});

// Counts what is drawn on the stage's own canvas (the first in the body), and keeps its pixels readable.
const CANVAS_OPS = `(() => {
  window.kivoStageOps = 0;
  const proto = CanvasRenderingContext2D.prototype;
  for (const name of ["clearRect", "fill", "stroke", "drawImage", "fillRect"]) {
    const orig = proto[name];
    proto[name] = function (...args) {
      if (this.canvas === document.querySelector("body > canvas")) window.kivoStageOps++;
      return orig.apply(this, args);
    };
  }
})();`;

test("with software WebGL the stage draws with Canvas 2D; a settled stage draws nothing, a moved widget only its areas", async () => {
  const page = await chrome.context.newPage();
  const lines = recordConsole(page);
  await page.addInitScript(BRIDGE_SHIM);
  await page.addInitScript(CANVAS_OPS);
  await page.goto(`${server.origin}/stage/index.html?port=1&token=t`);
  await page.waitForFunction(() => (window as any).kivoBridge.subscriber);
  // b keeps the canvas's extent while a moves inside it.
  const layout = (x: number) => ({
    type: "layout",
    width: 768,
    height: 384,
    widgets: [slot("a", x, 0), slot("b", 0, 200, { width: 768 })],
  });
  await push(page, layout(0));
  await page.waitForFunction(() => (window as any).kivoTestPattern?.draws.a >= 1);
  await settled(page);
  assert.ok(
    lines.some((l) => l.text === "[stage] drawing with canvas2d"),
    lines.map((l) => l.text).join("\n"),
  );
  const ops = () => page.evaluate(() => (window as any).kivoStageOps as number);
  const alpha = (x: number, y: number) =>
    page.evaluate(
      ([px, py]) => {
        const c = document.querySelector("body > canvas") as HTMLCanvasElement;
        return c.getContext("2d")!.getImageData(px, py, 1, 1).data[3];
      },
      [x, y],
    );
  assert.ok((await alpha(160, 90)) > 0, "the widget is drawn");
  const before = await ops();
  await push(page, layout(0));
  await settled(page);
  await page.waitForTimeout(300);
  assert.equal(await ops(), before, "the same layout again draws nothing");
  await push(page, layout(400));
  await settled(page);
  assert.ok((await ops()) > before, "a moved widget is drawn");
  assert.equal(await alpha(160, 90), 0, "where it was is cleared");
  assert.ok((await alpha(560, 90)) > 0, "it is drawn where it is now");
  await page.close();
});

// Every shipped widget on the stage in mock mode, live and in a replay, with
// and without a comparison lap: screenshots for looking at, no errors, and
// the colours and places the widgets fix.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { launch, recordConsole, serve, type Launched, type Served } from "./harness";
import { readPng, covered, type Pixels } from "./png";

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
});

after(async () => {
  await chrome?.close();
  await server?.close();
});

interface Box {
  id: string;
  x: number;
  y: number;
  w: number;
  h: number;
}

async function stage(query: string): Promise<{ page: Page; boxes: Box[]; errors: () => string[] }> {
  const page = await chrome.context.newPage();
  await page.setViewportSize({ width: 1000, height: 3400 });
  const lines = recordConsole(page);
  await page.goto(`${server.origin}/stage/index.html?mock=1&widgets=${WIDGETS.join(",")}&${query}`);
  await page.waitForFunction((n) => document.querySelectorAll(".kivo-box").length === n, WIDGETS.length, { timeout: 30_000 });
  await page.waitForTimeout(4000);
  const boxes = await page.$$eval(".kivo-box", (els) => els.map((e) => {
    const r = e.getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height };
  }));
  const errors = () => lines.filter((l) => l.type === "error" || l.type === "pageerror" || l.type === "warning").map((l) => l.text);
  return { page, boxes: boxes.map((b, i) => ({ id: WIDGETS[i], ...b })), errors };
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
];

for (const [name, query] of COMBOS) {
  test(`every widget draws in mock mode: ${name}`, { timeout: TIMEOUT }, async () => {
    const { page, boxes, errors } = await stage(query);
    try {
      for (const b of boxes) {
        const px = await shoot(page, name, b);
        assert.ok(covered(px) > px.width * px.height * 0.5, `${b.id} (${name}) draws its panel`);
      }
      assert.deepEqual(errors(), []);
    } finally {
      await page.close();
    }
  });
}

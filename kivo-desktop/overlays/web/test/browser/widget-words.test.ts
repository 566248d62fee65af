// The words the widgets write in HTML in their roots, over what the draw list
// paints: there, in the shipped faces, and unclipped at the design size and at
// twice it. Screenshots of each beside the other widget pictures.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { closeAll, HOOK_LIMIT, launch, recordConsole, serve, WAIT_MS, type Launched, type Served } from "./harness";

const OUTPUT = join(resolve(import.meta.dirname ?? ".", "../../.."), "build", "web-test-output", "widgets");
const WIDGETS = ["live-delta", "speed-delta", "pedal-trace", "corner-speed"];
const TIMEOUT = 90_000;

let server: Served;
let chrome: Launched;

before(async () => {
  server = await serve();
  chrome = await launch();
  mkdirSync(OUTPUT, { recursive: true });
}, HOOK_LIMIT);

after(() => closeAll(chrome, server), HOOK_LIMIT);

type Words = Record<string, (string | RegExp)[]>;

// Per query, each widget's words that must show.
const CASES: [string, Words][] = [
  [
    "track=1",
    {
      "live-delta": ["No comparison lap", /^\d:\d\d\.\d\d$/],
      "speed-delta": [/^\d+$/, "km/h"],
      "pedal-trace": [/^[1-9NR]$/, /^\d+$/, "km/h"],
      "corner-speed": ["Available in session replay"],
    },
  ],
  [
    "track=1&reference=own",
    {
      "live-delta": [/^[+\u2212]\d\.\d\d$|^-\.--$/],
      "speed-delta": [/^[+-]\d+$|^0$/, "km/h", "You", "Your lap"],
      "pedal-trace": [/^[1-9NR]$/, "km/h", "Your lap"],
      "corner-speed": ["Available in session replay"],
    },
  ],
  [
    "track=1&reference=1&replay=1",
    {
      "live-delta": [/^[+\u2212]\d\.\d\d$|^-\.--$/],
      "speed-delta": ["km/h", "You", "Coach"],
      "pedal-trace": ["km/h", "Coach"],
      "corner-speed": [/^T\d+$/, /^[+\u2212]\d\.\d\d$/, "s", "You", "Coach", "Entry", "Min", "Exit", "km/h"],
    },
  ],
];

interface Shown {
  id: string;
  box: { x: number; y: number; width: number; height: number };
  texts: { text: string; clipped: boolean }[];
}

/** Each widget's box and its visible HTML words, with whether each overflows its element or the widget. */
function shownWords(page: Page): Promise<Shown[]> {
  return page.$$eval(
    ".kivo-box",
    (boxes, ids) =>
      boxes.map((b, i) => {
        const box = b.getBoundingClientRect();
        const texts = [...b.querySelectorAll<HTMLElement>(".kivo-root .tilv-text")]
          .filter((e) => e.checkVisibility() && e.textContent)
          .map((e) => {
            const r = e.getBoundingClientRect();
            const clipped =
              e.scrollWidth > e.clientWidth + 1 ||
              r.left < box.left - 0.5 ||
              r.right > box.right + 0.5 ||
              r.top < box.top - 0.5 ||
              r.bottom > box.bottom + 0.5;
            return { text: e.textContent!, clipped };
          });
        return { id: ids[i], box: { x: box.left, y: box.top, width: box.width, height: box.height }, texts };
      }),
    WIDGETS,
  );
}

for (const [query, words] of CASES) {
  test(`the widgets' words in HTML at 1x and 2x: ${query}`, { timeout: TIMEOUT }, async () => {
    const page = await chrome.context.newPage();
    const lines = recordConsole(page);
    try {
      await page.setViewportSize({ width: 1400, height: 2000 });
      await page.goto(`${server.origin}/stage/index.html?mock=1&widgets=${WIDGETS.join(",")}&${query}`);
      await page.waitForFunction(
        (n) => [...document.querySelectorAll(".kivo-root")].filter((r) => r.querySelector(".tilv-text")).length === n,
        WIDGETS.length,
        { timeout: WAIT_MS },
      );
      for (const scale of [1, 2]) {
        if (scale === 2) {
          const sizes = (await shownWords(page)).map((w) => [2 * w.box.width, 2 * w.box.height]);
          for (const [i, [ww, hh]] of sizes.entries())
            await page.evaluate(([id, w, h]) => (window as any).kivoSetSize(id, w, h), [WIDGETS[i], ww, hh] as const);
          await page.waitForFunction(
            (want) =>
              [...document.querySelectorAll(".kivo-box")].every(
                (b, i) => b.clientWidth === want[i][0] && b.clientHeight === want[i][1],
              ),
            sizes,
            { timeout: WAIT_MS },
          );
        }
        // Every widget's words are there once the data has run a while.
        const ok = (all: Shown[]) =>
          all.every((w) =>
            words[w.id].every((want) =>
              w.texts.some((t) => (typeof want === "string" ? t.text === want : want.test(t.text))),
            ),
          );
        let shown = await shownWords(page);
        for (const deadline = Date.now() + WAIT_MS; !ok(shown) && Date.now() < deadline; shown = await shownWords(page))
          await page.waitForTimeout(200);
        for (const w of shown) {
          const texts = w.texts.map((t) => t.text);
          for (const want of words[w.id]) {
            assert.ok(
              texts.some((t) => (typeof want === "string" ? t === want : want.test(t))),
              `${w.id} at ${scale}x shows ${want}: ${JSON.stringify(texts)}`,
            );
          }
          assert.deepEqual(
            w.texts.filter((t) => t.clipped).map((t) => t.text),
            [],
            `${w.id} at ${scale}x: nothing clipped`,
          );
          writeFileSync(
            join(OUTPUT, `${w.id}-words-${query.replace(/[^a-z0-9]+/g, "-")}-${scale}x.png`),
            await page.screenshot({ clip: w.box, omitBackground: true }),
          );
        }
      }
      // document.fonts.check is true for a face nobody declared, so the page's own faces are read instead.
      const loaded = await page.evaluate(() =>
        [...document.fonts]
          .filter((f) => f.status === "loaded")
          .map((f) => `${f.family.replace(/"/g, "")} ${f.weight}`)
          .sort(),
      );
      assert.deepEqual(
        loaded,
        ["Kanit 400", "Kanit 600", "Michroma 400"],
        "the faces these widgets write with are loaded, and no other is fetched",
      );
      assert.deepEqual(
        lines
          .filter((l) => l.type === "error" || l.type === "pageerror" || l.type === "warning")
          .filter((l) => !/GL Driver Message .*Performance/.test(l.text))
          .map((l) => l.text),
        [],
      );
    } finally {
      await page.close();
    }
  });
}

test("in edit mode no word of a widget's HTML takes the pointer", { timeout: TIMEOUT }, async () => {
  const page = await chrome.context.newPage();
  try {
    await page.goto(`${server.origin}/stage/index.html?mock=1&widgets=${WIDGETS.join(",")}&track=1&reference=1&edit=1`);
    await page.waitForFunction(
      (n) => [...document.querySelectorAll(".kivo-root")].filter((r) => r.querySelector(".tilv-text")).length === n,
      WIDGETS.length,
      { timeout: WAIT_MS },
    );
    const hits = await page.$$eval(".kivo-root .tilv-text", (els) =>
      els
        .filter((e) => e.checkVisibility() && e.textContent)
        .map((e) => {
          const r = e.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return { text: e.textContent, inRoot: !!hit?.closest(".kivo-root") };
        }),
    );
    assert.ok(hits.length > 0);
    assert.deepEqual(
      hits.filter((h) => h.inRoot),
      [],
    );
    const roots = await page.$$eval(".kivo-root", (els) => els.map((e) => getComputedStyle(e).pointerEvents));
    assert.deepEqual(
      roots,
      WIDGETS.map(() => "none"),
      "the roots themselves take no pointer events",
    );
  } finally {
    await page.close();
  }
});

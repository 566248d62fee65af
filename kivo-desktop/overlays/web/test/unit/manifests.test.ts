// The shipped widget tree: every manifest passes the desktop program's rules
// with no warnings, each widget carries its fonts and their licences, and the
// test-only widget is not shipped.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { readManifest } from "./manifest";

const WEB = resolve(import.meta.dirname ?? ".", "../../..");
const DIST = join(WEB, "dist", "widgets");
const SHIPPED = [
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
const FONTS = [
  "michroma-latin-400.woff2",
  "kanit-latin-300.woff2",
  "kanit-latin-400.woff",
  "kanit-latin-500.woff",
  "kanit-latin-600.woff",
  "kanit-latin-700.woff",
  "LICENSE-Michroma.txt",
  "LICENSE-Kanit.txt",
];

test("the shipped tree holds exactly the ten widgets, each with its entry, fonts and font licences", () => {
  assert.deepEqual(readdirSync(DIST).sort(), SHIPPED);
  for (const id of SHIPPED) {
    assert.ok(existsSync(join(DIST, id, "main.js")), `${id}/main.js`);
    for (const f of FONTS) assert.ok(existsSync(join(DIST, id, "assets", "fonts", f)), `${id}: assets/fonts/${f}`);
    assert.match(readFileSync(join(DIST, id, "assets", "fonts", "LICENSE-Kanit.txt"), "utf8"), /SIL Open Font License/);
  }
  assert.ok(existsSync(join(DIST, "pedal-trace", "assets", "wheel.svg")));
});

test("every shipped manifest is read with no warnings, under its folder's id", () => {
  for (const id of SHIPPED) {
    const m = readManifest(readFileSync(join(DIST, id, "manifest.json"), "utf8"));
    assert.equal(m.id, id);
    assert.deepEqual(m.warnings, [], id);
  }
});

test("the pedal trace's parts give the base width and fallback that size fitting relies on", () => {
  const m = readManifest(readFileSync(join(DIST, "pedal-trace", "manifest.json"), "utf8"));
  assert.equal(m.partsBase, 8);
  assert.equal(m.fallbackPart, "showTraces");
  const replayOnly = ["corner-speed", "lap-debrief"].map(
    (id) => readManifest(readFileSync(join(DIST, id, "manifest.json"), "utf8")).modes,
  );
  assert.deepEqual(replayOnly, [["replay"], ["replay"]]);
});

// Where the host puts a widget at its default place in a target rectangle at
// scale 1: from the anchor point by offsetX, down from the top by offsetY.
function defaultRect(
  manifest: {
    size: { width: number; height: number };
    position: { anchor?: string; offsetX?: number; offsetY?: number };
  },
  screen: number,
) {
  const { width, height } = manifest.size;
  const { anchor, offsetX = 0, offsetY = 0 } = manifest.position;
  const from = anchor === "center" ? Math.trunc((screen - width) / 2) : anchor === "right" ? screen - width : 0;
  return { x: from + offsetX, y: offsetY, w: width, h: height };
}

test("at their default places on a 1920x1080 screen no two widgets shown in one mode cover each other, and each is on it", () => {
  const widgets = SHIPPED.map((id) => {
    const text = readFileSync(join(DIST, id, "manifest.json"), "utf8");
    return { id, modes: readManifest(text).modes, rect: defaultRect(JSON.parse(text), 1920) };
  });
  const covered: string[] = [];
  for (const a of widgets) {
    const r = a.rect;
    assert.ok(
      r.x >= 0 && r.y >= 0 && r.x + r.w <= 1920 && r.y + r.h <= 1080,
      `${a.id} on the screen: ${JSON.stringify(r)}`,
    );
    for (const b of widgets) {
      const s = b.rect;
      const together = a.modes.some((m) => b.modes.includes(m));
      if (a.id < b.id && together && r.x < s.x + s.w && s.x < r.x + r.w && r.y < s.y + s.h && s.y < r.y + r.h)
        covered.push(`${a.id} and ${b.id}`);
    }
  }
  assert.deepEqual(covered, []);
});

test("the check itself reports what the program would drop or reset", () => {
  const base = { id: "x", size: { width: 100, height: 50 } };
  const cases: [unknown, string[]][] = [
    [{ modes: ["replay", "live", "pit"] }, ['unknown mode "pit"']],
    [{ referenceLap: "always" }, ['unknown referenceLap "always"']],
    [
      { settings: [{ id: "o", type: "range", label: "O", min: 0, max: 1, step: 0.05, default: 2 }] },
      ["setting o: default outside the range"],
    ],
    [
      { settings: [{ id: "c", type: "choice", label: "C", default: 2, options: [{ value: "2", label: "2" }] }] },
      ["setting c: no options or default"],
    ],
    [
      { settings: [{ id: "t", type: "toggle", label: "T", default: true, needs: "t" }] },
      ['setting t needs "t", which isn\'t another of its toggles'],
    ],
    [
      { settings: [{ id: "speedUnits", type: "toggle", label: "S", default: true }] },
      ["setting speedUnits is shared by every overlay"],
    ],
    [
      {
        settings: [
          { id: "a", type: "toggle", label: "A", default: true, part: { width: 60, fallback: true } },
          { id: "b", type: "toggle", label: "B", default: true, part: { width: 60, fallback: true } },
        ],
      },
      ["setting b: a is already the fallback part", "its parts are wider than the widget"],
    ],
    [
      { settings: [{ id: "r", type: "range", label: "R", min: 0, max: 1, default: 0, part: { width: 10 } }] },
      ["setting r: only a toggle can show a part"],
    ],
    [{ position: { anchor: "top", offsetX: 1.5 } }, ['unknown anchor "top"', "position.offsetX is not an integer"]],
  ];
  for (const [extra, warnings] of cases) {
    assert.deepEqual(
      readManifest(JSON.stringify({ ...base, ...(extra as object) })).warnings,
      warnings,
      JSON.stringify(extra),
    );
  }
  assert.throws(() => readManifest(JSON.stringify({ id: "-x" })), /bad widget id "-x"/);
});

import { test } from "node:test";
import assert from "node:assert/strict";
import { ManagedAtlas, ShelfAtlas, roomy } from "../../sdk/src/draw/atlas";
import { cssColor, withAlpha } from "../../sdk/src/draw/color";
import { DrawList, INSTANCE_FLOATS, InstanceType, Layer, Plot, type DrawResources } from "../../sdk/src/draw/drawlist";
import { RingWork } from "../../sdk/src/draw/ringwork";
import { captureConsole } from "./fakes";

test("ShelfAtlas packs with a texel of padding, opens shelves and refuses what cannot fit", () => {
  const a = new ShelfAtlas(100, 50);
  assert.deepEqual(a.allocate(40, 10), { x: 1, y: 1, width: 40, height: 10 });
  assert.deepEqual(a.allocate(40, 20), { x: 43, y: 1, width: 40, height: 20 });
  assert.deepEqual(a.allocate(20, 5), { x: 1, y: 23, width: 20, height: 5 }, "a new shelf below the tallest");
  assert.equal(a.allocate(99, 1), null, "wider than the atlas with padding");
  assert.equal(a.allocate(10, 30), null, "below the bottom");
  const g = a.generation;
  a.reset(200, 100);
  assert.equal(a.generation, g + 1);
  assert.deepEqual(a.allocate(198, 98), { x: 1, y: 1, width: 198, height: 98 });
  assert.deepEqual([roomy(1), roomy(64), roomy(100), roomy(52)], [64, 128, 128, 128]);
});

function managed(width: number, height: number, max = 8192) {
  const log: string[] = [];
  const atlas = new ManagedAtlas("image", width, height, max, {
    storage: (w, h) => log.push(`storage ${w}x${h}`),
    lost: () => log.push("lost"),
  });
  return { atlas, log };
}

test("a full atlas grows 2048² → 4096×2048 → 4096² → 8192×4096 → 8192², then resets once a frame", async () => {
  const { atlas, log } = managed(2048, 2048);
  const lines = await captureConsole(["info", "warn"], () => {
    for (let i = 0; i < 20 && atlas.shelf.width * atlas.shelf.height < 8192 * 8192; i++)
      assert.ok(atlas.allocate(2000, 2000, 1), `allocation ${i}`);
    assert.equal(atlas.shelf.width, 8192);
    assert.equal(atlas.shelf.height, 8192);
    const g = atlas.generation;
    assert.ok(atlas.allocate(8000, 8000, 2), "reset once in frame 2");
    assert.equal(atlas.generation, g + 1);
    assert.equal(atlas.allocate(8000, 8000, 2), null, "a second overflow in the same frame");
    assert.equal(atlas.generation, g + 1);
    assert.ok(atlas.allocate(8000, 8000, 3));
  });
  assert.deepEqual(lines, [
    "[kivo] image atlas full: grown to 4096x2048",
    "[kivo] image atlas full: grown to 4096x4096",
    "[kivo] image atlas full: grown to 8192x4096",
    "[kivo] image atlas full: grown to 8192x8192",
    "[kivo] image atlas full: reset",
    "[kivo] image atlas full: reset",
  ]);
  assert.deepEqual(
    log.filter((l) => l.startsWith("storage")),
    ["storage 4096x2048", "storage 4096x4096", "storage 8192x4096", "storage 8192x8192"],
  );
  assert.equal(log.filter((l) => l === "lost").length, 6, "every growth or reset reports the loss once");
  assert.equal(log.filter((l) => l.startsWith("storage")).length, 4, "a reset keeps the texture");
});

test("the ring's first growth doubles its height and the context's largest texture caps growth", async () => {
  const ring = managed(4096, 2048);
  await captureConsole(["info"], () => ring.atlas.allocate(4000, 2000, 0) && ring.atlas.allocate(4000, 2000, 0));
  assert.deepEqual(ring.log[0], "storage 4096x4096");
  const small = managed(2048, 2048, 2048);
  const lines = await captureConsole(["info", "warn"], () => {
    assert.ok(small.atlas.allocate(2000, 2000, 0));
    assert.ok(small.atlas.allocate(2000, 2000, 0));
  });
  assert.deepEqual(lines, ["[kivo] image atlas full: reset"]);
});

test("withAlpha and cssColor", () => {
  assert.equal(withAlpha(0x11223344, 1), 0x112233ff);
  assert.equal(withAlpha(0xffffffff, 0), 0xffffff00);
  assert.equal(withAlpha(0x11223344, 2), 0x112233ff);
  assert.equal(withAlpha(0x11223344, 0.5), 0x11223380);
  assert.equal(cssColor(0xffffffff), "rgba(255,255,255,1)");
  assert.equal(cssColor(0x10203000, 0.25), "rgba(16,32,48,0.25)");
});

const record = (l: DrawList, i: number) => Array.from(l.data.subarray(i * INSTANCE_FLOATS, (i + 1) * INSTANCE_FLOATS));

test("rect: premultiplied colours, device px, fill level, fill range and radius limits", () => {
  const l = new DrawList(100, 100, 2);
  l.rect(10, 20, 30, 40, { fill: 0xff000080, border: 0xffffffff, fillLevel: 0.25, radius: 50, fillX: [15, 25] });
  const r = record(l, 0);
  assert.deepEqual(r.slice(0, 8), [20, 40, 60, 80, 0, 0, 0, InstanceType.Shape]);
  assert.deepEqual(
    r.slice(8, 12),
    [30, 60, 2, 0],
    "radius capped at half the side, fill top at 3/4, border 1 px × dpr",
  );
  assert.ok(Math.abs(r[12] - 128 / 255) < 1e-6 && r[13] === 0 && Math.abs(r[15] - 128 / 255) < 1e-6);
  assert.deepEqual(r.slice(16, 20), [1, 1, 1, 1]);
  assert.deepEqual(r.slice(20, 22), [10, 30]);
  l.rect(0, 0, 10, 10, { fill: 0xffffffff, fillLevel: NaN, additive: true });
  const n = record(l, 1);
  assert.equal(n[9], 20, "a level that is not a number fills nothing");
  assert.equal(n[15], 0, "additive: alpha 0");
  assert.deepEqual(n.slice(16, 20), [0, 0, 0, 0]);
  assert.equal(n[10], 0, "no border colour, no border");
  assert.deepEqual(n.slice(20, 22), [-1e9, 1e9]);
});

test("arc: a negative sweep starts that much earlier; circles are rounded squares; lists grow by doubling", () => {
  const l = new DrawList(100, 100, 1);
  l.arc(50, 50, 20, { color: 0xffffffff, thickness: 4, start: 0, sweep: -Math.PI / 2 });
  const a = record(l, 0);
  assert.deepEqual(a.slice(0, 4), [26, 26, 48, 48]);
  assert.equal(a[7], InstanceType.Arc);
  assert.ok(Math.abs(a[10] - 1.5 * Math.PI) < 1e-6, "from 9 o'clock");
  assert.ok(Math.abs(a[11] - Math.PI / 2) < 1e-6);
  l.circle(10, 10, 5, { fill: 0xffffffff });
  assert.deepEqual(record(l, 1).slice(0, 4).concat(record(l, 1)[8]), [5, 5, 10, 10, 5]);
  for (let i = 0; i < 40; i++) l.rect(0, 0, 1, 1);
  assert.equal(l.count, 42);
  assert.equal(l.data.length, 64 * INSTANCE_FLOATS);
});

function fakeResources() {
  let imageGeneration = 0;
  const allocations: string[] = [];
  const paints: string[] = [];
  let next = 0;
  const res: DrawResources & { bump(): void } = {
    get imageGeneration() {
      return imageGeneration;
    },
    ringGeneration: 0,
    ringWork: new RingWork(),
    paintUploads: false,
    allocate: (atlas, w, h) => {
      allocations.push(`${atlas} ${w}x${h}`);
      const rw = Math.ceil((w * 1.25) / 64) * 64;
      const rh = Math.ceil((h * 1.25) / 64) * 64;
      next += rw + 2;
      return { x: next - rw - 1, y: 1, width: rw, height: rh };
    },
    paintRegion: (region, w, h, dpr) => paints.push(`${region.x} ${w}x${h}@${dpr}`),
    bump: () => imageGeneration++,
  };
  return { res, allocations, paints };
}

test("a layer grown within its region repaints in place; beyond it, or after an atlas reset, it takes a new region", () => {
  const { res, allocations, paints } = fakeResources();
  const layer = new Layer(100, 40, () => undefined);
  const draw = () => new DrawList(200, 200, 1, res).layer(layer, 0, 0);
  draw();
  draw();
  assert.deepEqual(allocations, ["image 100x40"]);
  assert.equal(paints.length, 1, "painted once until invalidated");
  layer.resize(120, 60);
  draw();
  assert.deepEqual(allocations, ["image 100x40"], "within its 128x64 region");
  assert.equal(paints.length, 2);
  layer.resize(200, 60);
  draw();
  assert.deepEqual(allocations, ["image 100x40", "image 200x60"]);
  res.bump();
  draw();
  assert.equal(allocations.length, 3);
  layer.invalidate();
  draw();
  assert.equal(paints.length, 5);
});

test("a plot queues its ring work in region texels and draws one Plot instance", () => {
  const { res } = fakeResources();
  const plot = new Plot({
    timeWindow: 1,
    capacity: 120,
    traces: [{ color: 0xff0000ff, thickness: 2 }],
    gridRows: [],
    gridSeconds: false,
  });
  for (let i = 0; i <= 60; i++) plot.push(10 + i / 60, [0.5]);
  const l = new DrawList(100, 50, 1, res);
  l.plot(plot, 5, 5, 60, 40);
  const inst = record(l, 0);
  assert.equal(inst[7], InstanceType.Plot);
  assert.deepEqual(inst.slice(0, 4), [5, 5, 60, 40]);
  const regionX = inst[9];
  assert.equal(inst[11], 72, "ring width pw + 12");
  const w = res.ringWork;
  assert.ok(w.clears.count >= 1);
  assert.equal(w.clears.data[0] >= regionX, true);
  const inRing = Array.from({ length: w.lines.count }, (_, i) => w.lines.data[i * 16]).filter((x) => x >= 0 && x < 72);
  assert.equal(inRing.length, 60, "one segment per new sample pair, plus copies at the ring edges");
  const line = Array.from(w.lines.data.subarray(0, 16));
  assert.equal(line[4], regionX);
  assert.equal(line[5], 1 + 4, "plot top = region top + paddingY");
  assert.equal(line[6], 40 - 8);
  assert.deepEqual(line.slice(8, 11), [1, 1, 0.5]);
});

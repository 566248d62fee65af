// Speed delta: the car's speed over the last 8 s over the comparison lap's at
// the same points of the lap, the band between them green where the car is
// faster and red where it is slower, and the difference now on a card.
import type { WidgetContext } from "../../sdk/src/context";
import { withAlpha } from "../../sdk/src/draw/color";
import { pushLive, ReplayCursor } from "../shared/feed";
import { drawText, loadFonts } from "../shared/text";
import {
  backgroundOpacity,
  fillBox,
  paintCard,
  paintPanel,
  place,
  referenceName,
  setScale,
  Text,
  tilv,
  type Box,
} from "../shared/tilv";
import { kmh, speedAxisTop, speedUnits, type SpeedUnits } from "../shared/units";
import { NotRecordedNote } from "../shared/unrecorded";

const DESIGN_H = 130;
const WINDOW = 8;
const BOTTOM = kmh(40);
const PAD = 1;
const CHANNELS = ["speed", "lapDistance"];

export interface GridRow {
  value: number;
  label: string;
}

/** Grid lines every 50 display units above 40 km/h and below the axis top; km/h labels the hundreds, mph every line. */
export function speedGrid(units: SpeedUnits, top: number): GridRow[] {
  const rows: GridRow[] = [];
  const mph = units.label === "mph";
  for (let v = 50; v / units.factor < top; v += 50) {
    if (v / units.factor <= BOTTOM) continue;
    rows.push({ value: (v / units.factor - BOTTOM) / (top - BOTTOM), label: mph || v % 100 === 0 ? String(v) : "" });
  }
  const labelled = rows.filter((r) => r.label);
  if (labelled.length) labelled[labelled.length - 1].label += ` ${units.label}`;
  return rows;
}

/** The card's difference of the two rounded speeds. */
export function speedDifference(car: number, cmp: number, units: SpeedUnits): { text: string; color: number } {
  if (!Number.isFinite(car) || !Number.isFinite(cmp)) return { text: "-", color: tilv.inkMuted };
  const d = Math.round(car * units.factor) - Math.round(cmp * units.factor);
  if (d > 0) return { text: `+${d}`, color: tilv.gained };
  if (d < 0) return { text: `-${-d}`, color: tilv.lost };
  return { text: "0", color: tilv.ink };
}

export async function activate(ctx: WidgetContext): Promise<void> {
  await loadFonts(ctx, ["michroma", 400]);
  const kivo = ctx.kivo;
  const ref = kivo.reference;
  const sub = kivo.telemetry.subscribe(CHANNELS);
  const unrecorded = new NotRecordedNote(ctx, sub, () => s);
  const history = kivo.history.window(CHANNELS, { before: 5, after: 5 });
  const cursor = new ReplayCursor();
  const plot = ctx.plot({
    timeWindow: WINDOW,
    capacity: (WINDOW + 4) * 60,
    traces: [
      { color: 0, thickness: 0 },
      { color: 0, thickness: 0 },
      { color: tilv.reference, thickness: 1.6 },
      { color: tilv.speed, thickness: 2.4 },
    ],
    bands: [
      { traceA: 0, traceB: 2, color: withAlpha(tilv.gained, 0.4) },
      { traceA: 1, traceB: 2, color: withAlpha(tilv.lost, 0.4) },
    ],
    grid: tilv.grid,
    gridRows: [],
    gridSeconds: false,
    paddingY: PAD,
  });
  let top = speedAxisTop(ref, kmh(300));
  let grid: GridRow[] = [];
  let s = 1;
  let chart: Box = { x: 0, y: 0, w: 0, h: 0 };
  let card: Box = { x: 0, y: 0, w: 0, h: 0 };
  const values = new Float64Array(4);

  const rowY = (v: number) => chart.y + PAD + ((1.01 - v) / 1.02) * (chart.h - 2 * PAD);
  const panel = ctx.layer(ctx.width, ctx.height, (g, w, h) => {
    const opacity = backgroundOpacity(ctx.settings);
    paintPanel(g, w, h, 22 * s, opacity);
    fillBox(g, chart.x, chart.y, chart.w, chart.h, 4 * s, tilv.well);
    paintCard(g, card, 12 * s, opacity);
    for (const row of grid) {
      if (row.label)
        drawText(
          g,
          row.label,
          { x: chart.x + 4 * s, y: rowY(row.value) - 11 * s, w: chart.w / 2, h: 10 * s },
          { size: 9 * s, color: tilv.inkFaint },
        );
    }
    drawText(
      g,
      `${WINDOW} s ago`,
      { x: chart.x + 4 * s, y: chart.y + chart.h - 12 * s, w: chart.w / 2, h: 10 * s },
      { size: 9 * s, color: tilv.inkFaint },
    );
  });
  // The card's words: HTML over the painted card, written as they change without a frame.
  const text = (cls: string, size: number, colour: number) => new Text(ctx.root, `tilv-text ${cls}`, size, colour);
  const big = text("tilv-display tilv-center", 24, tilv.ink);
  const unit = text("tilv-center", 10, tilv.inkMuted);
  const carSpeed = text("tilv-display tilv-right", 12, tilv.ink);
  const cmpSpeed = text("tilv-display", 12, tilv.reference);
  const you = text("tilv-right", 9, tilv.inkFaint);
  const cmpName = text("", 9, tilv.inkFaint);

  const hasReference = () => ref.lap() !== null;

  const regrid = () => {
    grid = speedGrid(speedUnits(ctx), top);
    plot.setGrid(
      grid.map((r) => r.value),
      false,
    );
    panel.invalidate();
  };

  const layout = () => {
    const w = ctx.width;
    const h = ctx.height;
    s = h / DESIGN_H;
    const x = 10 * s;
    const y = 10 * s;
    const innerW = Math.max(0, w - 2 * x);
    const innerH = Math.max(0, h - y - 12 * s);
    card = { x: x + innerW - 96 * s, y, w: 96 * s, h: innerH };
    chart = { x, y, w: Math.max(0, innerW - 96 * s - 12 * s), h: innerH };
    panel.resize(w, h);
    const cx = card.x + 6 * s;
    const my = card.y + card.h / 2;
    setScale(ctx.root, s);
    place(big.el, { x: cx, y: my - 40 * s, w: 84 * s, h: 30 * s });
    place(unit.el, { x: cx, y: my - 10 * s, w: 84 * s, h: 14 * s });
    place(carSpeed.el, { x: card.x + 4 * s, y: my + 10 * s, w: 40 * s, h: 16 * s });
    place(cmpSpeed.el, { x: card.x + 52 * s, y: my + 10 * s, w: 40 * s, h: 16 * s });
    place(you.el, { x: card.x + 4 * s, y: my + 26 * s, w: 40 * s, h: 12 * s });
    place(cmpName.el, { x: card.x + 52 * s, y: my + 26 * s, w: 40 * s, h: 12 * s });
    regrid();
    showCard(sub.get("speed"), ref.sample(sub.get("lapDistance"))?.speed ?? NaN);
  };

  const height = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, (v - BOTTOM) / (top - BOTTOM))) : NaN);
  const fill = (car: number, cmp: number) => {
    const both = Number.isFinite(car) && Number.isFinite(cmp);
    values[0] = both ? height(Math.max(car, cmp)) : NaN;
    values[1] = both ? height(Math.min(car, cmp)) : NaN;
    values[2] = height(cmp);
    values[3] = height(car);
    return values;
  };

  const showCard = (car: number, cmp: number) => {
    const units = speedUnits(ctx);
    const shown = (v: number) => (Number.isFinite(v) ? String(Math.round(v * units.factor)) : "-");
    unit.set(units.label);
    if (!hasReference()) {
      big.set(shown(car), tilv.ink);
      for (const t of [carSpeed, cmpSpeed, you, cmpName]) t.set("");
      return;
    }
    const diff = speedDifference(car, cmp, units);
    big.set(diff.text, diff.color);
    carSpeed.set(shown(car));
    cmpSpeed.set(shown(cmp));
    you.set("You");
    cmpName.set(referenceName(ref.current()));
  };

  const rebuild = (position: number) => {
    const got = history.get(position - (WINDOW + 1), position);
    if (!got) {
      plot.clear();
      return;
    }
    const n = got.times.length;
    const traces = [new Float32Array(n), new Float32Array(n), new Float32Array(n), new Float32Array(n)];
    for (let i = 0; i < n; i++) {
      const car = got.values.speed[i];
      const v = fill(car, ref.sample(got.values.lapDistance[i])?.speed ?? NaN);
      for (let t = 0; t < 4; t++) traces[t][i] = v[t];
    }
    plot.replace(got.times, traces);
  };

  sub.on("frame", ({ sessionTime }) => {
    const car = sub.get("speed");
    const cmp = ref.sample(sub.get("lapDistance"))?.speed ?? NaN;
    showCard(car, cmp);
    const newest = plot.newestX();
    if (kivo.timeline.replaying) {
      const move = cursor.move(sessionTime);
      if (move === "forward") plot.push(sessionTime, fill(car, cmp));
      else if (move === "jump") rebuild(sessionTime);
    } else {
      pushLive(plot, WINDOW, sessionTime, fill(car, cmp));
    }
    if (plot.newestX() !== newest) ctx.requestDraw();
  });
  history.on("load", () => {
    if (!kivo.timeline.replaying || !Number.isFinite(cursor.position)) return;
    rebuild(cursor.position);
    ctx.requestDraw();
  });
  const startOver = () => {
    plot.clear();
    cursor.forget();
    ctx.requestDraw();
  };
  sub.on("reset", startOver);
  kivo.timeline.on("change", startOver);
  kivo.session.on("change", startOver);
  ref.on("change", () => {
    top = speedAxisTop(ref, kmh(300));
    regrid();
    plot.clear();
    if (kivo.timeline.replaying && Number.isFinite(cursor.position)) rebuild(cursor.position);
    ctx.requestDraw();
  });
  ctx.on("resize", layout);
  ctx.on("settings", layout);
  layout();

  ctx.onDraw((list) => {
    if (unrecorded.draw(list)) return;
    list.layer(panel, 0, 0);
    list.plot(plot, chart.x, chart.y, chart.w, chart.h);
  });
}

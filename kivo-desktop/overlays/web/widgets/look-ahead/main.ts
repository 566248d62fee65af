// Look-ahead: the next corner before the car gets there, and a chart of speed
// from 150 m behind the car to 450 m ahead with the comparison lap's braking
// zones scrolling in from the right.
import type { WidgetContext } from "../../sdk/src/context";
import { drawText, fontOf, Label, loadFonts, type TextStyle } from "../shared/text";
import {
  backgroundOpacity,
  css,
  gearText,
  paintCard,
  paintPanel,
  referenceName,
  tilv,
  type Box,
  type G,
} from "../shared/tilv";
import { kmh, speedAxisTop, speedUnits, trackLength } from "../shared/units";
import { ahead, brakingZone, cornersOf, nextCorner, wrap, type Corner } from "./corners";
import { brakeLabelBox, speedLabelBox, type BrakeMark } from "./labels";
import { NotRecordedNote } from "../shared/unrecorded";

const BEHIND = 150;
const AHEAD = 450;
const SPAN = BEHIND + AHEAD;
const BOTTOM = kmh(40);
const CAR_LINE = 0xffffff33;
const TRAIL_CAPACITY = 2048;

export async function activate(ctx: WidgetContext): Promise<void> {
  await loadFonts(ctx, ["michroma", 400, 500, 700]);
  const kivo = ctx.kivo;
  const ref = kivo.reference;
  const sub = kivo.telemetry.subscribe(["lapDistance", "speed"]);
  const unrecorded = new NotRecordedNote(ctx, sub, () => s);
  let corners: Corner[] = [];
  let top = kmh(290);
  let length = trackLength(kivo.session);
  let s = 1;
  let card: Box = { x: 0, y: 0, w: 0, h: 0 };
  let chart: Box = { x: 0, y: 0, w: 0, h: 0 };
  const trailM = new Float64Array(TRAIL_CAPACITY);
  const trailV = new Float32Array(TRAIL_CAPACITY);
  let trailFirst = 0;
  let trailCount = 0;
  let travelled = NaN;
  let lastD = NaN;
  let carD = NaN;
  let carV = NaN;

  const hasRef = () => ref.lap() !== null;
  const panel = ctx.layer(ctx.width, ctx.height, (g, w, h) => {
    const opacity = backgroundOpacity(ctx.settings);
    paintPanel(g, w, h, 22 * s, opacity);
    paintCard(g, card, 12 * s, opacity);
  });
  const axisLayer = ctx.layer(1, 1, (g) => paintAxis(g));
  const chartLayer = ctx.layer(1, 1, (g) => paintChart(g));
  const name = new Label(ctx, { size: 32, weight: 700, color: tilv.accent, align: "center" });
  const gear = new Label(ctx, { size: 14, color: tilv.ink, display: true, align: "center" });
  const gearLabel = new Label(ctx, { size: 9, color: tilv.inkFaint, align: "center" });

  const recompute = () => {
    length = trackLength(kivo.session);
    corners = cornersOf(kivo.track.layout()?.sections ?? [], hasRef() ? (d) => ref.sample(d) : null, length);
    top = speedAxisTop(ref, kmh(290));
    axisLayer.invalidate();
    clearTrail();
  };
  const clearTrail = () => {
    trailFirst = 0;
    trailCount = 0;
    travelled = NaN;
    lastD = NaN;
    chartLayer.invalidate();
    ctx.requestDraw();
  };

  const layout = () => {
    const w = ctx.width;
    const h = ctx.height;
    s = h / 140;
    const ih = Math.max(0, h - 22 * s);
    card = { x: 10 * s, y: 10 * s, w: 84 * s, h: ih };
    chart = {
      x: card.x + card.w + 12 * s,
      y: 10 * s,
      w: Math.max(1, w - 10 * s - (card.x + card.w + 12 * s)),
      h: Math.max(1, ih),
    };
    panel.resize(w, h);
    panel.invalidate();
    axisLayer.resize(chart.w, chart.h);
    axisLayer.invalidate();
    chartLayer.resize(chart.w, chart.h);
    chartLayer.invalidate();
    const mid = card.y + card.h / 2;
    name.restyle({ size: 32 * s });
    gear.restyle({ size: 14 * s });
    gearLabel.restyle({ size: 9 * s });
    name.place({ x: card.x, y: mid - 34 * s, w: card.w, h: 40 * s });
    gear.place({ x: card.x, y: mid + 12 * s, w: card.w, h: 22 * s });
    gearLabel.place({ x: card.x, y: mid + 34 * s, w: card.w, h: 12 * s });
  };

  const xOf = (m: number) => ((m + BEHIND) / SPAN) * chart.w;
  const yOf = (v: number) => {
    const k = Math.min(1, Math.max(0, (v - BOTTOM) / (top - BOTTOM)));
    return chart.h - k * chart.h;
  };

  // The speed grid and its labels stay put while the chart scrolls: painted on their own, only when the axis changes.
  const paintAxis = (g: G) => {
    const units = speedUnits(ctx);
    const step = units.label === "mph" ? 50 : 100;
    const lines: number[] = [];
    for (let v = step; v / units.factor < top; v += step) if (v / units.factor > BOTTOM) lines.push(v);
    lines.forEach((v, i) => {
      const y = Math.round(yOf(v / units.factor)) + 0.5;
      g.fillStyle = css(tilv.grid);
      g.fillRect(0, y - 0.5, chart.w, 1);
      const text = i === lines.length - 1 ? `${v} ${units.label}` : String(v);
      drawText(g, text, { x: 4 * s, y: y - 11 * s, w: chart.w / 3, h: 10 * s }, { size: 9 * s, color: tilv.inkFaint });
    });
  };

  const paintChart = (g: G) => {
    if (!Number.isFinite(carD)) return;
    const units = speedUnits(ctx);
    const withRef = hasRef();
    const marks: BrakeMark[] = [];
    if (withRef) {
      for (const c of corners) {
        const z = brakingZone(c, carD, length);
        if (!z || !(z.toSlowest > 0) || !(z.toBrake < AHEAD)) continue;
        const x0 = xOf(Math.max(0, z.toBrake));
        const x1 = xOf(Math.min(z.toSlowest, AHEAD));
        g.fillStyle = css(tilv.brake, 0.2);
        g.fillRect(x0, 0, x1 - x0, chart.h);
        if (z.toBrake > 0) {
          g.fillStyle = css(tilv.ink);
          g.fillRect(x0 - 1, 0, 2, chart.h);
          const label = z.toBrake < 340 ? brakeLabelBox(x0, s) : null;
          if (label) drawText(g, `${Math.round(z.toBrake)} m`, label, { size: 11 * s, color: tilv.ink });
          marks.push({ x: x0, label });
        }
      }
    }
    g.fillStyle = css(CAR_LINE);
    g.fillRect(Math.round(xOf(0)), 0, 1, chart.h);
    g.lineJoin = "round";
    g.lineCap = "round";
    if (withRef) {
      g.beginPath();
      let pen = false;
      for (let m = -BEHIND; m <= AHEAD; m += 5) {
        const v = ref.sample(wrap(carD + m / length))?.speed ?? NaN;
        if (!Number.isFinite(v)) {
          pen = false;
          continue;
        }
        if (pen) g.lineTo(xOf(m), yOf(v));
        else g.moveTo(xOf(m), yOf(v));
        pen = true;
      }
      g.strokeStyle = css(tilv.reference);
      g.lineWidth = 1.6;
      g.stroke();
    }
    if (trailCount > 1) {
      g.beginPath();
      for (let i = 0; i < trailCount; i++) {
        const k = (trailFirst + i) % TRAIL_CAPACITY;
        const x = xOf(trailM[k] - travelled);
        if (i === 0) g.moveTo(x, yOf(trailV[k]));
        else g.lineTo(x, yOf(trailV[k]));
      }
      g.strokeStyle = css(tilv.speed);
      g.lineWidth = 2.4;
      g.stroke();
    }
    for (const c of corners) {
      const at = c.slowest ?? c.start + wrap(c.end - c.start) / 2;
      const m = ahead(at, carD) * length;
      if (withRef && c.slowest !== null && Number.isFinite(c.minSpeed)) {
        const toSlowest = wrap(c.slowest - carD) * length;
        if (toSlowest < 430 && toSlowest > -BEHIND) {
          const text = `${Math.round(c.minSpeed * units.factor)} ${units.label}`;
          const style: TextStyle = { size: 11 * s, color: tilv.ink };
          g.font = fontOf(style);
          const placed = speedLabelBox(xOf(toSlowest), yOf(c.minSpeed), g.measureText(text).width, s, marks);
          // Kept inside the chart while the corner comes in at its right edge, a pixel in:
          // a glyph's ink may reach past its advance.
          const box = { ...placed.box, x: Math.max(s, Math.min(chart.w - placed.box.w - s, placed.box.x)) };
          drawText(g, text, box, { ...style, align: placed.align });
        }
      }
      // A name shows whole or not at all: it comes in and goes at the chart's edges.
      const nameX = xOf(m) - 15 * s;
      if (m >= -135 && m <= 435 && nameX >= 0 && nameX + 30 * s <= chart.w) {
        drawText(
          g,
          c.name,
          { x: nameX, y: chart.h - 14 * s, w: 30 * s, h: 12 * s },
          { size: 10 * s, weight: 500, color: tilv.inkMuted, align: "center" },
        );
      }
    }
    if (!kivo.track.layout()?.sections.length)
      drawText(
        g,
        "No track sections",
        { x: 0, y: 0, w: chart.w, h: chart.h },
        { size: 12 * s, color: tilv.inkMuted, align: "center" },
      );
  };

  const addTrail = (d: number, v: number) => {
    if (!Number.isFinite(d)) return;
    if (Number.isFinite(lastD)) {
      const step = ahead(d, lastD) * length;
      if (step < 0 || step > 100) {
        trailFirst = 0;
        trailCount = 0;
        travelled = 0;
      } else travelled += step;
    } else travelled = 0;
    lastD = d;
    const newest = trailCount ? trailM[(trailFirst + trailCount - 1) % TRAIL_CAPACITY] : NaN;
    if (travelled !== newest && Number.isFinite(v)) {
      if (trailCount === TRAIL_CAPACITY) {
        trailFirst = (trailFirst + 1) % TRAIL_CAPACITY;
        trailCount--;
      }
      const k = (trailFirst + trailCount++) % TRAIL_CAPACITY;
      trailM[k] = travelled;
      trailV[k] = v;
    }
    while (trailCount > 2 && trailM[trailFirst] < travelled - (BEHIND + 10)) {
      trailFirst = (trailFirst + 1) % TRAIL_CAPACITY;
      trailCount--;
    }
  };

  const showCard = () => {
    const next = Number.isFinite(carD) ? nextCorner(corners, carD) : null;
    name.set(next ? next.name : "\u2014");
    const known = hasRef() && next !== null && Number.isFinite(next.gear);
    gear.set(known ? gearText(next!.gear) : "\u2014", known ? tilv.ink : tilv.inkMuted);
    gearLabel.set(hasRef() ? `${referenceName(ref.current())}'s gear` : "gear");
  };

  sub.on("frame", () => {
    const d = sub.get("lapDistance");
    const v = sub.get("speed");
    addTrail(d, v);
    const changed = Math.round(d * 1e6) !== Math.round(carD * 1e6) || Math.round(v * 100) !== Math.round(carV * 100);
    carD = d;
    carV = v;
    showCard();
    if (!changed) return;
    chartLayer.invalidate();
    ctx.requestDraw();
  });
  sub.on("reset", clearTrail);
  kivo.timeline.on("change", clearTrail);
  kivo.session.on("change", recompute);
  kivo.track.on("change", recompute);
  ref.on("change", recompute);
  ctx.on("resize", layout);
  ctx.on("settings", () => {
    layout();
    chartLayer.invalidate();
  });
  recompute();
  layout();
  showCard();

  ctx.onDraw((list) => {
    if (unrecorded.draw(list)) return;
    list.layer(panel, 0, 0);
    list.layer(axisLayer, chart.x, chart.y);
    list.layer(chartLayer, chart.x, chart.y);
    if (Number.isFinite(carD) && Number.isFinite(carV))
      list.circle(chart.x + xOf(0), chart.y + yOf(carV), 4.5 * s, { fill: tilv.speed });
    name.draw(list);
    gear.draw(list);
    gearLabel.draw(list);
  });
}

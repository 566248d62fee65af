// Corner speed (replay only): the car's speed through the corner the replay
// is in, or has just left, over the comparison lap's, with the ground shaded
// where it carried more or less speed, and the entry, minimum and exit speeds.
import type { WidgetContext } from "../../sdk/src/context";
import type { RecordedLap } from "../../sdk/src/history";
import { countedNames } from "../shared/sections";
import { drawText, loadFonts } from "../shared/text";
import { backgroundOpacity, css, fillBox, paintPanel, referenceName, tilv, type Box, type G } from "../shared/tilv";
import { deltaColor, deltaText, speedUnits, trackLength } from "../shared/units";
import { buildView, cornerAt, cornerGrid, lastCorner, type Comparison, type CornerView } from "./view";

const MARK_LINE = 0xffffff1f;
const POSITION_LINE = 0xffffff66;

export async function activate(ctx: WidgetContext): Promise<void> {
  await loadFonts(ctx, ["michroma", 400, 600]);
  const kivo = ctx.kivo;
  const ref = kivo.reference;
  const sub = kivo.telemetry.subscribe(["lapDistance", "speed"]);
  const laps = kivo.history.laps(["lapDistance", "lapTime", "speed", "brake", "gear"], { previous: true });
  let s = 1;
  let inner: Box = { x: 0, y: 0, w: 0, h: 0 };
  let header: Box = inner;
  let trace: Box = inner;
  let footer: Box = inner;
  let lap: RecordedLap | null = null;
  let viewKey = "";
  let view: CornerView | null = null;
  let viewName = "";
  let onPrevious = false;
  let shownPos = "";

  const sections = () => kivo.track.layout()?.sections ?? [];
  const comparison = (): Comparison | null => (ref.lap() ? { at: (d) => ref.sample(d), timeAt: (d) => ref.timeAt(d) } : null);
  const note = () => (!kivo.timeline.replaying ? "Available in session replay" : sections().length === 0 ? "No track sections" : "");

  // The panel and the texts change together (on a new view); one widget-sized layer is cheaper to draw than two.
  const textLayer = ctx.layer(ctx.width, ctx.height, (g, w, h) => {
    paintPanel(g, w, h, 22 * s, backgroundOpacity(ctx.settings));
    if (kivo.timeline.replaying && sections().length) fillBox(g, trace.x, trace.y, trace.w, trace.h, 8 * s, tilv.well);
    paintTexts(g);
  });
  const traceLayer = ctx.layer(1, 1, (g) => paintTrace(g));

  const layout = () => {
    const w = ctx.width;
    const h = ctx.height;
    s = h / 200;
    inner = { x: 10 * s, y: 10 * s, w: Math.max(0, w - 20 * s), h: Math.max(0, h - 22 * s) };
    header = { x: inner.x, y: inner.y, w: inner.w, h: 24 * s };
    footer = { x: inner.x, y: inner.y + inner.h - 22 * s, w: inner.w, h: 22 * s };
    trace = { x: inner.x, y: header.y + header.h + 8 * s, w: inner.w, h: Math.max(1, footer.y - 8 * s - (header.y + header.h + 8 * s)) };
    traceLayer.resize(Math.max(1, trace.w), trace.h);
    traceLayer.invalidate();
    textLayer.resize(w, h);
    textLayer.invalidate();
    ctx.requestDraw();
  };

  const xOf = (d: number) => (view ? ((d - view.from) / (view.to - view.from)) * trace.w : 0);
  const yOf = (v: number) => (view ? trace.h - ((v - view.lo) / (view.hi - view.lo)) * trace.h : 0);

  const paintTrace = (g: G) => {
    const v = view;
    if (!v) return;
    const units = speedUnits(ctx);
    g.beginPath();
    g.roundRect(0, 0, trace.w, trace.h, 8 * s);
    g.clip();
    if (v.shade.length) {
      const grad = g.createLinearGradient(0, 0, trace.w, 0);
      v.shade.forEach((st, i) => grad.addColorStop(i / (v.shade.length - 1), css(st.gained ? tilv.gained : tilv.lost, st.alpha)));
      g.fillStyle = grad;
      g.fillRect(0, 0, trace.w, trace.h);
    }
    const lines = cornerGrid(v.lo * units.factor, v.hi * units.factor);
    lines.forEach((line, i) => {
      const y = Math.round(yOf(line / units.factor));
      g.fillStyle = css(tilv.grid);
      g.fillRect(0, y, trace.w, 1);
      drawText(g, i === lines.length - 1 ? `${line} ${units.label}` : String(line), { x: 5 * s, y: y - 11 * s, w: 80 * s, h: 10 * s }, { size: 9 * s, color: tilv.inkFaint });
    });
    for (const m of v.marks) {
      const x = Math.round(xOf(m.at));
      g.fillStyle = css(MARK_LINE);
      g.fillRect(x, 0, 1, trace.h);
      drawText(g, m.label, { x: x + 4 * s, y: m.bottom ? trace.h - 13 * s - 5 * s : 3 * s, w: 40 * s, h: 10 * s }, { size: 9 * s, color: tilv.inkFaint });
    }
    g.lineJoin = "round";
    g.lineCap = "round";
    const stroke = (pts: [number, number][], color: number, width: number) => {
      if (pts.length < 2) return;
      g.beginPath();
      pts.forEach(([d, sp], i) => (i ? g.lineTo(xOf(d), yOf(sp)) : g.moveTo(xOf(d), yOf(sp))));
      g.strokeStyle = css(color);
      g.lineWidth = width;
      g.stroke();
    };
    stroke(v.cmp, tilv.reference, 1.6);
    stroke(v.car, tilv.speed, 2.4);
  };

  const paintTexts = (g: G) => {
    const n = note();
    if (n) {
      drawText(g, n, inner, { size: 13 * s, color: tilv.inkMuted, align: "center" });
      return;
    }
    const v = view;
    if (!v) return;
    const units = speedUnits(ctx);
    const withRef = ref.lap() !== null;
    drawText(g, viewName, { x: header.x + 6 * s, y: header.y, w: 60 * s, h: header.h }, { size: 20 * s, weight: 600, color: tilv.ink });
    if (withRef && Number.isFinite(v.delta)) {
      const dx = header.x + 6 * s + 60 * s + 10 * s;
      drawText(g, deltaText(v.delta), { x: dx, y: header.y, w: 64 * s, h: header.h }, { size: 15 * s, color: deltaColor(v.delta), display: true, align: "right" });
      drawText(g, "s", { x: dx + 66 * s, y: header.y + 2 * s, w: 10 * s, h: header.h }, { size: 10 * s, color: deltaColor(v.delta) });
    }
    if (withRef) {
      const name = referenceName(ref.current());
      let x = header.x + header.w - 6 * s - 70 * s;
      const key = (label: string, color: number) => {
        g.fillStyle = css(color);
        g.fillRect(x, header.y + header.h / 2 - 1.5 * s, 12 * s, 3 * s);
        drawText(g, label, { x: x + 16 * s, y: header.y, w: 54 * s, h: header.h }, { size: 10 * s, color: tilv.inkMuted });
      };
      key(name, tilv.reference);
      x -= 56 * s;
      key("You", tilv.speed);
    }
    let x = footer.x + 6 * s;
    const round = (mps: number) => (Number.isFinite(mps) ? String(Math.round(mps * units.factor)) : "-");
    for (const p of v.phases) {
      drawText(g, p.label, { x, y: footer.y, w: 30 * s, h: footer.h }, { size: 11 * s, color: tilv.inkMuted });
      x += 30 * s + 5 * s;
      drawText(g, round(p.car), { x, y: footer.y, w: 36 * s, h: footer.h }, { size: 12 * s, color: tilv.ink, display: true, align: "right" });
      x += 36 * s + 5 * s;
      if (withRef) {
        drawText(g, round(p.cmp), { x, y: footer.y, w: 36 * s, h: footer.h }, { size: 12 * s, color: tilv.reference, display: true, align: "right" });
        x += 36 * s + 5 * s;
      }
      x += 16 * s;
    }
    drawText(g, units.label, { x, y: footer.y, w: 40 * s, h: footer.h }, { size: 10 * s, color: tilv.inkMuted });
  };

  const forget = () => {
    view = null;
    viewKey = "";
    traceLayer.invalidate();
    textLayer.invalidate();
  };

  const follow = (position: number) => {
    const d = sub.get("lapDistance");
    const found = Number.isFinite(d) ? laps.at(position) : laps.kept(position);
    if (found !== lap) {
      lap = found;
      forget();
    }
    if (!lap) return;
    const secs = sections();
    const length = trackLength(kivo.session);
    let index = cornerAt(secs, d, length);
    let on: RecordedLap | null = lap;
    onPrevious = false;
    if (index < 0) {
      on = laps.previous(lap);
      index = on ? lastCorner(secs) : -1;
      onPrevious = true;
    }
    const key = index < 0 || !on ? "" : `${on.start}:${index}:${speedUnits(ctx).label}`;
    if (key === viewKey) return;
    viewKey = key;
    view = key && on ? buildView(on, secs, index, length, comparison()) : null;
    viewName = index >= 0 ? countedNames(secs)[index] : "";
    traceLayer.invalidate();
    textLayer.invalidate();
    ctx.requestDraw();
  };

  sub.on("frame", ({ sessionTime }) => {
    if (!kivo.timeline.replaying) return;
    follow(sessionTime);
    const d = sub.get("lapDistance") + (onPrevious ? 1 : 0);
    const pos = view && d >= view.from && d <= view.to ? `${xOf(d).toFixed(4)}:${sub.get("speed").toFixed(2)}` : "";
    if (pos === shownPos) return;
    shownPos = pos;
    ctx.requestDraw();
  });
  const startOver = () => {
    lap = null;
    forget();
    layout();
  };
  laps.on("load", () => ctx.requestDraw());
  sub.on("reset", startOver);
  kivo.timeline.on("change", startOver);
  kivo.session.on("change", startOver);
  ref.on("change", startOver);
  kivo.track.on("change", startOver);
  ctx.on("resize", layout);
  ctx.on("settings", startOver);
  layout();

  ctx.onDraw((list) => {
    list.layer(textLayer, 0, 0);
    if (view && !note()) {
      list.layer(traceLayer, trace.x, trace.y);
      const d = sub.get("lapDistance") + (onPrevious ? 1 : 0);
      if (d >= view.from && d <= view.to) {
        const x = trace.x + xOf(d);
        list.rect(x - 0.5, trace.y, 1, trace.h, { fill: POSITION_LINE });
        const cmp = ref.lap() ? ref.sample(d)?.speed ?? NaN : NaN;
        if (Number.isFinite(cmp)) list.circle(x, trace.y + yOf(cmp), 3.5 * s, { fill: tilv.reference });
        const v = sub.get("speed");
        if (Number.isFinite(v)) list.circle(x, trace.y + yOf(v), 4.5 * s, { fill: tilv.speed });
      }
    }
  });
}

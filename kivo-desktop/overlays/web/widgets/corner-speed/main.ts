// Corner speed (replay only): the car's speed through the corner the replay
// is in, or has just left, over the comparison lap's, with the ground shaded
// where it carried more or less speed, and the entry, minimum and exit speeds.
import type { WidgetContext } from "../../sdk/src/context";
import type { RecordedLap } from "../../sdk/src/history";
import { countedNames } from "../shared/sections";
import { loadFonts } from "../shared/text";
import {
  backgroundOpacity,
  css,
  element,
  fillBox,
  paintPanel,
  place,
  referenceName,
  setScale,
  Text,
  tilv,
  type Box,
  type G,
} from "../shared/tilv";
import { deltaColor, deltaText, speedUnits, trackLength, type SpeedUnits } from "../shared/units";
import { buildView, cornerAt, cornerGrid, lastCorner, type Comparison, type CornerView } from "./view";
import { NotRecordedNote } from "../shared/unrecorded";

const MARK_LINE = 0xffffff1f;
const POSITION_LINE = 0xffffff66;
// The footer's design widths: a phase's label, speeds and gaps, and the unit.
const PHASE = 30 + 5 + 36 + 5 + 16;
const PHASE_WITH_REF = PHASE + 36 + 5;
const UNIT_WIDTH = 40;

export async function activate(ctx: WidgetContext): Promise<void> {
  await loadFonts(ctx, ["michroma", 400, 600]);
  const kivo = ctx.kivo;
  const ref = kivo.reference;
  const sub = kivo.telemetry.subscribe(["lapDistance", "speed"]);
  const unrecorded = new NotRecordedNote(ctx, sub, () => s);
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
  const comparison = (): Comparison | null =>
    ref.lap() ? { at: (d) => ref.sample(d), timeAt: (d) => ref.timeAt(d) } : null;
  const note = () =>
    !kivo.timeline.replaying ? "Available in session replay" : sections().length === 0 ? "No track sections" : "";

  const panel = ctx.layer(ctx.width, ctx.height, (g, w, h) => {
    paintPanel(g, w, h, 22 * s, backgroundOpacity(ctx.settings));
    if (kivo.timeline.replaying && sections().length) fillBox(g, trace.x, trace.y, trace.w, trace.h, 8 * s, tilv.well);
  });
  const traceLayer = ctx.layer(1, 1, (g) => paintTrace(g));

  const layout = () => {
    const w = ctx.width;
    const h = ctx.height;
    s = h / 200;
    inner = { x: 10 * s, y: 10 * s, w: Math.max(0, w - 20 * s), h: Math.max(0, h - 22 * s) };
    header = { x: inner.x, y: inner.y, w: inner.w, h: 24 * s };
    footer = { x: inner.x, y: inner.y + inner.h - 22 * s, w: inner.w, h: 22 * s };
    trace = {
      x: inner.x,
      y: header.y + header.h + 8 * s,
      w: inner.w,
      h: Math.max(1, footer.y - 8 * s - (header.y + header.h + 8 * s)),
    };
    traceLayer.resize(Math.max(1, trace.w), trace.h);
    traceLayer.invalidate();
    panel.resize(w, h);
    panel.invalidate();
    setScale(ctx.root, s);
    writeTexts();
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
      v.shade.forEach((st, i) =>
        grad.addColorStop(i / (v.shade.length - 1), css(st.gained ? tilv.gained : tilv.lost, st.alpha)),
      );
      g.fillStyle = grad;
      g.fillRect(0, 0, trace.w, trace.h);
    }
    const lines = cornerGrid(v.lo * units.factor, v.hi * units.factor);
    lines.forEach((line) => {
      const y = Math.round(yOf(line / units.factor));
      g.fillStyle = css(tilv.grid);
      g.fillRect(0, y, trace.w, 1);
    });
    for (const m of v.marks) {
      const x = Math.round(xOf(m.at));
      g.fillStyle = css(MARK_LINE);
      g.fillRect(x, 0, 1, trace.h);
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

  // The words, in HTML over the panel and the trace: written when the view or the layout changes.
  const group = (cls = "") => {
    const el = element("div", `tilv-card ${cls}`);
    ctx.root.appendChild(el);
    return el;
  };
  const headerEl = group();
  const footerEl = group();
  const axisEl = group();
  axisEl.style.overflow = "hidden";
  const text = (parent: HTMLElement, cls: string, size: number, colour: number) =>
    new Text(parent, `tilv-text ${cls}`, size, colour);
  const swatch = (colour: number) => {
    const el = element("div", "tilv-card");
    el.style.background = css(colour);
    headerEl.appendChild(el);
    return el;
  };
  const noteText = text(ctx.root, "tilv-center", 13, tilv.inkMuted);
  const name = text(headerEl, "", 20, tilv.ink);
  name.el.style.fontWeight = "600";
  const delta = text(headerEl, "tilv-display tilv-right", 15, tilv.ink);
  const seconds = text(headerEl, "", 10, tilv.ink);
  seconds.set("s");
  const keys = [
    { swatch: swatch(tilv.speed), label: text(headerEl, "", 10, tilv.inkMuted) },
    { swatch: swatch(tilv.reference), label: text(headerEl, "", 10, tilv.inkMuted) },
  ];
  keys[0].label.set("You");
  const phases = [0, 1, 2].map(() => ({
    label: text(footerEl, "", 11, tilv.inkMuted),
    car: text(footerEl, "tilv-display tilv-right", 12, tilv.ink),
    cmp: text(footerEl, "tilv-display tilv-right", 12, tilv.reference),
  }));
  const unit = text(footerEl, "", 10, tilv.inkMuted);

  const writeTexts = () => {
    const n = note();
    noteText.set(n);
    place(noteText.el, inner);
    const v = view;
    headerEl.hidden = footerEl.hidden = axisEl.hidden = !!n || !v;
    if (n || !v) return;
    const units = speedUnits(ctx);
    const withRef = ref.lap() !== null;
    name.set(viewName);
    place(name.el, { x: header.x + 6 * s, y: header.y, w: 60 * s, h: header.h });
    const dx = header.x + 6 * s + 60 * s + 10 * s;
    delta.el.hidden = seconds.el.hidden = !withRef || !Number.isFinite(v.delta);
    delta.set(deltaText(v.delta), deltaColor(v.delta));
    seconds.set("s", deltaColor(v.delta));
    place(delta.el, { x: dx, y: header.y, w: 64 * s, h: header.h });
    place(seconds.el, { x: dx + 66 * s, y: header.y + 2 * s, w: 10 * s, h: header.h });
    keys[1].label.set(referenceName(ref.current()));
    keys.forEach((k, i) => {
      const x = header.x + header.w - 6 * s - 70 * s - (1 - i) * 56 * s;
      k.swatch.hidden = k.label.el.hidden = !withRef;
      place(k.swatch, { x, y: header.y + header.h / 2 - 1.5 * s, w: 12 * s, h: 3 * s });
      place(k.label.el, { x: x + 16 * s, y: header.y, w: 54 * s, h: header.h });
    });
    // The footer's row is wider than a narrow widget at its height's scale: there it shrinks to fit.
    const phaseWidth = withRef ? PHASE_WITH_REF : PHASE;
    const f = Math.min(s, footer.w / (6 + v.phases.length * phaseWidth + UNIT_WIDTH));
    setScale(footerEl, f);
    let x = footer.x + 6 * f;
    const round = (mps: number) => (Number.isFinite(mps) ? String(Math.round(mps * units.factor)) : "-");
    v.phases.forEach((p, i) => {
      const t = phases[i];
      t.label.set(p.label);
      place(t.label.el, { x, y: footer.y, w: 30 * f, h: footer.h });
      x += 30 * f + 5 * f;
      t.car.set(round(p.car));
      place(t.car.el, { x, y: footer.y, w: 36 * f, h: footer.h });
      x += 36 * f + 5 * f;
      t.cmp.el.hidden = !withRef;
      if (withRef) {
        t.cmp.set(round(p.cmp));
        place(t.cmp.el, { x, y: footer.y, w: 36 * f, h: footer.h });
        x += 36 * f + 5 * f;
      }
      x += 16 * f;
    });
    unit.set(units.label);
    place(unit.el, { x, y: footer.y, w: UNIT_WIDTH * f, h: footer.h });
    writeAxis(v, units);
  };

  /** Labels of the grid lines and the marks, relative to the trace. */
  const writeAxis = (v: CornerView, units: SpeedUnits) => {
    place(axisEl, trace);
    const label = (words: string, box: Box) => {
      const t = new Text(axisEl, "tilv-text", 9, tilv.inkFaint);
      t.set(words);
      place(t.el, box);
    };
    axisEl.replaceChildren();
    const lines = cornerGrid(v.lo * units.factor, v.hi * units.factor);
    lines.forEach((line, i) => {
      const y = Math.round(yOf(line / units.factor));
      label(i === lines.length - 1 ? `${line} ${units.label}` : String(line), {
        x: 5 * s,
        y: y - 11 * s,
        w: 80 * s,
        h: 10 * s,
      });
    });
    for (const m of v.marks) {
      const x = Math.round(xOf(m.at));
      label(m.label, { x: x + 4 * s, y: m.bottom ? trace.h - 13 * s - 5 * s : 3 * s, w: 40 * s, h: 10 * s });
    }
  };

  const forget = () => {
    view = null;
    viewKey = "";
    traceLayer.invalidate();
    writeTexts();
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
    writeTexts();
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
    if (unrecorded.draw(list)) return;
    list.layer(panel, 0, 0);
    if (view && !note()) {
      list.layer(traceLayer, trace.x, trace.y);
      const d = sub.get("lapDistance") + (onPrevious ? 1 : 0);
      if (d >= view.from && d <= view.to) {
        const x = trace.x + xOf(d);
        list.rect(x - 0.5, trace.y, 1, trace.h, { fill: POSITION_LINE });
        const cmp = ref.lap() ? (ref.sample(d)?.speed ?? NaN) : NaN;
        if (Number.isFinite(cmp)) list.circle(x, trace.y + yOf(cmp), 3.5 * s, { fill: tilv.reference });
        const v = sub.get("speed");
        if (Number.isFinite(v)) list.circle(x, trace.y + yOf(v), 4.5 * s, { fill: tilv.speed });
      }
    }
  });
}

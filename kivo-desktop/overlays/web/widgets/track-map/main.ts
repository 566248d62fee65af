// Track map: the track layout with the car on it, as the full map, a
// heading-up zoom, or a delta map colouring each section by the time gained
// or lost through it; one view for live driving, one for the replay.
import type { WidgetContext } from "../../sdk/src/context";
import type { RecordedLap } from "../../sdk/src/history";
import { LiveSections, recordedDeltas } from "../shared/sections";
import { drawText, loadFonts } from "../shared/text";
import {
  backgroundOpacity,
  css,
  lapTimeText,
  noComparisonText,
  paintPanel,
  referenceName,
  tilv,
  type Box,
  type G,
} from "../shared/tilv";
import { deltaColor, deltaText, trackLength } from "../shared/units";
import { geometryOf, sectionAlpha, viewOf, type Geometry, type Point, type View } from "./geometry";
import { NotRecordedNote } from "../shared/unrecorded";

const HOLD = 5;
const DESIGNS: Record<View, { w: number; h: number; pad: [number, number, number]; unitPx: number }> = {
  map: { w: 320, h: 200, pad: [10, 10, 12], unitPx: 300 / 900 },
  zoom: { w: 230, h: 230, pad: [10, 11, 12], unitPx: 0.55 },
  delta: { w: 420, h: 304, pad: [10, 10, 12], unitPx: 400 / 900 },
};
const BAND = 30;
const SECTION = 18;
const TICK = 36;

interface Header {
  total: number | null;
  lapTime: number | null;
  cmpTime: number | null;
  note: string;
}

export async function activate(ctx: WidgetContext): Promise<void> {
  await loadFonts(ctx, ["michroma", 400]);
  const kivo = ctx.kivo;
  const ref = kivo.reference;
  const track = kivo.track;
  const sub = kivo.telemetry.subscribe(["lapDistance", "lapTime", "carState"]);
  const unrecorded = new NotRecordedNote(ctx, sub, () => s);
  const laps = kivo.history.laps(["lapDistance", "lapTime"]);
  const live = new LiveSections((d) => ref.timeAt(d));
  let geo: Geometry | null = null;
  let view: View = "map";
  let s = 1;
  let u = 1;
  let inner: Box = { x: 0, y: 0, w: 0, h: 0 };
  let area: Box = { x: 0, y: 0, w: 0, h: 0 };
  let header: Box | null = null;
  let fitK = 1;
  let fitX = 0;
  let fitY = 0;
  let carD = NaN;
  let shownD = NaN;
  let held: { until: number; deltas: (number | null)[]; length: number; inLap: boolean } | null = null;
  let replayLap: RecordedLap | null = null;
  let replayDeltas: (number | null)[] = [];
  let colourKey = "";
  let headerKey = "";
  let head: Header = { total: null, lapTime: null, cmpTime: null, note: "" };

  // The panel under the map: one widget-sized layer is cheaper to draw than two.
  const mapLayer = ctx.layer(ctx.width, ctx.height, (g, w, h) => {
    paintPanel(g, w, h, 22 * s, backgroundOpacity(ctx.settings));
    paintMap(g);
  });
  const headerLayer = ctx.layer(ctx.width, ctx.height, (g) => paintHeader(g));
  // The zoom's car: an arrow heading up, 20 × 24 design px round its centre.
  const arrow = ctx.layer(20, 24, (g) => {
    g.translate(10 * s, 12 * s);
    g.beginPath();
    g.moveTo(0, -10 * s);
    g.lineTo(7.5 * s, 8 * s);
    g.lineTo(0, 4 * s);
    g.lineTo(-7.5 * s, 8 * s);
    g.closePath();
    g.fillStyle = css(tilv.accent);
    g.fill();
    g.strokeStyle = "#000";
    g.lineWidth = 1.5;
    g.lineJoin = "round";
    g.stroke();
  });

  const rebuildGeometry = () => {
    const layout = track.layout();
    geo = layout ? geometryOf(layout, (d) => track.pointAt(d)) : null;
    live.setSections(layout?.sections ?? []);
    startOver();
  };

  const startOver = () => {
    live.reset();
    held = null;
    replayLap = null;
    replayDeltas = [];
    colourKey = "";
    layout();
  };

  const layout = () => {
    const w = ctx.width;
    const h = ctx.height;
    view = viewOf(kivo.timeline.replaying ? ctx.settings.replayView : ctx.settings.liveView);
    const d = DESIGNS[view];
    s = Math.min(w / d.w, h / d.h);
    u = d.unitPx * s;
    const [top, side, bottom] = d.pad;
    inner = { x: side * s, y: top * s, w: Math.max(0, w - 2 * side * s), h: Math.max(0, h - (top + bottom) * s) };
    header =
      view === "delta" && ctx.settings.showLapDelta !== false
        ? { x: inner.x, y: inner.y, w: inner.w, h: 40 * s }
        : null;
    area = header ? { x: inner.x, y: inner.y + 44 * s, w: inner.w, h: Math.max(0, inner.h - 44 * s) } : inner;
    if (geo) {
      const margin = (BAND / 2) * u + 1.5 * s + 1;
      const bw = geo.maxX - geo.minX || 1;
      const bh = geo.maxY - geo.minY || 1;
      fitK = Math.max(0, Math.min((area.w - 2 * margin) / bw, (area.h - 2 * margin) / bh));
      fitX = area.x + (area.w - bw * fitK) / 2 - geo.minX * fitK;
      fitY = area.y + (area.h - bh * fitK) / 2 - geo.minY * fitK;
    }
    arrow.resize(Math.ceil(20 * s), Math.ceil(24 * s));
    arrow.invalidate();
    for (const l of [mapLayer, headerLayer]) {
      l.resize(w, h);
      l.invalidate();
    }
    headerKey = "";
    refreshDelta();
    ctx.requestDraw();
  };

  const fit = (p: Point): Point => [fitX + p[0] * fitK, fitY + p[1] * fitK];

  /** The zoom's transform round the car, or null without a known car distance. */
  const zoomTransform = () => {
    const car = track.pointAt(carD);
    if (!geo || !car) return null;
    const length = trackLength(kivo.session);
    const step = 12 / length;
    const a = track.pointAt(carD - step);
    const b = track.pointAt(carD + step);
    if (!a || !b) return null;
    const heading = Math.atan2(b[1] - a[1], b[0] - a[0]);
    const turn = -Math.PI / 2 - heading;
    const scale = 0.28 * s * (length / (geo.pathLength || 1));
    const cos = Math.cos(turn) * scale;
    const sin = Math.sin(turn) * scale;
    const cx = area.x + area.w / 2;
    const cy = area.y + (area.h * 140) / 208;
    const at = (p: Point): Point => {
      const dx = p[0] - car[0];
      const dy = p[1] - car[1];
      return [cx + dx * cos - dy * sin, cy + dx * sin + dy * cos];
    };
    return { at, car, scale, cx, cy };
  };

  const strokePath = (
    g: G,
    pts: Point[],
    closed: boolean,
    at: (p: Point) => Point,
    keep: (p: Point) => boolean = () => true,
  ) => {
    g.beginPath();
    const n = pts.length;
    const last = closed ? n : n - 1;
    let pen = false;
    for (let i = 0; i < last; i++) {
      const p = pts[i];
      const q = pts[(i + 1) % n];
      if (!keep(p) && !keep(q)) {
        pen = false;
        continue;
      }
      const a = at(p);
      const b = at(q);
      if (!pen) g.moveTo(a[0], a[1]);
      g.lineTo(b[0], b[1]);
      pen = true;
    }
    g.stroke();
  };

  const paintBand = (g: G, at: (p: Point) => Point, keep?: (p: Point) => boolean) => {
    if (!geo) return;
    g.lineJoin = "round";
    g.lineCap = "round";
    const c = 1 - backgroundOpacity(ctx.settings);
    if (c > 0) {
      g.strokeStyle = css(tilv.panelBase, c);
      g.lineWidth = BAND * u + 2 * 1.5 * s;
      strokePath(g, geo.points, !geo.open, at, keep);
    }
    g.strokeStyle = css(tilv.ink, 0.08 + (0.22 - 0.08) * c);
    g.lineWidth = BAND * u;
    strokePath(g, geo.points, !geo.open, at, keep);
  };

  const paintTick = (g: G, at: (p: Point) => Point, d: number, toward: number) => {
    const p = track.pointAt(d);
    const q = track.pointAt(toward);
    if (!p || !q) return;
    const a = at(p);
    const b = at(q);
    const len = Math.hypot(b[0] - a[0], b[1] - a[1]) || 1;
    const nx = (-(b[1] - a[1]) / len) * (TICK / 2) * u;
    const ny = ((b[0] - a[0]) / len) * (TICK / 2) * u;
    g.beginPath();
    g.moveTo(a[0] - nx, a[1] - ny);
    g.lineTo(a[0] + nx, a[1] + ny);
    g.strokeStyle = css(tilv.ink);
    g.lineWidth = 2;
    g.lineCap = "butt";
    g.stroke();
  };

  const paintLines = (g: G, at: (p: Point) => Point) => {
    paintTick(g, at, 0, 0.002);
    if (geo?.open) paintTick(g, at, 1, 0.998);
  };

  const shownDeltas = (): (number | null)[] => {
    if (ref.timeAt(1) === null) return [];
    if (kivo.timeline.replaying) return replayDeltas;
    return held ? held.deltas : live.deltas;
  };

  const paintMap = (g: G) => {
    if (!geo) return;
    if (view === "zoom") {
      const z = zoomTransform();
      if (!z) return;
      g.save();
      g.beginPath();
      g.roundRect(area.x, area.y, area.w, area.h, 12 * s);
      g.clip();
      const reach = (Math.hypot(area.w, area.h) + BAND * u) / z.scale;
      paintBand(g, z.at, (p) => Math.abs(p[0] - z.car[0]) <= reach && Math.abs(p[1] - z.car[1]) <= reach);
      paintLines(g, z.at);
      g.restore();
      return;
    }
    paintBand(g, fit);
    if (view === "delta") {
      const deltas = shownDeltas();
      g.lineWidth = SECTION * u;
      g.lineCap = "butt";
      geo.sections.forEach((pts, i) => {
        const d = deltas[i];
        if (d === null || d === undefined || pts.length < 2) return;
        g.strokeStyle = css(deltaColor(d), sectionAlpha(d));
        strokePath(g, pts, false, fit);
      });
    }
    paintLines(g, fit);
  };

  const noteOf = (): string => {
    if (!geo) return "";
    if (ref.timeAt(1) === null) return ref.lap() ? "Comparison lap can't be timed" : noComparisonText(ref);
    return head.note;
  };

  const paintHeader = (g: G) => {
    if (!geo) {
      drawText(g, "No track map", inner, { size: 13 * s, color: tilv.inkMuted, align: "center" });
      return;
    }
    if (view !== "delta") return;
    const note = noteOf();
    if (!header) {
      if (note && note !== "In lap") drawText(g, note, area, { size: 13 * s, color: tilv.inkMuted, align: "center" });
      return;
    }
    const hb = header;
    if (note && (ref.timeAt(1) === null || head.total === null)) {
      drawText(
        g,
        note,
        { x: hb.x + 6 * s, y: hb.y, w: hb.w - 12 * s, h: hb.h },
        { size: 13 * s, color: tilv.inkMuted },
      );
      return;
    }
    const x = hb.x + 6 * s;
    drawText(
      g,
      deltaText(head.total),
      { x, y: hb.y, w: 110 * s, h: hb.h },
      { size: 22 * s, color: deltaColor(head.total), display: true },
    );
    const lx = x + 110 * s + 10 * s;
    const lw = Math.max(0, hb.x + hb.w - 6 * s - lx);
    const line = (y: number, label: string, time: number | null, color: number) => {
      drawText(g, label, { x: lx, y, w: lw * 0.55, h: 15 * s }, { size: 12 * s, color });
      drawText(
        g,
        lapTimeText(time, 3),
        { x: lx, y, w: lw, h: 15 * s },
        { size: 10 * s, color, display: true, align: "right" },
      );
    };
    line(hb.y + 5 * s, "You", head.lapTime, tilv.ink);
    line(hb.y + 20 * s, referenceName(ref.current()), head.cmpTime, tilv.inkMuted);
  };

  /** The delta map's header for now; none without a map, whose empty state no frame changes. */
  const headerNow = (): Header => {
    const cmpLap = ref.timeAt(1);
    const lapTime = sub.get("lapTime");
    let next: Header = { total: null, lapTime: null, cmpTime: null, note: "" };
    if (!geo) return next;
    if (kivo.timeline.replaying) {
      const lap = replayLap;
      if (lap?.isIncomplete) next.note = "Lap incomplete";
      else if (lap?.isOutLap) next.note = "Out lap";
      else if (lap?.isInLap) next.note = "In lap";
      else if (lap && cmpLap !== null)
        next = { total: lap.end - lap.start - cmpLap, lapTime: lap.end - lap.start, cmpTime: cmpLap, note: "" };
    } else if (held) {
      if (held.inLap) next.note = "In lap";
      else if (cmpLap !== null && Number.isFinite(held.length))
        next = { total: held.length - cmpLap, lapTime: held.length, cmpTime: cmpLap, note: "" };
    } else if (live.tracking && Number.isFinite(lapTime)) {
      const c = ref.timeAt(carD);
      if (c !== null) next = { total: lapTime - c, lapTime, cmpTime: c, note: "" };
    }
    return next;
  };

  /** The delta map's header and colours for now; repaints what changed. */
  const refreshDelta = () => {
    const next = headerNow();
    head = next;
    const hk = `${view}|${next.total?.toFixed(3)}|${next.lapTime?.toFixed(3)}|${next.cmpTime?.toFixed(3)}|${noteOf()}`;
    if (hk !== headerKey) {
      headerKey = hk;
      headerLayer.invalidate();
      ctx.requestDraw();
    }
    const ck =
      view === "delta"
        ? shownDeltas()
            .map((d) => (d === null ? "" : d.toFixed(3)))
            .join(",")
        : view;
    if (ck !== colourKey) {
      colourKey = ck;
      mapLayer.invalidate();
      ctx.requestDraw();
    }
  };

  const followReplay = (position: number) => {
    const lap = Number.isFinite(sub.get("lapTime")) ? laps.at(position) : laps.kept(position);
    if (lap === replayLap) return;
    replayLap = lap;
    const sections = track.layout()?.sections ?? [];
    replayDeltas =
      lap && !lap.isIncomplete && !lap.isOutLap ? (recordedDeltas(lap, sections, (d) => ref.timeAt(d)) ?? []) : [];
  };

  sub.on("frame", ({ sessionTime }) => {
    carD = sub.get("lapDistance");
    if (!kivo.timeline.replaying) {
      live.step(sessionTime, sub.get("lapTime"), carD, sub.get("carState"));
      const done = live.finished;
      if (done) held = { until: sessionTime + HOLD, deltas: done.deltas, length: done.length, inLap: done.inLap };
      else if (held && (sessionTime >= held.until || sessionTime < held.until - HOLD)) held = null;
    } else followReplay(sessionTime);
    refreshDelta();
    const digits = view === "zoom" ? 1e6 : 1e5;
    if (!geo || Math.round(carD * digits) === Math.round(shownD * digits)) return;
    shownD = carD;
    if (view === "zoom") mapLayer.invalidate();
    ctx.requestDraw();
  });
  laps.on("load", () => {
    replayLap = null;
    ctx.requestDraw();
  });
  sub.on("reset", startOver);
  kivo.timeline.on("change", startOver);
  kivo.session.on("change", startOver);
  ref.on("change", startOver);
  track.on("change", rebuildGeometry);
  ctx.on("resize", layout);
  ctx.on("settings", layout);
  rebuildGeometry();

  ctx.onDraw((list) => {
    if (unrecorded.draw(list)) return;
    list.layer(mapLayer, 0, 0);
    if (geo && view === "zoom") {
      const z = zoomTransform();
      if (z) list.layer(arrow, z.cx - 10 * s, z.cy - 12 * s);
    } else if (geo) {
      const p = track.pointAt(carD);
      if (p) {
        const [x, y] = fit(p);
        const r = (view === "delta" ? 13 : 16) + 2;
        list.circle(x, y, r * u, {
          fill: view === "delta" ? tilv.ink : tilv.accent,
          border: 0x000000ff,
          borderWidth: 4 * u,
        });
      }
    }
    if (!geo || view === "delta") list.layer(headerLayer, 0, 0);
  });
}

// Lap debrief (replay only): the recorded lap at the replay position against
// the comparison lap corner by corner, ranked by time lost, with the picked
// corner's metrics and traces; pressing a corner can move the replay there.
import type { WidgetContext } from "../../sdk/src/context";
import type { RecordedLap } from "../../sdk/src/history";
import { lapAt } from "../shared/corners";
import { drawText, loadFonts } from "../shared/text";
import {
  backgroundOpacity,
  css,
  fillBox,
  lapTimeText,
  paintCard,
  paintPanel,
  referenceName,
  tilv,
  type Box,
  type G,
} from "../shared/tilv";
import { deltaColor, deltaText, speedUnits, trackLength } from "../shared/units";
import { analyse, brakeText, gapScale, metres, signed, type CornerResult, type DebriefLap } from "./analysis";
import { Hotspots } from "./hotspots";
import { NotRecordedNote } from "../shared/unrecorded";

const CHANNELS = ["lapDistance", "lapTime", "lap", "speed", "brake", "throttle", "gear"];
const PICKED_ROW = 0xffffff1a;
const ROW_NAME = 0xb8b8b8ff;
const MIDDLE = 0xffffff12;
const TIME_ZERO = 0xffffff1f;
const GAP_LINE = 0xd0d0d0ff;
const MARKS = 0xffffff2e;
const POINTS = 161;
const CHARTS = [110, 46, 46, 62];

interface Message {
  title: string;
  text: string;
}

export async function activate(ctx: WidgetContext): Promise<void> {
  await loadFonts(ctx, ["michroma", 400, 500, 600]);
  const kivo = ctx.kivo;
  const ref = kivo.reference;
  const sub = kivo.telemetry.subscribe(CHANNELS);
  const unrecorded = new NotRecordedNote(ctx, sub, () => s);
  const laps = kivo.history.laps(CHANNELS);
  const hotspots = new Hotspots(ctx.root, (i) => press(i));
  let s = 1;
  let lap: RecordedLap | null = null;
  let results: CornerResult[] = [];
  let picked = "";
  let rows: CornerResult[] = [];
  let leftCard: Box = { x: 0, y: 0, w: 0, h: 0 };
  let listBox: Box = leftCard;
  let detail: Box = leftCard;
  let charts: Box[] = [];
  let chartX = 0;

  const length = () => trackLength(kivo.session);
  const sections = () => kivo.track.layout()?.sections ?? [];
  const seekable = () => ctx.settings.seekOnPress !== false && kivo.timeline.seekable;

  const message = (): Message | null => {
    if (!kivo.timeline.replaying)
      return {
        title: "Lap debrief is available in session replay",
        text: "Play a lap in the replay to see where it lost time against the coach.",
      };
    if (sections().length === 0)
      return {
        title: "No track sections",
        text: "This track's corners haven't been marked yet, so the lap can't be split into them.",
      };
    if (ref.timeAt(1) === null) {
      const text = ref.signInNeeded
        ? "Sign in to Kivo for one, to see where the lap was lost."
        : "Load a data pack for this car and track to see where the lap was lost.";
      return { title: "No coach lap to compare against", text };
    }
    if (lap?.isIncomplete)
      return {
        title: "This lap can't be debriefed",
        text: "It doesn't cover the full lap distance. Play a complete lap in the replay to compare it corner by corner.",
      };
    if (lap?.isOutLap)
      return { title: "This lap can't be debriefed", text: "It's an out lap: its time starts in the pit stall." };
    return null;
  };
  const showing = () => message() === null && lap !== null;
  const pick = (): CornerResult | null => results.find((r) => r.name === picked) ?? results[0] ?? null;

  // One layer: everything on it changes together, and one widget-sized layer costs less to draw than three.
  const all = ctx.layer(ctx.width, ctx.height, (g, w, h) => {
    const opacity = backgroundOpacity(ctx.settings);
    paintPanel(g, w, h, 22 * s, opacity);
    if (showing()) {
      paintCard(g, leftCard, 12 * s, opacity);
      paintCard(g, detail, 12 * s, opacity);
      for (const c of charts) fillBox(g, c.x, c.y, c.w, c.h, 6 * s, tilv.well);
    }
    g.save();
    paintTraces(g);
    g.restore();
    paintTexts(g);
  });

  const layout = () => {
    const w = ctx.width;
    const h = ctx.height;
    s = Math.min(w / 920, h / 440);
    const inner = { x: 10 * s, y: 10 * s, w: Math.max(0, w - 20 * s), h: Math.max(0, h - 22 * s) };
    leftCard = { x: inner.x, y: inner.y, w: 220 * s, h: 70 * s };
    listBox = { x: inner.x, y: inner.y + 78 * s, w: 220 * s, h: Math.max(0, inner.h - 78 * s) };
    detail = { x: inner.x + 230 * s, y: inner.y, w: Math.max(0, inner.w - 230 * s), h: inner.h };
    const p = 14 * s;
    chartX = detail.x + p + 52 * s + 10 * s;
    const cw = Math.max(1, detail.x + detail.w - p - chartX);
    let y = detail.y + p + 34 * s + 10 * s + 40 * s + 10 * s;
    charts = CHARTS.map((ch) => {
      const box = { x: chartX, y, w: cw, h: ch * s };
      y += (ch + 6) * s;
      return box;
    });
    all.resize(w, h);
    all.invalidate();
    render();
  };

  const render = () => {
    const shown = showing();
    const fit = Math.max(1, Math.floor((listBox.h + 2 * s) / (28 * s)));
    rows = shown ? results.slice(0, fit) : [];
    hotspots.place(rows.map((_, i) => ({ x: listBox.x, y: listBox.y + i * 28 * s, w: listBox.w, h: 26 * s })));
    all.invalidate();
    ctx.requestDraw();
  };

  const press = (i: number) => {
    const r = rows[i];
    if (!r) return;
    picked = r.name;
    render();
    if (!seekable() || !lap) return;
    const target = seekTarget(lap, r);
    if (target === null) return;
    kivo.timeline.seek(target).catch((err) => console.warn("[lap-debrief] the replay could not be moved:", err));
  };

  const analyseLap = () => {
    results = [];
    if (!lap || message()) return;
    const carLap = lap;
    const car: DebriefLap = {
      at: lapAt(carLap),
      throttleAt: (d) => carLap.valueAt("throttle", d),
      timeAt: (d) => carLap.timeAt(d),
    };
    const cmp: DebriefLap = {
      at: (d) => ref.sample(d),
      throttleAt: (d) => ref.sample(d)?.throttle ?? NaN,
      timeAt: (d) => ref.timeAt(d),
    };
    results = analyse(sections(), car, cmp, length());
  };

  const xOf = (r: CornerResult, d: number, box: Box) => box.x + ((d - r.from) / (r.to - r.from)) * box.w;
  const yOf = (v: number, box: Box) => box.y + (0.06 + (1 - Math.min(1, Math.max(0, v))) * 0.88) * box.h;

  const paintTraces = (g: G) => {
    const r = pick();
    if (!showing() || !r || !lap) return;
    const units = speedUnits(ctx);
    const carLap = lap;
    const ds: number[] = [];
    for (let i = 0; i < POINTS; i++) ds.push(r.from + ((r.to - r.from) * i) / (POINTS - 1));
    const fwd = carLap.forwardDistances();
    const carDs: number[] = [];
    for (let k = 0; k < fwd.length; k++)
      if (fwd.distance[k] >= r.from && fwd.distance[k] <= r.to) carDs.push(fwd.distance[k]);
    const cmpSpeeds = ds.map((d) => ref.sample(d)?.speed ?? NaN);
    const carSpeeds = ds.map((d) => carLap.valueAt("speed", d));
    const known = [...cmpSpeeds, ...carSpeeds].filter(Number.isFinite).map((v) => v * units.factor);
    const lo = known.length ? Math.floor((Math.min(...known) - 10) / 10) * 10 : 0;
    const hi = known.length ? Math.ceil((Math.max(...known) + 10) / 10) * 10 : 100;
    const speed01 = (v: number) => (v * units.factor - lo) / (hi - lo);
    const line = (box: Box, xs: number[], value: (d: number) => number, color: number, width: number) => {
      g.beginPath();
      let pen = false;
      for (const d of xs) {
        const v = value(d);
        if (!Number.isFinite(v)) {
          pen = false;
          continue;
        }
        const x = xOf(r, d, box);
        const y = yOf(v, box);
        if (pen) g.lineTo(x, y);
        else g.moveTo(x, y);
        pen = true;
      }
      g.strokeStyle = css(color);
      g.lineWidth = width;
      g.stroke();
    };
    g.lineJoin = "round";
    g.lineCap = "round";
    const [sp, br, th, tg] = charts;
    for (const box of charts) {
      g.fillStyle = css(MARKS);
      g.fillRect(Math.round(xOf(r, r.start, box)), box.y, 1, box.h);
      g.fillRect(Math.round(xOf(r, r.end, box)), box.y, 1, box.h);
    }
    g.fillStyle = css(MIDDLE);
    g.fillRect(sp.x, Math.round(sp.y + sp.h / 2), sp.w, 1);
    line(sp, ds, (d) => speed01(ref.sample(d)?.speed ?? NaN), tilv.reference, 1.6);
    line(sp, carDs, (d) => speed01(carLap.valueAt("speed", d)), tilv.speed, 2.4);
    const dot = (d: number | null, v: number, color: number, radius: number) => {
      if (d === null || !Number.isFinite(v)) return;
      g.beginPath();
      g.arc(xOf(r, d, sp), yOf(speed01(v), sp), radius, 0, 2 * Math.PI);
      g.fillStyle = css(color);
      g.fill();
    };
    dot(r.cmp.slowest, r.cmp.minSpeed, tilv.reference, 3 * s);
    dot(r.car.slowest, r.car.minSpeed, tilv.speed, 3.5 * s);
    line(br, ds, (d) => ref.sample(d)?.brake ?? NaN, tilv.reference, 1.6);
    line(br, carDs, (d) => carLap.valueAt("brake", d), tilv.brake, 2.4);
    line(th, ds, (d) => ref.sample(d)?.throttle ?? NaN, tilv.reference, 1.6);
    line(th, carDs, (d) => carLap.valueAt("throttle", d), tilv.throttle, 2.4);
    const gapDs = ds.filter((d) => d >= r.start);
    const t0 = carLap.timeAt(r.start);
    const c0 = ref.timeAt(r.start);
    const gaps = gapDs.map((d) => {
      const a = carLap.timeAt(d);
      const b = ref.timeAt(d);
      return a === null || b === null || t0 === null || c0 === null ? NaN : a - t0 - (b - c0);
    });
    const scale = gapScale(Math.max(0, ...gaps.filter(Number.isFinite).map(Math.abs)));
    const mid = tg.y + tg.h / 2;
    const gy = (v: number) => mid - (Math.max(-scale, Math.min(scale, v)) / scale) * 0.44 * tg.h;
    g.fillStyle = css(TIME_ZERO);
    g.fillRect(tg.x, Math.round(mid), tg.w, 1);
    for (const positive of [true, false]) {
      g.beginPath();
      gapDs.forEach((d, i) => {
        const v = Number.isFinite(gaps[i]) ? (positive ? Math.max(0, gaps[i]) : Math.min(0, gaps[i])) : 0;
        const x = xOf(r, d, tg);
        if (i === 0) g.moveTo(x, mid);
        g.lineTo(x, gy(v));
      });
      if (gapDs.length) g.lineTo(xOf(r, gapDs[gapDs.length - 1], tg), mid);
      g.closePath();
      g.fillStyle = css(positive ? tilv.lost : tilv.gained, 0.35);
      g.fill();
    }
    const gapPoints = gapDs.map((d, i) => [d, gaps[i]]);
    g.beginPath();
    let pen = false;
    for (const [d, v] of gapPoints) {
      if (!Number.isFinite(v)) {
        pen = false;
        continue;
      }
      if (pen) g.lineTo(xOf(r, d, tg), gy(v));
      else g.moveTo(xOf(r, d, tg), gy(v));
      pen = true;
    }
    g.strokeStyle = css(GAP_LINE);
    g.lineWidth = 1.6;
    g.stroke();
    if (Number.isFinite(r.delta)) {
      g.beginPath();
      g.arc(xOf(r, r.end, tg), gy(r.delta), 3 * s, 0, 2 * Math.PI);
      g.fillStyle = css(deltaColor(r.delta));
      g.fill();
    }
    // The top and bottom lines at the chart's edges, the name in the middle (on as many lines as it has).
    const labels = (box: Box, top: [string, number], name: string[], bottom: [string, number]) => {
      const x = detail.x + 14 * s;
      const line = ([text, color]: [string, number], y: number) =>
        drawText(g, text, { x, y, w: 52 * s, h: 12 * s }, { size: 9 * s, color });
      line(top, box.y);
      name.forEach((text, i) => line([text, tilv.inkMuted], box.y + box.h / 2 - 6 * s * name.length + 12 * s * i));
      line(bottom, box.y + box.h - 12 * s);
    };
    labels(sp, [String(hi), tilv.inkFaint], ["Speed", units.label], [String(lo), tilv.inkFaint]);
    labels(br, ["100%", tilv.inkFaint], ["Brake"], ["0%", tilv.inkFaint]);
    labels(th, ["100%", tilv.inkFaint], ["Throttle"], ["0%", tilv.inkFaint]);
    labels(tg, [`${deltaText(scale)} s`, tilv.lost], ["Time gap"], [`${deltaText(-scale)} s`, tilv.gained]);
    const below = tg.y + tg.h + 2 * s;
    for (const d of [r.start, r.end]) {
      const x = xOf(r, d, tg);
      drawText(
        g,
        `${metres(d, length())} m`,
        { x: x - 30 * s, y: below, w: 60 * s, h: 12 * s },
        { size: 9 * s, color: tilv.inkFaint, align: "center" },
      );
    }
    if (Number.isFinite(r.delta)) {
      const x = xOf(r, r.end, tg);
      const right = tg.x + tg.w - x >= 44 * s;
      const y = gy(r.delta);
      const above = r.delta >= 0 ? y - 14 * s >= tg.y : y + 14 * s > tg.y + tg.h;
      drawText(
        g,
        deltaText(r.delta),
        { x: right ? x + 5 * s : x - 49 * s, y: above ? y - 14 * s : y + 2 * s, w: 44 * s, h: 12 * s },
        { size: 9 * s, color: deltaColor(r.delta), align: right ? "left" : "right", display: true },
      );
    }
  };

  const paintTexts = (g: G) => {
    const m = message();
    if (m) {
      const box = { x: 0, y: ctx.height / 2 - 28 * s, w: ctx.width, h: 26 * s };
      drawText(g, m.title, box, { size: 18 * s, weight: 600, color: tilv.ink, align: "center" });
      drawText(
        g,
        m.text,
        { ...box, y: box.y + 30 * s, h: 18 * s },
        { size: 12 * s, color: tilv.inkMuted, align: "center" },
      );
      return;
    }
    if (!lap) return;
    const units = speedUnits(ctx);
    const p = 14 * s;
    const lc = leftCard;
    const lapNumber = lap.values.lap?.[0];
    drawText(
      g,
      Number.isFinite(lapNumber) ? `Lap ${lapNumber}` : "Lap",
      { x: lc.x + p, y: lc.y + p, w: 90 * s, h: 18 * s },
      { size: 14 * s, weight: 600, color: tilv.ink },
    );
    const lapTime = lap.isInLap ? null : lap.end - lap.start;
    const cmpTime = ref.timeAt(1);
    drawText(
      g,
      lap.isInLap ? "In lap" : lapTimeText(lapTime, 3),
      { x: lc.x + p, y: lc.y + p + 20 * s, w: 100 * s, h: 20 * s },
      { size: 14 * s, color: tilv.ink, display: true },
    );
    drawText(
      g,
      `${referenceName(ref.current())} ${lapTimeText(cmpTime, 3)}`,
      { x: lc.x + lc.w / 2, y: lc.y + p + 20 * s, w: lc.w / 2 - p, h: 20 * s },
      { size: 10 * s, color: tilv.reference, align: "right" },
    );
    if (ctx.settings.showLapDelta !== false && !lap.isInLap) {
      const gap = lapTime !== null && cmpTime !== null ? lapTime - cmpTime : null;
      drawText(
        g,
        deltaText(gap, 3, "\u2014"),
        { x: lc.x + lc.w / 2, y: lc.y + p, w: lc.w / 2 - p, h: 18 * s },
        { size: 12 * s, color: deltaColor(gap), display: true, align: "right" },
      );
    }
    const r = pick();
    const largest = Math.max(0.000001, ...rows.map((x) => (Number.isFinite(x.delta) ? Math.abs(x.delta) : 0)));
    rows.forEach((row, i) => {
      const y = listBox.y + i * 28 * s;
      const isPicked = row === r;
      if (isPicked) fillBox(g, listBox.x, y, listBox.w, 26 * s, 8 * s, PICKED_ROW);
      drawText(
        g,
        row.name,
        { x: listBox.x + 10 * s, y, w: 36 * s, h: 26 * s },
        { size: 13 * s, weight: 500, color: isPicked ? tilv.ink : ROW_NAME },
      );
      const bx = listBox.x + 52 * s;
      const bw = listBox.w - 52 * s - 80 * s;
      const half = bw / 2;
      if (Number.isFinite(row.delta)) {
        const len = (Math.abs(row.delta) / largest) * half;
        fillBox(
          g,
          row.delta >= 0 ? bx + half : bx + half - len,
          y + 10 * s,
          len,
          6 * s,
          3 * s,
          row.delta >= 0 ? tilv.lost : tilv.gained,
        );
      }
      g.fillStyle = css(tilv.track);
      g.fillRect(bx + half, y + 8 * s, 1, 10 * s);
      drawText(
        g,
        deltaText(row.delta, 2, "\u2014"),
        { x: bx + bw + 4 * s, y, w: 52 * s, h: 26 * s },
        { size: 11 * s, color: deltaColor(row.delta), display: true, align: "right" },
      );
      if (seekable()) {
        const px = listBox.x + listBox.w - 16 * s;
        g.beginPath();
        g.moveTo(px, y + 8 * s);
        g.lineTo(px + 8 * s, y + 13 * s);
        g.lineTo(px, y + 18 * s);
        g.closePath();
        g.fillStyle = css(isPicked ? tilv.ink : tilv.inkMuted);
        g.fill();
      }
    });
    if (!r) return;
    const dx = detail.x + p;
    const dy = detail.y + p;
    drawText(g, r.name, { x: dx, y: dy, w: 50 * s, h: 34 * s }, { size: 22 * s, weight: 600, color: tilv.ink });
    drawText(
      g,
      deltaText(r.delta, 2, "\u2014"),
      { x: dx + 54 * s, y: dy, w: 90 * s, h: 34 * s },
      { size: 18 * s, color: deltaColor(r.delta), display: true },
    );
    drawText(
      g,
      `Turn ${r.name.slice(1)} \u00b7 ${metres(r.start, length())}\u2013${metres(r.end, length())} m`,
      { x: dx + 150 * s, y: dy, w: 220 * s, h: 34 * s },
      { size: 11 * s, color: tilv.inkMuted },
    );
    const kx = detail.x + detail.w - p - 150 * s;
    [tilv.speed, tilv.brake, tilv.throttle].forEach((c, i) => {
      g.fillStyle = css(c);
      g.fillRect(kx + i * 4 * s, dy + 16 * s, 4 * s, 3 * s);
    });
    drawText(g, "You", { x: kx + 16 * s, y: dy, w: 40 * s, h: 34 * s }, { size: 11 * s, color: tilv.inkMuted });
    g.fillStyle = css(tilv.reference);
    g.fillRect(kx + 60 * s, dy + 16 * s, 12 * s, 3 * s);
    drawText(
      g,
      referenceName(ref.current()),
      { x: kx + 76 * s, y: dy, w: 74 * s, h: 34 * s },
      { size: 11 * s, color: tilv.inkMuted },
    );
    const round = (v: number) => (Number.isFinite(v) ? String(Math.round(v * units.factor)) : "\u2014");
    const metrics: [string, string, string, string][] = [
      ["Brake point", brakeText(r.brakeEarly), "", "brake"],
      [
        "Min speed",
        `${signed((r.minSpeeds[0] - r.minSpeeds[1]) * units.factor, 0)} ${units.label}`,
        `${round(r.minSpeeds[0])} vs ${round(r.minSpeeds[1])}`,
        "speed",
      ],
      [
        "Full throttle",
        `${signed(r.throttleLater, 2)} s`,
        r.throttleLater > 0 ? "later" : r.throttleLater < 0 ? "sooner" : "",
        "throttle",
      ],
      ["Avg speed", `${signed(r.avgSpeedDiff * units.factor, 1)} ${units.label}`, "", ""],
    ];
    const mw = (detail.w - 2 * p) / 4;
    const my = dy + 44 * s;
    metrics.forEach(([label, value, sub_, cause], i) => {
      const x = dx + i * mw;
      const color = cause && cause === r.cause ? tilv.ink : tilv.inkMuted;
      drawText(g, label, { x, y: my, w: mw, h: 12 * s }, { size: 10 * s, color: tilv.inkFaint });
      drawText(g, value, { x, y: my + 12 * s, w: mw - 4 * s, h: 16 * s }, { size: 13 * s, weight: 500, color });
      if (sub_) drawText(g, sub_, { x, y: my + 28 * s, w: mw, h: 12 * s }, { size: 10 * s, color: tilv.inkFaint });
    });
  };

  const follow = (position: number) => {
    const found = Number.isFinite(sub.get("lapTime")) ? laps.at(position) : laps.kept(position);
    if (!found || found === lap) return;
    lap = found;
    analyseLap();
    render();
  };

  sub.on("frame", ({ sessionTime }) => {
    if (kivo.timeline.replaying) follow(sessionTime);
  });
  const startOver = () => {
    lap = null;
    results = [];
    layout();
  };
  laps.on("load", () => ctx.requestDraw());
  sub.on("reset", startOver);
  kivo.timeline.on("change", startOver);
  kivo.session.on("change", startOver);
  ref.on("change", startOver);
  kivo.track.on("change", startOver);
  ctx.on("resize", layout);
  ctx.on("settings", layout);
  layout();

  ctx.onDraw((list) => {
    if (unrecorded.draw(list)) return;
    list.layer(all, 0, 0);
  });
}

/** The lap's first sample at or past the corner's start, or the next one while that is still inside the corner. */
export function seekTarget(lap: RecordedLap, r: CornerResult): number | null {
  const d = lap.values.lapDistance;
  if (!d) return null;
  for (let i = 0; i < d.length; i++) {
    if (!(d[i] >= r.start)) continue;
    const next = i + 1 < d.length && d[i + 1] >= r.start && d[i + 1] <= r.end ? i + 1 : i;
    return lap.times[next];
  }
  return null;
}

// Sector strip: the layout's corners and straights in order round the lap,
// each with the time gained or lost through it against the comparison lap,
// as a rolling vertical list or columns across the lap.
import type { WidgetContext } from "../../sdk/src/context";
import type { DrawList } from "../../sdk/src/draw/drawlist";
import { withAlpha } from "../../sdk/src/draw/color";
import type { RecordedLap } from "../../sdk/src/history";
import type { TrackSection } from "../../sdk/src/types";
import { countedNames, LiveSections, recordedDeltas } from "../shared/sections";
import { drawText, loadFonts, Readout } from "../shared/text";
import {
  backgroundOpacity,
  css,
  noComparisonText,
  paintCard,
  paintPanel,
  tilv,
  type Box,
  type G,
} from "../shared/tilv";
import { deltaColor, deltaText } from "../shared/units";
import { columnWidths, horizontalIndices, verticalIndices } from "./strip";
import { NotRecordedNote } from "../shared/unrecorded";

const CHANNELS = ["lapDistance", "lapTime", "carState"];
const MIDDLE_LINE = 0xffffff29;
const COLUMN_WELL = 0xffffff09;
const MIDDLE_TICK = 0xffffff59;

interface Shown {
  index: number;
  name: string;
  delta: number | null;
  current: boolean;
  box: Box;
}

/** The 1 px line round a row's left corners. */
function leftCorners(g: G, b: Box, radius: number): void {
  const r = Math.min(radius, b.h / 2);
  g.beginPath();
  g.moveTo(b.x + r + 0.5, b.y + 0.5);
  g.arcTo(b.x + 0.5, b.y + 0.5, b.x + 0.5, b.y + r, r);
  g.lineTo(b.x + 0.5, b.y + b.h - r);
  g.arcTo(b.x + 0.5, b.y + b.h - 0.5, b.x + r, b.y + b.h - 0.5, r);
  g.strokeStyle = css(tilv.ink);
  g.lineWidth = 1;
  g.stroke();
}

export async function activate(ctx: WidgetContext): Promise<void> {
  await loadFonts(ctx, ["michroma", 400, 500]);
  const kivo = ctx.kivo;
  const ref = kivo.reference;
  const sub = kivo.telemetry.subscribe(CHANNELS);
  const unrecorded = new NotRecordedNote(ctx, sub, () => s);
  const laps = kivo.history.laps(["lapDistance", "lapTime"], { previous: true });
  const cmpAt = (d: number) => ref.timeAt(d);
  const liveSections = new LiveSections(cmpAt);
  let sections: readonly TrackSection[] = [];
  let names: string[] = [];
  let lastLap: (number | null)[] = [];
  let replayLap: RecordedLap | null = null;
  let replayDeltas: (number | null)[] = [];
  let replayPrevious: (number | null)[] = [];
  let horizontal = ctx.settings.orientation !== "vertical";
  let s = 1;
  let slots = 1;
  let inner: Box = { x: 0, y: 0, w: 0, h: 0 };
  let area: Box = { x: 0, y: 0, w: 0, h: 0 };
  let lapBox: Box | null = null;
  let shown: Shown[] = [];
  let lapDelta: number | null = null;
  let key = "";
  let textKey = "";

  const comparing = () => ref.timeAt(1) !== null;
  const showLap = () => ctx.settings.showLapDelta !== false;

  // The panel under the names: one widget-sized layer is cheaper to draw than two; the bars go over it.
  // The deltas change with most frames: readouts, which paint no text for a new value.
  const numbers: Readout[] = [];
  const lapNumber = new Readout(ctx, { size: 18, color: tilv.ink, display: true, align: "center" });
  const texts = ctx.layer(ctx.width, ctx.height, (g, w, h) => {
    const opacity = backgroundOpacity(ctx.settings);
    paintPanel(g, w, h, 22 * s, opacity);
    if (horizontal && lapBox) paintCard(g, lapBox, 12 * s, opacity);
    paintTexts(g);
  });

  const loadSections = () => {
    sections = kivo.track.layout()?.sections ?? [];
    names = countedNames(sections);
    liveSections.setSections(sections);
    startOver();
  };

  const startOver = () => {
    liveSections.reset();
    lastLap = sections.map(() => null);
    replayLap = null;
    layout();
  };

  const layout = () => {
    const w = ctx.width;
    const h = ctx.height;
    horizontal = ctx.settings.orientation !== "vertical";
    s = horizontal ? h / 128 : w / 250;
    inner = { x: 10 * s, y: 10 * s, w: Math.max(0, w - 20 * s), h: Math.max(0, h - 22 * s) };
    if (horizontal) {
      lapBox = showLap() ? { x: inner.x, y: inner.y, w: 92 * s, h: inner.h } : null;
      const left = lapBox ? inner.x + 92 * s + 12 * s : inner.x;
      area = { x: left, y: inner.y, w: Math.max(0, inner.x + inner.w - 4 * s - left), h: inner.h };
      slots = Math.max(1, Math.floor((area.w + 3 * s) / (37 * s)));
    } else {
      const step = 34 * s;
      const room = inner.h - (showLap() ? 36 * s : 0);
      slots = Math.max(1, Math.floor((room + 4 * s) / step));
      const rows = slots * step - 4 * s;
      area = { x: inner.x, y: inner.y, w: inner.w, h: rows };
      lapBox = showLap()
        ? { x: inner.x, y: inner.y + rows + 4 * s, w: inner.w, h: Math.max(32 * s, inner.h - rows - 4 * s) }
        : null;
    }
    texts.resize(w, h);
    texts.invalidate();
    for (const r of numbers) r.restyle({ size: (horizontal ? 11 : 13) * s, align: horizontal ? "center" : "right" });
    lapNumber.restyle({ size: 18 * s, align: horizontal ? "center" : "right" });
    key = "";
    textKey = "";
    update();
  };

  /** The readouts of this frame's deltas; true when one changed. */
  const showNumbers = (): boolean => {
    let changed = false;
    shown.forEach((r, i) => {
      if (!numbers[i])
        numbers[i] = new Readout(ctx, {
          size: (horizontal ? 11 : 13) * s,
          color: tilv.ink,
          display: true,
          align: horizontal ? "center" : "right",
        });
      const b = r.box;
      numbers[i].place(
        horizontal
          ? { x: b.x, y: b.y + 90 * s, w: b.w, h: 14 * s }
          : { x: b.x + b.w - 68 * s, y: b.y, w: 58 * s, h: b.h },
      );
      changed = numbers[i].set(deltaText(r.delta, 2, ""), r.current ? tilv.ink : deltaColor(r.delta)) || changed;
    });
    const lb = lapBox;
    if (lb)
      lapNumber.place(
        horizontal
          ? { x: lb.x + 6 * s, y: lb.y + lb.h / 2 - 22 * s, w: 80 * s, h: 26 * s }
          : { x: lb.x + lb.w - 100 * s, y: lb.y, w: 90 * s, h: lb.h },
      );
    return lapNumber.set(lb && !noteText() ? deltaText(lapDelta) : "", deltaColor(lapDelta)) || changed;
  };

  /** The delta of a shown index (below 0: last lap's; n or more: next lap's). */
  const valueOf = (
    j: number,
    car: number,
    current: (number | null)[],
    previous: (number | null)[],
    partial: number | null,
  ) => {
    const n = sections.length;
    if (!comparing() || j >= n) return null;
    if (j < 0) return previous[j + n] ?? null;
    if (j === car) return partial;
    if (j > car) return null;
    return current[j] ?? null;
  };

  const update = () => {
    const n = sections.length;
    const lapTime = sub.get("lapTime");
    const distance = sub.get("lapDistance");
    let car: number;
    let current: (number | null)[];
    let previous: (number | null)[];
    let partial: number | null = null;
    lapDelta = null;
    if (kivo.timeline.replaying) {
      car = Math.max(0, kivo.track.sectionIndexAt(distance));
      current = replayDeltas;
      previous = replayPrevious;
      const sec = sections[car];
      const lap = replayLap;
      if (sec && lap && comparing() && Number.isFinite(lapTime) && lap.isTimedFromLine) {
        const entered = lap.timeAt(sec.start);
        const a = cmpAt(sec.start);
        const b = cmpAt(distance);
        if (entered !== null && a !== null && b !== null && distance >= sec.start)
          partial = lapTime - entered - (b - a);
        if (b !== null) lapDelta = lapTime - b;
      }
      if (!lap || !lap.isTimedFromLine) current = [];
    } else {
      const ls = liveSections;
      car = ls.tracking ? ls.next : Math.max(0, kivo.track.sectionIndexAt(distance));
      current = ls.deltas;
      previous = lastLap;
      partial = ls.partial(lapTime, distance);
      const b = cmpAt(distance);
      if (ls.tracking && b !== null && Number.isFinite(lapTime)) lapDelta = lapTime - b;
    }
    if (!comparing()) lapDelta = null;
    const indices = n === 0 ? [] : horizontal ? horizontalIndices(car, n, slots) : verticalIndices(car, n, slots);
    const widths = horizontal
      ? columnWidths(
          indices.map((j) => lengthOf(j)),
          area.w,
          3 * s,
          34 * s,
        )
      : [];
    let x = area.x;
    shown = indices.map((j, i) => {
      const box = horizontal
        ? { x, y: area.y, w: widths[i], h: area.h }
        : { x: area.x, y: area.y + i * 34 * s, w: area.w, h: 30 * s };
      if (horizontal) x += widths[i] + 3 * s;
      return {
        index: j,
        name: names[((j % n) + n) % n],
        delta: valueOf(j, car, current, previous, partial),
        current: j === car,
        box,
      };
    });
    const bars = `${area.w}|${shown.map((r) => `${r.index}:${r.delta === null ? "" : r.delta.toFixed(3)}:${r.current}`).join(",")}`;
    const words = `${area.w}|${noteText()}|${shown.map((r) => `${r.index}:${r.current}`).join(",")}`;
    if (words !== textKey) {
      textKey = words;
      texts.invalidate();
    }
    const numbersChanged = showNumbers();
    if (bars === key && !numbersChanged) return;
    key = bars;
    ctx.requestDraw();
  };

  const lengthOf = (j: number) => {
    const n = sections.length;
    const sec = sections[((j % n) + n) % n];
    const l = sec.end - sec.start;
    return l > 0 ? l : l + 1;
  };

  const noteText = () => (sections.length === 0 ? "No track sections" : !comparing() ? noComparisonText(ref) : "");

  const paintTexts = (g: G) => {
    for (const r of shown) {
      const nameColor = r.current ? tilv.ink : tilv.inkMuted;
      if (horizontal) {
        const y = r.box.y + 72 * s + 4 * s;
        drawText(
          g,
          r.name,
          { x: r.box.x, y, w: r.box.w, h: 14 * s },
          { size: 11 * s, color: nameColor, weight: 500, align: "center" },
        );
      } else {
        const b = r.box;
        if (r.current) {
          paintCard(g, b, 12 * s, backgroundOpacity(ctx.settings));
          leftCorners(g, b, 12 * s);
        }
        drawText(
          g,
          r.name,
          { x: b.x + 10 * s, y: b.y, w: 26 * s, h: b.h },
          { size: 14 * s, color: nameColor, weight: 500 },
        );
      }
    }
    const lb = lapBox;
    if (!lb) {
      if (noteText()) drawText(g, noteText(), area, { size: 12 * s, color: tilv.inkMuted, align: "center" });
      return;
    }
    const note = noteText();
    if (horizontal) {
      if (note) {
        drawText(
          g,
          note,
          { x: lb.x + 8 * s, y: lb.y, w: 76 * s, h: lb.h },
          { size: 11 * s, color: tilv.inkMuted, align: "center" },
        );
        return;
      }
      drawText(
        g,
        "Lap",
        { x: lb.x, y: lb.y + lb.h / 2 + 6 * s, w: lb.w, h: 14 * s },
        { size: 11 * s, color: tilv.inkMuted, align: "center" },
      );
    } else {
      if (note) {
        drawText(
          g,
          note,
          { x: lb.x + 10 * s, y: lb.y, w: lb.w - 20 * s, h: lb.h },
          { size: 12 * s, color: tilv.inkMuted },
        );
        return;
      }
      drawText(g, "Lap", { x: lb.x + 10 * s, y: lb.y, w: 60 * s, h: lb.h }, { size: 12 * s, color: tilv.inkMuted });
    }
  };

  const followReplay = (position: number) => {
    const lapTime = sub.get("lapTime");
    const lap = Number.isFinite(lapTime) ? laps.at(position) : laps.kept(position);
    if (!lap || lap === replayLap) return;
    replayLap = lap;
    replayDeltas = recordedDeltas(lap, sections, cmpAt) ?? [];
    const prev = laps.previous(lap);
    replayPrevious = (prev && recordedDeltas(prev, sections, cmpAt)) ?? [];
  };

  sub.on("frame", ({ sessionTime }) => {
    if (kivo.timeline.replaying) followReplay(sessionTime);
    else {
      liveSections.step(sessionTime, sub.get("lapTime"), sub.get("lapDistance"), sub.get("carState"));
      const done = liveSections.finished;
      if (done) lastLap = done.deltas;
    }
    update();
  });
  laps.on("load", () => {
    replayLap = null;
    update();
  });
  sub.on("reset", startOver);
  kivo.timeline.on("change", startOver);
  kivo.session.on("change", startOver);
  ref.on("change", startOver);
  kivo.track.on("change", loadSections);
  ctx.on("resize", layout);
  ctx.on("settings", () => {
    const was = horizontal;
    const now = ctx.settings.orientation !== "vertical";
    if (now !== was) {
      const scale = was ? ctx.height / 128 : ctx.width / 250;
      if (now) ctx.requestSize(660 * scale, 128 * scale);
      else ctx.requestSize(250 * scale, 224 * scale);
    }
    layout();
  });
  loadSections();

  const drawRows = (list: DrawList) => {
    for (const r of shown) {
      const b = r.box;
      if (horizontal) {
        list.rect(b.x, b.y, b.w, 72 * s, { fill: COLUMN_WELL, radius: 3 * s });
        if (r.delta === null) continue;
        const mid = b.y + 36 * s;
        const frac = Math.max(0.02, Math.min(1, Math.abs(r.delta) / 0.32) * 0.48) * 72 * s;
        const color = r.current ? withAlpha(deltaColor(r.delta), 0.55) : deltaColor(r.delta);
        if (r.delta >= 0) list.rect(b.x, mid - frac, b.w, frac, { fill: color, radius: 2 * s });
        else list.rect(b.x, mid, b.w, frac, { fill: color, radius: 2 * s });
      } else {
        const tx = b.x + 10 * s + 26 * s + 10 * s;
        const tw = Math.max(0, b.w - 10 * s - 58 * s - 10 * s - (tx - b.x));
        const ty = b.y + (b.h - 8 * s) / 2;
        list.rect(tx, ty, tw, 8 * s, { fill: tilv.track, radius: 3 * s });
        if (r.delta !== null) {
          const half = tw / 2;
          const len = Math.min(1, Math.abs(r.delta) / 0.3) * half;
          const color = r.current ? withAlpha(deltaColor(r.delta), 0.6) : deltaColor(r.delta);
          if (r.delta >= 0) list.rect(tx + half, ty, len, 8 * s, { fill: color, radius: 3 * s });
          else list.rect(tx + half - len, ty, len, 8 * s, { fill: color, radius: 3 * s });
        }
        list.rect(tx + tw / 2 - 0.5, ty, 1, 8 * s, { fill: MIDDLE_TICK });
      }
    }
    if (horizontal && shown.length) list.rect(area.x, area.y + 36 * s - 0.5, area.w, 1, { fill: MIDDLE_LINE });
  };

  ctx.onDraw((list) => {
    if (unrecorded.draw(list)) return;
    list.layer(texts, 0, 0);
    drawRows(list);
    for (let i = 0; i < shown.length; i++) numbers[i].draw(list);
    lapNumber.draw(list);
  });
}

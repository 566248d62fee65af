// Live delta: how far the car is behind (+) or ahead of (−) the comparison
// lap at the same point of the lap, between two bars, with the last 8 s of
// the delta below; without a usable comparison lap, the lap time.
import type { WidgetContext } from "../../sdk/src/context";
import { withAlpha } from "../../sdk/src/draw/color";
import type { RecordedLap } from "../../sdk/src/history";
import { ReplayCursor } from "../shared/feed";
import { LiveLaps } from "../shared/laps";
import { loadFonts } from "../shared/text";
import {
  backgroundOpacity,
  fillBox,
  lapTimeText,
  noComparisonText,
  paintPanel,
  place,
  setScale,
  Text,
  tilv,
  type Box,
} from "../shared/tilv";
import { deltaColor, deltaText } from "../shared/units";
import { DeltaGraph, FULL_SCALE } from "./graph";
import { NotRecordedNote } from "../shared/unrecorded";

const DESIGN_H = 88;
const WINDOW = 8;
const CHANNELS = ["lapTime", "lapDistance", "carState"];

export async function activate(ctx: WidgetContext): Promise<void> {
  await loadFonts(ctx, ["michroma", 400]);
  const kivo = ctx.kivo;
  const ref = kivo.reference;
  const sub = kivo.telemetry.subscribe(CHANNELS);
  const unrecorded = new NotRecordedNote(ctx, sub, () => s);
  const history = kivo.history.window(["lapTime", "lapDistance"], { before: 5, after: 5 });
  const laps = kivo.history.laps(["lapTime"]);
  const live = new LiveLaps();
  const cursor = new ReplayCursor();
  const graph = new DeltaGraph(
    ctx.plot({
      timeWindow: WINDOW,
      capacity: 2 * (WINDOW + 4) * 60,
      traces: [
        { color: 0, thickness: 0 },
        { color: tilv.gained, thickness: 1.6 },
        { color: tilv.lost, thickness: 1.6 },
      ],
      bands: [
        { traceA: 1, traceB: 0, color: withAlpha(tilv.gained, 0.22) },
        { traceA: 2, traceB: 0, color: withAlpha(tilv.lost, 0.22) },
      ],
      grid: tilv.zeroLine,
      gridRows: [0.5],
      gridSeconds: false,
      paddingY: 1,
    }),
  );

  let s = 1;
  let graphBox: Box = { x: 0, y: 0, w: 0, h: 0 };
  let gainedBar: Box = { x: 0, y: 0, w: 0, h: 0 };
  let lostBar: Box = { x: 0, y: 0, w: 0, h: 0 };
  let numberBox: Box = { x: 0, y: 0, w: 0, h: 0 };
  let comparing = false;
  let fills = [0, 0];
  let delta = NaN;

  const panel = ctx.layer(ctx.width, ctx.height, (g, w, h) => {
    paintPanel(g, w, h, 22 * s, backgroundOpacity(ctx.settings));
    for (const b of [gainedBar, lostBar]) fillBox(g, b.x, b.y, b.w, b.h, 3 * s, tilv.track);
    fillBox(g, graphBox.x, graphBox.y, graphBox.w, graphBox.h, 4 * s, tilv.well);
  });
  const number = new Text(ctx.root, "tilv-text tilv-display tilv-center");
  const note = new Text(ctx.root, "tilv-text tilv-center", 11, tilv.inkMuted);

  const layout = () => {
    const w = ctx.width;
    const h = ctx.height;
    s = h / DESIGN_H;
    const x = 10 * s;
    const y = 10 * s;
    const iw = Math.max(0, w - 2 * x);
    const ih = Math.max(0, h - y - 12 * s);
    graphBox = { x, y: y + ih - 22 * s, w: iw, h: 22 * s };
    const row = Math.max(0, ih - 22 * s - 6 * s);
    const barW = Math.max(0, (iw - 112 * s - 2 * 10 * s) / 2);
    const barY = y + (row - 14 * s) / 2;
    gainedBar = { x, y: barY, w: barW, h: 14 * s };
    numberBox = { x: x + barW + 10 * s, y, w: 112 * s, h: row };
    lostBar = { x: numberBox.x + numberBox.w + 10 * s, y: barY, w: barW, h: 14 * s };
    panel.resize(w, h);
    panel.invalidate();
    setScale(ctx.root, s);
    place(number.el, numberBox);
    place(note.el, graphBox);
    show();
  };

  const recheck = () => {
    comparing = ref.timeAt(1) !== null;
    note.set(comparing ? "" : ref.lap() ? "Comparison lap can't be timed" : noComparisonText(ref));
  };

  const deltaAt = (timed: boolean, lapTime: number, distance: number) => {
    if (!timed || !Number.isFinite(lapTime)) return NaN;
    const t = ref.timeAt(distance);
    return t === null ? NaN : lapTime - t;
  };

  /** Writes the number (HTML, no frame needed) and sets the bars; true when a fill changed. */
  const show = (): boolean => {
    const before = fills;
    if (comparing) {
      const text = deltaText(delta);
      number.size(text.length > 5 ? (26 * 5) / text.length : 26);
      number.set(text, deltaColor(delta));
      fills = [delta < 0 ? Math.min(1, -delta / FULL_SCALE) : 0, delta > 0 ? Math.min(1, delta / FULL_SCALE) : 0];
    } else {
      number.size(18);
      number.set(lapTimeText(sub.get("lapTime")), tilv.ink);
      fills = [0, 0];
    }
    return before.some((f, i) => Math.round(f * 1000) !== Math.round(fills[i] * 1000));
  };

  const timedAt = (lap: RecordedLap | null) => lap !== null && lap.isTimedFromLine;

  const rebuild = (position: number) => {
    const got = history.get(position - (WINDOW + 1), position);
    if (!got) return graph.clear();
    const { times, values } = got;
    const deltas = new Float64Array(times.length);
    for (let i = 0; i < times.length; i++)
      deltas[i] = deltaAt(timedAt(laps.kept(times[i])), values.lapTime[i], values.lapDistance[i]);
    graph.replace(times, deltas);
  };

  sub.on("frame", ({ sessionTime }) => {
    const lapTime = sub.get("lapTime");
    const distance = sub.get("lapDistance");
    const newestBefore = graph.plot.newestX();
    if (kivo.timeline.replaying) {
      delta = deltaAt(timedAt(laps.at(sessionTime)), lapTime, distance);
      const move = cursor.move(sessionTime);
      if (comparing && move === "forward") graph.push(sessionTime, delta);
      else if (comparing && move === "jump") rebuild(sessionTime);
    } else {
      delta = deltaAt(live.step(lapTime, sub.get("carState")).timed, lapTime, distance);
      if (comparing) {
        const p = graph.plot;
        const newest = p.newestX();
        if (p.isEmpty || sessionTime !== newest) {
          if (!p.isEmpty && (sessionTime < newest || sessionTime > newest + WINDOW)) graph.clear();
          graph.push(sessionTime, delta);
        }
      }
    }
    if (show() || graph.plot.newestX() !== newestBefore) ctx.requestDraw();
  });
  const redrawReplay = () => {
    if (!kivo.timeline.replaying || !Number.isFinite(cursor.position) || !comparing) return;
    rebuild(cursor.position);
    ctx.requestDraw();
  };
  history.on("load", redrawReplay);
  laps.on("load", redrawReplay);
  const startOver = () => {
    graph.clear();
    live.reset();
    cursor.forget();
    delta = NaN;
    show();
    ctx.requestDraw();
  };
  sub.on("reset", startOver);
  kivo.timeline.on("change", startOver);
  kivo.session.on("change", startOver);
  ref.on("change", () => {
    recheck();
    graph.clear();
    redrawReplay();
    show();
    ctx.requestDraw();
  });
  ctx.on("resize", layout);
  ctx.on("settings", layout);
  recheck();
  layout();

  ctx.onDraw((list) => {
    if (unrecorded.draw(list)) return;
    list.layer(panel, 0, 0);
    if (!comparing) return;
    const [gained, lost] = fills;
    if (gained > 0) {
      const b = gainedBar;
      list.rect(b.x, b.y, b.w, b.h, { fill: tilv.gained, radius: 3 * s, fillX: [b.x + b.w * (1 - gained), b.x + b.w] });
    }
    if (lost > 0) {
      const b = lostBar;
      list.rect(b.x, b.y, b.w, b.h, { fill: tilv.lost, radius: 3 * s, fillX: [b.x, b.x + b.w * lost] });
    }
    list.plot(graph.plot, graphBox.x, graphBox.y, graphBox.w, graphBox.h);
  });
}

// Pedal trace: gear and speed, scrolling throttle and brake traces, pedal
// bars and a steering ring, each part switchable; with a comparison lap its
// inputs at the car's lap distance in grey beside the car's, and optionally
// its throttle and brake over the next seconds.
import type { WidgetContext } from "../../sdk/src/context";
import type { DrawList, Plot } from "../../sdk/src/draw/drawlist";
import type { ReferenceSample } from "../../sdk/src/reference";
import { ReplayCursor } from "../shared/feed";
import { loadFonts } from "../shared/text";
import {
  backgroundOpacity,
  css,
  element,
  fillBox,
  gearText,
  paintCard,
  paintPanel,
  place,
  referenceName,
  setScale,
  Text,
  tilv,
  type Box,
} from "../shared/tilv";
import { speedUnits } from "../shared/units";
import { layoutParts, partsOf, type PartBoxes, type Parts } from "./layout";
import { theme } from "./theme";
import { NotRecordedNote } from "../shared/unrecorded";

const WINDOW = 10;
const LONGEST_AHEAD = 5;
const RATE = 60;
const KEPT = 4;
const PAD = 1.5;
const CHANNELS = ["throttle", "brake", "absActive", "gear", "speed", "steeringAngle", "lapDistance"];
const HISTORY = ["throttle", "brake", "absActive", "lapDistance"];

const live = (color: number) => ({ color, thickness: theme.liveTrace });
const cmp = { color: tilv.reference, thickness: theme.referenceTrace };

/** Seconds of the comparison lap shown ahead of the car. */
export function aheadSeconds(setting: unknown, timeable: boolean): number {
  const n = Number(setting);
  return timeable && typeof setting === "string" && n > 0 ? Math.min(n, LONGEST_AHEAD) : 0;
}

export async function activate(ctx: WidgetContext): Promise<void> {
  await loadFonts(ctx, ["michroma", 400]);
  const kivo = ctx.kivo;
  const ref = kivo.reference;
  const sub = kivo.telemetry.subscribe(CHANNELS);
  const unrecorded = new NotRecordedNote(ctx, sub, () => boxes.s);
  const history = kivo.history.window(HISTORY, { before: 5, after: 5 });
  const cursor = new ReplayCursor();
  const wheel = ctx.image("assets/wheel.svg");
  const capacity = (WINDOW + KEPT) * RATE;
  const chartPlot = (traces: { color: number; thickness: number }[], rows: number[]) =>
    ctx.plot({
      timeWindow: WINDOW,
      capacity,
      traces,
      grid: tilv.grid,
      gridRows: rows,
      gridSeconds: false,
      paddingY: PAD,
    });
  const throttlePlot = chartPlot([cmp, live(tilv.throttle)], []);
  const brakePlot = chartPlot([cmp, live(tilv.brake), live(theme.abs)], []);
  const aheadPoints = LONGEST_AHEAD * RATE + 1;
  const throttleAhead = ctx.plot({
    timeWindow: 1,
    capacity: aheadPoints,
    traces: [cmp],
    gridRows: [],
    gridSeconds: false,
    paddingY: PAD,
    grid: tilv.grid,
  });
  const brakeAhead = ctx.plot({
    timeWindow: 1,
    capacity: aheadPoints,
    traces: [cmp],
    gridRows: [],
    gridSeconds: false,
    paddingY: PAD,
    grid: tilv.grid,
  });
  const aheadX = new Float64Array(aheadPoints);
  const aheadThrottle = new Float64Array(aheadPoints);
  const aheadBrake = new Float64Array(aheadPoints);

  let parts: Parts = partsOf(ctx.settings);
  let boxes: PartBoxes = layoutParts(ctx.width, ctx.height, parts);
  let lanes: [Box, Box] | null = null;
  let ahead = 0;
  let aheadAt = NaN;
  let firstTime = NaN;
  let sample: ReferenceSample | null = null;
  const shown = {
    x: NaN,
    aheadAt: NaN,
    steer: NaN,
    throttle: NaN,
    brake: NaN,
    cThrottle: NaN,
    cBrake: NaN,
    cSteer: NaN,
  };
  const tv = new Float64Array(2);
  const bv = new Float64Array(3);

  const panel = ctx.layer(ctx.width, ctx.height, (g, w, h) => {
    const s = boxes.s;
    const opacity = backgroundOpacity(ctx.settings);
    paintPanel(g, w, h, theme.panelRadius * s, opacity);
    if (boxes.card) {
      paintCard(g, boxes.card, theme.cardRadius * s, opacity);
      if (sample) {
        const c = boxes.card;
        g.fillStyle = css(theme.cardRule);
        g.fillRect(c.x + (c.w - 72 * s) / 2, c.y + c.h / 2, 72 * s, 1);
      }
    }
    for (const lane of chartBoxes()) fillBox(g, lane.x, lane.y, lane.w, lane.h, theme.laneRadius * s, tilv.well);
  });
  // The card's words: HTML over the painted card box, written as they change without a frame.
  const cardText = element("div", "tilv-card");
  ctx.root.appendChild(cardText);
  const text = (cls: string, colour: number) => new Text(cardText, `tilv-text tilv-center ${cls}`, undefined, colour);
  const gear = text("tilv-display", tilv.accent);
  const speed = text("tilv-display", tilv.ink);
  const unit = text("", tilv.inkMuted);
  const cGear = text("tilv-display", tilv.reference);
  const cSpeed = text("tilv-display", tilv.reference);
  const cName = text("", tilv.inkFaint);

  const chartBoxes = (): Box[] => {
    const t = boxes.traces;
    if (!t) return [];
    return lanes ?? [t];
  };

  /** Places the card's words in the card box: one row, or two with a comparison lap. */
  const placeCard = () => {
    const c = boxes.card;
    cardText.hidden = !c;
    if (!c) return;
    const s = boxes.s;
    setScale(ctx.root, s);
    place(cardText, c);
    cGear.el.hidden = cSpeed.el.hidden = cName.el.hidden = !sample;
    if (!sample) {
      place(gear.el, { x: 0, y: 12 * s, w: c.w, h: 62 * s });
      place(speed.el, { x: 0, y: 78 * s, w: c.w, h: 20 * s });
      place(unit.el, { x: 0, y: 98 * s, w: c.w, h: 14 * s });
      gear.size(50);
      speed.size(16);
      unit.size(11);
      return;
    }
    const half = c.h / 2;
    const row = (y: number, g: Text, sp: Text, u: Text) => {
      place(g.el, { x: 6 * s, y: y + (half - 40 * s) / 2, w: 38 * s, h: 40 * s });
      place(sp.el, { x: 46 * s, y: y + half / 2 - 16 * s, w: 44 * s, h: 18 * s });
      place(u.el, { x: 46 * s, y: y + half / 2 + 2 * s, w: 44 * s, h: 13 * s });
      g.size(32);
      sp.size(13);
      u.size(10);
    };
    row(0, gear, speed, unit);
    row(half, cGear, cSpeed, cName);
  };

  const recomputeAhead = () => {
    ahead = parts.traces ? aheadSeconds(ctx.settings.lookAhead, ref.timeAt(1) !== null) : 0;
    throttlePlot.setTimeWindow(WINDOW - ahead);
    brakePlot.setTimeWindow(WINDOW - ahead);
    if (ahead > 0) {
      throttleAhead.setTimeWindow(ahead);
      brakeAhead.setTimeWindow(ahead);
    }
    aheadAt = NaN;
  };

  const layout = () => {
    parts = partsOf(ctx.settings);
    boxes = layoutParts(ctx.width, ctx.height, parts);
    const t = boxes.traces;
    if (t && parts.separate) {
      const lh = (t.h - theme.laneGap * boxes.s) / 2;
      lanes = [
        { x: t.x, y: t.y, w: t.w, h: lh },
        { x: t.x, y: t.y + lh + theme.laneGap * boxes.s, w: t.w, h: lh },
      ];
      throttlePlot.setGrid([0.5], false);
      brakePlot.setGrid([0.5], false);
    } else {
      lanes = null;
      throttlePlot.setGrid([0.25, 0.5, 0.75], false);
      brakePlot.setGrid([], false);
    }
    panel.resize(ctx.width, ctx.height);
    panel.invalidate();
    placeCard();
    recomputeAhead();
  };

  const buildAhead = (distance: number) => {
    const n = Math.round(ahead * RATE) + 1;
    const start = ref.timeAt(distance);
    const lapTime = ref.timeAt(1);
    const loop = kivo.track.layout()?.pointToPoint !== true;
    for (let i = 0; i < n; i++) {
      const t = (i / (n - 1)) * ahead;
      let time = start === null ? NaN : start + t;
      if (lapTime !== null && time > lapTime) time = loop ? time - lapTime : NaN;
      const d = Number.isFinite(time) ? ref.distanceAt(time) : null;
      const at = d === null ? null : ref.sample(d);
      aheadX[i] = t;
      aheadThrottle[i] = at ? at.throttle : NaN;
      aheadBrake[i] = at ? at.brake : NaN;
    }
    throttleAhead.replace(aheadX.subarray(0, n), [aheadThrottle.subarray(0, n)]);
    brakeAhead.replace(aheadX.subarray(0, n), [aheadBrake.subarray(0, n)]);
  };

  const values = (throttle: number, brake: number, abs: number, at: ReferenceSample | null) => {
    tv[0] = at ? at.throttle : NaN;
    tv[1] = throttle;
    bv[0] = at ? at.brake : NaN;
    bv[1] = brake;
    bv[2] = abs > 0 ? brake : NaN;
  };

  const clearPlots = () => {
    throttlePlot.clear();
    brakePlot.clear();
    firstTime = NaN;
  };

  const rebuild = (position: number) => {
    const got = history.get(position - (WINDOW + 1), position);
    if (!got) {
      throttlePlot.clear();
      brakePlot.clear();
      return;
    }
    const n = got.times.length;
    const cols = [0, 1, 2, 3, 4].map(() => new Float32Array(n));
    for (let i = 0; i < n; i++) {
      values(
        got.values.throttle[i],
        got.values.brake[i],
        got.values.absActive[i],
        ref.sample(got.values.lapDistance[i]),
      );
      cols[0][i] = tv[0];
      cols[1][i] = tv[1];
      cols[2][i] = bv[0];
      cols[3][i] = bv[1];
      cols[4][i] = bv[2];
    }
    throttlePlot.replace(got.times, [cols[0], cols[1]]);
    brakePlot.replace(got.times, [cols[2], cols[3], cols[4]]);
  };

  const showCard = () => {
    const units = speedUnits(ctx);
    const v = sub.get("speed");
    gear.set(gearText(sub.get("gear")));
    speed.set(Number.isFinite(v) ? String(Math.round(v * units.factor)) : "-");
    unit.set(units.label);
    if (sample) {
      cGear.set(gearText(sample.gear));
      cSpeed.set(Number.isFinite(sample.speed) ? String(Math.round(sample.speed * units.factor)) : "-");
      cName.set(referenceName(ref.current()));
    }
  };

  const differs = (a: number, b: number) =>
    Math.round(a * 1000) !== Math.round(b * 1000) && !(Number.isNaN(a) && Number.isNaN(b));

  sub.on("frame", ({ sessionTime }) => {
    const replaying = kivo.timeline.replaying;
    const or0 = (v: number) => (replaying || Number.isFinite(v) ? v : 0);
    const throttle = or0(sub.get("throttle"));
    const brake = or0(sub.get("brake"));
    const distance = sub.get("lapDistance");
    const hadSample = sample !== null;
    sample = ref.sample(distance);
    if (hadSample !== (sample !== null)) {
      placeCard();
      panel.invalidate();
    }
    values(throttle, brake, sub.get("absActive"), sample);
    if (replaying) {
      const move = cursor.move(sessionTime);
      if (move === "forward") {
        throttlePlot.push(sessionTime, tv);
        brakePlot.push(sessionTime, bv);
      } else if (move === "jump") rebuild(sessionTime);
    } else {
      if (!Number.isFinite(firstTime)) firstTime = sessionTime;
      let x = sessionTime - firstTime;
      const newest = throttlePlot.newestX();
      if (!throttlePlot.isEmpty && (x < newest || x > newest + WINDOW)) {
        clearPlots();
        firstTime = sessionTime;
        x = 0;
      }
      if (throttlePlot.isEmpty || x !== newest) {
        throttlePlot.push(x, tv);
        brakePlot.push(x, bv);
      }
    }
    if (ahead > 0 && distance !== aheadAt && Number.isFinite(distance)) {
      aheadAt = distance;
      buildAhead(distance);
    }
    showCard();
    const steer = or0(sub.get("steeringAngle"));
    const x = throttlePlot.newestX();
    const changed =
      x !== shown.x ||
      aheadAt !== shown.aheadAt ||
      differs(steer, shown.steer) ||
      differs(throttle, shown.throttle) ||
      differs(brake, shown.brake) ||
      differs(sample?.throttle ?? NaN, shown.cThrottle) ||
      differs(sample?.brake ?? NaN, shown.cBrake) ||
      differs(sample?.steering ?? NaN, shown.cSteer);
    if (!changed) return;
    Object.assign(shown, {
      x,
      aheadAt,
      steer,
      throttle,
      brake,
      cThrottle: sample?.throttle ?? NaN,
      cBrake: sample?.brake ?? NaN,
      cSteer: sample?.steering ?? NaN,
    });
    ctx.requestDraw();
  });
  history.on("load", () => {
    if (!kivo.timeline.replaying || !Number.isFinite(cursor.position)) return;
    rebuild(cursor.position);
    ctx.requestDraw();
  });
  sub.on("reset", () => {
    clearPlots();
    ctx.requestDraw();
  });
  kivo.session.on("change", () => {
    clearPlots();
    ctx.requestDraw();
  });
  kivo.timeline.on("change", () => {
    clearPlots();
    cursor.forget();
    ctx.requestDraw();
  });
  ref.on("change", () => {
    recomputeAhead();
    if (kivo.timeline.replaying && Number.isFinite(cursor.position)) rebuild(cursor.position);
    ctx.requestDraw();
  });
  kivo.track.on("change", () => {
    aheadAt = NaN;
  });
  ctx.on("resize", layout);
  ctx.on("settings", layout);
  layout();

  const drawChart = (list: DrawList, box: Box, behind: Plot, front: Plot | null) => {
    const split = ahead > 0 ? Math.round(box.w * (1 - ahead / WINDOW)) : box.w;
    list.plot(behind, box.x, box.y, split, box.h);
    if (ahead > 0) {
      if (front) list.plot(front, box.x + split, box.y, box.w - split, box.h);
      list.rect(box.x + split, box.y, 1, box.h, { fill: theme.nowLine });
    }
  };

  const drawBar = (
    list: DrawList,
    x: number,
    y: number,
    w: number,
    h: number,
    value: number,
    cmpValue: number,
    color: number,
  ) => {
    const s = boxes.s;
    list.rect(x, y, w, h, { fill: tilv.track, radius: Math.min(theme.barRadius * s, w / 2) });
    if (!sample) {
      list.rect(x, y, w, h, { fill: color, radius: Math.min(theme.barRadius * s, w / 2), fillLevel: value });
      return;
    }
    const half = (w - theme.splitGap * s) / 2;
    list.rect(x, y, half, h, { fill: color, radius: Math.min(theme.barRadius * s, half / 2), fillLevel: value });
    list.rect(x + w - half, y, half, h, {
      fill: tilv.reference,
      radius: Math.min(theme.barRadius * s, half / 2),
      fillLevel: cmpValue,
    });
  };

  ctx.onDraw((list) => {
    if (unrecorded.draw(list)) return;
    const s = boxes.s;
    list.layer(panel, 0, 0);
    if (boxes.traces) {
      if (lanes) {
        drawChart(list, lanes[0], throttlePlot, throttleAhead);
        drawChart(list, lanes[1], brakePlot, brakeAhead);
      } else {
        drawChart(list, boxes.traces, throttlePlot, throttleAhead);
        drawChart(list, boxes.traces, brakePlot, brakeAhead);
      }
    }
    const b = boxes.bars;
    if (b) {
      const bw = theme.barWidth * s;
      if (lanes) {
        drawBar(list, b.x, lanes[0].y, bw, lanes[0].h, shown.throttle, shown.cThrottle, tilv.throttle);
        drawBar(list, b.x, lanes[1].y, bw, lanes[1].h, shown.brake, shown.cBrake, tilv.brake);
      } else {
        drawBar(list, b.x, b.y, bw, b.h, shown.brake, shown.cBrake, tilv.brake);
        drawBar(list, b.x + bw + theme.barGap * s, b.y, bw, b.h, shown.throttle, shown.cThrottle, tilv.throttle);
      }
    }
    const st = boxes.steering;
    if (st) {
      const k = st.h / theme.ringBox;
      const cx = st.x + st.w / 2;
      const cy = st.y + st.h / 2;
      const sweep = (a: number) => Math.min(6.2, Math.max(-6.2, -(Number.isFinite(a) ? a : 0)));
      list.arc(cx, cy, theme.ringRadius * k, { color: tilv.track, thickness: theme.ringThickness * k });
      if (!sample) {
        list.arc(cx, cy, theme.ringRadius * k, {
          color: theme.steering,
          thickness: theme.ringThickness * k,
          start: 0,
          sweep: sweep(shown.steer),
        });
      } else {
        list.arc(cx, cy, theme.splitLive * k, {
          color: theme.steering,
          thickness: theme.splitThickness * k,
          start: 0,
          sweep: sweep(shown.steer),
        });
        list.arc(cx, cy, theme.splitReference * k, {
          color: tilv.reference,
          thickness: theme.splitThickness * k,
          start: 0,
          sweep: sweep(shown.cSteer),
        });
      }
      list.rect(cx - k, cy - (theme.ringRadius + 5) * k, 2 * k, 10 * k, { fill: theme.index });
      const ww = theme.wheelWidth * theme.ringBox * k;
      const wh = ww * theme.wheelAspect;
      list.image(wheel, cx - ww / 2, cy - wh / 2, ww, wh, {
        rotate: -(Number.isFinite(shown.steer) ? shown.steer : 0),
      });
    }
  });
}

// RPM and shift: the engine speed as a 270° dial lit like the car's shift
// lights, with the gear in the middle and the rpm under it.
import type { WidgetContext } from "../../sdk/src/context";
import type { DrawList } from "../../sdk/src/draw/drawlist";
import { backgroundOpacity, gearText, paintPanel, tilv } from "../shared/tilv";
import { Label, loadFonts, Readout } from "../shared/text";
import {
  arcColor,
  dialRange,
  ENGINE_CONSTANTS,
  engineFrom,
  lightsUsable,
  NO_ENGINE,
  rpmText,
  type Engine,
} from "./engine";
import { NotRecordedNote } from "../shared/unrecorded";

const DESIGN = 180;
const START = -0.75 * Math.PI;
const SWEEP = 1.5 * Math.PI;

export async function activate(ctx: WidgetContext): Promise<void> {
  await loadFonts(ctx, ["michroma", 400]);
  const kivo = ctx.kivo;
  const sub = kivo.telemetry.subscribe(["rpm", "gear", "pitLimiter"]);
  const unrecorded = new NotRecordedNote(ctx, sub, () => s);
  let engine: Engine = NO_ENGINE;
  let highest = -Infinity;
  let asked = 0;
  let shown = { fill: -1, color: -1, mark: -2 };

  const askConstants = () => {
    const mine = ++asked;
    engine = NO_ENGINE;
    highest = -Infinity;
    kivo.constants.get(ENGINE_CONSTANTS).then(
      (values) => {
        if (mine !== asked) return;
        engine = engineFrom(values);
        ctx.requestDraw();
      },
      () => undefined,
    );
  };
  askConstants();
  kivo.session.on("change", askConstants);
  kivo.timeline.on("change", askConstants);

  let s = 1;
  let ox = 0;
  let oy = 0;
  const panel = ctx.layer(ctx.width, ctx.height, (g, w, h) =>
    paintPanel(g, w, h, 22 * s, backgroundOpacity(ctx.settings)),
  );
  const gear = new Label(ctx, { size: 46, color: tilv.accent, display: true, align: "center" });
  const rpm = new Readout(ctx, { size: 12, color: tilv.ink, display: true, align: "center" });
  const unit = new Label(ctx, { size: 10, color: tilv.inkMuted, align: "center" });

  const layout = () => {
    const w = ctx.width;
    const h = ctx.height;
    s = Math.min(w, h) / DESIGN;
    ox = (w - DESIGN * s) / 2;
    oy = (h - DESIGN * s) / 2;
    panel.resize(w, h);
    panel.invalidate();
    gear.restyle({ size: 46 * s });
    rpm.restyle({ size: 12 * s });
    unit.restyle({ size: 10 * s });
    gear.place({ x: ox + 64 * s, y: oy + 60 * s, w: 52 * s, h: 56 * s });
    rpm.place({ x: ox + 58 * s, y: oy + 134 * s, w: 64 * s, h: 16 * s });
    unit.place({ x: ox + 58 * s, y: oy + 150 * s, w: 64 * s, h: 14 * s });
  };
  layout();
  ctx.on("resize", layout);
  ctx.on("settings", layout);

  const state = () => {
    const r = sub.get("rpm");
    if (Number.isFinite(r) && r > highest) highest = r;
    const [lo, hi] = dialRange(engine, highest);
    const fill = Number.isFinite(r) ? Math.min(1, Math.max(0, (r - lo) / (hi - lo))) : 0;
    const color = arcColor(engine, r, sub.get("pitLimiter") > 0, performance.now() / 1000);
    const mark = lightsUsable(engine) ? Math.min(1, Math.max(0, (engine.shift! - lo) / (hi - lo))) : -1;
    return { fill, color, mark };
  };

  sub.on("frame", () => {
    const now = state();
    const pit = sub.get("pitLimiter") > 0;
    let texts = gear.set(gearText(sub.get("gear")));
    texts = rpm.set(pit ? "PIT" : rpmText(sub.get("rpm"))) || texts;
    texts = unit.set(pit ? "limiter" : "rpm") || texts;
    if (
      !texts &&
      Math.round(now.fill * 1000) === Math.round(shown.fill * 1000) &&
      now.color === shown.color &&
      now.mark === shown.mark
    )
      return;
    shown = now;
    ctx.requestDraw();
  });

  ctx.onDraw((list: DrawList) => {
    if (unrecorded.draw(list)) return;
    list.layer(panel, 0, 0);
    const k = (158 / 160) * s;
    const cx = ox + 10 * s + 80 * k;
    const cy = oy + 10 * s + 80 * k;
    list.arc(cx, cy, 66 * k, { color: tilv.track, thickness: 10 * k, start: START, sweep: SWEEP });
    if (shown.fill > 0)
      list.arc(cx, cy, 66 * k, { color: shown.color, thickness: 10 * k, start: START, sweep: SWEEP * shown.fill });
    if (shown.mark >= 0) {
      const half = 1 / 67;
      list.arc(cx, cy, 67 * k, {
        color: tilv.ink,
        thickness: 18 * k,
        start: START + SWEEP * shown.mark - half,
        sweep: 2 * half,
      });
    }
    gear.draw(list);
    rpm.draw(list);
    unit.draw(list);
  });
}

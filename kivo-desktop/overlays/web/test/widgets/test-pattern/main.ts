// A small widget that draws one of every primitive from live telemetry: a
// check of the stage, its renderer and the page library.
import type { WidgetContext } from "../../../sdk/src/index";
import { cssColor } from "../../../sdk/src/draw/color";

// What the stage did to this widget, for the stage's own browser tests.
interface Record_ {
  loads: number;
  activations: string[];
  events: [string, string][];
  draws: Record<string, number>;
}
const record = ((globalThis as Record<string, unknown>).kivoTestPattern ??= {
  loads: 0,
  activations: [],
  events: [],
  draws: {},
}) as Record_;
record.loads++;

export function activate(ctx: WidgetContext): void {
  record.activations.push(ctx.instance);
  if (ctx.settings.fail === "activate") throw new Error("test failure while starting");
  for (const ev of ["resize", "editmode", "settings"] as const)
    ctx.on(ev, () => record.events.push([ctx.instance, ev]));
  const sub = ctx.kivo.telemetry.subscribe(["throttle", "brake", "speed", "gear", "steeringAngle"]);
  const plot = ctx.plot({
    timeWindow: 8,
    capacity: 8 * 60,
    traces: [
      { color: 0x3ddc84ff, thickness: 2 },
      { color: 0xff5a5aff, thickness: 2 },
    ],
  });
  const arrow = ctx.image("assets/arrow.svg");
  let speedText = "";
  const panel = ctx.layer(ctx.width, ctx.height, (g, w, h) => {
    g.fillStyle = cssColor(0x101418ff, 0.85);
    g.beginPath();
    g.roundRect(0, 0, w, h, 8);
    g.fill();
    g.fillStyle = cssColor(0xffffffff, 0.7);
    g.font = "12px sans-serif";
    g.fillText(ctx.instance, 10, 18);
  });
  const label = ctx.layer(130, 28, (g) => {
    g.fillStyle = "#ffffff";
    g.font = "bold 20px sans-serif";
    g.fillText(speedText, 4, 21);
  });

  const button = document.createElement("button");
  button.textContent = "Bigger";
  button.dataset.interactive = "";
  button.style.cssText = "position:absolute;right:8px;top:6px;font:11px sans-serif";
  button.onclick = () => ctx.requestSize(ctx.width + 40, ctx.height);
  ctx.root.appendChild(button);

  sub.on("frame", ({ sessionTime }) => {
    const step = sessionTime - plot.newestX();
    if (!plot.isEmpty && (step <= 0 || step > 1)) plot.clear();
    plot.push(sessionTime, [sub.get("throttle"), sub.get("brake")]);
    const text = Number.isFinite(sub.get("speed")) ? `${Math.round(sub.get("speed") * 3.6)} km/h` : "—";
    if (text !== speedText) {
      speedText = text;
      label.invalidate();
    }
    ctx.requestDraw();
  });
  sub.on("reset", () => plot.clear());
  ctx.on("resize", ({ width, height }) => panel.resize(width, height));

  ctx.onDraw((list) => {
    record.draws[ctx.instance] = (record.draws[ctx.instance] ?? 0) + 1;
    if (ctx.settings.fail === "draw") throw new Error("test failure while drawing");
    const w = ctx.width;
    const h = ctx.height;
    const alpha = Number(ctx.settings.opacity ?? 1);
    list.layer(panel, 0, 0);
    const throttle = sub.get("throttle");
    const brake = sub.get("brake");
    list.rect(10, 28, 16, h - 40, { fill: 0x3ddc84ff, border: 0xffffffaa, radius: 3, fillLevel: throttle });
    list.rect(32, 28, 16, h - 40, { fill: 0xff5a5aff, border: 0xffffffaa, radius: 3, fillLevel: brake });
    const cx = w - 50;
    const cy = h / 2 + 10;
    list.arc(cx, cy, 30, { color: 0x444c56ff, thickness: 6, start: -0.75 * Math.PI, sweep: 1.5 * Math.PI });
    const speed = sub.get("speed");
    if (Number.isFinite(speed)) {
      list.arc(cx, cy, 30, {
        color: 0x4ea3ffff,
        thickness: 6,
        start: -0.75 * Math.PI,
        sweep: 1.5 * Math.PI * Math.min(1, speed / 85),
      });
    }
    list.circle(cx, cy, 6, { fill: 0xffffffff });
    list.image(arrow, cx - 14, cy - 56, 28, 28, { rotate: -(sub.get("steeringAngle") || 0) / 2 });
    list.layer(label, 60, h - 38);
    if (ctx.settings.showPlot !== false) list.plot(plot, 60, 28, w - 150, h - 72);
    list.rect(0, 0, w, h, { border: 0xffffffff & (0xffffff00 | Math.round(alpha * 64)), radius: 8, borderWidth: 1 });
  });
}

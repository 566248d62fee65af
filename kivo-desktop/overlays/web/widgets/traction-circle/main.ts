// Traction circle: the g-force on the car as a dot in a circle with a fading
// two-second trail, and a card with the combined, lateral and longitudinal g.
import type { WidgetContext } from "../../sdk/src/context";
import { backgroundOpacity, css, paintCard, paintPanel, tilv, type Box } from "../shared/tilv";
import { drawText, Label, loadFonts, Readout } from "../shared/text";
import { BAND_OPACITY, G, KEPT_SECONDS, Trail, TRAIL_SECONDS } from "./trail";
import { NotRecordedNote } from "../shared/unrecorded";

const DESIGN_H = 170;
const CHANNELS = ["latAccel", "longAccel", "throttle", "brake"];

export async function activate(ctx: WidgetContext): Promise<void> {
  await loadFonts(ctx, ["michroma", 400]);
  const kivo = ctx.kivo;
  const sub = kivo.telemetry.subscribe(CHANNELS);
  // A paused sim's waiting shows in the card, with the trail cleared.
  const unrecorded = new NotRecordedNote(ctx, sub, () => s, false);
  const history = kivo.history.window(CHANNELS, { before: 5, after: 5 });
  const trail = new Trail();
  let state: "waiting" | "none" | "data" = "waiting";
  let lastPosition = NaN;

  let s = 1;
  let box: Box = { x: 0, y: 0, w: 0, h: 0 };
  let card: Box = { x: 0, y: 0, w: 0, h: 0 };
  const k = () => box.w / 150;

  const panel = ctx.layer(ctx.width, ctx.height, (g, w, h) => {
    const opacity = backgroundOpacity(ctx.settings);
    paintPanel(g, w, h, 22 * s, opacity);
    const u = k();
    const cx = box.x + box.w / 2;
    const cy = box.y + box.h / 2;
    g.beginPath();
    g.arc(cx, cy, 66 * u, 0, 2 * Math.PI);
    g.fillStyle = css(tilv.well);
    g.fill();
    g.strokeStyle = css(tilv.grid);
    g.lineWidth = 1;
    g.stroke();
    for (const r of [22, 44]) {
      g.beginPath();
      g.arc(cx, cy, r * u, 0, 2 * Math.PI);
      g.stroke();
    }
    g.beginPath();
    g.moveTo(cx - 66 * u, cy);
    g.lineTo(cx + 66 * u, cy);
    g.moveTo(cx, cy - 66 * u);
    g.lineTo(cx, cy + 66 * u);
    g.stroke();
    g.beginPath();
    g.moveTo(cx, box.y + 3 * u);
    g.lineTo(cx, box.y + 10 * u);
    g.strokeStyle = css(tilv.ink);
    g.lineWidth = 2 * u;
    g.stroke();
    ["1G", "2G", "3G"].forEach((text, i) => {
      const top = cy - 22 * (i + 1) * u;
      drawText(
        g,
        text,
        { x: box.x + 78 * u, y: top - 9 * u, w: 20 * u, h: 8 * u },
        { size: 8 * u, color: tilv.inkFaint },
      );
    });
    paintCard(g, card, 12 * s, opacity);
  });

  // Painted again with every sample: only the box round the trail's points, so that a short trail uploads little.
  let trailBox: Box = { x: 0, y: 0, w: 1, h: 1 };
  const trailLayer = ctx.layer(1, 1, (g) => {
    const u = k();
    const c = box.w / 2;
    g.translate(-trailBox.x, -trailBox.y);
    g.beginPath();
    g.rect(0, 0, box.w, box.h);
    g.clip();
    g.lineWidth = 2.4 * u;
    g.lineJoin = "round";
    g.lineCap = "round";
    trail.runs((from, to, band, color) => {
      g.beginPath();
      for (let i = from; i <= to; i++) {
        const [lat, long] = trail.point(i);
        const x = c + lat * 22 * u;
        const y = c + long * 22 * u;
        if (i === from) g.moveTo(x, y);
        else g.lineTo(x, y);
      }
      g.strokeStyle = css(color, BAND_OPACITY[band]);
      g.stroke();
    });
  });

  const fitTrail = () => {
    const u = k();
    const c = box.w / 2;
    let x0 = Infinity;
    let y0 = Infinity;
    let x1 = -Infinity;
    let y1 = -Infinity;
    for (let i = 0; i < trail.count; i++) {
      const [lat, long] = trail.point(i);
      x0 = Math.min(x0, c + lat * 22 * u);
      x1 = Math.max(x1, c + lat * 22 * u);
      y0 = Math.min(y0, c + long * 22 * u);
      y1 = Math.max(y1, c + long * 22 * u);
    }
    const pad = 2.4 * u;
    const x = Math.max(0, Math.floor(x0 - pad));
    const y = Math.max(0, Math.floor(y0 - pad));
    trailBox =
      x0 > x1
        ? { x: 0, y: 0, w: 1, h: 1 }
        : {
            x,
            y,
            w: Math.max(1, Math.min(box.w, Math.ceil(x1 + pad)) - x),
            h: Math.max(1, Math.min(box.h, Math.ceil(y1 + pad)) - y),
          };
    trailLayer.resize(trailBox.w, trailBox.h);
    trailLayer.invalidate();
  };

  const total = new Readout(ctx, { size: 22, color: tilv.ink, display: true, align: "right" });
  const totalUnit = new Label(ctx, { size: 12, color: tilv.inkMuted });
  const latLabel = new Label(ctx, { size: 11, color: tilv.inkMuted });
  const longLabel = new Label(ctx, { size: 11, color: tilv.inkMuted });
  const latValue = new Readout(ctx, { size: 12, color: tilv.ink, display: true, align: "right" });
  const longValue = new Readout(ctx, { size: 12, color: tilv.ink, display: true, align: "right" });
  const note = new Label(ctx, { size: 13, color: tilv.inkMuted, align: "center" });
  latLabel.set("Lat");
  longLabel.set("Long");
  totalUnit.set("G");

  const layout = () => {
    const w = ctx.width;
    const h = ctx.height;
    s = h / DESIGN_H;
    const side = Math.max(0, h - 22 * s);
    box = { x: 10 * s, y: 10 * s, w: side, h: side };
    const cx = box.x + side + 12 * s;
    card = { x: cx, y: 10 * s, w: Math.max(0, w - 10 * s - cx), h: side };
    panel.resize(w, h);
    panel.invalidate();
    fitTrail();
    const px = card.x + 12 * s;
    const pw = Math.max(0, card.w - 24 * s);
    const top = card.y + card.h / 2 - 36 * s;
    total.restyle({ size: 22 * s });
    totalUnit.restyle({ size: 12 * s });
    total.place({ x: px, y: top, w: 78 * s, h: 32 * s });
    totalUnit.place({ x: px + 82 * s, y: top + 6 * s, w: 16 * s, h: 24 * s });
    [
      [latLabel, latValue],
      [longLabel, longValue],
    ].forEach(([label, value], i) => {
      const y = top + 40 * s + i * 18 * s;
      label.restyle({ size: 11 * s });
      value.restyle({ size: 12 * s });
      label.place({ x: px, y, w: 34 * s, h: 16 * s });
      value.place({ x: px + 38 * s, y, w: 42 * s, h: 16 * s });
    });
    note.restyle({ size: 13 * s });
    note.place({ x: px, y: card.y, w: pw, h: card.h });
    showCard();
  };

  /** True when a text changed. */
  const showCard = (): boolean => {
    const latest = trail.latest();
    let changed = note.set(state === "waiting" ? "Waiting for sim" : state === "none" ? "No G-force data" : "");
    if (state !== "data" || !latest) {
      for (const l of [total, latValue, longValue]) changed = l.set("") || changed;
      return changed;
    }
    changed = total.set(Math.hypot(latest.lat, latest.long).toFixed(2)) || changed;
    changed = latValue.set(Math.abs(latest.lat).toFixed(2)) || changed;
    return longValue.set(Math.abs(latest.long).toFixed(2)) || changed;
  };

  const startOver = () => {
    trail.clear();
    state = "waiting";
    lastPosition = NaN;
    showCard();
    fitTrail();
    ctx.requestDraw();
  };

  const rebuild = (position: number) => {
    trail.clear();
    const got = history.get(position - KEPT_SECONDS, position);
    if (!got) return;
    const { times, values } = got;
    for (let i = 0; i < times.length; i++) {
      const lat = values.latAccel[i];
      const long = values.longAccel[i];
      if (Number.isFinite(lat) && Number.isFinite(long))
        trail.add(times[i], lat / G, long / G, values.throttle[i], values.brake[i]);
    }
  };

  sub.on("frame", ({ sessionTime }) => {
    const lat = sub.get("latAccel");
    const long = sub.get("longAccel");
    const before = trail.count === 0 ? NaN : trail.newest;
    const hadPosition = lastPosition;
    if (!Number.isFinite(lat) || !Number.isFinite(long)) {
      trail.clear();
      state = "none";
    } else {
      state = "data";
      const sample = () => trail.add(sessionTime, lat / G, long / G, sub.get("throttle"), sub.get("brake"));
      if (kivo.timeline.replaying) {
        const step = sessionTime - lastPosition;
        if (step > 0 && step <= 1) sample();
        else if (step !== 0) rebuild(sessionTime);
        lastPosition = sessionTime;
      } else if (sessionTime !== trail.newest) {
        const newest = trail.newest;
        if (sessionTime < newest || sessionTime > newest + TRAIL_SECONDS) trail.clear();
        sample();
      }
    }
    const texts = showCard();
    const moved = !Object.is(trail.count === 0 ? NaN : trail.newest, before) || !Object.is(lastPosition, hadPosition);
    if (!moved && !texts) return;
    if (moved) fitTrail();
    ctx.requestDraw();
  });
  history.on("load", () => {
    if (!kivo.timeline.replaying || !Number.isFinite(lastPosition)) return;
    rebuild(lastPosition);
    fitTrail();
    ctx.requestDraw();
  });
  sub.on("reset", startOver);
  kivo.timeline.on("change", startOver);
  kivo.timeline.on("simPaused", (paused) => paused && startOver());
  kivo.session.on("change", startOver);
  ctx.on("resize", layout);
  ctx.on("settings", layout);
  layout();

  ctx.onDraw((list) => {
    if (unrecorded.draw(list)) return;
    list.layer(panel, 0, 0);
    list.layer(trailLayer, box.x + trailBox.x, box.y + trailBox.y);
    const latest = trail.latest();
    if (latest) {
      const u = k();
      const c = box.w / 2;
      list.circle(box.x + c + latest.lat * 22 * u, box.y + c + latest.long * 22 * u, 5 * u, { fill: tilv.ink });
    }
    for (const l of [total, totalUnit, latLabel, longLabel, latValue, longValue, note]) {
      if ((l === totalUnit || l === latLabel || l === longLabel) && state !== "data") continue;
      l.draw(list);
    }
  });
}

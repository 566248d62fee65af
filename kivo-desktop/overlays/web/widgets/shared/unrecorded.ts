// A replay of a part of the session that wasn't recorded: the data server
// sends a frame without a single value, and no more while the replay stays
// there. A widget then shows this note on its bare panel instead of its
// drawing and its words, so nothing of a lap it showed before stays on screen.
// The same note waits for a live sim that stopped ticking, so that its last
// values are not taken for live ones.
import type { WidgetContext } from "../../sdk/src/context";
import type { DrawList } from "../../sdk/src/draw/drawlist";
import type { Subscription } from "../../sdk/src/telemetry";
import { fontOf } from "./text";
import { addStyle, backgroundOpacity, element, paintPanel, place, setScale, Text, tilv } from "./tilv";

export const NOT_RECORDED_TITLE = "No data here";
export const NOT_RECORDED_REASON = "This part of the session wasn't recorded";
export const WAITING_FOR_SIM = "Waiting for sim";

const RULES = `
.tilv-not-recorded > :not(.tilv-not-recorded-note) { visibility: hidden; }
.tilv-not-recorded-note { inset: 0; }
.tilv-not-recorded-note[hidden] { display: none; }
`;
const TITLE = 13;
const REASON = 10;

/** True in a replay whose latest frame has no value at all (none yet included). */
export function notRecorded(replaying: boolean, sub: Subscription): boolean {
  return replaying && sub.channels.every((name) => !sub.available(name));
}

let measuring: CanvasRenderingContext2D | null = null;

/** The largest size up to `size` at which the text fits the width. */
function fitted(text: string, size: number, width: number, weight: number): number {
  measuring ??= document.createElement("canvas").getContext("2d")!;
  measuring.font = fontOf({ size, weight, color: 0 });
  const w = measuring.measureText(text).width;
  return w > width ? (size * width) / w : size;
}

type Kind = "" | "unrecorded" | "waiting";

export class NotRecordedNote {
  shown = false;
  private kind: Kind = "";
  private readonly box: HTMLElement;
  private readonly title: Text;
  private readonly reason: Text;
  private readonly panel;
  private placed = "";

  /**
   * `scale`: the widget's size over its design size, as it lays itself out.
   * `waits`: false for a widget that shows a paused sim's waiting in its own words.
   */
  constructor(
    private readonly ctx: WidgetContext,
    private readonly sub: Subscription,
    private readonly scale: () => number,
    private readonly waits = true,
  ) {
    addStyle("tilv-not-recorded", RULES);
    this.box = element("div", "tilv-card tilv-not-recorded-note");
    this.box.hidden = true;
    ctx.root.appendChild(this.box);
    this.title = new Text(this.box, "tilv-text tilv-center", TITLE, tilv.ink);
    this.title.el.style.fontWeight = "600";
    this.reason = new Text(this.box, "tilv-text tilv-center", REASON, tilv.inkMuted);
    this.panel = ctx.layer(ctx.width, ctx.height, (g, w, h) =>
      paintPanel(g, w, h, 22 * this.scale(), backgroundOpacity(ctx.settings)),
    );
    const check = () => this.check();
    sub.on("frame", check);
    sub.on("reset", check);
    ctx.kivo.timeline.on("change", check);
    ctx.kivo.timeline.on("simPaused", check);
    ctx.on("settings", () => this.panel.invalidate());
    this.check();
  }

  /** Draws the note in place of the widget's drawing while it shows; false when the widget draws itself. */
  draw(list: DrawList): boolean {
    if (!this.shown) return false;
    this.layout();
    list.layer(this.panel, 0, 0);
    return true;
  }

  private check(): void {
    const timeline = this.ctx.kivo.timeline;
    const kind: Kind = notRecorded(timeline.replaying, this.sub)
      ? "unrecorded"
      : this.waits && timeline.simPaused && !timeline.replaying
        ? "waiting"
        : "";
    if (kind === this.kind) return;
    this.kind = kind;
    this.shown = kind !== "";
    this.title.set(kind === "waiting" ? WAITING_FOR_SIM : NOT_RECORDED_TITLE);
    this.reason.set(kind === "waiting" ? "" : NOT_RECORDED_REASON);
    this.placed = "";
    this.box.hidden = !this.shown;
    this.ctx.root.classList.toggle("tilv-not-recorded", this.shown);
    this.ctx.requestDraw();
  }

  private layout(): void {
    const { width: w, height: h } = this.ctx;
    // The words sized by the room they have, not by the widget's design: a big
    // panel holds them big, and each line is shrunk further to its width.
    const s = Math.max(0.6, Math.min(w / 220, h / 70, 1.6));
    const key = `${w}x${h}@${this.scale()}`;
    if (key === this.placed) return;
    this.placed = key;
    this.panel.resize(w, h);
    this.panel.invalidate();
    setScale(this.box, 1);
    const inner = Math.max(1, w - 24 * s);
    const waiting = this.kind === "waiting";
    const title = fitted(waiting ? WAITING_FOR_SIM : NOT_RECORDED_TITLE, TITLE * s, inner, 600);
    const reason = waiting ? 0 : fitted(NOT_RECORDED_REASON, REASON * s, inner, 400);
    this.title.size(title);
    this.reason.size(reason);
    const gap = waiting ? 0 : 4 * s;
    const top = (h - title - gap - reason) / 2;
    place(this.title.el, { x: 12 * s, y: top, w: inner, h: title });
    place(this.reason.el, { x: 12 * s, y: top + title + gap, w: inner, h: reason });
  }
}

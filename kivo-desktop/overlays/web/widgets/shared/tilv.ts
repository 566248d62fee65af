// The widgets' one look: the palette, panel and card painting, the fonts and
// the texts every widget writes the same way.
import { cssColor, withAlpha, type Color } from "../../sdk/src/draw/color";
import type { ReferenceLapInfo } from "../../sdk/src/types";

export { withAlpha };

export const tilv = {
  panelBase: 0x0c0e0fff,
  panelGlow: 0x23282cff,
  panelBorder: 0xffffff17,
  ink: 0xf4f4f4ff,
  inkMuted: 0x8d8d8dff,
  inkFaint: 0x6f6f6fff,
  accent: 0x1ccc6dff,
  throttle: 0x11aa55ff,
  brake: 0xaa1155ff,
  speed: 0xaa44bbff,
  card: 0x1616169a,
  gained: 0x11aa55ff,
  lost: 0xe0483eff,
  reference: 0x9b9b9bff,
  track: 0xffffff14,
  well: 0xffffff09,
  grid: 0xffffff12,
  zeroLine: 0xffffff24,
  displayFont: '"Michroma", "Kanit", "Segoe UI", sans-serif',
  labelFont: '"Kanit", "Segoe UI", sans-serif',
} as const;

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

export type G = CanvasRenderingContext2D;

export function css(c: Color, alpha?: number): string {
  return cssColor(c, alpha);
}

function roundedPath(g: G, x: number, y: number, w: number, h: number, r: number): void {
  g.beginPath();
  g.roundRect(x, y, w, h, Math.max(0, Math.min(r, w / 2, h / 2)));
}

/** The widget's panel over (0, 0, w, h): ground, a glow from the middle and a faint inset border. */
export function paintPanel(g: G, w: number, h: number, radius: number, opacity: number): void {
  if (w <= 0 || h <= 0) return;
  const r = Math.min(radius, h / 2, w / 2);
  roundedPath(g, 0, 0, w, h, r);
  g.fillStyle = css(tilv.panelBase, opacity);
  g.fill();
  g.save();
  g.clip();
  const glow = g.createRadialGradient(0, 0, 0, 0, 0, 1);
  glow.addColorStop(0, css(tilv.panelGlow, opacity));
  glow.addColorStop(1, css(tilv.panelGlow, 0));
  g.translate(w / 2, h / 2);
  g.scale((w / 2) * Math.SQRT2, (h / 2) * Math.SQRT2);
  g.fillStyle = glow;
  g.fillRect(-1, -1, 2, 2);
  g.restore();
  roundedPath(g, 0.5, 0.5, w - 1, h - 1, Math.max(0, r - 0.5));
  g.strokeStyle = css(tilv.panelBorder);
  g.lineWidth = 1;
  g.stroke();
}

export function fillBox(
  g: G,
  x: number,
  y: number,
  w: number,
  h: number,
  radius: number,
  colour: Color,
  alpha?: number,
): void {
  if (w <= 0 || h <= 0) return;
  roundedPath(g, x, y, w, h, radius);
  g.fillStyle = css(colour, alpha);
  g.fill();
}

export function paintCard(g: G, box: Box, radius: number, opacity: number): void {
  fillBox(g, box.x, box.y, box.w, box.h, radius, tilv.card, ((tilv.card & 0xff) / 255) * opacity);
}

export function referenceName(info: ReferenceLapInfo | null | undefined): string {
  return info?.source === "ownLap" ? "Your lap" : "Coach";
}

/** The note of a widget without a comparison lap; signed out, it says that signing in brings one. */
export function noComparisonText(ref: { signInNeeded: boolean }): string {
  return ref.signInNeeded ? "No comparison lap: sign in for one" : "No comparison lap";
}

export function gearText(gear: number): string {
  if (typeof gear !== "number" || Number.isNaN(gear)) return "-";
  const g = Math.round(gear);
  if (g < 0) return "R";
  if (g === 0) return "N";
  return String(g);
}

export function lapTimeText(seconds: number | null | undefined, decimals = 2): string {
  if (typeof seconds !== "number" || Number.isNaN(seconds) || seconds < 0) return "-:--." + "-".repeat(decimals);
  const unit = 10 ** decimals;
  const ticks = Math.round(seconds * unit);
  const minutes = Math.floor(ticks / (60 * unit));
  const rest = (ticks - minutes * 60 * unit) / unit;
  const text = rest.toFixed(decimals);
  return `${minutes}:${rest < 10 ? "0" : ""}${text}`;
}

/** The background opacity setting, 0.85 when unset. */
export function backgroundOpacity(settings: Record<string, unknown>): number {
  const v = settings.backgroundOpacity;
  return typeof v === "number" && Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0.85;
}

// Text and cards in HTML over what the draw list paints, in the widget's root.

const FACES: [family: string, weight: number, file: string][] = [
  ["Michroma", 400, "michroma-latin-400.woff2"],
  ["Kanit", 300, "kanit-latin-300.woff2"],
  ...[400, 500, 600, 700].map((w): [string, number, string] => ["Kanit", w, `kanit-latin-${w}.woff`]),
];

/** @font-face rules for the shipped faces from this widget's assets/fonts; the browser fetches a face only when text uses it. */
export function fontFaces(): string {
  return FACES.map(([family, weight, file]) => {
    const url = new URL(`assets/fonts/${file}`, import.meta.url).href;
    const format = file.endsWith(".woff2") ? "woff2" : "woff";
    return `@font-face { font-family: "${family}"; font-weight: ${weight}; font-style: normal; font-display: block; src: url("${url}") format("${format}"); }`;
  }).join("\n");
}

/** Adds a style element to the head once per id: every overlay of a widget, and every widget, shares the page. */
export function addStyle(id: string, cssText: string): void {
  for (const el of document.head.querySelectorAll<HTMLStyleElement>("style[data-widget]")) {
    if (el.dataset.widget === id) return;
  }
  const el = document.createElement("style");
  el.dataset.widget = id;
  el.textContent = cssText;
  document.head.appendChild(el);
}

export function element<K extends keyof HTMLElementTagNameMap>(tag: K, cls: string): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  el.className = cls;
  return el;
}

export function px(el: HTMLElement, property: string, value: number): void {
  el.style.setProperty(property, `${value}px`);
}

export function place(el: HTMLElement, box: Box): void {
  px(el, "left", box.x);
  px(el, "top", box.y);
  px(el, "width", box.w);
  px(el, "height", box.h);
}

/** The widget's size over its design size, for lengths written with `scaled`. */
export function setScale(root: HTMLElement, s: number): void {
  root.style.setProperty("--s", String(s));
}

/** n pixels at the design's size. */
export function scaled(n: number): string {
  return `calc(${n}px * var(--s, 1))`;
}

/** An element whose text, colour and size are written only when they change. */
export class Text {
  readonly el: HTMLElement;
  private text = "";
  private colour: Color | null = null;
  private px = 0;

  /** `size` in pixels at the design's size. */
  constructor(parent: HTMLElement, cls: string, size?: number, colour?: Color) {
    this.el = element("div", cls);
    parent.appendChild(this.el);
    if (size !== undefined) this.size(size);
    if (colour !== undefined) this.set("", colour);
  }

  size(n: number): void {
    if (n === this.px) return;
    this.px = n;
    this.el.style.fontSize = scaled(n);
  }

  get value(): string {
    return this.text;
  }

  set(text: string, colour?: Color): void {
    if (text !== this.text) {
      this.text = text;
      this.el.textContent = text;
    }
    if (colour !== undefined && colour !== this.colour) {
      this.colour = colour;
      this.el.style.color = css(colour);
    }
  }
}

// Text on the widgets: the shipped faces, loaded before the first layout, and
// text painted into layers of the draw list.
import type { WidgetContext } from "../../sdk/src/context";
import type { Layer } from "../../sdk/src/draw/drawlist";
import type { DrawList } from "../../sdk/src/draw/drawlist";
import type { Color } from "../../sdk/src/draw/color";
import { css, tilv, type Box, type G } from "./tilv";

export type Face = "michroma" | 300 | 400 | 500 | 600 | 700;

const FILES: Record<string, string> = {
  michroma: "michroma-latin-400.woff2",
  300: "kanit-latin-300.woff2",
  400: "kanit-latin-400.woff",
  500: "kanit-latin-500.woff",
  600: "kanit-latin-600.woff",
  700: "kanit-latin-700.woff",
};

const loading = new Map<string, Promise<void>>();

/** Loads the faces a widget writes with (each once per page); a face that fails falls back to the next family. */
export function loadFonts(ctx: WidgetContext, faces: Face[]): Promise<void> {
  return Promise.all(faces.map((face) => {
    const key = String(face);
    let p = loading.get(key);
    if (!p) {
      const family = face === "michroma" ? "Michroma" : "Kanit";
      const weight = face === "michroma" ? "400" : String(face);
      p = ctx.font(family, `assets/fonts/${FILES[key]}`, { weight }).catch((err) => {
        console.warn(`[${ctx.widget}] font ${family} ${weight} did not load:`, err);
      });
      loading.set(key, p);
    }
    return p;
  })).then(() => undefined);
}

export interface TextStyle {
  size: number;
  color: Color;
  weight?: number;
  display?: boolean;
  align?: CanvasTextAlign;
  alpha?: number;
}

export function fontOf(style: TextStyle): string {
  return `${style.weight ?? 400} ${style.size}px ${style.display ? tilv.displayFont : tilv.labelFont}`;
}

/** Writes text in a box: vertically centred, aligned left, centre or right, squeezed to the box's width. */
export function drawText(g: G, text: string, box: Box, style: TextStyle): void {
  if (!text || box.w <= 0) return;
  g.font = fontOf(style);
  g.fillStyle = css(style.color, style.alpha);
  g.textBaseline = "middle";
  const align = style.align ?? "left";
  g.textAlign = align;
  const x = align === "center" ? box.x + box.w / 2 : align === "right" ? box.x + box.w : box.x;
  g.fillText(text, x, box.y + box.h / 2, box.w);
}

/** One line of text in its own layer, repainted only when its text, colour or size changes. */
export class Label {
  private text = "";
  private style: TextStyle;
  readonly layer: Layer;
  box: Box = { x: 0, y: 0, w: 0, h: 0 };

  constructor(ctx: WidgetContext, style: TextStyle) {
    this.style = { ...style };
    this.layer = ctx.layer(1, 1, (g, w, h) => drawText(g, this.text, { x: 0, y: 0, w, h }, this.style));
  }

  get value(): string {
    return this.text;
  }

  /** True when something changed (the widget then needs a frame). */
  set(text: string, color: Color = this.style.color, size: number = this.style.size): boolean {
    if (text === this.text && color === this.style.color && size === this.style.size) return false;
    this.text = text;
    this.style.color = color;
    this.style.size = size;
    this.layer.invalidate();
    return true;
  }

  restyle(style: Partial<TextStyle>): void {
    Object.assign(this.style, style);
    this.layer.invalidate();
  }

  place(box: Box): void {
    this.box = { x: Math.round(box.x), y: Math.round(box.y), w: Math.max(1, Math.round(box.w)), h: Math.max(1, Math.round(box.h)) };
    this.layer.resize(this.box.w, this.box.h);
  }

  draw(list: DrawList): void {
    if (this.text) list.layer(this.layer, this.box.x, this.box.y);
  }
}

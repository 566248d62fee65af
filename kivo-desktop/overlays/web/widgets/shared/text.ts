// Text on the widgets: the shipped faces, loaded before the first layout, the
// look of text written in HTML in the widget's root, and text painted into
// layers of the draw list.
import type { WidgetContext } from "../../sdk/src/context";
import type { Layer } from "../../sdk/src/draw/drawlist";
import type { DrawList } from "../../sdk/src/draw/drawlist";
import type { Color } from "../../sdk/src/draw/color";
import { addStyle, css, fontFaces, tilv, type Box, type G } from "./tilv";

export type Face = "michroma" | 300 | 400 | 500 | 600 | 700;

// Text in HTML: placed with `place`, sized with `scaled`, vertically centred
// in its box like painted text, and never in the way of the pointer.
const TEXT_RULES = `
.tilv-text { position: absolute; display: flex; align-items: center; white-space: nowrap; line-height: 1;
  font-family: ${tilv.labelFont}; font-weight: 400; pointer-events: none; user-select: none; contain: layout style; }
.tilv-text[hidden] { display: none; }
.tilv-display { font-family: ${tilv.displayFont}; }
.tilv-center { justify-content: center; }
.tilv-right { justify-content: flex-end; }
.tilv-card { position: absolute; pointer-events: none; }
`;

/**
 * Adds the shipped faces and the text rules to the page, then loads the faces
 * a widget writes with, in HTML or painted, before its first layout; a face
 * that fails falls back to the next family.
 */
export function loadFonts(ctx: WidgetContext, faces: Face[]): Promise<void> {
  addStyle("tilv-fonts", fontFaces());
  addStyle("tilv-text", TEXT_RULES);
  return Promise.all(
    faces.map((face) => {
      const family = face === "michroma" ? "Michroma" : "Kanit";
      const weight = face === "michroma" ? 400 : face;
      return document.fonts
        .load(`${weight} 16px "${family}"`)
        .then((got) => {
          if (!got.some((f) => f.status === "loaded")) throw new Error("no face matched");
        })
        .catch((err) => {
          console.warn(`[${ctx.widget}] font ${family} ${weight} did not load:`, err);
        });
    }),
  ).then(() => undefined);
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

// Paintings a label keeps: a readout that goes back to a value it showed
// lately draws it again from the atlas instead of painting and uploading it.
const KEPT = 6;

interface Painting {
  /** False once the label's style changed: painted again when next taken. */
  current: boolean;
  text: string;
  style: TextStyle;
  layer: Layer;
  /** When it was last drawn, in the label's own count of draws. */
  drawn: number;
}

/** One line of text in layers of its own, each painted once for a text, colour and size it keeps. */
export class Label {
  private text = "";
  private style: TextStyle;
  private paintings: Painting[] = [];
  private draws = 0;
  box: Box = { x: 0, y: 0, w: 0, h: 0 };

  constructor(
    private readonly ctx: WidgetContext,
    style: TextStyle,
  ) {
    this.style = { ...style };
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
    return true;
  }

  restyle(style: Partial<TextStyle>): void {
    Object.assign(this.style, style);
    this.forget();
  }

  place(box: Box): void {
    this.box = {
      x: Math.round(box.x),
      y: Math.round(box.y),
      w: Math.max(1, Math.round(box.w)),
      h: Math.max(1, Math.round(box.h)),
    };
    for (const p of this.paintings) p.layer.resize(this.box.w, this.box.h);
  }

  draw(list: DrawList): void {
    if (this.text) list.layer(this.painting().layer, this.box.x, this.box.y);
  }

  /** Every kept painting is out of date: each is painted again when next taken. */
  private forget(): void {
    for (const p of this.paintings) p.current = false;
  }

  private painting(): Painting {
    let p: Painting | null = null;
    for (const k of this.paintings) {
      if (k.current && k.text === this.text && k.style.color === this.style.color && k.style.size === this.style.size)
        p = k;
    }
    p ??= this.repaint();
    p.drawn = ++this.draws;
    return p;
  }

  /** A new painting while fewer than KEPT are kept, else the least recently drawn, painted with the current text. */
  private repaint(): Painting {
    let p: Painting | undefined;
    if (this.paintings.length < KEPT) {
      const fresh: Painting = {
        current: true,
        text: "",
        style: this.style,
        drawn: 0,
        layer: this.ctx.layer(this.box.w, this.box.h, (g, w, h) =>
          drawText(g, fresh.text, { x: 0, y: 0, w, h }, fresh.style),
        ),
      };
      this.paintings.push(fresh);
      p = fresh;
    } else {
      p = this.paintings.reduce((a, b) => (b.drawn < a.drawn ? b : a));
    }
    p.current = true;
    p.text = this.text;
    p.style = { ...this.style };
    p.layer.invalidate();
    return p;
  }
}

// Glyphs are painted this far inside their layer, for the anti-aliasing past their advance.
const GLYPH_PAD = 2;
let measuring: CanvasRenderingContext2D | null = null;

/** The advance of a text in a style, CSS px. */
function advance(text: string, style: TextStyle): number {
  measuring ??= document.createElement("canvas").getContext("2d")!;
  measuring.font = fontOf(style);
  return measuring.measureText(text).width;
}

interface Glyph {
  layer: Layer;
  advance: number;
}

/**
 * A readout that changes with most frames (an rpm, a speed, a delta). Where a
 * painting is uploaded (WebGL) each character is painted once per colour and
 * then placed side by side, so a new value paints nothing; where painting is
 * all it costs (Canvas 2D), one painting draws faster than a row of characters,
 * and the readout is a Label. A text wider than its box is painted whole and
 * squeezed, as a Label does.
 */
export class Readout {
  private readonly whole: Label;
  private readonly style: TextStyle;
  /** By colour and character; emptied when the size or face changes. */
  private readonly glyphs = new Map<string, Glyph>();
  private text = "";
  box: Box = { x: 0, y: 0, w: 0, h: 0 };

  constructor(
    private readonly ctx: WidgetContext,
    style: TextStyle,
  ) {
    this.style = { ...style };
    this.whole = new Label(ctx, style);
  }

  get value(): string {
    return this.text;
  }

  /** True when something changed (the widget then needs a frame). */
  set(text: string, color: Color = this.style.color, size: number = this.style.size): boolean {
    if (size !== this.style.size) this.glyphs.clear();
    const changed = this.whole.set(text, color, size);
    this.text = text;
    this.style.color = color;
    this.style.size = size;
    return changed;
  }

  restyle(style: Partial<TextStyle>): void {
    Object.assign(this.style, style);
    this.whole.restyle(style);
    this.glyphs.clear();
  }

  place(box: Box): void {
    this.whole.place(box);
    this.box = this.whole.box;
    for (const g of this.glyphs.values()) g.layer.resize(g.layer.width, this.box.h);
  }

  draw(list: DrawList): void {
    if (!this.text) return;
    if (!list.paintUploads) return this.whole.draw(list);
    const glyphs: Glyph[] = [];
    let width = 0;
    for (const ch of this.text) {
      const g = this.glyph(ch);
      glyphs.push(g);
      width += g.advance;
    }
    const b = this.box;
    if (width > b.w) return this.whole.draw(list);
    const align = this.style.align ?? "left";
    let x = align === "center" ? b.x + (b.w - width) / 2 : align === "right" ? b.x + b.w - width : b.x;
    for (const g of glyphs) {
      list.layer(g.layer, x - GLYPH_PAD, b.y);
      x += g.advance;
    }
  }

  private glyph(ch: string): Glyph {
    const key = `${this.style.color}|${ch}`;
    let g = this.glyphs.get(key);
    if (!g) {
      const style: TextStyle = { ...this.style, align: "left" };
      const width = advance(ch, style);
      const layer = this.ctx.layer(Math.ceil(width) + 2 * GLYPH_PAD, this.box.h, (c, w, h) =>
        drawText(c, ch, { x: GLYPH_PAD, y: 0, w, h }, style),
      );
      g = { layer, advance: width };
      this.glyphs.set(key, g);
    }
    return g;
  }
}

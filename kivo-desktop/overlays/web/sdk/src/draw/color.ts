// Colours are 32-bit numbers 0xRRGGBBAA; the renderer takes them premultiplied.
export type Color = number;

export type Rgba = [number, number, number, number];

export function premultiplied(c: Color | undefined): Rgba {
  if (c === undefined) return [0, 0, 0, 0];
  const a = (c & 0xff) / 255;
  return [(((c >>> 24) & 0xff) / 255) * a, (((c >>> 16) & 0xff) / 255) * a, (((c >>> 8) & 0xff) / 255) * a, a];
}

/** The colour with its alpha byte replaced by alpha (0 to 1). */
export function withAlpha(c: Color, alpha: number): Color {
  const a = Math.min(255, Math.max(0, Math.round(alpha * 255)));
  return ((c & 0xffffff00) | a) >>> 0;
}

export function cssColor(c: Color, alpha?: number): string {
  const a = alpha ?? (c & 0xff) / 255;
  return `rgba(${(c >>> 24) & 0xff},${(c >>> 16) & 0xff},${(c >>> 8) & 0xff},${a})`;
}

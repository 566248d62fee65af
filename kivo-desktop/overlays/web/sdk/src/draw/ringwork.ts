// This frame's drawing into the plot ring atlas, as flat float records of 16:
// clears [x, y, w, h]; lines [x0, y0, x1, y1 | region x, plot top, plot height, 0 |
// half width, fringe, extension, 0 | colour]; bands [x0, a0, b0, x1 | a1, b1,
// region x, plot top | plot height, 0, 0, 0 | colour].
import type { Rgba } from "./color";

export const RING_RECORD = 16;

export class FloatList {
  data = new Float32Array(RING_RECORD * 64);
  count = 0;

  push(values: ArrayLike<number>): void {
    const at = this.count * RING_RECORD;
    if (at + RING_RECORD > this.data.length) {
      const grown = new Float32Array(this.data.length * 2);
      grown.set(this.data);
      this.data = grown;
    }
    this.data.fill(0, at, at + RING_RECORD);
    this.data.set(values, at);
    this.count++;
  }
}

export interface PlotArea {
  regionX: number;
  top: number;
  height: number;
}

export class RingWork {
  readonly clears = new FloatList();
  readonly grid = new FloatList();
  readonly bands = new FloatList();
  readonly lines = new FloatList();

  get empty(): boolean {
    return this.clears.count + this.grid.count + this.bands.count + this.lines.count === 0;
  }

  clear(x: number, y: number, w: number, h: number): void {
    this.clears.push([x, y, w, h]);
  }

  line(list: FloatList, x0: number, y0: number, x1: number, y1: number, area: PlotArea, halfWidth: number, fringe: number, extension: number, c: Rgba): void {
    list.push([x0, y0, x1, y1, area.regionX, area.top, area.height, 0, halfWidth, fringe, extension, 0, c[0], c[1], c[2], c[3]]);
  }

  band(x0: number, a0: number, b0: number, x1: number, a1: number, b1: number, area: PlotArea, c: Rgba): void {
    this.bands.push([x0, a0, b0, x1, a1, b1, area.regionX, area.top, area.height, 0, 0, 0, c[0], c[1], c[2], c[3]]);
  }

  reset(): void {
    this.clears.count = this.grid.count = this.bands.count = this.lines.count = 0;
  }
}

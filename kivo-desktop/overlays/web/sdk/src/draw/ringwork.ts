// This frame's drawing into the plot ring atlas, as flat float records of 16:
// clears [x, y, w, h]; lines [x0, y0, x1, y1 | region x, plot top, plot height, clip0 |
// half width, fringe, extension, clip1 | colour]; bands [x0, a0, b0, x1 | a1, b1,
// region x, plot top | plot height, clip0, clip1, 0 | colour]. A record draws only
// in the atlas columns [clip0, clip1).
import type { Rgba } from "./color";
import type { ChartBandSegment, ChartSegment } from "./stripchart";

type ClippedSegment = Pick<ChartSegment, "x0" | "y0" | "x1" | "y1" | "clip0" | "clip1">;

export const RING_RECORD = 16;

export class FloatList {
  data = new Float32Array(RING_RECORD * 64);
  count = 0;

  /** Appends a zeroed record and returns where it starts; records are written in place, so queueing allocates nothing. */
  add(): number {
    const at = this.count * RING_RECORD;
    if (at + RING_RECORD > this.data.length) {
      const grown = new Float32Array(this.data.length * 2);
      grown.set(this.data);
      this.data = grown;
    }
    this.data.fill(0, at, at + RING_RECORD);
    this.count++;
    return at;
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
    const d = this.clears;
    const at = d.add();
    const a = d.data;
    a[at] = x;
    a[at + 1] = y;
    a[at + 2] = w;
    a[at + 3] = h;
  }

  /** Ends and clip columns are the plot's own ring columns. */
  line(
    list: FloatList,
    s: ClippedSegment,
    area: PlotArea,
    halfWidth: number,
    fringe: number,
    extension: number,
    c: Rgba,
  ): void {
    const at = list.add();
    const a = list.data;
    a[at] = s.x0;
    a[at + 1] = s.y0;
    a[at + 2] = s.x1;
    a[at + 3] = s.y1;
    a[at + 4] = area.regionX;
    a[at + 5] = area.top;
    a[at + 6] = area.height;
    a[at + 7] = area.regionX + s.clip0;
    a[at + 8] = halfWidth;
    a[at + 9] = fringe;
    a[at + 10] = extension;
    a[at + 11] = area.regionX + s.clip1;
    color(a, at + 12, c);
  }

  band(s: ChartBandSegment, area: PlotArea, c: Rgba): void {
    const at = this.bands.add();
    const a = this.bands.data;
    a[at] = s.x0;
    a[at + 1] = s.a0;
    a[at + 2] = s.b0;
    a[at + 3] = s.x1;
    a[at + 4] = s.a1;
    a[at + 5] = s.b1;
    a[at + 6] = area.regionX;
    a[at + 7] = area.top;
    a[at + 8] = area.height;
    a[at + 9] = area.regionX + s.clip0;
    a[at + 10] = area.regionX + s.clip1;
    color(a, at + 12, c);
  }

  reset(): void {
    this.clears.count = this.grid.count = this.bands.count = this.lines.count = 0;
  }
}

function color(a: Float32Array, at: number, c: Rgba): void {
  a[at] = c[0];
  a[at + 1] = c[1];
  a[at + 2] = c[2];
  a[at + 3] = c[3];
}

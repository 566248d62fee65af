// Shelf packing of atlas regions, and the policy that grows an atlas when it
// is full and resets it (at most once a frame) when it cannot grow.

export interface Region {
  x: number;
  y: number;
  width: number;
  height: number;
}

export class ShelfAtlas {
  readonly padding = 1;
  generation = 0;
  private shelfTop = 0;
  private shelfHeight = 0;
  private cursor = 0;

  constructor(
    public width: number,
    public height: number,
  ) {}

  allocate(w: number, h: number): Region | null {
    const pw = w + 2 * this.padding;
    const ph = h + 2 * this.padding;
    if (pw > this.width || ph > this.height) return null;
    if (this.cursor + pw > this.width) {
      this.shelfTop += this.shelfHeight;
      this.shelfHeight = 0;
      this.cursor = 0;
    }
    if (this.shelfTop + ph > this.height) return null;
    const region = { x: this.cursor + this.padding, y: this.shelfTop + this.padding, width: w, height: h };
    this.cursor += pw;
    this.shelfHeight = Math.max(this.shelfHeight, ph);
    return region;
  }

  reset(width = this.width, height = this.height): void {
    this.width = width;
    this.height = height;
    this.shelfTop = 0;
    this.shelfHeight = 0;
    this.cursor = 0;
    this.generation++;
  }
}

/** Each side 1.25 times its size, rounded up to whole multiples of 64. */
export function roomy(size: number): number {
  return Math.ceil((size * 1.25) / 64) * 64;
}

export interface AtlasHooks {
  /** The atlas has a new size: give its texture new, empty storage. */
  storage(width: number, height: number): void;
  /** The atlas was grown or reset: its old regions are gone. */
  lost(): void;
}

/** One of the renderer's atlases: "image" or "plot". */
export class ManagedAtlas {
  readonly shelf: ShelfAtlas;
  private resetFrame = -1;

  constructor(
    readonly name: string,
    width: number,
    height: number,
    readonly maxSide: number,
    private readonly hooks: AtlasHooks,
  ) {
    this.shelf = new ShelfAtlas(width, height);
  }

  get generation(): number {
    return this.shelf.generation;
  }

  allocate(w: number, h: number, frame: number): Region | null {
    const first = this.tryBoth(w, h);
    if (first) return first;
    const s = this.shelf;
    const grownW = s.height < s.width ? s.width : s.width * 2;
    const grownH = s.height < s.width ? s.height * 2 : s.height;
    if (grownW <= this.maxSide && grownH <= this.maxSide) {
      s.reset(grownW, grownH);
      this.hooks.storage(grownW, grownH);
      console.info(`[kivo] ${this.name} atlas full: grown to ${grownW}x${grownH}`);
    } else {
      if (this.resetFrame === frame) return null;
      s.reset();
      console.warn(`[kivo] ${this.name} atlas full: reset`);
    }
    this.resetFrame = frame;
    this.hooks.lost();
    return this.tryBoth(w, h);
  }

  private tryBoth(w: number, h: number): Region | null {
    return this.shelf.allocate(roomy(w), roomy(h)) ?? this.shelf.allocate(w, h);
  }
}

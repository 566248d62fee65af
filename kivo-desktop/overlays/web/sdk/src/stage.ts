// The stage page: one page on which every overlay widget is drawn. It applies
// the host's slot layouts in order, keeps a box per instance over its slot,
// draws all draw lists in one canvas and reports where each overlay takes
// clicks. Without the host it runs the widgets on synthetic data.
import { WidgetContext, type StageSide, type WidgetSettings } from "./context";
import { createRenderer } from "./draw/pick";
import type { StageRenderer } from "./draw/renderer";
import { pageTrace } from "./frametrace";
import { hostDrawnArea, hostRequest, hostSubscribe, inHost } from "./hostlink";
import { connect, type Kivo } from "./kivo";

export interface Slot {
  instance: string;
  widget: string;
  x: number;
  y: number;
  width: number;
  height: number;
  editing: boolean;
  settings: WidgetSettings;
}

export interface StageLayout {
  /** The host's number for this layout, painted at `mark` once it is drawn; 0 without a host. */
  number: number;
  mark: { x: number; y: number } | null;
  width: number;
  height: number;
  widgets: Slot[];
}

interface WidgetModule {
  activate(ctx: WidgetContext): unknown;
}

interface Instance {
  ctx: WidgetContext;
  slot: Slot | null;
  box: HTMLElement;
  regions: string;
}

const STATS_MS = 10_000;

const STYLE = `
.kivo-box { position: absolute; overflow: hidden; contain: strict; }
.kivo-root { position: absolute; inset: 0; }
.kivo-box.editing .kivo-root { pointer-events: none; }
.kivo-outline { position: absolute; inset: 0; display: none; pointer-events: none; box-sizing: border-box;
  border: 1.5px solid rgba(255, 255, 255, 0.85); border-radius: 3px; background: rgba(255, 255, 255, 0.06); }
.kivo-box.editing .kivo-outline { display: block; }
.kivo-corner { position: absolute; width: 14px; height: 14px; box-sizing: border-box; border: 0 solid rgba(255, 255, 255, 0.85); }
.kivo-corner.tl { left: -1.5px; top: -1.5px; border-left-width: 3px; border-top-width: 3px; }
.kivo-corner.tr { right: -1.5px; top: -1.5px; border-right-width: 3px; border-top-width: 3px; }
.kivo-corner.bl { left: -1.5px; bottom: -1.5px; border-left-width: 3px; border-bottom-width: 3px; }
.kivo-corner.br { right: -1.5px; bottom: -1.5px; border-right-width: 3px; border-bottom-width: 3px; }
`;

export class Stage implements StageSide {
  readonly instances = new Map<string, Instance>();
  private readonly modules = new Map<string, Promise<WidgetModule>>();
  private pushes: Promise<void> = Promise.resolve();
  private framePending = false;
  /** When the change the pending frame draws was asked for, by performance.now(). */
  private askedAt = -Infinity;
  /** When the change the stage last drew was asked for. */
  private drawnAskedAt = -Infinity;
  /** Runs a frame in the task after the one that asked. */
  private readonly soon = new MessageChannel();
  /** While the frame records: an atlas reset then is handled by recording again. */
  private recording = false;
  /** The layout changed since the last render: draw even if no widget recorded. */
  private layoutChanged = true;
  /** Where the canvas lies on the page. */
  private origin = { x: 0, y: 0 };
  private measurePending = false;
  private readonly toMeasure = new Set<Instance>();
  private frames = 0;
  private statsSince = performance.now();
  /** The layout's number in pixels, for the host to tell which layout a frame shows. */
  private mark: HTMLElement | null = null;

  constructor(
    readonly kivo: Kivo,
    readonly renderer: StageRenderer,
    readonly dpr: number,
    readonly mock: boolean,
  ) {
    this.soon.port1.onmessage = () => this.frame();
    renderer.onReset = () => {
      if (this.recording) return;
      for (const inst of this.instances.values()) inst.ctx.dirty = true;
      this.requestFrame();
    };
  }

  get resources() {
    return this.renderer;
  }

  /** Resolves when every push so far has been applied. */
  whenIdle(): Promise<void> {
    return this.pushes;
  }

  /** Host pushes, applied strictly in arrival order. */
  push(message: Record<string, unknown>): void {
    this.pushes = this.pushes
      .then(() => this.applyPush(message))
      .catch((err) => console.error("[stage] push failed:", err));
  }

  private async applyPush(message: Record<string, unknown>): Promise<void> {
    if (message.type === "layout") await this.applyLayout(readLayout(message));
    else if (message.type === "settings") {
      const inst = this.instances.get(String(message.instance));
      if (inst && message.settings && typeof message.settings === "object")
        inst.ctx.setSettings({ ...(message.settings as WidgetSettings) });
    }
  }

  /**
   * Moves every box and the canvas and draws them there in one task, with
   * the layout's mark: a frame of the page shows the old layout or the new
   * one whole, and its mark says which. Widgets new to the page start after.
   */
  async applyLayout(layout: StageLayout): Promise<void> {
    // The canvas covers the shown widgets (and the mark) only, and the engine
    // is told so: the page's other slots cost the compositor nothing. The page
    // keeps its size however little of it the engine's view covers.
    const area = withMark(shownArea(layout.widgets), layout.mark);
    const page = document.documentElement.style;
    page.width = `${layout.width}px`;
    page.height = `${layout.height}px`;
    hostDrawnArea(area.x, area.y, area.width, area.height);
    this.origin = area;
    const c = this.renderer.canvas;
    this.renderer.resize(Math.round(area.width * this.dpr), Math.round(area.height * this.dpr));
    c.style.left = `${area.x}px`;
    c.style.top = `${area.y}px`;
    c.style.width = `${area.width}px`;
    c.style.height = `${area.height}px`;
    const shown = new Set<string>();
    const started: Instance[] = [];
    for (const slot of layout.widgets) {
      shown.add(slot.instance);
      const inst = this.instances.get(slot.instance);
      if (inst) {
        inst.slot = slot;
        this.place(inst);
        inst.ctx.setSize(slot.width, slot.height);
        inst.ctx.setEditMode(slot.editing);
        inst.ctx.setSettings({ ...slot.settings });
      } else {
        started.push(this.create(slot));
      }
    }
    for (const inst of this.instances.values()) {
      if (shown.has(inst.ctx.instance) || !inst.slot) continue;
      inst.slot = null;
      this.place(inst);
    }
    this.layoutChanged = true;
    this.frame();
    this.showMark(layout);
    for (const inst of started) await this.activate(inst);
  }

  private showMark(layout: StageLayout): void {
    if (!layout.mark || layout.number <= 0) return;
    if (!this.mark) {
      this.mark = document.createElement("div");
      this.mark.className = "kivo-mark";
      this.mark.style.cssText = "position:absolute;width:1px;height:2px;pointer-events:none;contain:strict";
      this.mark.append(document.createElement("div"), document.createElement("div"));
      for (const cell of this.mark.children) (cell as HTMLElement).style.cssText = "width:1px;height:1px";
      document.body.appendChild(this.mark);
    }
    this.mark.style.left = `${layout.mark.x}px`;
    this.mark.style.top = `${layout.mark.y}px`;
    const [first, second] = markColours(layout.number);
    (this.mark.children[0] as HTMLElement).style.background = first;
    (this.mark.children[1] as HTMLElement).style.background = second;
  }

  private create(slot: Slot): Instance {
    const box = document.createElement("div");
    box.className = "kivo-box";
    const root = document.createElement("div");
    root.className = "kivo-root";
    const outline = document.createElement("div");
    outline.className = "kivo-outline";
    for (const corner of ["tl", "tr", "bl", "br"]) {
      const mark = document.createElement("div");
      mark.className = `kivo-corner ${corner}`;
      outline.appendChild(mark);
    }
    box.append(root, outline);
    document.body.appendChild(box);
    const ctx = new WidgetContext(
      this.kivo,
      slot.widget,
      slot.instance,
      slot.width,
      slot.height,
      this.dpr,
      { ...slot.settings },
      root,
      this,
    );
    const inst: Instance = { ctx, slot, box, regions: "[]" };
    this.instances.set(slot.instance, inst);
    ctx.editMode = slot.editing;
    this.place(inst);
    this.watch(inst);
    return inst;
  }

  private async activate(inst: Instance): Promise<void> {
    const widget = inst.ctx.widget;
    try {
      const mod = await this.load(widget);
      await mod.activate(inst.ctx);
    } catch (err) {
      console.error(`[stage] widget '${widget}' failed to start:`, err);
    }
  }

  private load(widget: string): Promise<WidgetModule> {
    let mod = this.modules.get(widget);
    if (!mod) {
      mod = checkWidgetId(widget).then(() => import(`/widgets/${widget}/main.js`) as Promise<WidgetModule>);
      this.modules.set(widget, mod);
    }
    return mod;
  }

  private place(inst: Instance): void {
    const s = inst.slot;
    const style = inst.box.style;
    if (!s) {
      style.display = "none";
    } else {
      style.display = "";
      style.left = `${s.x}px`;
      style.top = `${s.y}px`;
      style.width = `${s.width}px`;
      style.height = `${s.height}px`;
      inst.box.classList.toggle("editing", s.editing);
    }
    this.measureSoon(inst);
  }

  isShown(ctx: WidgetContext): boolean {
    return this.instances.get(ctx.instance)?.slot != null;
  }

  /**
   * A change is drawn as soon as the task that made it is done, not at the
   * next animation frame (up to a frame's time later); one asked for within a
   * frame of the last drawn one waits for the next animation frame, so the
   * stage draws no more often than changes come. Counted from the asking, not
   * from the draw: a draw made at an animation frame ends late in the frame,
   * and counted from its end every later change would wait for one too. A
   * hidden page's animation frames wait until it is shown, and so does its
   * change: it draws nothing meanwhile.
   */
  requestFrame(): void {
    if (this.framePending) return;
    this.framePending = true;
    this.askedAt = performance.now();
    if (!document.hidden && this.askedAt - this.drawnAskedAt >= SOON_AFTER_MS) this.soon.port2.postMessage(null);
    else requestAnimationFrame(() => this.frame());
  }

  private frame(): void {
    this.framePending = false;
    this.drawnAskedAt = this.askedAt;
    const shown = [...this.instances.values()].filter((i) => i.slot);
    const gens = () => `${this.renderer.imageGeneration}:${this.renderer.ringGeneration}`;
    const before = gens();
    const dirty = shown.filter((inst) => inst.ctx.dirty);
    if (dirty.length === 0 && !this.layoutChanged) return;
    this.layoutChanged = false;
    this.recording = true;
    for (const inst of dirty) inst.ctx.record();
    let lost = false;
    if (gens() !== before) {
      const again = gens();
      for (const inst of shown) inst.ctx.record();
      lost = gens() !== again;
    }
    this.recording = false;
    if (lost) this.renderer.onReset();
    this.renderer.render(
      shown.map((inst) => ({
        data: inst.ctx.list?.data ?? EMPTY,
        count: inst.ctx.list?.count ?? 0,
        x: Math.round((inst.slot!.x - this.origin.x) * this.dpr),
        y: Math.round((inst.slot!.y - this.origin.y) * this.dpr),
      })),
    );
    pageTrace()?.drawn();
    this.frames++;
  }

  requestSize(ctx: WidgetContext, width: number, height: number): void {
    if (this.mock) {
      this.mockResize?.(ctx.instance, width, height);
      return;
    }
    hostRequest({ type: "requestSize", instance: ctx.instance, width, height }).catch((err) =>
      console.warn(`[stage] ${ctx.instance} requestSize:`, err),
    );
  }

  /** Set by the mock layout: a size request there is taken at once. */
  mockResize: ((instance: string, width: number, height: number) => void) | null = null;

  private watch(inst: Instance): void {
    const again = () => this.measureSoon(inst);
    new MutationObserver(again).observe(inst.ctx.root, {
      childList: true,
      subtree: true,
      attributes: true,
      characterData: true,
    });
    new ResizeObserver(again).observe(inst.ctx.root);
    for (const ev of ["transitionend", "transitioncancel", "animationend", "pointerover", "pointerout"]) {
      inst.ctx.root.addEventListener(ev, again);
    }
  }

  private measureSoon(inst: Instance): void {
    this.toMeasure.add(inst);
    if (this.measurePending) return;
    this.measurePending = true;
    requestAnimationFrame(() => {
      this.measurePending = false;
      const all = [...this.toMeasure];
      this.toMeasure.clear();
      for (const i of all) this.measure(i);
    });
  }

  private measure(inst: Instance): void {
    const regions = inst.slot ? interactiveRegions(inst.box, inst.ctx.root) : [];
    const json = JSON.stringify(regions);
    if (json === inst.regions) return;
    inst.regions = json;
    if (this.mock) return;
    hostRequest({ type: "interactive", instance: inst.ctx.instance, regions }).catch((err) =>
      console.warn(`[stage] ${inst.ctx.instance} interactive:`, err),
    );
  }

  /** The 10 s log line of frames and draws; nothing when nothing was drawn. */
  logStats(): void {
    const now = performance.now();
    const secs = (now - this.statsSince) / 1000;
    this.statsSince = now;
    if (this.frames > 0) {
      const draws = [...this.instances.values()]
        .map((i) => `${i.ctx.instance} ${(i.ctx.draws / secs).toFixed(1)}`)
        .join(", ");
      console.info(`[stage] ${(this.frames / secs).toFixed(1)} fps; draws/s: ${draws}`);
    }
    this.frames = 0;
    for (const i of this.instances.values()) i.ctx.draws = 0;
  }
}

const EMPTY = new Float32Array(0);

/** Three quarters of a 60 Hz frame: a sim's record every frame is each drawn at once. */
const SOON_AFTER_MS = 12;

/** Widget ids name folders under /widgets; anything else never becomes a path. */
const WIDGET_ID = /^[a-z0-9][a-z0-9-]{0,63}$/;

async function checkWidgetId(id: string): Promise<void> {
  if (!WIDGET_ID.test(id)) throw new Error(`bad widget id ${JSON.stringify(id)}`);
}

/** The outermost visible [data-interactive] elements of a root, relative to its box. */
export function interactiveRegions(box: HTMLElement, root: HTMLElement): number[][] {
  const marked = root.querySelectorAll<HTMLElement>("[data-interactive]");
  // Without a marked element nothing is measured: a root whose words change
  // every frame forces no layout here.
  if (marked.length === 0) return [];
  const b = box.getBoundingClientRect();
  const out: number[][] = [];
  for (const el of marked) {
    const outer = el.parentElement?.closest("[data-interactive]");
    if (outer && root.contains(outer)) continue;
    if (!visible(el, box)) continue;
    const r = el.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) continue;
    const x = Math.floor(r.left - b.left);
    const y = Math.floor(r.top - b.top);
    out.push([x, y, Math.ceil(r.right - b.left) - x, Math.ceil(r.bottom - b.top) - y]);
  }
  return out;
}

/** Not hidden by visibility, and no opacity of 0 on it or an element between it and the box. */
function visible(el: HTMLElement, box: HTMLElement): boolean {
  const own = getComputedStyle(el).visibility;
  if (own === "hidden" || own === "collapse") return false;
  for (let e: HTMLElement | null = el; e && e !== box; e = e.parentElement) {
    if (Number(getComputedStyle(e).opacity) === 0) return false;
  }
  return true;
}

function num(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

export function readLayout(m: Record<string, unknown>): StageLayout {
  const widgets = Array.isArray(m.widgets) ? m.widgets : [];
  const mark = m.mark && typeof m.mark === "object" ? (m.mark as Record<string, unknown>) : null;
  return {
    number: Math.max(0, Math.trunc(num(m.number))),
    mark: mark ? { x: num(mark.x), y: num(mark.y) } : null,
    width: Math.max(1, num(m.width)),
    height: Math.max(1, num(m.height)),
    widgets: widgets
      .filter(
        (w): w is Record<string, unknown> =>
          !!w && typeof w === "object" && typeof w.instance === "string" && typeof w.widget === "string",
      )
      .map((w) => ({
        instance: w.instance as string,
        widget: w.widget as string,
        x: num(w.x),
        y: num(w.y),
        width: num(w.width),
        height: num(w.height),
        editing: w.editing === true,
        settings: w.settings && typeof w.settings === "object" ? (w.settings as WidgetSettings) : {},
      })),
  };
}

interface ManifestSetting {
  id?: unknown;
  default?: unknown;
}

/** The development kit's layout: the asked widgets stacked at their manifest sizes. */
export class MockLayout {
  private slots: Slot[] = [];
  private readonly removed = new Map<string, Slot>();

  constructor(private readonly stage: Stage) {}

  async build(query: URLSearchParams): Promise<void> {
    const ids = (query.get("widgets") ?? "pedal-trace")
      .split(",")
      .map((s) => s.trim())
      .filter(Boolean);
    const editing = query.get("edit") === "1";
    for (const id of ids) {
      try {
        await checkWidgetId(id);
        const res = await fetch(`/widgets/${id}/manifest.json`);
        if (!res.ok) throw new Error(`HTTP ${res.status}`);
        const manifest = await res.json();
        const settings: WidgetSettings = { speedUnits: "kmh" };
        for (const s of (Array.isArray(manifest.settings) ? manifest.settings : []) as ManifestSetting[]) {
          if (typeof s.id === "string" && ["number", "boolean", "string"].includes(typeof s.default))
            settings[s.id] = s.default as never;
        }
        this.slots.push({
          instance: id,
          widget: id,
          x: 0,
          y: 0,
          width: num(manifest.size?.width) || 300,
          height: num(manifest.size?.height) || 150,
          editing,
          settings,
        });
      } catch (err) {
        console.error(`[stage] widget '${id}' failed to start:`, err);
      }
    }
    this.stage.mockResize = (instance, w, h) => this.setSize(instance, w, h);
    const hooks = globalThis as Record<string, unknown>;
    hooks.kivoSetSetting = (instance: string, id: string, value: unknown) => this.setSetting(instance, id, value);
    hooks.kivoSetSize = (instance: string, w: number, h: number) => this.setSize(instance, w, h);
    hooks.kivoShow = (instance: string, shown: boolean) => this.show(instance, shown);
    await this.apply();
  }

  private find(instance: string): Slot | undefined {
    return this.slots.find((s) => s.instance === instance) ?? this.removed.get(instance);
  }

  setSetting(instance: string, id: string, value: unknown): Promise<void> {
    const s = this.find(instance);
    if (s) s.settings = { ...s.settings, [id]: value as never };
    return this.apply();
  }

  setSize(instance: string, width: number, height: number): Promise<void> {
    const s = this.find(instance);
    if (s) {
      s.width = Math.round(width);
      s.height = Math.round(height);
    }
    return this.apply();
  }

  show(instance: string, shown: boolean): Promise<void> {
    const i = this.slots.findIndex((s) => s.instance === instance);
    if (!shown && i >= 0) {
      this.removed.set(instance, this.slots[i]);
      this.slots.splice(i, 1);
    } else if (shown && i < 0 && this.removed.has(instance)) {
      this.slots.push(this.removed.get(instance)!);
      this.removed.delete(instance);
    }
    return this.apply();
  }

  private apply(): Promise<void> {
    let y = 0;
    let width = 1;
    const widgets = this.slots.map((s) => {
      const slot = { ...s, y, settings: { ...s.settings } };
      y += s.height;
      width = Math.max(width, s.width);
      return slot;
    });
    return new Promise((resolve) => {
      this.stage.push({ type: "layout", width, height: Math.max(1, y), widgets });
      this.stage.whenIdle().then(resolve);
    });
  }
}

/** The page area the shown widgets cover, at least one pixel. */
function shownArea(widgets: readonly Slot[]): { x: number; y: number; width: number; height: number } {
  if (widgets.length === 0) return { x: 0, y: 0, width: 1, height: 1 };
  const x = Math.min(...widgets.map((w) => w.x));
  const y = Math.min(...widgets.map((w) => w.y));
  const width = Math.max(...widgets.map((w) => w.x + w.width)) - x;
  const height = Math.max(...widgets.map((w) => w.y + w.height)) - y;
  return { x, y, width: Math.max(1, width), height: Math.max(1, height) };
}

/** The mark's two pixels: the number's low 24 bits as red, green, blue, then their complement. */
export function markColours(number: number): [string, string] {
  const r = (number >> 16) & 255;
  const g = (number >> 8) & 255;
  const b = number & 255;
  return [`rgb(${r}, ${g}, ${b})`, `rgb(${255 - r}, ${255 - g}, ${255 - b})`];
}

/** The area with the mark's column in it. */
function withMark(
  area: { x: number; y: number; width: number; height: number },
  mark: { x: number; y: number } | null,
): { x: number; y: number; width: number; height: number } {
  if (!mark) return area;
  const x = Math.min(area.x, mark.x);
  const y = Math.min(area.y, mark.y);
  return {
    x,
    y,
    width: Math.max(area.x + area.width, mark.x + 1) - x,
    height: Math.max(area.y + area.height, mark.y + 2) - y,
  };
}

export async function runStage(): Promise<Stage> {
  const query = new URLSearchParams(location.search);
  const mock = query.get("mock") === "1" || !inHost();
  const kivo = connect({ mock, query });
  const style = document.createElement("style");
  style.textContent = STYLE;
  document.head.appendChild(style);
  const canvas = document.createElement("canvas");
  canvas.style.cssText = "position:absolute;left:0;top:0;pointer-events:none";
  document.body.appendChild(canvas);
  const renderer = createRenderer(canvas, query.get("renderer"));
  console.info(`[stage] drawing with ${renderer.kind}`);
  const stage = new Stage(kivo, renderer, window.devicePixelRatio || 1, mock);
  setInterval(() => stage.logStats(), STATS_MS);
  if (mock) await new MockLayout(stage).build(query);
  else {
    // The host waits for a frame of each layout's mark before its windows
    // move; a host that does not read marks refuses, which needs nothing.
    hostRequest({ type: "marks" }).catch(() => undefined);
    hostSubscribe((message) => stage.push(message));
  }
  return stage;
}

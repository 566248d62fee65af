// WidgetContext: what the stage hands one widget instance.
import {
  DrawList,
  ImageAsset,
  Layer,
  Plot,
  type DrawResources,
  type PaintFunction,
  type PlotOptions,
} from "./draw/drawlist";
import { Emitter } from "./emitter";
import type { Kivo } from "./kivo";

export type SettingValue = number | boolean | string;
export type WidgetSettings = Record<string, SettingValue>;

export interface WidgetContextEvents {
  resize: { width: number; height: number };
  editmode: boolean;
  settings: WidgetSettings;
}

export type DrawHandler = (list: DrawList) => void;

/** What the stage does for a context. */
export interface StageSide {
  requestFrame(): void;
  requestSize(ctx: WidgetContext, width: number, height: number): void;
  isShown(ctx: WidgetContext): boolean;
  readonly resources: DrawResources;
}

export class WidgetContext extends Emitter<WidgetContextEvents> {
  width: number;
  height: number;
  editMode = false;
  settings: WidgetSettings;
  handler: DrawHandler | null = null;
  list: DrawList | null = null;
  dirty = true;
  draws = 0;

  constructor(
    readonly kivo: Kivo,
    readonly widget: string,
    readonly instance: string,
    width: number,
    height: number,
    readonly dpr: number,
    settings: WidgetSettings,
    readonly root: HTMLElement,
    private readonly stage: StageSide,
  ) {
    super();
    this.width = width;
    this.height = height;
    this.settings = settings;
  }

  onDraw(handler: DrawHandler): void {
    this.handler = handler;
    this.requestDraw();
  }

  /** Marks the widget dirty; a frame is asked for only while it is shown. */
  requestDraw(): void {
    this.dirty = true;
    if (this.stage.isShown(this)) this.stage.requestFrame();
  }

  requestSize(width: number, height: number): void {
    this.stage.requestSize(this, Math.round(width), Math.round(height));
  }

  asset(path: string): string {
    return `/widgets/${this.widget}/${path}`;
  }

  async font(family: string, path: string, descriptors?: FontFaceDescriptors): Promise<void> {
    const face = new FontFace(family, `url(${this.asset(path)})`, descriptors);
    await face.load();
    document.fonts.add(face);
  }

  layer(width: number, height: number, paint: PaintFunction): Layer {
    return new Layer(width, height, paint);
  }

  image(path: string): ImageAsset {
    return new ImageAsset(this.asset(path), () => this.requestDraw());
  }

  plot(options: PlotOptions): Plot {
    return new Plot(options);
  }

  /** Records the widget's draw list; a handler that throws keeps what it drew. */
  record(): void {
    this.dirty = false;
    if (!this.handler) {
      this.list = null;
      return;
    }
    const list = new DrawList(this.width, this.height, this.dpr, this.stage.resources);
    this.draws++;
    try {
      this.handler(list);
    } catch (err) {
      console.error(`[${this.instance}] draw failed:`, err);
    }
    this.list = list;
  }

  setSize(width: number, height: number): void {
    if (width === this.width && height === this.height) return;
    this.width = width;
    this.height = height;
    this.emit("resize", { width, height });
    this.requestDraw();
  }

  setEditMode(editing: boolean): void {
    if (editing === this.editMode) return;
    this.editMode = editing;
    this.emit("editmode", editing);
    this.requestDraw();
  }

  setSettings(settings: WidgetSettings): void {
    const keys = new Set([...Object.keys(this.settings), ...Object.keys(settings)]);
    if ([...keys].every((k) => this.settings[k] === settings[k])) return;
    this.settings = settings;
    this.emit("settings", settings);
    this.requestDraw();
  }
}

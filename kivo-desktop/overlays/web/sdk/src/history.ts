// The timeline, and the recorded past: windows on the recording that serve
// scrubbing from a kept stretch, and a follower of recorded laps.
import type { Backend } from "./backend";
import { Emitter } from "./emitter";
import { ForwardSamples, blend } from "./lapdistance";
import {
  LAP_CONTACT,
  LAP_INCOMPLETE,
  LAP_IN_LAP,
  LAP_OFF_TRACK,
  LAP_OUT_LAP,
  type HistoryData,
  type Timeline,
} from "./types";

export const LAPS_KEPT = 4;
export const LAP_RETRY_SECONDS = 2;

export type Column = Float32Array | Float64Array;

export interface HistorySamples {
  times: Float64Array;
  values: Record<string, Column>;
}

/** The page's clock in seconds. */
export type Clock = () => number;

export const pageClock: Clock = () => performance.now() / 1000;

export class TimelineInfo extends Emitter<{ change: Timeline; simPaused: boolean }> {
  constructor(private readonly backend: Backend) {
    super();
    backend.events.on("timeline", (t) => this.emit("change", t));
    backend.events.on("simPaused", (paused) => this.emit("simPaused", paused));
  }

  current(): Timeline {
    return this.backend.timeline;
  }

  get replaying(): boolean {
    return this.backend.timeline.mode === "replay";
  }

  /** Live, and the sim stopped sending: what the widgets hold is from before the pause. */
  get simPaused(): boolean {
    return this.backend.simPaused;
  }

  get seekable(): boolean {
    return this.replaying && this.backend.timeline.seekable;
  }

  seek(time: number): Promise<void> {
    if (!this.seekable) return Promise.reject(new Error("the replay can't be moved"));
    return this.backend.seekReplay(this.backend.timeline.sessionNum, time);
  }
}

/** One column per asked name, NaN where the reply has none of the right length. */
export function toSamples(data: HistoryData, channels: readonly string[]): HistorySamples {
  const n = data.times.length;
  const values: Record<string, Column> = {};
  for (const name of channels) {
    const col = data.values[name];
    values[name] = col && col.length === n ? col : new Float32Array(n).fill(NaN);
  }
  return { times: data.times, values };
}

export class History {
  constructor(
    private readonly backend: Backend,
    private readonly clock: Clock = pageClock,
  ) {}

  async read(channels: string[], from: number, to: number): Promise<HistorySamples> {
    return toSamples(await this.backend.history(channels, from, to), channels);
  }

  async lap(channels: string[], at: number): Promise<RecordedLap | null> {
    const data = await this.backend.lap(channels, at);
    return data.lap ? new RecordedLap(data.lap.start, data.lap.end, data.lap.flags, toSamples(data, channels)) : null;
  }

  window(channels: string[], options: { before?: number; after?: number } = {}): HistoryWindow {
    return new HistoryWindow(this.backend, channels, options.before ?? 30, options.after ?? 5);
  }

  laps(channels: string[], options: { previous?: boolean } = {}): RecordedLaps {
    return new RecordedLaps(this.backend, channels, options.previous ?? false, this.clock);
  }
}

/** Forget on every new connection, timeline change and recording of the shown session. */
function watchForget(backend: Backend, forget: () => void, onRecording: () => void, alsoSession: boolean): void {
  backend.events.on("ready", forget);
  backend.events.on("timeline", forget);
  if (alsoSession) backend.events.on("session", forget);
  backend.events.on("recording", (sessionNum) => {
    if (sessionNum !== backend.timeline.sessionNum) return;
    forget();
    onRecording();
  });
}

interface Stretch {
  from: number;
  to: number;
  samples: HistorySamples;
}

export class HistoryWindow extends Emitter<{ load: void }> {
  private kept: Stretch | null = null;
  private flight: { from: number; to: number } | null = null;
  private generation = 0;

  constructor(
    private readonly backend: Backend,
    readonly channels: readonly string[],
    readonly before: number,
    readonly after: number,
  ) {
    super();
    watchForget(
      backend,
      () => this.forget(),
      () => this.emit("load", undefined),
      false,
    );
  }

  forget(): void {
    this.kept = null;
    this.flight = null;
    this.generation++;
  }

  get(from: number, to: number): HistorySamples | null {
    const k = this.kept;
    if (k && k.from <= from && to <= k.to) return slice(k.samples, from, to);
    this.ask(from, to);
    return null;
  }

  private ask(from: number, to: number): void {
    const f = this.flight;
    if (f && f.from <= from + this.before && to - this.after <= f.to) return;
    const range = { from: from - this.before, to: to + this.after };
    this.flight = range;
    const gen = this.generation;
    this.backend.history([...this.channels], range.from, range.to).then(
      (data) => {
        if (gen !== this.generation) return;
        this.flight = null;
        // The server may cut the range (to its last 600 s): keep what it says it read.
        this.kept = { from: data.from, to: data.to, samples: toSamples(data, this.channels) };
        this.emit("load", undefined);
      },
      (err) => {
        if (gen !== this.generation) return;
        this.flight = null;
        console.warn("[kivo] history failed:", err);
      },
    );
  }
}

function lowerBound(xs: Float64Array, x: number): number {
  let lo = 0;
  let hi = xs.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (xs[mid] < x) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function slice(s: HistorySamples, from: number, to: number): HistorySamples {
  const a = lowerBound(s.times, from);
  const b = lowerBound(s.times, to + 1e-9);
  const values: Record<string, Column> = {};
  for (const [name, col] of Object.entries(s.values)) values[name] = col.subarray(a, b);
  return { times: s.times.subarray(a, b), values };
}

export class RecordedLap {
  private forward: ForwardSamples | null = null;

  constructor(
    readonly start: number,
    readonly end: number,
    readonly flags: number,
    readonly samples: HistorySamples,
  ) {}

  get times(): Float64Array {
    return this.samples.times;
  }
  get values(): Record<string, Column> {
    return this.samples.values;
  }
  get isIncomplete(): boolean {
    return (this.flags & LAP_INCOMPLETE) !== 0;
  }
  get isInLap(): boolean {
    return (this.flags & LAP_IN_LAP) !== 0;
  }
  get isOutLap(): boolean {
    return (this.flags & LAP_OUT_LAP) !== 0;
  }
  get isOffTrack(): boolean {
    return (this.flags & LAP_OFF_TRACK) !== 0;
  }
  get hasContact(): boolean {
    return (this.flags & LAP_CONTACT) !== 0;
  }
  /** Its lapTime runs from the line: neither an out-lap nor incomplete (an in-lap counts). */
  get isTimedFromLine(): boolean {
    return !this.isOutLap && !this.isIncomplete;
  }

  forwardDistances(): ForwardSamples {
    if (!this.forward) {
      const d = this.values.lapDistance ?? new Float32Array(this.times.length).fill(NaN);
      this.forward = ForwardSamples.pick(d);
    }
    return this.forward;
  }

  valueAt(channel: string, d: number): number {
    const col = this.values[channel];
    const b = col ? this.forwardDistances().between(d) : null;
    return col && b ? blend(col, b) : NaN;
  }

  nearestAt(channel: string, d: number): number {
    const col = this.values[channel];
    const b = col ? this.forwardDistances().between(d) : null;
    return col && b ? col[b.k < 0.5 ? b.i0 : b.i1] : NaN;
  }

  /** Seconds since the line at lap distance d, from the lap's lapTime channel. */
  timeAt(d: number): number | null {
    const lapTime = this.values.lapTime;
    if (!lapTime || !Number.isFinite(d)) return null;
    const fwd = this.forwardDistances();
    const b = fwd.between(d);
    if (b) {
      const t = blend(lapTime, b);
      return Number.isFinite(t) ? t : null;
    }
    if (!this.isTimedFromLine) return null;
    if (d <= 0) return 0;
    const n = fwd.length;
    if (n > 0 && d < fwd.distance[0]) return (lapTime[fwd.index[0]] * d) / fwd.distance[0];
    if (this.isInLap) return null;
    const total = this.end - this.start;
    if (d >= 1 || n === 0) return total;
    const dl = fwd.distance[n - 1];
    const t0 = lapTime[fwd.index[n - 1]];
    return t0 + ((total - t0) * (d - dl)) / (1 - dl);
  }
}

interface KeptLap {
  lap: RecordedLap;
  toEnd: boolean;
}

export class RecordedLaps extends Emitter<{ load: void }> {
  private keptLaps: KeptLap[] = [];
  private previousOf = new Map<RecordedLap, RecordedLap | null>();
  private asking = false;
  private missedAt = -Infinity;
  private generation = 0;

  constructor(
    private readonly backend: Backend,
    readonly channels: readonly string[],
    readonly withPrevious: boolean,
    private readonly clock: Clock,
  ) {
    super();
    watchForget(
      backend,
      () => this.forget(),
      () => this.emit("load", undefined),
      true,
    );
  }

  forget(): void {
    this.keptLaps = [];
    this.previousOf = new Map();
    this.asking = false;
    this.missedAt = -Infinity;
    this.generation++;
  }

  /** The kept lap at t, without asking. */
  kept(t: number): RecordedLap | null {
    for (const k of this.keptLaps) {
      const l = k.lap;
      if (l.start <= t && (t < l.end || (k.toEnd && t <= l.end))) {
        if (this.withPrevious && !this.previousOf.has(l)) continue;
        return l;
      }
    }
    return null;
  }

  at(t: number): RecordedLap | null {
    const lap = this.kept(t);
    if (lap) return lap;
    if (!this.asking && this.clock() - this.missedAt >= LAP_RETRY_SECONDS) void this.ask(t);
    return null;
  }

  previous(lap: RecordedLap): RecordedLap | null {
    return this.previousOf.get(lap) ?? null;
  }

  private async fetch(t: number): Promise<RecordedLap | null> {
    const data = await this.backend.lap([...this.channels], t);
    return data.lap
      ? new RecordedLap(data.lap.start, data.lap.end, data.lap.flags, toSamples(data, this.channels))
      : null;
  }

  private keep(lap: RecordedLap, toEnd: boolean): RecordedLap {
    let entry = this.keptLaps.find((k) => k.lap.start === lap.start && k.lap.end === lap.end);
    if (!entry) {
      entry = { lap, toEnd: false };
      this.keptLaps.push(entry);
      while (this.keptLaps.length > LAPS_KEPT) {
        const old = this.keptLaps.shift()!;
        this.previousOf.delete(old.lap);
      }
    }
    if (toEnd) entry.toEnd = true;
    return entry.lap;
  }

  private async ask(t: number): Promise<void> {
    this.asking = true;
    const gen = this.generation;
    try {
      const found = await this.fetch(t);
      if (gen !== this.generation) return;
      if (!found) {
        this.missedAt = this.clock();
        return;
      }
      const lap = this.keep(found, t === found.end);
      if (this.withPrevious && !this.previousOf.has(lap)) {
        const prev = await this.findPrevious(lap);
        if (gen !== this.generation) return;
        this.previousOf.set(lap, prev);
      }
      this.emit("load", undefined);
    } catch (err) {
      if (gen !== this.generation) return;
      console.warn("[kivo] lap request failed:", err);
      this.missedAt = this.clock();
    } finally {
      if (gen === this.generation) this.asking = false;
    }
  }

  private async findPrevious(lap: RecordedLap): Promise<RecordedLap | null> {
    const near = this.keptLaps.find((k) => k.lap !== lap && Math.abs(k.lap.end - lap.start) <= 1e-6);
    if (near) return near.lap;
    if (!(lap.start > 0)) return null;
    const prev = await this.fetch(lap.start - 0.001);
    if (!prev || Math.abs(prev.end - lap.start) > 0.001) return null;
    return this.keep(prev, false);
  }
}

// Test doubles: a clock with timers that only move when told, a WebSocket
// that the test drives, a scripted backend, and the golden files.
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { BackendState, type Backend, type BackendEvents } from "../../sdk/src/backend";
import type { SocketLike } from "../../sdk/src/connection";
import { Emitter } from "../../sdk/src/emitter";
import type { HistoryData } from "../../sdk/src/types";

// Bundled into build/tests/unit: three levels below the project.
const WEB = resolve(import.meta.dirname ?? ".", "../../..");
export const GOLDEN = join(WEB, "../../../testdata/overlay-protocol");

export function golden(name: string): Uint8Array {
  return new Uint8Array(readFileSync(join(GOLDEN, name)));
}

export function goldenExpected(): Record<string, any> {
  return JSON.parse(readFileSync(join(GOLDEN, "expected.json"), "utf8"));
}

interface Timer {
  at: number;
  fn: () => void;
  every: number;
  id: number;
}

export class FakeTimers {
  now = 0;
  private timers: Timer[] = [];
  private next = 1;

  setTimeout = (fn: () => void, ms: number): unknown => this.add(fn, ms, 0);
  setInterval = (fn: () => void, ms: number): unknown => this.add(fn, ms, ms);
  clearTimeout = (id: unknown): void => {
    this.timers = this.timers.filter((t) => t.id !== id);
  };

  private add(fn: () => void, ms: number, every: number): number {
    const id = this.next++;
    this.timers.push({ at: this.now + Math.max(0, ms), fn, every, id });
    return id;
  }

  get pending(): number[] {
    return this.timers.map((t) => t.at - this.now);
  }

  /** Moves the clock on, running every timer that falls due in order. */
  advance(ms: number): void {
    const end = this.now + ms;
    for (;;) {
      const due = this.timers.filter((t) => t.at <= end + 1e-6).sort((a, b) => a.at - b.at || a.id - b.id)[0];
      if (!due) break;
      this.now = due.at;
      if (due.every > 0) due.at += due.every;
      else this.timers = this.timers.filter((t) => t !== due);
      due.fn();
    }
    this.now = end;
  }
}

export class FakeSocket implements SocketLike {
  binaryType = "blob";
  readyState = 0;
  sent: Record<string, unknown>[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;

  constructor(readonly url: string) {}

  send(data: string): void {
    this.sent.push(JSON.parse(data));
  }

  close(): void {
    if (this.readyState === 3) return;
    this.readyState = 3;
    queueMicrotask(() => this.onclose?.({}));
  }

  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }

  /** The server side closed or the connection failed. */
  drop(): void {
    this.readyState = 3;
    this.onclose?.({});
  }

  text(msg: unknown): void {
    this.onmessage?.({ data: typeof msg === "string" ? msg : JSON.stringify(msg) });
  }

  binary(bytes: Uint8Array): void {
    this.onmessage?.({ data: bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) });
  }

  last(): Record<string, unknown> {
    return this.sent[this.sent.length - 1];
  }
}

/** Lets pending promise callbacks run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise<void>((r) => setImmediate(r));
}

export interface Call {
  type: string;
  args: unknown[];
  resolve: (v: unknown) => void;
  reject: (e: Error) => void;
}

/** A backend whose requests wait until the test answers them. */
export class ScriptedBackend implements Backend {
  readonly events = new Emitter<BackendEvents>();
  readonly state = new BackendState(this.events);
  connected = true;
  calls: Call[] = [];

  get session() {
    return this.state.session;
  }
  get preferences() {
    return this.state.preferences;
  }
  get reference() {
    return this.state.reference;
  }
  get signInNeeded() {
    return this.state.signInNeeded;
  }
  get simPaused() {
    return this.state.simPaused;
  }
  get timeline() {
    return this.state.timeline;
  }
  get trackLayout() {
    return this.state.trackLayout;
  }

  private call<T>(type: string, args: unknown[]): Promise<T> {
    return new Promise<T>((resolve, reject) =>
      this.calls.push({ type, args, resolve: resolve as (v: unknown) => void, reject }),
    );
  }

  subscribe(channels: string[], maxHz: number) {
    return this.call<number>("subscribe", [channels, maxHz]);
  }
  unsubscribe(id: number) {
    this.calls.push({ type: "unsubscribe", args: [id], resolve: () => undefined, reject: () => undefined });
  }
  history(channels: string[], from: number, to: number) {
    return this.call<HistoryData>("history", [channels, from, to]);
  }
  lap(channels: string[], at: number) {
    return this.call<HistoryData>("lap", [channels, at]);
  }
  constants(names: string[]) {
    return this.call<Record<string, unknown>>("constants", [names]);
  }
  seekReplay(sessionNum: number, time: number) {
    return this.call<void>("seekReplay", [sessionNum, time]);
  }

  take(type: string): Call[] {
    const out = this.calls.filter((c) => c.type === type);
    this.calls = this.calls.filter((c) => c.type !== type);
    return out;
  }
}

/** A history reply of evenly spaced samples. */
export function historyData(times: number[], columns: Record<string, number[]>, lap?: HistoryData["lap"]): HistoryData {
  const values: HistoryData["values"] = {};
  for (const [k, v] of Object.entries(columns)) values[k] = Float32Array.from(v);
  const data: HistoryData = {
    from: times[0] ?? 0,
    to: times[times.length - 1] ?? 0,
    channels: Object.keys(columns).map((name) => ({ name, type: "f32" })),
    times: Float64Array.from(times),
    values,
  };
  if (lap !== undefined) data.lap = lap;
  return data;
}

/** Captures console output of one kind while fn runs. */
export async function captureConsole(kinds: ("warn" | "error" | "info")[], fn: () => unknown): Promise<string[]> {
  const lines: string[] = [];
  const saved = kinds.map((k) => [k, console[k]] as const);
  for (const k of kinds)
    console[k] = (...args: unknown[]) =>
      lines.push(args.map((a) => (a instanceof Error ? a.message : String(a))).join(" "));
  try {
    await fn();
  } finally {
    for (const [k, f] of saved) console[k] = f;
  }
  return lines;
}

// The page's connection to the desktop program's data server (protocol 9):
// greets, answers requests by id, turns events and binary messages into the
// backend's current values, and reconnects with a growing back-off.
import { BackendState, RequestTimedOut, type Backend, type BackendEvents } from "./backend";
import { decodeFrame, decodeHistory, decodeReference, messageTag, readTrackLayout } from "./decode";
import { Emitter } from "./emitter";
import { pageTrace } from "./frametrace";
import { PROTOCOL, type HistoryData, type Preferences } from "./types";

export const REQUEST_TIMEOUT_MS = 10_000;
export const FIRST_RETRY_MS = 250;
export const MAX_RETRY_MS = 5000;

/** The part of a WebSocket the connection uses. */
export interface SocketLike {
  binaryType: string;
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface ConnectionOptions {
  url: string;
  createSocket?: (url: string) => SocketLike;
  timers?: Timers;
}

const SOCKET_OPEN = 1;

interface Pending {
  type: string;
  resolve: (value: unknown) => void;
  reject: (err: Error) => void;
  timer: unknown;
}

type Reply = Record<string, unknown>;

export class Connection implements Backend {
  readonly events = new Emitter<BackendEvents>();
  private readonly state = new BackendState(this.events);
  private socket: SocketLike | null = null;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private retryMs = FIRST_RETRY_MS;
  private open = false;
  private readonly createSocket: (url: string) => SocketLike;
  private readonly timers: Timers;

  constructor(private readonly options: ConnectionOptions) {
    this.createSocket = options.createSocket ?? ((url) => new WebSocket(url) as unknown as SocketLike);
    this.timers = options.timers ?? {
      setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
      clearTimeout: (h) => globalThis.clearTimeout(h as number),
    };
    this.connect();
  }

  get connected(): boolean {
    return this.open;
  }
  get session() {
    return this.state.session;
  }
  get preferences(): Preferences {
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

  async subscribe(channels: string[], maxHz: number): Promise<number> {
    const reply = (await this.request("subscribe", { channels, maxHz })) as Reply;
    return Number(reply.subscription);
  }

  unsubscribe(id: number): void {
    if (!this.open) return;
    this.request("unsubscribe", { subscription: id }).catch(() => undefined);
  }

  history(channels: string[], from: number, to: number): Promise<HistoryData> {
    return this.request("history", { channels, from, to }) as Promise<HistoryData>;
  }

  lap(channels: string[], at: number): Promise<HistoryData> {
    return this.request("lap", { channels, at }) as Promise<HistoryData>;
  }

  async constants(names: string[]): Promise<Record<string, unknown>> {
    const reply = (await this.request("constants", { names })) as Reply;
    const values = reply.values;
    return values && typeof values === "object" ? (values as Record<string, unknown>) : {};
  }

  async seekReplay(sessionNum: number, time: number): Promise<void> {
    await this.request("seekReplay", { sessionNum, time });
  }

  private connect(): void {
    const socket = this.createSocket(this.options.url);
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    socket.onopen = () => {
      if (socket === this.socket) this.greet(socket);
    };
    socket.onclose = () => this.closed(socket);
    socket.onerror = () => undefined;
    socket.onmessage = (ev) => {
      if (socket === this.socket) this.message(ev.data);
    };
  }

  private greet(socket: SocketLike): void {
    this.request("hello", {}).then(
      (reply) => this.greeted(reply as Reply),
      (err) => {
        console.warn("[kivo] hello failed:", err);
        socket.close();
      },
    );
  }

  private greeted(reply: Reply): void {
    if (reply.protocol !== PROTOCOL) {
      console.warn(`[kivo] data server speaks protocol ${String(reply.protocol)}, the SDK ${PROTOCOL}`);
    }
    this.retryMs = FIRST_RETRY_MS;
    this.open = true;
    const prefs = reply.preferences as Partial<Preferences> | undefined;
    if (prefs && typeof prefs === "object") {
      this.state.preferences = { units: prefs.units === "imperial" ? "imperial" : "metric" };
    }
    this.state.setSession((reply.session as never) ?? null);
    if (reply.reference === null || reply.reference === undefined) this.state.setReference(null);
    this.state.setSignInNeeded(reply.signInNeeded === true);
    this.state.setSimPaused(reply.simPaused === true);
    this.state.setTimeline(reply.timeline);
    this.events.emit("ready", undefined);
  }

  private closed(socket: SocketLike): void {
    if (socket !== this.socket) return;
    if (this.open) console.warn("[kivo] lost the connection to the data server; reconnecting");
    this.socket = null;
    this.open = false;
    for (const [id, p] of this.pending) {
      this.pending.delete(id);
      this.timers.clearTimeout(p.timer);
      p.reject(new Error("disconnected"));
    }
    this.timers.setTimeout(() => this.connect(), this.retryMs);
    this.retryMs = Math.min(this.retryMs * 2, MAX_RETRY_MS);
  }

  private request(type: string, keys: Record<string, unknown>): Promise<unknown> {
    const socket = this.socket;
    if (!socket || socket.readyState !== SOCKET_OPEN) return Promise.reject(new Error("not connected"));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = this.timers.setTimeout(() => {
        if (this.pending.delete(id)) reject(new RequestTimedOut(`${type} timed out`));
      }, REQUEST_TIMEOUT_MS);
      this.pending.set(id, { type, resolve, reject, timer });
      socket.send(JSON.stringify({ id, type, ...keys }));
    });
  }

  private settle(id: number): Pending | undefined {
    const p = this.pending.get(id);
    if (!p) return undefined;
    this.pending.delete(id);
    this.timers.clearTimeout(p.timer);
    return p;
  }

  private message(data: unknown): void {
    if (typeof data === "string") this.text(data);
    else if (data instanceof ArrayBuffer) this.binary(data);
    else if (ArrayBuffer.isView(data)) this.binary(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
  }

  private text(data: string): void {
    let msg: Reply;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (!msg || typeof msg !== "object") return;
    if (typeof msg.id === "number") {
      const p = this.settle(msg.id);
      if (p) {
        if (msg.type === "error") p.reject(new Error(typeof msg.message === "string" ? msg.message : "error"));
        else p.resolve(msg);
        return;
      }
      // A subscription whose request timed out: nobody reads its frames.
      if (msg.type === "subscribed" && typeof msg.subscription === "number") {
        this.unsubscribe(msg.subscription);
        return;
      }
    }
    this.event(msg);
  }

  private event(msg: Reply): void {
    switch (msg.type) {
      case "session":
        this.state.setSession((msg.session as never) ?? null);
        break;
      case "reference":
        if (msg.reference === null) this.state.setReference(null);
        break;
      case "timeline":
        if (msg.timeline) this.state.setTimeline(msg.timeline);
        break;
      case "signInNeeded":
        this.state.setSignInNeeded(msg.signInNeeded === true);
        break;
      case "simPaused":
        this.state.setSimPaused(msg.simPaused === true);
        break;
      case "recording":
        this.events.emit("recording", Number(msg.sessionNum));
        break;
      case "trackLayout":
        this.state.setTrackLayout(readTrackLayout(msg.trackLayout));
        break;
    }
  }

  private binary(buf: ArrayBuffer | Uint8Array): void {
    switch (messageTag(buf)) {
      case "FRM1": {
        const frame = decodeFrame(buf);
        if (!frame) break;
        pageTrace()?.got(frame.sessionTime);
        this.events.emit("frame", frame);
        break;
      }
      case "HIS1": {
        const decoded = decodeHistory(buf);
        if (!decoded) break;
        const p = this.settle(decoded.id);
        if (!p) break;
        if (decoded.history) p.resolve(decoded.history);
        else p.reject(new Error("malformed history"));
        break;
      }
      case "REF1": {
        const ref = decodeReference(buf);
        if (ref) this.state.setReference(ref);
        else console.warn("[kivo] ignoring a malformed comparison lap");
        break;
      }
    }
  }
}

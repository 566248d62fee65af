// Channel subscriptions: every subscribe call is a subscription of its own at
// the server, opened again (with a "reset") on every new connection, and asked
// for again when its request timed out.
import { RequestTimedOut, type Backend } from "./backend";
import { Emitter } from "./emitter";

export interface SubscriptionEvents {
  frame: { sessionTime: number; sequence: number };
  reset: void;
}

export class Subscription extends Emitter<SubscriptionEvents> {
  readonly channels: readonly string[];
  readonly maxHz: number;
  /** The server's id; 0 until the server answered. */
  serverId = 0;
  private readonly index = new Map<string, number>();
  private values: Float32Array | null = null;

  constructor(channels: string[], maxHz: number) {
    super();
    this.channels = [...channels];
    this.maxHz = maxHz;
    this.channels.forEach((name, i) => {
      if (!this.index.has(name)) this.index.set(name, i);
    });
  }

  /** The latest value of a channel; NaN before the first frame, for names not subscribed and where the sim gives none. */
  get(name: string): number {
    const i = this.index.get(name);
    if (i === undefined || !this.values || i >= this.values.length) return NaN;
    return this.values[i];
  }

  available(name: string): boolean {
    return Number.isFinite(this.get(name));
  }

  take(values: Float32Array, sessionTime: number, sequence: number): void {
    this.values = values;
    this.emit("frame", { sessionTime, sequence });
  }
}

export class Telemetry {
  private readonly subs = new Set<Subscription>();

  constructor(private readonly backend: Backend) {
    backend.events.on("frame", (frame) => {
      for (const sub of this.subs) {
        if (sub.serverId !== 0 && sub.serverId === frame.subscription) {
          sub.take(frame.values, frame.sessionTime, frame.sequence);
          return;
        }
      }
    });
    backend.events.on("ready", () => {
      for (const sub of this.subs) sub.serverId = 0;
      for (const sub of this.subs) {
        sub.emit("reset", undefined);
        this.open(sub);
      }
    });
  }

  subscribe(channels: string[], options: { maxHz?: number } = {}): Subscription {
    const sub = new Subscription(channels, options.maxHz ?? 0);
    this.subs.add(sub);
    if (this.backend.connected) this.open(sub);
    return sub;
  }

  unsubscribe(sub: Subscription): void {
    this.subs.delete(sub);
    if (sub.serverId !== 0) this.backend.unsubscribe(sub.serverId);
    sub.serverId = 0;
  }

  private open(sub: Subscription): void {
    this.backend.subscribe([...sub.channels], sub.maxHz).then(
      (id) => {
        if (!this.subs.has(sub)) this.backend.unsubscribe(id);
        else sub.serverId = id;
      },
      (err) => {
        console.warn("[kivo] subscribe failed:", err);
        // Late on a loaded machine, not refused: ask again on the same connection,
        // or the widget would wait for a stream that never comes.
        if (err instanceof RequestTimedOut && this.subs.has(sub) && this.backend.connected) this.open(sub);
      },
    );
  }
}

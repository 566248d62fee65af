// What every data source offers the page library: the data server's
// connection, or the synthetic source of the development kit.
import type { Emitter } from "./emitter";
import type { HistoryData, Preferences, RawFrame, ReferenceData, Session, Timeline, TrackLayout } from "./types";

export interface BackendEvents {
  ready: void;
  frame: RawFrame;
  session: Session | null;
  timeline: Timeline;
  reference: ReferenceData | null;
  signInNeeded: boolean;
  simPaused: boolean;
  trackLayout: TrackLayout | null;
  recording: number;
}

export interface Backend {
  readonly events: Emitter<BackendEvents>;
  readonly connected: boolean;
  readonly session: Session | null;
  readonly preferences: Preferences;
  readonly reference: ReferenceData | null;
  /** Signing in would bring a comparison lap: the datapack laps wait for it. */
  readonly signInNeeded: boolean;
  /** The sim stopped ticking while live (not in a replay): the latest values are old ones. */
  readonly simPaused: boolean;
  readonly timeline: Timeline;
  readonly trackLayout: TrackLayout | null;
  subscribe(channels: string[], maxHz: number): Promise<number>;
  unsubscribe(id: number): void;
  history(channels: string[], from: number, to: number): Promise<HistoryData>;
  lap(channels: string[], at: number): Promise<HistoryData>;
  constants(names: string[]): Promise<Record<string, unknown>>;
  seekReplay(sessionNum: number, time: number): Promise<void>;
}

/** A request that got no answer in time; on a connection that is still open. */
export class RequestTimedOut extends Error {}

/** Current values shared by every backend, each setter emitting only on a real change. */
export class BackendState {
  session: Session | null = null;
  preferences: Preferences = { units: "metric" };
  reference: ReferenceData | null = null;
  signInNeeded = false;
  simPaused = false;
  timeline: Timeline = { mode: "live", sessionNum: 0, seekable: false };
  trackLayout: TrackLayout | null = null;

  constructor(private readonly events: Emitter<BackendEvents>) {}

  setSession(session: Session | null): void {
    if (JSON.stringify(session) === JSON.stringify(this.session)) return;
    this.session = session;
    this.events.emit("session", session);
  }

  setTimeline(raw: unknown): void {
    const t = readTimeline(raw);
    const cur = this.timeline;
    if (t.mode === cur.mode && t.sessionNum === cur.sessionNum && t.seekable === cur.seekable) return;
    this.timeline = t;
    this.events.emit("timeline", t);
  }

  setReference(ref: ReferenceData | null): void {
    if ((ref?.info.id ?? null) === (this.reference?.info.id ?? null)) return;
    this.reference = ref;
    this.events.emit("reference", ref);
  }

  setSignInNeeded(needed: boolean): void {
    if (needed === this.signInNeeded) return;
    this.signInNeeded = needed;
    this.events.emit("signInNeeded", needed);
  }

  setSimPaused(paused: boolean): void {
    if (paused === this.simPaused) return;
    this.simPaused = paused;
    this.events.emit("simPaused", paused);
  }

  setTrackLayout(layout: TrackLayout | null): void {
    const cur = this.trackLayout;
    if (layout === cur) return;
    if (layout && cur && layout.trackId === cur.trackId && layout.simId === cur.simId && layout.version === cur.version)
      return;
    this.trackLayout = layout;
    this.events.emit("trackLayout", layout);
  }
}

export function readTimeline(raw: unknown): Timeline {
  if (!raw || typeof raw !== "object") return { mode: "live", sessionNum: 0, seekable: false };
  const o = raw as Record<string, unknown>;
  return {
    mode: o.mode === "replay" ? "replay" : "live",
    sessionNum: typeof o.sessionNum === "number" ? o.sessionNum : 0,
    seekable: o.seekable === true,
  };
}

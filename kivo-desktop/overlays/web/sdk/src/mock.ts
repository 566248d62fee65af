// The development kit's synthetic data source: a car lapping a made-up
// circuit at 60 Hz, a recording of that driving with its replay, a comparison
// lap, a track layout and car constants. Same operations as the connection.
import { BackendState, type Backend, type BackendEvents } from "./backend";
import { Emitter } from "./emitter";
import { encodeTelemetry } from "./laptelemetry";
import {
  LAP_INCOMPLETE,
  LAP_IN_LAP,
  LAP_OUT_LAP,
  type HistoryData,
  type ReferenceData,
  type Session,
  type TrackLayout,
  type TrackSection,
} from "./types";

export const RATE = 60;
export const LAP_SECONDS = 40;
export const RECORDING_STARTS = 60;
export const CAR_IN_PIT_STALL = 2;
const EASE_SECONDS = 0.25;
const HISTORY_DELAY_MS = 15;
const REPLAY_START = 100;

export interface MockOptions {
  reference: "" | "datapack" | "own";
  track: "" | "sections" | "path";
  pit: boolean;
  inlap: boolean;
  replay: boolean;
  /** Where the replay starts, in session seconds: before RECORDING_STARTS it shows what wasn't recorded. */
  replayFrom: number;
  /** Signed out: no comparison lap, and signing in would bring one. */
  signedOut: boolean;
  /** Live, the sim stops ticking after PAUSE_AFTER seconds of driving. */
  paused: boolean;
}

export const PAUSE_AFTER = 2;

export function mockOptionsFrom(query: URLSearchParams): MockOptions {
  const ref = query.get("reference");
  const track = query.get("track");
  return {
    reference: ref === "1" ? "datapack" : ref === "own" ? "own" : "",
    track: track === "1" ? "sections" : track === "path" ? "path" : "",
    pit: query.get("pit") === "1",
    inlap: query.get("inlap") === "1",
    replay: query.get("replay") === "1",
    replayFrom: Number(query.get("replayFrom") ?? REPLAY_START) || 0,
    signedOut: query.get("signedOut") === "1",
    paused: query.get("paused") === "1",
  };
}

export interface Inputs {
  throttle: number;
  brake: number;
  steer: number;
}

const PHASES: (Inputs & { until: number })[] = [
  { until: 6, throttle: 1, brake: 0, steer: 0 },
  { until: 7.5, throttle: 0, brake: 0.95, steer: 0 },
  { until: 10, throttle: 0.35, brake: 0.2, steer: 1.4 },
  { until: 15, throttle: 1, brake: 0, steer: 0.1 },
  { until: 16, throttle: 0, brake: 0.7, steer: 0 },
  { until: 19, throttle: 0.6, brake: 0, steer: -0.9 },
  { until: 26, throttle: 1, brake: 0, steer: 0 },
  { until: 28, throttle: 0, brake: 1, steer: 0 },
  { until: 31, throttle: 0.25, brake: 0.1, steer: -2.2 },
  { until: 36, throttle: 0.9, brake: 0, steer: 0.4 },
  { until: 40, throttle: 1, brake: 0, steer: 0 },
];

export const CONSTANTS: Record<string, number> = {
  rpmIdle: 1800,
  rpmRedline: 8200,
  shiftLightFirstRpm: 6800,
  shiftLightShiftRpm: 7600,
  shiftLightLastRpm: 7800,
  shiftLightBlinkRpm: 8000,
  fuelCapacity: 60,
  fuelMaxFraction: 1,
  fuelDensity: 0.75,
  forwardGears: 6,
};

export const MOCK_SESSION: Session = {
  sim: "mock",
  carId: 0,
  trackId: 0,
  carName: "Mock car",
  trackName: "Mock circuit",
  trackLength: 4000,
  sessionType: "Practice",
};

/** Replay script: wall seconds, replay seconds per wall second; a duration of 0 jumps by the rate. */
export const REPLAY_SCRIPT: [number, number][] = [
  [6, 1],
  [2, 0],
  [3, -2],
  [1.5, 0],
  [4, 1],
  [0, -25],
  [3, 1],
  [0, 40],
  [3, 1],
  [2, -8],
];

function lapTimeOf(t: number): number {
  return ((t % LAP_SECONDS) + LAP_SECONDS) % LAP_SECONDS;
}

/** The driver's inputs at session time t, eased into each phase with a smoothstep. */
export function phaseAt(t: number): Inputs {
  const lt = lapTimeOf(t);
  let p = PHASES.findIndex((ph) => ph.until > lt);
  if (p < 0) p = PHASES.length - 1;
  const cur = PHASES[p];
  const prev = PHASES[(p + PHASES.length - 1) % PHASES.length];
  const begin = p === 0 ? 0 : prev.until;
  const k = Math.min(1, (lt - begin) / EASE_SECONDS);
  const s = k * k * (3 - 2 * k);
  const mix = (a: number, b: number) => a + (b - a) * s;
  return {
    throttle: mix(prev.throttle, cur.throttle),
    brake: mix(prev.brake, cur.brake),
    steer: mix(prev.steer, cur.steer),
  };
}

export function stepSpeed(speed: number, inp: Inputs): number {
  return Math.min(85, Math.max(15, speed + (inp.throttle * 9 - inp.brake * 28 - 1.5) / RATE));
}

const LAT_LIMIT = 2.6 * 9.80665;

/** Every channel the model makes, for session time t. */
export function modelValues(
  t: number,
  inp: Inputs,
  speed: number,
  opts: Pick<MockOptions, "pit" | "inlap">,
): Record<string, number> {
  const lt = lapTimeOf(t);
  const lapIndex = Math.floor(t / LAP_SECONDS);
  return {
    throttle: inp.throttle,
    brake: inp.brake,
    steeringAngle: inp.steer,
    speed,
    gear: Math.min(6, Math.max(1, Math.ceil(speed / 14))),
    longAccel: inp.throttle * 9 - inp.brake * 28 - 1.5,
    latAccel: LAT_LIMIT * Math.tanh((speed * speed * inp.steer) / (12 * 2.7) / LAT_LIMIT),
    rpm: 4000 + ((speed % 14) / 14) * 4000,
    lapDistance: lt / LAP_SECONDS,
    lapDistanceAbs: (lt / LAP_SECONDS) * 4000,
    lapTime: lt,
    lap: lapIndex + 1,
    clutch: 1,
    onTrack: 1,
    onPitRoad: 0,
    pitLimiter: opts.pit ? 1 : 0,
    absActive: inp.brake > 0.9 ? 1 : 0,
    carState: opts.inlap && lt < 1.5 / RATE && lapIndex % 2 === 1 ? CAR_IN_PIT_STALL : 0,
  };
}

/** Speeds over one settled lap, index = lap time × RATE. */
function settledSpeeds(inputsAt: (t: number) => Inputs): Float64Array {
  const n = LAP_SECONDS * RATE;
  const out = new Float64Array(n);
  let speed = 30;
  for (let i = 0; i < 2 * n; i++) {
    speed = stepSpeed(speed, inputsAt(i / RATE));
    if (i >= n) out[i - n] = speed;
  }
  return out;
}

/** The recorded driving: the model without noise, as a pure function of time. */
export class Recording {
  private readonly speeds = settledSpeeds(phaseAt);

  constructor(private readonly opts: Pick<MockOptions, "pit" | "inlap">) {}

  valuesAt(t: number): Record<string, number> {
    const i = Math.min(this.speeds.length - 1, Math.floor(lapTimeOf(t) * RATE + 1e-6));
    return modelValues(t, phaseAt(t), this.speeds[i], this.opts);
  }

  /** Samples at k / RATE from the first at or after from up to to. */
  samples(channels: string[], from: number, to: number, before = false): HistoryData {
    const first = Math.ceil(Math.max(from, RECORDING_STARTS) * RATE - 1e-6);
    const last = before ? Math.ceil(to * RATE - 1e-6) - 1 : Math.floor(to * RATE + 1e-6);
    const n = Math.max(0, last - first + 1);
    const times = new Float64Array(n);
    const values: Record<string, Float32Array> = {};
    for (const name of channels) values[name] = new Float32Array(n);
    for (let k = 0; k < n; k++) {
      const t = (first + k) / RATE;
      times[k] = t;
      const v = this.valuesAt(t);
      for (const name of channels) values[name][k] = name in v ? v[name] : NaN;
    }
    return { from, to, channels: channels.map((name) => ({ name, type: "f32" })), times, values };
  }

  lap(channels: string[], at: number): HistoryData {
    if (!(at >= RECORDING_STARTS)) {
      return {
        from: at,
        to: at,
        channels: channels.map((name) => ({ name, type: "f32" })),
        times: new Float64Array(0),
        values: {},
        lap: null,
      };
    }
    const base = Math.floor(at / LAP_SECONDS) * LAP_SECONDS;
    const start = Math.max(RECORDING_STARTS, base);
    const end = base + LAP_SECONDS;
    let flags = start > base ? LAP_INCOMPLETE : 0;
    if (this.opts.inlap) flags |= Math.floor(start / LAP_SECONDS) % 2 === 0 ? LAP_IN_LAP : LAP_OUT_LAP;
    const data = this.samples(channels, start, end, true);
    data.lap = { start, end, flags };
    return data;
  }
}

/** The comparison lap: driven 0.2 s earlier, braking less and steering more. */
export function mockReference(own: boolean): ReferenceData {
  const n = LAP_SECONDS * RATE;
  const inputsAt = (t: number): Inputs => {
    const p = phaseAt(t - 0.2);
    return { throttle: p.throttle, brake: p.brake * 0.9, steer: p.steer * 1.1 };
  };
  const speeds = settledSpeeds(inputsAt);
  const cols = {
    time: [] as number[],
    lapDistance: [] as number[],
    throttle: [] as number[],
    brake: [] as number[],
    steeringAngle: [] as number[],
    speed: [] as number[],
    gear: [] as number[],
  };
  for (let i = 0; i < n; i++) {
    const d = i / n;
    const inp = inputsAt(i / RATE);
    cols.time.push(d * (LAP_SECONDS - 0.25) + 0.12 * Math.sin(6 * Math.PI * d));
    cols.lapDistance.push(d);
    cols.throttle.push(inp.throttle * 100);
    cols.brake.push(inp.brake * 100);
    cols.steeringAngle.push(inp.steer);
    cols.speed.push(speeds[i]);
    cols.gear.push(Math.min(6, Math.max(1, Math.ceil(speeds[i] / 14))));
  }
  const units: Record<string, string> = { time: "s", throttle: "%", brake: "%", steeringAngle: "rad", speed: "m/s" };
  const telemetry = encodeTelemetry(
    Object.entries(cols).map(([name, values]) => ({ name, unit: units[name] ?? "", hz: RATE, values })),
  );
  const lapTime = LAP_SECONDS - 0.25 + 0.12 * Math.sin(6 * Math.PI);
  return {
    info: own
      ? { id: "own-mock-reference", label: "Your lap · 0:39.750", lapTime, source: "ownLap" }
      : { id: "mock-reference", label: "Mock datapack · 0:39.750", lapTime, source: "tilvDatapack" },
    telemetry,
  };
}

const CORNERS: [string, number, number, number][] = [
  ["T1", 7.5, 10, -156],
  ["T2", 16, 19, -39],
  ["T3", 28, 31, -165],
];

/** The made-up circuit, traced at a steady speed, one point every 1/6 s. */
export function mockTrackLayout(withSections: boolean): TrackLayout {
  const n = 240;
  const headingAt = (t: number) =>
    CORNERS.reduce((h, [, a, b, deg]) => h + ((deg * Math.PI) / 180) * Math.min(1, Math.max(0, (t - a) / (b - a))), 0);
  const raw: [number, number][] = [[0, 0]];
  for (let i = 0; i < n; i++) {
    const h = headingAt(((i + 0.5) * LAP_SECONDS) / n);
    const [x, y] = raw[i];
    raw.push([x + Math.cos(h), y - Math.sin(h)]);
  }
  const gap = [raw[n][0] - raw[0][0], raw[n][1] - raw[0][1]];
  const pts = raw.slice(0, n).map(([x, y], i) => [x - (gap[0] * i) / n, y - (gap[1] * i) / n]);
  const xs = pts.map((p) => p[0]);
  const ys = pts.map((p) => p[1]);
  const minX = Math.min(...xs);
  const minY = Math.min(...ys);
  const side = Math.max(Math.max(...xs) - minX, Math.max(...ys) - minY);
  const sections: TrackSection[] = [];
  if (withSections) {
    let at = 0;
    for (const [name, a, b] of CORNERS) {
      sections.push({ type: "straight", name: "", start: at, end: a / LAP_SECONDS });
      sections.push({ type: "corner", name, start: a / LAP_SECONDS, end: b / LAP_SECONDS });
      at = b / LAP_SECONDS;
    }
    sections.push({ type: "straight", name: "", start: at, end: 1 });
  }
  return {
    trackId: 0,
    simId: 0,
    version: 1,
    updatedAt: 0,
    spline: {
      points: pts.map(([x, y]) => [(x - minX) / side, (y - minY) / side]),
      lapDistance: pts.map((_, i) => i / n),
    },
    sections,
  };
}

export interface MockTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  setInterval(fn: () => void, ms: number): unknown;
}

const realTimers: MockTimers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
};

export class MockBackend implements Backend {
  readonly events = new Emitter<BackendEvents>();
  readonly connected = true;
  private readonly state = new BackendState(this.events);
  private readonly recording: Recording;
  private readonly subs = new Map<number, string[]>();
  private nextSub = 1;
  private sequence = 0;
  private time = 0;
  private speed = 30;
  private position: number;
  private step = 0;
  private stepLeft = REPLAY_SCRIPT[0][0];

  constructor(
    private readonly opts: MockOptions,
    private readonly timers: MockTimers = realTimers,
    private readonly random: () => number = Math.random,
  ) {
    this.recording = new Recording(opts);
    this.position = opts.replayFrom;
    this.state.session = MOCK_SESSION;
    this.state.timeline = { mode: opts.replay ? "replay" : "live", sessionNum: 0, seekable: opts.replay };
    if (opts.reference && !opts.signedOut) this.state.reference = mockReference(opts.reference === "own");
    this.state.signInNeeded = opts.signedOut;
    if (opts.track) this.state.trackLayout = mockTrackLayout(opts.track === "sections");
    timers.setTimeout(() => this.events.emit("ready", undefined), 0);
    timers.setInterval(() => (opts.replay ? this.replayTick() : this.liveTick()), 1000 / RATE);
  }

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

  async subscribe(channels: string[], _maxHz: number): Promise<number> {
    const id = this.nextSub++;
    this.subs.set(id, [...channels]);
    return id;
  }

  unsubscribe(id: number): void {
    this.subs.delete(id);
  }

  history(channels: string[], from: number, to: number): Promise<HistoryData> {
    return this.later(() => this.recording.samples(channels, from, to));
  }

  async lap(channels: string[], at: number): Promise<HistoryData> {
    return this.recording.lap(channels, at);
  }

  async constants(names: string[]): Promise<Record<string, unknown>> {
    return Object.fromEntries(names.map((n) => [n, n in CONSTANTS ? CONSTANTS[n] : null]));
  }

  async seekReplay(sessionNum: number, time: number): Promise<void> {
    const t = this.state.timeline;
    if (t.mode !== "replay" || sessionNum !== t.sessionNum)
      throw new Error("the sim isn't showing that session's replay");
    this.position = Math.max(0, time);
    this.step = 0;
    this.stepLeft = REPLAY_SCRIPT[0][0];
    const d = lapTimeOf(this.position) / LAP_SECONDS;
    console.info(`[mock] replay moved to ${time.toFixed(3)} s, lap distance ${d.toFixed(4)}`);
  }

  /** Where the replay shows, in session seconds. */
  get replayPosition(): number {
    return this.position;
  }

  private later<T>(make: () => T): Promise<T> {
    return new Promise((resolve) => this.timers.setTimeout(() => resolve(make()), HISTORY_DELAY_MS));
  }

  private noisy(v: number, lo: number, hi: number): number {
    return Math.min(hi, Math.max(lo, v + (this.random() * 2 - 1) * 0.01));
  }

  private liveTick(): void {
    if (this.opts.paused && this.time >= PAUSE_AFTER) {
      this.state.setSimPaused(true);
      return;
    }
    this.time += 1 / RATE;
    const p = phaseAt(this.time);
    const inp = {
      throttle: this.noisy(p.throttle, 0, 1),
      brake: this.noisy(p.brake, 0, 1),
      steer: this.noisy(p.steer, -Infinity, Infinity),
    };
    this.speed = stepSpeed(this.speed, inp);
    this.send(this.time, modelValues(this.time, inp, this.speed, this.opts));
  }

  private replayTick(): void {
    while (REPLAY_SCRIPT[this.step][0] === 0) {
      this.position = Math.max(0, this.position + REPLAY_SCRIPT[this.step][1]);
      this.nextStep();
    }
    this.position = Math.max(0, this.position + REPLAY_SCRIPT[this.step][1] / RATE);
    this.stepLeft -= 1 / RATE;
    if (this.stepLeft <= 1e-9) this.nextStep();
    this.send(this.position, this.position >= RECORDING_STARTS ? this.recording.valuesAt(this.position) : {});
  }

  private nextStep(): void {
    this.step = (this.step + 1) % REPLAY_SCRIPT.length;
    this.stepLeft = REPLAY_SCRIPT[this.step][0];
  }

  private send(sessionTime: number, values: Record<string, number>): void {
    this.sequence++;
    for (const [id, channels] of this.subs) {
      const out = Float32Array.from(channels, (name) => (name in values ? values[name] : NaN));
      this.events.emit("frame", { subscription: id, sequence: this.sequence, sessionTime, values: out });
    }
  }
}

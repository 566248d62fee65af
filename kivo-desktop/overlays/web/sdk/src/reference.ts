// The comparison lap: decoded from its telemetry, read at a lap distance, and
// timed from the line the way the program times laps.
import type { Backend } from "./backend";
import { Emitter } from "./emitter";
import { Cursor, ForwardSamples, along, blend, type Between } from "./lapdistance";
import { decodeTelemetry, type TelemetryChannel } from "./laptelemetry";
import type { ReferenceData, ReferenceLapInfo } from "./types";

export const NEAR_LINE = 0.02;
export const STEADY_GAP = 1;

export interface ReferenceLap {
  info: ReferenceLapInfo;
  channels: Map<string, TelemetryChannel>;
}

export interface ReferenceSample {
  throttle: number;
  brake: number;
  steering: number;
  speed: number;
  gear: number;
}

interface LookUp {
  values: Float64Array;
  factor: number;
}

interface Timing {
  distance: Float64Array;
  time: Float64Array;
  byDistance: Cursor;
  byTime: Cursor;
}

export interface PreparedLap {
  lap: ReferenceLap;
  forward: ForwardSamples;
  lookUps: Record<keyof ReferenceSample, LookUp | null>;
  timing: Timing | null;
}

const LOOK_UPS: [keyof ReferenceSample, string, number][] = [
  ["throttle", "throttle", 0.01],
  ["brake", "brake", 0.01],
  ["steering", "steeringAngle", 1],
  ["speed", "speed", 1],
  ["gear", "gear", 1],
];

export function prepareLap(data: ReferenceData): PreparedLap | null {
  const decoded = decodeTelemetry(data.telemetry);
  if ("error" in decoded) {
    console.warn("[kivo] ignoring a comparison lap that can't be read:", decoded.error);
    return null;
  }
  const channels = decoded.channels;
  const dist = channels.get("lapDistance")?.values;
  const forward = dist ? pickForward(dist) : null;
  if (!dist || !forward || forward.length < 2) {
    console.warn("[kivo] ignoring a comparison lap without a lap distance");
    return null;
  }
  const lookUps = {} as Record<keyof ReferenceSample, LookUp | null>;
  for (const [key, name, factor] of LOOK_UPS) {
    const col = channels.get(name)?.values;
    lookUps[key] = col && col.length === dist.length ? { values: col, factor } : null;
  }
  const time = channels.get("time")?.values;
  const timing = time && time.length === dist.length ? lapTiming(dist, time, forward) : null;
  return { lap: { info: data.info, channels }, forward, lookUps, timing };
}

/** Skips the end of the lap before, stops where the next lap begins. */
function pickForward(d: Float64Array): ForwardSamples {
  const dist: number[] = [];
  const idx: number[] = [];
  let i = 0;
  while (i < d.length && d[i] > 0.5) i++;
  for (; i < d.length; i++) {
    const last = dist.length ? dist[dist.length - 1] : -Infinity;
    if (d[i] < last - 0.5) break;
    if (d[i] > last && d[i] >= 0 && d[i] <= 1) {
      dist.push(d[i]);
      idx.push(i);
    }
  }
  return new ForwardSamples(Float64Array.from(dist), Int32Array.from(idx), d);
}

function lapTiming(d: Float64Array, t: Float64Array, fwd: ForwardSamples): Timing | null {
  const w = (i: number) => (d[i] < 0 ? d[i] + 1 : d[i] > 1 ? d[i] - 1 : d[i]);
  const crossing = (a: number, b: number) => {
    const travelled = w(b) + 1 - w(a);
    if (!(travelled > 0)) return t[b];
    const f = Math.min(1, Math.max(0, (1 - w(a)) / travelled));
    return t[a] + f * (t[b] - t[a]);
  };
  const n = fwd.length;
  const first = fwd.index[0];
  const second = fwd.index[1];
  const beforeLast = fwd.index[n - 2];
  const last = fwd.index[n - 1];

  let p = first;
  while (p > 0 && w(p - 1) < NEAR_LINE) p--;
  let start: number;
  if (p > 0 && w(p - 1) > 1 - NEAR_LINE && w(p) < NEAR_LINE) start = crossing(p - 1, p);
  else if (w(first) < NEAR_LINE && t[second] - t[first] <= STEADY_GAP) {
    start = t[first] - (d[first] * (t[second] - t[first])) / (d[second] - d[first]);
  } else return null;

  let q = last + 1;
  while (q < d.length && w(q) > 1 - NEAR_LINE) q++;
  let end: number;
  if (q < d.length && w(q - 1) > 1 - NEAR_LINE && w(q) < NEAR_LINE) end = crossing(q - 1, q);
  else if (w(last) > 1 - NEAR_LINE && t[last] - t[beforeLast] <= STEADY_GAP) {
    end = t[last] + ((1 - d[last]) * (t[last] - t[beforeLast])) / (d[last] - d[beforeLast]);
  } else return null;

  if (!Number.isFinite(start) || !Number.isFinite(end)) return null;
  start = Math.min(start, t[first]);
  end = Math.max(end, t[last]);
  const ds = [0];
  const ts = [0];
  for (let k = 0; k < n; k++) {
    const dk = fwd.distance[k];
    const tk = t[fwd.index[k]] - start;
    if (dk < 1 && dk > ds[ds.length - 1] && tk > ts[ts.length - 1]) {
      ds.push(dk);
      ts.push(tk);
    }
  }
  if (end - start > ts[ts.length - 1]) {
    ds.push(1);
    ts.push(end - start);
  }
  if (ds.length < 2) return null;
  const distance = Float64Array.from(ds);
  const time = Float64Array.from(ts);
  return { distance, time, byDistance: new Cursor(distance), byTime: new Cursor(time) };
}

export class Reference extends Emitter<{ change: ReferenceLapInfo | null }> {
  private prepared: PreparedLap | null;

  constructor(private readonly backend: Backend) {
    super();
    this.prepared = backend.reference ? prepareLap(backend.reference) : null;
    backend.events.on("reference", (data) => {
      this.prepared = data ? prepareLap(data) : null;
      this.emit("change", this.current());
    });
    backend.events.on("signInNeeded", () => this.emit("change", this.current()));
  }

  /** Without a lap: signing in would bring one. */
  get signInNeeded(): boolean {
    return this.backend.signInNeeded;
  }

  current(): ReferenceLapInfo | null {
    return this.prepared?.lap.info ?? null;
  }

  lap(): ReferenceLap | null {
    return this.prepared?.lap ?? null;
  }

  sample(d: number): ReferenceSample | null {
    const p = this.prepared;
    if (!p || !Number.isFinite(d)) return null;
    const x = d - Math.floor(d);
    const b = p.forward.between(x) ?? wrapAround(p.forward, x);
    const read = (key: keyof ReferenceSample) => {
      const l = p.lookUps[key];
      return l ? blend(l.values, b) * l.factor : NaN;
    };
    const gear = p.lookUps.gear;
    return {
      throttle: read("throttle"),
      brake: read("brake"),
      steering: read("steering"),
      speed: read("speed"),
      gear: gear ? gear.values[b.k < 0.5 ? b.i0 : b.i1] * gear.factor : NaN,
    };
  }

  timeAt(d: number): number | null {
    const tm = this.prepared?.timing;
    if (!tm || !Number.isFinite(d)) return null;
    const x = d >= 0 && d <= 1 ? d : d - Math.floor(d);
    return along(tm.distance, tm.time, tm.byDistance, x);
  }

  distanceAt(t: number): number | null {
    const tm = this.prepared?.timing;
    if (!tm || !Number.isFinite(t) || t < 0 || t > tm.time[tm.time.length - 1]) return null;
    return along(tm.time, tm.distance, tm.byTime, t);
  }
}

/** Between the last and the first forward sample, a lap apart. */
function wrapAround(fwd: ForwardSamples, d: number): Between {
  const n = fwd.length;
  const dl = fwd.distance[n - 1];
  const df = fwd.distance[0];
  const early = d < df;
  const from = early ? dl - 1 : dl;
  const to = early ? df : df + 1;
  return { i0: fwd.index[n - 1], i1: fwd.index[0], k: to > from ? (d - from) / (to - from) : 0 };
}

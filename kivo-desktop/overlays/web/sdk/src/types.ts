// What the data server tells the page, as the page reads it.

export interface Session {
  sim: string;
  carId: number;
  trackId: number;
  carName: string;
  trackName: string;
  trackLength: number;
  sessionType: string;
  [key: string]: unknown;
}

export interface Preferences {
  units: "metric" | "imperial";
}

export interface Timeline {
  mode: "live" | "replay";
  sessionNum: number;
  seekable: boolean;
}

export type ReferenceSource = "tilvDatapack" | "ownLap";

export interface ReferenceLapInfo {
  id: string;
  label: string;
  lapTime: number;
  source: ReferenceSource;
}

/** A comparison lap as it arrived: its description and its version-1 telemetry. */
export interface ReferenceData {
  info: ReferenceLapInfo;
  telemetry: Uint8Array;
}

export interface TrackSection {
  type: "corner" | "straight";
  name: string;
  start: number;
  end: number;
}

export interface TrackLayout {
  trackId: number;
  simId: number;
  version: number;
  updatedAt: number;
  spline: { points: [number, number][]; lapDistance: number[] };
  sections: TrackSection[];
  pointToPoint?: boolean;
}

export interface RawFrame {
  subscription: number;
  sequence: number;
  sessionTime: number;
  values: Float32Array;
}

export interface HistoryChannel {
  name: string;
  type: "f32" | "f64";
}

export interface LapSpan {
  start: number;
  end: number;
  flags: number;
}

export interface HistoryData {
  from: number;
  to: number;
  channels: HistoryChannel[];
  times: Float64Array;
  values: Record<string, Float32Array | Float64Array>;
  lap?: LapSpan | null;
}

export const LAP_INCOMPLETE = 2;
export const LAP_IN_LAP = 4;
export const LAP_OUT_LAP = 8;
export const LAP_OFF_TRACK = 16;
export const LAP_CONTACT = 32;

export const PROTOCOL = 9;

export const LIVE_TIMELINE: Timeline = { mode: "live", sessionNum: 0, seekable: false };

// Speeds in the user's units, the speed charts' axis, time deltas and the
// track length, the same on every widget.
import type { Color } from "../../sdk/src/draw/color";
import { tilv } from "./tilv";

export interface SpeedUnits {
  /** From m/s. */
  factor: number;
  label: string;
}

export const KMH: SpeedUnits = { factor: 3.6, label: "km/h" };
export const MPH: SpeedUnits = { factor: 2.2369363, label: "mph" };

export function speedUnits(ctx: { settings: Record<string, unknown> }): SpeedUnits {
  return ctx.settings.speedUnits === "mph" ? MPH : KMH;
}

/** A speed in km/h as m/s. */
export function kmh(v: number): number {
  return v / 3.6;
}

/** What the axis needs of the comparison lap. */
export interface SpeedSource {
  lap(): unknown;
  sample(d: number): { speed: number } | null;
}

const AXIS_SAMPLES = 500;

/** The top of a speed chart: 5 % over the comparison lap's top speed, in steps of 50 km/h, at least the minimum (m/s). */
export function speedAxisTop(reference: SpeedSource, atLeast: number): number {
  if (!reference.lap()) return atLeast;
  let top = -Infinity;
  for (let k = 0; k < AXIS_SAMPLES; k++) {
    const s = reference.sample(k / AXIS_SAMPLES)?.speed;
    if (typeof s === "number" && s > top) top = s;
  }
  if (!Number.isFinite(top)) return atLeast;
  return Math.max(atLeast, Math.ceil((top * 1.05) / kmh(50)) * kmh(50));
}

/** Even counts as lost: there is no band around zero. */
export function deltaLost(d: number): boolean {
  return !(d < 0);
}

function unknown(d: number | null | undefined): d is null | undefined {
  return typeof d !== "number" || Number.isNaN(d);
}

export function deltaText(d: number | null | undefined, decimals = 2, unknownText = "-.--"): string {
  if (unknown(d)) return unknownText;
  return (deltaLost(d) ? "+" : "\u2212") + Math.abs(d).toFixed(decimals);
}

export function deltaColor(d: number | null | undefined): Color {
  if (unknown(d)) return tilv.inkMuted;
  return deltaLost(d) ? tilv.lost : tilv.gained;
}

export const ASSUMED_TRACK_LENGTH = 4000;

export function trackLength(session: { current(): { trackLength?: unknown } | null }): number {
  const l = session.current()?.trackLength;
  return typeof l === "number" && Number.isFinite(l) && l > 0 ? l : ASSUMED_TRACK_LENGTH;
}

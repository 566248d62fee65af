// The dial's range and the shift-light colour from the car's engine constants.
import { withAlpha, type Color } from "../../sdk/src/draw/color";
import { tilv } from "../shared/tilv";

export const SHIFT_RED = 0xee2737ff;
export const LIMITER_BLUE = 0x2277ccff;
const BLINK_HZ = 4;
const BLINK_DIM = 0.25;
const PULSE_HZ = 1.5;
const PULSE_DIM = 0.4;

export const ENGINE_CONSTANTS = [
  "rpmIdle",
  "rpmRedline",
  "shiftLightFirstRpm",
  "shiftLightShiftRpm",
  "shiftLightBlinkRpm",
];

export interface Engine {
  idle: number | null;
  redline: number | null;
  first: number | null;
  shift: number | null;
  blink: number | null;
}

export const NO_ENGINE: Engine = { idle: null, redline: null, first: null, shift: null, blink: null };

export function engineFrom(values: Record<string, number | null>): Engine {
  return {
    idle: values.rpmIdle ?? null,
    redline: values.rpmRedline ?? null,
    first: values.shiftLightFirstRpm ?? null,
    shift: values.shiftLightShiftRpm ?? null,
    blink: values.shiftLightBlinkRpm ?? null,
  };
}

/** The dial's bottom and top in rpm. */
export function dialRange(e: Engine, highestSeen: number): [number, number] {
  const lo = e.idle !== null && e.idle >= 0 ? e.idle : 0;
  if (e.redline !== null && e.redline > lo) return [lo, e.redline];
  const seen = Number.isFinite(highestSeen) ? Math.ceil(highestSeen / 500) * 500 : 0;
  return [lo, Math.max(lo + 500, seen)];
}

export function lightsUsable(e: Engine): boolean {
  return e.first !== null && e.shift !== null && e.first < e.shift;
}

/** Off (dimmed) on every other half-period of a rate, by the page's clock in seconds. */
function dimmed(now: number, hz: number): boolean {
  return Math.floor(now * hz * 2) % 2 === 1;
}

export function arcColor(e: Engine, rpm: number, pitLimiter: boolean, now: number): Color {
  if (pitLimiter) return dimmed(now, PULSE_HZ) ? withAlpha(LIMITER_BLUE, PULSE_DIM) : LIMITER_BLUE;
  if (!lightsUsable(e)) return tilv.ink;
  const blink = e.blink !== null && e.blink >= e.shift! ? e.blink : null;
  if (blink !== null && rpm >= blink) return dimmed(now, BLINK_HZ) ? withAlpha(SHIFT_RED, BLINK_DIM) : SHIFT_RED;
  if (rpm >= e.shift!) return SHIFT_RED;
  if (rpm >= e.first!) return tilv.ink;
  return tilv.inkMuted;
}

/** Rounded to the nearest 10, with thousands commas (locale formatting is too slow for every frame). */
export function rpmText(rpm: number): string {
  if (!Number.isFinite(rpm)) return "-";
  const n = Math.round(rpm / 10) * 10;
  const digits = String(Math.abs(n));
  let out = "";
  for (let i = 0; i < digits.length; i++) {
    if (i > 0 && (digits.length - i) % 3 === 0) out += ",";
    out += digits[i];
  }
  return n < 0 ? `-${out}` : out;
}

// Decoders of the data server's binary messages ("FRM1", "HIS1", "REF1") and
// of the "trackLayout" event. Numbers in binary messages are little-endian.
import type { HistoryChannel, HistoryData, LapSpan, RawFrame, ReferenceData, TrackLayout } from "./types";

const utf8 = new TextDecoder();

function view(buf: ArrayBuffer | Uint8Array): DataView {
  return buf instanceof Uint8Array ? new DataView(buf.buffer, buf.byteOffset, buf.byteLength) : new DataView(buf);
}

/** The message's four-character tag, or "" when it is shorter than four bytes. */
export function messageTag(buf: ArrayBuffer | Uint8Array): string {
  const v = view(buf);
  if (v.byteLength < 4) return "";
  return String.fromCharCode(v.getUint8(0), v.getUint8(1), v.getUint8(2), v.getUint8(3));
}

export function decodeFrame(buf: ArrayBuffer | Uint8Array): RawFrame | null {
  const v = view(buf);
  if (v.byteLength < 20 || (v.byteLength - 20) % 4 !== 0) return null;
  const values = new Float32Array((v.byteLength - 20) / 4);
  for (let i = 0; i < values.length; i++) values[i] = v.getFloat32(20 + 4 * i, true);
  return {
    subscription: v.getUint32(4, true),
    sequence: v.getUint32(8, true),
    sessionTime: v.getFloat64(12, true),
    values,
  };
}

export interface DecodedHistory {
  id: number;
  /** Null when the body did not decode ("malformed history"). */
  history: HistoryData | null;
}

export function decodeHistory(buf: ArrayBuffer | Uint8Array): DecodedHistory | null {
  const v = view(buf);
  if (v.byteLength < 12) return null;
  const id = v.getUint32(4, true);
  return { id, history: historyBody(v) };
}

function historyBody(v: DataView): HistoryData | null {
  const n = v.getUint32(8, true);
  if (12 + n > v.byteLength) return null;
  let header: Record<string, unknown>;
  try {
    header = JSON.parse(utf8.decode(new Uint8Array(v.buffer, v.byteOffset + 12, n)));
  } catch {
    return null;
  }
  if (!header || typeof header !== "object") return null;
  const channels: HistoryChannel[] = Array.isArray(header.channels)
    ? header.channels.map((c: { name?: unknown; type?: unknown }) => ({
        name: String(c?.name ?? ""),
        type: c?.type === "f64" ? "f64" : "f32",
      }))
    : [];
  let at = 12 + n;
  if (at + 8 > v.byteLength || messageTag(new Uint8Array(v.buffer, v.byteOffset + at, 4)) !== "BLK1") return null;
  const count = v.getUint32(at + 4, true);
  at += 8;
  const times = readColumn(v, at, count, 8);
  if (!times) return null;
  at += count * 8;
  const values: Record<string, Float32Array | Float64Array> = {};
  for (const ch of channels) {
    const size = ch.type === "f64" ? 8 : 4;
    const col = readColumn(v, at, count, size);
    if (!col) return null;
    values[ch.name] = col;
    at += count * size;
  }
  const data: HistoryData = {
    from: Number(header.from),
    to: Number(header.to),
    channels,
    times: times as Float64Array,
    values,
  };
  if ("lap" in header) data.lap = readLap(header.lap);
  return data;
}

function readColumn(v: DataView, at: number, count: number, size: 4 | 8): Float32Array | Float64Array | null {
  if (at + count * size > v.byteLength) return null;
  const bytes = new Uint8Array(v.buffer, v.byteOffset + at, count * size).slice();
  return size === 8 ? new Float64Array(bytes.buffer) : new Float32Array(bytes.buffer);
}

function readLap(raw: unknown): LapSpan | null {
  if (!raw) return null;
  const o = raw as Record<string, unknown>;
  return { start: Number(o.start), end: Number(o.end), flags: o.flags === undefined ? 0 : Number(o.flags) };
}

export function decodeReference(buf: ArrayBuffer | Uint8Array): ReferenceData | null {
  const v = view(buf);
  if (v.byteLength < 8) return null;
  const n = v.getUint32(4, true);
  if (8 + n > v.byteLength) return null;
  try {
    const o = JSON.parse(utf8.decode(new Uint8Array(v.buffer, v.byteOffset + 8, n)));
    if (
      !o ||
      typeof o !== "object" ||
      typeof o.id !== "string" ||
      typeof o.label !== "string" ||
      typeof o.lapTime !== "number"
    ) {
      return null;
    }
    return {
      info: { id: o.id, label: o.label, lapTime: o.lapTime, source: o.source === "ownLap" ? "ownLap" : "tilvDatapack" },
      telemetry: new Uint8Array(v.buffer, v.byteOffset + 8 + n, v.byteLength - 8 - n).slice(),
    };
  } catch {
    return null;
  }
}

export function readTrackLayout(raw: unknown): TrackLayout | null {
  if (raw === null || raw === undefined) return null;
  const o = raw as Partial<TrackLayout>;
  const points = o?.spline?.points;
  const dist = o?.spline?.lapDistance;
  if (
    !Array.isArray(points) ||
    !Array.isArray(dist) ||
    points.length !== dist.length ||
    points.length < 2 ||
    !Array.isArray(o.sections)
  ) {
    console.warn("[kivo] ignoring a malformed track layout");
    return null;
  }
  return o as TrackLayout;
}

// The page's reader and writer of the kivotelemetry lap format, version 1:
// a 7-byte head and 70-byte channel headers, big-endian, then the samples,
// little-endian.

export interface TelemetryChannel {
  name: string;
  unit: string;
  hz: number;
  values: Float64Array;
}

export type TelemetryResult = { channels: Map<string, TelemetryChannel> } | { error: string };

const HEAD = 7;
const CHANNEL_HEADER = 70;
const NAME_BYTES = 32;
const UNIT_BYTES = 12;
const TYPE_INT = 5;
const TYPE_FLOAT = 7;

const utf8 = new TextDecoder();

function text(bytes: Uint8Array): string {
  let end = bytes.length;
  while (end > 0 && bytes[end - 1] === 0) end--;
  return utf8.decode(bytes.subarray(0, end));
}

export function decodeTelemetry(bytes: Uint8Array, offset = 0): TelemetryResult {
  const size = bytes.length - offset;
  if (size < HEAD) return { error: "telemetry too short for its header" };
  const v = new DataView(bytes.buffer, bytes.byteOffset + offset, size);
  const version = v.getUint8(0);
  if (version !== 1) return { error: `unknown telemetry version ${version}` };
  const count = v.getUint16(1);
  const channels = new Map<string, TelemetryChannel>();
  let at = HEAD;
  for (let i = 0; i < count; i++) {
    if (at < 0 || at + CHANNEL_HEADER > size) return { error: `channel ${i}'s header is outside the telemetry` };
    const next = v.getUint32(at);
    const dataAt = v.getUint32(at + 4);
    const n = v.getUint32(at + 8);
    const type = v.getUint16(at + 12);
    const width = v.getUint16(at + 14);
    const hz = v.getUint16(at + 16);
    const shift = v.getUint16(at + 18);
    const mul = v.getUint16(at + 20);
    const scale = v.getUint16(at + 22) || 1;
    const start = bytes.byteOffset + offset + at;
    const name = text(new Uint8Array(bytes.buffer, start + 26, NAME_BYTES));
    const unit = text(new Uint8Array(bytes.buffer, start + 58, UNIT_BYTES));
    if (dataAt + n * width > size) return { error: `channel ${name}'s samples are outside the telemetry` };
    const read = reader(v, type, width);
    if (!read) return { error: `channel ${name} has an unknown data type ${type} (${width} bytes)` };
    const values = new Float64Array(n);
    for (let k = 0; k < n; k++) values[k] = (read(dataAt + k * width) * mul) / scale + shift;
    channels.set(name, { name, unit, hz, values });
    at = next;
  }
  return { channels };
}

function reader(v: DataView, type: number, width: number): ((at: number) => number) | null {
  if (type === TYPE_INT && width === 4) return (at) => v.getInt32(at, true);
  if (type === TYPE_FLOAT && width === 4) return (at) => v.getFloat32(at, true);
  if (type === TYPE_FLOAT && width === 8) return (at) => v.getFloat64(at, true);
  return null;
}

export interface ChannelToEncode {
  name: string;
  unit?: string;
  hz?: number;
  values: ArrayLike<number>;
}

/** Version 1, every channel as 32-bit floats with mul 1, scale 1 and shift 0. */
export function encodeTelemetry(channels: ChannelToEncode[]): Uint8Array {
  const headers = HEAD + CHANNEL_HEADER * channels.length;
  const total = headers + channels.reduce((sum, c) => sum + 4 * c.values.length, 0);
  const out = new Uint8Array(total);
  const v = new DataView(out.buffer);
  const enc = new TextEncoder();
  v.setUint8(0, 1);
  v.setUint16(1, channels.length);
  v.setUint32(3, total - HEAD);
  let dataAt = headers;
  channels.forEach((c, i) => {
    const at = HEAD + CHANNEL_HEADER * i;
    v.setUint32(at, at + CHANNEL_HEADER);
    v.setUint32(at + 4, dataAt);
    v.setUint32(at + 8, c.values.length);
    v.setUint16(at + 12, TYPE_FLOAT);
    v.setUint16(at + 14, 4);
    v.setUint16(at + 16, c.hz ?? 0);
    v.setUint16(at + 18, 0);
    v.setUint16(at + 20, 1);
    v.setUint16(at + 22, 1);
    v.setUint16(at + 24, 0);
    out.set(cut(enc.encode(c.name), NAME_BYTES), at + 26);
    out.set(cut(enc.encode(c.unit ?? ""), UNIT_BYTES), at + 58);
    for (let k = 0; k < c.values.length; k++) v.setFloat32(dataAt + 4 * k, c.values[k], true);
    dataAt += 4 * c.values.length;
  });
  return out;
}

function cut(bytes: Uint8Array, max: number): Uint8Array {
  return bytes.length > max ? bytes.subarray(0, max) : bytes;
}

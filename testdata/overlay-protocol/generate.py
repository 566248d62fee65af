#!/usr/bin/env python3
"""Writes the golden binary messages of the overlay data server ("FRM1",
"HIS1", "REF1") and small kivotelemetry lap blobs, with expected.json saying
what each decodes to. Both the page library and the C++ data server are
checked against these bytes. Run from anywhere: python3 generate.py"""
import argparse
import json
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
NAN_BITS = struct.pack("<I", 0x7FC00000)


def compact(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def frame(sub, seq, time, values):
    out = b"FRM1" + struct.pack("<IId", sub, seq, time)
    for v in values:
        out += NAN_BITS if v is None else struct.pack("<f", v)
    return out


def block(times, columns):
    """A "BLK1" sample block: columns are (type, values) in header order."""
    out = b"BLK1" + struct.pack("<I", len(times)) + b"".join(struct.pack("<d", t) for t in times)
    for kind, values in columns:
        fmt = "<d" if kind == "f64" else "<f"
        out += b"".join(NAN_BITS if v is None and kind == "f32" else struct.pack(fmt, math.nan if v is None else v) for v in values)
    return out


def history(req_id, header, body):
    h = compact(header)
    return b"HIS1" + struct.pack("<II", req_id, len(h)) + h + body


def reference(info, telemetry):
    j = compact(info)
    return b"REF1" + struct.pack("<I", len(j)) + j + telemetry


# kivotelemetry version 1: 7-byte head and 70-byte channel headers big-endian,
# samples little-endian. A channel is (name, unit, hz, type, width, mul, raw).
def lap_blob(channels, version=1):
    head = 7 + 70 * len(channels)
    data_at = head
    headers = b""
    data = b""
    for i, (name, unit, hz, dtype, width, mul, raw) in enumerate(channels):
        nxt = 7 + 70 * (i + 1)
        fmt = {(5, 4): "<i", (7, 4): "<f", (7, 8): "<d"}[(dtype, width)]
        samples = b"".join(struct.pack(fmt, v) for v in raw)
        headers += struct.pack(">IIIHHHHHHH", nxt, data_at, len(raw), dtype, width, hz, 0, mul, 1, 4)
        headers += name.encode().ljust(32, b"\0") + unit.encode().ljust(12, b"\0")
        data += samples
        data_at += len(samples)
    body = headers + data
    return struct.pack(">BHI", version, len(channels), len(body)) + body


def byte_planes(blob, channels):
    """Version 2: every channel's samples as byte planes of successive differences."""
    out = bytearray(blob)
    out[0] = 2
    for k in range(len(channels)):
        at = 7 + 70 * k
        ptr, n = struct.unpack(">II", blob[at + 4:at + 12])
        width = struct.unpack(">H", blob[at + 14:at + 16])[0]
        xs = [int.from_bytes(blob[ptr + i * width:ptr + (i + 1) * width], "little") for i in range(n)]
        mask = (1 << (8 * width)) - 1
        ds = [(x - (xs[i - 1] if i else 0)) & mask for i, x in enumerate(xs)]
        planes = bytes((d >> (8 * b)) & 0xFF for b in range(width) for d in ds)
        out[ptr:ptr + n * width] = planes
    return bytes(out)


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", default=HERE, help="folder to write into (this one by default)")
    out = parser.parse_args().out
    files = {}
    expected = {}

    files["frm1-two-values.bin"] = frame(5, 1, 123.5, [42.25, None])
    expected["frm1-two-values.bin"] = {"subscription": 5, "sequence": 1, "sessionTime": 123.5, "values": [42.25, None]}
    files["frm1-short.bin"] = frame(5, 2, 1.0, [1.0])[:22]
    expected["frm1-short.bin"] = None

    times = [10.0, 10 + 1 / 60, 10 + 2 / 60]
    speed = [50.0, 50.5, None]
    dist = [0.1, 0.1001, 0.1002]
    header = {"channels": [{"name": "speed", "type": "f32"}, {"name": "lapDistance", "type": "f64"}], "from": 10, "to": 10.05}
    files["blk1-two-channels.bin"] = block(times, [("f32", speed), ("f64", dist)])
    expected["blk1-two-channels.bin"] = {"times": times, "values": [speed, dist], "types": ["f32", "f64"]}
    files["his1-history.bin"] = history(7, header, files["blk1-two-channels.bin"])
    expected["his1-history.bin"] = {"id": 7, **header, "times": times, "values": {"speed": speed, "lapDistance": dist}}

    lap_header = {"channels": [{"name": "throttle", "type": "f32"}], "from": 120, "to": 160,
                  "lap": {"end": 160, "flags": 18, "start": 120}}
    files["his1-lap.bin"] = history(9, lap_header, block([120.0, 120.5], [("f32", [0.25, 1.0])]))
    expected["his1-lap.bin"] = {"id": 9, **lap_header, "times": [120.0, 120.5], "values": {"throttle": [0.25, 1.0]}}

    none_header = {"channels": [{"name": "throttle", "type": "f32"}], "from": 30, "to": 30, "lap": None}
    files["his1-lap-none.bin"] = history(10, none_header, block([], [("f32", [])]))
    expected["his1-lap-none.bin"] = {"id": 10, **none_header, "times": [], "values": {"throttle": []}}

    empty_header = {"channels": [{"name": "speed", "type": "f32"}, {"name": "nope", "type": "f32"}], "from": 0, "to": 5}
    files["his1-empty.bin"] = history(11, empty_header, block([], [("f32", []), ("f32", [])]))
    expected["his1-empty.bin"] = {"id": 11, **empty_header, "times": [], "values": {"speed": [], "nope": []}}

    files["his1-no-block.bin"] = history(12, empty_header, b"XXXX" + struct.pack("<I", 0))
    expected["his1-no-block.bin"] = {"id": 12, "malformed": True}

    n = 8
    lap_channels = [
        ("time", "s", 60, 7, 4, 1, [i / 60 for i in range(n)]),
        ("lapDistance", "%", 60, 7, 8, 1, [i / n for i in range(n)]),
        ("throttle", "%", 60, 7, 4, 100, [0.25 * (i % 5) for i in range(n)]),
        ("brake", "%", 60, 7, 4, 100, [0.0] * n),
        ("speed", "m/s", 60, 7, 4, 1, [40.0 + i for i in range(n)]),
        ("gear", "", 60, 5, 4, 1, [3, 3, 3, 4, 4, 4, 5, 5]),
    ]
    v1 = lap_blob(lap_channels)
    files["lap-v1.kivotelemetry"] = v1
    expected["lap-v1.kivotelemetry"] = {c[0]: {"unit": c[1], "hz": c[2], "values": [f32(v) * c[5] if c[4] == 4 and c[3] == 7 else v * c[5] for v in c[6]]}
                                        for c in lap_channels}
    files["lap-v2.kivotelemetry"] = byte_planes(v1, lap_channels)
    expected["lap-v2.kivotelemetry"] = {"error": "unknown telemetry version 2"}

    info = {"id": "lap-1", "label": "Test lap · 0:40.500", "lapTime": 40.5, "source": "ownLap"}
    files["ref1.bin"] = reference(info, v1)
    expected["ref1.bin"] = {**info, "telemetry": "lap-v1.kivotelemetry"}

    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump(expected, f, indent=1, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()

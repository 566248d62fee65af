#!/usr/bin/env python3
"""Writes the golden binary messages of the overlay data server ("FRM1",
"HIS1", "REF1", and the "BLK1" block on its own), with expected.json saying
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

    # The comparison lap is the telemetry core's golden version-1 lap.
    with open(os.path.join(HERE, "..", "kivotelemetry", "lap-v1.bin"), "rb") as f:
        v1 = f.read()

    info = {"id": "lap-1", "label": "Test lap · 0:40.500", "lapTime": 40.5, "source": "ownLap"}
    files["ref1.bin"] = reference(info, v1)
    expected["ref1.bin"] = {**info, "telemetry": "../kivotelemetry/lap-v1.bin"}

    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump(expected, f, indent=1, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()

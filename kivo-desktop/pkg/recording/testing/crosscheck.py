"""Cross-checks the C++ store against the independent Python reader: the
writer tool writes stints and prints what the store reads back; every value
found here in the files must be the same, bit for bit."""

import argparse
import json
import math
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rec_reader  # noqa: E402


def bits(v):
    return "%016x" % struct.unpack("<Q", struct.pack("<d", v))[0]


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


class Checker:
    def __init__(self):
        self.failures = []

    def eq(self, what, got, want):
        if got != want:
            self.failures.append("%s: got %.200r, want %.200r" % (what, got, want))


def check_stint(c, want, path):
    h, times, values, counts, files = rec_reader.read_file(path)
    sid = want["id"]
    c.eq(sid + " version", h["version"], 3)
    for key in ("sim", "sessionKey", "sessionNum", "source", "recordedBy", "uploadAllowed", "recordedAt", "simDate"):
        c.eq("%s %s" % (sid, key), h[key], want[key])
    # The file holds the low 32 bits of the ids, read back sign-extended.
    for key in ("carId", "trackId"):
        low = want[key] & 0xFFFFFFFF
        c.eq("%s %s" % (sid, key), h[key], low - (1 << 32) if low >= 1 << 31 else low)
    c.eq(sid + " carName", h["carName"].hex(), want["carNameHex"])
    c.eq(sid + " trackName", h["trackName"].hex(), want["trackNameHex"])
    weather = [bits(v) if isinstance(v, float) else v for v in h["weather"]]
    c.eq(sid + " weather", weather, want["weather"])
    c.eq(sid + " start", bits(h["start"]), want["start"])
    c.eq(sid + " end", bits(h["end"]), want["end"])
    c.eq(sid + " constants", {k: bits(v) for k, v in h["constants"].items()}, want["constants"])
    c.eq(sid + " constant order", list(h["constants"]), sorted(h["constants"], key=lambda s: s.encode()))
    c.eq(sid + " channels", [list(ch) for ch in h["channels"]], want["channels"])
    c.eq(sid + " times", [bits(t) for t in times], want["times"])
    c.eq(sid + " first and last time", (bits(times[0]), bits(times[-1])), (want["start"], want["end"]))
    for name, column in values.items():
        c.eq("%s %s" % (sid, name), [bits(v) for v in column], want["values"][name])
    c.eq(sid + " blocks", all(1 <= n <= 64 for n in counts) and sum(counts) == len(times), True)
    c.eq(sid + " files count", h["files"], len(want["files"]))
    got_files = [{"type": f["type"], "compression": f["compression"], "nameHex": f["name"].hex(),
                  "displayNameHex": f["displayName"].hex(), "setupDataHex": f["setupData"].hex(),
                  "dataHex": f["data"].hex()} for f in files]
    c.eq(sid + " files", got_files, want["files"])
    if not h["files"]:
        c.eq(sid + " filesAt", h["filesAt"], os.path.getsize(path))
    for text in (h["carName"], h["trackName"]):
        text.decode("utf-8")  # cut texts stay valid UTF-8
    return h, times, values, counts


def check_encodings(c, stints):
    """The edge stints carry one special value in every column: check each
    type's stored form against the format's rules, computed here."""
    for want in stints:
        if want["sim"] != "iracing" or "b" not in want["values"]:
            continue
        h, times, values, counts = check_stint(c, want, want["path"])
        n = len(times)
        c.eq(want["id"] + " sample count", n in (64, 128, 130), True)
        c.eq(want["id"] + " blocks of 64", counts, [64] * (n // 64) + ([n % 64] if n % 64 else []))
        for i, written in enumerate(values["f64"]):
            b = values["b"][i]
            c.eq("bool %r" % written, b, 0.0 if written == 0 or math.isnan(written) else 1.0)
            if not math.isnan(written) and not math.isinf(written):
                c.eq("f32 %r" % written, bits(values["f32"][i]), bits(f32(written)) if abs(written) < 3.4e38 else
                     bits(math.copysign(math.inf, written)))
            want32 = 0 if math.isnan(written) else (math.trunc(written) if -2**31 <= written < 2**31 else -2**31)
            c.eq("i32 %r" % written, values["i32"][i], float(want32))
            want64 = 0 if math.isnan(written) else (math.trunc(written) if -2**63 <= written < 2**63 else -2**63)
            c.eq("i64 %r" % written, values["i64"][i], float(want64))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--writer", required=True)
    parser.add_argument("--golden", required=True)
    args = parser.parse_args()
    c = Checker()
    with tempfile.TemporaryDirectory() as folder:
        out = subprocess.run([args.writer, folder], check=True, capture_output=True, text=True).stdout
        stints = json.loads(out)
        for want in stints:
            check_stint(c, want, want["path"])
        check_encodings(c, stints)
        # The golden file holds the same stint as the first one written.
        golden = stints[0]
        check_stint(c, golden, args.golden)
        with open(args.golden, "rb") as g, open(golden["path"], "rb") as w:
            c.eq("golden bytes", g.read() == w.read(), True)
    for f in c.failures[:50]:
        print("FAIL", f)
    print("%d stints checked, %d failures" % (len(stints), len(c.failures)))
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())

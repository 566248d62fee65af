#!/usr/bin/env python3
"""Independent check of the golden lap blobs: reads version 1 with struct,
re-packs it to versions 2 and 3 and unpacks version 3 from the rules alone,
and compares every result with the files byte for byte."""
import gzip
import math
import struct
import sys
from pathlib import Path

ROUNDED = {"speed", "throttle", "brake", "rpm", "lapDistance", "steeringAngle", "latitude", "longitude"}


def channels(blob):
    version, count, content_len = struct.unpack_from(">BHI", blob, 0)
    assert content_len == len(blob) - 7, "ContentLen counts the bytes after the head"
    out = []
    addr = 7
    for k in range(count):
        assert addr == 7 + 70 * k, "headers are contiguous"
        (next_addr, data_ptr, n, dtype, dlen, freq, shift, mul, scale, dps) = struct.unpack_from(">IIIHHHHHHH", blob, addr)
        name = blob[addr + 26:addr + 58].rstrip(b"\0").decode()
        unit = blob[addr + 58:addr + 70].rstrip(b"\0").decode()
        out.append(dict(header=addr, ptr=data_ptr, n=n, type=dtype, len=dlen, freq=freq, shift=shift, mul=mul,
                        scale=scale, dps=dps, name=name, unit=unit))
        addr = next_addr
    assert addr == 7 + 70 * count, "the last NextAddr is where the samples start"
    return version, out


def c_round(x):
    t = math.trunc(x)
    if abs(x - t) >= 0.5:
        t += math.copysign(1, x)
    return float(t)


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def byte_planes(raw, n, w):
    mask = (1 << (8 * w)) - 1
    xs = [int.from_bytes(raw[i * w:(i + 1) * w], "little") for i in range(n)]
    ds = [(x - p) & mask for x, p in zip(xs, [0] + xs[:-1])]
    return bytes((d >> (8 * b)) & 0xFF for b in range(w) for d in ds)


def decimals(raw, n, w, ch):
    fmt = "<f" if w == 4 else "<d"
    limit = 2147483647.0 if w == 4 else 2.0 ** 53
    s, M, S, p = float(ch["shift"]), float(ch["mul"]), float(ch["scale"]), 10.0 ** ch["dps"]
    ms = []
    for i in range(n):
        x = struct.unpack_from(fmt, raw, i * w)[0]
        y = ((x * M) / S + s) * p
        if math.isnan(y) or math.isinf(y):
            return None
        f = c_round(y)
        if abs(f) > limit:
            return None
        m = int(f)
        back = ((m / p) - s) * S / M
        if w == 4:
            back = f32(back)
        if c_round(((back * M) / S + s) * p) != f:
            return None
        ms.append(m)
    bits = 8 * w
    mask = (1 << bits) - 1
    zs = []
    for k in range(n):
        e = (ms[k] - 2 * (ms[k - 1] if k >= 1 else 0) + (ms[k - 2] if k >= 2 else 0)) & mask
        signed = e - (1 << bits) if e >> (bits - 1) else e
        zs.append(((signed << 1) ^ (signed >> (bits - 1))) & mask)
    stream = [(z >> b) & 1 for b in range(bits) for z in zs]
    return bytes(sum(stream[i + j] << j for j in range(8)) for i in range(0, len(stream), 8))


def undecimals(raw, n, w, ch):
    bits = 8 * w
    mask = (1 << bits) - 1
    stream = [(raw[i // 8] >> (i % 8)) & 1 for i in range(n * bits)]
    zs = [sum(stream[b * n + k] << b for b in range(bits)) for k in range(n)]
    s, M, S, p = float(ch["shift"]), float(ch["mul"]), float(ch["scale"]), 10.0 ** ch["dps"]
    out = b""
    m1 = m2 = 0
    for z in zs:
        e = ((z >> 1) ^ -(z & 1)) & mask
        m = (e + 2 * m1 - m2) & mask
        m2, m1 = m1, m
        signed = m - (1 << bits) if m >> (bits - 1) else m
        out += struct.pack("<f" if w == 4 else "<d", ((signed / p) - s) * S / M)
    return out


def pack(v1, version):
    out = bytearray(v1)
    out[0] = version
    for ch in channels(v1)[1]:
        lo, hi = ch["ptr"], ch["ptr"] + ch["n"] * ch["len"]
        raw = v1[lo:hi]
        enc = None
        if version == 3 and ch["type"] == 7 and ch["name"] in ROUNDED and ch["n"] > 0:
            enc = decimals(raw, ch["n"], ch["len"], ch)
            if enc is not None:
                struct.pack_into(">H", out, ch["header"] + 12, 9)
        if enc is None:
            enc = byte_planes(raw, ch["n"], ch["len"])
        out[lo:hi] = enc
    return bytes(out)


def unpack_v3(v3):
    out = bytearray(v3)
    out[0] = 1
    for ch in channels(v3)[1]:
        lo, hi = ch["ptr"], ch["ptr"] + ch["n"] * ch["len"]
        n, w = ch["n"], ch["len"]
        if ch["type"] == 9:
            out[lo:hi] = undecimals(v3[lo:hi], n, w, ch)
            struct.pack_into(">H", out, ch["header"] + 12, 7)
        else:
            mask = (1 << (8 * w)) - 1
            total = 0
            dec = b""
            for k in range(n):
                d = sum(v3[lo + b * n + k] << (8 * b) for b in range(w))
                total = (total + d) & mask
                dec += total.to_bytes(w, "little")
            out[lo:hi] = dec
    return bytes(out)


def main(folder):
    folder = Path(folder)
    read = lambda name: (folder / name).read_bytes()
    v1 = read("lap-v1.bin")
    version, chans = channels(v1)
    assert version == 1
    assert [c["name"] for c in chans][:3] == ["time", "speed", "throttle"]
    throttle = next(c for c in chans if c["name"] == "throttle")
    first = struct.unpack_from("<f", v1, throttle["ptr"])[0]
    assert first * throttle["mul"] / (throttle["scale"] or 1) + throttle["shift"] == 100.0
    assert pack(v1, 2) == read("lap-v2.bin"), "version 2 differs from an independent packer"
    assert pack(v1, 3) == read("lap-v3.bin"), "version 3 differs from an independent packer"
    assert unpack_v3(read("lap-v3.bin")) == read("lap-v3-unpacked.bin"), "unpacked version 3 differs"
    for name in ("lap-v1.bin", "lap-v2.bin", "lap-v3.bin"):
        assert gzip.decompress(read(name + ".gz")) == read(name), name + ".gz"
    print("golden lap blobs agree")


if __name__ == "__main__":
    main(sys.argv[1])

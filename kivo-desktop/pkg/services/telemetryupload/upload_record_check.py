#!/usr/bin/env python3
"""Independent reader of the upload records: runs the program that writes
them, then decodes every byte with struct from the record's tables alone and
compares the fields with the values the sample laps were given."""
import gzip
import math
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

HEAD = ">HHHHddffqqqB" + "i7f" + "iBBi5fi" + "HHHI"
assert struct.calcsize(HEAD) == 133


def f32(x):
    return struct.unpack(">f", struct.pack(">f", x))[0]


def read_files(buf, at, count):
    files = []
    for _ in range(count):
        name_len, display_len, setup_len, data_len, ftype, compression = struct.unpack_from(">HHHIHH", buf, at)
        at += 14
        name = buf[at:at + name_len].decode()
        at += name_len
        display = buf[at:at + display_len].decode()
        at += display_len
        setup = buf[at:at + setup_len].decode()
        at += setup_len
        data = list(buf[at:at + data_len])
        at += data_len
        files.append(dict(name=name, display=display, setup=setup, data=data, type=ftype, compression=compression))
    return files, at


def from_byte_planes(raw, n, w):
    mask = (1 << (8 * w)) - 1
    out, x = [], 0
    for i in range(n):
        d = sum(raw[b * n + i] << (8 * b) for b in range(w))
        x = (x + d) & mask
        out.append(x.to_bytes(w, "little"))
    return b"".join(out)


def from_decimals(raw, n, w, shift, mul, scale, dps):
    """Bit planes of zigzagged second differences of the values scaled to integers."""
    bits = 8 * w
    mask = (1 << bits) - 1
    bit = lambda i: (raw[i >> 3] >> (i & 7)) & 1
    out, m1, m2 = [], 0, 0
    for k in range(n):
        z = sum(bit(b * n + k) << b for b in range(bits))
        m = (((z >> 1) ^ -(z & 1)) + 2 * m1 - m2) & mask
        m2, m1 = m1, m
        signed = m - (1 << bits) if m >> (bits - 1) else m
        out.append(struct.pack("<f" if w == 4 else "<d", (signed / 10.0 ** dps - shift) * (scale or 1) / mul))
    return b"".join(out)


def read_telemetry(blob):
    version, count, content_len = struct.unpack_from(">BHI", blob, 0)
    assert version == 3, version
    assert content_len == len(blob) - 7
    channels = {}
    for k in range(count):
        at = 7 + 70 * k
        next_addr, ptr, n, dtype, dlen, freq, shift, mul, scale, dps = struct.unpack_from(">IIIHHHHHHH", blob, at)
        assert next_addr == 7 + 70 * (k + 1)
        name = blob[at + 26:at + 58].rstrip(b"\0").decode()
        stored = blob[ptr:ptr + n * dlen]
        decimal = dtype == 9
        if decimal:
            raw = from_decimals(stored, n, dlen, shift, mul, scale, dps)
            dtype = 7
        else:
            raw = from_byte_planes(stored, n, dlen)
        code = {(5, 4): "<i", (7, 4): "<f", (7, 8): "<d"}[(dtype, dlen)]
        channels[name] = dict(freq=freq, unit=blob[at + 58:at + 70].rstrip(b"\0").decode(), decimal=decimal, values=[v for (v,) in struct.iter_unpack(code, raw)])
    return list(channels), channels


def read_record(buf):
    fields = struct.unpack_from(HEAD, buf, 0)
    (version, sim, car, track, start, lap_time, fuel_start, fuel_end, flags, sim_date, real_date, compression) = fields[:12]
    lap_weather = fields[12:20]
    session_weather = fields[20:30]
    session_len, name_len, num_files, content_len = fields[30:]
    assert content_len == len(buf), (content_len, len(buf))
    at = 133
    session_id = buf[at:at + session_len].decode()
    at += session_len
    stint_name = buf[at:at + name_len].decode()
    at += name_len
    files, at = read_files(buf, at, num_files)
    telemetry = read_telemetry(gzip.decompress(buf[at:])) if at < len(buf) else None
    return dict(version=version, sim=sim, car=car, track=track, start=start, lap_time=lap_time,
                fuel=(fuel_start, fuel_end), flags=flags, sim_date=sim_date, real_date=real_date,
                compression=compression, lap_weather=lap_weather, session_weather=session_weather,
                session_id=session_id, stint_name=stint_name, files=files, telemetry=telemetry)


def check_empty(r):
    assert r["version"] == 3 and r["compression"] == 2
    assert (r["sim"], r["car"], r["track"]) == (3, 17, 42)
    assert (r["start"], r["lap_time"]) == (1234.5, 98.25)
    assert all(math.isnan(v) for v in r["fuel"])
    assert r["flags"] == 0 and r["sim_date"] == 0 and r["real_date"] == 0
    assert r["lap_weather"] == (0,) + (0.0,) * 7
    sw = r["session_weather"]
    assert sw[:4] == (0, 0, 0, 0) and sw[9] == 0 and all(math.isnan(v) for v in sw[4:9])
    assert r["session_id"] == "lmu-session-7" and r["stint_name"] == "" and r["files"] == []
    assert r["telemetry"] is None


def check_full(r):
    assert r["version"] == 3 and r["compression"] == 2
    assert (r["sim"], r["car"], r["track"]) == (2, 0x1234, 0xBEEF)
    assert (r["start"], r["lap_time"], r["fuel"]) == (1700000000.125, 91.5, (40.5, 38.25))
    assert (r["flags"], r["sim_date"], r["real_date"]) == (2 | 16, -86400, 1700000000)
    assert r["lap_weather"] == (2, 31.5, 22.25, 101325.0, 3.5, 1.25, 0.5, 0.0)
    assert r["session_weather"] == (6, 2, 1, 1, 21.0, 2.0, 0.5, 0.25, 0.125, 4)
    assert r["session_id"] == "2:12345:67890:0" and r["stint_name"] == "Kivo"
    assert r["files"] == [
        dict(name="baseline.sto", display="Baseline", setup='{"wing":3}', data=[1, 2, 3, 4, 5], type=1, compression=0),
        dict(name="", display="Missing setup", setup="", data=[], type=0, compression=0)]
    order, channels = r["telemetry"]
    assert order == ["gear", "fuelLevel", "time"], order
    assert channels["gear"]["values"] == [1, 2, 3, 3, -1]
    assert channels["fuelLevel"]["values"] == [40.5, 40.25, 40.0, 39.5, 38.25]
    assert channels["time"]["values"] == [10.0, 10.0 + 1.0 / 60, 10.0 + 2.0 / 60, 10.05, 10.0 + 4.0 / 60]
    assert all(c["freq"] == 60 for c in channels.values())
    assert channels["fuelLevel"]["unit"] == "l" and channels["time"]["unit"] == "s"
    assert channels["fuelLevel"]["decimal"] and not channels["time"]["decimal"]


def check_session_file(buf):
    version, sim, car, track, key_len = struct.unpack_from(">HHHHH", buf, 0)
    assert (version, sim, car, track, key_len) == (1, 2, 0x1234, 0xBEEF, 3)
    assert buf[10:13] == b"abc"
    files, end = read_files(buf, 13, 1)
    assert end == len(buf)
    assert files == [dict(name="lap.blap", display="Lap 3", setup="", data=[9, 8, 7], type=2, compression=1)]


def main(writer):
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([writer, folder], check=True, timeout=60)
        check_empty(read_record(Path(folder, "empty.bin").read_bytes()))
        check_full(read_record(Path(folder, "full.bin").read_bytes()))
        check_session_file(Path(folder, "session_file.bin").read_bytes())
    print("upload records decode to the values written")


if __name__ == "__main__":
    main(sys.argv[1])

"""Reads kivo.log lines written by lines_writer with Python's own JSON and
date parsers, in two time zones."""
import datetime
import json
import os
import subprocess
import sys
import tempfile

EXPECTED = [
    [("time", None), ("level", "INFO"), ("msg", "Uploaded laps"), ("service", "telemetry_upload"),
     ("laps", 3), ("file", "C:\\sim\\a b.ibt")],
    [("time", None), ("level", "DEBUG"), ("msg", "Tab\tnew\nline \x01 \u2028 \ufffd"),
     ("service", "telemetry_upload"), ("nested", [("x", 0.1), ("y", -2)])],
    [("time", None), ("level", "ERROR"), ("msg", "Could not check for updates"), ("error", "timeout"),
     ("error", "dup")],
]
WHEN = datetime.datetime(2026, 12, 15, 9, 5, 1, 123000, tzinfo=datetime.timezone.utc)


def check(writer, tz, offset):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "kivo.log")
        subprocess.run([writer, path], check=True, env={"TZ": tz})
        with open(path, "rb") as f:
            raw = f.read()
    assert raw.endswith(b"\n"), raw
    lines = raw.decode("utf-8").split("\n")[:-1]
    assert len(lines) == len(EXPECTED), lines
    for line, expected in zip(lines, EXPECTED):
        pairs = json.loads(line, object_pairs_hook=list)
        assert [k for k, _ in pairs] == [k for k, _ in expected], (line, expected)
        for (key, value), (_, want) in zip(pairs, expected):
            if key == "time":
                parsed = datetime.datetime.fromisoformat(value)
                assert parsed == WHEN, (value, WHEN)
                assert parsed.utcoffset() == offset, (value, offset)
            else:
                assert value == want, (key, value, want)


def main():
    check(sys.argv[1], "UTC", datetime.timedelta(0))
    check(sys.argv[1], "Asia/Kolkata", datetime.timedelta(hours=5, minutes=30))
    print("kivo.log lines read back in both time zones")


if __name__ == "__main__":
    main()

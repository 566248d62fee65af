#!/usr/bin/env python3
"""End-to-end check of telemetry upload: runs the program that records a
stint and runs the upload service three times against the stand-in member
service, then decodes every body the service received with the independent
decoder and compares it with what the stint recorded."""
import json
import math
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from upload_record_check import read_record  # noqa: E402


def close(a, b):
    return math.isclose(a, b, rel_tol=0, abs_tol=1e-6)


def check_laps(folder, summary):
    laps = [read_record(p.read_bytes()) for p in sorted((folder / "laps").glob("lap*.bin"), key=lambda p: int(p.stem[3:]))]
    assert len(laps) == 3, len(laps)
    for got, want in zip(laps, summary["laps"]):
        assert (got["sim"], got["car"], got["track"]) == (2, 67, 1), (got["sim"], got["car"], got["track"])
        assert got["session_id"] == summary["session"] and got["stint_name"] == "Kivo"
        assert [f["name"] for f in got["files"]] == ["race.sto"], got["files"]
        assert got["files"][0]["setup"] == '{"wing":4}' and got["files"][0]["data"] == [1, 2, 3]
        _, channels = got["telemetry"]
        for name, values in want["values"].items():
            decoded = channels[name]["values"]
            assert len(decoded) == len(values), (name, decoded, values)
            assert all(close(a, b) for a, b in zip(decoded, values)), (want["number"], name, decoded, values)
    files = sorted((folder / "files").glob("file*.bin"))
    assert len(files) == 1, files
    assert files[0].read_bytes()[10:10 + len(summary["session"])] == summary["session"].encode()


def main(program):
    with tempfile.TemporaryDirectory() as out, tempfile.TemporaryDirectory() as work:
        subprocess.run([program, out, work], check=True, timeout=240)
        folder = Path(out)
        summary = json.loads((folder / "summary.json").read_text())
        check_laps(folder, summary)
        assert summary["first"] == {"laps": 3, "files": 1}, summary["first"]
        assert summary["second"]["laps"] == 3, "a second run sent laps again"
        assert summary["held"]["laps"] == 4, summary["held"]
        assert summary["stillHeld"]["laps"] == 4, "sent while the member service asked to wait"
        assert summary["afterHold"]["laps"] == 8, summary["afterHold"]
    print("uploaded laps decode to the recorded values; nothing sent twice or during a hold")


if __name__ == "__main__":
    main(sys.argv[1])

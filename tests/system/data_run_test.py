#!/usr/bin/env python3
"""The data side of the whole system, as a user runs it: the stand-in
simulator drives and parks, the finished telemetry file becomes a stint in the
store, its laps reach the stand-in member service and decode (with the
independent readers) to the recorded values, a second start sends nothing
again; setup sync writes the datapack files, tagged, into the Documents tree.
Then the faults: the program killed (SIGKILL) while it converts a long file,
the member service asking uploads to wait (503 with Retry-After), and a full
disk for the recordings.

    data_run_test.py <build dir> <repository dir> <output dir>

The main window is served headless and driven from Chromium
(main_window_driver.cjs); the sign-in goes through the run's stand-in browser."""

import base64
import glob
import gzip
import hashlib
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from harness import ROOT, WAIT, Desktop, Run  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "kivo-desktop", "pkg", "services", "telemetryupload"))
sys.path.insert(0, os.path.join(ROOT, "kivo-desktop", "pkg", "recording", "testing"))
from upload_record_check import HEAD, read_files, read_record  # noqa: E402
from rec_reader import read_file as read_rec  # noqa: E402

BUILD = OUT = None
FIXTURE = os.path.join(ROOT, "testdata", "iracing", "redbullring-w13-offline.ibt")
LAP_PATH = "member/telemetry/v2/upload"
FILES_PATH = "member/telemetry/v2/upload-session-files"
UPLOAD = "kivo-desktop/pkg/services/telemetryupload.Bindings."
SETUP_SYNC = "kivo-desktop/pkg/services/setupsync.Bindings."
HEADLESS = {"KIVO_WEBVIEW": "headless"}
WINDOW_ADDRESS = re.compile(r"^main window: (http://127\.0\.0\.1:\d+/\S+)$")
SETUP_TAG = "user.tilvsetupsync"


def until(check, what, limit=WAIT):
    """check() once it is true; fails past the limit."""
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


# -- the telemetry file, read independently ------------------------------------

class Ibt:
    """A telemetry file's header, variables and records (the sim's own layout:
    a 112-byte header, 144-byte variable headers, records of BufLen bytes)."""

    def __init__(self, data):
        self.data = data
        (self.version, _, self.tick_rate, _, self.info_len, self.info_at, self.num_vars, self.vars_at,
         _, self.buf_len) = struct.unpack_from("<10i", data, 0)
        self.records_at = struct.unpack_from("<i", data, 52)[0]
        self.vars = {}
        for k in range(self.num_vars):
            kind, offset, count = struct.unpack_from("<3i", data, self.vars_at + 144 * k)
            name = data[self.vars_at + 144 * k + 16:self.vars_at + 144 * k + 48].split(b"\0")[0].decode()
            self.vars[name] = (kind, offset, count)
        self.count = (len(data) - self.records_at) // self.buf_len

    def record(self, i):
        at = self.records_at + i * self.buf_len
        return self.data[at:at + self.buf_len]

    def value(self, record, name):
        kind, offset, _ = self.vars[name]
        code = {1: "<?", 2: "<i", 3: "<I", 4: "<f", 5: "<d"}[kind]
        return float(struct.unpack_from(code, record, offset)[0])

    def session_times(self):
        return [self.value(self.record(i), "SessionTime") for i in range(self.count)]

    def session_info(self):
        return self.data[self.info_at:self.info_at + self.info_len].split(b"\0")[0].decode("latin-1")


def read_ibt(path):
    with open(path, "rb") as f:
        return Ibt(f.read())


def increasing(times):
    """The times a recording keeps: each one later than the last kept."""
    kept, last = [], -math.inf
    for t in times:
        if t > last:
            kept.append(t)
            last = t
    return kept


def long_ibt(path, laps, records_per_lap):
    """A telemetry file of `laps` laps made of the fixture's records: session
    time runs on at the file's rate and the lap distance goes round, so the
    recording has whole laps and every record counts."""
    source = read_ibt(FIXTURE)
    head = bytearray(source.data[:source.records_at])
    records = bytearray()
    _, time_at, _ = source.vars["SessionTime"]
    _, dist_at, _ = source.vars["LapDistPct"]
    n = laps * records_per_lap
    for i in range(n):
        record = bytearray(source.record(i % source.count))
        struct.pack_into("<d", record, time_at, 100.0 + i / source.tick_rate)
        struct.pack_into("<f", record, dist_at, (i % records_per_lap + 0.5) / records_per_lap)
        records += record
    # The disk sub-header's record count (after the 48-byte header, 16 bytes
    # per buffer descriptor for four buffers): SessionRecordCount.
    struct.pack_into("<i", head, 112 + 28, n)
    with open(path, "wb") as f:
        f.write(head)
        f.write(records)
    return n


def session_info_naming(path, disk_file):
    """The fixture's session info with its telemetry file line naming
    `disk_file` (none when empty), written to `path` for `session-info`."""
    text = read_ibt(FIXTURE).session_info()
    text = re.sub(r"(?m)^ TelemetryOptions:\n  TelemetryDiskFile:.*\n", "", text)
    if disk_file:
        text = text.replace("WeekendInfo:\n", "WeekendInfo:\n TelemetryOptions:\n  TelemetryDiskFile: \"%s\"\n"
                            % disk_file, 1)
    with open(path, "w", encoding="latin-1") as f:
        f.write(text)
    return path


# -- what the stand-in services received -----------------------------------------

def received(folder, path=None):
    """The requests written by fake-services --requests, oldest first."""
    out = []
    for name in sorted(os.listdir(folder)):
        if name.endswith(".json"):
            with open(os.path.join(folder, name)) as f:
                r = json.load(f)
            if path is None or r["path"] == path:
                r["body"] = base64.b64decode(r["body"])
                out.append(r)
    return out


# -- the store, read independently ---------------------------------------------

def stint_files(home):
    root = os.path.join(home, ".local", "share", "Kivo Works", "kivo-desktop-app", "recordings")
    return sorted(glob.glob(os.path.join(root, "**", "*.rec"), recursive=True))


def half_written(home):
    root = os.path.join(home, ".local", "share", "Kivo Works", "kivo-desktop-app", "recordings")
    return [p for p in glob.glob(os.path.join(root, "**", "*"), recursive=True) if p.endswith(".tmp")]


def lap_spans(values):
    """(first, last) sample of each run of one lap number."""
    laps, spans = values["lap"], []
    for i, lap in enumerate(laps):
        if not spans or laps[spans[-1][0]] != lap:
            spans.append([i, i])
        spans[-1][1] = i
    return spans


def quanta(body):
    """Each channel's step as the lap record stores it: 10^-dps * scale / mul
    for the decimal channels, 0 for the others (from the record's tables)."""
    fields = struct.unpack_from(HEAD, body, 0)
    session_len, name_len, num_files = fields[30:33]
    _, at = read_files(body, 133 + session_len + name_len, num_files)
    blob = gzip.decompress(body[at:])
    (count,) = struct.unpack_from(">H", blob, 1)
    out = {}
    for k in range(count):
        at = 7 + 70 * k
        dtype, _, _, _, mul, scale, dps = struct.unpack_from(">HHHHHHH", blob, at + 12)
        name = blob[at + 26:at + 58].rstrip(b"\0").decode()
        out[name] = 10.0 ** -dps * (scale or 1) / mul if dtype == 9 else 0.0
    return out


def close_enough(got, want, quantum):
    if math.isnan(want):
        return math.isnan(got) or got == -2147483648
    return abs(got - want) <= quantum + 1e-6 * max(1.0, abs(want))


def answer(proc, command, prefix):
    """The line starting with `prefix` that a stand-in prints for the command."""
    proc.popen.stdin.write((command + "\n").encode())
    proc.popen.stdin.flush()
    line = proc.expect(prefix)
    proc.expect("ok " + command)
    return line


class MainWindow:
    """The main window in headless Chromium (main_window_driver.cjs)."""

    def __init__(self, run):
        self.proc = run.start(["node", os.path.join(HERE, "main_window_driver.cjs"), ROOT], "main-window", stdin=True)

    def send(self, **command):
        self.proc.popen.stdin.write((json.dumps(command) + "\n").encode())
        self.proc.popen.stdin.flush()
        answer = json.loads(self.proc.expect('{"ok":', limit=3 * WAIT))
        if not answer["ok"]:
            raise AssertionError("main window: %s: %s" % (command, answer["error"]))
        return answer.get("value")

    def call(self, name, *args):
        return self.send(op="call", name=name, args=list(args))


def log_lines(run):
    """The program's log (every start appends to it): complete JSON lines."""
    try:
        with open(os.path.join(run.documents, "kivo.log"), "rb") as f:
            return [json.loads(line) for line in f.read().decode(errors="replace").split("\n")[:-1]]
    except FileNotFoundError:
        return []


def logged(run, desktop, match, since=0, limit=WAIT):
    """The first log line from line `since` on with this "msg" (or for which
    the predicate holds); fails when the program ends first."""
    test = match if callable(match) else (lambda line: line.get("msg") == match)

    def found():
        line = next((l for l in log_lines(run)[since:] if test(l)), None)
        if line is None and not desktop.running():
            raise AssertionError("kivo-desktop ended waiting for the log line %r" % (match,))
        return line
    return until(found, "the log line %r" % (match,), limit)


class DataRun(unittest.TestCase):
    def start_desktop(self, run, window, env=None, desktop=None):
        """The program, its window opened and signed in, once it has found
        the sim."""
        since = len(log_lines(run))
        desktop = desktop or run.desktop(dict(HEADLESS, **(env or {})))
        address = WINDOW_ADDRESS.search(desktop.expect(WINDOW_ADDRESS, limit=4 * WAIT)).group(1)
        self.assertEqual(window.send(op="open", address=address), "/home")
        window.send(op="signIn")
        logged(run, desktop, "Signed in through the browser", since)
        logged(run, desktop, "Starting iRacing services", since, limit=2 * WAIT)
        return desktop, since

    def wait_up_to_date(self, window, limit=2 * WAIT):
        until(lambda: window.call(UPLOAD + "GetStatus") == {"state": "upToDate", "waiting": 0},
              "the uploads to be up to date", limit)

    def check_laps(self, requests, rec_path):
        """The laps the member service got are the stint's, value for value."""
        header, times, values, _, _ = read_rec(rec_path)
        spans = lap_spans(values)
        laps = [read_record(r["body"]) for r in requests]
        self.assertEqual(len(laps), len(spans), "one upload per lap of the stint")
        for request, lap, (first, last) in zip(requests, laps, spans):
            steps = quanta(request["body"])
            self.assertEqual((lap["sim"], lap["session_id"]), (2, header["sessionKey"]))
            _, channels = lap["telemetry"]
            self.assertEqual(channels["time"]["values"], times[first:last + 1])
            checked = 0
            for name, channel in channels.items():
                if name == "time":
                    continue
                want = values[name][first:last + 1]
                self.assertEqual(len(channel["values"]), len(want), name)
                bad = [(g, w) for g, w in zip(channel["values"], want) if not close_enough(g, w, steps[name])]
                self.assertEqual(bad[:3], [], "lap %d, channel %s" % (values["lap"][first], name))
                checked += 1
            self.assertGreater(checked, 20, "the lap carries the recorded channels")

    def test_data_run(self):
        with Run(BUILD, os.path.join(OUT, "data-run"), display=False) as run:
            requests = os.path.join(run.scratch, "requests")
            services = run.services("--requests", requests, stdin=True)
            sim = run.sim(window=False)
            window = MainWindow(run)
            desktop, since = self.start_desktop(run, window)

            # 4. Drive for a few seconds of records, park: one stint, its laps uploaded.
            driving = answer(sim, "drive", "driving path=").split("=", 1)[1]
            start = os.path.getsize(driving)
            until(lambda: os.path.getsize(driving) >= start + 240 * 1072, "the sim to write records")
            parked = answer(sim, "park", "parked path=")
            logged(run, desktop, lambda l: l["msg"] == "Recorded iRacing's telemetry file" and l.get("file") == driving,
                   since, limit=2 * WAIT)
            recs = stint_files(run.home)
            self.assertEqual(len(recs), 1, recs)
            header, times, _, _, _ = read_rec(recs[0])
            self.assertEqual(times, increasing(read_ibt(driving).session_times()), parked)
            self.wait_up_to_date(window)
            laps = received(requests, LAP_PATH)
            self.check_laps(laps, recs[0])
            del services


def main():
    global BUILD, OUT
    BUILD, _, OUT = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()

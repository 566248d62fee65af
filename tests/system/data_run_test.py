#!/usr/bin/env python3
"""The data side of the whole system, as a user runs it: the stand-in
simulator drives laps at speed round the stand-in services' track and parks,
the finished telemetry file becomes a stint in the store with the laps' times,
its laps reach the stand-in member service and decode (with the independent
readers) to the recorded values and times, a second start sends nothing again;
setup sync writes the datapack files, tagged, into the Documents tree. Then
the faults: the program killed (SIGKILL) while it converts a long file,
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
import struct
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from harness import (INCOMPLETE, LAYOUT, OUT_LAP, ROOT, WAIT, Desktop, MainWindow, Run, driven_laps,  # noqa: E402
                     lap_number_problems, lap_spans, run_of_laps, until, whole_lap_times)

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
# The driven sim runs session time this many times faster than real time, a
# record every FRAME seconds of it; its laps take about LAP seconds.
TIME_SCALE = 4
FRAME = TIME_SCALE / 60
LAP = 60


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


def dated_now(source_path, path):
    """The telemetry file with today as its session's start date (the disk
    sub-header after the 112-byte header starts with it, in Unix seconds):
    the fixture's own date is years old, and the store deletes recordings
    that old once they are uploaded."""
    with open(source_path, "rb") as f:
        data = bytearray(f.read())
    struct.pack_into("<q", data, 112, int(time.time()))
    with open(path, "wb") as f:
        f.write(data)
    return path


def long_ibt(path, laps, records_per_lap, source_path=FIXTURE):
    """A telemetry file of `laps` laps made of the fixture's records: session
    time runs on at the file's rate, the car is on track (the fixture's sits in
    its pit stall) and the lap distance goes round, so the recording has whole
    laps and every record counts."""
    source = read_ibt(source_path)
    head = bytearray(source.data[:source.records_at])
    records = bytearray()
    fields = [(source.vars[name], code) for name, code in
              (("SessionTime", "<d"), ("LapDistPct", "<f"), ("PlayerTrackSurface", "<i"))]
    assert [kind for (kind, _, _), _ in fields] == [5, 4, 2], fields
    n = laps * records_per_lap
    for i in range(n):
        record = bytearray(source.record(i % source.count))
        values = (100.0 + i / source.tick_rate, (i % records_per_lap + 0.5) / records_per_lap, 3)
        for ((_, offset, _), code), value in zip(fields, values):
            struct.pack_into(code, record, offset, value)
        records += record
    # The disk sub-header after the 112-byte header: start date, start and
    # end time, lap count, then the record count.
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

def stints_root(home):
    """The store's folder: the user's data folder, the company, the app id."""
    return os.path.join(home, ".local", "share", "Kivo Works", "kivo-desktop-app", "recordings")


def stint_files(home):
    return sorted(glob.glob(os.path.join(stints_root(home), "**", "*.rec"), recursive=True))


def half_written(home):
    return [p for p in glob.glob(os.path.join(stints_root(home), "**", "*"), recursive=True) if p.endswith(".tmp")]


def private_mount():
    """The command prefix that runs a command in a mount namespace of its own
    where it may mount: an unprivileged user namespace, else (as root) a plain
    one. Fails when neither works here."""
    for prefix in (["unshare", "--user", "--map-root-user", "--mount"], ["unshare", "--mount"]):
        probe = subprocess.run(prefix + ["sh", "-c", "mount -t tmpfs -o size=4k kivo-probe /mnt"],
                               capture_output=True, timeout=WAIT)
        if probe.returncode == 0:
            return prefix
    raise AssertionError("cannot mount a small tmpfs for the recordings: neither a user namespace (unshare --user "
                         "--map-root-user --mount) nor root (unshare --mount) works here: "
                         + probe.stderr.decode(errors="replace"))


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


class DataRun(unittest.TestCase):
    def start_desktop(self, run, window, desktop=None):
        """The program, its window opened and signed in, once it has found
        the sim."""
        since = len(run.log())
        desktop = desktop or run.desktop(HEADLESS)
        address = WINDOW_ADDRESS.search(desktop.expect(WINDOW_ADDRESS, limit=4 * WAIT)).group(1)
        self.assertEqual(window.send(op="open", address=address), "/home")
        window.send(op="signIn")
        desktop.wait_log("Signed in through the browser", since=since)
        desktop.wait_log("Starting iRacing services", 2 * WAIT, since)
        return desktop, since

    def wait_up_to_date(self, window, limit=2 * WAIT):
        until(lambda: window.call(UPLOAD + "GetStatus") == {"state": "upToDate", "waiting": 0},
              "the uploads to be up to date", limit)

    def wait_uploaded(self, window, requests, count, limit=2 * WAIT):
        """The laps the member service got, once there are `count` and the
        uploads are up to date: the status reads "upToDate" before the loop
        takes a new stint up, and the requests reach their folder a moment
        after the service answered them."""
        until(lambda: len(received(requests, LAP_PATH)) >= count, "%d laps at the member service" % count, limit)
        self.wait_up_to_date(window, limit)
        return received(requests, LAP_PATH)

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

    def drive(self, sim):
        """Drives on for two laps from line to line and parks; the telemetry
        file. It starts and parks a quarter of a lap past the line, so that
        the stint's two cut laps hold records too."""
        lap_wall = LAP / TIME_SCALE
        seen = len(driven_laps(sim))
        until(lambda: len(driven_laps(sim)) > seen, "the car at the line", 3 * lap_wall + 2 * WAIT, poll=0.05)
        time.sleep(lap_wall / 4)
        under_way = len(driven_laps(sim))
        driving = answer(sim, "drive", "driving path=").split("=", 1)[1]
        until(lambda: len(driven_laps(sim)) >= under_way + 3, "the sim to drive whole laps into its file",
              3 * lap_wall + 4 * WAIT, poll=0.05)
        time.sleep(lap_wall / 4)
        answer(sim, "park", "parked path=")
        return driving

    def check_driven_laps(self, sim, requests, rec_path):
        """The stint holds whole laps with the times the sim drove; the laps
        uploaded are the stint's laps in order (check_laps), each sample a
        record later, lap distance only rising, and the whole ones, between
        the stint's cut ends, have the recorded times and racing speeds."""
        drove = [t for _, t in driven_laps(sim)]
        _, times, values, _, _ = read_rec(rec_path)
        recorded = whole_lap_times(times, values)
        self.assertGreaterEqual(len(recorded), 2, recorded)
        # A stint counts its laps from 1 at its first sample, not as the sim
        # does: the times in their order tell which of the sim's laps they are.
        self.assertEqual(lap_number_problems(values), [])
        numbers = [values["lap"][first] for first, _ in lap_spans(values)]
        self.assertEqual(numbers, list(range(1, len(recorded) + 3)))
        self.assertTrue(run_of_laps([t for _, t in recorded], drove, delta=FRAME), (recorded, drove))
        laps = [read_record(r["body"]) for r in requests]
        self.assertEqual(len(laps), len(recorded) + 2, "the whole laps and the stint's two cut ends")
        for k, lap in enumerate(laps):
            _, channels = lap["telemetry"]
            got = {name: channels[name]["values"] for name in ("time", "lapDistance", "speed")}
            steps = [b - a for a, b in zip(got["time"], got["time"][1:])]
            self.assertTrue(all(abs(d - FRAME) < 1e-3 for d in steps), (k, min(steps), max(steps)))
            distances = got["lapDistance"]
            self.assertTrue(all(b >= a - 1e-3 for a, b in zip(distances, distances[1:])), k)
            if k in (0, len(laps) - 1):
                continue
            self.assertEqual(lap["flags"] & (INCOMPLETE | OUT_LAP), 0, (k, lap["flags"]))
            self.assertAlmostEqual(lap["lap_time"], recorded[k - 1][1], delta=FRAME, msg=(k, recorded))
            speeds = got["speed"]
            self.assertTrue(max(speeds) > 40 and max(speeds) - min(speeds) > 15, (min(speeds), max(speeds)))

    def name_file(self, run, desktop, sim, path, since):
        """The sim names `path` as its telemetry file, then moves on, until the
        program has taken the file (the recorder looks every 500 ms)."""
        naming = session_info_naming(os.path.join(run.scratch, "naming.yaml"), path)
        none = session_info_naming(os.path.join(run.scratch, "none.yaml"), "")
        taken = lambda l: l["msg"] == "Will record iRacing's telemetry file once it's free" and l.get("file") == path

        def toggled():
            sim.command("session-info " + naming)
            time.sleep(1)
            sim.command("session-info " + none)
            seen = time.monotonic() + 2
            while time.monotonic() < seen:
                if any(taken(l) for l in run.log()[since:]) or not desktop.running():
                    return True
                time.sleep(0.05)
            return False
        until(toggled, "the program to take " + path, 2 * WAIT)

    def test_data_run(self):
        with Run(BUILD, os.path.join(OUT, "data-run"), display=False) as run:
            requests = os.path.join(run.scratch, "requests")
            services = run.services("--requests", requests, stdin=True)
            fixture = dated_now(FIXTURE, os.path.join(run.scratch, "fixture.ibt"))
            sim = run.sim("--drive-track", LAYOUT, "--time-scale", str(TIME_SCALE), window=False, ibt=fixture)
            window = MainWindow(run)
            desktop, since = self.start_desktop(run, window)

            # 4. A drive becomes one stint with every record; its laps arrive once.
            driving = self.drive(sim)
            desktop.wait_log(lambda l: l["msg"] == "Recorded iRacing's telemetry file" and l.get("file") == driving,
                             2 * WAIT, since)
            recs = stint_files(run.home)
            self.assertEqual(len(recs), 1, recs)
            first_stint = recs[0]
            _, times, _, _, _ = read_rec(first_stint)
            self.assertEqual(times, increasing(read_ibt(driving).session_times()))
            laps = self.wait_uploaded(window, requests, len(lap_spans(read_rec(first_stint)[2])))
            self.check_laps(laps, first_stint)
            self.check_driven_laps(sim, laps, first_stint)
            self.assertEqual(desktop.stop(), 0)

            # A second start sends nothing again.
            sent = len(received(requests, LAP_PATH)) + len(received(requests, FILES_PATH))
            desktop, since = self.start_desktop(run, window)
            self.wait_up_to_date(window)
            self.assertEqual(len(received(requests, LAP_PATH)) + len(received(requests, FILES_PATH)), sent)

            # 5. Setup sync, as the page turns it on: lap files for the car too, then auto sync.
            self.assertIsNone(window.call(SETUP_SYNC + "SetFilterListRule", {
                "carId": 67, "downloadSetups": True, "downloadLapfiles": True, "downloadReplays": False}))
            self.assertIsNone(window.call(SETUP_SYNC + "SetAutoSyncFiles", True))
            self.check_synced(run)

            # kill -9 in the middle of converting a long file.
            long_file = os.path.join(run.scratch, "long.ibt")
            records = long_ibt(long_file, laps=6, records_per_lap=10000, source_path=fixture)
            before = {p: sha256(p) for p in stint_files(run.home)}
            self.assertEqual(list(before), [first_stint])
            with KillWhenWriting(run, desktop):
                self.name_file(run, desktop, sim, long_file, since)
            self.assertEqual(desktop.wait(), -9)
            self.assertEqual(stint_files(run.home), sorted(before), "the killed conversion closed no stint")

            # The 503 comes on the second lap of the next upload.
            services.command("reply member %s 200" % LAP_PATH)
            services.command("reply member %s 503 Retry-After=4" % LAP_PATH)
            uploaded = len(received(requests, LAP_PATH))
            desktop, since = self.start_desktop(run, window)
            self.assertEqual(half_written(run.home), [], "the store cleared the killed conversion's files")
            self.assertEqual({p: sha256(p) for p in before}, before, "the stints already written are whole")
            for path in before:
                read_rec(path)
            self.name_file(run, desktop, sim, long_file, since)
            desktop.wait_log(lambda l: l["msg"] == "Recorded iRacing's telemetry file" and l.get("file") == long_file,
                             3 * WAIT, since)
            hold = desktop.wait_log("Kivo asked for uploads to wait", 2 * WAIT, since)

            recs = stint_files(run.home)
            self.assertEqual(len(recs), 2, recs)
            long_stint = next(p for p in recs if p not in before)
            # Every lap once, and the one held a second time.
            self.wait_uploaded(window, requests, uploaded + len(lap_spans(read_rec(long_stint)[2])) + 1, 4 * WAIT)
            _, times, long_values, _, _ = read_rec(long_stint)
            self.assertEqual(len(times), records, "every record of the long file, once")
            self.assertEqual(lap_number_problems(long_values), [], "the real file's records, laps as recordings count")
            recorded = [l for l in run.log()[since:] if l["msg"] == "Recorded iRacing's telemetry file"]
            self.assertEqual([l["file"] for l in recorded], [long_file])

            # Nothing was sent during the hold; then every lap arrived, once.
            laps = received(requests, LAP_PATH)[uploaded:]
            self.assertGreaterEqual(len(laps), 3)
            ok, refused, after = laps[0], laps[1], laps[2]
            self.assertGreaterEqual(after["seenMs"] - refused["seenMs"], 4000 - 100, hold)
            uploads = [r for r in received(requests) if r["path"] in (LAP_PATH, FILES_PATH)]
            between = [r for r in uploads if refused["seenMs"] < r["seenMs"] < after["seenMs"]]
            self.assertEqual([r["path"] for r in between], [], "nothing sent during the hold")
            self.assertEqual(after["body"], refused["body"], "the held lap is the one sent next")
            self.check_laps([ok] + laps[2:], long_stint)
            self.assertEqual(desktop.stop(), 0)
            window.close()

    def test_full_disk_for_recordings(self):
        with Run(BUILD, os.path.join(OUT, "full-disk"), display=False) as run:
            recordings = stints_root(run.home)
            os.makedirs(recordings)
            run.services()
            fixture = dated_now(FIXTURE, os.path.join(run.scratch, "fixture.ibt"))
            sim = run.sim(window=False, ibt=fixture)
            window = MainWindow(run)
            program = os.path.join(run.build, "kivo-desktop", "kivo-desktop")
            # The program in a mount namespace of its own where the recordings
            # folder is a 32 KiB tmpfs.
            mounted = ['sh', '-c', 'mount -t tmpfs -o size=32k kivo-recordings "$1" && exec "$2"', "sh",
                       recordings, program]
            desktop = Desktop(private_mount() + mounted, dict(run.env, **HEADLESS), run.scratch,
                              os.path.join(run.documents, "kivo.log"))
            run.procs.append(desktop)
            desktop, since = self.start_desktop(run, window, desktop=desktop)
            self.assertEqual(stint_files(run.home), [], "the tmpfs hides the recordings folder from this side")

            # A lap of a minute: far more than the folder holds.
            telemetry = os.path.join(run.scratch, "minute.ibt")
            long_ibt(telemetry, laps=1, records_per_lap=3600, source_path=fixture)
            self.name_file(run, desktop, sim, telemetry, since)
            failed = desktop.wait_log(lambda l: l["msg"] == "Could not record iRacing's telemetry file"
                                      and l.get("file") == telemetry, 2 * WAIT, since)
            self.assertEqual(failed["level"], "WARN", failed)
            self.assertIn("No space left on device", failed["error"])
            # Seen from inside the program's namespace: the failed stint was discarded whole.
            with open("/proc/%d/mountinfo" % desktop.pid) as f:
                mounts = [line.split() for line in f]
            escaped = recordings.replace(" ", "\\040")
            self.assertIn("kivo-recordings", [m[m.index("-") + 2] for m in mounts if m[4] == escaped])
            inside = "/proc/%d/root%s" % (desktop.pid, recordings)
            left = [os.path.relpath(p, inside) for p in glob.glob(os.path.join(inside, "**"), recursive=True)
                    if os.path.isfile(p)]
            self.assertEqual(left, [], "nothing of the failed stint is left on the full disk")

            # The program goes on: it answers, and setup sync still writes into Documents.
            self.assertTrue(desktop.running())
            self.assertIn(window.call(UPLOAD + "GetStatus")["state"], ("upToDate", "uploading", "retrying"))
            self.assertIsNone(window.call(SETUP_SYNC + "SetFilterListRule", {
                "carId": 67, "downloadSetups": True, "downloadLapfiles": True, "downloadReplays": False}))
            self.assertIsNone(window.call(SETUP_SYNC + "SetAutoSyncFiles", True))
            self.check_synced(run)
            self.assertEqual(desktop.stop(), 0)
            window.close()

    def check_synced(self, run):
        """The stand-in's datapack files in the Documents tree, tagged."""
        iracing = os.path.join(run.home, "Documents", "iRacing")
        fixtures = os.path.join(ROOT, "tools", "fake-services", "fixtures", "member", "member",
                                "download-datapack-file", "demo-pack", "session-1")
        want = {
            os.path.join("setups", "mx5 mx52016", "Tilv Academy", "Lime Rock Park", "Race.sto"): ("setup-1", 1),
            os.path.join("lapfiles", "limerock full", "Tilv Academy", "Mazda MX-5 Cup", "Fast lap.blap"): ("lap-1", 2),
        }
        try:
            until(lambda: all(os.path.exists(os.path.join(iracing, p)) for p in want), "the synced files", 2 * WAIT)
        except AssertionError as e:
            found = [os.path.relpath(p, iracing) for p in glob.glob(os.path.join(iracing, "**"), recursive=True)]
            raise AssertionError("%s; found %s" % (e, found)) from None
        for path, (file_id, file_type) in want.items():
            full = os.path.join(iracing, path)
            with open(full, "rb") as f, open(os.path.join(fixtures, file_id), "rb") as g:
                self.assertEqual(f.read(), g.read(), path)
            tag = json.loads(subprocess.run(["getfattr", "--only-values", "--absolute-names", "-n", SETUP_TAG, full],
                                            check=True, capture_output=True, timeout=WAIT).stdout)
            self.assertEqual((tag["fileId"], tag["fileType"]), (file_id, file_type), tag)
            self.assertEqual((tag["namingData"]["carId"], tag["namingData"]["trackId"]), (67, 1), tag)


class KillWhenWriting(threading.Thread):
    """Kills the program (SIGKILL) as soon as a conversion writes into the
    store, from a thread of its own that looks every millisecond."""

    def __init__(self, run, desktop):
        super().__init__(daemon=True)
        self.run_, self.desktop, self.done = run, desktop, threading.Event()
        self.killed = False

    def run(self):
        while not self.done.is_set():
            if half_written(self.run_.home):
                self.desktop.kill()
                self.killed = True
                return
            time.sleep(0.001)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *_):
        self.join(timeout=2 * WAIT)
        self.done.set()
        self.join()
        if not self.killed:
            raise AssertionError("the conversion never wrote into the store")


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    global BUILD, OUT
    BUILD, _, OUT = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])


if __name__ == "__main__":
    main()

"""The whole program with Le Mans Ultimate as our users run it on Linux: a
stand-in Steam library in a fresh HOME, the program installs its game plug-in
(the Windows DLL) there, the Windows stand-in game runs under wine64 in a
prefix of the run's own and loads the installed file, its buffers reach the
native program as files in /dev/shm, its frames reach the live hub (the
overlay state's session and an overlay page's frames from the data server)
and its laps reach the lap callbacks (the upload service sends them to the
stand-in member service). Then the Linux stand-in game in its window, with
every live widget drawn over it from its live values.

usage: lmu_run_test.py BUILD_DIR REPOSITORY_DIR OUTPUT_DIR"""

import base64
import glob
import gzip
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import ROOT as SOURCE, WAIT, MainWindow, until  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE, "kivo-desktop", "pkg", "services", "telemetryupload"))
from upload_record_check import read_record  # noqa: E402

BUILD = ROOT = OUT = None
APP_ID = "2399420"
GAME = "Le Mans Ultimate"
TRACK = "Kivo Test Ring"  # what the stand-in game names its track
OVERLAYS = "kivo-desktop/pkg/overlays.Bindings."
LAP_PATH = "member/telemetry/v2/upload"
# A lap starts at the first frame the reader sees in it; on a loaded machine the
# reader can wake a few 20 ms frames late.
LAP_SLACK = 0.1
# The lap builder's channels, in the order a lap carries them.
CHANNELS = ["throttle", "brake", "clutch", "steeringAngle", "speed", "time", "lapDistance", "longitude", "latitude",
            "gear", "fuelLevel"]
WINE_FOLDERS = ("/usr/lib/wine", "/usr/bin")
GAME_EXE = "Le Mans Ultimate.exe"
# The race the stand-in game drives: vehicles and how much faster than real time.
VEHICLES, SPEED = "6", "2"
# The player's driven laps: the game's own track, laps of about 82 s driven by
# the driving model, more than the run lasts.
LAYOUT = os.path.join(SOURCE, "tools", "fake-services", "fixtures", "simdata", "sim-3", "track-layout")
TABLE_LAPS, TABLE_PACE, TABLE_SEED = 10, 1, 7
STEP = 0.02  # a physics step
LAP_WALL = 82 / int(SPEED)  # a lap in real time
# The drive table's layout (tools/rf2-wine/drive_table.h).
TABLE_HEAD = struct.Struct("<8s4I2d")
TABLE_ROW = struct.Struct("<11d4i")
ROW_FIELDS = ("x", "y", "speed", "throttle", "brake", "clutch", "steering", "rpm", "fuel", "lap_distance", "lap_start",
              "lap", "gear", "in_pits", "reserved")


class WinePrefix:
    """A Wine prefix of the run's own under its scratch folder, made while the
    program starts. On leaving, on every path, its wineserver and every
    Windows process in it are ended and the buffers' files a killed game
    leaves are removed."""

    def __init__(self, run):
        self.run = run
        self.wine64 = shutil.which("wine64", path=os.pathsep.join(WINE_FOLDERS))
        if self.wine64 is None:
            raise AssertionError("wine64 is not installed (scripts/apt-packages.txt)")
        self.wineserver = os.path.join(os.path.dirname(self.wine64), "wineserver")
        self.env = dict(run.env, WINEPREFIX=os.path.join(run.scratch, "wine"), WINEDEBUG="-all", WINEARCH="win64",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.boot = None

    def __enter__(self):
        self.boot = self.run.start([self.wine64, "wineboot", "-i"], "wineboot", env=self.env)
        return self

    def __exit__(self, kind, value, trace):
        problems = []
        for flag in ("-k", "-w"):
            try:
                subprocess.run([self.wineserver, flag], env=self.env, timeout=2 * WAIT, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                problems.append("wineserver %s did not end within %s s" % (flag, 2 * WAIT))
        for path in self.buffer_files():
            os.unlink(path)
        if problems and kind is None:
            raise AssertionError("; ".join(problems))
        return False

    def refusal(self, table, *first):
        """What the stand-in game says and its exit code when `table` is its
        drive table (joined at row `first`); it ends before it loads the plug-in."""
        exe = os.path.join(BUILD, "tools", "rf2-wine", "bin", "standin-game.exe")
        game = self.run.start([self.wine64, exe, "drive", "1", "1", "Z:" + table.replace("/", "\\"), *first],
                              "wine-refusal", env=self.env)
        return game.expect("standin-game: ", limit=2 * WAIT), game.wait(2 * WAIT)

    def buffer_files(self):
        return glob.glob(os.path.join("/dev/shm", glob.escape(self.run.env["KIVO_SIM_NAMESPACE"]) + ".$kivoRf2MM_*"))

    def game(self, folder, *args):
        """The stand-in game as the game's executable in `folder`, started there."""
        # The first start of a prefix is slow on a loaded machine.
        self.boot.wait(8 * WAIT)
        if self.boot.popen.returncode != 0:
            raise AssertionError("wineboot failed (%s):\n%s" % (self.boot.popen.returncode, self.boot.text()))
        shutil.copy(os.path.join(BUILD, "tools", "rf2-wine", "bin", "standin-game.exe"), os.path.join(folder, GAME_EXE))
        return self.run.start([self.wine64, GAME_EXE, *args], "lmu-wine", stdin=True, env=self.env, cwd=folder)


def vdf_library(key, path, apps):
    listed = "".join('\t\t\t"%s"\t\t"1"\n' % app for app in apps)
    return '\t"%s"\n\t{\n\t\t"path"\t\t"%s"\n\t\t"apps"\n\t\t{\n%s\t\t}\n\t}\n' % (key, path, listed)


def steam_library(home):
    """Steam's folder with two libraries, the game in the second; returns the game's folder."""
    other, games = os.path.join(home, "SteamLibrary"), os.path.join(home, "Games", "Steam Library")
    steamapps = os.path.join(home, ".steam", "steam", "steamapps")
    os.makedirs(steamapps)
    with open(os.path.join(steamapps, "libraryfolders.vdf"), "w") as f:
        f.write('"libraryfolders"\n{\n' + vdf_library("0", other, ["228980"]) +
                vdf_library("1", games, ["228980", APP_ID]) + "}\n")
    game = os.path.join(games, "steamapps", "common", GAME)
    player = os.path.join(game, "UserData", "player")
    os.makedirs(player)
    os.makedirs(os.path.join(other, "steamapps", "common"))
    # The game writes its plug-in settings on its first start; another plug-in is listed.
    with open(os.path.join(player, "CustomPluginVariables.JSON"), "w") as f:
        json.dump({"OtherPlugin.dll": {" Enabled": 1, "Note": "a < b"}}, f)
    return game


def token_in_memory(pid):
    """The data token from the stage address in the host's memory. The host's
    arguments no longer carry it; the same user (the ancestor of the host
    here) can still read the process."""
    address = re.compile(rb"&token=([0-9a-f]{48})")
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", buffering=0) as mem:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if not fields[1].startswith("rw") or end - start > 1 << 28:
                continue
            try:
                mem.seek(start)
                found = address.search(mem.read(end - start))
            except OSError:
                continue
            if found:
                return found.group(1).decode()
    return None


def children_named(pid, name):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        comm, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        if comm == name and int(rest[1]) == pid:
            found.append(int(entry))
    return found


class DriveTable:
    """The player's driven laps, written by rf2-drive-table and read here
    independently: row k is the car at session time STEP * (k + 1)."""

    def __init__(self, run):
        self.path = os.path.join(run.scratch, "drive.table")
        made = subprocess.run([os.path.join(BUILD, "tools", "rf2-wine", "rf2-drive-table"), LAYOUT, str(TABLE_LAPS),
                               str(TABLE_PACE), str(TABLE_SEED), self.path], capture_output=True, timeout=WAIT)
        if made.returncode != 0:
            raise AssertionError("rf2-drive-table failed: " + made.stderr.decode(errors="replace"))
        with open(self.path, "rb") as f:
            data = f.read()
        magic, version, count, row_size, _, step, self.length = TABLE_HEAD.unpack_from(data)
        assert (magic, version, row_size, step) == (b"KIVODRVT", 1, TABLE_ROW.size, STEP), (magic, version, row_size)
        assert len(data) == TABLE_HEAD.size + count * row_size, (len(data), count)
        self.rows = [dict(zip(ROW_FIELDS, r)) for r in TABLE_ROW.iter_unpack(data[TABLE_HEAD.size:])]
        starts = {}
        for row in self.rows:
            starts.setdefault(row["lap"], row["lap_start"])
        self.lap_times = {n: starts[n + 1] - starts[n] for n in starts if n + 1 in starts}
        said = [re.match(r"^lap n=(\d+) start=([\d.]+) time=([\d.]+)$", line)
                for line in made.stdout.decode().splitlines()]
        assert {int(m.group(1)): round(float(m.group(3)), 3) for m in said} == \
            {n: round(t, 3) for n, t in self.lap_times.items()}, said

    def joined(self):
        """The row the game joins the session at: most of the first lap
        behind, so that the services, started once the game runs, meet its
        end a few seconds later."""
        first_lap = sum(1 for row in self.rows if row["lap"] == self.rows[0]["lap"])
        return first_lap * 7 // 10

    def windows_path(self):
        """The table's path as the game under Wine opens it."""
        return "Z:" + self.path.replace("/", "\\")

    def at(self, time):
        """The row of the step that ends at session time `time`."""
        return self.rows[min(max(round(time / STEP) - 1, 0), len(self.rows) - 1)]

    def mean_speed(self):
        first, last = self.rows[0], self.rows[-1]
        return self.length * (last["lap"] - first["lap"]) / (last["lap_start"] - first["lap_start"])


class LmuRunTest(unittest.TestCase):
    def test_plugin_installed_then_frames_and_laps_arrive(self):
        carried = os.path.join(BUILD, "rf2-plugin", "out", "kivoRf2Plugin.dll")
        with open(carried, "rb") as f:
            plugin_bytes = f.read()
        with harness.Run(BUILD, OUT) as run, WinePrefix(run) as wine:
            game = steam_library(run.home)
            installed = os.path.join(game, "Plugins", "kivoRf2Plugin.dll")
            settings = os.path.join(game, "UserData", "player", "CustomPluginVariables.JSON")
            requests = os.path.join(run.scratch, "requests")
            run.services("--requests", requests)
            desktop = run.desktop(env={"KIVO_WEBVIEW": "headless"})

            # Installed while the game is not running: the carried file, and its settings entry.
            line = desktop.wait_log("Installed the rF2 plugin")
            self.assertEqual(line["path"], installed)
            with open(installed, "rb") as f:
                self.assertEqual(f.read(), plugin_bytes, "the installed file is the one the program carries")
            self.assertEqual(sorted(os.listdir(os.path.dirname(installed))), ["kivoRf2Plugin.dll"])
            # The settings entry is written just after the file is logged.
            def entries_with_ours():
                with open(settings) as f:
                    entries = json.load(f)
                return entries if "kivoRf2Plugin.dll" in entries else None
            entries = harness.until(entries_with_ours, "the plug-in's settings entry")
            self.assertEqual(entries["OtherPlugin.dll"], {" Enabled": 1, "Note": "a < b"})
            self.assertEqual(entries["kivoRf2Plugin.dll"][" Enabled"], 1)
            self.assertEqual(entries["kivoRf2Plugin.dll"]["UnsubscribedBuffersMask"], 160)

            address = desktop.expect(re.compile(r"^main window: http://127\.0\.0\.1:\d+/")).split(" ", 2)[2]
            driver = MainWindow(run)
            driver.send(op="open", address=address)
            driver.send(op="signIn")
            desktop.wait_log("Signed in through the browser")
            self.assertIsNone(driver.call(OVERLAYS + "SetOverlaysEnabled", True))

            # The game loads the installed file from its Plugins folder and
            # drives the player's car through the table's laps.
            table = DriveTable(run)
            lmu = wine.game(game, "drive", VEHICLES, SPEED, table.windows_path(), str(table.joined()))
            ready = re.match(r"^ready player=(\d+) vehicles=(\d+) mean=([\d.]+)$", lmu.expect("ready ", limit=4 * WAIT))
            self.assertIsNotNone(ready)
            self.assertAlmostEqual(float(ready.group(3)), table.mean_speed(), delta=0.01)
            desktop.wait_log("Starting rFactor2 services", limit=3 * WAIT)

            # Frames reach the hub: the session the live service sets on each tick...
            state = wait_state(driver, lambda s: s["session"] is not None)
            session = state["session"]
            self.assertEqual((session["sim"], session["trackName"], session["sessionType"]),
                             ("rf2", TRACK, "Practice"))
            self.assertTrue(session["carName"].startswith("Kivo GT3 #"), session["carName"])
            self.assertTrue(session["sessionKey"].startswith("rf2-"), session["sessionKey"])

            # ...and the frames an overlay page is sent, from the host the program started for it.
            desktop.wait_log("Overlay host started")
            hosts = children_named(desktop.pid, "KivoOverlay")
            self.assertEqual(len(hosts), 1, hosts)
            # Another local user reads every command line: the token is not on the host's.
            with open("/proc/%d/cmdline" % hosts[0], "rb") as f:
                self.assertNotIn(b"token", f.read())
            # Once the host has read it from its pipe and made the stage's address.
            token = until(lambda: token_in_memory(hosts[0]), "the stage address in the host's memory", poll=0.5)
            got = driver.frames(hosts[0], token, 20, ["speed", "rpm", "gear", "lapDistance", "lap", "notAChannel"])
            self.assertEqual(got["hello"]["session"]["sim"], "rf2")
            self.assertEqual(got["hello"]["session"]["trackName"], TRACK)
            frames = got["frames"]
            seqs = [f["seq"] for f in frames]
            self.assertEqual(seqs[0], 1)
            self.assertEqual(seqs, sorted(set(seqs)))
            times = [f["time"] for f in frames]
            self.assertEqual(times, sorted(times))
            self.assertGreater(times[-1], times[0])
            for f in frames:
                speed, rpm, gear, distance, lap, unknown = f["values"]
                # The driven car of the table at that moment.
                row = table.at(f["time"])
                self.assertAlmostEqual(speed, row["speed"], delta=0.01 + 1e-4 * row["speed"], msg=(row, f))
                self.assertAlmostEqual(rpm, row["rpm"], delta=0.5, msg=(row, f))
                self.assertEqual(gear, row["gear"], (row, f))
                self.assertAlmostEqual(distance, row["lap_distance"] / table.length, delta=1e-4, msg=(row, f))
                self.assertEqual(lap, row["lap"], (row, f))
                self.assertIsNone(unknown, "a name outside the catalogue is NaN (null in JSON)")

            # Laps reach the lap callbacks: the lap builder closes each lap the game
            # finishes and the upload service sends it to the member service.
            # The first lap was under way when the services started: only its end is seen.
            first = desktop.wait_log(lambda l: l["msg"] == "Processing lap", limit=LAP_WALL + 3 * WAIT)
            self.assertLess(first["time"], float(lap_line(lmu, first["number"]).group(3)) + LAP_SLACK)
            lap_times = []
            for number in (first["number"] + 1, first["number"] + 2):
                lap_times.append(float(lap_line(lmu, number).group(3)))
                self.assertAlmostEqual(lap_times[-1], table.lap_times[number], delta=0.001)
                built = desktop.wait_log(lambda l, n=number: l["msg"] == "Processing lap" and l["number"] == n,
                                         limit=2 * WAIT)
                self.assertAlmostEqual(built["time"], lap_times[-1], delta=LAP_SLACK)
            laps = wait_laps(requests, 3)
            self.check_laps(laps, table, lap_times)
            self.assertFalse([l for l in desktop.log() if l["msg"] == "Failed to upload telemetry"])

            # The game ends: the services stop and the session goes.
            lmu.popen.stdin.write(b"quit\n")  # answered by the game's end
            lmu.popen.stdin.flush()
            self.assertEqual(lmu.wait(WAIT), 0, lmu.text())
            self.assertEqual(wine.buffer_files(), [], "the game's end takes its buffers' files away")
            desktop.wait_log("Stopping rFactor2 services", limit=3 * WAIT)
            wait_state(driver, lambda s: s["session"] is None)
            self.assertFalse([l for l in desktop.log() if l["msg"] == "Failed to install the rF2 plugin"])
            self.check_refused(run, wine, table)
            driver.close()
            self.assertEqual(desktop.stop(), 0)


    def check_laps(self, laps, table, lap_times):
        """The laps as the member service received them, decoded independently: the first
        one partial, the next two whole with the table's lap times, every channel with one
        sample per telemetry frame read, the table's car at each sample's time."""
        self.assertEqual({(l["sim"], l["version"]) for l in laps}, {(3, 3)})  # the upload record's version
        self.assertTrue(all(l["car"] > 0 and l["track"] > 0 for l in laps), "ids from the sim-data look-up")
        self.assertEqual(len({l["session_id"] for l in laps}), 1)
        self.assertRegex(laps[0]["session_id"], r"^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertEqual([l["flags"] for l in laps], [2, 0, 0])
        for lap in laps:
            if lap["telemetry"] is None and lap["flags"] == 2:
                continue  # a partial lap the services met at its very end has no samples
            names, channels = lap["telemetry"]
            self.assertEqual(names, CHANNELS)
            counts = {len(c["values"]) for c in channels.values()}
            self.assertEqual(len(counts), 1, counts)
            times = channels["time"]["values"]
            self.assertEqual(times, sorted(times))
            for k, t in enumerate(times):
                row = table.at(t)
                self.assertAlmostEqual(channels["speed"]["values"][k], row["speed"], delta=0.01 + 1e-4 * row["speed"])
                self.assertEqual(channels["gear"]["values"][k], row["gear"], (t, row))
            self.assertTrue(all(0 <= d <= 1 for d in channels["lapDistance"]["values"]))
        for lap, lap_time in zip(laps[1:], lap_times):
            self.assertAlmostEqual(lap["lap_time"], lap_time, delta=LAP_SLACK)
            # At most one sample a frame; the samples after a lap's last scoring update go with
            # the next lap, and a loaded reader may miss a frame now and then.
            samples, frames = len(lap["telemetry"][1]["time"]["values"]), lap_time / STEP
            self.assertTrue(frames / 2 <= samples <= frames + 10, (samples, lap_time))
            # At racing pace: braking for the corners, flat out on the straights.
            speeds = lap["telemetry"][1]["speed"]["values"]
            self.assertTrue(max(speeds) > 60 and min(speeds) < 40, (min(speeds), max(speeds)))


    def check_refused(self, run, wine, table):
        """Tables that are not whole, not of this version or without a track,
        and a row past the table's end to join at: the game refuses each."""
        with open(table.path, "rb") as f:
            good = f.read()
        bad = {
            "cut": good[:-1],
            "longer": good + b"\0" * TABLE_ROW.size,
            "version 2": good[:8] + struct.pack("<I", 2) + good[12:],
            "other rows": good[:16] + struct.pack("<I", TABLE_ROW.size + 8) + good[20:],
            "too many rows": good[:12] + struct.pack("<I", 1 << 30) + good[16:],
            "no track": good[:32] + struct.pack("<d", 0) + good[40:],
            "no header": good[:20],
        }
        for name, data in bad.items():
            path = os.path.join(run.scratch, "bad.table")
            with open(path, "wb") as f:
                f.write(data)
            line, code = wine.refusal(path)
            self.assertEqual((line, code), ("standin-game: not a drive table: Z:" + path.replace("/", "\\"), 100), name)
        rows = str(len(table.rows))
        self.assertEqual(wine.refusal(table.path, rows), ("standin-game: the drive table has no row " + rows, 100))
        self.assertEqual(wine.buffer_files(), [])




def readme_pace():
    """The pace of the README's Le Mans Ultimate command: one that shows a
    delta, not the comparison lap's own (1)."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        command = next(line for line in f if line.startswith("build/dev/tools/fake-lmu/fake-lmu "))
    pace = re.search(r"--drive-pace (\S+)", command)
    if pace is None or float(pace.group(1)) == 1:
        raise AssertionError("the README's Le Mans Ultimate command drives at the comparison lap's pace: " + command)
    return pace.group(1)


# The stand-in game on Linux with its window, as the README's demo runs it:
# session time four times real time, laps of about 20 s, slower than the
# comparison lap (the same model's lap) at the README's pace.
WINDOW_SPEED, WINDOW_PACE = "4", readme_pace()
SCREEN = (1920, 1080)
LMU_LAPS = os.path.join(SOURCE, "tools", "fake-services", "fixtures", "member", "sim-3", "member", "get-reference-laps")
LMU_TELEMETRY = os.path.join(SOURCE, "tools", "fake-services", "fixtures", "member", "lap-demo-lmu-lap-1", "member",
                             "get-datapack-telemetry")
UPLOAD = "kivo-desktop/pkg/services/telemetryupload.Bindings."
SHOTS = 6  # screenshots spread over a lap, at the least


def tinted(rows, rect):
    """The pixels of a rectangle in a red or a green of the widgets (time
    lost or gained, braking or throttle, the gear's accent, a corner's name):
    what a widget draws from live values, never in its no-data or waiting
    state."""
    x, y, w, h = rect
    found = 0
    for row in rows[y:y + h]:
        for r, g, b in row[x:x + w]:
            top = max(r, g)
            if top - b >= 40 and top - min(r, g, b) >= 60:
                found += 1
    return found


class LmuWindowRun(unittest.TestCase):
    """The Linux stand-in game in its window drives laps round its own track
    with every live widget over it, signed in: each widget draws live values
    through a lap, the comparison lap is the one the services list for this
    sim and track, and the laps' uploads name the car and the track in the
    activity list. The screenshots are kept."""

    def test_live_widgets_show_the_driven_laps(self):
        # The widgets' places and colours, as the iRacing run reads them.
        import window_run_test as widgets
        widgets.SOURCE = SOURCE
        live = [w for w in widgets.widget_ids() if w not in widgets.REPLAY_ONLY]
        with open(LMU_LAPS) as f:
            listed, = json.load(f)["laps"]
        with harness.Run(BUILD, os.path.join(OUT, "window"), display=True, size=SCREEN) as run:
            self.run_ = run
            run.services()
            run.write_overlays({"enabled": True, "widgets": {
                w: {"widget": w, "shown": {"live": w in live, "replay": False}} for w in widgets.widget_ids()}})
            driver = MainWindow(run)
            desktop = run.desktop(env={"KIVO_WEBVIEW": "headless"})
            address = desktop.expect(re.compile(r"^main window: http://127\.0\.0\.1:\d+/")).split(" ", 2)[2]
            driver.send(op="open", address=address)
            driver.send(op="signIn")
            desktop.wait_log("Signed in through the browser")

            plugin = os.path.join(BUILD, "rf2-plugin", "linux", "kivoRf2Plugin.so")
            self.lmu = lmu = run.start([run.tool("fake-lmu", "fake-lmu"), "--plugin", plugin, "--window",
                                        "--drive-track", LAYOUT, "--speed", WINDOW_SPEED, "--drive-pace", WINDOW_PACE],
                                       "fake-lmu", stdin=True)
            lmu.expect("window id=")
            lmu.expect("ready ")
            desktop.wait_log("Starting rFactor2 services", limit=3 * WAIT)
            desktop.wait_log("Overlay host started", limit=2 * WAIT)

            # The comparison lap is the one listed for this sim, car and track.
            state = wait_state(driver, lambda s: s["comparison"]["shown"], 3 * WAIT)
            comparison = state["comparison"]
            self.assertEqual(comparison["selected"], listed["lapId"], comparison)
            self.assertEqual([l["id"] for l in comparison["datapacks"]["laps"]], [listed["lapId"]], comparison)
            self.assertAlmostEqual(comparison["datapacks"]["laps"][0]["lapTime"], listed["lapTime"], delta=1e-6)
            # And the pages were sent that lap's own telemetry (the service sends it gzipped).
            host, = children_named(desktop.pid, "KivoOverlay")
            token = until(lambda: token_in_memory(host), "the stage address in the host's memory", poll=0.5)
            reference = driver.frames(host, token, 1, ["speed"], reference=True)["reference"]
            self.assertEqual(reference["lap"]["id"], listed["lapId"])
            with open(LMU_TELEMETRY, "rb") as f:
                self.assertEqual(base64.b64decode(reference["telemetry"]), gzip.decompress(f.read()))

            rects = {w: widgets.placed_rect(widgets.default_place(w), (0, 0) + SCREEN) for w in live}
            shots = self.shots_through_a_lap(desktop, rects)
            for widget in live:
                # A panel alone, or a widget's no-data or waiting text, would
                # pass for drawn: the values change through the lap.
                self.assertGreater(len({widgets.sampled(rows, rects[widget]) for rows in shots}), 1, widget)
                if widget in ("track-map", "traction-circle"):
                    continue  # the car's dot and the g's trail, in white most of the lap
                counts = [tinted(rows, rects[widget]) for rows in shots]
                self.assertGreaterEqual(sum(c >= 40 for c in counts), len(shots) // 2, (widget, counts))
            # Slower than the comparison lap: time lost through the lap.
            bar, colour = widgets.live_delta_lost_bar(rects["live-delta"]), widgets.palette("lost")
            lost = [widgets.filled_share(rows, bar, colour) for rows in shots]
            self.assertGreater(max(lost), 0.05, lost)
            for rows in shots:
                self.assertTrue(widgets.shows_gear(rows, rects["rpm-shift"]))
            car = widgets.palette("accent")
            cars = [widgets.centre_of(widgets.pixels_like(rows, rects["track-map"], car) or [(0, 0)]) for rows in shots]
            self.assertGreater(len(set(cars)), len(shots) // 2, ("the car moves round the map", cars))

            # Each lap's upload names the car and the track, as a stint's do.
            until(lambda: any(e["msg"] == "Uploaded 1 lap" for e in driver.call(UPLOAD + "GetLogs") or []),
                  "an uploaded lap")
            uploads = [r[2:] for r in driver.send(op="rows", view="telemetry-upload") if r[2] == "Uploaded 1 lap"]
            self.assertTrue(uploads)
            self.assertEqual({r[1] for r in uploads}, {"Kivo GT3 · " + TRACK}, uploads)

            lmu.popen.stdin.write(b"quit\n")
            lmu.popen.stdin.flush()
            self.assertEqual(lmu.wait(WAIT), 0, lmu.text())
            desktop.wait_log("Stopping rFactor2 services", limit=3 * WAIT)
            driver.close()
            self.assertEqual(desktop.stop(), 0)

    def shots_through_a_lap(self, desktop, rects):
        """Screenshots through a whole lap, however fast the game runs on a
        loaded machine, once every live widget is drawn over the game."""
        import window_run_test as widgets

        def all_drawn():
            rows = self.run_.screen.shot("lmu-start")
            return all(widgets.drawn_over(rows, r) for r in rects.values())
        # The lap the program met first ends at the first line crossing it
        # sees; the laps after it are timed from the line.
        first = desktop.wait_log("Processing lap", limit=LAP_WALL + 3 * WAIT)["number"]
        self.run_.screen.wait_for(all_drawn, "the live widgets drawn", 3 * WAIT)
        lap_wall = float(lap_line(self.lmu, first + 1).group(3)) / int(WINDOW_SPEED)
        done = threading.Event()
        threading.Thread(target=lambda: (lap_line(self.lmu, first + 2), done.set()), daemon=True).start()
        paths = []
        while len(paths) < SHOTS or not done.is_set():
            self.assertLess(len(paths), 4 * SHOTS, "a lap driven while shooting")
            paths.append(self.shot("lmu-%d" % len(paths)))
            time.sleep(lap_wall / SHOTS)
        return [harness.read_png(p) for p in paths]

    def shot(self, name):
        """The file of a screenshot of the screen."""
        screen = self.run_.screen
        path = os.path.join(screen.folder, name + ".png")
        subprocess.run(["import", "-window", "root", "-depth", "8", "PNG24:" + path], env=screen.env, check=True,
                       timeout=WAIT)
        return path


def wait_laps(folder, count):
    """The first `count` laps the stand-in member service received, decoded."""
    found = []

    def enough():
        found[:] = []
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            if name.endswith(".json"):
                with open(os.path.join(folder, name)) as f:
                    request = json.load(f)
                if request["path"] == LAP_PATH:
                    found.append(read_record(base64.b64decode(request["body"])))
        return len(found) >= count

    until(enough, "%d uploaded laps" % count, 2 * WAIT)
    return found[:count]


def lap_line(lmu, number):
    """The stand-in game's line for the player's lap `number`: its start and time."""
    line = lmu.expect(re.compile(r"^lap n=%d " % number), limit=LAP_WALL + 3 * WAIT)
    return re.match(r"^lap n=(\d+) start=([\d.]+) time=([\d.]+)$", line)


def wait_state(driver, check, limit=WAIT):
    """The overlay state once `check` holds for it."""
    found = []

    def ready():
        found[:] = [driver.call(OVERLAYS + "GetOverlayState")]
        return check(found[0])

    until(ready, "the overlay state", limit)
    return found[0]


if __name__ == "__main__":
    BUILD, ROOT, OUT = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=sys.argv[:1], verbosity=2)

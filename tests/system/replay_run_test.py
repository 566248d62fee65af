"""The sim's replay with all ten widgets on, on a private 1920x1080 display.
The stand-in iRacing laps the services' track from its start, but its
telemetry file (the recording) begins only after two laps. In the replay of a
recorded lap every widget shows values, and the ten overlay windows, read
from the X server, sit at their default places without covering each other,
in edit mode too. In the replay of the laps before the recording every widget
shows its no-data note and none keeps what it showed of the recorded lap.
The program started again while the sim's session goes on finds the recording
for the replay. The screenshots are kept.

usage: replay_run_test.py BUILD_DIR SOURCE_DIR OUTPUT_DIR"""

import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (LAYOUT, WAIT, MainWindow, Run, driven_laps, lap_number_problems, lap_spans, read_png,  # noqa: E402
                     run_of_laps, until, whole_lap_times)
from screen import placed_rect  # noqa: E402
from data_run_test import WINDOW_ADDRESS, answer, stint_files  # noqa: E402
from lmu_run_test import children_named, token_in_memory  # noqa: E402
from rec_reader import read_file as read_rec  # noqa: E402
import window_run_test as window_run  # noqa: E402

BUILD = SOURCE = OUT = None

SIM_TITLE = window_run.SIM_TITLE
SCREEN = (1920, 1080)
TIME_SCALE = 4
LAPS_BEFORE = 2  # whole laps driven before the recording begins
LAPS_RECORDED = 3  # whole laps in it
OVERLAYS = "kivo-desktop/pkg/overlays.Bindings."
REPLAY_ONLY = ("corner-speed", "lap-debrief")
QUIT = window_run.QUIT_BOUND + window_run.QUIT_SLACK
# "x y w h" of each top-level window in `xwininfo -root -tree`: its title, then
# its size and its place on the screen.
TREE_LINE = re.compile(r'^\s+0x([0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)$')


def manifest(widget):
    with open(os.path.join(SOURCE, "kivo-desktop", "overlays", "web", "widgets", widget, "manifest.json")) as f:
        return json.load(f)


def overlay_windows(run, names):
    """(x, y, width, height) of each widget's overlay window that is mapped,
    by widget, read from the X server: the windows are titled with the
    widget's name."""
    env = run.screen.env
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True, timeout=WAIT,
                          check=True).stdout
    found = {}
    for m in filter(None, map(TREE_LINE.match, tree.splitlines())):
        widget = names.get(m.group(2))
        if widget is None:
            continue
        info = subprocess.run(["xwininfo", "-id", "0x" + m.group(1)], env=env, capture_output=True, text=True,
                              timeout=WAIT).stdout
        if "Map State: IsViewable" in info:
            found.setdefault(widget, []).append(tuple(int(m.group(k)) for k in (5, 6, 3, 4)))
    return found


def covered(rects):
    """The pairs of widgets whose rectangles overlap."""
    out = []
    for a in sorted(rects):
        for b in sorted(rects):
            r, s = rects[a], rects[b]
            if a < b and r[0] < s[0] + s[2] and s[0] < r[0] + r[2] and r[1] < s[1] + s[3] and s[1] < r[1] + r[3]:
                out.append((a, b))
    return out


def colour_count(rows, rect, colour):
    return len(window_run.pixels_like(rows, rect, colour))


def middle_band(rect):
    """The rectangle's middle third of its height, where a centred note is."""
    x, y, w, h = rect
    return x + 4, y + h // 3, w - 8, h // 3


class ReplayRun(unittest.TestCase):
    def test_replays_of_recorded_and_unrecorded_laps_with_all_ten_widgets(self):
        self.ids = window_run.widget_ids()
        self.names = {manifest(w)["name"]: w for w in self.ids}
        self.sim_rect = (0, 0) + SCREEN
        self.rects = {w: placed_rect(window_run.default_place(w), self.sim_rect) for w in self.ids}
        with Run(BUILD, OUT, display=True, size=SCREEN) as run:
            self.run_ = run
            run.services()
            run.write_overlays({"enabled": True, "widgets": {
                w: {"widget": w, "shown": {"live": w not in REPLAY_ONLY, "replay": True}} for w in self.ids}})
            self.sim = sim = run.sim("--window-title", SIM_TITLE, "--drive-track", LAYOUT, "--time-scale",
                                     str(TIME_SCALE), "--drive-pace", "1.02")
            self.window = window = MainWindow(run)
            desktop = self.start_desktop(run)

            # Laps on the sim's replay tape that no recording holds, then the recording.
            until(lambda: len(driven_laps(sim)) >= LAPS_BEFORE, "%d laps before the recording" % LAPS_BEFORE,
                  (LAPS_BEFORE + 1) * 3 * WAIT, poll=0.5)
            answer(sim, "drive", "driving path=")
            until(lambda: len(driven_laps(sim)) >= LAPS_BEFORE + LAPS_RECORDED + 1, "the laps recorded",
                  (LAPS_RECORDED + 2) * 3 * WAIT, poll=0.5)
            parked = answer(sim, "park", "parked path=")
            path = parked.split("path=")[1].split(" ")[0]
            desktop.wait_log(lambda l: l["msg"] == "Recorded iRacing's telemetry file" and l.get("file") == path,
                             2 * WAIT)
            recs = stint_files(run.home)
            self.assertEqual(len(recs), 1, recs)
            _, times, values, _, _ = read_rec(recs[0])
            # The recording counts its laps from 1 at its first sample (the
            # debrief's "Lap" reads it), not as the sim does: its whole laps
            # have the times the sim drove, in their order.
            self.assertEqual(lap_number_problems(values), [])
            recorded = whole_lap_times(times, values)
            self.assertGreaterEqual(len(recorded), LAPS_RECORDED, recorded)
            drove = [t for _, t in driven_laps(sim)]
            self.assertTrue(run_of_laps([t for _, t in recorded], drove, delta=0.02), (recorded, drove))
            first = lap_spans(values)[1][0]
            lap_start = times[first] - values["lapTime"][first]
            self.check_recorded(lap_start)
            self.check_edit_mode()
            # The tape from its first frame: the laps before the recording.
            self.assertGreater(times[0], 60)
            self.check_unrecorded(0)
            sim.command("live")
            self.assertEqual(desktop.stop(QUIT), 0)

            # Started again with the sim still in the same session, which has
            # no subsession id: its replay finds what was recorded of it.
            desktop = self.start_desktop(run, signed_in=True)
            self.replay(lap_start, recorded=True)
            sim.command("live")
            self.assertEqual(desktop.stop(QUIT), 0)
            window.close()

    def start_desktop(self, run, signed_in=False):
        """The program, its window open and signed in, once its overlay host
        has started (the host and its stage address kept for the checks)."""
        since = len(run.log())
        desktop = run.desktop({"KIVO_WEBVIEW": "headless"})
        address = WINDOW_ADDRESS.search(desktop.expect(WINDOW_ADDRESS, limit=4 * WAIT)).group(1)
        self.assertEqual(self.window.send(op="open", address=address), "/home")
        if not signed_in:
            self.window.send(op="signIn")
            desktop.wait_log("Signed in through the browser", since=since)
        desktop.wait_log("Overlay host started", 3 * WAIT, since)
        hosts = children_named(desktop.pid, "KivoOverlay")
        self.assertEqual(len(hosts), 1, hosts)
        self.host = hosts[0]
        self.token = until(lambda: token_in_memory(self.host), "the stage address in the host's memory", poll=0.5)
        return desktop

    # The checks.

    def replay(self, start, recorded):
        """The sim's replay from `start`, once the data server streams it:
        the recorded car, or a frame without a value (the one a page gets
        there: the frames after it would change nothing)."""
        answer(self.sim, "replay %.3f" % start, "replaying from=")

        def streaming():
            got = self.window.frames(self.host, self.token, 20 if recorded else 1, ["lapDistance", "speed"])
            if got["hello"]["timeline"]["mode"] != "replay":
                return None
            known = [v for f in got["frames"] for v in f["values"] if v is not None and v == v]
            return got if (len(known) == 2 * len(got["frames"])) == recorded and (recorded or not known) else None
        return until(streaming, "the data server streaming the replay from %.1f" % start, 2 * WAIT, poll=0.5)

    def shots(self, name, count=4, gap=0.5):
        """Screenshots a moment apart, read once all are taken: the replay
        runs at four times real speed, and reading one takes seconds."""
        paths = []
        for k in range(count):
            paths.append(os.path.join(self.run_.screen.folder, "%s-%d.png" % (name, k)))
            subprocess.run(["import", "-window", "root", "-depth", "8", "PNG24:" + paths[-1]], env=self.run_.screen.env,
                           check=True, timeout=WAIT)
            time.sleep(gap)
        return [read_png(p) for p in paths]

    def assert_placed_apart(self, name):
        """The ten windows mapped, one each, at their default places, none over another."""
        found = overlay_windows(self.run_, self.names)
        self.assertEqual(sorted(found), sorted(self.ids), (name, found))
        self.assertEqual({w: len(r) for w, r in found.items()}, {w: 1 for w in self.ids}, name)
        rects = {w: r[0] for w, r in found.items()}
        self.assertEqual(rects, self.rects, name)
        self.assertEqual(covered(rects), [], name)

    def check_recorded(self, start):
        """In the replay of the first whole lap recorded, every widget shows
        values: it changes as the replay plays, or shows the lap's speed
        traced (the debrief, corner speed) and its time lost (the sector strip)."""
        self.replay(start, recorded=True)
        speed, lost = window_run.palette("speed"), window_run.palette("lost")
        debrief = self.rects["lap-debrief"]
        speed_chart = (debrief[0] + 316, debrief[1] + 118, 580, 110)

        def drawn():
            rows = self.run_.screen.shot("replay-recorded")
            return rows if (all(window_run.drawn_over(rows, self.rects[w]) for w in self.ids)
                            and colour_count(rows, speed_chart, speed) > 100) else None
        until(drawn, "every widget drawn in the replay, the debrief's speed traced", 4 * WAIT, poll=1)
        self.assert_placed_apart("replay")
        # From the lap's start again: a loaded machine may have taken the
        # replay past the recording's end by now.
        self.replay(start, recorded=True)
        shots = self.shots("replay-recorded")
        for widget in self.ids:
            for rows in shots:
                self.assertTrue(window_run.drawn_over(rows, self.rects[widget]), widget)
            if widget == "lap-debrief":
                self.assertGreater(colour_count(shots[-1], speed_chart, speed), 100)
            elif widget == "corner-speed":
                # Still on a straight: the last corner's speed stays traced.
                self.assertGreater(colour_count(shots[-1], self.rects[widget], speed), 100)
            elif widget == "sector-strip":
                self.assertGreater(colour_count(shots[-1], self.rects[widget], lost), 100)
            else:
                samples = {window_run.sampled(rows, self.rects[widget]) for rows in shots}
                self.assertGreater(len(samples), 1, "%s changes as the replay plays" % widget)
        self.sector_strip_lost = colour_count(shots[-1], self.rects["sector-strip"], lost)

    def check_edit_mode(self):
        self.window.call(OVERLAYS + "SetOverlayEditMode", True)
        until(lambda: self.window.call(OVERLAYS + "GetOverlayState")["editMode"], "edit mode on", WAIT, poll=0.5)
        time.sleep(1)
        self.run_.screen.shot("replay-edit-mode")
        self.assert_placed_apart("edit mode")
        self.window.call(OVERLAYS + "SetOverlayEditMode", False)
        until(lambda: not self.window.call(OVERLAYS + "GetOverlayState")["editMode"], "edit mode off", WAIT, poll=0.5)

    def check_unrecorded(self, start):
        """Every widget on its bare panel with its note (white words in its
        middle), still, with nothing of a lap's colours: the sector strip
        keeps no time of the lap replayed before."""
        self.replay(start, recorded=False)
        colours = [window_run.palette(n) for n in ("speed", "lost", "gained", "accent", "brake", "throttle")]
        ink = window_run.palette("ink")

        def noted():
            rows = self.run_.screen.shot("replay-unrecorded")
            return rows if all(colour_count(rows, middle_band(self.rects[w]), ink) > 20 for w in self.ids) else None
        until(noted, "every widget's note in the replay of what wasn't recorded", 3 * WAIT, poll=1)
        self.assert_placed_apart("replay of what wasn't recorded")
        self.replay(start, recorded=False)
        shots = self.shots("replay-unrecorded", count=3)
        for widget in self.ids:
            rect = self.rects[widget]
            self.assertEqual(len({window_run.sampled(rows, rect) for rows in shots}), 1, "%s stays still" % widget)
            for rows in shots:
                self.assertTrue(window_run.drawn_over(rows, rect), widget)
                self.assertGreater(colour_count(rows, middle_band(rect), ink), 20, widget)
                self.assertEqual([colour_count(rows, rect, c) for c in colours], [0] * len(colours), widget)
        self.assertGreater(self.sector_strip_lost, 100)


if __name__ == "__main__":
    BUILD, SOURCE, OUT = (os.path.abspath(a) for a in sys.argv[1:4])
    window_run.BUILD, window_run.SOURCE, window_run.OUT = BUILD, SOURCE, OUT
    os.makedirs(OUT, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)

"""The stand-in sim paused while it drives, with three live widgets drawn over
its window and automatic setup sync off. The sim goes stale once: the
program stops the iRacing services once and then leaves them stopped while
the pause lasts, however often it looks again; the overlay host is neither
stopped nor started again and the widgets stay on the screen, waiting for the
sim: none of them shows a value as if it were live (no gear, no pedal trace,
no g-force dot), and the two with a note write its words in their middle.
After `resume` the services start again and the values come back, and after
`park` the stint is recorded with no warning on the way. Joining the session
downloaded no datapack file (none is for the driven car and track).

Then the sims are switched: the iRacing stand-in quits, the Le Mans Ultimate
stand-in starts a second later in a window where the iRacing one was, and
drives. The quit sim goes stale and is gone, but its pause and its end are its
own: the widgets show the new sim's live values at once and through the polls
that see the old one go, and the overlay host is neither stopped nor started
again. Paused in turn, Le Mans Ultimate gets the same waiting widgets.

The program is told to count the sim stale after STALE seconds instead of
30 (KIVO_SIM_STALE_SECONDS): a pause of PAUSE seconds is then as many stale
timeouts as two minutes are of 30 s, and more than three times the time the
program took to stop and start the services again when it counted each new
attachment as a new tick.

usage: pause_run_test.py BUILD_DIR SOURCE_DIR OUTPUT_DIR"""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import LAYOUT, ROOT, WAIT, MainWindow, Run, until  # noqa: E402
from screen import placed_rect  # noqa: E402
from data_run_test import WINDOW_ADDRESS, answer, received  # noqa: E402
from lmu_run_test import LAYOUT as LMU_LAYOUT, children_named  # noqa: E402
from window_run_test import SIM_TITLE, drawn_over, palette, pixels_like, shows_gear  # noqa: E402
import window_run_test as window_run  # noqa: E402

BUILD = SOURCE = OUT = None

SCREEN = (1920, 1080)  # the sim's window at its default fills it
WIDGETS = ("pedal-trace", "rpm-shift", "traction-circle")
STALE = 2  # seconds without a new tick that make the sim stale
PAUSE = 36  # seconds the sim stays paused
SHOTS = 4  # screenshots through the pause
DOWNLOADS = "member/download-datapack-file/"
POLLS = 2 * 5 + 2  # seconds for two of the program's sim polls, each 5 s apart
NOTED = ("pedal-trace", "rpm-shift")  # the traction circle waits in its card


def colour_count(rows, rect, colour):
    return len(pixels_like(rows, rect, colour))


def middle_band(rect):
    """The rectangle's middle third of its height, where a centred note is."""
    x, y, w, h = rect
    return x + 4, y + h // 3, w - 8, h // 3


def circle(rect):
    """The traction circle's circle below its top mark, where only the g-force
    dot and its trail are drawn in ink."""
    x, y, w, h = rect
    s = h / 170
    return x + round(10 * s), y + round(22 * s), round(h - 22 * s), round(h - 34 * s)


def live_values(rows, rects):
    """What each widget shows only from live frames: the gear, the pedal
    traces, the g-force dot."""
    pedals = (palette("throttle"), palette("brake"))
    return {
        "rpm-shift": shows_gear(rows, rects["rpm-shift"]),
        "pedal-trace": sum(colour_count(rows, rects["pedal-trace"], c) for c in pedals) > 100,
        "traction-circle": colour_count(rows, circle(rects["traction-circle"]), palette("ink")) > 40,
    }


def default_rect(widget):
    with open(os.path.join(ROOT, "kivo-desktop", "overlays", "web", "widgets", widget, "manifest.json")) as f:
        manifest = json.load(f)
    place = dict(manifest["position"], width=manifest["size"]["width"], height=manifest["size"]["height"])
    return placed_rect(place, (0, 0) + SCREEN)


class PausedSim(unittest.TestCase):
    def test_a_paused_sim_keeps_its_widgets_and_is_recorded_once_parked(self):
        with Run(BUILD, os.path.join(OUT, "paused"), display=True, size=SCREEN) as run:
            requests = os.path.join(run.scratch, "requests")
            run.services("--requests", requests)
            run.write_overlays({"enabled": True, "widgets": {
                w: {"widget": w, "shown": {"live": True, "replay": False}} for w in WIDGETS}})
            sim = run.sim("--window-title", SIM_TITLE, "--drive-track", LAYOUT)
            window = MainWindow(run)
            desktop = run.desktop({"KIVO_WEBVIEW": "headless", "KIVO_SIM_STALE_SECONDS": str(STALE)})
            address = WINDOW_ADDRESS.search(desktop.expect(WINDOW_ADDRESS, limit=4 * WAIT)).group(1)
            self.assertEqual(window.send(op="open", address=address), "/home")
            window.send(op="signIn")
            desktop.wait_log("Signed in through the browser")
            desktop.wait_log("Received metadata", 2 * WAIT)
            desktop.wait_log("Starting iRacing services", 2 * WAIT)
            parked_path = answer(sim, "drive", "driving path=").split("path=")[1].strip()
            desktop.wait_log("Overlay host started", 2 * WAIT)
            hosts = children_named(desktop.pid, "KivoOverlay")
            self.assertEqual(len(hosts), 1, hosts)
            rects = {w: default_rect(w) for w in WIDGETS}
            run.screen.wait_for(lambda: all(drawn_over(run.screen.shot("driving"), r) for r in rects.values()),
                                "the widgets drawn", 3 * WAIT)

            paused_at = len(desktop.log())
            sim.command("pause")
            desktop.wait_log("Stopping iRacing services", 5 * STALE + 2 * WAIT, since=paused_at)
            stopped_at = time.monotonic()
            for shot in range(SHOTS):
                time.sleep(max(0.0, stopped_at + PAUSE * (shot + 1) / SHOTS - time.monotonic()))
                rows = run.screen.shot("paused-%d" % shot)
                for widget, rect in rects.items():
                    self.assertTrue(drawn_over(rows, rect), (widget, shot))
                self.assertEqual(live_values(rows, rects), dict.fromkeys(WIDGETS, False), shot)
                for widget in NOTED:
                    words = colour_count(rows, middle_band(rects[widget]), palette("ink"))
                    self.assertGreater(words, 20, (widget, shot))
            messages = [line["msg"] for line in desktop.log()[paused_at:]]
            for once, count in (("Stopping iRacing services", 1), ("Starting iRacing services", 0),
                                ("Overlay host stopped", 0), ("Overlay host started", 0)):
                self.assertEqual(messages.count(once), count, (once, messages))
            self.assertEqual(children_named(desktop.pid, "KivoOverlay"), hosts)

            resumed_at = len(desktop.log())
            sim.command("resume")
            desktop.wait_log("Starting iRacing services", 2 * WAIT, since=resumed_at)
            run.screen.wait_for(lambda: all(live_values(run.screen.shot("resumed"), rects).values()),
                                "the live values back in every widget", 3 * WAIT)
            answer(sim, "park", "parked path=")
            desktop.wait_log(lambda l: l["msg"] == "Recorded iRacing's telemetry file" and l.get("file") == parked_path,
                             2 * WAIT, since=resumed_at)
            warnings = [line for line in desktop.log()[paused_at:]
                        if line.get("level") in ("WARN", "ERROR") and "telemetry file" in line["msg"]]
            self.assertEqual(warnings, [])
            self.assertEqual(children_named(desktop.pid, "KivoOverlay"), hosts)
            # Automatic sync is off, and no datapack file is for this car and track.
            self.assertEqual([r["path"] for r in received(requests) if r["path"].startswith(DOWNLOADS)], [])

            switched_at = len(desktop.log())
            sim.popen.stdin.write(b"quit\n")
            sim.popen.stdin.flush()
            self.assertEqual(sim.wait(), 0, sim.text())
            time.sleep(1)
            plugin = os.path.join(BUILD, "rf2-plugin", "linux", "kivoRf2Plugin.so")
            lmu = run.start([run.tool("fake-lmu", "fake-lmu"), "--plugin", plugin, "--window", "--drive-track",
                             LMU_LAYOUT], "fake-lmu", stdin=True)
            lmu.expect("window id=")
            lmu.expect("ready ")
            desktop.wait_log("Starting rFactor2 services", 2 * WAIT, since=switched_at)
            run.screen.wait_for(lambda: all(live_values(run.screen.shot("switched"), rects).values()),
                                "the new sim's live values in every widget", 3 * WAIT)
            desktop.wait_log("Stopping iRacing services", 5 * STALE + 2 * WAIT, since=switched_at)
            gone_at = time.monotonic()
            for shot in range(3):
                time.sleep(max(0.0, gone_at + POLLS * (shot + 1) / 3 - time.monotonic()))
                self.assertEqual(live_values(run.screen.shot("switched-%d" % shot), rects),
                                 dict.fromkeys(WIDGETS, True), shot)
            messages = [line["msg"] for line in desktop.log()[switched_at:]]
            for never in ("Overlay host stopped", "Overlay host started"):
                self.assertNotIn(never, messages)
            self.assertEqual(children_named(desktop.pid, "KivoOverlay"), hosts)

            lmu.command("pause")
            run.screen.wait_for(lambda: not any(live_values(run.screen.shot("lmu-paused"), rects).values()),
                                "every widget waiting for the paused sim", 5 * STALE + 2 * WAIT)
            rows = run.screen.shot("lmu-paused-notes")
            for widget in NOTED:
                self.assertGreater(colour_count(rows, middle_band(rects[widget]), palette("ink")), 20, widget)
            lmu.command("resume")
            run.screen.wait_for(lambda: all(live_values(run.screen.shot("lmu-resumed"), rects).values()),
                                "the live values back after the resume", 3 * WAIT)
            self.assertEqual(children_named(desktop.pid, "KivoOverlay"), hosts)
            lmu.popen.stdin.write(b"quit\n")
            lmu.popen.stdin.flush()
            self.assertEqual(lmu.wait(WAIT), 0, lmu.text())
            self.assertEqual(desktop.stop(), 0)
            window.close()


if __name__ == "__main__":
    BUILD, SOURCE, OUT = (os.path.abspath(a) for a in sys.argv[1:4])
    window_run.SOURCE = SOURCE  # where its palette is read
    os.makedirs(OUT, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)

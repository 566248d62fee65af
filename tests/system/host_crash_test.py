"""kill -9 of the real overlay host in the running system: on a display with
a compositor, the stand-in sim's window and the overlays turned on, the host
the program started is killed; it is started again after about 1 s, then
about 2 s; the third crash within 120 s stops it with the overlay state's
problem text; turning the overlays off and on starts it again and the widgets
are drawn over the sim's window once more.

usage: host_crash_test.py BUILD_DIR REPOSITORY_DIR OUTPUT_DIR"""

import datetime
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import lmu_run_test  # noqa: E402
from harness import WAIT  # noqa: E402
from lmu_run_test import Driver, children_named, poll_until, wait_state  # noqa: E402

BUILD = ROOT = OUT = None
SIM_TITLE = "iRacing Simulator"
SIM_COLOUR = (0x20, 0x40, 0x60)
KEPT_CRASHING = "the overlay host kept crashing, so it was stopped. Turn overlays off and on to try again."


def log_time(line):
    return datetime.datetime.fromisoformat(line["time"].replace("Z", "+00:00")).timestamp()


def geometry(run, window):
    """x, y, width, height of a window on the run's display."""
    info = subprocess.run(["xwininfo", "-id", str(window)], env=run.env, capture_output=True, text=True,
                          timeout=WAIT, check=True).stdout
    field = lambda name: int(re.search(r"%s:\s+(-?\d+)" % name, info).group(1))  # noqa: E731
    return field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")


def drawn_over(rows, rect):
    """The share of the sim window's pixels that are not its own colour."""
    x, y, w, h = rect
    total = other = 0
    for row in rows[y + 4:y + h - 4:4]:
        for pixel in row[x + 4:x + w - 4:4]:
            total += 1
            other += max(abs(a - b) for a, b in zip(pixel, SIM_COLOUR)) > 24
    return other / total


class HostCrashTest(unittest.TestCase):
    def test_host_restarts_then_stops_then_starts_again(self):
        with harness.Run(BUILD, OUT) as run:
            run.services()
            run.sim(window=True)
            sim_rect = None

            def sim_shown():
                nonlocal sim_rect
                window = run.screen.find_window(SIM_TITLE)
                if window:
                    sim_rect = geometry(run, window)
                return window

            run.screen.wait_for(sim_shown, "the sim's window")
            desktop = run.desktop(env=dict(run.env, KIVO_WEBVIEW="headless"))
            address = desktop.expect(re.compile(r"^main window: http://127\.0\.0\.1:\d+/")).split(" ", 2)[2]
            driver = Driver(run, address)
            self.assertIsNone(driver.call("SetOverlaysEnabled", True))
            host = self.wait_host(desktop, none_of=[])
            self.wait_widgets(run, sim_rect, "widgets-before-crash", shown=True)

            # Two crashes: a restart after about 1 s, then after about 2 s.
            for crashes, least in ((1, 0.8), (2, 1.6)):
                killed = time.monotonic()
                os.kill(host, signal.SIGKILL)
                crashed = desktop.wait_log(
                    lambda l, n=crashes: l["msg"] == "Overlay host crashed" and l["recentCrashes"] == n)
                host = self.wait_host(desktop, none_of=[host])
                gap = time.monotonic() - killed
                self.assertTrue(least <= gap <= WAIT, "restart %d came %.2f s after the kill" % (crashes, gap))
                started = [l for l in desktop.log() if l["msg"] == "Overlay host started"]
                self.assertEqual(len(started), crashes + 1)
                logged = log_time(started[-1]) - log_time(crashed)
                self.assertTrue(least <= logged <= WAIT, "restart %d logged %.2f s after the crash" % (crashes, logged))

            # The third crash within 120 s stops it, with the problem in the overlay state.
            os.kill(host, signal.SIGKILL)
            desktop.wait_log(lambda l: l["msg"] == "Overlay host crashed" and l["recentCrashes"] == 3)
            state = wait_state(driver, lambda s: s["problem"] != "")
            self.assertEqual((state["status"], state["problem"]), ("unavailable", KEPT_CRASHING))
            self.assertTrue(state["enabled"])
            # For longer than the back-off after a second crash, no host comes back by itself.
            quiet_until = time.monotonic() + 4
            while time.monotonic() < quiet_until:
                self.assertEqual(children_named(desktop.pid, "KivoOverlay"), [])
                time.sleep(0.1)
            self.assertEqual(len([l for l in desktop.log() if l["msg"] == "Overlay host started"]), 3)
            self.wait_widgets(run, sim_rect, "widgets-after-third-crash", shown=False)

            # Off and on again: a new host, and the widgets are back.
            self.assertIsNone(driver.call("SetOverlaysEnabled", False))
            self.assertIsNone(driver.call("SetOverlaysEnabled", True))
            self.wait_host(desktop, none_of=[host])
            state = driver.call("GetOverlayState")
            self.assertEqual(state["problem"], "")
            self.wait_widgets(run, sim_rect, "widgets-after-restart", shown=True)

            driver.proc.command("quit")
            self.assertEqual(desktop.stop(), 0)

    def wait_host(self, desktop, none_of):
        """The one overlay host the program runs, once it is a new one."""
        found = []

        def started():
            found[:] = [p for p in children_named(desktop.pid, "KivoOverlay") if p not in none_of]
            return found

        poll_until(started, "a new overlay host")
        self.assertEqual(len(children_named(desktop.pid, "KivoOverlay")), 1)
        return found[0]

    def wait_widgets(self, run, rect, name, shown):
        shares = []

        def settled():
            shares.append(drawn_over(run.screen.shot(name), rect))
            return shares[-1] > 0.02 if shown else shares[-1] < 0.001

        try:
            run.screen.wait_for(settled, name)
        except AssertionError:
            raise AssertionError("%s: share drawn over the sim %s" % (name, shares[-3:]))


if __name__ == "__main__":
    BUILD, ROOT, OUT = (os.path.abspath(a) for a in sys.argv[1:4])
    lmu_run_test.BUILD, lmu_run_test.ROOT, lmu_run_test.OUT = BUILD, ROOT, OUT
    unittest.main(argv=sys.argv[:1], verbosity=2)

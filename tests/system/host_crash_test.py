"""kill -9 of the real overlay host in the running system: on a display with
a compositor, the stand-in sim's window and the overlays turned on, the host
the program started (which, in this default run, asks for no inspector and
listens on no TCP port, nor do its engine's processes) is killed; it is started again after about 1 s, then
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
from harness import MainWindow  # noqa: E402
from host_env import process_tree  # noqa: E402
from lmu_run_test import OVERLAYS, children_named, wait_state  # noqa: E402
from screen import placed_rect  # noqa: E402

BUILD = ROOT = OUT = None
SIM_TITLE = "iRacing.com Simulator"  # the title the program has the host follow
SIM_COLOUR = (0x20, 0x40, 0x60)
KEPT_CRASHING = ("the overlay host kept crashing (last: signal: killed), so it was stopped. "
                 "Turn overlays off and on to try again.")
# The user's overlays from an earlier session: on, two widgets shown while driving.
PLACED = {
    "rpm-shift": {"anchor": "left", "offsetX": 40, "offsetY": 40, "width": 180, "height": 180},
    "traction-circle": {"anchor": "right", "offsetX": -40, "offsetY": 60, "width": 300, "height": 170},
}


def user_overlays():
    widgets = {w: dict(p, widget=w, shown={"live": True}) for w, p in PLACED.items()}
    widgets["pedal-trace"] = {"widget": "pedal-trace", "shown": {"live": False}}
    return {"enabled": True, "widgets": widgets}


# What would open an engine's inspector: the host's option and the engines' variables.
INSPECTOR_OPTION = "--devtools"
INSPECTOR_VARIABLES = (b"QTWEBENGINE_REMOTE_DEBUGGING=", b"WEBKIT_INSPECTOR_HTTP_SERVER=", b"WEBKIT_INSPECTOR_SERVER=")
TCP_LISTEN = "0A"


def listening_tcp(pid):
    """The TCP sockets (IPv4 and IPv6, in its own network namespace) that a process holds and that listen."""
    try:
        inodes = {os.readlink("/proc/%d/fd/%s" % (pid, fd)) for fd in os.listdir("/proc/%d/fd" % pid)}
        found = []
        for table in ("tcp", "tcp6"):
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                for fields in (row.split() for row in f.read().splitlines()[1:]):
                    if fields[3] == TCP_LISTEN and "socket:[%s]" % fields[9] in inodes:
                        found.append(fields[1])
        return found
    except OSError:
        return []  # it ended meanwhile


def log_time(line):
    return datetime.datetime.fromisoformat(line["time"].replace("Z", "+00:00")).timestamp()


def geometry(run, window):
    """x, y, width, height of a window on the run's display."""
    info = subprocess.run(["xwininfo", "-id", str(window)], env=run.env, capture_output=True, text=True,
                          timeout=WAIT, check=True).stdout
    field = lambda name: int(re.search(r"%s:\s+(-?\d+)" % name, info).group(1))  # noqa: E731
    return field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")


def drawn_over(rows, rect, inset=12):
    """The share of a rectangle's pixels, clear of rounded corners, that are not the sim's colour."""
    x, y, w, h = rect
    total = other = 0
    for row in rows[y + inset:y + h - inset:3]:
        for pixel in row[x + inset:x + w - inset:3]:
            total += 1
            other += max(abs(a - b) for a, b in zip(pixel, SIM_COLOUR)) > 24
    return other / total


def outside(rects, sim):
    """The sim's window less the widgets' rectangles (with a margin), as a few bands."""
    sx, sy, sw, sh = sim
    lowest = max(y + h for _, y, _, h in rects) + 8
    return [(sx, lowest, sw, sy + sh - lowest)]


class HostCrashTest(unittest.TestCase):
    def test_host_restarts_then_stops_then_starts_again(self):
        with harness.Run(BUILD, OUT) as run:
            run.write_overlays(user_overlays())
            run.services()
            run.sim("--window-title", SIM_TITLE)
            sim_rect = None

            def sim_shown():
                nonlocal sim_rect
                window = run.screen.find_window(SIM_TITLE)
                if window:
                    sim_rect = geometry(run, window)
                return window

            run.screen.wait_for(sim_shown, "the sim's window")
            desktop = run.desktop(env={"KIVO_WEBVIEW": "headless"})
            address = desktop.expect(re.compile(r"^main window: http://127\.0\.0\.1:\d+/")).split(" ", 2)[2]
            driver = MainWindow(run)
            driver.send(op="open", address=address)
            host = self.wait_host(desktop, none_of=[])
            self.wait_widgets(run, sim_rect, "widgets-before-crash", shown=True)
            self.assert_no_inspector(host)

            # Two crashes: a restart after about 1 s, then after about 2 s.
            backoffs = []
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
                backoffs.append(logged)
                self.wait_widgets(run, sim_rect, "widgets-after-crash-%d" % crashes, shown=True)
            self.assertGreater(backoffs[1], backoffs[0] + 0.5, "the second wait is the longer: %s" % backoffs)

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
            self.assertIsNone(driver.call(OVERLAYS + "SetOverlaysEnabled", False))
            self.assertIsNone(driver.call(OVERLAYS + "SetOverlaysEnabled", True))
            self.wait_host(desktop, none_of=[host])
            state = driver.call(OVERLAYS + "GetOverlayState")
            self.assertEqual(state["problem"], "")
            self.wait_widgets(run, sim_rect, "widgets-after-restart", shown=True)

            driver.close()
            self.assertEqual(desktop.stop(), 0)

    def assert_no_inspector(self, host):
        """The drawing host asks for no inspector, and it and its engine's processes listen on no TCP port."""
        tree = process_tree(host)
        for pid in tree:
            self.assertEqual(listening_tcp(pid), [], "process %d %s" % (pid, harness.command_of(pid)))
        self.assertNotIn(INSPECTOR_OPTION, harness.command_of(host).split())
        for pid in tree:
            try:
                with open("/proc/%d/environ" % pid, "rb") as f:
                    variables = f.read().split(b"\0")
            except OSError:
                continue
            asked = [v for v in variables if v.startswith(INSPECTOR_VARIABLES)]
            self.assertEqual(asked, [], "process %d %s" % (pid, harness.command_of(pid)))

    def wait_host(self, desktop, none_of):
        """The one overlay host the program runs, once it is a new one."""
        found = []

        def started():
            found[:] = [p for p in children_named(desktop.pid, "KivoOverlay") if p not in none_of]
            return found

        harness.until(started, "a new overlay host")
        self.assertEqual(len(children_named(desktop.pid, "KivoOverlay")), 1)
        return found[0]

    def wait_widgets(self, run, sim, name, shown):
        """Each widget drawn at its place over the sim's window (or none), the rest of the window its own colour."""
        rects = [placed_rect(p, sim) for p in PLACED.values()]
        shares = []

        def settled():
            rows = run.screen.shot(name)
            shares[:] = [drawn_over(rows, r) for r in rects] + [drawn_over(rows, r, 0) for r in outside(rects, sim)]
            inside, rest = shares[:len(rects)], shares[len(rects):]
            return all((s > 0.3) if shown else (s == 0) for s in inside) and all(s == 0 for s in rest)

        try:
            # A new host starts its browser before it draws: slow on a loaded machine.
            run.screen.wait_for(settled, name, 3 * WAIT)
        except AssertionError:
            raise AssertionError("%s: shares not the sim's colour, inside each widget then outside: %s"
                                 % (name, shares)) from None


if __name__ == "__main__":
    BUILD, ROOT, OUT = (os.path.abspath(a) for a in sys.argv[1:4])
    lmu_run_test.BUILD, lmu_run_test.ROOT, lmu_run_test.OUT = BUILD, ROOT, OUT
    unittest.main(argv=sys.argv[:1], verbosity=2)

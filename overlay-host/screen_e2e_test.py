"""The overlay road on a real screen: its own Xvfb with picom as the
compositor, the stand-in sim with its window, a loopback stand-in for the data
server, and the built KivoOverlay with the built overlay pages, driven through
its pipe as the desktop would, with "config" and "session". The real widgets
draw over the sim's window: root-window screenshots are saved as PNGs in the
output folder and compared pixel by pixel inside and outside each widget's
rectangle.

usage: screen_e2e_test.py HOST FAKE_IRACING IBT WEB_ROOT OUTPUT_DIR"""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "testing"))
from data_server import DataServer  # noqa: E402
from host_env import host_env, sanitizer_reports  # noqa: E402
from screen import WAIT, Screen, grid_in, placed_rect, ring_around  # noqa: E402

HOST = FAKE = IBT = WEB = OUT = None
SCREEN = (1280, 800)
SIM = (100, 80, 960, 540)  # x, y, width, height
SIM_COLOUR = (0x20, 0x40, 0x60)
WIDGETS = [
    {"instance": "rpm", "widget": "rpm-shift", "anchor": "left", "offsetX": 20, "offsetY": 30, "width": 180,
     "height": 180, "modes": ["live"], "settings": {}},
    {"instance": "circle", "widget": "traction-circle", "anchor": "right", "offsetX": -40, "offsetY": 60,
     "width": 300, "height": 170, "modes": ["live"], "settings": {}},
    {"instance": "pedals", "widget": "pedal-trace", "anchor": "center", "offsetX": 0, "offsetY": 360, "width": 620,
     "height": 150, "modes": ["live"], "settings": {}},
]
# These draw the gear in the accent green once the data server's frames reach them.
SHOWS_GEAR = ("rpm-shift", "pedal-trace")
TITLE = "iRacing Simulator"
TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef"


def frame(obj):
    body = json.dumps(obj, separators=(",", ":")).encode()
    return struct.pack("<I", len(body)) + body


class Sim:
    def __init__(self, screen):
        # The sim's shared memory, event and broadcast names are machine-wide:
        # this run's own, so that other runs of the stand-in don't collide.
        own = "kivo-screen-%d-" % os.getpid()
        self.proc = screen.start([FAKE, "--ibt", IBT, "--port", "0", "--map-name", own + "map", "--event-name",
                                  own + "event", "--message", own + "broadcast", "--window", "--window-title", TITLE,
                                  "--window-geometry", "%dx%d+%d+%d" % (SIM[2], SIM[3], SIM[0], SIM[1])],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = []
        self.expect("window id=")

    def expect(self, prefix):
        # Lines come one at a time; a dead process ends the read with b"".
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline().decode().strip()
            if not line:
                raise AssertionError("fake-iracing ended waiting for " + prefix)
            self.lines.append(line)
            if line.startswith(prefix):
                return line
        raise AssertionError("timed out waiting for " + prefix)

    def command(self, text):
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()
        self.expect("ok " + text)


def rect_of(widget, sim_x, sim_y):
    return placed_rect(widget, (sim_x, sim_y, SIM[2], SIM[3]))


class OnScreen(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isdir(os.path.join(WEB, "stage")), WEB + " missing: build the overlay pages first")
        self.folder = tempfile.mkdtemp(prefix="kivo-screen-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.reports = os.path.join(self.folder, "reports")
        os.makedirs(self.reports)
        self.addCleanup(self.no_sanitizer_reports)
        self.data = DataServer(WAIT)
        self.addCleanup(self.data.stop)
        self.screen = Screen(OUT, SCREEN)
        self.addCleanup(self.screen.close)
        self.sim = Sim(self.screen)
        self.log = os.path.join(self.folder, "host.log")
        self.host = self.screen.start(
            [HOST, "--data-port=%d" % self.data.port, "--web-root=" + WEB,
             "--cache-dir=" + os.path.join(self.folder, "cache"), "--log-file=" + self.log],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=host_env(self.screen.display, self.reports))
        self.addCleanup(self.stop_host)
        self.send({"type": "token", "token": TOKEN})
        self.send({"type": "config", "editMode": False, "widgets": WIDGETS})
        self.send({"type": "session", "active": True, "mode": "live", "hideOverlays": False, "windowTitle": TITLE})

    def stop_host(self):
        """An orderly end, so the sanitizers get to report."""
        try:
            self.send({"type": "shutdown"})
            self.host.wait(timeout=WAIT)
        except (OSError, subprocess.TimeoutExpired):
            pass  # the screen's close ends it
        self.assertEqual(self.host.poll(), 0, self.log_text())

    def no_sanitizer_reports(self):
        # Cleanups run last in, first out: the host and the screen are gone.
        texts = sanitizer_reports(self.reports)
        if texts:
            self.fail("sanitizer reports from the host:\n" + "\n".join(texts))

    def log_text(self):
        try:
            with open(self.log, "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return "(no log)"

    def send(self, obj):
        self.host.stdin.write(frame(obj))
        self.host.stdin.flush()

    def widgets_at(self, name, sim_x, sim_y):
        """Waits until every widget has drawn over the sim at its place; returns the shot."""
        rows = None

        def drawn():
            nonlocal rows
            self.assertIsNone(self.host.poll(), "the host ended:\n" + self.log_text())
            rows = self.screen.shot(name)
            return all(self.drawn_over(rows, w, sim_x, sim_y) for w in WIDGETS) and all(
                self.shows_gear(rows, w, sim_x, sim_y) for w in WIDGETS if w["widget"] in SHOWS_GEAR)

        try:
            self.screen.wait_for(drawn, "the widgets at their places in " + name)
        except AssertionError as e:
            raise AssertionError("%s; data server subscriptions %s; log:\n%s" %
                                 (e, self.data.subscriptions, self.log_text())) from None
        return rows

    @staticmethod
    def drawn_over(rows, widget, sim_x, sim_y):
        # The panels are translucent and the widgets draw on them: most of the
        # rectangle no longer shows the sim's colour.
        points = grid_in(rect_of(widget, sim_x, sim_y))
        return sum(rows[y][x] != SIM_COLOUR for x, y in points) * 10 >= len(points) * 9

    @staticmethod
    def shows_gear(rows, widget, sim_x, sim_y):
        x, y, w, h = rect_of(widget, sim_x, sim_y)
        green = sum(1 for row in rows[y:y + h] for r, g, b in row[x:x + w] if g > 150 and g > r + 80 and g > b + 40)
        return green > 200

    def assert_outside(self, rows, sim_x, sim_y):
        for widget in WIDGETS:
            for px, py in ring_around(rect_of(widget, sim_x, sim_y)):
                self.assertEqual(rows[py][px], SIM_COLOUR, (widget["instance"], px, py))

    def test_overlays_follow_the_sims_window(self):
        rows = self.widgets_at("1-over-the-sim", SIM[0], SIM[1])
        self.assert_outside(rows, SIM[0], SIM[1])

        self.sim.command("window-move 220 160")
        rows = self.widgets_at("2-moved", 220, 160)
        self.assert_outside(rows, 220, 160)

        self.sim.command("window-minimize")

        def hidden():
            shot = self.screen.shot("3-minimised")
            return all(shot[y][x] == shot[2][2] for w in WIDGETS for x, y in grid_in(rect_of(w, 220, 160)))

        self.screen.wait_for(hidden, "the overlays to hide with the sim")
        self.sim.command("window-restore")
        self.widgets_at("4-restored", 220, 160)

    def test_a_click_on_a_click_through_overlay_reaches_the_sim(self):
        self.widgets_at("5-before-click", SIM[0], SIM[1])
        x, y, w, h = rect_of(WIDGETS[0], SIM[0], SIM[1])
        self.screen.click(x + w // 2, y + h // 2)
        line = self.sim.expect("click ")
        self.assertEqual(line, "click x=%d y=%d" % (x + w // 2 - SIM[0], y + h // 2 - SIM[1]))

    def stacking(self):
        """Names of the root's children, top first."""
        tree = subprocess.run(["xwininfo", "-root", "-children"], env=self.screen.env, capture_output=True,
                              text=True, timeout=WAIT).stdout
        return [line.split('"')[1] for line in tree.splitlines() if line.strip().startswith("0x") and '"' in line]

    def test_raised_sim_gets_the_overlays_back_on_top(self):
        self.widgets_at("6-before-raise", SIM[0], SIM[1])
        self.sim.command("window-raise")
        # The sim went on top of them; the host puts them back above it.
        self.widgets_at("7-raised", SIM[0], SIM[1])
        order = self.stacking()
        names = sorted(w["widget"] for w in WIDGETS)
        self.assertEqual(sorted(order[:len(WIDGETS)]), names, order)
        self.assertLess(max(order.index(n) for n in names), order.index(TITLE), order)


if __name__ == "__main__":
    HOST, FAKE, IBT, WEB, OUT = (os.path.abspath(a) for a in sys.argv[1:6])
    os.makedirs(OUT, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)

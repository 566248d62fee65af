"""The overlay road on a real screen: its own Xvfb with picom as the
compositor, the stand-in sim with its window, and the overlay host (on a
stage that paints each widget's slot in its colour) driven through its pipe
as the desktop would, with "config" and "session". Root-window screenshots
are saved as PNGs in the output folder and compared pixel by pixel inside
and outside each widget's rectangle.

usage: screen_e2e_test.py HOST FAKE_IRACING IBT OUTPUT_DIR"""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

HOST = FAKE = IBT = OUT = None
WAIT = 30  # seconds; what takes milliseconds when the machine is idle
SCREEN = (1280, 800)
SIM = (100, 80, 960, 540)  # x, y, width, height
SIM_COLOUR = (0x20, 0x40, 0x60)
WIDGETS = [
    {"instance": "red", "widget": "w", "anchor": "left", "offsetX": 20, "offsetY": 30, "width": 200,
     "height": 100, "modes": ["live"], "settings": {"color": "#FF0000"}},
    {"instance": "yellow", "widget": "w", "anchor": "right", "offsetX": -40, "offsetY": 300, "width": 300,
     "height": 120, "modes": ["live"], "settings": {"color": "#FFFF00"}},
    {"instance": "glass", "widget": "w", "anchor": "center", "offsetX": 0, "offsetY": 150, "width": 160,
     "height": 80, "modes": ["live"], "settings": {"color": "#00FF00", "alpha": 128}},
]
TITLE = "iRacing Simulator"
HOST_ARGS = ["--data-port=8080", "--data-token=0123456789abcdef0123456789abcdef0123456789abcdef",
             "--web-root=/nonexistent/web", "--cache-dir=/nonexistent/cache"]


def frame(obj):
    body = json.dumps(obj, separators=(",", ":")).encode()
    return struct.pack("<I", len(body)) + body


def read_png(path):
    """RGB rows of an 8-bit RGB or RGBA PNG (filters decoded)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6), (depth, colour)
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b, c = prev[i], prev[i - channels] if i >= channels else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        prev = line
    return rows


class Screen:
    """Xvfb on a free display with picom; everything is ended on every path."""

    def __init__(self, folder):
        self.procs = []
        self.folder = folder
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%dx24" % SCREEN,
                                 "-nolisten", "tcp", "+extension", "MIT-SHM"],
                                pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(xvfb)
        os.close(write)
        number = b""
        deadline = time.monotonic() + WAIT
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        if not number.strip():
            self.close()
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)
        try:
            self.procs.append(subprocess.Popen(["picom", "--backend", "xrender", "--no-fading-openclose"],
                                               env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            self.wait_for(self.composited, "picom")
        except BaseException:
            self.close()
            raise

    def composited(self):
        """picom runs and has made its window on the display."""
        tree = subprocess.run(["xwininfo", "-root", "-children"], env=self.env, capture_output=True)
        return self.procs[-1].poll() is None and b'"picom"' in tree.stdout

    def start(self, args, **kwargs):
        proc = subprocess.Popen(args, **{"env": self.env, **kwargs})
        self.procs.append(proc)
        return proc

    def wait_for(self, check, what):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if check():
                return
            time.sleep(0.05)
        raise AssertionError("timed out waiting for " + what)

    def shot(self, name):
        path = os.path.join(self.folder, name + ".png")
        subprocess.run(["import", "-window", "root", "-depth", "8", "PNG24:" + path], env=self.env, check=True,
                       timeout=WAIT)
        return read_png(path)

    def click(self, x, y):
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env=self.env, check=True,
                       timeout=WAIT)

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            for stream in (proc.stdin, proc.stdout):
                if stream:
                    stream.close()


class Sim:
    def __init__(self, screen):
        self.proc = screen.start([FAKE, "--ibt", IBT, "--port", "0", "--window", "--window-title", TITLE,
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
    free = SIM[2] - widget["width"]
    anchor = {"left": 0, "center": free // 2, "right": free}[widget["anchor"]]
    return sim_x + anchor + widget["offsetX"], sim_y + widget["offsetY"], widget["width"], widget["height"]


def colour_of(widget):
    """What the compositor shows: the widget's colour over the sim's."""
    c = widget["settings"]["color"]
    alpha = widget["settings"].get("alpha", 255)
    src = [(int(c[i:i + 2], 16) * alpha + 127) // 255 for i in (1, 3, 5)]
    return tuple(s + d * (255 - alpha) // 255 for s, d in zip(src, SIM_COLOUR))


def near(a, b):
    return all(abs(x - y) <= 3 for x, y in zip(a, b))


class OnScreen(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kivo-screen-")
        self.screen = Screen(OUT)
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.addCleanup(self.no_sanitizer_reports)
        self.addCleanup(self.screen.close)
        self.sim = Sim(self.screen)
        self.reports = os.path.join(self.folder, "report")
        env = dict(self.screen.env)
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            env[name] = ":".join(part for part in (env.get(name, ""), "log_path=" + self.reports) if part)
        self.host = self.screen.start([HOST, "--log-file=" + os.path.join(self.folder, "host.log")] + HOST_ARGS,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      env=env)
        self.addCleanup(self.stop_host)
        self.send({"type": "config", "editMode": False, "widgets": WIDGETS})
        self.send({"type": "session", "active": True, "mode": "live", "hideOverlays": False, "windowTitle": TITLE})

    def stop_host(self):
        """An orderly end, so the sanitizers get to report."""
        try:
            self.send({"type": "shutdown"})
            self.host.wait(timeout=WAIT)
        except (OSError, subprocess.TimeoutExpired):
            pass  # the screen's close ends it
        self.assertEqual(self.host.poll(), 0)

    def no_sanitizer_reports(self):
        # Cleanups run last in, first out: the host and the screen are gone.
        reports = [f for f in os.listdir(self.folder) if f.startswith("report")]
        for name in reports:
            with open(os.path.join(self.folder, name), errors="replace") as f:
                sys.stderr.write(f.read())
        self.assertEqual(reports, [])

    def send(self, obj):
        self.host.stdin.write(frame(obj))
        self.host.stdin.flush()

    def widgets_at(self, name, sim_x, sim_y):
        """Waits until every widget shows its colour at its place; returns the shot."""
        rows = None

        def drawn():
            nonlocal rows
            rows = self.screen.shot(name)
            return all(self.inside_ok(rows, w, sim_x, sim_y) for w in WIDGETS)

        self.screen.wait_for(drawn, "the widgets at their places in " + name)
        return rows

    def inside_ok(self, rows, widget, sim_x, sim_y):
        x, y, w, h = rect_of(widget, sim_x, sim_y)
        points = [(x + 1, y + 1), (x + w - 2, y + 1), (x + 1, y + h - 2), (x + w - 2, y + h - 2),
                  (x + w // 2, y + h // 2)]
        return all(near(rows[py][px], colour_of(widget)) for px, py in points)

    def assert_outside(self, rows, sim_x, sim_y):
        for widget in WIDGETS:
            x, y, w, h = rect_of(widget, sim_x, sim_y)
            for px, py in [(x - 2, y + h // 2), (x + w + 1, y + h // 2), (x + w // 2, y - 2),
                           (x + w // 2, y + h + 1)]:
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
            return all(shot[r[1] + 5][r[0] + 5] == shot[2][2] for r in (rect_of(w, 220, 160) for w in WIDGETS))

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
        self.assertEqual(order[:2], ["w", "w"], order)
        self.assertLess(order.index("w"), order.index(TITLE), order)


if __name__ == "__main__":
    HOST, FAKE, IBT, OUT = sys.argv[1:5]
    os.makedirs(OUT, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)

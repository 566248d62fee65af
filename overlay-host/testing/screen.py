"""A private screen for on-screen tests: Xvfb on a free display with picom as
the compositor, root and window screenshots read back as RGB rows, and
xdotool for the pointer and keys. Everything it starts is ended on every path."""

import os
import select
import struct
import subprocess
import time

WAIT = 30  # seconds; what takes milliseconds when the machine is idle


def read_png(path):
    """RGB rows of an 8-bit RGB or RGBA PNG. ImageMagick undoes the filters:
    a screen's worth of them in Python takes seconds on a busy core."""
    with open(path, "rb") as f:
        head = f.read(33)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", path
    width, height, depth, colour = struct.unpack(">IIBB", head[16:26])
    assert depth == 8 and colour in (2, 6), (depth, colour)
    read = subprocess.run(["convert", path, "-alpha", "off", "-depth", "8", "RGB:-"], capture_output=True, timeout=WAIT)
    assert read.returncode == 0, (path, read.stderr.decode(errors="replace"))
    raw = read.stdout
    stride = 3 * width
    assert len(raw) == stride * height, (path, len(raw), width, height)
    return [list(zip(raw[i:i + stride:3], raw[i + 1:i + stride:3], raw[i + 2:i + stride:3]))
            for i in range(0, len(raw), stride)]


def until(check, what, limit=WAIT, poll=0.05):
    """check()'s value once it is true; fails past the limit."""
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(poll)


def placed_rect(placement, sim):
    """Where the overlay host puts a widget over the sim's window (x, y, width, height)."""
    sx, sy, sw, _ = sim
    free = sw - placement["width"]
    anchor = {"left": 0, "center": free // 2, "right": free}[placement["anchor"]]
    return sx + anchor + placement["offsetX"], sy + placement["offsetY"], placement["width"], placement["height"]


def grid_in(rect, inset=12, steps=6):
    """Points spread over the rectangle, clear of its rounded corners."""
    x, y, w, h = rect
    return [(x + inset + (w - 2 * inset) * i // steps, y + inset + (h - 2 * inset) * j // steps)
            for i in range(steps + 1) for j in range(steps + 1)]


def ring_around(rect):
    """Points just outside each edge and corner of the rectangle."""
    x, y, w, h = rect
    return [(x - 2, y + h // 2), (x + w + 1, y + h // 2), (x + w // 2, y - 2), (x + w // 2, y + h + 1),
            (x - 2, y - 2), (x + w + 1, y + h + 1)]


class Screen:
    def __init__(self, folder, size=(1280, 800), env=None, tries=3):
        # A display whose number another server took at the same moment fails
        # picom at once ("Can't open display"): start again on a new one.
        for attempt in range(tries):
            try:
                self._start(folder, size, env)
                return
            except AssertionError:
                if attempt == tries - 1:
                    raise

    def _start(self, folder, size, env):
        self.procs = []
        self.folder = folder
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%dx24" % size,
                                 "-nolisten", "tcp", "+extension", "MIT-SHM"],
                                pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(xvfb)
        os.close(write)
        number = b""
        deadline = time.monotonic() + WAIT
        while not number.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read], [], [], left)[0]:
                break
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        if not number.strip():
            self.close()
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        self.env = dict(os.environ if env is None else env, DISPLAY=self.display)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.picom_log = os.path.join(folder, "picom-%s.log" % self.display[1:])
        try:
            with open(self.picom_log, "wb") as log:
                self.procs.append(subprocess.Popen(["picom", "--backend", "xrender", "--no-fading-openclose"],
                                                   env=self.env, stdout=log, stderr=subprocess.STDOUT))
            self.wait_for(self.composited, "picom")
        except AssertionError as e:
            self.close()
            with open(self.picom_log, "rb") as log:
                raise AssertionError("%s (status %s): %s" % (e, self.procs[-1].returncode,
                                                            log.read()[-2000:].decode(errors="replace"))) from None
        except BaseException:
            self.close()
            raise
        os.remove(self.picom_log)

    def composited(self):
        """picom runs and has made its window on the display."""
        if self.procs[-1].poll() is not None:
            raise AssertionError("picom ended")
        tree = subprocess.run(["xwininfo", "-root", "-children"], env=self.env, capture_output=True)
        return b'"picom"' in tree.stdout

    def start(self, args, **kwargs):
        proc = subprocess.Popen(args, **{"env": self.env, **kwargs})
        self.procs.append(proc)
        return proc

    def wait_for(self, check, what, limit=WAIT):
        until(check, what, limit)

    def shot(self, name):
        return self.window_shot("root", name)

    def window_shot(self, window, name):
        path = os.path.join(self.folder, name + ".png")
        subprocess.run(["import", "-window", str(window), "-depth", "8", "PNG24:" + path], env=self.env, check=True,
                       timeout=WAIT)
        return read_png(path)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *map(str, args)], env=self.env, capture_output=True, text=True,
                              timeout=WAIT)

    def find_window(self, title_regex):
        """The id of a visible window whose title matches, or None."""
        found = self.xdotool("search", "--onlyvisible", "--name", title_regex)
        ids = found.stdout.split()
        return int(ids[0]) if ids else None

    def click(self, x, y):
        if self.xdotool("mousemove", x, y, "click", "1").returncode != 0:
            raise AssertionError("xdotool could not click at %d,%d" % (x, y))

    def drag(self, x0, y0, x1, y1, steps=10):
        moves = []
        for i in range(1, steps + 1):
            moves += ["mousemove", x0 + (x1 - x0) * i // steps, y0 + (y1 - y0) * i // steps, "sleep", "0.02"]
        done = self.xdotool("mousemove", x0, y0, "mousedown", "1", *moves, "mouseup", "1")
        if done.returncode != 0:
            raise AssertionError("xdotool could not drag: " + done.stderr)

    def key(self, window, *keys):
        """Keys typed into a window after giving it the input focus."""
        done = self.xdotool("windowfocus", "--sync", window, "key", "--clearmodifiers", *keys)
        if done.returncode != 0:
            raise AssertionError("xdotool could not type into %s: %s" % (window, done.stderr))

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

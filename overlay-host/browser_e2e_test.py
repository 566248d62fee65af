"""The built KivoOverlay on the real windowless browser, under a private Xvfb:
started through its pipes by an independent peer, with the built overlay
pages as its web root and a loopback stand-in for the data server. Checks
that the test widget's pixels reach each window's composed picture, that a
widget asking for foreign addresses is refused and logged without the data
token, that a crashed page process is reloaded (later each time, and given
up when it keeps ending), that a host whose page no renderer runs after
its reload ends with a failure, and that a click made as the
pointer arrives on a widget's button reaches the page."""

import base64
import contextlib
import ctypes
import glob
import hashlib
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "testing"))
from host_env import chosen_engine, host_env, sanitizer_reports  # noqa: E402
from xvfb import Xvfb  # noqa: E402

HOST = WEB = TEST_WIDGETS = None
WAIT = 60
FRAMES = 120
TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef"
HERE = os.path.dirname(os.path.abspath(__file__))


def frame(obj):
    body = json.dumps(obj, separators=(",", ":")).encode()
    return struct.pack("<I", len(body)) + body


def frames_of(data):
    """The host's messages in what it wrote to its standard output."""
    frames = []
    while len(data) >= 4:
        (n,) = struct.unpack("<I", data[:4])
        frames.append(json.loads(data[4:4 + n]))
        data = data[4 + n:]
    return frames


class StandInServer:
    """Loopback listener: a WebSocket data server answering hello and
    subscribe, or (websocket=False) a port that only counts connections."""

    def __init__(self, port=0, websocket=True):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.websocket = websocket
        self.paths = []
        self.telemetry_done = None
        self.connections = 0
        self.stopping = False
        self.clients = []
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            self.clients.append(conn)
            if not self.websocket:
                conn.settimeout(2)
                try:
                    self.paths.append(conn.recv(200).split(b"\r\n")[0].decode(errors="replace"))
                except OSError:
                    self.paths.append("(nothing sent)")
            else:
                threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        try:
            conn.settimeout(WAIT)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            lines = head.split(b"\r\n")
            self.paths.append(lines[0].split(b" ")[1].decode())
            key = next(l.split(b":", 1)[1].strip() for l in lines if l.lower().startswith(b"sec-websocket-key"))
            accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            while True:
                message = self.read_message(conn)
                if message is None:
                    return
                msg = json.loads(message)
                if msg.get("type") == "hello":
                    self.send(conn, {"id": msg.get("id"), "type": "hello", "protocol": 9,
                                     "preferences": {"units": "metric"}, "reference": None, "session": None,
                                     "timeline": {"mode": "live", "sessionNum": 0, "seekable": False}})
                elif msg.get("type") == "subscribe":
                    self.send(conn, {"id": msg.get("id"), "type": "subscribed", "subscription": 1,
                                     "channels": msg.get("channels")})
                    # Two seconds of telemetry at 60 Hz, then the page has nothing new to draw.
                    for seq in range(1, FRAMES + 1):
                        values = [1.0, 0.0, 40 + seq / 10, 3.0, 0.1]
                        self.send_binary(conn, b"FRM1" + struct.pack("<IId", 1, seq, seq / 60) +
                                         struct.pack("<" + "f" * len(values), *values))
                        time.sleep(1 / 60)
                    self.telemetry_done = time.monotonic()
        except (OSError, StopIteration, ValueError):
            return

    @staticmethod
    def read_exact(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def read_message(self, conn):
        while True:
            head = self.read_exact(conn, 2)
            if head is None:
                return None
            opcode, n = head[0] & 0x0F, head[1] & 0x7F
            if n == 126:
                n = struct.unpack(">H", self.read_exact(conn, 2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self.read_exact(conn, 8))[0]
            mask = self.read_exact(conn, 4) if head[1] & 0x80 else b"\0\0\0\0"
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self.read_exact(conn, n) or b""))
            if opcode == 8:
                return None
            if opcode == 1:
                return payload.decode()

    @staticmethod
    def send(conn, obj):
        StandInServer.send_frame(conn, 0x81, json.dumps(obj).encode())

    @staticmethod
    def send_binary(conn, body):
        StandInServer.send_frame(conn, 0x82, body)

    @staticmethod
    def send_frame(conn, first, body):
        head = bytes([first, len(body)]) if len(body) < 126 else bytes([first, 126]) + struct.pack(">H", len(body))
        conn.sendall(head + body)

    def stop(self):
        self.stopping = True
        self.sock.close()
        for c in self.clients:
            c.close()
        self.thread.join(timeout=10)


def read_png(path):
    """RGBA rows of an 8-bit RGBA PNG, read independently of the writer."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        (n,), kind = struct.unpack(">I", data[pos:pos + 4]), data[pos + 4:pos + 8]
        if kind == b"IHDR":
            width, height, depth, color = struct.unpack(">IIBB", data[pos + 8:pos + 18])
            assert (depth, color) == (8, 6)
        elif kind == b"IDAT":
            idat += data[pos + 8:pos + 8 + n]
        pos += 12 + n
    raw, stride, rows, prev = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(stride):
            left = row[i - 4] if i >= 4 else 0
            up, ul = prev[i], prev[i - 4] if i >= 4 else 0
            if kind == 1:
                row[i] = (row[i] + left) & 255
            elif kind == 2:
                row[i] = (row[i] + up) & 255
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - ul
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - ul)
                row[i] = (row[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else ul)) & 255
        rows.append(bytes(row))
        prev = row
    return width, height, rows


def page_processes(pid):
    """The engine's page processes among the host's descendants: WebKit's web
    processes, or Chromium's renderers (its zygote's children)."""
    parents, names, commands = {}, {}, {}
    for status in glob.glob("/proc/[0-9]*/status"):
        child = int(status.split("/")[2])
        try:
            with open(status) as f:
                fields = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
            with open(f"/proc/{child}/cmdline", "rb") as f:
                commands[child] = f.read().split(b"\0")
        except OSError:
            continue
        parents[child] = int(fields.get("PPid", "0").strip() or 0)
        names[child] = fields.get("Name", "")

    def descends(child):
        for _ in range(8):
            child = parents.get(child, 0)
            if child == pid:
                return True
        return False

    def zygote(child):
        return b"--type=zygote" in commands.get(child, [])

    # In its sandbox's namespaces the zygote is itself forked by another, and
    # forks renderers; they fork nothing.
    forking = {parents[child] for child in parents if zygote(child) and zygote(parents[child])}

    def page(child):
        if chosen_engine() == "webkit":
            return parents.get(child) == pid and names[child].startswith("WebKitWebProces")
        # The zygote forks renderers with its own command line.
        return (zygote(parents[child]) and commands[child][0].endswith(b"QtWebEngineProcess")
                and child not in forking and descends(child))

    return [child for child in parents if page(child)]


class Births:
    """Stops each page process the host starts from now on as soon as it
    appears. A new Chromium renderer is forked from the zygote ready to run
    and can run the page some tens of milliseconds later, so each poll
    reads only the processes it has not seen yet. (Stopping the zygote
    itself would stop the host too: the host asks it how each renderer
    ended.)"""

    def __init__(self, host, running):
        self.host = host
        self.seen = set(int(d) for d in os.listdir("/proc") if d.isdigit())
        self.zygotes = {parent_of(pid) for pid in running}
        self.stopped = set()

    def stop_new(self):
        for pid in (int(d) for d in os.listdir("/proc") if d.isdigit()):
            if pid in self.seen:
                continue
            try:
                with open(f"/proc/{pid}/stat") as f:
                    stat = f.read()
            except OSError:
                self.seen.add(pid)
                continue
            name, parent = stat[stat.index("(") + 1:stat.rindex(")")], int(stat[stat.rindex(")") + 2:].split()[1])
            if chosen_engine() == "webkit":
                # Stopped once it runs WebKit's program: before its exec the
                # host waits for it.
                if parent != self.host:
                    self.seen.add(pid)
                elif name.startswith("WebKitWebProces"):
                    self.stop(pid)
            else:
                self.seen.add(pid)
                if parent in self.zygotes:
                    self.stop(pid)

    def stop(self, pid):
        self.seen.add(pid)
        try:
            os.kill(pid, signal.SIGSTOP)
            self.stopped.add(pid)
        except ProcessLookupError:
            pass

    def kill(self):
        for pid in self.stopped:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    return int(stat[stat.rindex(")") + 2:].split()[1])


@contextlib.contextmanager
def realtime():
    """This thread ahead of every ordinary one (the host's, its engine's and
    the machine's load), where the system lets it."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
    except OSError:
        yield
        return
    try:
        yield
    finally:
        os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))


class BrowserEndToEnd(unittest.TestCase):
    def setUp(self):
        for path, what in ((WEB, "the built overlay pages (npm run build)"),
                           (TEST_WIDGETS, "the test widgets (node scripts/build.mjs --tests)")):
            self.assertTrue(os.path.isdir(path), f"{path} missing: build {what} first")
        self.dir = tempfile.mkdtemp(prefix="kivo-browser-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.addCleanup(self.end_host)
        self.xvfb = Xvfb()
        self.addCleanup(self.xvfb.stop)
        self.data = self.start_servers()
        root = os.path.join(self.dir, "web")
        os.makedirs(os.path.join(root, "widgets"))
        os.symlink(os.path.join(WEB, "stage"), os.path.join(root, "stage"))
        os.symlink(os.path.join(TEST_WIDGETS, "test-pattern"), os.path.join(root, "widgets", "test-pattern"))
        os.symlink(os.path.join(HERE, "testdata", "hostile-widget"), os.path.join(root, "widgets", "hostile"))
        with open(os.path.join(self.dir, "secret.txt"), "w") as f:
            f.write("secret")
        self.frames = os.path.join(self.dir, "frames")
        os.makedirs(self.frames)
        self.log = os.path.join(self.dir, "overlay-host.log")
        self.reports = os.path.join(self.dir, "reports")
        os.makedirs(self.reports)
        self.addCleanup(self.assert_no_sanitizer_report)
        env = host_env(self.xvfb.display, self.reports)
        env["KIVO_OVERLAY_FRAME_DUMP"] = self.frames
        self.proc = subprocess.Popen(
            [HOST, f"--data-port={self.data.port}", f"--web-root={root}",
             f"--cache-dir={os.path.join(self.dir, 'cache')}", f"--log-file={self.log}"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.send({"type": "token", "token": TOKEN})

    def assert_no_sanitizer_report(self):
        texts = sanitizer_reports(self.reports)
        if texts:
            self.fail("sanitizer reports from the host:\n" + "\n".join(texts))

    def start_servers(self):
        for _ in range(20):
            data = StandInServer()
            try:
                self.other = StandInServer(data.port + 1, websocket=False)
            except OSError:
                data.stop()
                continue
            self.addCleanup(data.stop)
            self.addCleanup(self.other.stop)
            return data
        self.fail("no two neighbouring free ports")

    def end_host(self):
        if not hasattr(self, "proc"):
            return
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate(timeout=WAIT)

    def send(self, obj):
        self.proc.stdin.write(frame(obj))
        self.proc.stdin.flush()

    def log_text(self):
        try:
            with open(self.log, "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return "(no log)"

    def wait_for(self, what, check):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if check():
                return
            self.assertIsNone(self.proc.poll(), f"the host ended ({self.proc.returncode}):\n" + self.log_text())
            time.sleep(0.1)
        self.fail(f"timed out waiting for {what}; data server saw {self.data.paths}; log:\n" + self.log_text())

    def shutdown(self):
        out, _ = self.proc.communicate(frame({"type": "shutdown"}), timeout=WAIT)
        self.assertEqual(self.proc.returncode, 0, self.log_text())
        return out

    def panel_pixels(self, path):
        """How many pixels show the test pattern's dark panel."""
        width, height, rows = read_png(path)
        count = 0
        for row in rows:
            for x in range(0, width * 4, 4):
                r, g, b, a = row[x:x + 4]
                if 180 <= a <= 240 and r < 40 and g < 44 and b < 48:
                    count += 1
        return count, width * height

    def test_pattern_reaches_the_windows_and_foreign_addresses_are_refused(self):
        self.send({"type": "config", "editMode": True, "widgets": [
            {"instance": "a", "widget": "test-pattern", "modes": ["live"], "width": 320, "height": 180},
            {"instance": "h", "widget": "hostile", "modes": ["live"], "width": 200, "height": 100}]})
        png = os.path.join(self.frames, "a.png")
        self.wait_for("the test pattern", lambda: os.path.exists(png) and self.panel_pixels(png)[0] > 20000)
        kept = os.path.join(self.dir, "a-shown.png")
        shutil.copy(png, kept)
        if os.environ.get("KIVO_TEST_OUTPUT"):
            shutil.copy(kept, os.path.join(os.environ["KIVO_TEST_OUTPUT"], "overlay-a.png"))
        self.wait_for("the end of the telemetry", lambda: self.data.telemetry_done is not None)
        time.sleep(1)
        idle_since = os.stat(png).st_mtime_ns
        time.sleep(2)
        self.assertEqual(os.stat(png).st_mtime_ns, idle_since, "no frame is presented while nothing changes")
        self.wait_for("the hostile widget", lambda: "hostile widget ran" in self.log_text())
        self.wait_for("the data server's socket", lambda: len(self.data.paths) >= 1)
        time.sleep(1)  # late refusals reach the log too
        text = self.log_text()
        self.shutdown()
        count, total = self.panel_pixels(kept)
        self.assertGreater(count, total // 2, "the panel covers most of the window")

        self.assertEqual(self.data.paths[0], "/ws?token=" + TOKEN)
        self.assertEqual(self.other.connections, 0, f"nothing reached the other port: {self.other.paths}")
        self.assertNotIn(TOKEN, self.log_text())
        for expected in (f"Stage: blocked request to ws://127.0.0.1:{self.other.port}/ws?token=***",
                         f"Stage: blocked request to ws://localhost:{self.data.port}/ws?token=***",
                         f"Stage: blocked navigation to http://127.0.0.1:{self.other.port}/nav?token=***",
                         f"Stage: blocked request to http://127.0.0.1:{self.other.port}",
                         "Stage: blocked request to file", "Stage: blocked request to data",
                         "Stage: blocked request to blob",
                         f"Stage: blocked request to ws://127.0.0.1:{self.other.port}/frame-ws",
                         # A widget's own file is no document, of a frame either.
                         "Stage: blocked navigation to kivo-widget://stage/widgets/hostile/page.svg?port=",
                         "hostile widget ran with token=***"):
            self.assertIn(expected, text)
        self.assertIn("Host: not found: kivo-widget://stage/secret.txt", text)
        # The engine that draws, as the library that runs tells it.
        library, name = {"webkit": ("webkit2gtk-4.1", "WebKitGTK {}"),
                         "qt": ("Qt6WebEngineCore", "Qt WebEngine {} (Chromium ")}[chosen_engine()]
        version = subprocess.run(["pkg-config", "--modversion", library], capture_output=True, text=True,
                                 check=True).stdout.strip()
        self.assertIn("Host: " + name.format(version), text)
        self.assertIn(" initialized, web root ", text)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *map(str, args)], env=self.xvfb.env(), capture_output=True, text=True,
                              timeout=WAIT)

    def geometry(self, window):
        """(x, y, width, height) of a window, as the server has it."""
        out = self.xdotool("getwindowgeometry", "--shell", window).stdout
        values = dict(line.split("=", 1) for line in out.split())
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def xlib(self):
        """libX11 and libXext through ctypes, and the test's own connection to the display."""
        if hasattr(self, "_xlib"):
            return self._xlib
        x11 = ctypes.CDLL("libX11.so.6")
        xext = ctypes.CDLL("libXext.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x11.XFree.argtypes = [ctypes.c_void_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XCreateSimpleWindow.restype = ctypes.c_ulong
        x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                            ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                            ctypes.c_ulong]
        x11.XStoreName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_char_p]
        x11.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        xext.XShapeGetRectangles.restype = ctypes.POINTER(ctypes.c_short * 4)
        xext.XShapeGetRectangles.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                             ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
        display = x11.XOpenDisplay(self.xvfb.display.encode())
        self.assertTrue(display, "no connection to " + self.xvfb.display)
        self.addCleanup(x11.XCloseDisplay, display)
        self._xlib = (x11, xext, display)
        return self._xlib

    def sim_window(self, title, x, y, width, height):
        """A window for the host to follow; it goes with the connection at the test's end."""
        x11, _, display = self.xlib()
        window = x11.XCreateSimpleWindow(display, x11.XDefaultRootWindow(display), x, y, width, height, 0, 0,
                                         0x204060)
        x11.XStoreName(display, window, title.encode())
        x11.XMapWindow(display, window)
        x11.XSync(display, 0)

    def input_rectangles(self, window):
        """The rectangles of a window's input shape (x, y, width, height)."""
        x11, xext, display = self.xlib()
        count, ordering = ctypes.c_int(0), ctypes.c_int(0)
        rects = xext.XShapeGetRectangles(display, window, 2, ctypes.byref(count), ctypes.byref(ordering))
        found = [tuple(rects[i]) for i in range(count.value)]
        if rects:
            x11.XFree(rects)
        return found

    def test_a_click_as_the_pointer_arrives_on_a_button_reaches_the_page(self):
        self.send({"type": "config", "editMode": False, "widgets": [
            {"instance": "a", "widget": "test-pattern", "modes": ["live"], "width": 320, "height": 180}]})
        self.sim_window("Click Sim", 100, 80, 800, 500)
        self.send({"type": "session", "active": True, "mode": "live", "hideOverlays": False, "windowTitle": "Click Sim"})
        windows = []

        def shown():
            windows[:] = self.xdotool("search", "--onlyvisible", "--pid", self.proc.pid).stdout.split()
            return len(windows) == 1

        self.wait_for("the widget's window", shown)
        window = int(windows[0])
        # The page declares its "Bigger" button interactive: the window takes input there only.
        rects = []

        def declared():
            rects[:] = self.input_rectangles(window)
            return bool(rects)

        self.wait_for("the button's region", declared)
        self.assertEqual(len(rects), 1, rects)
        x, y, width, height = self.geometry(window)
        self.assertEqual((width, height), (320, 180))
        bx, by, bw, bh = rects[0]
        # From outside the widget straight onto the button, and a click at once.
        self.assertEqual(self.xdotool("mousemove", x + width + 50, y + height + 50).returncode, 0)
        done = self.xdotool("mousemove", x + bx + bw // 2, y + by + bh // 2, "click", "1")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.wait_for("the page's bigger size", lambda: self.geometry(window)[2] == 360)
        out = self.shutdown()
        placements = [f for f in frames_of(out) if f.get("type") == "placement"]
        self.assertTrue(placements and placements[-1]["width"] == 360, placements)

    def test_a_widget_sized_past_the_screen_gets_the_screen_and_the_host_still_ends_promptly(self):
        # As a damaged overlays.json can have it.
        self.send({"type": "config", "editMode": False, "widgets": [
            {"instance": "a", "widget": "test-pattern", "modes": ["live"], "width": 1e308, "height": 1e308}]})
        self.sim_window("Huge Sim", 0, 0, 800, 500)
        self.send({"type": "session", "active": True, "mode": "live", "hideOverlays": False, "windowTitle": "Huge Sim"})
        windows = []

        def shown():
            windows[:] = self.xdotool("search", "--onlyvisible", "--pid", self.proc.pid).stdout.split()
            return len(windows) == 1

        self.wait_for("the widget's window", shown)
        self.assertEqual(self.geometry(int(windows[0]))[2:], (2048, 1536), "the screen's size")
        self.wait_for("the first connection", lambda: len(self.data.paths) >= 1)
        self.shutdown()

    def test_crashed_page_process_is_reloaded(self):
        self.send({"type": "config", "editMode": True, "widgets": [
            {"instance": "a", "widget": "test-pattern", "modes": ["live"], "width": 320, "height": 180}]})
        self.wait_for("the first connection", lambda: len(self.data.paths) >= 1)
        kids = page_processes(self.proc.pid)
        self.assertTrue(kids, "a page process runs under the host")
        for pid in kids:
            os.kill(pid, signal.SIGKILL)
        self.wait_for("the reload", lambda: "page process ended" in self.log_text())
        self.wait_for("the page again", lambda: len(self.data.paths) >= 2)
        self.shutdown()
        ended = {"webkit": "status 2, 0: web process crashed", "qt": "status 1, 9: renderer killed"}[chosen_engine()]
        self.assertIn(f"Stage: page process ended ({ended}); reloading\r\n", self.log_text())

    def test_a_page_process_that_ends_at_each_start_is_reloaded_later_each_time_then_given_up(self):
        """At once, then after 1 s and 2 s; the fourth end gives the page up."""
        self.send({"type": "config", "editMode": True, "widgets": [
            {"instance": "a", "widget": "test-pattern", "modes": ["live"], "width": 320, "height": 180}]})
        # Each page process ends once its page runs (has connected), as one
        # that the page crashes does.
        killed = [0]

        def kill_each():
            if len(self.data.paths) > killed[0]:
                killed[0] = len(self.data.paths)
                for pid in page_processes(self.proc.pid):
                    os.kill(pid, signal.SIGKILL)
            return "the page is given up" in self.log_text()

        self.wait_for("the page given up", kill_each)
        text = self.log_text()
        self.assertIn("; reloading in 1 s", text)
        self.assertIn("; reloading in 2 s", text)
        self.assertEqual(text.count("Stage: page process ended"), 4, text)
        time.sleep(1)  # the host's next tick tells the program
        out = self.shutdown()
        self.assertIn({"type": "error", "message": "The overlay page kept crashing, so it was stopped"},
                      frames_of(out))

    def test_a_page_no_renderer_runs_after_its_reload_ends_the_host_with_a_failure(self):
        self.send({"type": "config", "editMode": True, "widgets": [
            {"instance": "a", "widget": "test-pattern", "modes": ["live"], "width": 320, "height": 180}]})
        self.wait_for("the first connection", lambda: len(self.data.paths) >= 1)
        first = page_processes(self.proc.pid)
        # Every page process after it is stopped as it appears: none ever
        # runs the page, as when the engine can start none.
        births = Births(self.proc.pid, first)
        self.addCleanup(births.kill)
        for pid in first:
            os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + WAIT
        with realtime():
            while self.proc.poll() is None and time.monotonic() < deadline:
                births.stop_new()
                time.sleep(0.005)
        stopped = births.stopped
        self.assertIsNotNone(self.proc.poll(), "the host runs on with a page no renderer runs:\n" + self.log_text())
        self.assertEqual(self.proc.returncode, 1, self.log_text())
        self.assertTrue(stopped, "a page process was started again")
        self.assertIn("OverlayManager: the overlay page has no renderer that runs it; ending", self.log_text())

    def test_an_end_of_chromiums_zygote_counts_once_and_the_host_ends_for_a_new_one(self):
        """The zygote's end takes its renderers with it (in its sandbox it is
        their namespace's first process), and each reload's renderer then
        fails to start: one death, told as several ends. The page is not
        given up as one that kept crashing; the host ends, for the program
        to start a new one, whose engine runs."""
        if chosen_engine() != "qt":
            self.skipTest("the zygote is Chromium's")
        self.send({"type": "config", "editMode": True, "widgets": [
            {"instance": "a", "widget": "test-pattern", "modes": ["live"], "width": 320, "height": 180}]})
        self.wait_for("the first connection", lambda: len(self.data.paths) >= 1)
        renderers = page_processes(self.proc.pid)
        self.assertTrue(renderers, "a page process runs under the host")
        for pid in {parent_of(pid) for pid in renderers} | set(renderers):
            os.kill(pid, signal.SIGKILL)
        # Its pipe open: the host ends by itself.
        try:
            self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.fail("the host runs on without a renderer:\n" + self.log_text())
        out, _ = self.proc.communicate(timeout=WAIT)
        text = self.log_text()
        self.assertEqual(self.proc.returncode, 1, text)
        self.assertNotIn("the page is given up", text)
        # Without its sandbox (as root) Chromium may end the host itself once
        # it finds its zygote gone, before the host's own rule does.
        if "OverlayManager: the overlay page has no renderer that runs it; ending" in text:
            self.assertIn("before the page ran again: the same end", text)
        self.assertEqual([f for f in frames_of(out) if f["type"] == "error"], [])


if __name__ == "__main__":
    HOST, WEB, TEST_WIDGETS = (os.path.abspath(a) for a in sys.argv[1:4])
    del sys.argv[1:4]
    unittest.main()

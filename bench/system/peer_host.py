#!/usr/bin/env python3
"""The browser peer of the system benchmark, started by the desktop program in
place of the overlay host (KIVO_OVERLAY_HOST): what an overlay tool that runs
each widget as a page in a browser window of its own would do. It speaks the
host's side of the pipe (ready, then the token, the config and the session),
and for each widget shown live opens a window of one Chromium at the place
the overlay host would put it (the anchor and offsets over the sim's window,
KIVO_PEER_TARGET "x,y,width,height"), showing our stage page with that one
widget, fed by the desktop program's own data server: the shape of an
Electron overlay (one browser, one GPU process, a renderer per window, with
the switches its backgroundThrottling: false sets).

The pages come from a loopback HTTP server of its own over --web-root, the
stage's address given a bridge that hands it its one slot (and takes its
frame-trace marks into KIVO_FRAME_TRACE, as the host does). The data server
takes only the stage's origin and this run's token, which must not be on a
command line or in an address: the pages' WebSocket goes to a relay here that
puts both into the handshake and then passes the bytes through untouched, on
one thread. The relay and the page server are this process's, whose CPU the
system bench lists apart from the browser's.

The browser is started with a fresh --user-data-dir and dies with this
process (PR_SET_PDEATHSIG); it is ended on the "shutdown" message, the end
of standard input or SIGTERM. Notes go to KIVO_PEER_LOG."""

import ctypes
import fcntl
import http.server
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

# The browser itself: Debian's /usr/bin/chromium is a wrapper script that
# adds switches of its own.
CHROMIUM = "/usr/lib/chromium/chromium"
# What an Electron overlay window asks of its browser (backgroundThrottling
# off): a window under another, or without focus, draws at the full rate.
ELECTRON_OVERLAY_SWITCHES = ("--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                             "--disable-backgrounding-occluded-windows")
STAGE_ORIGIN = "kivo-widget://stage"
PR_SET_PDEATHSIG = 1
HEADER_LIMIT = 16384

# The overlay host's bridge as the stage page finds it: its slot as the one
# "stage" answer, marks of the frame trace posted back, every other request
# answered as handled.
BRIDGE = """<script>
(() => {
  const layout = %s;
  window.kivoQuery = (q) => {
    let msg = {};
    try { msg = JSON.parse(q.request); } catch (e) {}
    if (msg.type === "stage") setTimeout(() => q.onSuccess(JSON.stringify(layout)), 0);
    else if (msg.type === "trace") fetch("/trace", { method: "POST", body: JSON.stringify(msg.marks) })
      .then(() => q.onSuccess("{}"), () => q.onFailure(1, "trace"));
    else setTimeout(() => q.onSuccess("{}"), 0);
    return 1;
  };
})();
</script>
"""


def note(text):
    path = os.environ.get("KIVO_PEER_LOG")
    if path:
        with open(path, "a") as f:
            f.write("%.3f %s\n" % (time.monotonic(), text))


def send(obj):
    body = json.dumps(obj, separators=(",", ":")).encode()
    sys.stdout.buffer.write(struct.pack("<I", len(body)) + body)
    sys.stdout.buffer.flush()


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = sys.stdin.buffer.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def messages():
    while True:
        head = read_exact(4)
        body = head and read_exact(struct.unpack("<I", head)[0])
        if body is None:
            return
        yield json.loads(body)


def place(widget, target):
    """Where the overlay host puts the widget's window over the sim's."""
    x, y, width, _ = target
    w, h = int(widget["width"]), int(widget["height"])
    anchor = widget.get("anchor")
    left = x + (width - w) // 2 if anchor == "center" else x + width - w if anchor == "right" else x
    return left + int(widget["offsetX"]), y + int(widget["offsetY"]), w, h


class Relay:
    """Loopback WebSocket relay to the data server: the first request's
    Origin, Host and token are made the stage's, then bytes pass through,
    every page's on one thread (an Electron overlay's pages would connect
    themselves: what this costs is the relay's, listed apart)."""

    def __init__(self, port, token):
        self.port, self.token = port, token
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.address = self.sock.getsockname()[1]
        self.stopping = False
        self.pairs, self.lock = {}, threading.Lock()
        self.wake_r, self.wake_w = os.pipe()
        self.threads = [threading.Thread(target=self.accept, daemon=True),
                        threading.Thread(target=self.pass_through, daemon=True)]
        for thread in self.threads:
            thread.start()

    def accept(self):
        while not self.stopping:
            try:
                page, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.join, args=(page,), daemon=True).start()

    def handshake(self, page):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = page.recv(4096)
            if not chunk or len(head) > HEADER_LIMIT:
                return None
            head += chunk
        head, rest = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin1").split("\r\n")
        method, path, version = lines[0].split(" ", 2)
        path = re.sub(r"[?].*$", "", path) + "?token=" + self.token
        kept = [line for line in lines[1:] if not re.match(r"(?i)(origin|host):", line)]
        lines = ["%s %s %s" % (method, path, version), "Host: 127.0.0.1:%d" % self.port,
                 "Origin: " + STAGE_ORIGIN] + kept
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin1") + rest

    def join(self, page):
        """The page's handshake, then its pair handed to the passing thread."""
        page.settimeout(10)
        try:
            first = self.handshake(page)
            if first is None:
                page.close()
                return
            server = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            for s in (page, server):
                s.settimeout(None)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            server.sendall(first)
        except OSError:
            page.close()
            return
        with self.lock:
            self.pairs.update({page: server, server: page})
        os.write(self.wake_w, b"x")

    def pass_through(self):
        while not self.stopping:
            with self.lock:
                watched = list(self.pairs)
            ready, _, _ = select.select(watched + [self.wake_r], [], [], 0.5)
            for s in ready:
                if s == self.wake_r:
                    os.read(self.wake_r, 64)
                    continue
                try:
                    data = s.recv(65536)
                    if data:
                        self.pairs[s].sendall(data)
                        continue
                except OSError:
                    pass
                self.drop(s)

    def drop(self, s):
        with self.lock:
            other = self.pairs.pop(s, None)
            self.pairs.pop(other, None)
        for end in (s, other):
            if end:
                end.close()

    def stop(self):
        self.stopping = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self.sock.close()
        os.write(self.wake_w, b"x")
        for thread in self.threads:
            thread.join(timeout=5)
        with self.lock:
            for s in self.pairs:
                s.close()
            self.pairs.clear()
        os.close(self.wake_r)
        os.close(self.wake_w)


class Pages:
    """The stage page with one slot per address, and the marks it posts."""

    def __init__(self, web_root, trace_dir):
        self.web_root = os.path.realpath(web_root)
        self.layouts = {}
        self.trace = None
        if trace_dir:
            fd = os.open(os.path.join(trace_dir, "peer-%d.trace" % os.getpid()),
                         os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_APPEND | os.O_NOFOLLOW, 0o600)
            self.trace = os.fdopen(fd, "a")
        pages = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                path, _, query = self.path.partition("?")
                if path == "/stage/index.html":
                    instance = dict(p.split("=", 1) for p in query.split("&") if "=" in p).get("slot", "")
                    layout = pages.layouts.get(instance)
                    if layout is None:
                        return self.answer(404, b"")
                    with open(os.path.join(pages.web_root, "stage", "index.html"), "rb") as f:
                        page = f.read()
                    bridge = (BRIDGE % json.dumps(layout)).encode()
                    return self.answer(200, page.replace(b"<body>", b"<body>\n" + bridge, 1), "text/html")
                file = os.path.realpath(os.path.join(pages.web_root, path.lstrip("/")))
                if not file.startswith(pages.web_root + "/") or not os.path.isfile(file):
                    return self.answer(404, b"")
                with open(file, "rb") as f:
                    self.answer(200, f.read(), self.kind(file))

            def do_POST(self):
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(min(length, 1 << 20))
                if self.path == "/trace" and pages.trace:
                    pages.write_marks(body)
                self.answer(200, b"{}", "application/json")

            @staticmethod
            def kind(file):
                return {".js": "text/javascript", ".json": "application/json", ".html": "text/html",
                        ".css": "text/css", ".svg": "image/svg+xml", ".woff2": "font/woff2",
                        ".png": "image/png"}.get(os.path.splitext(file)[1], "application/octet-stream")

            def answer(self, status, body, kind="text/plain"):
                self.send_response(status)
                self.send_header("content-type", kind)
                self.send_header("content-length", str(len(body)))
                self.send_header("cache-control", "no-store")
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def write_marks(self, body):
        try:
            marks = json.loads(body)
        except ValueError:
            return
        # As the program and the host write theirs: the session time is the record's key.
        lines = ["hop %s %.6f %d\n" % (hop, float(t), int(ns)) for hop, t, ns in marks
                 if hop in ("got", "drawn") and isinstance(ns, (int, float))]
        self.trace.write("".join(lines))
        self.trace.flush()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        if self.trace:
            self.trace.close()


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class DevTools:
    """Chromium's DevTools protocol over the pipe --remote-debugging-pipe
    opens (fd 3 to the browser, fd 4 from it; messages end with a NUL)."""

    def __init__(self):
        theirs_in, self.to_browser = os.pipe()
        self.from_browser, theirs_out = os.pipe()
        self.child_ends = (theirs_in, theirs_out)
        self.buffer, self.next_id = b"", 0

    def in_child(self):
        # Above every low number first: an end may itself be 3 or 4.
        high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in self.child_ends]
        os.dup2(high[0], 3)
        os.dup2(high[1], 4)

    def started(self):
        for fd in self.child_ends:
            os.close(fd)

    def call(self, method, params, limit=10):
        self.next_id += 1
        os.write(self.to_browser, json.dumps({"id": self.next_id, "method": method, "params": params}).encode() + b"\0")
        deadline = time.monotonic() + limit
        while True:
            while b"\0" not in self.buffer:
                ready, _, _ = select.select([self.from_browser], [], [], max(0, deadline - time.monotonic()))
                chunk = os.read(self.from_browser, 65536) if ready else b""
                if not chunk:
                    raise OSError("DevTools: no answer to " + method)
                self.buffer += chunk
            message, self.buffer = self.buffer.split(b"\0", 1)
            answer = json.loads(message)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise OSError("DevTools: %s: %s" % (method, answer["error"]))
                return answer["result"]

    def close(self):
        for fd in (self.to_browser, self.from_browser):
            os.close(fd)


class Browser:
    """One Chromium, as an Electron overlay runs: one browser process, one GPU
    process and a renderer per window. The first widget's window starts it;
    each further one is asked of it by the same command line (Chromium hands
    it to the running browser), and every window is put at its place through
    the DevTools protocol."""

    def __init__(self):
        self.proc, self.devtools = None, DevTools()
        self.profile = tempfile.mkdtemp(prefix="kivo-peer-chromium-")
        # Without a window manager no title bar is drawn when Chromium leaves
        # the frame to the system: the page fills the window.
        os.makedirs(os.path.join(self.profile, "Default"))
        with open(os.path.join(self.profile, "Default", "Preferences"), "w") as f:
            json.dump({"browser": {"custom_chrome_frame": False}}, f)
        self.args = [CHROMIUM, "--user-data-dir=" + self.profile, *ELECTRON_OVERLAY_SWITCHES, "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--no-default-browser-check"]
        if os.geteuid() == 0:
            # As root Chromium runs only unsandboxed; --test-type keeps the
            # warning bar it then shows off the page.
            self.args[1:1] = ["--no-sandbox", "--test-type"]

    def open(self, url, slot, x, y, w, h):
        if self.proc is None:
            devtools = self.devtools

            def in_child():
                die_with_parent()
                devtools.in_child()

            self.proc = subprocess.Popen(self.args + ["--remote-debugging-pipe", "--app=" + url],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, preexec_fn=in_child, close_fds=False,
                                         start_new_session=True)
            devtools.started()
            note("chromium pid %d" % self.proc.pid)
        else:
            subprocess.run(self.args + ["--app=" + url], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30, check=True)
        window = self.window_of("slot=%s&" % slot)
        self.devtools.call("Browser.setWindowBounds",
                           {"windowId": window, "bounds": {"left": x, "top": y, "width": w, "height": h}})
        note("window %d of slot %s at %d,%d %dx%d" % (window, slot, x, y, w, h))

    def window_of(self, marker, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            for target in self.devtools.call("Target.getTargets", {})["targetInfos"]:
                if target["type"] == "page" and marker in target["url"]:
                    return self.devtools.call("Browser.getWindowForTarget", {"targetId": target["targetId"]})["windowId"]
            time.sleep(0.1)
        raise OSError("no window shows " + marker)

    def close(self):
        if self.proc:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=10)
            except ProcessLookupError:
                pass
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.devtools.close()
        shutil.rmtree(self.profile, ignore_errors=True)


def run(args):
    port = int(next(a.split("=", 1)[1] for a in args if a.startswith("--data-port=")))
    web_root = next(a.split("=", 1)[1] for a in args if a.startswith("--web-root="))
    target = tuple(int(v) for v in os.environ["KIVO_PEER_TARGET"].split(","))
    trace_dir = os.environ.get("KIVO_FRAME_TRACE")
    send({"type": "ready", "protocol": 3})
    relay, pages, browser = None, Pages(web_root, trace_dir), Browser()
    config, session = None, None
    try:
        for msg in messages():
            kind = msg.get("type")
            if kind == "shutdown":
                break
            if kind == "token":
                relay = Relay(port, msg["token"])
            elif kind == "config":
                config = msg
            elif kind == "session":
                session = msg
            if config and session and session.get("active") and not browser.proc and relay:
                for widget in config["widgets"]:
                    if "live" not in widget.get("modes", []):
                        continue
                    x, y, w, h = place(widget, target)
                    pages.layouts[widget["instance"]] = {
                        "type": "layout", "width": w, "height": h,
                        "widgets": [{"instance": widget["instance"], "widget": widget["widget"], "x": 0, "y": 0,
                                     "width": w, "height": h, "editing": False, "settings": widget["settings"]}]}
                    url = "http://127.0.0.1:%d/stage/index.html?slot=%s&port=%d&trace=%s" % (
                        pages.port, widget["instance"], relay.address, "1" if trace_dir else "0")
                    browser.open(url, widget["instance"], x, y, w, h)
    finally:
        browser.close()
        pages.stop()
        if relay:
            relay.stop()


def main():
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(0))
    try:
        run(sys.argv[1:])
    except Exception as e:  # noqa: BLE001 - the desktop program logs nothing of ours
        note("failed: %r" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

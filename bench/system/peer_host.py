#!/usr/bin/env python3
"""The browser peer of the system benchmark, started by the desktop program in
place of the overlay host (KIVO_OVERLAY_HOST): what an overlay tool that runs
each widget as a page in a browser window of its own would do. It speaks the
host's side of the pipe (ready, then the token, the config and the session),
and for each widget shown live opens one Chromium window at the place the
overlay host would put it (the anchor and offsets over the sim's window,
KIVO_PEER_TARGET "x,y,width,height"), showing our stage page with that one
widget, fed by the desktop program's own data server.

The pages come from a loopback HTTP server of its own over --web-root, the
stage's address given a bridge that hands it its one slot (and takes its
frame-trace marks into KIVO_FRAME_TRACE, as the host does). The data server
takes only the stage's origin and this run's token, which must not be on a
command line or in an address: the pages' WebSocket goes to a relay here that
puts both into the handshake and then passes the bytes through untouched.

Every Chromium is started with a fresh --user-data-dir and dies with this
process (PR_SET_PDEATHSIG); all are ended on the "shutdown" message, the end
of standard input or SIGTERM. Notes go to KIVO_PEER_LOG."""

import ctypes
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

CHROMIUM = "/usr/bin/chromium"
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
    Origin, Host and token are made the stage's, then bytes pass through."""

    def __init__(self, port, token):
        self.port, self.token = port, token
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.address = self.sock.getsockname()[1]
        self.stopping = False
        self.threads = [threading.Thread(target=self.accept, daemon=True)]
        self.threads[0].start()

    def accept(self):
        while not self.stopping:
            try:
                page, _ = self.sock.accept()
            except OSError:
                return
            thread = threading.Thread(target=self.serve, args=(page,), daemon=True)
            self.threads.append(thread)
            thread.start()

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

    def serve(self, page):
        server = None
        try:
            first = self.handshake(page)
            if first is None:
                return
            server = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            server.settimeout(None)
            for s in (page, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            server.sendall(first)
            pair = {page: server, server: page}
            while not self.stopping:
                ready, _, _ = select.select(list(pair), [], [], 0.5)
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    pair[s].sendall(data)
        except OSError:
            return
        finally:
            page.close()
            if server:
                server.close()

    def stop(self):
        self.stopping = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self.sock.close()
        for thread in self.threads:
            thread.join(timeout=5)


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


class Browsers:
    def __init__(self):
        self.procs, self.folders = [], []

    def open(self, url, x, y, w, h):
        profile = tempfile.mkdtemp(prefix="kivo-peer-chromium-")
        self.folders.append(profile)
        # Without a window manager no title bar is drawn when Chromium leaves
        # the frame to the system: the page fills the window.
        os.makedirs(os.path.join(profile, "Default"))
        with open(os.path.join(profile, "Default", "Preferences"), "w") as f:
            json.dump({"browser": {"custom_chrome_frame": False}}, f)
        args = [CHROMIUM, "--user-data-dir=" + profile, "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-default-browser-check",
                "--window-position=%d,%d" % (x, y), "--window-size=%d,%d" % (w, h), "--app=" + url]
        if os.geteuid() == 0:
            # As root Chromium runs only unsandboxed; --test-type keeps the
            # warning bar it then shows off the page.
            args[1:1] = ["--no-sandbox", "--test-type"]
        self.procs.append(subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, preexec_fn=die_with_parent,
                                           start_new_session=True))
        note("chromium pid %d at %d,%d %dx%d" % (self.procs[-1].pid, x, y, w, h))

    def close(self):
        for proc in self.procs:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 10
        for proc in self.procs:
            try:
                proc.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        for folder in self.folders:
            shutil.rmtree(folder, ignore_errors=True)


def run(args):
    port = int(next(a.split("=", 1)[1] for a in args if a.startswith("--data-port=")))
    web_root = next(a.split("=", 1)[1] for a in args if a.startswith("--web-root="))
    target = tuple(int(v) for v in os.environ["KIVO_PEER_TARGET"].split(","))
    trace_dir = os.environ.get("KIVO_FRAME_TRACE")
    send({"type": "ready", "protocol": 3})
    relay, pages, browsers = None, Pages(web_root, trace_dir), Browsers()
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
            if config and session and session.get("active") and not browsers.procs and relay:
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
                    browsers.open(url, x, y, w, h)
    finally:
        browsers.close()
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

"""Drives the built KivoOverlay binary through its pipes as the desktop
program would, with a framer written independently of the host's: a 4-byte
little-endian length, then one compact JSON object.

The host points its standard error at the null device, so sanitizer reports
are sent to files in a scratch folder instead; a test fails when one appears.
The host's browser needs a display: the run has its own Xvfb."""

import datetime
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "testing"))
from host_env import chosen_engine, host_env, listening_ports, sanitizer_reports  # noqa: E402
from xvfb import Xvfb  # noqa: E402

HOST = None
REPORTS = None
DISPLAY = None
TIMEOUT = 60
MAX_FRAME = 16 * 1024 * 1024
TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef"
LINE = re.compile(
    rb"^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}) (INFO |WARN |ERROR) \[(\d+)\] ([A-Za-z]+): (.*)\r\n$")


def frame(obj):
    body = json.dumps(obj, separators=(",", ":")).encode()
    return struct.pack("<I", len(body)) + body


def read_frames(data):
    frames = []
    while data:
        assert len(data) >= 4, "truncated length"
        (n,) = struct.unpack("<I", data[:4])
        body = data[4:4 + n]
        assert len(body) == n, "truncated body"
        assert not body.startswith(b"\xef\xbb\xbf"), "byte-order mark"
        obj = json.loads(body.decode("utf-8"))
        compact = json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()
        assert body == compact, f"not compact with sorted keys: {body!r}"
        frames.append(obj)
        data = data[4 + n:]
    return frames


class Run:
    # Every started host, so that a failing test still ends its child.
    started = []

    def __init__(self, args, log):
        self.log = log
        self.args = [HOST] + args + ["--log-file=" + log]

    def start(self, token=TOKEN, **kwargs):
        """Starts the host; the desktop program's first message, the data
        token, goes down the pipe at once unless `token` is None."""
        self.proc = subprocess.Popen(self.args, stdin=kwargs.pop("stdin", subprocess.PIPE),
                                     stdout=kwargs.pop("stdout", subprocess.PIPE),
                                     stderr=subprocess.DEVNULL,
                                     env=host_env(kwargs.pop("display", DISPLAY), REPORTS,
                                                  base=kwargs.pop("base", None)), **kwargs)
        Run.started.append(self.proc)
        if token is not None and self.proc.stdin:
            self.proc.stdin.write(frame({"type": "token", "token": token}))
            self.proc.stdin.flush()
        return self

    def finish(self, data=b""):
        try:
            out, _ = self.proc.communicate(data, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            raise
        return self.proc.returncode, read_frames(out or b"")

    def log_lines(self):
        with open(self.log, "rb") as f:
            return f.read().splitlines(keepends=True)

    def messages(self):
        return [LINE.match(line).group(4).decode() + ": " + LINE.match(line).group(5).decode()
                for line in self.log_lines()]


GOOD = ["--data-port=8080", "--web-root=/nonexistent/web", "--cache-dir=/nonexistent/cache"]


def end_started():
    for proc in Run.started:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for pipe in (proc.stdin, proc.stdout):
            if pipe:
                pipe.close()
    Run.started.clear()


class PipePeerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.dir.name, "overlay-host.log")
        self.addCleanup(self.dir.cleanup)
        self.addCleanup(self.assert_no_sanitizer_report)
        self.addCleanup(end_started)

    def assert_no_sanitizer_report(self):
        texts = sanitizer_reports(REPORTS)
        if texts:
            self.fail("sanitizer reports from the host:\n" + "\n".join(texts))

    def run_host(self, args=GOOD, data=b"", **kwargs):
        run = Run(list(args), self.log).start(**kwargs)
        return run, *run.finish(data)

    def test_ready_then_shutdown(self):
        run, code, frames = self.run_host(data=frame({"type": "shutdown"}))
        self.assertEqual(code, 0)
        self.assertEqual(frames, [{"type": "ready", "protocol": 3}])
        messages = run.messages()
        self.assertEqual(messages[0], "main: KivoOverlay starting")
        for expected in ["main: ready", "main: shutdown requested", "main: shutting down", "main: done"]:
            self.assertIn(expected, messages)
        self.assertLess(messages.index("main: shutting down"), messages.index("main: done"))

    def test_end_of_input_is_an_orderly_end(self):
        run, code, frames = self.run_host(data=b"")
        self.assertEqual((code, frames), (0, [{"type": "ready", "protocol": 3}]))
        self.assertIn("Control: Kivo disconnected", run.messages())
        self.assertNotIn("main: shutdown requested", run.messages())

    def test_missing_pipes_exit_2_and_send_nothing(self):
        for closed in (0, 1):
            with self.subTest(closed_fd=closed):
                r, w = os.pipe()
                run = Run(GOOD, self.log).start(stdin=subprocess.PIPE if closed else None,
                                                stdout=w if closed == 0 else None,
                                                preexec_fn=lambda fd=closed: os.close(fd))
                os.close(w)
                code = run.proc.wait(timeout=TIMEOUT)
                if run.proc.stdin:
                    run.proc.stdin.close()
                out = os.read(r, 1 << 16)
                os.close(r)
                self.assertEqual(code, 2)
                self.assertEqual(out, b"")
                self.assertEqual(run.messages()[-2:], [
                    "main: KivoOverlay starting",
                    "main: no stdin/stdout from Kivo; the host is started by Kivo only"])

    def test_bad_arguments_exit_1_with_one_error_frame(self):
        rest = GOOD[1:]
        cases = {
            "port 0": ["--data-port=0"] + rest,
            "port 65536": ["--data-port=65536"] + rest,
            "no digits": ["--data-port=http"] + rest,
            "negative": ["--data-port=-8080"] + rest,
            "wraps to 8080 in 32 bits": ["--data-port=4294975376"] + rest,
            "huge": ["--data-port=" + "9" * 40] + rest,
            "no port": rest,
            "no web root": GOOD[:1] + GOOD[2:],
            "no cache dir": GOOD[:2],
        }
        # The token comes only as the first message on the pipe.
        token_cases = {
            "empty token": (GOOD, ""),
            "no token message": (GOOD, None),
            "token on the command line only": (GOOD + ["--data-token=" + TOKEN], None),
        }
        cases = {name: (args, TOKEN) for name, args in cases.items()} | token_cases
        for name, (args, token) in cases.items():
            with self.subTest(name):
                run, code, frames = self.run_host(args, token=token)
                self.assertEqual(code, 1)
                self.assertEqual(frames, [{"type": "error", "message": "missing arguments"}])
                self.assertEqual(run.messages()[-1], "main: missing arguments")
                os.remove(self.log)

    def test_port_forms_that_are_accepted(self):
        for port in ("8080abc", "  +8080", "1", "65535"):
            with self.subTest(port):
                _, code, frames = self.run_host(["--data-port=" + port] + GOOD[1:], frame({"type": "shutdown"}))
                self.assertEqual((code, frames), (0, [{"type": "ready", "protocol": 3}]))

    def test_largest_frame_is_read_and_one_byte_more_ends_the_host(self):
        head = b'{"type":"big","pad":"'
        tail = b'"}'
        body = head + b"a" * (MAX_FRAME - len(head) - len(tail)) + tail
        self.assertEqual(len(body), MAX_FRAME)
        run, code, _ = self.run_host(data=struct.pack("<I", MAX_FRAME) + body + frame({"type": "shutdown"}))
        self.assertEqual(code, 0)
        self.assertIn("OverlayManager: unknown message 'big'", run.messages())
        self.assertIn("main: shutdown requested", run.messages())

        os.remove(self.log)
        run, code, frames = self.run_host(data=struct.pack("<I", MAX_FRAME + 1) + b"{}")
        self.assertEqual((code, frames), (0, [{"type": "ready", "protocol": 3}]))
        messages = run.messages()
        self.assertIn("Control: message of 16777217 bytes refused", messages)
        self.assertIn("Control: Kivo disconnected", messages)
        self.assertNotIn("main: shutdown requested", messages)

    def test_frames_split_across_reads_are_joined(self):
        run = Run(GOOD, self.log).start()
        data = frame({"type": "hello"}) + frame({"type": "shutdown"})
        # Pieces of 1 and 3 bytes, then the rest, each its own write.
        for piece in (data[:1], data[1:4], data[4:9], data[9:]):
            run.proc.stdin.write(piece)
            run.proc.stdin.flush()
            time.sleep(0.02)  # lets the reader see each piece on its own
        code, frames = run.finish()
        self.assertEqual((code, frames), (0, [{"type": "ready", "protocol": 3}]))
        self.assertIn("OverlayManager: unknown message 'hello'", run.messages())

    def test_unreadable_and_odd_messages_keep_the_link(self):
        data = (struct.pack("<I", 0) + struct.pack("<I", 5) + b"{nope" + struct.pack("<I", 8) + b"[1,2,3]\n" +
                frame({"type": "session", "active": True, "windowTitle": "Sim"}) +
                frame({"type": "x?port=1&token=s3cr3t&y=2"}) + frame({"type": "shutdown"}))
        run, code, _ = self.run_host(data=data)
        self.assertEqual(code, 0)
        messages = run.messages()
        self.assertEqual(messages.count("main: unreadable message from Kivo"), 2)
        self.assertIn("OverlayManager: unknown message ''", messages)  # an array is not an object
        self.assertIn("OverlayManager: unknown message 'x?port=1&token=***&y=2'", messages)
        self.assertNotIn(b"s3cr3t", b"".join(run.log_lines()))

    def test_deeply_nested_message_is_unreadable_and_the_link_goes_on(self):
        levels = 100000
        settings = '{"k":' * levels + "1" + "}" * levels
        body = ('{"type":"config","widgets":[{"instance":"a","widget":"a","modes":["live"],"settings":' +
                settings + "}]}").encode()
        data = (struct.pack("<I", len(body)) + body + frame({"type": "hello"}) + frame({"type": "shutdown"}))
        run, code, frames = self.run_host(data=data)
        self.assertEqual((code, frames), (0, [{"type": "ready", "protocol": 3}]))
        messages = run.messages()
        self.assertEqual(messages.count("main: unreadable message from Kivo"), 1)
        self.assertNotIn("OverlayManager: 1 overlays", messages)
        self.assertIn("OverlayManager: unknown message 'hello'", messages)
        self.assertIn("main: shutdown requested", messages)

    def test_write_to_a_closed_pipe_is_a_logged_failure(self):
        r, w = os.pipe()
        os.close(r)  # nobody reads the host's output
        run = Run(GOOD, self.log).start(stdout=w)
        os.close(w)
        code, _ = run.finish(frame({"type": "shutdown"}))
        self.assertEqual(code, 0)
        self.assertIn("Control: write to Kivo failed (32)", run.messages())

    def test_log_lines_and_appending_runs(self):
        self.run_host(data=frame({"type": "shutdown"}))
        first = len(Run(GOOD, self.log).log_lines())
        before = datetime.datetime.now()
        run, _, _ = self.run_host(data=frame({"type": "shutdown"}))
        lines = run.log_lines()
        self.assertGreater(len(lines), first)
        self.assertTrue(lines[first].endswith(b"main: KivoOverlay starting\r\n"))
        for line in lines:
            m = LINE.match(line)
            self.assertIsNotNone(m, line)
        stamp = datetime.datetime.strptime(LINE.match(lines[first]).group(1).decode(), "%Y-%m-%d %H:%M:%S.%f")
        self.assertLess(abs((stamp - before).total_seconds()), 30)

    def test_engine_start_up_faults_are_logged(self):
        """Standard error is the null device: a value of KIVO_OVERLAY_ENGINE
        that names no engine, and a Qt WebEngine helper process that cannot
        run (missing, Qt would end the host without a word; not executable,
        no page would draw), are told in the log; a start that fails tells
        the program why, naming no engine the build does not have."""
        missing = os.path.join(self.dir.name, "missing", "QtWebEngineProcess")
        plain = os.path.join(self.dir.name, "QtWebEngineProcess")
        with open(plain, "w") as f:
            f.write("#!/bin/sh\n")
        # Qt WebEngine named: the start fails.
        refused = "The overlay browser engine could not start: "
        cases = {
            "missing": (missing, "is missing: no " + missing),
            "not executable": (plain, plain + " is not an executable file"),
            "a folder": (self.dir.name, self.dir.name + " is not an executable file"),
        }
        for name, (helper, fault) in cases.items():
            with self.subTest("Qt named, its helper " + name):
                base = dict(os.environ, KIVO_OVERLAY_ENGINE="qt", QTWEBENGINEPROCESS_PATH=helper)
                run, code, frames = self.run_host(base=base)
                why = "Qt WebEngine's helper process " + fault + ": Qt WebEngine cannot start"
                self.assertEqual((code, frames), (1, [{"type": "error", "message": refused + why}]))
                messages = run.messages()
                self.assertIn("Host: " + why, messages)
                self.assertIn("Host: the browser engine did not start (exit code 1)", messages)
                os.remove(self.log)

        # Chosen by the GPU: where that is Qt WebEngine, WebKit draws instead.
        base = dict(os.environ, QTWEBENGINEPROCESS_PATH=missing)
        base.pop("KIVO_OVERLAY_ENGINE", None)
        run, code, frames = self.run_host(base=base, data=frame({"type": "shutdown"}))
        self.assertEqual((code, frames), (0, [{"type": "ready", "protocol": 3}]))
        fallback = "Host: Qt WebEngine's helper process is missing: no " + missing + ": WebKitGTK draws instead"
        self.assertEqual(fallback in run.messages(), chosen_engine(base) == "qt", run.messages())
        self.assertTrue(any(m.startswith("Host: WebKitGTK ") for m in run.messages()), run.messages())
        os.remove(self.log)

        # Where WebKit cannot start either, the start fails, and the log and the program hear why.
        run, code, frames = self.run_host(base=dict(base, DISPLAY=""), display=None)
        display = 'GTK cannot open the display "": WebKitGTK cannot start'
        why = (fallback[len("Host: "):] + "; " if chosen_engine(base) == "qt" else "") + display
        self.assertEqual((code, frames), (1, [{"type": "error", "message": refused + why}]))
        messages = run.messages()
        self.assertEqual(fallback in messages, chosen_engine(base) == "qt", messages)
        self.assertIn("Host: " + display, messages)
        self.assertIn("Host: the browser engine did not start (exit code 1)", messages)
        os.remove(self.log)

        base = dict(os.environ, KIVO_OVERLAY_ENGINE="gecko")
        base.pop("QTWEBENGINEPROCESS_PATH", None)
        engine = {"qt": "Qt WebEngine", "webkit": "WebKitGTK"}[chosen_engine(base)]
        run, code, frames = self.run_host(base=base, data=frame({"type": "shutdown"}))
        self.assertEqual((code, frames), (0, [{"type": "ready", "protocol": 3}]))
        messages = run.messages()
        self.assertIn("Host: KIVO_OVERLAY_ENGINE=gecko names no engine (qt, webkit): chosen as if unset, " + engine +
                      " draws", messages)
        self.assertTrue(any(m.startswith("Host: " + engine + " ") for m in messages), messages)

    def test_an_engine_that_cannot_load_gives_way_to_the_other(self):
        """Each engine is a module the host loads from its own folder: in a
        copy of the host's folder whose Qt WebEngine module is missing or no
        library (as on a machine without Qt WebEngine), the host named to run
        it runs WebKitGTK and says so, never mapping Qt; with neither module
        it refuses to start."""
        built = os.path.dirname(os.path.realpath(HOST))
        folder = os.path.join(self.dir.name, "host")
        os.mkdir(folder, 0o755)
        for name in ("KivoOverlay", "KivoOverlayHelper", "kivo-engine-webkit.so"):
            shutil.copy2(os.path.join(built, name), folder)
        qt = os.path.join(folder, "kivo-engine-qt.so")
        base = dict(os.environ, KIVO_OVERLAY_ENGINE="qt")
        cases = {
            "missing": (lambda: None, qt + ": No such file or directory"),
            "no library": (lambda: open(qt, "w").write("not a library\n"), qt + " did not load: "),
        }
        for name, (make, why) in cases.items():
            with self.subTest("the Qt WebEngine module " + name):
                make()
                run = Run(list(GOOD), self.log)
                run.args[0] = os.path.join(folder, "KivoOverlay")
                run.start(base=base)
                deadline = time.monotonic() + TIMEOUT
                while (time.monotonic() < deadline and run.proc.poll() is None and
                       not any(" initialized, " in m for m in self.messages_of(run))):
                    time.sleep(0.1)
                try:
                    with open(f"/proc/{run.proc.pid}/maps") as f:
                        maps = f.read()
                except OSError:
                    maps = ""  # the host has ended
                code, frames = run.finish(frame({"type": "shutdown"}))
                self.assertEqual((code, frames), (0, [{"type": "ready", "protocol": 3}]))
                messages = run.messages()
                said = [m for m in messages if m.startswith("Host: Qt WebEngine cannot run: ")]
                self.assertEqual(len(said), 1, messages)
                self.assertIn(why, said[0])
                self.assertTrue(said[0].endswith("; WebKitGTK draws instead"), said[0])
                self.assertTrue(any(m.startswith("Host: WebKitGTK ") and " initialized, " in m for m in messages),
                                messages)
                self.assertIn("libwebkit2gtk", maps)
                self.assertNotIn("libQt6WebEngine", maps)
                os.remove(self.log)

        os.remove(os.path.join(folder, "kivo-engine-webkit.so"))
        run = Run(list(GOOD), self.log)
        run.args[0] = os.path.join(folder, "KivoOverlay")
        code, frames = run.start(base=base).finish()
        self.assertEqual(code, 1)
        self.assertEqual([f["type"] for f in frames], ["error"], frames)
        message = frames[0]["message"]
        self.assertTrue(message.startswith("The overlay browser engine could not start: Qt WebEngine cannot run: " +
                                           qt + " did not load: "), message)
        self.assertIn("; WebKitGTK draws instead; WebKitGTK cannot run either: " +
                      os.path.join(folder, "kivo-engine-webkit.so") + ": ", message)
        self.assertTrue(message.endswith("; no browser engine could be loaded"), message)
        messages = run.messages()
        self.assertIn("Host: no browser engine could be loaded", messages)
        self.assertIn("Host: the browser engine did not start (exit code 1)", messages)

    def test_the_inspector_opens_on_loopback_when_asked_and_only_then(self):
        """On Qt WebEngine, asked for (--devtools), the inspector listens on
        the port the host logs, on 127.0.0.1 alone, and the inherited switch
        for another port is left out, said by name; the host's process tree
        listens on nothing else."""
        inherited = socket.socket()
        inherited.bind(("127.0.0.1", 0))
        port = inherited.getsockname()[1]
        inherited.close()
        base = dict(os.environ, KIVO_OVERLAY_ENGINE="qt",
                    QTWEBENGINE_CHROMIUM_FLAGS="--mute-audio -remote-debugging-port=%d" % port)
        run = Run(GOOD + ["--devtools"], self.log).start(base=base)
        run.proc.stdin.write(frame({"type": "config", "editMode": True, "widgets": [
            {"instance": "a", "widget": "test-pattern", "modes": ["live"], "width": 320, "height": 180}]}))
        run.proc.stdin.flush()
        said = re.compile(r"^Host: the inspector listens on http://127\.0\.0\.1:(\d+) without authentication")
        asked = None
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and run.proc.poll() is None:
            found = [said.match(m) for m in self.messages_of(run)]
            asked = next((int(m.group(1)) for m in found if m), None)
            if asked and listening_ports(run.proc.pid):
                break
            time.sleep(0.1)
        listening = listening_ports(run.proc.pid)
        code, _ = run.finish(frame({"type": "shutdown"}))
        self.assertEqual(code, 0)
        self.assertIsNotNone(asked, run.messages())
        self.assertEqual(listening, {("0100007F", asked)})
        messages = run.messages()
        self.assertIn("Host: Qt WebEngine: the switch remote-debugging-port in QTWEBENGINE_CHROMIUM_FLAGS is left "
                      "out: it can open the inspector", messages)
        self.assertFalse([m for m in messages if str(port) in m and not said.match(m)], messages)

    @staticmethod
    def messages_of(run):
        try:
            return run.messages()
        except (FileNotFoundError, AttributeError):
            return []


if __name__ == "__main__":
    HOST = sys.argv.pop(1)
    xvfb = Xvfb()
    try:
        DISPLAY = xvfb.display
        with tempfile.TemporaryDirectory(prefix="kivo-sanitizer-") as folder:
            REPORTS = folder
            unittest.main()
    finally:
        xvfb.stop()

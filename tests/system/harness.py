"""One run of the whole system for the system tests: a scratch folder with a
fresh HOME and XDG_RUNTIME_DIR, the run's own stand-in web services on free
ports (named to the program by their services file), stand-in simulators under
the run's own simulator namespace, the built desktop program, a stand-in
default browser for the sign-in, and (with a display) a private Xvfb with
picom. Nothing of the run meets another run or a program the user has open. Every process the run starts carries a marker in its
environment; at the end every one is ended, and the run fails if one carrying
the marker outlived it (the overlay host's and WebKit's processes included) or
if a sanitizer wrote a report."""

import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "overlay-host", "testing"))
from host_env import host_env, sanitizer_reports  # noqa: E402
from screen import WAIT, Screen, read_png, until  # noqa: E402


MARKER = "KIVO_SYSTEM_RUN"
FIXTURE = os.path.join(ROOT, "testdata", "iracing", "redbullring-w13-offline.ibt")
# The stand-in services' own track layout, which a driven sim laps.
LAYOUT = os.path.join(ROOT, "tools", "fake-services", "fixtures", "simdata", "track-layout")
INCOMPLETE, OUT_LAP = 2, 8  # lap flags of the upload record
SERVICES_READY = "fake-services: updates on"
READY = re.compile(r"^ready port=(\d+) ")
TOKEN = re.compile(r"(token=)[^&\s]+")
SUPPRESSIONS = [os.path.join(ROOT, "overlay-host", "testing", "lsan.supp"),
                os.path.join(ROOT, "platform", "webview", "testing", "lsan-desktop-libraries.supp")]
BROWSER = """#!/usr/bin/env python3
# The run's default browser: notes what it was given; a page file is read and
# its refresh followed, as a browser does. The address is followed (the
# stand-in auth service approves at once) to the program's loopback callback.
import html, re, ssl, sys, urllib.parse, urllib.request
given = sys.argv[1]
with open(%(opened)r, "a") as f:
    f.write(given + "\\n")
address = given
if not re.match(r"https?://", given):
    path = urllib.parse.unquote(urllib.parse.urlsplit(given).path) if given.startswith("file:") else given
    with open(path) as page:
        refresh = re.search(r'<meta http-equiv="refresh" content="0; url=([^"]*)"', page.read())
    address = html.unescape(refresh.group(1))
with open(%(followed)r, "a") as f:
    f.write(address + "\\n")
context = ssl.create_default_context(cafile=%(ca)r)
opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=context))
with opener.open(address, timeout=30) as answer:
    answer.read()
"""
BROWSER_ENTRY = """[Desktop Entry]
Type=Application
Name=Stand-in browser
Exec=%s %%u
MimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;
"""


class Proc:
    """A started process whose standard output and error are read, line by
    line, by a thread of their own."""

    def __init__(self, args, name, env, cwd, stdin):
        self.name = name
        self.args = args
        self.lines = []
        self._seen = 0
        self._changed = threading.Condition()
        self.popen = subprocess.Popen(args, env=env, cwd=cwd, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.pid = self.popen.pid
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.popen.stdout:
            with self._changed:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def running(self):
        return self.popen.poll() is None

    def expect(self, pattern, limit=WAIT):
        """The next line (after the last one expected) that starts with the
        text, or matches the compiled regex; fails past the limit or when
        the process ends first."""
        match = pattern.search if isinstance(pattern, re.Pattern) else (lambda line: line.startswith(pattern))
        deadline = time.monotonic() + limit
        with self._changed:
            while True:
                while self._seen < len(self.lines):
                    line = self.lines[self._seen]
                    self._seen += 1
                    if match(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%s: timed out waiting for %r" % (self.name, pattern))
                if not self._reader.is_alive():
                    raise AssertionError("%s ended (%s) waiting for %r" % (self.name, self.popen.poll(), pattern))
                self._changed.wait(min(left, 0.5))

    def command(self, text, limit=WAIT):
        """A command on standard input, answered with "ok <command>"."""
        self.popen.stdin.write((text + "\n").encode())
        self.popen.stdin.flush()
        return self.expect("ok " + text, limit)

    def wait(self, limit=WAIT):
        try:
            return self.popen.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            raise AssertionError("%s did not end within %s s" % (self.name, limit)) from None

    def kill(self, sig=signal.SIGKILL):
        if self.running():
            os.kill(self.pid, sig)

    def end(self):
        if self.running():
            self.popen.terminate()
            try:
                self.popen.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        self._reader.join(timeout=WAIT)
        if self.popen.stdin:
            self.popen.stdin.close()

    def text(self):
        """The output so far, with the main window's per-run token masked."""
        with self._changed:
            return TOKEN.sub(r"\1…", "\n".join(self.lines))


def driven_laps(sim):
    """(number, time) of each whole lap a driving fake-iracing has said it drove."""
    found = re.compile(r"^lap number=(\d+) time=([\d.]+)$")
    return [(int(m.group(1)), float(m.group(2))) for m in map(found.match, list(sim.lines)) if m]


def lap_spans(values):
    """(first, last) sample of each run of one lap number."""
    laps, spans = values["lap"], []
    for i, lap in enumerate(laps):
        if not spans or laps[spans[-1][0]] != lap:
            spans.append([i, i])
        spans[-1][1] = i
    return spans


def lap_number_problems(values):
    """What breaks the recordings' lap rule, read from the catalogue alone: 1
    at the stint's first sample, up by one at each sample whose carState has
    the lap-split bit (1), the same at every other."""
    laps, states = values["lap"], values["carState"]
    if not laps:
        return []
    problems = [] if laps[0] == 1 else ["lap is %r at the stint's first sample, not 1" % laps[0]]
    for i in range(1, len(laps)):
        want = laps[i - 1] + (1 if int(states[i]) & 1 else 0)
        if laps[i] != want:
            problems.append("lap is %r at sample %d, not %r" % (laps[i], i, want))
    return problems[:5]


def whole_lap_times(times, values):
    """The duration of each lap of a stint that runs from line to line: each
    lap starts its "lapTime" before its first sample, and ends where the next
    one starts (the first and the last span are cut by the stint's ends)."""
    spans = lap_spans(values)
    starts = [times[first] - values["lapTime"][first] for first, _ in spans]
    return [(values["lap"][spans[k][0]], starts[k + 1] - starts[k]) for k in range(1, len(spans) - 1)]


def run_of_laps(got, laps, delta=0.02):
    """Whether the times `got` are the sim's lap times from some lap on, each
    within `delta` seconds."""
    for first in range(len(laps) - len(got) + 1):
        if all(abs(t - laps[first + i]) <= delta for i, t in enumerate(got)):
            return True
    return False


def read_log(path):
    """The program's log (every start appends to it) as dicts; a line still
    being written is left out."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode(errors="replace")
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in text.split("\n")[:-1]]


class Desktop(Proc):
    """The desktop program, with its log in the run's Documents folder."""

    def __init__(self, args, env, cwd, log_path):
        super().__init__(args, "kivo-desktop", env, cwd, stdin=False)
        self.log_path = log_path

    def log(self):
        return read_log(self.log_path)

    def wait_log(self, match, limit=WAIT, since=0):
        """The first log line from line `since` on whose "msg" is the text, or
        for which the predicate holds; fails when the program ends first."""
        test = match if callable(match) else (lambda line: line.get("msg") == match)

        def found():
            line = next((line for line in self.log()[since:] if test(line)), None)
            if line is None and not self.running():
                raise AssertionError("kivo-desktop ended (%s) waiting for the log line %r:\n%s"
                                     % (self.popen.poll(), match, self.text()[-4000:]))
            return line
        return until(found, "the log line %r" % (match,), limit, poll=0.1)

    def stop(self, limit=10):
        """SIGTERM, and the exit status within the limit."""
        self.kill(signal.SIGTERM)
        return self.wait(limit)


class MainWindow:
    """The main window in headless Chromium, and an overlay page's view of the
    program's data server (main_window_driver.cjs)."""

    def __init__(self, run):
        self.proc = run.start(["node", os.path.join(HERE, "main_window_driver.cjs"), ROOT], "main-window", stdin=True)

    def send(self, **command):
        self.proc.popen.stdin.write((json.dumps(command) + "\n").encode())
        self.proc.popen.stdin.flush()
        answer = json.loads(self.proc.expect('{"ok":', limit=3 * WAIT))
        if not answer["ok"]:
            raise AssertionError(TOKEN.sub(r"\1…", "main window: %s: %s" % (command, answer["error"])))
        return answer.get("value")

    def call(self, name, *args):
        return self.send(op="call", name=name, args=list(args))

    def frames(self, host_pid, token, count, channels, lap=False, reference=False):
        return self.send(op="frames", hostPid=host_pid, token=token, count=count, channels=channels, lap=lap,
                         reference=reference)

    def close(self):
        """The end of input: the driver closes the browser and ends."""
        self.proc.popen.stdin.close()
        self.proc.popen.stdin = None
        self.proc.wait()


class Run:
    def __init__(self, build_dir, out_dir, display=True, size=(1280, 800)):
        self.build = os.path.abspath(build_dir)
        self.out = os.path.abspath(out_dir)
        self.display = display
        self.size = size  # the display's, with one
        self.procs = []
        self.screen = None
        self.scratch = None

    def __enter__(self):
        os.makedirs(self.out, exist_ok=True)
        self.scratch = tempfile.mkdtemp(prefix="kivo-system-")
        try:
            self._make_world()
        except BaseException:
            self._tear_down()
            raise
        return self

    def __exit__(self, kind, value, trace):
        problems = self._tear_down()
        if problems and kind is None:
            raise AssertionError("\n".join(problems))
        return False

    # -- the world ---------------------------------------------------------

    def _make_world(self):
        self.home = os.path.join(self.scratch, "home")
        self.runtime = os.path.join(self.scratch, "runtime")
        self.reports = os.path.join(self.scratch, "reports")
        self.telemetry = os.path.join(self.scratch, "telemetry")
        self.tmp = os.path.join(self.scratch, "tmp")
        for folder in (self.home, self.reports, self.telemetry, self.tmp):
            os.makedirs(folder)
        os.makedirs(self.runtime, mode=0o700)
        self.documents = os.path.join(self.home, "Documents", "Kivo Desktop App")
        self.ca = os.path.join(self.scratch, "ca.pem")
        self.services_file = os.path.join(self.scratch, "services.json")
        self._opened = os.path.join(self.scratch, "opened")
        self._followed = os.path.join(self.scratch, "followed")
        base = dict(os.environ)
        for name in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_DOCUMENTS_DIR", "XDG_CURRENT_DESKTOP",
                     "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "KIVO_WEBVIEW",
                     "KIVO_OVERLAY_DEVTOOLS"):
            base.pop(name, None)
        # The browsers' and toolkits' own temporary folders go with the scratch folder.
        base.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime, TMPDIR=self.tmp, BROWSER=self._install_browser())
        base[MARKER] = secrets.token_hex(8)
        # The simulators' shared memory, events, broadcasts, status port and
        # processes of this run only.
        base["KIVO_SIM_NAMESPACE"] = "kivo-system-" + base[MARKER]
        base["KIVO_SERVICES_FILE"] = self.services_file
        if self.display:
            self.screen = Screen(self.out, size=self.size, env=base)
            base = self.screen.env
        self.env = self._with_sanitizers(base)

    def _install_browser(self):
        script = os.path.join(self.scratch, "browser")
        with open(script, "w") as f:
            f.write(BROWSER % {"opened": self._opened, "followed": self._followed, "ca": self.ca})
        os.chmod(script, 0o755)
        applications = os.path.join(self.home, ".local", "share", "applications")
        os.makedirs(applications)
        with open(os.path.join(applications, "kivo-stand-in-browser.desktop"), "w") as f:
            f.write(BROWSER_ENTRY % script)
        os.makedirs(os.path.join(self.home, ".config"))
        with open(os.path.join(self.home, ".config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=kivo-stand-in-browser.desktop\n"
                    "x-scheme-handler/http=kivo-stand-in-browser.desktop\ntext/html=kivo-stand-in-browser.desktop\n")
        return script

    def _with_sanitizers(self, base):
        # One suppressions file for the host's and the desktop toolkit's caches.
        suppressions = os.path.join(self.scratch, "lsan.supp")
        with open(suppressions, "w") as out:
            for path in SUPPRESSIONS:
                with open(path) as f:
                    out.write(f.read() + "\n")
        return host_env(base.get("DISPLAY"), self.reports, base, suppressions)

    @property
    def log_path(self):
        return os.path.join(self.documents, "kivo.log")

    def log(self):
        """The log of every start of the program in this run."""
        return read_log(self.log_path)

    @property
    def overlays_file(self):
        return os.path.join(self.home, ".local", "share", "Kivo Works", "kivo-desktop-app", "overlays.json")

    def write_overlays(self, config):
        """The user's overlays.json, as an earlier session left it."""
        os.makedirs(os.path.dirname(self.overlays_file), exist_ok=True)
        with open(self.overlays_file, "w") as f:
            json.dump(config, f, indent=2)

    def opened(self):
        """What the stand-in browser was given (an address or a page file), oldest first."""
        return self._lines(self._opened)

    def followed(self):
        """The addresses the stand-in browser went to, oldest first."""
        return self._lines(self._followed)

    @staticmethod
    def _lines(path):
        try:
            with open(path) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    # -- processes ---------------------------------------------------------

    def start(self, args, name, stdin=False, env=None, cwd=None):
        proc = Proc([str(a) for a in args], name, self.env if env is None else env, cwd or self.scratch, stdin)
        self.procs.append(proc)
        return proc

    def tool(self, *parts):
        return os.path.join(self.build, "tools", *parts)

    def services(self, *args, stdin=False):
        """The run's stand-in web services, on free ports; they write the
        services file the program reads once they listen. With `stdin`,
        replies are scripted with proc.command."""
        proc = self.start([self.tool("fake-services", "fake-services"), "--ports", "0,0,0,0,0", "--ca-out", self.ca,
                           "--services-file", self.services_file, *args], "fake-services", stdin=stdin)
        proc.expect(SERVICES_READY)
        return proc

    def sim(self, *args, window=True, ibt=FIXTURE):
        command = [self.tool("fake-iracing", "fake-iracing"), "--ibt", ibt, "--telemetry-dir", self.telemetry, *args]
        if window:
            command.append("--window")
        proc = self.start(command, "fake-iracing", stdin=True)
        if window:
            proc.expect("window id=")
        # In the run's namespace the sim's status endpoint is on a free port,
        # which the programs started from now on are told.
        ready = proc.expect(READY)
        self.env["KIVO_SIM_STATUS_PORT"] = READY.search(ready).group(1)
        return proc

    def desktop(self, env=None):
        program = os.path.join(self.build, "kivo-desktop", "kivo-desktop")
        proc = Desktop([program], dict(self.env, **(env or {})), self.scratch, self.log_path)
        self.procs.append(proc)
        return proc

    # -- the end -----------------------------------------------------------

    def _tear_down(self):
        problems = []
        for proc in reversed(self.procs):
            proc.end()
            with open(os.path.join(self.out, proc.name + ".out"), "a") as f:
                f.write(proc.text() + "\n")
        if self.screen:
            self.screen.close()
        if self.scratch:
            problems += self._outlived()
            if hasattr(self, "documents") and os.path.exists(self.log_path):
                shutil.copy(self.log_path, os.path.join(self.out, "kivo.log"))
            problems += sanitizer_reports(self.reports) if os.path.isdir(self.reports) else []
            shutil.rmtree(self.scratch, ignore_errors=True)
        return problems

    def _outlived(self):
        marker = ("%s=%s" % (MARKER, self.env[MARKER])).encode() if hasattr(self, "env") else None
        if marker is None:
            return []
        deadline = time.monotonic() + WAIT
        while True:
            left = [pid for pid in marked_processes(marker) if pid != os.getpid()]
            if not left or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        named = ["a process of the run outlived it: %d %s" % (pid, command_of(pid)) for pid in left]
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return named


def marked_processes(marker):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if marker in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            continue
    return pids


def command_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return "?"

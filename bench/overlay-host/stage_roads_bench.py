#!/usr/bin/env python3
"""The overlay host's browser beside Qt WebEngine's, on the same screen, feed
and cores: CPU and frames on screen with one widget and with the eight live
ones. Roads: "webkit", the built KivoOverlay (WebKitGTK); "qt", qt_road_host.py
with qt_stage_road in its place (one stage page on Chromium's software raster
and compositor, each shown slot in a translucent window of its own). Each
speaks the host's pipe: the token, the widgets' config and a live session.

Each run has a private Xvfb with picom (overlay-host/testing/screen.py), a
window titled as the sim for the host to follow (960 x 540 with the pedal
trace, as the system benchmark places it; full screen with the eight), and a
loopback data feed that swings every channel's value at 60 Hz. After the
warm-up: the CPU of the host and its children (/proc, % of one core) and the
frames on screen per window (damage_count, XDamage on the root window) over
SECONDS, and the CPU of each of the host's processes. The feed has no session
or track, so the widgets that draw only those (sector strip, track map) stay
still and show 0 frames a second. qt_stage_road's translucency check runs
first; a road whose windows draw nothing fails the run.

usage: stage_roads_bench.py BUILD_DIR [--seconds S] [--warm-up S] [--roads webkit,qt] [--sets one,eight]
Measure on quiet cores: taskset -c 6,7 stage_roads_bench.py build/release
"""

import argparse
import ctypes
import json
import math
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "overlay-host", "testing"))
sys.path.insert(0, os.path.join(ROOT, "bench", "system"))
import data_server  # noqa: E402
from peer_host import place  # noqa: E402
from screen import Screen, until  # noqa: E402

WEB = os.path.join(ROOT, "kivo-desktop", "overlays", "web")
SIM_TITLE = "iRacing.com Simulator"
ONE = {"screen": (1280, 800), "sim": (100, 80, 960, 540),
       "widgets": {"pedal-trace": {"anchor": "left", "offsetX": 20, "offsetY": 340, "width": 620, "height": 150}}}
REPLAY_ONLY = ("corner-speed", "lap-debrief")
HZ = 60
WAIT = 60  # seconds for a window to show or a process to end
TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef"
TICKS = os.sysconf("SC_CLK_TCK")


class SwingingFeed(data_server.DataServer):
    """The stand-in data server, its values swinging around the stand-in's
    own at 60 Hz so that every widget drawing them changes at every frame."""

    def stream(self, conn, lock, number, channels):
        base = [data_server.VALUES.get(c, 0.5) for c in channels]
        seq = 0
        while not self.stopping.wait(1 / HZ):
            seq += 1
            values = [v * (1 + 0.3 * math.sin(seq / 20 + i)) for i, v in enumerate(base)]
            body = b"FRM1" + struct.pack("<IId", number, seq, seq / HZ) + struct.pack("<%df" % len(values), *values)
            try:
                data_server.send(conn, lock, 0x82, body)
            except OSError:
                return


def manifest(widget):
    with open(os.path.join(WEB, "widgets", widget, "manifest.json")) as f:
        return json.load(f)


def eight():
    ids = sorted(w for w in os.listdir(os.path.join(WEB, "widgets"))
                 if os.path.exists(os.path.join(WEB, "widgets", w, "manifest.json")) and w not in REPLAY_ONLY)
    return {"screen": (1920, 1080), "sim": (0, 0, 1920, 1080), "widgets": {w: {} for w in ids}}


def config_of(widgets):
    """The host's config message: each widget at its manifest's place and size
    unless the set gives them, with its settings' defaults."""
    entries = []
    for w, given in sorted(widgets.items()):
        m = manifest(w)
        entry = dict(m["position"], **m["size"])
        entry.update(given)
        settings = {s["id"]: s["default"] for s in m.get("settings", []) if "id" in s and "default" in s}
        entries.append(dict(entry, instance=w, widget=w, modes=["live"], settings=settings))
    return {"type": "config", "editMode": False, "widgets": entries}


class SimWindow:
    """A plain window with the sim's title, raised and given the focus; it
    goes with its connection."""

    def __init__(self, display, rect):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XCreateSimpleWindow.restype = ctypes.c_ulong
        self.x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
            [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
        for name in ("XStoreName", "XMapRaised", "XSetInputFocus", "XSync", "XCloseDisplay"):
            getattr(self.x11, name).argtypes = {"XStoreName": [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_char_p],
                                                "XMapRaised": [ctypes.c_void_p, ctypes.c_ulong],
                                                "XSetInputFocus": [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                                                   ctypes.c_ulong],
                                                "XSync": [ctypes.c_void_p, ctypes.c_int],
                                                "XCloseDisplay": [ctypes.c_void_p]}[name]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise AssertionError("cannot open the display " + display)
        x, y, w, h = rect
        self.window = self.x11.XCreateSimpleWindow(self.display, self.x11.XDefaultRootWindow(self.display), x, y, w,
                                                   h, 0, 0, 0x204060)
        self.x11.XStoreName(self.display, self.window, SIM_TITLE.encode())
        self.x11.XMapRaised(self.display, self.window)
        self.x11.XSync(self.display, 0)
        time.sleep(0.2)
        self.x11.XSetInputFocus(self.display, self.window, 1, 0)  # RevertToPointerRoot, CurrentTime
        self.x11.XSync(self.display, 0)

    def close(self):
        self.x11.XCloseDisplay(self.display)


def pipe_frame(obj):
    body = json.dumps(obj, separators=(",", ":")).encode()
    return struct.pack("<I", len(body)) + body


def stats():
    """pid -> (ppid, utime + stime in ticks, name) of every process."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    text = f.read()
            except OSError:
                continue
            fields = text[text.rindex(")") + 2:].split()
            name = text[text.index("(") + 1:text.rindex(")")]
            found[int(entry)] = (int(fields[1]), int(fields[11]) + int(fields[12]), name)
    return found


def tree(root, found):
    pids, frontier = [root], [root]
    while frontier:
        parent = frontier.pop()
        children = [pid for pid, (ppid, _, _) in found.items() if ppid == parent]
        pids += children
        frontier += children
    return [pid for pid in pids if pid in found]


class Host:
    """A road's host process on its pipes; its standard output is drained."""

    def __init__(self, road, build, screen, feed, scratch, sim):
        web = os.path.join(WEB, "dist")
        args = ["--data-port=%d" % feed.port, "--web-root=" + web, "--cache-dir=" + os.path.join(scratch, "cache"),
                "--log-file=" + os.path.join(scratch, "host.log")]
        env = dict(screen.env, TMPDIR=scratch, HOME=scratch, XDG_RUNTIME_DIR=scratch)
        if road == "qt":
            program = [sys.executable, os.path.join(HERE, "qt_road_host.py")]
            env.update(KIVO_PEER_TARGET="%d,%d,%d,%d" % sim, KIVO_QT_ROAD_BUILD=build,
                       KIVO_PEER_LOG=os.path.join(scratch, "host.log"))
        else:
            program = [os.path.join(build, "overlay-host", "KivoOverlay")]
        self.proc = subprocess.Popen(program + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, cwd=scratch)
        self.drain = threading.Thread(target=lambda: self.proc.stdout.read(), daemon=True)
        self.drain.start()
        self.pid = self.proc.pid

    def send(self, obj):
        self.proc.stdin.write(pipe_frame(obj))
        self.proc.stdin.flush()

    def end(self):
        if self.proc.poll() is None:
            try:
                self.send({"type": "shutdown"})
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.drain.join(timeout=WAIT)


def measure(road, name, spec, args, out):
    scratch = tempfile.mkdtemp(prefix="kivo-stage-roads-")
    screen = feed = sim = host = counter = None
    try:
        screen = Screen(scratch, spec["screen"])
        sim = SimWindow(screen.display, spec["sim"])
        feed = SwingingFeed()
        config = config_of(spec["widgets"])
        rects = [place(w, spec["sim"]) for w in config["widgets"]]
        host = Host(road, args.build, screen, feed, scratch, spec["sim"])
        host.send({"type": "token", "token": TOKEN})
        host.send(config)
        host.send({"type": "session", "active": True, "mode": "live", "hideOverlays": False,
                   "windowTitle": SIM_TITLE})
        counter = screen.start([os.path.join(args.build, "bench", "system", "damage_count"),
                                *("%d,%d,%d,%d" % r for r in rects)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

        def count(seconds):
            counter.stdin.write(b"count %d\n" % (seconds * 1000))
            counter.stdin.flush()
            line = counter.stdout.readline().decode()
            if not line.startswith("frames"):
                raise AssertionError("damage_count: " + line.strip())
            return [int(n) for n in line.split()[1:]]

        until(lambda: host.proc.poll() is not None or max(count(1)) > 0, "the windows drawing", WAIT)
        if host.proc.poll() is not None:
            raise AssertionError("the %s host ended (%s)" % (road, host.proc.returncode))
        time.sleep(args.warm_up)
        before, start = stats(), time.monotonic()
        frames = count(args.seconds)
        after, elapsed = stats(), time.monotonic() - start
        used = {p: after[p][1] - (before[p][1] if p in before else 0) for p in tree(host.pid, after)}
        fps = [n / elapsed for n in frames]
        shutil.copy(os.path.join(scratch, "host.log"), os.path.join(out, "%s-%s.log" % (road, name)))
        if road == "qt" and os.path.exists(os.path.join(scratch, "host.log.qt")):
            shutil.copy(os.path.join(scratch, "host.log.qt"), os.path.join(out, "%s-%s.qt.log" % (road, name)))
        screen.shot("%s-%s" % (road, name))
        shutil.copy(os.path.join(scratch, "%s-%s.png" % (road, name)), out)
        share = lambda ticks: 100.0 * ticks / TICKS / elapsed  # noqa: E731
        return {"cpu": share(sum(used.values())), "fps": statistics.median(fps), "each": fps, "seconds": elapsed,
                "processes": " ".join("%s %.1f" % (after[p][2], share(t)) for p, t in used.items() if t)}
    finally:
        if host:
            host.end()
        if sim:
            sim.close()
        if feed:
            feed.stop()
        if screen:
            screen.close()
        shutil.rmtree(scratch, ignore_errors=True)


def translucency(build):
    program = os.path.join(build, "bench", "overlay-host", "qt_stage_road")
    done = subprocess.run([program, "--check"], env=dict(os.environ, QT_QPA_PLATFORM="offscreen"),
                          capture_output=True, text=True, timeout=WAIT * 2)
    lines = done.stdout.strip().splitlines()
    return done.returncode, lines[-1] if lines else done.stderr.strip()[-300:]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--warm-up", type=float, default=8.0)
    parser.add_argument("--roads", default="webkit,qt")
    parser.add_argument("--sets", default="one,eight")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    roads, sets = args.roads.split(","), args.sets.split(",")
    if any(r not in ("webkit", "qt") for r in roads) or any(s not in ("one", "eight") for s in sets):
        parser.error("--roads takes webkit and qt, --sets one and eight")
    if not os.path.isdir(os.path.join(WEB, "dist", "stage")):
        parser.error("the overlay pages are not built (npm run build in %s)" % WEB)
    out = os.path.join(args.build, "bench", "overlay-host", "stage-roads")
    os.makedirs(out, exist_ok=True)
    print("cores %s; load average %s" % (sorted(os.sched_getaffinity(0)), open("/proc/loadavg").read().split()[:3]))
    status = 0
    if "qt" in roads:
        code, text = translucency(args.build)
        print("qt: translucency check: " + text)
        status |= code != 0
    for name in sets:
        spec = ONE if name == "one" else eight()
        for road in roads:
            try:
                got = measure(road, name, spec, args, out)
            except AssertionError as e:
                print("%s, %s: failed: %s" % (road, name, e))
                status = 1
                continue
            print("%-6s %-5s cpu %6.1f %% of a core   frames on screen per window: median %5.1f/s (%s) over %.1f s"
                  % (road, name, got["cpu"], got["fps"], " ".join("%.1f" % f for f in got["each"]), got["seconds"]))
            print("       by process (%% of a core): %s" % got["processes"])
    print("load average at the end %s; screenshots and logs in %s" % (open("/proc/loadavg").read().split()[:3], out))
    return status


if __name__ == "__main__":
    sys.exit(main())

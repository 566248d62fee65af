#!/usr/bin/env python3
"""The whole set as a user runs it, with one widget and with all ten shown:
CPU, memory and frames on screen, the time from a sim tick to its pixels on
the screen, and that road hop by hop.

The whole run goes on in namespaces of its own (mount, network and process):
a private /dev/shm and /tmp, its own loopback and its own view of /proc. A
release build keeps the simulators' real shared-memory names, sim-status
port and its compiled-in service addresses, so only there do they not meet
another run on this machine; no other process is seen or counted. Under a
private Xvfb with picom (tests/system/harness.py): the stand-in web services,
the stand-in sim with its window and the desktop program with the overlays
on (the user's overlays.json is written before the start).

One widget (the pedal trace, the sim replaying the real fixture with its
throttle stepping through 25 levels, one a record):
- idle: CPU of the desktop program and of the overlay host, each with its
  child processes (WebKit's), over IDLE seconds read from /proc/<pid>/stat,
  with the sim publishing at its tick rate and with it paused; the resident
  memory (VmRSS) of every one of those processes and the sums;
- tick to pixels, stepped: the sim paused, each `step` publishes the next
  record; the pedal trace moves with every record, and screen_watch reads
  the widget's rows of the root window until they change. Median, 95th
  percentile and maximum over STEPS steps;
- tick to pixels at 60 Hz: for SCREEN seconds screen_watch reads the
  throttle bar's column at every change; its height names the record shown
  among the last 25 published, and the time from that record's tick to its
  first frame seen is its latency.
Ten widgets (the sim driving the services' track, the eight live widgets
shown; then the sim's replay, which shows the two replay-only ones and the
track map): the same idle figures, live and in the replay.

Frames on screen and hop by hop come from the frame trace (KIVO_FRAME_TRACE,
kivo-desktop/pkg/base/frame_trace.h), which the sim, the program, the stage page and
the overlay host write: each record is followed by its session time from the
sim's tick through the program's read and its WebSocket send to the page's
receipt and draw, then to the host's first frame whose damage came after
that draw, the browser taking the view's painted surface, the host's copy
and put, and (stepped, and read off the screen at 60 Hz) to the pixels seen.

Each of those runs goes four roads, one after the other on the same screen
and cores, round by round (--rounds): ours (the overlay host, on the engine
it picks); ours on WebKit (KIVO_OVERLAY_ENGINE=webkit); the browser peer
(peer_host.py in the overlay host's place: one Chromium, as an Electron
overlay runs it, with a window per shown widget, each showing our stage page
with that widget, fed by the same data server through a relay whose CPU is
listed apart); and the native floor (native_floor: the project's reader of
the sim's memory, and at each record cairo drawing a pedal-trace-like widget
whole, its bars where the pedal trace has them, and XShmPutImage, in each
window). Frames on screen per window are the new pictures each window shows,
looked for at each XDamage on the root window (damage_count), for all of
them: a frame the compositor shows in two updates counts once. CPU and the
proportional set size (PSS) are those of the road's processes. The replay held past the stint's end (the sim's replay at its
tape's end, the screen still) is ours alone. The data server's tick-to-frame
latency with 1 and 10 pages and the converter's ratio to its floor come from
their own benchmark programs in the same run. A table at the end gives every
figure with its ratio to the peer and to the floor.

usage: system_bench.py BUILD_DIR [--idle SECONDS] [--steps N] [--warm-up SECONDS]
       [--screen SECONDS] [--roads ours,webkit,peer,floor] [--rounds N]
"""

import argparse
import bisect
import glob
import json
import os
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))
from harness import FIXTURE, WAIT, Run, until  # noqa: E402
from peer_host import place  # noqa: E402

SIM = (100, 80, 960, 540)  # x, y, width, height on the 1280 x 800 screen
SIM_TITLE = "iRacing.com Simulator"  # what the program's overlays follow
WIDGET = {"anchor": "left", "offsetX": 20, "offsetY": 340, "width": 620, "height": 150}
RECT = (SIM[0] + WIDGET["offsetX"], SIM[1] + WIDGET["offsetY"], WIDGET["width"], WIDGET["height"])
INSET = 6  # clear of the panel's rounded corners and its edge
PAUSED_AT_MOST = 20  # seconds
TICKS = os.sysconf("SC_CLK_TCK")
WIDGETS = os.path.join(ROOT, "kivo-desktop", "overlays", "web", "widgets")
REPLAY_ONLY = ("corner-speed", "lap-debrief")
TEN_SCREEN = (1920, 1080)  # the sim's window at its default fills it
LAYOUT = os.path.join(ROOT, "tools", "fake-services", "fixtures", "simdata", "track-layout")
TIME_SCALE = 4  # session seconds a second: a lap on the replay tape in about 15 s
# A record's next hop is looked for this long: the fixture's records start
# again every 6.5 s, and a record the page never got (sent before it came, or
# dropped) must not be matched with its next round.
MATCH_NS = 3_000_000_000
# The page's clock reads whole milliseconds (the engine coarsens it), so its
# first mark of a record may read up to this much before the program's send.
PAGE_CLOCK_NS = 2_000_000
# Ours (the engine the host picks), ours on the other engine, the browser
# peer and the native floor.
ROADS = ("ours", "webkit", "peer", "floor")
OURS = ("ours", "webkit")
PEER_HOST = os.path.join(HERE, "peer_host.py")
HOSTS = ("KivoOverlay", "peer_host.py")  # the road's own process under the desktop program
# The replay held at its tape's end: the sim clamps a later time to it.
PAST_THE_END = 1e9
# The one-widget runs replay the fixture with its throttle stepping through
# LEVELS levels, one a record, from 0.1 to 0.9: the throttle bar's height on
# the screen names the record it shows among the last LEVELS (417 ms at
# 60 Hz), and the bar's top and bottom rows are never filled and always so.
LEVELS = 25
LOWEST, HIGHEST = 0.1, 0.9
# The pedal's position as the program reads it, and as the sim filters it.
THROTTLE = ("ThrottleRaw", "Throttle")
# The pedal trace's throttle bar in its 620 x 150 rectangle (the brake's
# beside it, then the steering ring): x, top, width, height; and the rows of
# each end left out of what is read, clear of its rounded edge.
BAR = (454, 10, 14, 130)
BAR_INSET = 2
# A record's bar level matches a height read within this many rows (levels
# lie 4.3 rows apart).
LEVEL_ROWS = 1.6


def one_widget():
    """Overlays on, only the pedal trace shown (it is the one shown by
    default), at a fixed place over the sim's window."""
    return {"enabled": True, "widgets": {"pedal-trace": dict(widget="pedal-trace", shown={"live": True}, **WIDGET)}}


def widget_ids():
    return sorted(w for w in os.listdir(WIDGETS) if os.path.exists(os.path.join(WIDGETS, w, "manifest.json")))


def ten_widgets():
    """Every widget at its default place: the live ones shown live, the
    replay-only ones and the track map in the replay."""
    return {"enabled": True, "widgets": {
        w: {"widget": w, "shown": {"live": w not in REPLAY_ONLY, "replay": w in REPLAY_ONLY + ("track-map",)}}
        for w in widget_ids()}}


def build_name(build):
    cache = {}
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                m = re.match(r"^(CMAKE_BUILD_TYPE|KIVO_SANITIZE):\w+=(.*)$", line.strip())
                if m:
                    cache[m.group(1)] = m.group(2)
    except FileNotFoundError:
        pass
    kind = cache.get("CMAKE_BUILD_TYPE") or "?"
    sanitizer = cache.get("KIVO_SANITIZE") or "none"
    note = "" if sanitizer == "none" else " (sanitizer build: CPU and memory are several times a release build's)"
    return "%s: CMAKE_BUILD_TYPE=%s, sanitizer %s%s" % (os.path.basename(build.rstrip("/")), kind, sanitizer, note)


# -- namespaces -------------------------------------------------------------


def in_namespaces(argv):
    """Runs this script again as the first process of new mount, network and
    process namespaces (a user namespace too when not root)."""
    command = ["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc", "--kill-child"]
    if os.geteuid() != 0:
        command[1:1] = ["--user", "--map-root-user"]
    try:
        return subprocess.run(command + [sys.executable, os.path.abspath(__file__), "--in-namespaces", *argv]).returncode
    except FileNotFoundError:
        print("system_bench: unshare (util-linux) is missing; the run needs namespaces of its own", file=sys.stderr)
        return 1


def kept_through_tmp(build):
    """The checkout and the build folder where they lie under /tmp, which the
    private /tmp would hide: each outermost one once."""
    kept = []
    for path in sorted({os.path.realpath(ROOT), os.path.realpath(build)}):
        if path.startswith("/tmp/") and not any(path.startswith(k + "/") for k in kept):
            kept.append(path)
    return kept


def make_private_world(build):
    """A private /dev/shm and /tmp and loopback up; fails with what is missing.
    A checkout or build under /tmp is bound back into the private /tmp."""
    kept = kept_through_tmp(build)
    hold = "/dev/shm/kivo-bench-kept"
    steps = [["mount", "-t", "tmpfs", "-o", "mode=1777,size=1g", "kivo-bench-shm", "/dev/shm"]]
    for i, path in enumerate(kept):
        steps += [["mkdir", "-p", "%s/%d" % (hold, i)], ["mount", "--bind", path, "%s/%d" % (hold, i)]]
    steps.append(["mount", "-t", "tmpfs", "-o", "mode=1777", "kivo-bench-tmp", "/tmp"])
    for i, path in enumerate(kept):
        steps += [["mkdir", "-p", path], ["mount", "--move", "%s/%d" % (hold, i), path]]
    steps.append(["ip", "link", "set", "lo", "up"])
    for step in steps:
        try:
            done = subprocess.run(step, capture_output=True, text=True)
        except FileNotFoundError:
            raise AssertionError("no private world for the run: %s is missing" % step[0])
        if done.returncode != 0:
            raise AssertionError("no private world for the run (%s): %s" % (" ".join(step), done.stderr.strip()))
    os.environ["TMPDIR"] = "/tmp"
    tempfile.tempdir = None


def as_init(run):
    """As the namespace's first process: runs `run` in a child and reaps every
    process left to it until that child ends; its status is the result."""
    child = os.fork()
    if child == 0:
        os._exit(run())
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda signum, frame: os.kill(child, signal.SIGTERM))
    while True:
        try:
            pid, status = os.wait()
        except ChildProcessError:
            return 1
        except InterruptedError:
            continue
        if pid == child:
            return os.waitstatus_to_exitcode(status) if not os.WIFSIGNALED(status) else 128 + os.WTERMSIG(status)


# -- /proc ------------------------------------------------------------------


def stat_of(pid):
    """(comm, ppid, utime + stime in ticks), or None once it has ended."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    comm = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return comm, int(fields[1]), int(fields[11]) + int(fields[12])


def all_stats():
    stats = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            s = stat_of(int(entry))
            if s:
                stats[int(entry)] = s
    return stats


def descendants(root, stats):
    """root and every process under it."""
    found, frontier = [root], [root]
    while frontier:
        parent = frontier.pop()
        children = [pid for pid, (_, ppid, _) in stats.items() if ppid == parent]
        found += children
        frontier += children
    return [pid for pid in found if pid in stats]


def name_of(pid, comm):
    """The program's file name (comm is cut at 15 characters)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            first = f.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return comm
    # Chromium writes its processes' roles over their command lines.
    return os.path.basename(first.split(" ")[0])[:26] or comm


def host_kind(pid):
    """"host" for the overlay host, "relay" for the peer in its place (a
    script: its interpreter's first argument; its own work is the relay's and
    the page server's), else None."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            args = [os.path.basename(a.decode(errors="replace")) for a in f.read().split(b"\0")[:2]]
    except OSError:
        return None
    return "relay" if HOSTS[1] in args[1:] else "host" if HOSTS[0] in args[:1] else None


def pss_kib(pid):
    """The process's proportional set size: shared pages counted once over
    the processes that share them, so that a set's sum is what it holds."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


# -- the frame trace --------------------------------------------------------


def realtime_offset():
    """CLOCK_REALTIME - CLOCK_MONOTONIC in ns, read tightly."""
    best = None
    for _ in range(20):
        a = time.monotonic_ns()
        r = time.clock_gettime_ns(time.CLOCK_REALTIME)
        b = time.monotonic_ns()
        if best is None or b - a < best[0]:
            best = (b - a, r - (a + b) // 2)
    return best[1]


class Trace:
    """Every process's trace file, in CLOCK_MONOTONIC ns: per hop a session
    time's marks in order, and the host's frames by damage time."""

    def __init__(self, folder):
        offset = realtime_offset()
        self.hops, self.frames = {}, []
        for path in glob.glob(os.path.join(folder, "*.trace")):
            with open(path) as f:
                for line in f:
                    if not line.endswith("\n"):
                        break  # still being written
                    parts = line.split()
                    if len(parts) == 4 and parts[0] == "hop":
                        self.hops.setdefault(parts[1], {}).setdefault(parts[2], []).append(int(parts[3]) - offset)
                    elif len(parts) >= 4 and len(parts) % 2 == 0 and parts[0] == "frame":
                        # "frame <n>" and a time per step; one the frame never took is 0.
                        frame = {parts[i]: int(parts[i + 1]) and int(parts[i + 1]) - offset
                                 for i in range(2, len(parts), 2)}
                        self.frames.append(frame)
        self.frames.sort(key=lambda f: f["damage"])
        self.damages = [f["damage"] for f in self.frames]
        self.ticks = sorted((ns, t) for t, marks in self.hops.get("tick", {}).items() for ns in marks)

    def drawn_between(self, start, end):
        return sum(1 for marks in self.hops.get("drawn", {}).values() for ns in marks if start <= ns < end)

    def put_between(self, start, end):
        return sum(1 for f in self.frames if start <= f["put"] < end)

    def ticks_between(self, start, end):
        return [(ns, t) for ns, t in self.ticks if start <= ns < end]

    def first_tick_after(self, ns):
        k = bisect.bisect_left(self.ticks, (ns, ""))
        return self.ticks[k] if k < len(self.ticks) else None

    def road(self, tick_ns, t, to_put=True):
        """The times of one record from its tick to the host's put, or None
        where a hop is missing; without `to_put` (the peer, which puts no
        frames of its own) to the page's draw."""
        times = {"tick": tick_ns}
        at = tick_ns
        for hop in ("read", "sent", "got", "drawn"):
            since = at - PAGE_CLOCK_NS if hop == "got" else at
            later = [ns for ns in self.hops.get(hop, {}).get(t, []) if since <= ns < at + MATCH_NS]
            if not later:
                return None
            at = times[hop] = later[0]
        if not to_put:
            return times
        k = bisect.bisect_left(self.damages, at)
        if k == len(self.frames) or self.frames[k]["damage"] >= at + MATCH_NS:
            return None
        times.update(self.frames[k])
        return times


HOPS = [("sim tick -> program read (shared memory)", "tick", "read"),
        ("read -> WebSocket send (live hub, data server)", "read", "sent"),
        ("send -> page got (WebSocket)", "sent", "got"),
        ("page got -> stage drawn (next animation frame)", "got", "drawn"),
        ("drawn -> damage in host (the engine's frame)", "drawn", "damage"),
        ("damage -> taken (the view's surface, once per turn)", "damage", "taken"),
        ("taken -> presented (host copy)", "taken", "presented"),
        ("presented -> put", "presented", "put"),
        ("put -> on screen (screen_watch)", "put", "seen"),
        ("page drawn -> on screen", "drawn", "seen"),
        ("sim tick -> page drawn", "tick", "drawn"),
        ("whole road: sim tick -> put", "tick", "put"),
        ("whole road: sim tick -> on screen", "tick", "seen")]


def hop_times(roads):
    hops = {name: [] for name, _, _ in HOPS}
    for times in roads:
        for name, a, b in HOPS:
            if times.get(a) and times.get(b):
                hops[name].append((times[b] - times[a]) / 1e6)
    return hops


def print_hops(title, hops, count):
    print("%s (ms; %d records followed):" % (title, count))
    for name, _, _ in HOPS:
        values = hops[name]
        if values:
            print("  %-56s median %7.1f   p95 %7.1f   max %7.1f" % (name, statistics.median(values),
                                                                   percentile(values, 95), max(values)))


def idle_roads(trace, start, end, to_put=True):
    roads = [trace.road(ns, t, to_put) for ns, t in trace.ticks_between(start, end)]
    return [r for r in roads if r]


def stepped_roads(trace, steps_seen, to_put=True):
    roads = []
    for sent, seen in steps_seen:
        tick = trace.first_tick_after(sent)
        times = tick and trace.road(*tick, to_put)
        if times and times.get("put", times["drawn"]) <= seen:
            roads.append(dict(times, seen=seen))
    return roads


# -- tick to pixels at 60 Hz -------------------------------------------------


def level_throttle(level):
    return LOWEST + (HIGHEST - LOWEST) * level / (LEVELS - 1)


def level_rows(level):
    """The throttle bar's filled rows in the band screen_watch reads."""
    return BAR[3] * level_throttle(level) - BAR_INSET


def marked_fixture(folder):
    """A copy of the fixture whose records' throttle steps through the
    levels, and each record's level by its session time as the trace writes
    it. Every other channel is the fixture's."""
    with open(FIXTURE, "rb") as f:
        data = bytearray(f.read())
    num_vars, var_headers, _, record_bytes = struct.unpack_from("<4i", data, 24)
    first = struct.unpack_from("<i", data, 52)[0]  # the first buffer's offset: the records' start in a file
    records = struct.unpack_from("<i", data, 140)[0]  # the disk header's record count
    if first + records * record_bytes > len(data):
        raise AssertionError("the fixture %s is shorter than its header says" % FIXTURE)
    offsets = {}
    for i in range(num_vars):
        at = var_headers + 144 * i
        kind, offset = struct.unpack_from("<2i", data, at)
        offsets[bytes(data[at + 16:at + 48]).split(b"\0")[0].decode()] = (kind, offset)
    if any(offsets.get(name, (0,))[0] != 4 for name in THROTTLE) or offsets.get("SessionTime", (0,))[0] != 5:
        raise AssertionError("the fixture %s has no float %s and double SessionTime" % (FIXTURE, " and ".join(THROTTLE)))
    level_of = {}
    for k in range(records):
        record = first + k * record_bytes
        for name in THROTTLE:
            struct.pack_into("<f", data, record + offsets[name][1], level_throttle(k % LEVELS))
        level_of["%.6f" % struct.unpack_from("<d", data, record + offsets["SessionTime"][1])[0]] = k % LEVELS
    path = os.path.join(folder, "marked.ibt")
    with open(path, "wb") as f:
        f.write(data)
    return path, level_of


def screen_records(ticks, frames, level_of):
    """For each frame read off the screen (seen ns, filled rows) the record
    it shows: the latest published before it, within the levels' cycle, whose
    level matches the bar's height. (tick ns, session time, seen ns) of each
    record's first frame, and the count of frames that named none."""
    cycle = LEVELS * 1_000_000_000 // 60
    times = [ns for ns, _ in ticks]
    shown, unnamed, taken = [], 0, set()
    for seen, rows in frames:
        j = bisect.bisect_right(times, seen) - 1
        while j >= 0 and times[j] > seen - cycle:
            level = level_of.get(ticks[j][1])
            if level is not None and abs(level_rows(level) - rows) <= LEVEL_ROWS:
                break
            j -= 1
        if j < 0 or times[j] <= seen - cycle:
            unnamed += 1
        elif j not in taken:
            taken.add(j)
            shown.append((times[j], ticks[j][1], seen))
    return shown, unnamed


def read_levels(run, seconds):
    """The throttle bar's filled rows at each change, for `seconds`."""
    x, y, w, h = RECT
    program = os.path.join(run.build, "bench", "system", "screen_watch")
    band = [x + BAR[0] + BAR[2] // 2, y + BAR[1] + BAR_INSET, 1, BAR[3] - 2 * BAR_INSET]
    watch = run.start([program, *band], "screen_watch-bar", stdin=True)
    watch.popen.stdin.write(b"levels %d\n" % (seconds * 1000))
    watch.popen.stdin.flush()
    frames = []
    while True:
        line = watch.expect(re.compile(r"^(level|done|error)"), seconds + WAIT)
        if line.startswith("error"):
            raise AssertionError("screen_watch: " + line)
        if line == "done":
            watch.end()
            return frames
        fields = dict(f.split("=", 1) for f in line.split()[1:])
        frames.append((int(fields["ns"]), int(fields["rows"])))


def screen_roads(trace, shown, to_put=True):
    """The roads of the records read off the screen at 60 Hz, to the frame seen."""
    roads = []
    for tick, t, seen in shown:
        times = trace.road(tick, t, to_put)
        if times and times.get("put", times["drawn"]) <= seen:
            roads.append(dict(times, seen=seen))
    return roads


# -- the set ----------------------------------------------------------------


def widget_drawn(run):
    """The pedal trace is on the screen: most of its rectangle is no longer
    the sim's solid colour."""
    rows = run.screen.shot("idle")
    x, y, w, h = RECT
    sim_colour = rows[SIM[1] + 5][SIM[0] + 5]
    points = [(x + INSET + i * (w - 2 * INSET) // 20, y + INSET + j * (h - 2 * INSET) // 10)
              for i in range(21) for j in range(11)]
    return sum(rows[py][px] != sim_colour for px, py in points) > len(points) // 2


class Watch:
    """screen_watch over the widget's rows."""

    def __init__(self, run):
        x, y, w, h = RECT
        program = os.path.join(run.build, "bench", "system", "screen_watch")
        band = [x + INSET, y + INSET, w - 2 * INSET, h - 2 * INSET]
        self.proc = run.start([program, *band], "screen_watch", stdin=True)

    def send(self, line):
        self.proc.popen.stdin.write((line + "\n").encode())
        self.proc.popen.stdin.flush()

    def answer(self, limit=WAIT):
        line = self.proc.expect(re.compile(r"^(armed|changed|unchanged|settled|unsettled|error)"), limit)
        if line.startswith("error"):
            raise AssertionError("screen_watch: " + line)
        return line


# -- figures ----------------------------------------------------------------


class Counter:
    """damage_count over the road's windows: frames on screen per window."""

    def __init__(self, run, rects):
        program = os.path.join(run.build, "bench", "system", "damage_count")
        self.proc = run.start([program, *("%d,%d,%d,%d" % r for r in rects)], "damage_count", stdin=True)

    def count(self, seconds):
        self.proc.popen.stdin.write(("count %d\n" % (seconds * 1000)).encode())
        self.proc.popen.stdin.flush()
        line = self.proc.expect(re.compile(r"^(frames|error)"), seconds + WAIT)
        if line.startswith("error"):
            raise AssertionError("damage_count: " + line)
        return [int(n) for n in line.split()[1:]]


class Window:
    """One idle window's figures: per process of the road's tree (the desktop
    program's, or the floor's) CPU % of one core, VmRSS and PSS at its end;
    the frames on screen per window (damage_count) and those the host put; the
    records' roads traced in it."""

    def __init__(self, title, root, seconds, trace_dir, counter=None, to_put=True):
        before = all_stats()
        start = time.monotonic_ns()
        counts = counter.count(seconds) if counter else time.sleep(seconds)
        end = time.monotonic_ns()
        self.title, self.elapsed, self.root_pid = title, (end - start) / 1e9, root.pid
        self.window_fps = [n / self.elapsed for n in counts or []]
        trace = Trace(trace_dir) if trace_dir else None
        self.fps = trace.put_between(start, end) / self.elapsed if trace and to_put else None
        self.drawn = trace.drawn_between(start, end) / self.elapsed if trace else None
        self.roads = idle_roads(trace, start, end, to_put) if trace else []
        after = all_stats()
        self.rows = []
        for pid in descendants(root.pid, after):
            comm, ppid, ticks = after[pid]
            used = ticks - (before[pid][2] if pid in before else 0)
            self.rows.append({"pid": pid, "ppid": ppid, "comm": comm, "name": name_of(pid, comm),
                              "cpu": 100.0 * used / TICKS / self.elapsed, "rss": rss_kib(pid) / 1024.0,
                              "pss": pss_kib(pid) / 1024.0, "host": host_kind(pid)})
        host = next((r["pid"] for r in self.rows if r["host"]), None)
        self.in_host = set()
        if host is not None:
            stats = {r["pid"]: (r["comm"], r["ppid"], 0) for r in self.rows}
            self.in_host = set(descendants(host, stats))
        self.host = host

    def road_rows(self):
        """The road's processes: the host (or the peer) and its children, or
        the whole tree when no desktop program runs (the floor)."""
        return [r for r in self.rows if r["pid"] in self.in_host] if self.in_host else self.rows

    def figures(self):
        """The road's figures; the peer's relay (its script's own process)
        apart from the browser's."""
        relay = [r for r in self.road_rows() if r["host"] == "relay"]
        road = [r for r in self.road_rows() if r["host"] != "relay"]
        cpu, shown = sum(r["cpu"] for r in road), sum(self.window_fps)
        hops = hop_times(self.roads)
        median = lambda name: statistics.median(hops[name]) if hops[name] else None  # noqa: E731
        return {"fps": statistics.median(self.window_fps) if self.window_fps else None,
                "cpu": cpu, "pss": sum(r["pss"] for r in road), "rss": sum(r["rss"] for r in road),
                "ms_per_frame": 10.0 * cpu / shown if shown else None, "drawn": self.drawn,
                "host_cpu": sum(r["cpu"] for r in road if r["host"] == "host") if self.host and not relay else None,
                "relay_cpu": sum(r["cpu"] for r in relay) if relay else None,
                "relay_pss": sum(r["pss"] for r in relay) if relay else None,
                "tick_drawn": median("sim tick -> page drawn"), "tick_put": median("whole road: sim tick -> put")}

    def print(self):
        rows, host, in_host = self.rows, self.host, self.in_host
        put = "" if self.fps is None else ", frames put by the host %.1f/s" % self.fps
        print("%s, %.1f s%s" % (self.title, self.elapsed, put))
        if self.window_fps:
            print("  frames on screen per window (new pictures): median %.1f/s, each %s" % (
                statistics.median(self.window_fps), " ".join("%.1f" % f for f in self.window_fps)))
            if len(self.window_fps) == 1 and self.drawn is not None and self.window_fps[0] > self.drawn + 1:
                print("  CHECK: %.1f frames on screen a second, more than the page drew (%.1f)" % (
                    self.window_fps[0], self.drawn))
        print("  %-26s %8s %8s %10s %10s" % ("process", "pid", "cpu %", "rss MiB", "pss MiB"))
        for r in rows:
            indent = "  " if r["pid"] in in_host and r["pid"] != host else ""
            print("  %-26s %8d %8.1f %10.1f %10.1f" % (indent + r["name"], r["pid"], r["cpu"], r["rss"], r["pss"]))
        groups = [("the road (host + children)", self.road_rows()),
                  ("desktop program + children", [r for r in rows if r["pid"] not in in_host]),
                  ("together", rows)] if in_host else [("the road", rows)]
        for name, members in groups:
            print("  %-32s cpu %6.1f %%   rss %8.1f MiB   pss %8.1f MiB" % (
                name, sum(r["cpu"] for r in members), sum(r["rss"] for r in members), sum(r["pss"] for r in members)))
        print("  (cpu %% of one core; the tree of pid %d)" % self.root_pid)
        if self.roads:
            print_hops("  hop by hop, every record published in the window", hop_times(self.roads), len(self.roads))


def tick_to_pixels(sim, watch, steps, limit_ms):
    """Latencies in ms of the steps whose record changed the widget's rows,
    the count of steps that changed nothing within the limit, and the
    (sent, seen) ns of the steps that changed it."""
    sim.command("pause")
    latencies, unchanged, seen = [], 0, []
    for _ in range(steps):
        watch.send("settle 250 %d" % (WAIT * 1000))
        if watch.answer(2 * WAIT) != "settled":
            raise AssertionError("the widget's rows never stood still")
        watch.send("arm")
        watch.answer()
        watch.send("wait %d" % limit_ms)
        sent = time.monotonic_ns()
        sim.command("step")
        line = watch.answer(limit_ms / 1000 + WAIT)
        if line.startswith("changed"):
            at = int(line.split("=", 1)[1])
            latencies.append((at - sent) / 1e6)
            seen.append((sent, at))
        else:
            unchanged += 1
    sim.command("resume")
    return latencies, unchanged, seen


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def print_latency(latencies, unchanged, steps, limit_ms):
    print("sim tick -> pixels on screen (sim paused, one record per step; the widget's rows read every ~0.5 ms):")
    print("  %d steps: %d changed the widget, %d did not within %d ms" % (steps, len(latencies), unchanged, limit_ms))
    if latencies:
        print("  median %.1f ms   p95 %.1f ms   max %.1f ms   (min %.1f ms)"
              % (statistics.median(latencies), percentile(latencies, 95), max(latencies), min(latencies)))


def print_screen_latency(latencies, frames, unnamed, seconds):
    print("sim tick -> pixels on screen at 60 Hz (the throttle bar's height read off the screen at each change,"
          " matched to the record of that level published last):")
    print("  %.0f s: %d changes of the bar, %d records named, %d changes naming none" % (
        seconds, frames, len(latencies), unnamed))
    if latencies:
        print("  median %.1f ms   p95 %.1f ms   max %.1f ms   (min %.1f ms)"
              % (statistics.median(latencies), percentile(latencies, 95), max(latencies), min(latencies)))


def fresh_trace_dir(run, out):
    """The run's trace folder, the user's own for no one else to write, for
    every process started from now on."""
    folder = os.path.join(out, "trace")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder, mode=0o700)
    os.chmod(folder, 0o700)
    run.env["KIVO_FRAME_TRACE"] = folder
    return folder


def page_got_data(run):
    """Whether a page marked a frame it got from the data server."""
    for path in glob.glob(os.path.join(run.env["KIVO_FRAME_TRACE"], "*.trace")):
        with open(path, errors="replace") as f:
            if any(line.startswith("hop got ") for line in f):
                return True
    return False


def start_desktop(run):
    desktop = run.desktop()
    # A release build logs no debug line ("Overlay page connected"): the
    # pages' own marks in the frame trace say that data arrives.
    until(lambda: page_got_data(run), "a page that got data", 4 * WAIT)
    run.screen.wait_for(lambda: run.screen.find_window("^Kivo Marvane$") is not None, "the main window", 4 * WAIT)
    return desktop


def shown_rects(config, target, mode="live"):
    """Where the widgets shown in `mode` lie on the screen: the place the
    overlay host (and the peer) gives each, from its manifest's position and
    size unless the config sets them."""
    rects = []
    for w, entry in sorted(config["widgets"].items()):
        if not entry.get("shown", {}).get(mode):
            continue
        with open(os.path.join(WIDGETS, w, "manifest.json")) as f:
            manifest = json.load(f)
        spec = dict(manifest["position"], **manifest["size"])
        spec.update({k: entry[k] for k in ("anchor", "offsetX", "offsetY", "width", "height") if k in entry})
        rects.append(place(spec, target))
    return rects


def start_road(run, road, out, target, rects):
    """The road's root process: the desktop program (with the overlay host,
    or the peer in its place), or the native floor over `rects`. The sim's
    window is raised before the floor's, after the desktop program's."""
    if road == "floor":
        floor = run.start([os.path.join(run.build, "bench", "system", "native_floor"),
                           *("%d,%d,%d,%d" % r for r in rects)], "native_floor", stdin=True)
        line = floor.expect(re.compile(r"^(ready|error)"), 2 * WAIT)
        if line.startswith("error"):
            raise AssertionError("native_floor: " + line)
        return floor
    if road == "webkit":
        run.env.update(KIVO_OVERLAY_ENGINE="webkit")
    if road == "peer":
        run.env.update(KIVO_OVERLAY_HOST=PEER_HOST, KIVO_PEER_TARGET="%d,%d,%d,%d" % target,
                       KIVO_PEER_LOG=os.path.join(out, "peer.log"))
    return start_desktop(run)


def raise_peer(run):
    """The peer's windows over the sim's, raised after it as our overlays
    stay over it: ordinary windows, on a screen with no window manager."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "chromium"], env=run.env,
                           capture_output=True, text=True, timeout=WAIT)
    for window in found.stdout.split():
        subprocess.run(["xdotool", "windowraise", window], env=run.env, capture_output=True, timeout=WAIT)


def stop_road(root, road):
    if road == "floor":
        root.end()
        return root.popen.returncode
    return root.stop(WAIT)


def measure_one(args, out, road):
    figures = {}
    with Run(args.build, out) as run:
        # The sim's marks are the floor's too; the road's own only where it has a page.
        trace_dir = fresh_trace_dir(run, out)
        road_trace = trace_dir if road != "floor" else None
        fixture, level_of = marked_fixture(run.scratch)
        run.write_overlays(one_widget())
        if road != "floor":
            run.services()
        geometry = "%dx%d+%d+%d" % (SIM[2], SIM[3], SIM[0], SIM[1])
        sim = run.sim("--window-title", SIM_TITLE, "--window-geometry", geometry, ibt=fixture)
        if road == "floor":
            sim.command("window-raise")
        root = start_road(run, road, out, SIM, [RECT])
        # Our overlays show while the sim has the input focus, as when driving.
        if road != "floor":
            sim.command("window-raise")
        if road == "peer":
            raise_peer(run)
        run.screen.wait_for(lambda: widget_drawn(run), "the pedal trace on the screen", 4 * WAIT)
        counter = Counter(run, [RECT])
        time.sleep(args.warm_up)
        running = Window("idle, sim publishing at its tick rate (60 Hz)", root, args.idle, road_trace, counter,
                         road in OURS)
        figures["one"] = running.figures()
        run.screen.shot("one-%s" % road)
        sim.command("pause")
        time.sleep(2)
        # The program takes a sim silent for 30 s as gone.
        paused = Window("idle, sim paused (no new frames)", root, min(args.idle, PAUSED_AT_MOST), road_trace, counter)
        sim.command("resume")
        watch = Watch(run)
        latencies, unchanged, seen = tick_to_pixels(sim, watch, args.steps, args.limit_ms)
        run.screen.shot("after-steps")
        if latencies:
            figures["stepped"] = (statistics.median(latencies), percentile(latencies, 95))
        time.sleep(2)  # back at 60 Hz
        frames = read_levels(run, args.screen)
        status = stop_road(root, road)
        trace = Trace(trace_dir)
        shown, unnamed = screen_records(trace.ticks, frames, level_of)
        at_60 = [(seen_ns - tick) / 1e6 for tick, _, seen_ns in shown]
        if at_60:
            figures["screen"] = (statistics.median(at_60), percentile(at_60, 95))
        roads = stepped_roads(trace, seen, road in OURS) if road != "floor" else []
        roads_60 = screen_roads(trace, shown, road in OURS) if road != "floor" else []
    print("== one widget, %s: Xvfb 1280x800 + picom, fake-iracing --window (%s, its throttle stepping through %d"
          " levels), the pedal trace (620 x 150)" % (ROAD_NAMES[road], os.path.basename(FIXTURE), LEVELS))
    running.print()
    paused.print()
    print_latency(latencies, unchanged, args.steps, args.limit_ms)
    if roads:
        print_hops("hop by hop, each step's record", hop_times(roads), len(roads))
    print_screen_latency(at_60, len(frames), unnamed, args.screen)
    if roads_60:
        print_hops("hop by hop, each record read off the screen at 60 Hz", hop_times(roads_60), len(roads_60))
    print("screenshots, logs and traces: %s; exit status %s" % (out, status))
    return figures


def replay_shown(sim, limit):
    """Asks the sim for its replay until a whole lap is on its tape."""
    deadline = time.monotonic() + limit
    while True:
        sim.popen.stdin.write(b"replay\n")
        sim.popen.stdin.flush()
        line = sim.expect(re.compile(r"^(replaying from=|error)"), WAIT)
        if line.startswith("replaying"):
            return
        if time.monotonic() > deadline:
            raise AssertionError("the sim's replay never started: " + line)
        sim.expect("lap number=", limit)


def measure_ten(args, out, road):
    figures = {}
    target = (0, 0) + TEN_SCREEN
    config = ten_widgets()
    rects = shown_rects(config, target)
    windows = []
    with Run(args.build, out, size=TEN_SCREEN) as run:
        trace_dir = fresh_trace_dir(run, out) if road != "floor" else None
        run.write_overlays(config)
        if road != "floor":
            run.services()
        geometry = "%dx%d+0+0" % TEN_SCREEN
        sim = run.sim("--window-title", SIM_TITLE, "--window-geometry", geometry, "--drive-track", LAYOUT,
                      "--time-scale", str(TIME_SCALE))
        if road == "floor":
            sim.command("window-raise")
        root = start_road(run, road, out, target, rects)
        if road != "floor":
            sim.command("window-raise")
        if road == "peer":
            time.sleep(args.warm_up)  # eight windows to open and place
            raise_peer(run)
        counter = Counter(run, rects)
        time.sleep(args.warm_up)
        windows.append(Window("ten widgets asked for, the eight live ones shown, sim driving at 60 Hz", root,
                              args.idle, trace_dir, counter, road in OURS))
        figures["eight"] = windows[-1].figures()
        run.screen.shot("ten-live-%s" % road)
        if road == "ours":
            replay_shown(sim, 6 * WAIT)
            time.sleep(min(args.warm_up, 5))
            windows.append(Window("ten widgets asked for, the sim's replay: the replay-only two and the track map"
                                  " shown", root, args.idle, trace_dir))
            run.screen.shot("ten-replay")
            sim.popen.stdin.write(b"replay %g\n" % PAST_THE_END)
            sim.popen.stdin.flush()
            sim.expect(re.compile(r"^(replaying from=|error)"), WAIT)
            time.sleep(min(args.warm_up, 5))
            held = Window("the replay held past the stint's end (the tape's last record), the screen still", root,
                          args.idle, trace_dir, Counter(run, shown_rects(config, target, "replay")))
            windows.append(held)
            figures["past_end"] = dict(held.figures(), fps=max(held.window_fps))
        status = stop_road(root, road)
    print("== ten widgets, %s: Xvfb %dx%d + picom, fake-iracing --window at full screen driving the services' track"
          " (time scale %d), every widget at its default place" % ((ROAD_NAMES[road],) + TEN_SCREEN + (TIME_SCALE,)))
    for window in windows:
        window.print()
    print("screenshots, logs and traces: %s; exit status %s" % (out, status))
    return figures


ROAD_NAMES = {"ours": "ours (the overlay host, the engine it picks)",
              "webkit": "ours on WebKit (the overlay host, KIVO_OVERLAY_ENGINE=webkit)",
              "peer": "the browser peer (one Chromium, a window a widget)",
              "floor": "the native floor (cairo + XShmPutImage)"}


def other_benches(build):
    """The data server's tick-to-frame latency and the converter's ratio,
    from their own benchmark programs."""
    figures = {}
    bench = os.path.join(build, "benchmarks")
    done = subprocess.run([os.path.join(bench, "data_server_bench")], capture_output=True, text=True, timeout=600)
    print("== data_server_bench\n" + done.stdout.rstrip())
    for m in re.finditer(r"(\d+) page\(s\): p50 ([\d.]+) ms, p99 ([\d.]+) ms", done.stdout):
        figures["data_server_%s" % m.group(1)] = (float(m.group(2)), float(m.group(3)))
    done = subprocess.run([os.path.join(bench, "iracing_conversion_bench"), "--benchmark_format=json"],
                          capture_output=True, text=True, timeout=900)
    try:
        run = json.loads(done.stdout)["benchmarks"][0]
        figures["conversion"] = (run["ratio_to_baseline"], run["ratio_to_column_floor"], run["real_time"])
        print("== iracing_conversion_bench\n  one hour in %.0f ms: %.2f x the value-by-value reader, %.2f x the"
              " column floor" % (run["real_time"], run["ratio_to_baseline"], run["ratio_to_column_floor"]))
    except (ValueError, KeyError, IndexError):
        print("== iracing_conversion_bench: no figures (%s)" % done.stderr.strip()[-300:])
    return figures


def spread(values, unit="", form="%.1f"):
    """The rounds' values as "low-high", or the one value."""
    values = sorted(v for v in values if v is not None)
    if not values:
        return "-"
    low, high = form % values[0], form % values[-1]
    return (low if low == high else "%s-%s" % (low, high)) + unit


def ratios(a, b):
    """Ours to the other road's, round by round (the rounds interleave)."""
    return spread([x / y for x, y in zip(a, b) if x is not None and y], form="%.2f")


def print_table(figures):
    """Every figure of the run, over its rounds, with ours' ratios to the
    peer's and to the floor's."""
    rounds = {r: figures.get(r, []) for r in ROADS}
    rows = []

    def values(road, key, field):
        return [f.get(key, {}).get(field) for f in rounds[road]]

    def row(name, key, field, unit, target, form="%.1f"):
        cells = [spread(values(r, key, field), unit, form) for r in ROADS]
        ours = values("ours", key, field)
        rows.append((name, *cells, ratios(ours, values("peer", key, field)), ratios(ours, values("floor", key, field)),
                     target))

    row("eight live widgets: frames on screen per window (median)", "eight", "fps", "/s", "60/s")
    row("eight live widgets: CPU of the set", "eight", "cpu", " %", "<= 60 %")
    row("eight live widgets: CPU per widget-frame on screen", "eight", "ms_per_frame", " ms", "")
    row("eight live widgets: PSS", "eight", "pss", " MiB", "<= 300 MiB")
    row("one widget: frames on screen", "one", "fps", "/s", "60/s")
    row("one widget: frames the page drew", "one", "drawn", "/s", "")
    row("one widget: CPU of the set", "one", "cpu", " %", "<= 20 %")
    row("one widget: of it, the host's own process", "one", "host_cpu", " %", "")
    row("one widget: CPU per frame on screen", "one", "ms_per_frame", " ms", "")
    def latency(name, key):
        for i, (which, target) in enumerate((("median", "<= 10 ms"), ("p95", "<= 16.7 ms"))):
            got = {r: [f[key][i] if key in f else None for f in rounds[r]] for r in ROADS}
            rows.append(("%s, %s" % (name, which), *(spread(got[r], " ms") for r in ROADS),
                         ratios(got["ours"], got["peer"]), ratios(got["ours"], got["floor"]), target))

    latency("stepped tick -> pixels", "stepped")
    latency("60 Hz tick -> pixels (read off the screen)", "screen")
    row("one widget at 60 Hz: sim tick -> page drawn, median", "one", "tick_drawn", " ms", "")
    row("one widget at 60 Hz: sim tick -> put (ours), median", "one", "tick_put", " ms", "")
    row("the peer's relay and page server, apart: CPU with one widget", "one", "relay_cpu", " %", "")
    row("the peer's relay and page server, apart: CPU with eight", "eight", "relay_cpu", " %", "")
    held = [f.get("past_end") for f in rounds["ours"] if f.get("past_end")]
    rows.append(("replay past the stint's end, screen still: CPU / frames",
                 "%s / %s" % (spread([h["cpu"] for h in held], " %"), spread([h["fps"] for h in held], "/s"))
                 if held else "-", "-", "-", "-", "-", "-", "<= 1 %, 0"))
    for pages in (1, 10):
        got = figures.get("other", {}).get("data_server_%d" % pages)
        rows.append(("data server tick -> frame p99 (p50), %d page%s" % (pages, "s" if pages > 1 else ""),
                     "%.2f (%.2f) ms" % (got[1], got[0]) if got else "-", "-", "-", "-", "-", "-", "<= 1 ms"))
    got = figures.get("other", {}).get("conversion")
    rows.append((".ibt -> recording, one hour: x the reader of every value (x the column floor)",
                 "%.2f (%.2f)" % (got[0], got[1]) if got else "-", "-", "-", "-", "-", "-", "<= 2"))
    print("== the figures over %d round(s) (CPU %% of one core; ratios are ours to the peer's and to the floor's, "
          "round by round)" % max(len(r) for r in rounds.values()))
    header = ("figure", "ours", "ours on WebKit", "peer", "floor", "/peer", "/floor", "target")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    for r in [header] + rows:
        print("  " + "  ".join(str(c).ljust(w) for c, w in zip(r, widths)))


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def measure(args):
    out = os.path.join(args.build, "bench", "system", "out")
    print("build %s" % build_name(args.build))
    print("cores %s; load average at the start %s" % (sorted(os.sched_getaffinity(0)), load()))
    figures = {road: [] for road in args.roads}
    # Round by round, every road in turn: the machine's load falls on all alike.
    for n in range(args.rounds):
        for road in args.roads:
            figures[road].append({})
        if not args.ten_only:
            for road in args.roads:
                figures[road][n].update(measure_one(args, os.path.join(out, "one-%s-%d" % (road, n)), road))
                print("load average %s" % load())
        for road in args.roads:
            figures[road][n].update(measure_ten(args, os.path.join(out, "ten-%s-%d" % (road, n)), road))
            print("load average %s" % load())
    if not args.no_others:
        figures["other"] = other_benches(args.build)
    print_table(figures)
    print("load average at the end %s" % load())


def interrupt(signum, frame):
    """SIGTERM ends the run as Ctrl-C does: the harness ends every process."""
    raise KeyboardInterrupt


def run_measure(args):
    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        make_private_world(args.build)
        measure(args)
    except AssertionError as e:
        print("system_bench: %s" % e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("system_bench: interrupted", file=sys.stderr)
        return 130
    finally:
        sys.stdout.flush()
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--idle", type=float, default=20.0, help="seconds of each idle window")
    parser.add_argument("--warm-up", type=float, default=10.0, help="seconds after the widgets show")
    parser.add_argument("--steps", type=int, default=60)
    parser.add_argument("--limit-ms", type=int, default=3000, help="how long a step may take to show")
    parser.add_argument("--screen", type=float, default=10.0, help="seconds of reading the bar at 60 Hz")
    parser.add_argument("--ten-only", action="store_true", help="only the ten widgets' run")
    parser.add_argument("--roads", default=",".join(ROADS), help="of ours, webkit, peer and floor, in this order")
    parser.add_argument("--rounds", type=int, default=1, help="times every road is run, in turn")
    parser.add_argument("--no-others", action="store_true", help="without the data server's and converter's benches")
    parser.add_argument("--in-namespaces", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.roads = [r for r in args.roads.split(",") if r]
    if not args.roads or any(r not in ROADS for r in args.roads):
        parser.error("--roads takes ours, webkit, peer and floor")
    if not args.in_namespaces:
        return in_namespaces(sys.argv[1:])
    if os.getpid() != 1:
        print("system_bench: --in-namespaces is for the run's own first process", file=sys.stderr)
        return 2
    return as_init(lambda: run_measure(args))


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The whole set as a user runs it, idle with one widget shown, and the time
from a sim tick to its pixels on the screen.

Under a private Xvfb with picom (tests/system/harness.py): the stand-in web
services, the stand-in sim with its window replaying the real fixture, and the
desktop program with the overlays on and only the pedal trace shown (the
user's overlays.json is written before the start). Printed:

- idle: CPU of the desktop program and of the overlay host, each with its
  child processes (WebKit's), over IDLE seconds read from /proc/<pid>/stat,
  with the sim publishing at its tick rate and with it paused; the resident
  memory (VmRSS) of every one of those processes and the sums;
- tick to pixels: the sim paused, each `step` publishes the next record; the
  pedal trace moves with every record (its traces scroll with the session
  time), and screen_watch reads the widget's rows of the root window until
  they change. Median, 95th percentile and maximum over STEPS steps;
- frames on screen: the overlay host's frame trace (KIVO_FRAME_TRACE, a
  line per frame put) counted over each idle window;
- hop by hop: for each step, the first traced frame whose damage came after
  it: step -> the page's damage seen by the host (sim -> shared memory ->
  the program's WebSocket -> the page -> its drawn update), -> snapshot
  asked, -> snapshot in the host, -> presented (the host's copy), -> put,
  -> on screen (screen_watch).

usage: system_bench.py BUILD_DIR [--idle SECONDS] [--steps N] [--warm-up SECONDS]
"""

import argparse
import os
import re
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "system"))
from harness import FIXTURE, MARKER, WAIT, Run, marked_processes  # noqa: E402

SIM = (100, 80, 960, 540)  # x, y, width, height on the 1280 x 800 screen
SIM_TITLE = "iRacing.com Simulator"  # what the program's overlays follow
WIDGET = {"anchor": "left", "offsetX": 20, "offsetY": 340, "width": 620, "height": 150}
RECT = (SIM[0] + WIDGET["offsetX"], SIM[1] + WIDGET["offsetY"], WIDGET["width"], WIDGET["height"])
INSET = 6  # clear of the panel's rounded corners and its edge
# Processes of another run on this machine: the program would read its sim.
FOREIGN = {"kivo-desktop", "KivoOverlay", "iRacingSim64DX1"}
PAUSED_AT_MOST = 20  # seconds
TICKS = os.sysconf("SC_CLK_TCK")


def user_overlays():
    """Overlays on, only the pedal trace shown (it is the one shown by
    default), at a fixed place over the sim's window."""
    return {"enabled": True, "widgets": {"pedal-trace": dict(widget="pedal-trace", shown={"live": True}, **WIDGET)}}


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
    return os.path.basename(first) or comm


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def foreign(run):
    """Programs and sims of another run now going on this machine."""
    ours = set(marked_processes(("%s=%s" % (MARKER, run.env[MARKER])).encode()))
    return sorted({comm for pid, (comm, _, _) in all_stats().items() if comm in FOREIGN and pid not in ours})


def wait_for_quiet_machine(limit):
    """Another run's program or sim would share this run's machine-wide
    names: wait until none is left."""
    deadline = time.monotonic() + limit
    while True:
        others = sorted({comm for comm, _, _ in all_stats().values() if comm in FOREIGN})
        if not others:
            return
        if time.monotonic() > deadline:
            raise AssertionError("another run is still going on this machine: " + ", ".join(others))
        time.sleep(2)


# -- the set ----------------------------------------------------------------


def start_sim(run, limit):
    """The stand-in sim with its window; its status port is fixed, so a run
    holding it is waited for."""
    deadline = time.monotonic() + limit
    while True:
        try:
            geometry = "%dx%d+%d+%d" % (SIM[2], SIM[3], SIM[0], SIM[1])
            sim = run.sim("--window-title", SIM_TITLE, "--window-geometry", geometry)
            sim.expect("ready")
            return sim
        except AssertionError:
            if time.monotonic() > deadline:
                raise
            time.sleep(1)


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


def idle_figures(desktop, seconds, trace):
    """Per process of the desktop program's tree: CPU % of one core over the
    window and VmRSS at its end; and the frames put per second."""
    before = all_stats()
    start = time.monotonic()
    start_ns = time.monotonic_ns()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    put = frames_put(trace, start_ns, time.monotonic_ns())
    after = all_stats()
    rows = []
    for pid in descendants(desktop.pid, after):
        comm, ppid, ticks = after[pid]
        used = ticks - (before[pid][2] if pid in before else 0)
        rows.append({"pid": pid, "ppid": ppid, "comm": comm, "name": name_of(pid, comm),
                     "cpu": 100.0 * used / TICKS / elapsed, "rss": rss_kib(pid) / 1024.0})
    return rows, elapsed, put / elapsed


def print_idle(title, rows, elapsed, fps, desktop_pid):
    host = next((r["pid"] for r in rows if r["comm"] == "KivoOverlay"), None)
    in_host = set()
    if host is not None:
        stats = {r["pid"]: (r["comm"], r["ppid"], 0) for r in rows}
        in_host = set(descendants(host, stats))
    print("%s, %.1f s: frames on screen %.1f/s" % (title, elapsed, fps))
    print("  %-26s %8s %8s %10s" % ("process", "pid", "cpu %", "rss MiB"))
    for r in rows:
        print("  %-26s %8d %8.1f %10.1f" % (("  " if r["pid"] in in_host and r["pid"] != host else "") + r["name"],
                                             r["pid"], r["cpu"], r["rss"]))
    groups = [("desktop program + children", [r for r in rows if r["pid"] not in in_host]),
              ("overlay host + children", [r for r in rows if r["pid"] in in_host]),
              ("together", rows)]
    for name, members in groups:
        print("  %-32s cpu %6.1f %%   rss %8.1f MiB" % (name, sum(r["cpu"] for r in members),
                                                       sum(r["rss"] for r in members)))
    if host is None:
        print("  (no overlay host was running)")
    print("  (cpu %% of one core; desktop program pid %d)" % desktop_pid)


def read_trace(path):
    """The host's traced frames: dicts of CLOCK_MONOTONIC ns by step."""
    frames = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 12 and parts[0] == "frame":
                    frames.append({parts[i]: int(parts[i + 1]) for i in range(0, 12, 2)})
    except FileNotFoundError:
        pass
    return frames


def frames_put(path, start_ns, end_ns):
    return sum(1 for f in read_trace(path) if start_ns <= f["put"] < end_ns)


HOPS = [("step -> damage in host (sim, program, page, its drawn update)", "sent", "damage"),
        ("damage -> snapshot asked", "damage", "asked"),
        ("snapshot asked -> in host (web process draws again)", "asked", "shot"),
        ("snapshot -> presented (host copy)", "shot", "presented"),
        ("presented -> put", "presented", "put"),
        ("put -> on screen", "put", "seen")]


def hop_trace(steps_seen, frames):
    """Per hop, the ms of each step matched with its first frame."""
    hops = {name: [] for name, _, _ in HOPS}
    for sent, seen in steps_seen:
        frame = next((f for f in frames if f["damage"] >= sent), None)
        if frame is None or frame["put"] > seen:
            continue
        times = dict(frame, sent=sent, seen=seen)
        for name, a, b in HOPS:
            hops[name].append((times[b] - times[a]) / 1e6)
    return hops


def print_hops(hops):
    print("hop by hop (ms; each step's first traced frame, %d steps matched):" % len(next(iter(hops.values()))))
    for name, _, _ in HOPS:
        values = hops[name]
        if values:
            print("  %-62s median %6.1f   p95 %6.1f" % (name, statistics.median(values), percentile(values, 95)))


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


def measure(args):
    wait_for_quiet_machine(args.quiet_limit)
    out = os.path.join(args.build, "bench", "system", "out")
    trace = os.path.join(out, "frame-trace.txt")
    with Run(args.build, out) as run:
        if os.path.exists(trace):
            os.remove(trace)
        run.env["KIVO_FRAME_TRACE"] = trace
        run.write_overlays(user_overlays())
        run.services()
        sim = start_sim(run, 4 * WAIT)
        desktop = run.desktop()
        desktop.wait_log("Overlay page connected", 4 * WAIT)
        run.screen.wait_for(lambda: run.screen.find_window("^Kivo Marvane$") is not None, "the main window", 4 * WAIT)
        # The overlays show while the sim has the input focus, as when driving.
        sim.command("window-raise")
        run.screen.wait_for(lambda: widget_drawn(run), "the pedal trace on the screen", 4 * WAIT)
        time.sleep(args.warm_up)
        others = set(foreign(run))
        running, running_s, running_fps = idle_figures(desktop, args.idle, trace)
        others.update(foreign(run))
        sim.command("pause")
        time.sleep(2)
        # The program takes a sim silent for 30 s as gone.
        paused, paused_s, paused_fps = idle_figures(desktop, min(args.idle, PAUSED_AT_MOST), trace)
        others.update(foreign(run))
        sim.command("resume")
        watch = Watch(run)
        latencies, unchanged, seen = tick_to_pixels(sim, watch, args.steps, args.limit_ms)
        others.update(foreign(run))
        run.screen.shot("after-steps")
        status = desktop.stop(WAIT)
        print("build %s" % build_name(args.build))
        print("set: Xvfb 1280x800 + picom, fake-services, fake-iracing --window (%s), kivo-desktop with its window,"
              " overlays on, the pedal trace shown (620 x 150)" % os.path.basename(FIXTURE))
        print_idle("idle, sim publishing at its tick rate (60 Hz)", running, running_s, running_fps, desktop.pid)
        print_idle("idle, sim paused (no new frames)", paused, paused_s, paused_fps, desktop.pid)
        print_latency(latencies, unchanged, args.steps, args.limit_ms)
        print_hops(hop_trace(seen, read_trace(trace)))
        print("screenshots and logs: %s; desktop program exit status %s" % (out, status))
        if others:
            print("WARNING: another run shared this machine (%s): its sim and load distort these figures"
                  % ", ".join(sorted(others)))


def interrupt(signum, frame):
    """SIGTERM ends the run as Ctrl-C does: the harness ends every process."""
    raise KeyboardInterrupt


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--idle", type=float, default=20.0, help="seconds of each idle window")
    parser.add_argument("--warm-up", type=float, default=10.0, help="seconds after the widget shows")
    parser.add_argument("--steps", type=int, default=60)
    parser.add_argument("--limit-ms", type=int, default=3000, help="how long a step may take to show")
    parser.add_argument("--quiet-limit", type=float, default=600.0,
                        help="seconds to wait for another run on this machine to end")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    signal.signal(signal.SIGTERM, interrupt)
    try:
        measure(args)
    except AssertionError as e:
        print("system_bench: %s" % e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("system_bench: interrupted", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())

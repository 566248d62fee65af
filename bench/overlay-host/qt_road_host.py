#!/usr/bin/env python3
"""The Qt WebEngine road's host (stage_roads_bench.py), started in the overlay
host's place as the system benchmark's browser peer is: it speaks the host's
side of the pipe (ready, then the token, the config and the session) and, once
a session is on, starts qt_stage_road with one stage page holding every widget
shown live, stacked as the stage lays out slots, each shown in a window at the
place the overlay host would put it over the sim's window (KIVO_PEER_TARGET
"x,y,width,height"). The stage's address carries the token, so it goes to
qt_stage_road on its standard input, never on a command line.

qt_stage_road dies with this process (PR_SET_PDEATHSIG) and is ended on the
"shutdown" message, the end of standard input or SIGTERM. Notes go to
KIVO_PEER_LOG, qt_stage_road's standard error beside it (".qt")."""

import json
import os
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "system"))
from peer_host import die_with_parent, messages, note, place, send  # noqa: E402

END_WAIT = 10  # seconds qt_stage_road has to end once its input closes


def setup_for(config, target, port, token, web_root, trace_dir):
    """qt_stage_road's setup line: the live widgets stacked top to bottom."""
    widgets, windows, y, width = [], [], 0, 1
    for widget in config["widgets"]:
        if "live" not in widget.get("modes", []):
            continue
        x_at, y_at, w, h = place(widget, target)
        widgets.append({"instance": widget["instance"], "widget": widget["widget"], "x": 0, "y": y, "width": w,
                        "height": h, "editing": False, "settings": widget["settings"]})
        windows.append([0, y, w, h, x_at, y_at])
        y += h
        width = max(width, w)
    layout = {"type": "layout", "width": width, "height": max(1, y), "widgets": widgets}
    url = "kivo-widget://stage/index.html?port=%d&token=%s&trace=%s" % (port, token, "1" if trace_dir else "0")
    return {"root": web_root, "url": url, "page": [width, max(1, y)], "layout": layout, "slots": windows,
            "trace": trace_dir or ""}


def start(setup, build):
    program = os.path.join(build, "bench", "overlay-host", "qt_stage_road")
    log = os.environ.get("KIVO_PEER_LOG")
    err = open(log + ".qt", "ab") if log else subprocess.DEVNULL
    proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err,
                            preexec_fn=die_with_parent)
    proc.stdin.write((json.dumps(setup) + "\n").encode())
    proc.stdin.flush()
    note("qt_stage_road pid %d, page %dx%d, %d slots" % (proc.pid, *setup["page"], len(setup["slots"])))
    return proc


def end(proc):
    try:
        proc.stdin.close()
    except OSError:
        pass
    try:
        proc.wait(timeout=END_WAIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run(args):
    port = int(next(a.split("=", 1)[1] for a in args if a.startswith("--data-port=")))
    web_root = next(a.split("=", 1)[1] for a in args if a.startswith("--web-root="))
    target = tuple(int(v) for v in os.environ["KIVO_PEER_TARGET"].split(","))
    build = os.environ["KIVO_QT_ROAD_BUILD"]
    send({"type": "ready", "protocol": 3})
    token, config, session, proc = None, None, None, None
    try:
        for msg in messages():
            kind = msg.get("type")
            if kind == "shutdown":
                break
            if kind == "token":
                token = msg["token"]
            elif kind == "config":
                config = msg
            elif kind == "session":
                session = msg
            if config and session and session.get("active") and token and not proc:
                proc = start(setup_for(config, target, port, token, web_root, os.environ.get("KIVO_FRAME_TRACE")),
                             build)
    finally:
        if proc:
            end(proc)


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

#!/usr/bin/env python3
"""A stand-in overlay host for supervision tests, framing independently of the
desktop side. KIVO_STANDIN_MODE picks what it does: "crash" exits with 3 at
once, "trap" ends by SIGTRAP at once (as WebKitGTK's fatal errors end a host), "placement" answers the first "config" with a "placement", "stall"
says "ready" and then never reads, "error" answers the first "config" with
an "error", as a host whose page is given up does, and reads on, "flood" answers
it with 200 placements of one widget, each a pixel wider (a widget asking
for a new size in a loop), then an "error" to mark their end. Every received message and the argument
list go as JSON lines to KIVO_STANDIN_RECORD."""

import json
import os
import resource
import signal
import struct
import sys
import time

mode = os.environ.get("KIVO_STANDIN_MODE", "")
record = os.environ.get("KIVO_STANDIN_RECORD")


def note(obj):
    if record:
        with open(record, "a") as f:
            f.write(json.dumps(obj) + "\n")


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


note({"argv": sys.argv[1:], "cwd": os.getcwd(), "fds": sorted(int(f) for f in os.listdir("/proc/self/fd"))})
if mode == "crash":
    sys.exit(3)
if mode == "trap":
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # no core file in the program's folder
    os.kill(os.getpid(), signal.SIGTRAP)
send({"type": "ready", "protocol": 3})
if mode == "stall":
    time.sleep(120)
    sys.exit(0)
placed = False
failed = False
while True:
    head = read_exact(4)
    if head is None:
        break
    body = read_exact(struct.unpack("<I", head)[0])
    if body is None:
        break
    msg = json.loads(body)
    note(msg)
    if msg.get("type") == "shutdown":
        break
    if mode == "error" and msg.get("type") == "config" and not failed:
        failed = True
        send({"type": "error", "message": "The overlay page kept crashing, so it was stopped"})
    if mode == "placement" and msg.get("type") == "config" and not placed:
        placed = True
        send({"type": "placement", "instance": "pedal-trace", "anchor": "right", "offsetX": 0, "offsetY": 12,
              "width": 700, "height": 160})
        send({"type": "placement", "instance": "nobody", "anchor": "left", "offsetX": 1, "offsetY": 1,
              "width": 1.5, "height": 1})
    if mode == "flood" and msg.get("type") == "config" and not placed:
        placed = True
        for width in range(500, 700):
            send({"type": "placement", "instance": "pedal-trace", "anchor": "right", "offsetX": 0, "offsetY": 12,
                  "width": width, "height": 160})
        send({"type": "error", "message": "flood sent"})

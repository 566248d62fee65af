#!/usr/bin/env python3
"""The whole-system data run beside decoys: a second copy of the stand-in web
services on their default ports (47801-47805) and of the stand-in sim on the
simulator's own names and status port (32034), as another clone's run or the
user's own would hold them. The data run must pass without ever reaching them:
the decoy services record no request and the decoy sim hears no broadcast.

    beside_decoys_test.py <build dir> <repository dir> <output dir>

Ports the decoys cannot take are waited for a while; when they stay held (by
another clone's run of this test, or by a build that knows only the default
ports), the run goes on beside their holder, which is a decoy as good, and
only what our own decoys saw is checked. A decoy that fails otherwise fails
the test: it never runs with nothing on the default names."""

import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from harness import FIXTURE, SERVICES_READY, WAIT, Proc  # noqa: E402

PORT_WAIT = 60  # seconds another holder of the default ports is waited for
HELD = "Address already in use"
DATA_RUN_LIMIT = 900


def decoy_env(scratch):
    """The environment of a run that knows nothing of per-run names."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("KIVO_SIM_NAMESPACE", "KIVO_SERVICES_FILE", "KIVO_SIM_STATUS_PORT")}
    env["TMPDIR"] = scratch
    return env


def start_decoy(args, name, env, scratch, ready):
    """The decoy once it prints `ready`; one that cannot start (its port or
    name taken) is tried again until PORT_WAIT has passed. None when the port
    is still held then: another holds the default names for us."""
    deadline = time.monotonic() + PORT_WAIT
    while True:
        proc = Proc(args, name, env, scratch, stdin=True)
        try:
            proc.expect(ready)
            return proc
        except AssertionError:
            proc.end()
            if time.monotonic() > deadline:
                if HELD in proc.text():
                    print("%s: the default port is held by another; the run goes on beside it" % name)
                    return None
                raise AssertionError("the decoy %s could not start on the default names and ports:\n%s"
                                     % (name, proc.text())) from None
            time.sleep(2)


def main(build, root, out):
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="kivo-decoys-") as scratch:
        env = decoy_env(scratch)
        requests = os.path.join(scratch, "requests")
        decoys = []
        try:
            services = start_decoy([os.path.join(build, "tools", "fake-services", "fake-services"),
                                    "--ca-out", os.path.join(scratch, "ca.pem"), "--requests", requests],
                                   "decoy-services", env, scratch, SERVICES_READY)
            decoys += [services] if services else []
            sim = start_decoy([os.path.join(build, "tools", "fake-iracing", "fake-iracing"), "--ibt", FIXTURE,
                               "--telemetry-dir", scratch], "decoy-sim", env, scratch, "ready port=32034 ")
            decoys += [sim] if sim else []
            data_run = subprocess.run([sys.executable, os.path.join(HERE, "data_run_test.py"), build, root,
                                       os.path.join(out, "data_run")], timeout=DATA_RUN_LIMIT)
            for decoy in decoys:
                assert decoy.running(), "the decoy %s ended during the run:\n%s" % (decoy.name, decoy.text())
            assert data_run.returncode == 0, "the data run failed beside the decoys"
            reached = sorted(os.listdir(requests)) if os.path.isdir(requests) else []
            assert reached == [], "the run's program reached the decoy services: %s" % reached
            heard = [line for line in sim.lines if line.startswith("broadcast ")] if sim else []
            assert heard == [], "the run's program broadcast to the decoy sim: %s" % heard
        finally:
            for decoy in reversed(decoys):
                decoy.end()
                with open(os.path.join(out, decoy.name + ".out"), "w") as f:
                    f.write(decoy.text() + "\n")
    print("the data run passed beside the decoys")


if __name__ == "__main__":
    main(*sys.argv[1:4])

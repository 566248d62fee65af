#!/usr/bin/env python3
"""The layer check on small trees planted in a temporary git folder: an include
against the order fails it, naming the line; one along the order passes."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layers.py")

# name: (files of the tree, the line the check names or None when it passes)
CASES = {
    "base reaching up to the hub": (
        {"kivo-desktop/pkg/base/a.cpp": '#include "pkg/base/a.h"\n#include "pkg/live/hub.h"\n',
         "kivo-desktop/pkg/base/a.h": "", "kivo-desktop/pkg/live/hub.h": ""},
        'kivo-desktop/pkg/base/a.cpp:2: "pkg/live/hub.h" is in telemetry core, above base',
    ),
    "the hub on base": (
        {"kivo-desktop/pkg/live/hub.cpp": '#include "hub.h"\n#include "pkg/base/a.h"\n',
         "kivo-desktop/pkg/live/hub.h": "", "kivo-desktop/pkg/base/a.h": ""},
        None,
    ),
    "the sim's stand-in on the Direct3D layer": (
        {"tools/fake-iracing/simulator.cpp": '#include "d3d/screen.h"\n', "platform/d3d/screen.h": ""},
        'tools/fake-iracing/simulator.cpp:1: "d3d/screen.h" is in graphics, above stand-ins',
    ),
    "a test on a stand-in": (
        {"kivo-desktop/pkg/login/flow_test.cpp": '#include "fake-services/testing/fixture.h"\n',
         "tools/fake-services/testing/fixture.h": ""},
        None,
    ),
    "a component's code on a stand-in": (
        {"kivo-desktop/pkg/login/flow.cpp": '#include "fake-services/testing/fixture.h"\n',
         "tools/fake-services/testing/fixture.h": ""},
        'kivo-desktop/pkg/login/flow.cpp:1: "fake-services/testing/fixture.h" is in stand-ins, above shell',
    ),
    "a folder with no layer": (
        {"kivo-desktop/pkg/newthing/x.cpp": "int x;\n"},
        "kivo-desktop/pkg/newthing/x.cpp: its folder has no layer in scripts/check-layers.py",
    ),
}


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["git", "init", "-q", root], check=True, timeout=60)
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        return subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True, timeout=60)


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        for name, (files, named) in CASES.items():
            with self.subTest(name):
                done = run_check(files)
                if named is None:
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                else:
                    self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                    self.assertIn(named, done.stdout.splitlines())


if __name__ == "__main__":
    unittest.main()

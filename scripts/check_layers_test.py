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
    "base reaching up with an angled include": (
        {"kivo-desktop/pkg/base/a.cpp": "#include <vector>\n#include <pkg/overlays/service.h>\n",
         "kivo-desktop/pkg/overlays/service.h": ""},
        'kivo-desktop/pkg/base/a.cpp:2: "pkg/overlays/service.h" is in overlays and cloud sync, above base',
    ),
    "the sim's stand-in on the Direct3D layer, angled": (
        {"tools/fake-iracing/simulator.cpp": "#include <d3d/screen.h>\n", "platform/d3d/screen.h": ""},
        'tools/fake-iracing/simulator.cpp:1: "d3d/screen.h" is in graphics, above stand-ins',
    ),
    "the host on the engine's interface": (
        {"overlay-host/stage.cpp": '#include "cef/cef.h"\n#include <cef/cef_message_router.h>\n',
         "platform/cef/cef.h": "", "platform/cef/cef_message_router.h": ""},
        None,
    ),
    "the host on an engine's browser": (
        {"overlay-host/stage.cpp": '#include "cef/cef.h"\n#include "cef/qt_browser.h"\n',
         "platform/cef/cef.h": "", "platform/cef/qt_browser.h": ""},
        'overlay-host/stage.cpp:2: "cef/qt_browser.h" is inside browser; its public part is '
        'platform/cef/cef.h, platform/cef/cef_message_router.h',
    ),
    "the host on the engines' shared internals, angled": (
        {"overlay-host/stage.cpp": "#include <cef/internal.h>\n", "platform/cef/internal.h": ""},
        'overlay-host/stage.cpp:1: "cef/internal.h" is inside browser; its public part is '
        'platform/cef/cef.h, platform/cef/cef_message_router.h',
    ),
    "an engine on the engines' shared internals": (
        {"platform/cef/qt_browser.cpp": '#include "internal.h"\n', "platform/cef/internal.h": ""},
        None,
    ),
    "the host's test on the fake engine": (
        {"overlay-host/stage_test.cpp": '#include "cef/fake/fake.h"\n', "platform/cef/fake/fake.h": ""},
        None,
    ),
    "the host itself on the fake engine": (
        {"overlay-host/stage.cpp": '#include "cef/fake/fake.h"\n', "platform/cef/fake/fake.h": ""},
        'overlay-host/stage.cpp:1: "cef/fake/fake.h" is inside browser; its public part is '
        'platform/cef/cef.h, platform/cef/cef_message_router.h',
    ),
    "a game on the service handler": (
        {"kivo-desktop/pkg/games/game_handler.h": '#include "pkg/services/servicehandler/service_handler.h"\n',
         "kivo-desktop/pkg/services/servicehandler/service_handler.h": ""},
        None,
    ),
    "the service handler on setup sync": (
        {"kivo-desktop/pkg/services/servicehandler/service_handler.h": '#include "pkg/services/setupsync/client.h"\n',
         "kivo-desktop/pkg/services/setupsync/client.h": ""},
        'kivo-desktop/pkg/services/servicehandler/service_handler.h:1: "pkg/services/setupsync/client.h" '
        "is in overlays and cloud sync, above shell",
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

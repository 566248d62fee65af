#!/usr/bin/env python3
"""The layer check on small trees planted in a temporary git folder, each with
the build's compile commands: an include against the order fails it, naming
the line; one along the order passes."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layers.py")


class Link(str):
    """A symbolic link in a planted tree, to this path."""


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
    "base on a stand-in through a header named like a test helper": (
        {"kivo-desktop/pkg/base/a.cpp": '#include "pkg/base/test_hook.h"\n',
         "kivo-desktop/pkg/base/test_hook.h": '#include "fake-services/testing/fixture.h"\n',
         "tools/fake-services/testing/fixture.h": ""},
        'kivo-desktop/pkg/base/a.cpp:1: "pkg/base/test_hook.h" is a test helper, in code that ships',
    ),
    "a stand-in on a test helper": (
        {"tools/fake-services/main.cpp": '#include "fake-services/test_pki.h"\n#include "pkg/base/testing/dir.h"\n',
         "tools/fake-services/test_pki.h": "", "kivo-desktop/pkg/base/testing/dir.h": ""},
        None,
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
        {"overlay-host/stage.cpp": '#include "cef/cef.h"\n#include "cef/qt/qt_browser.h"\n',
         "platform/cef/cef.h": "", "platform/cef/qt/qt_browser.h": ""},
        'overlay-host/stage.cpp:2: "cef/qt/qt_browser.h" is in Qt engine, above overlay host',
    ),
    "the host on the runtime's side of the engine seam, angled": (
        {"overlay-host/stage.cpp": "#include <cef/runtime/internal.h>\n", "platform/cef/runtime/internal.h": ""},
        'overlay-host/stage.cpp:1: "cef/runtime/internal.h" is in browser runtime, above overlay host',
    ),
    "an engine on the runtime's side of the seam": (
        {"platform/cef/qt/qt_browser.cpp": '#include "cef/runtime/internal.h"\n#include "cef/runtime/module.h"\n',
         "platform/cef/runtime/internal.h": "", "platform/cef/runtime/module.h": ""},
        None,
    ),
    "the browser base on the runtime's own state": (
        {"platform/cef/engine/browser.cpp": '#include "cef/runtime/state.h"\n', "platform/cef/runtime/state.h": ""},
        'platform/cef/engine/browser.cpp:1: "cef/runtime/state.h" is inside browser runtime; its public part is '
        "platform/cef/runtime/internal.h, platform/cef/runtime/module.h",
    ),
    "the real runtime on the fake engine": (
        {"platform/cef/runtime/engines.cpp": '#include "cef/fake/fake.h"\n', "platform/cef/fake/fake.h": ""},
        'platform/cef/runtime/engines.cpp:1: "cef/fake/fake.h" is in fake engine, above browser runtime',
    ),
    "one engine on the other": (
        {"platform/cef/qt/qt_engine.cpp": '#include "cef/webkit/webkit.h"\n', "platform/cef/webkit/webkit.h": ""},
        'platform/cef/qt/qt_engine.cpp:1: "cef/webkit/webkit.h" is in WebKit engine, above Qt engine',
    ),
    "the browser base on an engine": (
        {"platform/cef/engine/browser.cpp": '#include "cef/qt/qt_browser.h"\n', "platform/cef/qt/qt_browser.h": ""},
        'platform/cef/engine/browser.cpp:1: "cef/qt/qt_browser.h" is in Qt engine, above engine base',
    ),
    "the host's test on the fake engine": (
        {"overlay-host/stage_test.cpp": '#include "cef/fake/fake.h"\n', "platform/cef/fake/fake.h": ""},
        None,
    ),
    "the host itself on the fake engine": (
        {"overlay-host/stage.cpp": '#include "cef/fake/fake.h"\n', "platform/cef/fake/fake.h": ""},
        'overlay-host/stage.cpp:1: "cef/fake/fake.h" is in fake engine, above overlay host',
    ),
    "a comment inside the directive": (
        {"overlay-host/stage.cpp": '#include /* the page\'s */ "cef/engine/browser.h"\n',
         "platform/cef/engine/browser.h": ""},
        'overlay-host/stage.cpp:1: "cef/engine/browser.h" is in engine base, above overlay host',
    ),
    "a directive after a comment, continued on the next line": (
        {"kivo-desktop/pkg/base/a.cpp": '/* why */ # include \\\n  "pkg/live/hub.h"\n',
         "kivo-desktop/pkg/live/hub.h": ""},
        'kivo-desktop/pkg/base/a.cpp:1: "pkg/live/hub.h" is in telemetry core, above base',
    ),
    "a directive's name split over two lines": (
        {"kivo-desktop/pkg/base/a.cpp": '#inc\\\nlude "pkg/live/hub.h"\n', "kivo-desktop/pkg/live/hub.h": ""},
        'kivo-desktop/pkg/base/a.cpp:1: "pkg/live/hub.h" is in telemetry core, above base',
    ),
    "a directive opened by the digraph": (
        {"kivo-desktop/pkg/base/a.cpp": '%:include "pkg/live/hub.h"\n', "kivo-desktop/pkg/live/hub.h": ""},
        'kivo-desktop/pkg/base/a.cpp:1: "pkg/live/hub.h" is in telemetry core, above base',
    ),
    "directives inside comments and strings": (
        {"kivo-desktop/pkg/base/a.cpp": '// #include "pkg/live/hub.h"\n/*\n#include "pkg/live/hub.h"\n*/\n'
                                        'const char* page = R"x(\n#include "pkg/live/hub.h"\n)x";\n'
                                        "int n = 1'000; // ' \" /*\n",
         "kivo-desktop/pkg/live/hub.h": ""},
        None,
    ),
    "a computed include": (
        {"kivo-desktop/pkg/base/file.cpp": '#define H "pkg/overlays/service.h"\n#include H\n',
         "kivo-desktop/pkg/overlays/service.h": ""},
        "kivo-desktop/pkg/base/file.cpp:2: computed include H: name the header itself",
    ),
    "an include cycle": (
        {"kivo-desktop/pkg/base/error.h": '#include "pkg/base/json.h"\n',
         "kivo-desktop/pkg/base/json.h": '#include <string>\n#include "pkg/base/error.h"\n',
         "kivo-desktop/pkg/base/json.cpp": '#include "pkg/base/json.h"\n'},
        "include cycle: kivo-desktop/pkg/base/error.h:1 -> kivo-desktop/pkg/base/json.h:2 -> "
        "kivo-desktop/pkg/base/error.h",
    ),
    "a header private to its component, from another": (
        {"kivo-desktop/pkg/overlays/service.cpp": '#include "pkg/recording/entry.h"\n',
         "kivo-desktop/pkg/recording/entry.h": "// One stint as the store holds it; private to the store's sources.\n"},
        'kivo-desktop/pkg/overlays/service.cpp:1: "pkg/recording/entry.h" is private to kivo-desktop/pkg/recording',
    ),
    "a header private to its component, from its own": (
        {"kivo-desktop/pkg/recording/store.cpp": '#include "pkg/recording/entry.h"\n',
         "kivo-desktop/pkg/recording/entry.h": "// One stint as the store holds it; private to the store's sources.\n"},
        None,
    ),
    "an include through a root only its own build gives": (
        {"kivo-desktop/pkg/base/a.cpp": '#include "rf2_plugin.h"\n', "rf2-plugin/rf2_plugin.h": ""},
        'kivo-desktop/pkg/base/a.cpp:1: "rf2_plugin.h" is in plug-in, above base',
        {"kivo-desktop/pkg/base/a.cpp": ["rf2-plugin", "kivo-desktop"]},
    ),
    "an include of ours that its build's roots miss": (
        {"kivo-desktop/pkg/base/a.cpp": '#include "rf2_plugin.h"\n', "rf2-plugin/rf2_plugin.h": "",
         "rf2-plugin/rf2_plugin.cpp": ""},
        'kivo-desktop/pkg/base/a.cpp:1: "rf2_plugin.h" names our tree, but no root its build gives holds it',
        {"rf2-plugin/rf2_plugin.cpp": ["rf2-plugin"]},
    ),
    "a folder of ours with no such header": (
        {"kivo-desktop/pkg/live/hub.cpp": '#include "pkg/live/gone.h"\n'},
        'kivo-desktop/pkg/live/hub.cpp:1: "pkg/live/gone.h" names our tree, but no root its build gives holds it',
    ),
    "base given the hub by its build": (
        {"kivo-desktop/pkg/base/a.cpp": "int a;\n", "kivo-desktop/pkg/live/hub.h": ""},
        'kivo-desktop/pkg/base/a.cpp:the build\'s -include: "pkg/live/hub.h" is in telemetry core, above base',
        {"kivo-desktop/pkg/base/a.cpp": ["kivo-desktop", "-include pkg/live/hub.h"]},
    ),
    "base given the hub by its build's precompiled header": (
        {"kivo-desktop/pkg/base/a.cpp": "int a;\n", "kivo-desktop/pkg/live/hub.h": "",
         "build/asan/pch.hxx": "#include <vector>\n#include <pkg/live/hub.h>\n"},
        'kivo-desktop/pkg/base/a.cpp:the build\'s -include: "pkg/live/hub.h" is in telemetry core, above base',
        {"kivo-desktop/pkg/base/a.cpp": ["kivo-desktop", ".", "-include build/asan/pch.hxx"]},
    ),
    "the stand-in game on the plug-in's kit": (
        {"tools/fake-lmu/simulator.h": '#include "internals.h"\n',
         "tools/fake-lmu/simulator.cpp": '#include "simulator.h"\n', "rf2-plugin/internals.h": ""},
        None,
        {"tools/fake-lmu/simulator.cpp": ["tools/fake-lmu", "rf2-plugin"]},
    ),
    "a source no command compiles, on a name two roots resolve": (
        {"bench/rf2/rf2_bench.cpp": '#include "simulator.h"\n', "tools/fake-iracing/simulator.h": "",
         "tools/fake-lmu/simulator.h": "", "tools/fake-lmu/game.cpp": ""},
        'bench/rf2/rf2_bench.cpp:1: "simulator.h" may be tools/fake-iracing/simulator.h or '
        "tools/fake-lmu/simulator.h: name it from a root that tells them apart",
        {"bench/rf2/rf2_bench.cpp": None, "tools/fake-lmu/game.cpp": ["tools/fake-iracing", "tools/fake-lmu"]},
    ),
    "the plug-in on the reader": (
        {"rf2-plugin/rf2_plugin.cpp": '#include "pkg/rf2sdk/rf2sdk.h"\n', "kivo-desktop/pkg/rf2sdk/rf2sdk.h": ""},
        'rf2-plugin/rf2_plugin.cpp:1: "pkg/rf2sdk/rf2sdk.h" is in adapters, above plug-in',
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
    "a link in base to the hub's folder": (
        {"kivo-desktop/pkg/base/a.cpp": '#include "pkg/base/live/hub.h"\n',
         "kivo-desktop/pkg/base/live": Link("../live"), "kivo-desktop/pkg/live/hub.h": ""},
        'kivo-desktop/pkg/base/a.cpp:1: "pkg/base/live/hub.h" is in telemetry core, above base',
    ),
    "a header of a folder with no layer, reached from one": (
        {"kivo-desktop/pkg/base/a.cpp": '#include "shim/hub.hh"\n',
         "kivo-desktop/shim/hub.hh": '#include "pkg/live/hub.h"\n', "kivo-desktop/pkg/live/hub.h": ""},
        "kivo-desktop/shim/hub.hh: its folder has no layer in scripts/check-layers.py",
    ),
    "a folder with no layer": (
        {"kivo-desktop/pkg/newthing/x.cpp": "int x;\n"},
        "kivo-desktop/pkg/newthing/x.cpp: its folder has no layer in scripts/check-layers.py",
    ),
}


# The roots every compiled source of a planted tree is built with, unless its
# case gives its own (where one starting with "-" is the command's flags).
ROOTS = ["kivo-desktop", "platform", "tools", "."]


def compile_commands(root, files, roots_of):
    """An entry per source, and one for a source the build makes, so that a
    tree of headers has the build's roots too."""
    entries = []
    for path in sorted(p for p in files if p.endswith(".cpp")) + ["build/asan/generated/made.cpp"]:
        if path in roots_of and roots_of[path] is None:
            continue  # a source this build leaves out
        flags = [f for r in roots_of.get(path, ROOTS) for f in (r.split() if r.startswith("-") else ["-I" + r])]
        entries.append({"directory": root, "file": os.path.join(root, path),
                        "arguments": ["c++", *flags, "-c", path]})
    return json.dumps(entries)


def run_check(files, roots_of=None, commands=True):
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["git", "init", "-q", root], check=True, timeout=60)
        if commands:
            files = {**files, "build/asan/compile_commands.json": compile_commands(root, files, roots_of or {})}
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            if isinstance(text, Link):
                os.symlink(text, os.path.join(root, path))
                continue
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        return subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True, timeout=60)


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        for name, (files, named, *roots_of) in CASES.items():
            with self.subTest(name):
                done = run_check(files, *roots_of)
                if named is None:
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                else:
                    self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                    self.assertIn(named, done.stdout.splitlines())

    def test_refuses_a_tree_without_the_build(self):
        done = run_check({"kivo-desktop/pkg/base/a.cpp": '#include "pkg/live/hub.h"\n',
                          "kivo-desktop/pkg/live/hub.h": ""}, commands=False)
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn("configure that build first", done.stdout)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The desktop program maps the window toolkit only when it opens a window:
headless, neither the window module nor a GTK or WebKitGTK library is in its
/proc/<pid>/maps; on a display of its own it loads the module, with them.

    libraries_test.py <build dir> <output dir>"""

import os
import re
import sys
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))
from harness import WAIT, Run, until  # noqa: E402

BUILD = OUT = None
WINDOW_ADDRESS = re.compile(r"^main window: http://127\.0\.0\.1:\d+/")
TOOLKIT = re.compile(r"/(kivo-window\.so|libwebkit2gtk[^/]*|libjavascriptcoregtk[^/]*|libgtk-3[^/]*|libgdk-3[^/]*)$")


def mapped(pid):
    """The toolkit's files the process has mapped."""
    with open("/proc/%d/maps" % pid) as f:
        return sorted({os.path.basename(m.group(1)) for line in f if (m := TOOLKIT.search(line.rstrip("\n")))})


class Libraries(unittest.TestCase):
    def test_headless_maps_no_toolkit(self):
        with Run(BUILD, os.path.join(OUT, "headless"), display=False) as run:
            run.services()
            desktop = run.desktop({"KIVO_WEBVIEW": "headless"})
            desktop.expect(WINDOW_ADDRESS, limit=4 * WAIT)
            # Past start-up too: nothing loads them later.
            time.sleep(2)
            self.assertEqual(mapped(desktop.pid), [])

    def test_a_display_loads_the_module_and_toolkit(self):
        with Run(BUILD, os.path.join(OUT, "window"), display=True) as run:
            run.services()
            desktop = run.desktop()

            def loaded():
                names = mapped(desktop.pid)
                return names if "kivo-window.so" in names and any("webkit2gtk" in n for n in names) else None
            until(loaded, "the window module and WebKitGTK mapped", 4 * WAIT)
            self.assertNotIn("running headless", desktop.text().lower())


if __name__ == "__main__":
    BUILD, OUT = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)

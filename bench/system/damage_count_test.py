#!/usr/bin/env python3
"""damage_count's frames on a private screen (Xvfb and picom): a window
painted twice in each of its frames, a few milliseconds apart, the second
time with the same picture (as Chromium's second damage in a frame), counts
each frame once, never more than the pictures drawn; a window repainted as it
was counts none.

usage: damage_count_test.py DAMAGE_COUNT"""
import os
import re
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system"))
from harness import WAIT, Proc  # noqa: E402
from screen import Screen  # noqa: E402
from painter import Painter  # noqa: E402

PROGRAM = None
CHANGING = (20, 20, 100, 80)
STILL = (160, 20, 100, 80)
COLOURS = (0x204060, 0xe0c040)
GREY = 0x808080


class Frames(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="kivo-damage-count-")
        self.addCleanup(scratch.cleanup)
        self.screen = Screen(scratch.name, size=(320, 240))
        self.addCleanup(self.screen.close)
        self.painter = Painter(self.screen.display)
        self.addCleanup(self.painter.close)
        self.changing = self.painter.window(*CHANGING, COLOURS[0])
        self.still = self.painter.window(*STILL, GREY)
        for window in (self.changing, self.still):
            self.painter.shown(window, True)
        rects = ["%d,%d,%d,%d" % r for r in (CHANGING, STILL)]
        self.count = Proc([PROGRAM, *rects], "damage_count", self.screen.env, scratch.name, True)
        self.addCleanup(self.count.end)
        # The windows are on the screen before any count starts.
        rgb = lambda c: (c >> 16, c >> 8 & 0xff, c & 0xff)  # noqa: E731
        self.screen.wait_for(lambda: self.shown(CHANGING) == rgb(COLOURS[0]) and self.shown(STILL) == rgb(GREY),
                             "the windows on the screen")

    def shown(self, rect):
        """The colour at the rectangle's middle as the screen shows it."""
        return self.screen.shot("screen")[rect[1] + rect[3] // 2][rect[0] + rect[2] // 2]

    def test_a_frame_painted_twice_counts_once_and_a_repaint_as_it_was_none(self):
        start = len(self.count.lines)
        self.count.popen.stdin.write(b"count 1500\n")
        self.count.popen.stdin.flush()
        drawn, deadline = 0, time.monotonic() + 2 * WAIT
        while not any(line.startswith(("frames", "error")) for line in self.count.lines[start:]):
            self.assertTrue(self.count.running(), "damage_count ended")
            self.assertLess(time.monotonic(), deadline, "no count came")
            drawn += 1
            colour = COLOURS[drawn % 2]
            self.painter.paint(self.changing, colour)
            time.sleep(0.006)
            self.painter.paint(self.changing, colour)
            self.painter.paint(self.still, GREY)
            time.sleep(0.03)
        line = self.count.expect(re.compile(r"^(frames|error)"))
        self.assertTrue(line.startswith("frames "), line)
        changing, still = (int(n) for n in line.split()[1:])
        self.assertLessEqual(changing, drawn, "never more frames than pictures drawn")
        self.assertGreaterEqual(changing, min(5, drawn // 4), line)
        self.assertEqual(still, 0, "a repaint that leaves the window as it was is no frame")


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()

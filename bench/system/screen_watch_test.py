#!/usr/bin/env python3
"""screen_watch's bar reading on a private screen: a still bar gives no
change, and a bar that changes gives its filled rows at each change.

usage: screen_watch_test.py SCREEN_WATCH"""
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
# The band read: a column of 100 rows, clear of the pointer at the screen's
# middle; the bar's fill the bottom 37 of them.
X, Y, ROWS, FILLED = 40, 100, 100, 37


class Levels(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="kivo-screen-watch-")
        self.addCleanup(scratch.cleanup)
        folder = scratch.name
        self.screen = Screen(folder, size=(320, 240))
        self.addCleanup(self.screen.close)
        self.painter = Painter(self.screen.display)
        self.addCleanup(self.painter.close)
        # The bar's empty part, then its fill over the bottom rows.
        self.painter.shown(self.painter.window(X - 5, Y, 10, ROWS, 0x204060), True)
        self.fill = self.painter.window(X - 5, Y + ROWS - FILLED, 10, FILLED, 0xe0c040)
        self.watch = Proc([PROGRAM, str(X), str(Y), "1", str(ROWS)], "screen_watch", self.screen.env, folder, True)
        self.addCleanup(self.watch.end)

    def send(self, command):
        self.watch.popen.stdin.write((command + "\n").encode())
        self.watch.popen.stdin.flush()

    def levels(self):
        """The rows of every level line up to "done"."""
        rows = []
        while (line := self.watch.expect(re.compile(r"^(level|done|error)"), 2 * WAIT)) != "done":
            self.assertTrue(line.startswith("level "), line)
            rows.append(int(line.rsplit("rows=", 1)[1]))
        return rows

    def settle(self):
        self.send("settle 250 %d" % (WAIT * 1000))
        self.assertEqual(self.watch.expect(re.compile(r"^(settled|unsettled)"), 2 * WAIT), "settled")

    def test_a_still_bar_is_no_change(self):
        for filled in (False, True):
            with self.subTest(filled=filled):
                self.painter.shown(self.fill, filled)
                self.settle()
                self.send("levels 300")
                self.assertEqual(self.levels(), [])

    def read_while_changing(self, deadline):
        """The rows of one reading, the fill coming and going until it ends."""
        start = len(self.watch.lines)
        self.send("levels 500")
        shown = False
        while "done" not in self.watch.lines[start:]:
            self.assertTrue(self.watch.running(), "screen_watch ended")
            self.assertLess(time.monotonic(), deadline, "no reading saw the fill")
            shown = not shown
            self.painter.shown(self.fill, shown)
            time.sleep(0.02)
        return self.levels()

    def test_each_change_gives_the_bar_s_filled_rows(self):
        self.settle()
        # Readings again while a loaded machine left the fill unseen in one.
        rows, deadline = [], time.monotonic() + 2 * WAIT
        while FILLED not in rows:
            rows += self.read_while_changing(deadline)
            self.assertLessEqual(set(rows), {0, FILLED})


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()

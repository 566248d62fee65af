#!/usr/bin/env python3
"""The benchmark follows a record through the trace files to the host's put:
also where the page's millisecond clock reads its receipt just before the
program's send, but not with a receipt from well before it."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import system_bench  # noqa: E402

MS = 1_000_000
TICK = 1_800_000_000_000 * MS  # realtime ns


def write(folder, name, lines):
    with open(os.path.join(folder, name), "w") as f:
        f.write("".join(line + "\n" for line in lines))


def trace(folder, got_after_tick_ms):
    """A record's marks: tick, read 0.3 ms, sent 0.6 ms, got as given, drawn
    8 ms, one frame damaged at 60 ms and put at 61 ms."""
    hops = ["hop tick 12.5 %d" % TICK, "hop read 12.5 %d" % (TICK + MS * 3 // 10),
             "hop sent 12.5 %d" % (TICK + MS * 6 // 10), "hop got 12.5 %d" % (TICK + int(got_after_tick_ms * MS)),
             "hop drawn 12.5 %d" % (TICK + 8 * MS)]
    write(folder, "sim.trace", hops)
    write(folder, "host.trace", ["frame 1 damage %d taken %d presented %d put %d" %
                                 (TICK + 60 * MS, TICK + 60 * MS, TICK + 61 * MS, TICK + 61 * MS)])


class TraceMatch(unittest.TestCase):
    def road(self, got_after_tick_ms):
        with tempfile.TemporaryDirectory(prefix="kivo-trace-match-") as folder:
            trace(folder, got_after_tick_ms)
            t = system_bench.Trace(folder)
        self.assertEqual(len(t.ticks), 1)
        return t.road(*t.ticks[0])

    def test_the_page_clock_reading_just_before_the_send(self):
        for got_ms in (0.0, -1.0, 0.6, 2.0):
            with self.subTest(got_ms=got_ms):
                road = self.road(got_ms)
                self.assertIsNotNone(road)
                self.assertEqual(road["put"] - road["tick"], 61 * MS)

    def test_no_receipt_from_well_before_the_send(self):
        self.assertIsNone(self.road(-5.0))


if __name__ == "__main__":
    unittest.main()

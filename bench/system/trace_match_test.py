#!/usr/bin/env python3
"""The benchmark follows a record through the trace files to the host's put:
also where the page's millisecond clock reads its receipt just before the
program's send, but not with a receipt from well before it. At 60 Hz it
names the record a frame on the screen shows by the throttle bar's height,
from a copy of the fixture whose throttle steps through the levels."""
import os
import struct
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


FRAME = 1_000_000_000 // 60


def published(count, first_level=0):
    """Ticks a frame apart from TICK, and each one's level by session time."""
    ticks = [(TICK + k * FRAME, "%.6f" % (900 + k / 60)) for k in range(count)]
    return ticks, {t: (first_level + k) % system_bench.LEVELS for k, (_, t) in enumerate(ticks)}


class ScreenMatch(unittest.TestCase):
    def test_a_frame_names_the_latest_record_of_its_level(self):
        rows = system_bench.level_rows
        ticks, level_of = published(60)
        cases = [  # (seen ms after TICK, rows read, the record named or None)
            ("two frames late", 2 * 16.7 + 40, rows(2), 2),
            ("a cycle later the same level is the later record", 27 * 16.7 + 30, rows(2), 27),
            ("a row off", 5 * 16.7 + 20, rows(5) + 1, 5),
            ("between two levels", 9 * 16.7 + 20, (rows(8) + rows(9)) / 2, None),
            ("before its record was published", 3 * 16.7 - 1, rows(3), None),
        ]
        for name, seen_ms, read, want in cases:
            with self.subTest(name):
                shown, unnamed = system_bench.screen_records(ticks, [(TICK + int(seen_ms * MS), read)], level_of)
                self.assertEqual([ticks.index((tick, t)) for tick, t, _ in shown], [] if want is None else [want])
                self.assertEqual(unnamed, 0 if want is not None else 1)

    def test_a_record_older_than_the_cycle_names_none(self):
        ticks, level_of = published(3)
        late = TICK + system_bench.LEVELS * FRAME + 5 * MS
        shown, unnamed = system_bench.screen_records(ticks, [(late, system_bench.level_rows(0))], level_of)
        self.assertEqual((shown, unnamed), ([], 1))

    def test_a_record_counts_once_at_its_first_frame(self):
        ticks, level_of = published(10)
        frames = [(TICK + 30 * MS, system_bench.level_rows(1)), (TICK + 40 * MS, system_bench.level_rows(1))]
        shown, _ = system_bench.screen_records(ticks, frames, level_of)
        self.assertEqual(shown, [(ticks[1][0], ticks[1][1], TICK + 30 * MS)])


class MarkedFixture(unittest.TestCase):
    def test_only_the_throttle_changes_each_record_at_its_level(self):
        with open(system_bench.FIXTURE, "rb") as f:
            original = f.read()
        with tempfile.TemporaryDirectory(prefix="kivo-marked-") as folder:
            path, level_of = system_bench.marked_fixture(folder)
            with open(path, "rb") as f:
                marked = f.read()
        self.assertEqual(len(marked), len(original))
        differing = sorted({i for i in range(len(original)) if original[i] != marked[i]})
        # The fixture's layout, as an ibt dump gives it: Throttle and ThrottleRaw at 189 and 506.
        first, throttles, size, records = 53764, (189, 506), 1072, 390
        self.assertTrue(all(any(0 <= (i - first) % size - at < 4 for at in throttles) for i in differing))
        self.assertEqual(len(level_of), records)
        for k in (0, 1, 24, 25, records - 1):
            for at in throttles:
                value = struct.unpack_from("<f", marked, first + k * size + at)[0]
                self.assertAlmostEqual(value, system_bench.level_throttle(k % system_bench.LEVELS), places=6)
            time = struct.unpack_from("<d", marked, first + k * size)[0]
            self.assertEqual(level_of["%.6f" % time], k % system_bench.LEVELS)


if __name__ == "__main__":
    unittest.main()

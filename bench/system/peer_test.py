#!/usr/bin/env python3
"""The browser peer's pieces that its figures rest on: each widget's window
where the overlay host puts it, the relay's handshake carrying the stage's
origin and the run's token (and nothing of the page's), the peer's records
followed to the page's draw, and the table of figures with what is missing."""
import io
import os
import socket
import sys
import tempfile
import threading
import unittest
from contextlib import redirect_stdout

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_host  # noqa: E402
import system_bench  # noqa: E402

MS = 1_000_000
TICK = 1_800_000_000_000 * MS


class Placement(unittest.TestCase):
    def test_the_hosts_anchors_over_the_sims_window(self):
        target = (100, 80, 960, 540)
        cases = [("left", 20, 340, (120, 420, 620, 150)),
                 ("center", 0, 700, (100 + (960 - 620) // 2, 780, 620, 150)),
                 ("right", -20, 40, (100 + 960 - 620 - 20, 120, 620, 150))]
        for anchor, x, y, want in cases:
            with self.subTest(anchor=anchor):
                spec = {"anchor": anchor, "offsetX": x, "offsetY": y, "width": 620, "height": 150}
                self.assertEqual(peer_host.place(spec, target), want)

    def test_the_eight_live_widgets_of_the_ten(self):
        rects = system_bench.shown_rects(system_bench.ten_widgets(), (0, 0, 1920, 1080))
        self.assertEqual(len(rects), 8)
        for x, y, w, h in rects:
            self.assertTrue(0 <= x and x + w <= 1920 and 0 <= y and y + h <= 1080, (x, y, w, h))


class RelayHandshake(unittest.TestCase):
    def test_the_stage_origin_and_token_replace_the_pages(self):
        relay = peer_host.Relay(1, "secret-token")
        try:
            page, ours = socket.socketpair()
            request = ("GET /ws?token=guess HTTP/1.1\r\nHost: 127.0.0.1:5555\r\nOrigin: http://127.0.0.1:5555\r\n"
                       "Upgrade: websocket\r\n\r\nrest")
            threading.Thread(target=lambda: ours.sendall(request.encode()), daemon=True).start()
            got = relay.handshake(page).decode()
        finally:
            relay.stop()
            page.close()
            ours.close()
        head, rest = got.split("\r\n\r\n", 1)
        lines = head.split("\r\n")
        self.assertEqual(lines[0], "GET /ws?token=secret-token HTTP/1.1")
        self.assertIn("Host: 127.0.0.1:1", lines)
        self.assertIn("Origin: kivo-widget://stage", lines)
        self.assertIn("Upgrade: websocket", lines)
        self.assertNotIn("guess", got)
        self.assertNotIn("5555", got)
        self.assertEqual(rest, "rest")

    def test_a_handshake_without_an_end_is_refused(self):
        relay = peer_host.Relay(1, "t")
        try:
            page, ours = socket.socketpair()
            ours.sendall(b"GET / HTTP/1.1\r\n" + b"X: y\r\n" * 4000)
            ours.shutdown(socket.SHUT_WR)
            self.assertIsNone(relay.handshake(page))
        finally:
            relay.stop()
            page.close()
            ours.close()


class PeerRoad(unittest.TestCase):
    def test_a_record_followed_to_the_pages_draw_without_a_hosts_frame(self):
        with tempfile.TemporaryDirectory(prefix="kivo-peer-road-") as folder:
            with open(os.path.join(folder, "sim.trace"), "w") as f:
                f.write("hop tick 3.5 %d\nhop read 3.5 %d\nhop sent 3.5 %d\n" % (TICK, TICK + MS, TICK + 2 * MS))
            with open(os.path.join(folder, "peer-1.trace"), "w") as f:
                f.write("hop got 3.5 %d\nhop drawn 3.5 %d\n" % (TICK + 3 * MS, TICK + 9 * MS))
            trace = system_bench.Trace(folder)
        self.assertIsNone(trace.road(*trace.ticks[0]))
        road = trace.road(*trace.ticks[0], to_put=False)
        self.assertEqual(road["drawn"] - road["tick"], 9 * MS)


class PageMarks(unittest.TestCase):
    def test_written_with_the_session_time_as_the_program_writes_it(self):
        with tempfile.TemporaryDirectory(prefix="kivo-peer-marks-") as folder:
            pages = peer_host.Pages(folder, folder)
            try:
                pages.write_marks(b'[["got", 933.6000006352625, 1797475368624400000], ["seen", 1, 2], '
                                  b'["drawn", 933.6166673019292, 1797475368631100000]]')
            finally:
                pages.stop()
            (name,) = os.listdir(folder)
            with open(os.path.join(folder, name)) as f:
                self.assertEqual(f.read(), "hop got 933.600001 1797475368624400000\n"
                                           "hop drawn 933.616667 1797475368631100000\n")


class Table(unittest.TestCase):
    def test_ratios_round_by_round_where_both_sides_were_measured(self):
        figures = {"ours": [{"eight": {"fps": 60.0, "cpu": 50.0, "pss": 200.0}, "stepped": (8.0, 12.0),
                             "screen": (30.0, 45.0)},
                            {"eight": {"fps": 60.0, "cpu": 70.0, "pss": 200.0}, "stepped": (8.0, 12.0)}],
                   "peer": [{"eight": {"fps": 60.0, "cpu": 100.0, "pss": 600.0, "relay_cpu": 9.0},
                             "stepped": (6.0, 8.0)},
                            {"eight": {"fps": 60.0, "cpu": 100.0, "pss": 600.0, "relay_cpu": 7.0}, "stepped": None}],
                   "floor": [{"screen": (10.0, 15.0)}], "other": {"data_server_1": (0.4, 0.9)}}
        figures["peer"][0]["screen"] = (20.0, 30.0)
        figures["peer"][1].pop("stepped")
        out = io.StringIO()
        with redirect_stdout(out):
            system_bench.print_table(figures)
        lines = out.getvalue().splitlines()
        cpu = next(line for line in lines if "eight live widgets: CPU of the set" in line)
        self.assertIn("50.0-70.0 %", cpu)
        self.assertIn("100.0 %", cpu)
        self.assertIn("0.50-0.70", cpu)
        self.assertIn("7.0-9.0 %", next(line for line in lines if "relay and page server, apart: CPU with eight" in line))
        self.assertIn("0.90 (0.40) ms", out.getvalue())
        self.assertIn("1.33", next(line for line in lines if "stepped tick -> pixels, median" in line))
        at_60 = next(line for line in lines if "60 Hz tick -> pixels (read off the screen), p95" in line).split()
        # ours, ours on WebKit (none), the peer, the floor, the ratios and the target
        self.assertEqual(at_60[10:], ["45.0", "ms", "-", "30.0", "ms", "15.0", "ms", "1.50", "3.00", "<=", "16.7", "ms"])


if __name__ == "__main__":
    unittest.main()

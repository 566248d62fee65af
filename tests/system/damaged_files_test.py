"""The user's settings.json and overlays.json damaged as a power cut leaves
them (settings.json cut short by 25 bytes, overlays.json cut in half), in the
whole program: at the next start each is kept beside it as it was, the
warning names the copy, and what could still be read of it is what the
program has; the next change writes that back, and the start after it reads
the files whole. The main window is driven in headless Chromium.

usage: damaged_files_test.py BUILD_DIR SOURCE_DIR OUTPUT_DIR"""

import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import WAIT, MainWindow, Run  # noqa: E402

BUILD = OUT = None
HEADLESS = {"KIVO_WEBVIEW": "headless"}
WINDOW_ADDRESS = re.compile(r"^main window: (http://127\.0\.0\.1:\d+/\S+)$")
SETUP_SYNC = "kivo-desktop/pkg/services/setupsync.Bindings."
OVERLAYS = "kivo-desktop/pkg/overlays.Bindings."
RULE = {"carId": 67, "downloadSetups": True, "downloadLapfiles": True, "downloadReplays": False}
SETUP_PATH = "My Setups/{{.TrackName}}"
# The user's settings as the program writes them: compact, keys in its order.
SETTINGS = [("setupSyncSetupPath", SETUP_PATH), ("setupSyncLapfilePath", "My Laps/{{.CarName}}"),
            ("setupSyncReplayPath", "Tilv Academy/{{.CarName}}"), ("setupSyncFilterList", {"67": RULE}),
            ("startAtLogin", False), ("autoSyncFiles", False), ("uploadTelemetry", False), ("uploadSetups", False),
            ("uploadLapfiles", False)]
# Two placed widgets; the second one's settings run past the middle of the file.
PLACED = {"rpm-shift": {"widget": "rpm-shift", "shown": {"live": True}, "anchor": "left", "offsetX": 40,
                        "offsetY": 300},
          "traction-circle": {"widget": "traction-circle", "shown": {"live": True}, "anchor": "right",
                              "offsetX": -40, "offsetY": 60, "settings": {"note": "x" * 600}}}


def shown_live(state, widget):
    entry = next(w for w in state["widgets"] if w["widget"] == widget)
    return next(m["shown"] for m in entry["modes"] if m["mode"] == "live")


class DamagedFiles(unittest.TestCase):
    def start(self, run, window):
        desktop = run.desktop(HEADLESS)
        address = WINDOW_ADDRESS.search(desktop.expect(WINDOW_ADDRESS, limit=4 * WAIT)).group(1)
        self.assertEqual(window.send(op="open", address=address), "/home")
        return desktop

    def test_damaged_files_are_kept_and_what_they_hold_is_used(self):
        with Run(BUILD, OUT, display=False) as run:
            run.services()
            window = MainWindow(run)
            folder = os.path.dirname(run.overlays_file)
            os.makedirs(folder, exist_ok=True)
            settings_file = os.path.join(folder, "settings.json")
            whole = json.dumps(dict(SETTINGS), separators=(",", ":")).encode()
            cut_settings = whole[:-25]
            with open(settings_file, "wb") as f:
                f.write(cut_settings)
            placed = json.dumps({"enabled": False, "widgets": PLACED}, indent=2).encode()
            cut_overlays = placed[:len(placed) // 2]
            self.assertIn(b'"note": "x', cut_overlays, "the cut falls in the second widget's settings")
            with open(run.overlays_file, "wb") as f:
                f.write(cut_overlays)

            # The next start: the files as they were are kept, and used as far as they read.
            desktop = self.start(run, window)
            for name, cut in (("settings.damaged.json", cut_settings), ("overlays.damaged.json", cut_overlays)):
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertEqual(f.read(), cut, name)
            desktop.wait_log(lambda l: l["msg"].startswith("settings.json couldn't be read whole")
                             and l["msg"].endswith("is kept as settings.damaged.json"))
            desktop.wait_log(lambda l: l["msg"].startswith("The overlays' settings couldn't be read whole")
                             and l["msg"].endswith("is kept as overlays.damaged.json"))
            self.assertEqual(window.call(SETUP_SYNC + "GetFilterList"), {"67": RULE})
            self.assertEqual(window.call(SETUP_SYNC + "GetSetupPath"), SETUP_PATH)
            self.assertTrue(shown_live(window.call(OVERLAYS + "GetOverlayState"), "rpm-shift"))

            # The next change writes what the program has.
            self.assertIsNone(window.call(SETUP_SYNC + "SetFilterListRule", dict(RULE, carId=132)))
            self.assertIsNone(window.call(OVERLAYS + "SetOverlayShown", "traction-circle", "live", True))
            with open(settings_file) as f:
                settings = json.load(f)
            self.assertEqual(settings["setupSyncFilterList"], {"67": RULE, "132": dict(RULE, carId=132)})
            self.assertEqual(settings["setupSyncSetupPath"], SETUP_PATH)
            self.assertFalse(settings["uploadTelemetry"])
            self.assertTrue(settings["uploadLapfiles"], "a key the cut took has its default")
            with open(run.overlays_file) as f:
                overlays = json.load(f)
            self.assertEqual(overlays["widgets"]["rpm-shift"], PLACED["rpm-shift"])
            self.assertEqual(overlays["widgets"]["traction-circle"]["offsetY"], 60)
            self.assertEqual(desktop.stop(), 0)

            # And the start after it reads both whole.
            since = len(run.log())
            desktop = self.start(run, window)
            self.assertEqual(window.call(SETUP_SYNC + "GetSetupPath"), SETUP_PATH)
            self.assertTrue(shown_live(window.call(OVERLAYS + "GetOverlayState"), "traction-circle"))
            self.assertEqual(desktop.stop(), 0)
            window.close()
            self.assertFalse([l for l in run.log()[since:] if "couldn't be read whole" in l["msg"]])
            self.assertEqual(sorted(n for n in os.listdir(folder) if ".damaged" in n),
                             ["overlays.damaged.json", "settings.damaged.json"])


if __name__ == "__main__":
    BUILD, _, OUT = sys.argv[1:4]
    sys.argv[1:] = []
    unittest.main(verbosity=2)

"""The user's settings.json and overlays.json damaged as a power cut leaves
them (settings.json cut short by 25 bytes, overlays.json cut in half), in the
whole program: at the next start each is kept beside it as it was, the
warning names the copy, and what could still be read of it is what the
program has; the next change writes that back, and the start after it reads
the files whole. Something other than a file at either name (a pipe, a
folder) is set aside and the defaults are used. On a full disk (a 1 MiB
tmpfs, filled, in a mount namespace of the test's own) a damaged
settings.json stays where it is, start after start, each one running on what
it holds and refusing changes, saying why, until there is room again. The main window is driven in headless Chromium.

usage: damaged_files_test.py BUILD_DIR SOURCE_DIR OUTPUT_DIR"""

import errno
import json
import os
import re
import stat
import subprocess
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


def fill(folder):
    """Writes a file into `folder` until its file system has no room left."""
    chunk = b"\0" * 4096
    with open(os.path.join(folder, "filler"), "wb", buffering=0) as f:
        while True:
            try:
                f.write(chunk)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                return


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

    def test_a_pipe_or_a_folder_at_either_name_is_set_aside(self):
        with Run(BUILD, OUT, display=False) as run:
            run.services()
            window = MainWindow(run)
            folder = os.path.dirname(run.overlays_file)
            os.makedirs(folder, exist_ok=True)
            for kind, make, is_kind in (("pipe", os.mkfifo, stat.S_ISFIFO),
                                        ("folder", lambda at: os.makedirs(os.path.join(at, "inside")),
                                         stat.S_ISDIR)):
                for name in os.listdir(folder):
                    subprocess.run(["rm", "-rf", os.path.join(folder, name)], check=True)
                for name in ("settings.json", "overlays.json"):
                    make(os.path.join(folder, name))
                since = len(run.log())
                desktop = self.start(run, window)
                for name in ("settings", "overlays"):
                    desktop.wait_log(lambda l, name=name: l["msg"].startswith(name + ".json is not a file: ")
                                     and l["msg"].endswith("kept as %s.damaged.json" % name), since=since)
                    self.assertTrue(is_kind(os.lstat(os.path.join(folder, name + ".damaged.json")).st_mode), kind)
                self.assertEqual(window.call(SETUP_SYNC + "GetSetupPath"), "Tilv Academy/{{.TrackName}}", kind)
                self.assertIsNone(window.call(OVERLAYS + "SetOverlayShown", "rpm-shift", "live", True), kind)
                for name in ("settings.json", "overlays.json"):
                    self.assertTrue(stat.S_ISREG(os.lstat(os.path.join(folder, name)).st_mode), kind + " " + name)
                self.assertEqual(desktop.stop(), 0, kind)
            window.close()

    def test_a_damaged_file_on_a_full_disk_is_kept_until_there_is_room(self):
        with Run(BUILD, OUT, display=False) as run:
            run.services()
            window = MainWindow(run)
            folder = os.path.dirname(run.overlays_file)
            os.makedirs(folder)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1M,mode=0700", "tmpfs", folder], check=True)
            try:
                settings_file = os.path.join(folder, "settings.json")
                whole = json.dumps(dict(SETTINGS), separators=(",", ":")).encode()
                cut = whole[:-25]
                with open(settings_file, "wb") as f:
                    f.write(cut)
                fill(folder)

                for start in ("the first start on the full disk", "the next, the disk still full"):
                    since = len(run.log())
                    desktop = self.start(run, window)
                    desktop.wait_log(lambda l: l["msg"].startswith("settings.json couldn't be read whole")
                                     and l["msg"].endswith("stays as it was until a change can be saved")
                                     and "No space left on device" in l.get("error", ""), since=since)
                    self.assertEqual(window.call(SETUP_SYNC + "GetSetupPath"), SETUP_PATH, start)
                    self.assertEqual(window.call(SETUP_SYNC + "GetFilterList"), {"67": RULE}, start)
                    with self.assertRaisesRegex(AssertionError, r"the settings couldn't be saved: write "
                                                r".*settings\.tmp\.json: No space left on device"):
                        window.call(SETUP_SYNC + "SetAutoSyncFiles", True)
                    with open(settings_file, "rb") as f:
                        self.assertEqual(f.read(), cut, start + ": the damaged file stays")
                    self.assertFalse([n for n in os.listdir(folder) if "damaged" in n or "tmp" in n], start)
                    self.assertEqual(desktop.stop(), 0, start)

                # Room again: what the file held is written in its place, its bytes kept beside it.
                os.remove(os.path.join(folder, "filler"))
                since = len(run.log())
                desktop = self.start(run, window)
                desktop.wait_log(lambda l: l["msg"].startswith("settings.json couldn't be read whole")
                                 and l["msg"].endswith("is kept as settings.damaged.json"), since=since)
                self.assertEqual(desktop.stop(), 0)
                window.close()
                with open(os.path.join(folder, "settings.damaged.json"), "rb") as f:
                    self.assertEqual(f.read(), cut)
                with open(settings_file) as f:
                    settings = json.load(f)
                self.assertEqual(settings["setupSyncSetupPath"], SETUP_PATH)
                self.assertEqual(settings["setupSyncFilterList"], {"67": RULE})
                self.assertFalse(settings["uploadTelemetry"])
            finally:
                subprocess.run(["umount", "--lazy", folder], check=False)


if __name__ == "__main__":
    BUILD, _, OUT = sys.argv[1:4]
    # The full disk is a tmpfs of the test's own: in a mount namespace that
    # only this test and the programs it starts see.
    if os.environ.get("KIVO_DAMAGED_FILES_NAMESPACE") != "1":
        os.environ["KIVO_DAMAGED_FILES_NAMESPACE"] = "1"
        own_root = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
        os.execvp("unshare", ["unshare", *own_root, "--mount", "--propagation", "private", sys.executable,
                              *sys.argv])
    sys.argv[1:] = []
    unittest.main(verbosity=2)

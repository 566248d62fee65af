"""The desktop program in a plain session with no tray host: its own display
and its own session bus where no StatusNotifierWatcher is. The program makes
its tray icon all the same (the icon falls back to a status icon), stays up,
and quits cleanly on SIGTERM with no sanitizer report. A second launch while it
runs hands over, says so and ends with status 0; once the program has quit,
the tray's icon file is gone from the runtime folder (the lock file stays).

usage: no_tray_host_test.py BUILD_DIR SOURCE_DIR OUTPUT_DIR"""

import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import WAIT, Run, until  # noqa: E402
from window_run_test import BUS_CONFIG, MAIN_TITLE, QUIT_BOUND, TRAY_ITEMS  # noqa: E402

BUILD = OUT = None
WATCHERS = ("org.kde.StatusNotifierWatcher", "org.freedesktop.StatusNotifierWatcher")
STAY_UP = 8  # seconds the program has to stay up once its tray icon is there


class NoTrayHost(unittest.TestCase):
    def setUp(self):
        self.run = self.enterContext(Run(BUILD, OUT, display=True))
        self.run.services()
        config = os.path.join(self.run.home, "session-bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG % self.run.env["XDG_RUNTIME_DIR"])
        daemon = self.run.start(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
                                "dbus-daemon")
        self.bus = {"DBUS_SESSION_BUS_ADDRESS": daemon.expect("unix:")}

    def gdbus(self, *args):
        done = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/",
                               "--method", *args], env=dict(self.run.env, **self.bus), capture_output=True, text=True,
                              timeout=WAIT)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def tray_item(self, desktop):
        """The bus name and object path of the program's tray icon, once published."""
        for name in re.findall(r"'(:[0-9.]+)'", self.gdbus("org.freedesktop.DBus.ListNames")):
            done = subprocess.run(["gdbus", "introspect", "--session", "--dest", name, "--object-path", TRAY_ITEMS],
                                  env=dict(self.run.env, **self.bus), capture_output=True, text=True, timeout=WAIT)
            node = re.search(r"node ([^/\s]+) ", done.stdout) if done.returncode == 0 else None
            if node:
                return name, TRAY_ITEMS + "/" + node.group(1)
        if not desktop.running():
            raise AssertionError("kivo-desktop ended (%s):\n%s" % (desktop.popen.poll(), desktop.text()[-4000:]))
        return None

    def icon_name(self, item):
        done = subprocess.run(["gdbus", "call", "--session", "--dest", item[0], "--object-path", item[1], "--method",
                               "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "IconName"],
                              env=dict(self.run.env, **self.bus), capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(done.returncode, 0, done.stderr)
        return re.search(r"<'([^']*)'>", done.stdout).group(1)

    def test_stays_up_and_quits_cleanly(self):
        for watcher in WATCHERS:
            self.assertIn("(false,)", self.gdbus("org.freedesktop.DBus.NameHasOwner", watcher))
        desktop = self.run.desktop(self.bus)
        until(lambda: self.run.screen.find_window(MAIN_TITLE) or not desktop.running(), "the main window")
        item = until(lambda: self.tray_item(desktop), "the tray icon on the session bus", WAIT * 2)
        # The icon is named by its file, which holds the image the program set.
        icon = until(lambda: self.icon_name(item).endswith(".png") and self.icon_name(item), "the tray's icon")
        self.assertEqual(os.path.dirname(icon), self.run.runtime)
        with open(icon, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        deadline = time.monotonic() + STAY_UP
        while time.monotonic() < deadline:
            self.assertTrue(desktop.running(), "kivo-desktop ended (%s):\n%s"
                            % (desktop.popen.poll(), desktop.text()[-4000:]))
            time.sleep(0.2)
        second = self.run.desktop(self.bus)
        self.assertEqual(second.wait(), 0, second.text())
        self.assertIn("Kivo Desktop is already running: its window was brought to the front", second.text())
        self.assertTrue(desktop.running())
        self.assertEqual(desktop.stop(QUIT_BOUND + 10), 0)
        desktop.expect("Shutdown requested")
        desktop.expect("Closing")
        left = sorted(os.listdir(self.run.runtime))
        self.assertNotIn(os.path.basename(icon), left)
        self.assertEqual([name for name in left if name.startswith("kivo-desktop-app")], ["kivo-desktop-app.lock"])

if __name__ == "__main__":
    BUILD, _, OUT = sys.argv[1:4]
    sys.argv[1:] = []
    unittest.main(verbosity=2)

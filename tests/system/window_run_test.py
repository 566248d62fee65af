"""The desktop program as a user meets it, on a private display: the stand-in
services and the stand-in sim with its window, the program with its real
GTK + WebKitGTK main window, its tray and its overlay host. The user signs in
through the browser, picks widgets and turns the overlays on in the main
window, places one widget in edit mode, quits (SIGTERM), starts the program
again and finds the widget there, and quits from the tray's menu. Before
that, Telemetry Upload's "Choose a file" opens the GTK file chooser twice for
the same telemetry file: its laps reach the member service once, and the
second time the page says its stints are in the recordings already.

Every step is proved by what the program shows or writes: log lines,
overlays.json, its exit status, the requests the member service received
and pixels of root-window and main-window screenshots (kept in the output
folder). The main window and the file chooser are driven with xdotool at
places found in its screenshots; the tray's menu is clicked over the run's
own session bus, as a tray host passes a click on.

usage: window_run_test.py BUILD_DIR SOURCE_DIR OUTPUT_DIR"""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (INCOMPLETE, LAYOUT, MARKER, OUT_LAP, ROOT, WAIT, MainWindow, Run, command_of,  # noqa: E402
                     driven_laps, lap_spans, marked_processes, read_png, run_of_laps, until, whole_lap_times)
from screen import grid_in, placed_rect, ring_around  # noqa: E402
from data_run_test import (FIXTURE, LAP_PATH, UPLOAD, WINDOW_ADDRESS, answer, dated_now, received,  # noqa: E402
                           stint_files)
from lmu_run_test import children_named, token_in_memory  # noqa: E402
from rec_reader import read_file as read_rec  # noqa: E402
from upload_record_check import read_record  # noqa: E402

BUILD = SOURCE = OUT = None

MAIN_TITLE = "^Kivo Marvane$"
SIM_TITLE = "iRacing.com Simulator"  # what the program looks for over the sim
SIM_SIZE = (960, 540)
SIM_COLOUR = (0x20, 0x40, 0x60)  # the stand-in's window

# The main window's colours (the UI's style sheet).
BACKGROUND = (0x0B, 0x0D, 0x12)
PANEL = (0x14, 0x18, 0x21)
PANEL_2 = (0x1B, 0x20, 0x30)  # the current item's background
ACCENT = (0xFF, 0x8A, 0x1F)
SWITCH_OFF = (0x2A, 0x30, 0x40)
SIDEBAR = 210  # its width
NAV_UPLOAD = 2  # the Telemetry Upload item's place in the sidebar, from 0
NAV_OVERLAYS = 3
BUTTON_HOVER = (0x22, 0x28, 0x39)  # a button's background under the pointer
OK = (0x3E, 0xD5, 0x98)  # "Added"
NOT_OK = (0xFF, 0x5A, 0x5F)  # "Not added: ..." and the error's toast
FILE_CHOOSER = "^Open$"

# Where the user placed two widgets in an earlier session, inside the sim's
# window; both start hidden, and the one shown by default is not wanted.
PLACED = {
    "rpm-shift": {"anchor": "left", "offsetX": 40, "offsetY": 40, "width": 180, "height": 180},
    "traction-circle": {"anchor": "right", "offsetX": -40, "offsetY": 60, "width": 300, "height": 170},
}
SHOWN_BY_DEFAULT = "pedal-trace"
MOVED = "rpm-shift"
DRAG = (160, 90)
# A private session bus with nothing to start on demand, where the tray's
# menu is published.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%s</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""
TRAY_ITEMS = "/org/ayatana/NotificationItem"
# Quitting waits at most 5 s for the window to go and the overlay host at
# most 5 s for the write of "shutdown", then 5 s more, and 1 s for its reader.
QUIT_BOUND = 5 + 5 + 5 + 1
# What a loaded machine adds to the quit: the sanitizers' check at exit included.
QUIT_SLACK = WAIT
# How long the window or the overlays may take to show a change on a loaded
# machine (two busy cores, sanitizers): the overlay host starts its browser first.
SHOWN = 3 * WAIT


def widget_ids():
    """The widgets the program ships, in the order its overlays page lists them."""
    folder = os.path.join(SOURCE, "kivo-desktop", "overlays", "web", "widgets")
    return sorted(w for w in os.listdir(folder) if os.path.exists(os.path.join(folder, w, "manifest.json")))


def user_overlays():
    return {"enabled": False, "widgets": {w: dict(p, widget=w) for w, p in PLACED.items()}}


def read_overlays(run):
    with open(run.overlays_file) as f:
        return json.load(f)


def drawn_over(rows, rect):
    # The panels are translucent and the widgets draw on them: most of the
    # rectangle no longer shows the sim's colour.
    points = grid_in(rect)
    return sum(rows[y][x] != SIM_COLOUR for x, y in points) * 10 >= len(points) * 9


def shows_gear(rows, rect):
    """The rev widget draws the gear in the accent green once frames reach it."""
    x, y, w, h = rect
    return sum(1 for row in rows[y:y + h] for r, g, b in row[x:x + w] if g > 150 and g > r + 80 and g > b + 40) > 200


def blobs(rows, colours, box):
    """Bounding boxes (x0, y0, x1, y1) of the 4-connected areas of the exact
    colours inside box, biggest first."""
    bx0, by0, bx1, by1 = box
    seen, found = set(), []
    for y in range(by0, by1):
        for x in range(bx0, bx1):
            if (x, y) in seen or rows[y][x] not in colours:
                continue
            stack, area = [(x, y)], [x, y, x, y, 0]
            seen.add((x, y))
            while stack:
                px, py = stack.pop()
                area = [min(area[0], px), min(area[1], py), max(area[2], px), max(area[3], py), area[4] + 1]
                for nx, ny in ((px + 1, py), (px - 1, py), (px, py + 1), (px, py - 1)):
                    if bx0 <= nx < bx1 and by0 <= ny < by1 and (nx, ny) not in seen and rows[ny][nx] in colours:
                        seen.add((nx, ny))
                        stack.append((nx, ny))
            found.append(area)
    found.sort(key=lambda a: -a[4])
    return [tuple(a[:4]) for a in found]


def switches(rows, colour, box):
    """Centres of the switches showing one state inside box, top first: the
    track's colour (grey off, accent on) beside the knob, 24-44 by 16-26 pixels."""
    found = [((x0 + x1) // 2, (y0 + y1) // 2) for x0, y0, x1, y1 in blobs(rows, {colour}, box)
             if 24 <= x1 - x0 <= 44 and 16 <= y1 - y0 <= 26]
    return sorted(found, key=lambda centre: centre[1])


def switch_near(rows, colour, point):
    x, y = point
    return bool(switches(rows, colour, (x - 30, y - 20, x + 30, y + 20)))


def current_items(rows, box):
    """(centre y, height) of each list item marked current inside box: an
    accent bar at its left edge on the current item's background."""
    items = []
    for x0, y0, x1, y1 in blobs(rows, {ACCENT}, box):
        if x1 - x0 > 6 or y1 - y0 < 20:
            continue
        column, middle = x0 + 140, (y0 + y1) // 2
        top = bottom = middle
        while top > 0 and rows[top - 1][column] == PANEL_2:
            top -= 1
        while bottom + 1 < len(rows) and rows[bottom + 1][column] == PANEL_2:
            bottom += 1
        items.append(((top + bottom) // 2, bottom - top + 1))
    return items


def primary_button(rows):
    """The centre of the overlays page's primary button in its header, when
    it is enabled: the biggest area of accent there."""
    areas = [a for a in blobs(rows, {ACCENT}, (SIDEBAR + 1, 0, len(rows[0]), len(rows) // 8))
             if a[2] - a[0] > 60 and a[3] - a[1] > 16]
    return ((areas[0][0] + areas[0][2]) // 2, (areas[0][1] + areas[0][3]) // 2) if areas else None


def marked_items(rows):
    """(centre y, height) of the sidebar's current item, measured by its accent
    bar (shorter than the item: its corners are round). The item's label may
    reach the column that current_items measures by."""
    return [((y0 + y1) // 2, y1 - y0 + 1) for x0, y0, x1, y1 in blobs(rows, {ACCENT}, (0, 0, SIDEBAR, len(rows)))
            if x1 - x0 <= 6 and y1 - y0 >= 20]


def coloured(rows, colour, box, tolerance=40):
    """How many pixels inside box are like the colour (text is drawn smoothed)."""
    x0, y0, x1, y1 = box
    return sum(1 for row in rows[y0:y1] for px in row[x0:x1] if all(abs(a - b) <= tolerance for a, b in zip(px, colour)))


def tab_underline(rows, box):
    """(x0, y0, x1, y1) of the current tab's accent underline inside box."""
    lines = [a for a in blobs(rows, {ACCENT}, box) if a[3] - a[1] <= 2 and 30 <= a[2] - a[0] <= 200]
    return min(lines, key=lambda a: a[1]) if lines else None


def is_home(rows):
    # The app's sidebar on the left, the view's background beside it, and
    # the first sidebar item (Home) marked current.
    height = len(rows)
    sidebar = sum(rows[y][4] == PANEL for y in range(height)) > height * 0.9
    view = sum(rows[y][SIDEBAR + 8] == BACKGROUND for y in range(height)) > height * 0.5
    items = current_items(rows, (0, 0, SIDEBAR, height))
    return sidebar and view and len(items) == 1 and items[0][0] < height // 5


def is_login(rows):
    # The sign-in panel on the right, with its wide primary button.
    width, height = len(rows[0]), len(rows)
    panel = sum(rows[y][width - 4] == PANEL for y in range(height)) > height * 0.9
    return panel and any(x1 - x0 > 200 for x0, _, x1, _ in blobs(rows, {ACCENT}, (width - 440, 0, width, height)))


class WindowRun(unittest.TestCase):
    def setUp(self):
        self.run = self.enterContext(Run(BUILD, OUT, display=True))
        self.screen = self.run.screen
        self.requests = os.path.join(self.run.scratch, "requests")
        self.run.services("--requests", self.requests)
        root = self.screen.shot("0-empty-screen")
        self.size = (len(root[0]), len(root))
        width, height = self.size
        self.sim_rect = (width - SIM_SIZE[0] - 20, height - SIM_SIZE[1] - 20) + SIM_SIZE
        self.sim = self.run.sim("--window-title", SIM_TITLE, "--window-geometry",
                                "%dx%d+%d+%d" % (SIM_SIZE + self.sim_rect[:2]))
        self.bus = self.session_bus()
        self.run.write_overlays(user_overlays())
        self.chosen = 0  # the widget the overlays page shows
        self.view = 0  # the sidebar's current item
        self.pitch = None  # from one sidebar item to the next
        self.desktop = None

    def test_sign_in_overlays_placed_and_quit(self):
        desktop = self.start_desktop()
        window = self.main_window()
        self.sign_in(desktop, window)
        uploaded = self.import_twice(desktop, window)
        page = self.open_view(window, NAV_OVERLAYS, "3-overlays-page")

        # The two widgets shown while driving, the default one not; then the
        # header's switch, the topmost one, turns the overlays on.
        for widget in PLACED:
            page = self.show_live(window, page, widget, True)
        page = self.show_live(window, page, SHOWN_BY_DEFAULT, False)
        view = (SIDEBAR + 1, 0, len(page[0]), len(page))
        off = switches(page, SWITCH_OFF, view)
        self.assertTrue(off, "no switch on the overlays page")
        self.click_in(window, *off[0])
        desktop.wait_log("Overlay host started", since=self.since)
        page = self.window_shows(window, "5-overlays-on", lambda rows: switch_near(rows, ACCENT, off[0]),
                                 "the overlays switch on")
        self.assertTrue(read_overlays(self.run)["enabled"])

        self.put_aside(window)
        self.assert_widgets_at("6-over-the-sim", PLACED)

        moved = self.place_one(window, page)

        self.quit(desktop)
        self.assertEqual({k: read_overlays(self.run)["widgets"][MOVED].get(k) for k in moved}, moved)

        # Started again: the overlays on, the widget where the user put it.
        desktop = self.start_desktop()
        self.put_aside(self.main_window())
        rows = self.assert_widgets_at("10-after-restart", dict(PLACED, **{MOVED: moved}))
        # Its old place shows the sim again.
        nx, ny, nw, nh = placed_rect(moved, self.sim_rect)
        bare = [(x, y) for x, y in grid_in(placed_rect(PLACED[MOVED], self.sim_rect))
                if not (nx - 2 <= x <= nx + nw + 1 and ny - 2 <= y <= ny + nh + 1)]
        self.assertTrue(bare)
        self.assertEqual({rows[y][x] for x, y in bare}, {SIM_COLOUR})
        self.quit_from_tray(desktop)
        # Minutes after the second import, the member service got the file's laps once.
        self.assertEqual(len(received(self.requests, LAP_PATH)), uploaded)

    # The steps.

    def sign_in(self, desktop, window):
        login = self.window_shows(window, "1-login", is_login, "the sign-in page")
        self.assertFalse(is_home(login))
        # The sign-in button has the focus when the page opens.
        self.screen.key(window, "Return")
        desktop.wait_log("Signed in through the browser", since=self.since)
        # The browser was given a page in the run's private runtime folder,
        # nothing of the sign-in address (every user can read a command line).
        opened = self.run.opened()
        self.assertTrue(opened, opened)
        for given in opened:
            self.assertTrue(given.removeprefix("file://").startswith(self.run.runtime + "/"), given)
            self.assertNotIn("state=", given)
        followed = self.run.followed()
        self.assertTrue(followed and all(a.startswith("https://127.0.0.1:") for a in followed), followed)
        home = self.window_shows(window, "2-home", is_home, "the home page")
        self.assertFalse(is_login(home))

    def open_view(self, window, index, name):
        """Clicks the sidebar's item at `index`; returns the page it opens."""
        rows = self.screen.window_shot(window, name + "-before")
        if self.pitch is None:
            # The sidebar's items are as tall as the current one, 2 pixels
            # apart; Home's label is short enough to measure it by.
            (_, height), = current_items(rows, (0, 0, SIDEBAR, len(rows)))
            self.pitch = height + 2
        (centre, _), = marked_items(rows)
        target = centre + (index - self.view) * self.pitch
        self.click_in(window, SIDEBAR // 2, target)
        rows = self.window_shows(window, name, lambda rows: [abs(c - target) <= 3 for c, _ in marked_items(rows)]
                                 == [True], name)
        self.view = index
        return rows

    def import_twice(self, desktop, window):
        """The same telemetry file chosen twice on Telemetry Upload's
        Settings tab; returns how many laps the member service got."""
        page = self.open_view(window, NAV_UPLOAD, "u1-upload-page")
        view = (SIDEBAR + 1, 0, len(page[0]), len(page))
        activity = tab_underline(page, view)
        self.assertIsNotNone(activity, "no current tab on the upload page")
        # The Settings tab is right of the Activity tab, 4 pixels apart; its
        # label sits above the underline it gets.
        self.click_in(window, activity[2] + 4 + 30, activity[1] - 16)
        page = self.window_shows(
            window, "u2-upload-settings", lambda rows: (tab_underline(rows, view) or activity)[0] > activity[2],
            "the Settings tab")
        below = (SIDEBAR + 1, activity[3] + 4, len(page[0]), len(page))
        fixture = dated_now(FIXTURE, os.path.join(self.run.scratch, "fixture.ibt"))

        since = len(self.run.log())
        self.choose_file(window, page, below, fixture, "u3")
        desktop.wait_log("Added the laps from fixture.ibt", SHOWN, since)
        self.window_shows(window, "u4-added", lambda rows: coloured(rows, OK, below) > 20, "Added")
        recs = stint_files(self.run.home)
        self.assertEqual(len(recs), 1, recs)
        laps = len(lap_spans(read_rec(recs[0])[2]))
        until(lambda: len(received(self.requests, LAP_PATH)) >= laps, "%d laps at the member service" % laps, SHOWN)

        since = len(self.run.log())
        page = self.screen.window_shot(window, "u4-added")
        self.choose_file(window, page, below, fixture, "u5")
        desktop.wait_log("The stints of fixture.ibt are in the recordings already", SHOWN, since)
        rows = self.window_shows(window, "u6-already-imported", lambda rows: coloured(rows, NOT_OK, below) > 20,
                                 "Not added")
        self.assertEqual(coloured(rows, OK, below), 0)
        self.assertEqual(stint_files(self.run.home), recs)
        self.assertEqual(len(received(self.requests, LAP_PATH)), laps)
        return laps

    def choose_file(self, window, page, box, path, name):
        """Clicks the box's last button ("Choose a file", "Add another") and
        gives the file chooser the path as a user types it: Ctrl+L, the
        path, Return."""
        buttons = [a for a in blobs(page, {PANEL_2, BUTTON_HOVER}, box)
                   if 60 <= a[2] - a[0] <= 240 and 20 <= a[3] - a[1] <= 48]
        self.assertTrue(buttons, "no button on the upload settings")
        x0, y0, x1, y1 = max(buttons, key=lambda a: a[1])
        self.click_in(window, (x0 + x1) // 2, (y0 + y1) // 2)
        chooser = until(lambda: self.screen.find_window(FILE_CHOOSER), "the file chooser", SHOWN, poll=0.2)
        self.screen.window_shot(chooser, name + "-file-chooser")
        def closed():
            return self.screen.find_window(FILE_CHOOSER) is None
        # On a busy machine the entry can take the typing before it is ready
        # (text left before the path, or a completion list that takes the
        # Return): a user then types the path over and presses Return again.
        for _ in range(3):
            try:
                self.screen.key(chooser, "ctrl+l")
                self.screen.key(chooser, "ctrl+a", "BackSpace")
                self.xdotool("windowfocus", "--sync", chooser, "type", "--delay", "5", path)
                # As a user looks before pressing Return: the entry done with
                # the typing and its completions, two shots alike.
                shots = [None]
                def settled():
                    shots.append(self.screen.window_shot(chooser, name + "-typed"))
                    return shots[-1] == shots[-2]
                until(settled, "the path typed into the file chooser", SHOWN, poll=0.5)
                self.screen.key(chooser, "Return")
            except AssertionError:
                if closed():
                    return
                raise
            try:
                until(closed, "the file chooser to close", WAIT, poll=0.2)
                return
            except AssertionError:
                self.screen.window_shot(chooser, name + "-still-open")
        self.fail("the file chooser stayed open after the path was typed three times")

    def show_live(self, window, page, widget, on):
        """Picks the widget in the page's list, then sets its "Show live"
        switch, the first of its detail pane; returns the page after."""
        view = (SIDEBAR + 1, 0, len(page[0]), len(page))
        (centre, height), = current_items(page, view)
        index = widget_ids().index(widget)
        # The list's first widget is the current one when the page opens.
        first = centre - self.chosen * (height + 2)
        target = first + index * (height + 2)
        self.click_in(window, SIDEBAR + 100, target)
        page = self.window_shows(window, "4-%s-chosen" % widget,
                                 lambda rows: [abs(c - target) <= 3 for c, _ in current_items(rows, view)] == [True],
                                 widget + " chosen")
        self.chosen = index
        detail = (SIDEBAR + 300, first - height, len(page[0]), len(page))
        both = sorted(switches(page, SWITCH_OFF, detail) + switches(page, ACCENT, detail), key=lambda c: c[1])
        self.assertTrue(both, "no switch for " + widget)
        live = both[0]
        if switch_near(page, ACCENT if on else SWITCH_OFF, live):
            return page
        self.click_in(window, *live)
        self.screen.wait_for(lambda: read_overlays(self.run).get("widgets", {}).get(widget, {}).get("shown", {}).get("live") is on,
                             "%s shown live %s in overlays.json" % (widget, on))
        return self.window_shows(window, "4-%s-%s" % (widget, "on" if on else "off"),
                                 lambda rows: switch_near(rows, ACCENT if on else SWITCH_OFF, live),
                                 "the switch of %s %s" % (widget, "on" if on else "off"))

    def place_one(self, window, page):
        """Edit mode on from the header's button, one widget dragged, edit
        mode off; returns the widget's new placement."""
        button = primary_button(page)
        self.assertIsNotNone(button, "no Place overlays button")
        # Edit mode adds a notice above the widget list, which moves down.
        (before, _), = current_items(page, (SIDEBAR + 1, 0, len(page[0]), len(page)))

        def list_at(test):
            return lambda rows: [test(c) for c, _ in current_items(rows, (SIDEBAR + 1, 0, len(rows[0]), len(rows)))]\
                == [True]

        self.bring_back(window)
        self.click_in(window, *button)
        self.window_shows(window, "7-placing", list_at(lambda c: c > before + 20), "edit mode on")

        self.put_aside(window)
        clicks = len([line for line in self.sim.lines if line.startswith("click ")])
        x, y, w, h = placed_rect(PLACED[MOVED], self.sim_rect)
        self.screen.drag(x + w // 2, y + h // 2, x + w // 2 + DRAG[0], y + h // 2 + DRAG[1])
        moved = dict(PLACED[MOVED], offsetX=PLACED[MOVED]["offsetX"] + DRAG[0],
                     offsetY=PLACED[MOVED]["offsetY"] + DRAG[1])
        self.screen.wait_for(
            lambda: {k: read_overlays(self.run)["widgets"][MOVED].get(k) for k in moved} == moved,
            "the new placement in overlays.json")
        self.screen.shot("8-dragged")
        # In edit mode the overlays take the pointer: the sim saw no click.
        self.assertEqual(len([line for line in self.sim.lines if line.startswith("click ")]), clicks)

        self.bring_back(window)
        self.click_in(window, *button)
        self.window_shows(window, "9-placed", list_at(lambda c: abs(c - before) <= 3), "edit mode off")
        return moved

    def quit(self, desktop):
        """SIGTERM, as the session's end sends it."""
        self.assertEqual(desktop.stop(QUIT_BOUND + QUIT_SLACK), 0)
        self.ended_in_order(desktop)
        self.assertIn("Interrupted: quitting (Ctrl-C again to end it at once)", self.messages(desktop))

    def quit_from_tray(self, desktop):
        """Quit in the tray's menu, clicked as a tray host passes the click on."""
        menu = self.tray_menu(desktop)
        layout = self.gdbus("call", "--dest", menu[0], "--object-path", menu[1], "--method",
                            "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
        items = dict((label, int(item)) for item, label in re.findall(r"<\((\d+), \{'label': <'([^']*)'>", layout))
        self.assertEqual(sorted(items), ["Open", "Quit"], layout)
        self.gdbus("call", "--dest", menu[0], "--object-path", menu[1], "--method", "com.canonical.dbusmenu.Event",
                   "--", str(items["Quit"]), "clicked", "<''>", "0")
        self.assertEqual(desktop.wait(QUIT_BOUND + QUIT_SLACK), 0)
        self.ended_in_order(desktop)
        self.assertFalse([m for m in self.messages(desktop) if m.startswith("Interrupted")])

    def ended_in_order(self, desktop):
        desktop.expect("Shutdown requested")
        desktop.expect("Closing")
        self.assertIn("Overlay host stopped", self.messages(desktop))
        # Nothing the program started (the overlay host, WebKit's processes)
        # outlives it: what is left of the run is what the test started.
        marker = ("%s=%s" % (MARKER, self.run.env[MARKER])).encode()
        ours = {proc.pid for proc in self.run.procs if proc.running()} | {p.pid for p in self.screen.procs} | {
            os.getpid()}
        def left():
            return set(marked_processes(marker)) - ours

        try:
            self.screen.wait_for(lambda: not left(), "the program's processes to end")
        except AssertionError:
            self.fail("left running after the program: %s" % [command_of(pid) for pid in left()])

    # The program, its log shared by its runs.

    def start_desktop(self):
        self.since = len(self.run.log())
        self.desktop = self.run.desktop(self.bus)
        return self.desktop

    def messages(self, desktop):
        """What this run of the program logged."""
        return [line["msg"] for line in desktop.log()[self.since:]]


    # The tray, on the run's own session bus.

    def session_bus(self):
        config = os.path.join(self.run.home, "session-bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG % self.run.env["XDG_RUNTIME_DIR"])
        daemon = self.run.start(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
                                "dbus-daemon")
        return {"DBUS_SESSION_BUS_ADDRESS": daemon.expect("unix:")}

    def gdbus(self, command, *args, check=True):
        done = subprocess.run(["gdbus", command, "--session", *args], env=dict(self.run.env, **self.bus),
                              capture_output=True, text=True, timeout=WAIT)
        if check:
            self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def tray_menu(self, desktop):
        """The bus name and object path of the menu the program's tray icon publishes."""
        found = []

        def published():
            bus = ("--dest", "org.freedesktop.DBus", "--object-path", "/", "--method")
            for name in re.findall(r"'(:[0-9.]+)'", self.gdbus("call", *bus, "org.freedesktop.DBus.ListNames")):
                # Names of connections that ended meanwhile have no owner.
                owner = self.gdbus("call", *bus, "org.freedesktop.DBus.GetConnectionUnixProcessID", name, check=False)
                if owner.strip() != "(uint32 %d,)" % desktop.pid:
                    continue
                tree = self.gdbus("introspect", "--dest", name, "--object-path", TRAY_ITEMS, "--recurse", check=False)
                menus = re.findall(r"node (%s/[^/ ]+/Menu) " % TRAY_ITEMS, tree)
                if menus:
                    found.append((name, menus[0]))
                    return True
            return False

        self.screen.wait_for(published, "the tray's menu on the session bus")
        return found[0]

    # The main window, driven with xdotool.

    def xdotool(self, *args):
        done = self.screen.xdotool(*args)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def main_window(self):
        """The program's window, which a loaded machine is slow to show."""
        def shown():
            if not self.desktop.running():
                raise AssertionError("kivo-desktop ended (%s) before its window showed:\n%s"
                                     % (self.desktop.popen.poll(), self.desktop.text()[-4000:]))
            return self.screen.find_window(MAIN_TITLE)
        return until(shown, "the main window", SHOWN, poll=0.2)

    def bring_back(self, window):
        """The main window over the sim, where the user works in it."""
        self.xdotool("windowmove", "--sync", window, 0, 0)

    def put_aside(self, window):
        """Off the screen, for the overlays over the sim to be seen."""
        self.xdotool("windowmove", "--sync", window, *self.size)

    def click_in(self, window, x, y):
        geometry = dict(line.split("=") for line in self.xdotool("getwindowgeometry", "--shell", window).split())
        self.screen.click(int(geometry["X"]) + x, int(geometry["Y"]) + y)

    def window_shows(self, window, name, check, what):
        rows = None

        def shown():
            nonlocal rows
            rows = self.screen.window_shot(window, name)
            return check(rows)

        self.screen.wait_for(shown, what, SHOWN)
        return rows

    # The overlays over the sim.

    def assert_widgets_at(self, name, placements):
        """Each widget drawn over the sim at its place, the sim's own colour
        just outside; the rev widget showing the gear from the sim's frames."""
        rows = None

        def drawn():
            nonlocal rows
            rows = self.screen.shot(name)
            return all(drawn_over(rows, placed_rect(p, self.sim_rect)) for p in placements.values()) and shows_gear(
                rows, placed_rect(placements["rpm-shift"], self.sim_rect))

        self.screen.wait_for(drawn, "the widgets at their places in " + name, SHOWN)
        for widget, placement in placements.items():
            for px, py in ring_around(placed_rect(placement, self.sim_rect)):
                self.assertEqual(rows[py][px], SIM_COLOUR, (name, widget, px, py))
        return rows


DRIVEN_LAPS = 4
TIME_SCALE = 4  # session seconds a second, so laps of about a minute take 15 s
PACE = 1.02  # each driven lap takes this many times the comparison lap's time
REFERENCE_TIME = 59.915  # the services' comparison lap
SHOTS = 6  # screenshots spread over a lap, at the least
SCREEN = (1920, 1080)  # the sim's window at its default fills it
REPLAY_ONLY = ("corner-speed", "lap-debrief")


def default_place(widget):
    with open(os.path.join(SOURCE, "kivo-desktop", "overlays", "web", "widgets", widget, "manifest.json")) as f:
        manifest = json.load(f)
    return dict(manifest["position"], width=manifest["size"]["width"], height=manifest["size"]["height"])


def palette(name):
    """A colour of the widgets' shared palette (time lost, gained; the accent
    the track map draws the car in), as RGB."""
    with open(os.path.join(SOURCE, "kivo-desktop", "overlays", "web", "widgets", "shared", "tilv.ts")) as f:
        return tuple(bytes.fromhex(re.search(r"\b%s: 0x([0-9a-f]{6})ff," % name, f.read()).group(1)))


def like(pixel, colour, tolerance=36):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def pixels_like(rows, rect, colour, tolerance=36):
    """The points of the rectangle whose pixel is like the colour. Unrolled:
    a run reads millions of pixels on two busy cores."""
    x, y, w, h = rect
    assert 0 <= x and x + w <= len(rows[y]), (rect, len(rows[y]))  # the slice below would cut it short
    cr, cg, cb = colour
    t = tolerance
    return [(px, py) for py in range(y, y + h) for px, (r, g, b) in enumerate(rows[py][x:x + w], x)
            if -t <= r - cr <= t and -t <= g - cg <= t and -t <= b - cb <= t]


def sampled(rows, rect):
    """Every third pixel of every third row of a rectangle."""
    x, y, w, h = rect
    return tuple(tuple(row[x:x + w:3]) for row in rows[y:y + h:3])


def inside(rect, x, y, w, h):
    """The part of a widget's rectangle at (x, y, w, h) in its own pixels."""
    return rect[0] + x, rect[1] + y, w, h


def live_delta_lost_bar(rect):
    """The bar right of the live delta's number that fills with the time
    lost, as the widget lays it out at its design height."""
    _, _, w, h = rect
    s = h / 88
    bar_w = (w - 20 * s - 112 * s - 20 * s) / 2
    row = h - 22 * s - 22 * s - 6 * s
    bar_y = 10 * s + (row - 14 * s) / 2
    return inside(rect, round(10 * s + bar_w + 132 * s), round(bar_y), round(bar_w), round(14 * s))


def filled_share(rows, bar, colour):
    """How much of a bar, filled from its left end, shows the colour along its middle."""
    x, y, w, h = bar
    return sum(like(rows[y + h // 2][px], colour) for px in range(x, x + w)) / w


def overlap(a, b):
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


def centre_of(points):
    return sum(p[0] for p in points) / len(points), sum(p[1] for p in points) / len(points)


class DrivenRun(unittest.TestCase):
    """The stand-in sim drives laps at speed round the services' track, 2 %
    slower than the comparison lap, in its window at its default size, with
    all ten widgets asked for at their default places. On the screen, through
    a lap, the live delta's lost bar grows as the lap goes on, the sector
    strip shows the time lost per section and the track map's car moves
    round. The stint holds whole laps with the sim's lap times and every
    uploaded lap decodes to them; in the sim's replay of a recorded lap the
    data server streams the recorded car and the replay-only widgets come
    up. The screenshots are kept."""

    def test_driven_laps_are_drawn_recorded_and_uploaded(self):
        with Run(BUILD, os.path.join(OUT, "driven"), display=True, size=SCREEN) as run:
            self.run_ = run
            requests = os.path.join(run.scratch, "requests")
            run.services("--requests", requests)
            run.write_overlays({"enabled": True, "widgets": {
                w: {"widget": w, "shown": {"live": w not in REPLAY_ONLY, "replay": w in REPLAY_ONLY + ("track-map",)}}
                for w in widget_ids()}})
            self.sim = sim = run.sim("--window-title", SIM_TITLE, "--drive-track", LAYOUT, "--time-scale",
                                     str(TIME_SCALE), "--drive-pace", str(PACE))
            self.sim_rect = (0, 0) + SCREEN
            self.rects = {w: placed_rect(default_place(w), self.sim_rect) for w in widget_ids()}
            self.window = window = MainWindow(run)
            desktop = run.desktop({"KIVO_WEBVIEW": "headless"})
            address = WINDOW_ADDRESS.search(desktop.expect(WINDOW_ADDRESS, limit=4 * WAIT)).group(1)
            self.assertEqual(window.send(op="open", address=address), "/home")
            window.send(op="signIn")
            desktop.wait_log("Signed in through the browser")
            desktop.wait_log("Starting iRacing services", 2 * WAIT)
            answer(sim, "drive", "driving path=")

            # The data server streams the car at speed round the lap.
            desktop.wait_log("Overlay host started", 2 * WAIT)
            hosts = children_named(desktop.pid, "KivoOverlay")
            self.assertEqual(len(hosts), 1, hosts)
            self.host = hosts[0]
            channels = ["speed", "gear", "rpm", "lapDistance", "throttle", "brake"]
            self.token = until(lambda: token_in_memory(self.host), "the stage address in the host's memory", poll=0.5)
            got = window.frames(self.host, self.token, 120, channels)
            self.assertEqual(got["hello"]["session"]["sim"], "iracing")
            values = [dict(zip(channels, f["values"])) for f in got["frames"]]
            distances = [v["lapDistance"] for v in values]
            self.assertGreater(max(distances) - min(distances), 0.01, "the car moves round the lap")
            self.assertTrue(all(v["speed"] > 5 for v in values[-10:]), values[-10:])

            self.check_at_speed()
            until(lambda: len(self.laps()) >= DRIVEN_LAPS, "%d laps driven" % DRIVEN_LAPS, DRIVEN_LAPS * 2 * WAIT,
                  poll=0.5)
            laps = self.laps()
            # Paced 2 % slower than the comparison lap, every lap ends near +2 %.
            for t in laps:
                self.assertLess(abs(t / REFERENCE_TIME - PACE), 0.012, laps)

            parked = answer(sim, "park", "parked path=")
            path = parked.split("path=")[1].split(" ")[0]
            desktop.wait_log(lambda l: l["msg"] == "Recorded iRacing's telemetry file" and l.get("file") == path,
                             2 * WAIT)
            recs = stint_files(run.home)
            self.assertEqual(len(recs), 1, recs)
            _, times, stint_values, _, _ = read_rec(recs[0])
            # The file may begin before or after the car crosses the line, so
            # the sim's first lap is whole or cut: the whole laps recorded are
            # the sim's laps from the first or the second on.
            laps = self.laps()
            recorded = whole_lap_times(times, stint_values)
            self.assertGreaterEqual(len(recorded), DRIVEN_LAPS - 1, recorded)
            self.assertTrue(run_of_laps([t for _, t in recorded], laps), (recorded, laps))
            # The replay of the first whole lap recorded, from its start. It
            # plays on through whole laps until the stint's cut last lap,
            # which the debrief refuses: a loaded machine has several laps'
            # time to draw the replay before that.
            spans = lap_spans(stint_values)
            first = spans[1][0]
            self.check_replay(times[first] - stint_values["lapTime"][first], recorded[0][1])

            until(lambda: window.call(UPLOAD + "GetStatus") == {"state": "upToDate", "waiting": 0},
                  "the uploads to be up to date", 2 * WAIT)
            uploaded = [read_record(r["body"]) for r in received(requests, LAP_PATH)]
            whole = [lap["lap_time"] for lap in uploaded if not lap["flags"] & (INCOMPLETE | OUT_LAP)]
            self.assertGreaterEqual(len(whole), DRIVEN_LAPS - 1, [lap["flags"] for lap in uploaded])
            self.assertTrue(run_of_laps(whole, laps), (whole, laps))
            self.assertEqual(desktop.stop(QUIT_BOUND + QUIT_SLACK), 0)
            window.close()

    def laps(self):
        """The times of the laps the sim has driven whole so far."""
        return [t for _, t in driven_laps(self.sim)]

    def shot(self, name):
        """The file of a screenshot of the screen (reading it takes seconds)."""
        screen = self.run_.screen
        path = os.path.join(screen.folder, name + ".png")
        subprocess.run(["import", "-window", "root", "-depth", "8", "PNG24:" + path], env=screen.env, check=True,
                       timeout=WAIT)
        return path

    def check_at_speed(self):
        """The widgets at speed through a lap timed from the line, in shots
        spread over it."""
        live = [w for w in widget_ids() if w not in REPLAY_ONLY]

        def all_drawn():
            rows = self.run_.screen.shot("driven-start")
            return all(drawn_over(rows, self.rects[w]) for w in live)
        self.run_.screen.wait_for(all_drawn, "the live widgets drawn", 3 * WAIT)
        # From the line to the next crossing, however fast the sim runs on a
        # loaded machine.
        at_line = len(self.laps()) + 1
        until(lambda: len(self.laps()) >= at_line, "the car at the line", 3 * WAIT, poll=0.1)
        lap_wall = REFERENCE_TIME * PACE / TIME_SCALE
        paths = []
        while len(paths) < SHOTS or len(self.laps()) == at_line:
            self.assertLess(len(paths), 4 * SHOTS, "a lap driven while shooting")
            paths.append(self.shot("driven-%d" % len(paths)))
            time.sleep(lap_wall / SHOTS)
        shots = [read_png(p) for p in paths]
        lost_colour, gained_colour, car_colour = (palette(n) for n in ("lost", "gained", "accent"))
        for rows in shots:
            for widget in live:
                self.assertTrue(drawn_over(rows, self.rects[widget]), widget)
            self.assertTrue(shows_gear(rows, self.rects["rpm-shift"]))
        # A panel alone would pass for drawn: each widget's values change
        # through the lap.
        for widget in live:
            self.assertGreater(len({sampled(rows, self.rects[widget]) for rows in shots}), 1, widget)

        # Behind the comparison lap by about 2 % of the time into the lap (each
        # lap's pace varies by tenths), up to more than a second by its end:
        # the lost bar grows and empties again at the line, past half its
        # scale on the way.
        lost_bar = live_delta_lost_bar(self.rects["live-delta"])
        lost = [filled_share(rows, lost_bar, lost_colour) for rows in shots]
        self.assertTrue(any(0.05 < f < 0.95 for f in lost) and max(lost) > 0.5 and max(lost) - min(lost) > 0.3, lost)
        # The fill stays inside the bar as laid out here: the rows just
        # above and below it show none.
        x, y, w, h = lost_bar
        fullest = shots[lost.index(max(lost))]
        self.assertEqual(pixels_like(fullest, (x, y - 3, w, 1), lost_colour)
                         + pixels_like(fullest, (x, y + h + 2, w, 1), lost_colour), [], lost_bar)
        # Nothing of the widget, bar, number or graph, in the gained colour.
        self.assertEqual([len(pixels_like(rows, self.rects["live-delta"], gained_colour)) for rows in shots],
                         [0] * len(shots))
        # The sections driven, the most behind in the lost colour.
        for rows in shots:
            self.assertGreater(len(pixels_like(rows, self.rects["sector-strip"], lost_colour)), 100)

        cars = [pixels_like(rows, self.rects["track-map"], car_colour) for rows in shots]
        self.assertTrue(all(cars), "the car on the track map")
        centres = [centre_of(c) for c in cars]
        for (x0, y0), (x1, y1) in zip(centres, centres[1:]):
            self.assertGreater(abs(x1 - x0) + abs(y1 - y0), 10, ("the car moves round the map", centres))
        # The README's picture: the one with the live delta's bar part filled.
        shutil.copy(paths[next(k for k, f in enumerate(lost) if 0.05 < f < 0.95)],
                    os.path.join(self.run_.screen.folder, "driven-at-speed.png"))

    def check_replay(self, start, lap_time):
        """The sim's replay of a recorded lap from its start: the data server
        streams the recorded car and answers the replay's lap as the whole
        recorded lap with its time, the widgets that debrief it come up and
        the live-only ones go."""
        answer(self.sim, "replay %.3f" % start, "replaying from=")
        # The program sees the replay at its next read of the sim, which a
        # loaded machine delays. Past the replay's first frames, which may
        # still show the lap before.
        def replaying():
            got = self.window.frames(self.host, self.token, 30, ["lapDistance", "speed"], lap=True)
            return got if got["hello"]["timeline"]["mode"] == "replay" else None

        got = until(replaying, "the data server in replay", WAIT, poll=0.5)
        self.assertTrue(all(f["values"][1] > 5 for f in got["frames"]), got["frames"])
        lap = got["lap"]["lap"]
        self.assertIsNotNone(lap, got["lap"])
        self.assertEqual(lap["flags"] & (INCOMPLETE | OUT_LAP), 0, lap)
        self.assertAlmostEqual(lap["start"], start, delta=0.02)
        self.assertAlmostEqual(lap["end"] - lap["start"], lap_time, delta=0.02)
        debrief, corner = self.rects["lap-debrief"], self.rects["corner-speed"]
        # Where the two overlap, whichever is on top hides the other.
        corner_alone = (corner[0], corner[1], debrief[0] - corner[0], corner[3])
        rows = None

        # A message instead of the lap ("can't be debriefed") draws no trace;
        # the debrief's speed chart (at its default size) is over no live widget.
        speed_chart = (debrief[0] + 316, debrief[1] + 118, 580, 110)
        trace = palette("speed")

        def shown():
            nonlocal rows
            rows = self.run_.screen.shot("driven-replay")
            return (drawn_over(rows, debrief) and drawn_over(rows, corner_alone) and
                    all(len(pixels_like(rows, r, trace)) > 100 for r in (speed_chart, corner_alone)))
        self.run_.screen.wait_for(shown, "the recorded lap's speed traced in lap debrief and corner speed", 3 * WAIT)
        covered = [self.rects[w] for w in REPLAY_ONLY]
        for widget in widget_ids():
            if widget not in REPLAY_ONLY + ("track-map",) and not any(overlap(self.rects[widget], c) for c in covered):
                self.assertFalse(drawn_over(rows, self.rects[widget]), widget)
        self.sim.command("live")


if __name__ == "__main__":
    BUILD, SOURCE, OUT = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(OUT, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)

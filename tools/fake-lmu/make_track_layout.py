#!/usr/bin/env python3
"""Writes the stand-in services' answers for the Le Mans Ultimate stand-in's
track: a longer course of its own, fast straights and a few slow corners,
built with the iRacing stand-in's course tools, for sim 3 (the services answer
a request for sim N from simdata/sim-N/ first).

usage: make_track_layout.py FIXTURES_DIR"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fake-iracing"))
from make_track_layout import closed, sample, scaled  # noqa: E402

SIM_ID = 3
TRACK_ID = 1  # the stand-in id look-up's standardised track
LENGTH = 6120.0  # what the stand-in game gives as the lap's length
STEP = 20.0

# ("straight", metres) or ("corner", radius, degrees to the right); the two
# None straights are solved so that the course closes.
COURSE = [
    ("straight", 1400.0),
    ("corner", 30.0, 95.0),
    ("straight", 520.0),
    ("corner", 160.0, 40.0),
    ("straight", None),
    ("corner", 25.0, 100.0),
    ("straight", 380.0),
    ("corner", 90.0, -60.0),
    ("straight", 300.0),
    ("corner", 60.0, 80.0),
    ("straight", None),
    ("corner", 45.0, 45.0),
]


def main():
    fixtures = os.path.join(sys.argv[1], "simdata", "sim-%d" % SIM_ID)
    course = scaled(closed(COURSE), LENGTH)
    points, sections, total = sample(course, STEP)
    xy = [[round(px, 3), round(py, 3)] for px, py, _ in points]
    laps = [round(d / total, 6) for _, _, d in points]
    section_list = [{"type": t, "name": n, "start": round(a / total, 6), "end": round(b / total, 6)}
                    for t, n, a, b in sections]
    header = {"trackId": TRACK_ID, "simId": SIM_ID, "version": 1, "updatedAt": 1765800000}
    layout = dict(header, spline={"points": xy, "lapDistance": laps}, sections=section_list)
    path = dict(header, points=xy)
    os.makedirs(fixtures, exist_ok=True)
    for name, record in (("track-layout", layout), ("track-path", path)):
        with open(os.path.join(fixtures, name), "w") as f:
            json.dump(record, f, separators=(", ", ": "))
            f.write("\n")


if __name__ == "__main__":
    main()

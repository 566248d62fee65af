#!/usr/bin/env python3
"""Writes the stand-in services' answers for the Le Mans Ultimate stand-in's
track: a longer course of its own, fast straights and a few slow corners,
built with the iRacing stand-in's course tools, for sim 3 (the services answer
a request for sim N from simdata/sim-N/ first).

usage: make_track_layout.py FIXTURES_DIR"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fake-iracing"))
from make_track_layout import write_answers  # noqa: E402

SIM_ID = 3
TRACK_ID = 1  # the stand-in id look-up's standardised track
LENGTH = 6120.0  # what the stand-in game gives as the lap's length
STEP = 20.0

# ("straight", metres) or ("corner", radius, degrees to the left as the map
# draws it, its y running down); the two None straights are solved so that the
# course closes.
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
    write_answers(os.path.join(sys.argv[1], "simdata", "sim-%d" % SIM_ID), COURSE, LENGTH, STEP, SIM_ID, TRACK_ID)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the stand-in services' track layout and track path: a closed road
course of straights and arcs, sampled every few metres, its lap distance the
fraction of the driven length, and one section per straight and corner.

usage: make_track_layout.py FIXTURES_DIR"""

import json
import math
import os
import sys

LENGTH = 4280.0  # the session info's TrackLength, so both agree
STEP = 20.0  # metres between points

# ("straight", metres) or ("corner", radius, degrees to the left as the map
# draws it, its y running down); the two None straights are solved so that the
# course closes.
COURSE = [
    ("straight", 800.0),
    ("corner", 45.0, 90.0),
    ("straight", 320.0),
    ("corner", 140.0, 45.0),
    ("straight", None),
    ("corner", 70.0, -45.0),
    ("straight", 260.0),
    ("corner", 38.0, 135.0),
    ("straight", 420.0),
    ("corner", 220.0, -30.0),
    ("straight", 220.0),
    ("corner", 85.0, 75.0),
    ("straight", None),
    ("corner", 55.0, 90.0),
]


def walk(course):
    """(x, y, heading) at the end of the course from the origin heading east."""
    x = y = 0.0
    heading = 0.0
    for part in course:
        if part[0] == "straight":
            x += part[1] * math.cos(heading)
            y += part[1] * math.sin(heading)
        else:
            radius, degrees = part[1], part[2]
            turn = -math.radians(degrees)
            side = heading + math.copysign(math.pi / 2, turn)
            cx, cy = x + radius * math.cos(side), y + radius * math.sin(side)
            start = math.atan2(y - cy, x - cx)
            x, y = cx + radius * math.cos(start + turn), cy + radius * math.sin(start + turn)
            heading += turn
    return x, y, heading


def closed(course):
    """The course with its two open straights solved so that it ends where it began."""
    slots = [i for i, part in enumerate(course) if part[0] == "straight" and part[1] is None]

    def end(a, b):
        parts = list(course)
        parts[slots[0]], parts[slots[1]] = ("straight", a), ("straight", b)
        return walk(parts)[:2]

    base = end(0.0, 0.0)
    ua = [p - q for p, q in zip(end(1.0, 0.0), base)]
    ub = [p - q for p, q in zip(end(0.0, 1.0), base)]
    det = ua[0] * ub[1] - ua[1] * ub[0]
    a = (-base[0] * ub[1] + base[1] * ub[0]) / det
    b = (-ua[0] * base[1] + ua[1] * base[0]) / det
    if a <= 0 or b <= 0:
        raise SystemExit("the course does not close with positive straights (%.1f, %.1f)" % (a, b))
    parts = list(course)
    parts[slots[0]], parts[slots[1]] = ("straight", a), ("straight", b)
    return parts


def scaled(course, length):
    total = sum(p[1] if p[0] == "straight" else p[1] * math.radians(abs(p[2])) for p in course)
    k = length / total
    return [("straight", p[1] * k) if p[0] == "straight" else ("corner", p[1] * k, p[2]) for p in course]


def sample(course, step):
    """Points every `step` metres and the sections as (type, name, start m, end m)."""
    points, sections = [], []
    x = y = heading = 0.0
    s = 0.0
    corners = straights = 0
    for part in course:
        if part[0] == "straight":
            length = part[1]
            straights += 1
            name = "Main straight" if straights == 1 else "Straight %d" % straights

            def at(d, x=x, y=y, heading=heading):
                return x + d * math.cos(heading), y + d * math.sin(heading)
        else:
            radius, degrees = part[1], part[2]
            turn = -math.radians(degrees)
            length = radius * abs(turn)
            corners += 1
            name = "Turn %d" % corners
            side = heading + math.copysign(math.pi / 2, turn)
            cx, cy = x + radius * math.cos(side), y + radius * math.sin(side)
            start = math.atan2(y - cy, x - cx)

            def at(d, cx=cx, cy=cy, start=start, turn=turn, radius=radius, length=length):
                a = start + turn * d / length
                return cx + radius * math.cos(a), cy + radius * math.sin(a)
        sections.append(("straight" if part[0] == "straight" else "corner", name, s, s + length))
        d = math.ceil(s / step) * step - s
        while d < length - 1e-9:
            points.append(at(d) + (s + d,))
            d += step
        x, y = at(length)
        if part[0] != "straight":
            heading += turn
        s += length
    return points, sections, s


def write_answers(folder, course, length, step, sim_id, track_id):
    """The track-layout and track-path answers for `course` in `folder`."""
    points, sections, total = sample(scaled(closed(course), length), step)
    xy = [[round(px, 3), round(py, 3)] for px, py, _ in points]
    laps = [round(d / total, 6) for _, _, d in points]
    section_list = [{"type": t, "name": n, "start": round(a / total, 6), "end": round(b / total, 6)}
                    for t, n, a, b in sections]
    header = {"trackId": track_id, "simId": sim_id, "version": 1, "updatedAt": 1765800000}
    layout = dict(header, spline={"points": xy, "lapDistance": laps}, sections=section_list)
    path = dict(header, points=xy)
    os.makedirs(folder, exist_ok=True)
    for name, record in (("track-layout", layout), ("track-path", path)):
        with open(os.path.join(folder, name), "w") as f:
            json.dump(record, f, separators=(", ", ": "))
            f.write("\n")


def main():
    write_answers(os.path.join(sys.argv[1], "simdata"), COURSE, LENGTH, STEP, 2, 1)


if __name__ == "__main__":
    main()

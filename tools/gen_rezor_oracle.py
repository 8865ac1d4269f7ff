#!/usr/bin/python3
"""Writes planning/tests/data/possible_reflections.txt: for a table of cells, space groups and
resolution limits, the number of unique reflections that can exist (systematic absences left
out), with and without Friedel's law, as cctbx's miller.build_set counts them.

Run with the system Python that has python3-cctbx:  /usr/bin/python3 tools/gen_rezor_oracle.py
Each limit is moved, where needed, to lie well away from every reflection's spacing, so that single and
double precision agree on which reflections are inside.
"""
import os

from cctbx import crystal, miller, sgtbx

# (space-group number or symbol for cctbx, number for the system, cell, d_min)
CASES = [
    ("P 1", 1, (31.2, 38.7, 44.1, 78.3, 84.6, 71.9), 3.1),
    ("P -1", 2, (31.2, 38.7, 44.1, 78.3, 84.6, 71.9), 3.1),
    ("P 1 2 1", 3, (55.3, 41.7, 63.2, 90, 103.4, 90), 3.3),
    ("P 1 21 1", 4, (55.3, 41.7, 63.2, 90, 103.4, 90), 3.3),
    ("C 1 2 1", 5, (95.1, 41.7, 63.2, 90, 112.8, 90), 3.05),
    ("P 1 1 21", 4, (45.2, 52.4, 61.3, 90, 90, 104.7), 3.3),
    ("P 21 21 21", 19, (42.6, 51.8, 63.9, 90, 90, 90), 2.53),
    ("C 2 2 21", 20, (61.7, 88.3, 47.9, 90, 90, 90), 2.77),
    ("F 2 2 2", 22, (71.4, 93.2, 108.5, 90, 90, 90), 2.91),
    ("I 2 2 2", 23, (52.3, 61.1, 73.6, 90, 90, 90), 2.61),
    ("P 41 21 2", 92, (57.8, 57.8, 150.2, 90, 90, 90), 3.45),
    ("I 41/a", 88, (64.3, 64.3, 87.1, 90, 90, 90), 2.87),
    ("P 31 2 1", 152, (62.4, 62.4, 81.7, 90, 90, 120), 2.93),
    ("P 61 2 2", 178, (55.7, 55.7, 121.3, 90, 90, 120), 3.13),
    ("R 3 :H", 146, (80.1, 80.1, 60.3, 90, 90, 120), 2.71),
    ("R 3 2 :R", 155, (52.4, 52.4, 52.4, 76.3, 76.3, 76.3), 2.83),
    ("P 21 3", 198, (71.3, 71.3, 71.3, 90, 90, 90), 2.39),
    ("F 4 3 2", 209, (121.7, 121.7, 121.7, 90, 90, 90), 3.37),
    ("I a -3 d", 230, (98.6, 98.6, 98.6, 90, 90, 90), 2.47),
]


def margin(cs, d_min):
    """Relative distance of the limit from the nearest reflection spacing."""
    wide = miller.build_set(cs, anomalous_flag=False, d_min=d_min * 0.98)
    return min(abs(d - d_min) / d_min for d in wide.d_spacings().data())


def main():
    out = os.path.join(os.path.dirname(__file__), "..", "planning", "tests", "data", "possible_reflections.txt")
    lines = [
        "# Unique reflections with d >= d_min, systematic absences left out (cctbx miller.build_set),",
        "# written by tools/gen_rezor_oracle.py.",
        "# number  a b c alpha beta gamma  d_min  friedel  anomalous",
    ]
    for symbol, number, cell, d_min in CASES:
        cs = crystal.symmetry(unit_cell=cell, space_group_info=sgtbx.space_group_info(symbol))
        # Move the limit off any spacing that lies too close to it.
        while margin(cs, d_min) < 2e-4:
            d_min = round(d_min + 0.001, 4)
        friedel = miller.build_set(cs, anomalous_flag=False, d_min=d_min).size()
        anomalous = miller.build_set(cs, anomalous_flag=True, d_min=d_min).size()
        lines.append("%4d  %s  %.4f  %d  %d" % (number, " ".join("%g" % v for v in cell), d_min, friedel, anomalous))
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

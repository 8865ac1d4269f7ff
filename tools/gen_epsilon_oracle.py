#!/usr/bin/python3
"""Writes scaling/tests/data/wilson_epsilon_oracle.txt: for a table of space groups (each with a
cell that selects the reference setting: unique axis b, hexagonal axes for R) and the axial and
some diagonal and general reflections, the cctbx classification that the Wilson statistics
must reproduce. One line per reflection:

    sg a b c alpha beta gamma h k l epsilon absent centric

epsilon is cctbx's multiplicity factor (rotation parts only) times the number of lattice
translations, since the statistics count every operator of the full list, centring copies
included; absent and centric are 0 or 1.

Run with the system interpreter (where cctbx is installed):
    /usr/bin/python3 tools/gen_epsilon_oracle.py
"""
import os

from cctbx import sgtbx

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "scaling", "tests", "data", "wilson_epsilon_oracle.txt")

CELLS = {
    "triclinic": (50.0, 60.0, 70.0, 80.0, 95.0, 105.0),
    "monoclinic": (50.0, 60.0, 70.0, 90.0, 105.0, 90.0),
    "orthorhombic": (50.0, 60.0, 70.0, 90.0, 90.0, 90.0),
    "tetragonal": (50.0, 50.0, 70.0, 90.0, 90.0, 90.0),
    "hexagonal": (50.0, 50.0, 70.0, 90.0, 90.0, 120.0),
    "cubic": (50.0, 50.0, 50.0, 90.0, 90.0, 90.0),
}
GROUPS = [1, 2, 3, 4, 5, 16, 18, 19, 20, 21, 22, 23, 24, 75, 76, 77, 78, 79, 80, 89, 92, 94, 96,
          143, 144, 145, 146, 149, 150, 151, 152, 155, 168, 169, 170, 171, 173, 177, 178, 182,
          195, 196, 197, 198, 199, 207, 208, 209, 210, 211, 212, 213, 214]


def system_of(number):
    if number <= 2:
        return "triclinic"
    if number <= 15:
        return "monoclinic"
    if number <= 74:
        return "orthorhombic"
    if number <= 142:
        return "tetragonal"
    if number <= 194:
        return "hexagonal"
    return "cubic"


def reflections():
    out = []
    for n in range(1, 7):
        out += [(n, 0, 0), (0, n, 0), (0, 0, n), (-n, 0, 0), (0, 0, -n)]
    for n in range(1, 4):
        out += [(n, n, 0), (n, -n, 0), (n, n, n), (n, 2 * n, 0), (2 * n, n, 0)]
    out += [(1, 2, 3), (3, 1, 2), (2, 0, 1), (0, 1, 2), (1, 0, 3)]
    return out


def main():
    lines = []
    for number in GROUPS:
        group = sgtbx.space_group_info(number=number).group()
        cell = CELLS[system_of(number)]
        for hkl in reflections():
            eps = group.epsilon(hkl) * group.n_ltr()
            absent = 1 if group.is_sys_absent(hkl) else 0
            centric = 1 if group.is_centric(hkl) else 0
            lines.append("%3d %s %3d %3d %3d %3d %d %d" % (
                number, " ".join("%.1f" % v for v in cell), hkl[0], hkl[1], hkl[2], eps, absent, centric))
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

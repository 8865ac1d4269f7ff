#!/usr/bin/python3
"""Writes indexing/tests/data/lattice_basis_oracle.txt: the crystals from which the
lattice-basis tests simulate spot lists, with cctbx's Niggli-reduced cell of the primitive
lattice of each, the reference for the reduced cell that the basis search reports.

Line format (the bar separates groups):
  name centring | conventional cell (6) | Niggli cell of the primitive lattice (6, cctbx)
centring is the lattice-centring code: 0 P, 1 C, 4 I, 5 R (obverse, hexagonal axes), 6 F.

Run with the system interpreter (where cctbx is installed):
    /usr/bin/python3 tools/gen_lattice_basis_oracle.py
"""
import os

from cctbx import crystal

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "indexing", "tests", "data", "lattice_basis_oracle.txt")

# name, centring code, a space group of that lattice (only its centring matters), cell.
CRYSTALS = [
    ("aP", 0, "P 1", (43.2, 51.7, 61.3, 82.1, 77.6, 69.4)),
    ("mP", 0, "P 1 2 1", (48.3, 39.5, 70.1, 90.0, 104.5, 90.0)),
    ("oC", 1, "C 2 2 2", (63.4, 81.9, 45.7, 90.0, 90.0, 90.0)),
    ("tI", 4, "I 4", (58.2, 58.2, 92.6, 90.0, 90.0, 90.0)),
    ("cF", 6, "F 2 3", (115.3, 115.3, 115.3, 90.0, 90.0, 90.0)),
    ("hR", 5, "R 3 :H", (72.4, 72.4, 180.5, 90.0, 90.0, 120.0)),
]


def main():
    lines = ["# name centring | conventional cell | Niggli cell of the primitive lattice (cctbx)"]
    for name, centring, symbol, cell in CRYSTALS:
        cs = crystal.symmetry(unit_cell=cell, space_group_symbol=symbol)
        niggli = cs.primitive_setting().unit_cell().niggli_cell()
        lines.append("%s %d | %s | %s" % (name, centring, " ".join("%.4f" % x for x in cell),
                                          " ".join("%.6f" % x for x in niggli.parameters())))
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

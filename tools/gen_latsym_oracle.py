#!/usr/bin/python3
"""Reference reduced cells and lattice symmetries for the latsym tests, from cctbx.

Writes celltools/tests/data/latsym_oracle.txt: for a lattice of each of the 14 Bravais types,
given three ways (its conventional cell with a space group of its centring, the primitive cell
as P1, and that primitive cell slightly strained as P1), cctbx's Niggli-reduced cell and the
Bravais types of all metric subgroups of the lattice within 1.5 degrees. The marked lattice
characters of latsym must show exactly these types (its "mI" is cctbx's "mC").

Line format (the bar separates groups):
  space-group number | given cell (6) | Niggli cell (6) | Bravais types
Space group 0 stands for a cell analysed as a primitive lattice.

Run with the system interpreter (where cctbx is installed):
    /usr/bin/python3 tools/gen_latsym_oracle.py
"""
import os
import random

from cctbx import crystal, sgtbx
from cctbx.sgtbx import bravais_types, lattice_symmetry

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "celltools", "tests", "data", "latsym_oracle.txt")

# Bravais type, a space group of its centring (in the table's setting) and a conventional cell.
LATTICES = [
    ("aP", 1, (61.0, 72.0, 83.0, 77.0, 84.0, 97.0)),
    ("mP", 3, (50.0, 60.0, 70.0, 90.0, 105.0, 90.0)),
    ("mC", 5, (100.0, 60.0, 50.0, 90.0, 110.0, 90.0)),
    ("oP", 16, (40.0, 50.0, 60.0, 90.0, 90.0, 90.0)),
    ("oC", 21, (40.0, 90.0, 50.0, 90.0, 90.0, 90.0)),
    ("oI", 23, (40.0, 50.0, 60.0, 90.0, 90.0, 90.0)),
    ("oF", 22, (40.0, 60.0, 80.0, 90.0, 90.0, 90.0)),
    ("tP", 75, (50.0, 50.0, 70.0, 90.0, 90.0, 90.0)),
    ("tI", 79, (50.0, 50.0, 80.0, 90.0, 90.0, 90.0)),
    ("hP", 143, (60.0, 60.0, 90.0, 90.0, 90.0, 120.0)),
    ("hR", 146, (60.0, 60.0, 200.0, 90.0, 90.0, 120.0)),
    ("cP", 195, (50.0, 50.0, 50.0, 90.0, 90.0, 90.0)),
    ("cI", 197, (60.0, 60.0, 60.0, 90.0, 90.0, 90.0)),
    ("cF", 196, (100.0, 100.0, 100.0, 90.0, 90.0, 90.0)),
]

MAX_DELTA = 1.5  # degrees; the strain below stays well inside it


def bravais_set(symmetry):
    groups = lattice_symmetry.metric_subgroups(symmetry, max_delta=MAX_DELTA, bravais_types_only=False)
    types = set()
    for g in groups.result_groups:
        types.add(str(bravais_types.bravais_lattice(group=g["ref_subsym"].space_group())))
    return sorted(types)


def strained(cell, rng):
    lengths = [x * (1 + rng.uniform(-0.002, 0.002)) for x in cell[:3]]
    angles = [x + rng.uniform(-0.2, 0.2) for x in cell[3:]]
    return tuple(lengths + angles)


def line(number, given, lattice):
    """The given cell and the oracle's view of its lattice, whose primitive cell is `lattice`."""
    p1 = crystal.symmetry(unit_cell=lattice, space_group_symbol="P 1")
    niggli = p1.unit_cell().niggli_cell().parameters()
    fields = [str(number), " ".join("%.5f" % v for v in given), " ".join("%.5f" % v for v in niggli),
              " ".join(bravais_set(p1))]
    return " | ".join(fields)


def main():
    rng = random.Random(20251216)
    lines = []
    for kind, number, cell in LATTICES:
        given = crystal.symmetry(unit_cell=cell, space_group_info=sgtbx.space_group_info(number))
        primitive = given.primitive_setting().unit_cell().parameters()
        lines.append(line(number, cell, primitive))
        lines.append(line(0, primitive, primitive))
        strain = strained(primitive, rng)
        lines.append(line(0, strain, strain))
        assert kind in lines[-2].split(" | ")[3].split(), (kind, lines[-2])
    with open(OUT, "w") as f:
        f.write("# space group | given cell | Niggli cell (cctbx) | Bravais types of the metric subgroups (cctbx)\n")
        for l in lines:
            f.write(l + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes integration/tests/data/centring_oracle.txt, the lattice-centring translations of the
seven centring codes of the reflection prediction, taken from gemmi's space groups:

    code letter tx ty tz      (one line per translation, in 24ths of a cell edge)

A reflection h k l is systematically absent for a centring when h tx + k ty + l tz is not a
multiple of 24 for one of its translations. R is the obverse setting on hexagonal axes.

Run with the system interpreter (where gemmi is installed):
    /usr/bin/python3 tools/gen_centring_oracle.py
"""
import os

import gemmi

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "integration", "tests", "data", "centring_oracle.txt")

GROUPS = [(0, "P", "P 2 2 2"), (1, "C", "C 2 2 2"), (2, "B", "B 2 2 2"), (3, "A", "A 2 2 2"),
          (4, "I", "I 2 2 2"), (5, "R", "R 3:H"), (6, "F", "F 2 2 2")]

with open(OUT, "w") as out:
    out.write("# centring code, letter, translation in 24ths (gemmi %s)\n" % gemmi.__version__)
    for code, letter, symbol in GROUPS:
        ops = gemmi.SpaceGroup(symbol).operations()
        assert gemmi.Op.DEN == 24
        for t in ops.cen_ops:
            out.write("%d %s %d %d %d\n" % (code, letter, t[0], t[1], t[2]))

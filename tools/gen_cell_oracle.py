#!/usr/bin/python3
"""Writes toolkit/tests/data/cell_oracle.txt: reciprocal cells and volumes of a fixed sample of
unit cells, computed by gemmi in double precision, as the reference for the cell routines.

Run with the system interpreter (where gemmi is installed): /usr/bin/python3 tools/gen_cell_oracle.py
"""
import os
import random

import gemmi

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "toolkit", "tests", "data", "cell_oracle.txt")


def valid(c):
    import math
    ca, cb, cg = (math.cos(math.radians(x)) for x in c[3:])
    g = 1 + 2 * ca * cb * cg - ca * ca - cb * cb - cg * cg
    return g > 1e-3


def main():
    rng = random.Random(20250327)
    cells = [
        (10, 10, 10, 90, 90, 90),
        (10, 10, 20, 90, 90, 120),
        (7, 7, 7, 80, 80, 80),
        (5.1, 6.2, 7.3, 90, 101.5, 90),
        (40.5, 60.1, 81.3, 90, 90, 90),
        (12.0, 12.0, 12.0, 109.47, 109.47, 109.47),
        (3.0, 90.0, 4.5, 60.0, 70.0, 80.0),
    ]
    while len(cells) < 60:
        c = tuple([round(rng.uniform(3, 150), 3) for _ in range(3)] +
                  [round(rng.uniform(50, 130), 3) for _ in range(3)])
        if valid(c):
            cells.append(c)
    with open(OUT, "w") as f:
        f.write("# a b c alpha beta gamma | a* b* c* alpha* beta* gamma* | volume (gemmi, double precision)\n")
        for c in cells:
            uc = gemmi.UnitCell(*c)
            r = uc.reciprocal()
            f.write("%s | %s | %.8g\n" % (
                " ".join("%.6g" % x for x in c),
                " ".join("%.9g" % x for x in (r.a, r.b, r.c, r.alpha, r.beta, r.gamma)),
                uc.volume))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes correction/tests/data/cell_refit_oracle.txt: for header cells that break the metric
constraints of their crystal system a little, the axes of a crystal of that cell in a fixed
orientation, a sample of its reflections (h, k, l and d*^2 from gemmi) and the constrained cell
that a numpy least-squares fit of d*^2 gives, as the reference for the cell refit of the
correction step.

The design matrix of every crystal system is written out here by hand; the fitted reciprocal
metric is inverted with numpy to give the direct constants.

Run with the system interpreter: /usr/bin/python3 tools/gen_cell_refit_oracle.py
"""
import math
import os
import random

import gemmi
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "correction", "tests", "data", "cell_refit_oracle.txt")

# The goniostat of correction/tests/cell_refit_test.cpp: reflections whose rotation circle
# does not cross the Ewald sphere with a margin are left out, so that the test feeds them all.
WAVELENGTH = 0.9795


def unit(v):
    v = np.array(v, dtype=float)
    return v / np.linalg.norm(v)


AXIS = unit((0.9998, 0.02, -0.01))
BEAM = unit((0.001, -0.002, 1.0)) / WAVELENGTH

CASES = [
    (0, (41.2, 52.3, 60.1, 81.3, 95.4, 102.7)),
    (3, (45.1, 60.2, 70.3, 90.2, 105.2, 89.9)),
    (5, (78.1, 78.3, 37.9, 90.0, 90.0, 90.0)),
    (6, (50.0, 50.1, 49.9, 75.4, 75.5, 75.6)),
    (7, (60.0, 60.2, 90.5, 90.0, 90.0, 119.8)),
    (8, (55.0, 55.1, 54.9, 90.0, 90.0, 90.0)),
]
COUNT = 80
# The crystals are turned by 40 degrees about (1, 2, 3) from gemmi's orthogonal setting.
TURN_AXIS = unit((1.0, 2.0, 3.0))
TURN_ANGLE = math.radians(40.0)
D_RANGE = (2.5, 25.0)


def design_row(code, h, k, l):
    """The coefficients of the free metric parameters in d*^2."""
    if code in (0, 1):
        return [h * h, k * k, l * l, 2 * k * l, 2 * h * l, 2 * h * k]
    if code == 2:
        return [h * h, k * k, l * l, 2 * h * k]
    if code == 3:
        return [h * h, k * k, l * l, 2 * h * l]
    if code == 4:
        return [h * h, k * k, l * l]
    if code == 5:
        return [h * h + k * k, l * l]
    if code == 6:
        return [h * h + k * k + l * l, 2 * (k * l + h * l + h * k)]
    if code == 7:  # a*b* cos(60) = a*^2/2
        return [h * h + k * k + h * k, l * l]
    if code == 8:
        return [h * h + k * k + l * l]
    raise ValueError(code)


def reciprocal_metric(code, p):
    """G* (3 x 3) from the fitted parameters."""
    if code in (0, 1):
        g1, g2, g3, g4, g5, g6 = p
    elif code == 2:
        g1, g2, g3, g4, g5, g6 = p[0], p[1], p[2], 0, 0, p[3]
    elif code == 3:
        g1, g2, g3, g4, g5, g6 = p[0], p[1], p[2], 0, p[3], 0
    elif code == 4:
        g1, g2, g3, g4, g5, g6 = p[0], p[1], p[2], 0, 0, 0
    elif code == 5:
        g1, g2, g3, g4, g5, g6 = p[0], p[0], p[1], 0, 0, 0
    elif code == 6:
        g1, g2, g3, g4, g5, g6 = p[0], p[0], p[0], p[1], p[1], p[1]
    elif code == 7:
        g1, g2, g3, g4, g5, g6 = p[0], p[0], p[1], 0, 0, p[0] / 2
    else:
        g1, g2, g3, g4, g5, g6 = p[0], p[0], p[0], 0, 0, 0
    return np.array([[g1, g6, g5], [g6, g2, g4], [g5, g4, g3]])


def direct_constants(gstar):
    g = np.linalg.inv(gstar)
    a, b, c = (math.sqrt(g[i, i]) for i in range(3))
    alpha = math.degrees(math.acos(g[1, 2] / (b * c)))
    beta = math.degrees(math.acos(g[0, 2] / (a * c)))
    gamma = math.degrees(math.acos(g[0, 1] / (a * b)))
    return a, b, c, alpha, beta, gamma


def rotation(u, w):
    k = np.array([[0, -u[2], u[1]], [u[2], 0, -u[0]], [-u[1], u[0], 0]])
    return math.cos(w) * np.eye(3) + math.sin(w) * k + (1 - math.cos(w)) * np.outer(u, u)


def diffracts(p):
    """The rotation circle of p about AXIS meets the Ewald sphere away from its tangent points."""
    par = np.dot(AXIS, p) * AXIS
    perp = p - par
    a = np.dot(BEAM, perp)
    b = np.dot(BEAM, np.cross(AXIS, p))
    c = -np.dot(p, p) / 2 - np.dot(BEAM, par)
    return abs(c) < 0.99 * math.hypot(a, b)


def main():
    rng = random.Random(20250611)
    with open(OUT, "w") as f:
        f.write("# Cell refit reference (tools/gen_cell_refit_oracle.py): per case the crystal-system code,\n")
        f.write("# the header cell, the cell of the numpy least-squares fit of d*^2 under the constraints,\n")
        f.write("# the number of reflections; the axes a, b, c of the crystal (laboratory frame at the\n")
        f.write("# spindle datum); then h k l and d*^2 (gemmi, from the header cell).\n")
        for code, cell in CASES:
            uc = gemmi.UnitCell(*cell)
            # Rows: the direct axes a, b, c in the laboratory frame.
            axes = (rotation(TURN_AXIS, TURN_ANGLE) @ np.array(uc.orth.mat.tolist())).T
            to_reciprocal = np.linalg.inv(axes)  # p = h a* + k b* + l c* = axes^-1 (h, k, l)
            limit = [int(x / D_RANGE[0]) for x in cell[:3]]
            seen = set()
            rows, targets, hkls = [], [], []
            while len(hkls) < COUNT:
                hkl = tuple(rng.randint(-n, n) for n in limit)
                if hkl == (0, 0, 0) or hkl in seen:
                    continue
                d = 1 / math.sqrt(uc.calculate_1_d2(hkl))
                if not D_RANGE[0] <= d <= D_RANGE[1]:
                    continue
                if not diffracts(to_reciprocal @ np.array(hkl, dtype=float)):
                    continue
                seen.add(hkl)
                hkls.append(hkl)
                rows.append(design_row(code, *hkl))
                targets.append(uc.calculate_1_d2(hkl))
            p, *_ = np.linalg.lstsq(np.array(rows, dtype=float), np.array(targets), rcond=None)
            fitted = direct_constants(reciprocal_metric(code, p))
            f.write("case %d  %s  %s  %d\n" % (code, " ".join("%.6g" % x for x in cell),
                                             " ".join("%.9g" % x for x in fitted), len(hkls)))
            f.write("axes %s\n" % " ".join("%.12g" % x for x in axes.flatten()))
            for hkl, t in zip(hkls, targets):
                f.write("%d %d %d %.12g\n" % (hkl + (t,)))


if __name__ == "__main__":
    main()

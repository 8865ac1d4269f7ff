#!/usr/bin/python3
"""Writes the reference table of the possible-reflection counts of the half-set tests, computed
with cctbx, and checks the 0.1 % critical values of Student's t that the significance limit of
a correlation uses against scipy:

  scaling/tests/data/half_set_nuhkl_oracle.txt
      one line per case: space-group number, the six cell constants, the lower and upper
      1/d^2 limit (exact single-precision values), then the number of unique reflections with
      lower < 1/d^2 <= upper, the centric ones among them (Friedel's law holds) and the number
      with Friedel pairs apart. Limits are moved until no reflection lies within a relative
      1e-4 of either, so that single-precision arithmetic decides every reflection as double
      precision does.

Run with the system interpreter (where cctbx is installed):
    /usr/bin/python3 tools/gen_half_set_oracle.py
"""
import os

import numpy as np
from cctbx import crystal, miller
from scipy import stats

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "scaling", "tests", "data", "half_set_nuhkl_oracle.txt")

T_CRITICAL = [636.6, 31.60, 12.92, 8.610, 6.869, 5.959, 5.408, 5.041, 4.781, 4.587,
              4.437, 4.318, 4.221, 4.140, 4.073, 4.015, 3.965, 3.922, 3.883, 3.850,
              3.819, 3.792, 3.768, 3.745, 3.725, 3.707, 3.690, 3.674, 3.659, 3.646]

# (space group, cell, list of (d_max, d_min) shells in Angstrom; d_max None: from infinity)
CASES = [
    (1, (31.2, 42.7, 55.1, 81.0, 76.5, 68.3), [(None, 3.0), (4.0, 3.5)]),
    (2, (31.2, 42.7, 55.1, 81.0, 76.5, 68.3), [(None, 3.0), (4.0, 3.5)]),
    (4, (40.1, 52.3, 61.7, 90.0, 103.4, 90.0), [(None, 2.5), (6.0, 4.0), (2.6, 2.5)]),
    (5, (120.3, 40.2, 70.8, 90.0, 112.1, 90.0), [(None, 3.0), (3.2, 3.0)]),
    (19, (50.2, 61.3, 72.4, 90.0, 90.0, 90.0), [(None, 2.0), (3.0, 2.5), (30.0, 8.0)]),
    (20, (70.5, 90.2, 50.1, 90.0, 90.0, 90.0), [(None, 2.5), (2.7, 2.5)]),
    (22, (80.0, 95.0, 110.0, 90.0, 90.0, 90.0), [(None, 3.0)]),
    (23, (55.0, 66.0, 77.0, 90.0, 90.0, 90.0), [(None, 2.5)]),
    (79, (65.2, 65.2, 40.8, 90.0, 90.0, 90.0), [(None, 2.0), (2.2, 2.0)]),
    (96, (79.1, 79.1, 38.0, 90.0, 90.0, 90.0), [(None, 1.8), (5.0, 3.0)]),
    (146, (98.0, 98.0, 45.0, 90.0, 90.0, 120.0), [(None, 2.5), (3.0, 2.8)]),
    (152, (60.0, 60.0, 95.0, 90.0, 90.0, 120.0), [(None, 2.5)]),
    (169, (92.3, 92.3, 120.4, 90.0, 90.0, 120.0), [(None, 3.0), (3.3, 3.0)]),
    (177, (70.0, 70.0, 50.0, 90.0, 90.0, 120.0), [(None, 2.5)]),
    (198, (101.2, 101.2, 101.2, 90.0, 90.0, 90.0), [(None, 2.5), (2.8, 2.6)]),
    (209, (130.0, 130.0, 130.0, 90.0, 90.0, 90.0), [(None, 3.0)]),
    (197, (77.0, 77.0, 77.0, 90.0, 90.0, 90.0), [(None, 2.0), (2.1, 2.0)]),
]


def f32(x):
    return float(np.float32(x))


def safe(limit, values):
    """Moves a limit away from every value until none lies within a relative 1e-4."""
    while np.any(np.abs(values - limit) <= 1e-4 * limit):
        limit = f32(limit * 1.0003)
    return limit


def main():
    for nu, t in enumerate(T_CRITICAL, start=1):
        ref = stats.t.ppf(0.9995, nu)
        rounded = float(f"{ref:.4g}")
        assert abs(rounded - t) < 1e-9, (nu, t, ref)

    lines = []
    for sg, cell, shells in CASES:
        symmetry = crystal.symmetry(unit_cell=cell, space_group_symbol=str(sg))
        for d_max, d_min in shells:
            wide = miller.build_set(symmetry, anomalous_flag=False, d_min=d_min * 0.95)
            ss = np.array(wide.d_star_sq().data())
            s_hi = safe(f32(1.0 / d_min**2), ss)
            s_lo = 0.0 if d_max is None else safe(f32(1.0 / d_max**2), ss)
            counts = []
            for anomalous in (False, True):
                full = miller.build_set(symmetry, anomalous_flag=anomalous, d_min=d_min * 0.95)
                s = np.array(full.d_star_sq().data())
                sel = (s > s_lo) & (s <= s_hi)
                counts.append(int(sel.sum()))
                if not anomalous:
                    centric = np.array(full.centric_flags().data(), dtype=bool)
                    counts.append(int((sel & centric).sum()))
            lines.append(f"{sg} " + " ".join(f"{c:.3f}" for c in cell) +
                         f" {s_lo!r} {s_hi!r} {counts[0]} {counts[1]} {counts[2]}")
    with open(OUT, "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

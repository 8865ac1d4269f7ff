#!/usr/bin/python3
"""Writes the reference table of the quality-statistics test, computed with numpy and cctbx
from the definitions of the table's columns:

  scaling/tests/data/quality_statistics_oracle.txt
      'shell' lines: shell (1-9, 10 the total), possible reflections (cctbx), the number of
      lattice points within single precision of the shell's limits (which may count on either
      side), unique reflections, completeness (%), R observed (%), R-meas (%), CC(1/2) (%)
      from numpy's own random half-sets, and the reflections with at least two observations in
      each Friedel half (those behind the anomalous columns); 'subset' lines: the last image of each cumulative subset, the
      observations of the data set in it and the misfits among them.

The observations are planted by a counter-based generator (splitmix64) whose every step the
C++ test repeats exactly, so both sides see the same numbers without a data file: a P1 crystal
of cell 38 x 45 x 52 Angstrom to 2 Angstrom, one tenth of the unique reflections missing, one
to four observations each on images 1 to 100, correction factors between 0.8 and 1.2 and one
observation in fifty rejected.

Run with the system interpreter (where cctbx is installed):
    /usr/bin/python3 tools/gen_quality_statistics_oracle.py
"""
import math
import os

import numpy as np
from cctbx import crystal, miller

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "scaling", "tests", "data", "quality_statistics_oracle.txt")

MASK = (1 << 64) - 1
CELL = (38.0, 45.0, 52.0)
S_MAX = np.float32(0.25)
SUBSETS, FIRST, LAST = 3, 1, 100
f32 = np.float32


class splitmix64:
    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def uniform(self):
        return (self.next() >> 11) * 2.0**-53


def plant():
    """The planted reflections in ascending (h, k, l): (hkl, ss, observations), each
    observation (sign, stored I, stored sigma, g, image)."""
    gen = splitmix64(20121030)
    ga, gb, gc = (f32(1.0 / (x * x)) for x in CELL)
    top = [int(math.sqrt(S_MAX) * x) + 1 for x in CELL]
    out = []
    for h in range(0, top[0] + 1):
        for k in range(-top[1], top[1] + 1):
            for l in range(-top[2], top[2] + 1):
                if not (h > 0 or (h == 0 and k > 0) or (h == 0 and k == 0 and l > 0)):
                    continue
                s = f32(f32(f32(h * h) * ga + f32(k * k) * gb) + f32(l * l) * gc)
                if s > S_MAX:
                    continue
                if gen.next() % 10 == 0:
                    continue
                u = gen.uniform()
                truth = 3000.0 * u * u
                sigma = 0.25 * truth + 40.0
                m = 1 + gen.next() % 4
                obs = []
                for j in range(m):
                    noise = sum(gen.uniform() for _ in range(12)) - 6.0
                    g = 0.8 + 0.4 * gen.uniform()
                    image = float(1 + gen.next() % 100)
                    rejected = gen.next() % 50 == 0
                    stored_i = f32((truth + sigma * noise) / g)
                    stored_s = f32(sigma / g)
                    obs.append((1 if j % 2 == 0 else -1, stored_i, -stored_s if rejected else stored_s, f32(g), image))
                out.append(((h, k, l), s, obs))
    return out


def main():
    reflections = plant()
    ss = np.array([r[1] for r in reflections], dtype=np.float32)
    ss_min, ss_max = ss.min(), ss.max()
    step = f32((ss_max - ss_min) / f32(9.0))
    limits = [f32(f32(1.0) / np.sqrt(f32(ss_min + f32(i + 1) * step))) for i in range(9)]
    uppers = [f32(f32(1.0) / f32(d * d)) for d in limits]

    symmetry = crystal.symmetry(unit_cell=CELL + (90, 90, 90), space_group_symbol="P1")
    full = miller.build_set(symmetry, anomalous_flag=False, d_min=float(1 / np.sqrt(uppers[-1])) * 0.99)
    dss = np.array(full.d_star_sq().data())
    possible, boundary = [], []
    lower = 0.0
    for up in uppers:
        possible.append(int(((dss > lower) & (dss <= float(up))).sum()))
        # Points within single precision of a limit may fall on either side of it.
        boundary.append(int((np.abs(dss - lower) <= 1e-6 * float(up)).sum() +
                            (np.abs(dss - float(up)) <= 1e-6 * float(up)).sum()))
        lower = float(up)
    possible.append(sum(possible))
    boundary.append(sum(boundary))

    rng = np.random.default_rng(5)
    sums = [dict(unique=0, intensity=0.0, dev=0.0, devm=0.0, x=[], y=[], nano=0) for _ in range(10)]
    for (hkl, s, obs) in reflections:
        signs = np.array([o[0] for o in obs if o[2] > 0 and o[3] > 0])
        values = np.array([float(f32(o[1] * o[3])) for o in obs if o[2] > 0 and o[3] > 0])
        errors = np.array([float(f32(o[2] * o[3])) for o in obs if o[2] > 0 and o[3] > 0])
        if len(values) == 0:
            continue
        root = np.sqrt(f32(s))
        j = next((i for i in range(9) if f32(root * limits[i]) <= 1), 9)
        w = 1.0 / errors**2
        mean = (w * values).sum() / w.sum()
        if mean < -3.0 / math.sqrt(w.sum()):
            continue
        if (signs > 0).sum() >= 2 and (signs < 0).sum() >= 2:
            for slot in (sums[j],) if j == 9 else (sums[j], sums[9]):
                slot["nano"] += 1
        for slot in (sums[j],) if j == 9 else (sums[j], sums[9]):
            slot["unique"] += 1
        n = len(values)
        if n < 2:
            continue
        order = rng.permutation(n)
        a, b = order[: n // 2], order[n // 2:]
        for slot in (sums[j],) if j == 9 else (sums[j], sums[9]):
            slot["intensity"] += values.sum()
            slot["dev"] += np.abs(values - mean).sum()
            slot["devm"] += math.sqrt(n / (n - 1)) * np.abs(values - mean).sum()
            slot["x"].append((w[a] * values[a]).sum() / w[a].sum())
            slot["y"].append((w[b] * values[b]).sum() / w[b].sum())

    lines = []
    for j, slot in enumerate(sums):
        cc = np.corrcoef(slot["x"], slot["y"])[0, 1]
        lines.append(f"shell {j + 1} {possible[j]} {boundary[j]} {slot['unique']} {100.0 * slot['unique'] / possible[j]:.4f} "
                     f"{100.0 * slot['dev'] / slot['intensity']:.4f} {100.0 * slot['devm'] / slot['intensity']:.4f} "
                     f"{100.0 * cc:.4f} {slot['nano']}")
    for e in range(1, SUBSETS + 1):
        upper = FIRST + int(math.floor(f32(e * (LAST - FIRST)) / f32(SUBSETS) + 0.5))
        taken = [o for r in reflections for o in r[2] if e == SUBSETS or o[4] <= upper]
        misfits = sum(1 for o in taken if not (o[2] > 0 and o[3] > 0))
        lines.append(f"subset {upper} {len(taken)} {misfits}")
    with open(OUT, "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Oracle of qemblend's output statistics.

Writes a QEM_ASCII data set in P2 (blend/tests/data/statistics_set.hkl) and, for an output with
and one without Friedel's law, the statistics by resolution shell that an independent merge
gives (blend/tests/data/statistics_oracle.txt):
- completeness, R-factor observed (r_merge), R-meas and I/sigma from cctbx's merge_equivalents
  and complete sets;
- CC(1/2) from numpy, with the random halves drawn as qemblend draws them: one 32-bit
  Mersenne-Twister stream (seed 19970412), per class a shuffle of its observations (for
  p = 0 .. v-2 exchange p with p + nint(r (v - 1 - p)), r the top 24 bits of a draw over 2^24)
  and the first v/2 against the rest, and after the classes of a reflection two more splits
  (signs >= 0, then signs <= 0) for the anomalous terms.

Every observation of a reflection has the same sigma, so the weighted means of qemblend and the
plain means of the merge agree; deviations stay below one sigma, so that no observation is
rejected. Run under /usr/bin/python3 (python3-cctbx, numpy).
"""
import os
import sys

import numpy as np
from cctbx import crystal, miller
from cctbx.array_family import flex

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "blend", "tests", "data")
CELL = (25.0, 28.0, 32.0, 90.0, 100.0, 90.0)
SHELLS = [7.03, 5.07, 4.11, 3.23, 2.73]
SEED = 19970412
OPERATORS = [np.diag([1, 1, 1]), np.diag([-1, 1, -1])]  # P2 in the program's order


def key_of(hkl):
    """The program's unique key: the largest of +-R h, ties by the largest signed operator."""
    best = None
    for e, r in enumerate(OPERATORS, start=1):
        image = tuple(int(v) for v in np.array(hkl) @ r)
        for cand in ((image, e), (tuple(-v for v in image), -e)):
            if best is None or cand > best:
                best = cand
    return best


def simulate():
    rng = np.random.RandomState(4711)
    cs = crystal.symmetry(unit_cell=CELL, space_group_symbol="P2")
    full = miller.build_set(cs, anomalous_flag=False, d_min=2.75)
    observations = []  # (observed hkl, I, sigma)
    for hkl, d in zip(full.indices(), full.d_spacings().data()):
        if d > 24.0:
            continue
        if rng.uniform() < 0.15:  # incomplete data
            continue
        forms = sorted({tuple(int(v) for v in s * (np.array(hkl) @ r)) for r in OPERATORS for s in (1, -1)})
        n = rng.randint(1, len(forms) + 1)
        chosen = [forms[i] for i in rng.permutation(len(forms))[:n]]
        truth = 200.0 + rng.exponential(3000.0) * np.exp(-3.0 / d**2)
        sigma = float("%.3e" % (0.5 * truth + 20.0))
        for form in chosen:
            value = float("%.3e" % (truth + rng.uniform(-0.9, 0.9) * sigma))
            observations.append((form, value, sigma))
    return cs, observations


def write_set(path, observations):
    with open(path, "w") as f:
        f.write("!FORMAT=QEM_ASCII    MERGE=FALSE    FRIEDEL'S_LAW=TRUE\n"
                "!SPACE_GROUP_NUMBER=    3\n"
                "!UNIT_CELL_CONSTANTS=    25.00 28.00 32.00 90.000 100.000 90.000\n"
                "!NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD=5\n"
                "!ITEM_H=1\n!ITEM_K=2\n!ITEM_L=3\n!ITEM_IOBS=4\n!ITEM_SIGMA(IOBS)=5\n"
                "!INCLUDE_RESOLUTION_RANGE= 50.0 2.7\n"
                "!END_OF_HEADER\n")
        for (h, k, l), i, s in observations:
            f.write("%6d%6d%6d%11.3e%11.3e\n" % (h, k, l, i, s))
        f.write("!END_OF_DATA\n")


class stream:
    def __init__(self, seed):
        self.bg = np.random.MT19937()
        self.bg._legacy_seeding(seed)

    def uniform(self):
        return np.float32(int(self.bg.random_raw()) >> 8) * np.float32(2.0**-24)


def ransplit(rand, values, sigmas):
    """Weighted means of two random halves in single precision, as the program forms them."""
    v = len(values)
    values, sigmas = list(values), list(sigmas)
    if v < 2:
        return None
    for p in range(v - 1):
        r = rand.uniform()
        x = float(np.float32(r * np.float32(v - p - 1)))
        q = p + int(np.floor(x + 0.5))
        values[p], values[q] = values[q], values[p]
        sigmas[p], sigmas[q] = sigmas[q], sigmas[p]

    def mean(vs, ss):
        w = np.float32(0)
        s = np.float32(0)
        for a, b in zip(vs, ss):
            wi = np.float32(1) / (np.float32(b) * np.float32(b))
            w = np.float32(w + wi)
            s = np.float32(s + wi * np.float32(a))
        return float(s / w)

    h = v // 2
    return mean(values[:h], sigmas[:h]), mean(values[h:], sigmas[h:])


def shell_of(d):
    for s, limit in enumerate(SHELLS):
        if d >= limit:
            return s
    return None


def statistics(cs, observations, anomalous):
    uc = cs.unit_cell()
    n = len(SHELLS)
    # The independent merge.
    idx = flex.miller_index([o[0] for o in observations])
    ma = miller.array(miller.set(cs, idx, anomalous_flag=anomalous),
                      data=flex.double([o[1] for o in observations]),
                      sigmas=flex.double([o[2] for o in observations]))
    rows = []
    possible_total = unique_total = observed_total = 0
    for s in range(n + 1):
        d_max = None if s in (0, n) else SHELLS[s - 1]
        d_min = SHELLS[s] if s < n else SHELLS[-1]
        sel = ma.resolution_filter(d_max=d_max or 0, d_min=d_min)
        if d_max is not None:
            # resolution_filter keeps d <= d_max; the shell is d_max > d >= d_min
            keep = flex.bool([d < d_max for d in sel.d_spacings().data()])
            sel = sel.select(keep)
        merged = sel.merge_equivalents()
        m = merged.array()
        possible = miller.build_set(cs, anomalous_flag=anomalous, d_min=d_min).size()
        if d_max is not None:
            possible -= miller.build_set(cs, anomalous_flag=anomalous, d_min=d_max).size()
        ios = float(flex.mean(m.data() / m.sigmas())) if m.size() else 0.0
        rows.append([d_min, sel.size(), m.size(), possible, 100.0 * m.size() / possible,
                     100.0 * merged.r_merge(), 100.0 * merged.r_meas(), ios])

    # CC(1/2) in the program's order of reflections and draws.
    groups = {}
    for hkl, i, sg in observations:
        key = key_of(hkl)
        groups.setdefault(key[0], []).append((key[1], i, sg))
    rand = stream(SEED)
    pairs = [[] for _ in range(n)]
    for u in sorted(groups):
        obs = sorted(groups[u])  # by signed operator within the one set
        d = uc.d(u)
        s = shell_of(d)
        if s is None:
            continue
        halves = [lambda e: e < 0, lambda e: e > 0] if anomalous else [lambda e: True]
        for take in halves:
            cls = [(i, sg) for e, i, sg in obs if take(e)]
            if not cls:
                continue
            split = ransplit(rand, [c[0] for c in cls], [c[1] for c in cls])
            if split:
                pairs[s].append(split)
        for take in (lambda e: e > 0, lambda e: e < 0):  # the anomalous terms' draws
            cls = [(i, sg) for e, i, sg in obs if take(e)]
            ransplit(rand, [c[0] for c in cls], [c[1] for c in cls])
    def cc(p):
        if len(p) <= 2:
            return 0.0
        x = np.array([a for a, _ in p]); y = np.array([b for _, b in p])
        return 100.0 * np.corrcoef(x, y)[0, 1]
    for s in range(n):
        rows[s].append(cc(pairs[s]))
    rows[n].append(cc([q for p in pairs for q in p]))
    return rows


def main():
    os.makedirs(DATA, exist_ok=True)
    cs, observations = simulate()
    write_set(os.path.join(DATA, "statistics_set.hkl"), observations)
    with open(os.path.join(DATA, "statistics_oracle.txt"), "w") as f:
        f.write("# friedel limit observed unique possible completeness r_observed r_meas i_sigma cc_half\n")
        for anomalous in (False, True):
            rows = statistics(cs, observations, anomalous)
            for s, r in enumerate(rows):
                limit = "total" if s == len(rows) - 1 else "%.2f" % r[0]
                f.write("%s %s %d %d %d %.3f %.3f %.3f %.3f %.3f\n" % (("FALSE" if anomalous else "TRUE"), limit, *r[1:]))
    print("observations", len(observations), file=sys.stderr)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Poisson acceptance limits of the background window, from scipy, and a check of the two
limit tables of integration/background_estimation.cpp.

For the mean mu = i/10 (i = 1 ... 300) the window lo ... hi of photon counts is
  lo = the largest k with P(X < k) <= 2e-4,
  hi = the smallest k with P(X > k) <= 2e-4, or <= 1e-5 while lo is 0,
for X Poisson with mean mu. The script prints how close the nearest tail probability comes
to its threshold on either side, so that a threshold sitting on the edge of an entry shows.

Writes integration/tests/data/background_limits_oracle.txt, one line "i lo hi" per index,
and fails when the tables of the source differ from it.

Run with the system interpreter (where scipy is installed):
    /usr/bin/python3 tools/gen_background_limits_oracle.py
"""
import os
import re

import scipy
from scipy.stats import poisson

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
OUT = os.path.join(ROOT, "integration", "tests", "data", "background_limits_oracle.txt")
SOURCE = os.path.join(ROOT, "integration", "background_estimation.cpp")

ENTRIES = 300
LOWER_TAIL = 2e-4
UPPER_TAIL = 2e-4
UPPER_TAIL_FROM_ZERO = 1e-5


def window(mu):
    lo = 0
    while poisson.cdf(lo, mu) <= LOWER_TAIL:  # P(X < lo + 1)
        lo += 1
    tail = UPPER_TAIL_FROM_ZERO if lo == 0 else UPPER_TAIL
    hi = 0
    while poisson.sf(hi, mu) > tail:  # P(X > hi)
        hi += 1
    return lo, hi


def margins(table):
    """Relative distance of the thresholds from the tail probabilities that decide each entry."""
    worst = 1.0
    for i, (lo, hi) in table.items():
        mu = i / 10
        tail = UPPER_TAIL_FROM_ZERO if lo == 0 else UPPER_TAIL
        pairs = [(poisson.cdf(lo, mu), LOWER_TAIL), (poisson.sf(hi, mu), tail), (poisson.sf(hi - 1, mu), tail)]
        if lo > 0:
            pairs.append((poisson.cdf(lo - 1, mu), LOWER_TAIL))
        worst = min([worst] + [abs(p - t) / t for p, t in pairs])
    return worst


def source_table(name):
    text = open(SOURCE).read()
    match = re.search(r"static const std::int8_t %s\[%d\] = \{([^}]*)\};" % (name, ENTRIES), text)
    assert match, "table %s not found in %s" % (name, SOURCE)
    body = re.sub(r"//[^\n]*", "", match.group(1))
    values = [int(v) for v in body.replace("\n", " ").split(",") if v.strip()]
    assert len(values) == ENTRIES, (name, len(values))
    return values


def main():
    table = {i: window(i / 10) for i in range(1, ENTRIES + 1)}
    with open(OUT, "w") as f:
        f.write("# index lo hi: Poisson acceptance window for the mean index/10 (scipy %s)\n" % scipy.__version__)
        for i, (lo, hi) in table.items():
            f.write("%d %d %d\n" % (i, lo, hi))

    minlim, maxlim = source_table("minlim"), source_table("maxlim")
    wrong = [i for i in table if table[i] != (minlim[i - 1], maxlim[i - 1])]
    assert not wrong, "source tables differ at indices %s" % wrong
    print("tables checked; nearest tail probability %.2f%% from its threshold" % (100 * margins(table)))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The correlation of the merged intensities of a QEM_ASCII.HKL with the true ones of the data
generator's TRUTH.TXT, computed with gemmi's symmetry, so that nothing of our own code judges
the result.

  merged_correlation.py DIR

prints "REFLECTIONS n CC c" for the unique reflections in both files: every observation with
a positive sigma, merged by its inverse-variance mean.
"""
import math
import sys

import gemmi


def main():
    d = sys.argv[1]
    group, records = None, []
    with open(d + "/QEM_ASCII.HKL") as f:
        for line in f:
            if line.startswith("!SPACE_GROUP_NUMBER="):
                group = gemmi.find_spacegroup_by_number(int(line.split("=")[1]))
            if line.startswith("!END_OF_HEADER"):
                break
        for line in f:
            if line.startswith("!END_OF_DATA"):
                break
            v = line.split()
            records.append(([int(v[0]), int(v[1]), int(v[2])], float(v[3]), float(v[4])))
    asu, ops = gemmi.ReciprocalAsu(group), group.operations()

    def unique(hkl):
        return tuple(asu.to_asu(hkl, ops)[0])

    sums = {}
    for hkl, i, s in records:
        if s > 0:
            a = sums.setdefault(unique(hkl), [0.0, 0.0])
            a[0] += i / (s * s)
            a[1] += 1 / (s * s)
    truth = {}
    with open(d + "/TRUTH.TXT") as f:
        for line in f:
            if line.startswith("#    h"):
                break
        for line in f:
            v = line.split()
            if len(v) >= 4 and not line.startswith("#"):
                truth[unique([int(v[0]), int(v[1]), int(v[2])])] = float(v[3])
    pairs = [(a / b, truth[k]) for k, (a, b) in sums.items() if k in truth]
    n = len(pairs)
    mx = sum(x for x, _ in pairs) / n
    my = sum(y for _, y in pairs) / n
    sxy = sum((x - mx) * (y - my) for x, y in pairs)
    sxx = sum((x - mx) ** 2 for x, _ in pairs)
    syy = sum((y - my) ** 2 for _, y in pairs)
    print("REFLECTIONS %d CC %.5f" % (n, sxy / math.sqrt(sxx * syy)))


if __name__ == "__main__":
    main()

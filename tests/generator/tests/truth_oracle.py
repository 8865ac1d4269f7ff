"""Checks the true intensities of a generator truth file with gemmi.

Usage: truth_oracle.py TRUTH.TXT MEAN_INTENSITY   (a data set made with wilson_b=0)

Every listed reflection must be allowed by the space group, reflections equivalent under the
Laue group (Friedel mates included) must carry the same intensity, and the normalised
intensities E^2 = I / (epsilon * MEAN_INTENSITY) of the unique reflections must have the moments
of Wilson's distributions: <E^2> = 1 and <E^4> = 2 (acentric) or 3 (centric), and their
cumulative fractions N(z) of E^2 below z = 0.1 and 0.5: 1 - exp(-z) (acentric) or
erf(sqrt(z/2)) (centric).
Prints the statistics; exits 1 when a check fails.
"""
import math
import sys

import gemmi


def main(path, mean_intensity):
    number, rows, table = None, [], False
    for line in open(path):
        if line.startswith("#") or not line.strip():
            continue
        w = line.split()
        if not table:
            if w[0] == "SPACE_GROUP_NUMBER=":
                number = int(w[1])
            if w[0] == "NUMBER_OF_REFLECTIONS=":
                table = True
            continue
        rows.append(([int(v) for v in w[:3]], float(w[3])))
    sg = gemmi.find_spacegroup_by_number(number)
    ops = sg.operations()
    asu = gemmi.ReciprocalAsu(sg)
    failures = []
    unique = {}
    for hkl, intensity in rows:
        if ops.is_systematically_absent(hkl):
            failures.append(f"{hkl} is systematically absent in {sg.hm}")
        key = tuple(asu.to_asu(hkl, ops)[0])
        if key in unique and abs(unique[key][0] - intensity) > 1e-5 * max(abs(intensity), 1e-30):
            failures.append(f"{hkl}: {intensity} differs from its equivalent's {unique[key][0]}")
        unique.setdefault(key, (intensity, hkl))
    moments = {}
    for intensity, hkl in unique.values():
        e2 = intensity / (ops.epsilon_factor_without_centering(hkl) * mean_intensity)
        kind = "centric" if ops.is_reflection_centric(hkl) else "acentric"
        m = moments.setdefault(kind, [0, 0.0, 0.0, 0, 0])
        m[0] += 1
        m[1] += e2
        m[2] += e2 * e2
        m[3] += e2 < 0.1
        m[4] += e2 < 0.5
    expected = {"acentric": 2.0, "centric": 3.0}
    for kind, (n, s1, s2, below1, below5) in sorted(moments.items()):
        mean_e2, mean_e4 = s1 / n, s2 / n
        # Standard errors of the sample moments (exponential: var(E^2) = 1, var(E^4) = 20;
        # chi-square with one degree: var(E^2) = 2, var(E^4) = 96).
        se2 = ((1.0 if kind == "acentric" else 2.0) / n) ** 0.5
        se4 = ((20.0 if kind == "acentric" else 96.0) / n) ** 0.5
        print(f"{kind}: {n} unique, <E^2> = {mean_e2:.3f}, <E^4> = {mean_e4:.3f}")
        if abs(mean_e2 - 1) > 5 * se2:
            failures.append(f"{kind} <E^2> = {mean_e2:.3f}, expected 1")
        if abs(mean_e4 - expected[kind]) > 5 * se4:
            failures.append(f"{kind} <E^4> = {mean_e4:.3f}, expected {expected[kind]}")
        for z, count in ((0.1, below1), (0.5, below5)):
            p = 1 - math.exp(-z) if kind == "acentric" else math.erf(math.sqrt(z / 2))
            if abs(count / n - p) > 5 * math.sqrt(p * (1 - p) / n):
                failures.append(f"{kind} N({z}) = {count / n:.3f}, expected {p:.3f}")
            print(f"{kind}: N({z}) = {count / n:.3f} (expected {p:.3f})")
        if n < 200:
            failures.append(f"only {n} unique {kind} reflections")
    print(f"{len(rows)} reflections, {len(unique)} unique, {len(failures)} failures")
    for f in failures[:20]:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], float(sys.argv[2])))

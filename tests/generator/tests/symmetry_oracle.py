"""Checks the generator's reflection classification against gemmi.

Reads lines "space_group h k l absent centric epsilon ch ck cl" (ch ck cl: the generator's
representative of the reflections equivalent to h k l under the Laue group) and compares, for
every line, the systematic absence, centricity and epsilon (without centring) with gemmi's, and
for every space group that the generator's representatives split the reflections into the same
classes as gemmi's reciprocal asymmetric unit (Friedel mates merged). Prints a summary and
exits 1 on any mismatch.
"""
import sys

import gemmi


def main(path):
    groups = {}
    for line in open(path):
        w = line.split()
        if len(w) != 10:
            continue
        groups.setdefault(int(w[0]), []).append([int(v) for v in w[1:]])
    mismatches = []
    checked = 0
    for number, rows in sorted(groups.items()):
        sg = gemmi.find_spacegroup_by_number(number)
        ops = sg.operations()
        asu = gemmi.ReciprocalAsu(sg)
        ours_to_gemmi, gemmi_to_ours = {}, {}
        for h, k, l, absent, centric, eps, ch, ck, cl in rows:
            hkl = [h, k, l]
            checked += 1
            g_absent = ops.is_systematically_absent(hkl)
            if bool(absent) != g_absent:
                mismatches.append(f"{number} {hkl}: absent {absent}, gemmi {g_absent}")
            if h == k == l == 0:
                continue
            g_centric = ops.is_reflection_centric(hkl)
            if bool(centric) != g_centric:
                mismatches.append(f"{number} {hkl}: centric {centric}, gemmi {g_centric}")
            g_eps = ops.epsilon_factor_without_centering(hkl)
            if eps != g_eps:
                mismatches.append(f"{number} {hkl}: epsilon {eps}, gemmi {g_eps}")
            ours = (ch, ck, cl)
            theirs = tuple(asu.to_asu(hkl, ops)[0])
            if ours_to_gemmi.setdefault(ours, theirs) != theirs or gemmi_to_ours.setdefault(theirs, ours) != ours:
                mismatches.append(f"{number} {hkl}: class {ours} does not match gemmi's {theirs}")
    print(f"checked {checked} reflections of {len(groups)} space groups, {len(mismatches)} mismatches")
    for m in mismatches[:20]:
        print(m)
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

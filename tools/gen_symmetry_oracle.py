#!/usr/bin/python3
"""Writes the symmetry reference tables of the toolkit tests, computed with cctbx (the
space-group table itself is generated from gemmi, so the check is independent of it):

  toolkit/tests/data/space_group_oracle.txt
      per table entry: the lattice-centring code, the operator count, the number of distinct
      proper rotations, and the operators modulo the centring (rotation rows and translation in
      twelfths, the translation reduced to the smallest of its centring-equivalent choices).
  toolkit/tests/data/reflection_oracle.txt
      a fixed sample of Miller indices; per entry, for every index of the sample, the
      equivalence class under the group and Friedel's law (the first sample index with the
      same reciprocal-asymmetric-unit representative) and one code: 'x' systematically absent,
      '.' acentric, or a letter 'a' + m - 1 for a centric reflection whose restricted phase is
      15 m degrees (m = 1 .. 12; a restriction to 0 or 180 is m = 12).

Run with the system interpreter (where cctbx is installed):
    /usr/bin/python3 tools/gen_symmetry_oracle.py
"""
import os
import random

from cctbx import miller, sgtbx

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "toolkit", "tests", "data")

# The groups whose Volume A description has two origin choices; the table uses origin
# choice 1 except for 50 and 228.
TWO_ORIGINS = {48, 50, 59, 68, 70, 85, 86, 88, 125, 126, 129, 130, 133, 134, 137, 138, 141, 142,
               201, 203, 222, 224, 227, 228}
RHOMBOHEDRAL = [146, 148, 155, 160, 161, 166, 167]
UNIQUE_C = ["P 1 1 2", "P 1 1 21", "B 1 1 2", "P 1 1 m", "P 1 1 b", "B 1 1 m", "B 1 1 b",
            "P 1 1 2/m", "P 1 1 21/m", "B 1 1 2/m", "P 1 1 2/b", "P 1 1 21/b", "B 1 1 2/b"]
UNIQUE_B = ["P 1 2 1", "P 1 21 1", "C 1 2 1", "P 1 m 1", "P 1 c 1", "C 1 m 1", "C 1 c 1",
            "P 1 2/m 1", "P 1 21/m 1", "C 1 2/m 1", "P 1 2/c 1", "P 1 21/c 1", "C 1 2/c 1"]
CENTRING_CODE = {"P": 0, "C": 1, "B": 2, "A": 3, "I": 4, "R": 5, "F": 6}


def symbol(entry):
    if 3 <= entry <= 15:
        return UNIQUE_C[entry - 3]
    if 231 <= entry <= 243:
        return UNIQUE_B[entry - 231]
    if 244 <= entry <= 250:
        return "%d:H" % RHOMBOHEDRAL[entry - 244]
    if entry in RHOMBOHEDRAL:
        return "%d:R" % entry
    if entry in TWO_ORIGINS:
        return "%d:%d" % (entry, 2 if entry in (50, 228) else 1)
    return "%d" % entry


def twelfths(t):
    num, den = t.num(), t.den()
    out = []
    for v in num:
        assert (v * 12) % den == 0
        out.append((v * 12 // den) % 12)
    return tuple(out)


def operators_modulo_centring(group):
    ops = [(tuple(op.r().num()), twelfths(op.t())) for op in group.all_ops()]
    identity = (1, 0, 0, 0, 1, 0, 0, 0, 1)
    centring = sorted(t for r, t in ops if r == identity)
    reduced = set()
    for r, t in ops:
        reduced.add((r, min(tuple((t[i] + c[i]) % 12 for i in range(3)) for c in centring)))
    return centring, sorted(reduced)


def proper_rotation_count(group):
    rots = set()
    for op in group.all_ops():
        r = op.r().num()
        det = (r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) +
               r[2] * (r[3] * r[7] - r[4] * r[6]))
        if det == 1:
            rots.add(tuple(r))
    return len(rots)


def sample_indices():
    sample = []
    seen = set()

    def add(h):
        if h not in seen:
            seen.add(h)
            sample.append(h)

    for h in range(-2, 3):
        for k in range(-2, 3):
            for l in range(-2, 3):
                add((h, k, l))
    # All signed permutations of one general index (the cubic, tetragonal, orthorhombic,
    # monoclinic and rhombohedral-axes equivalents).
    import itertools
    for p in itertools.permutations((7, 3, 1)):
        for s in itertools.product((1, -1), repeat=3):
            add(tuple(p[i] * s[i] for i in range(3)))
    # The hexagonal equivalents of one general index under 6/mmm and Friedel's law.
    hexagonal = sgtbx.space_group_info("P 6/m m m").group()
    for op in hexagonal.all_ops():
        r = op.r().num()
        h = (5, 2, 3)
        add(tuple(h[0] * r[j] + h[1] * r[3 + j] + h[2] * r[6 + j] for j in range(3)))
    # Zones and rows with larger indices, where screw axes and glides show.
    for v in range(3, 9):
        for h in ((v, 0, 0), (0, v, 0), (0, 0, v), (v, v, 0), (v, -v, 0), (v, 0, v), (0, v, v),
                  (v, v, v), (v, 1, 0), (1, 0, v), (0, v, 1), (v, 2 * v, 0), (2 * v, v, 1)):
            add(h)
    rng = random.Random(20250119)
    while len(sample) < 320:
        add(tuple(rng.randint(-12, 12) for _ in range(3)))
    return sample


def main():
    sample = sample_indices()
    with open(os.path.join(DATA, "space_group_oracle.txt"), "w") as f:
        f.write("# entry centring count proper_rotations n_reduced, then per operator modulo centring:\n")
        f.write("#   R11 R12 R13 R21 R22 R23 R31 R32 R33 T1 T2 T3 (twelfths)   (cctbx)\n")
        for entry in range(1, 251):
            info = sgtbx.space_group_info(symbol(entry))
            g = info.group()
            letter = g.conventional_centring_type_symbol()
            code = CENTRING_CODE[letter]
            centring, reduced = operators_modulo_centring(g)
            f.write("entry %d %d %d %d %d %s\n" % (entry, code, g.order_z(), proper_rotation_count(g),
                                                    len(reduced), str(info).replace(" ", "_")))
            for r, t in reduced:
                f.write(" ".join(str(v) for v in r + t) + "\n")

    classes = {}
    lines = []
    for entry in range(1, 251):
        g = sgtbx.space_group_info(symbol(entry)).group()
        asu = sgtbx.reciprocal_space_asu(g.type())
        first = {}
        ids = []
        codes = []
        for i, h in enumerate(sample):
            rep = miller.asym_index(g, asu, h).h()
            ids.append(first.setdefault(rep, i))
            if g.is_sys_absent(h):
                codes.append("x")
            elif g.is_centric(h):
                angle = g.phase_restriction(h).ht_angle(True)
                m = int(round(angle / 15.0)) % 12
                assert abs(angle - 15.0 * round(angle / 15.0)) < 1e-6
                codes.append(chr(ord("a") + (m if m else 12) - 1))
            else:
                codes.append(".")
        key = " ".join(map(str, ids))
        cls = classes.setdefault(key, len(classes))
        lines.append("entry %d %d %s" % (entry, cls, "".join(codes)))
    with open(os.path.join(DATA, "reflection_oracle.txt"), "w") as f:
        f.write("# sample of Miller indices, then the equivalence classes, then one line per entry:\n")
        f.write("#   entry <number> <class> <code per index>   (cctbx; see tools/gen_symmetry_oracle.py)\n")
        f.write("sample %d %s\n" % (len(sample), " ".join("%d %d %d" % h for h in sample)))
        for key, cls in sorted(classes.items(), key=lambda kv: kv[1]):
            f.write("class %d %s\n" % (cls, key))
        for line in lines:
            f.write(line + "\n")
    print("sample of %d indices, %d equivalence patterns" % (len(sample), len(classes)))


if __name__ == "__main__":
    main()

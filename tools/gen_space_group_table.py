#!/usr/bin/python3
"""Generates toolkit/space_group_table.cpp, the constant table of the 250 space-group settings.

The operator sets (which rotations, which translations) come from gemmi; the order of the
operators within an entry is ours and is fixed here:
  * the primitive block holds each rotation once, in the order of the point-group plans
    below; operator 1 is the identity;
  * a centred entry repeats the primitive block once per centring vector (in the order of
    CENTRING_VECTORS), each translation increased by the vector and reduced into 0..11
    twelfths;
  * the translation of a primitive-block operator is, among its centring-equivalent choices,
    the lexicographically smallest triple of twelfths.

Run with the system interpreter (where gemmi is installed):
    /usr/bin/python3 tools/gen_space_group_table.py          # rewrite the table
    /usr/bin/python3 tools/gen_space_group_table.py --check  # compare with the committed file
"""
import os
import sys

import gemmi

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "toolkit", "space_group_table.cpp")

RHOMBOHEDRAL = [146, 148, 155, 160, 161, 166, 167]

UNIQUE_C = ["P 1 1 2", "P 1 1 21", "B 1 1 2", "P 1 1 m", "P 1 1 b", "B 1 1 m", "B 1 1 b",
            "P 1 1 2/m", "P 1 1 21/m", "B 1 1 2/m", "P 1 1 2/b", "P 1 1 21/b", "B 1 1 2/b"]
UNIQUE_B = ["P 1 2 1", "P 1 21 1", "C 1 2 1", "P 1 m 1", "P 1 c 1", "C 1 m 1", "C 1 c 1",
            "P 1 2/m 1", "P 1 21/m 1", "C 1 2/m 1", "P 1 2/c 1", "P 1 21/c 1", "C 1 2/c 1"]

# Lattice-centring codes and their vectors in twelfths, in the order the blocks follow.
CENTRING_CODE = {"P": 0, "C": 1, "B": 2, "A": 3, "I": 4, "R": 5, "F": 6}
CENTRING_VECTORS = {
    0: [],
    1: [(6, 6, 0)],
    2: [(6, 0, 6)],
    3: [(0, 6, 6)],
    4: [(6, 6, 6)],
    5: [(4, 8, 8), (8, 4, 4)],
    6: [(0, 6, 6), (6, 0, 6), (6, 6, 0)],
}

# Point-group plans: each step takes the first candidate rotation present in the group and
# extends the list L by g.L, g^2.L, ... ("left") or by L.g, L.g^2, ... ("right"), where a.b
# means b applied first.
THREE_HEX = "-y,x-y,z"
THREE_RHO = "z,x,y"
CUBIC_23 = [("left", [THREE_RHO]), ("left", ["x,-y,-z"]), ("left", ["-x,y,-z"])]
TWOFOLD_32 = ["y,x,-z", "-y,-x,-z"]
MIRROR_3M = ["-y,-x,z", "y,x,z"]
PLANS = {
    "1": [],
    "-1": [("left", ["-x,-y,-z"])],
    "2": [("left", ["-x,-y,z", "-x,y,-z"])],
    "m": [("left", ["x,y,-z", "x,-y,z"])],
    "2/m": [("left", ["-x,-y,-z"]), ("left", ["-x,-y,z", "-x,y,-z"])],
    "222": [("left", ["-x,-y,z"]), ("left", ["x,-y,-z"])],
    "mm2": [("left", ["-x,-y,z"]), ("left", ["-x,y,z"])],
    "mmm": [("left", ["-x,-y,z"]), ("left", ["-x,-y,-z"]), ("left", ["x,-y,-z"])],
    "4": [("left", ["-x,-y,z"]), ("left", ["y,-x,z"])],
    "-4": [("left", ["-x,-y,z"]), ("left", ["y,-x,-z"])],
    "4/m": [("left", ["-x,-y,z"]), ("left", ["y,-x,z"]), ("left", ["-x,-y,-z"])],
    "422": [("left", ["-x,-y,z"]), ("left", ["y,-x,z"]), ("left", ["x,-y,-z"])],
    "4mm": [("left", ["-x,-y,z"]), ("left", ["y,-x,z"]), ("left", ["-x,y,z"])],
    "-42m": [("left", ["-x,-y,z"]), ("left", ["y,-x,-z"]), ("left", ["x,-y,-z", "-x,y,z"])],
    "4/mmm": [("left", ["-x,-y,z"]), ("left", ["y,-x,z"]), ("left", ["x,-y,-z"]), ("left", ["-x,-y,-z"])],
    "3": [("left", [THREE_HEX, THREE_RHO])],
    "-3": [("left", [THREE_HEX, THREE_RHO]), ("left", ["-x,-y,-z"])],
    "32": [("left", [THREE_HEX, THREE_RHO]), ("left", TWOFOLD_32)],
    "3m": [("left", [THREE_HEX, THREE_RHO]), ("left", MIRROR_3M)],
    "-3m": [("left", [THREE_HEX, THREE_RHO]), ("left", TWOFOLD_32), ("left", ["-x,-y,-z"])],
    "6": [("left", [THREE_HEX]), ("left", ["-x,-y,z"])],
    "-6": [("left", [THREE_HEX]), ("left", ["x,y,-z"])],
    "6/m": [("left", [THREE_HEX]), ("left", ["-x,-y,z"]), ("left", ["-x,-y,-z"])],
    "622": [("left", [THREE_HEX]), ("left", ["-x,-y,z"]), ("left", ["y,x,-z"])],
    "6mm": [("left", [THREE_HEX]), ("left", ["-x,-y,z"]), ("left", ["-y,-x,z"])],
    "-6m2": [("left", [THREE_HEX]), ("left", ["x,y,-z"]), ("left", MIRROR_3M)],
    "6/mmm": [("left", [THREE_HEX]), ("left", ["-x,-y,z"]), ("left", ["y,x,-z"]), ("left", ["-x,-y,-z"])],
    "23": CUBIC_23,
    "m-3": CUBIC_23 + [("left", ["-x,-y,-z"])],
    "432": CUBIC_23 + [("right", ["-x,-z,-y"])],
    "-43m": CUBIC_23 + [("right", ["x,z,y"])],
    "m-3m": CUBIC_23 + [("right", ["x,z,y"]), ("left", ["-x,-y,-z"])],
}
PLANS["-4m2"] = PLANS["-42m"]
PLANS["-62m"] = PLANS["-6m2"]
PLANS["31m"] = PLANS["3m1"] = PLANS["3m"]
PLANS["321"] = PLANS["312"] = PLANS["32"]
PLANS["-31m"] = PLANS["-3m1"] = PLANS["-3m"]


def rot_of(triplet):
    """The integer rotation (rows) of an operator triplet."""
    return tuple(tuple(v // gemmi.Op.DEN for v in row) for row in gemmi.Op(triplet).rot)


def mat_mul(a, b):
    return tuple(tuple(sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)) for i in range(3))


IDENTITY = ((1, 0, 0), (0, 1, 0), (0, 0, 1))


def det(m):
    return (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
            m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
            m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]))


def ordered_rotations(point_group, rotations):
    """The rotations of a point group in the order of its plan."""
    plan = PLANS[point_group]
    present = set(rotations)
    order = [IDENTITY]
    for mode, candidates in plan:
        g = None
        for c in candidates:
            if rot_of(c) in present:
                g = rot_of(c)
                break
        if g is None:
            raise SystemExit("plan of %s: no candidate of %s present" % (point_group, candidates))
        base = list(order)
        power = g
        while True:
            block = [mat_mul(power, x) if mode == "left" else mat_mul(x, power) for x in base]
            inside = [b in order for b in block]
            if all(inside):
                break
            if any(inside):
                raise SystemExit("plan of %s: step %s is not a coset" % (point_group, candidates))
            order.extend(block)
            power = mat_mul(power, g)
    if set(order) != present or len(order) != len(present):
        raise SystemExit("plan of %s does not give the group" % point_group)
    return order


def setting(entry):
    """The gemmi space group of a table entry."""
    if 3 <= entry <= 15:
        return gemmi.find_spacegroup_by_name(UNIQUE_C[entry - 3])
    if 231 <= entry <= 243:
        return gemmi.find_spacegroup_by_name(UNIQUE_B[entry - 231])
    if 244 <= entry <= 250:
        number = RHOMBOHEDRAL[entry - 244]
        return next(s for s in gemmi.spacegroup_table() if s.number == number and s.ext == "H")
    candidates = [s for s in gemmi.spacegroup_table() if s.number == entry and s.qualifier == ""]
    if entry in RHOMBOHEDRAL:
        return next(s for s in candidates if s.ext == "R")
    origins = [s for s in candidates if s.ext in ("1", "2")]
    if origins:
        want = "2" if entry in (50, 228) else "1"
        return next(s for s in origins if s.ext == want)
    reference = [s for s in candidates if s.is_reference_setting()]
    assert len(reference) == 1, entry
    return reference[0]


def centring_code(sg):
    if sg.ext == "R":
        return 0
    return CENTRING_CODE[sg.hm[0]]


def entry_operators(entry):
    """(centring code, list of (rotation rows, translation twelfths)) of an entry in table order."""
    sg = setting(entry)
    ops = sg.operations()
    code = centring_code(sg)
    vectors = CENTRING_VECTORS[code]
    den = gemmi.Op.DEN
    # gemmi's centring vectors must be ours.
    gemmi_cen = sorted(tuple((v * 12 // den) % 12 for v in c) for c in ops.cen_ops)
    assert gemmi_cen == sorted([(0, 0, 0)] + vectors), (entry, gemmi_cen)
    translation = {}
    for op in ops.sym_ops:
        assert all((t * 12) % den == 0 for t in op.tran), (entry, op.triplet())
        r = tuple(tuple(v // den for v in row) for row in op.rot)
        t = tuple((v * 12 // den) % 12 for v in op.tran)
        choices = [tuple((t[i] + c[i]) % 12 for i in range(3)) for c in [(0, 0, 0)] + vectors]
        assert r not in translation, (entry, op.triplet())
        translation[r] = min(choices)
    order = ordered_rotations(sg.point_group_hm(), list(translation))
    block = [(r, translation[r]) for r in order]
    full = list(block)
    for c in vectors:
        full.extend((r, tuple((t[i] + c[i]) % 12 for i in range(3))) for r, t in block)
    assert len(full) == len(ops), entry
    return code, full


def triplet(r, t):
    out = []
    for i, name in enumerate("xyz"):
        s = ""
        for j, v in enumerate("xyz"):
            if r[i][j] == 1:
                s += "+" + v
            elif r[i][j] == -1:
                s += "-" + v
        s = s.lstrip("+")
        if t[i]:
            from fractions import Fraction
            s += "+" + str(Fraction(t[i], 12))
        out.append(s)
    return ",".join(out)


# Operator orders that stored keys and printed lists rely on; checked on every run.
FIXED_ORDERS = {
    2: "x,y,z; -x,-y,-z",
    3: "x,y,z; -x,-y,z",
    231: "x,y,z; -x,y,-z",
    5: "x,y,z; -x,-y,z; x+1/2,y,z+1/2; -x+1/2,-y,z+1/2",
    233: "x,y,z; -x,y,-z; x+1/2,y+1/2,z; -x+1/2,y+1/2,-z",
    14: "x,y,z; -x,-y,-z; -x,-y+1/2,z+1/2; x,y+1/2,-z+1/2",
    242: "x,y,z; -x,-y,-z; -x,y+1/2,-z+1/2; x,-y+1/2,z+1/2",
    16: "x,y,z; -x,-y,z; x,-y,-z; -x,y,-z",
    19: "x,y,z; -x+1/2,-y,z+1/2; x+1/2,-y+1/2,-z; -x,y+1/2,-z+1/2",
    48: "x,y,z; -x,-y,z; -x+1/2,-y+1/2,-z+1/2; x+1/2,y+1/2,-z+1/2; x,-y,-z; -x,y,-z; "
        "-x+1/2,y+1/2,z+1/2; x+1/2,-y+1/2,z+1/2",
    75: "x,y,z; -x,-y,z; y,-x,z; -y,x,z",
    143: "x,y,z; -y,x-y,z; -x+y,-x,z",
    146: "x,y,z; z,x,y; y,z,x",
    244: "x,y,z; -y,x-y,z; -x+y,-x,z",
    168: "x,y,z; -y,x-y,z; -x+y,-x,z; -x,-y,z; y,-x+y,z; x-y,x,z",
    195: "x,y,z; z,x,y; y,z,x; x,-y,-z; z,-x,-y; y,-z,-x; -x,y,-z; -z,x,-y; -y,z,-x; "
         "-x,-y,z; -z,-x,y; -y,-z,x",
    227: "x,y,z; z,x,y; y,z,x; x,-y,-z; z,-x,-y; y,-z,-x; -x,y,-z; -z,x,-y; -y,z,-x; "
         "-x,-y,z; -z,-x,y; -y,-z,x; x,z,y; y,x,z; z,y,x; x,-z,-y; y,-x,-z; z,-y,-x; "
         "-x,z,-y; -y,x,-z; -z,y,-x; -x,-z,y; -y,-x,z; -z,-y,x; -x+1/4,-y+1/4,-z+1/4",
}


def canonical(text):
    return [gemmi.Op(t.strip()).triplet() for t in text.split(";")]


def build():
    entries = []
    for e in range(1, 251):
        code, ops = entry_operators(e)
        entries.append((code, ops))
    for e, text in FIXED_ORDERS.items():
        want = canonical(text)
        got = [gemmi.Op(triplet(r, t)).triplet() for r, t in entries[e - 1][1][:len(want)]]
        if got != want:
            raise SystemExit("entry %d: order %s, documented %s" % (e, got, want))
    # Entry 227: the second half of the primitive block is the first half combined with the
    # inversion at (1/8, 1/8, 1/8).
    ops227 = entries[226][1][:48]
    for (r1, t1), (r2, t2) in zip(ops227[:24], ops227[24:]):
        assert r2 == tuple(tuple(-v for v in row) for row in r1)
        # -(R x + t) + (1/4, 1/4, 1/4), modulo the F centring.
        want = tuple((3 - t1[i]) % 12 for i in range(3))
        cen = [(0, 0, 0)] + CENTRING_VECTORS[6]
        assert any(tuple((want[i] + c[i]) % 12 for i in range(3)) == t2 for c in cen)
    return entries


def render(entries):
    rotations, translations = [], []
    rindex, tindex = {}, {}
    store = []
    begins = []
    for code, ops in entries:
        begins.append(len(store))
        for r, t in ops:
            if r not in rindex:
                rindex[r] = len(rotations)
                rotations.append(r)
            if t not in tindex:
                tindex[t] = len(translations)
                translations.append(t)
            store.append((rindex[r], tindex[t]))
    total = len(store)
    assert total == 4528, total
    assert max(len(ops) for _, ops in entries) == 192
    assert len(rotations) == 64, len(rotations)
    lines = []
    w = lines.append
    w("// Space-group table: 250 settings (the 230 space groups, 13 monoclinic unique-axis-b")
    w("// settings, 7 rhombohedral groups on hexagonal axes) and their operators in table order.")
    w("// Generated by tools/gen_space_group_table.py; do not edit by hand.")
    w('#include "toolkit/space_group_table.hpp"')
    w("")
    w("namespace qem::toolkit::space_group_table {")
    w("")
    w("namespace {")
    w("")
    w("// The distinct rotations, rows R11 R12 R13 R21 ... R33.")
    w("const std::int8_t rotation_catalogue[%d][9] = {" % len(rotations))
    for r in rotations:
        w("    {%s}," % ", ".join("%2d" % v for row in r for v in row))
    w("};")
    w("")
    w("// The distinct translations, in twelfths.")
    w("const std::int8_t translation_catalogue[%d][3] = {" % len(translations))
    for i in range(0, len(translations), 6):
        w("    " + " ".join("{%2d, %2d, %2d}," % t for t in translations[i:i + 6]))
    w("};")
    w("")
    w("// Per entry: lattice-centring code, operator count, first operator in the store.")
    w("const entry entry_table[250] = {")
    for i, (code, ops) in enumerate(entries):
        w("    {%d, %3d, %4d},  // %d" % (code, len(ops), begins[i], i + 1))
    w("};")
    w("")
    w("// Per operator: rotation and translation numbers (from 0) into the catalogues.")
    w("const std::uint8_t operator_store[%d][2] = {" % total)
    for i in range(0, total, 8):
        w("    " + " ".join("{%2d, %2d}," % p for p in store[i:i + 8]))
    w("};")
    w("")
    w("}  // namespace")
    w("")
    w("std::span<const entry> entries() { return entry_table; }")
    w("")
    w("symmetry_operator_record operator_record(const entry& e, int i)")
    w("{")
    w("    const std::uint8_t* op = operator_store[e.begin + i];")
    w("    const std::int8_t* r = rotation_catalogue[op[0]];")
    w("    const std::int8_t* t = translation_catalogue[op[1]];")
    w("    return {r[0], r[1], r[2], t[0], r[3], r[4], r[5], t[1], r[6], r[7], r[8], t[2]};")
    w("}")
    w("")
    w("}  // namespace qem::toolkit::space_group_table")
    return "\n".join(lines) + "\n", len(translations)


def main():
    text, ntrans = render(build())
    if "--check" in sys.argv:
        with open(OUT) as f:
            same = f.read() == text
        print("space_group_table.cpp is %s" % ("up to date" if same else "OUT OF DATE"))
        sys.exit(0 if same else 1)
    with open(OUT, "w") as f:
        f.write(text)
    print("wrote %s: 4528 operators, 64 rotations, %d translations" % (OUT, ntrans))


if __name__ == "__main__":
    main()

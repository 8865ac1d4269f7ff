#!/usr/bin/python3
"""Reference lattices for the reduced-cell and lattice-character tests, from cctbx, and a
check of the lattice-character table of toolkit/lattice_character.cpp.

Writes toolkit/tests/data/reduction_oracle.txt: for random lattices of each of the 14
Bravais types, a conventional basis, a primitive basis scrambled by a random unimodular
matrix and turned by a random rotation, and cctbx's Niggli-reduced cell of the lattice. The
Bravais type of every lattice is confirmed by cctbx's lattice symmetry.

Writes toolkit/tests/data/character_oracle.txt in the same format: lattices chosen so that
every one of the 44 table entries is exercised. An entry is exercised by a lattice of its
Bravais type when its transformation, applied to cctbx's Niggli basis, gives a cell of that
type (the metric constraints of the type, and the reduced vectors lattice translations of
the centred cell).

Checks every table entry: the determinant of its transformation is the number of lattice
points of its centring, the reduced vectors are translations of the centred conventional
cell, and some random lattice exercises it.

Line format (the bar separates groups):
  type centring | conventional cell (6) | conventional basis (9, vector after vector)
       | scrambled primitive basis (9) | Niggli cell (6) | compatible Bravais types
The compatible types are those of every metric subgroup of the lattice (cctbx, within 0.1
degree): the lattice characters that fit the lattice must be among them.
centring is the lattice-centring code: 0 P, 1 C, 4 I, 5 R (obverse, hexagonal axes), 6 F.

Run with the system interpreter (where cctbx and numpy are installed):
    /usr/bin/python3 tools/gen_reduction_oracle.py
"""
import math
import os
import random
import re

import numpy as np
from cctbx import crystal, sgtbx, uctbx
from cctbx.sgtbx import bravais_types, lattice_symmetry

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
OUT = os.path.join(ROOT, "toolkit", "tests", "data", "reduction_oracle.txt")
CHARACTER_OUT = os.path.join(ROOT, "toolkit", "tests", "data", "character_oracle.txt")
TABLE = os.path.join(ROOT, "toolkit", "lattice_character.cpp")

CASES_PER_TYPE = 4

# Rows: primitive vectors in terms of the conventional a, b, c.
PRIMITIVE = {
    0: [[1, 0, 0], [0, 1, 0], [0, 0, 1]],
    1: [[0.5, 0.5, 0], [-0.5, 0.5, 0], [0, 0, 1]],
    4: [[-0.5, 0.5, 0.5], [0.5, -0.5, 0.5], [0.5, 0.5, -0.5]],
    5: [[2 / 3, 1 / 3, 1 / 3], [-1 / 3, 1 / 3, 1 / 3], [-1 / 3, -2 / 3, 1 / 3]],
    6: [[0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]],
}

TYPES = [("aP", 0), ("mP", 0), ("mC", 1), ("oP", 0), ("oC", 1), ("oI", 4), ("oF", 6),
         ("tP", 0), ("tI", 4), ("hP", 0), ("hR", 5), ("cP", 0), ("cI", 4), ("cF", 6)]


def random_cell(rng, kind):
    L = lambda: rng.uniform(5.0, 60.0)
    family = kind[0]
    if family == "a":
        while True:
            c = (L(), L(), L(), rng.uniform(60, 120), rng.uniform(60, 120), rng.uniform(60, 120))
            ca, cb, cg = (math.cos(math.radians(x)) for x in c[3:])
            if 1 + 2 * ca * cb * cg - ca * ca - cb * cb - cg * cg > 0.2:
                return c
    if family == "m":
        return (L(), L(), L(), 90.0, rng.uniform(95, 125), 90.0)
    if family == "o":
        return (L(), L(), L(), 90.0, 90.0, 90.0)
    if family == "t":
        a = L()
        return (a, a, L(), 90.0, 90.0, 90.0)
    if family == "h":
        a = L()
        return (a, a, L(), 90.0, 90.0, 120.0)
    a = L()
    return (a, a, a, 90.0, 90.0, 90.0)


def basis_of(cell):
    """Rows a, b, c: a along x, b in the x-y plane."""
    a, b, c = cell[:3]
    al, be, ga = (math.radians(x) for x in cell[3:])
    ax = [a, 0, 0]
    bx = [b * math.cos(ga), b * math.sin(ga), 0]
    cx = c * math.cos(be)
    cy = c * (math.cos(al) - math.cos(be) * math.cos(ga)) / math.sin(ga)
    cz = math.sqrt(c * c - cx * cx - cy * cy)
    return np.array([ax, bx, [cx, cy, cz]])


def random_rotation(rng):
    q = np.array([rng.gauss(0, 1) for _ in range(4)])
    w, x, y, z = q / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def random_unimodular(rng):
    while True:
        m = np.eye(3, dtype=int)
        for _ in range(rng.randint(2, 4)):
            e = np.eye(3, dtype=int)
            i, j = rng.sample(range(3), 2)
            e[i, j] = rng.choice([-1, 1])
            m = e @ m
        perm = np.eye(3, dtype=int)[rng.sample(range(3), 3)]
        m = perm @ m
        if round(np.linalg.det(m)) < 0:
            m[0] = -m[0]
        if np.abs(m).max() <= 2 and np.abs(np.round(np.linalg.inv(m))).max() <= 2:
            return m


def metric_cell(basis):
    g = basis @ basis.T
    return uctbx.unit_cell(metrical_matrix=(g[0, 0], g[1, 1], g[2, 2], g[0, 1], g[0, 2], g[1, 2]))


def niggli_basis(basis):
    """cctbx's Niggli cell of the lattice and its basis vectors (rows)."""
    uc = metric_cell(basis)
    cb = uc.change_of_basis_op_to_niggli_cell()
    r = np.array(cb.c_inv().r().as_double()).reshape(3, 3)
    nig = uc.change_basis(cb)
    for m in (r.T, r):
        nb = m @ basis
        if metric_cell(nb).is_similar_to(nig, 1e-9, 1e-7):
            return nig, nb
    raise RuntimeError("change-of-basis convention")


def reachable(niggli_rows, basis):
    """The Niggli vectors have coefficients within -5 .. 5 in the basis."""
    coeff = niggli_rows @ np.linalg.inv(basis)
    return np.abs(coeff).max() < 5.5


def compatible_types(cell):
    cs = crystal.symmetry(unit_cell=cell, space_group_symbol="P1")
    types = set()
    for g in lattice_symmetry.metric_subgroups(cs, max_delta=0.1).result_groups:
        types.add(str(bravais_types.bravais_lattice(group=g["ref_subsym"].space_group())))
    return sorted(types)


def dual(basis):
    return np.linalg.inv(basis).T


CENTRING_OF_LETTER = {"P": 0, "C": 1, "I": 4, "R": 5, "F": 6}

# Centring translations in conventional coordinates.
TRANSLATIONS = {
    0: [(0, 0, 0)],
    1: [(0, 0, 0), (0.5, 0.5, 0)],
    4: [(0, 0, 0), (0.5, 0.5, 0.5)],
    5: [(0, 0, 0), (2 / 3, 1 / 3, 1 / 3), (1 / 3, 2 / 3, 2 / 3)],
    6: [(0, 0, 0), (0, 0.5, 0.5), (0.5, 0, 0.5), (0.5, 0.5, 0)],
}


def is_translation(centring, x, tol=1e-6):
    for t in TRANSLATIONS[centring]:
        r = np.array(x) - np.array(t)
        if np.abs(r - np.round(r)).max() < tol:
            return True
    return False


def read_table():
    text = open(TABLE).read()
    rows = re.findall(r'\{\s*(\d+),\s*"(\w\w)",\s*\{([-\d,\s]+)\}\}', text)
    table = []
    for number, bravais, tcb in rows:
        m = np.array([int(v) for v in tcb.split(",")]).reshape(3, 3)
        table.append((int(number), bravais, m))
    assert len(table) == 44, len(table)
    assert sorted(t[0] for t in table) == list(range(1, 45))
    return table


def meets_type(cell, bravais, tol=1e-5):
    a, b, c, al, be, ga = cell.parameters()
    eq = lambda x, y: abs(x - y) <= tol * max(abs(x), abs(y))
    ang = lambda x, y: abs(x - y) <= 1e-3
    family = bravais[0]
    if family == "a":
        return True
    if family == "m":
        return ang(al, 90) and ang(ga, 90)
    if family == "o":
        return ang(al, 90) and ang(be, 90) and ang(ga, 90)
    if family == "t":
        return eq(a, b) and ang(al, 90) and ang(be, 90) and ang(ga, 90)
    if family == "h":
        return eq(a, b) and ang(al, 90) and ang(be, 90) and ang(ga, 120)
    return eq(a, b) and eq(b, c) and ang(al, 90) and ang(be, 90) and ang(ga, 90)


# Character 43 carries the symbol mI of Volume A, but its transformation gives the C-centred
# cell of the lattice.
CENTRING_OF_CHARACTER = {43: 1}


def centring_of(number, bravais):
    return CENTRING_OF_CHARACTER.get(number, CENTRING_OF_LETTER[bravais[1]])


def check_table_entry(number, bravais, tcb):
    centring = centring_of(number, bravais)
    det = round(np.linalg.det(tcb))
    assert det == len(TRANSLATIONS[centring]), (number, det)
    inverse = np.linalg.inv(tcb)  # rows: the reduced vectors in conventional coordinates
    for row in inverse:
        assert is_translation(centring, row), (number, row)


def exercised(table, kind, niggli_rows):
    hits = []
    for position, (number, bravais, tcb) in enumerate(table):
        if bravais != kind and not (kind == "mC" and bravais == "mI"):
            continue
        if meets_type(metric_cell(tcb @ niggli_rows), bravais):
            hits.append(position)
    return hits


def wide_cell(rng, kind):
    """Cells over wide shape ranges, so that every reduced form of the type occurs."""
    L = lambda: math.exp(rng.uniform(math.log(5.0), math.log(100.0)))
    family = kind[0]
    if family == "m":
        return (L(), L(), L(), 90.0, rng.uniform(90.5, 150), 90.0)
    if family == "a":
        return random_cell(rng, kind)
    c = list(random_cell(rng, kind))
    if family in "th":
        c[2] = L()
    return tuple(c)


def lattice_line(kind, centring, cell, conv, scrambled, nig):
    return "%s %d | %s | %s | %s | %s | %s" % (
        kind, centring,
        " ".join("%.9g" % x for x in cell),
        " ".join("%.9g" % x for x in conv.flatten()),
        " ".join("%.9g" % x for x in scrambled.flatten()),
        " ".join("%.9g" % x for x in nig.parameters()),
        " ".join(compatible_types(nig)))


def make_lattice(rng, kind, centring, cell):
    """A lattice of the type from the cell, or None when it does not suit the tests."""
    rot = random_rotation(rng)
    conv = basis_of(cell) @ rot.T
    prim = np.array(PRIMITIVE[centring]) @ conv
    scrambled = random_unimodular(rng) @ prim
    nig, nb = niggli_basis(scrambled)
    group = lattice_symmetry.group(nig, max_delta=0.1)
    ref = sgtbx.space_group_info(group=group).reference_setting()
    if str(bravais_types.bravais_lattice(group=ref.group())) != kind:
        return None  # of higher symmetry within 0.1 degree
    # Both reduction paths of the tests must be able to reach the reduced vectors with
    # coefficients -5 .. 5: direct and reciprocal, from either starting basis.
    nig_r, nbr = niggli_basis(dual(scrambled))
    nig_cr, nbcr = niggli_basis(dual(prim))
    if not (reachable(nb, scrambled) and reachable(nbr, dual(scrambled)) and reachable(nbcr, dual(conv)) and
            reachable(nb, dual(nbr)) and reachable(nb, dual(nbcr))):
        return None
    return conv, scrambled, nig, nb


def write(path, header, lines):
    with open(path, "w") as f:
        f.write(header)
        for line in lines:
            f.write(line + "\n")


HEADER = ("# type centring | conventional cell | conventional basis | scrambled primitive basis"
          " | Niggli cell (cctbx) | compatible Bravais types (cctbx)\n")


def main():
    table = read_table()
    for number, bravais, tcb in table:
        check_table_entry(number, bravais, tcb)

    rng = random.Random(20250327)
    lines = []
    for kind, centring in TYPES:
        made = 0
        while made < CASES_PER_TYPE:
            cell = random_cell(rng, kind)
            lattice = make_lattice(rng, kind, centring, cell)
            if lattice is None:
                continue
            conv, scrambled, nig, nb = lattice
            made += 1
            lines.append(lattice_line(kind, centring, cell, conv, scrambled, nig))
    write(OUT, HEADER, lines)

    # Lattices that exercise every table entry, the first found for each entry.
    covered = set()
    character_lines = []
    for kind, centring in TYPES:
        wanted = {p for p, (n, b, t) in enumerate(table) if b == kind or (kind == "mC" and b == "mI")}
        for attempt in range(20000):
            if wanted <= covered:
                break
            cell = wide_cell(rng, kind)
            lattice = make_lattice(rng, kind, centring, cell)
            if lattice is None:
                continue
            conv, scrambled, nig, nb = lattice
            hits = exercised(table, kind, nb)
            assert hits, (kind, cell)
            if set(hits) - covered:
                covered |= set(hits)
                character_lines.append(lattice_line(kind, centring, cell, conv, scrambled, nig))
    missing = [table[p][0] for p in range(44) if p not in covered]
    assert not missing, "characters never exercised: %s" % missing
    write(CHARACTER_OUT, HEADER, character_lines)
    print("table checked; %d reference lattices, %d character lattices" % (len(lines), len(character_lines)))


if __name__ == "__main__":
    main()

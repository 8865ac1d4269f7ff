#!/usr/bin/python3
"""The golden text of the batch refinement report for the fixture of
integration/tests/batch_refinement_test.cpp (BatchRefinementReport.FullReportOfAFixture),
computed in double precision with numpy and scipy, independently of the C++ code.

The fixture: a triclinic reciprocal cell in a general orientation U, a tilted detector, an
inclined beam, and initial cell axes that are the current ones turned back by 3 degrees about
(1, 2, 2), so that the rotation off the initial orientation is (1, 2, 2) degrees by
construction; scipy's weighted superposition confirms it. Every printed number is checked to
lie well away from a rounding boundary of its field, so that single-precision arithmetic in the
C++ code prints the same digits.

Run with the system interpreter (where numpy and scipy are installed) and paste the output
into the test:
    /usr/bin/python3 tools/gen_batch_refinement_golden.py
"""
import math

import numpy as np
from scipy.spatial.transform import Rotation

DEG = math.pi / 180


def rotation(axis, degrees):
    n = np.asarray(axis, float)
    n = n / np.linalg.norm(n)
    w = degrees * DEG
    k = np.array([[0, -n[2], n[1]], [n[2], 0, -n[0]], [-n[1], n[0], 0]])
    return math.cos(w) * np.eye(3) + math.sin(w) * k + (1 - math.cos(w)) * np.outer(n, n)


def setmat(c):
    a, b, cc = c[:3]
    ca, cb, cg = (math.cos(x * DEG) for x in c[3:])
    sa, sb = math.sin(c[3] * DEG), math.sin(c[4] * DEG)
    t = b * (cg - ca * cb) / sb
    return np.array([[a * sb, 0, a * cb], [t, math.sqrt(b * b * sa * sa - t * t), b * ca], [0, 0, cc]]).T


def direct_cell(r):
    ca, cb, cg = (math.cos(x * DEG) for x in r[3:])
    sa, sb, sg = (math.sin(x * DEG) for x in r[3:])
    v = math.sqrt(1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg)
    lengths = [sa / (r[0] * v), sb / (r[1] * v), sg / (r[2] * v)]
    cosines = [(cb * cg - ca) / (sb * sg), (ca * cg - cb) / (sa * sg), (ca * cb - cg) / (sa * sb)]
    return lengths + [math.degrees(math.acos(x)) for x in cosines]


# Of every computed value printed: how far it lies from a rounding boundary of its field, in
# units of its last digit (0.5 at most).
MARGINS = []


def f(v, w, d, computed=False):
    s = "%*.*f" % (w, d, v)
    assert len(s) == w, (v, w, d)
    if computed:
        scaled = abs(v) * 10**d
        MARGINS.append((abs(scaled - math.floor(scaled) - 0.5), v, d))
    return s


def fc(v, w, d):
    return f(v, w, d, True)


def i(v, w):
    s = "%*d" % (w, v)
    assert len(s) == w
    return s


# The fixture, as the test builds it.
refine = " ORIENTATION CELL BEAM AXIS POSITION" + " " * 14 + "SEGMENT"  # cut after 55 characters
status, strong_count = 812, 1034
rms_position, rms_phi, shift = 0.4567, 0.0834, 0.0123
space_group = 1
sigma_r = 0.137
reciprocal = [0.021, 0.017, 0.0145, 82.0, 97.0, 104.0]
u = rotation([0.3, -0.5, 0.81], 37.0)
u0 = rotation([1, 2, 2], -3.0) @ u
axis = [0.999848, 0.017452, 0.0]
s0 = np.array([0.0121, -0.0085, 1.02])
qx = qy = 0.172
orgx, orgy, distance = 1023.4, 998.7, 180.25
ex = np.array([0.996195, 0.0, -0.087156])
ey = np.array([0.0, 1.0, 0.0])
en = np.cross(ex, ey)

b = setmat(reciprocal)
current = np.linalg.inv(u @ b)   # rows a, b, c
initial = np.linalg.inv(u0 @ b)
weights = 1 / np.sum(initial * initial, axis=1)
rot, _ = Rotation.align_vectors(current, initial, weights=weights)
turn = rot.as_rotvec() / DEG
assert np.allclose(turn, [1, 2, 2], atol=1e-9), turn

cell = direct_cell(reciprocal)
xbeam = orgx + distance * s0.dot(ex) / (qx * s0.dot(en))
ybeam = orgy + distance * s0.dot(ey) / (qy * s0.dot(en))

lines = [
    "",
    i(status, 6) + " OUT OF" + i(strong_count, 7) + " REFLECTIONS ACCEPTED FOR REFINEMENT",
    " REFINED PARAMETERS:  " + refine[:55].rstrip(),
    " STANDARD DEVIATION OF SPOT    POSITION (PIXELS) " + f(rms_position, 8, 2),
    " STANDARD DEVIATION OF SPINDLE POSITION (DEGREES)" + f(rms_phi, 8, 2),
    " SPACE GROUP NUMBER   " + i(space_group, 4),
    " UNIT CELL PARAMETERS " + "".join(fc(x, 10, 3) for x in cell[:3]) + "".join(fc(x, 8, 3) for x in cell[3:]),
    " REC. CELL PARAMETERS " + "".join(f(x, 10, 6) for x in reciprocal[:3])
    + "".join(f(x, 8, 3) for x in reciprocal[3:]),
]
for name, row in zip("ABC", current):
    lines.append(" COORDINATES OF UNIT CELL %s-AXIS" % name + "".join(fc(x, 10, 3) for x in row))
lines += [
    " CRYSTAL ROTATION OFF FROM INITIAL ORIENTATION" + "".join(fc(x, 10, 3) for x in turn),
    " shown as x,y,z components of rotation axis X angle (degrees)",
    " CRYSTAL MOSAICITY (DEGREES)" + f(sigma_r, 10, 3),
    " LAB COORDINATES OF ROTATION AXIS" + "".join(f(x, 10, 6) for x in axis),
    " DIRECT BEAM COORDINATES (REC. ANGSTROEM) " + "".join(f(x, 10, 6) for x in s0),
    " DETECTOR COORDINATES (PIXELS) OF DIRECT BEAM " + fc(xbeam, 10, 2) + fc(ybeam, 10, 2),
    " DETECTOR ORIGIN (PIXELS) AT                  " + f(orgx, 10, 2) + f(orgy, 10, 2),
    " CRYSTAL TO DETECTOR DISTANCE (mm)   " + f(distance, 10, 2),
    " LAB COORDINATES OF DETECTOR X-AXIS" + "".join(f(x, 10, 6) for x in ex),
    " LAB COORDINATES OF DETECTOR Y-AXIS" + "".join(f(x, 10, 6) for x in ey),
    "",
    "",
    " !!! WARNING !!! REFINEMENT DID NOT CONVERGE",
    " " * 16 + " LAST CORRECTION SHIFT WAS " + "%9.1E" % shift + " (should be <" + "%9.1E" % 0.001 + ")",
]
# Single-precision rounding moves a printed value by far less than this.
worst = min(MARGINS)
assert worst[0] > 0.05, worst
for line in lines:
    print(line)

#!/usr/bin/env python3
"""Writes correction/tests/data/echo_golden.txt: the echo block that VODIDAZ.LP must start with
for the input values of correction/tests/correct_test.cpp (the header of
correction/tests/header_fixtures.hpp and the arguments of the test), formatted here from the
field layouts with Python's own formatting, independently of the C++ helper."""
import os
import struct


def f32(x):
    return struct.unpack('f', struct.pack('f', x))[0]


def F(w, d):
    return lambda v: '%*.*f' % (w, d, f32(v))


def I(w):
    return lambda v: '%*d' % (w, v)


def A(w):
    return lambda s: s[:w].ljust(w)


lines = []


def put(*parts):
    out = ''
    for p in parts:
        out += p
    lines.append(out)


# The header fixture (one segment) and the test's arguments.
put(' SPACE_GROUP_NUMBER=', I(5)(1), ' as used in the VIVOVADOD step')
put(' UNIT_CELL_CONSTANTS=', *[F(10, 3)(v) for v in (42.611, 51.803, 63.916)],
    *[F(8, 3)(v) for v in (89.994, 89.972, 89.996)], ' as used by VIVOVADOD')
put(" FRIEDEL'S_LAW=", A(5)('FALSE'))
put(' PROFILE_FITTING=', A(6)(' TRUE '))
put(' OVERLOAD=', I(10)(1048500), '     MINPK=', F(10, 5)(80.0), '    WFAC1=', F(6, 1)(1.5))
put(' INCLUDE_RESOLUTION_RANGE=', F(10, 3)(25.0), F(10, 3)(1.5))
put(' NAME_TEMPLATE_OF_DATA_FRAMES=', 'frame_?????.cbf CBF')
put(' DATA_RANGE=', I(8)(1), I(8)(30))
# REFINE(VODIDAZ)= of the test lacks AXIS: the input's rotation axis replaces the header's.
put(' ROTATION_AXIS=', *[F(10, 6)(v) for v in (0.999, 0.0447, -0.002)])
put(' OSCILLATION_RANGE=', F(10, 6)(0.5))
put(' STARTING_ANGLE=', F(10, 3)(0.0), '     STARTING_FRAME=', I(8)(1))
put(' X-RAY_WAVELENGTH=', F(10, 6)(1.0))
put(' INCIDENT_BEAM_DIRECTION=', *[F(10, 6)(v) for v in (-0.000006, -0.000004, 1.0)])
put(' FRACTION_OF_POLARIZATION=', F(8, 3)(0.99))
put(' POLARIZATION_PLANE_NORMAL=', *[F(10, 6)(v) for v in (0.0, 1.0, 0.0)])
put(' AIR=', F(10, 5)(0.00123))
put(' DETECTOR=', 'PILATUS')
put(' SILICON=', F(10, 6)(3.5), ' SENSOR_THICKNESS=', F(10, 6)(0.32))
put(' NUMBER OF DETECTOR SEGMENTS', I(4)(1))
put(' NX=', I(6)(512), '  NY=', I(6)(512), '    QX=', F(10, 6)(0.172), '  QY=', F(10, 6)(0.172))
put(' ORGX=', F(10, 2)(259.3), '  ORGY=', F(10, 2)(253.8))
# It holds POSITION: the distance stays the header's.
put(' DETECTOR_DISTANCE=', F(10, 3)(100.0))
put(' DIRECTION_OF_DETECTOR_X-AXIS=', *[F(10, 5)(v) for v in (1.0, 0.0, 0.0)])
put(' DIRECTION_OF_DETECTOR_Y-AXIS=', *[F(10, 5)(v) for v in (0.0, 1.0, 0.0)])
put(' BEAM_DIVERGENCE_E.S.D.=', F(8, 3)(0.067))
put(' REFLECTING_RANGE_E.S.D.=', F(8, 3)(0.191))
put(' MINIMUM_ZETA=', F(10, 3)(0.08))
put(' MAXIMUM_ERROR_OF_SPOT_POSITION=', F(6, 1)(2.5))
put(' MAXIMUM_ERROR_OF_SPINDLE_POSITION=', F(6, 1)(1.75))
put(' MINIMUM_I/SIGMA=', F(6, 1)(2.0))
put(' REFLECTIONS/CORRECTION_FACTOR=', I(8)(60))
put(' SNRC=', F(6, 2)(0.2), ' I/sigma for use in scaling factor determination')
put(' STRICT_ABSORPTION_CORRECTION=', A(6)('TRUE  '))
put(' CORRECTIONS=', A(50)(' DECAY MODULATION ABSORPTION '))
put(' TEST_RESOLUTION_RANGE=', F(10, 3)(8.0), F(10, 3)(4.0), ' ' * 4, ' MIN_RFL_Rmeas=', I(6)(40), ' ' * 4,
    ' MAX_FAC_Rmeas=', F(8, 2)(1.8))
put(' REFERENCE_DATA_SET=', A(50)('old/QEM_ASCII.HKL'))
put(' FIT_B-FACTOR_TO_REFERENCE_DATA_SET=', A(6)('TRUE  '))
put(' EXCLUDE_RESOLUTION_RANGE=', F(10, 3)(3.7), F(10, 3)(3.6))
put(' EXCLUDE_DATA_RANGE=', I(6)(5), I(6)(6))
put(' EXCLUDE_DATA_RANGE=', I(6)(20), I(6)(22))

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
path = os.path.join(root, 'correction', 'tests', 'data', 'echo_golden.txt')
with open(path, 'w') as f:
    for line in lines:
        f.write(line + '\n')
print('wrote %d lines to %s' % (len(lines), path))

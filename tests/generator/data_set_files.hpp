// The files of a synthetic data set: the frames (CBF, optionally gzip-compressed), QEM.INP and
// the truth file.
//
// Truth file: text lines. Lines starting with "#" are comments. Up to the line
// "NUMBER_OF_REFLECTIONS= n" each line is one "KEY= values" item of the true geometry, in the
// units and laboratory frame of QEM.INP:
//   SEED=, SPACE_GROUP_NUMBER=, UNIT_CELL_CONSTANTS= a b c alpha beta gamma,
//   UNIT_CELL_A-AXIS= / B-AXIS= / C-AXIS= (Angstrom, laboratory frame, spindle angle 0; at
//   spindle angle phi each axis is turned right-handed by phi about the rotation axis),
//   X-RAY_WAVELENGTH=, INCIDENT_BEAM_DIRECTION=, ROTATION_AXIS=, STARTING_ANGLE=,
//   OSCILLATION_RANGE=, STARTING_FRAME=, NUMBER_OF_FRAMES=, NX= NY= QX= QY=, ORGX=, ORGY=,
//   DETECTOR_DISTANCE=, DIRECTION_OF_DETECTOR_X-AXIS=, DIRECTION_OF_DETECTOR_Y-AXIS=,
//   SEGMENT= x1 x2 y1 y2 orgxs orgys distance ax ay az bx by bz (one line per segment, QEM.INP's
//   segment description), FRACTION_OF_POLARIZATION=, POLARIZATION_PLANE_NORMAL=,
//   BEAM_DIVERGENCE_E.S.D.=, REFLECTING_RANGE_E.S.D.= (degrees), DRIFT_AXIS=, DRIFT_RATE=
//   (degrees per frame), RESOLUTION_LIMIT=, WILSON_B=, MEAN_INTENSITY=, BACKGROUND=,
//   SOLVENT_RING=, GAIN=, DARK_OFFSET=, OVERLOAD=, SATURATION=, NOISE=, MODULES=, with read
//   noise READ_NOISE= (sigma, pixel values), with offsets of equal bands of rows
//   MODULE_OFFSETS= o1 o2 ... (top band first, added to DARK_OFFSET=), with a
//   radiation damage DECAY_SCALE= and DECAY_B= (simulation_options.hpp; the intensities are
//   those at zero dose), with a pseudo-translation PSEUDO_TRANSLATION= t1 t2 t3 (fractions of
//   a, b, c) and PSEUDO_WEAKNESS= (the intensities listed are the weakened ones), and with a
//   drift one FRAME_CELL_AXES= f ax ay az bx by bz cx cy cz per frame: the axes at spindle
//   angle 0 that, turned by the spindle, give the orientation at the middle of frame f.
// Then one line per reflection, the columns
//   h k l  intensity  lp  total  recorded  x  y  z  phi  zeta  segment  full  overload
// intensity: the true intensity (Wilson-distributed, equal for symmetry equivalents, divided
// by PSEUDO_WEAKNESS= where h.t is not a whole number);
// lp: polarization factor / |m . (s x s0)| (the Lorentz factor); total = intensity * lp, the
// expected photons of the whole reflection; recorded: the expected zero-dose photons on
// trusted pixels of the recorded frames; x, y: detector position of the centre (pixels);
// z: frame coordinate of the centre (frame f spans z = f-1 .. f); phi: spindle angle (degrees);
// zeta = m . unit(s x s0), the rotation profile's E.S.D. in degrees being
// REFLECTING_RANGE_E.S.D. / |zeta|; segment: 1-based; full: 1 when the whole profile (5 E.S.D.) lies on trusted pixels of the
// recorded frames; overload: 1 when the expected peak pixel value exceeds OVERLOAD=.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tests/generator/frame_rendering.hpp"

namespace qem::generator {

struct truth_record {
    double recorded = 0;
    bool full = false;
    bool overloaded = false;
};

// Shortest text that reads back as the same double, always with a decimal point or exponent
// so that every reader takes it for a real number; a vector as three of them.
std::string real_text(double v);
std::string vector_text(const vec3& v);

// File name of frame number `frame` from the template (its run of "?" filled with digits).
std::string frame_name(const simulation_options& o, int frame);

// Header lines of frame `index` (0-based) in the style of pixel-array detectors.
std::vector<std::string> frame_header_lines(const experiment& e, int index);

// Writes one frame (as <name>.gz when the settings ask for compression); status 0, or the
// negative status of the failed CBF write, or -2 when the compressed file cannot be written.
std::int32_t write_frame(const experiment& e, const std::string& name, std::span<const std::int32_t> image,
                         int index);

std::string qem_inp_text(const experiment& e);

// Pieces of QEM.INP that other generators' input files share: STARTING_FRAME= to
// POLARIZATION_PLANE_NORMAL=; SPACE_GROUP_NUMBER= and UNIT_CELL_CONSTANTS=; DETECTOR=, NX= NY=
// QX= QY= and OVERLOAD=; the detector axes, ORGX= ORGY=, DETECTOR_DISTANCE= and the segments.
std::string qem_inp_rotation_lines(const experiment& e);
std::string qem_inp_space_group_lines(const experiment& e);
std::string qem_inp_detector_lines(const experiment& e);
std::string qem_inp_detector_position_lines(const experiment& e);

// Pieces of the truth file that other generators' truth files share: the items SEED= to
// MEAN_INTENSITY=, and the FRAME_CELL_AXES= lines (none without a drift).
std::string truth_geometry_lines(const experiment& e);
std::string truth_drift_lines(const experiment& e);

std::string truth_text(const experiment& e, std::span<const predicted_reflection> reflections,
                       std::span<const truth_record> records,
                       const std::string& defect_lines = {});

// Writes text under a temporary name and renames it when complete; fatal error on failure.
void write_text_file(const std::string& name, const std::string& text);

}  // namespace qem::generator

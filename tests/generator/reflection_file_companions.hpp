// The optional files beside a synthetic VIVOVADOD.HKL, made from the same truth: FILTER.HKL
// (position boxes), REMOVE.HKL (reflections to leave out), a reference data set and a QEM.INP
// for the correction step.
//
// FILTER.HKL: lines "h k l x y z dx dy dz" (3I6, 3F10.2, 3F8.2): a box of half-widths dx = dy =
// 3 pixels, dz = 1.5 frames. A record with the same h k l whose written XCAL, YCAL, ZCAL differ
// from x, y, z by less than dx, dy, dz lies in the box. The hit boxes are centred within half a
// half-width of a chosen record's position; the miss boxes are shifted by 2.5 dx along x from a
// chosen record. No record of the box's h k l lies within 0.05 of a box edge, so the answer
// does not depend on rounding in the reader.
//
// REMOVE.HKL: lines "h k l" (3I6), each a randomly chosen symmetry equivalent or Friedel mate
// of a chosen unique reflection; all observations of that unique reflection are removed.
//
// Reference data set: one line per unique reflection, indices as in the truth, with the
// expected intensity K exp(-B s / 2) J and E.S.D.  sigma = q K exp(-B s / 2) (J + <J>(s) / 10),
// <J>(s) = MEAN_INTENSITY exp(-WILSON_B s / 2), s = 1/d^2; the value written is the expected one
// plus sigma times a normal variate (none with noise=no). NORMAL: h k l I sigma (3I6, 2ES14.4);
// ANOMAL: h k l I+ sigma+ I- sigma- (3I6, 4ES14.4, so line 1 reaches column 74), each parity
// drawn independently with E.S.D. sqrt(2) sigma, so that their inverse-variance mean has E.S.D.
// sigma; QEM_ASCII: the format line, a short header ending in "!END_OF_HEADER", records
// h k l IOBS SIGMA (3I6, 2ES11.3) and "!END_OF_DATA".
#pragma once

#include <span>
#include <string>
#include <vector>

#include "tests/generator/reflection_file_model.hpp"

namespace qem::generator {

struct filter_box {
    miller_index hkl{};
    double x = 0, y = 0, z = 0, dx = 0, dy = 0, dz = 0;  // as written
};

// The boxes of FILTER.HKL (hit boxes first, then miss boxes); sets `filtered` of the records a
// box holds. Fatal error when the records do not offer enough distinct boxes.
std::vector<filter_box> choose_filter_boxes(const experiment& e, const reflection_file_options& o,
                                            std::vector<synthetic_observation>& observations);
std::string filter_text(std::span<const filter_box> boxes);

// The lines of REMOVE.HKL; sets `removed` of the chosen unique reflections and their observations.
std::vector<miller_index> choose_removals(const experiment& e, const reflection_file_options& o,
                                          std::vector<unique_reflection>& unique,
                                          std::vector<synthetic_observation>& observations);
std::string remove_text(std::span<const miller_index> lines);

// Sets the expected reference intensity and E.S.D. of every unique reflection.
void set_reference_values(const experiment& e, const reflection_file_options& o, std::vector<unique_reflection>& unique);
std::string reference_text(const experiment& e, const reflection_file_options& o,
                           std::span<const unique_reflection> unique);

// QEM.INP with JOB= VODIDAZ and the values of the data set: DATA_RANGE=, the rotation, beam and
// polarization, AIR=, SILICON=, SENSOR_THICKNESS=, the detector, OVERLOAD=, SPACE_GROUP_NUMBER=
// and UNIT_CELL_CONSTANTS= (with state_space_group=yes or a REMOVE.HKL, which is used only then)
// and REFERENCE_DATA_SET= with a reference.
std::string correction_qem_inp_text(const experiment& e, const reflection_file_options& o);

}  // namespace qem::generator

// Rejection of alien reflections: unique reflections whose mean scaled intensity is
// improbably large for their resolution shell lose all their observations.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "scaling/observation_lists.hpp"
#include "toolkit/space_group_table.hpp"

namespace qem::scaling {

// For each output group with a non-blank file name (groups index output_names; set_group
// gives each data set's group), over the 1/d^2 range spanned by set_ss_min/set_ss_max of its
// data sets: the mean I*g of the usable observations (sigma > 0, g > 0) of each unique
// reflection that is neither absent (type -1, or under `operators`) nor without usable
// observations is divided by epsilon and compared with the mean of its shell (20 shells, the
// last and first taking what lies beyond the range). Z is formed only for a positive mean
// intensity in a shell of at least two reflections with a positive mean; the score is Z for an
// acentric reflection, -ln(1 - erf(sqrt(Z/2))) for a centric one (type > 0). A score above
// `limit` negates the sigma of every usable observation of the reflection. Returns the number
// of unique reflections so marked, over all groups.
std::int32_t mark_alien_reflections(float limit, std::span<const toolkit::symmetry_operator_record> operators,
                                    std::span<const std::string> output_names, std::span<const std::int32_t> set_group,
                                    std::span<const float> set_ss_min, std::span<const float> set_ss_max,
                                    const observation_tables& tables, std::span<const float> g,
                                    std::span<const float> intensities, std::span<float> sigmas);

}  // namespace qem::scaling

// The table of standard errors of the corrected intensities by resolution shell, one per named
// output group: mean I/sigma, the chi^2 of the scatter of equivalent observations about their
// weighted mean, the observed and expected R-factor, and how many observations took part.
#pragma once

#include <cstdint>
#include <span>

#include "scaling/observation_lists.hpp"
#include "scaling/scaling_problem.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::scaling {

// Writes the table of every group with a non-blank name into `report`; list i belongs to group
// list_groups[i] (0-based). An observation enters as I g with sigma' = sigma g and counts as
// rejected when sigma' <= 0. Shells are of equal width in 1/d^2, min(100, n/200) of them for n
// accepted observations of the group (at least one); systematically absent reflections are
// left out. A group with a Friedel code of magnitude 2 takes the two Friedel halves of a
// unique reflection as separate classes. Nothing else changes.
void report_standard_errors(toolkit::report_sink& report, std::span<const output_group> groups,
                            std::span<const std::int32_t> list_groups, const observation_tables& tables,
                            const observation_arrays& obs, std::span<const float> g, std::span<const float> sigmas);

}  // namespace qem::scaling

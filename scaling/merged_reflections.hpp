// The merged-reflection scratch file: one line per unique reflection with the mean scaled
// intensity of its usable observations, written after the scaling for the Wilson statistics.
//
// Layout: formatted text, one line (3I6,3E15.7) per unique reflection in table order: h, k, l
// of the unique reflection, the mean of I*g, sqrt(sum (sigma*g)^2)/n and 1/d^2 (1/A^2). No
// header, no end marker; an empty file is valid.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "scaling/observation_lists.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::scaling {

// Every output group whose file name is not blank.
inline constexpr std::int32_t all_output_groups = -1;

// The data sets, ascending, whose output group (set_group, 0-based into output_names) has a
// non-blank file name and is `group`, or is any such group for all_output_groups.
std::vector<std::int32_t> sets_of_group(std::span<const std::string> output_names,
                                        std::span<const std::int32_t> set_group, std::int32_t group);

// Calls f(p) for each observation position p of unique reflection u in the data sets `sets`
// (in their order, each run in position order) whose sigma and g are both positive: the
// observations that enter a merged intensity.
template <typename F>
void for_each_usable_observation(const observation_tables& tables, std::span<const std::int32_t> sets, std::size_t u,
                                 std::span<const float> sigmas, std::span<const float> g, F&& f)
{
    const std::size_t lists = static_cast<std::size_t>(tables.lists);
    for (const std::int32_t k : sets) {
        const std::size_t count = static_cast<std::size_t>(tables.runs[2 * lists * u + static_cast<std::size_t>(k)]);
        const std::size_t first = static_cast<std::size_t>(tables.runs[2 * lists * u + lists + static_cast<std::size_t>(k)]);
        for (std::size_t p = first; p < first + count; ++p)
            if (sigmas[p] > 0 && g[p] > 0) f(p);
    }
}

struct merged_file_summary {
    std::int32_t lines = 0;
    // 1/d^2 range of the written lines; untouched (+max, -max) when none was written.
    float ss_min = std::numeric_limits<float>::max();
    float ss_max = -std::numeric_limits<float>::max();
};

// Writes the merged-reflection file `path` (replacing what stands there) from the data sets of
// sets_of_group(output_names, set_group, selected_group). An observation counts when sigma > 0
// and g > 0; absent reflections (type -1) and reflections without a usable
// observation get no line. Data sets and observations are visited in ascending order, so the
// single-precision sums do not depend on anything else. A file that cannot be written ends the
// step with an empty line and " !!! ERROR !!! CANNOT WRITE FILE " + path (exit status 1).
merged_file_summary write_merged_reflections(toolkit::report_sink& report, const std::string& path,
                                             std::span<const std::string> output_names,
                                             std::span<const std::int32_t> set_group, std::int32_t selected_group,
                                             const observation_tables& tables, std::span<const float> intensities,
                                             std::span<const float> sigmas, std::span<const float> g);

}  // namespace qem::scaling

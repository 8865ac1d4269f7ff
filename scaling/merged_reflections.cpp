// The merged-reflection scratch file written from the scaled observations.
#include "scaling/merged_reflections.hpp"

#include <cmath>
#include <cstdio>

#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"

namespace qem::scaling {

// Averages the scaled intensities of each unique reflection over the chosen data sets and writes
// one formatted text line for each mean. The sets are chosen first: an index kept by sets_of_group
// serves directly as the list index into tables.runs, so set_group must follow the order of the
// lists. All lines are collected in one string, and the file is opened only after the last
// reflection. The same pass gathers the line count and the 1/d^2 range that are returned.
std::vector<std::int32_t> sets_of_group(std::span<const std::string> output_names,
                                        std::span<const std::int32_t> set_group, std::int32_t group)
{
    std::vector<std::int32_t> sets;
    for (std::size_t k = 0; k < set_group.size(); ++k) {
        const std::int32_t own = set_group[k];
        // This range test must come before the name lookup, because a negative or too large group
        // number would index outside output_names.
        if (own < 0 || static_cast<std::size_t>(own) >= output_names.size()) continue;
        if (qem::is_blank(output_names[static_cast<std::size_t>(own)])) continue;
        if (group == all_output_groups || own == group) sets.push_back(static_cast<std::int32_t>(k));
    }
    return sets;
}

merged_file_summary write_merged_reflections(toolkit::report_sink& report, const std::string& path,
                                             std::span<const std::string> output_names,
                                             std::span<const std::int32_t> set_group, std::int32_t selected_group,
                                             const observation_tables& tables, std::span<const float> intensities,
                                             std::span<const float> sigmas, std::span<const float> g)
{
    static const toolkit::fortran_format line_format("(3I6,3E15.7)");
    merged_file_summary summary;

    const std::vector<std::int32_t> sets = sets_of_group(output_names, set_group, selected_group);

    std::string text;
    for (std::size_t u = 0; u < tables.unique.size(); ++u) {
        const toolkit::hkl_record& key = tables.unique[u];
        if (key[3] == -1) continue;
        std::int32_t n = 0;
        float s1 = 0, s2 = 0;
        for_each_usable_observation(tables, sets, u, sigmas, g, [&](std::size_t p) {
            ++n;
            // The mean is unweighted: scaled intensities 100 and 110 with scaled sigmas 3 and 4
            // give 210 / 2 = 105 and sqrt(9 + 16) / 2 = 2.5.
            s1 += intensities[p] * g[p];
            const float sg = sigmas[p] * g[p];
            s2 += sg * sg;
        });
        if (n == 0) continue;
        const float ss = tables.ss[u];
        line_format.append(text, key[0], key[1], key[2], s1 / static_cast<float>(n),
                           std::sqrt(s2) / static_cast<float>(n), ss);
        text += '\n';
        ++summary.lines;
        if (ss < summary.ss_min) summary.ss_min = ss;
        if (ss > summary.ss_max) summary.ss_max = ss;
    }

    std::FILE* f = toolkit::open_fresh(path, "w");
    bool ok = f != nullptr;
    if (ok) {
        ok = text.empty() || std::fwrite(text.data(), 1, text.size(), f) == text.size();
        // fclose stands first in the expression so that the file is closed even after a short
        // write; buffered data may fail only at this point, so its result counts too.
        ok = (std::fclose(f) == 0) && ok;
    }
    if (!ok) {
        report.both("");
        report.fatal("CANNOT WRITE FILE " + std::string(qem::rtrim(path)));
    }
    return summary;
}

}  // namespace qem::scaling

// What every stage of the zero-dose extrapolation reads: the run's tables as the driver hands
// them, the dose of an observation, the log intensities of the usable observations of one unique
// reflection and its resolution shell.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blend/blend_tables.hpp"
#include "blend/decay_fit.hpp"
#include "blend/reading_stage.hpp"
#include "scaling/observation_lists.hpp"
#include "scaling/scaling_problem.hpp"

namespace qem::blend {

// (STARTING_DOSE, DOSE_RATE) of one input data set.
using dose_pair = std::array<float, 2>;

// The tables the zero-dose stages read. Sets, outputs and crystals are counted from 0 in the
// arrays; crystal numbers are those of the input file (1..ncrystal, 0 for no crystal).
struct zero_dose_inputs {
    const blend_setup& run;  // inputs, outputs, ncrystal, nshell, shells, wfac1, zero_dose_level
    std::span<const scaling::data_set_ranges> ranges;  // per input set: lower[2] its first image,
                                                       // ss_min, ss_max its 1/d^2 range
    const scaling::observation_tables& tables;         // unique, runs, ss; one list per input set
    std::int32_t maxobs = 0;                           // observations of one unique reflection, at most

    std::int32_t sets() const { return static_cast<std::int32_t>(run.inputs.size()); }
    std::int32_t uniques() const { return static_cast<std::int32_t>(tables.unique.size()); }
    std::int32_t count(std::int32_t u, std::int32_t set) const
    {
        return tables.runs[static_cast<std::size_t>(2 * tables.lists * u + set)];
    }
    std::int32_t first(std::int32_t u, std::int32_t set) const
    {
        return tables.runs[static_cast<std::size_t>(2 * tables.lists * u + tables.lists + set)];
    }
    bool absent(std::int32_t u) const { return tables.unique[static_cast<std::size_t>(u)][3] < 0; }
    float first_image(std::int32_t set) const { return ranges[static_cast<std::size_t>(set)].lower[2]; }
    std::int32_t crystal(std::int32_t set) const { return run.inputs[static_cast<std::size_t>(set)].crystal; }
    // Friedel mates kept apart in the output of the set.
    bool split_friedel(std::int32_t set) const;
    // The name of crystal c as the reports print it: that of its last data set.
    std::string crystal_name(std::int32_t c) const;
    // Shell of unique reflection u (the first limit not larger than its d), -1 beyond the last.
    std::int32_t shell(std::int32_t u) const;
};

// A text of the reports held in a field of `width` characters: cut there or filled with blanks
// on the right.
std::string text_field(std::string_view text, std::size_t width);

// A usable observation of one unique reflection: its record, its set, ln I with its standard
// deviation, its dose coordinate and the scaled intensity and sigma.
struct kept_observation {
    std::int32_t pos = 0;
    std::int32_t set = 0;
    float y = 0.0f, sigma_y = 0.0f, x = 0.0f;
    float intensity = 0.0f, sigma = 0.0f;
};

// The observations of unique reflection u in the sets with take[set] != 0 whose scaled intensity
// gives a log estimate, set after set; x = offset[set] + rate[set] (ZD - first image of set).
void gather_kept(const zero_dose_inputs& in, const blend_observations& data, std::int32_t u,
                 std::span<const std::uint8_t> take, std::span<const float> offset, std::span<const float> rate,
                 std::vector<kept_observation>& out);

// The two passes of slope tests over the unique reflections: `body(u, kept)` for every unique
// reflection u that is not absent and keeps more than two observations (gathered as by
// gather_kept), once while `levels` notes the probabilities and once more after it settles.
template <typename Body>
void for_each_kept_in_two_passes(const zero_dose_inputs& in, const blend_observations& data, family_levels& levels,
                                 std::span<const std::uint8_t> take, std::span<const float> offset,
                                 std::span<const float> rate, Body&& body)
{
    std::vector<kept_observation> kept;
    kept.reserve(static_cast<std::size_t>(in.maxobs));
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) levels.settle();
        for (std::int32_t u = 0; u < in.uniques(); ++u) {
            if (in.absent(u)) continue;
            gather_kept(in, data, u, take, offset, rate, kept);
            if (kept.size() <= 2) continue;
            body(u, std::span<const kept_observation>(kept));
        }
    }
}

// Points of a group fit: weights 1/sigma_y^2, x, y, and the scaled intensities and sigmas, group
// after group.
struct group_points {
    std::vector<std::int32_t> counts;
    std::vector<float> w, x, y, intensity, sigma;
    void clear();
    void add(const kept_observation& o);
    std::int32_t total() const { return static_cast<std::int32_t>(w.size()); }
};

// The observations of one set in `kept` (set after set) from `lo` on; lo moves past them.
std::span<const kept_observation> next_set(std::span<const kept_observation> kept, std::size_t& lo);

// The common-slope fit of the groups and, when it has a degree of freedom, the test of its slope
// at level alpha (flag rejected otherwise). a, sigma_a and f are sized here: the intercepts and
// their deviations per group, the correction factor per point.
struct group_fit {
    line_fit fit;
    decay_test test;
};
group_fit fit_groups(const group_points& g, float alpha, std::vector<float>& a, std::vector<float>& sigma_a,
                     std::vector<float>& f);

// At least two points spanning more than three images' worth of dose.
bool spans_three_images(std::span<const kept_observation> points, float rate);
bool spans_three_images(std::span<const float> x, float rate);

}  // namespace qem::blend

// Loading, keying and sorting the observations of the correction step.
#include "correction/observation_loading.hpp"

#include <algorithm>
#include <cmath>

#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/sorting.hpp"

namespace qem::correction {

namespace {

// Turns the reader's records into the parallel arrays of the scaling engine in one pass, which
// also picks the spots for the geometry refinement and measures how well they were predicted. A
// second step replaces the indices by unique reflection keys, sorts each data set and merges the
// second. That step takes the starts and counts laid down by the loading, so the loading has to
// come first. End records travel through both steps as ordinary entries, and each step ends with a
// test that the last entry is one.
constexpr std::string_view cannot_read = "CANNOT READ REFLECTION DATA BASE";

// The cast checks no range. For reindexed indices load_observations does so before they get here.
std::int16_t narrow(std::int32_t v) { return static_cast<std::int16_t>(v); }

// A refinement spot's squared distance from its predicted position, on its image.
struct image_residual {
    std::int32_t image;
    double squared;
};

// Sorts the caller's vector by image so that each image forms one run, takes the root mean square
// of each run and then the median of these. An image thus weighs the same whether it has two spots
// or two hundred. Squares of 1 and 9 on one image give sqrt(10 / 2) = 2.24 pixels.
float median_image_error(std::vector<image_residual>& residuals)
{
    if (residuals.empty()) return -1;
    std::sort(residuals.begin(), residuals.end(),
              [](const image_residual& a, const image_residual& b) { return a.image < b.image; });
    std::vector<double> per_image;
    for (std::size_t i = 0; i < residuals.size();) {
        std::size_t j = i;
        double sum = 0;
        for (; j < residuals.size() && residuals[j].image == residuals[i].image; ++j) sum += residuals[j].squared;
        per_image.push_back(std::sqrt(sum / static_cast<double>(j - i)));
        i = j;
    }
    return static_cast<float>(toolkit::quantile(per_image, 0.5, toolkit::quantile_rank::interpolated));
}

}  // namespace

// With divisor 2, a diagonal of 2 and zeros elsewhere count as no change; a nonzero offset alone
// counts as one.
bool reindexing::changes_indices() const
{
    const std::array<std::int32_t, 12> identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (std::size_t i = 0; i < 12; ++i)
        if (matrix[i] != divisor * identity[i]) return true;
    return false;
}

std::array<std::int32_t, 3> reindexing::apply(std::int32_t h, std::int32_t k, std::int32_t l) const
{
    std::array<std::int32_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::int32_t* r = &matrix[4 * i];
        // The offset is added after the truncation. With the row 1 1 0, offset 1 and divisor 2,
        // the indices -2 -1 0 give -3 / 2 = -1, then 0.
        out[i] = (r[0] * h + r[1] * k + r[2] * l) / divisor + r[3];  // C++ division truncates toward zero
    }
    return out;
}

loaded_observations load_observations(toolkit::report_sink& report, std::span<const correct_observation_record> records,
                                      std::int32_t usable, const reindexing& reindex, const removal_test& removed,
                                      const loading_limits& limits)
{
    loaded_observations data;
    scaling::observation_arrays& obs = data.obs;
    obs.companion_words = companion::words;
    const std::size_t capacity = records.size();
    obs.keys.reserve(capacity);
    obs.intensities.reserve(capacity);
    obs.sigmas.reserve(capacity);
    obs.companions.reserve(capacity * companion::words);
    // The maximum keeps a negative count from becoming a huge unsigned size. The result is also
    // the limit at which the selection below stops adding entries.
    const std::size_t refinement_capacity = static_cast<std::size_t>(std::max(usable, 0)) + 1;
    data.refinement.reserve(refinement_capacity);
    data.refinement_as_integrated.reserve(refinement_capacity);

    const bool reindexed = reindex.changes_indices();
    // The spindle angle at frame coordinate 0. Starting at 10 degrees with frame 5 and 0.5 degrees
    // per frame gives 8, so that coordinate 4, where frame 5 begins, comes back to 10.
    const float phi0 = limits.starting_angle - static_cast<float>(limits.starting_frame - 1) * limits.oscillation_range;
    std::vector<std::int32_t> ends;
    std::vector<image_residual> residuals;
    for (const correct_observation_record& r : records) {
        // Taken before an end record is noted, so it is still true for the record that closes data
        // set 1; the selection for the refinement must therefore exclude end records itself.
        const bool first_set = ends.empty();
        std::int32_t h = r.h, k = r.k, l = r.l;
        if (r.is_end()) {
            if (ends.size() == 2) break;
            // The position counts only the entries kept so far, so removed reflections leave no
            // gap in the starts and counts derived from it.
            ends.push_back(static_cast<std::int32_t>(obs.keys.size()));
        } else if (first_set) {
            if (reindexed) {
                const std::array<std::int32_t, 3> t = reindex.apply(h, k, l);
                h = t[0], k = t[1], l = t[2];
                // An index that no longer fits its 16 bits could even turn into the end mark.
                for (std::int32_t v : t)
                    if (v < -32768 || v > 32766) report.fatal("REINDEXED INDICES OUT OF RANGE");
            }
            // The test sees the indices after reindexing. A reflection left out here reaches
            // neither the scaling arrays nor the refinement lists.
            if (removed && removed(h, k, l)) continue;
        }
        obs.keys.push_back({narrow(h), narrow(k), narrow(l), 0});
        obs.intensities.push_back(r.iobs);
        obs.sigmas.push_back(r.sigma);
        // The values are stored by position alone: their order and number have to agree with the
        // companion indices and companion::words, by which recompute_psi finds zcal and psi.
        for (float v : {r.xcal, r.ycal, r.zcal, r.rlp, r.peak, r.corr, r.psi}) obs.companions.push_back(v);
        if (first_set && !r.is_end() && data.refinement.size() < refinement_capacity &&
            r.iobs >= limits.minimum_i_over_sigma * r.sigma &&
            std::fabs(r.xcal - r.xobs) < limits.maximum_error_of_spot_position &&
            std::fabs(r.ycal - r.yobs) < limits.maximum_error_of_spot_position &&
            std::fabs(r.zcal - r.zobs) < limits.maximum_error_of_spindle_position) {
            const float phi = phi0 + r.zobs * limits.oscillation_range;
            data.refinement.push_back({narrow(h), narrow(k), narrow(l), r.segment, r.xobs, r.yobs, phi});
            // Both lists grow together, so entry n is the same spot in each and only its indices
            // can differ.
            data.refinement_as_integrated.push_back({r.h, r.k, r.l, r.segment, r.xobs, r.yobs, phi});
            const double dx = r.xobs - r.xcal, dy = r.yobs - r.ycal;
            residuals.push_back({static_cast<std::int32_t>(std::floor(r.zobs)), dx * dx + dy * dy});
        }
    }
    data.integration_spot_error = median_image_error(residuals);
    data.entries = static_cast<std::int32_t>(obs.keys.size());
    // The test for no end record comes first, since only an entry already stored makes back()
    // valid.
    if (ends.empty() || obs.keys.back()[0] != scaling::end_record_h) report.fatal(std::string(cannot_read));
    data.starts.push_back(0);
    data.counts.push_back(ends[0]);
    // A reference data set from which nothing was accepted keeps its end record but is no
    // data set.
    if (ends.size() == 2 && ends[1] > ends[0] + 1) {
        // End records at positions 100 and 141 give the second data set the start 101 and the
        // count 40.
        data.starts.push_back(ends[0] + 1);
        data.counts.push_back(ends[1] - ends[0] - 1);
    }
    return data;
}

void sort_observations(toolkit::report_sink& report, loaded_observations& data,
                       std::span<const toolkit::symmetry_operator_record> operators)
{
    scaling::observation_arrays& obs = data.obs;
    for (scaling::hkl_record& key : obs.keys) {
        // End records keep their mark, by which the final test recognises them.
        if (key[0] == scaling::end_record_h) continue;
        const toolkit::unique_reflection_key u = toolkit::unique_reflection_of({key[0], key[1], key[2]}, operators);
        key = {narrow(u.h), narrow(u.k), narrow(u.l), narrow(u.s)};
    }
    for (std::size_t set = 0; set < data.starts.size(); ++set)
        scaling::sort_observation_range(obs, data.starts[set], data.counts[set]);
    if (data.starts.size() == 2) {
        // Merging needs the sorted order, which brings equal keys together. If the second set
        // starts at 101 and 131 comes back, it has 30 reflections left, and 132 entries remain
        // with the end record.
        const std::int32_t end = scaling::merge_observation_runs(obs, data.starts[1], data.starts[1] + data.counts[1]);
        data.counts[1] = end - data.starts[1];
        data.entries = end + 1;
        obs.keys.resize(static_cast<std::size_t>(data.entries));
        obs.intensities.resize(obs.keys.size());
        obs.sigmas.resize(obs.keys.size());
        obs.companions.resize(obs.keys.size() * companion::words);
    }
    if (data.entries < 1 || obs.keys[static_cast<std::size_t>(data.entries - 1)][0] != scaling::end_record_h)
        report.fatal(std::string(cannot_read));
}

}  // namespace qem::correction

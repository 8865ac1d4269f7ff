// Sorting and merging of observation lists, and the walk over all lists that counts the unique
// reflections and builds the unique reflection table, the observation run table and 1/d^2.
#include "scaling/observation_lists.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "toolkit/error.hpp"
#include "toolkit/partition_sort.hpp"

namespace qem::scaling {

namespace {

bool same_hkl(const hkl_record& a, const hkl_record& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

// True when positions first .. first + n - 1 exist in every array.
bool covers(const observation_arrays& obs, std::int64_t first, std::int64_t n)
{
    const std::int64_t end = first + n;
    const std::int64_t m = std::max<std::int64_t>(obs.companion_words, 0);
    return first >= 0 && n >= 0 && end <= static_cast<std::int64_t>(obs.keys.size()) &&
           end <= static_cast<std::int64_t>(obs.intensities.size()) &&
           end <= static_cast<std::int64_t>(obs.sigmas.size()) &&
           end * m <= static_cast<std::int64_t>(obs.companions.size());
}

// Walks all lists in step. visit(hkl, total, counts, firsts) is called once per step: the
// current h, k, l, the number of its observations over all lists, and per list their count and
// first position. The first step, at (-32767, -32767, -32767), normally counts nothing; the walk
// ends when every list stands at its end record.
template <class Visit>
void walk_lists(std::span<const hkl_record> keys, std::span<const std::int32_t> starts, Visit visit)
{
    const std::size_t n = starts.size();
    std::vector<std::int32_t> positions(starts.begin(), starts.end()), counts(n), firsts(n);
    toolkit::miller_index current = {-32767, -32767, -32767};
    for (;;) {
        const toolkit::miller_index next = toolkit::merge_sorted_lists_step(keys, current, counts, firsts, positions);
        std::int64_t total = 0;
        for (std::int32_t c : counts) total += c;
        visit(current, total, std::span<const std::int32_t>(counts), std::span<const std::int32_t>(firsts));
        if (next[0] == end_record_h) return;
        current = next;
    }
}

}  // namespace

void sort_observation_range(observation_arrays& obs, std::int32_t first, std::int32_t n)
{
    if (n < 2 || n > toolkit::max_sort_count) return;
    QEM_CHECK(covers(obs, first, n), "ASSERTION #1 IN QSORTA");
    hkl_record* keys = obs.keys.data() + first;
    float* intensities = obs.intensities.data() + first;
    float* sigmas = obs.sigmas.data() + first;
    const std::int64_t m = obs.companion_words;
    float* companions = m > 0 ? obs.companions.data() + first * m : nullptr;
    // The partition works on positions relative to `first`; its middle element is the same
    // record as in absolute positions, so the arrangement of equal keys does not depend on
    // where the list lies.
    toolkit::partition_sort(
        n, [&](std::int64_t i) { return keys[i]; }, [](const hkl_record& a, const hkl_record& b) { return a < b; },
        [&](std::int64_t i, std::int64_t j) {
            std::swap(keys[i], keys[j]);
            std::swap(intensities[i], intensities[j]);
            std::swap(sigmas[i], sigmas[j]);
            if (m > 0) std::swap_ranges(companions + i * m, companions + (i + 1) * m, companions + j * m);
        });
}

std::int32_t merge_observation_runs(observation_arrays& obs, std::int32_t first, std::int32_t last)
{
    QEM_CHECK(first <= last && covers(obs, first, std::int64_t(last) - first + 1), "ASSERTION #1 IN COLLAPS");
    const std::int64_t m = std::max<std::int32_t>(obs.companion_words, 0);
    auto clear_companion = [&](std::int64_t p) {
        std::fill_n(obs.companions.begin() + p * m, m, 0.0f);
    };
    const hkl_record end_key = obs.keys[last];
    // Every write goes to p, which never passes the start u of the run being read.
    std::int32_t p = first, u = first;
    for (std::int32_t r = first; r <= last; ++r) {
        if (same_hkl(obs.keys[r], obs.keys[u])) continue;
        // A record without a positive sigma has no weight (a zero would make the mean infinite,
        // a negative one marks a rejected reflection); a run with none such is dropped.
        float w = 0.0f, s = 0.0f;
        for (std::int32_t q = u; q < r; ++q) {
            if (!(obs.sigmas[q] > 0.0f)) continue;
            const float wq = 1.0f / (obs.sigmas[q] * obs.sigmas[q]);
            w += wq;
            s += wq * obs.intensities[q];
        }
        if (!(w > 0.0f)) {
            u = r;
            continue;
        }
        obs.keys[p] = obs.keys[u];
        obs.intensities[p] = s / w;
        obs.sigmas[p] = 1.0f / std::sqrt(w);
        clear_companion(p);
        ++p;
        u = r;
    }
    obs.keys[p] = end_key;
    obs.intensities[p] = 0.0f;
    obs.sigmas[p] = -1.0f;
    clear_companion(p);
    return p;
}

list_census census_of_lists(std::span<const hkl_record> keys, std::span<const std::int32_t> starts)
{
    list_census census;
    walk_lists(keys, starts,
               [&](const toolkit::miller_index&, std::int64_t total, std::span<const std::int32_t>,
                   std::span<const std::int32_t>) {
                   if (total > 0) ++census.unique_reflections;
                   census.max_observations = std::max(census.max_observations, static_cast<std::int32_t>(total));
               });
    return census;
}

observation_tables build_observation_tables(std::span<const toolkit::symmetry_operator_record> operators,
                                            const toolkit::cell_basis& reciprocal_basis,
                                            std::span<const hkl_record> keys, std::span<const std::int32_t> starts,
                                            std::int32_t unique_count)
{
    const char* message = "ASSERT VIOLATION IN \"SETCTRL\"";
    observation_tables t;
    t.lists = static_cast<std::int32_t>(starts.size());
    if (unique_count > 0) {
        const std::size_t rows = static_cast<std::size_t>(unique_count);
        t.unique.reserve(rows);
        t.runs.reserve(rows * 2 * starts.size());
        t.ss.reserve(rows);
    }
    const toolkit::cell_basis& b = reciprocal_basis;
    walk_lists(keys, starts,
               [&](const toolkit::miller_index& hkl, std::int64_t total, std::span<const std::int32_t> counts,
                   std::span<const std::int32_t> firsts) {
                   if (total <= 0) return;
                   if (static_cast<std::int64_t>(t.unique.size()) >= unique_count) fail(message);
                   t.runs.insert(t.runs.end(), counts.begin(), counts.end());
                   t.runs.insert(t.runs.end(), firsts.begin(), firsts.end());
                   const std::int32_t type = toolkit::reflection_phase_type(operators, hkl);
                   t.unique.push_back({static_cast<std::int16_t>(hkl[0]), static_cast<std::int16_t>(hkl[1]),
                                       static_cast<std::int16_t>(hkl[2]), static_cast<std::int16_t>(type)});
                   const float h = static_cast<float>(hkl[0]), k = static_cast<float>(hkl[1]),
                               l = static_cast<float>(hkl[2]);
                   const float x = h * b[0] + k * b[3] + l * b[6];
                   const float y = h * b[1] + k * b[4] + l * b[7];
                   const float z = h * b[2] + k * b[5] + l * b[8];
                   t.ss.push_back(x * x + y * y + z * z);
               });
    if (static_cast<std::int64_t>(t.unique.size()) != unique_count) fail(message);
    return t;
}

}  // namespace qem::scaling

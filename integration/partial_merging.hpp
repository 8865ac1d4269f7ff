// The merging of the reflection parts of all batches into one observation per reflection and
// spindle passage, and VIVOVADOD.HKL, the file of these observations that the correction step
// reads: its header, one line of 21 items per observation, and the I/Sigma correlation table.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "formats/vivovadod_hkl.hpp"
#include "integration/task_files.hpp"

namespace qem::integration {

// SIGMA^2 = a * (variance from counting statistics + b * I^2).
struct variance_model {
    double a = 4.0, b = 0.0001;
};
inline constexpr variance_model hkl_variance_model{};

// The reflection parts of all batches, batch 1 first, as the join reads them.
struct partial_merge_input {
    std::span<const batch_geometry_record> geometry;     // per batch
    std::span<const std::int32_t> part_counts;           // M per batch; M <= 0 holds no part
    std::span<const integrate_reflection_record> parts;  // sum of max(M, 0) parts, batch by batch
};

// One data line of VIVOVADOD.HKL: the sums over the accepted parts of one group, with the
// correlation before scaling and clamping, which the correlation table takes.
struct merged_observation : formats::vivovadod_hkl_observation {
    double correlation = 0;
};

// Sorts the parts by (h, k, l, segment, frame key nint(10 z)) and groups them: a part joins the
// group of the part that opened it while it has the same indices and segment and lies within
// `maxgap` images of it, the distance 0.1 * |key difference| scaled by the opening part's
// inverse Lorentz-polarization factor. Parts with a recorded fraction (R14) of at most 2^-23
// take no part in the sums. Every accepted group (recorded fraction at least minpk/100, peak
// value at most 2e9, positive variance and residual sums) is handed to `accept`, in sorted
// order. Parts that do not match the part counts, and a mean beam or diffracted beam of no
// length, throw fatal_error " !!! ERROR !!! "MERGHKL": ASSERT VIOLATION".
void merge_partials(const partial_merge_input& input, float minpk, float maxgap,
                    const std::function<void(const merged_observation&)>& accept);

// The I/Sigma bins of the correlation table: 0 for I/Sigma below -2, 1 ... 5 for the unit
// steps from -2 to 3, 6 ... 24 for the steps of 3 from 3 to 60, and 25 from 60 up.
inline constexpr std::size_t correlation_bin_count = 26;
struct correlation_bins {
    std::array<std::int32_t, correlation_bin_count> count{};
    std::array<double, correlation_bin_count> sum_iobs{}, sum_corr{}, sum_corr2{};
};
std::size_t correlation_bin(double i_over_sigma);
void add_observation(correlation_bins& bins, const merged_observation& o);

// The table of VIVOVADOD.LP, one row for every bin that holds an observation; the E.S.D. of
// CORR is the square root of its variance, taken as 0 when rounding leaves it below zero.
std::vector<std::string> correlation_table(const correlation_bins& bins);

struct merge_report {
    std::int32_t lines = 0;               // data lines written
    std::vector<std::string> table;       // the correlation table, for VIVOVADOD.LP
    std::vector<std::string> saved;       // the count of lines, for VIVOVADOD.LP and standard output
};

// Writes VIVOVADOD.HKL at `path` (header, data lines, "!END_OF_DATA") under a temporary name
// and renames it when complete. Fatal errors (fatal_error, exit status 1), after which neither
// the file nor its temporary exists (an older file of that name is removed, since it belongs to
// an earlier run): a file that cannot be written (" !!! ERROR !!! CANNOT
// WRITE "VIVOVADOD.HKL""), no accepted observation (" !!! ERROR !!! USELESS DATA SET"), and
// those of merge_partials and of the header's formatting. The header states the variance
// model `hkl_variance_model` that the sigmas were made with; minpk and maxgap of the header
// govern the merging.
merge_report write_integrated_reflections(const std::string& path, const formats::vivovadod_hkl_header& header,
                                          const partial_merge_input& input);

}  // namespace qem::integration

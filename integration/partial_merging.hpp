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

#include "integration/task_files.hpp"
#include "toolkit/diffraction_parameters.hpp"

namespace qem::integration {

// SIGMA^2 = a * (variance from counting statistics + b * I^2).
struct variance_model {
    double a = 4.0, b = 0.0001;
};
inline constexpr variance_model hkl_variance_model{};

// Everything the VIVOVADOD.HKL header states. The join fills it from XPARM.QEM, the batches
// and the run's parameters; minpk and maxgap also govern the merging, so that the header
// always states the values the data lines were made with.
struct integrate_hkl_header {
    std::string date;           // day of the run, DD-Mon-YYYY (11 characters)
    std::string version;        // version text; trailing blanks are dropped
    std::string name_template;  // NAME_TEMPLATE_OF_DATA_FRAMES=; trailing blanks are dropped
    // XPARM.QEM as read: starting frame and angle, oscillation range, rotation axis,
    // wavelength, incident beam (S0 of any positive length; written as a unit vector), space
    // group (0 written as 1), cell constants and axes, detector size, pixel size, origin,
    // distance and axes, and the segments (their lines are written only when there are
    // several; a segment's axes are columns 0 and 1 of its `axes`).
    toolkit::diffraction_parameters geometry;
    float beam_divergence_esd = 0;   // degrees: the run's mean SIGMAB after the profile report
    float reflecting_range_esd = 0;  // degrees: the run's mean SIGMAR after the profile report
    bool profile_fitting = true;     // PROFILE_FITTING=
    float minpk = 0;                 // MINPK= (percent): the smallest recorded fraction accepted
    float cut = 0;                   // CUT=
    float maxgap = 0;                // MAXIMUM_IMAGE_GAP_FOR_ADDING_PARTIALS= (images)
    std::string detector;            // DETECTOR=; its first 50 characters are written
};

// The reflection parts of all batches, batch 1 first, as the join reads them.
struct partial_merge_input {
    std::span<const batch_geometry_record> geometry;     // per batch
    std::span<const std::int32_t> part_counts;           // M per batch; M <= 0 holds no part
    std::span<const integrate_reflection_record> parts;  // sum of max(M, 0) parts, batch by batch
};

// One data line of VIVOVADOD.HKL: the sums over the accepted parts of one group.
struct merged_observation {
    std::int32_t h = 0, k = 0, l = 0;
    double iobs = 0, sigma = 0;
    double xcal = 0, ycal = 0, zcal = 0;  // profile-weighted mean predicted position
    double rlp = 0;                       // weighted mean inverse Lorentz-polarization factor
    double peak = 0;                      // percent of the reflection recorded, at most 100
    std::int32_t corr = 0;                // 100 * correlation, at least -99
    std::int64_t maxc = 0;                // largest peak value of the parts
    double xobs = 0, yobs = 0, zobs = 0;  // observed centroid; all 0 when it is not defined
    double alf0 = 0, bet0 = 0;            // azimuth and polar angle of the mean beam (degrees)
    double alf1 = 0, bet1 = 0;            // the same of the mean diffracted beam
    double psi = 0;                       // degrees
    std::int32_t segment = 0;
    double correlation = 0;               // the correlation before scaling and clamping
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

// The 21 items separated by single blanks, with one blank before the first and after the last.
// Every item is formatted by its descriptor of (3I7,2ES11.3,3F10.1,2F10.5,I5,I11,3F10.1,
// 5F8.2,I5); an item that does not fit is written in as many columns as it needs, and one that
// fills its columns still has its blank before it.
std::string hkl_data_line(const merged_observation& o);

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

// The header lines of VIVOVADOD.HKL, each ending in a newline. A beam vector of no positive
// length throws fatal_error " !!! ERROR !!! CANNOT READ XPARM.QEM".
std::string hkl_header_text(const integrate_hkl_header& header);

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
// those of merge_partials and hkl_header_text.
merge_report merghkl(const std::string& path, const integrate_hkl_header& header, const partial_merge_input& input);

}  // namespace qem::integration

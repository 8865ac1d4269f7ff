// Wilson statistics of merged intensities: the Wilson plot with its straight line, the higher
// moments and the cumulative distributions N(Z) of centric and acentric reflections in 19
// resolution shells, and the list of reflections too strong for their shell (aliens).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/space_group_table.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::scaling {

inline constexpr int wilson_shells = 19;
inline constexpr std::size_t alien_list_limit = 500;
inline constexpr float alien_score_limit = 10.0f;  // a score at or above it makes an alien

// Status of the statistics: 0 success; the failures each come with their error line.
namespace wilson_status {
inline constexpr std::int32_t ok = 0;
inline constexpr std::int32_t unreadable = -1;     // " !!! ERROR !!! CANNOT READ SCRATCH FILE"
inline constexpr std::int32_t illegal_cell = -2;   // " !!! ERROR !!! ILLEGAL SPACE GROUP NUMBER OR UNIT CELL"
inline constexpr std::int32_t no_data = -3;        // " !!! ERROR !!! NO DATA FOR WILSON PLOT"
}  // namespace wilson_status

// How a reflection enters the statistics under an operator list (the full list of look_up_space_group,
// centring copies included): absent when some operator leaves h unchanged with a phase shift
// that is not a whole turn; centric when some operator sends h to -h; epsilon the number of
// operators that leave h unchanged (at least 1).
struct reflection_class {
    bool absent = false;
    bool centric = false;
    std::int32_t epsilon = 1;
};
reflection_class classify_reflection(const toolkit::miller_index& hkl,
                                     std::span<const toolkit::symmetry_operator_record> operators);

// -ln of the probability of a normalised intensity Z > 0 or larger: Z for an acentric
// reflection, -ln(1 - erf(sqrt(Z/2))) for a centric one with 1 - erf by the rational
// approximation of erf_difference.
float alien_score(float z, bool centric);

// The reciprocal constants as the statistics use them (single precision, reciprocal angles
// within 0.0009 degree of a whole degree taken as that degree); null for a cell with a length
// <= 0, an angle outside 1..179 degrees or a non-positive metric.
struct reciprocal_metric {
    float a = 0, b = 0, c = 0;                  // a*, b*, c*
    float cos_alpha = 0, cos_beta = 0, cos_gamma = 0;  // of alpha*, beta*, gamma*
    float inverse_d_squared(const toolkit::miller_index& hkl) const;
};
std::optional<reciprocal_metric> wilson_reciprocal_metric(const toolkit::cell_constants& cell);

// One line of the merged-reflection file as the statistics read it.
struct merged_reflection {
    toolkit::miller_index hkl{};
    float intensity = 0;
    float sigma = 0;
};

// The first five free-format values (h, k, l, I, sigma) of the first 80 characters of each
// line; null when the file cannot be opened or a line does not hold five such values.
std::optional<std::vector<merged_reflection>> read_merged_reflections(const std::string& path);

// The straight line log<I> = a - 2 b SS through the shell means; correlation is that of
// log<I> with -SS (as reported). All zero with fewer than three usable shells.
struct wilson_line {
    float a = 0, b = 0, correlation = 0;
};

struct alien_entry {
    float inverse_d_squared = 0;
    float score = 0;
    float intensity = 0;
    float sigma = 0;
    std::array<std::int16_t, 3> hkl{};
};

// Classes: 0 centric, 1 acentric. Shells 0..18.
struct wilson_analysis {
    std::int32_t status = wilson_status::ok;
    std::int32_t used = 0;
    std::array<std::array<float, wilson_shells>, 2> count{};
    std::array<float, wilson_shells> mean_ss{};         // mean 1/d^2 of the shell, 0 when empty
    std::array<float, wilson_shells> mean_intensity{};  // mean I/epsilon over both classes, 0 when empty
    // Per class and shell: [0] the mean I/epsilon of the class, [1..3] <y^k>/<I>^k over the
    // theoretical value (k = 2, 3, 4).
    std::array<std::array<std::array<double, 4>, wilson_shells>, 2> moments{};
    std::array<float, 2> total{};                             // reflections per class
    std::array<std::array<double, 3>, 2> overall_moments{};   // over the theoretical value
    std::array<std::array<std::array<float, 10>, wilson_shells>, 2> nz_observed{};  // Z <= 0.1 j
    std::array<std::array<std::array<float, 10>, wilson_shells>, 2> nz_ratio{};     // observed/expected
    std::array<std::array<float, 10>, 2> nz_overall{};
    wilson_line line;
    std::vector<alien_entry> aliens;  // descending score, at most alien_list_limit
};

// The statistics of the reflections whose recomputed 1/d^2 lies in [ss_lo, ss_hi]. Reflections
// with I <= -3 sigma and absent reflections are left out. Z is formed only in shells whose mean
// intensity is positive; a reflection is scored as an alien only when its intensity is
// positive and its shell holds at least two reflections.
wilson_analysis analyse_wilson(std::span<const merged_reflection> reflections,
                               std::span<const toolkit::symmetry_operator_record> operators,
                               const reciprocal_metric& metric, float ss_lo, float ss_hi);

// The Wilson plot, the moments, the N(Z) tables and, when there are any, the two alien lists.
void write_wilson_report(toolkit::report_sink& report, const wilson_analysis& analysis);

struct wilson_outcome {
    std::int32_t status = wilson_status::ok;
    std::int32_t used = 0;
    wilson_line line;  // meaningful when status is ok
};

// Reads the merged-reflection file `path` and analyses it for space group `sg` and `cell`.
// With a report the tables go to it and an error line to it and to standard output; without
// one (null) only the line comes back and an error line goes to standard error.
wilson_outcome wilson(toolkit::report_sink* report, const std::string& path, std::int32_t sg,
                      const toolkit::cell_constants& cell, float ss_lo, float ss_hi);

}  // namespace qem::scaling

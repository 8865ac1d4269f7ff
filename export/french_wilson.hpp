// Amplitudes from intensities by the French-Wilson Bayesian estimate (Acta Cryst. A34,
// 517-525, 1978): the posterior mean of sqrt(J) for a true intensity J >= 0, with an optional
// Wilson prior from the local mean intensity.
#pragma once

#include <cstdint>

#include "export/export_table.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::exporter {

// Prior types of french_wilson_estimate.
namespace prior {
inline constexpr std::int32_t none = -1;     // J >= 0 only
inline constexpr std::int32_t acentric = 0;  // Wilson, acentric
inline constexpr std::int32_t centric = 1;   // Wilson, centric (any positive value)
}  // namespace prior

// Amplitude, its deviation, posterior intensity and its deviation; deviations of -1 mark a
// record whose posterior cannot be formed (sigma <= 0, a Wilson prior with mean_i <= 0, or an
// observation so negative that every weight underflows).
struct french_wilson_result {
    float f = 0, sigf = -1, i = 0, sigi = -1;
};

// Simpson integration over x = sqrt(J) on 29 points spanning e -/+ 6 sigma.
french_wilson_result french_wilson_estimate(std::int32_t prior_type, float mean_i, float iobs, float sigma);

// F and SIGF of every record, the local mean intensity over the 100 unique reflections
// nearest in resolution, and the list of suspicious records (SIGF = -1, counted in NSUSP).
void french_wilson_amplitudes(toolkit::report_sink& report, const export_symmetry& sym, std::int32_t wilson,
                              export_reflection_table& table);

}  // namespace qem::exporter

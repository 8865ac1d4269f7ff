// Shared pieces of the RIRERA methods: the fatal end of the step, the output of the two
// spatial correction tables, and the rounding of a correction to a stored value.
#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>

#include "detector/correction_grid.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::detector {

inline constexpr std::string_view rirera_report_name = "RIRERA.LP";
inline constexpr std::string_view rirera_scratch_name = "RIRERA.tmp";


// Writes X-CORRECTIONS.cbf and Y-CORRECTIONS.cbf, or ends the step with
// CANNOT WRITE "X-CORRECTIONS.cbf" (or the Y table).
void put_correction_tables(toolkit::report_sink& report, const spatial_correction_tables& tables);

// Nearest integer with halves rounded away from zero; values beyond the 32-bit range are held
// at its limits, so that an absurd geometry cannot make an undefined conversion.
inline std::int32_t nint(float v)
{
    if (v >= 2147483648.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    if (v != v) return 0;
    return static_cast<std::int32_t>(std::lround(v));
}

}  // namespace qem::detector

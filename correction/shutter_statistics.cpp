// correct_shutter: the table of mean intensity against spindle position within an image, and the
// optional patch of the data by it.
#include "correction/shutter_statistics.hpp"

#include <cmath>
#include <string>

#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"

namespace qem::correction {

int shutter_interval(float zcal)
{
    // Rounding centres the intervals on multiples of 0.1. A zcal of 3.97 gives 40 and interval 0,
    // as does 4.03, while 3.32 gives 33 and interval 3.
    const long tenth = std::lround(10.0f * zcal);  // half away from zero
    const long j = tenth % shutter_intervals;
    // The remainder takes the sign of the dividend: -0.3 gives -3, which becomes interval 7.
    return static_cast<int>(j < 0 ? j + shutter_intervals : j);
}

shutter_table correct_shutter(std::string_view patch, toolkit::report_sink& report, std::span<const float> zcal,
                              std::span<float> intensities, std::span<float> sigmas)
{
    QEM_CHECK(zcal.size() == intensities.size() && zcal.size() == sigmas.size(), "ASSERT VIOLATION IN \"SHUTCORR\"");
    shutter_table t;
    t.factor.fill(1.0);
    std::int32_t total = 0;
    double sum = 0;
    for (std::size_t i = 0; i < zcal.size(); ++i) {
        // Written as a negation so that a sigma that is not a number is left out as well.
        if (!(sigmas[i] > 0.0f)) continue;
        const auto j = static_cast<std::size_t>(shutter_interval(zcal[i]));
        ++t.count[j];
        t.sum[j] += intensities[i];
        ++total;
        sum += intensities[i];
    }
    // Without a positive overall mean no factor can be formed. The table goes back with all
    // factors 1 and `printed` false, and the data stay as they are even when the patch was
    // requested.
    if (total <= 1 || !(sum > 0)) {
        report.line("");
        return t;
    }

    static const toolkit::fortran_format row("(2F6.2,I10,F15.3,F12.3)");
    static const toolkit::fortran_format selected("(' ===> Selected : PATCH_SHUTTER_PROBLEM=',A5)");
    const std::string stars = " " + std::string(78, '*');
    for (std::string_view l :
         {std::string_view(""), std::string_view(stars),
          std::string_view("        MEAN INTENSITY AS FUNCTION OF SPINDLE POSITION WITHIN DATA IMAGE"),
          std::string_view(stars), std::string_view(""),
          std::string_view(" This statistics could serve as a diagnostic tool for detecting"),
          std::string_view(" shutter problems (suggested by a crystallographer using the program)."),
          std::string_view(" Data are corrected for this effect if PATCH_SHUTTER_PROBLEM=TRUE in QEM.INP.")})
        report.line(l);
    report.line(selected(std::string(patch)));
    for (std::string_view l : {std::string_view(""),
                               std::string_view(" INTERVAL = Angular interval in units of the oscillation range"),
                               std::string_view("            covered by a data image."),
                               std::string_view(" NUMBER   = Number of reflections in each interval"),
                               std::string_view(" INTENSITY= Mean intensity of the reflections in each interval"),
                               std::string_view(" FACTOR   = Correction factor applied to intensities;"),
                               std::string_view("            INTENSITY(overall)/INTENSITY(interval)"), std::string_view(""),
                               std::string_view("   INTERVAL     NUMBER      INTENSITY      FACTOR")})
        report.line(l);
    const double mean = sum / total;
    for (int j = 0; j < shutter_intervals; ++j) {
        const auto q = static_cast<std::size_t>(j);
        // An empty interval, or one whose sum is not positive, gets no row and keeps factor 1. It
        // does not set `held`, which speaks of listed intervals only.
        if (t.count[q] <= 0 || !(t.sum[q] > 0)) continue;
        const double interval_mean = t.sum[q] / t.count[q];
        // Weak intervals are scaled up: with an overall mean of 100, an interval mean of 80 gives
        // 1.25.
        const double f = mean / interval_mean;
        // A few reflections, or a factor far from 1, would scale an interval by its noise.
        if (t.count[q] >= shutter_min_reflections && f >= shutter_min_factor && f <= shutter_max_factor)
            t.factor[q] = f;
        else
            t.held = true;
        // The bounds are shifted by half an interval to match the rounding in shutter_interval: j
        // = 3 is listed as 0.25 to 0.35.
        report.line(row(0.1 * j - 0.05, 0.1 * (j + 1) - 0.05, t.count[q], interval_mean, t.factor[q]));
    }
    report.line("");
    report.line(row(-0.05, 0.95, total, mean, 1.0));
    report.line("");
    t.printed = true;
    if (t.held) {
        report.warning("INTERVALS WITH FEWER THAN " + std::to_string(shutter_min_reflections) +
                       " REFLECTIONS OR A FACTOR OUTSIDE 0.25 TO 4 KEEP FACTOR 1.000.");
        report.line("");
    }

    // The comparison includes the leading blank, so "TRUE" alone leaves the data unpatched.
    if (patch == " TRUE") {
        // This runs after the report, so the table shows the means before the correction.
        // Observations with sigma of 0 or less, which took no part in the means, are scaled too.
        // Intensity and sigma get the same factor, which keeps their ratio.
        for (std::size_t i = 0; i < zcal.size(); ++i) {
            const double f = t.factor[static_cast<std::size_t>(shutter_interval(zcal[i]))];
            intensities[i] = static_cast<float>(intensities[i] * f);
            sigmas[i] = static_cast<float>(sigmas[i] * f);
        }
    }
    return t;
}

}  // namespace qem::correction

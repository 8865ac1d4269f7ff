// The judgement of the step's own statistics.
#include "correction/signal_judgement.hpp"

#include <algorithm>
#include <cstdlib>

#include "toolkit/fortran_format.hpp"

namespace qem::correction {

namespace {

using toolkit::fortran_format;

// The shells judged, and the reflections each needs for its figures to count.
constexpr std::size_t judged_shells = 3;
constexpr std::int32_t fewest_compared = 20;

// Noise: an error model whose best I/sigma is a few, and low-resolution shells whose strongest
// reflections neither stand out of their errors nor agree between random halves.
constexpr float noise_isa = 4.0f;
constexpr float noise_i_over_sigma = 3.0f;
constexpr double noise_cc_half = 0.5;

// Disagreement: shells whose reflections stand out of their errors (mean I/sigma of at least
// this) and whose random halves correlate at less than half of what those errors allow, or
// low-resolution shells without a positive mean intensity.
constexpr float agreement_i_over_sigma = 1.5f;
constexpr double agreement_share = 0.5;
constexpr std::size_t fewest_agreement_shells = 2;

}  // namespace

double implied_cc_half(float i_over_sigma)
{
    // Intensities of a shell spread about as widely as their mean (acentric Wilson statistics);
    // each half of the observations has twice the variance of the merged value.
    const double x2 = static_cast<double>(i_over_sigma) * i_over_sigma;
    return x2 > 0 ? x2 / (x2 + 2.0) : 0.0;
}

bool without_intensity(const scaling::shell_figures& s) { return s.r_meas < -99.0f; }

std::vector<scaling::shell_figures> disagreeing_shells(const signal_figures& f)
{
    std::vector<scaling::shell_figures> out;
    for (const scaling::shell_figures& s : f.low_resolution) {
        // Low-resolution reflections integrated where no spot is average out below zero.
        if (without_intensity(s)) {
            out.push_back(s);
            continue;
        }
        if (!(s.i_over_sigma >= agreement_i_over_sigma)) continue;
        if (!(s.cc_half < agreement_share * implied_cc_half(s.i_over_sigma))) return {};
        out.push_back(s);
    }
    if (out.size() < fewest_agreement_shells) return {};
    return out;
}

signal_figures signal_figures_of(float isa, const scaling::quality_summary& summary)
{
    signal_figures f;
    f.isa = isa;
    for (const scaling::shell_figures& s : summary.shells) {
        if (f.low_resolution.size() == judged_shells) break;
        if (s.compared >= fewest_compared) f.low_resolution.push_back(s);
    }
    return f;
}

bool looks_like_noise(const signal_figures& f)
{
    if (f.low_resolution.empty() || !(f.isa < noise_isa)) return false;
    return std::all_of(f.low_resolution.begin(), f.low_resolution.end(), [](const scaling::shell_figures& s) {
        return s.i_over_sigma < noise_i_over_sigma && s.cc_half < noise_cc_half;
    });
}

std::optional<indexing_fraction> last_indexing_fraction(std::string_view text)
{
    // "<I10> OUT OF<I10> SPOTS INDEXED."
    constexpr std::string_view out_of = " OUT OF", indexed = " SPOTS INDEXED.";
    std::optional<indexing_fraction> last;
    for (std::size_t at = text.find(indexed); at != std::string_view::npos; at = text.find(indexed, at + 1)) {
        const std::size_t line_start = text.rfind('\n', at);
        const std::size_t begin = line_start == std::string_view::npos ? 0 : line_start + 1;
        const std::string line(text.substr(begin, at - begin));
        const std::size_t split = line.find(out_of);
        if (split == std::string::npos) continue;
        char* end = nullptr;
        const long a = std::strtol(line.c_str(), &end, 10);
        if (end != line.c_str() + split) continue;
        const char* second = line.c_str() + split + out_of.size();
        const long b = std::strtol(second, &end, 10);
        if (end == second || *end != '\0' || a < 0 || b <= 0 || a > b) continue;
        last = indexing_fraction{static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)};
    }
    return last;
}

void warn_of_noise(toolkit::report_sink& report, const signal_figures& figures, const signal_context& context)
{
    if (!looks_like_noise(figures)) return;
    static const fortran_format isa_line("(' ISa=',F6.2,' (DATA THAT HOLD A SIGNAL HAVE 10 AND MORE)')");
    static const fortran_format shell_line(
        "(' RESOLUTION SHELL TO',F7.2,' ANGSTROM:  I/SIGMA=',F7.2,'  R-meas=',F8.1,'%  CC(1/2)=',F7.1,'%')");
    static const fortran_format indexed_line("(' THE LAST VAZADU RUN INDEXED',I8,' OF',I8,' SPOTS (',F5.1,'%)')");
    report.both("");
    report.warning("THE DATA SHOW NO SIGNAL ABOVE NOISE: THEY ARE PROBABLY MISINDEXED OR");
    report.both("                 PROCESSED WITH A WRONG GEOMETRY.");
    report.both(isa_line(figures.isa));
    for (const scaling::shell_figures& s : figures.low_resolution)
        report.both(shell_line(s.limit, s.i_over_sigma, s.r_meas, 100.0 * s.cc_half));
    bool cause = false;
    if (context.indexing) {
        const indexing_fraction& x = *context.indexing;
        const float fraction = static_cast<float>(x.indexed) / static_cast<float>(x.spots);
        report.both(indexed_line(x.indexed, x.spots, 100.0f * fraction));
        if (fraction < context.minimum_indexed_fraction) {
            report.both(" TOO FEW SPOTS FIT THE LATTICE: CHECK ROTATION_AXIS=, THE DETECTOR AXES,");
            report.both(" OSCILLATION_RANGE= AND THE ORIGIN IN QEM.INP AND INDEX AGAIN.");
            cause = true;
        }
    }
    if (!context.geometry_lines.empty()) {
        report.both(" XPARM.QEM DOES NOT DESCRIBE THE EXPERIMENT OF QEM.INP:");
        for (const std::string& l : context.geometry_lines) report.both(l);
        report.both(" IT MAY BELONG TO ANOTHER DATA SET: RUN THE STEPS FROM ZUZOVIR AGAIN.");
        cause = true;
    }
    if (!cause) report.both(" CHECK THE GEOMETRY OF QEM.INP AND THE RESULT OF VAZADU.");
    report.both("");
}

void warn_of_disagreement(toolkit::report_sink& report, const signal_figures& figures)
{
    if (looks_like_noise(figures)) return;
    const std::vector<scaling::shell_figures> shells = disagreeing_shells(figures);
    if (shells.empty()) return;
    static const fortran_format shell_line("(' RESOLUTION SHELL TO',F7.2,' ANGSTROM:  I/SIGMA=',F7.2,'  CC(1/2)=',F7.1,"
                                           "'%  (ITS ERRORS ALLOW',F6.1,'%)')");
    report.both("");
    report.warning("THE SYMMETRY-EQUIVALENT REFLECTIONS AGREE FAR LESS THAN THEIR ERRORS ALLOW:");
    static const fortran_format empty_line("(' RESOLUTION SHELL TO',F7.2,' ANGSTROM:  NO POSITIVE MEAN INTENSITY')");
    for (const scaling::shell_figures& s : shells)
        report.both(without_intensity(s) ? empty_line(s.limit)
                                         : shell_line(s.limit, s.i_over_sigma, 100.0 * s.cc_half,
                                                      100.0 * implied_cc_half(s.i_over_sigma)));
    report.both(" THE SPOTS ARE PROBABLY MISINDEXED: SEE THE WARNINGS OF VAZADU, CHECK INDEX_ORIGIN= AND");
    report.both(" INCIDENT_BEAM_DIRECTION= IN QEM.INP AND INDEX AGAIN. OR THE SPACE GROUP HAS TOO HIGH A");
    report.both(" SYMMETRY: RUN JOB= VODIDAZ WITH SPACE_GROUP_NUMBER= 1 AND COMPARE.");
    report.both("");
}

}  // namespace qem::correction

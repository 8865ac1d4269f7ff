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

}  // namespace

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

}  // namespace qem::correction

// The judgement of the step's own statistics: data in which the symmetry-equivalent
// reflections agree no better than noise were misindexed or integrated with a wrong geometry,
// and the step says so with the figures and the causes it can see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/geometry_contradictions.hpp"
#include "scaling/quality_statistics.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::correction {

// The figures that show whether the data hold a signal.
struct signal_figures {
    float isa = 0;                     // the asymptotic I/sigma of the error model
    std::vector<scaling::shell_figures> low_resolution;  // the lowest-resolution shells judged
};

// The lowest-resolution shells with enough compared reflections to judge.
signal_figures signal_figures_of(float isa, const scaling::quality_summary& summary);

// True when the figures are those of noise.
bool looks_like_noise(const signal_figures& f);

// The half-set correlation that a shell's mean I/sigma allows.
double implied_cc_half(float i_over_sigma);

// The judged shells that show misindexed data: those without a positive mean intensity, and
// those whose reflections stand out of their errors but correlate between random halves at
// less than half of what their I/sigma allows, when no shell that stands out agrees and two at
// least are named; none otherwise.
std::vector<scaling::shell_figures> disagreeing_shells(const signal_figures& f);

// The indexed and selected spots of the last indexing summary in the report text of VAZADU.
struct indexing_fraction {
    std::int32_t indexed = 0, spots = 0;
};
std::optional<indexing_fraction> last_indexing_fraction(std::string_view report_text);

// What the judgement takes from outside the step's data.
struct signal_context {
    std::optional<indexing_fraction> indexing;  // of VAZADU.LP, when it has one
    float minimum_indexed_fraction = 0.5f;      // MINIMUM_FRACTION_OF_INDEXED_SPOTS=
    std::vector<std::string> geometry_lines;    // XPARM.QEM's values that QEM.INP contradicts
    bool geometry_file_read = false;
};

// The warning, when the figures are those of noise; nothing otherwise.
void warn_of_noise(toolkit::report_sink& report, const signal_figures& figures, const signal_context& context);

// The warning, when the data hold a signal whose symmetry mates disagree; nothing otherwise.
void warn_of_disagreement(toolkit::report_sink& report, const signal_figures& figures);

}  // namespace qem::correction

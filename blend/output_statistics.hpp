// The statistics of every output of the multi-data-set scaling program: the file is written,
// then the quality of exactly the data that went into it is reported by resolution shell
// (completeness, R-factors, R-meas, I/sigma, CC(1/2), the anomalous half-set correlation and
// SigAno), and every input set of the output gets its R-factors against the merged values.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "blend/output_files.hpp"
#include "scaling/half_set_statistics.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::blend {

// The accumulators of one output, per shell; the last element is the total.
struct output_shell_sums {
    std::int32_t possible = 0, unique = 0, observed = 0, compared = 0;
    float sa = 0, se = 0, si = 0, sm = 0, ios = 0;
    std::array<double, 6> cc{};   // count, sum x, sum y, sum x^2, sum xy, sum y^2
    std::array<double, 7> ano{};  // weighted sums of the anomalous pairs, sum |dF|/sigma(dF)
    float nano = 0;
};

struct input_shell_sums {
    std::int32_t compared = 0;
    float sa = 0, se = 0, si = 0;
};

struct output_statistics {
    output_counts counts;
    std::vector<output_shell_sums> shells;                   // nshell + 1
    std::vector<std::vector<input_shell_sums>> sets;  // per input set of the output, nshell + 1
    std::vector<std::int32_t> members;                      // the input sets (0-based) of the output
};

// The sums of output `output` (1-based), with the random halves drawn from `generator`; the
// file must have been written by write_blend_output (its counts are taken over).
output_statistics collect_statistics(const blend_output_data& d, std::int32_t output, const output_counts& counts,
                                     scaling::half_set_generator& generator);

// The summary block (also to standard output), the shell table and the input tables.
void report_statistics(toolkit::report_sink& lp, const blend_output_data& d, std::int32_t output,
                       const output_statistics& s);

// Writes every named output and reports its statistics; a failed file stops the run with its
// message.
void write_outputs_and_statistics(toolkit::report_sink& lp, const blend_output_data& d);

}  // namespace qem::blend

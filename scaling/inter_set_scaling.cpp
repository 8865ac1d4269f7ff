// scale_sets_to_reference: the overall scale and B factor of every data set relative to the reference set, from
// the comparison of every pair of sets, with the report section on overall scaling.
#include "scaling/inter_set_scaling.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "scaling/data_set_comparison.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/threads.hpp"

namespace qem::scaling {

namespace {

// Cap for relations that contradict each other or converge slowly; when it is reached, the last
// shift stays at or above the tolerance and write_report can warn about it.
constexpr std::int32_t solver_iterations = 500;
// Applied to ln K and to B alike: 0.001 in ln K is about 0.1 % in K.
constexpr float solver_tolerance = 0.001f;
// Must stay below 1. With one relation of value v between two unknowns, full steps flip between
// +-v/2 off the answer for ever, while 0.8 multiplies the error by 1 - 2 * 0.8 = -0.6: x[second]
// runs 0, 0.8 v, 0.32 v, towards 0.5 v.
constexpr float solver_damping = 0.8f;
// Leads to a warning only; a pair below it still takes part in both solutions.
constexpr float small_correlation = 0.6f;

// One comparison with the 0-based indices of its sets, first < second; the report adds 1 to them.
struct set_pair {
    std::int32_t first = 0, second = 0;
    pair_comparison result;
};

// Every line of the section goes to the report and to standard output.
void put(toolkit::report_sink* report, const std::string& text)
{
    // Without a report the line is dropped, so callers need no test of their own.
    if (report) report->both(text);
}

// The list-directed line of one integer behind a text.
std::string list_directed(const std::string& text, std::int32_t value)
{
    return " " + text + toolkit::fmt_i(value, 12);
}

// Prints the pairs that survived the filter in scale_sets_to_reference, then any warnings, then K
// and B per set. `shift` is the larger last shift of the two solutions.
void write_report(const scaling_problem& problem, const std::vector<set_pair>& pairs, float shift,
                  const inter_set_scale& scale)
{
    static const toolkit::fortran_format pair_line("(2I5,I12,F16.3,F18.4,F15.4)");
    static const toolkit::fortran_format shift_line("(17X,' LAST CORRRECTION SHIFT WAS ',F10.4,' (EXPECTED < ',F7.4,')')");
    static const toolkit::fortran_format set_line("(ES11.3,F8.3,4X,A)");
    toolkit::report_sink* report = problem.report;
    const std::string rule = " " + std::string(78, '*');
    for (const char* text :
         {"", "", rule.c_str(), "                OVERALL SCALING AND CRYSTAL DISORDER CORRECTION", rule.c_str(), "",
          "      CORRELATIONS BETWEEN INPUT DATA SETS AFTER CORRECTIONS", "",
          " DATA SETS  NUMBER OF COMMON  CORRELATION   RATIO OF COMMON   B-FACTOR",
          "  #i   #j     REFLECTIONS     BETWEEN i,j  INTENSITIES (i/j)  BETWEEN i,j", ""})
        put(report, text);
    if (!problem.print_correlations)
        put(report, " (use of PRINT_CORRELATIONS=TRUE (default) would produce a table here)");
    bool small = false;
    for (const set_pair& p : pairs) {
        const pair_comparison& c = p.result;
        // The solver works on logarithms, hence the exp: a log_scale of 0.693 prints as a ratio
        // i/j of 2.0, and set j then needs a K twice that of set i.
        if (problem.print_correlations)
            put(report, pair_line(p.first + 1, p.second + 1, c.common, c.correlation, std::exp(c.log_scale), c.b_factor));
        if (c.common > 1 && c.correlation < small_correlation) small = true;
    }
    if (shift > solver_tolerance) {
        put(report, "");
        put(report, "");
        put(report, " !!! WARNING !!! INACCURATE SCALING FACTORS.");
        put(report, shift_line(shift, solver_tolerance));
    }
    if (small) {
        put(report, "");
        put(report, "");
        put(report, " !!! WARNING !!! SOME CORRELATION FACTORS ARE DANGEROUSLY SMALL.");
        put(report, " *** DATA SETS MAY BE INCOMPATIBLE.***");
        put(report, "");
    }
    for (const char* text : {"", "", " K*EXP(B*SS) = Factor applied to intensities",
                             "    SS       = (2sin(theta)/lambda)^2", "", "      K        B           DATA SET NAME"})
        put(report, text);
    for (std::size_t k = 0; k < scale.k.size(); ++k) {
        std::string name = problem.sets[k].name;
        // For a name of blanks only, find_last_not_of gives npos, npos + 1 wraps to 0 and the
        // whole name is erased. `name` is a copy, so the problem keeps its padding.
        name.erase(name.find_last_not_of(' ') + 1);
        put(report, set_line(scale.k[k], scale.b[k], name));
    }
}

}  // namespace

// Every new value is computed from `old` alone, so within an iteration no relation sees another's
// update and their order matters only for rounding.
relation_solution solve_relations(std::int32_t max_iterations, float tolerance, float damping, std::int32_t n,
                                  std::span<const set_relation> relations)
{
    const auto size = static_cast<std::size_t>(std::max(n, 0));
    relation_solution s;
    s.x.assign(size, 0.0f);
    std::vector<float> old(size, 0.0f), sum_x(size), sum_w(size);
    for (std::int32_t iteration = 0; iteration < max_iterations; ++iteration) {
        std::fill(sum_x.begin(), sum_x.end(), 0.0f);
        std::fill(sum_w.begin(), sum_w.end(), 0.0f);
        for (const set_relation& r : relations) {
            const auto i = static_cast<std::size_t>(r.first), j = static_cast<std::size_t>(r.second);
            // A relation predicts each of its ends from the other: second = first + value, and
            // first = second - value, both with the same weight.
            sum_x[j] += (old[i] + r.value) * r.weight;
            sum_w[j] += r.weight;
            sum_x[i] += (old[j] - r.value) * r.weight;
            sum_w[i] += r.weight;
        }
        float mean = 0;
        std::int32_t members = 0;
        for (std::size_t k = 0; k < size; ++k) {
            // Guards the division for an unknown that no relation reaches, or only relations of
            // zero weight; it is also left out of the mean.
            if (sum_w[k] > 0.0f) {
                s.x[k] = old[k] + damping * (sum_x[k] / sum_w[k] - old[k]);
                mean += s.x[k];
                ++members;
            } else {
                s.x[k] = 0.0f;
            }
        }
        if (members > 0) mean /= static_cast<float>(members);
        s.shift = 0;
        for (std::size_t k = 0; k < size; ++k) {
            if (!(sum_w[k] > 0.0f)) continue;
            // Relations fix differences only, so a common offset is free; removing the mean pins
            // it. The shift is taken afterwards, so that a drift of all unknowns together does not
            // count as change.
            s.x[k] -= mean;
            s.shift = std::max(s.shift, std::fabs(s.x[k] - old[k]));
        }
        old = s.x;
        if (s.shift < tolerance) break;
    }
    return s;
}

inter_set_scale scale_sets_to_reference(const scaling_problem& problem,
                                        std::span<const std::array<float, 2>> error_model,
                                        std::span<const std::uint8_t> rejected, std::span<float> g)
{
    const std::int32_t n = problem.set_count();
    inter_set_scale scale;
    scale.k.assign(static_cast<std::size_t>(n), 1.0f);
    scale.b.assign(static_cast<std::size_t>(n), 0.0f);
    scale.status = n;
    if (n < 2) return scale;
    const std::int32_t ref = problem.reference_set;
    if (ref < 0 || ref >= n) {
        scale.status = -1;
        fail("ASSERT VIOLATION #1 IN \"XORDER\" ");
    }

    // Pairs ordered by the second member, then the first: (0,1), (0,2), (1,2), (0,3), ...
    std::vector<set_pair> pairs;
    // Gives n (n - 1) / 2 pairs, 6 for four sets, with i < j throughout.
    for (std::int32_t j = 1; j < n; ++j)
        for (std::int32_t i = 0; i < j; ++i) pairs.push_back({i, j, {}});
    const auto pair_count = static_cast<std::int32_t>(pairs.size());
    // compare_set_pair only reads the shared data and cannot throw; each pair writes its own slot.
#pragma omp parallel for schedule(static)
    for (std::int32_t q = 0; q < pair_count; ++q) {
        set_pair& p = pairs[static_cast<std::size_t>(q)];
        p.result = compare_set_pair(problem, p.first, p.second, problem.snrc, error_model, rejected, g);
    }
    // The test is a negated conjunction so that a NaN weight also removes the pair. Removed pairs
    // appear neither in the groups and solutions nor in the report table. This has to wait until
    // the parallel loop has filled every slot.
    std::erase_if(pairs, [](const set_pair& p) {
        return !(p.result.common > 2 && p.result.log_scale_weight > 0.0f && p.result.b_factor_weight > 0.0f);
    });

    // Connected groups of sets, each labelled by its smallest member.
    std::vector<std::int32_t> label(static_cast<std::size_t>(n));
    for (std::int32_t k = 0; k < n; ++k) label[static_cast<std::size_t>(k)] = k;
    // Labels only decrease, so the passes end. Pairs (1,2), (0,3), (2,3) turn labels 0 1 2 3 into
    // 0 1 0 0 in the first pass and 0 0 0 0 in the second; a third finds no change.
    for (bool changed = true; changed;) {
        changed = false;
        for (const set_pair& p : pairs) {
            std::int32_t& a = label[static_cast<std::size_t>(p.first)];
            std::int32_t& b = label[static_cast<std::size_t>(p.second)];
            if (a == b) continue;
            a = b = std::min(a, b);
            changed = true;
        }
    }
    std::vector<std::int32_t> members(static_cast<std::size_t>(n), 0);
    for (const std::int32_t l : label) ++members[static_cast<std::size_t>(l)];
    // max_element returns the first maximum, so of equally large groups the one with the smallest
    // label wins: groups {0,1} and {2,3} give counts 2 0 2 0 and main group 0.
    const auto main_group =
        static_cast<std::int32_t>(std::max_element(members.begin(), members.end()) - members.begin());
    for (std::int32_t k = 0; k < n; ++k)
        if (label[static_cast<std::size_t>(k)] != main_group)
            put(problem.report, list_directed(" no common reflections with data set ", k + 1));
    // Label 0 belongs to the group of the first set, so any other main group means that set lies
    // outside the largest one. The throw comes before g is touched.
    if (main_group != 0) {
        scale.status = -2;
        put(problem.report, "");
        put(problem.report, "");
        put(problem.report, " !!! ERROR !!! INSUFFICIENT NUMBER OF COMMON STRONG REFLECTIONS.");
        put(problem.report, "               PROGRAM IS UNABLE TO PRODUCE A SCALED DATA SET.");
        throw fatal_error(" !!! ERROR !!!");
    }

    std::vector<set_relation> relations(pairs.size());
    for (std::size_t q = 0; q < pairs.size(); ++q)
        relations[q] = {pairs[q].first, pairs[q].second, pairs[q].result.log_scale, pairs[q].result.log_scale_weight};
    const relation_solution scales = solve_relations(solver_iterations, solver_tolerance, solver_damping, n, relations);
    // The same pairs are reused with B values and B weights; `scales` already holds its own
    // result, so overwriting is harmless.
    for (std::size_t q = 0; q < pairs.size(); ++q)
        relations[q] = {pairs[q].first, pairs[q].second, pairs[q].result.b_factor, pairs[q].result.b_factor_weight};
    const relation_solution b_factors =
        solve_relations(solver_iterations, solver_tolerance, solver_damping, n, relations);
    // The solutions are centred on mean 0; subtracting the reference's value moves the origin
    // there and makes its K exactly exp(0) = 1 and its B 0.
    const auto r = static_cast<std::size_t>(ref);
    for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k) {
        scale.k[k] = std::exp(scales.x[k] - scales.x[r]);
        scale.b[k] = b_factors.x[k] - b_factors.x[r];
    }
    const float shift = std::max({0.0f, scales.shift, b_factors.shift});

    // Every observation, rejected or not and whatever its reflection type.
    const std::int32_t nu = problem.unique_count();
    for (std::int32_t u = 0; u < nu; ++u) {
        const float ss = problem.tables->ss[static_cast<std::size_t>(u)];
        for (std::int32_t k = 0; k < n; ++k) {
            // One factor serves the whole run of set k in this reflection: K = 2 and B = -1 at ss
            // = 0.1 give 2 * exp(-0.1) = 1.81.
            const float f = scale.k[static_cast<std::size_t>(k)] * std::exp(scale.b[static_cast<std::size_t>(k)] * ss);
            const std::int32_t first = problem.run_first(u, k);
            const std::int32_t last = first + problem.run_count(u, k);
            // The run is half-open, so an empty one changes nothing. g is multiplied in place,
            // after all comparisons have read it; a further call would start from the scaled
            // factors.
            for (std::int32_t p = first; p < last; ++p) g[static_cast<std::size_t>(p)] *= f;
        }
    }
    write_report(problem, pairs, shift, scale);
    return scale;
}

}  // namespace qem::scaling

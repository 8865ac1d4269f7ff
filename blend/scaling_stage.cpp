// The scaling stage: tables, shells, the scaling engine, error models and the absolute scale.
#include "blend/scaling_stage.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "scaling/correction_grids.hpp"
#include "scaling/merged_reflections.hpp"
#include "scaling/scaling_driver.hpp"
#include "scaling/wilson_statistics.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::blend {

namespace {

using toolkit::fortran_format;
using toolkit::report_sink;

const std::string rule = " " + std::string(78, '*');

// Tells the sets to be reported from those whose output slot has a blank name, which get no line
// in the tables and no share in the default shells.
bool named_output(const blend_setup& run, const blend_input_set& s)
{
    return !is_blank(run.outputs[static_cast<std::size_t>(s.outidx - 1)].outname);
}

void report_error_models(report_sink& lp, const blend_setup& run, std::span<const set_result> sets,
                         std::span<const std::array<float, 2>> fitted)
{
    static const fortran_format row("(E10.3,E11.3,2F8.2,1X,A)");
    // The pointers taken from rule stay valid because it lives as long as the program.
    for (const char* l :
         {"", rule.c_str(), "    CORRECTION PARAMETERS FOR THE STANDARD ERROR OF REFLECTION INTENSITIES", rule.c_str(), "",
          " The variance v0(I) of the intensity I obtained from counting statistics is",
          " replaced by v(I)=a*(v0(I)+b*I^2). The model parameters a, b are chosen to",
          " minimize the discrepancies between v(I) and the variance estimated from",
          " sample statistics of symmetry related reflections. This model implicates",
          " an asymptotic limit ISa=1/SQRT(a*b) for the highest I/Sigma(I) that the",
          " experimental setup can produce (Acta Cryst. D66 (2010) 733-740).",
          " Often the value of ISa is reduced from the initial value ISa0 due to systematic",
          " errors showing up by comparison with other data sets in the scaling procedure.",
          " (ISa=ISa0=-1 if v0 is unknown for a data set.)", "",
          "     a        b          ISa    ISa0   INPUT DATA SET"})
        lp.both(l);
    for (std::size_t i = 0; i < run.inputs.size(); ++i) {
        if (!named_output(run, run.inputs[i])) continue;
        // Sets and fitted models are matched by input position, so both spans need an entry for
        // every input.
        const error_model_row r = combined_error_model(sets[i].variance_model, fitted[i]);
        lp.both(row(r.a, r.b, r.isa, r.isa0, std::string_view(rtrim(run.inputs[i].inname))));
    }
    lp.both("");
}

// Translates the set-up into the engine's terms, where sets and groups count from 0 while iref and
// outidx count from 1. Tables and ranges of the stage must be filled before the call.
scaling::scaling_problem problem_of(const blend_setup& run, const reading_result& reading,
                                    const scaling_stage& stage, report_sink& lp)
{
    scaling::scaling_problem p;
    p.print_correlations = run.print_correlations;
    p.report = &lp;
    p.snrc = run.snrc;
    p.wfac1 = run.wfac1;
    p.reference_set = run.iref - 1;
    p.save_images = run.save_images.find("TRUE") != std::string::npos;
    p.batchsize = run.batchsize;
    p.minref = run.minref;
    p.max_observations = reading.maxobs;
    // Blank-named outputs are kept, so that a group's position still equals outidx - 1.
    for (const blend_output_set& o : run.outputs) p.groups.push_back({o.outname, o.outcode, o.strictabs});
    for (std::size_t i = 0; i < run.inputs.size(); ++i) {
        const blend_input_set& in = run.inputs[i];
        scaling::data_set d;
        d.name = std::string(rtrim(in.inname));
        d.group = in.outidx - 1;
        d.kind = reading.sets[i].kind;
        d.nbatch = in.nbatch;
        d.corrections = in.corrections;
        d.oscillation_range = reading.sets[i].oscillation_range;
        d.ranges = stage.ranges[i];
        p.sets.push_back(std::move(d));
    }
    // The problem holds only pointers to the observations, the tables and the report. They must
    // outlive it and stay in place while the engine runs.
    p.obs = &reading.data.obs;
    p.tables = &stage.tables;
    return p;
}

// The merged reflections of `selector` into the scratch file, then its Wilson line. The file
// is removed again, also when its writing or reading ends the run. No reflection: no call.
struct merged_wilson {
    // Number of merged reflections written; at 0 the outcome keeps its default and says nothing.
    std::int32_t lines = 0;
    scaling::wilson_outcome outcome;
    // Kept apart from the case of no reflections at all, for which the callers have another
    // message.
    bool too_few() const { return lines > 0 && outcome.status == scaling::wilson_status::no_data; }
};
merged_wilson wilson_of_merged(report_sink& lp, report_sink* tables, const blend_setup& run,
                               const scaling_stage& stage, const reading_result& reading, std::int32_t selector)
{
    const set_outputs outputs = outputs_of(run);
    const std::string scratch(merged_scratch_name);
    // Set up before the file is written, so that an exception on the way removes it as well. It
    // refers to the string above, which is destroyed after it.
    const struct remover {
        const std::string& path;
        ~remover() { std::remove(path.c_str()); }
    } cleanup{scratch};
    merged_wilson r;
    const scaling::merged_file_summary merged =
        scaling::write_merged_reflections(lp, scratch, outputs.names, outputs.groups, selector, stage.tables,
                                          reading.data.obs.intensities, reading.data.obs.sigmas, reading.data.factor);
    r.lines = merged.lines;
    if (merged.lines > 0)
        r.outcome = scaling::wilson(tables, scratch, run.space_group, run.cell, merged.ss_min, merged.ss_max);
    // Too little data is handed back, because it ends the run for the absolute scale but not for a
    // single output. Any other failure of the analysis stops here.
    if (r.lines > 0 && r.outcome.status != scaling::wilson_status::ok && !r.too_few()) stop_unreadable(lp, scratch);
    return r;
}

// Merged reflections too few, or all at one resolution, for a Wilson plot: how many there are
// and what each set of `selector` (all named outputs when negative) brought.
[[noreturn]] void stop_too_few(report_sink& lp, const blend_setup& run, const reading_result& reading,
                               std::int32_t lines, const std::string& what)
{
    static const fortran_format set_line("(I21,' OBSERVATIONS ACCEPTED FROM ',A)");
    std::vector<std::string> text{"", " !!! ERROR !!! TOO FEW REFLECTIONS FOR A WILSON PLOT OF " + what + ": " +
                                          std::to_string(lines) + " UNIQUE"};
    for (std::size_t i = 0; i < run.inputs.size() && i < reading.sets.size(); ++i)
        if (named_output(run, run.inputs[i]))
            text.push_back(set_line(reading.sets[i].accepted, std::string_view(rtrim(run.inputs[i].inname))));
    lp.fatal_lines(text);
}

}  // namespace

// Fills the shells only when the input gave none. The limits fall from coarse to fine in equal
// steps of 1/d^2: with a largest value of 0.25 and four shells they are 4.0, 2.83, 2.31 and 2.0.
void default_shells(blend_setup& run, std::span<const scaling::data_set_ranges> ranges, std::int32_t unique_reflections)
{
    if (run.nshell >= 1) return;
    // The small start value keeps the divisor below above zero when no named set brings a larger
    // one.
    float w = 1.0e-6f;
    for (std::size_t i = 0; i < run.inputs.size(); ++i)
        if (named_output(run, run.inputs[i])) w = std::max(w, ranges[i].ss_max);
    // 1234 unique reflections give 12 shells; 40 round to 0 and are raised to 1, and large counts
    // stop at max_shells.
    const long n = std::lround(static_cast<float>(unique_reflections) / 100.0f);
    run.nshell = static_cast<std::int32_t>(std::clamp(n, 1L, static_cast<long>(max_shells)));
    for (std::int32_t u = 1; u <= run.nshell; ++u)
        run.shells[static_cast<std::size_t>(u - 1)] =
            1.0f / std::sqrt(static_cast<float>(u) * w / static_cast<float>(run.nshell));
}

// The fitted model acts on variances that already contain the header's: f0*(a0*(v0+b0*I^2)+f1*I^2)
// equals a0*f0*(v0+(b0+f1/a0)*I^2), which gives a and b below. A header of 1 and 0.0001 with a fit
// of 2 and 0.0001 gives a=2, b=0.0002, ISa=50 and ISa0=100.
error_model_row combined_error_model(const std::array<float, 2>& header, const std::array<float, 2>& fitted)
{
    error_model_row r;
    const float a0 = header[0], b0 = header[1];
    if (a0 <= 0) return r;
    r.a = a0 * fitted[0];
    r.b = fitted[1] / a0 + b0;
    // The lower bound keeps the root away from zero and negative products; it caps both ISa values
    // at about 316.
    r.isa = 1.0f / std::sqrt(std::max(r.a * r.b, 1.0e-5f));
    r.isa0 = 1.0f / std::sqrt(std::max(a0 * b0, 1.0e-5f));
    return r;
}

float absolute_scale_factor(float volume, float intercept)
{
    // The negated test also catches a NaN volume.
    if (!(volume > 0)) return 1.0f;
    // The factor is the expected value divided by exp(intercept), formed as a difference of
    // logarithms. For a volume of 210000 the first term is about 12.34, so an intercept of 10
    // gives a factor of about 10.4.
    const float d = std::log(2.18344f * 0.5f * volume) - intercept;
    return std::fabs(d) > 23.0f ? 1.0f : std::exp(d);
}

// Names keep the order of the outputs, blank ones included, because the groups index into them.
set_outputs outputs_of(const blend_setup& run)
{
    set_outputs s;
    for (const blend_output_set& o : run.outputs) s.names.push_back(o.outname);
    for (const blend_input_set& in : run.inputs) s.groups.push_back(in.outidx - 1);
    return s;
}

void apply_absolute_scale(report_sink& lp, const blend_setup& run, scaling_stage& stage, reading_result& reading)
{
    static const fortran_format factor_line("(' FACTOR TO PLACE ALL DATA SETS TO AN APPROXIMATE ABSOLUTE SCALE',G13.6)");
    // Nothing to merge means nothing can be written: that is an error, not an end of the run.
    const merged_wilson w = wilson_of_merged(lp, nullptr, run, stage, reading, scaling::all_output_groups);
    if (w.lines <= 0) lp.fatal("NO REFLECTION TO WRITE ON ANY OUTPUT FILE");
    if (w.too_few()) stop_too_few(lp, run, reading, w.lines, "THE ABSOLUTE SCALE");
    stage.absolute_scale = absolute_scale_factor(toolkit::invert_cell(run.cell).volume, w.outcome.line.a);
    lp.both("");
    lp.both(factor_line(stage.absolute_scale));
    lp.both(" (ASSUMING A PROTEIN WITH 50% SOLVENT)");
    lp.both("");
    for (float& f : reading.data.factor) f *= stage.absolute_scale;
    std::fill(reading.data.dcy.begin(), reading.data.dcy.end(), 0.0f);
}

// The order is fixed by the data: the ranges need the tables, the engine needs both, and the
// absolute scale needs the engine's factors and sigmas. The start records and nuniq must come from
// the finished reading stage.
scaling_stage scale_all_sets(report_sink& lp, blend_setup& run, reading_result& reading)
{
    scaling_stage stage;
    blend_observations& data = reading.data;
    const toolkit::inverted_cell reciprocal = toolkit::invert_cell(run.cell);
    const toolkit::cell_basis brec = toolkit::standard_basis(reciprocal.cell);
    stage.tables = scaling::build_observation_tables(run.operators, brec, data.obs.keys, reading.start, reading.nuniq);
    stage.ranges = scaling::data_set_ranges_of(data.obs, stage.tables);
    default_shells(run, stage.ranges, reading.nuniq);

    scaling::scaling_problem p = problem_of(run, reading, stage, lp);
    scaling::scaling_results r = scaling::scale_data_sets(p);
    // Taken over only after the engine has returned, since the problem points to these same
    // observations while it runs.
    data.factor = std::move(r.g);
    data.obs.sigmas = std::move(r.sigma);
    // Writes in place without growing the target, so misfit must already have an entry for every
    // element of rejected.
    std::transform(r.rejected.begin(), r.rejected.end(), data.misfit.begin(),
                   [](std::uint8_t m) { return static_cast<std::int8_t>(m); });
    stage.error_model = std::move(r.error_model);
    report_error_models(lp, run, reading.sets, stage.error_model);

    apply_absolute_scale(lp, run, stage, reading);
    return stage;
}

void wilson_of_outputs(report_sink& lp, const blend_setup& run, const scaling_stage& stage,
                       const reading_result& reading)
{
    for (std::size_t o = 0; o < run.outputs.size(); ++o) {
        const std::string& name = run.outputs[o].outname;
        // Skipped outputs still count in o, which wilson_of_merged takes as the 0-based number of
        // the output.
        if (is_blank(name)) continue;
        lp.line("");
        lp.line("");
        lp.line(rule);
        lp.line("    WILSON STATISTICS OF SCALED DATA SET: " + fixed(name, max_output_name));
        lp.line(rule);
        // The output file stands (write_outputs_and_statistics wrote it); only its analysis is left out.
        const merged_wilson w = wilson_of_merged(lp, &lp, run, stage, reading, static_cast<std::int32_t>(o));
        // Neither shortage ends the loop, but a scratch file that cannot be analysed for another
        // reason still stops the run inside wilson_of_merged.
        if (w.lines <= 0) {
            lp.both("");
            lp.error("NO REFLECTION ON OUTPUT FILE " + std::string(rtrim(name)) + "; NO WILSON STATISTICS FOR IT");
        } else if (w.too_few()) {
            lp.both("");
            lp.error("TOO FEW REFLECTIONS ON OUTPUT FILE " + std::string(rtrim(name)) + " (" + std::to_string(w.lines) +
                     " UNIQUE); NO WILSON STATISTICS FOR IT");
        }
    }
}

}  // namespace qem::blend

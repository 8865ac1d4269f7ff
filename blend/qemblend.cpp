// The run driver of the multi-data-set scaling program.
#include "blend/qemblend.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include "blend/blend_input.hpp"
#include "blend/index_settings.hpp"
#include "blend/output_statistics.hpp"
#include "blend/reading_stage.hpp"
#include "blend/scaling_stage.hpp"
#include "blend/zero_dose_driver.hpp"
#include "control/run_directory.hpp"
#include "control/version.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/program_boundary.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/text.hpp"
#include "toolkit/threads.hpp"

namespace qem::blend {

namespace {

// Lets a unique_ptr own the stream, so the input file is closed on a normal return, an early
// return and a throw alike; unique_ptr does not call it for a null pointer.
struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The scratch files and the report of a run are this run's alone: a second run in the same
// directory stops before it touches any of them.
void hold_directory(control::run_directory_lock& lock)
{
    // Only the busy outcome stops the run; with any other it goes on. The lock belongs to the
    // caller because it has to outlive this function.
    if (lock.acquire() == control::run_directory_lock::outcome::busy)
        throw fatal_error(std::vector<std::string>{" !!! ERROR !!! ANOTHER RUN IS USING THIS DIRECTORY:",
                                                   "       " + control::current_directory()});
}

// Every file the run writes, checked before the reading begins: the output files, the block
// scratch files and the correction-factor images, against the input data sets, QEMBLEND.INP
// and the report.
void check_written_files(toolkit::report_sink& lp, const blend_setup& run, const std::vector<set_block>& blocks)
{
    std::vector<std::string> inputs{std::string(input_file_name), std::string(report_file_name)};
    for (const blend_input_set& s : run.inputs) inputs.emplace_back(trim(s.inname));
    std::vector<std::string> outputs;
    for (const blend_output_set& o : run.outputs)
        if (!trim(o.outname).empty()) outputs.emplace_back(trim(o.outname));
    for (const set_block& b : blocks) outputs.push_back(b.scratch_name);
    // One input named exactly VIVOVADOD.HKL is enough to add the unnumbered DECAY.cbf, MODPIX.cbf
    // and ABSORP.cbf to the check; the numbered names are listed in either case.
    const bool single_integration = std::any_of(run.inputs.begin(), run.inputs.end(),
                                                [](const blend_input_set& s) { return trim(s.inname) == "VIVOVADOD.HKL"; });
    for (const char* table : {"DECAY", "MODPIX", "ABSORP"}) {
        if (single_integration) outputs.push_back(std::string(table) + ".cbf");
        for (std::size_t k = 1; k <= run.inputs.size(); ++k) {
            std::string number = std::to_string(k);
            // Pads to three digits: 7 becomes 007 and 42 becomes 042, while 1000 stays as it is.
            // The size is tested first because the subtraction is unsigned and 3 - 4 would wrap to
            // a huge count.
            number.insert(0, number.size() < 3 ? 3 - number.size() : 0, '0');
            outputs.push_back(std::string(table) + "_" + number + ".cbf");
        }
    }
    if (const auto conflict = toolkit::check_outputs(outputs, inputs)) lp.fatal_free_format(toolkit::conflict_text(*conflict));
}

}  // namespace

std::int32_t run_thread_count(std::int32_t max_processors, std::int32_t processors)
{
    // The outer max gives one thread even when zero or a negative number is requested; a request
    // of 64 on a machine with 48 processors gives 32.
    return std::max(1, std::min({max_processors, std::int32_t{32}, processors}));
}

std::vector<set_block> split_blocks(std::int32_t sets, std::int32_t threads)
{
    std::vector<set_block> blocks;
    if (sets < 1) return blocks;
    // Both divisions round up. For 10 sets and 4 threads, 9 / 4 + 1 = 3 sets per block and 9 / 3 +
    // 1 = 4 blocks: 1-3, 4-6, 7-9 and 10 alone. Fewer blocks than threads are possible: 8 threads
    // give 2 sets per block and 5 blocks. The divisor is kept between 1 and the number of sets.
    const std::int32_t per_block = (sets - 1) / std::min(std::max(threads, 1), sets) + 1;
    const std::int32_t count = (sets - 1) / per_block + 1;
    for (std::int32_t k = 1; k <= count; ++k) {
        set_block b;
        b.first = (k - 1) * per_block + 1;
        b.last = std::min(k * per_block, sets);
        // Two digits are enough for the run, since there are no more blocks than threads and
        // run_thread_count stops at 32.
        b.scratch_name = "QBLOUT_";
        toolkit::put_i(b.scratch_name, k, 2, 2);
        b.scratch_name += ".tmp";
        blocks.push_back(std::move(b));
    }
    return blocks;
}

void qemblend()
{
    const std::string version = control::full_version();
    const std::string date = toolkit::date_text();
    toolkit::console_line("");
    toolkit::console_line(toolkit::banner_line("QEMBLEND", version, date));
    const double cpu_start = toolkit::cpu_seconds();
    const std::int32_t wall_start = toolkit::wall_clock_ms();

    // Declared before the report, so it is destroyed after it and the directory stays held while
    // the report is still open.
    control::run_directory_lock lock;
    hold_directory(lock);
    toolkit::report_sink lp{std::string(report_file_name)};
    lp.line(toolkit::banner_line("QEMBLEND", version, date));
    const std::unique_ptr<std::FILE, file_closer> inp(toolkit::open_regular_file(std::string(input_file_name), "rb"));
    if (!inp) stop_unreadable_input(lp);

    const std::int32_t ncap = prescan_capacity(inp.get(), lp);
    blend_setup run = read_blend_input(inp.get(), lp, ncap);

    // The thread count comes first because it decides the blocks, and the blocks decide the
    // scratch file names that check_written_files compares.
    const std::int32_t threads = run_thread_count(run.max_processors, threads::processor_count());
    threads::set_thread_count(threads);
    const std::vector<set_block> blocks = split_blocks(static_cast<std::int32_t>(run.inputs.size()), threads);
    check_written_files(lp, run, blocks);

    reading_result reading = read_reflections(lp, run, blocks);
    // Fewer than two records in all inputs together end the run here without an error, before
    // scaling, output files and the timing line.
    if (reading.quiet_end) return;
    // A set indexed in another setting of the lattice than the others is named before the
    // scaling merges it.
    check_index_settings(lp, run, reading);

    const scaling_stage stage = scale_all_sets(lp, run, reading);

    // The zero-dose extrapolation of every named crystal; without crystal names the data go on
    // as scaled.
    const zero_dose_inputs zero_dose{run, stage.ranges, stage.tables, reading.maxobs};
    // The reading stage has removed its block scratch files by now, so the name of the first one
    // is free for use here.
    zero_dose_result corrected =
        zero_dose_correction(lp, "QBLOUT_01.tmp", zero_dose, reading.data, reading.nobs, threads);
    std::vector<std::array<float, 2>> dosefit = std::move(corrected.dosefit);
    // Without a correction each input set brings its own dosepar, which keeps one entry per input
    // set in input order.
    if (!corrected.ran) {
        dosefit.clear();
        for (const blend_input_set& in : run.inputs) dosefit.push_back(in.dosepar);
    }

    blend_output_data out;
    // The output data point into run, stage and reading, so these locals must stay alive and in
    // place until the outputs are written.
    out.run = &run;
    out.sets = reading.sets;
    out.tables = &stage.tables;
    out.data = &reading.data;
    out.ranges = stage.ranges;
    out.dose_corrected = corrected.ran;
    out.dosefit = dosefit;
    out.date = date;
    out.version = version;
    out.maxobs = reading.maxobs;
    write_outputs_and_statistics(lp, out);

    wilson_of_outputs(lp, run, stage, reading);

    std::int32_t wall = toolkit::wall_clock_ms() - wall_start;
    // A negative difference means the clock started again at midnight, so one day in milliseconds
    // is added: from 86399000 to 1000 gives -86398000, which becomes 2000, or 2 seconds.
    if (wall < 0) wall += 86400000;
    lp.timing(toolkit::cpu_seconds() - cpu_start, wall / 1000.0, " cpu time used by QEMBLEND ");
    lp.close();
}

int main_qemblend(int argc, char** argv, std::string_view compiler_text, std::string_view options_text)
{
    return toolkit::companion_main(argc, argv, compiler_text, options_text, qemblend);
}

}  // namespace qem::blend

// The spot-finding job routine: tables, frame blocks, the parallel subtask scans and the
// merge of the subtask files into the task files.
#include "spots/zuzovir.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "control/run_utilities.hpp"
#include "formats/spot_task_file.hpp"
#include "frames/cbf_writer.hpp"
#include "frames/frame_fetch.hpp"
#include "frames/frame_image.hpp"
#include "frames/frame_reader.hpp"
#include "frames/generic_data_plugin.hpp"
#include "pixels/strong_pixels.hpp"
#include "toolkit/atomic_file.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/page_buffer.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/text.hpp"
#include "toolkit/threads.hpp"

namespace qem::spots {

using toolkit::put_i;

namespace {

// The message text followed by a number in free format, as " ... JOB=           3".
std::string with_free_number(std::string text, std::int32_t n)
{
    put_i(text, n, 12);
    return text;
}

struct detector_tables {
    std::vector<std::int32_t> dark;        // BLANK.cbf, on the table grid
    std::vector<float> gain;               // GAIN.cbf / 1000, on the table grid
    std::vector<std::int32_t> background;  // BKGINIT.cbf, a full frame
    pixels::background_summary summary;    // of BKGINIT.cbf, its negative entries untrusted
};

// The pixels of class 2 and more, in increasing index, taken from the flagged pixels of the
// classification rather than from the whole class map: strong pixels are always among them.
// The flagged pixels are listed segment by segment, so segments side by side need a sort.
void collect_strong_pixels(const pixels::pixel_classification_workspace& work,
                           std::vector<formats::strong_pixel_record>& pixels)
{
    const std::size_t m = work.flag_class.size();
    for (std::size_t j = 0; j < m; ++j)
        if (work.flag_class[j] >= 2) pixels.push_back({work.flag_index[j] + 1, work.flag_class[j]});
    const auto by_index = [](const formats::strong_pixel_record& a, const formats::strong_pixel_record& b) {
        return a.index < b.index;
    };
    if (!std::is_sorted(pixels.begin(), pixels.end(), by_index)) std::sort(pixels.begin(), pixels.end(), by_index);
}

// What every subtask reads and nobody writes.
struct scan_setup {
    frames::data_plugin* plugin = nullptr;
    std::string name_template;  // the first word of the template text
    std::string image_format;   // 10 characters, blank: identified frame by frame
    std::int32_t task = 1;
    std::int32_t nx = 0, ny = 0;
    std::int32_t minimum_value = 0, nbx = 0, nby = 0, seconds = 0, frame_debug = 0, show_image = 0;
    float background_pixel = 0.0f, signal_pixel = 0.0f;
    std::span<const pixels::segment_window> segments;
    const detector_tables* tables = nullptr;
    std::span<const std::int32_t> frames;  // the task's frame list
};

// What one subtask owns.
struct subtask_state {
    std::int32_t number = 1;
    frame_block block;
    toolkit::report_sink lp;
    std::FILE* spot = nullptr;
    formats::strong_pixel_histogram histogram;
    bool echo = false;  // subtask 1 of task 1 writes its lines to standard output as well
    bool failed = false;
    std::string failure;  // what failed, as the error line says it; empty: the SPOT file could not be written

    void say(std::string_view line) { echo ? lp.both(line) : lp.line(line); }
};

// The scan of one subtask over its frames (one thread). A failure is returned in `failed`, with
// `failure` naming what failed unless it was the writing of the SPOT file. A fatal error (the
// subtask's report, or a frame's expansion, that cannot be written on a full disk) is thrown on
// as it is.
void scanimg(const scan_setup& setup, subtask_state& sub, std::span<std::int32_t> counts)
{
    const std::string scratch = formats::subtask_file("SCRATCH_", setup.task, sub.number);
    std::string current;  // the frame being read and classified
    try {
        for (std::int32_t p = sub.block.first; p < sub.block.first + sub.block.count; ++p) counts[p] = 0;
        std::fill(sub.histogram.counts.begin(), sub.histogram.counts.end(), 0);
        if (sub.number == 1)
            for (std::string_view l :
                 {"", " *** DEFINITION OF SYMBOLS ***", " NBKG      = NUMBER OF BACKGROUND PIXELS ON DATA IMAGE",
                  " NSTRONG   = NUMBER OF STRONG PIXELS ON DATA IMAGE",
                  " I/O-FLAG  = ERROR CODE AFTER ACCESSING DATA IMAGE ", "              0: NO ERROR",
                  "             -1: CANNOT OPEN OR READ IMAGE FILE", "             -3: WRONG DATA FORMAT", "",
                  " FRAME #      NBKG     NSTRONG   I/O-FLAG"})
                sub.say(l);

        const std::size_t npix = static_cast<std::size_t>(setup.nx) * static_cast<std::size_t>(setup.ny);
        // Each thread's frame, never cleared: a pixel is read before it is used.
        const toolkit::page_buffer<std::int32_t> frame_buffer = toolkit::make_page_buffer<std::int32_t>(npix);
        const std::span<std::int32_t> frame(frame_buffer.get(), npix);
        pixels::pixel_class_map classes(npix);
        pixels::pixel_classification_workspace work;
        std::vector<formats::strong_pixel_record> pixels;
        std::vector<unsigned char> packed;
        const std::int32_t* bkginit = setup.tables->background.data();

        for (std::int32_t p = sub.block.first; p < sub.block.first + sub.block.count; ++p) {
            const std::int32_t f = setup.frames[p];
            const std::string name = control::build_frame_name(f, setup.name_template, setup.plugin);
            if (name.empty()) break;
            current = name;

            const std::int32_t status = frames::fetch_frame(
                *setup.plugin,
                {name, setup.seconds, scratch, setup.frame_debug, setup.image_format, setup.nx, setup.ny}, frame);

            std::int32_t nbkg = 0, nstrong = 0;
            if (status != frames::frame_status::ok) {
                std::string flag = "               I/O-FLAG  =";
                put_i(flag, status, 5);
                sub.say("");
                sub.say(" !!! ERROR !!! CANNOT READ IMAGE " + name);
                sub.say(flag);
                sub.say("               DOES FILE EXIST AND HAS \"READ\" ACCESS ?");
                sub.say("");
            } else {
                // Pixels untrusted by BKGINIT.cbf or MINIMUM_VALID_PIXEL_VALUE= are classified as
                // untrusted without rewriting the frame first; the summary of BKGINIT.cbf is
                // made once for all frames.
                const pixels::pixel_classification r = pixels::classify_pixels(
                    setup.nbx, setup.nby, setup.segments, setup.nx, setup.ny, frame, setup.tables->dark,
                    setup.tables->summary, setup.tables->gain, setup.background_pixel, setup.signal_pixel, classes,
                    work, setup.minimum_value);
                nbkg = r.returned;

                pixels.clear();
                collect_strong_pixels(work, pixels);
                for (const formats::strong_pixel_record& px : pixels)
                    ++sub.histogram.counts[static_cast<std::size_t>(px.value - 1)];
                nstrong = static_cast<std::int32_t>(pixels.size());
                counts[p] = nstrong;
                if (!pixels.empty()) {
                    formats::pack_pixels(pixels, packed);
                    if (std::fwrite(packed.data(), 1, packed.size(), sub.spot) != packed.size()) sub.failed = true;
                }
                if (f == setup.show_image) {
                    std::int32_t* img = frame.data();
                    const std::int32_t minimum = setup.minimum_value;
                    for (std::size_t k = 0; k < npix; ++k)
                        if (bkginit[k] < 0 || img[k] < minimum) img[k] = frames::untrusted_pixel;
                    for (const formats::strong_pixel_record& px : pixels) img[px.index - 1] = -1;
                    frames::write_cbf_frame("SHOW_SPOT.cbf", {}, frame, setup.nx, setup.ny);
                }
            }

            std::string line;
            put_i(line, f, 8);
            put_i(line, nbkg, 10);
            put_i(line, nstrong, 12);
            put_i(line, status, 8);
            sub.say(line);
            current.clear();
        }
    } catch (const std::bad_alloc&) {
        sub.failed = true;
        sub.failure = with_free_number(" !!! ERROR !!! INSUFFICIENT MEMORY FOR JOB=", sub.number);
    } catch (const fatal_error&) {
        throw;
    } catch (...) {
        sub.failed = true;
        sub.failure = current.empty() ? with_free_number(" !!! ERROR !!! CANNOT SCAN IMAGES OF JOB=", sub.number)
                                      : " !!! ERROR !!! CANNOT READ IMAGE " + current;
    }
    std::remove(scratch.c_str());
    if (sub.spot && std::fflush(sub.spot) != 0) sub.failed = true;
    sub.lp.flush();
}

// Removes the subtask files that are still there when the job leaves, also after an error.
struct subtask_files_cleanup {
    std::int32_t task = 1, subtasks = 0;
    ~subtask_files_cleanup()
    {
        for (std::int32_t s = 1; s <= subtasks; ++s)
            for (const char* prefix : {"LP_", "SPOT_", "SCRATCH_"})
                std::remove(formats::subtask_file(prefix, task, s).c_str());
    }
};

// Appends the lines of a subtask's report to the task's report; false when it cannot be read.
bool copy_report_lines(const std::string& path, toolkit::report_sink& to, bool echo)
{
    std::FILE* in = toolkit::open_regular_file(path, "r");
    if (!in) return false;
    std::string line;
    bool ok = true;
    for (int c; (c = std::fgetc(in)) != EOF;) {
        if (c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        std::string_view l = std::string_view(line.data(), rtrim(line).size());
        echo ? to.both(l) : to.line(l);
        line.clear();
    }
    if (std::ferror(in)) ok = false;
    if (!line.empty()) {
        std::string_view l = std::string_view(line.data(), rtrim(line).size());
        echo ? to.both(l) : to.line(l);
    }
    std::fclose(in);
    return ok;
}

// The task's report LP_nn.tmp and the name of its SPOT file.
struct task_report {
    std::string spot_name;
    toolkit::report_sink lp;
    bool echo = false;  // task 1 writes its lines to standard output as well

    void say(std::string_view line) { echo ? lp.both(line) : lp.line(line); }

    // Errors before the scan leave the report and an empty SPOT file, which the join accepts
    // as a task without frames.
    [[noreturn]] void fail_early(const std::string& text)
    {
        if (std::FILE* f = toolkit::open_fresh(spot_name, "wb")) std::fclose(f);
        lp.fatal(text);
    }
    [[noreturn]] void fail_early(std::span<const std::string> lines)
    {
        if (std::FILE* f = toolkit::open_fresh(spot_name, "wb")) std::fclose(f);
        lp.fatal_lines(lines);
    }

    // Errors once the subtask files exist: their SPOT files are closed before the message.
    [[noreturn]] void fail(std::vector<subtask_state>& subs, const std::string& line)
    {
        for (auto& s : subs)
            if (s.spot) {
                std::fclose(s.spot);
                s.spot = nullptr;
            }
        const std::string lines[] = {line};
        lp.fatal_lines(lines);
    }
};

// The processor count and the task number, checked before any file is touched.
void check_call(const jobs::zuzovir_job& job, std::int32_t processors, std::int32_t task)
{
    if (processors < 1) {
        toolkit::report_sink().fatal("ILLEGAL NUMBER OF PROCESSORS");
    }
    // The task number goes into file names: it must be one of 1..J with J at most 99.
    if (job.jobs < 1) {
        toolkit::report_sink().fatal("SPECIFIED DATA IMAGES UNAVAILABLE");
    }
    if (task < 1 || task > job.jobs || job.jobs > 99) {
        toolkit::report_sink().fatal("ILLEGAL TASK NUMBER");
    }
}

// Removes the task's SPOT file of an earlier run and opens the task's report.
task_report open_task_report(std::int32_t task)
{
    task_report report;
    const std::string lp_name = formats::task_file("LP_", task);
    report.spot_name = formats::task_file("SPOT_", task);
    std::remove(report.spot_name.c_str());  // a result of an earlier run must not be joined as this one's
    try {
        report.lp = toolkit::report_sink(lp_name);
    } catch (const fatal_error&) {
        toolkit::report_sink().fatal("CANNOT OPEN PRINT FILE");
    }
    report.echo = task == 1;
    return report;
}

// The name template and image format of the subtasks' setup. The template is the first word;
// a second word of up to 9 characters names the format.
scan_setup split_name_template(const jobs::zuzovir_job& job, task_report& report)
{
    const std::string_view text = trim(job.name_template);
    if (text.empty()) report.fail_early("ILLEGAL IMAGE-NAME CONSTRUCT");
    const std::size_t end_of_first = std::min(text.find(' '), text.size());
    scan_setup setup;
    setup.name_template = std::string(text.substr(0, end_of_first));
    setup.image_format = fixed("", frames::format_name_length);
    const std::string_view rest = trim(text.substr(end_of_first));
    const std::string_view word = rest.substr(0, std::min(rest.find(' '), rest.size()));
    if (!word.empty() && word.size() <= 9) setup.image_format = fixed(word, frames::format_name_length);
    return setup;
}

// GAIN.cbf, BLANK.cbf and BKGINIT.cbf, read through the scratch file of subtask 1.
detector_tables read_detector_tables(const jobs::zuzovir_job& job, std::int32_t task, std::int32_t processors,
                                     frames::data_plugin& plugin, task_report& report)
{
    const std::int32_t nx = job.nx, ny = job.ny;
    if (nx < 1 || ny < 1) report.fail_early("CANNOT READ GAIN.cbf");
    detector_tables tables;
    const std::string scratch = formats::subtask_file("SCRATCH_", task, 1);
    const std::int32_t debug = job.test != 0 ? 1 : 0;
    const std::int32_t gw = pixels::grid_extent(nx), gh = pixels::grid_extent(ny);
    std::vector<std::int32_t> gain;
    const bool gain_ok = frames::read_table(plugin, debug, "GAIN.cbf", scratch, gw, gh, gain) == 0;
    if (!gain_ok) {
        std::remove(scratch.c_str());
        report.fail_early("CANNOT READ GAIN.cbf");
    }
    if (frames::read_table(plugin, debug, "BLANK.cbf", scratch, gw, gh, tables.dark) != 0) {
        std::remove(scratch.c_str());
        report.fail_early("CANNOT READ BLANK.cbf");
    }
    if (frames::read_table(plugin, debug, "BKGINIT.cbf", scratch, nx, ny, tables.background) != 0) {
        std::remove(scratch.c_str());
        report.fail_early("CANNOT READ BKGINIT.cbf");
    }
    std::remove(scratch.c_str());
    tables.gain.resize(gain.size());
    for (std::size_t i = 0; i < gain.size(); ++i)
        tables.gain[i] = gain[i] > 0 ? static_cast<float>(gain[i]) / 1000.0f : static_cast<float>(gain[i]);
    {
        threads::thread_count_scope scope(processors);
        pixels::summarise_background(tables.background, nx, ny, true, tables.summary);
    }
    return tables;
}

// Why no frame is left to scan: the spot ranges lie outside the data range, or every frame of
// theirs inside it is excluded.
std::vector<std::string> no_spot_frames_lines(const jobs::zuzovir_job& job)
{
    bool inside = false;
    for (const control::frame_pair& r : job.spot_range)
        if (r.first <= job.data_range_last && r.last >= job.data_range_first) inside = true;
    std::string range;
    put_i(range, job.data_range_first, 7);
    put_i(range, job.data_range_last, 7);
    std::vector<std::string> lines = {" !!! ERROR !!! SPECIFIED DATA IMAGES UNAVAILABLE"};
    if (!inside) {
        lines.push_back("               NO FRAME OF SPOT_RANGE= LIES WITHIN DATA_RANGE=" + range);
        for (const control::frame_pair& r : job.spot_range) {
            std::string l = "               SPOT_RANGE=";
            put_i(l, r.first, 7);
            put_i(l, r.last, 7);
            lines.push_back(l);
        }
        lines.push_back("               GIVE SPOT_RANGE= WITHIN DATA_RANGE= (OR WIDEN DATA_RANGE=).");
    } else {
        lines.push_back("               EVERY FRAME OF SPOT_RANGE= WITHIN DATA_RANGE=" + range);
        lines.push_back("               IS EXCLUDED BY EXCLUDE_DATA_RANGE=.");
    }
    return lines;
}

// The frames of this task out of the list of all frames to scan; task 1 first writes the
// frames of every task.
std::span<const std::int32_t> task_frames(const jobs::zuzovir_job& job, std::int32_t task,
                                          const std::vector<std::int32_t>& list, task_report& report)
{
    const std::int32_t m_all = static_cast<std::int32_t>(list.size());
    const std::vector<frame_block> tasks = task_blocks(m_all, job.jobs);
    if (task == 1)
        for (std::int32_t k = 0; k < job.jobs; ++k) {
            const frame_block& b = tasks[static_cast<std::size_t>(k)];
            std::string l = " Task #";
            put_i(l, k + 1, 2);
            l += " scans a subset of ";
            put_i(l, b.count, 7);
            l += " images in the range ";
            put_i(l, b.count > 0 ? list[static_cast<std::size_t>(b.first)] : 0, 6);
            l += " ...";
            put_i(l, b.count > 0 ? list[static_cast<std::size_t>(b.first + b.count - 1)] : 0, 6);
            report.say(l);
        }
    const frame_block mine = tasks[static_cast<std::size_t>(task - 1)];
    if (m_all == 0) report.fail_early(no_spot_frames_lines(job));
    if (mine.count < 1) report.fail_early("SPECIFIED DATA IMAGES UNAVAILABLE");
    return std::span<const std::int32_t>(list.data() + mine.first, static_cast<std::size_t>(mine.count));
}

// The frames that each subtask of this task scans, after a dashed line under the task lines.
void write_subtask_plan(task_report& report, std::int32_t task, const std::vector<frame_block>& blocks,
                        std::span<const std::int32_t> frames, std::int32_t machine_processors)
{
    report.say(" " + std::string(72, '-'));
    report.say("");
    const std::int32_t nsub = static_cast<std::int32_t>(blocks.size());
    std::string l = " RESULTS FOR FORKED ZUZOVIR TASK #";
    put_i(l, task, 2);
    report.say(l);
    l = " USING ";
    put_i(l, nsub, 4);
    l += " OUT OF ";
    put_i(l, machine_processors, 4);
    l += " PROCESSORS";
    report.say(l);
    for (std::int32_t s = 0; s < nsub; ++s) {
        const frame_block& b = blocks[static_cast<std::size_t>(s)];
        l = " PROCESS #";
        put_i(l, s + 1, 3);
        l += " scans";
        put_i(l, b.count, 6);
        l += "  images in the range ";
        put_i(l, frames[static_cast<std::size_t>(b.first)], 7);
        l += " ...";
        put_i(l, frames[static_cast<std::size_t>(b.first + b.count - 1)], 7);
        report.say(l);
    }
    report.lp.flush();
}

// The report and SPOT file of every subtask, created before the threads start.
void create_subtask_files(task_report& report, std::int32_t task, const std::vector<frame_block>& blocks,
                          std::vector<subtask_state>& subs)
{
    const std::int32_t nsub = static_cast<std::int32_t>(blocks.size());
    for (std::int32_t s = 0; s < nsub; ++s) {
        subtask_state& sub = subs[static_cast<std::size_t>(s)];
        sub.number = s + 1;
        sub.block = blocks[static_cast<std::size_t>(s)];
        sub.echo = task == 1 && s == 0;
        try {
            sub.lp = toolkit::report_sink(formats::subtask_file("LP_", task, s + 1));
        } catch (const fatal_error&) {
            report.fail(subs, " !!! ERROR !!! CANNOT OPEN PRINT FILE");
        }
        const std::string spot = formats::subtask_file("SPOT_", task, s + 1);
        sub.spot = toolkit::open_fresh(spot, "wb");
        if (!sub.spot) report.fail(subs, with_free_number(" !!! ERROR !!! CANNOT WRITE SPOT-FILE FOR JOB=", s + 1));
        std::setvbuf(sub.spot, nullptr, _IOFBF, 1 << 20);
    }
}

// The rest of what the subtasks read: the job's parameters, the tables and the task's frames.
void complete_scan_setup(scan_setup& setup, const jobs::zuzovir_job& job, frames::data_plugin& plugin,
                         std::int32_t task, const detector_tables& tables, std::span<const std::int32_t> frames)
{
    setup.plugin = &plugin;
    setup.task = task;
    setup.nx = job.nx;
    setup.ny = job.ny;
    setup.minimum_value = job.minimum_valid_pixel_value;
    setup.nbx = job.nbx;
    setup.nby = job.nby;
    setup.seconds = job.seconds;
    setup.frame_debug = job.test >= 2 ? 1 : 0;
    setup.show_image = job.show_image_number;
    setup.background_pixel = job.background_pixel;
    setup.signal_pixel = job.signal_pixel;
    setup.segments = job.segments;
    setup.tables = &tables;
    setup.frames = frames;
}

// The subtasks' scans, one thread each, then their files closed; returns the number of strong
// pixels of every frame of the task. An exception of a subtask is kept until all have ended and
// then thrown on, the first in subtask order.
std::vector<std::int32_t> scan_subtasks(task_report& report, const scan_setup& setup, std::vector<subtask_state>& subs)
{
    const std::int32_t nsub = static_cast<std::int32_t>(subs.size());
    std::vector<std::int32_t> counts(setup.frames.size(), 0);
    std::exception_ptr thrown;
    {
        threads::thread_count_scope scope(nsub);
        try {
            threads::parallel_for(
                subs.size(), [&](std::size_t s) { scanimg(setup, subs[s], counts); }, threads::schedule::cyclic);
        } catch (...) {
            thrown = std::current_exception();
        }
    }
    for (auto& sub : subs) {
        if (std::fclose(sub.spot) != 0) sub.failed = true;
        sub.spot = nullptr;
    }
    if (thrown) std::rethrow_exception(thrown);
    for (auto& sub : subs) sub.lp.close();
    for (const auto& sub : subs)
        if (sub.failed)
            report.fail(subs, sub.failure.empty()
                                  ? with_free_number(" !!! ERROR !!! CANNOT WRITE SPOT-FILE FOR JOB=", sub.number)
                                  : sub.failure);
    return counts;
}

// The subtasks' report lines, in subtask order, appended to the task's report.
void merge_subtask_reports(task_report& report, std::int32_t task, std::vector<subtask_state>& subs)
{
    for (const auto& sub : subs) {
        const std::string name = formats::subtask_file("LP_", task, sub.number);
        if (!copy_report_lines(name, report.lp, task == 1 && sub.number > 1))
            report.fail(subs, with_free_number(" !!! ERROR !!! CANNOT READ LP-UNIT FOR JOB=", sub.number));
        std::remove(name.c_str());
    }
}

// SPOT_nn.tmp, written under a temporary name: a job that dies leaves no task file at all. It
// holds the strong-pixel histogram of the task, the number of subtasks, each subtask's frames
// with their strong pixels, and the cpu and wall-clock seconds of the task.
void write_task_spot_file(task_report& report, std::int32_t task, std::vector<subtask_state>& subs,
                          std::span<const std::int32_t> counts, std::span<const std::int32_t> frames, double cpu_start,
                          std::int32_t wall_start)
{
    const std::string& spot_name = report.spot_name;
    toolkit::atomic_output_file out(spot_name);
    if (!out.ok()) report.fail(subs, " !!! ERROR !!! CANNOT WRITE " + spot_name);
    formats::spot_task_writer w(out.handle());
    for (std::size_t s = 1; s < subs.size(); ++s)
        for (std::size_t v = 0; v < formats::histogram_counters; ++v)
            subs[0].histogram.counts[v] += subs[s].histogram.counts[v];
    w.histogram(subs[0].histogram.counts);
    w.subtask_count(static_cast<std::int32_t>(subs.size()));
    std::vector<unsigned char> bytes;
    for (const auto& sub : subs) {
        const std::string name = formats::subtask_file("SPOT_", task, sub.number);
        std::FILE* in = toolkit::open_regular_file(name, "rb");
        if (!in) report.fail(subs, with_free_number(" !!! ERROR !!! CANNOT READ SPOT-FILE FOR JOB=", sub.number));
        std::setvbuf(in, nullptr, _IOFBF, 1 << 20);
        w.subtask_range(sub.block.first + 1, sub.block.first + sub.block.count);
        bool read_ok = true;
        for (std::int32_t p = sub.block.first; p < sub.block.first + sub.block.count && read_ok; ++p) {
            const std::int32_t k = counts[static_cast<std::size_t>(p)];
            bytes.resize(static_cast<std::size_t>(k) * formats::strong_pixel_record_bytes);
            if (k > 0 && std::fread(bytes.data(), 1, bytes.size(), in) != bytes.size())
                read_ok = false;
            else
                w.frame(frames[static_cast<std::size_t>(p)], k, bytes);
        }
        std::fclose(in);
        if (!read_ok) report.fail(subs, with_free_number(" !!! ERROR !!! CANNOT READ SPOT-FILE FOR JOB=", sub.number));
        std::remove(name.c_str());
    }
    w.times(static_cast<float>(toolkit::cpu_seconds() - cpu_start),
            static_cast<float>(toolkit::elapsed_ms(wall_start, toolkit::wall_clock_ms()) / 1000.0));
    report.lp.flush();
    if (!w.ok() || !out.commit()) report.fail(subs, " !!! ERROR !!! CANNOT WRITE " + spot_name);
}

}  // namespace

std::vector<std::int32_t> spot_frame_list(const jobs::zuzovir_job& job)
{
    std::vector<std::int32_t> list;
    for (std::int64_t f = job.data_range_first; f <= job.data_range_last; ++f) {
        const auto in = [f](const control::frame_pair& r) { return r.first <= f && f <= r.last; };
        if (std::any_of(job.exclude_data_range.begin(), job.exclude_data_range.end(), in)) continue;
        if (std::any_of(job.spot_range.begin(), job.spot_range.end(), in)) list.push_back(static_cast<std::int32_t>(f));
    }
    return list;
}

std::vector<frame_block> task_blocks(std::int32_t m, std::int32_t jobs)
{
    std::vector<frame_block> blocks;
    if (jobs < 1 || m < 0) return blocks;
    const std::int32_t l = m / jobs;
    const std::int64_t g = static_cast<std::int64_t>(jobs) * (l + 1) - m;
    std::int32_t next = 0;
    for (std::int32_t k = 0; k < jobs; ++k) {
        const std::int32_t count = k < g ? l : l + 1;
        blocks.push_back({next, count});
        next += count;
    }
    return blocks;
}

std::vector<frame_block> subtask_blocks(std::int32_t m, std::int32_t processors)
{
    std::vector<frame_block> blocks;
    const std::int32_t s = std::min(processors, m);
    if (s < 1) return blocks;
    const std::int32_t q = m / s;
    const std::int32_t larger = m - s * q;
    std::int32_t next = 0;
    for (std::int32_t k = 0; k < s; ++k) {
        const std::int32_t count = k < larger ? q + 1 : q;
        blocks.push_back({next, count});
        next += count;
    }
    return blocks;
}

void zuzovir(const jobs::zuzovir_job& job, std::int32_t processors, std::int32_t task)
{
    frames::data_plugin plugin;
    plugin.library = job.library;
    const auto close = [&plugin] {
        if (!plugin.library) return;
        std::int32_t err = 0;
        frames::generic_close(plugin, err);
    };
    try {
        zuzovir(job, processors, task, plugin);
    } catch (...) {
        close();
        throw;
    }
    close();
}

void zuzovir(const jobs::zuzovir_job& job, std::int32_t processors, std::int32_t task, frames::data_plugin& plugin)
{
    const double cpu_start = toolkit::cpu_seconds();
    const std::int32_t wall_start = toolkit::wall_clock_ms();
    const std::int32_t machine_processors = threads::processor_count();

    check_call(job, processors, task);
    task_report report = open_task_report(task);
    scan_setup setup = split_name_template(job, report);
    if (job.data_range_first < 0 || job.data_range_first > job.data_range_last)
        report.fail_early("SPECIFIED DATA IMAGES UNAVAILABLE");
    const detector_tables tables = read_detector_tables(job, task, processors, plugin, report);

    const std::vector<std::int32_t> list = spot_frame_list(job);
    const std::span<const std::int32_t> frames = task_frames(job, task, list, report);
    // Subtask numbers go into file names as two digits.
    const std::vector<frame_block> blocks =
        subtask_blocks(static_cast<std::int32_t>(frames.size()), std::min(processors, 99));
    write_subtask_plan(report, task, blocks, frames, machine_processors);

    subtask_files_cleanup cleanup{task, static_cast<std::int32_t>(blocks.size())};
    std::vector<subtask_state> subs(blocks.size());
    create_subtask_files(report, task, blocks, subs);
    complete_scan_setup(setup, job, plugin, task, tables, frames);
    const std::vector<std::int32_t> counts = scan_subtasks(report, setup, subs);
    merge_subtask_reports(report, task, subs);
    write_task_spot_file(report, task, subs, counts, frames, cpu_start, wall_start);
    report.lp.close();
}

}  // namespace qem::spots

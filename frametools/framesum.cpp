// framesum: FRAMESUM.INP, the frame size, the loop that reads, sums and writes, and the scratch
// file of the expansion of compressed frames.
#include "frametools/framesum.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "control/run_directory.hpp"
#include "control/run_utilities.hpp"
#include "control/version.hpp"
#include "frames/cbf_writer.hpp"
#include "frames/frame_image.hpp"
#include "frames/frame_lookup.hpp"
#include "frames/frame_reader.hpp"
#include "frames/generic_data_plugin.hpp"
#include "frametools/input_line.hpp"
#include "frametools/tool_messages.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/text.hpp"

namespace qem::frametools {

namespace {

constexpr int buffer_length = 512;
const char* const scratch_name = "tmp";
const std::string illegal_keyword = " !!! ERROR !!! ILLEGAL KEYWORD OR PARAMETER VALUE";
const std::string illegal_template = " !!! ERROR !!! ILLEGAL FRAME-NAME TEMPLATE";
const std::string cannot_read_file = " !!! ERROR !!! CANNOT READ FILE";

[[noreturn]] void stop(const std::string& text) { stop_free_format({text}); }

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The word that begins at or after position `from` of the useful part; empty when none.
std::string_view word_after(const control::input_line& line, int from, int& last)
{
    const control::word_span w = control::locate_word(line.buf, from, line.end);
    last = w.last;
    return w.found() ? line.range(w.first, w.last) : std::string_view();
}

// A template's value: its first word, of at least two characters.
std::string template_word(const control::input_line& line, int from, int& last)
{
    const std::string_view w = word_after(line, from, last);
    if (w.size() < 2) stop(illegal_keyword);
    return std::string(w);
}

// The scratch file is deleted at the end only when a frame was expanded into it.
struct scratch_file {
    bool created = false;
    ~scratch_file()
    {
        if (created) ::unlink(scratch_name);
    }
};

// A template as an absolute name, its directory resolved where it exists, so that two spellings
// of one frame name give the same text.
std::string absolute_template(std::string_view t, const std::filesystem::path& cwd)
{
    const std::filesystem::path p = (cwd / std::string(trim(t))).lexically_normal();
    std::filesystem::path dir = p.parent_path();
    if (dir.string().find('?') == std::string::npos) {
        std::error_code ec;
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(dir, ec);
        if (!ec) dir = resolved;
    }
    return (dir / p.filename()).string();
}

// The first of the output frames first, first + 1, ... that would replace one of the data frames
// first..last: its number, and the data frame's in `frame`; 0 when none does. Both templates are
// absolute (absolute_template); a frame name is the template with its run of "?" replaced by
// the number.
std::int32_t first_replacing_output(const std::string& data, const std::string& output, std::int32_t outputs,
                                    std::int32_t first, std::int32_t last, std::int32_t& frame)
{
    const std::size_t dq = data.find('?'), oq = output.find('?');
    if (data.size() != output.size() || dq == std::string::npos || oq == std::string::npos) return 0;
    const std::size_t dq_end = data.find_first_not_of('?', dq), oq_end = output.find_first_not_of('?', oq);
    const auto in_run = [](std::size_t i, std::size_t a, std::size_t b) { return i >= a && i < b; };
    // Outside both runs of "?" the names are fixed: where they differ no frame name is shared.
    for (std::size_t i = 0; i < data.size(); ++i)
        if (!in_run(i, dq, dq_end) && !in_run(i, oq, oq_end) && data[i] != output[i]) return 0;
    for (std::int32_t n = first; n < first + outputs; ++n) {
        const std::string name = control::build_frame_name(n, output);
        if (name.size() != data.size()) continue;
        std::int32_t m = 0;
        bool digits = true;
        for (std::size_t i = dq; i < dq_end && digits; ++i) {
            digits = name[i] >= '0' && name[i] <= '9';
            m = 10 * m + (name[i] - '0');
        }
        if (digits && m >= first && m <= last && control::build_frame_name(m, data) == name) {
            frame = m;
            return n;
        }
    }
    return 0;
}

[[noreturn]] void refuse_output(const toolkit::output_conflict& c)
{
    stop(" !!! ERROR !!! " + toolkit::conflict_text(c));
}

// The frame size in pixels, when an allocation of that many 32-bit pixels can be indexed.
bool usable_size(std::int32_t nx, std::int32_t ny)
{
    return nx >= 1 && ny >= 1 && std::int64_t(nx) * ny <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

framesum_input read_framesum_input(std::FILE* f, toolkit::report_sink& out)
{
    if (!f) stop(" !!! ERROR !!! CANNOT READ FRAMESUM.INP");
    framesum_input in;
    control::input_line line;
    for (;;) {
        const control::read_status st = read_short_line(f, buffer_length, line);
        if (st == control::read_status::end_of_file) break;
        if (st == control::read_status::error) stop(" !!! ERROR !!! CANNOT READ FRAMESUM.INP");
        if (line.end == 0) continue;
        out.line(line.range(1, line.end));

        int consumed = 0;
        int last = 0;
        const auto value_of = [&](std::string_view key) {
            const int pos = control::find_keyword(line, key);
            if (pos) ++consumed;
            return pos ? pos + int(key.size()) : 0;
        };
        if (const int v = value_of(" NAME_TEMPLATE_OF_DATA_FRAMES=")) {
            in.data_template = template_word(line, v, last);
            const std::string_view format = word_after(line, last + 1, last);
            if (!format.empty() && format.size() <= frames::format_name_length)
                in.format = fixed(format, frames::format_name_length);
        }
        if (const int v = value_of(" NAME_TEMPLATE_OF_OUTPUT_FRAMES=")) in.output_template = template_word(line, v, last);
        if (const int v = value_of(" DATA_RANGE=")) {
            std::int32_t r[2];
            if (!control::read_ints(line, v, line.end, r, 2) || r[0] < 1 || r[1] < r[0]) stop(illegal_keyword);
            in.first = r[0];
            in.last = r[1];
        }
        if (const int v = value_of(" NX="))
            if (!control::read_ints(line, v, line.end, &in.nx, 1)) stop(illegal_keyword);
        if (const int v = value_of(" NY="))
            if (!control::read_ints(line, v, line.end, &in.ny, 1)) stop(illegal_keyword);
        if (const int v = value_of(" NUMBER_OF_DATA_FRAMES_COVERED_BY_EACH_OUTPUT_FRAME="))
            if (!control::read_ints(line, v, line.end, &in.per_output, 1) || in.per_output < 1) stop(illegal_keyword);
        if (const int v = value_of(" LIB=")) {
            const std::string_view lib = word_after(line, v, last);
            if (lib.empty()) stop(illegal_keyword);
            in.library = std::string(lib);
        }
        if (consumed != line.equals) stop(illegal_keyword);
    }
    if (in.first < 0 || in.last < in.first) stop(" !!! ERROR !!! ILLEGAL OR MISSING \"DATA_RANGE=\"");
    if (in.data_template.empty()) stop(illegal_template);
    // Frames left over after the last complete sum are read but not written; a range that holds
    // no complete sum would end the run without any output.
    if (std::int64_t{in.last} - in.first + 1 < in.per_output)
        stop(" !!! ERROR !!! DATA_RANGE= HOLDS FEWER FRAMES THAN NUMBER_OF_DATA_FRAMES_COVERED_BY_EACH_OUTPUT_FRAME=");
    if (in.library) in.format = fixed("GENERIC", frames::format_name_length);
    return in;
}

void add_frame(std::span<std::int64_t> sum, std::span<const std::int32_t> frame)
{
    const std::size_t n = std::min(sum.size(), frame.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t v = frame[i];
        const std::int64_t s = sum[i];
        sum[i] = v < 0 ? v : (s < 0 ? s : s + v);
    }
}

void store_sum(std::span<const std::int64_t> sum, std::span<std::int32_t> out)
{
    constexpr std::int64_t top = std::numeric_limits<std::int32_t>::max();
    const std::size_t n = std::min(sum.size(), out.size());
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int32_t>(std::min(sum[i], top));
}

int framesum_program()
{
    // The scratch file "tmp" belongs to one run of the directory.
    control::run_directory_lock lock;
    if (lock.acquire() == control::run_directory_lock::outcome::busy)
        stop(" !!! ERROR !!! ANOTHER RUN IS USING THIS DIRECTORY: " + control::current_directory());
    toolkit::report_sink out;
    out.line("");
    out.line(toolkit::banner_line("FRAMESUM", control::full_version(), toolkit::date_text()));
    out.line(" Merge Images and Convert to CBF-Format");
    out.line("");
    out.line(" Input parameters from file FRAMESUM.INP");
    out.line("");

    framesum_input in;
    {
        std::unique_ptr<std::FILE, file_closer> f(std::fopen("FRAMESUM.INP", "r"));
        in = read_framesum_input(f.get(), out);
    }
    frames::data_plugin plugin;
    plugin.library = in.library;

    // No output frame may replace a data frame, FRAMESUM.INP or the scratch file, nor anything
    // but a regular file; the first output is checked before any frame is read, each later one
    // before it is written.
    const std::int32_t outputs = (in.last - in.first + 1) / in.per_output;
    {
        const std::filesystem::path cwd = std::filesystem::current_path();
        const std::string data_t = absolute_template(in.data_template, cwd);
        std::int32_t frame = 0;
        if (const std::int32_t n = first_replacing_output(data_t, absolute_template(in.output_template, cwd), outputs,
                                                          in.first, in.last, frame))
            refuse_output({toolkit::output_conflict::kind::same_file, control::build_frame_name(n, in.output_template),
                           control::build_frame_name(frame, in.data_template)});
    }
    const auto check_output = [&](const std::string& name, const std::string& last_read) {
        const std::string inputs[] = {"FRAMESUM.INP", scratch_name, last_read};
        if (const auto conflict = toolkit::check_outputs(std::span(&name, 1), inputs)) refuse_output(*conflict);
    };
    if (outputs > 0) check_output(control::build_frame_name(in.first, in.output_template), "");

    static const toolkit::fortran_format status_line("(I4,1X,A)");
    scratch_file scratch;
    std::string found;
    // Looks frame `number` up, expands it when compressed and reads it (header only for an empty
    // image); the status line follows, and any failure ends the run.
    const auto read = [&](std::int32_t number, std::span<std::int32_t> image, frames::frame_header& header) {
        const std::string name = control::build_frame_name(number, in.data_template, &plugin);
        if (name.empty()) stop(illegal_template);
        std::int32_t st = frames::locate_frame_file(plugin, 0, name, scratch_name, found);
        if (st == frames::frame_status::ok) {
            if (found == scratch_name && trim(name) != scratch_name) scratch.created = true;
            st = frames::read_any_frame(plugin, 0, found, image, in.format, header);
        }
        // Every frame of a sum has the sum's size: a frame of another size is not this run's.
        if (st == frames::frame_status::ok && !image.empty() && (header.nx != in.nx || header.ny != in.ny))
            st = frames::frame_status::not_this_format;
        out.line(status_line(st, rtrim(name)));
        if (st != frames::frame_status::ok) stop_on_stderr(cannot_read_file);
    };

    frames::frame_header header;
    if (in.nx < 1 || in.ny < 1 || is_blank(in.format)) {
        read(in.first, {}, header);
        in.nx = header.nx;
        in.ny = header.ny;
    }
    if (!usable_size(in.nx, in.ny)) stop(illegal_keyword);

    const std::size_t n = std::size_t(in.nx) * std::size_t(in.ny);
    frames::frame_image image(n);
    frames::frame_image summed(n);
    std::vector<std::int64_t> sum(n, 0);
    std::int32_t output = in.first;
    std::int32_t count = 0;
    for (std::int32_t k = in.first; k <= in.last; ++k) {
        read(k, image, header);
        add_frame(sum, image);
        if (++count < in.per_output) continue;
        const std::string name = control::build_frame_name(output, in.output_template);
        if (name.empty()) stop(illegal_template);
        check_output(name, found);
        store_sum(sum, summed);
        const std::int32_t st = frames::write_cbf_frame(name, {}, summed, in.nx, in.ny);
        out.line(status_line(st, rtrim(name)));
        if (st != frames::frame_status::ok) stop_on_stderr(" !!! ERROR !!! CANNOT WRITE OUTPUT FILE");
        ++output;
        count = 0;
        std::fill(sum.begin(), sum.end(), 0);
    }
    return 0;
}

}  // namespace qem::frametools

// frameconv: the input line, the frame lookup and expansion into a scratch file beside the
// output, the two reads and the CBF write.
#include "frametools/frameconv.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>

#include "frames/cbf_writer.hpp"
#include "frames/frame_image.hpp"
#include "frames/frame_lookup.hpp"
#include "frames/frame_reader.hpp"
#include "frametools/input_line.hpp"
#include "frametools/tool_messages.hpp"
#include "toolkit/atomic_file.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/text.hpp"

namespace qem::frametools {

namespace {

constexpr int buffer_length = 1024;
const std::string not_specified = " Input file not specified";
const std::string cannot_access = " Cannot access input file";
const std::string unknown_format = " Unknown input file format";
const std::string cannot_write = " Cannot write tempfile";
const std::string same_file_message = " Input and output file are the same file";
const std::string not_regular_message = " Output file is not a regular file";

// Every message that ends the run carries the error mark.
[[noreturn]] void stop(const std::string& text) { stop_free_format({" !!! ERROR !!!" + text}); }

// The expansion's scratch file, removed on every way out.
struct scratch_removal {
    std::string name;
    ~scratch_removal() { std::remove(name.c_str()); }
};

// For one frame of an HDF5 data set ("<prefix>nnnnnn.h5") the master file "<prefix>master.h5",
// which the converter reads; empty for any other name.
std::string hdf5_master(std::string_view name)
{
    if (name.size() < 9 || name.substr(name.size() - 3) != ".h5") return {};
    for (char c : name.substr(name.size() - 9, 6))
        if (c < '0' || c > '9') return {};
    return std::string(name.substr(0, name.size() - 9)) + "master.h5";
}

// The file the frame lookup settles on for `name`, without expanding it (with a library set the
// lookup only finds); empty when there is none or a "stop" file is present.
std::string find_input(std::string_view name)
{
    frames::data_plugin finder;
    finder.library = std::string();
    std::string found;
    return frames::locate_frame_file(finder, 0, name, {}, found) == frames::frame_status::ok ? found : std::string();
}

// Ends the run on a read status other than 0. A status that the messages of the program do not
// name (a format variant that the reader does not support) is reported with its number.
void check_read(std::int32_t status)
{
    if (status == frames::frame_status::ok) return;
    if (status == frames::frame_status::unreadable) stop(cannot_access);
    if (status == frames::frame_status::not_this_format) stop(unknown_format);
    stop(" Cannot read input file, frame status " + std::to_string(status));
}

}  // namespace

frameconv_request parse_frameconv_line(std::string_view text)
{
    const control::input_line line = make_short_line(text, buffer_length);
    const std::string_view buf(line.buf);
    frameconv_request r;
    int lib_first = 0, lib_last = -1;
    if (const int pos = control::find_keyword(line, " LIB=")) {
        const control::word_span w = control::locate_word(buf, pos + 5, line.end);
        if (!w.found()) stop(unknown_format);
        r.library = std::string(line.range(w.first, w.last));
        lib_first = pos;
        lib_last = w.last;
    }
    int p = 1;
    for (;;) {
        const control::word_span w = control::locate_word(buf, p, line.end);
        if (!w.found()) break;
        p = w.last + 1;
        if (w.last >= lib_first && w.first <= lib_last) continue;
        (r.input.empty() ? r.input : r.output) = std::string(line.range(w.first, w.last));
        if (!r.output.empty()) break;
    }
    if (r.output.empty()) stop(not_specified);
    return r;
}

void frameconv(frames::data_plugin& plugin, const frameconv_request& request)
{
    if (request.library) plugin.library = *request.library;
    const std::string candidate = find_input(request.input);
    if (candidate.empty()) stop(not_specified);
    // The output file is the scratch file of the expansion and then the CBF frame: it must be
    // a regular file or a new name, and neither the frame nor, for an HDF5 frame, the data set's
    // master file.
    const std::string inputs[] = {candidate, hdf5_master(candidate)};
    if (const auto conflict = toolkit::check_outputs(std::span(&request.output, 1), inputs))
        stop(conflict->what == toolkit::output_conflict::kind::not_a_regular_file ? not_regular_message
                                                                                  : same_file_message);

    // A compressed or HDF5 frame is expanded beside the output under a temporary name, so that
    // an input that turns out to be no frame leaves an earlier output as it was.
    const scratch_removal scratch{toolkit::temporary_name(request.output + ".in")};
    std::string found;
    if (frames::locate_frame_file(plugin, 0, request.input, scratch.name, found) != frames::frame_status::ok)
        stop(cannot_access);

    std::string format = fixed(plugin.library ? "GENERIC" : "", frames::format_name_length);
    frames::frame_header header;
    check_read(frames::read_any_frame(plugin, 0, found, {}, format, header));
    if (header.nx < 1 || header.ny < 1 ||
        std::int64_t(header.nx) * header.ny > std::numeric_limits<std::int32_t>::max())
        stop(unknown_format);
    frames::frame_image image(std::size_t(header.nx) * std::size_t(header.ny));
    check_read(frames::read_any_frame(plugin, 0, found, image, format, header));
    if (frames::write_cbf_frame(request.output, {}, image, header.nx, header.ny) != frames::frame_status::ok)
        stop(cannot_write);
}

int frameconv_program()
{
    control::input_line line;
    std::string text;
    if (read_short_line(stdin, buffer_length, line) == control::read_status::ok) text = line.buf.substr(1);
    frames::data_plugin plugin;
    frameconv(plugin, parse_frameconv_line(text));
    return 0;
}

}  // namespace qem::frametools

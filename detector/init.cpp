// The INIT step: bookkeeping, report header, trusted-pixel mask, then the dark-current table
// and the gain and background tables.
#include "detector/init.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "control/run_utilities.hpp"
#include "detector/background_frame_sums.hpp"
#include "detector/dark_current.hpp"
#include "detector/trusted_mask.hpp"
#include "formats/correction_grid.hpp"
#include "frames/frame_image.hpp"
#include "frames/frame_lookup.hpp"
#include "frames/frame_reader.hpp"
#include "frames/stated_values.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/page_buffer.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/text.hpp"
#include "toolkit/threads.hpp"

namespace qem::detector {

namespace {

// The text comes in by value and goes back with the number appended, so calls can be nested: the
// NBX/NBY line is built by an inner call for NBX, then " NBY=" is added and the outer call appends
// the second number.
std::string with_int(std::string l, long long v, int w)
{
    toolkit::put_i(l, v, w);
    return l;
}

// The echo of an ellipse or rectangle: X1, X2, two blanks, Y1, Y2, two blanks, the legend.
std::string shape_line(std::string_view keyword, const std::array<float, 4>& v)
{
    std::string l(keyword);
    toolkit::put_f(l, v[0], 7, 0);
    toolkit::put_f(l, v[1], 7, 0);
    l += "  ";
    toolkit::put_f(l, v[2], 7, 0);
    toolkit::put_f(l, v[3], 7, 0);
    l += "   (X1,X2, Y1,Y2)";
    return l;
}

// Reads one spatial correction table of W x H points through the scratch name of process 1.
bool read_correction_table(frames::data_plugin& plugin, std::string_view name, std::string_view scratch,
                           std::int32_t debug, const formats::correction_grid& grid, std::vector<std::int32_t>& table)
{
    // Every status other than ok counts as failure. The caller stops the step on it, so INIT does
    // not run without both tables.
    return frames::read_table(plugin, debug, name, scratch, grid.width, grid.height, table) == frames::frame_status::ok;
}

// The input values, then the exclusions, to INIT.LP and then to standard output.
void write_input_echo(toolkit::report_sink& report, const init_arguments& args, std::int32_t nproc,
                      const std::string& date)
{
    // The lines are gathered first, so that the whole block goes to INIT.LP and then, unchanged,
    // to standard output. The order in which they are pushed is the order of the printed header.
    std::vector<std::string> head = {"",
                                     toolkit::banner_line("INIT", args.version, date),
                                     "",
                                     " INPUT PARAMETER VALUES",
                                     " ----------------------",
                                     " NAME=" + std::string(rtrim(args.name_template))};
    std::string l = " BACKGROUND_RANGE=";
    toolkit::put_i(l, args.background_first, 8);
    toolkit::put_i(l, args.background_last, 8);
    head.push_back(l);
    head.push_back(with_int(" MAXIMUM_NUMBER_OF_PROCESSORS=", nproc, 4));
    head.push_back(with_int(" SECONDS=", args.seconds, 6));
    head.push_back(with_int(" MINIMUM_VALID_PIXEL_VALUE=", args.minimum_valid_pixel_value, 8));
    // The inner call finishes the NBX part before the outer one adds NBY, both 5 wide, on a single
    // line.
    head.push_back(with_int(with_int(" NBX=", args.nbx, 5) + " NBY=", args.nby, 5));
    l = " TRUSTED_REGION=";
    toolkit::put_f(l, args.r1, 8, 2);
    toolkit::put_f(l, args.r2, 8, 2);
    head.push_back(l);
    for (const control::frame_pair& e : args.exclusions) {
        l = " EXCLUDE_DATA_RANGE=";
        toolkit::put_i(l, e.first, 6);
        toolkit::put_i(l, e.last, 6);
        head.push_back(l);
    }
    for (const auto& h : head) report.line(h);
    for (const auto& h : head) report.console(h);
}

void write_untrusted_shapes(toolkit::report_sink& report, const init_arguments& args)
{
    for (const auto& e : args.ellipses) report.both(shape_line(" UNTRUSTED_ELLIPSE=", e));
    for (const auto& r : args.rectangles) report.both(shape_line(" UNTRUSTED_RECTANGLE= ", r));
    for (const auto& q : args.quadrilaterals) {
        std::string l = " UNTRUSTED_QUADRILATERAL=";
        for (int k = 0; k < 4; ++k) {
            // The eight values are x and y in turn: corner k has x at 2k and y at 2k + 1, so the
            // second corner (k = 1) is q[2], q[3]. nearest_int saturates, so a huge input prints
            // as the 32-bit limit instead of overflowing.
            toolkit::put_i(l, nearest_int(q[2 * k]), 6);
            toolkit::put_i(l, nearest_int(q[2 * k + 1]), 6);
            l += "  ";
        }
        l += " (4 XY-pairs)";
        report.both(l);
    }
}

// The division of the list among the processes.
void write_process_ranges(toolkit::report_sink& report, std::span<const std::int32_t> images,
                          std::span<const process_range> ranges)
{
    // The ranges hold positions in the list counted from 1, hence the - 1 on indexing; what is
    // printed are frame numbers. With the list 1, 2, 6, 7 in one process the line reads 1 ... 7,
    // although 3 to 5 are excluded. A range must hold at least one position, or its last would lie
    // before its first; process_count ensures this by allowing no more processes than frames.
    for (std::size_t p = 0; p < ranges.size(); ++p) {
        std::string l = with_int(" PROCESS #", static_cast<long long>(p + 1), 3) + " COVERS THE IMAGE RANGE ";
        toolkit::put_i(l, images[static_cast<std::size_t>(ranges[p].first - 1)], 8);
        l += " ...";
        toolkit::put_i(l, images[static_cast<std::size_t>(ranges[p].last - 1)], 8);
        report.both(l);
    }
}

// The detector marks its gaps and defective pixels in every frame; a frame that cannot be read
// carries no marks, so the first frame that can be read is taken into `first`. Only a frame
// read whole is used, so its buffer needs no clearing. Returns its position in the list.
std::size_t read_first_frame(toolkit::report_sink& report, frames::data_plugin& plugin, const init_arguments& args,
                             std::span<const std::int32_t> images, const std::string& name_template,
                             const std::string& format, const std::string& scratch, std::span<std::int32_t> first)
{
    // The list's size stands for "none found yet". It keeps the loop going and is tested after it,
    // so past the fatal call `used` is a valid index.
    std::size_t used = images.size();
    std::vector<std::string> stated;  // the header's contradictions of QEM.INP
    std::string unusable;    // the line of a header value that is no finite number, with its frame
    std::string saturation;  // the line of a header saturation that leaves many pixels untrusted
    for (std::size_t i = 0; i < images.size() && used == images.size(); ++i) {
        const std::string name = control::build_frame_name(images[i], name_template, &plugin);
        // The name found, the format and the header start afresh for each frame, so nothing left
        // by a failed attempt reaches the next one.
        std::string found, fmt = format;
        frames::frame_header header;
        // The order of the tests matters: the lookup fills `found`, which the read needs, and the
        // header's size has a meaning only after a successful read. A frame whose size differs
        // from NX, NY is passed over just like one that cannot be read.
        if (frames::locate_frame_file(plugin, args.seconds, name, scratch, found) == 0 &&
            frames::read_any_frame(plugin, 0, found, first, fmt, header) == 0 && header.nx == args.nx &&
            header.ny == args.ny) {
            used = i;
            const frames::given_values given{args.qx,       args.qy,           args.wavelength,
                                             args.distance, args.starting_frame, args.starting_angle,
                                             args.oscillation_range};
            // The header is compared with the input only for the frame that is used. The texts are
            // kept and printed after the loop, once it is certain that a frame was found.
            stated = frames::stated_value_contradictions(header, given, images[i], name);
            saturation = frames::cutoff_line(header, std::int64_t{header.nx} * header.ny, name);
            if (!header.unusable_key.empty())
                unusable = " " + std::string(header.unusable_key) + " IN THE HEADER OF " + std::string(rtrim(name));
        }
    }
    // Nothing below may run without a frame: the mask would be built from a buffer with no defined
    // contents, and images[used] would lie past the end of the list.
    if (used == images.size()) report.fatal("CANNOT READ ANY IMAGE OF BACKGROUND_RANGE=");
    // The three header warnings do not stop the step, and each is independent of the others, so
    // one frame can give all of them.
    if (!unusable.empty()) {
        report.warning("THE FRAME HEADER STATES A VALUE THAT IS NO FINITE NUMBER:");
        report.both(unusable);
        report.both(" THE VALUE IS IGNORED.");
        report.both("");
    }
    if (!saturation.empty()) {
        report.warning("THE SATURATION THAT THE FRAME HEADER STATES LEAVES MANY PIXELS UNTRUSTED:");
        report.both(saturation);
        report.both(" CHECK THAT IT IS THE DETECTOR'S SATURATION: A VALUE BELOW THE DATA TAKES THE PEAKS OF");
        report.both(" THE STRONG REFLECTIONS.");
        report.both("");
    }
    if (!stated.empty()) {
        report.warning("THE FRAME HEADER CONTRADICTS QEM.INP:");
        for (const std::string& l : stated) report.both(l);
        report.both(" QEM.INP IS USED AS GIVEN. CORRECT IT IF THE HEADER IS RIGHT, AND REPEAT THE RUN.");
        report.both("");
    }
    // Only the first frame of the list and the one used are named. With used = 2, two frames were
    // passed over, but the second is not mentioned.
    if (used > 0)
        report.warning("CANNOT READ " + control::build_frame_name(images[0], name_template, &plugin) +
                       " - TRUSTED PIXELS ARE TAKEN FROM " +
                       control::build_frame_name(images[used], name_template, &plugin));
    return used;
}

// The trusted pixels of the detector, each pixel decided on its own: as many threads as
// processes.
trusted_pixel_mask trusted_mask_of(const init_arguments& args, const untrusted_shapes& shapes,
                                   std::span<const std::int32_t> first, std::span<const std::int32_t> xcorr,
                                   std::span<const std::int32_t> ycorr, std::int32_t nproc)
{
    mask_geometry g;
    g.nx = args.nx;
    g.ny = args.ny;
    g.nbx = args.nbx;
    g.nby = args.nby;
    g.r1 = args.r1;
    g.r2 = args.r2;
    g.segments = args.segments;
    // The setting is tied to the life of this object, so it must be created before the mask is
    // built and last until the return.
    threads::thread_count_scope mask_threads(nproc);
    return build_trusted_mask(g, shapes, first, xcorr, ycorr);
}

}  // namespace

std::vector<std::int32_t> background_frame_numbers(std::int32_t first, std::int32_t last,
                                                   std::span<const control::frame_pair> exclusions)
{
    std::vector<std::int32_t> list;
    // The counter has 64 bits because a 32-bit one would overflow on the increment when `last` is
    // 2147483647. For 1 .. 10 with the pair 3, 5 the list is 1, 2, 6, 7, 8, 9, 10. If last < first
    // it is empty, and a pair with its ends reversed excludes nothing.
    for (std::int64_t f = first; f <= last; ++f) {
        bool excluded = false;
        for (const control::frame_pair& e : exclusions)
            if (e.first <= f && f <= e.last) {
                excluded = true;
                break;
            }
        if (!excluded) list.push_back(static_cast<std::int32_t>(f));
    }
    return list;
}

std::int32_t process_count(std::int32_t threads, std::size_t n)
{
    // A thread count of zero or less is taken as 1. Eight threads and five frames give 5
    // processes, so none is left without a frame.
    const std::size_t p = std::min<std::size_t>(threads > 0 ? static_cast<std::size_t>(threads) : 1, n);
    return static_cast<std::int32_t>(p < 1 ? 1 : p);
}

std::vector<process_range> divide_positions(std::int32_t n, std::int32_t processes)
{
    std::vector<process_range> r;
    if (n < 1 || processes < 1) return r;
    // Using n - 1 instead of n keeps `extra` between 1 and P. For n = 10, P = 4: q = 2 and extra =
    // 2, giving 1-3, 4-6, 7-8, 9-10. For n = 8, P = 4: q = 1 and extra = 4, so all four take 2.
    const std::int32_t q = (n - 1) / processes;
    const std::int32_t extra = n - processes * q;  // ((n - 1) mod P) + 1 processes take q + 1
    std::int32_t next = 1;
    for (std::int32_t p = 1; p <= processes; ++p) {
        const std::int32_t take = p <= extra ? q + 1 : q;
        // With more processes than positions q is 0, and those after the first n get an empty run
        // whose last is first - 1.
        r.push_back({next, next + take - 1});
        next += take;
    }
    return r;
}

std::string scratch_name(std::int32_t p)
{
    char buf[32];
    // The 4 is a minimum width: process 1 gives SCRATCH_0001.tmp, while 12345 keeps its five
    // digits. The longest 32-bit number still fits the buffer.
    std::snprintf(buf, sizeof buf, "SCRATCH_%04d.tmp", p);
    return buf;
}

bool split_name_template(std::string_view text, std::string& name_template, std::string& format)
{
    const std::size_t a = text.find_first_not_of(' ');
    if (a == std::string_view::npos) return false;
    std::size_t b = text.find(' ', a);
    if (b == std::string_view::npos) return false;
    const std::size_t c = text.find_first_not_of(' ', b);
    if (c == std::string_view::npos) return false;
    std::size_t d = text.find(' ', c);
    // The format word may end the text, whereas the template must be followed by a blank.
    if (d == std::string_view::npos) d = text.size();
    if (d - c < 2 || d - c > frames::format_name_length) return false;
    // The outputs are set only after all tests have passed, so a false return leaves the caller's
    // strings as they were.
    name_template = std::string(text.substr(a, b - a));
    format = fixed(text.substr(c, d - c), frames::format_name_length);
    return true;
}

void init(const init_arguments& args, frames::data_plugin& plugin)
{
    const double cpu_start = toolkit::cpu_seconds();
    const std::int32_t wall_start = toolkit::wall_clock_ms();
    const std::string date = toolkit::date_text();
    toolkit::report_sink console;  // standard output, until INIT.LP is open
    const std::int32_t nx = args.nx, ny = args.ny;
    const std::int32_t debug = args.test > 1 ? 1 : 0;

    std::string name_template, format;
    if (!split_name_template(args.name_template, name_template, format)) console.fatal("ILLEGAL IMAGE-NAME CONSTRUCT");

    // The background frames.
    if (args.background_last < args.background_first) console.fatal("NO IMAGES SPECIFIED FOR THE INIT step");
    const std::vector<std::int32_t> images =
        background_frame_numbers(args.background_first, args.background_last, args.exclusions);
    // Each name is tried before any file is opened, so that a template which yields no name for
    // some frame stops the step at the start.
    for (std::int32_t f : images)
        if (control::build_frame_name(f, name_template, &plugin).empty()) console.fatal("ILLEGAL IMAGE-NAME CONSTRUCT");
    // The list can be empty although the range is not, when the exclusions cover all of it. From
    // here on there is at least one frame, which the division and scratch[0] rely on.
    if (images.empty() || args.background_first < 1) console.fatal("NO IMAGES SPECIFIED FOR THE INIT step");
    if (nx < 1 || ny < 1) console.fatal("NO DETECTOR SIZE NX= NY= GIVEN");
    const std::int32_t n = static_cast<std::int32_t>(images.size());
    const std::int32_t nproc = process_count(args.threads, images.size());
    const std::vector<process_range> ranges = divide_positions(n, nproc);
    std::vector<std::string> scratch;
    for (std::int32_t p = 1; p <= nproc; ++p) scratch.push_back(scratch_name(p));

    toolkit::report_sink report;
    try {
        // Opening can throw, and then there is no report to write to, so the error goes out
        // through `console`. From here on errors go through `report`.
        report = toolkit::report_sink("INIT.LP");
    } catch (const fatal_error&) {
        console.fatal("CANNOT OPEN \"INIT.LP\"");
    }
    write_input_echo(report, args, nproc, date);
    write_untrusted_shapes(report, args);
    const untrusted_shapes shapes = make_untrusted_shapes(args.ellipses, args.rectangles, args.quadrilaterals);
    write_process_ranges(report, images, ranges);
    report.flush();

    // The inputs of the mask: both spatial correction tables and the first readable frame.
    const formats::correction_grid grid = formats::make_correction_grid(nx, ny);
    std::vector<std::int32_t> xcorr, ycorr;
    // The tables are read one after the other, so both can use the scratch name of process 1.
    if (!read_correction_table(plugin, formats::x_corrections_name, scratch[0], debug, grid, xcorr) ||
        !read_correction_table(plugin, formats::y_corrections_name, scratch[0], debug, grid, ycorr))
        report.fatal("CANNOT READ \"X,Y-CORRECTIONS.cbf\"");
    // The gain statistics use the first frame again.
    const std::size_t npix = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    // `first` is only a view of this buffer, which must therefore live until the gain and
    // background tables are made.
    const toolkit::page_buffer<std::int32_t> first_buffer = toolkit::make_page_buffer<std::int32_t>(npix);
    const std::span<std::int32_t> first(first_buffer.get(), npix);
    const std::size_t used = read_first_frame(report, plugin, args, images, name_template, format, scratch[0], first);
    const trusted_pixel_mask mask = trusted_mask_of(args, shapes, first, xcorr, ycorr, nproc);
    report.both(with_int(" NUMBER OF TRUSTED DETECTOR PIXELS ", count_trusted(mask), 8));
    report.flush();

    // The dark current, then gain and background.
    const std::vector<std::int32_t> blank_table =
        blank(report, plugin, nx, ny, debug, args.offset, scratch[0], args.dark_current_image);

    gain_background_inputs in;
    in.images = images;
    in.processes = ranges;
    in.scratch_names = scratch;
    in.name_template = name_template;
    in.format = format;
    in.minimum_valid = args.minimum_valid_pixel_value;
    in.debug = debug;
    in.seconds = args.seconds;
    in.segments = args.segments;
    in.nx = nx;
    in.ny = ny;
    in.nbx = args.nbx;
    in.nby = args.nby;
    in.blank = blank_table;
    in.gain = args.gain;
    in.mask = mask;
    in.first_frame = first;
    // The position is counted from 1, as in the process ranges, while `used` is an index from 0.
    in.first_frame_position = static_cast<std::int32_t>(used) + 1;
    // The sums of the background frames for ZARUZO's ice-ring profile and shade test, formed
    // while the frames are read; the few of them that the list leaves out are read after.
    std::remove(std::string(background_sums_name).c_str());
    // The sums are given the whole BACKGROUND_RANGE=, without the exclusions, so they can call for
    // frames that are not in `images`.
    background_frame_sums frame_sums(args.background_first, args.background_last, true, nx, ny);
    in.frame_sums = &frame_sums;
    // The table step adds frames to the sums through the pointer just set, so it has to come
    // before the reading of those not taken and before finish().
    if (make_gain_background_tables(report, plugin, in) != 0) report.fatal("CANNOT DETERMINE CORRECTION TABLES");
    read_frames_not_taken(plugin, name_template, format, scratch[0], frame_sums);
    // The scratch file of process 1 is removed only here, because the reading of the remaining
    // frames is its last use.
    std::remove(scratch[0].c_str());
    const threads::thread_count_scope sums_threads(nproc);
    write_background_sums(background_sums_name,
                          {args.name_template, args.background_first, args.background_last, nx, ny},
                          frame_sums.finish());

    const double cpu = toolkit::cpu_seconds() - cpu_start;
    const double wall = toolkit::elapsed_ms(wall_start, toolkit::wall_clock_ms()) / 1000.0;
    report.timing(cpu, wall);
    report.flush();
    report.close();
}

}  // namespace qem::detector

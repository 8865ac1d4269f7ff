// The ZARUZO step driver: report head, geometry, tables, the final trust test and the files.
#include "detector/zaruzo.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <span>
#include <string>

#include "detector/background_frame_sums.hpp"
#include "detector/ice_rings.hpp"
#include "detector/module_offsets.hpp"
#include "detector/resolution_map.hpp"
#include "detector/trusted_mask.hpp"
#include "detector/zaruzo_tables.hpp"
#include "formats/correction_grid.hpp"
#include "formats/geometry_file.hpp"
#include "frames/cbf_writer.hpp"
#include "frames/frame_reader.hpp"
#include "toolkit/atomic_file.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/text.hpp"
#include "toolkit/threads.hpp"

namespace qem::detector {

namespace {

using toolkit::fortran_format;
using toolkit::report_sink;

constexpr std::string_view initial_background_name = "BKGINIT.cbf";

// The lines of the report head after the banner.
constexpr std::string_view head_text[] = {
    " modifies the initial background image BKGINIT.cbf from the INIT step by",
    " labelling detector pixels that should be ignored in the integration step",
    " and saves the results as a control image BKGPIX.cbf. Excluded pixels are",
    " marked by -3. The control images should be inspected with the QEM-Viewer.",
    "",
    " The pixels are labelled based on parameters in the input file QEM.INP:",
    " UNTRUSTED_ELLIPSE=, UNTRUSTED_RECTANGLE=, UNTRUSTED_QUADRILATERAL=,",
    " EXCLUDE_RESOLUTION_RANGE=, INCLUDE_RESOLUTION_RANGE=.",
    "",
    " In addition, ZARUZO attempts to recognize and exclude shaded regions",
    " of the detector area that are caused by intruding hardware obscuring",
    " x-ray diffraction. For this purpose each pixel value in the table is",
    " compared with the mean of all pixels at the same resolution; the result",
    " is saved in the control image ABS.cbf. Unshaded pixels should have",
    " values around 10000 while shaded regions are recognized by their lower",
    " values, typically below 7000. The acceptable value range for unshaded",
    " pixels is defined in the input file QEM.INP by the parameter",
    " VALUE_RANGE_FOR_TRUSTED_DETECTOR_PIXELS=.",
    "",
};

// Removes the scratch file of the table lookups however the step ends.
struct scratch_file_guard {
    ~scratch_file_guard() { std::remove(std::string(zaruzo_scratch_name).c_str()); }
};

// The background of the frames and their pooled sums for `table`: those INIT left when they are
// of the same frames, else read from the frames.
std::vector<std::int32_t> background_of_frames(frames::data_plugin& plugin, const zaruzo_arguments& args,
                                               std::span<const std::int32_t> table, std::int32_t nx, std::int32_t ny,
                                               pooled_frames& pooled)
{
    background_sums sums;
    if (!read_background_sums(background_sums_name,
                              {args.name_template, args.background_first, args.background_last, nx, ny}, sums))
        return ring_background(plugin, args.name_template, args.background_first, args.background_last, table, nx, ny,
                               zaruzo_scratch_name, &pooled);
    mark_untrusted_in_sums(table, sums);
    pooled = std::move(sums.pooled);
    return std::move(sums.background);
}

// The echo of the parameters, in the layout of the INIT step's listing for the shapes.
void echo_parameters(report_sink& report, const zaruzo_arguments& args)
{
    static const fortran_format ellipse("(' UNTRUSTED_ELLIPSE=',2F7.0,2X,2F7.0,2X,' (X1,X2, Y1,Y2)')");
    static const fortran_format rectangle("(' UNTRUSTED_RECTANGLE= ',2F7.0,2X,2F7.0,2X,' (X1,X2, Y1,Y2)')");
    static const fortran_format quadrilateral("(' UNTRUSTED_QUADRILATERAL=',4(2I6,2X),' (4 XY-pairs)')");
    static const fortran_format exclude("(' EXCLUDE_RESOLUTION_RANGE= ',2F10.3)");
    static const fortran_format include("(' INCLUDE_RESOLUTION_RANGE= ',2F10.3)");
    static const fortran_format value_range("(' VALUE_RANGE_FOR_TRUSTED_DETECTOR_PIXELS= ',2F10.0)");

    for (const auto& e : args.untrusted_ellipses) report.both(ellipse(e[0], e[1], e[2], e[3]));
    for (const auto& r : args.untrusted_rectangles) report.both(rectangle(r[0], r[1], r[2], r[3]));
    for (const auto& q : args.untrusted_quadrilaterals) {
        long long c[8];
        for (int k = 0; k < 8; ++k) c[k] = std::llround(static_cast<double>(q[k]));
        report.both(quadrilateral(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]));
    }
    for (const control::resolution_range& r : args.exclude_resolution) report.both(exclude(r.first, r.second));
    report.both(include(args.include_resolution[0], args.include_resolution[1]));
    report.both(value_range(args.value_range[0], args.value_range[1]));
}

// The orthonormal frame (columns ex, ey, ex x ey) of an x and a y axis: ex = x/|x|,
// y' = y|x|^2 - x(x.y), ey = y'/|y'|. False when |x| or |y'| is below 1e-6.
bool orthonormal_frame(const toolkit::vec3& x, const toolkit::vec3& y, toolkit::matrix3& frame)
{
    const float xx = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
    const float lx = std::sqrt(xx);
    if (!(lx >= 1e-6f)) return false;
    const float xy = x[0] * y[0] + x[1] * y[1] + x[2] * y[2];
    toolkit::vec3 yp;
    for (int i = 0; i < 3; ++i) yp[i] = y[i] * xx - x[i] * xy;
    const float ly = std::sqrt(yp[0] * yp[0] + yp[1] * yp[1] + yp[2] * yp[2]);
    if (!(ly >= 1e-6f)) return false;
    toolkit::vec3 ex, ey;
    for (int i = 0; i < 3; ++i) {
        ex[i] = x[i] / lx;
        ey[i] = yp[i] / ly;
    }
    frame = {ex[0],
             ex[1],
             ex[2],
             ey[0],
             ey[1],
             ey[2],
             ex[1] * ey[2] - ex[2] * ey[1],
             ex[2] * ey[0] - ex[0] * ey[2],
             ex[0] * ey[1] - ex[1] * ey[0]};
    return true;
}

// The report head: standard output first, then the new ZARUZO.LP.
void open_report(report_sink& report, std::string_view version, const std::string& date)
{
    const std::string banner = toolkit::banner_line("ZARUZO", version, date);
    report.console("");
    report.console(banner);
    report.console("");
    for (std::string_view l : head_text) report.console(l);
    try {
        report = report_sink(std::string(zaruzo_report_name));
    } catch (const fatal_error&) {
        report.fatal("CANNOT OPEN PRINTER");
    }
    report.line("");
    report.line(banner);
    report.line("");
    for (std::string_view l : head_text) report.line(l);
}

// The geometry of XPARM.QEM. The detector and every segment frame are made orthonormal; the
// normals of the file are replaced by x cross y.
toolkit::diffraction_parameters checked_geometry(report_sink& report)
{
    formats::geometry_file_result xparm = formats::read_geometry_file("XPARM.QEM");
    if (!xparm) report.fatal(formats::geometry_file_refusal(xparm, "CANNOT READ XPARM.QEM"));
    toolkit::diffraction_parameters& p = xparm.parameters;
    if (!(p.wavelength > 0)) report.fatal("ILLEGAL WAVELENGTH");

    bool geometry_ok = p.qx > 0 && p.qy > 0 &&
                       orthonormal_frame({p.detector_axes[0], p.detector_axes[1], p.detector_axes[2]},
                                         {p.detector_axes[3], p.detector_axes[4], p.detector_axes[5]}, p.detector_axes);
    for (std::size_t j = 0; j < p.segments.size() && geometry_ok; ++j) {
        toolkit::matrix3& e = p.segments[j].axes;
        geometry_ok = orthonormal_frame({e[0], e[1], e[2]}, {e[3], e[4], e[5]}, e);
    }
    if (!geometry_ok) report.fatal("WRONG DETECTOR PARAMETERS");
    return p;
}

// The user's shapes, on the raw pixel positions, marked untrusted in `background`.
void mark_untrusted_shapes(const untrusted_shapes& shapes, std::int32_t nx, std::int32_t ny,
                           std::vector<std::int32_t>& background)
{
    if (!shapes.ellipses.empty() || !shapes.rectangles.empty() || !shapes.quadrilaterals.empty()) {
#pragma omp parallel for schedule(static)
        for (std::int32_t y = 1; y <= ny; ++y) {
            std::int32_t* row = background.data() + static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(nx);
            for (std::int32_t x = 1; x <= nx; ++x)
                if (row[x - 1] >= 0 && in_untrusted_shape(shapes, static_cast<float>(x), static_cast<float>(y)))
                    row[x - 1] = frames::untrusted_pixel;
        }
    }
}

// The dark current (on the correction grid, raw pixel units) taken off the frames' background
// (1000 times pixel values per frame), at least 0 where a value is left.
void take_off_dark_current(std::span<const std::int32_t> dark, const formats::correction_grid& grid, std::int32_t nx,
                           std::int32_t ny, std::vector<std::int32_t>& frames_background)
{
#pragma omp parallel for schedule(static)
    for (std::int32_t y = 1; y <= ny; ++y)
        for (std::int32_t x = 1; x <= nx; ++x) {
            std::int32_t& v = frames_background[static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(nx) +
                                                static_cast<std::size_t>(x - 1)];
            if (v >= 0) v = static_cast<std::int32_t>(std::max<std::int64_t>(0, v - std::int64_t{1000} * dark[grid.index_of(x, y)]));
        }
}

struct trust_test_result {
    std::int64_t removed = 0, trusted = 0;
    double mean = 0;  // of the trusted values
};

// The final test: a candidate whose ABS value lies outside the accepted range [low, high] is
// removed, and so is one in a shaded strip; the limits themselves are accepted.
trust_test_result trust_test(float low, float high, std::span<const std::int32_t> abs_image,
                             const std::vector<std::uint8_t>& in_strip, std::vector<std::int32_t>& background)
{
    // The total of the trusted values is an integer: below 2^53 the double sum in pixel order
    // is that integer exactly, beyond it the sum is formed again in that order.
    std::int64_t candidates = 0, removed = 0, exact_total = 0;
    const std::int64_t pixels = static_cast<std::int64_t>(background.size());
#pragma omp parallel for schedule(static) reduction(+ : candidates, removed, exact_total)
    for (std::int64_t k = 0; k < pixels; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        const std::int32_t v = background[i];
        if (v < 0) continue;
        ++candidates;
        const float a = static_cast<float>(abs_image[i]);
        if (a < low || a > high || in_strip[i] != 0) {
            background[i] = frames::untrusted_pixel;
            ++removed;
        } else {
            exact_total += v;
        }
    }
    double total = static_cast<double>(exact_total);
    if (exact_total > (std::int64_t{1} << 53)) {
        total = 0.0;
        for (const std::int32_t v : background)
            if (v >= 0) total += static_cast<double>(v);  // the removed ones are -3 now
    }
    trust_test_result r;
    r.removed = removed;
    r.trusted = candidates - removed;
    r.mean = r.trusted > 1 ? total / static_cast<double>(r.trusted) : total;
    return r;
}

// ABS.cbf and BKGPIX.cbf encoded side by side into their temporary files, with two threads
// when the step has more than one; an exception of either is passed on.
void encode_control_images([[maybe_unused]] std::int32_t threads, toolkit::atomic_output_file& abs_file,
                           toolkit::atomic_output_file& table_file, std::span<const std::string> header_lines,
                           std::span<const std::int32_t> abs_image, const std::vector<std::int32_t>& background,
                           std::int32_t nx, std::int32_t ny, std::int32_t& abs_status, std::int32_t& table_status)
{
    std::exception_ptr write_error;
#pragma omp parallel sections num_threads(2) if (threads > 1)
    {
#pragma omp section
        try {
            abs_status = frames::write_cbf_frame_to(abs_file, shading_image_name, {}, abs_image, nx, ny);
        } catch (...) {
#pragma omp critical(zaruzo_write_error)
            write_error = std::current_exception();
        }
#pragma omp section
        try {
            table_status =
                frames::write_cbf_frame_to(table_file, background_table_name, header_lines, background, nx, ny);
        } catch (...) {
#pragma omp critical(zaruzo_write_error)
            write_error = std::current_exception();
        }
    }
    if (write_error) std::rethrow_exception(write_error);
}

void write_summary(report_sink& report, const formats::resolution_limits& range, const trust_test_result& test)
{
    static const fortran_format range_line("(' RESOLUTION RANGE RECORDED BY DETECTOR (ANGSTROM)',2F10.3)");
    static const fortran_format removed_line("(' NUMBER OF PIXELS REMOVED FROM   \"BKGINIT.cbf\"   ',I10)");
    static const fortran_format trusted_line("(' NUMBER OF TRUSTED PIXELS IN      \"BKGPIX.cbf\"   ',I10)");
    static const fortran_format mean_line("(' MEAN VALUE OF TRUSTED PIXELS IN  \"BKGPIX.cbf\"   ',F10.3)");
    report.both(range_line(range.d_max, range.d_min));
    report.both(removed_line(test.removed));
    report.both(trusted_line(test.trusted));
    report.both(mean_line(test.mean / 1000.0));
    report.both("");
}

}  // namespace

void zaruzo(const zaruzo_arguments& args, frames::data_plugin& plugin)
{
    report_sink report;  // standard output only until ZARUZO.LP is open
    const std::string date = toolkit::date_text();
    const double cpu_start = toolkit::cpu_seconds();
    const std::int32_t wall_start = toolkit::wall_clock_ms();
    scratch_file_guard scratch;
    // Every pixel loop is split by rows or pixels and sums only integers, so the files are the
    // same at any thread count.
    threads::thread_count_scope step_threads(std::max(1, args.threads));

    open_report(report, args.version, date);
    echo_parameters(report, args);
    const untrusted_shapes shapes =
        make_untrusted_shapes(args.untrusted_ellipses, args.untrusted_rectangles, args.untrusted_quadrilaterals);

    toolkit::diffraction_parameters p = checked_geometry(report);
    const std::int32_t hx = smoothing_half_width(p.qx), hy = smoothing_half_width(p.qy);
    std::vector<toolkit::segment_geometry_record> segments;
    if (!(toolkit::laboratory_segments(p, segments) > 0)) report.fatal("WRONG DETECTOR PARAMETERS");

    // Tables.
    const std::int32_t nx = p.nx, ny = p.ny;
    const formats::correction_grid grid = formats::make_correction_grid(nx, ny);
    std::vector<std::int32_t> xcorr, ycorr, background;
    const auto load = [&plugin](std::string_view name, std::int32_t w, std::int32_t h, std::vector<std::int32_t>& out) {
        return frames::read_table(plugin, 0, name, zaruzo_scratch_name, w, h, out) == frames::frame_status::ok;
    };
    if (!load(formats::x_corrections_name, grid.width, grid.height, xcorr) ||
        !load(formats::y_corrections_name, grid.width, grid.height, ycorr))
        report.fatal("CANNOT READ \"X,Y-CORRECTIONS.cbf\"");
    if (!load(initial_background_name, nx, ny, background)) report.fatal("CANNOT READ BKGINIT.cbf");

    mark_untrusted_shapes(shapes, nx, ny, background);
    // The resolution of every pixel, for the ABS table and the ring profile.
    const pixel_resolution_map map = make_pixel_resolution_map(p, segments, xcorr, ycorr);
    xcorr = {};
    ycorr = {};

    // Shading: the ratio to the shell mean, smoothed over the wide box for ABS.cbf and over a
    // narrow one for the strips that the wide box does not see.
    const resolution_window window{args.include_resolution[0], args.include_resolution[1], args.exclude_resolution};
    // The tables are set whole (by the ABS table and the smoothing) before they are read.
    const std::size_t pixel_total = background.size();
    std::unique_ptr<std::int32_t[]> ratio_table(new std::int32_t[pixel_total]);
    const std::unique_ptr<std::int32_t[]> abs_table(new std::int32_t[pixel_total]);
    const std::span<std::int32_t> ratios(ratio_table.get(), pixel_total), abs_image(abs_table.get(), pixel_total);
    std::unique_ptr<float[]> level_table(new float[pixel_total]);
    const std::span<float> levels(level_table.get(), pixel_total);
    const formats::resolution_limits range = make_abs_table(map, window, background, ratios, levels);
    if (!(range.d_min < range.d_max)) report.fatal("WRONG DETECTOR PARAMETERS");
    smooth(hx, hy, nx, ny, ratios, abs_image);
    std::vector<std::uint8_t> in_strip = find_shaded_strips(strip_half_width(hx), strip_half_width(hy), nx, ny,
                                                            args.value_range[0], background, ratios);

    // The background frames, read once (by INIT, which leaves their sums): their plain sums show
    // a shade that the table, of a few photons or too coarse for a thin arm, does not, and their
    // profile the ice rings.
    pooled_frames pooled;
    std::vector<std::int32_t> frames_background = background_of_frames(plugin, args, background, nx, ny, pooled);
    std::vector<std::int32_t> dark, gain;
    if (pooled.frames > 0 && load("BLANK.cbf", grid.width, grid.height, dark) &&
        load("GAIN.cbf", grid.width, grid.height, gain)) {
        // What the table expects at a pixel: the mean at its resolution times the ratio of
        // ABS.cbf, which follows the slow changes around the beam (polarization) over the wide
        // box, where a thin strip of shade takes a small part.
        const std::int64_t pixels = static_cast<std::int64_t>(levels.size());
#pragma omp parallel for schedule(static)
        for (std::int64_t k = 0; k < pixels; ++k) {
            const std::size_t i = static_cast<std::size_t>(k);
            levels[i] = levels[i] >= 0.0f && abs_image[i] >= 0 ? levels[i] * static_cast<float>(abs_image[i]) / 10000.0f
                                                                : -1.0f;
        }
        const std::int32_t half_widths[] = {2, strip_half_width(std::max(hx, hy))};
        const std::vector<std::uint8_t> shade = find_shade_in_frames(
            nx, ny, half_widths, args.value_range[0] / 10000.0f, {&pooled, levels, dark, gain});
#pragma omp parallel for schedule(static)
        for (std::int64_t k = 0; k < pixels; ++k) in_strip[static_cast<std::size_t>(k)] |= shade[static_cast<std::size_t>(k)];
    }
    pooled = {};
    level_table.reset();

    // The pixels that the trust test removes: those that were candidates before it.
    const std::int64_t pixels = static_cast<std::int64_t>(background.size());
    std::vector<std::uint8_t> removed(background.size());
#pragma omp parallel for schedule(static)
    for (std::int64_t k = 0; k < pixels; ++k) removed[static_cast<std::size_t>(k)] = background[static_cast<std::size_t>(k)] >= 0 ? 1 : 0;
    const trust_test_result test = trust_test(args.value_range[0], args.value_range[1], abs_image, in_strip, background);
#pragma omp parallel for schedule(static)
    for (std::int64_t k = 0; k < pixels; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        removed[i] = removed[i] != 0 && background[i] < 0 ? 1 : 0;
    }
    // Modules with an offset of their own stand apart at every resolution; the trust test
    // removes the lowest of them whole.
    const std::vector<offset_band> bands = find_offset_bands(ratios, removed, nx, ny);
    const removed_region largest = largest_removed_region(removed, nx, ny);
    ratio_table.reset();
    removed = {};
    // The ring profile takes the pixels of the final table.
    const std::int64_t frame_pixels = static_cast<std::int64_t>(frames_background.size());
#pragma omp parallel for schedule(static)
    for (std::int64_t k = 0; k < frame_pixels; ++k)
        if (background[static_cast<std::size_t>(k)] < 0) frames_background[static_cast<std::size_t>(k)] = frames::untrusted_pixel;

    // ABS.cbf and BKGPIX.cbf are encoded side by side into their temporary files; ABS.cbf is
    // put in place first, and BKGPIX.cbf last, once the table is known not to be empty.
    std::string factor = " FACTOR=";
    toolkit::put_e(factor, 1000.0, 14, 5);
    const std::string header_lines[] = {factor};
    toolkit::atomic_output_file abs_file{std::string(shading_image_name)};
    toolkit::atomic_output_file table_file{std::string(background_table_name)};
    std::int32_t abs_status = 0, table_status = 0;
    encode_control_images(args.threads, abs_file, table_file, header_lines, abs_image, background, nx, ny, abs_status,
                          table_status);
    if (abs_status != frames::frame_status::ok || !abs_file.commit()) report.fatal("CANNOT WRITE ABS.cbf");

    write_summary(report, range, test);
    if (test.trusted < 1) report.fatal("BACKGROUND TABLE IS EMPTY");
    report_offset_bands(report, bands);
    report_large_removed_region(report, largest, test.removed + test.trusted);

    // Ice rings, in the profile of the background frames on the pixels of the table, above the
    // dark current: a ring is judged against the background it adds to, and modules with
    // offsets of their own that the dark current takes off make no steps in the profile.
    if (!frames_background.empty() && (dark.size() == grid.size() || load("BLANK.cbf", grid.width, grid.height, dark)))
        take_off_dark_current(dark, grid, nx, ny, frames_background);
    if (!frames_background.empty()) {
        const background_profile profile = ring_profile(map, window, frames_background);
        report_ice_rings(report,
                         rings_at_every_azimuth(
                             rings_that_raise_most_pixels(find_ice_rings(profile), profile, frames_background), profile));
    }

    // BKGPIX.cbf stores 1000 times the background, as BKGINIT.cbf does.
    if (table_status != frames::frame_status::ok || !table_file.commit()) report.fatal("CANNOT WRITE BKGPIX.cbf");

    report.timing(toolkit::cpu_seconds() - cpu_start,
                  toolkit::elapsed_ms(wall_start, toolkit::wall_clock_ms()) / 1000.0);
    report.close();
}

}  // namespace qem::detector

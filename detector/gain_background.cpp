// GAIN.cbf and BKGINIT.cbf from the background frames.
#include "detector/gain_background.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <exception>

#include "control/run_utilities.hpp"
#include "detector/frame_statistics.hpp"
#include "detector/hot_pixels.hpp"
#include "detector/trusted_mask.hpp"
#include "formats/correction_grid.hpp"
#include "frames/cbf_writer.hpp"
#include "frames/frame_fetch.hpp"
#include "frames/frame_image.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/page_buffer.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/text.hpp"
#include "toolkit/threads.hpp"

namespace qem::detector {

namespace {

constexpr float scale = 1000.0f;

std::string fixed_line(std::string_view text, long long v, int w)
{
    std::string l(text);
    toolkit::put_i(l, v, w);
    return l;
}

std::string fixed_line(std::string_view text, double v, int w, int d)
{
    std::string l(text);
    toolkit::put_f(l, v, w, d);
    return l;
}

}  // namespace

estimate_sums& estimate_sums::operator+=(const estimate_sums& o)
{
    for (std::size_t i = 0; i < count.size(); ++i) {
        count[i] += o.count[i];
        gain[i] += o.gain[i];
        background[i] += o.background[i];
    }
    return *this;
}

std::string factor_line()
{
    std::string l = " FACTOR=";
    toolkit::put_e(l, 1000.0, 14, 5);
    return l;
}

namespace {

// Reads the frame at list position i (from 1) through the scratch name of process p. A frame of
// another size is read only in part, or not at all, and is refused.
std::int32_t read_frame(frames::data_plugin& plugin, const gain_background_inputs& in, std::size_t p, std::int32_t i,
                        std::span<std::int32_t> frame)
{
    const std::string name =
        control::build_frame_name(in.images[static_cast<std::size_t>(i - 1)], in.name_template, &plugin);
    return frames::fetch_frame(plugin, {name, in.seconds, in.scratch_names[p], in.debug, in.format, in.nx, in.ny},
                               frame);
}

}  // namespace

estimate_sums estimate_process_gain_background(frames::data_plugin& plugin, const gain_background_inputs& in,
                                               std::size_t p, std::span<frame_estimate> results,
                                               standing_out_pixels& standing_out)
{
    const std::size_t np = formats::make_correction_grid(in.nx, in.ny).size();
    // Never cleared: a frame that is not read whole is not used.
    const std::size_t npix = static_cast<std::size_t>(in.nx) * static_cast<std::size_t>(in.ny);
    const process_range range = in.processes[p];
    const bool reuse = in.debug == 0 && in.first_frame.size() >= npix;
    toolkit::page_buffer<std::int32_t> frame_buffer;
    std::span<std::int32_t> frame = in.first_frame.first(reuse ? npix : 0);
    if (!reuse || in.first_frame_position != range.first) {
        frame_buffer = toolkit::make_page_buffer<std::int32_t>(npix);
        frame = std::span<std::int32_t>(frame_buffer.get(), npix);
    }
    std::vector<float> gain(np), bkg(np), work(np);
    estimate_sums sums(np);
    for (std::int32_t i = range.first; i <= range.last; ++i) {
        frame_estimate& result = results[static_cast<std::size_t>(i - 1)];
        result = frame_estimate{};
        std::span<const std::int32_t> values = frame;
        std::int32_t status = 0;
        if (reuse && i == in.first_frame_position) {
            values = in.first_frame;
        } else {
            status = read_frame(plugin, in, p, i, frame);
        }
        if (in.frame_sums)
            in.frame_sums->take(in.images[static_cast<std::size_t>(i - 1)],
                                status == 0 ? values : std::span<const std::int32_t>());
        if (status != 0) continue;
        ++standing_out.frames_read;
        find_standing_out_pixels(values, in.mask, in.nx, in.ny, in.minimum_valid, standing_out.hits);

        // Pixels below the minimum valid value or untrusted in the mask count as marked.
        const pixel_filter filter{in.mask, in.minimum_valid};
        estimate_gain_background(in.segments, in.nx, in.ny, in.nbx, in.nby, values, in.blank, gain, bkg, work, &filter);

        std::int32_t points = 0;
        float gain_sum = 0.0f, bkg_sum = 0.0f;
        for (std::size_t k = 0; k < np; ++k) {
            if (!(gain[k] > 0.0f && bkg[k] >= 0.0f)) continue;
            ++sums.count[k];
            sums.gain[k].add(gain[k]);
            sums.background[k].add(bkg[k]);
            ++points;
            gain_sum += gain[k];
            bkg_sum += bkg[k];
        }
        result.points = points;
        if (points > 0) {
            result.mean_gain = gain_sum / static_cast<float>(points);
            result.mean_background = bkg_sum / static_cast<float>(points);
        }
    }
    return sums;
}

averaged_estimates average_estimates(const estimate_sums& sums, float mean_gain,
                                     std::span<const segment_window> segments, std::int32_t nx, std::int32_t ny)
{
    const formats::correction_grid grid = formats::make_correction_grid(nx, ny);
    averaged_estimates a;
    a.gain_grid.assign(grid.size(), no_value);
    const std::int64_t npix = std::int64_t{nx} * ny;
    a.background.resize(static_cast<std::size_t>(npix));
    float* const background = a.background.data();
#pragma omp parallel for schedule(static)
    for (std::int64_t k = 0; k < npix; ++k) background[k] = 0.0f;

    // Representative pixels: (x, y) multiples of 4, the pixel of point (x/4 - 1, y/4 - 1).
    for (const segment_window& s : segments) {
        const std::int32_t x1 = std::max(s[0], 1), x2 = std::min(s[1], nx);
        const std::int32_t y1 = std::max(s[2], 1), y2 = std::min(s[3], ny);
        for (std::int32_t y = (y1 + 3) / 4 * 4; y <= y2; y += 4)
            for (std::int32_t x = (x1 + 3) / 4 * 4; x <= x2; x += 4) {
                const std::size_t p = static_cast<std::size_t>(y / 4 - 1) * static_cast<std::size_t>(grid.width) +
                                      static_cast<std::size_t>(x / 4 - 1);
                const std::int32_t n = sums.count[p];
                float& b = a.background[pixel_index(x, y, nx)];
                if (n >= 1) {
                    a.gain_grid[p] = static_cast<float>(sums.gain[p].value() / n);
                    b = static_cast<float>(sums.background[p].value() / n);
                } else {
                    a.gain_grid[p] = mean_gain;
                    b = no_value;
                }
            }
    }

    // The other pixels of each segment, from the four representative pixels around them.
    for (const segment_window& s : segments) {
        const std::int32_t x1 = std::max(s[0], 1), x2 = std::min(s[1], nx);
        const std::int32_t y1 = std::max(s[2], 1), y2 = std::min(s[3], ny);
#pragma omp parallel for schedule(static)
        for (std::int32_t y = y1; y <= y2; ++y) {
            const std::int32_t y0 = y / 4 * 4;
            const float fy = static_cast<float>(y % 4) * 0.25f;
            const bool row0 = y0 >= y1, row1 = y0 + 4 <= y2;
            for (std::int32_t x = x1; x <= x2; ++x) {
                if (x % 4 == 0 && y % 4 == 0) continue;
                const std::int32_t x0 = x / 4 * 4;
                const float fx = static_cast<float>(x % 4) * 0.25f;
                const bool col0 = x0 >= x1, col1 = x0 + 4 <= x2;
                float sum = 0.0f, total = 0.0f;
                auto use = [&](bool inside, std::int32_t xn, std::int32_t yn, float weight) {
                    if (!inside) return;
                    const float b = a.background[pixel_index(xn, yn, nx)];
                    if (b < 0.0f) return;
                    sum += weight * b;
                    total += weight;
                };
                use(col0 && row0, x0, y0, (1.0f - fx) * (1.0f - fy));
                use(col1 && row0, x0 + 4, y0, fx * (1.0f - fy));
                use(col0 && row1, x0, y0 + 4, (1.0f - fx) * fy);
                use(col1 && row1, x0 + 4, y0 + 4, fx * fy);
                // Without enough support the pixel has no background, rather than a background of 0.
                a.background[pixel_index(x, y, nx)] = total >= 0.1f ? sum / total : no_value;
            }
        }
    }
    return a;
}

void initial_background_values(std::span<const float> background, std::span<const std::int8_t> mask,
                               std::span<std::int32_t> t)
{
    const std::int64_t n = static_cast<std::int64_t>(t.size());
#pragma omp parallel for schedule(static)
    for (std::int64_t k = 0; k < n; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        const float v = scale * background[i];
        if (mask[i] == untrusted_mark)
            t[i] = frames::untrusted_pixel;
        else if (v >= 0.0f && v < 2147483648.0f)
            t[i] = nearest_int(v);
        else
            t[i] = -2;
    }
}

std::vector<std::int32_t> initial_background_values(std::span<const float> background,
                                                    std::span<const std::int8_t> mask)
{
    std::vector<std::int32_t> t(background.size());
    initial_background_values(background, mask, t);
    return t;
}

std::vector<std::int32_t> gain_values(std::span<const float> smoothed, std::span<const std::int8_t> mask,
                                      std::int32_t nx, std::int32_t ny)
{
    const formats::correction_grid grid = formats::make_correction_grid(nx, ny);
    const std::size_t w = static_cast<std::size_t>(grid.width);
    // The points that some trusted pixel uses. The representative pixel alone does not decide:
    // beside a module gap or a hot pixel the other pixels of its block record, and without a
    // gain no strong pixel would ever be found among them.
    std::vector<std::uint8_t> used(grid.size(), 0);
    for (std::int32_t y = 1; y <= ny; ++y) {
        const std::int8_t* row = &mask[pixel_index(1, y, nx)];
        std::uint8_t* points = &used[static_cast<std::size_t>(grid.row_of(y)) * w];
        for (std::int32_t c = 0; c < grid.width; ++c)
            for (std::int32_t x = grid.first_x(c); x <= grid.last_x(c); ++x)
                points[c] |= static_cast<std::uint8_t>(row[x - 1] != untrusted_mark);
    }
    std::vector<std::int32_t> t(grid.size());
    for (std::size_t p = 0; p < grid.size(); ++p) {
        const float v = std::min(scale * smoothed[p], 1048576.0f);
        t[p] = v > 0.0f && used[p] ? nearest_int(v) : frames::untrusted_pixel;
    }
    return t;
}

namespace {

// The section header, and the legend of the per-frame table (report file only).
void write_section_header(toolkit::report_sink& report, const gain_background_inputs& in)
{
    std::string head = " LOOK-UP TABLES FOR GAIN & BACKGROUND DETERMINED FROM DATA IMAGES";
    toolkit::put_i(head, in.images.front(), 7);
    toolkit::put_i(head, in.images.back(), 7);
    const std::string first_block[] = {"", head, " The tables are saved as files GAIN.cbf & BKGINIT.cbf", ""};
    for (const auto& l : first_block) report.line(l);
    static const char* const legend[] = {
        " *** DEFINITION OF SYMBOLS ***",
        " FRAME#   = running number of the data image",
        " SCALE    = SCALING FACTOR FOR THIS DATA IMAGE",
        " BACKGND  = MEAN BACKGROUND IN AN IMAGE PIXEL FOR THIS IMAGE",
        "  GAIN    = MEAN OF THE GAIN-VALUES ON DATA IMAGE",
        "            \"GAIN\" RELATES POISSON-DISTRIBUTED X-RAY COUNTS",
        "            TO DATA IMAGE PIXEL VALUES SUCH THAT",
        "            GAIN * X-RAY_COUNTS = PIXEL_VALUE - DARK CURRENT",
        " #PIXEL   = NUMBER OF SAMPLING POINTS ON DATA IMAGE USED",
        "            FOR DETERMINATION OF GAIN & BACKGROUND.",
        "            <0 SPECIFIES AN ERROR CODE AFTER ACCESSING IMAGE",
        "            -1: CANNOT OPEN OR READ IMAGE FILE",
        "            -3: WRONG DATA FORMAT",
        "",
        "  FRAME#     SCALE     BACKGND       GAIN     #PIXEL  ",
        "",
    };
    for (const char* l : legend) report.line(l);
    if (report.has_file())
        for (const auto& l : first_block) report.console(l);
    report.flush();
}

// The parallel reading: every process has its own buffers, sums and list positions. The
// scratch files of the processes are removed whether or not they were ever made.
std::vector<estimate_sums> read_background_frames(toolkit::report_sink& report, frames::data_plugin& plugin,
                                                  const gain_background_inputs& in,
                                                  std::vector<frame_estimate>& results,
                                                  std::vector<standing_out_pixels>& standing_out)
{
    const std::size_t nproc = in.processes.size();
    std::vector<estimate_sums> sums(nproc);
    standing_out.assign(nproc, {});
    std::vector<char> failed(nproc, 0);
    std::vector<std::exception_ptr> fatal(nproc);
    const std::int64_t count = static_cast<std::int64_t>(nproc);
#pragma omp parallel for schedule(static)
    for (std::int64_t p = 0; p < count; ++p) {
        const std::size_t q = static_cast<std::size_t>(p);
        try {
            sums[q] = estimate_process_gain_background(plugin, in, q, results, standing_out[q]);
        } catch (const fatal_error&) {
            fatal[q] = std::current_exception();  // a frame that cannot be unpacked on a full disk
        } catch (...) {
            failed[q] = 1;
        }
    }
    for (std::size_t p = 0; p < nproc; ++p) std::remove(in.scratch_names[p].c_str());
    for (const std::exception_ptr& e : fatal)
        if (e) std::rethrow_exception(e);
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) {
        report.error("OUT OF MEMORY WHILE READING THE BACKGROUND IMAGES");
        throw fatal_error(" !!! ERROR !!! OUT OF MEMORY WHILE READING THE BACKGROUND IMAGES", 1, true);
    }
    return sums;
}

// The partial sums added into the first, point by point in process order (exactly, so
// neither the division of the frames nor that of the points matters).
void combine_process_sums(std::vector<estimate_sums>& sums, std::size_t np)
{
    estimate_sums& total = sums[0];
    const std::size_t nproc = sums.size();
    const std::int64_t points = static_cast<std::int64_t>(np);
#pragma omp parallel for schedule(static)
    for (std::int64_t k = 0; k < points; ++k) {
        const std::size_t q = static_cast<std::size_t>(k);
        for (std::size_t p = 1; p < nproc; ++p) {
            total.count[q] += sums[p].count[q];
            total.gain[q] += sums[p].gain[q];
            total.background[q] += sums[p].background[q];
        }
    }
}

// The mask of the inputs with the hot pixels among the frames of all processes untrusted, and
// their report.
trusted_pixel_mask mask_with_hot_pixels(toolkit::report_sink& report, const gain_background_inputs& in,
                                        std::vector<standing_out_pixels>& standing_out)
{
    std::vector<std::uint32_t> hits;
    std::int32_t frames_read = 0;
    for (standing_out_pixels& s : standing_out) {
        hits.insert(hits.end(), s.hits.begin(), s.hits.end());
        frames_read += s.frames_read;
        s.hits = {};
    }
    const std::vector<hot_pixel> hot = hot_pixels_of(hits, frames_read);
    trusted_pixel_mask mask(in.mask.begin(), in.mask.end());
    for (const hot_pixel& h : hot) mask[h.index] = untrusted_mark;
    report_hot_pixels(report, hot, in.nx, frames_read);
    return mask;
}

// The frames that gave estimates and the mean of their gains.
struct frame_means {
    std::int32_t used = 0;
    float gain = 0.0f;
};

// The per-frame table, each frame scaled by the mean background of the frames used.
frame_means write_frame_table(toolkit::report_sink& report, std::span<const frame_estimate> results)
{
    float frame_bkg = 0.0f, frame_gain = 0.0f;
    std::int32_t used = 0;
    for (const frame_estimate& r : results)
        if (r.points > 0) {
            frame_bkg += r.mean_background;
            frame_gain += r.mean_gain;
            ++used;
        }
    if (used > 0) {
        frame_bkg /= static_cast<float>(used);
        frame_gain /= static_cast<float>(used);
    }
    static const toolkit::fortran_format frame_line("(1X,I7,3ES12.4,I8)");
    for (std::size_t i = 0; i < results.size(); ++i) {
        const frame_estimate& r = results[i];
        const float s = r.mean_background > 0.0f && frame_bkg > 0.0f ? r.mean_background / frame_bkg : 0.0f;
        report.line(frame_line(static_cast<long long>(i + 1), s, r.mean_background, r.mean_gain, r.points));
    }
    return {used, frame_gain};
}

// BKGINIT.cbf, the background of every pixel times 1000, is written while the statistics of
// the trusted pixels with a background are summed in pixel order; the background is released
// after. `tables` holds the mask of the tables, the hot pixels among the untrusted ones.
// Returns the writer's status.
std::int32_t write_background_table(toolkit::report_sink& report, const gain_background_inputs& tables,
                                    averaged_estimates& a, std::span<const std::string> factor)
{
    const std::span<const std::int8_t> mask = tables.mask;
    const std::size_t npix = static_cast<std::size_t>(tables.nx) * static_cast<std::size_t>(tables.ny);
    std::int64_t bkg_count = 0;
    double bkg_sum = 0.0;
    float bkg_min = FLT_MAX, bkg_max = 0.0f;
    std::int32_t st = 0;
    {
        const toolkit::page_buffer<std::int32_t> table = toolkit::make_page_buffer<std::int32_t>(npix);
        const std::span<std::int32_t> t(table.get(), npix);
        initial_background_values(a.background, mask, t);
        std::exception_ptr write_error;
#pragma omp parallel sections num_threads(2) if (tables.processes.size() > 1)
        {
#pragma omp section
            for (std::size_t i = 0; i < npix; ++i) {
                const float b = a.background[i];
                if (mask[i] == untrusted_mark || b < 0.0f) continue;
                ++bkg_count;
                bkg_sum += b;
                bkg_min = std::min(bkg_min, b);
                bkg_max = std::max(bkg_max, b);
            }
#pragma omp section
            try {
                st = frames::write_cbf_frame("BKGINIT.cbf", factor, t, tables.nx, tables.ny);
            } catch (...) {
                write_error = std::current_exception();
            }
        }
        if (write_error) std::rethrow_exception(write_error);
        a.background.clear();
        a.background.shrink_to_fit();
    }
    const double bkg_mean = bkg_count > 0 ? bkg_sum / static_cast<double>(bkg_count) : 0.0;
    report.both("");
    report.both(fixed_line(" NUMBER OF PIXELS USED FOR DATA COLLECTION      ", bkg_count, 15));
    report.both(fixed_line(" MEAN BACKGROUND IN A DATA IMAGE PIXEL          ", bkg_mean, 15, 3));
    report.both(fixed_line(" MINIMUM BACKGROUND VALUE                       ", bkg_min, 15, 3));
    report.both(fixed_line(" MAXIMUM BACKGROUND VALUE                       ", bkg_max, 15, 3));
    report.both(fixed_line(" Values saved on \"BKGINIT.cbf\" are multiplied by", 1000.0, 15, 3));
    return st;
}

// A given GAIN= that the background of the frames contradicts several-fold: the standard
// deviations of every later step would be as far off.
constexpr float gain_factor = 2.0f;

void warn_of_contradicted_gain(toolkit::report_sink& report, float given, float estimated)
{
    if (!(estimated > 0.0f) || (given <= gain_factor * estimated && estimated <= gain_factor * given)) return;
    static const toolkit::fortran_format values("(' GAIN=',F10.3,'  GIVEN,',F10.3,'  ESTIMATED FROM THE BACKGROUND')");
    report.both("");
    report.warning("THE BACKGROUND OF THE FRAMES CONTRADICTS GAIN= OF QEM.INP:");
    report.both(values(given, estimated));
    report.both(" REMOVE GAIN= FROM QEM.INP (IT IS THEN ESTIMATED) OR CORRECT IT, AND REPEAT INIT.");
    report.both(" IF THE FRAMES CARRY AN OFFSET, GIVE IT BY OFFSET= OR DARK_CURRENT_IMAGE= FIRST.");
}

// A counting detector's background varies at least as much as its mean in photons; values
// whose variance lies far below their mean carry a pedestal that is not taken off, and the gain
// estimated from them is too small by the pedestal's share of the mean.
constexpr float lowest_counting_gain = 0.6f;

void warn_of_pedestal(toolkit::report_sink& report, std::span<const std::int32_t> blank, float estimated)
{
    if (!(estimated > 0.0f) || estimated >= lowest_counting_gain) return;
    if (std::any_of(blank.begin(), blank.end(), [](std::int32_t d) { return d != 0; })) return;
    static const toolkit::fortran_format values("(' VARIANCE/MEAN OF THE BACKGROUND',F10.3)");
    report.both("");
    report.warning("THE BACKGROUND VARIES FAR LESS THAN ITS MEAN: THE FRAMES CARRY AN OFFSET.");
    report.both(values(estimated));
    report.both(" GIVE THE OFFSET BY OFFSET= OR DARK_CURRENT_IMAGE= IN QEM.INP AND REPEAT INIT.");
}

// The gain table of a constant given by the user.
std::vector<std::int32_t> constant_gain_table(toolkit::report_sink& report, const gain_background_inputs& in,
                                              const formats::correction_grid& grid)
{
    const std::size_t np = grid.size();
    const float g = scale * in.gain;
    const std::int32_t v = g < 2147483648.0f ? static_cast<std::int32_t>(g) : 2147483647;
    std::vector<std::int32_t> gain_table(np, v);
    report.both("");
    report.both("");
    report.both(" GAIN LOOK-UP TABLE \"GAIN.cbf\" is defined by user.");
    report.both(fixed_line(" The TABLE is set to 1000 times a GIVEN CONSTANT ", in.gain, 14, 3));
    std::string l = " and sampled at";
    toolkit::put_i(l, grid.width, 6);
    l += " X";
    toolkit::put_i(l, grid.height, 6);
    l += " equidistent points";
    report.both(l);
    report.both(fixed_line(" NUMBER OF GAIN VALUES IN TABLE                 ", static_cast<long long>(np), 15));
    report.both(fixed_line(" Values saved on \"GAIN.cbf\" are multiplied by   ", 1000.0, 15, 3));
    return gain_table;
}

// The gain table of the smoothed estimates on the grid, untrusted where the mask of `tables`
// (with the hot pixels) untrusts every pixel that uses a point.
std::vector<std::int32_t> estimated_gain_table(toolkit::report_sink& report, const gain_background_inputs& tables,
                                               const formats::correction_grid& grid, std::span<const float> gain_grid)
{
    const std::span<const std::int8_t> mask = tables.mask;
    const std::size_t np = grid.size();
    std::vector<float> smoothed(np);
    smooth_table(std::max(tables.nbx, 0), std::max(tables.nby, 0), grid.width, grid.height, gain_grid, smoothed);
    std::vector<std::int32_t> gain_table = gain_values(smoothed, mask, tables.nx, tables.ny);
    std::int64_t count = 0;
    double sum = 0.0;
    float gmin = FLT_MAX, gmax = -1.0f;
    for (std::size_t p = 0; p < np; ++p) {
        if (gain_table[p] < 1) continue;
        ++count;
        sum += smoothed[p];
        gmin = std::min(gmin, smoothed[p]);
        gmax = std::max(gmax, smoothed[p]);
    }
    report.both("");
    report.both(fixed_line(" NUMBER OF GAIN VALUES IN TABLE                 ", count, 15));
    report.both(fixed_line(" MEAN GAIN VALUE                                ",
                           count > 0 ? sum / static_cast<double>(count) : 0.0, 15, 3));
    report.both(fixed_line(" MINIMUM GAIN VALUE IN TABLE                    ", gmin, 15, 3));
    report.both(fixed_line(" MAXIMUM GAIN VALUE IN TABLE                    ", gmax, 15, 3));
    report.both(fixed_line(" Values saved on \"GAIN.cbf\" are multiplied by   ", 1000.0, 15, 3));
    return gain_table;
}

}  // namespace

std::int32_t make_gain_background_tables(toolkit::report_sink& report, frames::data_plugin& plugin,
                                         const gain_background_inputs& in)
{
    const formats::correction_grid grid = formats::make_correction_grid(in.nx, in.ny);
    const std::size_t np = grid.size();
    const std::size_t npix = static_cast<std::size_t>(in.nx) * static_cast<std::size_t>(in.ny);
    const std::size_t n = in.images.size();
    const std::size_t nproc = in.processes.size();
    QEM_CHECK(n >= 1 && nproc >= 1 && in.scratch_names.size() >= nproc && in.mask.size() >= npix &&
                  in.blank.size() >= np,
              "ASSERTION FAILED IN MKGBTBL");
    // One thread per process; the pixel loops after the reading use them too (each pixel on
    // its own, so the result does not depend on the count).
    threads::thread_count_scope step_threads(static_cast<int>(nproc));
    write_section_header(report, in);

    std::vector<frame_estimate> results(n);
    std::vector<standing_out_pixels> standing_out;
    std::vector<estimate_sums> sums = read_background_frames(report, plugin, in, results, standing_out);
    combine_process_sums(sums, np);
    const frame_means means = write_frame_table(report, results);
    if (means.used == 0) {
        report.error("NO BACKGROUND IMAGE GAVE AN ESTIMATE OF GAIN AND BACKGROUND");
        return no_estimates_status;
    }

    // The hot pixels join the untrusted ones of the mask; the tables see that mask only.
    const trusted_pixel_mask mask = mask_with_hot_pixels(report, in, standing_out);
    gain_background_inputs tables = in;
    tables.mask = mask;

    // Averaged estimates on the grid and the background of every pixel.
    averaged_estimates a = average_estimates(sums[0], means.gain, in.segments, in.nx, in.ny);
    sums.clear();

    const std::string factor[] = {factor_line()};
    std::int32_t st = write_background_table(report, tables, a, factor);
    if (st != 0) {
        report.error("CANNOT WRITE BKGINIT.cbf");
        return st;
    }

    warn_of_pedestal(report, in.blank, means.gain);
    if (in.gain > 0.0f) warn_of_contradicted_gain(report, in.gain, means.gain);

    // The gain table: a constant given by the user, or the smoothed estimates.
    const std::vector<std::int32_t> gain_table = in.gain > 0.0f
                                                     ? constant_gain_table(report, in, grid)
                                                     : estimated_gain_table(report, tables, grid, a.gain_grid);

    // GAIN.cbf, the gain table on the correction grid.
    st = frames::write_cbf_frame("GAIN.cbf", factor, gain_table, grid.width, grid.height);
    if (st != 0) report.error("CANNOT WRITE GAIN.cbf");
    return st;
}

}  // namespace qem::detector

// The brass-plate calibration driver: image, spots, indices, fit, tables and their test.
#include "detector/brass_plate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "detector/brass_plate_fit.hpp"
#include "detector/brass_plate_search.hpp"
#include "detector/rirera_report.hpp"
#include "formats/correction_grid.hpp"
#include "frames/cbf_writer.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"

namespace qem::detector {

namespace {

// The calibration image with negative pixels set to 0; ends the step when it cannot be read.
std::vector<std::int32_t> read_plate(toolkit::report_sink& report, frames::data_plugin& plugin,
                                     const brass_plate_calibration& c)
{
    // Only geometry.nx and geometry.ny are used here; they size the image, which is stored row by
    // row with x running fastest.
    const toolkit::diffraction_parameters& g = c.geometry;
    std::vector<std::int32_t> image(static_cast<std::size_t>(g.nx) * static_cast<std::size_t>(g.ny), 0);
    const std::int32_t status = read_rirera_image(plugin, c.image, g.nx, g.ny, c.test == 2 ? 1 : 0, image);
    // The scratch file is removed before the status is looked at, because the failure branch ends
    // the step and would leave it behind.
    std::remove(std::string(rirera_scratch_name).c_str());
    if (status != 0) {
        static const toolkit::fortran_format flag_line("('               I/O-FLAG  =',I5)");
        report.both("");
        report.error("CANNOT READ IMAGE ");
        report.both(flag_line(status));
        report.both("               DOES FILE EXIST AND HAS \"READ\" ACCESS ?");
        report.both("");
        report.fatal("CANNOT CALCULATE X/Y-CORRECTIONS");
    }
    // Negative values would pull down the mean that calibrate_brass_plate forms from this image,
    // so they count as empty pixels.
    for (std::int32_t& v : image) v = std::max(v, 0);
    return image;
}

// The kept spots after the weak ones are rejected, positions and weights in list order.
struct kept_spots {
    // Entry k of both lists belongs to the same spot, so any reordering must be done to both.
    std::vector<spot_position> positions;
    std::vector<float> weights;
};

// Drops each spot whose weight is below one fifth of the mean weight of all spots found, the weak
// ones included. Weights 1000, 900 and 100 have the mean 666.7 and the threshold 133.3, so the
// third spot goes. The centre and the average counts reported are then those of the kept spots
// only. The weights in `peaks` may be rescaled in place.
kept_spots reject_weak_spots(toolkit::report_sink& report, peak_list& peaks)
{
    const std::size_t count = peaks.positions.size();
    std::vector<float>& w = peaks.weights;
    // Weights stay within the 16-bit range of the report and the rounded weights.
    if (count > 0 && w[0] > 32767.0f) {
        // The factor comes from the first weight alone, which relies on the strongest spot
        // standing first. With w[0] = 65534 it is 0.5, and a spot of 20000 becomes 10000. Ratios
        // are kept, so the scaling does not change which spots count as weak.
        const float scale = 32767.0f / w[0];
        for (float& v : w) v *= scale;
    }
    double sum = 0;
    for (float v : w) sum += v;
    const double threshold = count > 0 ? 0.2 * sum / static_cast<double>(count) : 0.0;

    kept_spots kept;
    double sw = 0, swx = 0, swy = 0;
    for (std::size_t k = 0; k < count; ++k) {
        // Written as a negated comparison so that a weight that is not a number is dropped too.
        if (!(w[k] >= threshold)) continue;
        kept.positions.push_back(peaks.positions[k]);
        kept.weights.push_back(w[k]);
        sw += w[k];
        swx += double(w[k]) * peaks.positions[k][0];
        swy += double(w[k]) * peaks.positions[k][1];
    }
    const std::size_t n = kept.weights.size();
    static const toolkit::fortran_format centre_line("(' CENTER OF SPATIAL DISTRIBUTION OF CALIBRATION SPOTS AT',2F7.1)");
    static const toolkit::fortran_format counts_line("(' AVERAGE COUNTS OF CALIBRATION SPOTS',F10.0)");
    static const toolkit::fortran_format rejected_line("(' NUMBER OF WEAK SPOTS REJECTED',I6)");
    // The total weight is 0 when no spot is kept or all weights are 0; the centre is then printed
    // as 0, 0 instead of dividing by it.
    report.both(centre_line(sw > 0 ? swx / sw : 0.0, sw > 0 ? swy / sw : 0.0));
    report.both(counts_line(n > 0 ? sw / static_cast<double>(n) : 0.0));
    report.both(rejected_line(count - n));
    report.both("");
    return kept;
}

// Moves the spot nearest to (orgx, orgy) to the end (on equal distances the later one).
void put_origin_spot_last(kept_spots& s, float orgx, float orgy)
{
    if (s.positions.empty()) return;
    std::size_t nearest = 0;
    float best = 0.0f;
    for (std::size_t k = 0; k < s.positions.size(); ++k) {
        const float dx = s.positions[k][0] - orgx, dy = s.positions[k][1] - orgy;
        const float d2 = dx * dx + dy * dy;
        // The first spot sets the starting distance, and from then on the equality lets a later
        // spot win a tie.
        if (k == 0 || d2 <= best) {
            best = d2;
            nearest = k;
        }
    }
    // A swap, not a shift: the spot that was last takes the place of the nearest one and the
    // others stay where they are. If the nearest is already last, nothing changes.
    std::swap(s.positions[nearest], s.positions.back());
    std::swap(s.weights[nearest], s.weights.back());
}

void report_fit(toolkit::report_sink& report, const grid_fit& fit, float h)
{
    static const toolkit::fortran_format rms_line(
        "(' RMS-DEVIATION BETWEEN IDEAL AND INITIALLY CORRECTED  SPOT POSITIONS',F9.1)");
    static const toolkit::fortran_format parabolic_line("(' VALUE OF PARABOLIC CORRECTION USED ',E15.4)");
    static const toolkit::fortran_format rotation_line("(' THE BRASS PLATE IS FOUND ROTATED BY ',F7.2,' DEGREES ABOUT THE')");
    static const toolkit::fortran_format given_line("(' GIVEN LATTICE CONSTANT OF CALIBRATION GRID ',F8.2,' (pixel)')");
    static const toolkit::fortran_format refined_line("(' REFINED LATTICE CONSTANT OF CALIBRATION GRID ',F8.2,' (pixel)')");
    static const toolkit::fortran_format factor_line("('       SIZES (QX=  ,QY= ) WERE MULTIPLIED BY ',F10.4)");
    report.both(rms_line(fit.rms));
    report.both(parabolic_line(fit.parabolic));
    report.both(rotation_line(fit.rotation));
    report.both(" DETECTOR NORMAL (WITH RESPECT TO THE DIRECTION_OF_DETECTOR_X-AXIS)");
    report.both(given_line(h));
    report.both(refined_line(fit.lattice));
    report.both(" >>>>> THE GIVEN LATTICE CONSTANT WILL ALWAYS BE USED FOR");
    report.both("       COMPUTING THE SPATIAL DISTORTION CORRECTIONS;  BUT");
    report.both("       SMALLER CORRECTIONS WOULD BE OBTAINED IF THE PIXEL");
    // A given constant of 50 pixels refined to 49 prints 1.0204: with pixels larger by that
    // factor, the same holes lie 49 pixels apart and the grid needs less stretching.
    report.both(factor_line(h / fit.lattice));
    report.both("");
}

// The spot table of the report; returns the rms difference between the observed and the
// fitted corrections (pixels).
double report_spot_table(toolkit::report_sink& report, std::span<const accepted_spot> spots, const grid_fit& fit,
                         const interpolated_corrections& grid)
{
    static const toolkit::fortran_format invalid_line("(' NUMBER OF TABLE ENTRIES WITH INVALID CORRECTIONS',I6)");
    static const toolkit::fortran_format spot_line("(I5,I6,2X,2I4,2X,2F8.1,2X,2F8.1,2X,2F6.1,2X,2F6.1,2X,2F6.2,F10.2)");
    static const toolkit::fortran_format rms_line("(' RMS BETWEEN FITTED AND OBSERVED SPATIAL CORRECTIONS',F8.2)");
    report.line(invalid_line(grid.invalid));
    report.line("");
    report.line("    CALIBRATION  SPOT   ********** COORDINATES **********  ************** SPATIAL  CORRECTIONS **************");
    report.line("   #  COUNTS  INDICES      OBSERVED         IDEAL GRID       OBSERVED       FITTED      DIFFERENCE  RMS-ERROR");
    report.line("");
    double sum = 0;
    std::string text;
    // spots, fit.corrections and fit.ideal run in parallel, so the spots must still be in the
    // order in which they were fitted.
    for (std::size_t k = 0; k < spots.size(); ++k) {
        const accepted_spot& s = spots[k];
        // The fitted value is the one stored at the table point chosen for the spot, so the
        // difference shows how well the table itself reproduces the observation.
        const pixel_pair& fitted = grid.values[table_point_of(grid.grid, s)];
        const pixel_pair& observed = fit.corrections[k];
        const float dx = observed[0] - fitted[0], dy = observed[1] - fitted[1];
        const double d2 = double(dx) * dx + double(dy) * dy;
        sum += d2;
        text.clear();
        // Spot positions are held in tenths of a pixel: ix = 12346 prints as 1234.6.
        spot_line.append(text, k + 1, s.weight, s.i, s.j, s.ix / 10.0f, s.iy / 10.0f, fit.ideal[k][0], fit.ideal[k][1],
                         observed[0], observed[1], fitted[0], fitted[1], dx, dy, std::sqrt(d2));
        report.line(text);
    }
    // The mean is taken per spot over the squared length of the difference, not per coordinate.
    // Two spots that differ by (0.6, 0.8) and (0, 0) give sqrt(1/2) = 0.71.
    const double rms = spots.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(spots.size()));
    report.line("");
    report.line(rms_line(rms));
    return rms;
}

// FRAME.cbf: 1000 in the 9 x 9 box of every accepted spot, 0 elsewhere. The control image
// helps most when a calibration fails, so a failure to write it does not end the step.
void write_frame_image(std::vector<std::int32_t>& buffer, std::int32_t nx, std::int32_t ny,
                       std::span<const accepted_spot> spots)
{
    // The caller's image is overwritten to save a second buffer, so its pixels must no longer be
    // needed.
    std::fill(buffer.begin(), buffer.end(), 0);
    for (const accepted_spot& s : spots) {
        const std::int32_t x0 = nint(static_cast<float>(s.ix) / 10.0f), y0 = nint(static_cast<float>(s.iy) / 10.0f);
        // Pixels count from 1 here. A spot whose rounded centre lies outside the image gets no box
        // at all, while a box around a centre near the edge is clipped: y0 = 2 fills rows 1 to 6.
        if (x0 < 1 || x0 > nx || y0 < 1 || y0 > ny) continue;
        for (std::int32_t y = std::max(1, y0 - 4); y <= std::min(ny, y0 + 4); ++y) {
            std::int32_t* row = buffer.data() + static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(nx);
            for (std::int32_t x = std::max(1, x0 - 4); x <= std::min(nx, x0 + 4); ++x) row[x - 1] = 1000;
        }
    }
    frames::write_cbf_frame(frame_image_name, {}, buffer, nx, ny);
}

[[noreturn]] void table_failure(toolkit::report_sink& report, formats::table_write_failure failure)
{
    // Anything other than x_table is reported as the Y table, so callers must rule out `none`
    // first.
    const std::string_view name = failure == formats::table_write_failure::x_table ? formats::x_corrections_name : formats::y_corrections_name;
    report.fatal_free_format("CANNOT WRITE \"" + std::string(name) + "\"");
}

}  // namespace

// Each check ends the step on failure, so the code after it may rely on what was checked.
// Positions exist in two forms: kept.positions in image pixels, which go into the accepted spots,
// and `relative`, measured from (orgx, orgy), which serves the indexing.
void calibrate_brass_plate(toolkit::report_sink& report, frames::data_plugin& plugin, const brass_plate_calibration& c)
{
    const toolkit::diffraction_parameters& g = c.geometry;
    static const toolkit::fortran_format mean_line("(' MEAN CONTENTS OF BRASS PLATE IMAGE PIXEL ',I12)");
    static const toolkit::fortran_format found_line("(' NUMBER OF CALIBRATION SPOTS FOUND ',I12)");
    static const toolkit::fortran_format parabolic_line("(' INITIAL VALUE OF PARABOLIC CORRECTION ',E15.4)");
    static const toolkit::fortran_format calidx_line("('  !!! ERROR !!! ERROR MESSAGE CODE FROM \"CALIDX\"',I12)");
    static const toolkit::fortran_format duplicates_line("(' NUMBER OF DUPLICATE SPOTS REMOVED',I12)");
    static const toolkit::fortran_format accepted_line("(' NUMBER OF ACCEPTED CALIBRATION SPOTS ',I12)");

    report.both("");
    report.both(" SPATIAL CORRECTIONS ARE DERIVED FROM ");
    report.both(" BRASS_PLATE_IMAGE=" + std::string(rtrim(c.image)));
    report.both("");
    // Every later step divides by the spacing: a grid of no size cannot be searched for.
    const float h = c.spacing;
    // The negated comparisons also catch values that are not numbers, and isfinite catches an
    // infinite spacing, for which 1/h would be 0.
    if (!(h > 0.0f) || !std::isfinite(h) || !(g.qx > 0.0f)) report.fatal_free_format("ILLEGAL HOLE_DISTANCE= OR QX=");

    std::vector<std::int32_t> image = read_plate(report, plugin, c);
    // Summed in double, since the pixels of a whole image can exceed the 32-bit range.
    double total = 0;
    for (std::int32_t v : image) total += v;
    // An empty or very faint image still gives a mean of at least 1.
    const std::int32_t mean = std::max(nint(static_cast<float>(total / static_cast<double>(image.size()))), 1);
    report.both(mean_line(mean));

    peak_list peaks = find_image_peaks({c.mxhole, 0.65f * h, mean, 4, 4, 0}, image, g.nx, g.ny, 1);
    report.both(found_line(peaks.count));
    // The minimum is tested on the spots found, before weak and duplicate ones are dropped; fewer
    // may reach the fit.
    if (peaks.count < c.mnhole) report.fatal_free_format("INSUFFICIENT NUMBER OF CALIBRATION SPOTS");

    kept_spots kept = reject_weak_spots(report, peaks);
    // Must come before `relative` is copied, because its last entry supplies the starting indices
    // below.
    put_origin_spot_last(kept, g.orgx, g.orgy);
    std::vector<spot_position> relative = kept.positions;
    for (spot_position& p : relative) {
        p[0] -= g.orgx;
        p[1] -= g.orgy;
    }
    std::int32_t i0 = 0, j0 = 0;
    if (!relative.empty()) {
        // The spot nearest the origin need not be the hole with indices 0, 0. With h = 20 and that
        // spot at (41, -1) from the origin, the indexing starts from 2, 0.
        i0 = nint(relative.back()[0] / h);
        j0 = nint(relative.back()[1] / h);
    }

    const float e = fit_grid_distortion(h, relative);
    report.line(parabolic_line(e));

    // The matrix turns pixel offsets into hole spacings and has no off-diagonal terms: the
    // indexing starts from a grid parallel to the detector axes.
    const grid_indexing indices = index_hole_grid(relative, {1.0f / h, 0.0f, 0.0f, 1.0f / h}, 0.1f, 1, i0, j0);
    if (indices.status != 0) {
        const std::string line[] = {calidx_line(indices.status)};
        report.fatal_lines(line);
    }

    index_cells cells;
    if (!assign_index_cells(indices.i, indices.j, kept.weights, static_cast<std::int64_t>(image.size()), cells))
        report.fatal_free_format("INDICES OF CALIBRATION SPOTS SPREAD TOO WIDELY");
    report.both(duplicates_line(cells.duplicates));

    std::vector<accepted_spot> spots;
    // Each entry is a position in the kept list, negative for a cell without a spot. The accepted
    // spots therefore follow the order of the cells, not that of the kept list.
    for (std::int32_t s : cells.spot) {
        if (s < 0) continue;
        const std::size_t k = static_cast<std::size_t>(s);
        // Positions are rounded to tenths of a pixel: 1234.56 is stored as 12346.
        spots.push_back({indices.i[k], indices.j[k], nint(10.0f * kept.positions[k][0]),
                         nint(10.0f * kept.positions[k][1]), nint(kept.weights[k])});
    }
    report.both(accepted_line(spots.size()));

    const grid_fit fit = fit_hole_grid(spots, g.orgx, g.orgy, h);
    // Without a fitted grid (every spot at the origin, or all given one place) there is
    // nothing to correct toward.
    if (fit.rms < 0.0f) report.fatal_free_format("CALIBRATION GRID CANNOT BE FITTED");
    report_fit(report, fit, h);

    const interpolated_corrections grid =
        interpolate_corrections(formats::make_correction_grid(g.nx, g.ny), spots, fit.corrections, h);
    const double rms = report_spot_table(report, spots, fit, grid);

    formats::staged_correction_tables staged;
    if (const formats::table_write_failure f = staged.write(correction_tables_of(grid)); f != formats::table_write_failure::none)
        table_failure(report, f);
    // Written before the accuracy test, so that the control image is there even when the table is
    // refused. The calibration image is lost from here on.
    write_frame_image(image, g.nx, g.ny, spots);
    // The earlier tables are replaced only by tables that passed; the staged ones are
    // removed on the way out.
    if (!(rms < 1.0)) report.fatal_free_format("CORRECTION TABLE IS INACCURATE");
    if (const formats::table_write_failure f = staged.commit(); f != formats::table_write_failure::none) table_failure(report, f);
}

}  // namespace qem::detector

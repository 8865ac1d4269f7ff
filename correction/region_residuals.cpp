// Residuals of the refined spot positions by detector region.
//
// A detector plane that the geometry does not describe (a second segment left out, say) puts
// the spots recorded by it off by a shift that varies little over it, while the refinement
// fits the detector as a whole: the spots on one side of the plane's edge come out off one way,
// those on the other side the other way. Cutting a segment's spots into two parts along rows or
// columns and comparing the parts' mean residuals finds that edge; the cut of the largest
// between-part sum of squares is the best estimate of where it runs. Whether the residuals jump
// there is judged from the spots near the cut: a geometry that is wrong in another way (an
// axis, a beam) leaves residuals that vary smoothly over the detector, whose parts also differ,
// but without a jump at the cut.
#include "correction/region_residuals.hpp"

#include <algorithm>
#include <cmath>

#include "correction/orientation.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/unit_cell.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::correction {

namespace {

using toolkit::fortran_format;

using toolkit::degrees_per_radian;
// A part holds at least this many spots, and this fraction of the segment's: fewer say
// nothing of a plane of their own.
constexpr std::size_t min_part_spots = 50;
constexpr double min_part_fraction = 0.05;
// The parts fit apart when the residuals jump at the cut by this much (pixels) and by this many
// standard errors. Spots of a well-described detector, and those of a geometry wrong in another
// way, jump by a few hundredths of a pixel and a few standard errors at most; a plane shifted
// by half a pixel against the rest jumps by that much.
constexpr float min_step = 0.3f;
constexpr float min_significance = 10.0f;
// The residuals near the cut: within an eighth of the segment's extent (at least this many
// pixels) on either side, at least this many spots on each.
constexpr double near_fraction = 0.125;
constexpr double min_near_pixels = 16;
constexpr double min_near_spots = 20;

struct sums {
    double n = 0, x = 0, y = 0;
    void add(const spot_residual& s)
    {
        n += 1;
        x += s.dx;
        y += s.dy;
    }
    sums minus(const sums& o) const { return {n - o.n, x - o.x, y - o.y}; }
};

// Straight lines through the residuals x and y of the spots against their distance t from the
// cut, with a common scatter: their values at the cut and the variance of those values.
struct line_fit {
    double n = 0, t = 0, tt = 0, x = 0, tx = 0, xx = 0, y = 0, ty = 0, yy = 0;
    void add(double at, const spot_residual& s)
    {
        n += 1, t += at, tt += at * at;
        x += s.dx, tx += at * s.dx, xx += double(s.dx) * s.dx;
        y += s.dy, ty += at * s.dy, yy += double(s.dy) * s.dy;
    }
    double det() const { return n * tt - t * t; }
    std::array<double, 2> at_cut() const { return {(tt * x - t * tx) / det(), (tt * y - t * ty) / det()}; }
    double variance_at_cut() const
    {
        // Sum of squares about the lines, both components, over their degrees of freedom.
        const double bx = (n * tx - t * x) / det(), by = (n * ty - t * y) / det();
        const std::array<double, 2> a = at_cut();
        const double ss = xx - a[0] * x - bx * tx + yy - a[1] * y - by * ty;
        return std::max(ss, 0.0) / (2.0 * (n - 2)) * tt / det();
    }
};

// The first row (column) beyond a cut at `position`: pixel j covers [j - 1/2, j + 1/2), and the
// cut is moved to the nearest border between pixels.
std::int32_t first_beyond(double position) { return static_cast<std::int32_t>(std::floor(position + 1.0)); }

// The best cut of one segment's spots along one direction, ordered by their coordinate.
region_split best_cut(std::vector<spot_residual> spots, std::int32_t segment, bool rows)
{
    region_split out;
    const auto coordinate = [rows](const spot_residual& s) { return rows ? s.y : s.x; };
    std::stable_sort(spots.begin(), spots.end(),
                     [&](const spot_residual& a, const spot_residual& b) { return coordinate(a) < coordinate(b); });
    const std::size_t n = spots.size();
    const std::size_t m =
        std::max(min_part_spots, static_cast<std::size_t>(std::ceil(min_part_fraction * static_cast<double>(n))));
    if (n < 2 * m) return out;
    sums all;
    for (const spot_residual& s : spots) all.add(s);

    sums low;
    double best = -1;
    std::size_t best_k = 0;
    sums best_low;
    for (std::size_t k = 0; k + m <= n; ++k) {
        if (k >= m && coordinate(spots[k - 1]) < coordinate(spots[k])) {
            const sums high = all.minus(low);
            const double ex = high.x / high.n - low.x / low.n, ey = high.y / high.n - low.y / low.n;
            const double between = low.n * high.n / all.n * (ex * ex + ey * ey);
            if (between > best) {
                best = between;
                best_k = k;
                best_low = low;
            }
        }
        low.add(spots[k]);
    }
    if (best < 0) return out;

    const sums high = all.minus(best_low);
    out.found = true;
    out.segment = segment;
    out.rows = rows;
    out.last_low = coordinate(spots[best_k - 1]);
    out.first_high = coordinate(spots[best_k]);
    out.first = first_beyond(0.5 * (double(out.last_low) + out.first_high));
    out.mean_low = {static_cast<float>(best_low.x / best_low.n), static_cast<float>(best_low.y / best_low.n)};
    out.mean_high = {static_cast<float>(high.x / high.n), static_cast<float>(high.y / high.n)};
    out.count_low = static_cast<std::int32_t>(best_low.n);
    out.count_high = static_cast<std::int32_t>(high.n);

    // The jump at the cut, from the spots near it on either side.
    const double cut = 0.5 * (double(out.last_low) + out.first_high);
    const double lowest = coordinate(spots.front()), highest = coordinate(spots.back());
    const double near = std::max(min_near_pixels, near_fraction * (highest - lowest));
    line_fit below, above;
    for (std::size_t j = 0; j < n; ++j) {
        const double t = coordinate(spots[j]) - cut;
        if (j < best_k && t >= -near) below.add(t, spots[j]);
        if (j >= best_k && t <= near) above.add(t, spots[j]);
    }
    if (below.n < min_near_spots || above.n < min_near_spots || !(below.det() > 0) || !(above.det() > 0)) return out;
    const std::array<double, 2> a = below.at_cut(), b = above.at_cut();
    out.jump = {static_cast<float>(b[0] - a[0]), static_cast<float>(b[1] - a[1])};
    out.step = std::hypot(out.jump[0], out.jump[1]);
    const double error = std::sqrt(below.variance_at_cut() + above.variance_at_cut());
    out.significance = error > 0 ? static_cast<float>(out.step / error) : (out.step > 0 ? 1e30f : 0.0f);
    out.apart = out.step >= min_step && out.significance >= min_significance;
    return out;
}

// The windows of the two parts of a cut segment.
std::array<pixel_window, 2> parts_of(const region_split& split, const pixel_window& w)
{
    pixel_window low = w, high = w;
    if (split.rows) {
        low.y2 = split.first - 1;
        high.y1 = split.first;
    } else {
        low.x2 = split.first - 1;
        high.x1 = split.first;
    }
    return {low, high};
}

}  // namespace

std::vector<spot_residual> refined_spot_residuals(const global_geometry& geometry,
                                                  std::span<const refinement_entry> list, float max_error)
{
    std::vector<spot_residual> out;
    const toolkit::diffraction_parameters& e = geometry.experiment;
    std::vector<toolkit::segment_geometry_record> segments;
    if (toolkit::laboratory_segments(e, segments) < 0) return out;
    const laboratory_basis recip = laboratory_reciprocal_basis(e.cell, geometry.orientation);
    const toolkit::goniostat_frame g = toolkit::goniostat_frame_of(e.rotation_axis, e.incident_beam);
    if (!recip.usable || g.status != 0) return out;
    // The reciprocal axes in the goniostat frame.
    toolkit::matrix3 recip_g{};
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
            recip_g[3 * j + i] = toolkit::dot(toolkit::column(g.frame, i), toolkit::column(recip.vectors, j));

    const std::int32_t nseg = static_cast<std::int32_t>(segments.size());
    for (const refinement_entry& r : list) {
        if ((r.h == 0 && r.k == 0 && r.l == 0) || r.segment < 1 || r.segment > nseg) continue;
        const toolkit::segment_geometry_record& s = segments[static_cast<std::size_t>(r.segment - 1)];
        const float cphi = std::cos(r.phi / degrees_per_radian), sphi = std::sin(r.phi / degrees_per_radian);
        const toolkit::segment_prediction p =
            toolkit::predict_reflection(r.h, r.k, r.l, s.axes, g.frame, recip_g, g.s0g, e.incident_beam, cphi, sphi);
        if (p.status != 0) continue;
        const float x = s.orgx + s.dist * p.sd[0] / (e.qx * p.sd[2]);
        const float y = s.orgy + s.dist * p.sd[1] / (e.qy * p.sd[2]);
        const float dx = x - r.xobs, dy = y - r.yobs;
        if (!(std::fabs(dx) <= max_error) || !(std::fabs(dy) <= max_error)) continue;
        out.push_back({r.segment - 1, r.xobs, r.yobs, dx, dy});
    }
    return out;
}

region_split find_region_apart(std::span<const spot_residual> spots, std::span<const pixel_window> windows)
{
    region_split best;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        std::vector<spot_residual> own;
        for (const spot_residual& s : spots)
            if (s.segment == static_cast<std::int32_t>(i)) own.push_back(s);
        for (const bool rows : {true, false}) {
            const region_split cut = best_cut(own, static_cast<std::int32_t>(i), rows);
            if (cut.found && (!best.found || cut.significance > best.significance)) best = cut;
        }
    }
    return best;
}

std::vector<pixel_window> windows_of(std::span<const toolkit::segment_parameters> segments)
{
    std::vector<pixel_window> out;
    for (const toolkit::segment_parameters& p : segments) out.push_back({p.x1, p.x2, p.y1, p.y2});
    return out;
}

void report_region_apart(toolkit::report_sink& report, const region_split& split,
                         std::span<const toolkit::segment_parameters> segments)
{
    static const fortran_format part("(17X,A,I6,' TO',I6,':',2F8.2,I9)");
    static const fortran_format step("(17X,'JUMP AT THE EDGE',2F8.2,' PIXELS,',F8.1,' TIMES ITS STANDARD ERROR')");
    static const fortran_format edge("(17X,'THE EDGE LIES BETWEEN THE SPOTS NEAREST TO IT AT ',A,F8.1,' AND',F8.1)");
    static const fortran_format window("(17X,'SEGMENT=',4I6)");
    static const fortran_format x_axis("(17X,'  DIRECTION_OF_SEGMENT_X-AXIS=',3F10.6)");
    static const fortran_format y_axis("(17X,'  DIRECTION_OF_SEGMENT_Y-AXIS=',3F10.6)");
    static const fortran_format offsets("(17X,'  SEGMENT_ORGX=',F9.2,'  SEGMENT_ORGY=',F9.2,'  SEGMENT_DISTANCE=',F9.3)");
    if (!split.apart || split.segment < 0 || static_cast<std::size_t>(split.segment) >= segments.size()) return;
    const toolkit::segment_parameters& shared = segments[static_cast<std::size_t>(split.segment)];
    const pixel_window w{shared.x1, shared.x2, shared.y1, shared.y2};
    const std::array<pixel_window, 2> parts = parts_of(split, w);
    const std::string_view what = split.rows ? "ROWS" : "COLUMNS";
    const std::int32_t first = split.rows ? w.y1 : w.x1, last = split.rows ? w.y2 : w.x2;
    const toolkit::matrix3& a = shared.axes;
    report.both("");
    report.both(" !!! WARNING !!! THE SPOTS OF ONE PART OF THE DETECTOR FIT THE REFINED GEOMETRY APART");
    report.both("                 FROM THE REST. MEAN CALCULATED MINUS OBSERVED POSITION (PIXELS) X, Y");
    report.both("                 AND NUMBER OF SPOTS:");
    report.both(part(what, first, split.first - 1, split.mean_low[0], split.mean_low[1], split.count_low));
    report.both(part(what, split.first, last, split.mean_high[0], split.mean_high[1], split.count_high));
    report.both(step(split.jump[0], split.jump[1], split.significance));
    report.both(edge(what, split.last_low, split.first_high));
    report.both("                 THE DETECTOR MIGHT CONSIST OF SEPARATE SEGMENTS THAT QEM.INP DOES NOT");
    report.both("                 DESCRIBE. GIVE THE TWO PARTS AS SEGMENTS OF THEIR OWN, STARTING FROM");
    report.both("                 THE SEGMENT THEY SHARE:");
    for (const pixel_window& p : parts) {
        report.both(window(p.x1, p.x2, p.y1, p.y2));
        report.both(x_axis(a[0], a[1], a[2]));
        report.both(y_axis(a[3], a[4], a[5]));
        report.both(offsets(shared.orgx, shared.orgy, shared.distance));
        report.both("                   REFINE_SEGMENT= POSITION ORIENTATION");
    }
    report.both("                 WITH SEGMENT IN REFINE(VODIDAZ)=, AND RUN AGAIN.");
    report.both("");
}

}  // namespace qem::correction

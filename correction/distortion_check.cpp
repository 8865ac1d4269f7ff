// Distortion check: discrepancies spread over the correction grid with inverse-square weights.
#include "correction/distortion_check.hpp"

#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>

#include "correction/observation_records.hpp"
#include "frames/cbf_writer.hpp"
#include "frames/frame_image.hpp"
#include "frames/frame_reader.hpp"
#include "frames/generic_data_plugin.hpp"

namespace qem::correction {

namespace {

// A table point without a valid correction.
constexpr std::int32_t no_correction = 10000;
// A mean of this size or more, or one that is no number, fails the comparison in write_maps and
// leaves the table value as it was read.
constexpr float max_added_discrepancy = 1000;  // pixels

// lround takes halves away from zero whatever the rounding mode, so 2.5 gives 3 and -2.5 gives -3.
std::int32_t nearest(float v) { return static_cast<std::int32_t>(std::lround(v)); }

// The error_code overload keeps a file that does not exist, or cannot be removed, from throwing;
// the outcome is ignored.
void remove_file(std::string_view name)
{
    std::error_code ec;
    std::filesystem::remove(std::string(name), ec);
}

// Point (i, j), counted from 1, lies at pixel (4i, 4j) and is stored at (j-1)*gx + (i-1), x
// running fastest. sx and sy hold sums of weight times discrepancy and w the sum of the weights,
// so a mean exists only after the division in check_geometry_distortion.
struct discrepancy_grid {
    std::int32_t gx = 0, gy = 0;
    std::vector<float> sx, sy, w;
};

// The weighted sums of the first data set.
void accumulate(std::span<const correct_observation_record> observations, discrepancy_grid& g)
{
    std::array<float, 81> weight{};
    std::array<std::size_t, 81> point{};
    for (const correct_observation_record& r : observations) {
        // The end record closes the first data set; whatever follows it in the span is not used.
        if (r.is_end()) return;
        // A spot beyond the grid by more than the reach of its weights adds to no point; so do
        // unobserved spots (0) and positions that are no number.
        if (!std::isfinite(r.xobs) || !std::isfinite(r.yobs) || r.xobs < 1 || r.yobs < 1 ||
            r.xobs > 4.0f * static_cast<float>(g.gx + 6) || r.yobs > 4.0f * static_cast<float>(g.gy + 6))
            continue;
        // Index of the grid point nearest to the spot: xobs = 103.4 rounds to 103, (103 - 2) / 4 +
        // 1 = 26, which is pixel 104. The range check above also keeps the rounded value well
        // inside 32 bits.
        const std::int32_t i0 = (nearest(r.xobs) - 2) / 4 + 1, j0 = (nearest(r.yobs) - 2) / 4 + 1;
        std::size_t n = 0;
        float sum = 0;
        // The window of 9 by 9 points around the nearest one fills at most the 81 entries of
        // weight and point; points off the grid are skipped, so n may be smaller.
        for (std::int32_t j = j0 - 4; j <= j0 + 4; ++j) {
            if (j < 1 || j > g.gy) continue;
            for (std::int32_t i = i0 - 4; i <= i0 + 4; ++i) {
                if (i < 1 || i > g.gx) continue;
                const float dx = 4.0f * static_cast<float>(i) - r.xobs, dy = 4.0f * static_cast<float>(j) - r.yobs;
                // The weight is 1 at the spot itself, 1/2 at a distance of 4 pixels and 1/5 at 8
                // pixels; the added 16 also keeps the divisor from being zero.
                weight[n] = 16.0f / (dx * dx + dy * dy + 16.0f);
                point[n] = static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(g.gx) + static_cast<std::size_t>(i - 1);
                sum += weight[n];
                ++n;
            }
        }
        // The range check lets through spots whose window still misses the grid; they have no
        // weights, and the division below would be 0/0.
        if (!(sum > 0)) continue;
        const float ex = r.xcal - r.xobs, ey = r.ycal - r.yobs;
        for (std::size_t m = 0; m < n; ++m) {
            // Dividing by the sum gives every spot a total weight of 1, also at the border, where
            // part of its window is cut off.
            const float wm = weight[m] / sum;
            g.sx[point[m]] += wm * ex;
            g.sy[point[m]] += wm * ey;
            g.w[point[m]] += wm;
        }
    }
}

// Writes the map of one coordinate and the table with the map added; the failure message.
std::optional<std::string> write_maps(const discrepancy_grid& g, const std::vector<float>& mean, char axis)
{
    const std::string suffix = std::string(1, axis) + "-CORRECTIONS.cbf";
    const std::vector<std::string> no_lines;
    std::vector<std::int32_t> image(mean.size());
    // The maps hold tenths of a pixel: a mean of 0.26 is stored as 3.
    for (std::size_t i = 0; i < mean.size(); ++i) image[i] = nearest(10.0f * mean[i]);
    if (frames::write_cbf_frame("D" + suffix, no_lines, image, g.gx, g.gy) != 0) return "CANNOT WRITE D" + suffix;

    frames::data_plugin plugin;
    std::vector<std::int32_t> table;
    if (frames::read_table(plugin, 0, suffix, distortion_scratch_name, g.gx, g.gy, table) != frames::frame_status::ok)
        return "CANNOT READ " + suffix;
    // The table is in tenths of a pixel too: an entry of 12 with a mean of -0.34 becomes 12 - 3 =
    // 9. Points without a correction keep their marker, which a sum would turn into an ordinary
    // value.
    for (std::size_t i = 0; i < mean.size(); ++i)
        if (table[i] != no_correction && std::fabs(mean[i]) < max_added_discrepancy) table[i] += nearest(10.0f * mean[i]);
    if (frames::write_cbf_frame("G" + suffix, no_lines, table, g.gx, g.gy) != 0) return "CANNOT WRITE G" + suffix;
    return std::nullopt;
}

void report_failure(toolkit::report_sink& report, std::string message)
{
    // The step goes on without the maps: a warning. The whole line, prefix included, stays
    // within 72 columns.
    constexpr std::size_t room = 72 - std::string_view(" !!! WARNING !!! ").size();
    // The prefix takes 17 columns, which leaves 55 for the message; a cut may end in a blank,
    // hence the trimming that follows.
    if (message.size() > room) message.resize(room);
    while (!message.empty() && message.back() == ' ') message.pop_back();
    report.both("");
    report.warning(message);
    report.both("                 UNABLE TO CARRY OUT DIAGNOSTICS OF GEOMETRICAL DISTORTIONS");
    report.both("                 OF THE DETECTOR. QEM WILL CONTINUE.");
    report.both("");
}

}  // namespace

bool check_geometry_distortion(std::int32_t nx, std::int32_t ny, toolkit::report_sink& report,
                               std::span<const correct_observation_record> observations)
{
    const std::string stars = " " + std::string(78, '*');
    report.both("");
    report.both(stars);
    report.both("      MEAN DISCREPANCIES BETWEEN OBSERVED AND CALCULATED SPOT LOCATIONS");
    report.both(stars);
    report.both("");
    report.both(" The discrepancies in X- and Y-coordinates of the spots are depicted in the");
    report.both(" two images DX-CORRECTIONS.cbf and DY-CORRECTIONS.cbf for inspection with");
    report.both(" the QEM-Viewer.");
    report.both("");

    // Maps of an earlier run must not pass for this run's when the check stops early.
    for (std::string_view name : distortion_map_names) remove_file(name);

    discrepancy_grid g;
    // One point per 4 pixels: 1000 pixels give 998 / 4 + 1 = 250 points, the last at pixel 1000.
    g.gx = (nx - 2) / 4 + 1;
    g.gy = (ny - 2) / 4 + 1;
    const std::size_t points = static_cast<std::size_t>(g.gx) * static_cast<std::size_t>(g.gy);
    g.sx.assign(points, 0.0f);
    g.sy.assign(points, 0.0f);
    g.w.assign(points, 0.0f);
    accumulate(observations, g);
    std::vector<float> mx(points, 0.0f), my(points, 0.0f);
    // Points that gathered almost no weight keep a mean of 0, so they show no discrepancy and
    // leave the table unchanged.
    for (std::size_t i = 0; i < points; ++i)
        if (g.w[i] > 0.01f) {
            mx[i] = g.sx[i] / g.w[i];
            my[i] = g.sy[i] / g.w[i];
        }
    // Y is tried only after X has succeeded. The scratch file is removed on either outcome, before
    // a failure is reported, but maps already written stay.
    std::optional<std::string> failed = write_maps(g, mx, 'X');
    if (!failed) failed = write_maps(g, my, 'Y');
    remove_file(distortion_scratch_name);
    if (failed) {
        report_failure(report, *failed);
        return false;
    }
    return true;
}

}  // namespace qem::correction

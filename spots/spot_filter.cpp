// The final selection of the measured spots and their spatial correction.
#include "spots/spot_filter.hpp"

#include <cmath>
#include <unistd.h>

#include "formats/spot_file.hpp"
#include "frames/frame_image.hpp"
#include "frames/frame_reader.hpp"
#include "frames/generic_data_plugin.hpp"

namespace qem::spots {

namespace {

// Reads a table of nx * ny values through the frame lookup (no waiting) and the CBF reader;
// false when it is missing, unreadable or of another size.
bool read_table(const std::string& name, std::int32_t nx, std::int32_t ny, std::vector<std::int32_t>& out)
{
    frames::data_plugin plugin;  // tables are never read through a data plug-in
    const std::string scratch = "SCRATCH.tmp";
    const std::int32_t st = frames::read_table(plugin, 0, name, scratch, nx, ny, out);
    ::unlink(scratch.c_str());  // left only by the expansion of a compressed table
    return st == frames::frame_status::ok;
}

}  // namespace

std::int32_t read_filter_tables(std::int32_t nx, std::int32_t ny, filter_tables& tables)
{
    if (nx < 1 || ny < 1) return -2;
    const std::int32_t gw = pixels::grid_extent(nx), gh = pixels::grid_extent(ny);
    if (!read_table("X-CORRECTIONS.cbf", gw, gh, tables.xcorr) ||
        !read_table("Y-CORRECTIONS.cbf", gw, gh, tables.ycorr))
        return -2;
    if (!read_table("BKGINIT.cbf", nx, ny, tables.bkginit)) return -3;
    return 0;
}

std::int32_t filter(std::int32_t nx, std::int32_t ny, std::span<const pixels::segment_window> segments,
                    std::span<const measured_spot> spots, const std::string& path)
{
    filter_tables tables;
    const std::int32_t st = read_filter_tables(nx, ny, tables);
    return st < 0 ? st : filter(tables, nx, ny, segments, spots, path);
}

std::int32_t filter(const filter_tables& tables, std::int32_t nx, std::int32_t ny,
                    std::span<const pixels::segment_window> segments, std::span<const measured_spot> spots,
                    const std::string& path)
{
    const std::int32_t gw = pixels::grid_extent(nx);
    const std::vector<std::int32_t>& xcorr = tables.xcorr;
    const std::vector<std::int32_t>& ycorr = tables.ycorr;
    const std::vector<std::int32_t>& bkginit = tables.bkginit;

    // The mask of a pixel: its BKGINIT.cbf value where that is negative, else the last segment
    // whose interior (the segment without its two outermost rows and columns) contains it,
    // else 0.
    const auto mask = [&](std::int32_t x, std::int32_t y) -> std::int32_t {
        const std::int32_t b =
            bkginit[static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x - 1)];
        if (b < 0) return b;
        for (std::size_t s = segments.size(); s-- > 0;) {
            const pixels::segment_window& w = segments[s];
            if (w[0] + 2 <= x && x <= w[1] - 2 && w[2] + 2 <= y && y <= w[3] - 2)
                return static_cast<std::int32_t>(s + 1);
        }
        return 0;
    };

    const std::int32_t segment_count = static_cast<std::int32_t>(segments.size());
    formats::spot_list kept;
    if (!spots.empty()) {
        const float cut = 0.1f * spots[(spots.size() + 1) / 2 - 1].intensity;
        for (const measured_spot& m : spots) {
            if (m.intensity < cut) break;  // the list is sorted: all later spots are weaker
            const long cx = std::lround(m.x), cy = std::lround(m.y);
            if (cx < 1 || cx > nx || cy < 1 || cy > ny) continue;
            const std::int32_t x = static_cast<std::int32_t>(cx), y = static_cast<std::int32_t>(cy);
            const std::int32_t segment = mask(x, y);
            if (segment <= 0) continue;
            const std::size_t g = static_cast<std::size_t>(pixels::grid_point(x, y, gw));
            const std::int32_t dx = xcorr[g], dy = ycorr[g];
            // Without a valid correction the position is unknown; shifting the spot by the
            // marker value would put it a thousand pixels away.
            if (dx == invalid_correction || dy == invalid_correction) continue;
            formats::spot s;
            s.x = m.x + static_cast<float>(dx) / 10.0f;
            s.y = m.y + static_cast<float>(dy) / 10.0f;
            s.z = m.frame - 0.5f;
            s.intensity = m.intensity;
            s.segment = segment;
            kept.push_back(s);
        }
    }
    if (!formats::write_spot_file(path, kept, segment_count, formats::spot_form::found)) return -1;
    return static_cast<std::int32_t>(kept.size());
}

}  // namespace qem::spots

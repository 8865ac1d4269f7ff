// SPOT.QEM: writer, reader and the final selection of the measured spots.
#include "spots/spot_list.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <unistd.h>

#include "frames/frame_image.hpp"
#include "frames/frame_reader.hpp"
#include "frames/generic_data_plugin.hpp"
#include "toolkit/atomic_file.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"

namespace qem::spots {

namespace {

// Appends " " and the field without its leading blanks. Joining the fields this way gives the
// line with every run of blanks squeezed to one, and keeps two values apart even when one of
// them fills its whole field.
void append_field(std::string& line, const std::string& field)
{
    line += ' ';
    const std::size_t a = field.find_first_not_of(' ');
    if (a != std::string::npos) line.append(field, a, std::string::npos);
}

// The next blank- or comma-separated token of `s` from `pos`; empty at the end.
std::string_view next_token(std::string_view s, std::size_t& pos)
{
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == ',' || s[pos] == '\t' || s[pos] == '\r')) ++pos;
    const std::size_t a = pos;
    while (pos < s.size() && s[pos] != ' ' && s[pos] != ',' && s[pos] != '\t' && s[pos] != '\r') ++pos;
    return s.substr(a, pos - a);
}

// The next line without its newline; false at the end of the file.
bool read_line(std::FILE* in, std::string& line)
{
    line.clear();
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, in)) {
        line += buffer;
        if (line.back() == '\n') {
            line.pop_back();
            return true;
        }
    }
    return !line.empty();
}

bool parse(std::string_view t, float& v)
{
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return false;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    // "nan" and "inf" are no positions or intensities: the file is damaged.
    return r.ec == std::errc() && r.ptr == t.data() + t.size() && std::isfinite(v);
}

bool parse(std::string_view t, std::int32_t& v)
{
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return false;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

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

std::string spot_line(const spot& s, std::int32_t segment_count, spot_form form)
{
    std::string line, field;
    line.reserve(80);
    const auto put = [&](auto&& write) {
        field.clear();
        write(field);
        append_field(line, field);
    };
    put([&](std::string& f) { toolkit::put_f(f, s.x, 10, 2); });
    put([&](std::string& f) { toolkit::put_f(f, s.y, 10, 2); });
    put([&](std::string& f) { toolkit::put_f(f, s.z, 10, 2); });
    put([&](std::string& f) { toolkit::put_f(f, s.intensity, 10, 0); });
    const int integer_width = form == spot_form::found ? 6 : 8;
    if (segment_count > 1) put([&](std::string& f) { toolkit::put_i(f, s.segment, integer_width); });
    if (form == spot_form::indexed)
        for (const std::int32_t i : s.hkl) put([&](std::string& f) { toolkit::put_i(f, i, 8); });
    line += ' ';
    return line;
}

bool write_spot_file(const std::string& path, std::span<const spot> spots, std::int32_t segment_count,
                     spot_form form)
{
    toolkit::atomic_output_file out(path);
    if (!out.ok()) return false;
    std::string block;
    block.reserve(1 << 20);
    for (const spot& s : spots) {
        block += spot_line(s, segment_count, form);
        block += '\n';
        if (block.size() >= (1 << 20) - 128) {
            if (!out.write(block)) return false;
            block.clear();
        }
    }
    if (!out.write(block)) return false;
    return out.commit();
}

bool read_spot_file(const std::string& path, std::int32_t segment_count, spot_list& spots)
{
    spots.clear();
    std::FILE* in = toolkit::open_regular_file(path, "r");
    if (!in) return false;
    bool ok = true;
    std::string line;
    while (spots.size() < spot_list_capacity && read_line(in, line)) {
        const std::string_view used = std::string_view(line).substr(0, 80);
        if (is_blank(used)) continue;
        std::size_t pos = 0;
        spot s;
        if (!parse(next_token(used, pos), s.x) || !parse(next_token(used, pos), s.y) ||
            !parse(next_token(used, pos), s.z) || !parse(next_token(used, pos), s.intensity)) {
            ok = false;
            break;
        }
        if (segment_count > 1 && !parse(next_token(used, pos), s.segment)) {
            ok = false;
            break;
        }
        if (!(s.intensity >= 1.0f)) break;
        if (segment_count > 1 && (s.segment < 1 || s.segment > segment_count)) continue;
        if (segment_count <= 1) s.segment = 1;
        spots.push_back(s);
    }
    if (std::ferror(in)) ok = false;
    std::fclose(in);
    return ok;
}

std::int32_t read_filter_tables(std::int32_t nx, std::int32_t ny, filter_tables& tables)
{
    if (nx < 1 || ny < 1) return -2;
    const std::int32_t gw = grid_extent(nx), gh = grid_extent(ny);
    if (!read_table("X-CORRECTIONS.cbf", gw, gh, tables.xcorr) || !read_table("Y-CORRECTIONS.cbf", gw, gh, tables.ycorr))
        return -2;
    if (!read_table("BKGINIT.cbf", nx, ny, tables.bkginit)) return -3;
    return 0;
}

std::int32_t filter(std::int32_t nx, std::int32_t ny, std::span<const segment_window> segments,
                    std::span<const measured_spot> spots, const std::string& path)
{
    filter_tables tables;
    const std::int32_t st = read_filter_tables(nx, ny, tables);
    return st < 0 ? st : filter(tables, nx, ny, segments, spots, path);
}

std::int32_t filter(const filter_tables& tables, std::int32_t nx, std::int32_t ny,
                    std::span<const segment_window> segments, std::span<const measured_spot> spots,
                    const std::string& path)
{
    const std::int32_t gw = grid_extent(nx);
    const std::vector<std::int32_t>& xcorr = tables.xcorr;
    const std::vector<std::int32_t>& ycorr = tables.ycorr;
    const std::vector<std::int32_t>& bkginit = tables.bkginit;

    // The mask of a pixel: its BKGINIT.cbf value where that is negative, else the last segment
    // whose interior (the segment without its two outermost rows and columns) contains it,
    // else 0.
    const auto mask = [&](std::int32_t x, std::int32_t y) -> std::int32_t {
        const std::int32_t b = bkginit[static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(nx) +
                                       static_cast<std::size_t>(x - 1)];
        if (b < 0) return b;
        for (std::size_t s = segments.size(); s-- > 0;) {
            const segment_window& w = segments[s];
            if (w[0] + 2 <= x && x <= w[1] - 2 && w[2] + 2 <= y && y <= w[3] - 2) return static_cast<std::int32_t>(s + 1);
        }
        return 0;
    };

    const std::int32_t segment_count = static_cast<std::int32_t>(segments.size());
    spot_list kept;
    if (!spots.empty()) {
        const float cut = 0.1f * spots[(spots.size() + 1) / 2 - 1].intensity;
        for (const measured_spot& m : spots) {
            if (m.intensity < cut) break;  // the list is sorted: all later spots are weaker
            const long cx = std::lround(m.x), cy = std::lround(m.y);
            if (cx < 1 || cx > nx || cy < 1 || cy > ny) continue;
            const std::int32_t x = static_cast<std::int32_t>(cx), y = static_cast<std::int32_t>(cy);
            const std::int32_t segment = mask(x, y);
            if (segment <= 0) continue;
            const std::size_t g = static_cast<std::size_t>(grid_point(x, y, gw));
            const std::int32_t dx = xcorr[g], dy = ycorr[g];
            // Without a valid correction the position is unknown; shifting the spot by the
            // marker value would put it a thousand pixels away.
            if (dx == invalid_correction || dy == invalid_correction) continue;
            spot s;
            s.x = m.x + static_cast<float>(dx) / 10.0f;
            s.y = m.y + static_cast<float>(dy) / 10.0f;
            s.z = m.frame - 0.5f;
            s.intensity = m.intensity;
            s.segment = segment;
            kept.push_back(s);
        }
    }
    if (!write_spot_file(path, kept, segment_count, spot_form::found)) return -1;
    return static_cast<std::int32_t>(kept.size());
}

}  // namespace qem::spots

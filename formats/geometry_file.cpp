// XPARM.QEM: writing the geometry in its fixed columns and reading it back in free format.
#include "formats/geometry_file.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "toolkit/atomic_file.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"

namespace qem::formats {

using toolkit::atomic_output_file;
using toolkit::diffraction_parameters;
using toolkit::fortran_format;
using toolkit::read_regular_file;
using toolkit::segment_parameters;

namespace {

// Turns the experiment's geometry into the text of XPARM.QEM and back. The writer uses fixed
// columns, the parser takes separated values group by group, and both must keep the same order of
// lines. Parsing goes from the title marker through the header values to the segments, and tests
// the physical sense of the values last. The first problem found ends it with a status, and the
// parameters read up to then stay in the result, so the status has to be looked at first.
const fortran_format& title_line()
{
    static const fortran_format f("(' XPARM.QEM    VERSION ',A)");
    return f;
}

void put_vector3(std::string& out, const float* v)
{
    static const fortran_format f("(3F15.6)");
    f.append(out, v[0], v[1], v[2]);
    out += '\n';
}

// Free-format values of a text, read group after group as a list-directed read does.
class free_format_reader {
public:
    // The reader keeps a view and hands out views into the same text, so the text must outlive
    // both the reader and its fields.
    explicit free_format_reader(std::string_view text) : text_(text) {}

    // The next line as text; false at the end of the text.
    bool next_line(std::string_view& line)
    {
        if (pos_ >= text_.size()) return false;
        std::size_t end = text_.find('\n', pos_);
        if (end == std::string_view::npos) end = text_.size();
        line = text_.substr(pos_, end - pos_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // For a last line without a line end this goes one past the size of the text, which the >=
        // test above allows for.
        pos_ = end + 1;
        return true;
    }

    // Starts a read: its values come from the next line on.
    void begin_group() { have_line_ = false; }

    // The next value of the current read; false when the text ends first.
    bool next_field(std::string_view& field)
    {
        // A group may run over several lines, and blank lines are passed over. What is left of a
        // line when the next group begins is dropped, so extra values at the end of a line do no
        // harm to the following group.
        for (;;) {
            if (!have_line_) {
                if (!next_line(line_)) return false;
                have_line_ = true;
                cursor_ = 0;
            }
            while (cursor_ < line_.size() && is_separator(line_[cursor_])) ++cursor_;
            if (cursor_ >= line_.size()) {
                have_line_ = false;
                continue;
            }
            std::size_t start = cursor_;
            while (cursor_ < line_.size() && !is_separator(line_[cursor_])) ++cursor_;
            field = line_.substr(start, cursor_ - start);
            return true;
        }
    }

private:
    // A run of separators counts as one: 1,,2 holds two values, not three.
    static bool is_separator(char c) { return c == ' ' || c == '\t' || c == ','; }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string_view line_;
    bool have_line_ = false;
    // Has a meaning only while have_line_ is true; it is set to 0 with each new line.
    std::size_t cursor_ = 0;
};

bool parse_integer(std::string_view s, std::int32_t& v)
{
    // from_chars does not accept a leading plus sign, so it is taken off first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole field must be used up: 12.0 is no integer here, and 2147483648 fails because it
    // does not fit 32 bits.
    return ec == std::errc() && p == s.data() + s.size();
}

// NaN, Inf or Infinity in any case, as a list-directed read takes them; the sign is already off.
bool parse_non_finite(std::string_view s, bool negative, float& v)
{
    std::string lower(s);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "nan")
        v = std::numeric_limits<float>::quiet_NaN();
    else if (lower == "inf" || lower == "infinity")
        v = negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    else
        return false;
    return true;
}

// A real as a list-directed read takes it: optional sign, digits with an optional point, an
// optional exponent with E or D. Converted straight to the nearest single-precision value; a
// value beyond single precision does not read. NaN and infinities read as such, for the
// checks of the values to name them.
bool parse_real(std::string_view s, float& v)
{
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // The limit of 64 characters keeps the copy below within buf, and the test for an empty field
    // makes the front() call valid.
    if (s.empty() || s.size() > 64) return false;
    {
        std::string_view unsigned_part = s;
        const bool negative = unsigned_part.front() == '-';
        if (negative) unsigned_part.remove_prefix(1);
        if (parse_non_finite(unsigned_part, negative, v)) return true;
    }
    char buf[65];
    bool digit = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // from_chars knows only E as exponent letter, so 1.5D+02 is read as 1.5e+02, which is 150.
        if (c == 'd' || c == 'D') c = 'e';
        if (c >= '0' && c <= '9')
            digit = true;
        else if (c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+')
            return false;
        buf[i] = c;
    }
    // Fields made only of signs, points or exponent letters stop here.
    if (!digit) return false;
    auto [p, ec] = std::from_chars(buf, buf + s.size(), v, std::chars_format::general);
    // An incomplete exponent such as 3.5e leaves the e unread and fails, and so does 1e39, which
    // is beyond single precision.
    return ec == std::errc() && p == buf + s.size();
}

// One read of the layout: integers first, then reals, as each line group holds them.
struct group_reader {
    free_format_reader& in;
    // Once false it stays false and the later calls read nothing, so the parser can ask for many
    // values in a row and test this once.
    bool ok = true;

    void begin() { in.begin_group(); }
    void integer(std::int32_t& v)
    {
        std::string_view f;
        if (ok && !(in.next_field(f) && parse_integer(f, v))) ok = false;
    }
    void real(float& v)
    {
        std::string_view f;
        if (ok && !(in.next_field(f) && parse_real(f, v))) ok = false;
    }
    void reals(float* v, int n)
    {
        for (int i = 0; i < n; ++i) real(v[i]);
    }
};

}  // namespace

// The header takes 12 lines and each segment two more, so a detector of one segment gives 14
// lines. A change of order or of the number of values here needs the same change in
// parse_geometry_file.
std::string format_geometry_file(const diffraction_parameters& p, std::string_view version)
{
    static const fortran_format rotation("(I6,F14.4,F10.4,3F10.6)");
    static const fortran_format beam("(4F15.6)");
    static const fortran_format cell("(I6,3F12.4,3F8.3)");
    static const fortran_format detector("(3I10,2F12.6)");
    static const fortran_format segment_window("(5I10)");
    static const fortran_format segment_frame("(3F8.2,6F9.5)");

    std::string out;
    // A segment takes 51 + 79 = 130 characters with its line ends, so 160 for each leaves room to
    // spare.
    out.reserve(1024 + 160 * p.segments.size());
    title_line().append(out, rtrim(version));
    out += '\n';
    rotation.append(out, p.starting_frame, p.starting_angle, p.oscillation_range, p.rotation_axis[0],
                    p.rotation_axis[1], p.rotation_axis[2]);
    out += '\n';
    beam.append(out, p.wavelength, p.incident_beam[0], p.incident_beam[1], p.incident_beam[2]);
    out += '\n';
    cell.append(out, p.space_group_number, p.cell[0], p.cell[1], p.cell[2], p.cell[3], p.cell[4], p.cell[5]);
    out += '\n';
    // The nine values are stored axis after axis, so axis 1 starts at element 3.
    for (int axis = 0; axis < 3; ++axis) put_vector3(out, &p.cell_axes[3 * axis]);
    detector.append(out, static_cast<std::int32_t>(p.segments.size()), p.nx, p.ny, p.qx, p.qy);
    out += '\n';
    const float origin[3] = {p.orgx, p.orgy, p.distance};
    put_vector3(out, origin);
    for (int axis = 0; axis < 3; ++axis) put_vector3(out, &p.detector_axes[3 * axis]);
    for (std::size_t j = 0; j < p.segments.size(); ++j) {
        const segment_parameters& s = p.segments[j];
        segment_window.append(out, static_cast<std::int32_t>(j + 1), s.x1, s.x2, s.y1, s.y2);
        out += '\n';
        // Only the first two axes of a segment are written; the parser computes the third from
        // them.
        segment_frame.append(out, s.orgx, s.orgy, s.distance, s.axes[0], s.axes[1], s.axes[2], s.axes[3], s.axes[4],
                             s.axes[5]);
        out += '\n';
    }
    return out;
}

bool write_geometry_file(const std::string& path, const diffraction_parameters& p, std::string_view version)
{
    atomic_output_file file(path);
    if (!file.ok()) return false;
    // The commit is tried only after a complete write, so an incomplete text is not put in place
    // under the final name.
    return file.write(format_geometry_file(p, version)) && file.commit();
}

geometry_file_result parse_geometry_file(std::string_view text)
{
    geometry_file_result r;
    free_format_reader in(text);
    std::string_view title;
    if (!in.next_line(title)) {
        r.status = geometry_file_status::unreadable;
        return r;
    }
    // The marker must stand in the first line, within its first geometry_file_marker_window
    // characters; substr accepts a shorter line.
    if (title.substr(0, geometry_file_marker_window).find(geometry_file_marker) == std::string_view::npos) {
        r.status = geometry_file_status::no_marker;
        return r;
    }

    diffraction_parameters& p = r.parameters;
    group_reader g{in};
    g.begin();
    g.integer(p.starting_frame);
    g.real(p.starting_angle);
    g.real(p.oscillation_range);
    g.reals(p.rotation_axis.data(), 3);
    g.begin();
    g.real(p.wavelength);
    g.reals(p.incident_beam.data(), 3);
    g.begin();
    g.integer(p.space_group_number);
    g.reals(p.cell.data(), 6);
    for (int axis = 0; axis < 3; ++axis) {
        g.begin();
        g.reals(&p.cell_axes[3 * axis], 3);
    }
    std::int32_t nseg = 0;
    g.begin();
    g.integer(nseg);
    g.integer(p.nx);
    g.integer(p.ny);
    g.real(p.qx);
    g.real(p.qy);
    g.begin();
    g.real(p.orgx);
    g.real(p.orgy);
    g.real(p.distance);
    for (int axis = 0; axis < 3; ++axis) {
        g.begin();
        g.reals(&p.detector_axes[3 * axis], 3);
    }
    // This test has to come before the range checks, since after a failed read the sizes need not
    // come from the file.
    if (!g.ok) {
        r.status = geometry_file_status::unreadable;
        return r;
    }
    constexpr long long max_pixels = std::numeric_limits<std::int32_t>::max();
    // The product is formed in 64 bits because it can exceed 32: 50000 x 50000 pixels are
    // 2500000000, above the limit of 2147483647.
    if (nseg < 1 || p.nx < 1 || p.ny < 1 || static_cast<long long>(p.nx) * p.ny > max_pixels) {
        r.status = geometry_file_status::out_of_range;
        return r;
    }

    // Nothing is allocated from nseg itself, so a count larger than the segments present ends as
    // unreadable at the first missing one.
    for (std::int32_t j = 1; j <= nseg; ++j) {
        segment_parameters s;
        std::int32_t number = 0;
        g.begin();
        g.integer(number);
        g.integer(s.x1);
        g.integer(s.x2);
        g.integer(s.y1);
        g.integer(s.y2);
        g.begin();
        g.real(s.orgx);
        g.real(s.orgy);
        g.real(s.distance);
        g.reals(s.axes.data(), 6);
        if (!g.ok) {
            r.status = geometry_file_status::unreadable;
            return r;
        }
        // The file holds the x and y axes; the normal is their cross product.
        s.axes[6] = s.axes[1] * s.axes[5] - s.axes[2] * s.axes[4];
        s.axes[7] = s.axes[2] * s.axes[3] - s.axes[0] * s.axes[5];
        // The normal is not scaled: x = (1, 0, 0) and y = (0, 1, 0) give (0, 0, 1), and its length
        // is 1 only if the two axes are perpendicular unit vectors.
        s.axes[8] = s.axes[0] * s.axes[4] - s.axes[1] * s.axes[3];
        // Segments must be numbered 1, 2, 3 and so on without gaps. Window limits are inclusive,
        // so a segment one pixel wide, with x1 equal to x2, is accepted.
        if (number != j || s.x1 < 1 || s.x1 > s.x2 || s.x2 > p.nx || s.y1 < 1 || s.y1 > s.y2 || s.y2 > p.ny) {
            r.status = geometry_file_status::out_of_range;
            return r;
        }
        p.segments.push_back(s);
    }
    // An empty text means that no value was objected to. This runs once all segments are in, as it
    // gets the complete parameters.
    r.bad_value = physical_problem(p);
    r.status = r.bad_value.empty() ? geometry_file_status::ok : geometry_file_status::not_physical;
    return r;
}

geometry_file_result read_geometry_file(const std::string& path)
{
    // XPARM.QEM holds a few lines per segment; a file far larger is not one.
    std::string text;
    geometry_file_result r;
    // The limit is 16 MiB. If the file cannot be read, the parser is not called and the result
    // keeps its initial status.
    if (read_regular_file(path, 16u << 20, text)) r = parse_geometry_file(text);
    // Set after the parse, because the assignment above replaces the whole result. Only the last
    // part of the path is kept, for use in messages.
    r.file_name = std::filesystem::path(path).filename().string();
    return r;
}

std::string geometry_file_refusal(const geometry_file_result& r, std::string_view text)
{
    // bad_value is filled only by the physical check, so for the other statuses the caller's text
    // is returned as it is.
    if (r.status != geometry_file_status::not_physical) return std::string(text);
    return "ILLEGAL VALUE IN " + r.file_name + ": " + r.bad_value;
}

}  // namespace qem::formats

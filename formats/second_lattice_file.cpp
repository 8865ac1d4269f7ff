// SECOND_LATTICE.QEM: writing the two lattices in fixed columns and reading them back.
#include "formats/second_lattice_file.hpp"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "formats/free_format.hpp"
#include "toolkit/atomic_file.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"

namespace qem::formats {

namespace {

// A file of seven short lines; anything far larger is not this file.
constexpr std::size_t largest_file = 1 << 16;

double volume_of(const toolkit::cell_basis& a)
{
    const double x[3] = {a[0], a[1], a[2]}, y[3] = {a[3], a[4], a[5]}, z[3] = {a[6], a[7], a[8]};
    return x[0] * (y[1] * z[2] - y[2] * z[1]) - x[1] * (y[0] * z[2] - y[2] * z[0]) + x[2] * (y[0] * z[1] - y[1] * z[0]);
}

}  // namespace

std::string format_second_lattice_file(const second_lattice_axes& l, std::string_view version)
{
    static const toolkit::fortran_format title("(' SECOND_LATTICE.QEM    VERSION ',A)");
    static const toolkit::fortran_format vector("(3F15.6)");
    std::string out = title(rtrim(version));
    out += '\n';
    for (const toolkit::cell_basis* b : {&l.main_axes, &l.axes})
        for (std::size_t v = 0; v < 3; ++v) {
            vector.append(out, (*b)[3 * v], (*b)[3 * v + 1], (*b)[3 * v + 2]);
            out += '\n';
        }
    return out;
}

bool write_second_lattice_file(const std::string& path, const second_lattice_axes& l, std::string_view version)
{
    toolkit::atomic_output_file file(path);
    if (!file.ok()) return false;
    return file.write(format_second_lattice_file(l, version)) && file.commit();
}

bool remove_second_lattice_file(const std::string& path)
{
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return !ec;
}

second_lattice_file_result parse_second_lattice_file(std::string_view text)
{
    second_lattice_file_result r;
    r.status = second_lattice_file_status::unreadable;
    const std::size_t end = text.find('\n');
    const std::string_view title = text.substr(0, end);
    if (title.find(second_lattice_file_marker) == std::string_view::npos) {
        r.status = second_lattice_file_status::no_marker;
        return r;
    }
    if (end == std::string_view::npos) return r;
    // Line ends separate values as blanks do.
    std::string rest(text.substr(end + 1));
    for (char& c : rest)
        if (c == '\n' || c == '\r') c = ' ';
    float values[18] = {};
    std::size_t n = 0;
    token_stream tokens(rest);
    std::string_view tok;
    for (; n < 18 && tokens.next(tok); ++n)
        if (!parse_real_item(tok, values[n])) return r;
    if (n < 18) return r;
    for (std::size_t i = 0; i < 9; ++i) {
        r.lattice.main_axes[i] = values[i];
        r.lattice.axes[i] = values[9 + i];
    }
    if (!(std::fabs(volume_of(r.lattice.main_axes)) > 0) || !(std::fabs(volume_of(r.lattice.axes)) > 0)) return r;
    r.status = second_lattice_file_status::ok;
    return r;
}

second_lattice_file_result read_second_lattice_file(const std::string& path)
{
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return {};
    std::string text;
    if (!toolkit::read_regular_file(path, largest_file, text)) {
        second_lattice_file_result r;
        r.status = second_lattice_file_status::unreadable;
        return r;
    }
    return parse_second_lattice_file(text);
}

bool same_main_lattice(const second_lattice_axes& l, const toolkit::cell_basis& xparm_axes, float tolerance)
{
    for (std::size_t v = 0; v < 3; ++v) {
        double difference = 0, length = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            const double d = double(xparm_axes[3 * v + i]) - l.main_axes[3 * v + i];
            difference += d * d;
            length += double(l.main_axes[3 * v + i]) * l.main_axes[3 * v + i];
        }
        if (!(std::sqrt(difference) <= tolerance * std::sqrt(length))) return false;
    }
    return true;
}

}  // namespace qem::formats

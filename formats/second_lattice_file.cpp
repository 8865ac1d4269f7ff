// SECOND_LATTICE.QEM: writing the two lattices in fixed columns and reading them back.
#include "formats/second_lattice_file.hpp"

#include <algorithm>
#include <array>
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

// The scalar triple product of the three axes, signed: axes of 10, 20 and 30 along x, y and z give
// 6000, and swapping two of them gives -6000. Callers take the absolute value where handedness
// does not matter.
double volume_of(const toolkit::cell_basis& a)
{
    const double x[3] = {a[0], a[1], a[2]}, y[3] = {a[3], a[4], a[5]}, z[3] = {a[6], a[7], a[8]};
    return x[0] * (y[1] * z[2] - y[2] * z[1]) - x[1] * (y[0] * z[2] - y[2] * z[0]) + x[2] * (y[0] * z[1] - y[1] * z[0]);
}

double length_of(const toolkit::cell_basis& a, std::size_t v)
{
    const double x = a[3 * v], y = a[3 * v + 1], z = a[3 * v + 2];
    return std::sqrt(x * x + y * y + z * z);
}

// Whether every axis of `of` lies within `tolerance` of its length from a point of the lattice
// of `on` (a basis that spans a volume).
bool axes_on_lattice(const toolkit::cell_basis& of, const toolkit::cell_basis& on, double tolerance)
{
    // The coefficients of a vector in the basis `on`: its dot products with the dual basis.
    const double volume = volume_of(on);
    // Row v holds the cross product of the other two axes over the signed volume, so its dot
    // product with axis v is 1 and with the others 0. Keeping the sign makes this hold for
    // left-handed bases too; a zero volume must be ruled out by the caller.
    std::array<double, 9> dual{};
    for (std::size_t v = 0; v < 3; ++v) {
        // The other two axes in cyclic order, which fixes the sign of the cross product: v = 1
        // gives p = 6 and q = 0, the third axis crossed with the first.
        const std::size_t p = 3 * ((v + 1) % 3), q = 3 * ((v + 2) % 3);
        dual[3 * v] = (double(on[p + 1]) * on[q + 2] - double(on[p + 2]) * on[q + 1]) / volume;
        dual[3 * v + 1] = (double(on[p + 2]) * on[q] - double(on[p]) * on[q + 2]) / volume;
        dual[3 * v + 2] = (double(on[p]) * on[q + 1] - double(on[p + 1]) * on[q]) / volume;
    }
    for (std::size_t v = 0; v < 3; ++v) {
        double point[3] = {0, 0, 0};
        for (std::size_t w = 0; w < 3; ++w) {
            double c = 0;
            for (std::size_t i = 0; i < 3; ++i) c += double(of[3 * v + i]) * dual[3 * w + i];
            // The nearest whole coefficient picks the lattice point to compare with: 1.98 becomes
            // 2, so an axis twice as long as one of `on` still counts as a lattice vector.
            const double n = std::round(c);
            for (std::size_t i = 0; i < 3; ++i) point[i] += n * on[3 * w + i];
        }
        double off = 0;
        for (std::size_t i = 0; i < 3; ++i) off += (of[3 * v + i] - point[i]) * (of[3 * v + i] - point[i]);
        // The negated comparison also rejects NaN. An axis whose coefficients all round to 0
        // misses by its full length and so fails for any tolerance below 1.
        if (!(std::sqrt(off) <= tolerance * length_of(of, v))) return false;
    }
    return true;
}

}  // namespace

std::string format_second_lattice_file(const second_lattice_axes& l, std::string_view version)
{
    static const toolkit::fortran_format title("(' SECOND_LATTICE.QEM    VERSION ',A)");
    static const toolkit::fortran_format vector("(3F15.6)");
    std::string out = title(rtrim(version));
    out += '\n';
    // The main lattice must come first: the parser assigns the first nine values to main_axes and
    // the next nine to axes.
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
    // Removing a missing file sets no error code, so absence counts as success.
    std::filesystem::remove(path, ec);
    return !ec;
}

second_lattice_file_result parse_second_lattice_file(std::string_view text)
{
    second_lattice_file_result r;
    // Preset so that each plain early return below reports unreadable; the other outcomes set
    // their own status.
    r.status = second_lattice_file_status::unreadable;
    const std::size_t end = text.find('\n');
    // Without a line end the whole text is the title, so the marker is still tested before the
    // text is rejected for having no values.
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
    // The cut-short test below compares addresses, so tokens must be views into `rest`, which must
    // not change from here on.
    token_stream tokens(rest);
    std::string_view tok;
    // The count is tested before the next token is taken, so tok still holds the 18th value
    // afterwards. Text beyond it is not looked at.
    for (; n < 18 && tokens.next(tok); ++n)
        if (!parse_real_item(tok, values[n])) return r;
    if (n < 18) return r;
    // The writer ends every line: a last value that the text ends in may have lost digits.
    if (tok.data() + tok.size() == rest.data() + rest.size()) {
        r.status = second_lattice_file_status::incomplete;
        return r;
    }
    for (std::size_t i = 0; i < 9; ++i) {
        r.lattice.main_axes[i] = values[i];
        r.lattice.axes[i] = values[9 + i];
    }
    // Only the size of the volume counts here, so left-handed axes pass. The lattice is already
    // filled when this fails, hence the rule to use it only with status ok.
    if (!(std::fabs(volume_of(r.lattice.main_axes)) > 0) || !(std::fabs(volume_of(r.lattice.axes)) > 0)) return r;
    r.status = second_lattice_file_status::ok;
    return r;
}

second_lattice_file_result read_second_lattice_file(const std::string& path)
{
    // A link to no file is a file the user meant to give, not one that is absent.
    std::error_code ec;
    // symlink_status looks at the link itself; the later exists(path) follows it, and the two
    // together tell a dangling link from a missing file.
    const std::filesystem::file_status entry = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::exists(entry)) return {};
    if (std::filesystem::is_symlink(entry) && !std::filesystem::exists(path, ec)) {
        second_lattice_file_result r;
        r.status = second_lattice_file_status::dangling;
        return r;
    }
    std::string text;
    if (!toolkit::read_regular_file(path, largest_file, text)) {
        second_lattice_file_result r;
        r.status = second_lattice_file_status::unreadable;
        return r;
    }
    return parse_second_lattice_file(text);
}

// Compares axis by axis, not as sets of lattice points: the same axes in another order or with
// reversed signs fail. With a tolerance of 0.01, an axis of 100 Angstrom may differ by a vector of
// up to 1 Angstrom.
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

// The first doubt found is returned, but lengths and volumes are filled before any test, so they
// are there for every outcome. The singular test must stay ahead of the others, which divide by
// these volumes.
second_lattice_judgement judge_second_lattice(const second_lattice_axes& l, float tolerance)
{
    second_lattice_judgement j;
    for (std::size_t v = 0; v < 3; ++v) {
        j.lengths[v] = length_of(l.axes, v);
        j.main_lengths[v] = length_of(l.main_axes, v);
    }
    // In double, so that no product of axes of up to 3e38 Angstrom overflows.
    const double signed_volume = volume_of(l.axes);
    j.volume = std::fabs(signed_volume);
    j.left_handed = signed_volume < 0;
    j.main_volume = std::fabs(volume_of(l.main_axes));
    // For lengths 50, 60 and 70 the volume must exceed 0.01 * 210000 = 2100. A zero-length axis
    // fails as well, since 0 > 0 is false.
    if (!(j.main_volume > 0) ||
        !(j.volume > flattest_second_basis * j.lengths[0] * j.lengths[1] * j.lengths[2])) {
        j.doubt = second_lattice_doubt::singular;
        return j;
    }
    const auto [shortest, longest] = std::minmax_element(j.lengths.begin(), j.lengths.end());
    const auto [main_shortest, main_longest] = std::minmax_element(j.main_lengths.begin(), j.main_lengths.end());
    const double ratio = j.volume / j.main_volume;
    // Main axes of 40, 50 and 60 at right angles allow second axes from 20 to 120 and second
    // volumes from 15000 to 480000, limits included.
    if (!(*shortest >= shortest_second_axis * *main_shortest) || !(*longest <= longest_second_axis * *main_longest) ||
        !(ratio >= smallest_second_volume) || !(ratio <= largest_second_volume)) {
        j.doubt = second_lattice_doubt::unlike;
        return j;
    }
    // Both directions are needed. If the second lattice doubles one main axis, its axes lie on the
    // main lattice but not the reverse; if it halves one, only the second call finds it.
    if (axes_on_lattice(l.axes, l.main_axes, tolerance) || axes_on_lattice(l.main_axes, l.axes, tolerance))
        j.doubt = second_lattice_doubt::main_lattice;
    return j;
}

}  // namespace qem::formats

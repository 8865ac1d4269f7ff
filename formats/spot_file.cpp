// SPOT.QEM: writer and reader.
#include "formats/spot_file.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "toolkit/atomic_file.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"

namespace qem::formats {

namespace {

// Appends " " and the field without its leading blanks. Joining the fields this way gives the
// line with every run of blanks squeezed to one, and keeps two values apart even when one of
// them fills its whole field.
void append_field(std::string& line, const std::string& field)
{
    line += ' ';
    // A field of blanks alone adds just the separating blank.
    const std::size_t a = field.find_first_not_of(' ');
    if (a != std::string::npos) line.append(field, a, std::string::npos);
}

// The next blank- or comma-separated token of `s` from `pos`; empty at the end.
std::string_view next_token(std::string_view s, std::size_t& pos)
{
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == ',' || s[pos] == '\t' || s[pos] == '\r')) ++pos;
    // At the end of the text this yields an empty token, which both parse functions refuse; that
    // is how a line with too few values is noticed. A run of separators counts as one, so two
    // commas do not enclose an empty value.
    const std::size_t a = pos;
    while (pos < s.size() && s[pos] != ' ' && s[pos] != ',' && s[pos] != '\t' && s[pos] != '\r') ++pos;
    return s.substr(a, pos - a);
}

// The next line without its newline; false at the end of the file.
bool read_line(std::FILE* in, std::string& line)
{
    line.clear();
    char buffer[512];
    // One call delivers at most 511 characters, so a longer line is put together from several
    // pieces until its newline turns up.
    while (std::fgets(buffer, sizeof buffer, in)) {
        line += buffer;
        if (line.back() == '\n') {
            line.pop_back();
            return true;
        }
    }
    // A last line without a newline is still returned; the call after it finds nothing and returns
    // false.
    return !line.empty();
}

bool parse(std::string_view t, float& v)
{
    // from_chars takes a minus sign but no plus sign.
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
    // The whole token must be used up: "12.0" stops at the point and is refused, as is a number
    // beyond 32 bits.
    return r.ec == std::errc() && r.ptr == t.data() + t.size();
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
    // Leading blanks are dropped anyway, so the width only decides when a number no longer fits:
    // 1000000 is too wide for 6 places but not for 8.
    const int integer_width = form == spot_form::found ? 6 : 8;
    // The reader makes the same test, so it must be given the same segment_count; otherwise it
    // would take h for the segment, or the reverse.
    if (segment_count > 1) put([&](std::string& f) { toolkit::put_i(f, s.segment, integer_width); });
    if (form == spot_form::indexed)
        for (const std::int32_t i : s.hkl) put([&](std::string& f) { toolkit::put_i(f, i, 8); });
    line += ' ';
    return line;
}

bool write_spot_file(const std::string& path, std::span<const spot> spots, std::int32_t segment_count, spot_form form)
{
    toolkit::atomic_output_file out(path);
    if (!out.ok()) return false;
    std::string block;
    block.reserve(1 << 20);
    for (const spot& s : spots) {
        block += spot_line(s, segment_count, form);
        block += '\n';
        // A line takes at most 82 characters with its newline (the indexed form with a segment),
        // so flushing 128 short of the reserved size keeps the block from growing.
        if (block.size() >= (1 << 20) - 128) {
            if (!out.write(block)) return false;
            block.clear();
        }
    }
    // Writes what is left over; commit follows only when every write has succeeded.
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
        // With one segment the fifth value is left unread, since in the indexed form it is h.
        if (segment_count > 1 && !parse(next_token(used, pos), s.segment)) {
            ok = false;
            break;
        }
        // Ends the list as a normal end, with ok still true. It comes before the segment test, so
        // a weak spot on a segment out of range ends the list too.
        if (!(s.intensity >= 1.0f)) break;
        if (segment_count > 1 && (s.segment < 1 || s.segment > segment_count)) continue;
        if (segment_count <= 1) s.segment = 1;
        spots.push_back(s);
    }
    // A null from fgets means either end of file or a read error; only ferror tells them apart.
    // Spots read before a failure stay in the list.
    if (std::ferror(in)) ok = false;
    std::fclose(in);
    return ok;
}

}  // namespace qem::formats

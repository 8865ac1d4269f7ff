// Reading the keyword lines of a QEM_ASCII header up to "!END_OF_HEADER".
#include "export/qem_ascii_header.hpp"

#include <memory>
#include <string>

#include "blend/reflection_records.hpp"
#include "export/export_input.hpp"
#include "toolkit/file_access.hpp"

namespace qem::exporter {

namespace {

// Free-format numbers of one key: too few leave the rest as they were, a bad one fails.
template <typename T>
bool read_values(std::string_view text, T* out, int count)
{
    return blend::read_free_values(text, out, count) != blend::number_status::unreadable;
}

// False for a line that makes the header unusable.
bool read_header_line(std::string line, qem_ascii_header& h)
{
    line[0] = ' ';
    std::size_t end = 0;
    int equals = 0;
    for (std::size_t i = 0; i < line.size() && line[i] != '!'; ++i) {
        if (line[i] != ' ') end = i + 1;
        if (line[i] == '=') ++equals;
    }
    if (equals == 0) return true;
    // The text of a key runs from just after its "=" to the end of the significant part.
    auto value_of = [&](std::string_view key, std::string_view& value) {
        const std::size_t at = line.find(key);
        if (at == std::string::npos) return false;
        const std::size_t start = at + key.size();
        if (start + 1 > end) return false;
        value = std::string_view(line).substr(start, end - start);
        return true;
    };
    std::string_view v;
    if (value_of(" X-RAY_WAVELENGTH=", v) && !read_values(v, &h.wavelength, 1)) return false;
    if (value_of(" SPACE_GROUP_NUMBER=", v) && !read_values(v, &h.space_group, 1)) return false;
    if (value_of(" UNIT_CELL_CONSTANTS=", v) && !read_values(v, h.cell.data(), 6)) return false;
    if (value_of(" FRIEDEL'S_LAW=", v)) {
        const std::string_view w = first_word(v);
        if (w == "TRUE")
            h.friedel = 0;
        else if (w == "FALSE")
            h.friedel = 1;
        else
            return false;
    }
    if (value_of(" MERGE=", v)) {
        const std::string_view w = first_word(v);
        const bool t = w.find("TRUE") != std::string_view::npos, f = w.find("FALSE") != std::string_view::npos;
        if (t) h.merge = 1;
        if (f) h.merge = 0;
        if (!t && !f) return false;
    }
    return true;
}

}  // namespace

qem_ascii_header qemhdr(std::string_view name_text)
{
    qem_ascii_header h;
    const std::string name(first_word(name_text));
    if (name.empty()) return h;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(toolkit::open_regular_file(name, "r"), &std::fclose);
    if (!f) return h;
    std::string line;
    if (blend::read_text_record(f.get(), line) != blend::record_status::ok) return h;
    if (line.find("!FORMAT=QEM_ASCII") == std::string::npos) {
        h.status = -2;
        return h;
    }
    // Line 1 is read again as a header line: it may carry keywords itself.
    for (;;) {
        line.resize(blend::text_record_length, ' ');
        if (line.find("!END_OF_HEADER") != std::string::npos) {
            h.status = 0;
            return h;
        }
        if (line.find('!') == std::string::npos || !read_header_line(line, h)) {
            h.status = -2;
            return h;
        }
        const blend::record_status st = blend::read_text_record(f.get(), line);
        if (st == blend::record_status::error) {
            h.status = -1;
            return h;
        }
        if (st == blend::record_status::end_of_file) {
            h.status = -2;
            return h;
        }
    }
}

}  // namespace qem::exporter

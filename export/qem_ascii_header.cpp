// The export program's view of a QEM_ASCII header: Friedel's law, the merge state, space
// group, cell and wavelength of the file.
#include "export/qem_ascii_header.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "export/export_input.hpp"
#include "formats/qem_ascii_header.hpp"
#include "formats/reflection_file_header.hpp"
#include "formats/reflection_records.hpp"
#include "toolkit/file_access.hpp"

namespace qem::exporter {

namespace {

// A TRUE/FALSE key into `flag` (`if_true` or `if_false`); false for any other word.
bool read_flag(formats::header_flag f, std::int32_t if_true, std::int32_t if_false, std::int32_t& flag)
{
    switch (f) {
    case formats::header_flag::absent: return true;
    case formats::header_flag::true_value: flag = if_true; return true;
    case formats::header_flag::false_value: flag = if_false; return true;
    case formats::header_flag::other: break;
    }
    return false;
}

// The wavelength of a file that gives none itself (a blend of several data sets) but whose
// lines of its inputs all give the same one: that one; else -1.
float common_input_wavelength(const formats::reflection_file_header& header)
{
    float common = -1.0f;
    bool any = false;
    for (const std::string& line : header.lines) {
        if (!formats::describes_an_input(line)) continue;
        const std::optional<std::string_view> text = formats::header_value(line, "X-RAY_WAVELENGTH=");
        if (!text) continue;
        float w = 0;
        if (formats::read_free_values(*text, &w, 1) != formats::number_status::ok) return -1.0f;
        if (any && w != common) return -1.0f;
        common = w;
        any = true;
    }
    return common;
}

}  // namespace

qem_ascii_header read_export_input_header(std::string_view name_text)
{
    qem_ascii_header h;
    const std::string name(first_word(name_text));
    if (name.empty()) return h;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(toolkit::open_regular_file(name, "r"), &std::fclose);
    if (!f) return h;
    const formats::reflection_file_header header = formats::read_reflection_file_header(f.get(), formats::text_record_length);
    if (header.status == formats::header_status::cannot_read) return h;
    h.status = -2;
    if (header.status != formats::header_status::ok) return h;
    // Keys that are absent or cut short leave these values.
    formats::qem_ascii_header keys;
    keys.geometry.wavelength = -1.0f;
    keys.geometry.space_group_number = 0;
    keys.geometry.cell = {};
    const std::vector<std::string_view> unreadable = formats::read_qem_ascii_keys(header, keys);
    for (std::string_view key : {"X-RAY_WAVELENGTH=", "SPACE_GROUP_NUMBER=", "UNIT_CELL_CONSTANTS="})
        if (std::find(unreadable.begin(), unreadable.end(), key) != unreadable.end()) return h;
    h.wavelength = header.value("X-RAY_WAVELENGTH=") ? keys.geometry.wavelength : common_input_wavelength(header);
    h.space_group = keys.geometry.space_group_number;
    h.cell = keys.geometry.cell;
    if (!read_flag(keys.friedels_law, 0, 1, h.friedel) || !read_flag(keys.merge, 1, 0, h.merge)) return h;
    h.status = 0;
    return h;
}

}  // namespace qem::exporter

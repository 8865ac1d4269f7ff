// The export program's view of a QEM_ASCII header: Friedel's law, the merge state, space
// group, cell and wavelength of the file.
#include "export/qem_ascii_header.hpp"

#include <memory>
#include <string>

#include "formats/reflection_records.hpp"
#include "export/export_input.hpp"
#include "toolkit/file_access.hpp"
#include "formats/reflection_file_header.hpp"

namespace qem::exporter {

namespace {

// Free-format numbers of one key: too few leave the rest as they were, a bad one fails.
template <typename T>
bool read_values(const formats::reflection_file_header& header, std::string_view key, T* out, int count)
{
    const std::optional<std::string_view> v = header.value(key);
    return !v || formats::read_free_values(*v, out, count) != formats::number_status::unreadable;
}

// A TRUE/FALSE key into `flag` (`if_true` or `if_false`); false for any other word.
bool read_flag(const formats::reflection_file_header& header, std::string_view key, std::int32_t if_true,
               std::int32_t if_false, std::int32_t& flag)
{
    switch (header.flag(key)) {
    case formats::header_flag::absent: return true;
    case formats::header_flag::true_value: flag = if_true; return true;
    case formats::header_flag::false_value: flag = if_false; return true;
    case formats::header_flag::other: break;
    }
    return false;
}

}  // namespace

qem_ascii_header qemhdr(std::string_view name_text)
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
    if (!read_values(header, "X-RAY_WAVELENGTH=", &h.wavelength, 1) ||
        !read_values(header, "SPACE_GROUP_NUMBER=", &h.space_group, 1) ||
        !read_values(header, "UNIT_CELL_CONSTANTS=", h.cell.data(), 6) ||
        !read_flag(header, "FRIEDEL'S_LAW=", 0, 1, h.friedel) || !read_flag(header, "MERGE=", 1, 0, h.merge))
        return h;
    h.status = 0;
    return h;
}

}  // namespace qem::exporter

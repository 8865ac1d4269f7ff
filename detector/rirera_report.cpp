// Image input, fatal ends and table output of the RIRERA methods.
#include "detector/rirera_report.hpp"

#include <string>

#include "frames/frame_image.hpp"
#include "frames/frame_lookup.hpp"
#include "frames/frame_reader.hpp"
#include "toolkit/error.hpp"
#include "toolkit/text.hpp"

namespace qem::detector {

// Splits a keyword value into file name and format, reads the named image into the caller's
// buffer, and writes the finished tables. Reading reports trouble through a returned status and
// leaves the reaction to the calling method, whereas a failed table write ends the step here.
geometric_image_value split_geometric_value(std::string_view value)
{
    geometric_image_value v;
    // Moves pos past the word it returns. Once only blanks remain, pos is the end of the value and
    // further calls give an empty word. "plate.cbf CBF" yields "plate.cbf" with pos 9, then "CBF".
    const auto next_word = [&value](std::size_t& pos) {
        const std::size_t a = value.find_first_not_of(' ', pos);
        if (a == std::string_view::npos) {
            pos = value.size();
            return std::string_view();
        }
        std::size_t b = value.find(' ', a);
        if (b == std::string_view::npos) b = value.size();
        pos = b;
        return value.substr(a, b - a);
    };
    std::size_t pos = 0;
    v.file = std::string(next_word(pos));
    const std::string_view second = next_word(pos);
    if (second.size() >= 2 && second.size() <= frames::format_name_length) v.format = std::string(second);
    return v;
}

std::int32_t read_rirera_image(frames::data_plugin& plugin, std::string_view value, std::int32_t nx, std::int32_t ny,
                               std::int32_t debug, std::span<std::int32_t> image)
{
    const geometric_image_value v = split_geometric_value(value);
    if (v.file.empty()) return frames::frame_status::unreadable;
    std::string found;
    if (frames::locate_frame_file(plugin, 0, v.file, rirera_scratch_name, found) != 0)
        return frames::frame_status::unreadable;
    std::string format = fixed(v.format, frames::format_name_length);
    frames::frame_header header;
    const std::int32_t status = frames::read_any_frame(plugin, debug, found, image, format, header);
    if (status != frames::frame_status::ok) return status;
    // Both sides are compared because 100 x 200 and 200 x 100 have equal pixel counts. The read
    // has already happened, so the caller must go by the status and not by the contents of image.
    return header.nx == nx && header.ny == ny ? status : frames::frame_status::not_this_format;
}

void put_correction_tables(toolkit::report_sink& report, const formats::spatial_correction_tables& tables)
{
    // The failure cases have no break: fatal does not return, so an X failure never runs into the
    // Y message.
    switch (formats::write_correction_tables(tables)) {
    case formats::table_write_failure::none:
        return;
    case formats::table_write_failure::x_table:
        report.fatal("CANNOT WRITE \"" + std::string(formats::x_corrections_name) + "\"");
    case formats::table_write_failure::y_table:
        report.fatal("CANNOT WRITE \"" + std::string(formats::y_corrections_name) + "\"");
    }
}

}  // namespace qem::detector

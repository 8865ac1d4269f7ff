// STOE IPDS frames: the disc of stored rows, unsigned 16-bit values one after the other.
#include "frames/stoe_reader.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "frames/frame_file.hpp"
#include "frames/untrusted_values.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/text.hpp"

namespace qem::frames {

namespace {

constexpr std::size_t side = 1200;
constexpr std::size_t half = side / 2;
constexpr std::size_t first_record = 1536;
// The table's 600 two-byte entries fill bytes 336 to 1535, right up to the first stored row.
constexpr std::size_t width_table_offset = 336;

}  // namespace

// The image is written only after the width table has been checked and all stored values have been
// read, so a failing status leaves its pixels as they were.
std::int32_t stoe(std::int32_t debug, std::string_view name, std::span<std::int32_t> image, frame_header& header)
{
    header = frame_header{};
    const frame_file file(name);
    if (!file.is_open()) return frame_status::unreadable;
    std::vector<unsigned char> record(first_record);
    if (!file.read(0, record)) return frame_status::unreadable;
    const std::string_view version(reinterpret_cast<const char*>(record.data()), 8);
    if (trim(version) != "2.69") return frame_status::not_this_format;
    bool swap = false;
    // The known row length reveals the byte order: 1200 is 0x04B0 and reads as 45060 with its
    // bytes exchanged, so the two orders cannot be confused.
    if (load_u16(&record[160], false) != side) {
        if (load_u16(&record[160], true) != side) return frame_status::not_this_format;
        swap = true;
    }
    header.nx = header.ny = static_cast<std::int32_t>(side);
    header.qx = header.qy = 0.15f;
    if (debug != 0) {
        std::string s(" *** STOE image format IPDS-Version ");
        s += version;
        s += " number of pixel/row =";
        toolkit::put_i(s, static_cast<long long>(side), 8);
        toolkit::console_line(s);
        if (swap) toolkit::console_line(" BYTE SWAPPING REQUIRED");
    }
    // This return comes before the width table is checked, so a header-only call succeeds even
    // where a full read would refuse the table.
    if (image.size() < side * side) return frame_status::ok;  // header only

    // A stored row is centred on the image, so a half-width beyond 600 would leave it.
    std::array<std::size_t, half> h;
    std::size_t values = 0;
    for (std::size_t k = 0; k < half; ++k) {
        // An entry holds a full row width, so 1000 gives 500 pixels on each side of the centre; 0
        // and 1 halve to 0 and are refused.
        h[k] = load_u16(&record[width_table_offset + 2 * k], swap) / 2u;
        if (h[k] < 1 || h[k] > half) return frame_status::not_this_format;
        // With each half-width at most 600, the sum stays within 1440000 values.
        values += 4 * h[k];  // rows k + 1 and 1200 - k
    }
    std::vector<unsigned char> stream(2 * values);
    if (!file.read(first_record, stream)) return frame_status::unreadable;

    std::fill(image.begin(), image.begin() + side * side, untrusted_pixel);
    const unsigned char* p = stream.data();
    for (std::size_t s = 1; s <= side; ++s) {
        // The table serves both halves in mirror order: rows 1 and 1200 take h[0], rows 600 and
        // 601 take h[599].
        const std::size_t hw = s <= half ? h[s - 1] : h[side - s];
        // Stored rows run from the bottom of the image up. With a half-width of 100, the first
        // fills columns 500 to 699 of the last image row.
        std::int32_t* row = image.data() + (side - s) * side + (half - hw);  // image row y = 1201 - s
        // The stream has no row marks: p runs on from row to row, so the widths used here must be
        // those summed into values.
        for (std::size_t i = 0; i < 2 * hw; ++i, p += 2) {
            const std::int32_t v = load_u16(p, swap);
            row[i] = v == full_16bit ? untrusted_pixel : v;  // the largest value is no count
        }
    }
    return frame_status::ok;
}

}  // namespace qem::frames

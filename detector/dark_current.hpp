// The dark-current table BLANK.cbf: the signal of every 4 x 4-pixel block without X-rays, from
// a frame recorded without X-rays (DARK_CURRENT_IMAGE=) or the constant OFFSET=.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qem::frames {
struct data_plugin;
}
namespace qem::toolkit {
class report_sink;
}

namespace qem::detector {

// Points computed from blocks whose level is above 0: their number, mean and standard
// deviation (the variance itself when it is not above 0).
struct dark_current_statistics {
    std::int64_t points = 0;
    double mean = 0.0;
    double deviation = 0.0;
};

// The W x H table from a frame of NX*NY values: each point (c, r) with c <= W - 2, r <= H - 2
// gets the lower median of the values >= 0 among its pixels x = 4c + 2 .. 4c + 5,
// y = 4r + 2 .. 4r + 5 (0 when fewer than two); the last column and the last row repeat the ones
// before them.
std::vector<std::int32_t> dark_current_from_frame(const std::vector<std::int32_t>& frame, std::int32_t nx,
                                                  std::int32_t ny, dark_current_statistics& stats);

// The file name and the format name (blank when not a word of 2 to 10 characters) of a
// DARK_CURRENT_IMAGE= text.
struct dark_image_name {
    std::string file;
    std::string format;  // 10 characters
};
dark_image_name split_dark_image(std::string_view text);

// `blank`: builds the table from the frame named by `dark_image` (read through `scratch`) or,
// when none is named, it cannot be read or has no level above 0, as NINT(OFFSET) everywhere;
// reports in `report`, writes BLANK.cbf and returns the table (W*H values). A named frame that
// cannot be read, or whose size is not NX x NY, is reported by a warning naming it. A failed
// write is a fatal error, reported before it is thrown.
std::vector<std::int32_t> blank(toolkit::report_sink& report, frames::data_plugin& plugin, std::int32_t nx,
                                std::int32_t ny, std::int32_t debug, float offset, std::string_view scratch,
                                std::string_view dark_image);

}  // namespace qem::detector

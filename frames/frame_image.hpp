// A detector frame in memory, the status codes of every frame read and write, the header values
// that a read returns, and the names of the frame formats.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qem::frames {

// NX*NY pixels, x fastest: pixel (x, y), both counted from 1, is element (y-1)*NX + x-1.
// -3 marks a pixel that cannot be read or is untrusted; tables use further negative marks.
// The caller owns the storage; readers take it as a span whose size is the capacity.
using frame_image = std::vector<std::int32_t>;

inline constexpr std::int32_t untrusted_pixel = -3;

// Frame status: the result of every frame read or write.
namespace frame_status {
inline constexpr std::int32_t ok = 0;
inline constexpr std::int32_t unreadable = -1;          // cannot be opened, or a needed record cannot be read
inline constexpr std::int32_t unwritable = -2;          // cannot be written (writers only)
inline constexpr std::int32_t not_this_format = -3;     // not this format, or sizes out of range
inline constexpr std::int32_t unsupported_variant = -4; // format recognised, variant not read
}  // namespace frame_status

// Header values of a read: numbers of pixels along x and y, pixel sizes in mm.
// -1 where the file does not give them (readers reset them before anything else).
struct frame_header {
    std::int32_t nx = -1;
    std::int32_t ny = -1;
    float qx = -1.0f;
    float qy = -1.0f;
    // What the file's own header states where its format carries it (pixel-array CBF, SMV, a
    // data plug-in): pixel sizes in mm and the wavelength in Angstrom; -1 where it does not.
    // A size that a reader assumes for its format is not stated.
    float stated_qx = -1.0f;
    float stated_qy = -1.0f;
    float stated_wavelength = -1.0f;
    // The detector distance (mm, positive; -1 where not stated) and the frame's rotation: its
    // start angle and width in degrees, where `states_rotation`.
    float stated_distance = -1.0f;
    bool states_rotation = false;
    float stated_start_angle = 0.0f;
    float stated_oscillation = 0.0f;
    // A saturation that the header states (its key, and -1 where none), and the number of the
    // frame's pixels above it, which are not trusted.
    std::string_view cutoff_key{};
    float stated_cutoff = -1.0f;
    std::int64_t above_cutoff = 0;
    // The first header key whose value is no finite number in its range, and was therefore
    // not taken; empty when there is none.
    std::string_view unusable_key{};
};

// A format name is a 10-character blank-padded text; all blanks means "not yet known".
inline constexpr std::size_t format_name_length = 10;

// The readers in the order in which a frame of unknown format is offered to them.
enum class frame_format { generic, cbf, tiff, smv, mar345, raxis, bruker, stoe, mar, ccp4, harvard };

struct frame_format_entry {
    frame_format format;
    std::string_view name;  // the format's name
    std::string_view test;  // text that selects the reader when it starts the format field
};

// "MAR   " carries three blanks so that it does not match "MAR345", "CBF  " two.
inline constexpr std::array<frame_format_entry, 11> frame_formats{{
    {frame_format::generic, "GENERIC", "GENERIC "},
    {frame_format::cbf, "CBF", "CBF  "},
    {frame_format::tiff, "TIFF", "TIFF "},
    {frame_format::smv, "SMV", "SMV "},
    {frame_format::mar345, "MAR345", "MAR345 "},
    {frame_format::raxis, "RAXIS", "RAXIS "},
    {frame_format::bruker, "BRUKER", "BRUKER "},
    {frame_format::stoe, "STOE", "STOE "},
    {frame_format::mar, "MAR", "MAR   "},
    {frame_format::ccp4, "CCP4", "CCP4 "},
    {frame_format::harvard, "HARVARD", "HARVARD "},
}};

}  // namespace qem::frames

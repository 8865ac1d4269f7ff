// Writer of the one CBF layout in which the system stores its tables and images: a short CIF
// header with the caller's lines, a MIME binary section of byte-offset compressed signed 32-bit
// pixels, and zero padding to a whole number of 4096-byte records.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qem::toolkit {
class atomic_output_file;
}

namespace qem::frames {

// The header convention of the system's own files; frames meant for other programs name the
// convention of the detector whose header lines they carry (GENERIC_MINI, PILATUS_1.2).
inline constexpr std::string_view qem_header_convention = "\"QEM special\"";

// Writes the nx*ny pixels of `image` (x fastest) as the CBF file `name` (trailing blanks
// ignored), replacing an older file only once the new one is complete. `lines` go into the
// header-contents field, each without its trailing blanks. Status 0 written; -1 the file cannot
// be created; -2 it cannot be written (also for negative sizes, an image smaller than nx*ny,
// or compressed data beyond 2,147,483,647 bytes).
std::int32_t write_cbf_frame(std::string_view name, std::span<const std::string> lines,
                             std::span<const std::int32_t> image, std::int32_t nx, std::int32_t ny,
                             std::string_view convention = qem_header_convention);

// As write_cbf_frame, into an open temporary output file that the caller commits (so that tables that
// belong together are renamed together); `name` is the data-block name written in the file.
std::int32_t write_cbf_frame_to(toolkit::atomic_output_file& out, std::string_view name,
                                std::span<const std::string> lines, std::span<const std::int32_t> image,
                                std::int32_t nx, std::int32_t ny, std::string_view convention = qem_header_convention);

}  // namespace qem::frames

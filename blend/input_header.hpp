// The header of an input reflection file of the multi-data-set scaling program. Only QEM_ASCII
// files have one; for every other type the file is only tested for reading and the type's
// defaults come back.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "formats/reflection_records.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::blend {

// The item positions of a data line, 0 when the header does not give one.
enum item : int { item_h, item_k, item_l, item_iobs, item_sigma, item_xd, item_yd, item_zd, item_psi, item_count };

struct input_header {
    std::int32_t starting_frame = -1;
    float starting_angle = 0.0f;
    float oscillation_range = -1.0f;
    std::array<float, 3> rotation_axis{};
    float wavelength = -1.0f;
    std::array<float, 3> incident_beam{};
    std::int32_t nx = -1, ny = -1;
    float qx = -1.0f, qy = -1.0f;
    float detector_distance = 0.0f;
    float orgx = -1.0f, orgy = -1.0f;
    std::array<float, 9> detector_axes{};  // x axis, y axis; the normal (7..9) is left to the caller
    std::int32_t space_group = -1;
    toolkit::cell_constants cell{-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
    std::array<float, 2> resolution_range{1000000.0f, 0.000001f};
    std::int32_t items_per_record = 0;
    std::array<std::int32_t, item_count> items{};
    std::int32_t merge = 1;    // 1 TRUE, 0 FALSE
    std::int32_t friedel = 1;  // 1 TRUE, 0 FALSE
    std::array<float, 2> variance_model{-1.0f, 0.0f};
    std::int32_t status = -2;  // 0 success, -2 failure
};

// Reads the header of `name` as a file of `type`; a QEM_ASCII header by the rule of
// formats/reflection_file_header.hpp, each key at its first line that describes the file.
// Failure (status -2): the file cannot be opened, line 1 of a QEM_ASCII file lacks
// "!FORMAT=QEM_ASCII", its header ends without "!END_OF_HEADER" (end of file, a read error or
// a line without "!"), a value cannot be read, or the item positions are unusable.
input_header readhdr(const std::string& name, formats::reflection_file_type type);

}  // namespace qem::blend

// Test support: reading back a detector table as written, whatever its size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frames/cbf_reader.hpp"
#include "frames/frame_image.hpp"

namespace qem::formats::testing {

struct read_back {
    std::int32_t status = -1;
    frames::frame_header header;
    std::vector<std::int32_t> values;
};

// A CBF table as written, whatever its size.
inline read_back read_table(const std::string& name)
{
    read_back r;
    r.status = frames::read_cbf_frame(0, name, {}, r.header);
    if (r.status != 0 || r.header.nx < 1 || r.header.ny < 1) return r;
    r.values.assign(static_cast<std::size_t>(r.header.nx) * static_cast<std::size_t>(r.header.ny), 0);
    r.status = frames::read_cbf_frame(0, name, r.values, r.header);
    return r;
}

}  // namespace qem::formats::testing

// Helpers of the TIFF, SMV and BRUKER reader tests: the fixture frames of tests/data (written by
// tools/gen_frame_reader_fixtures.py with independent writers) with their expected pixels,
// reads through a reader or through read_any_frame, and damaged copies of a fixture.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frames/frame_reader.hpp"
#include "frames/tests/frames_test_support.hpp"
#include "toolkit/text.hpp"

namespace qem::frames::testing {

inline std::string fixture(const std::string& name) { return std::string(QEM_TEST_DATA) + "/" + name; }

// The pixels that a fixture must read as: little-endian int32 values.
inline std::vector<std::int32_t> expected_pixels(const std::string& name)
{
    const std::string bytes = read_file(fixture(name));
    std::vector<std::int32_t> v(bytes.size() / 4);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * i;
        v[i] = static_cast<std::int32_t>(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                         std::uint32_t{p[3]} << 24);
    }
    return v;
}

struct read_result {
    std::int32_t status = 99;
    frame_header header;
    std::vector<std::int32_t> image;
};

using reader_function = std::function<std::int32_t(std::int32_t, std::string_view, std::span<std::int32_t>, frame_header&)>;

// A read with `capacity` elements, the image filled beforehand with a value no reader writes.
inline read_result read_with(const reader_function& reader, const std::string& path, std::size_t capacity,
                             std::int32_t debug = 0)
{
    read_result r{99, {7, 7, 7.0f, 7.0f}, std::vector<std::int32_t>(capacity, -99)};
    r.status = reader(debug, path, r.image, r.header);
    return r;
}

// A read through the dispatch; `format` in, the format name that the dispatch leaves out.
inline read_result read_dispatched(const std::string& path, std::size_t capacity, std::string& format)
{
    data_plugin plugin;
    read_result r{99, {7, 7, 7.0f, 7.0f}, std::vector<std::int32_t>(capacity, -99)};
    r.status = read_any_frame(plugin, 0, path, r.image, format, r.header);
    return r;
}

// Reads a fixture directly, through read_any_frame with a blank format and with `format_name`, and
// header-only through read_any_frame; each read must give the pixels and the header values.
inline void expect_fixture_reads(const reader_function& reader, const std::string& file, const std::string& format_name,
                                 const std::vector<std::int32_t>& expected, const frame_header& want)
{
    const std::size_t n = expected.size();
    ASSERT_EQ(static_cast<std::int64_t>(n), std::int64_t{want.nx} * want.ny) << file;
    const auto same_header = [&](const frame_header& h, const std::string& how) {
        EXPECT_EQ(h.nx, want.nx) << file << how;
        EXPECT_EQ(h.ny, want.ny) << file << how;
        EXPECT_NEAR(h.qx, want.qx, 1e-6) << file << how;
        EXPECT_NEAR(h.qy, want.qy, 1e-6) << file << how;
    };
    const read_result r = read_with(reader, fixture(file) + "  ", n);  // trailing blanks are ignored
    EXPECT_EQ(r.status, 0) << file;
    same_header(r.header, "");
    EXPECT_EQ(r.image, expected) << file;
    for (const std::string& format_in : {std::string(), format_name}) {
        std::string format = format_in;
        const read_result d = read_dispatched(fixture(file), n, format);
        EXPECT_EQ(d.status, 0) << file << " format '" << format_in << "'";
        EXPECT_EQ(format, qem::fixed(format_name, format_name_length)) << file;
        same_header(d.header, " through getfrm");
        EXPECT_EQ(d.image, expected) << file << " format '" << format_in << "'";
        format = format_in;
        const read_result h = read_dispatched(fixture(file), 0, format);
        EXPECT_EQ(h.status, 0) << file << " header only";
        same_header(h.header, " header only");
    }
}

inline void put_u16(std::string& b, std::size_t at, std::uint16_t v, bool big)
{
    b[at] = static_cast<char>(big ? v >> 8 : v & 0xFF);
    b[at + 1] = static_cast<char>(big ? v & 0xFF : v >> 8);
}

inline void put_u32(std::string& b, std::size_t at, std::uint32_t v, bool big)
{
    for (int k = 0; k < 4; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<char>(v >> (big ? 24 - 8 * k : 8 * k));
}

// A damage that cuts the file to `size` bytes.
inline std::function<void(std::string&)> cut_to(std::size_t size)
{
    return [size](std::string& b) { b.resize(size); };
}

// One damaged copy of a fixture: a name for the messages, the change, the status of a full
// read and the status of a header-only read (0 where only the pixels are damaged).
struct damage {
    std::string what;
    std::function<void(std::string&)> change;
    std::int32_t status;
    std::int32_t header_status;
};

// Applies each damage to a fresh copy of `source` and reads it with room for `npix` pixels and
// header only. The sanitizer build checks that no read strays outside its buffers.
inline void expect_damage_statuses(const reader_function& reader, const std::string& source, std::size_t npix,
                                   const std::vector<damage>& cases)
{
    temp_dir dir;
    const std::string original = read_file(source);
    for (const damage& d : cases) {
        std::string bytes = original;
        d.change(bytes);
        const std::string path = dir.file("damaged");
        write_file(path, bytes);
        EXPECT_EQ(read_with(reader, path, npix).status, d.status) << d.what;
        EXPECT_EQ(read_with(reader, path, 0).status, d.header_status) << d.what << " (header only)";
    }
}

}  // namespace qem::frames::testing

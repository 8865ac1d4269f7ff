// Test support of the HDF5 frame reading: data sets of the data generator, written as HDF5 by
// h5py (tools/write_hdf5_data_set.py), and the frames they must read back as.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "frames/cbf_reader.hpp"
#include "frames/frame_image.hpp"
#include "frames/tests/frames_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace qem::frames::hdf5::testing {

using qem::frames::testing::environment_variable;
using qem::frames::testing::working_directory;

// PATH with `dir` first, for the duration of a test.
inline std::string path_with(const std::string& dir)
{
    const char* v = std::getenv("PATH");
    return dir + ":" + (v ? v : "");
}

// Runs the data generator in `dir`; the frames are frame_00001.cbf, ...
inline void simulate(const qem::testing::temp_dir& dir, const std::string& options)
{
    const auto r = qem::testing::run_program(dir.path(), qem::testing::built_program("qem_simulate"), options);
    ASSERT_EQ(r.status, 0) << r.output;
}

inline std::string frame_name(int k)
{
    char b[32];
    std::snprintf(b, sizeof b, "frame_%05d.cbf", k);
    return b;
}

// Writes frames 1..frames of `dir` as the HDF5 data set `prefix` (relative to `dir`).
inline void write_hdf5(const qem::testing::temp_dir& dir, const std::string& options, const std::string& prefix,
                       int frames)
{
    std::string args = "'" + std::string(QEM_SOURCE_DIR) + "/tools/write_hdf5_data_set.py' " + options + " '" + prefix + "'";
    for (int k = 1; k <= frames; ++k) args += " " + frame_name(k);
    const auto r = qem::testing::run_program(dir.path(), "/usr/bin/python3", args);
    ASSERT_EQ(r.status, 0) << r.output;
}

// The frames as read from their CBF originals.
inline std::vector<frame_image> read_originals(const qem::testing::temp_dir& dir, int frames, std::int32_t& nx,
                                               std::int32_t& ny)
{
    std::vector<frame_image> f;
    frame_header h;
    EXPECT_EQ(read_cbf_frame(0, (dir / frame_name(1)).string(), {}, h), 0);
    nx = h.nx;
    ny = h.ny;
    for (int k = 1; k <= frames; ++k) {
        frame_image image(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
        EXPECT_EQ(read_cbf_frame(0, (dir / frame_name(k)).string(), image, h), 0);
        f.push_back(std::move(image));
    }
    return f;
}

// What the data set must read back as: the writer masks the pixels negative in the first frame
// and, with mask_every > 0, every mask_every-th pixel; those read as -3. Values beyond the
// stored type's range are stored at its maximum, which of a 16-bit type reads as -3 too.
inline std::vector<frame_image> expected_frames(const std::vector<frame_image>& originals, int mask_every,
                                                std::int64_t type_max)
{
    std::vector<frame_image> e = originals;
    for (frame_image& f : e)
        for (std::size_t i = 0; i < f.size(); ++i) {
            if (originals[0][i] < 0 || (mask_every > 0 && i % static_cast<std::size_t>(mask_every) == 0))
                f[i] = untrusted_pixel;
            else if (f[i] >= type_max)
                f[i] = type_max <= 65535 ? untrusted_pixel : static_cast<std::int32_t>(type_max);
        }
    return e;
}

// Spoils the first chunk (bitshuffle-LZ4) of /entry/data/data of the file given, a script run
// as "spoil.py file what frame": "data" the compressed data of a block that lies wholly within
// the frame (counted from 0 in the chunk), "size" the size field of the first block that begins
// in it or later, "header" the chunk's block size (as a hostile header would); "checksum" the
// last byte of any chunk (of a deflate chunk, its checksum).
inline const char* const chunk_spoiler = R"(import sys
import h5py
name, what, frame = sys.argv[1], sys.argv[2], int(sys.argv[3])
with h5py.File(name, "r") as f:
    d = f["/entry/data/data"]
    info = d.id.get_chunk_info_by_coord((0, 0, 0))
    per_frame = d.shape[1] * d.shape[2]
    size = d.dtype.itemsize
with open(name, "r+b") as f:
    f.seek(info.byte_offset)
    chunk = bytearray(f.read(info.size))
    block = int.from_bytes(chunk[8:12], "big") // size
    if what == "header":
        chunk[8:12] = (0xFFFFFFE0).to_bytes(4, "big")
    pos, done = 12, 0
    if what == "checksum":
        chunk[-1] ^= 0xFF
    while what in ("data", "size"):
        stored = int.from_bytes(chunk[pos:pos + 4], "big")
        if what == "data" and done >= frame * per_frame and done + block <= (frame + 1) * per_frame:
            chunk[pos + 4:pos + 4 + stored] = b"\xff" * stored
            break
        if what == "size" and done >= frame * per_frame:
            chunk[pos:pos + 4] = (1 << 30).to_bytes(4, "big")
            break
        pos, done = pos + 4 + stored, done + block
    f.seek(info.byte_offset)
    f.write(chunk)
)";

// Number of pixels where two frames differ (they must also have the same size).
inline std::size_t differing_pixels(const frame_image& a, const frame_image& b)
{
    if (a.size() != b.size()) return std::max(a.size(), b.size());
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
    return n;
}

}  // namespace qem::frames::hdf5::testing

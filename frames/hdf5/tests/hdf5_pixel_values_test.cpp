// Pixel values of HDF5 data sets without a pixel mask that are no counts: the largest value of
// an unsigned 8- or 16-bit type, and values above the saturation or count-rate cutoff that the
// master states. One frame of a few pixels per data set, written by h5py, read as the converter
// and the plug-in read it, through the library's own reading and through our bitshuffle-LZ4
// decoding.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "frames/hdf5/hdf5_data_set.hpp"
#include "tests/support/temp_dir.hpp"

namespace qem::frames::hdf5::testing {
namespace {

// Writes one frame of `values` as /entry/data/data of `master`; with `cutoff_path`, the cutoff
// as that scalar of the master.
const char* const writer = R"(import sys
import h5py, hdf5plugin, numpy as np
name, dtype, compression, cutoff_path, cutoff = sys.argv[1:6]
values = np.array([int(v) for v in sys.argv[6:]], dtype=dtype).reshape(1, 1, -1)
extra = dict(hdf5plugin.Bitshuffle(nelems=0, cname="lz4")) if compression == "bslz4" else {}
with h5py.File(name, "w") as f:
    f.create_dataset("/entry/data/data", data=values, chunks=values.shape, **extra)
    if cutoff_path != "-":
        f[cutoff_path] = int(cutoff)
)";

struct value_case {
    const char* name;
    const char* dtype;
    const char* cutoff_path;  // "-": none
    std::int64_t cutoff;
    std::vector<std::int64_t> stored;
    std::vector<std::int32_t> expected;
};

const char* const saturation = "/entry/instrument/detector/saturation_value";
const char* const count_rate = "/entry/instrument/detector/detectorSpecific/countrate_correction_count_cutoff";

const std::vector<value_case> cases{
    {"uint8", "uint8", "-", 0, {0, 1, 254, 255}, {0, 1, 254, -3}},
    {"uint16", "uint16", "-", 0, {0, 254, 255, 1000, 1001, 65534, 65535}, {0, 254, 255, 1000, 1001, 65534, -3}},
    {"uint16, saturation 1000", "uint16", saturation, 1000, {0, 999, 1000, 1001, 65534, 65535},
     {0, 999, 1000, -3, -3, -3}},
    {"uint16, count-rate cutoff 1000", "uint16", count_rate, 1000, {0, 999, 1000, 1001, 65535},
     {0, 999, 1000, -3, -3}},
    {"uint16, a cutoff above the type", "uint16", saturation, 1048500, {0, 65534, 65535}, {0, 65534, -3}},
    {"int16: 32767 and 65535 are no full scale", "int16", "-", 0, {0, 32766, 32767, -1}, {0, 32766, 32767, -1}},
    {"uint32", "uint32", "-", 0, {0, 255, 65535, 2000000000, 2000000001, 4294967295},
     {0, 255, 65535, 2000000000, -3, -3}},
    {"uint32, count-rate cutoff 65535", "uint32", count_rate, 65535, {0, 65534, 65535, 65536, 4294967295},
     {0, 65534, 65535, -3, -3}},
    {"int32, saturation 1000", "int32", saturation, 1000, {-2, 0, 1000, 1001, 65535}, {-2, 0, 1000, -3, -3}},
    {"int32", "int32", "-", 0, {-2, 0, 255, 65535, 2000000000}, {-2, 0, 255, 65535, 2000000000}},
};

TEST(Hdf5PixelValues, FullScaleAndValuesAboveTheStatedCutoffAreUntrusted)
{
    qem::testing::temp_dir dir;
    dir.write("write_frame.py", writer);
    for (const value_case& c : cases)
        for (const char* compression : {"none", "bslz4"}) {
            std::string args = "write_frame.py m.h5 " + std::string(c.dtype) + " " + compression + " " +
                               c.cutoff_path + " " + std::to_string(c.cutoff);
            for (const std::int64_t v : c.stored) args += " " + std::to_string(v);
            const auto w = qem::testing::run_program(dir.path(), "/usr/bin/python3", args);
            ASSERT_EQ(w.status, 0) << w.output;
            std::string error;
            const std::unique_ptr<data_set> d = data_set::open((dir / "m.h5").string(), error);
            ASSERT_TRUE(d) << c.name << ": " << error;
            std::vector<std::int32_t> image(c.stored.size(), 99);
            ASSERT_EQ(d->read_frame(1, image), read_status::ok) << c.name;
            EXPECT_EQ(image, c.expected) << c.name << ", " << compression;
        }
}

}  // namespace
}  // namespace qem::frames::hdf5::testing

// The pixel size and wavelength that frame headers state, and the lines that name a given
// value the header contradicts.
#include "frames/stated_values.hpp"

#include <gtest/gtest.h>

#include "frames/cbf_reader.hpp"
#include "frames/smv_reader.hpp"
#include "frames/tests/frames_test_support.hpp"

namespace qem::frames {
namespace {

// A pixel-array CBF that CBFlib wrote states 0.172 mm pixels and 1 Angstrom; an SMV file of
// fabio states its PIXEL_SIZE= and no wavelength.
TEST(StatedValues, ReadersTakeWhatTheHeaderStates)
{
    struct c {
        const char* file;
        std::int32_t (*reader)(std::int32_t, std::string_view, std::span<std::int32_t>, frame_header&);
        float qx, qy, wavelength;
    };
    const c cases[] = {
        {"minicbf_40x32.cbf", read_cbf_frame, 0.172f, 0.172f, 1.0f},
        {"smv_le16.img", smv, 0.172f, 0.172f, -1.0f},
        {"smv_le32.img", smv, -1.0f, -1.0f, -1.0f},
    };
    for (const c& k : cases) {
        frame_header h;
        ASSERT_EQ(k.reader(0, std::string(QEM_TEST_DATA) + "/" + k.file, {}, h), 0) << k.file;
        EXPECT_NEAR(h.stated_qx, k.qx, 1e-6) << k.file;
        EXPECT_NEAR(h.stated_qy, k.qy, 1e-6) << k.file;
        EXPECT_NEAR(h.stated_wavelength, k.wavelength, 1e-6) << k.file;
    }
}

TEST(StatedValues, AValueOffByMoreThanOnePercentIsNamed)
{
    frame_header h;
    h.stated_qx = h.stated_qy = 0.172f;
    h.stated_wavelength = 0.9795f;
    struct c {
        float qx, qy, wavelength;
        std::vector<std::string> lines;
    };
    const c cases[] = {
        {0.172f, 0.172f, 0.9795f, {}},
        {0.1737f, 0.1703f, 0.9893f, {}},  // within 1 %
        {0.15f, 0.172f, 0.9795f, {"               QX=   0.15000 IN QEM.INP,   0.17200 IN THE HEADER OF f_001.cbf"}},
        {0.172f, 0.075f, 0.9795f, {"               QY=   0.07500 IN QEM.INP,   0.17200 IN THE HEADER OF f_001.cbf"}},
        {0.172f, 0.172f, 0.09795f,
         {" X-RAY_WAVELENGTH=   0.09795 IN QEM.INP,   0.97950 IN THE HEADER OF f_001.cbf"}},
        {0.0f, -1.0f, 0.0f, {}},  // nothing given
    };
    for (const c& k : cases)
        EXPECT_EQ(stated_value_contradictions(h, k.qx, k.qy, k.wavelength, "f_001.cbf  "), k.lines) << k.qx;
    // A header that states nothing contradicts nothing.
    EXPECT_TRUE(stated_value_contradictions(frame_header{}, 0.15f, 0.15f, 0.1f, "f_001.cbf").empty());
}

}  // namespace
}  // namespace qem::frames

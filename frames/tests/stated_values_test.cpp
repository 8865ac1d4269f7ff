// The pixel size and wavelength that frame headers state, and the lines that name a given
// value the header contradicts.
#include "frames/stated_values.hpp"

#include <cstdio>

#include <gtest/gtest.h>

#include "frames/cbf_reader.hpp"
#include "frames/smv_reader.hpp"
#include "frames/tests/frames_test_support.hpp"

namespace qem::frames {
namespace {

// A pixel-array CBF that CBFlib wrote states 0.172 mm pixels, 1 Angstrom, 100 mm and frames of
// 0.2 degrees from 0; an SMV file of fabio states its PIXEL_SIZE= and no wavelength.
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
        EXPECT_EQ(h.states_rotation, k.reader == read_cbf_frame) << k.file;
    }
    // The pixel-array header states its distance and the frame's rotation too.
    frame_header h;
    ASSERT_EQ(read_cbf_frame(0, std::string(QEM_TEST_DATA) + "/minicbf_40x32.cbf", {}, h), 0);
    EXPECT_FLOAT_EQ(h.stated_distance, 100.0f);
    EXPECT_FLOAT_EQ(h.stated_start_angle, 0.0f);
    EXPECT_FLOAT_EQ(h.stated_oscillation, 0.2f);
}

TEST(StatedValues, AValueOffByMoreThanItsToleranceIsNamed)
{
    frame_header h;
    h.stated_qx = h.stated_qy = 0.172f;
    h.stated_wavelength = 0.9795f;
    h.stated_distance = 180.0f;
    h.states_rotation = true;
    h.stated_start_angle = 15.4f;  // frame 5 of a sweep that starts at 15 degrees in 0.1-degree frames
    h.stated_oscillation = 0.1f;
    const given_values right{0.172f, 0.172f, 0.9795f, 180.0f, 1, 15.0f, 0.1f};
    struct c {
        std::string what;
        given_values given;
        std::vector<std::string> lines;
    };
    const auto with = [&](auto change) {
        given_values g = right;
        change(g);
        return g;
    };
    const std::string tail = " IN THE HEADER OF f_005.cbf";
    const c cases[] = {
        {"right", right, {}},
        {"within the tolerances", with([](given_values& g) { g.qx = 0.1737f; g.qy = 0.1703f; g.wavelength = 0.9893f;
                                                             g.distance = -188.0f; g.starting_angle = 15.004f; }), {}},
        {"frame 5 named as the first at 15.4", with([](given_values& g) { g.starting_frame = 5; g.starting_angle = 15.4f; }), {}},
        {"QX", with([](given_values& g) { g.qx = 0.15f; }), {"                QX=   0.15000 IN QEM.INP,   0.17200" + tail}},
        {"QY", with([](given_values& g) { g.qy = 0.075f; }), {"                QY=   0.07500 IN QEM.INP,   0.17200" + tail}},
        {"wavelength", with([](given_values& g) { g.wavelength = 0.09795f; }),
         {"  X-RAY_WAVELENGTH=   0.09795 IN QEM.INP,   0.97950" + tail}},
        {"distance", with([](given_values& g) { g.distance = 160.0f; }),
         {" DETECTOR_DISTANCE= 160.00000 IN QEM.INP, 180.00000" + tail}},
        {"start angle left at its default", with([](given_values& g) { g.starting_angle = 0; }),
         {"    STARTING_ANGLE=   0.00000 IN QEM.INP,  15.00000" + tail}},
        {"frame width", with([](given_values& g) { g.oscillation_range = 0.2f; }),
         {" OSCILLATION_RANGE=   0.20000 IN QEM.INP,   0.10000" + tail,
          "    STARTING_ANGLE=  15.00000 IN QEM.INP,  14.60000" + tail}},
        {"nothing given", given_values{0.0f, -1.0f, 0.0f, 0.0f, 1, 0.0f, 0.0f}, {}},
    };
    for (const c& k : cases) EXPECT_EQ(stated_value_contradictions(h, k.given, 5, "f_005.cbf  "), k.lines) << k.what;
    // A header that states nothing contradicts nothing.
    EXPECT_TRUE(stated_value_contradictions(frame_header{}, given_values{0.15f, 0.15f, 0.1f, 100.0f, 1, 3.0f, 1.0f}, 1,
                                            "f_001.cbf")
                    .empty());
}

// A saturation of the header that leaves many of a frame's pixels untrusted is named with its
// value, key and frame; a few overloaded pixels, or no stated saturation, are not.
TEST(StatedValues, ASaturationBelowTheDataIsNamed)
{
    struct c { const char* what; std::string_view key; std::int64_t above, pixels; bool named; };
    const c cases[] = {
        {"a cutoff below the peaks of a small detector", "SATURATED_VALUE=", 312, 512 * 512, true},
        {"overloads of the strongest reflections", "SATURATED_VALUE=", 40, 512 * 512, false},
        {"as many on a detector of 6 million pixels", "SATURATED_VALUE=", 312, 2463 * 2527, false},
        {"many on a detector of 6 million pixels", "SATURATED_VALUE=", 5000, 2463 * 2527, true},
        {"no saturation stated", "", 5000, 512 * 512, false},
    };
    for (const c& k : cases) {
        frame_header h;
        h.cutoff_key = k.key;
        h.stated_cutoff = 1000;
        h.above_cutoff = k.above;
        const std::string w = cutoff_line(h, k.pixels, "s_001.img  ");
        if (!k.named) {
            EXPECT_EQ(w, "") << k.what;
            continue;
        }
        char count[16];
        std::snprintf(count, sizeof count, "%11lld", static_cast<long long>(k.above));
        EXPECT_EQ(w, " SATURATED_VALUE=       1000 IN THE HEADER OF s_001.img:" + std::string(count) + " PIXELS ABOVE IT")
            << k.what;
    }
}

}  // namespace
}  // namespace qem::frames

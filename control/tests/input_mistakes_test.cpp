// Mistakes in QEM.INP that would otherwise be read without a word: values outside their
// physical range, numbers followed by other characters, and a keyword given twice.
#include <gtest/gtest.h>

#include <string>

#include "control/tests/read_text.hpp"
#include "toolkit/text.hpp"

using namespace qem::control;

namespace {

// The reading of `text` with standard output captured.
struct captured {
    read_outcome outcome;
    std::string output;
};

captured read_capturing(const std::string& text)
{
    captured c;
    ::testing::internal::CaptureStdout();
    c.outcome = read_text(text);
    c.output = ::testing::internal::GetCapturedStdout();
    return c;
}

}  // namespace

TEST(InputMistakes, FractionOfPolarizationMustLieWithinZeroAndOne)
{
    struct {
        const char* value;
        bool legal;
        float stored;
    } cases[] = {
        {"0", true, 0.0f}, {"0.5", true, 0.5f}, {"0.99", true, 0.99f}, {"1", true, 1.0f},
        {"1.01", false, 0}, {"99", false, 0},  {"-0.1", false, 0},
    };
    for (const auto& c : cases) {
        const read_outcome r = read_text(std::string("FRACTION_OF_POLARIZATION= ") + c.value + "\n");
        EXPECT_EQ(r.error.empty(), c.legal) << c.value;
        if (c.legal)
            EXPECT_EQ(r.set.fraction_of_polarization, c.stored) << c.value;
        else
            EXPECT_EQ(r.error, (std::vector<std::string>{qem::fixed(std::string(" FRACTION_OF_POLARIZATION= ") + c.value, 80),
                                                         illegal,
                                                         "               FRACTION_OF_POLARIZATION= IS A FRACTION FROM 0 TO 1"}))
                << c.value;
    }
}

TEST(InputMistakes, NumbersFollowedByOtherCharactersAreRefused)
{
    struct {
        const char* text;
        const char* named;  // the value named in the message; null: the line is legal
    } cases[] = {
        {"DETECTOR_DISTANCE= 90,5", "90,5"},
        {"DETECTOR_DISTANCE= 90 MM", "90 MM"},
        {"DETECTOR_DISTANCE= 90, 5", "90, 5"},
        {"X-RAY_WAVELENGTH= 0,9795", "0,9795"},
        {"QX= 0,172  QY= 0.172", "0,172"},
        {"ORGX= 1228,5 ORGY= 1260", "1228,5"},
        {"DATA_RANGE= 1 90,5", "1 90,5"},
        {"UNIT_CELL_CONSTANTS= 40 52 68 90 90 90,0", "40 52 68 90 90 90,0"},
        {"SPOT_RANGE= 1 10 X", "1 10 X"},
        {"INCLUDE_RESOLUTION_RANGE= 50 1,8", "50 1,8"},
        // Legal: values apart from each other, by blanks or commas, then the next keyword.
        {"DETECTOR_DISTANCE= 90.5", nullptr},
        {"DETECTOR_DISTANCE= 90.5 ! mm", nullptr},
        {"NX= 2463 NY= 2527 QX= 0.172 QY= 0.172", nullptr},
        {"DATA_RANGE= 1,90", nullptr},
        {"ROTATION_AXIS= 1,0,0 ,", nullptr},
        {"NBATCH= 4 5", nullptr},  // a further number apart from the value is left to other keywords
    };
    for (const auto& c : cases) {
        const read_outcome r = read_text(std::string(c.text) + "\n");
        if (!c.named) {
            EXPECT_TRUE(r.error.empty()) << c.text << " -> " << (r.error.empty() ? "" : r.error.back());
            continue;
        }
        ASSERT_EQ(r.error.size(), 3u) << c.text;
        EXPECT_EQ(r.error[1], illegal) << c.text;
        EXPECT_EQ(r.error[2], std::string("               OTHER CHARACTERS FOLLOW THE NUMBER: ") + c.named) << c.text;
    }
    EXPECT_EQ(read_text("DETECTOR_DISTANCE= 90.5\n").set.detector_distance, 90.5f);
}

TEST(InputMistakes, AKeywordGivenTwiceWithAnotherValueIsNamed)
{
    struct {
        const char* text;
        std::string warning;  // empty: no warning
    } cases[] = {
        {"DETECTOR_DISTANCE= 90\nNX= 100\nDETECTOR_DISTANCE= 110\n",
         " !!! WARNING !!! DETECTOR_DISTANCE= IS GIVEN TWICE WITH DIFFERENT VALUES:\n"
         "                 DETECTOR_DISTANCE= 90   (LINE 1 OF QEM.INP)\n"
         "                 DETECTOR_DISTANCE= 110   (LINE 3 OF QEM.INP)\n"
         "                 THE VALUE OF LINE 3 IS USED.\n"},
        {"! geometry\nROTATION_AXIS= 1 0 0  NX= 100\nROTATION_AXIS= -1 0 0\n",
         " !!! WARNING !!! ROTATION_AXIS= IS GIVEN TWICE WITH DIFFERENT VALUES:\n"
         "                 ROTATION_AXIS= 1 0 0   (LINE 2 OF QEM.INP)\n"
         "                 ROTATION_AXIS= -1 0 0   (LINE 3 OF QEM.INP)\n"
         "                 THE VALUE OF LINE 3 IS USED.\n"},
        {"PROFILE_FITTING= FALSE\nPROFILE_FITTING= TRUE\n",
         " !!! WARNING !!! PROFILE_FITTING= IS GIVEN TWICE WITH DIFFERENT VALUES:\n"
         "                 PROFILE_FITTING= FALSE   (LINE 1 OF QEM.INP)\n"
         "                 PROFILE_FITTING= TRUE   (LINE 2 OF QEM.INP)\n"},
        // The same value twice, in other words, says nothing; nor do keywords that describe
        // one segment or one entry per line.
        {"DETECTOR_DISTANCE= 90\nDETECTOR_DISTANCE= 90.0\n", ""},
        {"ROTATION_AXIS= 1 0 0\nROTATION_AXIS= 1,0,0\n", ""},
        {"SPOT_RANGE= 1 10\nSPOT_RANGE= 20 30\n", ""},
        {"SEGMENT= 1 100 1 100\nSEGMENT_ORGX= 5\nSEGMENT= 1 100 101 200\nSEGMENT_ORGX= 7\n", ""},
    };
    for (const auto& c : cases) {
        const captured r = read_capturing(c.text);
        EXPECT_TRUE(r.outcome.error.empty()) << c.text;
        EXPECT_EQ(r.output, c.warning) << c.text;
    }
    EXPECT_EQ(read_text(cases[0].text).set.detector_distance, 110.0f);
}

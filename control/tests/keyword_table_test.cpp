// The keywords of calibration, spot finding, indexing, integration and correction: stored
// forms, checks and their messages.
#include <gtest/gtest.h>

#include "control/tests/read_text.hpp"

using namespace qem::control;
using qem::rtrim;

namespace {
std::string one_line(const char* text) { return std::string(text) + "\n"; }
}  // namespace

// Many cases sit in pairs on both sides of a limit, such as DELPHI= 0.01 and 0.009. Resolution
// ranges run from the larger number to the smaller, so "50 1.5" is legal and "1.5 50" is not.
TEST(Keywords, ChecksThatMakeALineIllegal)
{
    struct {
        const char* text;
        bool legal;
    } cases[] = {
        {"UNTRUSTED_ELLIPSE= 10 10.05 5 20", false},
        {"UNTRUSTED_ELLIPSE= 10 10.1 5 20", true},
        {"SPOT_RANGE= 0 10", false},
        {"BACKGROUND_RANGE= 0 10", true},
        {"TRUSTED_REGION= 0.5 0.5", false},
        {"TRUSTED_REGION= 0.0 1.42", true},
        {"VALUE_RANGE_FOR_TRUSTED_DETECTOR_PIXELS= 1 100", false},
        {"VALUE_RANGE_FOR_TRUSTED_DETECTOR_PIXELS= 6000 30000", true},
        {"SPOT_MAXIMUM-CENTROID= 0", false},
        {"MAXIMUM_NUMBER_OF_STRONG_PIXELS= 0", false},
        {"MINIMUM_FRACTION_OF_INDEXED_SPOTS= 0", false},
        {"DELPHI= 0.01", true},
        {"DELPHI= 180", true},
        {"DELPHI= 0.009", false},
        {"EXCLUDE_RESOLUTION_RANGE= 3.5 3.4", true},
        {"EXCLUDE_RESOLUTION_RANGE= 3.4 3.5", false},
        {"MINIMUM_ZETA= 0", false},
        {"INCLUDE_RESOLUTION_RANGE= 50 1.5", true},
        {"INCLUDE_RESOLUTION_RANGE= 1.5 50", false},
        {"TEST_RESOLUTION_RANGE= 0 0", false},
        {"MAXIMUM_ERROR_OF_SPOT_POSITION= 0", false},
        {"BATCHSIZE= 0.05", false},
        {"FRIEDEL'S_LAW= YES", false},
        {"FRIEDEL'S_LAW=", false},
        {"PROFILE_FITTING=", true},  // consumes its "=" with or without a word
        {"PATCH_SHUTTER_PROBLEM=", true},
        {"X-GEO_CORR=", true},       // an empty rest of line is accepted
        {"NBATCH= 4 5", true},
        {"UNIT_CELL_CONSTANTS= 1 2 3 90 90", false},
    };
    for (const auto& c : cases) {
        auto r = read_text(one_line(c.text));
        // Only the general message as the last line counts as illegal. A keyword that fails with
        // its own text would look legal here and belongs in the next test.
        bool was_illegal = !r.error.empty() && r.error.back() == illegal;
        EXPECT_EQ(!was_illegal, c.legal) << c.text << (r.error.empty() ? "" : " -> " + r.error.back());
    }
}

TEST(Keywords, MessagesOfTheirOwn)
{
    // The number of grid points has to be odd and below 22: 23 is too large and 8 is even.
    const std::string grid = " !!! ERROR !!! 0<ODD NUMBER<22 OF GRID POINTS REQUIRED";
    const std::string width = " !!! ERROR !!! SPOT WIDTH MUST BE > 2.0 E.S.D.";
    // Shell limits must strictly decrease, so both "6 6" and "2 3" are refused, and so are an
    // empty list and a second RESOLUTION_SHELLS= line. Fourteen values in proper order fail with a
    // message about the number instead.
    const std::string shells = " !!! ERROR !!! ILLEGAL RESOLUTION SHELL CARD";
    struct {
        const char* text;
        std::vector<std::string> tail;  // the last lines of the message
    } cases[] = {
        {"NUMBER_OF_PROFILE_GRID_POINTS_ALONG_GAMMA= 23", {grid}},
        {"NUMBER_OF_PROFILE_GRID_POINTS_ALONG_ALPHA/BETA= 8", {grid}},
        {"RELRAD= 1.99", {width}},
        {"RESOLUTION_SHELLS= 10 6 6", {shells}},
        {"RESOLUTION_SHELLS= 2 3", {shells}},
        {"RESOLUTION_SHELLS=  FRIEDEL'S_LAW= TRUE", {shells}},
        {"RESOLUTION_SHELLS= 20 19 18 17 16 15 14 13 12 11 10 9 8 7", {" !!! ERROR !!! TOO MANY RESOLUTION SHELLS"}},
        {"RESOLUTION_SHELLS= 10\nRESOLUTION_SHELLS= 5", {shells}},
        {"STOE_CALIBRATION_PARAMETERS= 1 2 3 4 5 6 7",
         {" !!! ERROR !!! CANNOT READ 'STOE_CALIBRATION_PARAMETERS='", "               (8 blank separated real's)"}},
        {"STARTING_ANGLES_OF_SPINDLE_ROTATION= 0 90",
         {" !!! ERROR !!! ILLEGAL OR MISSING PARAMETER VALUES:", "               STARTING_ANGLES_OF_SPINDLE_ROTATION="}},
        {"TOTAL_SPINDLE_ROTATION_RANGES= 90 30 10",
         {" !!! ERROR !!! ILLEGAL OR MISSING PARAMETER VALUES:", "               TOTAL_SPINDLE_ROTATION_RANGES="}},
        {"SPOT_RANGE= 1 2\nSPOT_RANGE= 3 4\nSPOT_RANGE= 5 6", {}},  // within the counted capacity: no error
    };
    for (const auto& c : cases) {
        auto r = read_text(one_line(c.text));
        // This has to stop the test case, not just record a failure: with fewer lines than
        // expected, the iterator below would lie before the beginning of the vector.
        ASSERT_GE(r.error.size(), c.tail.size()) << c.text;
        // Only the end of the message is compared, so a quoted input line in front of it does not
        // matter.
        std::vector<std::string> tail(r.error.end() - static_cast<std::ptrdiff_t>(c.tail.size()), r.error.end());
        EXPECT_EQ(tail, c.tail) << c.text;
        // An empty tail equals the end of any message, so the case that expects no error needs
        // this check of its own.
        if (c.tail.empty()) {
            EXPECT_TRUE(r.error.empty()) << c.text;
        }
    }
}

// A total rotation range is a length: none may be zero or negative (the planning tables would
// show 0 % for them).
TEST(Keywords, TotalRotationRangesArePositive)
{
    const std::vector<std::string> message = {" !!! ERROR !!! ILLEGAL OR MISSING PARAMETER VALUES:",
                                              "               TOTAL_SPINDLE_ROTATION_RANGES="};
    // The first input rises properly to a positive end and the second has just one zero, so a
    // check of the last value or of the order alone would let them through.
    for (const char* text : {"TOTAL_SPINDLE_ROTATION_RANGES= -10 -1 1", "TOTAL_SPINDLE_ROTATION_RANGES= 0 30 10"}) {
        const std::vector<std::string> error = read_text(one_line(text)).error;
        // Stops before end() - 2 could reach in front of an empty or one-line message.
        ASSERT_GE(error.size(), 2u) << text;
        EXPECT_EQ(std::vector<std::string>(error.end() - 2, error.end()), message) << text;
    }
    // A start below 1 is fine as long as it is positive.
    EXPECT_TRUE(read_text(one_line("TOTAL_SPINDLE_ROTATION_RANGES= 0.5 30 10")).error.empty());
}

TEST(Keywords, StoredForms)
{
    auto r = read_text(
        "REFINE(VAZADU)= CELL BEAM\n"
        "REFINE(VIVOVADOD)= CELL POSITION\n"
        "REFINE(VODIDAZ)= ALL\n"
        "NUMBER_OF_PROFILE_GRID_POINTS_ALONG_GAMMA= 21 NUMBER_OF_PROFILE_GRID_POINTS_ALONG_ALPHA/BETA= 1\n"
        "PROFILE_FITTING= FALSE\nPROFILE_FITTING= TRUE\n"
        "PATCH_SHUTTER_PROBLEM= TRUE FIT_B-FACTOR_TO_REFERENCE_DATA_SET= TRUE\n"
        "STRICT_ABSORPTION_CORRECTION= TRUE\nSTRICT_ABSORPTION_CORRECTION= FALSE\n"
        "RESOLUTION_SHELLS= 10 5 FRIEDEL'S_LAW= FALSE\n"
        "REFLECTIONS/CORRECTION_FACTOR= 0\n"
        "NBATCH= 4 5\n"
        "CORRECTIONS= DECAY MODULATION MINIMUM_I/SIGMA= 2\n"
        "STOE_CALIBRATION_PARAMETERS= 1 2 3 4 5 6 7 8 DELPHI= 3\n"
        "X-GEO_CORR= x.cbf CBF NX= 100\n"
        "REFERENCE_DATA_SET= ../old/QEM_ASCII.HKL\n"
        "STARTING_ANGLES_OF_SPINDLE_ROTATION= 0 180 10 TOTAL_SPINDLE_ROTATION_RANGES= 30 120 30\n"
        "BACKGROUND_PIXEL= 5\n");
    ASSERT_TRUE(r.error.empty()) << r.error.back();
    // The words are stored in the fixed order of the keyword, so "CELL BEAM" comes out as " BEAM
    // CELL". Each keeps a leading blank, which rtrim leaves in place.
    EXPECT_EQ(rtrim(r.set.refine_vazadu), " BEAM CELL");
    EXPECT_EQ(rtrim(r.set.refine_vivovadod), " POSITION CELL");
    // ALL is not expanded for this keyword, unlike in JOB=; it leaves the field blank.
    EXPECT_TRUE(qem::is_blank(r.set.refine_vodidaz));
    // Stored is the number of grid points on either side of the centre, (21 - 1) / 2 = 10. A
    // single point therefore gives 0, which is a valid value and not a missing one.
    EXPECT_EQ(r.set.profile_grid_gamma, 10);
    EXPECT_EQ(r.set.profile_grid_alpha_beta, 0);
    EXPECT_EQ(r.set.profile_fitting, logical_false);  // TRUE does not undo FALSE
    // The two switches have different stored forms: this one has a blank in front, the next is
    // padded to six characters. They are compared untrimmed, because code that tests them must
    // match the exact text.
    EXPECT_EQ(r.set.patch_shutter_problem, " TRUE");
    EXPECT_EQ(r.set.fit_b_factor_to_reference_data_set, "TRUE  ");
    // Here TRUE is the value that sticks and the later FALSE does not undo it, the reverse of
    // PROFILE_FITTING=. For such switches the rule that the last line wins does not hold.
    EXPECT_EQ(r.set.strict_absorption_correction[0], logical_true);
    // The list has no fixed length and ends at the next keyword, so FRIEDEL'S_LAW= on the same
    // line is still read.
    EXPECT_EQ(r.set.resolution_shell_count, 2);
    EXPECT_FLOAT_EQ(r.set.resolution_shells[1], 5.0f);
    EXPECT_EQ(r.set.friedels_law, logical_true);  // FALSE: Friedel's law does not hold
    // A given 0 is not stored as it is but becomes 50.
    EXPECT_EQ(r.set.reflections_per_correction_factor, 50);
    EXPECT_EQ(r.set.nbatch[0], 4);
    // Only the first number behind NBATCH= is taken. The 5 is ignored, and the second element
    // still holds -1.
    EXPECT_EQ(r.set.nbatch[1], -1);
    // The word list runs on into the name of the next keyword and keeps it without its "=". The
    // line stays legal because MINIMUM_I/SIGMA= is handled as a keyword as well.
    EXPECT_EQ(rtrim(r.set.corrections), " DECAY MODULATION MINIMUM_I/SIGMA");
    EXPECT_FLOAT_EQ(r.set.stoe_calibration_parameters[7], 8.0f);
    EXPECT_FLOAT_EQ(r.set.delphi, 3.0f);
    // The value is the whole rest of the line, including the text of a following keyword. NX= is
    // nevertheless read too, as the next check shows.
    EXPECT_EQ(rtrim(r.set.x_geo_corr), "x.cbf CBF NX= 100");
    EXPECT_EQ(r.set.nx, 100);
    EXPECT_EQ(rtrim(r.set.reference_data_set), "../old/QEM_ASCII.HKL");
    EXPECT_FLOAT_EQ(r.set.total_spindle_rotation_ranges[1], 120.0f);
    EXPECT_FLOAT_EQ(r.set.background_pixel, 5.0f);  // kept, with a warning
}

TEST(Keywords, WordSetSearchesTheNameOfAFollowingKeyword)
{
    // The scratch text keeps "BEAM_DIVERGENCE", which begins with " BEAM".
    auto r = read_text("REFINE(VAZADU)= CELL BEAM_DIVERGENCE= 0.1\n");
    EXPECT_EQ(rtrim(r.set.refine_vazadu), " BEAM CELL");
    // The same text serves twice: as a word of the set and as a keyword with its value. Ending the
    // word list at the name would change the stored set above.
    EXPECT_FLOAT_EQ(r.set.beam_divergence, 0.1f);
}

TEST(Keywords, CapacitiesOfTheRepeatableKeywords)
{
    // A capacity of 1 (as for a keyword count_repeatable_keywords did not count) overflows on the second entry.
    qem::testing::temp_dir dir;
    // The parser is called directly with capacities set by hand, since the usual path counts the
    // file first and would never make them too small.
    dir.write("QEM.INP", "UNTRUSTED_RECTANGLE= 1 2 3 4\nUNTRUSTED_RECTANGLE= 5 6 7 8\nSEGMENT= 1 2 3 4\nSEGMENT= 1 2 3 4\n");
    keyword_counts cap;
    cap.exclude_resolution_range = cap.untrusted_ellipse = cap.untrusted_quadrilateral = 1;
    cap.data_range_fixed_scale_factor = cap.spot_range = cap.exclude_data_range = 1;
    cap.untrusted_rectangle = 1;
    // Room for both segments, so that the rectangles are what overflows in the first run.
    cap.segment = 2;
    job_parameter_set set;
    qem::frames::data_plugin plugin;
    try {
        parser((dir / "QEM.INP").string(), cap, set, plugin);
        FAIL() << "no error";
    } catch (const qem::fatal_error& e) {
        EXPECT_EQ(e.lines(), std::vector<std::string>{" !!! ERROR !!! TOO MANY \"UNTRUSTED_RECTANGLE\" PARAMETERS"});
    }
    dir.write("QEM.INP", "SEGMENT= 1 2 3 4\nSEGMENT= 1 2 3 4\n");
    // The file now holds just the two segments, and one place is one too few. The entry that does
    // not fit raises the error; it is not dropped.
    cap.segment = 1;
    try {
        parser((dir / "QEM.INP").string(), cap, set, plugin);
        FAIL() << "no error";
    } catch (const qem::fatal_error& e) {
        // The segment message has a second line with the capacity, which the rectangle message
        // lacks.
        EXPECT_EQ(e.lines(), (std::vector<std::string>{" !!! ERROR !!! TOO MANY \"SEGMENT\" PARAMETERS",
                                                       "               MAXIMUM NUMBER IS 1"}));
    }
}

TEST(Keywords, DefaultsBeforeCompletion)
{
    // A newly constructed set, with no file read and no completion run. These are the values a
    // keyword leaves in place when it is absent from the input.
    job_parameter_set s;
    EXPECT_EQ(rtrim(s.refine_vazadu), " BEAM ORIENTATION CELL AXIS");
    EXPECT_EQ(rtrim(s.refine_vivovadod), " POSITION BEAM ORIENTATION");
    EXPECT_EQ(rtrim(s.corrections), " ALL");
    // Six characters with the trailing blank, against five for the next switch. The defaults must
    // have the same widths as the values stored by the reader.
    EXPECT_EQ(s.fit_b_factor_to_reference_data_set, "FALSE ");
    EXPECT_EQ(s.patch_shutter_problem, "FALSE");
    EXPECT_EQ(s.profile_fitting, logical_true);
    EXPECT_FLOAT_EQ(s.trusted_region[1], 1.05f);
    EXPECT_EQ(rtrim(s.detector), "UNKNOWN");
    EXPECT_EQ(s.starting_frame, -32768);
}

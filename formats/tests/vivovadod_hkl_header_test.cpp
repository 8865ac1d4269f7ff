// The header reader of VIVOVADOD.HKL: the scanning rules, the checks and their messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "formats/tests/vivovadod_hkl_fixtures.hpp"
#include "formats/vivovadod_hkl.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"
#include "toolkit/text.hpp"

namespace {

using qem::formats::read_vivovadod_hkl_header;
using qem::formats::vivovadod_hkl_header;
using namespace qem::formats::testing;

// The messages are compared as whole strings, blanks included: the first three begin with two
// blanks, the last with one.
const std::string cannot_read = "  !!! ERROR !!! CANNOT READ \"VIVOVADOD.HKL\"";
// Expected for lines of the wrong shape, such as a wrong first line or one without '!', and for a
// detector size out of range.
const std::string illegal = "  !!! ERROR !!! ILLEGAL HEADER OF FILE \"VIVOVADOD.HKL\"";
// Expected when a keyword or its value cannot be taken as it stands, and also for a segment count
// below 1 in the job.
const std::string corrupted = "  !!! ERROR !!! CORRUPTED HEADER OF \"VIVOVADOD.HKL\"";
// Expected when the header was scanned to its end but a needed value is absent or not allowed.
const std::string missing = " !!! ERROR !!! MISSING PARAMETERS OR DISALLOWED VALUES ON \"VIVOVADOD.HKL\"";

// Holds either the header or the message, never both; the rest of the file is gathered only when
// the header was accepted.
struct outcome {
    std::optional<vivovadod_hkl_header> header;
    std::string message;  // the error line, when the header was refused
    std::string rest;     // what follows the header in the file
    std::string report;   // the report's text
};

// Runs the reader on a file holding the given text and turns a refusal into data, so that the
// tables below can treat accepted and refused headers alike. The second argument is the number of
// segments the job has, which need not agree with the text.
outcome read_header(const std::string& text, int segments = 1)
{
    qem::testing::temp_dir dir;
    dir.write("VIVOVADOD.HKL", text);
    outcome out;
    std::FILE* f = std::fopen((dir / "VIVOVADOD.HKL").c_str(), "r");
    {
        // The sink lives in a block of its own, so that it is gone before the report is read back
        // at the end of the function.
        qem::toolkit::report_sink report((dir / "VODIDAZ.LP").string());
        try {
            // The reader leaves the stream open and placed after the header, so the loop that
            // follows picks up the reflection lines. When it throws, that loop is skipped.
            out.header = read_vivovadod_hkl_header(f, report, segments);
            char buf[256];
            while (std::fgets(buf, sizeof buf, f)) out.rest += buf;
        } catch (const qem::fatal_error& e) {
            // A refusal must already stand in the report when the exception arrives, and must
            // carry exit code 1.
            EXPECT_TRUE(e.reported());
            EXPECT_EQ(e.exit_code(), 1);
            out.message = e.lines().front();
        }
    }
    // Reached after success and after a refusal alike, as the reader leaves closing the stream to
    // its caller.
    std::fclose(f);
    out.report = dir.read("VODIDAZ.LP");
    return out;
}

TEST(VivovadodHklHeader, ReadsTheHeaderTheIntegrationStepWrites)
{
    const outcome r = read_header(one_segment_header + one_segment_data);
    // Stops here on a refusal, since the reference below needs a header to bind to; the message is
    // printed to show why.
    ASSERT_TRUE(r.header) << r.message;
    const vivovadod_hkl_header& h = *r.header;
    const qem::toolkit::diffraction_parameters& g = h.geometry;
    // The template comes back padded with blanks to a fixed 512 characters, so it is trimmed
    // before the comparison and its full length is checked apart.
    EXPECT_EQ(qem::rtrim(h.name_template), "frame_?????.cbf CBF");
    EXPECT_EQ(h.name_template.size(), 512u);
    EXPECT_EQ(g.starting_frame, 1);
    EXPECT_FLOAT_EQ(g.starting_angle, 0.0f);
    EXPECT_FLOAT_EQ(g.oscillation_range, 0.5f);
    EXPECT_FLOAT_EQ(g.wavelength, 1.0f);
    EXPECT_FLOAT_EQ(g.incident_beam[0], -0.000006f);  // as read, not normalised
    EXPECT_EQ(g.space_group_number, 1);
    EXPECT_FLOAT_EQ(g.cell[2], 63.916f);
    EXPECT_FLOAT_EQ(g.cell[5], 89.996f);
    // The axes are stored one after another, so component k of axis n is element 3n + k, both
    // counted from 0: a y is 1, b x is 3 and c z is 8.
    EXPECT_FLOAT_EQ(g.cell_axes[1], 29.622f);   // a y
    EXPECT_FLOAT_EQ(g.cell_axes[3], -45.777f);  // b x
    EXPECT_FLOAT_EQ(g.cell_axes[8], 51.840f);   // c z
    EXPECT_FLOAT_EQ(h.beam_divergence_esd, 0.067f);
    EXPECT_FLOAT_EQ(h.reflecting_range_esd, 0.191f);
    EXPECT_TRUE(h.profile_fitting);
    EXPECT_FLOAT_EQ(h.cut, 2.0f);
    EXPECT_FLOAT_EQ(h.variance_model[0], 4.0f);
    EXPECT_FLOAT_EQ(h.variance_model[1], 1e-4f);
    EXPECT_EQ(qem::rtrim(h.detector), "PILATUS");
    EXPECT_EQ(g.nx, 512);
    EXPECT_EQ(g.ny, 512);
    EXPECT_FLOAT_EQ(g.qx, 0.172f);
    EXPECT_FLOAT_EQ(g.orgx, 259.3f);
    EXPECT_FLOAT_EQ(g.orgy, 253.8f);
    EXPECT_FLOAT_EQ(g.distance, 100.0f);
    EXPECT_EQ(h.items_per_record, 21);
    // Without SEGMENT= lines the one segment is the whole detector.
    ASSERT_EQ(g.segments.size(), 1u);
    // Pixel bounds count from 1 and include both ends, so a segment from 1 to 512 covers all 512
    // pixels.
    EXPECT_EQ(g.segments[0].x1, 1);
    EXPECT_EQ(g.segments[0].x2, 512);
    EXPECT_EQ(g.segments[0].y1, 1);
    EXPECT_EQ(g.segments[0].y2, 512);
    EXPECT_EQ(g.segments[0].axes, qem::toolkit::identity_matrix3);
    const qem::toolkit::matrix3 frame = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(g.detector_axes, frame);
    // The file is left after "!END_OF_HEADER"; the reader reports nothing of a good header.
    EXPECT_EQ(r.rest.substr(0, 8), " -21 7 9");
    // The report is empty, which also shows that text found in it by the other tests comes from
    // the refusal.
    EXPECT_EQ(r.report, "");
}

TEST(VivovadodHklHeader, ReadsEverySegment)
{
    // The job's segment count is given as 2 to match the two SEGMENT= blocks of the fixture.
    const outcome r = read_header(two_segment_header(), 2);
    ASSERT_TRUE(r.header) << r.message;
    const auto& s = r.header->geometry.segments;
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].x1, 1);
    EXPECT_EQ(s[1].x2, 2463);
    EXPECT_EQ(s[1].y1, 1001);
    EXPECT_EQ(s[1].y2, 2527);
    EXPECT_FLOAT_EQ(s[1].orgx, 1.5f);
    EXPECT_FLOAT_EQ(s[1].orgy, -2.25f);
    EXPECT_FLOAT_EQ(s[1].distance, 0.5f);
    // The segment's axes are stored like the cell axes: elements 0 to 2 are its x direction, 3 to
    // 5 its y direction and 6 to 8 the normal.
    EXPECT_NEAR(s[1].axes[0], 0.6f, 1e-6);
    EXPECT_NEAR(s[1].axes[3], -0.8f, 1e-6);
    EXPECT_NEAR(s[1].axes[8], 1.0f, 1e-6);  // the normal is computed
    // With one segment in the job, the first SEGMENT= line describes it and the rest are ignored.
    const outcome one = read_header(two_segment_header(), 1);
    ASSERT_TRUE(one.header) << one.message;
    // The last row, 1000, is that of the first block; the second block would have given 2527.
    EXPECT_EQ(one.header->geometry.segments[0].y2, 1000);
}

// One changed header, the segment count of the job that reads it, and the exact message expected.
struct header_case {
    const char* what;
    std::string text;
    int segments;
    std::string message;  // empty: accepted
};

// A line of the fixture replaced by another, or the text inserted before "!END_OF_HEADER".
std::string with(const std::string& line, const std::string& by) { return replaced(one_segment_header, line, by); }
// Puts the lines last in the header, after everything the fixture sets. They must end in a
// newline, or the end marker would be joined to them.
std::string plus(const std::string& lines) { return with("!END_OF_HEADER\n", lines + "!END_OF_HEADER\n"); }

// Each case makes one change to a header that is otherwise accepted, so a refusal can be traced to
// that change. Most limits are tried from both sides: a starting frame of 9999999 passes and
// 2147483647 does not, a size of 32767 passes and 32768 does not.
TEST(VivovadodHklHeader, ScanningRulesAndMessages)
{
    // Long enough to push what follows past column 512: the 10 characters of "!CUT= 3.0 " and
    // these 600 put NX= at column 612.
    const std::string long_tail(600, 'x');
    // A line is refused when an '=' on it is left that no known keyword has claimed. In "!CUT= 3.0
    // CUT= 4.0" the keyword accounts for one of the two signs, and in "!DATA_RANGE= 1 100" nothing
    // accounts for the one. Signs after a second '!' do not count, and a line with none at all is
    // skipped as a remark.
    const header_case cases[] = {
        {"a keyword counts only after a blank: ORGX= inside SEGMENT_ORGX= is no ORGX=",
         with("!ORGX=    259.30  ORGY=    253.80  DETECTOR_DISTANCE=   100.000\n",
              "!ORGY=    253.80  DETECTOR_DISTANCE=   100.000\n" +
                  two_segment_block.substr(0, two_segment_block.find("!   DIRECTION"))),
         1, missing},
        {"an equals sign in the remark after a second '!' is ignored", plus("!CUT= 3.0 ! UNKNOWN= 5 NX= 7\n"), 1, ""},
        {"a keyword given twice on a line leaves its second '=' unclaimed", plus("!CUT= 3.0 CUT= 4.0\n"), 1, corrupted},
        {"a keyword outside the table", plus("!DATA_RANGE= 1 100\n"), 1, corrupted},
        {"a segment keyword before the first SEGMENT= line", plus("!   SEGMENT_ORGX= 0.0\n"), 1, corrupted},
        {"a value that is not a number", with("!CUT=    2.00\n", "!CUT=    two\n"), 1, corrupted},
        {"too few numbers", with("!ROTATION_AXIS=  1.000000  0.000000  0.000000\n", "!ROTATION_AXIS=  1.0 0.0\n"), 1,
         corrupted},
        {"a keyword with an empty value", plus("!CUT=\n"), 1, corrupted},
        {"a blank frame-name template only fails through its empty value",
         with("!NAME_TEMPLATE_OF_DATA_FRAMES=frame_?????.cbf CBF\n", "!NAME_TEMPLATE_OF_DATA_FRAMES=   \n"), 1,
         corrupted},
        {"no END_OF_HEADER", one_segment_header.substr(0, one_segment_header.find("!END_OF_HEADER")), 1, cannot_read},
        {"an empty file", "", 1, cannot_read},
        {"line 1 is not the file's name line", with("!OUTPUT_FILE=VIVOVADOD.HKL", "!OUTPUT_FILE=OTHER.HKL"), 1,
         illegal},
        {"a header line without '!'", plus("CUT= 2.0\n"), 1, illegal},
        {"lines without '=' are skipped", plus("!some remark\n!\n"), 1, ""},
        {"no segment count is fine as long as the job has one segment", one_segment_header, 2, missing},
        {"the job's segment count must be positive", one_segment_header, 0, corrupted},
        {"space group 0 passes", with("!SPACE_GROUP_NUMBER=    1\n", "!SPACE_GROUP_NUMBER=    0\n"), 1, ""},
        {"no space group", with("!SPACE_GROUP_NUMBER=    1\n", ""), 1, missing},
        {"a negative starting frame", with("!STARTING_FRAME=       1\n", "!STARTING_FRAME=      -1\n"), 1, missing},
        // Frame numbers beyond the frame columns of the reflection files.
        {"starting frame 2147483647", with("!STARTING_FRAME=       1\n", "!STARTING_FRAME= 2147483647\n"), 1, missing},
        {"starting frame 9999999", with("!STARTING_FRAME=       1\n", "!STARTING_FRAME= 9999999\n"), 1, ""},
        // Sizes no frame has: the header is illegal (the maps would be sized by them).
        {"NX and NY of 1e8", with("NX=   512  NY=   512", "NX= 100000000 NY= 100000000"), 1, illegal},
        {"NY of 32768", with("NY=   512", "NY= 32768"), 1, illegal},
        {"NX of 32767", with("NX=   512", "NX= 32767"), 1, ""},
        {"no wavelength", with("!X-RAY_WAVELENGTH=  1.000000\n", ""), 1, missing},
        {"no beam divergence", with("!BEAM_DIVERGENCE_E.S.D.=     0.067\n", ""), 1, missing},
        {"a zero pixel size", with("QX=  0.172000", "QX=  0.000000"), 1, missing},
        {"a zero cell angle", with("89.972  89.996", "89.972   0.000"), 1, missing},
        {"a missing cell axis", with("!UNIT_CELL_B-AXIS=   -45.777    22.546     8.930\n", ""), 1, missing},
        {"detector axes that are parallel",
         with("!DIRECTION_OF_DETECTOR_Y-AXIS=  0.000000  1.000000  0.000000\n",
              "!DIRECTION_OF_DETECTOR_Y-AXIS=  2.000000  0.000000  0.000000\n"),
         1, missing},
        {"a zero rotation axis", with("!ROTATION_AXIS=  1.000000  0.000000  0.000000\n", "!ROTATION_AXIS= 0 0 0\n"), 1,
         missing},
        {"a variance model without a positive a",
         with("!VARIANCE_MODEL=  4.000E+00  1.000E-04\n", "!VARIANCE_MODEL=  0.000E+00  1.000E-04\n"), 1, missing},
        {"only the first 512 characters of a line count", plus("!CUT= 3.0 " + long_tail + " NX= 5\n"), 1, ""},
        {"a version line is skipped whatever it holds", plus("!BUILT= x NX= 7\n"), 1, ""},
    };
    for (const header_case& c : cases) {
        const outcome r = read_header(c.text, c.segments);
        // An empty message means the reader returned without throwing, so this one comparison
        // covers the accepted cases too.
        EXPECT_EQ(r.message, c.message) << c.what;
        // A refusal must also appear in the report as a line that ends with the message. The
        // newline in the search rules out a longer line that merely contains it.
        if (!c.message.empty()) {
            EXPECT_NE(r.report.find(c.message + "\n"), std::string::npos) << c.what;
        }
    }
}

TEST(VivovadodHklHeader, OscillationRangeWithinWhatTheInputAccepts)
{
    // The bounds of OSCILLATION_RANGE= in QEM.INP; a range far below them made the correction
    // step's refinement run without end.
    const std::string refused = " !!! ERROR !!! ILLEGAL VALUE IN \"VIVOVADOD.HKL\": OSCILLATION_RANGE= ";
    // The value is kept as text, to be put into the header in just this spelling.
    struct range_case {
        std::string value, message;
    };
    // Both bounds belong to the range. Held as a float, 0.0001 is about 9.9999997e-05, so
    // comparing it with the bound in double precision would refuse the smallest value allowed. The
    // messages show the number that was read and not the text of the file: 9.8e-5 is reported as
    // 9.8e-05, and 1e30 as 1e+30.
    const range_case cases[] = {
        {"0.0001", ""},
        {"1e-4", ""},
        {"180", ""},
        {"9.8e-5", refused + "9.8e-05 (OUTSIDE 0.0001...180)"},
        {"1e-9", refused + "1e-09 (OUTSIDE 0.0001...180)"},
        {"1e-6", refused + "1e-06 (OUTSIDE 0.0001...180)"},
        {"0", refused + "0 (OUTSIDE 0.0001...180)"},
        {"-0.5", refused + "-0.5 (OUTSIDE 0.0001...180)"},
        {"180.5", refused + "180.5 (OUTSIDE 0.0001...180)"},
        {"1e30", refused + "1e+30 (OUTSIDE 0.0001...180)"},
    };
    for (const range_case& c : cases) {
        // Only the value on the line changes, so a refusal can come from nothing but the range.
        const outcome r = read_header(with("!OSCILLATION_RANGE=  0.500000\n", "!OSCILLATION_RANGE= " + c.value + "\n"));
        EXPECT_EQ(r.message, c.message) << c.value;
        if (c.message.empty()) {
            // Must be an ASSERT, since the next line reads through the optional.
            ASSERT_TRUE(r.header) << c.value;
            // The expected number is parsed from the same text, so "0.0001" and "1e-4" are checked
            // without a second column in the table.
            EXPECT_FLOAT_EQ(r.header->geometry.oscillation_range, std::stof(c.value)) << c.value;
        } else {
            EXPECT_NE(r.report.find(c.message + "\n"), std::string::npos) << c.value;
        }
    }
}

TEST(VivovadodHklHeader, SpecialValues)
{
    // The line replaces the fixture's PROFILE_FITTING= line; the other two fields are what the
    // reader must make of the header.
    struct value_case {
        std::string line;
        bool profile_fitting;
        std::string detector;
    };
    // Profile fitting is turned off only by a first word that contains FALSE; F and NO leave it
    // on. The detector's name likewise ends at the first blank, so "EIGER 16M  extra words" gives
    // EIGER.
    const value_case cases[] = {
        {"!PROFILE_FITTING= FALSE\n", false, "PILATUS"},
        {"!PROFILE_FITTING= F\n", true, "PILATUS"},
        {"!PROFILE_FITTING= NO\n", true, "PILATUS"},
        {"!PROFILE_FITTING=FALSE, more\n", false, "PILATUS"},  // the first word "FALSE," holds FALSE
        {"!PROFILE_FITTING= TRUE  DETECTOR= EIGER 16M  extra words\n", true, "EIGER"},
    };
    for (const value_case& c : cases) {
        std::string text = with("!PROFILE_FITTING= TRUE \n", c.line);
        // A case that brings its own DETECTOR= first blanks out the fixture's. The bare '!' left
        // in its place has no '=' and is skipped as a remark, so the keyword stands in the header
        // once.
        if (c.line.find("DETECTOR=") != std::string::npos) text = replaced(text, "!DETECTOR=PILATUS", "!");
        const outcome r = read_header(text);
        ASSERT_TRUE(r.header) << c.line << r.message;
        EXPECT_EQ(r.header->profile_fitting, c.profile_fitting) << c.line;
        EXPECT_EQ(qem::rtrim(r.header->detector), c.detector) << c.line;
    }

    // The detector frame keeps the direction of y; x keeps only its part perpendicular to y.
    const outcome skew = read_header(with("!DIRECTION_OF_DETECTOR_X-AXIS=  1.000000  0.000000  0.000000\n",
                                          "!DIRECTION_OF_DETECTOR_X-AXIS=  1.000000  0.100000  0.000000\n"));
    // With x = (1, 0.1, 0) and y = (0, 1, 0), the part of x along y is 0.1 y; taking it away
    // leaves (1, 0, 0), and the normal is (0, 0, 1).
    ASSERT_TRUE(skew.header) << skew.message;
    const qem::toolkit::matrix3 frame = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Compared within a tolerance, as the frame is computed and not copied from the file.
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(skew.header->geometry.detector_axes[i], frame[i], 1e-6) << i;

    // The rotation axis is returned as a unit vector; three keywords on one line are all taken.
    const outcome axis =
        read_header(with("!ROTATION_AXIS=  1.000000  0.000000  0.000000\n", "!ROTATION_AXIS= 0 3 4\n"));
    ASSERT_TRUE(axis.header) << axis.message;
    // The axis (0, 3, 4) has length 5, which gives 3/5 = 0.6 and 4/5 = 0.8. The incident beam, in
    // contrast, is returned as it was read.
    EXPECT_FLOAT_EQ(axis.header->geometry.rotation_axis[1], 0.6f);
    EXPECT_FLOAT_EQ(axis.header->geometry.rotation_axis[2], 0.8f);
}

}  // namespace

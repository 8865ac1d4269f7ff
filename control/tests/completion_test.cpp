// Completion of the input values: first-frame header, derived defaults, axes, segments, cell
// and the refinement lists.
#include <gtest/gtest.h>

#include <cmath>

#include "control/completion.hpp"
#include "control/tests/read_text.hpp"
#include "frames/cbf_writer.hpp"

using namespace qem::control;
using qem::rtrim;

namespace {

// The lines every completed input needs when no frame is read.
const std::string basics = "OVERLOAD= 65000 X-RAY_WAVELENGTH= 1.0 DATA_RANGE= 1 100 OSCILLATION_RANGE= 0.1\n";
// Size, pixel size and axes of a 100 by 80 detector, for the tests that must not depend on a frame
// header for them.
const std::string detector = "NX= 100 NY= 80 QX= 0.1 QY= 0.1 " 
                             "DIRECTION_OF_DETECTOR_X-AXIS= 1 0 0 DIRECTION_OF_DETECTOR_Y-AXIS= 0 1 0\n";

// Reads `text` in a directory that holds the frames `frames` of the template x_?????.cbf.
read_outcome read_with_frames(const std::string& text, std::initializer_list<int> frames, int nx = 100, int ny = 80)
{
    // The frames and the template both use relative names, so the directory must live until
    // complete_text has returned.
    qem::testing::temp_dir dir(true);
    // All pixels hold the same value, since these tests look at the size of a frame and not at its
    // content.
    std::vector<std::int32_t> image(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny), 7);
    for (int f : frames) {
        char name[32];
        std::snprintf(name, sizeof name, "x_%05d.cbf", f);
        EXPECT_EQ(qem::frames::write_cbf_frame(name, {}, image, nx, ny), 0);
    }
    return complete_text("NAME_TEMPLATE_OF_DATA_FRAMES= x_?????.cbf\n" + text);
}

}  // namespace

// The text of the first case gives pixel sizes but no NX= or NY=, so 100 and 80 can only come from
// the frame. The single default segment must then cover the whole detector.
TEST(Completion, FirstReadableFrameGivesTheHeader)
{
    // Frame 1 is missing, frame 2 is used; the template gets the format word.
    auto r = read_with_frames("JOB= INIT\nQX= 0.172 QY= 0.172 " + basics.substr(0) +
                                  "DIRECTION_OF_DETECTOR_X-AXIS= 1 0 0 DIRECTION_OF_DETECTOR_Y-AXIS= 0 1 0\n",
                              {2});
    // The streamed back() is evaluated only when the assertion fails, so it is not called on an
    // empty list.
    ASSERT_TRUE(r.error.empty()) << r.error.back();
    EXPECT_EQ(r.set.nx, 100);
    EXPECT_EQ(r.set.ny, 80);
    EXPECT_EQ(rtrim(r.set.name_template), "x_?????.cbf CBF");
    EXPECT_FALSE(std::filesystem::exists("QEM.tmp"));
    ASSERT_EQ(r.set.segments.size(), 1u);
    EXPECT_EQ(r.set.segments[0].window, (std::array<std::int32_t, 4>{1, 100, 1, 80}));

    // None of the first eleven frames: the message names the last one tried.
    r = read_with_frames("JOB= INIT\n" + basics + detector, {12});
    // Frame 12 does exist, just past the last try: a search that went one frame further would find
    // it and change the result.
    EXPECT_EQ(r.error, (std::vector<std::string>{"", " !!! ERROR !!! Data image does not exist: x_00011.cbf"}));

    // A given NX= that the frame contradicts.
    r = read_with_frames("JOB= INIT\n" + basics + "NX= 2048 NY= 80 QX= 0.1 QY= 0.1\n", {1});
    // The frame is 100 pixels wide, and its header does not silently replace the 2048 given.
    EXPECT_EQ(r.error, std::vector<std::string>{" !!! ERROR !!! INCORRECT SPECIFICATION OF NX= or NY="});

    // The frame number must fit the template.
    r = read_with_frames("JOB= INIT\n" + basics.substr(0, basics.find("DATA_RANGE")) +
                             "DATA_RANGE= 1 100000 OSCILLATION_RANGE= 0.1\n" + detector,
                         {1});
    // 100000 has six digits and the template has five places. Frame 1 exists and fits, so it is
    // the end of the data range that is refused.
    EXPECT_EQ(r.error, std::vector<std::string>{" !!! ERROR !!! INVALID \"NAME_TEMPLATE_OF_DATA_FRAMES=\""});

    // Case B: the detector size is missing and no frame exists.
    r = read_with_frames("JOB= VAZADU\n" + basics, {});
    EXPECT_EQ(r.error, std::vector<std::string>{" !!! ERROR !!! Specify values for NX=,NY=,QX=,QY="});
}

// The cache message shows its numbers whatever their size: no field of asterisks.
TEST(Completion, CacheMessageShowsLargeNumbers)
{
    // The number still fits a signed 32-bit integer, whose largest value is 2147483647, so it is
    // read without trouble and the refusal comes from the cache check.
    const auto r = read_with_frames("JOB= INIT NUMBER_OF_IMAGES_IN_CACHE= 2000000000\n" + basics + detector, {1});
    EXPECT_EQ(r.error, (std::vector<std::string>{
                           "", " !!! ERROR !!! Cannot allocate sufficient memory for caching 2000000000 images.",
                           "     Uncomment the input parameter NUMBER_OF_IMAGES_IN_CACHE=",
                           "  or use a value <134217 and restart"}));
}

TEST(Completion, NoFrameReadWhenNoStepNeedsOne)
{
    auto r = complete_text("JOB= VODIDAZ\nOVERLOAD= 1 X-RAY_WAVELENGTH= 1.0 DATA_RANGE= 1 10\n"
                       "DIRECTION_OF_DETECTOR_X-AXIS= 1 0 0 DIRECTION_OF_DETECTOR_Y-AXIS= 0 1 0\n");
    ASSERT_TRUE(r.error.empty()) << r.error.back();
    // NX and NY stay 0 here, so a default window of 1..NX and 1..NY comes out as the empty 1 0 1
    // 0.
    EXPECT_EQ(r.set.segments[0].window, (std::array<std::int32_t, 4>{1, 0, 1, 0}));
    // Without an oscillation range the background range is the first frame alone.
    EXPECT_EQ(r.set.background_range_first, 1);
    EXPECT_EQ(r.set.background_range_last, 1);
}

TEST(Completion, DerivedDefaults)
{
    // Fifty frames of 0.1 degrees make 5 degrees. At 0.01 degrees the same span would take 500
    // frames, but 100 are expected. With only 20 frames the range ends with the data, and a
    // BACKGROUND_RANGE= in the input is kept as given.
    struct {
        const char* extra;
        int bg_first, bg_last;
    } cases[] = {
        {"OSCILLATION_RANGE= 0.1 DATA_RANGE= 1 360", 1, 50},
        {"OSCILLATION_RANGE= 0.01 DATA_RANGE= 1 360", 1, 100},
        {"OSCILLATION_RANGE= 0.1 DATA_RANGE= 1 20", 1, 20},
        {"OSCILLATION_RANGE= 0.1 DATA_RANGE= 1 20 BACKGROUND_RANGE= 3 4", 3, 4},
    };
    for (const auto& c : cases) {
        auto r = complete_text("JOB= VODIDAZ OVERLOAD= 1 X-RAY_WAVELENGTH= 1.0\n" + detector + c.extra + "\n");
        ASSERT_TRUE(r.error.empty()) << c.extra << r.error.back();
        EXPECT_EQ(r.set.background_range_first, c.bg_first) << c.extra;
        EXPECT_EQ(r.set.background_range_last, c.bg_last) << c.extra;
        EXPECT_EQ(r.set.spot_range.size(), 1u);
        EXPECT_EQ(r.set.starting_frame, r.set.data_range_first);
    }
    auto r = complete_text("JOB= VODIDAZ SECONDS= 10\n" + basics + detector);
    EXPECT_EQ(r.set.maximum_number_of_jobs, 1);
    ASSERT_EQ(r.set.spot_range.size(), 1u);
    EXPECT_EQ(r.set.spot_range[0].last, r.set.background_range_last);  // the background range
    EXPECT_EQ(r.set.nbx, 3);
    EXPECT_EQ(r.set.show_image_number, 1);
    // Neither AIR= nor SILICON= is in the input, so both values are derived. Each tolerance suits
    // the size of its value: 1e-9 beside 0.0003, 1e-5 beside 4.
    EXPECT_NEAR(r.set.air, 0.00033883416f, 1e-9);
    EXPECT_NEAR(r.set.silicon, 3.9428685f, 1e-5);
    // Each word of a completed list has a blank before it. rtrim takes off only the padding at the
    // end, so the leading blank belongs to the expected text.
    EXPECT_EQ(rtrim(r.set.refine_vodidaz), " POSITION BEAM AXIS ORIENTATION CELL");
    EXPECT_EQ(rtrim(r.set.corrections), " DECAY MODULATION ABSORPTION");
    EXPECT_FLOAT_EQ(r.set.starting_angles_of_spindle_rotation[1], 180.0f);
    EXPECT_FLOAT_EQ(r.set.total_spindle_rotation_ranges[0], 30.0f);
    r = complete_text("JOB= VODIDAZ AIR= 0 FRIEDEL'S_LAW= TRUE STRICT_ABSORPTION_CORRECTION= TRUE\n" + basics + detector);
    // A zero that is given must stay zero and not be taken for a missing value, which would bring
    // back the derived one.
    EXPECT_FLOAT_EQ(r.set.air, 0.0f);
    // The input asks for TRUE, but with FRIEDEL'S_LAW= TRUE the strict correction is switched off.
    EXPECT_EQ(r.set.strict_absorption_correction[0], logical_false);
}

TEST(Completion, DetectorAxesAndSegments)
{
    // The x axis leans by 0.1 towards y and the third axis is empty. The expected result keeps y
    // and straightens x; keeping x instead would turn y to about (-0.0995, 0.995, 0). The third
    // axis is the cross product of the other two.
    axes3 a{1, 0.1f, 0, 0, 1, 0, 0, 0, 0};
    ASSERT_TRUE(orthonormalise_axes(a));
    const axes3 expected{1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(a[static_cast<std::size_t>(k)], expected[static_cast<std::size_t>(k)], 1e-6);
    // Neither pair spans a plane: two parallel axes have a zero cross product, and a zero axis has
    // no direction.
    axes3 parallel{1, 0, 0, 2, 0, 0, 0, 0, 0}, zero_y{1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(orthonormalise_axes(parallel));
    EXPECT_FALSE(orthonormalise_axes(zero_y));
    auto r = complete_text("JOB= VODIDAZ\n" + basics);  // no detector axes at all
    EXPECT_EQ(r.error, std::vector<std::string>{" !!! ERROR !!! INCORRECT DETECTOR SPECIFICATION"});

    // The geometry keywords that follow a SEGMENT= belong to that segment, so this text is
    // repeated after each one.
    const std::string seg = " DIRECTION_OF_SEGMENT_X-AXIS= 1 0 0 DIRECTION_OF_SEGMENT_Y-AXIS= 0 1 0 SEGMENT_ORGX= 0 "
                            "SEGMENT_ORGY= 0 SEGMENT_DISTANCE= 0";
    // The two windows share column 50 alone, which is enough for an overlap. The message counts
    // the segments from 1.
    r = complete_text("JOB= VODIDAZ\n" + basics + detector + "SEGMENT= 1 50 1 80" + seg + "\nSEGMENT= 50 100 1 80" + seg + "\n");
    EXPECT_EQ(r.error, (std::vector<std::string>{" !!! Pixel address overlap for detector segments 1 2",
                                                 " !!! ERROR !!! INVALID SEGMENT PIXEL RANGE"}));
    // Column 101 lies one beyond NX= 100.
    r = complete_text("JOB= VODIDAZ\n" + basics + detector + "SEGMENT= 1 101 1 80" + seg + "\n");
    EXPECT_EQ(r.error, std::vector<std::string>{" !!! ERROR !!! INVALID SEGMENT PIXEL RANGE"});
    // The windows now meet at 50 and 51 without overlap. The first segment takes the default list,
    // the second keeps its own. The list for VAZADU comes back as CELL SEGMENT although it was
    // given the other way round, so the words follow a fixed order and not that of the input.
    r = complete_text("JOB= VODIDAZ DEFAULT_REFINE_SEGMENT= POSITION REFINE(VAZADU)= SEGMENT CELL\n" + basics + detector +
                  "SEGMENT= 1 50 1 80" + seg + "\nSEGMENT= 51 100 1 80" + seg + " REFINE_SEGMENT= ORIENTATION\n");
    ASSERT_TRUE(r.error.empty()) << r.error.back();
    EXPECT_EQ(rtrim(r.set.segments[0].refine), " POSITION");
    EXPECT_EQ(rtrim(r.set.segments[1].refine), " ORIENTATION");
    EXPECT_EQ(rtrim(r.set.refine_vazadu), " CELL SEGMENT");
    r = complete_text("JOB= VODIDAZ REFINE(VAZADU)= SEGMENT CELL\n" + basics + detector);
    EXPECT_EQ(rtrim(r.set.refine_vazadu), " CELL");  // one segment: nothing of its own to refine
}

TEST(Completion, UnitCell)
{
    // Space group 96 is tetragonal, where a and b must be equal; 78 and 79 are replaced by their
    // mean, 78.5.
    auto r = complete_text("JOB= VODIDAZ SPACE_GROUP_NUMBER= 96 UNIT_CELL_CONSTANTS= 78 79 37 90 90 90\n" + basics + detector);
    ASSERT_TRUE(r.error.empty()) << r.error.back();
    EXPECT_NEAR(r.set.unit_cell_constants[0], 78.5f, 1e-4);
    EXPECT_NEAR(r.set.unit_cell_constants[1], 78.5f, 1e-4);

    // A right-handed basis gives the constants; a left-handed one is not used.
    r = complete_text("JOB= VODIDAZ SPACE_GROUP_NUMBER= 1\nUNIT_CELL_A-AXIS= 10 0 0 UNIT_CELL_B-AXIS= 0 20 0 "
                  "UNIT_CELL_C-AXIS= 0 0 30\n" + basics + detector);
    ASSERT_TRUE(r.error.empty()) << r.error.back();
    EXPECT_NEAR(r.set.unit_cell_constants[2], 30.0f, 1e-4);
    // The determinant of these axes is 10 * 10 * -10 = -1000, so the basis is left-handed. No
    // UNIT_CELL_CONSTANTS= is given to fall back on, which makes the cell undefined.
    r = complete_text("JOB= VODIDAZ SPACE_GROUP_NUMBER= 1\nUNIT_CELL_A-AXIS= 10 0 0 UNIT_CELL_B-AXIS= 0 10 0 "
                  "UNIT_CELL_C-AXIS= 0 0 -10\n" + basics + detector);
    EXPECT_EQ(r.error, std::vector<std::string>{" !!! ERROR !!! UNDEFINED UNIT CELL CONSTANTS OR BASIS VECTORS"});

    // Without a space group the cell is dropped, and so is a reference data set.
    r = complete_text("JOB= VODIDAZ UNIT_CELL_CONSTANTS= 78 79 37 90 90 90 REFERENCE_DATA_SET= old.HKL\n" + basics + detector);
    ASSERT_TRUE(r.error.empty()) << r.error.back();
    EXPECT_FLOAT_EQ(r.set.unit_cell_constants[0], 0.0f);
    EXPECT_TRUE(qem::is_blank(r.set.reference_data_set));
}

TEST(Completion, InputErrors)
{
    // The first three texts each leave out one value that the job needs; the last has them all but
    // names a library that does not exist.
    struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"JOB= VODIDAZ X-RAY_WAVELENGTH= 1.0 DATA_RANGE= 1 10\n" + detector,
         " !!! ERROR !!! UNDEFINED VALUE OF PARAMETER \"OVERLOAD=\""},
        {"JOB= VODIDAZ OVERLOAD= 10 DATA_RANGE= 1 10\n" + detector, " !!! ERROR !!! PLEASE SPECIFY VALUE for X-RAY_WAVELENGTH="},
        {"JOB= INIT OVERLOAD= 10 X-RAY_WAVELENGTH= 1\n" + detector, " !!! ERROR !!! UNDEFINED DATA_RANGE="},
        {"JOB= VODIDAZ LIB= /no/such/library.so\n" + basics + detector,
         " !!! ERROR !!! generic library is specified but file does not exist"},
    };
    for (const auto& c : cases) {
        auto r = complete_text(c.text);
        ASSERT_FALSE(r.error.empty()) << c.text;
        // Only the last line is compared, because other lines may come before the message itself.
        EXPECT_EQ(r.error.back(), c.message) << c.text;
    }
}

// A value that the geometry-file reader refuses is refused in QEM.INP, by name, before any
// step writes a file that the next could not read.
TEST(Completion, PhysicallyAbsurdValuesAreRefusedByName)
{
    // Complete except for the wavelength, so that one case can give an illegal wavelength while
    // the others add a good one.
    const std::string common = "JOB= VAZADU OVERLOAD= 65000 DATA_RANGE= 1 100 OSCILLATION_RANGE= 0.1\n" + detector;
    const std::string wavelength = "X-RAY_WAVELENGTH= 1.0\n";
    // The messages show the number as it was read and formatted again, so -1e30 in the input
    // appears as -1e+30. The cell case needs its SPACE_GROUP_NUMBER=, since without a space group
    // the cell would be dropped.
    struct {
        std::string text;
        std::string message;
    } cases[] = {
        {wavelength + "STARTING_ANGLE= -1e30\n", "STARTING_ANGLE= -1e+30 (BEYOND +-1000000)"},
        {"X-RAY_WAVELENGTH= 1e9\n", "X-RAY_WAVELENGTH= 1e+09 (OUTSIDE 0.001...100)"},
        {wavelength + "ROTATION_AXIS= 1e30 0 0\n", "ROTATION_AXIS= COMPONENT 1e+30 (BEYOND +-1000000)"},
        {wavelength + "DETECTOR_DISTANCE= 1e30\n", "DETECTOR_DISTANCE= 1e+30 (BEYOND +-100000)"},
        {wavelength + "SPACE_GROUP_NUMBER= 1 UNIT_CELL_CONSTANTS= 1e30 50 50 90 90 90\n",
         "UNIT_CELL_CONSTANTS= 1e+30 (ABOVE 10000)"},
    };
    for (const auto& c : cases) {
        auto r = complete_text(common + c.text);
        ASSERT_FALSE(r.error.empty()) << c.text;
        EXPECT_EQ(r.error.back(), " !!! ERROR !!! ILLEGAL VALUE IN QEM.INP: " + c.message) << c.text;
    }
    // Just inside the limit of 1000000, so the check must refuse only what lies beyond it.
    auto fine = complete_text(common + wavelength + "STARTING_ANGLE= -999999\n");
    EXPECT_TRUE(fine.error.empty()) << fine.error.back();
}

// The geometry file: its fixed columns, the round trip through the file, hand-edited files
// with other spacing, and the files a reader must refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <sstream>
#include <unistd.h>

#include "formats/geometry_file.hpp"
#include "tests/support/temp_dir.hpp"

using namespace qem::formats;
using qem::toolkit::diffraction_parameters;
using qem::toolkit::segment_parameters;

namespace {

const std::string version = "Jan 19, 2025  BUILT=20250327            ";

// Two segments; every value is the single-precision value of a decimal with no more digits
// than its column shows, so the file gives back exactly these numbers.
diffraction_parameters two_segment_record()
{
    diffraction_parameters p;
    p.starting_frame = 1;
    p.starting_angle = 12.5f;
    p.oscillation_range = 0.1f;
    p.rotation_axis = {0.999999f, -0.001234f, 0.000567f};
    p.wavelength = 0.97625f;
    p.incident_beam = {-0.001234f, 0.002345f, 1.024328f};
    p.space_group_number = 19;
    p.cell = {42.6f, 51.8f, 63.9f, 90.0f, 90.0f, 90.0f};
    p.cell_axes = {12.345678f, -3.5f, 40.125f, 1.0f, 51.75f, -0.25f, -60.0f, 2.5f, 18.000002f};
    p.nx = 2463;
    p.ny = 2527;
    p.qx = 0.172f;
    p.qy = 0.172f;
    p.orgx = 1231.456787f;
    p.orgy = 1263.25f;
    p.distance = -250.125f;
    p.detector_axes = {1.0f, 0.0f, 0.0f, 0.0f, -1.0f, 0.0f, 0.0f, 0.0f, -1.0f};
    segment_parameters s1;
    s1.x1 = 1;
    s1.x2 = 487;
    s1.y1 = 1;
    s1.y2 = 195;
    s1.orgx = 0.0f;
    s1.orgy = 0.0f;
    s1.distance = 0.0f;
    s1.axes = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    segment_parameters s2 = s1;
    s2.x1 = 495;
    s2.x2 = 981;
    s2.orgx = -1.25f;
    s2.orgy = 0.5f;
    s2.distance = 0.03f;
    s2.axes = {0.99999f, 0.00123f, -0.00045f, -0.00123f, 0.99999f, 0.00067f, 0.0f, 0.0f, 0.0f};
    // The file holds x and y; the reader gives their cross product as the normal.
    s2.axes[6] = s2.axes[1] * s2.axes[5] - s2.axes[2] * s2.axes[4];
    s2.axes[7] = s2.axes[2] * s2.axes[3] - s2.axes[0] * s2.axes[5];
    s2.axes[8] = s2.axes[0] * s2.axes[4] - s2.axes[1] * s2.axes[3];
    p.segments = {s1, s2};
    return p;
}

std::string lines_of(std::initializer_list<std::string_view> lines)
{
    std::string s;
    for (std::string_view l : lines) {
        s += l;
        s += '\n';
    }
    return s;
}

// A one-segment file typed by hand: other spacing, tabs, commas, exponents, comments after
// the values, a CRLF line end and a group split over two lines.
const std::string hand_edited = lines_of({
    "XPARM.QEM edited by hand",
    "  1   0.0 \t 0.5   1 0 0    values after the group are ignored",
    "1.0,0,0,1.0",
    "96 78.0 78.0 37.0 90 90 90",
    "78 0 0\r",
    "0 78 0",
    "0 0",
    "37",
    "1 1024 1024 0.1 1e-1",
    "512.5 511.5 1.5D2",
    "1 0 0",
    "0 1 0",
    "0 0 1",
    "1 1 1024 1 1024",
    "0 0 0 1 0 0 0 1 0",
});

}  // namespace

TEST(GeometryFile, FixedColumnsOfTheFile)
{
    diffraction_parameters p = two_segment_record();
    p.segments.resize(1);
    const std::string text = format_geometry_file(p, version);
    EXPECT_EQ(text, lines_of({
                        " XPARM.QEM    VERSION Jan 19, 2025  BUILT=20250327",
                        "     1       12.5000    0.1000  0.999999 -0.001234  0.000567",
                        "       0.976250      -0.001234       0.002345       1.024328",
                        "    19     42.6000     51.8000     63.9000  90.000  90.000  90.000",
                        "      12.345678      -3.500000      40.125000",
                        "       1.000000      51.750000      -0.250000",
                        "     -60.000000       2.500000      18.000002",
                        "         1      2463      2527    0.172000    0.172000",
                        "    1231.456787    1263.250000    -250.125000",
                        "       1.000000       0.000000       0.000000",
                        "       0.000000      -1.000000       0.000000",
                        "       0.000000       0.000000      -1.000000",
                        "         1         1       487         1       195",
                        "    0.00    0.00    0.00  1.00000  0.00000  0.00000  0.00000  1.00000  0.00000",
                    }));
}

TEST(GeometryFile, WrittenFileReadsBackAsTheSameRecord)
{
    qem::testing::temp_dir dir;
    const std::string path = (dir / "XPARM.QEM").string();
    const diffraction_parameters p = two_segment_record();
    ASSERT_TRUE(write_geometry_file(path, p, version));
    EXPECT_EQ(dir.read("XPARM.QEM"), format_geometry_file(p, version));
    // Nothing is left under a temporary name.
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1);

    geometry_file_result r = read_geometry_file(path);
    ASSERT_EQ(r.status, geometry_file_status::ok);
    EXPECT_EQ(r.parameters, p);
}

TEST(GeometryFile, RandomRecordsSurviveTheFile)
{
    // Values at full single precision come back rounded to their columns; a second pass
    // through the file then changes nothing.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int trial = 0; trial < 50; ++trial) {
        diffraction_parameters p = two_segment_record();
        p.starting_angle = 360 * u(rng);
        p.rotation_axis = {u(rng), u(rng), u(rng)};
        p.incident_beam = {u(rng), u(rng), u(rng)};
        for (float& v : p.cell_axes) v = 100 * u(rng);
        p.orgx = 2000 * u(rng);
        p.distance = 500 * u(rng);
        p.segments[1].orgx = 50 * u(rng);
        for (std::size_t k = 0; k < 3; ++k) p.segments[1].axes[k] = u(rng);
        const std::string once = format_geometry_file(p, version);
        geometry_file_result r = parse_geometry_file(once);
        ASSERT_EQ(r.status, geometry_file_status::ok);
        EXPECT_EQ(format_geometry_file(r.parameters, version), once);
        EXPECT_NEAR(r.parameters.orgx, p.orgx, 1e-4f);
        EXPECT_NEAR(r.parameters.segments[1].axes[2], p.segments[1].axes[2], 5e-6f);
    }
}

TEST(GeometryFile, HandEditedFileWithOtherSpacingReads)
{
    geometry_file_result r = parse_geometry_file(hand_edited);
    ASSERT_EQ(r.status, geometry_file_status::ok);
    const diffraction_parameters& p = r.parameters;
    EXPECT_EQ(p.starting_frame, 1);
    EXPECT_EQ(p.oscillation_range, 0.5f);
    EXPECT_EQ(p.rotation_axis, (qem::toolkit::vec3{1, 0, 0}));
    EXPECT_EQ(p.wavelength, 1.0f);
    EXPECT_EQ(p.incident_beam, (qem::toolkit::vec3{0, 0, 1}));
    EXPECT_EQ(p.space_group_number, 96);
    EXPECT_EQ(p.cell[2], 37.0f);
    EXPECT_EQ(p.cell_axes[8], 37.0f);  // the c axis, split over two lines
    EXPECT_EQ(p.nx, 1024);
    EXPECT_EQ(p.qy, 0.1f);
    EXPECT_EQ(p.orgx, 512.5f);
    EXPECT_EQ(p.distance, 150.0f);
    ASSERT_EQ(p.segments.size(), 1u);
    EXPECT_EQ(p.segments[0].x2, 1024);
    // The file's x and y axes, and their cross product as the normal.
    EXPECT_EQ(p.segments[0].axes, (qem::toolkit::matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

TEST(GeometryFile, MarkerMustStandWithinTheFirst132Characters)
{
    const std::string body = hand_edited.substr(hand_edited.find('\n'));
    const struct {
        std::string title;
        geometry_file_status expected;
    } cases[] = {
        {" XPARM.QEM    VERSION anything at all", geometry_file_status::ok},
        {std::string(42, ' ') + "XPARM.QEM", geometry_file_status::ok},   // past column 50
        {std::string(64, ' ') + "XPARM.QEM", geometry_file_status::ok},   // past column 72
        {std::string(123, ' ') + "XPARM.QEM", geometry_file_status::ok},  // ends at column 132
        {std::string(124, ' ') + "XPARM.QEM", geometry_file_status::no_marker},
        {std::string(200, 'x') + "XPARM.QEM", geometry_file_status::no_marker},
        {" GXPARM.QEM", geometry_file_status::ok},
        {" XPARM.QE", geometry_file_status::no_marker},
        {"", geometry_file_status::no_marker},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_geometry_file(c.title + body).status, c.expected) << c.title.size() << ": " << c.title;
}

TEST(GeometryFile, DamagedOrOutOfRangeFilesAreRefused)
{
    // Each case replaces one line (0-based) of the hand-edited file.
    struct damage {
        int line;
        std::string text;
        geometry_file_status expected;
    } cases[] = {
        {1, "1.5 0 0.5 1 0 0", geometry_file_status::unreadable},  // integer written as a real
        {2, "1.0 0 0", geometry_file_status::unreadable},          // too few values (the next line is taken)
        {9, "512.5 abc 150", geometry_file_status::unreadable},
        {9, "512.5 nan 150", geometry_file_status::not_physical},  // read, then refused by name
        {9, "512.5 1e39 150", geometry_file_status::unreadable},   // beyond single precision
        {8, "0 1024 1024 0.1 0.1", geometry_file_status::out_of_range},  // no segment
        {8, "-3 1024 1024 0.1 0.1", geometry_file_status::out_of_range},
        {8, "1 0 1024 0.1 0.1", geometry_file_status::out_of_range},  // detector width 0
        {8, "1 1024 -1 0.1 0.1", geometry_file_status::out_of_range},
        {8, "1 65536 65536 0.1 0.1", geometry_file_status::out_of_range},     // 2^32 pixels
        {8, "1 1024 99999999999 0.1 0.1", geometry_file_status::unreadable},  // not a 32-bit integer
        {13, "2 1 1024 1 1024", geometry_file_status::out_of_range},          // segment 1 numbered 2
        {13, "1 0 1024 1 1024", geometry_file_status::out_of_range},          // window outside the detector
        {13, "1 1 1025 1 1024", geometry_file_status::out_of_range},
        {13, "1 1 1024 1 1025", geometry_file_status::out_of_range},
        {13, "1 600 599 1 1024", geometry_file_status::out_of_range},  // x1 > x2
        {13, "1 1 1024 700 699", geometry_file_status::out_of_range},
        {13, "1 1 1024 1 1024", geometry_file_status::ok},
        {8, "2 1024 1024 0.1 0.1", geometry_file_status::unreadable},  // second segment missing
    };
    for (const damage& c : cases) {
        std::istringstream in(hand_edited);
        std::string text, line;
        for (int i = 0; std::getline(in, line); ++i) text += (i == c.line ? c.text : line) + "\n";
        EXPECT_EQ(parse_geometry_file(text).status, c.expected) << c.line << ": " << c.text;
    }
    EXPECT_EQ(parse_geometry_file(hand_edited.substr(0, hand_edited.size() - 20)).status,
              geometry_file_status::unreadable);  // file ends inside the last group
}

TEST(GeometryFile, MissingFileAndUnwritableDirectory)
{
    qem::testing::temp_dir dir;
    EXPECT_EQ(read_geometry_file((dir / "XPARM.QEM").string()).status, geometry_file_status::cannot_open);
    EXPECT_FALSE(write_geometry_file((dir / "no" / "XPARM.QEM").string(), two_segment_record(), version));

    // A write that fails leaves the older file as it was: here the temporary name is taken
    // by a directory.
    dir.write("XPARM.QEM", hand_edited);
    const std::string path = (dir / "XPARM.QEM").string();
    std::filesystem::create_directory(path + ".part" + std::to_string(static_cast<long>(getpid())));
    EXPECT_FALSE(write_geometry_file(path, two_segment_record(), version));
    EXPECT_EQ(dir.read("XPARM.QEM"), hand_edited);
}

// Hand edits can leave numbers that no experiment has; each is refused with the value named in
// the file's terms, and the values of real experiments at the edges of what is measured pass.
TEST(GeometryFile, ValuesNoExperimentHasAreRefusedByName)
{
    struct edit {
        int line;          // 0-based line of the hand-edited file that is replaced
        std::string text;
        std::string bad;   // the value named; empty for a file that passes
    } cases[] = {
        {1, "1 0.0 0.5 nan 0 0", "ROTATION_AXIS= COMPONENT nan (NOT FINITE)"},
        {1, "1 0.0 0.5 1 0 1e7", "ROTATION_AXIS= COMPONENT 1e+07 (BEYOND +-1000000)"},
        {1, "1 2147483647 0.5 1 0 0", "STARTING_ANGLE= 2147483648 (BEYOND +-1000000)"},
        {1, "1 0.0 -Infinity 1 0 0", "OSCILLATION_RANGE= -inf (NOT FINITE)"},
        {1, "1 0.0 400 1 0 0", "OSCILLATION_RANGE= 400 (BEYOND +-360)"},
        {2, "NaN 0 0 1.0", "X-RAY_WAVELENGTH= nan (NOT FINITE)"},
        {2, "1e-5 0 0 1.0", "X-RAY_WAVELENGTH= 1e-05 (OUTSIDE 0.001...100)"},
        {2, "250 0 0 1.0", "X-RAY_WAVELENGTH= 250 (OUTSIDE 0.001...100)"},
        {2, "1.0 0 inf 1.0", "INCIDENT_BEAM_DIRECTION= COMPONENT inf (NOT FINITE)"},
        {3, "96 78.0 78.0 37.0 90 90 -90", "UNIT_CELL_CONSTANTS= -90 (OUTSIDE 0...180)"},
        {3, "96 78.0 20000 37.0 90 90 90", "UNIT_CELL_CONSTANTS= 20000 (ABOVE 10000)"},
        {4, "2147483647 0 0", "UNIT_CELL_A-AXIS= LENGTH 2147483648 (ABOVE 10000)"},
        {5, "0 7500 7500", "UNIT_CELL_B-AXIS= LENGTH 10606.602 (ABOVE 10000)"},
        {4, "78 INF 0", "UNIT_CELL_A-AXIS= COMPONENT inf (NOT FINITE)"},
        {8, "1 1024 1024 0.1 1000", "QY= 1000 (OUTSIDE 0.0001...100)"},
        {8, "1 1024 1024 1e-9 0.1", "QX= 1e-09 (OUTSIDE 0.0001...100)"},
        {9, "3e9 511.5 150", "ORGX= 3e+09 (BEYOND +-1000000)"},
        {9, "512.5 511.5 -2e5", "DETECTOR_DISTANCE= -2e+05 (BEYOND +-100000)"},
        {11, "0 nan 0", "DIRECTION_OF_DETECTOR_Y-AXIS= COMPONENT nan (NOT FINITE)"},
        {12, "0 0 1e30", "DETECTOR NORMAL COMPONENT 1e+30 (BEYOND +-1000000)"},
        {14, "0 0 1e6 1 0 0 0 1 0", "SEGMENT 1: SEGMENT_DISTANCE= 1e+06 (BEYOND +-100000)"},
        {14, "0 0 0 1 0 0 0 nan 0", "SEGMENT 1: DIRECTION_OF_SEGMENT_Y-AXIS= COMPONENT nan (NOT FINITE)"},
        // Real experiments: a virus crystal's long axis, electrons of 300 kV and of MeV, soft
        // X-rays, a detector 30 m away behind the crystal, small pixels, a start after many turns,
        // and the zero and negative values that the steps refuse with their own messages.
        {4, "1500 0 0", ""},
        {3, "96 1500 1500 37.0 90 90 90", ""},
        {2, "0.0197 0 0 50.76", ""},
        {2, "0.0036 0 0 277.8", ""},
        {2, "5.9 0 0 0.1695", ""},
        {2, "0 0 0 1.0", ""},
        {9, "512.5 511.5 -30000", ""},
        {8, "1 1024 1024 0.005 0.005", ""},
        {8, "1 1024 1024 0 0.1", ""},
        {1, "1 -7200.0 0.01 0 -1 0", ""},
        {1, "1 0.0 -0.5 1 0 0", ""},
        {5, "0 0 0", ""},
    };
    for (const edit& c : cases) {
        std::istringstream in(hand_edited);
        std::string text, line;
        for (int i = 0; std::getline(in, line); ++i) text += (i == c.line ? c.text : line) + "\n";
        const geometry_file_result r = parse_geometry_file(text);
        EXPECT_EQ(r.status, c.bad.empty() ? geometry_file_status::ok : geometry_file_status::not_physical)
            << c.line << ": " << c.text;
        EXPECT_EQ(r.bad_value, c.bad) << c.line << ": " << c.text;
        // The error line stays within the report width for every name and value.
        EXPECT_LE(std::string(" !!! ERROR !!! ").size() + geometry_file_refusal(r, "").size(), 132u);
    }
}

// The refusal names the file it was read from; other failures keep the step's own message.
TEST(GeometryFile, RefusalNamesTheFile)
{
    qem::testing::temp_dir dir;
    std::string text = hand_edited;
    text.replace(text.find("78 0 0\r"), 6, "2147483647 0 0");
    dir.write("GXPARM.QEM", text);
    const geometry_file_result r = read_geometry_file((dir / "GXPARM.QEM").string());
    EXPECT_EQ(r.status, geometry_file_status::not_physical);
    EXPECT_FALSE(r);
    EXPECT_EQ(geometry_file_refusal(r, "CANNOT READ XPARM.QEM"),
              "ILLEGAL VALUE IN GXPARM.QEM: UNIT_CELL_A-AXIS= LENGTH 2147483648 (ABOVE 10000)");
    const geometry_file_result missing = read_geometry_file((dir / "XPARM.QEM").string());
    EXPECT_EQ(geometry_file_refusal(missing, "CANNOT READ XPARM.QEM"), "CANNOT READ XPARM.QEM");
    dir.write("XPARM.QEM", hand_edited);
    EXPECT_TRUE(read_geometry_file((dir / "XPARM.QEM").string()));
}

// SECOND_LATTICE.QEM: the round trip through the file, the files a reader must refuse, the
// removal of a file left by an earlier run, and the test that ties it to XPARM.QEM.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "formats/second_lattice_file.hpp"
#include "tests/support/temp_dir.hpp"

using namespace qem::formats;

namespace {

// Values with no more digits than the columns show, so that the file gives them back exactly.
second_lattice_axes split_crystal()
{
    second_lattice_axes l;
    l.main_axes = {12.345678f, -3.5f, 40.125f, 1.0f, 51.75f, -0.25f, -60.0f, 2.5f, 18.000002f};
    l.axes = {15.875f, -2.25f, 39.0f, -0.5f, 51.5f, 4.25f, -59.125f, 1.0f, 21.5f};
    return l;
}

TEST(SecondLatticeFile, RoundTripThroughTheFile)
{
    const qem::testing::temp_dir dir;
    const std::string path = (dir / "SECOND_LATTICE.QEM").string();
    const second_lattice_axes l = split_crystal();
    ASSERT_TRUE(write_second_lattice_file(path, l, "Jan 19, 2025   "));
    const second_lattice_file_result r = read_second_lattice_file(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.lattice.main_axes, l.main_axes);
    EXPECT_EQ(r.lattice.axes, l.axes);
    const std::string text = dir.read("SECOND_LATTICE.QEM");
    EXPECT_EQ(text.substr(0, text.find('\n')), " SECOND_LATTICE.QEM    VERSION Jan 19, 2025");
    // Nothing is left under a temporary name.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

TEST(SecondLatticeFile, ReadsHandEditedSpacingAndRefusesBrokenFiles)
{
    const std::string title = " SECOND_LATTICE.QEM    VERSION x\n";
    const std::string values = "12.345678 -3.5 40.125\n1 51.75 -0.25\n-60 2.5 18.000002\n"
                               "15.875 -2.25 39\n-0.5 51.5 4.25\n-59.125 1 21.5\n";
    struct text_case {
        const char* what;
        std::string text;
        second_lattice_file_status status;
    };
    const text_case cases[] = {
        {"as written", title + values, second_lattice_file_status::ok},
        {"commas and one long line",
         title + "12.345678,-3.5,40.125,1,51.75,-0.25,-60,2.5,18.000002,15.875,-2.25,39,-0.5,51.5,4.25,-59.125,1,21.5\r\n",
         second_lattice_file_status::ok},
        {"no marker", " XPARM.QEM    VERSION x\n" + values, second_lattice_file_status::no_marker},
        {"empty", "", second_lattice_file_status::no_marker},
        {"title only", title, second_lattice_file_status::unreadable},
        {"a value short", title + values.substr(0, values.rfind(' ')), second_lattice_file_status::unreadable},
        {"not a number", title + "12.3 x 40.1\n" + values, second_lattice_file_status::unreadable},
        {"not finite", title + "nan" + values.substr(values.find(' ')), second_lattice_file_status::unreadable},
        {"flat second lattice", title + values.substr(0, values.find("15.875")) + "1 0 0\n2 0 0\n0 0 1\n",
         second_lattice_file_status::unreadable},
    };
    for (const text_case& c : cases) {
        const second_lattice_file_result r = parse_second_lattice_file(c.text);
        EXPECT_EQ(r.status, c.status) << c.what;
        if (c.status == second_lattice_file_status::ok) {
            EXPECT_EQ(r.lattice.axes, split_crystal().axes) << c.what;
        }
    }
}

TEST(SecondLatticeFile, RemovalLeavesNoStaleLattice)
{
    const qem::testing::temp_dir dir;
    const std::string path = (dir / "SECOND_LATTICE.QEM").string();
    EXPECT_EQ(read_second_lattice_file(path).status, second_lattice_file_status::absent);
    EXPECT_TRUE(remove_second_lattice_file(path));  // none there: nothing to do
    ASSERT_TRUE(write_second_lattice_file(path, split_crystal(), "v"));
    ASSERT_TRUE(read_second_lattice_file(path));
    EXPECT_TRUE(remove_second_lattice_file(path));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(read_second_lattice_file(path).status, second_lattice_file_status::absent);
}

TEST(SecondLatticeFile, MainLatticeMustBeThatOfTheGeometryFile)
{
    const second_lattice_axes l = split_crystal();
    struct axes_case {
        const char* what;
        qem::toolkit::cell_basis xparm;
        bool same;
    };
    qem::toolkit::cell_basis refined = l.main_axes, turned = l.main_axes, other_setting = l.main_axes;
    for (std::size_t i = 0; i < 9; ++i) refined[i] *= 1.002f;  // a refined cell, 0.2 % longer
    // Turned by 2 degrees about z: the axes move by 3.5 % of their lengths.
    const float c = std::cos(2.0f * 3.14159265f / 180), s = std::sin(2.0f * 3.14159265f / 180);
    for (std::size_t v = 0; v < 3; ++v) {
        const float x = l.main_axes[3 * v], y = l.main_axes[3 * v + 1];
        turned[3 * v] = c * x - s * y;
        turned[3 * v + 1] = s * x + c * y;
    }
    for (std::size_t i = 0; i < 3; ++i) std::swap(other_setting[i], other_setting[3 + i]);  // a and b exchanged
    const axes_case cases[] = {
        {"the same", l.main_axes, true},
        {"refined", refined, true},
        {"turned", turned, false},
        {"another setting", other_setting, false},
    };
    for (const axes_case& a : cases) EXPECT_EQ(same_main_lattice(l, a.xparm), a.same) << a.what;
}

}  // namespace

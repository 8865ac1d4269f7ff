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

// A file cut short may end inside its last number, which then reads as another value; a link to
// no file is a file the user meant to give. Neither is taken as whole, nor as absent.
TEST(SecondLatticeFile, CutShortOrLinkedToNothingIsNotTakenAsWholeOrAbsent)
{
    const std::string written = format_second_lattice_file(split_crystal(), "v");
    struct text_case {
        const char* what;
        std::string text;
        second_lattice_file_status status;
    };
    const text_case cases[] = {
        {"as written", written, second_lattice_file_status::ok},
        {"blank after the last number", written.substr(0, written.size() - 1) + " ", second_lattice_file_status::ok},
        {"cut inside the last number", written.substr(0, written.size() - 3), second_lattice_file_status::incomplete},
        {"cut after the last digit", written.substr(0, written.size() - 1), second_lattice_file_status::incomplete},
        {"cut inside an earlier line", written.substr(0, written.size() - 20), second_lattice_file_status::unreadable},
    };
    for (const text_case& c : cases) EXPECT_EQ(parse_second_lattice_file(c.text).status, c.status) << c.what;

    const qem::testing::temp_dir dir;
    const std::string path = (dir / "SECOND_LATTICE.QEM").string();
    std::filesystem::create_symlink(dir / "gone.QEM", path);
    EXPECT_EQ(read_second_lattice_file(path).status, second_lattice_file_status::dangling);
    ASSERT_TRUE(write_second_lattice_file((dir / "kept.QEM").string(), split_crystal(), "v"));
    std::filesystem::remove(path);
    std::filesystem::create_symlink(dir / "kept.QEM", path);
    EXPECT_TRUE(read_second_lattice_file(path));  // a link to a file is read through
}

// The second lattices the indexing can name beside the main one pass; outside the range of cells
// around the main lattice's, flat axes, and the main lattice itself or a supercell or subcell of
// it do not. The axes are orthogonal, 40, 50 and 60 Angstrom long.
TEST(SecondLatticeFile, OnlyALatticeTheIndexingCanNameIsPlausible)
{
    const qem::toolkit::cell_basis main = {40, 0, 0, 0, 50, 0, 0, 0, 60};
    const auto turned = [](qem::toolkit::cell_basis a, double degrees) {
        const double c = std::cos(degrees * 3.14159265358979 / 180), s = std::sin(degrees * 3.14159265358979 / 180);
        for (std::size_t v = 0; v < 3; ++v) {
            const double x = a[3 * v], z = a[3 * v + 2];
            a[3 * v] = static_cast<float>(c * x + s * z);
            a[3 * v + 2] = static_cast<float>(-s * x + c * z);
        }
        return a;
    };
    const auto scaled = [](qem::toolkit::cell_basis a, float x, float y, float z) {
        for (std::size_t i = 0; i < 3; ++i) {
            a[i] *= x;
            a[3 + i] *= y;
            a[6 + i] *= z;
        }
        return a;
    };
    // The primitive basis of the main lattice F-centred: (b+c)/2, (c+a)/2, (a+b)/2.
    const qem::toolkit::cell_basis primitive_f = {0, 25, 30, 20, 0, 30, 20, 25, 0};
    const qem::toolkit::cell_basis primitive_c = {20, 25, 0, -20, 25, 0, 0, 0, 60};  // C-centred
    struct judged_case {
        const char* what;
        qem::toolkit::cell_basis axes;
        second_lattice_doubt doubt;
    };
    using enum second_lattice_doubt;
    const judged_case cases[] = {
        {"the same cell turned 5 degrees", turned(main, 5), none},
        {"the same cell turned 1 degree", turned(main, 1), none},
        {"left-handed, turned 5 degrees", scaled(turned(main, 5), -1, 1, 1), none},
        {"the primitive cell of F, turned", turned(primitive_f, 5), none},
        {"another cell within the range", turned(scaled(main, 0.55f, 1.5f, 1.9f), 5), none},
        {"an axis under half the shortest", turned(scaled(main, 0.45f, 1, 1), 5), unlike},
        {"an axis over twice the longest", turned(scaled(main, 1, 1, 2.1f), 5), unlike},
        {"a volume over 4 times", turned(scaled(main, 1.65f, 1.65f, 1.65f), 5), unlike},
        {"a volume under 1/8", turned(scaled(main, 0.6f, 0.5f, 0.4f), 5), unlike},
        {"flat", {40, 0, 0, 0, 50, 0, 40, 50, 0.5f}, singular},
        {"the main lattice turned 0.3 degrees", turned(main, 0.3), main_lattice},
        {"the main lattice, other axes", {40, 50, 0, 0, 50, 0, 0, 0, 60}, main_lattice},
        {"a supercell", scaled(main, 1, 2, 1), main_lattice},
        {"the primitive cell of C", primitive_c, main_lattice},
    };
    for (const judged_case& c : cases) {
        const second_lattice_judgement j = judge_second_lattice({main, c.axes});
        EXPECT_EQ(j.doubt, c.doubt) << c.what;
        EXPECT_EQ(j.left_handed, c.axes[0] < 0) << c.what;
    }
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

// What an integration task takes from SECOND_LATTICE.QEM: the second lattice's reciprocal basis
// from the main lattice's, and the files it ignores; the share of a part's profile under the
// second lattice's spots.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <numbers>
#include <string>
#include <vector>

#include "integration/second_lattice_overlaps.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/unit_cell.hpp"
#include "toolkit/vector_math.hpp"

namespace {

namespace integration = qem::integration;
namespace formats = qem::formats;
namespace toolkit = qem::toolkit;

// Cell axes (one after the other) turned by `degrees` about the laboratory y axis.
toolkit::cell_basis turned_about_y(const toolkit::cell_basis& a, double degrees)
{
    const double c = std::cos(degrees * std::numbers::pi / 180), s = std::sin(degrees * std::numbers::pi / 180);
    toolkit::cell_basis out{};
    for (std::size_t v = 0; v < 3; ++v) {
        out[3 * v] = static_cast<float>(c * a[3 * v] + s * a[3 * v + 2]);
        out[3 * v + 1] = a[3 * v + 1];
        out[3 * v + 2] = static_cast<float>(-s * a[3 * v] + c * a[3 * v + 2]);
    }
    return out;
}

// The reciprocal basis (columns) dual to cell axes given one after the other.
toolkit::matrix3 reciprocal_of(const toolkit::cell_basis& a)
{
    toolkit::matrix3 rows{};
    for (std::size_t v = 0; v < 3; ++v)
        for (std::size_t i = 0; i < 3; ++i) rows[3 * i + v] = a[3 * v + i];
    return toolkit::invert_matrix(rows).inverse;
}

const toolkit::cell_basis main_axes = {19.235f, 29.619f, 23.822f, -45.774f, 22.545f, 8.929f,
                                       -7.894f, -36.549f, 51.818f};

// The second lattice's reduced basis need not be the main lattice's setting: here -b and -c of
// the turned cell, b and c exchanged.
formats::second_lattice_axes split_crystal()
{
    const toolkit::cell_basis t = turned_about_y(main_axes, 5);
    return {main_axes, {t[0], t[1], t[2], -t[6], -t[7], -t[8], -t[3], -t[4], -t[5]}};
}

TEST(SecondLatticeOverlaps, TheSecondBasisFollowsTheMainOne)
{
    const formats::second_lattice_axes l = split_crystal();
    const toolkit::matrix3 t = integration::second_lattice_transform(l);
    // With the main lattice of the file, B T is the second lattice's reciprocal basis; with a
    // batch's refined main lattice (turned a further 0.3 degrees) it is turned as much.
    for (const double further : {0.0, 0.3}) {
        const toolkit::matrix3 second = toolkit::mat_mul(reciprocal_of(turned_about_y(main_axes, further)), t);
        const toolkit::matrix3 expected = reciprocal_of(turned_about_y(l.axes, further));
        for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(second[i], expected[i], 2e-6f) << "turned " << further;
    }
}

TEST(SecondLatticeOverlaps, AFileOfAnotherLatticeOrUnreadableIsIgnoredWithALine)
{
    formats::second_lattice_file_result ok;
    ok.status = formats::second_lattice_file_status::ok;
    ok.lattice = split_crystal();
    formats::second_lattice_file_result unreadable;
    unreadable.status = formats::second_lattice_file_status::unreadable;
    struct file_case {
        const char* what;
        formats::second_lattice_file_result file;
        toolkit::cell_basis xparm;
        bool used;
        const char* line;  // empty: none
    };
    const file_case cases[] = {
        {"no file", {}, main_axes, false, ""},
        {"the lattice of XPARM.QEM", ok, main_axes, true,
         " THE SPOTS OF THE SECOND LATTICE OF SECOND_LATTICE.QEM ARE LEFT OUT OF THE REFLECTIONS THEY OVERLAP."},
        {"XPARM.QEM of another run", ok, turned_about_y(main_axes, 3), false,
         " SECOND_LATTICE.QEM IS IGNORED: ITS MAIN LATTICE IS NOT THE LATTICE OF XPARM.QEM."},
        {"unreadable", unreadable, main_axes, false, " SECOND_LATTICE.QEM IS IGNORED: IT CANNOT BE READ."},
    };
    for (const file_case& c : cases) {
        const integration::second_lattice_use use = integration::second_lattice_of(c.file, c.xparm);
        EXPECT_EQ(use.transform.has_value(), c.used) << c.what;
        const std::string line(c.line);
        if (line.empty()) {
            EXPECT_TRUE(use.lines.empty()) << c.what;
        } else {
            EXPECT_NE(std::find(use.lines.begin(), use.lines.end(), line), use.lines.end()) << c.what;
        }
    }
}

// Axes of `length` Angstrom along x, y and z.
toolkit::cell_basis cube(float length) { return {length, 0, 0, 0, length, 0, 0, 0, length}; }

double determinant(const toolkit::matrix3& m)
{
    return double(m[0]) * (double(m[4]) * m[8] - double(m[5]) * m[7]) -
           double(m[1]) * (double(m[3]) * m[8] - double(m[5]) * m[6]) +
           double(m[2]) * (double(m[3]) * m[7] - double(m[4]) * m[6]);
}

// Every file reaches the integration through the reader, as written by the indexing or as a
// user leaves it: what cannot be the second lattice the indexing names beside XPARM.QEM's is
// ignored with its reason, and only a lattice that is used is said to have its spots left out.
TEST(SecondLatticeOverlaps, AnImplausibleSecondLatticeIsIgnoredWithItsReason)
{
    const qem::testing::temp_dir dir;
    const std::string path = (dir / "SECOND_LATTICE.QEM").string();
    const toolkit::cell_basis turned = turned_about_y(main_axes, 5);
    const toolkit::cell_basis& m = main_axes;
    // As the indexing writes it, the second lattice's axes in free format (the columns of the
    // writer cannot hold 1e13).
    const auto file_of = [](const toolkit::cell_basis& axes) {
        const std::string written = formats::format_second_lattice_file({main_axes, main_axes}, "test");
        std::ostringstream text;
        text << written.substr(0, written.size() - 3 * 46) << std::setprecision(9);
        for (std::size_t v = 0; v < 3; ++v) text << axes[3 * v] << ' ' << axes[3 * v + 1] << ' ' << axes[3 * v + 2] << '\n';
        return text.str();
    };
    toolkit::cell_basis flat = turned;  // c = a + b, within the columns' rounding
    for (std::size_t i = 0; i < 3; ++i) flat[6 + i] = turned[i] + turned[3 + i] + 1e-4f;
    toolkit::cell_basis doubled = m;  // a supercell of the main lattice: all its spots and more
    for (std::size_t i = 0; i < 3; ++i) doubled[i] = 2 * m[i];
    const std::string whole = file_of(turned);
    const std::string used = " THE SPOTS OF THE SECOND LATTICE OF SECOND_LATTICE.QEM ARE LEFT OUT OF THE REFLECTIONS "
                             "THEY OVERLAP.";
    const std::string unlike = " SECOND_LATTICE.QEM IS IGNORED: ITS SECOND LATTICE IS UNLIKE THE MAIN LATTICE.";
    struct file_case {
        const char* what;
        std::string text;  // empty: a link to no file
        std::string line;
        const char* detail;  // a report line that holds it, or null
    };
    const file_case cases[] = {
        {"a split crystal", whole, used, nullptr},
        {"1000 A axes", file_of(cube(1000)), unlike, "  1.000E+03  1.000E+03  1.000E+03   VOLUME  1.000E+09"},
        {"200 A axes", file_of(cube(200)), unlike, "  2.000E+02  2.000E+02  2.000E+02"},
        {"1e13 A axes", file_of(cube(1e13f)), unlike, " 1.000E+13"},
        {"3e38 A axes", file_of(cube(3e38f)), unlike, " 3.000E+38"},
        {"1e-3 A axes", file_of(cube(1e-3f)), unlike, " 1.000E-03"},
        {"flat axes", file_of(flat), " SECOND_LATTICE.QEM IS IGNORED: THE AXES OF ITS SECOND LATTICE SPAN NO VOLUME.",
         nullptr},
        {"the main lattice itself", file_of(m),
         " SECOND_LATTICE.QEM IS IGNORED: ITS SECOND LATTICE IS THE MAIN LATTICE, OR A SUPERCELL OR SUBCELL OF IT.",
         nullptr},
        {"a supercell of the main lattice", file_of(doubled),
         " SECOND_LATTICE.QEM IS IGNORED: ITS SECOND LATTICE IS THE MAIN LATTICE, OR A SUPERCELL OR SUBCELL OF IT.",
         nullptr},
        {"cut inside its last number", whole.substr(0, whole.size() - 3),
         " SECOND_LATTICE.QEM IS IGNORED: IT ENDS INSIDE ITS LAST NUMBER, CUT SHORT.", nullptr},
        {"a link to no file", "", " SECOND_LATTICE.QEM IS IGNORED: IT IS A LINK TO A FILE THAT DOES NOT EXIST.",
         nullptr},
    };
    for (const file_case& c : cases) {
        std::filesystem::remove(path);
        if (c.text.empty())
            std::filesystem::create_symlink(dir / "gone.QEM", path);
        else
            dir.write("SECOND_LATTICE.QEM", c.text);
        const integration::second_lattice_use use =
            integration::second_lattice_of(formats::read_second_lattice_file(path), main_axes);
        EXPECT_EQ(use.transform.has_value(), c.line == used) << c.what;
        EXPECT_NE(std::find(use.lines.begin(), use.lines.end(), c.line), use.lines.end()) << c.what;
        if (c.line != used) {
            EXPECT_EQ(std::find(use.lines.begin(), use.lines.end(), used), use.lines.end()) << c.what;
        }
        if (c.detail) {
            EXPECT_TRUE(std::any_of(use.lines.begin(), use.lines.end(), [&c](const std::string& l) {
                return l.find(c.detail) != std::string::npos;
            })) << c.what;
        }
    }
}

// A left-handed basis of the true second lattice (an axis negated, or two exchanged) spans the
// same lattice points: it is used, as the right-handed basis of its opposite vectors, which the
// prediction needs.
TEST(SecondLatticeOverlaps, ALeftHandedBasisOfTheTrueLatticeIsUsedRightHanded)
{
    const toolkit::cell_basis t = turned_about_y(main_axes, 5);
    ASSERT_GT(determinant(reciprocal_of(t)), 0);
    const toolkit::cell_basis negated = {-t[0], -t[1], -t[2], t[3], t[4], t[5], t[6], t[7], t[8]};
    const toolkit::cell_basis exchanged = {t[3], t[4], t[5], t[0], t[1], t[2], t[6], t[7], t[8]};
    for (const toolkit::cell_basis& left : {negated, exchanged}) {
        formats::second_lattice_file_result file;
        file.status = formats::second_lattice_file_status::ok;
        file.lattice = {main_axes, left};
        const integration::second_lattice_use use = integration::second_lattice_of(file, main_axes);
        ASSERT_TRUE(use.transform.has_value());
        const toolkit::matrix3 second = toolkit::mat_mul(reciprocal_of(main_axes), *use.transform);
        EXPECT_GT(determinant(second), 0);
        toolkit::cell_basis opposite = left;
        for (float& v : opposite) v = -v;
        const toolkit::matrix3 expected = reciprocal_of(opposite);
        for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(second[i], expected[i], 2e-6f);
    }
}

TEST(SecondLatticeOverlaps, CoveredShareOfAPartsProfile)
{
    constexpr std::int32_t nx = 4;
    const std::vector<std::uint8_t> mask = {0, 1, 1, 0,  //
                                            0, 0, 1, 0};
    const std::vector<std::array<std::int32_t, 2>> raw = {{1, 1}, {2, 1}, {3, 1}, {3, 2}, {4, 2}};
    struct share_case {
        const char* what;
        std::vector<float> expected;
        float share;
        std::vector<std::uint8_t> covered;
    };
    const share_case cases[] = {
        {"part of the profile", {1, 2, 3, 0, 4}, 0.5f, {0, 1, 1, 1, 0}},
        {"a covered pixel outside the profile", {1, 0, -1, 0, 3}, 0.0f, {0, 1, 1, 1, 0}},
        {"no profile", {0, 0, 0, 0, 0}, 0.0f, {0, 1, 1, 1, 0}},
    };
    for (const share_case& c : cases) {
        std::vector<std::uint8_t> covered(raw.size(), 9);
        EXPECT_FLOAT_EQ(integration::covered_profile_share(raw, c.expected, mask, nx, covered), c.share) << c.what;
        EXPECT_EQ(covered, c.covered) << c.what;
    }
}

}  // namespace

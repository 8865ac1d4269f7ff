// Cell constants, bases, reciprocal cells and crystal-system constraints, checked against
// gemmi's reciprocal cells (tools/gen_cell_oracle.py) and closed-form identities.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "toolkit/unit_cell.hpp"

using namespace qem::toolkit;

namespace {

// One oracle line: the direct constants (three lengths, then three angles in degrees), the
// reciprocal constants in the same order, and the direct volume.
struct cell_case {
    cell_constants cell;
    cell_constants reciprocal;
    double volume;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void.
// With an unreadable file the callers' loops run over nothing, but the test still fails through
// the checks here.
std::vector<cell_case> load_cell_oracle()
{
    std::ifstream in(std::string(QEM_TEST_DATA) + "/cell_oracle.txt");
    EXPECT_TRUE(in.good());
    std::vector<cell_case> cases;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The bars only separate the groups for the eye; as blanks they let the stream read all 13
        // numbers in one run.
        for (char& ch : line)
            if (ch == '|') ch = ' ';
        std::istringstream is(line);
        cell_case c;
        for (float& x : c.cell) is >> x;
        for (float& x : c.reciprocal) is >> x;
        is >> c.volume;
        // A failed read leaves the stream failed, so this one check after the last number covers a
        // missing or malformed value anywhere in the line.
        EXPECT_FALSE(is.fail()) << line;
        cases.push_back(c);
    }
    // Keeps a truncated file from letting the loops over the cases pass with little or nothing
    // tested.
    EXPECT_GE(cases.size(), 50u);
    return cases;
}

// Column-order 3x3 product.
matrix3 mul(const matrix3& a, const matrix3& b)
{
    matrix3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            float s = 0;
            // Element (row i, column k) of a is a[3 * k + i], so this sums row i of a against
            // column j of b.
            for (int k = 0; k < 3; ++k) s += a[3 * k + i] * b[3 * j + k];
            r[3 * j + i] = s;
        }
    return r;
}

// a . (b x c) for vectors stored one after another. It is also the determinant of a column-order
// matrix, positive for a right-handed basis: {2, 0, 0, 0, 3, 0, 0, 0, 4} gives 24.
float triple_product(const cell_basis& v)
{
    return v[0] * (v[4] * v[8] - v[5] * v[7]) - v[1] * (v[3] * v[8] - v[5] * v[6]) +
           v[2] * (v[3] * v[7] - v[4] * v[6]);
}

// A proper rotation (column order) from Euler-like angles in degrees.
matrix3 rotation(float a, float b, float c)
{
    auto rz = [](float t) {
        float cs = std::cos(t / degrees_per_radian), sn = std::sin(t / degrees_per_radian);
        return matrix3{cs, sn, 0, -sn, cs, 0, 0, 0, 1};
    };
    auto rx = [](float t) {
        float cs = std::cos(t / degrees_per_radian), sn = std::sin(t / degrees_per_radian);
        return matrix3{1, 0, 0, 0, cs, sn, 0, -sn, cs};
    };
    // The rightmost factor acts first: c about z, then b about x, then a about z. The determinant
    // must be +1, because constrained_reciprocal_cell builds its x axis as y cross z and so can
    // only return a proper rotation.
    return mul(rz(a), mul(rx(b), rz(c)));
}

// Lengths are compared relatively, since direct and reciprocal lengths differ greatly in size;
// angles are compared absolutely, in degrees. With rel_len 2e-5, a length of 50 may be off by
// 0.001.
void expect_cell_near(const cell_constants& got, const cell_constants& want, float rel_len, float abs_deg)
{
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], rel_len * std::fabs(want[i])) << "length " << i;
    for (int i = 3; i < 6; ++i) EXPECT_NEAR(got[i], want[i], abs_deg) << "angle " << i;
}

}  // namespace

TEST(UnitCell, InvcelAgreesWithGemmiAndInvertsItself)
{
    for (const cell_case& c : load_cell_oracle()) {
        SCOPED_TRACE(::testing::PrintToString(c.cell));
        const inverted_cell r = invert_cell(c.cell);
        expect_cell_near(r.cell, c.reciprocal, 2e-5f, 2e-3f);
        EXPECT_NEAR(r.volume, c.volume, 2e-5 * c.volume);
        // The same operation on the reciprocal constants gives the direct cell back and the
        // reciprocal volume.
        const inverted_cell back = invert_cell(r.cell);
        // Slightly wider tolerances than for the single inversion, as the rounding of two float
        // passes adds up.
        expect_cell_near(back.cell, c.cell, 3e-5f, 3e-3f);
        EXPECT_NEAR(back.volume * r.volume, 1.0, 5e-5);
    }
}

// invert_cell replaces an angle within 9e-4 degrees of a whole number by that number, which is why
// the angles here are compared with EXPECT_EQ.
TEST(UnitCell, InvcelMakesNearWholeAnglesExact)
{
    inverted_cell cubic = invert_cell({10, 10, 10, 90, 90, 90});
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(cubic.cell[i], 0.1f);
    for (int i = 3; i < 6; ++i) EXPECT_EQ(cubic.cell[i], 90.0f);
    EXPECT_FLOAT_EQ(cubic.volume, 1000.0f);

    inverted_cell hex = invert_cell({10, 10, 20, 90, 90, 120});
    // a* = 1 / (10 sin 120) = 0.11547 and c* = 1 / 20. The cosine of gamma* is (0 - (-0.5)) / 1 =
    // 0.5, hence 60 degrees, and the volume is 2000 sin 120 = 1732.05.
    EXPECT_NEAR(hex.cell[0], 0.115470f, 1e-6f);
    EXPECT_NEAR(hex.cell[1], 0.115470f, 1e-6f);
    EXPECT_FLOAT_EQ(hex.cell[2], 0.05f);
    EXPECT_EQ(hex.cell[3], 90.0f);
    EXPECT_EQ(hex.cell[4], 90.0f);
    EXPECT_EQ(hex.cell[5], 60.0f);  // exactly, by the whole-number rule
    EXPECT_NEAR(hex.volume, 1732.05f, 0.01f);
}

TEST(UnitCell, InvcelRejectsInvalidCells)
{
    // The first four cells leave in the range check of lengths and angles. The last passes it and
    // fails on the determinant: with cos 130 = -0.643 it is 1 - 0.531 - 1.240 = -0.77, so no
    // square root may be taken.
    const cell_constants bad[] = {
        {10, 10, 10, 0.5f, 90, 90},   // angle below 1 degree
        {10, 10, 10, 90, 90, 179.5f}, // angle above 179 degrees
        {0, 10, 10, 90, 90, 90},      // zero length
        {10, -1, 10, 90, 90, 90},     // negative length
        {10, 10, 10, 130, 130, 130},  // metric determinant below zero
    };
    for (const cell_constants& c : bad) {
        const inverted_cell r = invert_cell(c);
        for (float x : r.cell) EXPECT_EQ(x, -1.0f) << ::testing::PrintToString(c);
        EXPECT_EQ(r.volume, -1.0f);
    }
    // The limits themselves are valid.
    EXPECT_GT(invert_cell({10, 10, 10, 90, 90, 1}).volume, 0.0f);
}

TEST(UnitCell, SetmatBasisHasTheStandardOrientationAndMetricGivesTheCellBack)
{
    for (const cell_case& c : load_cell_oracle()) {
        SCOPED_TRACE(::testing::PrintToString(c.cell));
        const cell_basis b = standard_basis(c.cell);
        // These three elements are literal zeros in standard_basis, so exact comparison is right.
        EXPECT_EQ(b[1], 0.0f);  // a in the x-z plane
        EXPECT_EQ(b[6], 0.0f);  // c along z
        EXPECT_EQ(b[7], 0.0f);
        EXPECT_GT(b[4], 0.0f);  // b with positive y
        // The positive sign also shows that the basis is right-handed.
        EXPECT_NEAR(triple_product(b), c.volume, 1e-4 * c.volume);
        const basis_metric m = metric(b);
        EXPECT_EQ(m.status, 0);
        expect_cell_near(m.cell, c.cell, 1e-5f, 2e-3f);
    }
}

// metric stops with -1 at a length below 1e-4 or a |cosine| above 0.999, and keeps what it found
// before that. Slots not reached stay 0.
TEST(UnitCell, MetricRejectsDegenerateBases)
{
    const cell_basis tiny = {5e-5f, 0, 0, 0, 1, 0, 0, 0, 1};
    basis_metric m = metric(tiny);
    EXPECT_EQ(m.status, -1);
    // Starts at 1 because slot 0 already holds the short length itself, 5e-5.
    for (int i = 1; i < 6; ++i) EXPECT_EQ(m.cell[i], 0.0f);  // stops at the first short vector

    // a and b two degrees apart: gamma is the first angle and fails, nothing else is set.
    const float t = 2.0f / degrees_per_radian;
    // cos 2 degrees = 0.99939, just above the limit of 0.999.
    m = metric({1, 0, 0, std::cos(t), std::sin(t), 0, 0, 0, 1});
    EXPECT_EQ(m.status, -1);
    EXPECT_FLOAT_EQ(m.cell[0], 1.0f);
    EXPECT_EQ(m.cell[5], 0.0f);

    // b and c two degrees apart: gamma and beta are found before alpha fails.
    m = metric({1, 0, 0, 0, 1, 0, 0, std::cos(t), std::sin(t)});
    EXPECT_EQ(m.status, -1);
    EXPECT_NEAR(m.cell[5], 90.0f, 1e-4f);
    EXPECT_NEAR(m.cell[4], 90.0f, 1e-4f);
    EXPECT_EQ(m.cell[3], 0.0f);
}

TEST(UnitCell, NormcellImposesTheCrystalSystem)
{
    struct row {
        std::int32_t code;
        cell_constants in, out;
    };
    // Unequal lengths and angles make each averaging visible: (10 + 10.3) / 2 = 10.15 for a and b,
    // (10 + 10.3 + 10.6) / 3 = 10.3 for all lengths, and (80 + 81 + 82) / 3 = 81 for the angles.
    const cell_constants gen = {10, 10.3f, 10.6f, 80, 81, 82};
    // Codes without a rule, such as -3 and 9, must leave the cell unchanged. The second monoclinic
    // b row has beta at exactly 90, which constrain_cell moves to 90.001; a beta of 81 stays.
    const row rows[] = {
        {crystal_system::none, gen, gen},
        {crystal_system::triclinic, gen, gen},
        {-3, gen, gen},
        {9, gen, gen},
        {crystal_system::monoclinic_c, gen, {10, 10.3f, 10.6f, 90, 90, 82}},
        {crystal_system::monoclinic_b, gen, {10, 10.3f, 10.6f, 90, 81, 90}},
        {crystal_system::monoclinic_b, {10, 11, 12, 80, 90, 85}, {10, 11, 12, 90, 90.001f, 90}},
        {crystal_system::orthorhombic, gen, {10, 10.3f, 10.6f, 90, 90, 90}},
        {crystal_system::tetragonal, gen, {10.15f, 10.15f, 10.6f, 90, 90, 90}},
        {crystal_system::rhombohedral, gen, {10.3f, 10.3f, 10.3f, 81, 81, 81}},
        {crystal_system::hexagonal, gen, {10.15f, 10.15f, 10.6f, 90, 90, 120}},
        {crystal_system::cubic, gen, {10.3f, 10.3f, 10.3f, 90, 90, 90}},
    };
    for (const row& r : rows) {
        const cell_constants got = constrain_cell(r.code, r.in);
        for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(got[i], r.out[i]) << "code " << r.code << " item " << i;
    }
}

TEST(UnitCell, InversGivesTheInverseAndTheDeterminant)
{
    const matrix3 ms[] = {
        {2, 0, 0, 0, 3, 0, 0, 0, 4},
        {1, 2, 3, 0, 1, 4, 5, 6, 0},
        {0.3f, -1.2f, 2.5f, 4.1f, 0.7f, -0.9f, 1.5f, 2.2f, 3.3f},
        rotation(30, 40, 50),
    };
    const matrix3 unit = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (const matrix3& m : ms) {
        const inverted_matrix r = invert_matrix(m);
        // An independent route to the determinant: triple_product expands along the first column,
        // invert_matrix along the first row. The second matrix gives 1 * -24 + 2 * 20 + 3 * -5 =
        // 1.
        EXPECT_NEAR(r.determinant, triple_product(m), 1e-4f * std::fabs(r.determinant));
        const matrix3 p = mul(m, r.inverse);
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(p[i], unit[i], 1e-5f);
    }
    // Singular: determinant 0 and the undivided adjugate. For rows (1 2 3), (2 4 6), (1 0 1)
    // the adjugate is ((4, -2, 0), (4, -2, 0), (-4, 2, 0)).
    const matrix3 singular = {1, 2, 1, 2, 4, 0, 3, 6, 1};
    // The division is skipped at determinant 0, so a caller must test the determinant before using
    // the result as an inverse. Small integers keep the arithmetic exact: 1 * 4 + 2 * 4 + 3 * -4 =
    // 0.
    const inverted_matrix s = invert_matrix(singular);
    EXPECT_EQ(s.determinant, 0.0f);
    const matrix3 adj = {4, 4, -4, -2, -2, 2, 0, 0, 0};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(s.inverse[i], adj[i]) << i;
}

TEST(UnitCell, UrcellRecoversConstantsAndRotationOfAReciprocalBasis)
{
    const matrix3 rot = rotation(17, 63, -121);
    // Hexagonal reciprocal axes: |a*| = |b*|, gamma* = 60.
    const cell_constants hex = {0.1154700f, 0.1154700f, 0.05f, 90, 90, 60};
    const cell_basis given = mul(rot, standard_basis(hex));
    constrained_orientation r = constrained_reciprocal_cell(crystal_system::hexagonal, given);
    ASSERT_EQ(r.status, 0);
    // The angle tolerance can be this tight because the hexagonal constraint assigns 90, 90 and 60
    // instead of computing them.
    expect_cell_near(r.cell, hex, 1e-5f, 1e-6f);
    EXPECT_EQ(r.cell[5], 60.0f);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(r.rotation[i], rot[i], 2e-5f) << i;
    // This cell already obeys the constraint, so the returned rotation applied to the standard
    // basis must reproduce the given vectors.
    const cell_basis carried = mul(r.rotation, standard_basis(r.cell));
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(carried[i], given[i], 2e-6f) << i;

    // Given gamma* = 120, the constrained constants come back with gamma* = 60.
    r = constrained_reciprocal_cell(crystal_system::hexagonal,
                                    mul(rot, standard_basis({0.1154700f, 0.1154700f, 0.05f, 90, 90, 120})));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.cell[5], 60.0f);

    // Monoclinic b on reciprocal axes keeps beta* as it is, even at exactly 90.
    r = constrained_reciprocal_cell(crystal_system::monoclinic_b,
                                    mul(rot, standard_basis({0.1f, 0.2f, 0.15f, 89.5f, 90.0f, 90.4f})));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.cell[3], 90.0f);
    EXPECT_EQ(r.cell[5], 90.0f);
    // alpha* and gamma* are assigned 90 and compare exactly, while beta* comes from an arc cosine
    // and carries rounding.
    EXPECT_NEAR(r.cell[4], 90.0f, 2e-3f);

    // Without constraints: the constants of the basis and the exact rotation.
    for (const cell_case& c : load_cell_oracle()) {
        const cell_basis v = mul(rot, standard_basis(c.reciprocal));
        // The triclinic code changes no constant, so the standard basis has the same shape as the
        // given one and the rotation is recovered up to rounding.
        const constrained_orientation u = constrained_reciprocal_cell(crystal_system::triclinic, v);
        ASSERT_EQ(u.status, 0);
        expect_cell_near(u.cell, c.reciprocal, 1e-5f, 2e-3f);
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(u.rotation[i], rot[i], 1e-4f);
    }
}

TEST(UnitCell, UrcellRejectsDegenerateBases)
{
    // The length 1e-9 is below the limit of 1e-8 used for reciprocal bases, which is far lower
    // than the 1e-4 of metric.
    EXPECT_EQ(constrained_reciprocal_cell(1, {1e-9f, 0, 0, 0, 1, 0, 0, 0, 1}).status, -1);
    // b* and c* 5 degrees apart: |cos| above 0.995.
    const float t = 5.0f / degrees_per_radian;
    // cos 5 degrees = 0.9962 exceeds the limit of 0.995, whereas cos 6 degrees = 0.9945 stays
    // under it.
    EXPECT_EQ(constrained_reciprocal_cell(1, {1, 0, 0, 0, 1, 0, 0, std::cos(t), std::sin(t)}).status, -1);
    // At 6 degrees metric-like checks pass.
    const float t6 = 6.0f / degrees_per_radian;
    EXPECT_EQ(constrained_reciprocal_cell(1, {1, 0, 0, 0, 1, 0, 0, std::cos(t6), std::sin(t6)}).status, 0);
}

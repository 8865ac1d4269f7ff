// The 44 lattice characters on reduced bases of lattices of every Bravais type
// (tools/gen_reduction_oracle.py): the characters that fit are types that cctbx finds among
// the lattice's metric subgroups, the true type fits, and the transformations give the
// conventional cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "reduction_oracle.hpp"
#include "toolkit/lattice_character.hpp"
#include "toolkit/reduced_cell.hpp"

using namespace qem::toolkit;
using namespace qem::toolkit::testing;

namespace {

// Quality of fit below which a character counts as met by an exact lattice (a metric
// deviation of about 2e-4 relative).
constexpr float met = 0.1f;

constexpr double rad = 57.29577951308232;

// cctbx has no separate symbol for the I-centred monoclinic description.
std::string family_type(std::string_view bravais) { return bravais == "mI" ? "mC" : std::string(bravais); }

// The centring of the cell that an entry's transformation gives. Character 43 carries the
// symbol mI, but its transformation gives the C-centred cell.
std::int32_t centring_of(const lattice_character_fit& f)
{
    if (f.character == 43) return 1;
    switch (f.bravais[1]) {
    case 'C': return 1;
    case 'I': return 4;
    case 'R': return 5;
    case 'F': return 6;
    default: return 0;
    }
}

double cell_volume(const cell_constants& c)
{
    const double ca = std::cos(c[3] / rad), cb = std::cos(c[4] / rad), cg = std::cos(c[5] / rad);
    return double(c[0]) * c[1] * c[2] * std::sqrt(1 + 2 * ca * cb * cg - ca * ca - cb * cb - cg * cg);
}

// The conventional basis of an entry: row i of the transformation applied to the reduced
// vectors.
cell_basis conventional_basis(const lattice_character_fit& f, const cell_basis& reduced)
{
    cell_basis b{};
    for (int i = 0; i < 3; ++i)
        for (int x = 0; x < 3; ++x) {
            double s = 0;
            for (int j = 0; j < 3; ++j) s += double(f.transformation[4 * i + j]) * reduced[3 * j + x];
            b[3 * i + x] = float(s);
        }
    return b;
}

// A met character's transformation gives a cell of its Bravais type that describes the same
// lattice: determinant = lattice points per cell, the reduced vectors lattice translations of
// the centred cell, the metric constraints of the type, and the reported cell constants those
// of that basis.
void expect_conventional(const lattice_character_fit& f, const cell_basis& reduced)
{
    SCOPED_TRACE("character " + std::to_string(f.character));
    const std::int32_t centring = centring_of(f);
    const auto& m = f.transformation;
    EXPECT_EQ(m[3], 0);
    EXPECT_EQ(m[7], 0);
    EXPECT_EQ(m[11], 0);
    const int d = m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8]) +
                  m[2] * (m[4] * m[9] - m[5] * m[8]);
    EXPECT_EQ(d, points_per_cell(centring));
    const cell_basis conv = conventional_basis(f, reduced);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(is_lattice_translation(centring, fractional(conv, reduced, i)));

    const cell_constants& c = f.cell;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(c[i] * c[i], dot(conv, i, i), 2e-4 * dot(conv, i, i));
    const auto len_eq = [](float x, float y) { return std::fabs(x - y) <= 2e-4f * std::max(x, y); };
    const auto ang_eq = [](float x, float y) { return std::fabs(x - y) <= 0.02f; };
    switch (f.bravais[0]) {
    case 'c':
        EXPECT_TRUE(len_eq(c[0], c[1]) && len_eq(c[1], c[2]));
        [[fallthrough]];
    case 'o':
        EXPECT_TRUE(ang_eq(c[3], 90) && ang_eq(c[4], 90) && ang_eq(c[5], 90));
        break;
    case 't':
        EXPECT_TRUE(len_eq(c[0], c[1]) && ang_eq(c[3], 90) && ang_eq(c[4], 90) && ang_eq(c[5], 90));
        break;
    case 'h':
        EXPECT_TRUE(len_eq(c[0], c[1]) && ang_eq(c[3], 90) && ang_eq(c[4], 90) && ang_eq(c[5], 120));
        break;
    case 'm':
        EXPECT_TRUE(ang_eq(c[3], 90) && ang_eq(c[5], 90));
        break;
    default:
        break;
    }
}

// The best met entry of the true type against the conventional cell the lattice was built
// from: the constants that a conventional cell of the type fixes.
void expect_true_cell(const lattice_character_fit& f, const reference_lattice& r)
{
    SCOPED_TRACE("true type, character " + std::to_string(f.character));
    const cell_constants& c = f.cell;
    const cell_constants& t = r.conventional_cell;
    EXPECT_NEAR(cell_volume(c), cell_volume(t), 3e-4 * cell_volume(t));
    const auto near_len = [](float x, float y) { EXPECT_NEAR(x, y, 2e-4 * y); };
    switch (r.type[0]) {
    case 'c':
    case 't':
    case 'h':
        near_len(c[0], t[0]);
        near_len(c[2], t[2]);
        break;
    case 'o': {
        float a[3] = {c[0], c[1], c[2]}, b[3] = {t[0], t[1], t[2]};
        std::sort(a, a + 3);
        std::sort(b, b + 3);
        for (int i = 0; i < 3; ++i) near_len(a[i], b[i]);
        break;
    }
    case 'm':
        near_len(c[1], t[1]);  // the unique axis
        break;
    default:
        break;
    }
}

}  // namespace

TEST(Niggli, MetCharactersAreCompatibleTypesAndIncludeTheTrueType)
{
    std::set<int> ever_met;
    for (const char* file : {"reduction_oracle.txt", "character_oracle.txt"}) {
        for (const reference_lattice& r : load_reference_lattices(file)) {
            SCOPED_TRACE(std::string(file) + " " + r.type);
            const reduced_basis red = reduce_basis(0, dual(r.scrambled));
            ASSERT_EQ(red.status, 0);
            const lattice_character_list list = niggli(rows_of(red.basis));
            ASSERT_EQ(list.status, 0);
            const lattice_character_fit* best_true = nullptr;
            for (int e = 0; e < lattice_character_count; ++e) {
                const lattice_character_fit& f = list.entries[e];
                EXPECT_GE(f.quality, 0.0f);
                EXPECT_LE(f.quality, 999.0f);
                if (!(f.quality < met)) continue;
                ever_met.insert(e);
                EXPECT_TRUE(r.compatible.count(family_type(f.bravais))) << f.character << " " << f.bravais;
                expect_conventional(f, red.basis);
                if (family_type(f.bravais) == r.type && (!best_true || f.quality < best_true->quality))
                    best_true = &f;
            }
            ASSERT_NE(best_true, nullptr) << "the true type is not met";
            expect_true_cell(*best_true, r);
        }
    }
    // Between them the lattices meet every one of the 44 characters.
    EXPECT_EQ(ever_met.size(), 44u);
    for (int e = 0; e < lattice_character_count; ++e) EXPECT_TRUE(ever_met.count(e)) << "entry " << e + 1;
}

TEST(Niggli, EntryOrderAndSymbols)
{
    const lattice_character_list list = niggli(rows_of({10, 0, 0, 0, 11, 0, 0, 0, 12}));
    const int order[44] = {1,  2,  3,  5,  4,  6,  7,  8,  9,  10, 11, 12, 13, 15, 16, 14, 17, 18, 19, 20, 21, 22,
                           23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 40, 35, 36, 33, 38, 34, 42, 41, 37, 39, 43, 44};
    for (int e = 0; e < 44; ++e) EXPECT_EQ(list.entries[e].character, order[e]);
    EXPECT_EQ(list.entries[0].bravais, "cF");
    EXPECT_EQ(list.entries[42].bravais, "mI");
    EXPECT_EQ(list.entries[43].bravais, "aP");
}

TEST(Niggli, CubicPrimitiveBasis)
{
    const lattice_character_list list = niggli(rows_of({10, 0, 0, 0, 10, 0, 0, 0, 10}));
    ASSERT_EQ(list.status, 0);
    // cP (entry 3), aP type I (31: P_I vanishes with D = E = F = 0) and aP type II (44).
    for (int e : {3, 31, 44}) EXPECT_EQ(list.entries[e - 1].quality, 0.0f) << e;
    EXPECT_GT(list.entries[0].quality, 100.0f);  // cF
    const cell_constants want = {10, 10, 10, 90, 90, 90};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(list.entries[2].cell[i], want[i], 1e-4);
}

TEST(Niggli, QualityScaleAndCap)
{
    // a = b = 10 along x and y, c along z: the cP penalty is |B - C|, the tP penalty 0;
    // quality = 100 * penalty / (0.2 * 100), at most 999.
    struct quality_case {
        float c;
        float cubic_quality;
    };
    const quality_case cases[] = {{12.0f, 220.0f}, {std::sqrt(120.0f), 100.0f}, {20.0f, 999.0f}};
    for (const quality_case& q : cases) {
        const lattice_character_list list = niggli(rows_of({10, 0, 0, 0, 10, 0, 0, 0, q.c}));
        ASSERT_EQ(list.status, 0);
        EXPECT_NEAR(list.entries[2].quality, q.cubic_quality, 1e-3) << q.c;
        EXPECT_EQ(list.entries[10].quality, 0.0f) << q.c;
    }
}

TEST(Niggli, NonPositiveDeterminantFailsWithWorstQualities)
{
    const cell_basis bases[] = {{10, 0, 0, 0, 11, 0, 0, 0, -12}, {10, 0, 0, 0, 11, 0, 10, 11, 0}};
    for (const cell_basis& b : bases) {
        const lattice_character_list list = niggli(rows_of(b));
        EXPECT_EQ(list.status, -1);
        EXPECT_EQ(list.entries[3].character, 5);
        EXPECT_EQ(list.entries[3].bravais, "cI");
        for (const lattice_character_fit& f : list.entries) {
            EXPECT_EQ(f.quality, 999.0f);
            EXPECT_EQ(f.transformation, symmetry_operator_record{});
            EXPECT_EQ(f.cell, cell_constants{});
        }
    }
}

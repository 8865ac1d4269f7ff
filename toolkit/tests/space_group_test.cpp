// The space-group table and look_up_space_group against cctbx, entry by entry, and the fixed operator order.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "symmetry_oracle.hpp"
#include "toolkit/space_group.hpp"

using namespace qem::toolkit;
using namespace qem::toolkit::testing;

namespace {

// The centring vectors in twelfths, in block order.
std::vector<std::array<std::int32_t, 3>> centring_vectors(std::int32_t code)
{
    // Only the non-zero vectors are listed, so a lattice has one block more than the list
    // returned: F gives three vectors and four blocks. A primitive lattice falls to the default
    // and gives an empty list, which leaves a single block.
    switch (code) {
    case lattice_centring::C: return {{6, 6, 0}};
    case lattice_centring::B: return {{6, 0, 6}};
    case lattice_centring::A: return {{0, 6, 6}};
    case lattice_centring::I: return {{6, 6, 6}};
    case lattice_centring::R: return {{4, 8, 8}, {8, 4, 4}};
    case lattice_centring::F: return {{0, 6, 6}, {6, 0, 6}, {6, 6, 0}};
    default: return {};
    }
}

// The record is three rows of four numbers, each row being three rotation entries and then a
// translation, so indices 3, 7 and 11 are left out.
std::array<std::int32_t, 9> rotation_of(const symmetry_operator_record& op)
{
    return {op[0], op[1], op[2], op[4], op[5], op[6], op[8], op[9], op[10]};
}

// An operator as "x,y,z"-style text, translations as reduced fractions.
std::string triplet(const symmetry_operator_record& op)
{
    std::string out;
    for (int i = 0; i < 3; ++i) {
        std::string s;
        for (int j = 0; j < 3; ++j) {
            const int v = op[4 * i + j];
            // A positive axis takes a plus sign only when a term stands before it, while a
            // negative one brings its own sign. The row (-1, 1, 0) therefore prints as "-x+y".
            if (v == 1) s += (s.empty() ? "" : "+") + std::string(1, "xyz"[j]);
            if (v == -1) s += "-" + std::string(1, "xyz"[j]);
        }
        const int t = op[4 * i + 3];
        if (t != 0) {
            // Reducing by the common divisor turns 8 twelfths into 2/3 and 6 into 1/2. The plus
            // sign is fixed, so the text relies on translations that are not negative.
            const int g = std::gcd(t, 12);
            s += "+" + std::to_string(t / g) + "/" + std::to_string(12 / g);
        }
        out += (i ? "," : "") + s;
    }
    return out;
}

// Joins at most n operators. A list shorter than n gives a shorter text, so a comparison fails
// instead of reading past the end.
std::string joined(const std::vector<symmetry_operator_record>& ops, std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n && i < ops.size(); ++i) s += (i ? "; " : "") + triplet(ops[i]);
    return s;
}

}  // namespace

TEST(SpaceGroup, EveryEntryAgreesWithCctbx)
{
    const std::vector<space_group_reference> refs = load_space_group_oracle();
    int total = 0, largest = 0;
    // Entries 1 to 230 are the space-group numbers themselves. 231 to 250 are second settings of
    // some of those groups, which share the number and are told apart by the cell alone.
    for (int entry = 1; entry <= 250; ++entry) {
        const space_group_reference& ref = refs[entry];
        SCOPED_TRACE("entry " + std::to_string(entry) + " " + ref.name);
        const cell_constants cell = entry_cell(entry);
        const std::int32_t sg = entry_number(entry);

        // The summary mode reports the system, centring and operator count but fills neither list.
        const space_group_lookup summary = look_up_space_group(xsymy_mode::summary, cell, sg);
        EXPECT_EQ(summary.system, entry_system(entry));
        EXPECT_EQ(summary.centring, ref.centring);
        EXPECT_EQ(summary.count, ref.count);
        EXPECT_TRUE(summary.operators.empty() && summary.rotations.empty());

        const space_group_lookup full = look_up_space_group(xsymy_mode::operators, cell, sg);
        // These two stop the test on a mismatch, because the code below indexes the operators and
        // divides them into blocks.
        ASSERT_EQ(full.count, ref.count);
        ASSERT_EQ(full.operators.size(), std::size_t(ref.count));
        total += full.count;
        largest = std::max(largest, full.count);
        const std::vector<symmetry_operator_record>& ops = full.operators;
        // The identity comes first, so the first operator of each later block is the bare centring
        // translation.
        EXPECT_EQ(ops[0], (symmetry_operator_record{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));
        for (const auto& op : ops)
            for (int i = 0; i < 12; ++i) {
                // Index modulo 4 equal to 3 picks the translations, which must already be reduced
                // to 0 to 11 twelfths. The other entries are rotation entries of -1, 0 or 1.
                const bool in_range = i % 4 == 3 ? op[i] >= 0 && op[i] <= 11 : op[i] >= -1 && op[i] <= 1;
                EXPECT_TRUE(in_range) << i;
            }

        // The primitive block holds each rotation once; each centring block repeats it with the
        // centring vector added.
        const auto vectors = centring_vectors(full.centring);
        ASSERT_EQ(ops.size() % (vectors.size() + 1), 0u);
        // For entry 227, 192 operators and three F vectors give blocks of 192 / 4 = 48.
        const std::size_t block = ops.size() / (vectors.size() + 1);
        // The set drops duplicates, so its size equals the block length only if no rotation occurs
        // twice in the block.
        std::set<std::array<std::int32_t, 9>> block_rotations;
        for (std::size_t i = 0; i < block; ++i) block_rotations.insert(rotation_of(ops[i]));
        EXPECT_EQ(block_rotations.size(), block);
        for (std::size_t v = 0; v < vectors.size(); ++v)
            for (std::size_t i = 0; i < block; ++i) {
                // Operator i of block v + 1 keeps the rotation of operator i, and its translation
                // wraps at a full cell edge: 9 + 6 = 15 twelfths becomes 3.
                symmetry_operator_record want = ops[i];
                for (int a = 0; a < 3; ++a) want[4 * a + 3] = (want[4 * a + 3] + vectors[v][a]) % 12;
                EXPECT_EQ(ops[(v + 1) * block + i], want) << "block " << v + 1 << " operator " << i + 1;
            }

        // The set of operators modulo the centring is cctbx's.
        std::vector<reduced_operator> reduced;
        for (std::size_t i = 0; i < block; ++i) {
            const auto r = rotation_of(ops[i]);
            std::array<std::int32_t, 3> best = {ops[i][3], ops[i][7], ops[i][11]};
            for (const auto& c : vectors) {
                std::array<std::int32_t, 3> t = {(ops[i][3] + c[0]) % 12, (ops[i][7] + c[1]) % 12, (ops[i][11] + c[2]) % 12};
                best = std::min(best, t);
            }
            reduced_operator x;
            std::copy(r.begin(), r.end(), x.begin());
            std::copy(best.begin(), best.end(), x.begin() + 9);
            reduced.push_back(x);
        }
        // The reference list is sorted and vectors compare element by element, so this check
        // ignores order. The order itself is tested in OperatorsFollowTheFixedOrder.
        std::sort(reduced.begin(), reduced.end());
        EXPECT_EQ(reduced, ref.reduced);

        // Mode 2: the proper rotations once each, in order of first appearance.
        const space_group_lookup rot = look_up_space_group(xsymy_mode::rotations, cell, sg);
        EXPECT_EQ(rot.count, ref.proper_rotations);
        ASSERT_EQ(rot.rotations.size(), std::size_t(ref.proper_rotations));
        // The expected list is rebuilt from the full operators: rotations of determinant 1 are
        // kept, those of determinant -1 dropped, and repeats from the centring blocks are skipped
        // by the search.
        std::vector<std::array<std::int32_t, 9>> first_seen;
        for (const auto& op : ops) {
            const auto r = rotation_of(op);
            const int det = r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) +
                            r[2] * (r[3] * r[7] - r[4] * r[6]);
            if (det == 1 && std::find(first_seen.begin(), first_seen.end(), r) == first_seen.end())
                first_seen.push_back(r);
        }
        for (std::size_t i = 0; i < first_seen.size() && i < rot.rotations.size(); ++i)
            EXPECT_EQ(rot.rotations[i], first_seen[i]);
    }
    // The sum over all entries catches a change of any single count that the other entries do not
    // offset. The largest list is that of a face-centred cubic group with 48 rotations in four
    // blocks.
    EXPECT_EQ(total, 4528);
    EXPECT_EQ(largest, 192);
}

TEST(SpaceGroup, OperatorsFollowTheFixedOrder)
{
    // The text may be just the beginning of an entry's operator list, as in entry 244, where four
    // of the nine operators are given.
    struct row {
        int entry;
        const char* order;
    };
    const row rows[] = {
        {2, "x,y,z; -x,-y,-z"},
        {3, "x,y,z; -x,-y,z"},
        {231, "x,y,z; -x,y,-z"},
        {5, "x,y,z; -x,-y,z; x+1/2,y,z+1/2; -x+1/2,-y,z+1/2"},
        {233, "x,y,z; -x,y,-z; x+1/2,y+1/2,z; -x+1/2,y+1/2,-z"},
        {14, "x,y,z; -x,-y,-z; -x,-y+1/2,z+1/2; x,y+1/2,-z+1/2"},
        {242, "x,y,z; -x,-y,-z; -x,y+1/2,-z+1/2; x,-y+1/2,z+1/2"},
        {16, "x,y,z; -x,-y,z; x,-y,-z; -x,y,-z"},
        {19, "x,y,z; -x+1/2,-y,z+1/2; x+1/2,-y+1/2,-z; -x,y+1/2,-z+1/2"},
        {48, "x,y,z; -x,-y,z; -x+1/2,-y+1/2,-z+1/2; x+1/2,y+1/2,-z+1/2; x,-y,-z; -x,y,-z; "
             "-x+1/2,y+1/2,z+1/2; x+1/2,-y+1/2,z+1/2"},
        {75, "x,y,z; -x,-y,z; y,-x,z; -y,x,z"},
        {143, "x,y,z; -y,x-y,z; -x+y,-x,z"},
        {146, "x,y,z; z,x,y; y,z,x"},
        {244, "x,y,z; -y,x-y,z; -x+y,-x,z; x+1/3,y+2/3,z+2/3"},
        {168, "x,y,z; -y,x-y,z; -x+y,-x,z; -x,-y,z; y,-x+y,z; x-y,x,z"},
        {195, "x,y,z; z,x,y; y,z,x; x,-y,-z; z,-x,-y; y,-z,-x; -x,y,-z; -z,x,-y; -y,z,-x; "
              "-x,-y,z; -z,-x,y; -y,-z,x"},
        {227, "x,y,z; z,x,y; y,z,x; x,-y,-z; z,-x,-y; y,-z,-x; -x,y,-z; -z,x,-y; -y,z,-x; "
              "-x,-y,z; -z,-x,y; -y,-z,x; x,z,y; y,x,z; z,y,x; x,-z,-y; y,-x,-z; z,-y,-x; "
              "-x,z,-y; -y,x,-z; -z,y,-x; -x,-z,y; -y,-x,z; -z,-y,x; -x+1/4,-y+1/4,-z+1/4"},
    };
    for (const row& r : rows) {
        const std::vector<symmetry_operator_record> ops = entry_operators(r.entry);
        // One operator more than there are semicolons, so that exactly as many are printed as the
        // row lists.
        const std::size_t n = std::count(r.order, r.order + std::char_traits<char>::length(r.order), ';') + 1;
        EXPECT_EQ(joined(ops, n), r.order) << "entry " << r.entry;
    }
    // In entry 227 the second half of the primitive block is the first half combined with the
    // inversion at (1/8, 1/8, 1/8): -(R x + t) + (1/4, 1/4, 1/4), up to the F centring.
    const std::vector<symmetry_operator_record> fd3m = entry_operators(227);
    // Operator i of the first 24 is paired with operator 24 + i, so the two halves must also run
    // in the same order.
    for (int i = 0; i < 24; ++i) {
        const auto& a = fd3m[i];
        const auto& b = fd3m[24 + i];
        // The added 1/4 is 3 twelfths, and 12 more keep the difference positive before the
        // remainder is taken: a translation of 0 gives 15 % 12 = 3, and 11 gives 4.
        std::array<std::int32_t, 3> t = {(15 - a[3]) % 12, (15 - a[7]) % 12, (15 - a[11]) % 12};
        bool found = false;
        for (const auto& c : std::vector<std::array<std::int32_t, 3>>{{0, 0, 0}, {0, 6, 6}, {6, 0, 6}, {6, 6, 0}})
            found = found || (b[3] == (t[0] + c[0]) % 12 && b[7] == (t[1] + c[1]) % 12 && b[11] == (t[2] + c[2]) % 12);
        EXPECT_TRUE(found) << i;
        // The inversion negates the whole rotation part. The translations were compared above,
        // where a centring vector may be added, so they are left out here.
        for (int k = 0; k < 12; ++k)
            if (k % 4 != 3) {
                EXPECT_EQ(b[k], -a[k]);
            }
    }
}

// The same number with different cells gives different settings or a refusal, which shows as
// system, centring and count all 0.
TEST(SpaceGroup, TheCellChoosesSystemAndSetting)
{
    struct row {
        std::int32_t sg;
        cell_constants cell;
        std::int32_t system, centring, count;
        const char* first_operators;  // "" to skip
    };
    // For group 5 the angle that departs from 90 decides the unique axis: beta of 100 gives system
    // 3 and gamma of 100 gives system 2. The tolerance rows lie on both sides of 1 %: for a right
    // angle that is 0.9 degrees, so 90.8 is accepted and 91.0 refused.
    const row rows[] = {
        {5, {10, 11, 12, 90, 100, 90}, 3, 1, 4, "x,y,z; -x,y,-z"},        // C121
        {5, {10, 11, 12, 90, 90, 100}, 2, 2, 4, "x,y,z; -x,-y,z"},        // B112
        {3, {10, 11, 12, 90, 90, 90}, 3, 0, 2, "x,y,z; -x,y,-z"},         // equal deviations: axis b
        {146, {7, 7, 7, 80, 80, 80}, 6, 0, 3, ""},
        {146, {10, 10, 20, 90, 90, 120}, 7, 5, 9, ""},
        {143, {7, 7, 7, 80, 80, 80}, 0, 0, 0, ""},   // gamma forced to 120 breaks the 1 % rule
        {75, {10, 10.1f, 20, 90, 90, 90}, 5, 0, 4, ""},
        {75, {10, 10.3f, 20, 90, 90, 90}, 0, 0, 0, ""},
        {0, {10, 10, 10, 90, 90, 90}, 0, 0, 0, ""},
        {231, {10, 10, 10, 90, 90, 90}, 0, 0, 0, ""},
        {-5, {10, 10, 10, 90, 90, 90}, 0, 0, 0, ""},
        {16, {10, 11, 12, 90, 90, 90.8f}, 4, 0, 4, ""},   // within 1 % of 90
        {16, {10, 11, 12, 90, 90, 91.0f}, 0, 0, 0, ""},   // beyond
        {1, {10, 11, 12, 90, 90, 1e30f}, 1, 0, 1, ""},    // triclinic imposes nothing
        {16, {10, 11, 12, 90, 90, std::numeric_limits<float>::quiet_NaN()}, 0, 0, 0, ""},
        {155, {7, 7, 7, 80, 80, 80.6f}, 6, 0, 6, ""},     // rhombohedral axes, within 1 %
        {155, {7, 7, 7, 80, 80, 81.5f}, 0, 0, 0, ""},     // rhombohedral axes, mean 80.5 is 1.2 % off
        {155, {7, 7, 7, 80, 80, 82.5f}, 0, 0, 0, ""},     // hexagonal axes chosen, cell refuses
    };
    for (const row& r : rows) {
        SCOPED_TRACE("sg " + std::to_string(r.sg) + " " + ::testing::PrintToString(r.cell));
        const space_group_lookup g = look_up_space_group(xsymy_mode::operators, r.cell, r.sg);
        EXPECT_EQ(g.system, r.system);
        EXPECT_EQ(g.centring, r.centring);
        EXPECT_EQ(g.count, r.count);
        // On a refusal the expected count is 0, so this also requires the operator list to be
        // empty.
        EXPECT_EQ(g.operators.size(), std::size_t(r.count));
        if (*r.first_operators) {
            // The second operator is enough to tell the settings apart: "-x,y,-z" is a twofold
            // axis along b, "-x,-y,z" one along c.
            EXPECT_EQ(joined(g.operators, 2), r.first_operators);
        }
    }
    // Mode 2 examples, and an unknown mode behaving as mode 0.
    EXPECT_EQ(look_up_space_group(2, {10, 10, 10, 90, 90, 90}, 230).count, 24);
    // The group has two operators, the identity and the inversion. The inversion has determinant
    // -1, so only the identity is left in this mode.
    const space_group_lookup p1bar = look_up_space_group(2, {10, 11, 12, 80, 85, 95}, 2);
    ASSERT_EQ(p1bar.count, 1);
    EXPECT_EQ(p1bar.rotations[0], (rotation_record{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(look_up_space_group(2, {10, 10, 10, 90, 90, 90}, 227).count, 24);
    // The count is the full 192, not the 24 proper rotations that mode 2 reports for the same
    // group, and neither list is filled.
    const space_group_lookup odd = look_up_space_group(7, {10, 10, 10, 90, 90, 90}, 227);
    EXPECT_EQ(odd.count, 192);
    EXPECT_TRUE(odd.operators.empty() && odd.rotations.empty());
}

// The system comes from the number, and the cell matters only where a number has two settings.
// Cells that look_up_space_group would refuse still get a system, such as edges 1, 2, 3 for the
// tetragonal group 142.
TEST(SpaceGroup, CrysysSkipsTheCellCheck)
{
    struct row {
        std::int32_t sg;
        cell_constants cell;
        std::int32_t system;
    };
    // In group 15 the larger departure from 90 wins, so swapping 91 and 92 between beta and gamma
    // changes the system from 2 to 3. Group 166 is rhombohedral with three angles of 80 but
    // hexagonal once one of them is 82. Group 143 has no rhombohedral setting and stays hexagonal
    // even with the cell that gives 166 system 6.
    const row rows[] = {
        {1, {1, 2, 3, 40, 50, 60}, 1},     {15, {10, 11, 12, 90, 91, 92}, 2}, {15, {10, 11, 12, 90, 92, 91}, 3},
        {74, {1, 2, 3, 60, 60, 60}, 4},    {142, {1, 2, 3, 90, 90, 90}, 5},   {143, {7, 7, 7, 80, 80, 80}, 7},
        {166, {7, 7, 7, 80, 80, 80}, 6},   {166, {7, 7, 7, 80, 80, 82}, 7},   {194, {1, 1, 1, 90, 90, 90}, 7},
        {195, {1, 2, 3, 90, 90, 120}, 8},  {230, {1, 1, 1, 90, 90, 90}, 8},   {231, {1, 1, 1, 90, 90, 90}, 0},
        {0, {1, 1, 1, 90, 90, 90}, 0},
    };
    for (const row& r : rows) EXPECT_EQ(crystal_system_from_number(r.sg, r.cell), r.system) << r.sg;
}

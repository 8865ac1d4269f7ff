// Unique keys, absences, centric phases and inverse operators against cctbx over every table
// entry (tools/gen_symmetry_oracle.py), plus the printed operator list and the merge step.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "symmetry_oracle.hpp"
#include "toolkit/error.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/report_sink.hpp"

using namespace qem::toolkit;
using namespace qem::toolkit::testing;

namespace {

// Multiplies the index, as a row vector, by the rotation part of the operator. Elements 3, 7 and
// 11 are translations; they change the phase but not the index. With -x,-y,z, (1, 2, -3) becomes
// (-1, -2, -3).
miller_index apply(const symmetry_operator_record& op, const miller_index& h)
{
    return {h[0] * op[0] + h[1] * op[4] + h[2] * op[8], h[0] * op[1] + h[1] * op[5] + h[2] * op[9],
            h[0] * op[2] + h[1] * op[6] + h[2] * op[10]};
}

// Drops the operator number s, which differs between equivalent reflections that share one key.
miller_index key_hkl(const unique_reflection_key& k) { return {k.h, k.k, k.l}; }

const symmetry_operator_record identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

// The result has three rows of four numbers, the translation last and in twelfths. "-x,-y,z+1/2"
// becomes -1 0 0 0, 0 -1 0 0, 0 0 1 6. Other characters are skipped, and fractions are expected to
// have the numerator 1 and a denominator of one digit that divides 12.
std::vector<symmetry_operator_record> ops_from(std::initializer_list<const char*> triplets)
{
    // Minimal parser of rotation-only or "+1/2" style triplets used by the worked examples.
    std::vector<symmetry_operator_record> out;
    for (const char* t : triplets) {
        symmetry_operator_record op{};
        int row = 0, sign = 1;
        for (const char* p = t; *p; ++p) {
            switch (*p) {
            case ',': ++row; sign = 1; break;
            case '-': sign = -1; break;
            case '+': sign = 1; break;
            // The sign is used up by the letter it precedes and then set back to plus, so a minus
            // does not carry over to the next term.
            case 'x': op[4 * row] = sign; sign = 1; break;
            case 'y': op[4 * row + 1] = sign; sign = 1; break;
            case 'z': op[4 * row + 2] = sign; sign = 1; break;
            case '1':  // "1/2" and the like
                if (p[1] == '/') {
                    // 12 divided by the denominator gives twelfths: 1/2 is 6 and 1/3 is 4. Moving
                    // p by 2 puts it on the denominator, and the loop increment then steps past
                    // it.
                    op[4 * row + 3] = 12 / (p[2] - '0');
                    p += 2;
                }
                break;
            default: break;
            }
        }
        out.push_back(op);
    }
    return out;
}

}  // namespace

// For every entry the fixed sample of indices is compared with the reference table, and random
// indices then test the properties that need no table: equivalents share a key, and a key leads
// back to its index.
TEST(ReflectionSymmetry, KeysAbsencesAndPhasesAgreeWithCctbxForEveryEntry)
{
    const reflection_reference ref = load_reflection_oracle();
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> index(-40, 40);
    for (int entry = 1; entry <= 250; ++entry) {
        SCOPED_TRACE("entry " + std::to_string(entry));
        const std::vector<symmetry_operator_record> ops = entry_operators(entry);
        const std::vector<std::int32_t> inverse = inverse_operators(ops);
        ASSERT_EQ(inverse.size(), ops.size());
        // Operator numbers start at 1 and 0 means that no inverse was found. A complete group
        // therefore has no 0 in this list.
        for (std::int32_t v : inverse) ASSERT_GT(v, 0);
        const std::vector<int>& classes = ref.classes.at(ref.pattern[entry]);
        const std::string& codes = ref.codes[entry];
        ASSERT_EQ(codes.size(), ref.sample.size());

        // Two maps are needed because the grouping must agree in both directions. The first
        // catches one key used for two classes, the second one class that is split over two keys.
        std::map<miller_index, int> class_of_key;
        std::map<int, miller_index> key_of_class;
        for (std::size_t i = 0; i < ref.sample.size(); ++i) {
            const miller_index h = ref.sample[i];
            const unique_reflection_key key = unique_reflection_of(h, ops);
            EXPECT_EQ(observed_indices(ops, inverse, key), h);
            // Same key exactly when cctbx maps both to the same asymmetric-unit index.
            const auto [it1, new1] = class_of_key.emplace(key_hkl(key), classes[i]);
            // emplace leaves an existing element alone, so the first reflection with a key sets
            // the class and the later ones are compared with it.
            EXPECT_EQ(it1->second, classes[i]) << ::testing::PrintToString(h);
            const auto [it2, new2] = key_of_class.emplace(classes[i], key_hkl(key));
            EXPECT_EQ(it2->second, key_hkl(key)) << ::testing::PrintToString(h);

            const std::int32_t abs = symmetry_multiplicity(h, ops);
            const std::int32_t type = reflection_phase_type(ops, h);
            // One character per sampled reflection: 'x' is absent, '.' has a free phase, and a
            // letter gives the restricted phase in steps of 15 degrees, so 'f' is 6 * 15 = 90 and
            // 'l' is 12 * 15 = 180.
            const char code = codes[i];
            if (code == 'x') {
                EXPECT_EQ(abs, -1) << ::testing::PrintToString(h);
                EXPECT_EQ(type, -1) << ::testing::PrintToString(h);
            } else {
                EXPECT_GT(abs, 0) << ::testing::PrintToString(h);
                // (0, 0, 0) is its own Friedel mate: its phase is restricted to 0 or 180, which
                // cctbx does not count as centric.
                const std::int32_t want = h == miller_index{0, 0, 0} ? 180 : code == '.' ? 0 : 15 * (code - 'a' + 1);
                EXPECT_EQ(type, want) << ::testing::PrintToString(h);
                // Orbit and stabilizer: distinct images times the operators fixing h is n.
                std::set<miller_index> images;
                // The set removes repeated images. In P21, for example, both operators map (0, 0,
                // 2) to itself: one image times a multiplicity of 2 gives the 2 operators.
                for (const auto& op : ops) images.insert(apply(op, h));
                EXPECT_EQ(images.size() * std::size_t(abs), ops.size());
            }
            // The centring test is the part of the absences that comes from pure translations.
            bool centring_absent = false;
            // An operator with a unit rotation part shifts the phase by h*t twelfths of a turn,
            // and the reflection is absent unless that is a whole number of turns. For a
            // translation of (6, 6, 6), (1, 0, 0) gives 6 and is absent, while (1, 1, 0) gives 12
            // and is present.
            for (const auto& op : ops)
                if (op[0] == 1 && op[5] == 1 && op[10] == 1 && op[1] == 0 && op[2] == 0 && op[4] == 0 &&
                    op[6] == 0 && op[8] == 0 && op[9] == 0)
                    centring_absent = centring_absent || (h[0] * op[3] + h[1] * op[7] + h[2] * op[11]) % 12 != 0;
            const space_group_lookup g = look_up_space_group(0, entry_cell(entry), entry_number(entry));
            EXPECT_EQ(centring_absence(g.centring, h) != 0, centring_absent) << ::testing::PrintToString(h);
        }

        // Random indices: every symmetry or Friedel equivalent gets the same key, and the key
        // leads back to the indices it came from.
        std::uniform_int_distribution<std::size_t> pick(0, ops.size() - 1);
        for (int t = 0; t < 40; ++t) {
            const miller_index h = {index(rng), index(rng), index(rng)};
            const unique_reflection_key key = unique_reflection_of(h, ops);
            EXPECT_EQ(observed_indices(ops, inverse, key), h);
            // The equivalent is made with a random operator. It has to pass the check without
            // Friedel symmetry before the sign change below, because that key may keep Friedel
            // mates apart.
            miller_index e = apply(ops[pick(rng)], h);
            const unique_reflection_key keya = unique_reflection_without_friedel(h, ops);
            EXPECT_GT(keya.s, 0);
            EXPECT_EQ(key_hkl(unique_reflection_without_friedel(e, ops)), key_hkl(keya));
            // Here s is the number, counted from 1, of the operator that takes the observed index
            // to the key.
            EXPECT_EQ(apply(ops[keya.s - 1], h), key_hkl(keya));
            // Odd rounds go on to the Friedel mate, which must still have the same key in
            // unique_reflection_of().
            if (t % 2) e = {-e[0], -e[1], -e[2]};
            EXPECT_EQ(key_hkl(unique_reflection_of(e, ops)), key_hkl(key));
        }
    }
}

TEST(ReflectionSymmetry, WorkedExamples)
{
    const auto p1bar = ops_from({"x,y,z", "-x,-y,-z"});
    const auto p2 = ops_from({"x,y,z", "-x,-y,z"});
    const auto p21 = ops_from({"x,y,z", "-x,-y,z+1/2"});
    struct key_row {
        const std::vector<symmetry_operator_record>* ops;
        miller_index h;
        unique_reflection_key key;
    };
    // In P2, operator 2 takes (-1, 2, 3) to (1, -2, 3), so s is 2. For (1, 2, -3) it gives (-1,
    // -2, -3), and the key is the negative of that image, which the minus sign in s = -2 records.
    const key_row keys[] = {
        {&p1bar, {1, -2, 3}, {1, -2, 3, 1}},
        {&p1bar, {0, 0, 0}, {0, 0, 0, 2}},
        {&p2, {-1, 2, 3}, {1, -2, 3, 2}},
        {&p2, {1, 2, -3}, {1, 2, 3, -2}},
    };
    for (const key_row& r : keys) EXPECT_EQ(unique_reflection_of(r.h, *r.ops), r.key) << ::testing::PrintToString(r.h);
    // Without operators the index is its own key, numbered as if the identity had been used.
    EXPECT_EQ(unique_reflection_of({3, -1, 2}, {}), (unique_reflection_key{3, -1, 2, 1}));
    EXPECT_EQ(unique_reflection_without_friedel({-1, 2, 3}, p2), (unique_reflection_key{1, -2, 3, 2}));
    EXPECT_EQ(unique_reflection_without_friedel({1, 2, -3}, p2), (unique_reflection_key{1, 2, -3, 1}));
    EXPECT_EQ(unique_reflection_without_friedel({1, 2, -3}, ops_from({"x,y,z"})), (unique_reflection_key{1, 2, -3, 1}));
    // The way back for s = -2: the inverse of operator 2 takes (1, 2, 3) to (-1, -2, 3), and the
    // minus sign negates that to (1, 2, -3).
    EXPECT_EQ(observed_indices(p2, std::vector<std::int32_t>{1, 2}, {1, 2, 3, -2}), (miller_index{1, 2, -3}));

    struct type_row {
        miller_index h;
        std::int32_t symmetry_multiplicity, reflection_phase_type;
    };
    // In P21 the screw axis fixes (0, 0, l) with a shift of 6 * l twelfths. That is half a turn
    // for l = 1, so the reflection is absent, and a full turn for l = 2, so it is present with
    // multiplicity 2. (1, 2, 0) is mapped to its negative without a shift, which restricts its
    // phase to 0 or 180.
    const type_row types[] = {{{0, 0, 1}, -1, -1}, {{0, 0, 2}, 2, 0}, {{1, 2, 3}, 1, 0}, {{1, 2, 0}, 1, 180},
                              {{0, 0, 0}, 2, 180}};
    for (const type_row& r : types) {
        EXPECT_EQ(symmetry_multiplicity(r.h, p21), r.symmetry_multiplicity) << ::testing::PrintToString(r.h);
        EXPECT_EQ(reflection_phase_type(p21, r.h), r.reflection_phase_type) << ::testing::PrintToString(r.h);
    }
    EXPECT_EQ(symmetry_multiplicity({1, 2, 3}, {}), 0);
    EXPECT_EQ(reflection_phase_type({}, {1, 2, 3}), 0);
    // P212121 on (1, 2, 0): x+1/2,-y+1/2,-z maps it to its negative with phase shift 6 + 12 = 18,
    // reduced to 6: restricted phase 90 degrees.
    const auto p212121 = look_up_space_group(1, {10, 11, 12, 90, 90, 90}, 19).operators;
    EXPECT_EQ(reflection_phase_type(p212121, {1, 2, 0}), 90);
    // Even indices make the shift a whole number of turns, so the restriction is 180, as it is
    // without any translation.
    EXPECT_EQ(reflection_phase_type(p212121, {2, 2, 0}), 180);
}

TEST(ReflectionSymmetry, GenabsFollowsTheCentring)
{
    struct row {
        std::int32_t centring;
        miller_index h;
        std::int32_t result;
    };
    // A nonzero result means absent, whatever its sign. The expected signs fit a C++ remainder,
    // which follows the dividend: -1 % 2 is -1. The rows for code 5 fit -h + k + l modulo 3, which
    // is -1 for (1, 0, 0) and 0 for (0, 1, 2). Codes 0, 7 and -1 exclude nothing.
    const row rows[] = {
        {1, {1, 0, 0}, 1},  {1, {-1, 0, 0}, -1}, {1, {1, 1, 0}, 0},  {2, {1, 1, 0}, 1},  {2, {1, 0, 1}, 0},
        {3, {0, 1, 0}, 1},  {3, {0, 1, 1}, 0},   {4, {1, 1, 1}, 1},  {4, {1, 1, 0}, 0},  {5, {1, 0, 0}, -1},
        {5, {1, 1, 0}, 0},  {5, {0, 1, 2}, 0},   {5, {0, 1, 0}, 1},  {6, {1, 1, 2}, 1},  {6, {1, 1, 1}, 0},
        {6, {1, 0, 0}, 1},  {0, {1, 2, 3}, 0},   {7, {1, 0, 0}, 0},  {-1, {1, 0, 0}, 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(centring_absence(r.centring, r.h), r.result) << r.centring << " " << ::testing::PrintToString(r.h);
}

TEST(ReflectionSymmetry, InverseOperators)
{
    // The two-fold axis is its own inverse, while the two four-fold rotations undo each other, so
    // their numbers 3 and 4 appear swapped.
    EXPECT_EQ(inverse_operators(ops_from({"x,y,z", "-x,-y,z", "y,-x,z", "-y,x,z"})),
              (std::vector<std::int32_t>{1, 2, 4, 3}));
    // A list that is not a group: the four-fold without its inverse stops the search there.
    EXPECT_EQ(inverse_operators(ops_from({"x,y,z", "y,-x,z", "-x,-y,z"})), (std::vector<std::int32_t>{1, 0, 0}));
    // A translation that does not cancel is no inverse.
    EXPECT_EQ(inverse_operators(ops_from({"x,y,z", "-x,-y,z+1/2"})), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(inverse_operators(ops_from({"x,y,z", "x,y,z+1/2"})),
              (std::vector<std::int32_t>{1, 2}));  // twice: a lattice vector
    // Applied twice, this shift gives 8 twelfths, which is not a lattice vector. The inverse would
    // need z+2/3, which is not in the list.
    EXPECT_EQ(inverse_operators(ops_from({"x,y,z", "x,y,z+1/3"})), (std::vector<std::int32_t>{1, 0}));
    EXPECT_TRUE(inverse_operators({}).empty());
    // A space group has at most 192 operators in its conventional cell, so 193 is the first length
    // that cannot be valid. The result keeps the length of the input but holds zeros, even though
    // the identity would be its own inverse.
    const std::vector<symmetry_operator_record> too_many(193, identity);
    const std::vector<std::int32_t> none = inverse_operators(too_many);
    ASSERT_EQ(none.size(), 193u);
    for (std::int32_t v : none) EXPECT_EQ(v, 0);
}

TEST(ReflectionSymmetry, ResthklRefusesOperatorNumbersItCannotUse)
{
    const auto p2 = ops_from({"x,y,z", "-x,-y,z"});
    const std::vector<std::int32_t> inverse = {1, 2};
    const std::vector<std::int32_t> broken = {1, 0};
    struct row {
        const std::vector<std::int32_t>* inverse;
        std::int32_t s;
    };
    // There are two operators, so 0 and 3 name none of them. The broken table has 0 as the inverse
    // of operator 2. The negative values show that the Friedel sign does not get round either
    // check.
    const row rows[] = {{&inverse, 0}, {&inverse, 3}, {&inverse, -3}, {&broken, 2}, {&broken, -2}};
    for (const row& r : rows) {
        try {
            observed_indices(p2, *r.inverse, {1, 2, 3, r.s});
            // Reached only if observed_indices() returned, which for these rows is itself the
            // failure.
            ADD_FAILURE() << "no error for s = " << r.s;
        } catch (const qem::fatal_error& e) {
            EXPECT_EQ(e.lines().front(), " !!! ERROR !!! ASSERT VIOLATION IN \"RESTHKL\"");
            EXPECT_NE(e.exit_code(), 0);
        }
    }
}

TEST(ReflectionSymmetry, SympriPrintsTheEquivalentPositions)
{
    const std::string path = ::testing::TempDir() + "sympri_test.LP";
    // The angle of 100 is the third one, so the two-fold screw axis runs along z. That selects the
    // setting whose second operator is -x,-y,z+1/2, printed below with 6 twelfths in the last
    // column.
    const std::vector<symmetry_operator_record> p21 = look_up_space_group(1, {10, 11, 12, 90, 90, 100}, 4).operators;
    ASSERT_EQ(p21.size(), 2u);
    {
        // The sink has a block of its own so that it is destroyed, and its output finished, before
        // the file is read back.
        report_sink out(path);
        write_symmetry_operators(out, 4, p21);
        write_symmetry_operators(out, 231, p21);  // not a space-group number: the header only
        write_symmetry_operators(out, 1, {});     // no operators: the header only
    }
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::remove(path.c_str());
    const std::vector<std::string> header_rest = {
        "",
        "    If x',y',z' is an equivalent position to x,y,z, then",
        "        x'=x*ML(1)+y*ML( 2)+z*ML( 3)+ML( 4)/12.0",
        "        y'=x*ML(5)+y*ML( 6)+z*ML( 7)+ML( 8)/12.0",
        "        z'=x*ML(9)+y*ML(10)+z*ML(11)+ML(12)/12.0",
        "",
        "    #    1  2  3  4    5  6  7  8    9 10 11 12 ",
    };
    // The header states the number of operators passed in and the group number as given. The call
    // for 231 therefore still reports 2 positions, although no operator lines follow it.
    std::vector<std::string> want = {" *****  2 EQUIVALENT POSITIONS IN SPACE GROUP #  4 *****"};
    want.insert(want.end(), header_rest.begin(), header_rest.end());
    want.push_back("    1    1  0  0  0    0  1  0  0    0  0  1  0");
    want.push_back("    2   -1  0  0  0    0 -1  0  0    0  0  1  6");
    want.push_back(" *****  2 EQUIVALENT POSITIONS IN SPACE GROUP #231 *****");
    want.insert(want.end(), header_rest.begin(), header_rest.end());
    want.push_back(" *****  0 EQUIVALENT POSITIONS IN SPACE GROUP #  1 *****");
    want.insert(want.end(), header_rest.begin(), header_rest.end());
    EXPECT_EQ(lines, want);
}

TEST(ReflectionSymmetry, SymsetStepsThroughSortedLists)
{
    // Two lists: (1,0,0) (1,0,0) (2,0,0) | (1,0,0) (3,0,0), each with its end record.
    const std::vector<hkl_record> records = {{1, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {32767, 0, 0, 0},
                                             {1, 0, 0, 0}, {3, 0, 0, 0}, {32767, 0, 0, 0}};
    // positions holds where each list stands in the common array: the first list begins at record
    // 0 and the second at record 4, just after the end record of the first.
    std::vector<std::int32_t> counts(2), starts(2), positions = {0, 4};
    // The start value lies below every index in the lists, so this call counts nothing and only
    // finds the smallest index to begin with.
    miller_index next = merge_sorted_lists_step(records, {-32767, -32767, -32767}, counts, starts, positions);
    EXPECT_EQ(next, (miller_index{1, 0, 0}));
    EXPECT_EQ(counts, (std::vector<std::int32_t>{0, 0}));
    next = merge_sorted_lists_step(records, next, counts, starts, positions);
    // A call counts the records equal to the index passed in and returns the next larger one. (1,
    // 0, 0) occurs twice in the first list and once in the second, and starts tells where each run
    // begins.
    EXPECT_EQ(counts, (std::vector<std::int32_t>{2, 1}));
    EXPECT_EQ(starts, (std::vector<std::int32_t>{0, 4}));
    EXPECT_EQ(next, (miller_index{2, 0, 0}));

    // A whole walk over three random lists against a merge by std::map.
    std::mt19937 rng(1);
    // Five values per component give 125 possible indices for 20 + 35 + 50 = 105 records, so
    // indices are likely to repeat within a list and between lists.
    std::uniform_int_distribution<int> d(-2, 2);
    std::vector<hkl_record> all;
    std::vector<std::int32_t> begin;
    std::map<miller_index, std::vector<int>> want;
    for (int list = 0; list < 3; ++list) {
        std::vector<hkl_record> l(20 + 15 * list);
        for (auto& r : l) r = {std::int16_t(d(rng)), std::int16_t(d(rng)), std::int16_t(d(rng)), std::int16_t(list)};
        // The step relies on sorted lists. The end record is appended after the sort, and 32767 is
        // larger than any index drawn here.
        std::sort(l.begin(), l.end());
        begin.push_back(std::int32_t(all.size()));
        for (const auto& r : l) {
            all.push_back(r);
            auto& c = want[{r[0], r[1], r[2]}];
            // Gives a new index three zero counts and leaves existing counts as they are, so lists
            // without the index compare as 0.
            c.resize(3);
            ++c[list];
        }
        all.push_back({32767, 0, 0, 0});
    }
    // The calls above moved the positions forward, so they are set anew to the starts of the three
    // lists.
    positions = begin;
    counts.assign(3, 0);
    starts.assign(3, 0);
    std::map<miller_index, std::vector<int>> got;
    miller_index current = {-32767, -32767, -32767};
    for (int step = 0; step < 1000; ++step) {
        next = merge_sorted_lists_step(all, current, counts, starts, positions);
        // The counts belong to the index passed in, not to the one returned. The first step is
        // skipped because its index is the artificial start value, and storing comes before the
        // break so that the last real index is not lost. The limit of 1000 steps ends the loop
        // even if the walk does not.
        if (step > 0) got[current] = std::vector<int>(counts.begin(), counts.end());
        if (next[0] == 32767) break;
        current = next;
    }
    EXPECT_EQ(got, want);
    // At the end every list stands at its end record and stays there.
    next = merge_sorted_lists_step(all, {32767, 0, 0}, counts, starts, positions);
    EXPECT_EQ(next[0], 32767);
    EXPECT_EQ(counts, (std::vector<std::int32_t>{0, 0, 0}));
}

// Symmetry set-up, the two reading passes, merging against cctbx's merge_equivalents, and
// the unique reflections.
#include "export/export_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <vector>

#include "export_fixture.hpp"

namespace qem::exporter {
namespace {

using testing::data_path;
using testing::write_file;

// Gives the bare set-up for a group and cell that the tests expect to be accepted. A refused cell
// leaves the optional empty, so it throws here with a message instead of dereferencing nothing.
export_symmetry symmetry(std::int32_t sg, toolkit::cell_constants cell)
{
    std::optional<export_symmetry> s = set_up_symmetry(sg, cell);
    if (!s) throw std::runtime_error("no symmetry");
    return *s;
}

// Each row pairs a space group with a cell and says whether set_up_symmetry must return a value.
// Groups 0 and 231 lie just outside the 230 space groups, and group 152, being trigonal, needs
// gamma = 120, so the same axes with gamma = 90 are refused.
TEST(ExportSymmetry, CellChecksOfTheCrystalSystem)
{
    struct cell_case {
        std::int32_t sg;
        toolkit::cell_constants cell;
        bool accepted;
    };
    const cell_case cases[] = {
        {75, {78.0f, 79.7f, 37.0f, 90, 90, 90}, false},  // a = b = 78.85 is 0.85 from a, more than 1 %
        {75, {78.0f, 79.5f, 37.0f, 90, 90, 90}, true},   // 78.75 lies within 1 % of both
        {19, {0, 0, 0, 0, 0, 0}, false},                 // no cell
        {0, {42.6f, 51.8f, 63.9f, 90, 90, 90}, false},
        {231, {42.6f, 51.8f, 63.9f, 90, 90, 90}, false},
        {19, {42.6f, 51.8f, 63.9f, 90, 90, 90}, true},
        {152, {60, 60, 80, 90, 90, 120}, true},
        {152, {60, 60, 80, 90, 90, 90}, false},
    };
    for (const cell_case& c : cases) EXPECT_EQ(set_up_symmetry(c.sg, c.cell).has_value(), c.accepted) << c.sg;
    const export_symmetry s = symmetry(19, {42.6f, 51.8f, 63.9f, 90, 90, 90});
    // P212121 is primitive, so its list holds the identity and three screw axes and no centring
    // copies.
    EXPECT_EQ(s.operators.size(), 4u);
    // For right angles 1/d^2 is h^2/a^2 + k^2/b^2 + l^2/c^2. Here that is 0.00055 + 0.00149 +
    // 0.00220 = 0.00425, and the tolerance of 1e-7 leaves room for single precision only.
    EXPECT_NEAR(inverse_d2(s, 1, 2, 3), 1 / (42.6 * 42.6) + 4 / (51.8 * 51.8) + 9 / (63.9 * 63.9), 1e-7);
}

// The observations and cctbx's merged reflections of one oracle file.
struct merge_oracle {
    struct row {
        std::int32_t h, k, l;
        double i, sigma;
    };
    // The raw input, then two merged answers: together has Friedel mates averaged into one
    // reflection (friedel = 0), apart keeps them as two (friedel = 1).
    std::vector<row> observations, together, apart;
};

// The file holds three blocks in the order of parts, each a comment line, a count and that many
// rows of five numbers. A file that cannot be opened yields three empty lists, which check_merge
// catches by its test of observations.
merge_oracle read_merge_oracle(const std::string& path)
{
    std::ifstream f(path);
    merge_oracle o;
    std::vector<merge_oracle::row>* parts[] = {&o.observations, &o.together, &o.apart};
    for (auto* part : parts) {
        std::string comment;
        // Skipping white space first removes the line end left behind the previous block's last
        // number. Without it getline would return an empty string and the comment text would be
        // read as the count.
        std::getline(f >> std::ws, comment);
        std::size_t n = 0;
        f >> n;
        part->resize(n);
        for (auto& r : *part) f >> r.h >> r.k >> r.l >> r.i >> r.sigma;
    }
    return o;
}

// Writes the oracle's observations as a reflection file, reads and merges them with mates together
// and then apart, and compares with cctbx. A failed ASSERT returns from this function only, so the
// calls for the other space groups still run.
void check_merge(std::int32_t sg, toolkit::cell_constants cell)
{
    const merge_oracle oracle = read_merge_oracle(data_path("merge_" + std::to_string(sg) + ".txt"));
    ASSERT_FALSE(oracle.observations.empty());
    const export_symmetry sym = symmetry(sg, cell);
    // mkdtemp overwrites the X characters with the name it chose, so the template has to be a
    // writable array.
    char tmpl[] = "/tmp/qemexport_merge_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string file = std::string(tmpl) + "/obs.hkl";
    std::string text;
    for (const auto& r : oracle.observations)
        text += std::to_string(r.h) + " " + std::to_string(r.k) + " " + std::to_string(r.l) + " " + std::to_string(r.i) +
                " " + std::to_string(r.sigma) + "\n";
    write_file(file, text);
    for (std::int32_t friedel : {0, 1}) {
        export_reflection_table t;
        // The two limits bound 1/d^2; 1e-10 to 1e10 spans far more than these cells can produce,
        // so no observation is lost to resolution.
        const reading_options o{formats::reflection_file_type::normal, friedel, 1e-10f, 1e10f};
        const reading_result rr = read_reflections(file, sym, o, t);
        ASSERT_EQ(rr.status, reading_status::ok);
        EXPECT_EQ(rr.records, static_cast<std::int32_t>(oracle.observations.size()));
        // The call returns how many records the cutoff removed. With a limit of -1e30 sigma
        // nothing can fall below it, so the result must be 0.
        EXPECT_EQ(merge_reflections(sym, friedel, 1, -1e30f, t), 0);
        const auto& expected = friedel == 1 ? oracle.apart : oracle.together;
        ASSERT_EQ(t.nrec, static_cast<std::int32_t>(expected.size())) << "sg " << sg << " friedel " << friedel;
        // The merged table and cctbx's list need not share an order, so the records are looked up
        // by index and, with mates apart, by the sign in the fourth key element. With mates
        // together that element is set to 0 on both sides of the lookup.
        std::map<std::array<int, 4>, std::size_t> records;
        for (std::size_t r = 0; r < static_cast<std::size_t>(t.nrec); ++r) {
            const hkl_key& k = t.hkls[r];
            records[{k[0], k[1], k[2], friedel == 1 ? k[3] : 0}] = r;
        }
        for (const auto& e : expected) {
            // cctbx may name a reflection by another symmetry equivalent than the table does, so
            // its indices are first mapped to the table's unique form.
            const toolkit::unique_reflection_key key = toolkit::unique_reflection_of({e.h, e.k, e.l}, sym.operators);
            const auto it = records.find({key.h, key.k, key.l, friedel == 1 ? (key.s < 0 ? -1 : 1) : 0});
            ASSERT_NE(it, records.end()) << e.h << " " << e.k << " " << e.l;
            // The absolute 1e-3 keeps the check meaningful for intensities near zero, where a
            // purely relative tolerance would shrink to nothing.
            EXPECT_NEAR(t.iobs[it->second], e.i, 1e-5 * std::fabs(e.i) + 1e-3);
            EXPECT_NEAR(t.sigi[it->second], e.sigma, 1e-5 * e.sigma);
            // Equivalent indices share one d-spacing, so the value can be computed from cctbx's
            // own h, k, l.
            EXPECT_NEAR(t.d2[it->second], inverse_d2(sym, e.h, e.k, e.l), 1e-6 * t.d2[it->second]);
        }
    }
    std::filesystem::remove_all(tmpl);
}

// One orthorhombic, one trigonal and one tetragonal group, whose equivalents arise from different
// kinds of axes.
TEST(ExportMerge, AgreesWithCctbxMergeEquivalents)
{
    check_merge(19, {42.6f, 51.8f, 63.9f, 90, 90, 90});
    check_merge(152, {60, 60, 80, 90, 90, 120});
    check_merge(75, {78, 78, 37, 90, 90, 90});
}

class ExportReading : public testing::export_directory {
protected:
    // Writes text to in.hkl, replacing the file of the previous call, and reads it into t. The
    // default limits let the whole resolution range through, so a test that does not set them sees
    // only the effects of the record rules.
    reading_result read(const std::string& text, formats::reflection_file_type type, std::int32_t friedel,
                        export_reflection_table& t, float d2low = 1e-10f, float d2high = 1e10f)
    {
        write_file("in.hkl", text);
        return read_reflections("in.hkl", sym_, {type, friedel, d2low, d2high}, t);
    }
    export_symmetry sym_ = symmetry(19, {42.6f, 51.8f, 63.9f, 90, 90, 90});
};

TEST_F(ExportReading, ShortLinesAndHugeIndicesAreReadErrors)
{
    using formats::reflection_file_type;
    const std::pair<std::string, reflection_file_type> bad[] = {
        {"1 2 3 100 10\n1 2 4\n", reflection_file_type::normal},           // short: never filled from the line before
        {"1 2 3 100 10 200\n", reflection_file_type::anomal},              // I(-) without its sigma
        {"1 2 3 100 10 5\n", reflection_file_type::unique},                // a UNIQUE line needs seven numbers
        {"1 2 3 100 10\n\n1 2 4 10 1\n", reflection_file_type::normal},    // a blank line inside the data
        {"40000 2 3 100 10\n", reflection_file_type::normal},              // beyond the 16-bit keys
        {"1 2 -32768 100 10\n", reflection_file_type::normal},             // its Friedel mate would wrap
        {"1 2 3 1OO 10\n", reflection_file_type::normal},                  // not a number
    };
    // A new table for each case keeps anything stored by one reading from influencing the next.
    for (const auto& [text, type] : bad) {
        export_reflection_table t;
        EXPECT_EQ(read(text, type, 0, t).status, reading_status::cannot_read) << text;
    }
    export_reflection_table t;
    EXPECT_EQ(read("1 2 3 100 10\n10000 0 0 0 0\n1 2\n", reflection_file_type::normal, 0, t).status, reading_status::ok);
    // Readable, but nothing to store: 1 0 0 is a systematic absence of the screw axis along a, and
    // 1 2 3 has a negative sigma. This gives the status empty, which is distinct from cannot_read.
    EXPECT_EQ(read("1 0 0 100 10\n1 2 3 100 -1\n0 0 0 5 1\n", reflection_file_type::normal, 0, t).status,
              reading_status::empty);
}

TEST_F(ExportReading, TheFirstPassCountsWhatTheSecondStores)
{
    // sigma(I) <= 0 with a measured anomalous difference: two stored mates from one line.
    export_reflection_table t;
    const reading_result r = read("1 2 3 100 -1 20 4\n3 4 5 50 5 0 0\n", formats::reflection_file_type::unique, 1, t);
    ASSERT_EQ(r.status, reading_status::ok);
    // This counts lines read, including the second one that stored nothing; it equals nrec here
    // only because the first line gave two records.
    EXPECT_EQ(r.records, 2);
    // 1 2 3: I(+) = 110 and I(-) = 90, sigma sqrt(1 + 4); 3 4 5 (acentric, no difference): nothing.
    ASSERT_EQ(t.nrec, 2);
    // The arrays have exactly the size that the first pass counted, with no spare element.
    EXPECT_EQ(t.hkls.size(), 2u);
    EXPECT_EQ(merge_reflections(sym_, 1, 1, -3, t), 0);
    ASSERT_EQ(t.nrec, 2);
    // The sign is the last sort key, and -1 sorts before 1.
    EXPECT_EQ(t.hkls[0][3], -1);  // the Friedel mate first
    EXPECT_FLOAT_EQ(t.iobs[0], 90);
    EXPECT_FLOAT_EQ(t.iobs[1], 110);
    EXPECT_FLOAT_EQ(t.sigi[1], std::sqrt(5.0f));
}

TEST_F(ExportReading, AnomalPairsAndCutoff)
{
    export_reflection_table t;
    ASSERT_EQ(read("1 2 3 100 10 200 20 0 0 0 0\n2 3 4 0 -1 70 7 0 0 0 0\n", formats::reflection_file_type::anomal, 0, t).status,
              reading_status::ok);
    EXPECT_EQ(merge_reflections(sym_, 0, 1, -3, t), 0);
    ASSERT_EQ(t.nrec, 2);
    // Weights are 1/sigma^2, so (100/100 + 200/400) / (1/100 + 1/400) = 1.5 / 0.0125 = 120, and
    // the sigma is sqrt(1/0.0125) = sqrt(80).
    EXPECT_FLOAT_EQ(t.iobs[0], 120.0f);
    EXPECT_NEAR(t.sigi[0], std::sqrt(80.0f), 1e-5);
    EXPECT_FLOAT_EQ(t.iobs[1], 70.0f);  // only I(-) measured: stored at h, k, l
    // A single -40 +- 10 is not above -3 sigma; unmerged, the whole group goes.
    t = {};
    // With mates together, -2 3 4 is equivalent to 2 3 4. Its -500 +- 10 is -50 sigma and takes
    // the good 100 +- 10 with it, so one lone record and one group of two go, three in all.
    ASSERT_EQ(read("1 2 3 -40 10\n2 3 4 100 10\n-2 3 4 -500 10\n", formats::reflection_file_type::normal, 0, t).status,
              reading_status::ok);
    EXPECT_EQ(merge_reflections(sym_, 0, 0, -3, t), 3);
    EXPECT_EQ(t.nrec, 0);
    // The search has to cope with a table that the cutoff emptied and report no unique reflection.
    find_unique_reflections(sym_, t);
    EXPECT_EQ(t.nuni, 0);
}

TEST_F(ExportReading, NormalRecordsWithoutSigmaTakeTheFormatsSigma)
{
    // The reflection-file rule: SIGMA is the larger of 1 and IOBS/10.
    export_reflection_table t;
    // The intensities hit both sides of the rule: 500/10 = 50 is above 1, while 5/10 = 0.5 and
    // -20/10 = -2 are raised to 1.
    ASSERT_EQ(read("1 2 3 500.0\n2 3 4 5\n3 4 5 -20\n", formats::reflection_file_type::normal, 0, t).status, reading_status::ok);
    ASSERT_EQ(t.nrec, 3);
    // Looked up by h, which differs between the three records, so the check does not depend on the
    // order of storage.
    std::map<int, float> sigma;
    for (std::size_t r = 0; r < 3; ++r) sigma[t.hkls[r][0]] = t.sigi[r];
    EXPECT_FLOAT_EQ(sigma[1], 50.0f);
    EXPECT_FLOAT_EQ(sigma[2], 1.0f);
    EXPECT_FLOAT_EQ(sigma[3], 1.0f);
    // The other types have no such rule.
    EXPECT_EQ(read("1 2 3 500.0\n!END_OF_DATA\n", formats::reflection_file_type::qem_ascii, 0, t).status,
              reading_status::cannot_read);
}

// A weight is 1/sigma^2. A sigma of 1e-25 would need 1e50, which overflows a float, and 1e30 would
// give 1e-60, which underflows to zero. Either would spoil a weighted mean, so such records must
// be dropped while reading, yet still be counted.
TEST_F(ExportReading, RecordsWithAnUnusableSigmaAreCountedAndSkipped)
{
    struct sigma_case {
        std::string text;
        formats::reflection_file_type type;
        std::int32_t friedel;
        std::vector<float> kept;  // the intensities stored, in reading order
    };
    using formats::reflection_file_type;
    // Every case: one good record, one with a sigma that weights nothing in single precision.
    const sigma_case cases[] = {
        {"1 2 3 100.0 1.0E-25\n2 3 4 50 5\n", reflection_file_type::normal, 0, {50}},
        {"1 2 3 100.0 1.0E+30\n2 3 4 50 5\n", reflection_file_type::normal, 0, {50}},
        // A mate with such a sigma is missing; the other stays.
        {"1 2 3 100 1.0E-25 90 9 0 0 0 0\n2 3 4 50 5 40 -1 0 0 0 0\n", reflection_file_type::anomal, 0, {90, 50}},
        {"1 2 3 100 10 90 1.0E-25 0 0 0 0\n2 3 4 50 5 40 -1 0 0 0 0\n", reflection_file_type::anomal, 1, {100, 50}},
        // Both sigmas of a UNIQUE record form each mate's.
        {"1 2 3 100 10 20 1.0E-25\n2 3 4 50 5 1 -1\n", reflection_file_type::unique, 1, {50}},
        {"1 2 3 100 1.0E+30 20 4\n2 3 4 50 5 1 -1\n", reflection_file_type::unique, 1, {50}},
        // An absurd intensity, or one that a usable sigma would weight beyond single precision
        // (I/SIGMA above 1e6), is no observation either.
        {"1 2 3 1.0E+30 10\n2 3 4 50 5\n", reflection_file_type::normal, 0, {50}},
        {"1 2 3 -2.0E+12 1.0E+6\n2 3 4 50 5\n", reflection_file_type::normal, 0, {50}},
        {"1 2 3 1.0E+12 1.0E-18\n2 3 4 50 5\n", reflection_file_type::normal, 0, {50}},
        {"1 2 3 1.0E+30 10 90 9 0 0 0 0\n2 3 4 50 5 40 -1 0 0 0 0\n", reflection_file_type::anomal, 1, {90, 50}},
        {"1 2 3 100 10 1.0E+30 4\n2 3 4 50 5 1 -1\n", reflection_file_type::unique, 1, {50}},
    };
    for (const sigma_case& c : cases) {
        export_reflection_table t;
        const reading_result r = read(c.text, c.type, c.friedel, t);
        ASSERT_EQ(r.status, reading_status::ok) << c.text;
        // The count covers the skipped record too, so a user can see how many lines the file held.
        EXPECT_EQ(r.records, 2) << c.text;
        ASSERT_EQ(t.nrec, static_cast<std::int32_t>(c.kept.size())) << c.text;
        // No merge has run yet, so the table is still in reading order and can be compared element
        // by element.
        for (std::size_t k = 0; k < c.kept.size(); ++k) EXPECT_FLOAT_EQ(t.iobs[k], c.kept[k]) << c.text;
    }
}

TEST_F(ExportReading, ResolutionLimitsAreInclusive)
{
    // The exact value for 1 2 3 serves as both lower and upper limit. If either comparison were
    // exclusive the table would be empty; 1 2 4 lies just above the limit and 1 2 2 just below it.
    const float d2 = inverse_d2(sym_, 1, 2, 3);
    export_reflection_table t;
    ASSERT_EQ(read("1 2 3 100 10\n1 2 4 100 10\n1 2 2 100 10\n", formats::reflection_file_type::normal, 0, t, d2, d2).status,
              reading_status::ok);
    ASSERT_EQ(t.nrec, 1);
    EXPECT_EQ(t.hkls[0][0], 1);
    EXPECT_EQ(t.hkls[0][2], 3);
}

TEST_F(ExportReading, UniqueReflectionsAndResolutionOrder)
{
    export_reflection_table t;
    ASSERT_EQ(read("1 2 3 100 10\n-1 -2 -3 90 10\n1 2 3 110 10\n5 5 5 10 1\n0 2 0 7 1\n", formats::reflection_file_type::normal,
                   1, t)
                  .status,
              reading_status::ok);
    // Merging is off, so this call groups the five records without averaging them. Three of them,
    // 1 2 3 twice and its mate -1 -2 -3, form one unique reflection; together with 5 5 5 and 0 2 0
    // that makes nuni 3.
    merge_reflections(sym_, 1, 0, -3, t);
    find_unique_reflections(sym_, t);
    ASSERT_EQ(t.nrec, 5);
    ASSERT_EQ(t.nuni, 3);
    // order lists unique reflections by rising 1/d^2, first gives the first record of each, and d2
    // is stored per record, hence the double lookup. Writing u + 1 < size avoids the wrap of size
    // - 1 on an empty list.
    for (std::size_t u = 0; u + 1 < t.order.size(); ++u)
        EXPECT_LE(t.d2[static_cast<std::size_t>(t.first[static_cast<std::size_t>(t.order[u])])],
                  t.d2[static_cast<std::size_t>(t.first[static_cast<std::size_t>(t.order[u + 1])])]);
    // 0 2 0 is centric in P212121, 1 2 3 is not.
    for (std::size_t u = 0; u < 3; ++u) {
        const hkl_key& k = t.hkls[static_cast<std::size_t>(t.first[u])];
        // In P212121 a general reflection is centric exactly when one of its indices is zero.
        EXPECT_EQ(t.centric[u], (k[0] == 0 || k[1] == 0 || k[2] == 0) ? 1 : 0);
    }
}

TEST(ExportSorts, QsortcOrdersAllFourKeysSigned)
{
    // The negative values test for a signed comparison: read as unsigned 16-bit numbers, -1 would
    // become 65535 and sort last. The first, second and last key differ in the fourth element
    // alone.
    std::vector<hkl_key> keys = {{1, 2, 3, 4}, {1, 2, 3, -4}, {-1, 5, 5, 1}, {1, -2, 3, 1}, {1, 2, 3, 1}};
    std::vector<float> a = {0, 1, 2, 3, 4}, b = {10, 11, 12, 13, 14};
    sort_by_hkl_key(keys, a, b);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // Both arrays must follow their keys through the same permutation, which keeps the offset of
    // 10 between them.
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(b[i], a[i] + 10);
    EXPECT_EQ(keys.front(), (hkl_key{-1, 5, 5, 1}));
    const std::vector<float> values = {5, 1, 3};
    const std::vector<std::int32_t> map = {2, 1, 0};
    std::vector<std::int32_t> index = {0, 1, 2};
    // The sort key of i is values[map[i]], so 0, 1, 2 have the keys 3, 1, 5 and the result is 1,
    // 0, 2. Ignoring the map would give 1, 2, 0.
    index_sort_by_mapped_values(values, map, index);
    EXPECT_EQ(index, (std::vector<std::int32_t>{1, 0, 2}));  // values 1, 3, 5 through the map
}

}  // namespace
}  // namespace qem::exporter

// The input stage: records of every file type, the failures of a set, the remove list, the
// reference set's collapse, the unique-reflection count and the independence from the thread
// count.
#include "blend/reading_stage.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>

#include "blend/tests/blend_fixtures.hpp"
#include "toolkit/space_group.hpp"
#include "toolkit/threads.hpp"

namespace qem::blend {
namespace {

using qem::testing::temp_dir;

// The tests brace-initialise this by position, so the member order is part of how they read:
// {"x.hkl"} alone is a NORMAL set of weight 1 on the first output, and later members are given
// only where a case needs them.
struct set_entry {
    std::string name;
    formats::reflection_file_type type = formats::reflection_file_type::normal;
    // Counts from 1 into the outputs of the run, so 2 means the second pair handed to make_run.
    std::int32_t outidx = 1;
    // Multiplies the sigmas of the set: with weight 2 a record of 100 10 is expected back as 100
    // 20.
    float weight = 1.0f;
    reindex_matrix reidxset = identity_reindex;
};

// A run of the given sets in `sg` with the cell 50 60 70 90 90 90; outputs by name and
// output code (|1| Friedel's law holds, |2| not), a blank name for the reference set's slot.
blend_setup make_run(std::int32_t sg, const std::vector<set_entry>& sets,
                     const std::vector<std::pair<std::string, std::int32_t>>& outputs = {{"o.hkl", 1}})
{
    blend_setup run;
    run.space_group = sg;
    // The spacings in the tests follow from these edges; 25 0 0, for instance, lies at 50 / 25 =
    // 2.0 A. The QEM_ASCII headers built below state the same cell, so they agree with the run
    // unless a test changes one of the two.
    run.cell = {50, 60, 70, 90, 90, 90};
    // The operators are looked up once, with the default cell. A test that assigns run.cell
    // afterwards changes the cell alone and keeps these operators.
    run.operators = toolkit::look_up_space_group(toolkit::xsymy_mode::operators, run.cell, sg).operators;
    for (const auto& [name, code] : outputs) {
        blend_output_set o;
        o.outname = name;
        o.outcode = code;
        run.outputs.push_back(o);
    }
    for (const set_entry& s : sets) {
        blend_input_set in;
        in.inname = s.name;
        in.intype = s.type;
        in.outidx = s.outidx;
        in.weight = s.weight;
        in.reidxset = s.reidxset;
        // Wide enough that the small indices used in the tests pass; 1 2 3 lies near 17 A. A test
        // of the resolution cut narrows it after make_run returns.
        in.resrange = {100.0f, 1.0f};
        run.inputs.push_back(in);
    }
    return run;
}

// A stopped run leaves `result` empty and the lines of the fatal error in `error`. The report is
// filled in both cases, so tests of failures can check what was written before the stop.
struct stage_outcome {
    std::optional<reading_result> result;
    std::vector<std::string> error;
    std::string report;
};

// The stage in the working directory (entered by the test) on `threads` threads and blocks.
stage_outcome run_stage(const temp_dir& dir, const blend_setup& run, int threads = 1)
{
    stage_outcome r;
    // The number of blocks follows the number of threads, so a test that changes `threads` also
    // changes how the sets are divided, not just how many workers share the same blocks.
    const std::vector<set_block> blocks = split_blocks(static_cast<std::int32_t>(run.inputs.size()), threads);
    {
        const qem::threads::thread_count_scope scope(threads);
        // The sink lives only inside these braces, so it is destroyed before the report is read
        // back below. Read while the sink was still alive, the file could lack text not yet
        // written out.
        toolkit::report_sink lp((dir / "QEMBLEND.LP").string());
        try {
            // Only the stage's own fatal errors become an outcome; another kind of exception
            // leaves the function and fails the test.
            r.result = read_reflections(lp, run, blocks);
        } catch (const fatal_error& e) {
            r.error = e.lines();
        }
    }
    r.report = dir.read("QEMBLEND.LP");
    return r;
}

// One record in a form that is easy to write in a test: the four words of the key, then intensity
// and sigma. The fourth word is negative in the expected values for the mate I(-), so the two
// mates of a reflection stay distinct keys.
struct row {
    std::int32_t h, k, l, s;
    float i, sigma;
};

// The records of set `set` (from 0) before its end record.
std::vector<row> rows(const reading_result& r, std::size_t set)
{
    std::vector<row> out;
    const scaling::observation_arrays& o = r.data.obs;
    // The walk has no other bound than the end record, whose first key word is 32767. Each set
    // must therefore be closed by one, or the loop would run on into the next set or past the
    // arrays.
    for (auto p = static_cast<std::size_t>(r.start[set]); o.keys[p][0] != 32767; ++p)
        out.push_back({o.keys[p][0], o.keys[p][1], o.keys[p][2], o.keys[p][3], o.intensities[p], o.sigmas[p]});
    return out;
}

void expect_rows(const std::vector<row>& got, const std::vector<row>& want, const std::string& what)
{
    // A failed ASSERT returns from this helper only, not from the test that called it. It has to
    // come first because the loop indexes both vectors by the length of `got`.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t j = 0; j < got.size(); ++j) {
        EXPECT_EQ((std::array{got[j].h, got[j].k, got[j].l, got[j].s}), (std::array{want[j].h, want[j].k, want[j].l, want[j].s}))
            << what << " record " << j;
        // Both tolerances are relative to the expected value, a thousandth for intensities and a
        // ten-thousandth for sigmas. An expected value of zero would thus have to be met exactly.
        // Keys are compared without tolerance.
        EXPECT_NEAR(got[j].i, want[j].i, 1e-3f * std::fabs(want[j].i)) << what << " record " << j;
        EXPECT_NEAR(got[j].sigma, want[j].sigma, 1e-4f * std::fabs(want[j].sigma)) << what << " record " << j;
    }
}

TEST(ReadingStage, RecordsByType)
{
    struct type_case {
        const char* what;
        formats::reflection_file_type type;
        std::int32_t outcode;
        float weight;
        std::string file;
        std::vector<row> want;  // in key order
        // Stands last with a default so that a case can leave it out; only the centric case needs
        // another group, 16, where 1 2 0 is centric.
        std::int32_t sg = 1;
    };
    // Merging 100 10 with 200 20 uses weights 1/sigma^2 of 0.01 and 0.0025: the mean is (1 + 0.5)
    // / 0.0125 = 120 and sigma 1 / sqrt(0.0125) = sqrt(80). For UNIQUE 100 10 20 4 the mates are
    // 100 +- 20/2, with sigma sqrt(10^2 + (4/2)^2) = sqrt(104); 50 5 10 2 gives 55 and 45 with
    // sqrt(25 + 1).
    const float s80 = std::sqrt(80.0f), s104 = std::sqrt(104.0f), s26 = std::sqrt(26.0f);
    using t = formats::reflection_file_type;
    // Without a fifth number the sigma is derived from the intensity: 500 is expected with 50 and
    // 5 with 1, which fits a tenth of the intensity but not less than 1. Where two mates are
    // wanted, the negative one comes first, because the fourth key word takes part in the order.
    const type_case cases[] = {
        {"NORMAL with four numbers; 0 0 0 ends the data", t::normal, 1, 1,
         "1 2 3 500\n2 1 1 5\n0 0 0 1 1\n3 3 3 100 10\n", {{1, 2, 3, 1, 500, 50}, {2, 1, 1, 1, 5, 1}}},
        {"NORMAL: a trailing comment skips the line, 10000 ends the data", t::normal, 1, 1,
         "1 2 3 100 10 ! bad\n-1 -1 -1 100 10\n10000 0 0 0 0\n2 2 2 5 5\n", {{1, 1, 1, -1, 100, 10}}},
        {"OLDHKL with further numbers; WEIGHT= scales sigma", t::oldhkl, 1, 2, "1 2 3 100 10 7 8\n",
         {{1, 2, 3, 1, 100, 20}}},
        {"ANOMAL merged where Friedel's law holds", t::anomal, 1, 1, "1 2 3 100 10 200 20 0 0 0 0\n",
         {{1, 2, 3, 1, 120, s80}}},
        {"ANOMAL as two mates where it does not", t::anomal, 2, 1, "1 2 3 100 10 200 20 0 0 0 0\n",
         {{1, 2, 3, -1, 200, 20}, {1, 2, 3, 1, 100, 10}}},
        {"ANOMAL with one mate measured", t::anomal, 1, 1, "1 2 3 100 -10 200 20 0 0 0 0\n", {{1, 2, 3, 1, 200, 20}}},
        {"UNIQUE as two mates", t::unique, 2, 1, "1 2 3 100 10 20 4\n", {{1, 2, 3, -1, 90, s104}, {1, 2, 3, 1, 110, s104}}},
        {"UNIQUE as the mean where Friedel's law holds", t::unique, -1, 1, "1 2 3 100 10 20 4\n", {{1, 2, 3, 1, 100, 10}}},
        {"UNIQUE: only I(-) measured; acentric without a difference gives nothing", t::unique, 2, 1,
         "1 2 3 100 10 -3 -1\n2 1 1 50 5 0 0\n", {{1, 2, 3, -1, 100, 10}}},
        {"UNIQUE: a centric reflection without a difference gives the mean", t::unique, 2, 1, "1 2 0 100 10 0 0\n",
         {{1, 2, 0, 1, 100, 10}}, 16},
        // A sigma whose square or weight leaves single precision weights nothing.
        {"NORMAL: a sigma too small or too large drops the record", t::normal, 1, 1,
         "1 2 3 100 1.0E-25\n2 1 1 50 1.0E+30\n3 3 3 80 8\n", {{3, 3, 3, 1, 80, 8}}},
        {"ANOMAL merged: a mate with a tiny sigma is left out", t::anomal, 1, 1, "1 2 3 100 1.0E-25 200 20 0 0 0 0\n",
         {{1, 2, 3, 1, 200, 20}}},
        {"UNIQUE: a tiny sigma of the difference drops the record", t::unique, 2, 1,
         "1 2 3 100 10 20 1.0E-25\n2 1 1 50 5 10 2\n", {{2, 1, 1, -1, 45, s26}, {2, 1, 1, 1, 55, s26}}},
        // An absurd intensity, or I/SIGMA beyond 1e6, is no observation that can be scaled.
        {"NORMAL: an absurd intensity or I/SIGMA drops the record", t::normal, 1, 1,
         "1 2 3 1.0E+30 10\n2 1 1 -2.0E+12 1.0E+6\n2 2 2 1.0E+12 1.0E-18\n3 3 3 80 8\n", {{3, 3, 3, 1, 80, 8}}},
        {"ANOMAL merged: a mate with an absurd intensity is left out", t::anomal, 1, 1,
         "1 2 3 1.0E+30 10 200 20 0 0 0 0\n", {{1, 2, 3, 1, 200, 20}}},
        {"UNIQUE: an absurd difference drops the record", t::unique, 2, 1,
         "1 2 3 100 10 1.0E+30 4\n2 1 1 50 5 10 2\n", {{2, 1, 1, -1, 45, s26}, {2, 1, 1, 1, 55, s26}}},
    };
    for (const type_case& c : cases) {
        // A new directory for each case lets them all use the name x.hkl. The run names its files
        // without a path, so the directory must also be the working directory while the stage
        // runs.
        const temp_dir dir(true);
        dir.write("x.hkl", c.file);
        blend_setup run = make_run(c.sg, {{"x.hkl", c.type, 1, c.weight}}, {{"o.hkl", c.outcode}});
        const stage_outcome o = run_stage(dir, run);
        ASSERT_TRUE(o.result) << c.what << ": " << (o.error.empty() ? "" : o.error.back());
        expect_rows(rows(*o.result, 0), c.want, c.what);
        EXPECT_EQ(o.result->sets[0].kind, 1) << c.what;
        // `accepted` counts records stored, not lines read: one ANOMAL line split into two mates
        // counts 2, and a dropped line counts nothing.
        EXPECT_EQ(o.result->sets[0].accepted, static_cast<std::int32_t>(c.want.size())) << c.what;
    }
}

TEST(ReadingStage, SystematicAbsencesAndResolutionNeverReachTheArrays)
{
    const temp_dir dir(true);
    // P212121: h00 with odd h is absent; 25 0 0 lies at d = 2.0 A, outside 100..2.5 A. The
    // short lines of dropped reflections are never looked at.
    dir.write("x.hkl", "1 0 0 9999 10\n3 0 0\n2 0 0 100 10\n25 0 0 100 10\n26 0 0\n");
    // The short lines show the order of the checks. A line of three numbers on a reflection that
    // is kept is a read failure, as the failure test below expects, so absence and resolution must
    // be decided from the indices before the other numbers are looked at.
    blend_setup run = make_run(19, {{"x.hkl"}});
    run.inputs[0].resrange = {100.0f, 2.5f};
    const stage_outcome o = run_stage(dir, run);
    ASSERT_TRUE(o.result) << o.report;
    expect_rows(rows(*o.result, 0), {{2, 0, 0, 3, 100, 10}}, "P212121");
    // The absent 1 0 0 carries 9999, so a mean that included dropped reflections would be far from
    // 100.
    EXPECT_FLOAT_EQ(o.result->sets[0].mean_intensity, 100.0f);
}

// Builds a complete one-set file around the given text. `extra_header` goes in before the end of
// the header and `data` after it, and both must bring their own line ends. The item list fixes
// nine numbers per data line in the order H K L, IOBS, SIGMA, XD, YD, ZD, PSI.
std::string qem_ascii_with_items(const std::string& extra_header, const std::string& data)
{
    return "!FORMAT=QEM_ASCII   MERGE=FALSE  FRIEDEL'S_LAW=TRUE\n"
           "!SPACE_GROUP_NUMBER=   1\n!UNIT_CELL_CONSTANTS=    50.0 60.0 70.0  90.0 90.0 90.0\n"
           "!NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD=9\n"
           "!ITEM_H=1\n!ITEM_K=2\n!ITEM_L=3\n!ITEM_IOBS=4\n!ITEM_SIGMA(IOBS)=5\n"
           "!ITEM_XD=6\n!ITEM_YD=7\n!ITEM_ZD=8\n!ITEM_PSI=9\n" +
           extra_header + "!END_OF_HEADER\n" + data + "!END_OF_DATA\n";
}

// With these lines a set is expected to be of kind 6, with its geometry known; without the beam
// direction it drops to kind 1. Other tests cut or replace parts of this text by exact match, so
// its spacing matters.
const std::string full_geometry =
    "!X-RAY_WAVELENGTH= 1.0  OSCILLATION_RANGE= 0.5 STARTING_FRAME= 1\n"
    "!ROTATION_AXIS= 1 0 0\n!INCIDENT_BEAM_DIRECTION= 0 0 1\n!QX= 0.172 QY= 0.172\n"
    "!DIRECTION_OF_DETECTOR_X-AXIS= 1 0 0\n!DIRECTION_OF_DETECTOR_Y-AXIS= 0 1 0\n!VARIANCE_MODEL= 1.5 0.002\n";

TEST(ReadingStage, QemAsciiGeometryKindAndHeaderResults)
{
    struct kind_case {
        const char* what;
        std::string header;
        reindex_matrix reidx;
        std::int32_t kind;
        float psi;
    };
    // REIDX= with an index offset makes every azimuth unknown.
    const reindex_matrix offset = {1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0};
    // The fourth number of a row is added to the index, so `offset` turns 1 2 3 into 2 2 3. The
    // kind stays 6 and the position is kept; just the azimuth becomes 9999, the value for unknown.
    const kind_case cases[] = {
        {"full geometry", full_geometry, identity_reindex, 6, 33.5f},
        {"no beam", "!ROTATION_AXIS= 1 0 0\n!QX= 0.172 QY= 0.172 OSCILLATION_RANGE= 0.5 STARTING_FRAME= 1\n"
                    "!DIRECTION_OF_DETECTOR_X-AXIS= 1 0 0\n!DIRECTION_OF_DETECTOR_Y-AXIS= 0 1 0\n",
         identity_reindex, 1, 33.5f},
        {"index offset", full_geometry, offset, 6, 9999.0f},
    };
    for (const kind_case& c : cases) {
        const temp_dir dir(true);
        dir.write("a.hkl", qem_ascii_with_items(c.header, "1 2 3 100 10 11.5 22.5 7.0 33.5\n"));
        blend_setup run = make_run(1, {{"a.hkl", formats::reflection_file_type::qem_ascii}});
        // This is the reindexing of the whole run; `reidxset` in set_entry is the one of a single
        // set.
        run.reidx = c.reidx;
        const stage_outcome o = run_stage(dir, run);
        ASSERT_TRUE(o.result) << c.what << o.report;
        const set_result& s = o.result->sets[0];
        EXPECT_EQ(s.kind, c.kind) << c.what;
        const float* g = o.result->data.obs.companions.data();
        // Each record has four companion words, XD, YD, ZD and PSI. Exact comparison is right here
        // because 11.5, 22.5, 7 and 33.5 have exact binary forms. The positions are kept even for
        // kind 1, where the geometry is incomplete.
        EXPECT_EQ((std::array{g[0], g[1], g[2], g[3]}), (std::array{11.5f, 22.5f, 7.0f, c.psi})) << c.what;
    }
    const temp_dir dir(true);
    dir.write("a.hkl", qem_ascii_with_items(full_geometry, "1 2 3 100 10 11.5 22.5 7.0 33.5\n"));
    const stage_outcome o = run_stage(dir, make_run(1, {{"a.hkl", formats::reflection_file_type::qem_ascii}}));
    ASSERT_TRUE(o.result);
    const set_result& s = o.result->sets[0];
    EXPECT_FLOAT_EQ(s.wavelength, 1.0f);
    EXPECT_FLOAT_EQ(s.oscillation_range, 0.5f);
    EXPECT_EQ(s.cell, (toolkit::cell_constants{50, 60, 70, 90, 90, 90}));
    EXPECT_FLOAT_EQ(s.variance_model[0], 1.5f);
    // Status 0 means the header agreed with the run; a disagreement gives 1, as the warning test
    // below shows.
    EXPECT_EQ(s.status, 0);
}

// A QEM_ASCII file cut short, with or without a partial last line, is named an incomplete file.
TEST(ReadingStage, AQemAsciiFileWithoutItsEndLineIsIncomplete)
{
    std::string whole = qem_ascii_with_items(full_geometry, "1 2 3 100 10 11.5 22.5 7.0 33.5\n2 3 4 50 5 1 2 3 4\n");
    // The cut falls just after the last complete line. The three texts then end cleanly, with six
    // of nine items, and with two indices, and all must give the same message instead of a
    // complaint about a malformed number or line.
    whole.resize(whole.find("!END_OF_DATA"));
    for (const std::string& text : {whole, whole + "3 4 5 60 5 1", whole + "3 4"}) {
        const temp_dir dir(true);
        dir.write("a.hkl", text);
        const stage_outcome o = run_stage(dir, make_run(1, {{"a.hkl", formats::reflection_file_type::qem_ascii}}));
        EXPECT_FALSE(o.result) << text;
        EXPECT_NE(o.report.find(" !!! ERROR !!! INCOMPLETE INPUT REFLECTION FILE (NO !END_OF_DATA LINE)\n"),
                  std::string::npos)
            << o.report;
    }
}

// Values that no experiment has and that the output records could not hold: the header's
// wavelength and cell, and a position far off any detector, refuse the file by name; an azimuth
// beyond its field is taken as unknown.
// `text` with the first `what` replaced by `by`.
std::string replaced(std::string text, const std::string& what, const std::string& by)
{
    const std::size_t at = text.find(what);
    // A text that is not found fails the test here but is returned unchanged, because replace()
    // throws when its position lies beyond the end of the string.
    EXPECT_NE(at, std::string::npos) << what;
    return at == std::string::npos ? text : text.replace(at, what.size(), by);
}

TEST(ReadingStage, AbsurdQemAsciiValuesAreRefusedByName)
{
    const std::string line = "1 2 3 100 10 11.5 22.5 7.0 33.5\n";
    // Must equal the cell line written by qem_ascii_with_items character for character, line end
    // included, since `replaced` looks for it as a whole.
    const std::string cell = "!UNIT_CELL_CONSTANTS=    50.0 60.0 70.0  90.0 90.0 90.0\n";
    struct refusal {
        const char* what;
        std::string text;
        std::string message;
    };
    // The messages print the value in short form, so 1e30 in the file comes back as 1e+30. The XD
    // case puts its bad line after a good one, so the check must reach later lines too; the ZD
    // case uses 100000, just beyond the limit of 99999.9.
    const refusal cases[] = {
        {"wavelength", qem_ascii_with_items(replaced(full_geometry, "X-RAY_WAVELENGTH= 1.0", "X-RAY_WAVELENGTH= 1e30"), line),
         "X-RAY_WAVELENGTH= 1e+30 (ABOVE 100)"},
        {"cell length", replaced(qem_ascii_with_items(full_geometry, line), cell, "!UNIT_CELL_CONSTANTS= 1e30 60 70 90 90 90\n"),
         "UNIT_CELL_CONSTANTS= 1e+30 (ABOVE 10000)"},
        {"cell angle", replaced(qem_ascii_with_items(full_geometry, line), cell, "!UNIT_CELL_CONSTANTS= 50 60 70 90 1e30 90\n"),
         "UNIT_CELL_CONSTANTS= 1e+30 (OUTSIDE 0...180)"},
        {"XD", qem_ascii_with_items(full_geometry, line + "2 3 4 50 5 1e30 22.5 7.0 33.5\n"),
         "ITEM_XD BEYOND +-99999.9 ON A DATA LINE"},
        {"YD", qem_ascii_with_items(full_geometry, "2 3 4 50 5 1 -1e30 7.0 33.5\n"), "ITEM_YD BEYOND +-99999.9 ON A DATA LINE"},
        {"ZD", qem_ascii_with_items(full_geometry, "2 3 4 50 5 1 2 100000 33.5\n"), "ITEM_ZD BEYOND +-99999.9 ON A DATA LINE"},
    };
    for (const refusal& c : cases) {
        const temp_dir dir(true);
        dir.write("a.hkl", c.text);
        const stage_outcome o = run_stage(dir, make_run(1, {{"a.hkl", formats::reflection_file_type::qem_ascii}}));
        EXPECT_FALSE(o.result) << c.what;
        EXPECT_NE(o.report.find(" !!! ERROR !!! ILLEGAL VALUE IN INPUT REFLECTION FILE: " + c.message + "\n"),
                  std::string::npos)
            << c.what << o.report;
    }
    // In contrast to a position, a wild azimuth does not refuse the file: the record stays and its
    // azimuth reads 9999. The value -10000 is the close case, just below -9999.9.
    for (const char* psi : {"1e30", "-1e30", "-10000"}) {
        const temp_dir dir(true);
        dir.write("a.hkl", qem_ascii_with_items(full_geometry, std::string("1 2 3 100 10 11.5 22.5 7.0 ") + psi + "\n"));
        const stage_outcome o = run_stage(dir, make_run(1, {{"a.hkl", formats::reflection_file_type::qem_ascii}}));
        ASSERT_TRUE(o.result) << psi << o.report;
        EXPECT_EQ(o.result->data.obs.companions[3], 9999.0f) << psi;
    }
}

TEST(ReadingStage, InconsistentHeaderIsAWarningOnly)
{
    const temp_dir dir(true);
    dir.write("a.hkl", qem_ascii_with_items("", "1 2 3 100 10 0 0 0 0\n"));
    dir.write("n.hkl", "1 2 3 100 10\n");
    blend_setup run = make_run(1, {{"a.hkl", formats::reflection_file_type::qem_ascii}, {"n.hkl"}});
    // Assigned after make_run, so the operators are untouched. An edge of 70 against 80 is off by
    // 10 / 80 = 12.5 %.
    run.cell = {50, 60, 80, 90, 90, 90};  // c differs from the header's by more than 10 %
    const stage_outcome o = run_stage(dir, run);
    ASSERT_TRUE(o.result) << o.report;
    EXPECT_EQ(o.result->sets[0].status, 1);
    // The expected text runs on to the number of the second table line, which proves that the run
    // goes on to n.hkl after the warning.
    EXPECT_NE(o.report.find("  a.hkl\n\n !!! WARNING !!! INCONSISTENT SPACE GROUP OR CELL CONSTANTS\n"
                            " INPUT_FILE= a.hkl\n"
                            "   HAS SPACE_GROUP_NUMBER=   1 UNIT_CELL_CONSTANTS=    50.00    60.00    70.00"
                            "  90.000  90.000  90.000\n"
                            "   ITS DATA ARE MERGED UNDER SPACE_GROUP_NUMBER=   1"
                            " UNIT_CELL_CONSTANTS=    50.00    60.00    80.00  90.000  90.000  90.000\n\n   2"),
              std::string::npos)
        << o.report;
}

// Sets of different header wavelengths on one output that keeps Friedel mates apart are named
// with their wavelengths; the same sets on a Friedel's-law output, one wavelength, or a set
// without one, pass in silence.
TEST(ReadingStage, AnomalousOutputOfTwoWavelengthsIsNamed)
{
    struct wavelength_case {
        const char* what;
        std::string second;  // X-RAY_WAVELENGTH= of b.hkl, "" none
        std::int32_t outcode;
        bool warned;
    };
    // The sign of the output code tells merged from unmerged, and both 2 and -2 keep the mates
    // apart. The pair 1.0 and 1.00004 shows that small differences count as one wavelength; a set
    // without a wavelength is not taken as a different one.
    const wavelength_case cases[] = {
        {"1.0 and 0.9 A, anomalous", "0.9", 2, true},
        {"1.0 and 0.9 A, unmerged anomalous", "0.9", -2, true},
        {"1.0 and 0.9 A, Friedel's law", "0.9", 1, false},
        {"1.0 and 1.00004 A, anomalous", "1.00004", 2, false},
        {"1.0 A and none, anomalous", "", 2, false},
    };
    // Once two wavelengths differ, the warning lists the sets of that output in input order, so
    // c.hkl appears although it agrees with a.hkl. The set d.hkl, on p.hkl, must not be listed.
    const std::string warning =
        "\n !!! WARNING !!! OUTPUT_FILE= o.hkl WITH FRIEDEL'S_LAW=FALSE MERGES DATA OF DIFFERENT\n"
        " WAVELENGTHS, WHOSE ANOMALOUS DIFFERENCES DIFFER:\n"
        "           1.00000 A  INPUT_FILE= a.hkl\n"
        "           0.90000 A  INPUT_FILE= b.hkl\n"
        "           1.00000 A  INPUT_FILE= c.hkl\n"
        " GIVE EACH WAVELENGTH ITS OWN OUTPUT_FILE= TO KEEP THEM APART.\n";
    for (const wavelength_case& c : cases) {
        SCOPED_TRACE(c.what);
        const temp_dir dir(true);
        const std::string data = "1 2 3 100 10 11.5 22.5 7.0 33.5\n";
        dir.write("a.hkl", qem_ascii_with_items("!X-RAY_WAVELENGTH= 1.0\n", data));
        dir.write("b.hkl", qem_ascii_with_items(c.second.empty() ? "" : "!X-RAY_WAVELENGTH= " + c.second + "\n", data));
        dir.write("c.hkl", qem_ascii_with_items("!X-RAY_WAVELENGTH= 1.0\n", data));
        // A set of another wavelength on an output of its own never counts.
        dir.write("d.hkl", qem_ascii_with_items("!X-RAY_WAVELENGTH= 0.7\n", data));
        const auto type = formats::reflection_file_type::qem_ascii;
        const blend_setup run = make_run(1, {{"a.hkl", type}, {"b.hkl", type}, {"c.hkl", type}, {"d.hkl", type, 2}},
                                         {{"o.hkl", c.outcode}, {"p.hkl", 2}});
        const stage_outcome o = run_stage(dir, run);
        ASSERT_TRUE(o.result) << o.report;
        // Searching for the bare word makes the silent cases strict: no part of the report may
        // mention a wavelength.
        EXPECT_EQ(o.report.find("WAVELENGTH") != std::string::npos, c.warned) << o.report;
        if (c.warned) {
            EXPECT_NE(o.report.find(warning), std::string::npos) << o.report;
        }
    }
}

// A DIRECT record: the 16-bit fields s1..s16 and the reals r1..r9 at their places, every
// field in the machine's byte order or reversed.
std::string direct_record(std::array<std::int16_t, 16> s, std::array<float, 9> r, bool reversed)
{
    // The fields are packed without gaps: nine 16-bit words in bytes 0 to 17, three reals in 18 to
    // 29, seven words in 30 to 43 and six reals in 44 to 67, which makes 68. The real at byte 18
    // is not aligned, so a plain struct would gain padding; hence the byte-wise copies.
    std::string out(68, '\0');
    const auto put16 = [&](std::size_t at, std::int16_t v) {
        auto u = std::bit_cast<std::uint16_t>(v);
        // Swaps the two bytes, so the probe value 1 reads as 256 in a file of the other byte
        // order, and that is what lets the reader tell the orders apart.
        if (reversed) u = static_cast<std::uint16_t>((u >> 8) | (u << 8));
        std::memcpy(out.data() + at, &u, 2);
    };
    const auto put32 = [&](std::size_t at, float v) {
        auto u = std::bit_cast<std::uint32_t>(v);
        if (reversed) u = __builtin_bswap32(u);
        std::memcpy(out.data() + at, &u, 4);
    };
    for (std::size_t n = 0; n < 9; ++n) put16(2 * n, s[n]);
    for (std::size_t n = 0; n < 3; ++n) put32(18 + 4 * n, r[n]);
    for (std::size_t n = 9; n < 16; ++n) put16(30 + 2 * (n - 9), s[n]);
    for (std::size_t n = 3; n < 9; ++n) put32(44 + 4 * (n - 3), r[n]);
    return out;
}

TEST(ReadingStage, DirectFilesInBothByteOrders)
{
    for (const bool reversed : {false, true}) {
        const temp_dir dir(true);
        // s7 = 1 is the byte-order probe; XD, YD in tenths of a pixel, ZD the frame.
        const std::string obs = direct_record({0, 0, 0, 1, 2, 3, 1, 0, 0, 0, 0, 0, 5, 0, 123, 456},
                                              {100, 10, 0, 0, 0, 1, 0, 0, 0}, reversed);
        // A first word of 10000 closes the data. The probe must be set here as well, and the empty
        // list of reals leaves nine zeros.
        const std::string end = direct_record({10000, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, reversed);
        dir.write("d.dat", obs + obs + end);
        dir.write("open.dat", obs + obs);
        {
            const stage_outcome o = run_stage(dir, make_run(1, {{"d.dat", formats::reflection_file_type::direct}}));
            ASSERT_TRUE(o.result) << o.report;
            // The same observation twice gives two records; an ordinary set is sorted but its
            // repeats are not combined, unlike the reference set further down.
            expect_rows(rows(*o.result, 0), {{1, 2, 3, 1, 100, 10}, {1, 2, 3, 1, 100, 10}}, "DIRECT");
            EXPECT_EQ(o.result->sets[0].kind, 6);
            const float* g = o.result->data.obs.companions.data();
            // The words 123 and 456 must become exactly 12.3f and 45.6f. Dividing by 10 gives
            // these, but 456 * 0.1f in single precision rounds to the next float above 45.6f and
            // would fail. The azimuth is 9999, unknown.
            EXPECT_EQ((std::array{g[0], g[1], g[2], g[3]}), (std::array{12.3f, 45.6f, 5.0f, 9999.0f}));
        }
        {
            // Without the end record, running out of file is a failure of the copy, even though
            // both observations were read.
            const stage_outcome o = run_stage(dir, make_run(1, {{"open.dat", formats::reflection_file_type::direct}}));
            EXPECT_FALSE(o.result);
            EXPECT_NE(o.report.find(" !!! ERROR !!! CANNOT COPY INPUT DATA TO SCRATCH FILE"), std::string::npos) << o.report;
        }
    }
}

TEST(ReadingStage, FailuresOfASetStopTheRunAtItsTableLine)
{
    struct failure_case {
        const char* what;
        formats::reflection_file_type type;
        std::string file;
        const char* message;
    };
    using t = formats::reflection_file_type;
    const char* unreadable = " !!! ERROR !!! CANNOT OPEN OR READ INPUT DATA FILE";
    const char* copy = " !!! ERROR !!! CANNOT COPY INPUT DATA TO SCRATCH FILE";
    const char* useless = " !!! ERROR !!! USELESS DATA ON INPUT REFLECTION FILE";
    // ANOMAL wants exactly 11 numbers and UNIQUE exactly 7, so one fewer and one more are both
    // tried. A line or file that cannot be read, a copy that breaks off and data without a
    // positive intensity have separate messages, and each case pins which one applies.
    const failure_case cases[] = {
        {"ANOMAL with 10 numbers", t::anomal, "1 2 3 1 1 1 1 0 0 0\n", unreadable},
        {"ANOMAL with 12 numbers", t::anomal, "1 2 3 1 1 1 1 0 0 0 0 0\n", unreadable},
        {"UNIQUE with 6 numbers", t::unique, "1 2 3 1 1 1\n", unreadable},
        {"UNIQUE with 8 numbers", t::unique, "1 2 3 1 1 1 1 1\n", unreadable},
        {"NORMAL with 3 numbers", t::normal, "1 2 3\n", unreadable},
        {"an item that is no number", t::normal, "1 2 3 100 x\n", unreadable},
        {"a blank line after an observation", t::normal, "1 2 3 100 10\n\n2 2 2 1 1\n", copy},
        {"no positive intensity", t::normal, "1 2 3 -5 10\n2 2 2 0 1\n", useless},
        {"no observation", t::normal, "10000 0 0 0 0\n", useless},
        // Indices that leave the 16 bits of a key are no wrap into other reflections or the
        // end record.
        {"h of the end record", t::normal, "32767 0 0 100 10\n", unreadable},
        {"h beyond 16 bits", t::normal, "40000 1 1 100 10\n", unreadable},
        {"the file is missing", t::normal, "", unreadable},
        {"more than 20 items per record", t::qem_ascii,
         "!FORMAT=QEM_ASCII\n!NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD=21\n!ITEM_H=1\n!ITEM_K=2\n!ITEM_L=3\n!ITEM_IOBS=4\n"
         "!ITEM_SIGMA(IOBS)=5\n!END_OF_HEADER\n1 2 3 100 10 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21\n!END_OF_DATA\n",
         unreadable},
    };
    for (const failure_case& c : cases) {
        const temp_dir dir(true);
        dir.write("ok.hkl", "1 1 1 100 10\n");
        // An empty text stands for a missing file: nothing is written, and the stage is given a
        // name that does not exist.
        if (!c.file.empty()) dir.write("x.hkl", c.file);
        // A good set on either side of the bad one shows where the run stops: the line of the
        // first must be in the report, and nothing may follow the message of the second, so the
        // third never appears.
        blend_setup run = make_run(1, {{"ok.hkl"}, {"x.hkl", c.type}, {"ok.hkl"}});
        const stage_outcome o = run_stage(dir, run);
        EXPECT_FALSE(o.result) << c.what;
        const std::string tail = "  x.hkl\n\n" + std::string(c.message) + "\n\n";
        ASSERT_GE(o.report.size(), tail.size()) << c.what;
        EXPECT_EQ(o.report.substr(o.report.size() - tail.size()), tail) << c.what << "\n" << o.report;
        EXPECT_NE(o.report.find("   1   100.0            1      0  ok.hkl\n"), std::string::npos) << o.report;
        // A stopped run must not leave its scratch files behind in the working directory.
        for (const auto& f : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(f.path().filename().string().find("QBLOUT_"), std::string::npos) << c.what;
    }
}

TEST(ReadingStage, ABrokenRemoveListStopsTheBlock)
{
    const temp_dir dir(true);
    dir.write("n.hkl", "1 2 3 100 10\n");
    const blend_setup run = make_run(1, {{"n.hkl"}, {"n.hkl"}});
    toolkit::report_sink lp;
    const reading_geometry g = output_geometry(lp, run);
    remove_list broken;  // slots of value 0 end every probe
    broken.count = 1;
    broken.keys.assign(remove_slots, 0);
    broken.slots.assign(remove_slots, 0);
    std::vector<set_result> sets(2);
    // The block covers sets 1 to 2, counted from 1. The failure at the first set is reported as -2
    // and the second, never reached, holds -1, so the caller can tell the set that failed from
    // those behind it.
    EXPECT_FALSE(read_block_sets({1, 2, "QBLOUT_01.tmp"}, run, g, broken, sets));
    EXPECT_EQ(sets[0].status, -2);
    EXPECT_EQ(sets[1].status, -1);
}

TEST(ReadingStage, ReindexedIndicesBeyond16BitsAreAReadFailure)
{
    const temp_dir dir(true);
    dir.write("x.hkl", "300 1 1 100 10\n");
    // The raw index 300 fits, but 200 * 300 = 60000 does not. Stored in 16 bits it would wrap to
    // -5536 and pass for another reflection, so the range has to be checked after reindexing.
    blend_setup run = make_run(1, {{"x.hkl", formats::reflection_file_type::normal, 1, 1, {200, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}}});
    const stage_outcome o = run_stage(dir, run);
    EXPECT_FALSE(o.result);
    EXPECT_NE(o.report.find(" !!! ERROR !!! CANNOT OPEN OR READ INPUT DATA FILE"), std::string::npos) << o.report;
}

TEST(ReadingStage, RemoveListDropsEveryFormOfAReflection)
{
    const temp_dir dir(true);
    dir.write("REMOVE.HKL", "1 2 3\n-1 -2 -3\n");
    // In P222 -1 -2 3 is a symmetry equivalent of 1 2 3, and 1 2 -3 its Friedel mate.
    dir.write("a.hkl", "1 2 3 100 10\n-1 -2 3 100 10\n1 2 -3 100 10\n2 2 2 50 5\n");
    dir.write("b.hkl", "-1 -2 -3 100 10\n2 2 2 50 5\n");
    // Space group 16 is P222. The two lines of REMOVE.HKL are mates and count as one unique
    // reflection, which then removes three records of a.hkl and one of b.hkl; 2 2 2 is left in
    // both.
    const stage_outcome o = run_stage(dir, make_run(16, {{"a.hkl"}, {"b.hkl"}}));
    ASSERT_TRUE(o.result) << o.report;
    EXPECT_NE(o.report.find("\n\n NUMBER OF UNIQUE REFLECTIONS IN FILE \"REMOVE.HKL\"       1\n\n"), std::string::npos)
        << o.report;
    EXPECT_EQ(o.result->sets[0].rejected, 3);
    EXPECT_EQ(o.result->sets[1].rejected, 1);
    // The mean of 50.00 is that of 2 2 2 alone. If the removed records still counted, a.hkl would
    // show (3 * 100 + 50) / 4 = 87.5.
    EXPECT_NE(o.report.find("   1   50.00            1      3  a.hkl\n   2   50.00            1      1  b.hkl\n"),
              std::string::npos)
        << o.report;
}

TEST(ReadingStage, RemoveListBeyondItsCapacityIsCounted)
{
    const temp_dir dir(true);
    std::string text = "7 0 0\n";
    for (int h = 1; h <= 5000; ++h) text += std::to_string(h) + " 0 0\n";
    text += "-4999 0 0\n4999 0 0\n32767 0 0\n9000 0 0\n";
    dir.write("REMOVE.HKL", text);
    const auto ops =
        toolkit::look_up_space_group(toolkit::xsymy_mode::operators, {50, 60, 70, 90, 90, 90}, 1).operators;
    std::int32_t ignored = 0;
    const remove_list list = read_remove_list((dir / "REMOVE.HKL").string(), ops, ignored);
    EXPECT_EQ(list.count, remove_capacity);
    EXPECT_EQ(ignored, 5000 - remove_capacity);  // each reflection once; nothing after 32767 counts

    dir.write("n.hkl", "1 1 1 100 10\n");
    const stage_outcome o = run_stage(dir, make_run(1, {{"n.hkl"}}));
    EXPECT_NE(o.report.find(" NUMBER OF UNIQUE REFLECTIONS IN FILE \"REMOVE.HKL\"    4985\n\n !!! WARNING !!! THE TABLE OF "
                            "\"REMOVE.HKL\" IS FULL;      15 FURTHER REFLECTIONS ARE NOT REMOVED\n"),
              std::string::npos)
        << o.report;
    // A remove list that does not exist is no error; it is simply empty.
    EXPECT_EQ(read_remove_list((dir / "missing").string(), ops, ignored).count, 0);
}

TEST(ReadingStage, ReferenceSetCollapsesAndUniqueReflectionsAreCounted)
{
    const temp_dir dir(true);
    dir.write("a.hkl", "2 1 1 30 3\n1 2 3 100 10\n");
    // One reflection three times, a Friedel mate among them.
    dir.write("r.hkl", "1 2 3 10 1\n-1 -2 -3 20 1\n1 2 3 40 2\n3 3 3 5 1\n");
    // The second output has a blank name, the slot of the reference set, and r.hkl points to it
    // with index 2.
    blend_setup run = make_run(1, {{"a.hkl"}, {"r.hkl", formats::reflection_file_type::normal, 2}}, {{"o.hkl", 1}, {"", 1}});
    const stage_outcome o = run_stage(dir, run);
    ASSERT_TRUE(o.result) << o.report;
    const reading_result& r = *o.result;
    EXPECT_EQ(r.sets[1].accepted, 4);  // the count of the file stays
    // The weights of 10 1, 20 1 and 40 2 are 1, 1 and 0.25, so the mean is (10 + 20 + 10) / 2.25
    // and sigma 1 / sqrt(2.25) = 1 / 1.5. The mate is merged with the others under one key whose
    // fourth word is -1.
    expect_rows(rows(r, 1), {{1, 2, 3, -1, 40.0f / 2.25f, 1.0f / 1.5f}, {3, 3, 3, 1, 5, 1}}, "reference");
    // The end records are included: each set has two records and its end. Before the collapse the
    // reference set took five places, so the arrays must also shrink, from 8 to 6, and the end
    // record must move up with the data.
    EXPECT_EQ(r.nobs, 3 + 3);
    EXPECT_EQ(r.data.obs.keys.size(), 6u);
    EXPECT_EQ(r.data.obs.keys[5][0], 32767);
    EXPECT_EQ(r.data.obs.sigmas[5], -1.0f);
    // Counted over both sets together: 1 2 3 occurs in each of them and counts once, beside 2 1 1
    // and 3 3 3.
    EXPECT_EQ(r.nuniq, 3);
    EXPECT_EQ(r.maxobs, 2);
    expect_rows(rows(r, 0), {{1, 2, 3, 1, 100, 10}, {2, 1, 1, 1, 30, 3}}, "sorted");
}

TEST(ReadingStage, OneAndEightThreadsGiveIdenticalArrays)
{
    const temp_dir dir(true);
    std::vector<set_entry> sets;
    // NORMAL and ANOMAL sets in turn, with symmetry equivalents, Friedel mates, absences and
    // repeated keys, so that every block holds sets of both kinds.
    for (int s = 0; s < 10; ++s) {
        const bool anomal = s % 2 == 1;
        std::string text;
        for (int j = 0; j < 200; ++j) {
            const int h = (j * 7 + s) % 13 - 6, k = (j * 5) % 11 - 5, l = (j * 3 + s) % 9 - 4;
            text += std::to_string(h) + " " + std::to_string(k) + " " + std::to_string(l) + " " +
                    std::to_string(100 + j * s) + " " + std::to_string(1 + j % 7) +
                    (anomal ? " " + std::to_string(50 + j) + " 3 0 0 0 0\n" : "\n");
        }
        const std::string name = "s" + std::to_string(s) + ".hkl";
        dir.write(name, text);
        sets.push_back({name, anomal ? formats::reflection_file_type::anomal : formats::reflection_file_type::normal});
    }
    // Output code 2 keeps the mates apart, so an ANOMAL line can give two records and the number
    // of records per set is not simply the number of lines.
    const blend_setup run = make_run(19, sets, {{"o.hkl", 2}});
    const stage_outcome one = run_stage(dir, run, 1);
    // Ten sets do not divide evenly among eight threads, so the blocks differ in size and in where
    // they start from those of the run with one thread.
    const stage_outcome eight = run_stage(dir, run, 8);
    ASSERT_TRUE(one.result && eight.result) << one.report;
    const reading_result &a = *one.result, &b = *eight.result;
    EXPECT_EQ(a.start, b.start);
    EXPECT_EQ(a.nobs, b.nobs);
    EXPECT_EQ(a.nuniq, b.nuniq);
    EXPECT_EQ(a.maxobs, b.maxobs);
    // Compares bytes, which is stricter than ==: 0 and -0 would differ, and so would a last bit
    // changed by another order of summation. The sizes are tested first so that memcmp stays
    // within both arrays.
    const auto same_bytes = [](const auto& x, const auto& y) {
        return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) == 0;
    };
    EXPECT_TRUE(same_bytes(a.data.obs.keys, b.data.obs.keys));
    EXPECT_TRUE(same_bytes(a.data.obs.intensities, b.data.obs.intensities));
    EXPECT_TRUE(same_bytes(a.data.obs.sigmas, b.data.obs.sigmas));
    EXPECT_TRUE(same_bytes(a.data.obs.companions, b.data.obs.companions));
    // The table lines must come in the order of the sets, not in the order in which the threads
    // finish.
    EXPECT_EQ(one.report, eight.report);
    // Guards against a hollow pass, since two nearly empty results would also be identical.
    EXPECT_GT(a.nobs, 1000);
}

TEST(ReadingStage, ScratchFileReadBack)
{
    const temp_dir dir(true);
    set_block block{1, 2, "QBLOUT_01.tmp"};
    scratch_record rec;
    rec.key = {1, 2, 3, 1};
    rec.values = {100, 10, 1, 2, 3, 4};
    scratch_record end;
    end.key = {32767, 0, 0, 0};
    // The form of an end record: first key word 32767 and sigma -1, with the remaining fields
    // zero.
    end.values = {0, -1, 0, 0, 0, 0};
    // The scratch file holds the records as they lie in memory, so the test can write one by
    // copying the bytes of the struct.
    const auto bytes = [](const scratch_record& r) { return std::string(reinterpret_cast<const char*>(&r), sizeof r); };
    std::vector<set_result> sets(2);
    sets[0].accepted = 0;
    sets[1].accepted = 1;
    // The first set has no observations and fills place 0 with its end record; the second starts
    // at 1. In general a set takes `accepted` + 1 places.
    const std::vector<std::int32_t> start = {0, 1};
    scaling::observation_arrays obs;
    obs.companion_words = geometry_words;
    // The arrays must have their final size before the call, because the loader writes into them
    // by `start`: one observation and two end records make 3, with four companion words each 12.
    obs.keys.resize(3);
    obs.intensities.resize(3);
    obs.sigmas.resize(3);
    obs.companions.resize(12);

    dir.write(block.scratch_name, bytes(end) + bytes(rec) + bytes(end));
    EXPECT_EQ(load_block_scratch(block, start, sets, obs), 0);
    EXPECT_EQ(obs.keys[0][0], 32767);  // a set without observations holds its end record only
    EXPECT_EQ(obs.keys[1], (scaling::hkl_record{1, 2, 3, 1}));
    // Word 3 of the record at place 1 has index 1 * 4 + 3 = 7. It is the last of the six values,
    // after intensity, sigma and three other companions.
    EXPECT_EQ(obs.companions[7], 4.0f);
    EXPECT_EQ(obs.keys[2][0], 32767);
    EXPECT_FALSE(std::filesystem::exists(dir / block.scratch_name));

    // The end record of the second set is left out. The loader must report -1 and still delete the
    // file, and the call after that finds no file and reports -1 too.
    dir.write(block.scratch_name, bytes(end) + bytes(rec));
    EXPECT_EQ(load_block_scratch(block, start, sets, obs), -1);
    EXPECT_FALSE(std::filesystem::exists(dir / block.scratch_name));
    EXPECT_EQ(load_block_scratch(block, start, sets, obs), -1);
}

TEST(ReadingStage, UnusableCellOrReindexingStopsBeforeReading)
{
    struct geometry_case {
        toolkit::cell_constants cell;
        reindex_matrix reidx;
        const char* message;
    };
    // An angle of 180 degrees makes the volume exactly flat, with 1 - cos^2 = 0, though each
    // constant alone looks plausible. In the second case the row for k is all zero, so the matrix
    // has determinant 0 and cannot be inverted.
    const geometry_case cases[] = {
        {{50, 60, 70, 90, 90, 180}, identity_reindex, "  !!! ERROR !!! UNIT CELL VOLUME MUST BE POSITIVE"},
        {{50, 60, 70, 90, 90, 90}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, " !!! ERROR !!! ILLEGAL REINDEXING TRANSFORMATION"},
    };
    for (const geometry_case& c : cases) {
        const temp_dir dir(true);
        // The file n.hkl is never written, so a stage that tried to read before checking the
        // geometry would fail with another message.
        blend_setup run = make_run(1, {{"n.hkl"}});
        run.cell = c.cell;
        run.reidx = c.reidx;
        const stage_outcome o = run_stage(dir, run);
        ASSERT_FALSE(o.result);
        // The whole vector is compared, so the error must consist of this one line and nothing
        // else.
        EXPECT_EQ(o.error, std::vector<std::string>{c.message});
    }
}

}  // namespace
}  // namespace qem::blend

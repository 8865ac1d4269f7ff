// The output files: read back by independent readers (iotbx.shelx, iotbx.cns, gemmi; their
// readings are tables in tests/data), the inherited test set, and the layouts of the lines.
#include "export/package_writers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "export/french_wilson.hpp"
#include "export/qem_ascii_header.hpp"
#include "export/test_set.hpp"
#include "toolkit/error.hpp"
#include "export_fixture.hpp"

namespace qem::exporter {
namespace {

using testing::data_path;
using testing::lines_of;
using testing::read_file;
using testing::write_file;

// The part shared by the runs; the range 20 to 3.5 must agree with the limits that
// PackageFiles::table computes.
const std::string example_input = "INPUT_FILE=QEM_ASCII.HKL\nINCLUDE_RESOLUTION_RANGE=20 3.5\n";

struct package_run {
    std::string name;  // the file under tests/data/readback/
    std::string input;
};

// The order matters: tests take entry 0 as SHELX and entry 1 as CNS, and the CCP4 test walks from
// entry 2 on and matches its label lines by position.
const package_run runs[] = {
    {"example.shelx", "OUTPUT_FILE=example.shelx SHELX\nGENERATE_FRACTION_OF_TEST_REFLECTIONS=0.1\n"},
    {"example.cns", "OUTPUT_FILE=example.cns CNS\nFRIEDEL'S_LAW=FALSE GENERATE_FRACTION_OF_TEST_REFLECTIONS=0.1\n"},
    {"anomalous.ccp4", "OUTPUT_FILE=anomalous.ccp4 CCP4\nFRIEDEL'S_LAW=FALSE GENERATE_FRACTION_OF_TEST_REFLECTIONS=0.05\n"},
    {"both.ccp4", "OUTPUT_FILE=both.ccp4 CCP4_I+F\nFRIEDEL'S_LAW=FALSE GENERATE_FRACTION_OF_TEST_REFLECTIONS=0.05\n"},
    {"amplitudes.ccp4", "OUTPUT_FILE=amplitudes.ccp4 CCP4_F\n"},
    {"intensities.ccp4", "OUTPUT_FILE=intensities.ccp4 CCP4_I\nFRIEDEL'S_LAW=FALSE\n"},
};

// Runs the whole program on the example data and, beside it, builds the same reflection table by
// direct calls. The files can then be checked against both the table and the readings of
// independent programs.
class PackageFiles : public testing::export_directory {
protected:
    void SetUp() override
    {
        export_directory::SetUp();
        write_file("QEM_ASCII.HKL", testing::gunzip(data_path("example_QEM_ASCII.HKL.gz")));
    }

    // The program's run and its file, which must be the one the readers read (set
    // QEM_EXPORT_UPDATE_READBACK to store a new one and rerun tools/gen_export_oracles.py).
    std::string produce(const package_run& r)
    {
        // The program's output is printed on failure, since a non-zero exit code alone does not
        // tell the cause.
        EXPECT_EQ(run(example_input + r.input), 0) << out_ << err_;
        const std::string text = read_file(r.name);
        const std::string stored = data_path("readback/" + r.name);
        const bool ccp4 = r.name.ends_with(".ccp4");
        // Cuts the five characters of .ccp4 and puts .f2mtz in their place; the result is used
        // only where ccp4 is true.
        const std::string f2mtz_stored = stored.substr(0, stored.size() - 5) + ".f2mtz";
        if (std::getenv("QEM_EXPORT_UPDATE_READBACK")) {
            std::filesystem::create_directories(data_path("readback"));
            write_file(stored, text);
            if (ccp4) write_file(f2mtz_stored, read_file("F2MTZ.INP"));
        }
        // The oracle tables were read from the stored file, so they say something about this run
        // only if its output is identical to that file.
        EXPECT_EQ(text, read_file(stored)) << r.name;
        if (ccp4) {
            // F2MTZ.INP has the same name in each CCP4 run, so it has to be compared before the
            // next run replaces it.
            EXPECT_EQ(read_file("F2MTZ.INP"), read_file(f2mtz_stored));
        }
        return text;
    }

    // The table of the run, built as the driver builds it.
    export_reflection_table table(std::int32_t friedel, float generate, export_symmetry& sym)
    {
        const qem_ascii_header h = read_export_input_header("QEM_ASCII.HKL");
        sym = *set_up_symmetry(h.space_group, h.cell);
        export_parameters p;
        // The table works in 1/d^2, so the low-resolution limit of 20 becomes the smaller number:
        // 1/400 = 0.0025, against 1/12.25 = 0.0816 for 3.5.
        p.d2low = 1.0f / (20.0f * 20.0f);
        p.d2high = 1.0f / (3.5f * 3.5f);
        p.generate_fraction = generate;
        p.inherit_fraction = 0;
        export_reflection_table t;
        // The order of the steps is fixed. Merging needs the stored records, the search for unique
        // reflections needs the grouped ones, and both the test set and the amplitudes work on
        // first, last and order, which that search fills.
        read_reflections("QEM_ASCII.HKL", sym, {formats::reflection_file_type::qem_ascii, friedel, p.d2low, p.d2high}, t);
        merge_reflections(sym, friedel, h.merge, -3, t);  // the header's MERGE=FALSE
        find_unique_reflections(sym, t);
        toolkit::report_sink report;
        ::testing::internal::CaptureStdout();
        define_test_set(report, sym, p, t);
        french_wilson_amplitudes(report, sym, 1, t);
        ::testing::internal::GetCapturedStdout();
        return t;
    }

    // Returns the lines of what an independent reader found in the named output file. A reader's
    // list starts with its counts, and the reflections follow where it has them.
    static std::vector<std::string> oracle(const std::string& name)
    {
        return lines_of(read_file(data_path("readback_" + name + ".txt")));
    }
};

TEST_F(PackageFiles, ShelxReadsBackWithIotbx)
{
    produce(runs[0]);
    export_symmetry sym;
    const export_reflection_table t = table(0, 0.1f, sym);
    // shelx_file returns through this argument the factor it applied to intensities and sigmas to
    // fit the columns; the comparison below has to apply it too.
    float scale = 1;
    const package_file f = shelx_file(sym, t, scale);
    // Links the two routes: the table built here gives the same text as the program, so its values
    // are fit to judge what iotbx read.
    EXPECT_EQ(f.text, read_file("example.shelx"));
    const std::vector<std::string> o = oracle("example.shelx");
    ASSERT_FALSE(o.empty());
    ASSERT_EQ(std::stoi(o[0]), t.nrec);
    EXPECT_GT(f.test, 0);
    // Row 0 is the number of reflections. The file lists the records of one unique reflection
    // after another, so a single running row index pairs them.
    std::size_t row = 1;
    for (std::size_t u = 0; u < static_cast<std::size_t>(t.nuni); ++u)
        for (std::int32_t r = t.first[u]; r <= t.last[u]; ++r, ++row) {
            std::istringstream s(o[row]);
            int h = 0, k = 0, l = 0, batch = 0;
            double i = 0, sigma = 0;
            s >> h >> k >> l >> i >> sigma >> batch;
            const hkl_key& key = t.hkls[static_cast<std::size_t>(r)];
            // The table keeps the unique indices plus a signed fourth element that tells how the
            // reflection was observed. The file has the observed indices, so they are recovered
            // before comparing.
            const toolkit::miller_index obs =
                toolkit::observed_indices(sym.operators, sym.inverse, {key[0], key[1], key[2], key[3]});
            EXPECT_EQ(obs, (toolkit::miller_index{h, k, l}));
            const double ii = t.iobs[static_cast<std::size_t>(r)] * static_cast<double>(scale);
            const double ss = t.sigi[static_cast<std::size_t>(r)] * static_cast<double>(scale);
            // Large values are written without decimals, as 999999. is, and are then off by up to
            // 0.5; the relative part covers single precision.
            EXPECT_NEAR(i, ii, 0.5 + 1e-6 * std::fabs(ii));
            EXPECT_NEAR(sigma, ss, 0.5 + 1e-6 * ss);
            // SHELX marks a test reflection by -1 and a working one by 1; the flag belongs to the
            // unique reflection, so its records share it.
            EXPECT_EQ(batch, t.test[u] == 1 ? -1 : 1);
        }
}

TEST_F(PackageFiles, CnsReadsBackWithIotbx)
{
    produce(runs[1]);
    export_symmetry sym;
    const export_reflection_table t = table(1, 0.1f, sym);
    const std::vector<std::string> o = oracle("example.cns");
    ASSERT_FALSE(o.empty());
    std::istringstream head(o[0]);
    int announced = 0, rows = 0;
    head >> announced >> rows;
    // The header's NREFlection and the rows actually read must agree, and both leave out the
    // suspicious records, which have no amplitude.
    EXPECT_EQ(announced, t.nrec - t.nsusp);
    EXPECT_EQ(rows, t.nrec - t.nsusp);
    std::size_t row = 1;
    int tests = 0;
    for (std::size_t u = 0; u < static_cast<std::size_t>(t.nuni); ++u)
        for (std::int32_t r = t.first[u]; r <= t.last[u]; ++r) {
            const auto ri = static_cast<std::size_t>(r);
            // Records without an amplitude are not in the file, so the row is not advanced for
            // them. The negated comparison also skips a NaN sigma.
            if (!(t.sigf[ri] > 0)) continue;
            ASSERT_LT(row, o.size());
            std::istringstream s(o[row++]);
            int h = 0, k = 0, l = 0, test = 0;
            double f = 0, sigma = 0;
            s >> h >> k >> l >> f >> sigma >> test;
            const toolkit::miller_index obs = toolkit::observed_indices(
                sym.operators, sym.inverse, {t.hkls[ri][0], t.hkls[ri][1], t.hkls[ri][2], t.hkls[ri][3]});
            EXPECT_EQ(obs, (toolkit::miller_index{h, k, l}));
            // Four digits are worst at 1.000, where rounding by 0.0005 is 5e-4 of the value; 6e-4
            // leaves a little margin.
            EXPECT_NEAR(f, t.f[ri], 6e-4 * t.f[ri]);  // G12.4: four significant digits
            EXPECT_NEAR(sigma, t.sigf[ri], 6e-4 * t.sigf[ri]);
            EXPECT_EQ(test, t.test[u]);
            tests += test;
        }
    // Guards against a run with no flags at all, in which the comparison of the TEST values would
    // hold trivially.
    EXPECT_GT(tests, 0);
}

TEST_F(PackageFiles, Ccp4TextAndF2mtzGiveTheMtzOfTheirLabels)
{
    for (std::size_t k = 2; k < std::size(runs); ++k) {
        const std::string text = produce(runs[k]);
        // The end of the command text that the program prints for the user, with one wavelength
        // line for the single data set.
        EXPECT_NE(out_.find("\n DWAVELENGTH FILE 1 1    1.00000\n END\nEOF\n"), std::string::npos) << out_;
        const std::vector<std::string> lines = lines_of(text);
        const std::vector<std::string> f2mtz = lines_of(read_file("F2MTZ.INP"));
        ASSERT_EQ(f2mtz.size(), 7u);
        EXPECT_EQ(f2mtz[0], "TITLE QEM to MTZ");
        EXPECT_EQ(f2mtz[1], "FILE " + runs[k].name);
        EXPECT_EQ(f2mtz[2], "SYMMETRY   19");
        EXPECT_EQ(f2mtz[3], "CELL     42.600    51.800    63.900    90.000    90.000    90.000");
        EXPECT_EQ(f2mtz[6], "END");
        // In the order of runs from entry 2: anomalous amplitudes, intensities with amplitudes,
        // plain amplitudes, intensities only. FreeRflag appears just in the two runs that generate
        // a test set.
        const std::pair<std::string, std::string> label_lines[] = {
            {"LABOUT  H K L FP SIGFP DANO SIGDANO ISYM FreeRflag", "CTYPOUT H H H  F   Q    D      Q      Y      X"},
            {"LABOUT  H K L IMEAN SIGIMEAN I(+) SIGI(+) I(-) SIGI(-) FP SIGFP F(+) SIGF(+) F(-) SIGF(-) FreeRflag",
             "CTYPOUT H H H  J       Q      K      M      K    M      F   Q    G     L      G     L    X"},
            {"LABOUT  H K L FP SIGFP", "CTYPOUT H H H  F   Q"},
            {"LABOUT  H K L IMEAN SIGIMEAN I(+) SIGI(+) I(-) SIGI(-)", "CTYPOUT H H H  J       Q      K      M      K    M"},
        };
        EXPECT_EQ(f2mtz[4], label_lines[k - 2].first);
        EXPECT_EQ(f2mtz[5], label_lines[k - 2].second);
        const std::vector<std::string> o = oracle(runs[k].name);
        // The four lines are the row and column counts, the labels, the column types, and the
        // number of missing values in each column.
        ASSERT_EQ(o.size(), 4u) << runs[k].name;
        std::istringstream head(o[0]);
        std::size_t rows = 0, columns = 0;
        head >> rows >> columns;
        EXPECT_EQ(rows, lines.size()) << runs[k].name;
        EXPECT_EQ("LABOUT  " + o[1], f2mtz[4].substr(0, 8) + o[1]);
        // The key words LABOUT and CTYPOUT are cut off and the rest is compared word by word, so
        // the padding that aligns types under labels does not matter.
        std::istringstream lab(f2mtz[4].substr(6)), typ(f2mtz[5].substr(7)), gl(o[1]), gt(o[2]), gn(o[3]);
        std::vector<std::string> expected_labels, expected_types, labels, types;
        for (std::string w; lab >> w;) expected_labels.push_back(w);
        for (std::string w; typ >> w;) expected_types.push_back(w);
        for (std::string w; gl >> w;) labels.push_back(w);
        for (std::string w; gt >> w;) types.push_back(w);
        EXPECT_EQ(labels, expected_labels) << runs[k].name;
        EXPECT_EQ(types, expected_types) << runs[k].name;
        EXPECT_EQ(columns, labels.size());
        // Every line holds a value or an empty field for each column.
        std::vector<std::size_t> empty(labels.size(), 0);
        for (const std::string& l : lines) {
            std::size_t col = 0, pos = 0;
            // Splits one line at its commas. For example 1,2,, gives the fields 1, 2 and an empty
            // one, and the empty rest behind the last comma ends the loop, so the line has three
            // columns.
            for (;;) {
                const std::size_t comma = l.find(',', pos);
                const std::string field = l.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                // A comma at the end of a line closes its last field; what follows it is not a
                // further column.
                if (comma == std::string::npos && field.empty()) break;
                // The bound on col keeps a line with too many fields from writing past the
                // counters; such a line is then reported by the column check below.
                if (col < empty.size() && field.find_first_not_of(' ') == std::string::npos) ++empty[col];
                ++col;
                if (comma == std::string::npos) break;
                pos = comma + 1;
            }
            EXPECT_EQ(col, labels.size()) << l;
        }
        std::vector<std::size_t> gemmi_empty;
        for (std::size_t n; gn >> n;) gemmi_empty.push_back(n);
        // Empty fields must arrive in the MTZ file as missing values, column by column, and not as
        // zeros.
        EXPECT_EQ(gemmi_empty, empty) << runs[k].name;
    }
}

TEST_F(PackageFiles, AnInheritedTestSetKeepsEveryFlag)
{
    const std::string shelx = produce(runs[0]);
    // Read now, because later runs write their own QEMEXPORT.LP over this one.
    const std::string first_lp = read_file("QEMEXPORT.LP");
    const std::string total_key = " NUMBER OF UNIQUE REFLECTIONS ASSIGNED TO TEST SET ";
    const std::size_t at = first_lp.find(total_key);
    ASSERT_NE(at, std::string::npos);
    // The count stands right-aligned in the eight columns behind the key, and stoi skips the
    // blanks in front of it.
    const int unique_tests = std::stoi(first_lp.substr(at + total_key.size(), 8));
    ASSERT_GT(unique_tests, 10);
    // This run generates no flags of its own. The file can therefore equal the first one only if
    // each inherited flag is found again and none is added.
    ASSERT_EQ(run(example_input + "OUTPUT_FILE=again.shelx SHELX\nINHERIT_TEST_REFLECTIONS_FROM_FILE=example.shelx SHELX\n"), 0)
        << out_ << err_;
    EXPECT_EQ(read_file("again.shelx"), shelx);
    const std::string cns = produce(runs[1]);
    // The same round trip with mates kept apart and through the CNS reader, whose flags sit in a
    // TEST item instead of a sign.
    ASSERT_EQ(run(example_input + "OUTPUT_FILE=again.cns CNS\nFRIEDEL'S_LAW=FALSE\n"
                                  "INHERIT_TEST_REFLECTIONS_FROM_FILE=example.cns CNS\n"),
              0)
        << out_ << err_;
    EXPECT_EQ(read_file("again.cns"), cns);
    // Half of the inherited set, then new flags beyond its resolution.
    ASSERT_EQ(run("INPUT_FILE=QEM_ASCII.HKL\nINCLUDE_RESOLUTION_RANGE=20 3.0\nOUTPUT_FILE=more.shelx SHELX\n"
                  "INHERIT_TEST_REFLECTIONS_FROM_FILE=example.shelx SHELX\nINHERIT_FRACTION_OF_TEST_REFLECTIONS=0.5\n"
                  "GENERATE_FRACTION_OF_TEST_REFLECTIONS=0.1\n"),
              0);
    const std::string lp = read_file("QEMEXPORT.LP");
    // Rounding up follows from starting with the first: of 11 flags, numbers 1, 3, 5, 7, 9 and 11
    // are kept, which is (11 + 1) / 2 = 6.
    const std::string inherited = std::to_string((unique_tests + 1) / 2);  // the first, then every second
    EXPECT_NE(lp.find(" NUMBER OF UNIQUE TEST REFLECTIONS INHERITED       " + std::string(8 - inherited.size(), ' ') + inherited),
              std::string::npos)
        << lp;
}

// A table of 1000 unique reflections whose resolution order runs against their index order, so
// that flags spaced by index instead of by resolution would be noticed.
TEST(TestSet, GenerationSpreadsOverResolution)
{
    export_reflection_table t;
    t.nuni = 1000;
    for (std::int32_t u = 0; u < 1000; ++u) {
        t.hkls.push_back({static_cast<std::int16_t>(u + 1), 0, 0, 1});
        t.d2.push_back(static_cast<float>(1000 - u));  // the reverse of index order
        t.first.push_back(u);
        t.last.push_back(u);
        // d2 falls from 1000 to 1 as u grows, so position 0 in resolution order belongs to u =
        // 999.
        t.order.push_back(999 - u);
    }
    t.nrec = 1000;
    export_parameters p;
    p.generate_fraction = 0.05f;
    p.inherit_fraction = 0;
    const export_symmetry sym = *set_up_symmetry(1, {40, 50, 60, 90, 90, 90});
    toolkit::report_sink report;
    ::testing::internal::CaptureStdout();
    define_test_set(report, sym, p, t);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // A fraction of 0.05 means one flag in 1/0.05 = 20, hence 1000/20 = 50.
    EXPECT_EQ(t.ntest, 50);
    // i counts from 0, so the flagged positions 1, 21, ..., 981 are the second of each run of
    // twenty. The test array starts out empty and is sized by define_test_set.
    for (std::size_t i = 0; i < 1000; ++i)  // positions 2, 22, ..., 982 in resolution order
        EXPECT_EQ(t.test[static_cast<std::size_t>(t.order[i])], (i % 20 == 1) ? 1 : 0) << i;
    EXPECT_NE(out.find(" NUMBER OF UNIQUE TEST REFLECTIONS NEWLY GENERATED       50\n"), std::string::npos);

    // No unique reflection: nothing to flag and nothing written out of range.
    export_reflection_table empty;
    ::testing::internal::CaptureStdout();
    define_test_set(report, sym, p, empty);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(empty.ntest, 0);
    EXPECT_TRUE(empty.test.empty());
}

TEST(PackageLines, LayoutsOfSingleRecords)
{
    const export_symmetry sym = *set_up_symmetry(19, {42.6f, 51.8f, 63.9f, 90, 90, 90});
    export_reflection_table t;
    // 1 2 3 acentric with only its - mate, 0 2 0 centric.
    t.hkls = {{0, 2, 0, 1}, {1, 2, 3, -1}};
    // Both intensities are at the edge of the eight-column SHELX field: -999.5 still keeps its
    // decimal, and 999999. fills seven characters.
    t.iobs = {-999.5f, 999999.0f};
    t.sigi = {1.0f, 2.0f};
    t.f = {5.0f, 30.0f};
    // A sigma of -1 marks a record without amplitude, which is why nsusp is 1 below and why the
    // amplitude files leave out 0 2 0.
    t.sigf = {-1.0f, 1.5f};
    t.d2 = {0, 0};
    t.first = {0, 1};
    t.last = {0, 1};
    t.centric = {1, 0};
    t.test = {0, 1};
    t.nrec = t.nuni = 2;
    t.ntest = 1;
    t.nsusp = 1;
    // Starts at 0 so that the check for 1 proves the writer sets it. The largest value, 999999,
    // just fits, so nothing is scaled down.
    float scale = 0;
    const std::vector<std::string> shelx = lines_of(shelx_file(sym, t, scale).text);
    ASSERT_EQ(shelx.size(), 3u);
    EXPECT_EQ(scale, 1.0f);
    EXPECT_EQ(shelx[0], "   0   2   0  -999.5   1.000   1");
    // The fourth key element is -1, so the observed indices -1 -2 -3 are written; the final -1 is
    // the test flag.
    EXPECT_EQ(shelx[1], "  -1  -2  -3 999999.   2.000  -1");
    // The line with indices 0 0 0 ends the data for SHELX and is no reflection.
    EXPECT_EQ(shelx[2], "   0   0   0      0.    0.00   0");
    const std::vector<std::string> cns = lines_of(cns_file(sym, 1, t).text);
    ASSERT_EQ(cns.size(), 6u);
    // Only one of the two records has an amplitude, and the announced number has to match the
    // lines that follow.
    EXPECT_EQ(cns[0], " NREFlection=1");
    EXPECT_EQ(cns[1], " ANOMalous=TRUE");
    EXPECT_EQ(cns[5], " INDEx   -1   -2   -3 FOBS=   30.00     SIGMA=   1.500     TEST= 1");
    const std::vector<std::string> ccp4 = lines_of(ccp4_file(package::ccp4, 1, t).text);
    ASSERT_EQ(ccp4.size(), 1u);  // the centric one has no amplitude
    EXPECT_EQ(lines_of(ccp4_file(package::ccp4_i, 1, t).text).size(), 2u);  // intensities: every unique one
    // Unlike SHELX and CNS, this file names the unique reflection 1 2 3 and leaves it to ISYM to
    // say that the value came from the - mate. The two adjacent commas are the empty DANO and
    // SIGDANO.
    EXPECT_EQ(ccp4[0], "     1,     2,     3, 0.300E+02, 0.150E+01,,,2,1");  // no DANO; ISYM 2; test
    const std::vector<std::string> xtal = lines_of(xtalview_file(t).text);
    ASSERT_EQ(xtal.size(), 1u);
    // The + mate is missing and gets 0.00 with the largest sigma, 9999.00. The amplitude 30 is the
    // largest value and becomes 9999, a factor of 333.3, so its sigma 1.5 turns into 499.95.
    EXPECT_EQ(xtal[0], "    1    2    3    0.00 9999.00 9999.00  499.95");
    // Without test reflections the CNS file loses both the TEST items and the header line that
    // declares them, which makes five lines instead of six.
    t.ntest = 0;
    const std::string plain_cns = cns_file(sym, 0, t).text;
    EXPECT_EQ(lines_of(plain_cns).size(), 5u);
    EXPECT_EQ(plain_cns.find("TEST"), std::string::npos);
    EXPECT_NE(plain_cns.find(" ANOMalous=FALSe\n"), std::string::npos);
    const std::vector<std::string> plain = lines_of(ccp4_file(package::ccp4, 0, t).text);
    ASSERT_EQ(plain.size(), 1u);
    // With mates merged and no test set only H K L FP SIGFP remain: three fields of six characters
    // and two of ten, each with its comma, 3 * 7 + 2 * 11 = 43.
    EXPECT_EQ(plain[0].size(), 43u);
}

// Values at the edges of every field: indices of a 1200 A cell at 1.1 A resolution, sigmas far
// above every intensity or amplitude. Each field holds its value with a blank before it (SHELX
// reads fixed columns and needs no blank), or the writer refuses by name.
TEST(PackageLines, FieldsHoldTheirValuesOrTheWriterRefuses)
{
    const export_symmetry sym = *set_up_symmetry(1, {1200, 1200, 1200, 90, 90, 90});
    export_reflection_table t;
    // The index -1006 has five characters and would fill a five-column field without leaving a
    // blank before it.
    t.hkls = {{-105, -1006, 3, 1}, {1090, 0, -1000, 1}, {1, 2, 3, 1}};
    t.iobs = {2.0f, -1.0f, 1.5f};
    // The sigma of 5e6 is larger than 999999, the largest number that SHELX's field holds,
    // although the intensities themselves are small.
    t.sigi = {5.0e6f, 3.0f, 1.0f};
    t.f = {1.5f, 0.5f, 1.0f};
    t.sigf = {4.0e4f, 2.0f, 1.0f};
    t.d2 = {0, 0, 0};
    t.first = {0, 1, 2};
    t.last = {0, 1, 2};
    t.centric = {0, 0, 0};
    t.test = {0, 0, 0};
    t.nrec = t.nuni = 3;
    const std::vector<std::string> cns = lines_of(cns_file(sym, 0, t).text);
    ASSERT_EQ(cns.size(), 7u);
    // As iotbx.cns reads them back: (-105, -1006, 3), (1090, 0, -1000), (1, 2, 3).
    EXPECT_EQ(cns[4], " INDEx -105  -1006    3 FOBS=   1.500     SIGMA=  0.4000E+05");
    // The index -1000 gets a wider field than its neighbours, so a blank still separates it from
    // the 0. CNS reads items by blanks, not by columns, and accepts the uneven widths.
    EXPECT_EQ(cns[5], " INDEx 1090    0  -1000 FOBS=  0.5000     SIGMA=   2.000    ");
    EXPECT_EQ(cns[6], " INDEx    1    2    3 FOBS=   1.000     SIGMA=   1.000    ");

    const package_file xtal = xtalview_file(t);
    // XtalView's index fields cannot be widened, so the writer returns a message naming the
    // indices in place of a damaged file.
    EXPECT_EQ(xtal.refusal, "INDICES   -105  -1006      3 DO NOT FIT THE I5 FIELDS OF XTALVIEW");

    // With indices that fit, the sigma of 4e4 sets the scale and no field overflows.
    t.hkls[0] = {-999, 9999, 3, 1};
    // With this change the three records have indices of at most four characters, so the same
    // table can now be written.
    t.hkls[1] = {1, 1, 1, 1};
    const package_file fitting = xtalview_file(t);
    EXPECT_TRUE(fitting.refusal.empty());
    const std::vector<std::string> x = lines_of(fitting.text);
    ASSERT_EQ(x.size(), 3u);
    // The factor is 9999/4e4 = 0.25, so the amplitude 1.5 becomes 0.37 and its sigma 9999.00. The
    // missing - mate gets 0.00 and the largest sigma.
    EXPECT_EQ(x[0], " -999 9999    3    0.37 9999.00    0.00 9999.00");
    float scale = 0;
    const std::vector<std::string> shelx = lines_of(shelx_file(sym, t, scale).text);
    ASSERT_EQ(shelx.size(), 4u);
    // The largest sigma decides the factor, here about 0.2, which turns the intensity 2.0 into
    // 0.40.
    EXPECT_FLOAT_EQ(scale, 999999.0f / 5.0e6f);
    // The indices -999 and 9999 touch because each fills its four columns; a reader that goes by
    // columns still separates them.
    EXPECT_EQ(shelx[0], "-9999999   3    0.40 999999.   1");
    // Asterisks are what a Fortran-style field shows when its number does not fit.
    for (const std::string& l : shelx) EXPECT_EQ(l.find('*'), std::string::npos) << l;
}

}  // namespace
}  // namespace qem::exporter

namespace qem::exporter {
namespace {

using InheritedTestSet = testing::export_directory;

TEST_F(InheritedTestSet, CnsAndShelxLines)
{
    const export_symmetry sym = *set_up_symmetry(19, {42.6f, 51.8f, 63.9f, 90, 90, 90});
    // The upper limit in 1/d^2 lies at 5 5 5, so 9 9 9 falls outside it while the other indices in
    // the file fall inside.
    const float d2high = inverse_d2(sym, 5, 5, 5);
    write_file("t.cns", " NREFlection=6\n"
                        " INDEx    1    2    3 FOBS= 10 SIGMA= 1 TEST= 1\n"
                        " INDE -1 -2 -3 FOBS= 10 SIGMA= 1\n"  // a Friedel mate, no TEST: not a test reflection
                        " INDEx    2    3    4 FOBS= 10 SIGMA= 1\n"
                        "   TEST= 1\n"                           // continuation: flags 2 3 4
                        " INDEx   -1   -2   -3 FOBS= 10 SIGMA= 1 TEST= 1\n"  // 1 2 3 again
                        " INDEx    1    0    0 FOBS= 10 SIGMA= 1 TEST= 1\n"  // absent
                        " INDEx    9    9    9 FOBS= 10 SIGMA= 1 TEST= 1\n");  // beyond the range
    toolkit::report_sink report;
    inherited_test_set s = read_inherited_test_set(report, sym, "t.cns", "t.cns CNS", test_file_type::cns, 1e-10f, d2high);
    // Kept are 1 2 3 twice, once from its mate -1 -2 -3, and 2 3 4. Repeats are not removed by the
    // reader, so its callers must expect them.
    ASSERT_EQ(s.hkl.size(), 3u);
    EXPECT_FLOAT_EQ(s.d2max, inverse_d2(sym, 9, 9, 9));  // the one beyond the range still counts here
    // Brings equal indices together and carries d2 along, which also frees the checks below from
    // the order of reading.
    sort_by_indices(s.hkl, s.d2);
    EXPECT_EQ(s.hkl[0], (std::array<std::int16_t, 3>{1, 2, 3}));
    EXPECT_EQ(s.hkl[1], (std::array<std::int16_t, 3>{1, 2, 3}));
    EXPECT_EQ(s.hkl[2], (std::array<std::int16_t, 3>{2, 3, 4}));

    write_file("t.shelx", "   1   2   3   10.00   1.000  -1\n"
                          "  -2  -3  -4   10.00   1.000   1\n"
                          "   0   0   0    0.00   0.000   0\n"
                          "   3   4   5   10.00   1.000  -1\n");  // after the end line
    s = read_inherited_test_set(report, sym, "t.shelx", "t.shelx SHELX", test_file_type::shelx, 1e-10f, 1e10f);
    // Only 1 2 3 remains: -2 -3 -4 has the flag 1 of a working reflection, and 3 4 5 stands behind
    // the 0 0 0 line that ends the data.
    ASSERT_EQ(s.hkl.size(), 1u);
    EXPECT_EQ(s.hkl[0], (std::array<std::int16_t, 3>{1, 2, 3}));

    // A line whose sigma field ends before column 28, and a missing file: the read message.
    write_file("bad.shelx", "   1   2   3   10.00  1.0\n");
    for (const std::string& name : {std::string("bad.shelx"), std::string("none.shelx")}) {
        ::testing::internal::CaptureStdout();
        // Both cases must print the message and then throw fatal_error. The text quotes the fourth
        // argument, the name with its type as the user gave it, not the bare path.
        EXPECT_THROW(read_inherited_test_set(report, sym, name, name + " SHELX", test_file_type::shelx, 1e-10f, 1e10f),
                     qem::fatal_error);
        EXPECT_NE(::testing::internal::GetCapturedStdout().find(" !!! ERROR !!! CANNOT OPEN OR READ  FILE " + name + " SHELX\n"),
                  std::string::npos);
    }
}

TEST_F(InheritedTestSet, XtalViewRunWritesOneLinePerUniqueReflection)
{
    write_file("QEM_ASCII.HKL", testing::gunzip(data_path("example_QEM_ASCII.HKL.gz")));
    ASSERT_EQ(run("INPUT_FILE=QEM_ASCII.HKL\nINCLUDE_RESOLUTION_RANGE=20 3.5\nOUTPUT_FILE=x.phs XtalView\n"
                  "GENERATE_FRACTION_OF_TEST_REFLECTIONS=0.1\n"),
              0);
    const std::vector<std::string> lines = lines_of(read_file("x.phs"));
    ASSERT_GT(lines.size(), 100u);
    // Three indices of five columns and four values of eight give 3 * 5 + 4 * 8 = 47; a longer
    // line would mean that a field had overflowed.
    for (const std::string& l : lines) EXPECT_EQ(l.size(), 47u) << l;
    const std::string lp = read_file("QEMEXPORT.LP");
    // The format has one line per unique reflection, so the run merges although the header of the
    // input says MERGE=FALSE.
    EXPECT_NE(lp.find(" MERGE=TRUE \n"), std::string::npos);
    // XtalView lines have no place for a test flag, so the requested fraction of 0.1 is not
    // applied and both totals are 0.
    EXPECT_NE(lp.find(" NUMBER OF UNIQUE REFLECTIONS ASSIGNED TO TEST SET        0\n"), std::string::npos);
    EXPECT_NE(lp.find(" NUMBER OF RECORDS ASSIGNED TO TEST SET               0\n"), std::string::npos);
}

}  // namespace
}  // namespace qem::exporter

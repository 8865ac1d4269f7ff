// QEM_ASCII.HKL: the whole file against an independently formatted golden text, the restored
// indices of real keys in several space groups, the record fields' rounding rules, and the
// errors that must leave no file behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "correction/final_reflection_file.hpp"
#include "scaling/observation_lists.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/space_group.hpp"
#include "toolkit/text.hpp"
#include "toolkit/unit_cell.hpp"

namespace {

namespace qc = qem::correction;
namespace qs = qem::scaling;
namespace qt = qem::toolkit;

// One observation as the tests plant it. Without an explicit key it gets its key from unique_reflection_of.
struct planted {
    planted() = default;
    // Takes the list number and indices; intensity, sigmas, scale and companions keep the defaults
    // below, for tests that check just indices or errors.
    planted(int in_list, const qt::miller_index& indices) : list(in_list), hkl(indices) {}
    planted(int in_list, const qt::miller_index& indices, float g_value, float final_sigma_value)
        : list(in_list), hkl(indices), g(g_value), final_sigma(final_sigma_value) {}

    int list = 0;  // 0: the data set, 1: the reference data set
    qt::miller_index hkl{};
    // sigma goes into the observation arrays as the input value, while final_sigma is handed to
    // the writer separately. A negative final_sigma stands for a rejected observation.
    float iobs = 100, sigma = 10, g = 1, final_sigma = 10;
    // In the order of the companion words, whose peak, corr and psi entries a test can overwrite
    // through their qc::companion indices.
    std::array<float, qc::companion::words> companions{500, 600, 10, 0.5f, 100, 90, 45};
    // When set, arrange takes this key as it stands, which lets a test plant a representative or
    // an operator number that unique_reflection_of would not give for hkl.
    std::optional<qs::hkl_record> key;
};

// The observation arrays and tables of the planted lists, as the sorting and build_observation_tables leave
// them, with g and the final sigma at the sorted positions.
struct arranged {
    std::vector<qt::symmetry_operator_record> operators;
    qs::observation_arrays obs;
    qs::observation_tables tables;
    // Both run parallel to obs.keys, end records included, so position i means the same
    // observation in all of them.
    std::vector<float> g, final_sigma;
};

// Appends the lists one after another to common arrays: each is keyed, sorted and closed by an end
// record, then the tables are built over the whole. A list without observations still gets its end
// record. With two observations in list 0 and none in list 1, the arrays hold four entries and
// starts is {0, 3}.
arranged arrange(int space_group, const qt::cell_constants& cell, const std::vector<planted>& planted_obs, int lists = 2)
{
    arranged a;
    const qt::space_group_lookup lookup = qt::look_up_space_group(qt::xsymy_mode::operators, cell, space_group);
    // An EXPECT, because the fatal ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_GT(lookup.count, 0) << space_group;
    a.operators = lookup.operators;
    // The number of companion values per observation: those of entry i begin at i * words in the
    // flat companions array.
    a.obs.companion_words = qc::companion::words;
    std::vector<std::int32_t> starts;
    for (int list = 0; list < lists; ++list) {
        std::vector<std::pair<qs::hkl_record, const planted*>> entries;
        for (const planted& p : planted_obs) {
            // An observation whose list number is not below `lists` is left out without a message.
            if (p.list != list) continue;
            qs::hkl_record key;
            if (p.key) {
                key = *p.key;
            } else {
                const qt::unique_reflection_key u = qt::unique_reflection_of(p.hkl, a.operators);
                // The record holds 16-bit indices, so planted reflections must stay within that
                // range. s is the signed operator number; its sign tells the measured reflection
                // from its Friedel mate.
                key = {static_cast<std::int16_t>(u.h), static_cast<std::int16_t>(u.k), static_cast<std::int16_t>(u.l),
                       static_cast<std::int16_t>(u.s)};
            }
            // The pointer refers into planted_obs, which is neither changed nor copied while the
            // entries are in use.
            entries.emplace_back(key, &p);
        }
        // Stable, so observations with equal keys keep the order in which they were planted and
        // the order of the arrays is fully determined.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        // Taken before the list is appended, so it is the position of the list's first entry, or
        // of its end record when the list is empty.
        starts.push_back(static_cast<std::int32_t>(a.obs.keys.size()));
        for (const auto& [key, p] : entries) {
            a.obs.keys.push_back(key);
            a.obs.intensities.push_back(p->iobs);
            a.obs.sigmas.push_back(p->sigma);
            a.obs.companions.insert(a.obs.companions.end(), p->companions.begin(), p->companions.end());
            a.g.push_back(p->g);
            a.final_sigma.push_back(p->final_sigma);
        }
        // The end record needs an entry in each array, companions included; leaving one out would
        // shift the values of the next list against their keys.
        a.obs.keys.push_back({qs::end_record_h, 0, 0, 0});
        a.obs.intensities.push_back(0);
        a.obs.sigmas.push_back(-1);
        a.obs.companions.insert(a.obs.companions.end(), qc::companion::words, 0.0f);
        a.g.push_back(1);
        a.final_sigma.push_back(-1);
    }
    // The census comes first because the table builder is given its number of unique reflections.
    const qs::list_census census = qs::census_of_lists(a.obs.keys, starts);
    // The basis of the inverted cell, hence the reciprocal one, in which indices can be turned
    // into 1/d^2.
    const qt::cell_basis reciprocal = qt::standard_basis(qt::invert_cell(cell).cell);
    a.tables = qs::build_observation_tables(a.operators, reciprocal, a.obs.keys, starts, census.unique_reflections);
    return a;
}

// The output name QEM_ASCII.HKL is fixed and has no directory, so callers first make a
// temp_dir(true) and then read the file back through it.
qc::final_file_counts write(qt::report_sink& report, const qem::formats::qem_ascii_header& header, const arranged& a)
{
    return qc::write_final_reflection_file(report, header, a.operators, a.obs, a.tables, a.g, a.final_sigma);
}

// A file that cannot be opened gives an empty vector rather than an error; callers notice it by
// the number of lines or by at().
std::vector<std::string> file_lines(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The data records of a written file (the lines between the header and the end line).
std::vector<std::string> records(const std::vector<std::string>& lines)
{
    // The markers must match whole lines. If one is missing or they are in the wrong order, the
    // result is empty, which the callers' size checks then report.
    auto first = std::find(lines.begin(), lines.end(), "!END_OF_HEADER");
    auto last = std::find(lines.begin(), lines.end(), "!END_OF_DATA");
    if (first == lines.end() || last == lines.end() || first > last) return {};
    return {first + 1, last};
}

qt::miller_index record_hkl(const std::string& record)
{
    // Three columns of six characters; stoi skips the leading blanks, so "     1    -2     3"
    // gives {1, -2, 3}.
    return {std::stoi(record.substr(0, 6)), std::stoi(record.substr(6, 6)), std::stoi(record.substr(12, 6))};
}

std::vector<std::string> directory_names(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // directory_iterator has no defined order. Expected lists of names must therefore be written
    // in sorted order too.
    std::sort(names.begin(), names.end());
    return names;
}

// The header values of tools/gen_final_reflection_file_golden.py.
qem::formats::qem_ascii_header golden_header()
{
    // WholeFileMatchesTheGoldenText compares these values as formatted text, so a change here
    // needs the same change in the generator script and a new golden file. The other tests need
    // just some complete header.
    qem::formats::qem_ascii_header h;
    h.date = "07-Mar-2024";
    h.version = qem::fixed("0.9.1  BUILT=2024-03-01", 40);
    h.profile_fitting = " TRUE ";
    h.name_template = qem::fixed("images/lyso_1_?????.cbf", 512);
    h.data_range_first = 1;
    h.data_range_last = 90;
    h.geometry.rotation_axis = {0.999987f, -0.003521f, 0.003712f};
    h.geometry.oscillation_range = 0.1f;
    h.geometry.starting_angle = -12.5f;
    h.geometry.starting_frame = 1;
    h.resolution_range[0] = 20.0f;
    h.geometry.space_group_number = 96;
    h.geometry.cell = {78.95f, 78.95f, 37.02f, 90, 90, 90};
    h.geometry.cell_axes = {12.345f, -77.912f, 1.234f, 77.103f, 12.004f, -3.251f, -0.512f, 1.903f, 36.951f};
    h.reflecting_range_esd = 0.105f;
    h.beam_divergence_esd = 0.032f;
    h.geometry.wavelength = 0.97946f;
    h.geometry.incident_beam = {0.002f, -0.003f, 1.02097f};
    h.fraction_of_polarization = 0.99f;
    h.polarization_plane_normal = {0, 1, 0};
    h.air = 0.000328f;
    h.silicon = 3.953f;
    h.sensor_thickness = 0.45f;
    h.detector = qem::fixed("PILATUS 6M", 80);
    h.overload = 1048576;
    h.geometry.nx = 2463;
    h.geometry.ny = 2527;
    h.geometry.qx = h.geometry.qy = 0.172f;
    h.geometry.orgx = 1231.47f;
    h.geometry.orgy = 1265.83f;
    h.geometry.distance = 250.125f;
    h.geometry.detector_axes = {1, 0, 0, 0, 0.999f, -0.0447f, 0, 0, 1};
    h.variance_model = {1.0234f, 0.00031f};
    return h;
}

// Each line holds the list number, h k l, IOBS, sigma, g, the final sigma and then the companion
// words. Blank lines and lines starting with # are skipped.
std::vector<planted> golden_observations()
{
    std::ifstream in(std::string(QEM_TEST_DATA) + "/final_reflection_file_observations.txt");
    EXPECT_TRUE(in) << "fixture missing";
    std::vector<planted> obs;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        planted p;
        s >> p.list >> p.hkl[0] >> p.hkl[1] >> p.hkl[2] >> p.iobs >> p.sigma >> p.g >> p.final_sigma;
        for (float& c : p.companions) s >> c;
        // The fixture counts lists from 1, planted from 0.
        p.list -= 1;
        obs.push_back(p);
    }
    return obs;
}

// The same cell as in golden_header: this one goes into the tables, the header's into the text, so
// the two must change together. Its equal a and b suit the tetragonal group 96.
const qt::cell_constants golden_cell{78.95f, 78.95f, 37.02f, 90, 90, 90};
// Unequal lengths and oblique angles, for the tests in P1, where no symmetry constrains the cell.
const qt::cell_constants triclinic_cell{10, 11, 12, 80, 85, 95};

TEST(FinalReflectionFile, WholeFileMatchesTheGoldenText)
{
    // The fixture holds an absent reflection (0 0 15, the largest 1/d^2 of the data set, left
    // out of the resolution limit but written), a unique reflection seen only in the reference
    // data (20 5 9, larger still, neither written nor counted), three rejected observations
    // (one of them without a model sigma, -1), and the rounding edges of PEAK, CORR and PSI.
    qem::testing::temp_dir dir(true);
    const arranged a = arrange(96, golden_cell, golden_observations());
    qc::final_file_counts counts;
    {
        // The sink lives in its own block so that it is destroyed before VODIDAZ.LP is read back
        // below.
        qt::report_sink report("VODIDAZ.LP");
        testing::internal::CaptureStdout();
        counts = write(report, golden_header(), a);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the summary goes to the report only";
    }
    // Rejected observations are written too: 7 records are 4 accepted and 3 rejected, the figures
    // of the report lines below.
    EXPECT_EQ(counts.records, 7);
    EXPECT_EQ(counts.rejected, 3);
    std::ifstream golden(std::string(QEM_TEST_DATA) + "/final_reflection_file_golden.txt");
    std::stringstream expected;
    expected << golden.rdbuf();
    EXPECT_EQ(dir.read("QEM_ASCII.HKL"), expected.str());
    EXPECT_EQ(dir.read("VODIDAZ.LP"),
              "\n"
              " NUMBER OF REFLECTION RECORDS ON OUTPUT FILE \"QEM_ASCII.HKL\"           7\n"
              " NUMBER OF ACCEPTED OBSERVATIONS (INCLUDING SYSTEMATIC ABSENCES)       4\n"
              " NUMBER OF REJECTED MISFITS & ALIENS (marked by -1*SIGMA(IOBS))        3\n"
              "\n");
    // This also shows that a successful write leaves no temporary file beside the result.
    EXPECT_EQ(directory_names(dir.path()), (std::vector<std::string>{"QEM_ASCII.HKL", "VODIDAZ.LP"}));
}

TEST(FinalReflectionFile, FormatLineFollowsFriedelsLawInEqualLength)
{
    qem::testing::temp_dir dir(true);
    const arranged a = arrange(1, triclinic_cell, {planted{0, {1, 2, 3}}});
    std::string lines[2];
    for (bool friedel_false : {false, true}) {
        qem::formats::qem_ascii_header h = golden_header();
        h.friedels_law = friedel_false ? qem::formats::header_flag::false_value : qem::formats::header_flag::true_value;
        qt::report_sink report("VODIDAZ.LP");
        write(report, h, a);
        // Index 0 holds the TRUE line and index 1 the FALSE line. The second pass writes over the
        // file of the first, so the line is taken at once.
        lines[friedel_false] = file_lines(dir / "QEM_ASCII.HKL").at(0);
    }
    EXPECT_EQ(lines[0], "!FORMAT=QEM_ASCII    MERGE=FALSE    FRIEDEL'S_LAW=TRUE ");
    EXPECT_EQ(lines[1], "!FORMAT=QEM_ASCII    MERGE=FALSE    FRIEDEL'S_LAW=FALSE");
}

TEST(FinalReflectionFile, MeasuredIndicesComeBackWhicheverMateIsTheKey)
{
    // In P1, (1,2,3) measured gives the key (1,2,3,+1) and (-1,-2,-3) measured (1,2,3,-1); a key
    // (-1,-2,-3,-1), the Friedel mate as representative, must also give 1 2 3 back. Records
    // follow the keys: unique h ascending, then the signed operator number.
    qem::testing::temp_dir dir(true);
    planted mate{0, {1, 2, 3}};
    // The sign of the last number says that the Friedel mate of the key was measured: operator 1
    // of P1 is the identity, so (-1,-2,-3) is negated back to (1,2,3).
    mate.key = qs::hkl_record{-1, -2, -3, -1};
    const arranged a = arrange(1, triclinic_cell, {planted{0, {1, 2, 3}}, planted{0, {-1, -2, -3}}, mate});
    qt::report_sink report("VODIDAZ.LP");
    write(report, golden_header(), a);
    const std::vector<std::string> r = records(file_lines(dir / "QEM_ASCII.HKL"));
    ASSERT_EQ(r.size(), 3u);
    // The sorted keys are (-1,-2,-3,-1), (1,2,3,-1) and (1,2,3,+1). The explicitly keyed mate
    // therefore comes first although it was planted last, and the two others come out in reverse
    // order of planting.
    EXPECT_EQ(r[0].substr(0, 18), "     1     2     3");
    EXPECT_EQ(r[1].substr(0, 18), "    -1    -2    -3");
    EXPECT_EQ(r[2].substr(0, 18), "     1     2     3");
}

TEST(FinalReflectionFile, EveryReflectionOfABoxComesBackAsMeasured)
{
    // Real unique_reflection_of keys through the sorting, the tables and the writer: each written record holds
    // exactly the indices planted, in the order of their unique reflections.
    struct group {
        int number;
        qt::cell_constants cell;
    };
    // Each cell obeys the constraints of its group, such as a = b and gamma = 120 for the
    // hexagonal axes, because the operators are looked up with the cell.
    const group groups[] = {
        {1, triclinic_cell},
        {4, {10, 11, 12, 90, 100, 90}},
        {19, {10, 11, 12, 90, 90, 90}},
        {96, {20, 20, 30, 90, 90, 90}},
        {146, {20, 20, 30, 90, 90, 120}},  // hexagonal axes, rhombohedral centring
        {152, {20, 20, 30, 90, 90, 120}},
        {197, {20, 20, 20, 90, 90, 90}},
    };
    qem::testing::temp_dir dir(true);
    for (const group& gr : groups) {
        std::vector<planted> box;
        std::vector<qt::miller_index> planted_hkl;
        for (int h = -4; h <= 4; ++h)
            for (int k = -4; k <= 4; ++k)
                for (int l = -4; l <= 4; ++l) {
                    // The origin is not a reflection: it has no finite resolution.
                    if (h == 0 && k == 0 && l == 0) continue;
                    box.push_back(planted{0, {h, k, l}});
                    planted_hkl.push_back({h, k, l});
                }
        const arranged a = arrange(gr.number, gr.cell, box, 1);
        qt::report_sink report("VODIDAZ.LP");
        const qc::final_file_counts counts = write(report, golden_header(), a);
        // 9 * 9 * 9 index triples less the origin. The same number holds for the centred groups,
        // as systematically absent reflections are written as well.
        EXPECT_EQ(counts.records, 728) << gr.number;

        std::vector<qt::miller_index> written;
        // The lowest 16-bit value in each place, so that the first record passes the order check.
        qt::unique_reflection_key previous{-32768, -32768, -32768, -32768};
        for (const std::string& rec : records(file_lines(dir / "QEM_ASCII.HKL"))) {
            const qt::miller_index hkl = record_hkl(rec);
            // The key is worked out again from the indices in the file, so a wrongly restored
            // index can also show up as a break in the order.
            const qt::unique_reflection_key key = qt::unique_reflection_of(hkl, a.operators);
            EXPECT_LE(previous, key) << gr.number << ": " << rec;
            previous = key;
            written.push_back(hkl);
        }
        // Records are in key order and planted_hkl in loop order. With both sorted, the comparison
        // finds lost, doubled and altered indices alike.
        std::sort(written.begin(), written.end());
        std::sort(planted_hkl.begin(), planted_hkl.end());
        EXPECT_EQ(written, planted_hkl) << "space group " << gr.number;
    }
}

TEST(FinalReflectionFile, RoundingOfPeakCorrAndPsi)
{
    struct field_case {
        float peak, corr, psi;
        const char* peak_corr_psi;  // columns 76 to 91
    };
    // Halves round away from zero: 98.5 gives 99 and -0.5 gives -1, where rounding to even would
    // give 98 and 0. CORR stops at -99, so -99.5 does not become -100, but 100.5 still gives 101.
    // PSI above 999 becomes 9999.00, while 999 itself and -999.5 are printed as they are.
    const field_case cases[] = {
        {99.5f, 90, 45, " 100  90   45.00"},
        {98.5f, -150, 1000, "  99 -99 9999.00"},
        {-0.5f, -99.4f, 999, "  -1 -99  999.00"},
        {0.49f, -99.5f, 999.01f, "   0 -99 9999.00"},
        {75.5f, -98.5f, -999.5f, "  76 -99 -999.50"},
        {12.4f, 100.5f, 0.004f, "  12 101    0.00"},
    };
    std::vector<planted> obs;
    int h = 1;
    for (const field_case& c : cases) {
        // A separate h per case, counted from 1, so that a record names its case whatever the
        // order in the file.
        planted p{0, {h++, 0, 0}};
        p.companions[qc::companion::peak] = c.peak;
        p.companions[qc::companion::corr] = c.corr;
        p.companions[qc::companion::psi] = c.psi;
        obs.push_back(p);
    }
    qem::testing::temp_dir dir(true);
    const arranged a = arrange(1, triclinic_cell, obs);
    qt::report_sink report("VODIDAZ.LP");
    write(report, golden_header(), a);
    const std::vector<std::string> r = records(file_lines(dir / "QEM_ASCII.HKL"));
    ASSERT_EQ(r.size(), std::size(cases));
    for (const std::string& rec : r) {
        // The 75 characters before PEAK and the 4 + 4 + 8 of PEAK, CORR and PSI; substr(75) below
        // relies on it.
        ASSERT_EQ(rec.size(), 91u) << rec;
        // h - 1 is the index of the case, the inverse of the numbering used when planting.
        const field_case& c = cases[static_cast<std::size_t>(record_hkl(rec)[0] - 1)];
        EXPECT_EQ(rec.substr(75), c.peak_corr_psi) << "PEAK " << c.peak << " CORR " << c.corr << " PSI " << c.psi;
    }
}

TEST(FinalReflectionFile, ScaledSigmaKeepsTheSignOfTheFinalSigma)
{
    // I*g and sigma*g, sigma the final one (not the input sigma 10): rejected (negative) and "no value" (-1, giving -g)
    // records are written and counted as rejected.
    const planted kept{0, {1, 0, 0}, 1.5f, 12}, rejected{0, {2, 0, 0}, 1.5f, -12}, no_value{0, {3, 0, 0}, 1.5f, -1};
    qem::testing::temp_dir dir(true);
    const arranged a = arrange(1, triclinic_cell, {kept, rejected, no_value});
    qt::report_sink report("VODIDAZ.LP");
    const qc::final_file_counts counts = write(report, golden_header(), a);
    EXPECT_EQ(counts.records, 3);
    // The negative sign alone decides: -12 and -1 both count as rejected.
    EXPECT_EQ(counts.rejected, 2);
    const std::vector<std::string> r = records(file_lines(dir / "QEM_ASCII.HKL"));
    ASSERT_EQ(r.size(), 3u);
    // The two 11-character fields after the indices: 100 * 1.5 = 150 and 12 * 1.5 = 18. The input
    // sigma would have given 15.
    EXPECT_EQ(r[0].substr(18, 22), "  1.500E+02  1.800E+01");
    EXPECT_EQ(r[1].substr(18, 22), "  1.500E+02 -1.800E+01");
    // The -1 is scaled like any other sigma: -1 * 1.5 = -1.5.
    EXPECT_EQ(r[2].substr(18, 22), "  1.500E+02 -1.500E+00");
}

// A write that must fail with the error `line`, to the report and standard output, and leave
// the directory with the files `names`.
void expect_failed_write(const qem::testing::temp_dir& dir, const arranged& a, const std::string& line,
                         const std::vector<std::string>& names)
{
    {
        qt::report_sink report("VODIDAZ.LP");
        testing::internal::CaptureStdout();
        try {
            write(report, golden_header(), a);
            // A non-fatal failure, so that the function goes on to end the capture of standard
            // output. Returning here would leave the capture running into the next test.
            ADD_FAILURE() << "the write did not fail";
        } catch (const qem::fatal_error& e) {
            EXPECT_EQ(e.exit_code(), 1);
            EXPECT_TRUE(e.reported());
        }
        // The whole output is compared, so a message printed twice or followed by a summary fails
        // as well.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), line + "\n");
    }
    EXPECT_EQ(dir.read("VODIDAZ.LP"), line + "\n");
    // `names` must be sorted and include VODIDAZ.LP, which the sink itself creates.
    EXPECT_EQ(directory_names(dir.path()), names);
}

TEST(FinalReflectionFile, NothingToWriteIsAnError)
{
    // The tables hold unique reflections, but all of them come from the reference data set.
    qem::testing::temp_dir dir(true);
    // Both observations are in list 1, so the data set's own list consists of nothing but its end
    // record.
    const arranged a = arrange(1, triclinic_cell, {planted{1, {1, 2, 3}}, planted{1, {2, 2, 3}}});
    // Makes sure that the error below comes from the lack of data set observations and not from
    // empty tables.
    ASSERT_EQ(a.tables.unique.size(), 2u);
    expect_failed_write(dir, a, " !!! ERROR !!! NO REFLECTION TO WRITE ON \"QEM_ASCII.HKL\"", {"VODIDAZ.LP"});
}

TEST(FinalReflectionFile, BadOperatorNumberLeavesNoPartialFile)
{
    // Far more than one write block of good records before the key that names no operator.
    std::vector<planted> obs;
    // These 12000 records of 91 characters and a line end come to about 1.1 MB. Their h stays at
    // or below 120, so the bad key with h = 200 sorts behind them and is met last.
    for (int h = 1; h <= 120; ++h)
        for (int k = 0; k < 100; ++k) obs.push_back(planted{0, {h, k, 1}});
    planted bad{0, {200, 0, 0}};
    bad.key = qs::hkl_record{200, 0, 0, 2};  // P1 has one operator
    obs.push_back(bad);
    qem::testing::temp_dir dir(true);
    const arranged a = arrange(1, triclinic_cell, obs);
    // Neither the file nor its temporary stays.
    expect_failed_write(dir, a, " !!! ERROR !!! ASSERT VIOLATION IN \"RESTHKL\"", {"VODIDAZ.LP"});
}

TEST(FinalReflectionFile, UnwritableNameIsAnError)
{
    qem::testing::temp_dir dir(true);
    // A directory under the output name cannot be replaced by a file, whatever permissions the
    // user running the test has.
    std::filesystem::create_directory(dir / "QEM_ASCII.HKL");
    const arranged a = arrange(1, triclinic_cell, {planted{0, {1, 2, 3}}});
    expect_failed_write(dir, a, " !!! ERROR !!! CANNOT WRITE \"QEM_ASCII.HKL\"", {"QEM_ASCII.HKL", "VODIDAZ.LP"});
    // The failed write must neither remove the directory in its way nor leave anything inside it.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "QEM_ASCII.HKL"));
}

}  // namespace

// Tests of the quality statistics: the columns of a planted P1 data set against numpy and cctbx
// (tools/gen_quality_statistics_oracle.py plants the same observations), the image subsets,
// the axial and absent list, the reference comparison and the cases that write nothing.
#include "scaling/quality_statistics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scaling/tests/quality_statistics_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/space_group.hpp"

namespace {

using qem::scaling::half_set_generator;
using qem::scaling::quality_statistics_setup;
using qem::scaling::testing::planted_lists;
using qem::scaling::testing::planted_observation;
using qem::scaling::testing::planted_reflection;

// The generator of the oracle script, step for step.
struct splitmix64 {
    // The whole state of the generator, so equal seeds give equal sequences. One draw more or less
    // shifts every value after it.
    std::uint64_t state;
    std::uint64_t next()
    {
        // Unsigned arithmetic wraps modulo 2^64, which this step and the multiplications below
        // rely on.
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them into [0, 1). The
    // largest result is 1 - 2^-53, so 1 itself is never reached.
    double uniform() { return double(next() >> 11) * 0x1p-53; }
};

// Shared by plant_p1 and p1_setup. The cell passed to look_up_space_group in the first test
// repeats these values and has to change with them.
constexpr double cell_edges[3] = {38.0, 45.0, 52.0};

// Plants the data set of the first test. The order of the draws is part of the contract with the
// oracle script: moving, adding or dropping one changes all later reflections and the expected
// columns no longer apply.
std::vector<planted_reflection> plant_p1()
{
    splitmix64 gen{20121030u};
    const float ga = float(1.0 / (cell_edges[0] * cell_edges[0]));
    const float gb = float(1.0 / (cell_edges[1] * cell_edges[1]));
    const float gc = float(1.0 / (cell_edges[2] * cell_edges[2]));
    const float s_max = 0.25f;
    int top[3];
    // Largest index worth trying on each axis: s = (h / a)^2 stays within 0.25 up to h = a / 2, so
    // 38 gives 19, plus 1 as a margin. The test on s makes the real cut.
    for (int i = 0; i < 3; ++i) top[i] = int(std::sqrt(double(s_max)) * cell_edges[i]) + 1;
    std::vector<planted_reflection> out;
    for (int h = 0; h <= top[0]; ++h)
        for (int k = -top[1]; k <= top[1]; ++k)
            for (int l = -top[2]; l <= top[2]; ++l) {
                // Keeps one of each pair (h, k, l) and (-h, -k, -l) and drops (0, 0, 0). The loops
                // run upwards in h, k and l, which gives the ascending order that plant requires.
                if (!(h > 0 || (h == 0 && k > 0) || (h == 0 && k == 0 && l > 0))) continue;
                // The sum is formed in float, and its rounding decides whether a reflection on the
                // limit stays. A different precision or order of terms could let one in or out and
                // so shift the draws that follow.
                const float s = (float(h * h) * ga + float(k * k) * gb) + float(l * l) * gc;
                if (s > s_max) continue;
                // Leaves out about one reflection in ten, so that completeness has something to
                // measure. The draw is spent whether or not the reflection stays.
                if (gen.next() % 10 == 0) continue;
                const double u = gen.uniform();
                // Squaring the uniform number favours weak reflections: u = 0.5 gives a true
                // intensity of 750 out of 3000, with a sigma of 0.25 * 750 + 40 = 227.5.
                const double truth = 3000.0 * u * u;
                const double sigma = 0.25 * truth + 40.0;
                const int m = 1 + int(gen.next() % 4);
                planted_reflection r{std::int16_t(h), std::int16_t(k), std::int16_t(l), 0, s, {{}}};
                for (int j = 0; j < m; ++j) {
                    double noise = 0;
                    // The sum of twelve uniform numbers has mean 6 and variance 12 / 12 = 1, so
                    // after subtracting 6 the noise is close to a standard normal value.
                    for (int t = 0; t < 12; ++t) noise += gen.uniform();
                    noise -= 6.0;
                    // Lies in [0.8, 1.2). Intensity and sigma are both stored divided by g, so
                    // multiplying by the correction factor restores the planted values.
                    const double g = 0.8 + 0.4 * gen.uniform();
                    const double image = double(1 + gen.next() % 100);
                    // One observation in fifty gets a negative stored sigma, the mark of a
                    // rejected misfit; these feed the misfit counts per subset.
                    const bool rejected = gen.next() % 50 == 0;
                    const float stored_s = float(sigma / g);
                    // The signs alternate from +1, so four observations put two in each Friedel
                    // half, while two put only one in each.
                    r.lists[0].push_back({std::int16_t(j % 2 == 0 ? 1 : -1), float((truth + sigma * noise) / g),
                                          rejected ? -stored_s : stored_s, float(g), float(image)});
                }
                out.push_back(r);
            }
    return out;
}

// Writes a report into a temporary directory and returns its lines. Each call builds its own
// generator, so the result depends on the arguments alone and not on earlier calls.
std::vector<std::string> run(const quality_statistics_setup& setup, const planted_lists& p, std::uint32_t seed)
{
    qem::testing::temp_dir dir;
    {
        // The report is closed and leaves this scope before the file is read back.
        qem::toolkit::report_sink report((dir / "STATS.LP").string());
        half_set_generator generator(seed);
        qem::scaling::report_quality_statistics(report, setup, p.tables, p.obs, p.g, p.sigmas, generator);
        report.close();
    }
    return qem::scaling::testing::read_lines(dir / "STATS.LP");
}

// The numbers of a table row after its first field (the limit or "total").
enum column { observed, unique, possible, completeness, r_obs, r_exp, compared, i_sigma, r_meas, cc_half,
              anomalous_cc, sig_ano, nano };
std::vector<double> row_numbers(const std::string& row)
{
    // A positive width is a number to read, in the order of the enum column; a negative entry
    // steps over a single character, such as a percent sign or the significance mark. The 13
    // positive widths must stay in step with the 13 enumerators.
    const int widths[] = {12, 8, 10, 11, -1, 10, -1, 9, -1, 9, 8, 9, -1, 8, -1, 6, -1, 8, 8};
    std::vector<double> out;
    std::size_t at = 9;
    for (int w : widths) {
        if (w < 0) {
            ++at;
            continue;
        }
        // std::stod skips leading blanks but throws on a field without a number, so a shifted
        // column tends to show up here.
        out.push_back(std::stod(row.substr(at, std::size_t(w))));
        at += std::size_t(w);
    }
    return out;
}

// The rows of every table of a report, table by table.
std::vector<std::vector<std::string>> tables_of(const std::vector<std::string>& lines)
{
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("   LIMIT     OBSERVED", 0) != 0) continue;
        out.emplace_back();
        // Two lines down skips the rest of the heading; the table ends at the first empty line or
        // at the end of the report.
        for (std::size_t r = i + 2; r < lines.size() && !lines[r].empty(); ++r) out.back().push_back(lines[r]);
    }
    return out;
}

// Collects the integer behind each line that starts with the label, in report order. Text after
// the integer is ignored, so the size of the result also serves to count matching lines.
std::vector<std::int64_t> numbers_after(const std::vector<std::string>& lines, const std::string& label)
{
    std::vector<std::int64_t> out;
    for (const auto& l : lines)
        if (l.rfind(label, 0) == 0) out.push_back(std::stoll(l.substr(label.size())));
    return out;
}

quality_statistics_setup p1_setup(const std::vector<planted_reflection>& reflections,
                                  const qem::toolkit::space_group_lookup& group)
{
    quality_statistics_setup setup;
    setup.operators = group.operators;
    // For right angles the reciprocal axes lie along the cell axes with lengths 1 / edge, so only
    // the diagonal is filled.
    setup.reciprocal_basis = {float(1 / cell_edges[0]), 0, 0, 0, float(1 / cell_edges[1]), 0, 0, 0,
                              float(1 / cell_edges[2])};
    setup.first_image = 1;
    setup.last_image = 100;
    setup.subsets = 3;
    // The limits start inverted so that the first reflection sets both. They end as the exact
    // range of the planted reflections.
    setup.ss_min = 1e10f;
    setup.ss_max = -1e10f;
    for (const auto& r : reflections) {
        setup.ss_min = std::min(setup.ss_min, r.ss);
        setup.ss_max = std::max(setup.ss_max, r.ss);
    }
    return setup;
}

// One subset of images 1 to 10 of a 50 x 60 x 70 Angstrom orthorhombic cell.
quality_statistics_setup small_setup(const qem::toolkit::space_group_lookup& group, float ss_min, float ss_max)
{
    quality_statistics_setup setup;
    setup.operators = group.operators;
    // The diagonal holds 1/50, 1/60 and 1/70, the same cell as in small_ss.
    setup.reciprocal_basis = {0.02f, 0, 0, 0, 1 / 60.0f, 0, 0, 0, 1 / 70.0f};
    setup.first_image = 1;
    setup.last_image = 10;
    setup.subsets = 1;
    setup.ss_min = ss_min;
    setup.ss_max = ss_max;
    return setup;
}

// The value of 1/d^2 in the 50 x 60 x 70 cell. For (2, 0, 0) it is 4 / 2500 = 0.0016, so d is 25,
// the resolution that the axial list prints for it.
float small_ss(int h, int k, int l) { return float(h * h / 2500.0 + k * k / 3600.0 + l * l / 4900.0); }

}  // namespace

TEST(Corstat, ColumnsOfAPlantedDataSetAgreeWithNumpy)
{
    const std::vector<planted_reflection> reflections = plant_p1();
    const planted_lists p = qem::scaling::testing::plant(reflections, 1);
    const auto group = qem::toolkit::look_up_space_group(qem::toolkit::xsymy_mode::operators,
                                                         {38.0f, 45.0f, 52.0f, 90.0f, 90.0f, 90.0f}, 1);
    const quality_statistics_setup setup = p1_setup(reflections, group);
    const std::vector<std::string> lines = run(setup, p, qem::scaling::default_half_set_seed);

    std::ifstream in(std::string(QEM_TEST_DATA) + "/quality_statistics_oracle.txt");
    ASSERT_TRUE(in.good());
    struct shell_oracle {
        // boundary is used as the permitted difference in possible, so reflections on a shell
        // limit may be counted on either side.
        int possible, boundary, unique;
        double completeness, r_obs, r_meas, cc;
        int nano;
    };
    std::vector<shell_oracle> shells;
    std::vector<std::int64_t> subset_end, subset_observations, subset_misfits;
    for (std::string line; std::getline(in, line);) {
        std::istringstream is(line);
        std::string kind;
        is >> kind;
        if (kind == "shell") {
            int j;
            shell_oracle s;
            is >> j >> s.possible >> s.boundary >> s.unique >> s.completeness >> s.r_obs >> s.r_meas >> s.cc >> s.nano;
            shells.push_back(s);
        } else {
            // Any row that does not begin with "shell" is read as a subset: last image,
            // observations, misfits.
            std::int64_t e, n, m;
            is >> e >> n >> m;
            subset_end.push_back(e);
            subset_observations.push_back(n);
            subset_misfits.push_back(m);
        }
    }
    // Nine resolution shells and the total. The sizes are asserted because the loops below index
    // by them.
    ASSERT_EQ(shells.size(), 10u);
    ASSERT_EQ(subset_end.size(), 3u);

    const auto tables = tables_of(lines);
    ASSERT_EQ(tables.size(), 3u);
    // The last table covers the whole image range, and it is the one the oracle's shells describe.
    const auto& rows = tables.back();
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows.back().substr(0, 9), "    total");
    for (std::size_t j = 0; j < 10; ++j) {
        const auto v = row_numbers(rows[j]);
        const auto& o = shells[j];
        EXPECT_LE(std::fabs(v[possible] - o.possible), o.boundary) << j;
        EXPECT_EQ(v[unique], o.unique) << j;
        // The column is compared to one decimal: rounding accounts for up to 0.05, and the extra
        // 0.001 absorbs the floating-point error.
        EXPECT_NEAR(v[completeness], o.completeness, 0.051) << j;
        EXPECT_NEAR(v[r_obs], o.r_obs, 0.051) << j;
        EXPECT_NEAR(v[r_meas], o.r_meas, 0.051) << j;
        // CC(1/2) depends on random halves that the oracle does not share. Only in shells of at
        // least 1000 reflections is the scatter taken to be small enough for a bound of 2.
        if (o.unique >= 1000) {
            EXPECT_NEAR(v[cc_half], o.cc, 2.0) << j;
        }
        EXPECT_EQ(v[nano], o.nano) << j;
        // No anomalous signal was planted: the anomalous correlation stays small.
        EXPECT_LT(std::fabs(v[anomalous_cc]), 25) << j;
        // The correlation is significant, and marked, in every shell.
        EXPECT_EQ(rows[j][std::size_t(9 + 12 + 8 + 10 + 11 + 1 + 10 + 1 + 9 + 1 + 9 + 8 + 9 + 1 + 8)], '*') << j;
        // Observations scattered as their sigmas say: expected and observed R-factor agree.
        EXPECT_NEAR(v[r_exp] / v[r_obs], 1.0, 0.05) << j;
    }

    // Subsets end at images 34, 67 and 100; the last takes every observation.
    EXPECT_EQ(subset_end, (std::vector<std::int64_t>{34, 67, 100}));
    EXPECT_EQ(numbers_after(lines, " NUMBER OF REFLECTIONS IN SELECTED SUBSET OF IMAGES"), subset_observations);
    EXPECT_EQ(numbers_after(lines, " NUMBER OF REJECTED MISFITS                        "), subset_misfits);
    const std::string subset_line = "  SUMMARY OF DATA SET STATISTICS FOR IMAGE   DATA_RANGE=";
    // Only the first two of the three tables carry this heading; the last, complete one has the
    // heading of the saved data set counted below.
    EXPECT_EQ(numbers_after(lines, subset_line).size(), 2u);
    std::size_t saved = 0;
    for (const auto& l : lines) saved += l == "  STATISTICS OF SAVED DATA SET \"QEM_ASCII.HKL\" (DATA_RANGE=       1     100)";
    EXPECT_EQ(saved, 1u);

    // The same seed repeats the report; another changes only the random half-set columns.
    EXPECT_EQ(run(setup, p, qem::scaling::default_half_set_seed), lines);
    const auto other = tables_of(run(setup, p, 99u)).back();
    for (std::size_t j = 0; j < 10; ++j) {
        // The prefix ends before cc_half, which starts at character 99, so the columns that depend
        // on the half sets are outside the exact comparison.
        EXPECT_EQ(other[j].substr(0, 96), rows[j].substr(0, 96)) << j;
        EXPECT_NEAR(row_numbers(other[j])[cc_half], row_numbers(rows[j])[cc_half], 2.0) << j;
    }

    // With Friedel pairs apart every reflection of P1 is possible twice.
    quality_statistics_setup anomalous = setup;
    anomalous.anomalous = true;
    // One subset is enough, since its table spans all images just as the last table of the plain
    // run does.
    anomalous.subsets = 1;
    const auto anomalous_lines = run(anomalous, p, 7u);
    const auto anomalous_rows = tables_of(anomalous_lines).back();
    ASSERT_EQ(anomalous_rows.size(), 10u);
    const auto plain_rows = tables_of(lines).back();
    for (std::size_t j = 0; j < 10; ++j)
        EXPECT_EQ(row_numbers(anomalous_rows[j])[possible], 2 * row_numbers(plain_rows[j])[possible]) << j;
    std::size_t notes = 0;
    for (const auto& l : anomalous_lines) notes += l == "       NOTE:      Friedel pairs are treated as different reflections.";
    EXPECT_EQ(notes, 1u);
}

TEST(Corstat, AxialAbsentAndReferenceLists)
{
    // P212121, 50 x 60 x 70: (1,0,0) is absent, (2,0,0) axial; a reference data set in list 2.
    const qem::toolkit::cell_constants cell{50.0f, 60.0f, 70.0f, 90.0f, 90.0f, 90.0f};
    const auto group = qem::toolkit::look_up_space_group(qem::toolkit::xsymy_mode::operators, cell, 19);
    const auto ss = small_ss;
    // Each reflection gives h, k, l, type and ss, then one group of observations per list, as
    // sign, intensity and sigma. g and image keep their default of 1, so no scaling enters and
    // each observation lies on image 1, within the range of small_setup.
    const std::vector<planted_reflection> reflections = {
        {1, 0, 0, -1, ss(1, 0, 0), {{{1, 30, 10}, {2, 10, 10}}}},
        {1, 1, 1, 0, ss(1, 1, 1), {{{1, 900, 30}, {-1, 1100, 30}}, {{1, 800, 20}}}},
        {2, 0, 0, 90, ss(2, 0, 0), {{{1, 400, 20}}}},
        {3, 2, 1, 0, ss(3, 2, 1), {{}, {{1, 500, 10}}}},  // the reference data set only: skipped
        {5, 5, 5, 0, ss(5, 5, 5), {{{1, 200, 10}, {2, 220, 10}}, {{2, 300, 10}}}},
    };
    const planted_lists p = qem::scaling::testing::plant(reflections, 2);
    const quality_statistics_setup setup = small_setup(group, ss(1, 0, 0), ss(5, 5, 5));
    const auto lines = run(setup, p, 1u);

    std::vector<std::string> listed;
    // Picks out the reflection list: lines of 76 characters whose first 15 hold only the three
    // indices. A decimal point there, as in the limit of a table row, rules a line out.
    for (const auto& l : lines)
        if (l.size() == 76 && l.substr(0, 15).find_first_not_of(" 0123456789-") == std::string::npos)
            listed.push_back(l);
    ASSERT_EQ(listed.size(), 2u);
    // The two observations average to 20 with sigma 10 / sqrt(2) = 7.071, a ratio of 2.83. The
    // star marks the absent reflection; the axial one below has none.
    EXPECT_EQ(listed[0], "    1    0    0    50.000   0.2000E+02  0.7071E+01         2.83           2*");
    EXPECT_EQ(listed[1], "    2    0    0    25.000   0.4000E+03  0.2000E+02        20.00           1 ");
    // The absent reflection's mean against the mean of the accepted classes, whose
    // observations of the reference data set belong to them as well.
    const double mean_111 = (900.0 / 900 + 1100.0 / 900 + 800.0 / 400) / (2.0 / 900 + 1.0 / 400);
    // (1,1,1) contributes about 894.1, (2,0,0) 400 and (5,5,5) (200 + 220 + 300) / 3 = 240. Their
    // mean is about 511.4, so the absent 20 amounts to 3.9%.
    const double mean_classes = (mean_111 + 400 + 240) / 3;
    EXPECT_EQ(numbers_after(lines, " AVERAGE INTENSITY FOR"), (std::vector<std::int64_t>{2}));
    std::size_t percent = 0;
    for (const auto& l : lines)
        percent += l == " BE SYSTEMATICALLY ABSENT IS" + qem::toolkit::fmt_f(100.0 * 20 / mean_classes, 8, 1) +
                            "% OF MEAN INTENSITY";
    EXPECT_EQ(percent, 1u);

    // Reference comparison: (1,1,1) with 1000 against 800 and (5,5,5) with 210 against 300.
    std::size_t at = 0;
    while (at < lines.size() && lines[at] != " RESOLUTION  R-SCALE   NUMBER OF REFLECTIONS") ++at;
    // Nine shells and the total follow the heading. If the heading is not found, at equals the
    // number of lines and the test stops here.
    ASSERT_LT(at + 10, lines.size());
    // The differences are taken relative to the mean of the two data sets, hence 200 rather than
    // 100: 200 * 290 / 2310 = 25.1. The sums are 1000 + 800 and 210 + 300.
    EXPECT_EQ(lines[at + 10], "    total" + qem::toolkit::fmt_f(200.0 * (200 + 90) / (1800 + 510), 10, 1) + "%" +
                                  qem::toolkit::fmt_i(2, 14));
    std::int64_t shell_count = 0;
    // The count starts at character 20, after 9 for the limit, 10 for the R-factor and 1 for the
    // percent sign.
    for (std::size_t i = at + 1; i < at + 10; ++i) shell_count += std::stoll(lines[i].substr(20));
    EXPECT_EQ(shell_count, 2);
    EXPECT_EQ(numbers_after(lines, " NUMBER OF SYSTEMATIC ABSENT REFLECTIONS           "), (std::vector<std::int64_t>{2}));
    // Three observations of (1,1,1), one of (2,0,0) and three of (5,5,5), with the reference list
    // included. The two absent ones are counted separately, and (3,2,1) does not count at all.
    EXPECT_EQ(numbers_after(lines, " NUMBER OF ACCEPTED OBSERVATIONS                   "), (std::vector<std::int64_t>{7}));
    EXPECT_EQ(numbers_after(lines, " NUMBER OF UNIQUE ACCEPTED REFLECTIONS             "), (std::vector<std::int64_t>{3}));
}

TEST(Corstat, NothingWithoutAResolutionRangeAndOnlyTheIntroductionWithoutSubsets)
{
    const planted_lists p = qem::scaling::testing::plant({{1, 0, 0, 0, 0.01f, {{{1, 100, 10}, {1, 110, 10}}}}}, 1);
    quality_statistics_setup setup;
    setup.reciprocal_basis = {0.1f, 0, 0, 0, 0.1f, 0, 0, 0, 0.1f};
    // A range of zero width cannot be divided into shells, so the report has to stay empty even
    // though a valid reflection is present.
    setup.ss_min = setup.ss_max = 0.01f;
    EXPECT_TRUE(run(setup, p, 1u).empty());
    setup.ss_max = 0.02f;
    // The range is usable now, so what limits the report to its introduction is the missing subset
    // alone.
    setup.subsets = 0;
    const auto lines = run(setup, p, 1u);
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[3], "  SUMMARY OF DATA SET STATISTICS FOR VARIOUS SUBSETS OF INCLUDED DATA IMAGES");
    EXPECT_EQ(lines.back(), " step of QEM must be repeated with the new parameter values for DATA_RANGE=.");
}

TEST(ImageSubsetCount, OnePerTenDegreesWithinOneToNine)
{
    struct subset_case {
        std::int32_t first, last;
        float oscillation;
        std::int32_t subsets;
    };
    // The images from first to last count inclusively, times the oscillation, over ten degrees:
    // 101 to 180 at 1 degree is 80 degrees and gives 8, where the last image number alone would
    // give 9. 360 degrees are capped at 9, and a negative oscillation falls to 1.
    const subset_case cases[] = {
        {1, 100, 0.5f, 5}, {1, 30, 0.5f, 2},  // 15 degrees: halves round up
        {1, 29, 0.5f, 1},  {1, 10, 0.1f, 1},  // 1 degree: at least one
        {1, 3600, 0.1f, 9}, {11, 190, 1.0f, 9}, {101, 180, 1.0f, 8}, {1, 100, -1.0f, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qem::scaling::image_subset_count(c.first, c.last, c.oscillation), c.subsets)
            << c.first << " " << c.last << " " << c.oscillation;
}

TEST(Corstat, FriedelHalvesApartNegativeMeansAndSingleObservations)
{
    const auto ss = small_ss;
    // With the halves apart, (1,0,0) and (0,0,1) form two classes each and (2,2,2) one. (0,1,0)
    // has both observations in one half and a mean of -105 with sigma 7.07, so it stays out of the
    // table.
    const std::vector<planted_reflection> reflections = {
        {0, 0, 1, 0, ss(0, 0, 1), {{{1, 50, 5}, {-1, 60, 5}}}},                          // once in each half
        {0, 1, 0, 0, ss(0, 1, 0), {{{1, -100, 10}, {1, -110, 10}}}},                     // below -3 sigma
        {1, 0, 0, 0, ss(1, 0, 0), {{{1, 100, 10}, {1, 110, 10}, {-1, 120, 10}, {-1, 130, 10}}}},
        {2, 2, 2, 0, ss(2, 2, 2), {{{1, 200, 10}}}},                                     // alone in the last shell
    };
    const planted_lists p = qem::scaling::testing::plant(reflections, 1);
    const auto group = qem::toolkit::look_up_space_group(qem::toolkit::xsymy_mode::operators,
                                                         {50.0f, 60.0f, 70.0f, 90.0f, 90.0f, 90.0f}, 1);
    quality_statistics_setup setup = small_setup(group, ss(0, 0, 1), ss(2, 2, 2));
    setup.anomalous = true;
    const auto lines = run(setup, p, 3u);
    const auto rows = tables_of(lines).back();
    ASSERT_EQ(rows.size(), 10u);

    const auto first = row_numbers(rows[0]);
    // Four observations of (1,0,0) and two of (0,0,1). Only the two classes of (1,0,0) hold more
    // than one observation, which makes compared 4.
    EXPECT_EQ(first[observed], 6);
    EXPECT_EQ(first[unique], 4);  // two classes each of (1,0,0) and (0,0,1)
    EXPECT_EQ(first[compared], 4);
    // Row 8 is the last of the nine shells. It holds a single observation, so there is no spread
    // to measure and the R-factors show -99.9.
    const auto last = row_numbers(rows[8]);
    EXPECT_EQ(last[observed], 1);
    EXPECT_EQ(last[unique], 1);
    EXPECT_EQ(last[i_sigma], 0.0);
    EXPECT_EQ(last[r_obs], -99.9);
    EXPECT_EQ(last[r_exp], -99.9);
    EXPECT_EQ(last[r_meas], -99.9);
    EXPECT_EQ(last[cc_half], 0.0);

    const auto total = row_numbers(rows[9]);
    EXPECT_EQ(total[observed], 7);
    EXPECT_EQ(total[unique], 5);
    EXPECT_EQ(total[compared], 4);
    // The means 105 and 125 have sigma 10 / sqrt(2); the classes of one observation add 50 / 5, 60
    // / 5 and 200 / 10. Over five classes the ratio is about 14.9.
    const double signal = (105 + 125) / (10 / std::sqrt(2.0)) + 10 + 12 + 20;
    EXPECT_NEAR(total[i_sigma], signal / 5, 0.006);
    // Each of the four observations of (1,0,0) is 5 from the mean of its half, so the deviations
    // sum to 20 and the intensities to 460.
    EXPECT_NEAR(total[r_obs], 100.0 * 20 / 460, 0.051);
    // Two observations per class bring the factor sqrt(n / (n - 1)) = sqrt(2).
    EXPECT_NEAR(total[r_meas], std::sqrt(2.0) * 100.0 * 20 / 460, 0.051);
    EXPECT_EQ(total[nano], 1);  // only (1,0,0) has two observations in each half
    EXPECT_EQ(total[anomalous_cc], 0);  // a single reflection gives no correlation
    // Fewer than three classes of two in the shell: no CC(1/2), no mark.
    EXPECT_EQ(total[cc_half], 0.0);
    // The sum is the offset just behind cc_half, 107, built from the widths in row_numbers; it
    // must follow any change to them.
    EXPECT_EQ(rows[9][std::size_t(9 + 12 + 8 + 10 + 11 + 1 + 10 + 1 + 9 + 1 + 9 + 8 + 9 + 1 + 8)], ' ');
    // The negative reflection counts among the accepted ones all the same.
    EXPECT_EQ(numbers_after(lines, " NUMBER OF ACCEPTED OBSERVATIONS                   "), (std::vector<std::int64_t>{9}));
    // The five classes of the table and the one of (0,1,0).
    EXPECT_EQ(numbers_after(lines, " NUMBER OF UNIQUE ACCEPTED REFLECTIONS             "), (std::vector<std::int64_t>{6}));
}

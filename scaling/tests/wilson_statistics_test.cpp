// Wilson statistics: the fitted B, the moments and N(Z) of simulated acentric and centric
// intensities against theory, the alien list, epsilon against cctbx, and the failure statuses.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "scaling/wilson_statistics.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/space_group.hpp"

namespace {

namespace qs = qem::scaling;
using qem::toolkit::cell_constants;
using qem::toolkit::miller_index;

constexpr cell_constants cubic_cell = {40, 40, 40, 90, 90, 90};

struct simulated {
    std::vector<qs::merged_reflection> reflections;
    // Both ends start inverted, so the first accepted reflection sets them; without any reflection
    // lo stays above hi, which analyse_wilson answers with no_data.
    float ss_lo = 1e30f, ss_hi = -1e30f;
};

// Every index to `d_min` (Friedel mates both, `copies` draws each) with intensity
// K exp(-2 B (sin theta / lambda)^2) times an exponential (acentric) or chi-squared with one
// degree of freedom (centric) variate of mean 1; sigma 1.
simulated simulate(const qs::reciprocal_metric& m, float d_min, float b, bool centric, int copies, unsigned seed)
{
    // The fixed seed repeats the same draws in each run, so the tolerances of the tests are met or
    // missed reproducibly.
    std::mt19937 rng(seed);
    std::exponential_distribution<double> exponential(1.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    simulated out;
    // No index beyond cell edge / d_min can reach the resolution limit: 40 / 1.8 = 22.2 gives top
    // = 23, one more than needed. The 40 must follow the edge of cubic_cell.
    const int top = static_cast<int>(40 / d_min) + 1;
    for (int h = -top; h <= top; ++h)
        for (int k = -top; k <= top; ++k)
            for (int l = -top; l <= top; ++l) {
                const miller_index hkl{h, k, l};
                const float ss = m.inverse_d_squared(hkl);
                // The negated test drops (0,0,0), whose 1/d^2 is 0; the second one cuts the index
                // cube down to the sphere of radius 1 / d_min.
                if (!(ss > 0) || ss > 1 / (d_min * d_min)) continue;
                out.ss_lo = std::min(out.ss_lo, ss);
                out.ss_hi = std::max(out.ss_hi, ss);
                // ss is 1/d^2 = 4 (sin theta / lambda)^2, so 2 B (sin theta / lambda)^2 becomes B
                // ss / 2. The scale 1000 is the K whose logarithm the fit should return as A.
                const double sigma_n = 1000 * std::exp(-b * ss / 2);
                for (int c = 0; c < copies; ++c) {
                    double x = exponential(rng);
                    if (centric) {
                        const double g = normal(rng);
                        // The square of a standard normal variate is chi-squared with one degree
                        // of freedom and mean 1; the exponential draw is discarded.
                        x = g * g;
                    }
                    out.reflections.push_back({hkl, static_cast<float>(sigma_n * x), 1.0f});
                }
            }
    return out;
}

qs::wilson_analysis analyse(const simulated& s, std::int32_t sg, const qs::reciprocal_metric& m)
{
    const auto g = qem::toolkit::look_up_space_group(qem::toolkit::xsymy_mode::operators, cubic_cell, sg);
    return qs::analyse_wilson(s.reflections, g.operators, m, s.ss_lo, s.ss_hi);
}

TEST(wilson_statistics, random_intensities_follow_theory)
{
    const qs::reciprocal_metric m = *qs::wilson_reciprocal_metric(cubic_cell);
    struct case_t {
        const char* name;
        std::int32_t sg;  // P1: every reflection acentric; P-1: every one centric
        bool centric;
        float b;
        std::array<double, 3> moment_tolerance;
    };
    for (const case_t& c : {case_t{"acentric", 1, false, 20.0f, {0.03, 0.06, 0.12}},
                            case_t{"centric", 2, true, 35.0f, {0.03, 0.06, 0.12}}}) {
        SCOPED_TRACE(c.name);
        const simulated s = simulate(m, 1.8f, c.b, c.centric, 3, 17);
        const qs::wilson_analysis w = analyse(s, c.sg, m);
        ASSERT_EQ(w.status, qs::wilson_status::ok);
        // Nothing may be lost: intensities of at least 0 with sigma 1 pass the -3 sigma cut, P1
        // and P-1 have no absences, and the range includes both ends.
        EXPECT_EQ(w.used, static_cast<std::int32_t>(s.reflections.size()));
        EXPECT_NEAR(w.line.b, c.b, 2.0f);
        EXPECT_NEAR(w.line.a, std::log(1000.0f), 0.1f);
        EXPECT_GT(w.line.correlation, 0.99f);

        // Class index 0 is centric and 1 acentric in the arrays of the analysis; the other class
        // must stay empty.
        const std::size_t cls = c.centric ? 0 : 1;
        EXPECT_EQ(w.total[1 - cls], 0.0f);
        EXPECT_EQ(w.total[cls], static_cast<float>(s.reflections.size()));
        for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(w.overall_moments[cls][k], 1.0, c.moment_tolerance[k]) << k;
        for (std::size_t j = 0; j < 10; ++j) EXPECT_NEAR(w.nz_overall[cls][j], 1.0f, 0.04f) << j;
        // A class without reflections has an empty overall row.
        for (std::size_t j = 0; j < 10; ++j) EXPECT_EQ(w.nz_overall[1 - cls][j], 0.0f);
    }
}

// One hkl drawn many times fills one shell exactly as wanted; a few more shells carry the line.
std::vector<qs::merged_reflection> one_shell(const miller_index& hkl, int ones, std::vector<float> planted)
{
    // Sigma 0.1 puts the rejection limit at I = -0.3, so planted values just above that still
    // enter the shell mean.
    std::vector<qs::merged_reflection> r;
    for (int i = 0; i < ones; ++i) r.push_back({hkl, 1.0f, 0.1f});
    for (float v : planted) r.push_back({hkl, v, 0.1f});
    return r;
}

TEST(wilson_statistics, aliens_are_listed_from_a_score_of_ten_by_descending_score)
{
    const qs::reciprocal_metric m = *qs::wilson_reciprocal_metric(cubic_cell);
    const auto p1 = qem::toolkit::look_up_space_group(qem::toolkit::xsymy_mode::operators, cubic_cell, 1);
    // Shell of (2,0,0): 58 at 1 and one at 60, mean 2: Z = 30. Shell of (4,0,0): 80 at 0 and
    // ten near 10: a mean of 1.113 leaves them all below ten.
    std::vector<qs::merged_reflection> r = one_shell({2, 0, 0}, 58, {60.0f});
    for (const auto& x : one_shell({4, 0, 0}, 0, std::vector<float>(80, 0.0f))) r.push_back(x);
    for (int i = 0; i < 5; ++i) r.push_back({{4, 0, 0}, 9.99f, 0.1f});
    for (int i = 0; i < 5; ++i) r.push_back({{4, 0, 0}, 10.05f, 0.1f});
    for (const auto& x : one_shell({6, 0, 0}, 5, {})) r.push_back(x);
    for (const auto& x : one_shell({8, 0, 0}, 5, {-0.2f})) r.push_back(x);  // -3 sigma < I < 0 counts
    r.push_back({{9, 0, 0}, -0.3f, 0.1f});                                 // I <= -3 sigma: left out
    // The range runs from 4/1600 = 0.0025 to 81/1600 = 0.0506; the test relies on (2,0,0) and
    // (4,0,0) falling into different shells, since each mean is worked out alone.
    const float lo = m.inverse_d_squared({2, 0, 0}), hi = m.inverse_d_squared({9, 0, 0});
    const qs::wilson_analysis w = qs::analyse_wilson(r, p1.operators, m, lo, hi);
    ASSERT_EQ(w.status, qs::wilson_status::ok);
    // Only the (9,0,0) reflection goes: -3 * 0.1f equals -0.3f in float, and the cut includes
    // equality.
    EXPECT_EQ(w.used, static_cast<std::int32_t>(r.size()) - 1);
    // Shell of (4,0,0): mean 100.2 / 90 = 1.1133; 10.05 scores 9.03, below ten.
    ASSERT_EQ(w.aliens.size(), 1u);
    EXPECT_EQ(w.aliens[0].hkl, (std::array<std::int16_t, 3>{2, 0, 0}));
    EXPECT_FLOAT_EQ(w.aliens[0].score, 30.0f);
    EXPECT_FLOAT_EQ(w.aliens[0].intensity, 60.0f);
}

TEST(wilson_statistics, a_score_of_exactly_ten_is_listed_and_the_list_keeps_the_500_highest)
{
    const qs::reciprocal_metric m = *qs::wilson_reciprocal_metric(cubic_cell);
    const auto p1 = qem::toolkit::look_up_space_group(qem::toolkit::xsymy_mode::operators, cubic_cell, 1);
    const float lo = m.inverse_d_squared({2, 0, 0});
    {
        // 90 at 0 and 10 at 10: the mean is 1, and the ten score exactly 10.
        std::vector<qs::merged_reflection> r = one_shell({2, 0, 0}, 0, std::vector<float>(90, 0.0f));
        for (const auto& x : one_shell({2, 0, 0}, 0, std::vector<float>(10, 10.0f))) r.push_back(x);
        // A single hkl at ss_lo lands in shell 0 whatever the width, so the range lo to lo + 1
        // just has to be non-empty.
        const qs::wilson_analysis w = qs::analyse_wilson(r, p1.operators, m, lo, lo + 1);
        ASSERT_EQ(w.aliens.size(), 10u);
        for (const auto& a : w.aliens) EXPECT_FLOAT_EQ(a.score, 10.0f);
    }
    {
        // 900 candidates of rising intensity among zeros that bring the mean to about 1: the
        // 500 strongest stay, by descending score.
        std::vector<float> values;
        double sum = 0;
        for (int i = 0; i < 900; ++i) {
            values.push_back(50.0f + static_cast<float>(i) / 10);
            sum += values.back();
        }
        // The candidates come in rising order, the hardest case for the full list: after the first
        // 500, each newcomer beats the weakest entry and must replace it.
        std::vector<qs::merged_reflection> r = one_shell({2, 0, 0}, 0, values);
        // The total count has to equal the sum for a mean of 1: about 85455 - 900 = 84555 zeros
        // join the 900 values. The scores are then close to the values themselves, from 50 to
        // 139.9.
        for (const auto& x : one_shell({2, 0, 0}, 0, std::vector<float>(static_cast<std::size_t>(sum) - 900, 0.0f)))
            r.push_back(x);
        const qs::wilson_analysis w = qs::analyse_wilson(r, p1.operators, m, lo, lo + 1);
        ASSERT_EQ(w.aliens.size(), qs::alien_list_limit);
        EXPECT_EQ(w.aliens.front().intensity, values[899]);
        // Of values[0] to values[899] the lowest 400 are pushed out, so the last entry kept is
        // values[400] = 90.0.
        EXPECT_EQ(w.aliens.back().intensity, values[400]);
        for (std::size_t i = 1; i < w.aliens.size(); ++i) EXPECT_GT(w.aliens[i - 1].score, w.aliens[i].score);
    }
}

TEST(wilson_statistics, a_weak_shell_gives_no_aliens_and_no_undefined_numbers)
{
    const qs::reciprocal_metric m = *qs::wilson_reciprocal_metric(cubic_cell);
    const auto p1 = qem::toolkit::look_up_space_group(qem::toolkit::xsymy_mode::operators, cubic_cell, 1);
    // Shell of (2,0,0) ordinary; shell of (9,0,0) with a slightly negative mean (its I = 0.2
    // against -0.0333 would have scored as an alien), shell of (6,0,0) with a mean of 0.
    std::vector<qs::merged_reflection> r = one_shell({2, 0, 0}, 10, {3.0f});
    // All three values lie above -0.3 and are taken, yet their mean is -0.1 / 3 = -0.0333.
    for (float v : {-0.2f, -0.2f, 0.3f}) r.push_back({{9, 0, 0}, v, 0.1f});
    for (float v : {-0.2f, 0.2f}) r.push_back({{6, 0, 0}, v, 0.1f});
    const qs::wilson_analysis w =
        qs::analyse_wilson(r, p1.operators, m, m.inverse_d_squared({2, 0, 0}), m.inverse_d_squared({9, 0, 0}));
    ASSERT_EQ(w.status, qs::wilson_status::ok);
    EXPECT_TRUE(w.aliens.empty());
    for (std::size_t s = 0; s < qs::wilson_shells; ++s)
        for (std::size_t j = 0; j < 10; ++j) {
            // Shells that the ratio loop skips keep their initial values; a division by an empty
            // count or a zero mean would show up here as NaN or infinity.
            EXPECT_TRUE(std::isfinite(w.nz_ratio[1][s][j]));
            if (!(w.mean_intensity[s] > 0)) {
                EXPECT_EQ(w.nz_observed[1][s][j], 0.0f) << s << ' ' << j;
            }
        }
    // Shell 0 has the mean 13/11. Index 9 counts Z <= 1.0, which takes in the ones but not the 3.0
    // with Z = 33/13 = 2.54.
    EXPECT_EQ(w.nz_observed[1][0][9], 10.0f);  // the ten ones have Z = 11/13
    // Two shells with a positive mean are too few for a line.
    EXPECT_EQ(w.line.a, 0.0f);
    EXPECT_EQ(w.line.b, 0.0f);
    EXPECT_EQ(w.line.correlation, 0.0f);
}

TEST(wilson_statistics, intensities_enter_divided_by_epsilon_and_absent_reflections_not_at_all)
{
    const qs::reciprocal_metric m = *qs::wilson_reciprocal_metric(cubic_cell);
    const auto p41 = qem::toolkit::look_up_space_group(qem::toolkit::xsymy_mode::operators, cubic_cell, 76);
    // (0,0,4) lies on the fourfold screw axis: epsilon 4, acentric. (0,0,2) is absent; (2,3,0)
    // and (2,0,0) are centric (the hk0 zone of point group 4).
    const std::vector<qs::merged_reflection> r = {
        {{0, 0, 4}, 40.0f, 1.0f}, {{0, 0, 4}, 80.0f, 1.0f}, {{0, 0, 2}, 1000.0f, 1.0f},
        {{2, 3, 0}, 7.0f, 1.0f},  {{2, 0, 0}, 5.0f, 1.0f}};
    // Index (0,0,4) sets ss_hi and therefore falls in the last shell; (0,0,2) and (2,0,0) both lie
    // at ss_lo, in shell 0.
    const float lo = m.inverse_d_squared({0, 0, 2}), hi = m.inverse_d_squared({0, 0, 4});
    const qs::wilson_analysis w = qs::analyse_wilson(r, p41.operators, m, lo, hi);
    ASSERT_EQ(w.status, qs::wilson_status::ok);
    // Five reflections less the absent (0,0,2); its intensity of 1000 would dominate the lowest
    // shell if it were taken.
    EXPECT_EQ(w.used, 4);
    EXPECT_FLOAT_EQ(w.mean_intensity[qs::wilson_shells - 1], 15.0f);  // (10 + 20) / 2
    EXPECT_EQ(w.count[1][qs::wilson_shells - 1], 2.0f);
    EXPECT_EQ(w.total[0], 2.0f);
    EXPECT_EQ(w.total[1], 2.0f);
}

TEST(wilson_statistics, epsilon_absence_and_centricity_agree_with_cctbx)
{
    // Each line of the file holds the space group number, six cell constants, h k l and the
    // expected epsilon, absence and centricity flags, separated by blanks.
    std::ifstream in(std::string(QEM_TEST_DATA) + "/wilson_epsilon_oracle.txt");
    ASSERT_TRUE(in);
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::int32_t sg = 0;
        cell_constants cell{};
        miller_index hkl{};
        int epsilon = 0, absent = 0, centric = 0;
        s >> sg;
        for (float& v : cell) s >> v;
        s >> hkl[0] >> hkl[1] >> hkl[2] >> epsilon >> absent >> centric;
        const auto g = qem::toolkit::look_up_space_group(qem::toolkit::xsymy_mode::operators, cell, sg);
        // A failed lookup would leave nothing to classify with, so the test stops and shows the
        // line.
        ASSERT_GT(g.count, 0) << line;
        const qs::reflection_class c = qs::classify_reflection(hkl, g.operators);
        EXPECT_EQ(c.epsilon, epsilon) << line;
        EXPECT_EQ(c.absent, absent != 0) << line;
        EXPECT_EQ(c.centric, centric != 0) << line;
        ++checked;
    }
    // Guards against an empty or cut-off file, with which the loop would pass without checking
    // enough.
    EXPECT_GT(checked, 2000);
}

// The merged-reflection file of `reflections`, as the scaling leaves it.
std::string merged_file(const std::vector<qs::merged_reflection>& reflections, const qs::reciprocal_metric& m)
{
    // The row is 18 + 45 = 63 characters, within the 80 that the reader looks at. The reader
    // splits at blanks, not at columns, and takes the first five values; 1/d^2 is written but not
    // read back.
    static const qem::toolkit::fortran_format f("(3I6,3E15.7)");
    std::string text;
    for (const auto& r : reflections) {
        f.append(text, r.hkl[0], r.hkl[1], r.hkl[2], r.intensity, r.sigma, m.inverse_d_squared(r.hkl));
        text += '\n';
    }
    return text;
}

TEST(wilson, reads_the_file_and_reports_or_returns_the_line_alone)
{
    const qem::testing::temp_dir dir;
    const qs::reciprocal_metric m = *qs::wilson_reciprocal_metric(cubic_cell);
    simulated s = simulate(m, 2.5f, 25.0f, false, 1, 3);
    // Forty times the expected intensity at its resolution: Z above 30 in a shell of hundreds.
    s.reflections[100].intensity = 40000 * std::exp(-25.0f * m.inverse_d_squared(s.reflections[100].hkl) / 2);
    dir.write("MERGED.tmp", merged_file(s.reflections, m));
    const std::string path = (dir / "MERGED.tmp").string();

    const qs::wilson_outcome quiet = qs::wilson(nullptr, path, 1, cubic_cell, s.ss_lo, s.ss_hi);
    ASSERT_EQ(quiet.status, qs::wilson_status::ok);
    EXPECT_NEAR(quiet.line.b, 25.0f, 2.0f);

    qs::wilson_outcome reported;
    {
        // The inner scope ends the life of the sink before STEP.LP is read back below.
        qem::toolkit::report_sink report((dir / "STEP.LP").string());
        reported = qs::wilson(&report, path, 1, cubic_cell, s.ss_lo, s.ss_hi);
    }
    EXPECT_EQ(reported.status, quiet.status);
    EXPECT_EQ(reported.used, quiet.used);
    EXPECT_EQ(reported.line.a, quiet.line.a);
    const std::string lp = dir.read("STEP.LP");
    const std::string expected_line = qem::toolkit::fortran_format(
        "('   WILSON LINE (using all data) : A=',F8.3,' B=',F8.3,' CORRELATION=',F6.2)")(quiet.line.a, quiet.line.b,
                                                                                          quiet.line.correlation);
    EXPECT_NE(lp.find(expected_line + "\n      #      RES      SS        <I>       log(<I>)       BO\n"),
              std::string::npos);
    const auto& planted = s.reflections[100].hkl;
    std::string row;
    for (int v : planted) qem::toolkit::put_i(row, v, 5);
    // The count in the title is left out, since other reflections may reach ten as well; the
    // planted one must come first as the highest score.
    EXPECT_NE(lp.find("reflections *NOT* obeying Wilson distribution (Z> 10.0)\n\n   h    k    l     RES      Z     "
                      "Intensity    Sigma\n\n" + row),
              std::string::npos);
    EXPECT_NE(lp.find("\"alien\"\n"), std::string::npos);
    // The second list, by ascending resolution, holds the same entries as the first.
    const std::size_t second = lp.find("(sorted by resolution)");
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(lp.find("\n" + row, second), std::string::npos);
    EXPECT_NE(lp.find(" HIGHER ORDER MOMENTS OF WILSON DISTRIBUTION OF  CENTRIC DATA"), std::string::npos);
    // P1 has no centric reflections, so the centric overall row shows a count of 0 and zero
    // moments.
    EXPECT_NE(lp.find("       0   overall        0.000        0.000        0.000\n"), std::string::npos);
}

// Too few data for the plot leave the run going: the line is a warning, not an error; a
// scratch file that cannot be read stays an error.
TEST(wilson, no_data_is_a_warning)
{
    const qem::testing::temp_dir dir;
    dir.write("GOOD.tmp", "     1     0     0  0.1000000E+03  0.1000000E+01  0.6250000E-03\n");
    {
        qem::toolkit::report_sink report((dir / "STEP.LP").string());
        // An empty range is refused before the file is opened.
        EXPECT_EQ(qs::wilson(&report, (dir / "GOOD.tmp").string(), 1, cubic_cell, 0.01f, 0.01f).status,
                  qs::wilson_status::no_data);
        // Here the file is read, but its 0.000625 lies below 0.1, so nothing is used and the
        // analysis itself reports no_data.
        EXPECT_EQ(qs::wilson(&report, (dir / "GOOD.tmp").string(), 1, cubic_cell, 0.1f, 0.2f).status,
                  qs::wilson_status::no_data);
        EXPECT_EQ(qs::wilson(&report, (dir / "MISSING.tmp").string(), 1, cubic_cell, 0.0f, 0.01f).status,
                  qs::wilson_status::unreadable);
    }
    // The whole file is compared, so the three messages must be its only content: no part of the
    // tables may be written.
    EXPECT_EQ(dir.read("STEP.LP"), "  !!! WARNING !!! NO DATA FOR WILSON PLOT\n  !!! WARNING !!! NO DATA FOR WILSON PLOT\n"
                                   "  !!! ERROR !!! CANNOT READ SCRATCH FILE\n");
}

TEST(wilson, failures_return_their_status)
{
    const qem::testing::temp_dir dir;
    dir.write("GOOD.tmp", "     1     0     0  0.1000000E+03  0.1000000E+01  0.6250000E-03\n"
                          "     2     0     0  0.5000000E+02  0.1000000E+01  0.2500000E-02\n");
    // The index x leaves the integer conversion short of the end of its token, and one bad line
    // fails the whole file.
    dir.write("BAD.tmp", "     1     0     0  0.1000000E+03  0.1000000E+01  0.6250000E-03\n"
                         "     2     x     0  0.5000000E+02  0.1000000E+01  0.2500000E-02\n");
    dir.write("SHORT.tmp", "     1     0     0  0.1000000E+03\n");
    struct case_t {
        const char* file;
        std::int32_t sg;
        cell_constants cell;
        float lo, hi;
        std::int32_t status;
    };
    const cell_constants bad_angle = {40, 40, 40, 90, 0.5f, 90};
    // With all cosines at -0.5 the volume term is 1 - 3/4 - 1/4 = 0: the three axes lie in one
    // plane.
    const cell_constants flat = {40, 40, 40, 120, 120, 120};  // zero metric
    for (const case_t& c : {case_t{"GOOD.tmp", 1, cubic_cell, 0.0f, 0.01f, qs::wilson_status::ok},
                            case_t{"GOOD.tmp", 0, cubic_cell, 0.0f, 0.01f, qs::wilson_status::illegal_cell},
                            case_t{"GOOD.tmp", 1, bad_angle, 0.0f, 0.01f, qs::wilson_status::illegal_cell},
                            case_t{"GOOD.tmp", 1, flat, 0.0f, 0.01f, qs::wilson_status::illegal_cell},
                            case_t{"GOOD.tmp", 1, cubic_cell, 0.01f, 0.01f, qs::wilson_status::no_data},
                            case_t{"GOOD.tmp", 1, cubic_cell, 0.1f, 0.2f, qs::wilson_status::no_data},
                            case_t{"BAD.tmp", 1, cubic_cell, 0.0f, 0.01f, qs::wilson_status::unreadable},
                            case_t{"SHORT.tmp", 1, cubic_cell, 0.0f, 0.01f, qs::wilson_status::unreadable},
                            case_t{"MISSING.tmp", 1, cubic_cell, 0.0f, 0.01f, qs::wilson_status::unreadable}}) {
        SCOPED_TRACE(c.file + std::string(" ") + std::to_string(c.sg) + " " + std::to_string(c.status));
        const qs::wilson_outcome o = qs::wilson(nullptr, (dir / c.file).string(), c.sg, c.cell, c.lo, c.hi);
        EXPECT_EQ(o.status, c.status);
        // On failure the count must stay 0, whichever step ended the run.
        EXPECT_EQ(o.used, c.status == qs::wilson_status::ok ? 2 : 0);
    }
}

}  // namespace

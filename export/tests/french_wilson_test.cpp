// French-Wilson amplitudes: french_wilson_estimate against a numerical integration of the same posterior
// (scipy) and cctbx's French-Wilson tables; the local mean and the suspicious records of french_wilson_amplitudes.
#include "export/french_wilson.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "export_fixture.hpp"

namespace qem::exporter {
namespace {

TEST(Trunc1, AgreesWithNumericalIntegrationAndCctbx)
{
    std::ifstream f(testing::data_path("trunc1.txt"));
    ASSERT_TRUE(f);
    std::string line;
    std::getline(f, line);
    int rows = 0, cctbx_rows = 0;
    double worst_f = 0, worst_cctbx = 0;
    while (std::getline(f, line)) {
        std::istringstream s(line);
        int type = 0;
        double mean = 0, i = 0, sigma = 0, F = 0, SF = 0, J = 0, SJ = 0;
        std::string cf, csf;
        s >> type >> mean >> i >> sigma >> F >> SF >> J >> SJ >> cf >> csf;
        const french_wilson_result r =
            french_wilson_estimate(type, static_cast<float>(mean), static_cast<float>(i), static_cast<float>(sigma));
        ASSERT_GT(r.sigf, 0) << line;
        ++rows;
        // 29 Simpson points over sqrt(J) against adaptive quadrature.
        EXPECT_NEAR(r.f, F, 2e-3 * F) << line;
        EXPECT_NEAR(r.sigf, SF, 1e-2 * SF) << line;
        EXPECT_NEAR(r.i, J, 2e-3 * J + 1e-4 * sigma) << line;
        EXPECT_NEAR(r.sigi, SJ, 1e-2 * SJ) << line;
        worst_f = std::max(worst_f, std::fabs(r.f - F) / F);
        if (cf != "nan") {
            ++cctbx_rows;
            // cctbx interpolates the tables of the paper in steps of 0.1 in h and takes
            // sqrt(J) beyond h = 3 (acentric); it is itself up to about 1 % off the exact
            // posterior mean that the integration above confirms.
            EXPECT_NEAR(r.f, std::stod(cf), 1.5e-2 * std::stod(cf)) << line;
            EXPECT_NEAR(r.sigf, std::stod(csf), 2.5e-2 * std::stod(csf)) << line;
            worst_cctbx = std::max(worst_cctbx, std::fabs(r.f - std::stod(cf)) / std::stod(cf));
        }
    }
    EXPECT_EQ(rows, 42);
    EXPECT_GT(cctbx_rows, 20);
    RecordProperty("worst_relative_f_scipy", std::to_string(worst_f));
    RecordProperty("worst_relative_f_cctbx", std::to_string(worst_cctbx));
}

TEST(Trunc1, TheValuesOfTheDescription)
{
    french_wilson_result r = french_wilson_estimate(prior::none, 0, 0, 1);
    EXPECT_NEAR(r.f, 0.822, 5e-4);
    EXPECT_NEAR(r.sigf, 0.349, 5e-4);
    EXPECT_NEAR(r.i, 0.798, 5e-4);
    r = french_wilson_estimate(prior::acentric, 100, 5000, 100);
    EXPECT_NEAR(r.f, 70.00, 5e-3);
    EXPECT_NEAR(r.sigf, 0.714, 5e-4);
    EXPECT_NEAR(french_wilson_estimate(prior::none, 0, -37, 1).f, 0.146, 5e-4);
    // Every weight underflows below about I/sigma = -37.6: the record is suspicious.
    EXPECT_EQ(french_wilson_estimate(prior::none, 0, -38, 1).sigf, -1.0f);
    EXPECT_EQ(french_wilson_estimate(prior::none, 0, -50, 1).f, 0.0f);
    EXPECT_EQ(french_wilson_estimate(prior::acentric, 0, 50, 1).sigf, -1.0f);  // a Wilson prior needs <I> > 0
    EXPECT_EQ(french_wilson_estimate(prior::none, 10, 50, 0).sigf, -1.0f);
}

// A merged table of unique reflections with the given intensities (sigma 10), in one
// resolution order.
export_reflection_table table_of(const std::vector<float>& intensities)
{
    export_reflection_table t;
    const std::size_t n = intensities.size();
    t.nrec = t.nuni = static_cast<std::int32_t>(n);
    for (std::size_t u = 0; u < n; ++u) {
        t.hkls.push_back({static_cast<std::int16_t>(u + 1), 1, 1, 1});
        t.iobs.push_back(intensities[u]);
        t.sigi.push_back(10);
        t.d2.push_back(static_cast<float>(u));
        t.first.push_back(static_cast<std::int32_t>(u));
        t.last.push_back(static_cast<std::int32_t>(u));
        t.centric.push_back(0);
        t.order.push_back(static_cast<std::int32_t>(u));
    }
    t.f.assign(n, 0);
    t.sigf.assign(n, -1);
    t.test.assign(n, 0);
    return t;
}

export_symmetry p1()
{
    return *set_up_symmetry(1, {40, 50, 60, 90, 90, 90});
}

TEST(Fbayes, LocalMeanIsThePlainMeanBelowHundredUniqueReflections)
{
    std::vector<float> in = {100, 200, 300, 400};
    export_reflection_table t = table_of(in);
    toolkit::report_sink report;
    french_wilson_amplitudes(report, p1(), 1, t);
    EXPECT_EQ(t.nsusp, 0);
    for (std::size_t u = 0; u < in.size(); ++u) {
        const french_wilson_result r = french_wilson_estimate(prior::acentric, 250, in[u], 10);
        EXPECT_FLOAT_EQ(t.f[u], r.f);
        EXPECT_FLOAT_EQ(t.sigf[u], r.sigf);
    }
}

TEST(Fbayes, WindowOfHundredFollowsTheResolutionOrder)
{
    // 300 reflections: intensity u + 1 (the window mean of reflection u is the mean of u - 49 .. u + 50).
    std::vector<float> in(300);
    for (std::size_t u = 0; u < in.size(); ++u) in[u] = static_cast<float>(u + 1);
    export_reflection_table t = table_of(in);
    toolkit::report_sink report;
    french_wilson_amplitudes(report, p1(), 1, t);
    auto expected_mean = [](int i) {  // i counted from 1
        const int lo = std::max(1, std::min(i - 49, 201)), hi = lo + 99;
        return (lo + hi) / 2.0;
    };
    for (int i : {1, 30, 50, 51, 52, 150, 250, 251, 300}) {
        const french_wilson_result r =
            french_wilson_estimate(prior::acentric, static_cast<float>(expected_mean(i)), static_cast<float>(i), 10);
        EXPECT_NEAR(t.f[static_cast<std::size_t>(i - 1)], r.f, 1e-5 * r.f) << i;
    }
}

TEST(Fbayes, SuspiciousRecordsAreListedAndCounted)
{
    std::vector<float> in(150, -500.0f);  // I/sigma = -50: no amplitude without a prior
    export_reflection_table t = table_of(in);
    toolkit::report_sink report;
    ::testing::internal::CaptureStdout();
    french_wilson_amplitudes(report, p1(), 0, t);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(t.nsusp, 150);
    const std::vector<std::string> lines = testing::lines_of(out);
    int listed = 0;
    for (const std::string& l : lines)
        if (l.size() == 66 && l.substr(56) == "    -50.00") ++listed;
    EXPECT_EQ(listed, 100);
    EXPECT_NE(out.find("    Score    = Intensity/Sigma\n"), std::string::npos);
    EXPECT_NE(out.find(" TOTAL NUMBER OF SUSPICIOUS REFLECTIONS REMOVED     150\n"), std::string::npos);
    EXPECT_NE(out.find("    1    1    1    1  -500.0       10.00      -500.0        -50.00\n"), std::string::npos) << out;

    // With the Wilson prior a non-positive local mean leaves every record without amplitude.
    t = table_of({-100, -50});
    ::testing::internal::CaptureStdout();
    french_wilson_amplitudes(report, p1(), 1, t);
    const std::string wilson = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(t.nsusp, 2);
    EXPECT_NE(wilson.find(" -infinity\n"), std::string::npos) << wilson;
    EXPECT_EQ(t.sigf[0], -1.0f);
}

}  // namespace
}  // namespace qem::exporter

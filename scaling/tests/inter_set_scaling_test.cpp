// The scaling between data sets: the relaxation solver against closed-form least-squares
// solutions, and scale_sets_to_reference on synthetic sets with planted K and B (recovered, applied to g, the
// same on any thread count), the stop for an unconnected reference group and the report.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "scaling/inter_set_scaling.hpp"
#include "scaling/tests/inter_set_scaling_fixture.hpp"
#include "toolkit/error.hpp"
#include "toolkit/threads.hpp"

using namespace qem::scaling;
using qem::scaling::testing::inter_set_data;
using qem::scaling::testing::scaled;

namespace {

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// scale_sets_to_reference with its report in a file; returns the scale and fills `report` with the file, also
// when scale_sets_to_reference stops.
inter_set_scale run(inter_set_data& d, std::string& report, int threads = 1)
{
    const std::string path =
        (std::filesystem::temp_directory_path() / ("inter_set_" + std::to_string(::getpid()) + ".lp")).string();
    inter_set_scale s;
    std::exception_ptr stop;
    {
        qem::toolkit::report_sink sink(path);
        d.problem.report = &sink;
        const qem::threads::thread_count_scope scope(threads);
        try {
            s = scale_sets_to_reference(d.problem, d.model, d.rejected, d.g);
        } catch (const qem::fatal_error&) {
            stop = std::current_exception();
        }
        d.problem.report = nullptr;
    }
    report = read_file(path);
    std::filesystem::remove(path);
    if (stop) std::rethrow_exception(stop);
    return s;
}

// The message of the fatal error that scale_sets_to_reference ends with, or "" when it returns.
std::string stop_message(inter_set_data& d, std::string& report)
{
    try {
        run(d, report);
    } catch (const qem::fatal_error& e) {
        EXPECT_EQ(e.exit_code(), 1) << "a stop is a failure";
        return e.lines().front();
    }
    return "";
}

}  // namespace

// Least-squares solutions of small relation networks, worked out by hand.
TEST(solve_relations, reaches_the_least_squares_solution)
{
    struct case_t {
        const char* what;
        std::int32_t n;
        std::vector<set_relation> relations;
        std::vector<float> x;
    };
    const std::vector<case_t> cases = {
        {"consistent chain", 3, {{0, 1, 1.0f, 1.0f}, {1, 2, 2.0f, 1.0f}}, {-4.0f / 3, -1.0f / 3, 5.0f / 3}},
        // Minimises (a - 1)^2 + (b - 1)^2 + (a + b)^2 for a = x1 - x0, b = x2 - x1: a = b = 1/3.
        {"inconsistent triangle", 3, {{0, 1, 1.0f, 1.0f}, {1, 2, 1.0f, 1.0f}, {0, 2, 0.0f, 1.0f}}, {-1.0f / 3, 0, 1.0f / 3}},
        // Weights 3 and 1 on the two routes from 0 to 1: x1 - x0 = (3 * 1 + 1 * 2) / 4.
        {"weighted duplicates", 2, {{0, 1, 1.0f, 3.0f}, {0, 1, 2.0f, 1.0f}}, {-0.625f, 0.625f}},
        // Set 1 takes part in no relation: it stays 0 and is left out of the mean.
        {"unconnected member", 3, {{0, 2, 1.0f, 1.0f}}, {-0.5f, 0, 0.5f}},
        {"no relation", 2, {}, {0, 0}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        const relation_solution s = solve_relations(2000, 1e-7f, 0.8f, c.n, c.relations);
        ASSERT_EQ(s.x.size(), c.x.size());
        for (std::size_t k = 0; k < c.x.size(); ++k) EXPECT_NEAR(s.x[k], c.x[k], 1e-5);
        EXPECT_LT(s.shift, 1e-6f);
    }
    // Stopped after one iteration: a part of the way, with a shift that says so.
    const relation_solution one = solve_relations(1, 1e-7f, 0.8f, 2, std::vector<set_relation>{{0, 1, 1.0f, 1.0f}});
    EXPECT_NEAR(one.x[1] - one.x[0], 1.6f, 1e-6);
    EXPECT_NEAR(one.shift, 0.8f, 1e-6);
}

// Three sets from one truth: set 2 on K = 2, B = 5 and set 3 on K = 0.5, B = -3 relative to
// the reference. Also with the second set as the reference, the values are relative to it.
TEST(scale_sets_to_reference, recovers_planted_scales_and_applies_them)
{
    for (const std::int32_t ref : {0, 1}) {
        SCOPED_TRACE(ref);
        inter_set_data d({scaled(1, 0), scaled(2, 5), scaled(0.5f, -3)}, 21);
        d.problem.reference_set = ref;
        std::string report;
        const inter_set_scale s = run(d, report);
        EXPECT_EQ(s.status, 3);
        const float k_true[] = {1, 2, 0.5f}, b_true[] = {0, 5, -3};
        for (std::size_t k = 0; k < 3; ++k) {
            const float kr = k_true[k] / k_true[ref], br = b_true[k] - b_true[ref];
            EXPECT_NEAR(s.k[k], kr, 0.01 * kr);
            EXPECT_NEAR(s.b[k], br, 0.2);
        }
        EXPECT_EQ(s.k[std::size_t(ref)], 1.0f);
        EXPECT_EQ(s.b[std::size_t(ref)], 0.0f);
        // Every observation of set k in unique reflection u carries K_k exp(B_k SS_u).
        for (std::int32_t u = 0; u < d.problem.unique_count(); u += 97)
            for (std::int32_t k = 0; k < 3; ++k)
                for (std::int32_t p = d.problem.run_first(u, k); p < d.problem.run_first(u, k) + d.problem.run_count(u, k); ++p)
                    EXPECT_FLOAT_EQ(d.g[std::size_t(p)], s.k[std::size_t(k)] * std::exp(s.b[std::size_t(k)] * d.tables.ss[std::size_t(u)]));
        EXPECT_EQ(report.find("no common reflections"), std::string::npos);
    }
}

// The same data on 1 and 4 threads, twice each: bit-identical scales and factors.
TEST(scale_sets_to_reference, same_result_on_any_thread_count)
{
    std::vector<std::vector<float>> factors;
    std::vector<std::string> reports;
    for (const int threads : {1, 4, 4, 1}) {
        inter_set_data d({scaled(1, 0), scaled(2, 5), scaled(0.5f, -3), scaled(1.5f, 1)}, 4);
        std::string report;
        const inter_set_scale s = run(d, report, threads);
        std::vector<float> f = d.g;
        f.insert(f.end(), s.k.begin(), s.k.end());
        f.insert(f.end(), s.b.begin(), s.b.end());
        factors.push_back(f);
        reports.push_back(report);
    }
    for (std::size_t t = 1; t < factors.size(); ++t) {
        ASSERT_EQ(factors[t].size(), factors[0].size());
        EXPECT_EQ(std::memcmp(factors[t].data(), factors[0].data(), factors[0].size() * sizeof(float)), 0);
        EXPECT_EQ(reports[t], reports[0]);
    }
}

// Identical sets have no spread in their ratio: the pair is not used, the second set is named
// as without common reflections, and nothing is scaled.
TEST(scale_sets_to_reference, identical_sets_keep_unit_scale)
{
    inter_set_data d({scaled(1, 0), scaled(1, 0)}, 9);
    d.make_identical();
    std::string report;
    const inter_set_scale s = run(d, report);
    EXPECT_EQ(s.status, 2);
    EXPECT_EQ(s.k, (std::vector<float>{1, 1}));
    EXPECT_EQ(s.b, (std::vector<float>{0, 0}));
    EXPECT_EQ(d.g, std::vector<float>(d.g.size(), 1.0f));
    EXPECT_NE(report.find("  no common reflections with data set            2\n"), std::string::npos);
    EXPECT_EQ(report.find("no common reflections with data set            1\n"), std::string::npos);
}

// Sets 2 and 3 overlap each other but not set 1: the larger group does not hold the first set.
TEST(scale_sets_to_reference, stops_when_the_first_set_is_unconnected)
{
    inter_set_data d({scaled(1, 0, 0.0f, 0.1f), scaled(1, 0, 0.15f, 0.36f), scaled(2, 1, 0.15f, 0.36f)}, 2);
    std::string report;
    EXPECT_EQ(stop_message(d, report), " !!! ERROR !!!");
    EXPECT_EQ(report,
              "  no common reflections with data set            1\n"
              "\n\n"
              " !!! ERROR !!! INSUFFICIENT NUMBER OF COMMON STRONG REFLECTIONS.\n"
              "               PROGRAM IS UNABLE TO PRODUCE A SCALED DATA SET.\n");
    EXPECT_EQ(d.g, std::vector<float>(d.g.size(), 1.0f));
}

TEST(scale_sets_to_reference, rejects_a_reference_outside_the_sets)
{
    inter_set_data d({scaled(1, 0), scaled(2, 0)}, 2);
    d.problem.reference_set = 2;
    std::string report;
    EXPECT_EQ(stop_message(d, report), " !!! ERROR !!! ASSERT VIOLATION #1 IN \"XORDER\" ");
}

// The whole section for one fixture, with and without the correlation table; the fourth
// set, measured on intensities of its own, raises the small-correlation warning.
TEST(scale_sets_to_reference, report_section)
{
    for (const bool table : {true, false}) {
        SCOPED_TRACE(table);
        qem::scaling::testing::set_spec unrelated = scaled(1, 0);
        unrelated.independent = true;
        inter_set_data d({scaled(1, 0), scaled(2, 5), scaled(0.5f, -3, 0.0f, 0.2f), unrelated}, 21);
        d.problem.print_correlations = table;
        std::string report;
        run(d, report);
        const std::string golden = std::string(QEM_TEST_DATA) + (table ? "/inter_set_scaling_report.lp" : "/inter_set_scaling_report_short.lp");
        if (std::getenv("QEM_WRITE_GOLDEN")) std::ofstream(golden) << report;
        EXPECT_EQ(report, read_file(golden));
    }
}

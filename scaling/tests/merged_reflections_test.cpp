// The merged-reflection file: selection of data sets and observations, the line layout, the
// returned range and the failure to write.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "scaling/merged_reflections.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"

namespace {

namespace qs = qem::scaling;

struct observation {
    float intensity, sigma, g;
};

// Unique reflections with their observations per data set, laid out one data set after the
// other as the lists are.
struct merged_fixture {
    struct reflection {
        std::array<std::int16_t, 4> key;
        float ss;
        std::vector<std::vector<observation>> per_set;
    };
    qs::observation_tables tables;
    std::vector<float> intensities, sigmas, g;

    merged_fixture(int sets, const std::vector<reflection>& reflections)
    {
        tables.lists = sets;
        tables.runs.assign(2 * static_cast<std::size_t>(sets) * reflections.size(), 0);
        for (int k = 0; k < sets; ++k)
            for (std::size_t u = 0; u < reflections.size(); ++u) {
                const auto& run = reflections[u].per_set[static_cast<std::size_t>(k)];
                tables.runs[2 * static_cast<std::size_t>(sets) * u + static_cast<std::size_t>(k)] =
                    static_cast<std::int32_t>(run.size());
                tables.runs[2 * static_cast<std::size_t>(sets) * u + static_cast<std::size_t>(sets + k)] =
                    static_cast<std::int32_t>(intensities.size());
                for (const observation& o : run) {
                    intensities.push_back(o.intensity);
                    sigmas.push_back(o.sigma);
                    g.push_back(o.g);
                }
            }
        for (const reflection& r : reflections) {
            tables.unique.push_back(r.key);
            tables.ss.push_back(r.ss);
        }
    }

    qs::merged_file_summary write(qem::toolkit::report_sink& report, const std::string& path,
                                  const std::vector<std::string>& names, const std::vector<std::int32_t>& groups,
                                  std::int32_t selected) const
    {
        return qs::write_merged_reflections(report, path, names, groups, selected, tables, intensities, sigmas, g);
    }
};

// Two data sets in output group 0 ("OUT.HKL"), a third in group 1 whose name is blank.
merged_fixture three_sets()
{
    return merged_fixture(
        3, {
               // Pooled over sets 0 and 1; the rejected and the g <= 0 observation do not count;
               // the blank-named group's observation never does.
               {{1, 2, 3, 0}, 0.05f, {{{100, 10, 2}, {-5, -3, 2}}, {{300, 20, 1}, {1e6f, 1, 0}}, {{8e9f, 1, 1}}}},
               {{1, 2, 4, 0}, 0.02f, {{{50, -5, 1}}, {{70, -7, 1}}, {}}},     // all rejected
               {{2, 0, 1, -1}, 0.03f, {{{500, 5, 1}}, {}, {}}},                // absent
               {{3, 0, 0, 90}, 0.20f, {{}, {{-12.5f, 2.5f, 1}}, {{4, 1, 1}}}}, // centric, set 1 only
           });
}

TEST(write_merged_reflections, writes_the_merged_lines_of_the_selected_sets)
{
    const qem::testing::temp_dir dir;
    qem::toolkit::report_sink report;
    const merged_fixture f = three_sets();
    const std::string path = (dir / "MERGED.tmp").string();
    const qs::merged_file_summary s = f.write(report, path, {"OUT.HKL", "   "}, {0, 0, 1}, qs::all_output_groups);
    // Mean of 200 and 300; sqrt(20^2 + 20^2) / 2 = 14.142136.
    EXPECT_EQ(dir.read("MERGED.tmp"),
              "     1     2     3  0.2500000E+03  0.1414214E+02  0.5000000E-01\n"
              "     3     0     0 -0.1250000E+02  0.2500000E+01  0.2000000E+00\n");
    EXPECT_EQ(s.lines, 2);
    EXPECT_FLOAT_EQ(s.ss_min, 0.05f);  // the rejected reflection's 0.02 and the absent 0.03 do not count
    EXPECT_FLOAT_EQ(s.ss_max, 0.20f);
}

TEST(write_merged_reflections, selects_one_output_group)
{
    const qem::testing::temp_dir dir;
    qem::toolkit::report_sink report;
    const merged_fixture f = three_sets();
    const std::string path = (dir / "MERGED.tmp").string();
    // Group 1 named now: only data set 2 of it.
    const qs::merged_file_summary s = f.write(report, path, {"OUT.HKL", "TWO.HKL"}, {0, 0, 1}, 1);
    EXPECT_EQ(dir.read("MERGED.tmp"),
              "     1     2     3  0.8000000E+10  0.1000000E+01  0.5000000E-01\n"
              "     3     0     0  0.4000000E+01  0.1000000E+01  0.2000000E+00\n");
    EXPECT_EQ(s.lines, 2);
}

TEST(write_merged_reflections, no_usable_observation_gives_an_empty_file_and_untouched_limits)
{
    const qem::testing::temp_dir dir;
    qem::toolkit::report_sink report;
    const merged_fixture f = three_sets();
    const std::string path = (dir / "MERGED.tmp").string();
    dir.write("MERGED.tmp", "old contents\n");
    // The selected group has a blank name.
    const qs::merged_file_summary s = f.write(report, path, {"OUT.HKL", ""}, {0, 0, 1}, 1);
    EXPECT_EQ(dir.read("MERGED.tmp"), "");
    EXPECT_EQ(s.lines, 0);
    EXPECT_EQ(s.ss_min, std::numeric_limits<float>::max());
    EXPECT_EQ(s.ss_max, -std::numeric_limits<float>::max());
}

TEST(write_merged_reflections, a_file_that_cannot_be_written_ends_the_step_with_status_1)
{
    const qem::testing::temp_dir dir;
    qem::toolkit::report_sink report((dir / "STEP.LP").string());
    const merged_fixture f = three_sets();
    const std::string path = (dir / "missing" / "MERGED.tmp").string();
    try {
        f.write(report, path, {"OUT.HKL"}, {0, 0, 0}, qs::all_output_groups);
        FAIL() << "no error";
    } catch (const qem::fatal_error& e) {
        EXPECT_EQ(e.exit_code(), 1);
        EXPECT_TRUE(e.reported());
    }
    report.close();
    EXPECT_EQ(dir.read("STEP.LP"), "\n !!! ERROR !!! CANNOT WRITE FILE " + path + "\n");
}

}  // namespace

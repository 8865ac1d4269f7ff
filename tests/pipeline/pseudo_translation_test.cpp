// The whole run on the frames of a P2(1) crystal with a translational pseudo-symmetry
// (0, 0, 1/2): the reflections of odd l are weaker by a factor. At 10 times the strong spots
// alone made the lattice search find the cell with c halved and every reflection of odd l was
// lost; the indexing now doubles the cell, and the merged intensities of all reflections follow
// the truth. At 5 times the true cell was found all along, and nothing is said.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "blend/tests/sample_correlation.hpp"
#include "tests/pipeline/truth_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using qem::testing::built_program;
using qem::testing::run_program;

constexpr const char* crystal = "space_group=4 cell='44.6 51.3 70.4 90 97.2 90' pseudo_translation='0 0 0.5' "
                                "oscillation=1 frames=90 resolution=2.0 mean_intensity=300";

double cell_volume(const std::array<double, 6>& c)
{
    const double d = 3.14159265358979 / 180;
    const double ca = std::cos(c[3] * d), cb = std::cos(c[4] * d), cg = std::cos(c[5] * d);
    return c[0] * c[1] * c[2] * std::sqrt(1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg);
}

std::array<double, 6> cell_after(const std::string& text, const std::string& key)
{
    std::array<double, 6> c{};
    const std::size_t p = text.find(key);
    if (p == std::string::npos) return c;
    std::istringstream s(text.substr(p + key.size()));
    for (double& v : c) s >> v;
    return c;
}

TEST(PseudoTranslationPipeline, KeepsTheTrueCellAndMergesEveryReflection)
{
    struct row {
        const char* options;
        bool doubled;  // the indexing names the pseudo-translation and doubles its cell
    };
    const row rows[] = {
        {"pseudo_weakness=10 seed=9291", true},
        {"pseudo_weakness=5 seed=9292", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.options);
        const qem::testing::temp_dir dir;
        const auto sim = run_program(dir.path(), built_program("qem_simulate"), std::string(crystal) + " " + r.options);
        ASSERT_EQ(sim.status, 0) << sim.output;
        dir.write("QEM.INP", dir.read("QEM.INP") + "MAXIMUM_NUMBER_OF_PROCESSORS= 2\n");
        const auto run = run_program(dir.path(), built_program("qem_par"));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output.find("!!! ERROR"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find(" !!! WARNING !!! A PSEUDO-TRANSLATION:") != std::string::npos, r.doubled)
            << run.output;
        EXPECT_EQ(run.output.find("HALF-INTEGER INDICES"), std::string::npos) << run.output;

        const std::string hkl_text = dir.read("QEM_ASCII.HKL");
        const double volume = cell_volume(cell_after(hkl_text, "!UNIT_CELL_CONSTANTS="));
        const double true_volume = cell_volume(cell_after(dir.read("TRUTH.TXT"), "UNIT_CELL_CONSTANTS="));
        EXPECT_NEAR(volume, true_volume, 0.02 * true_volume);

        const qem::testing::reflection_file merged = qem::testing::read_merged(dir / "QEM_ASCII.HKL");
        ASSERT_FALSE(merged.operators.empty());
        const std::map<qem::testing::hkl_key, double> truth =
            qem::testing::read_truth(dir / "TRUTH.TXT", merged.operators);
        const auto [measured, expected] = qem::testing::pair_with_truth(merged, truth);
        std::size_t odd = 0;
        for (const auto& [key, intensity] : merged.merged)
            if (std::get<2>(key) % 2 != 0 && truth.count(key)) ++odd;
        EXPECT_GE(double(measured.size()), 0.9 * double(truth.size()));
        EXPECT_GE(double(odd), 0.45 * double(measured.size())) << "reflections of odd l merged";
        const double cc = qem::blend::testing::sample_correlation(measured, expected);
        EXPECT_GE(cc, 0.99) << measured.size() << " merged";
        std::printf(" %s: volume %.0f (true %.0f), %zu of %zu true reflections merged, %zu of odd l; CC %.4f\n",
                    r.options, volume, true_volume, measured.size(), truth.size(), odd, cc);
    }
}

}  // namespace

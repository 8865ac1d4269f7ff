// The zero-dose stage on generated data sets with a planted decay exp(b(h) dose): the dose
// scales it recovers, how far the corrected equivalents agree, and the pair flags, the links
// between the sets of a crystal and the scratch file.
#include "blend/zero_dose_driver.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blend/dose_start.hpp"
#include "blend/zero_dose_apply.hpp"
#include "blend/tests/sample_correlation.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/tests/fp_traps.hpp"
#include "toolkit/error.hpp"
#include "toolkit/packed_solver.hpp"

namespace qem::blend {
namespace {

// One generated input set: how it was really exposed and what the input file says about it.
struct set_plan {
    std::int32_t crystal = 1;
    std::string cryname = "XTAL";
    dose_pair given{0.0f, 1.0f};  // STARTING_DOSE=, DOSE_RATE=
    std::array<std::int32_t, 2> fix{0, 0};
    float true_start = 0.0f, true_rate = 1.0f;
    bool decays = true;        // false: the set shows no decay at all
    float images = 0.0f;       // the sweep; 0: that of the options
    float sigma_scale = 1.0f;  // the sigmas handed on, relative to the noise
    std::int32_t outidx = 1;
};

struct fixture_options {
    std::int32_t uniques = 160;
    std::int32_t per_set = 10;  // observations of each reflection in each set
    float images = 100.0f;
    float rel_noise = 0.01f;
    bool friedel_split = false;     // the output keeps Friedel mates apart
    bool reference_output = false;  // output 2 has no name (a reference set's slot)
    float anomalous = 1.0f;         // intensity of the Friedel mates relative to the others
    bool inflate = true;            // sigmas as an error model fitted before would leave them
};

struct fixture {
    blend_setup run;
    std::vector<scaling::data_set_ranges> ranges;
    scaling::observation_tables tables;
    blend_observations data;
    std::vector<float> truth;       // the intensity at zero dose of every unique reflection
    std::vector<float> true_sigma;  // the noise of every observation at zero dose
    std::int32_t nobs = 0, maxobs = 0;

    zero_dose_inputs inputs() const { return {run, ranges, tables, maxobs}; }
};

// The decay of unique reflection u: from -0.0005 to -0.003 per unit of the true dose.
float planted_decay(std::int32_t u)
{
    return -0.0005f - 0.0025f * static_cast<float>(u % 17) / 16.0f;
}

// The scaling before the zero-dose stage fits an error model to the scatter of the equivalents
// of each set, decay included: the sigmas are inflated until the uncorrected equivalents agree.
void inflate_to_uncorrected_scatter(fixture& f)
{
    const zero_dose_inputs in = f.inputs();
    for (std::int32_t s = 0; s < in.sets(); ++s) {
        double chi2 = 0.0;
        std::int64_t dof = 0;
        for (std::int32_t u = 0; u < in.uniques(); ++u) {
            double sw = 0.0, swi = 0.0;
            const std::int32_t p0 = in.first(u, s), n = in.count(u, s);
            for (std::int32_t j = p0; j < p0 + n; ++j) {
                const double w = 1.0 / (double(f.data.obs.sigmas[std::size_t(j)]) * f.data.obs.sigmas[std::size_t(j)]);
                sw += w;
                swi += w * f.data.obs.intensities[std::size_t(j)];
            }
            for (std::int32_t j = p0; j < p0 + n; ++j) {
                const double d =
                    (f.data.obs.intensities[std::size_t(j)] - swi / sw) / f.data.obs.sigmas[std::size_t(j)];
                chi2 += d * d;
            }
            dof += n - 1;
        }
        const auto inflation = static_cast<float>(std::sqrt(std::max(1.0, chi2 / double(dof))));
        for (std::int32_t u = 0; u < in.uniques(); ++u)
            for (std::int32_t j = in.first(u, s); j < in.first(u, s) + in.count(u, s); ++j)
                f.data.obs.sigmas[std::size_t(j)] *= inflation;
    }
}

fixture make_fixture(const std::vector<set_plan>& plans, const fixture_options& opt = {})
{
    fixture f;
    const auto nsets = static_cast<std::int32_t>(plans.size());
    std::int32_t ncrystal = 0;
    for (std::size_t s = 0; s < plans.size(); ++s) {
        blend_input_set in;
        in.inname = "SET" + std::to_string(s + 1) + ".HKL";
        in.crystal = plans[s].crystal;
        in.cryname = plans[s].crystal > 0 ? plans[s].cryname : "";
        in.dosepar = plans[s].given;
        in.dosefix = plans[s].fix;
        in.outidx = plans[s].outidx;
        f.run.inputs.push_back(in);
        ncrystal = std::max(ncrystal, plans[s].crystal);
    }
    f.run.ncrystal = ncrystal;
    const std::int32_t code = opt.friedel_split ? 2 : 1;
    f.run.outputs.push_back({"OUT.HKL", code});
    f.run.outputs.push_back({opt.reference_output ? "" : "OUT2.HKL", code});
    f.run.nshell = 2;
    f.run.shells[0] = 3.0f;
    f.run.shells[1] = 2.0f;
    f.run.wfac1 = 1.5f;
    f.run.zero_dose_level = 0.1f;

    const std::int32_t nu = opt.uniques;
    f.tables.lists = nsets;
    f.tables.runs.assign(static_cast<std::size_t>(2 * nsets * nu), 0);
    for (std::int32_t u = 0; u < nu; ++u) {
        f.tables.unique.push_back({static_cast<std::int16_t>(1 + u / 20), static_cast<std::int16_t>(u % 20), 1, 0});
        f.tables.ss.push_back(0.07f + 0.17f * static_cast<float>(u) / static_cast<float>(nu));  // d from 3.8 to 2.0
        f.truth.push_back(800.0f + 4000.0f * static_cast<float>((u * 37) % 101) / 100.0f);
    }
    std::mt19937 rng(52);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    auto& obs = f.data.obs;
    obs.companion_words = 4;
    for (std::int32_t s = 0; s < nsets; ++s) {
        const set_plan& p = plans[static_cast<std::size_t>(s)];
        scaling::data_set_ranges r;
        for (std::int32_t u = 0; u < nu; ++u) {
            f.tables.runs[static_cast<std::size_t>(2 * nsets * u + s)] = opt.per_set;
            f.tables.runs[static_cast<std::size_t>(2 * nsets * u + nsets + s)] =
                static_cast<std::int32_t>(obs.keys.size());
            const float images = p.images > 0.0f ? p.images : opt.images;
            for (std::int32_t i = 0; i < opt.per_set; ++i) {
                // Spread over the whole sweep, shifted a little per reflection.
                const float z = 1.0f + (images - 1.0f) *
                                           (static_cast<float>(i) + 0.5f * static_cast<float>(u % 3) / 2.0f) /
                                           static_cast<float>(opt.per_set - 1);
                const float zd = std::min(z, images);
                const float dose = p.true_start + p.true_rate * (zd - 1.0f);
                const float b = p.decays ? planted_decay(u) : 0.0f;
                const bool mate = i % 2 != 0;
                const float level = f.truth[static_cast<std::size_t>(u)] * (mate ? opt.anomalous : 1.0f);
                const float mean = level * std::exp(b * dose);
                const float sigma = opt.rel_noise * mean + 2.0f;
                auto key = f.tables.unique[static_cast<std::size_t>(u)];
                key[3] = static_cast<std::int16_t>(mate ? -2 : 1);
                obs.keys.push_back(key);
                obs.intensities.push_back(mean + sigma * noise(rng));
                obs.sigmas.push_back(sigma * p.sigma_scale);
                f.true_sigma.push_back(sigma * level / mean);
                obs.companions.insert(obs.companions.end(), {10.0f, 20.0f, zd, 0.0f});
                r.lower[2] = std::min(r.lower[2], zd);
                r.upper[2] = std::max(r.upper[2], zd);
            }
            r.ss_min = std::min(r.ss_min, f.tables.ss[static_cast<std::size_t>(u)]);
            r.ss_max = std::max(r.ss_max, f.tables.ss[static_cast<std::size_t>(u)]);
        }
        obs.keys.push_back({32767, 0, 0, 0});
        obs.intensities.push_back(0.0f);
        obs.sigmas.push_back(-1.0f);
        f.true_sigma.push_back(-1.0f);
        obs.companions.insert(obs.companions.end(), {0.0f, 0.0f, 0.0f, 0.0f});
        f.ranges.push_back(r);
    }
    f.nobs = static_cast<std::int32_t>(obs.keys.size());
    f.maxobs = nsets * opt.per_set;
    f.data.factor.assign(static_cast<std::size_t>(f.nobs), 1.0f);
    f.data.dcy.assign(static_cast<std::size_t>(f.nobs), 0.0f);
    f.data.misfit.assign(static_cast<std::size_t>(f.nobs), 7);
    if (opt.inflate) inflate_to_uncorrected_scatter(f);
    return f;
}

// Mean chi-square per degree of freedom of the scaled observations about their weighted mean,
// per unique reflection over the sets of `crystal`, and the largest normalised deviation.
struct agreement {
    double chi2_per_dof = 0.0;
    double worst = 0.0;
};
agreement equivalents_agreement(const fixture& f)
{
    const zero_dose_inputs in = f.inputs();
    double chi2 = 0.0, worst = 0.0;
    std::int64_t dof = 0;
    for (std::int32_t u = 0; u < in.uniques(); ++u) {
        double sw = 0.0, swi = 0.0;
        std::vector<std::pair<double, double>> pts;
        for (std::int32_t s = 0; s < in.sets(); ++s)
            for (std::int32_t j = in.first(u, s); j < in.first(u, s) + in.count(u, s); ++j) {
                const auto p = static_cast<std::size_t>(j);
                const double i = f.data.obs.intensities[p] * f.data.factor[p];
                const double sg = f.data.obs.sigmas[p] * f.data.factor[p];
                pts.emplace_back(i, sg);
                sw += 1.0 / (sg * sg);
                swi += i / (sg * sg);
            }
        const double mean = swi / sw;
        for (const auto& [i, sg] : pts) {
            const double d = (i - mean) / sg;
            chi2 += d * d;
            worst = std::max(worst, std::fabs(d));
        }
        dof += static_cast<std::int64_t>(pts.size()) - 1;
    }
    return {chi2 / static_cast<double>(dof), worst};
}

// The median of the scaled sigmas over the noise put into the observations, both at zero dose.
double median_sigma_ratio(const fixture& f)
{
    std::vector<double> r;
    for (std::size_t p = 0; p < f.true_sigma.size(); ++p)
        if (f.true_sigma[p] > 0.0f) r.push_back(f.data.obs.sigmas[p] * f.data.factor[p] / f.true_sigma[p]);
    std::nth_element(r.begin(), r.begin() + std::ptrdiff_t(r.size() / 2), r.end());
    return r[r.size() / 2];
}

struct run_output {
    zero_dose_result result;
    std::string report;
    bool scratch_left = false;
};

run_output run_zero_dose(fixture& f, std::int32_t threads = 1, const std::string& scratch_before = "")
{
    qem::testing::temp_dir dir;
    const std::string scratch = (dir / "QBLOUT_01.tmp").string();
    if (!scratch_before.empty()) dir.write("QBLOUT_01.tmp", scratch_before);
    run_output out;
    {
        toolkit::report_sink lp((dir / "QEMBLEND.LP").string());
        out.result = zero_dose_correction(lp, scratch, f.inputs(), f.data, f.nobs, threads);
    }
    out.report = dir.read("QEMBLEND.LP");
    out.scratch_left = std::filesystem::exists(scratch);
    if (out.scratch_left && !scratch_before.empty()) out.scratch_left = dir.read("QBLOUT_01.tmp") != scratch_before;
    return out;
}

bool contains(const std::string& text, const std::string& what)
{
    return text.find(what) != std::string::npos;
}

// The second set was exposed at twice the dose rate of the first and started where the first
// ended; the input file says neither.
std::vector<set_plan> two_sets_of_one_crystal()
{
    set_plan first, second;
    second.true_rate = 2.0f;
    second.true_start = 99.0f;
    return {first, second};
}

TEST(ZeroDose, RecoversTheDoseRateRatioAndTheStartingDoseAndMakesEquivalentsAgree)
{
    fixture f = make_fixture(two_sets_of_one_crystal());
    const double chi2_before = equivalents_agreement(f).chi2_per_dof;
    const run_output out = run_zero_dose(f);
    ASSERT_TRUE(out.result.ran);
    ASSERT_EQ(out.result.dosefit.size(), 2u);
    // The first set keeps its dose scale, the second is found twice as fast and to start where
    // the first ended.
    EXPECT_FLOAT_EQ(out.result.dosefit[0][1], 1.0f);
    EXPECT_NEAR(out.result.dosefit[1][1] / out.result.dosefit[0][1], 2.0, 0.1);
    EXPECT_FLOAT_EQ(out.result.dosefit[0][0], 0.0f);
    EXPECT_NEAR(out.result.dosefit[1][0], 99.0, 10.0);

    const agreement after = equivalents_agreement(f);
    EXPECT_GT(chi2_before, 3.0);
    EXPECT_LT(after.chi2_per_dof, 1.3);
    EXPECT_LT(after.worst, 5.0);
    // The sigmas describe the noise of the measurements again, not what the decay added to it
    // (what is left above 1 is the error of the fitted decay factors).
    EXPECT_NEAR(median_sigma_ratio(f), 1.0, 0.25);

    // Corrected observations carry their damped decay factor and their crystal; the end records
    // are untouched.
    std::int32_t corrected = 0;
    for (std::int32_t j = 0; j < f.nobs; ++j) {
        const auto p = static_cast<std::size_t>(j);
        if (f.data.misfit[p] == 1) {
            ++corrected;
            EXPECT_LT(f.data.dcy[p], 0.0f);
        } else {
            EXPECT_EQ(f.data.misfit[p], 0);
            EXPECT_EQ(f.data.dcy[p], 0.0f);
        }
    }
    EXPECT_GT(corrected, f.nobs * 9 / 10);
    EXPECT_EQ(f.data.misfit[static_cast<std::size_t>(f.nobs - 1)], 0);
    EXPECT_FALSE(out.scratch_left);

    EXPECT_TRUE(contains(out.report, "RESULTS FROM ZERO-DOSE EXTRAPOLATION OF REFLECTION INTENSITIES"));
    EXPECT_TRUE(contains(out.report, " b(h)=0 and rejects this assumption if its probability is below 10.0%."));
    EXPECT_TRUE(contains(out.report, " CORRELATION OF COMMON DECAY-FACTORS BETWEEN INPUT DATA SETS"));
    EXPECT_FALSE(contains(out.report, "INSIGNIFICANT CORRELATION"));
    EXPECT_FALSE(contains(out.report, "!!! ERROR !!!"));
    EXPECT_TRUE(contains(out.report, "   0.000E+00   0.000E+00   0.100E+01   0.100E+01  SET1.HKL\n"));
    EXPECT_TRUE(contains(out.report, " CRYSTAL_NAME= XTAL" + std::string(76, ' ') + "\n"));
    EXPECT_TRUE(contains(out.report, "SCALING FACTORS FOR Sigma(I) AS FUNCTION OF RESOLUTION"));
    // Every accepted slope is far beyond chance: N0-DOSE/NERROR is large, never negative.
    const std::size_t total = out.report.find("    total", out.report.find(" RESOLUTION  NUNIQUE"));
    ASSERT_NE(total, std::string::npos);
    EXPECT_GT(std::stod(out.report.substr(total + 27, 10)), 1000.0);
}

// How the scaled observations and their weighted means per unique reflection stand against
// the truth at zero dose: the correlation of the means with the truth, their rms relative
// error, and the share of the observations more than 3 sigma off the truth.
struct truth_agreement {
    double cc = 0.0, rms_rel = 0.0, beyond_3_sigma = 0.0;
};
truth_agreement agreement_with_truth(const fixture& f)
{
    const zero_dose_inputs in = f.inputs();
    std::vector<double> means;
    std::int64_t n = 0, off = 0;
    double rel2 = 0.0;
    for (std::int32_t u = 0; u < in.uniques(); ++u) {
        const double t = f.truth[static_cast<std::size_t>(u)];
        double sw = 0.0, swi = 0.0;
        for (std::int32_t s = 0; s < in.sets(); ++s)
            for (std::int32_t j = in.first(u, s); j < in.first(u, s) + in.count(u, s); ++j) {
                const auto p = static_cast<std::size_t>(j);
                const double i = f.data.obs.intensities[p] * f.data.factor[p];
                const double sg = f.data.obs.sigmas[p] * f.data.factor[p];
                sw += 1.0 / (sg * sg);
                swi += i / (sg * sg);
                ++n;
                if (std::fabs(i - t) > 3.0 * sg) ++off;
            }
        means.push_back(swi / sw);
        rel2 += (swi / sw - t) * (swi / sw - t) / (t * t);
    }
    const std::vector<double> truth(f.truth.begin(), f.truth.end());
    return {testing::sample_correlation(means, truth), std::sqrt(rel2 / static_cast<double>(means.size())),
            static_cast<double>(off) / static_cast<double>(n)};
}

// Sets without any decay come out as they went in, whatever starting doses the input file
// gives them: chance slopes among hundreds of reflections are no reason to correct, the
// starting doses are not pulled together, and the data keep their agreement with the truth.
// The largest and smallest dose rates and starting doses QEMBLEND.INP takes: the fits run with
// the processing programs' traps on and still find the second set twice as fast.
TEST(ZeroDose, DosesAtTheBoundsOfTheInputAreFittedWithoutTrapping)
{
    const dose_pair corners[] = {{1e9f, 1e6f}, {-1e9f, 1e6f}, {1e9f, 1e-6f}, {-1e9f, 1e-6f}};
    for (const dose_pair& c : corners) {
        SCOPED_TRACE(std::to_string(c[0]) + " " + std::to_string(c[1]));
        std::vector<set_plan> plans = two_sets_of_one_crystal();
        plans[0].given = {0.0f, c[1]};
        plans[1].given = c;
        fixture_options opt;
        opt.uniques = 40;
        fixture f = make_fixture(plans, opt);
        run_output out;
        {
            const toolkit::testing::fp_traps traps;
            out = run_zero_dose(f);
        }
        ASSERT_TRUE(out.result.ran);
        EXPECT_NEAR(out.result.dosefit[1][1] / out.result.dosefit[0][1], 2.0, 0.1);
        for (const dose_pair& d : out.result.dosefit) EXPECT_TRUE(std::isfinite(d[0]) && std::isfinite(d[1]));
    }
}

TEST(ZeroDose, DecayFreeSetsOfOneCrystalKeepTheirIntensities)
{
    struct dose_case {
        const char* what;
        std::vector<float> starts;
    };
    const dose_case cases[] = {{"all start at 0", {0.0f, 0.0f, 0.0f}},
                               {"starts 0, 60, 120", {0.0f, 60.0f, 120.0f}},
                               {"one set alone", {0.0f}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<set_plan> plans;
        for (const float start : c.starts) {
            set_plan p;
            p.decays = false;
            p.given = {start, 1.0f};
            p.true_start = start;
            plans.push_back(p);
        }
        fixture_options opt;
        opt.uniques = 400;
        opt.rel_noise = 0.05f;
        fixture f = make_fixture(plans, opt);
        const truth_agreement before = agreement_with_truth(f);
        const run_output out = run_zero_dose(f);
        const truth_agreement after = agreement_with_truth(f);

        std::int32_t corrected = 0;
        for (std::int32_t j = 0; j < f.nobs; ++j) corrected += f.data.misfit[static_cast<std::size_t>(j)] != 0 ? 1 : 0;
        EXPECT_LE(corrected, f.nobs / 100);
        for (std::size_t s = 0; s < plans.size(); ++s) EXPECT_EQ(out.result.dosefit[s], plans[s].given);
        EXPECT_GT(after.cc, before.cc - 0.0005);
        EXPECT_LT(after.beyond_3_sigma, 0.01);
        EXPECT_LT(after.rms_rel, before.rms_rel * 1.02);
    }
}

// Sets whose reflections do decay are brought to their intensities at zero dose: the
// corrected means lie several times closer to the truth than the damaged ones did.
TEST(ZeroDose, DamagedSetsMoveTowardsTheTruthAtZeroDose)
{
    struct damage_case {
        const char* what;
        std::vector<set_plan> plans;
    };
    set_plan alone;
    std::vector<set_plan> same_start = two_sets_of_one_crystal();
    same_start[1].true_start = 0.0f;
    const damage_case cases[] = {{"second set started later, faster", two_sets_of_one_crystal()},
                                 {"both started at zero dose", same_start},
                                 {"one set alone", {alone}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixture_options opt;
        opt.rel_noise = 0.03f;
        fixture f = make_fixture(c.plans, opt);
        const truth_agreement before = agreement_with_truth(f);
        run_zero_dose(f);
        const truth_agreement after = agreement_with_truth(f);
        EXPECT_LT(after.rms_rel, 0.35 * before.rms_rel) << before.rms_rel << " -> " << after.rms_rel;
        EXPECT_GT(after.cc, before.cc);
        EXPECT_LT(after.beyond_3_sigma, 0.05);
    }
}

TEST(ZeroDose, FixedDoseRateAndStartingDoseOfTheSecondSetAreKept)
{
    std::vector<set_plan> plans = two_sets_of_one_crystal();
    // The second set is the one whose dose scale is known: the first is found half as fast.
    plans[1].given = {99.0f, 2.0f};
    plans[1].fix = {1, 1};
    fixture f = make_fixture(plans);
    const run_output out = run_zero_dose(f);
    EXPECT_FLOAT_EQ(out.result.dosefit[1][1], 2.0f);
    EXPECT_FLOAT_EQ(out.result.dosefit[1][0], 99.0f);
    EXPECT_NEAR(out.result.dosefit[0][1], 1.0, 0.05);
    EXPECT_NEAR(out.result.dosefit[0][0], 0.0, 10.0);
    EXPECT_TRUE(contains(out.report, "   0.990E+02*  0.990E+02   0.200E+01*  0.200E+01  SET2.HKL\n"));
    EXPECT_LT(equivalents_agreement(f).chi2_per_dof, 1.3);
}

TEST(ZeroDose, OneSetPerCrystalWritesNoScratchFileYetCorrects)
{
    set_plan a, b;
    b.crystal = 2;
    b.cryname = "OTHER";
    fixture f = make_fixture({a, b});
    const double sigma_before = median_sigma_ratio(f);
    // A file already under the scratch name stays as it was: nothing was written there.
    const run_output out = run_zero_dose(f, 1, "left by an earlier step\n");
    EXPECT_FALSE(out.scratch_left);
    EXPECT_FALSE(contains(out.report, "CORRELATION OF COMMON DECAY-FACTORS"));
    EXPECT_TRUE(contains(out.report, "X-RAY DOSE PARAMETERS USED FOR EACH INPUT DATA SET"));
    EXPECT_TRUE(contains(out.report, " CRYSTAL_NAME= OTHER\n"));
    // Both sets are still corrected, each on its own.
    std::int32_t per_crystal[3] = {0, 0, 0};
    for (const std::int8_t m : f.data.misfit) ++per_crystal[m];
    EXPECT_GT(per_crystal[1], 1000);
    EXPECT_GT(per_crystal[2], 1000);
    // The sigmas come down from what the decay added to the noise of the measurements.
    EXPECT_GT(sigma_before, 1.5);
    EXPECT_NEAR(median_sigma_ratio(f), 1.0, 0.15);
    EXPECT_NEAR(equivalents_agreement(f).chi2_per_dof, 1.0, 0.2);
}

TEST(ZeroDose, NoCrystalNameLeavesReportAndDataAlone)
{
    set_plan a, b;
    a.crystal = b.crystal = 0;
    fixture f = make_fixture({a, b});
    const fixture copy = f;
    const run_output out = run_zero_dose(f);
    EXPECT_FALSE(out.result.ran);
    EXPECT_TRUE(out.report.empty());
    EXPECT_EQ(f.data.factor, copy.data.factor);
    EXPECT_EQ(f.data.obs.sigmas, copy.data.obs.sigmas);
    EXPECT_EQ(f.data.misfit, copy.data.misfit);
}

TEST(ZeroDose, OneAndEightThreadsAgree)
{
    fixture one = make_fixture(two_sets_of_one_crystal());
    fixture eight = one;
    const run_output r1 = run_zero_dose(one, 1);
    const run_output r8 = run_zero_dose(eight, 8);
    for (std::size_t s = 0; s < 2; ++s)
        for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(r1.result.dosefit[s][k], r8.result.dosefit[s][k]);
    for (std::int32_t j = 0; j < one.nobs; ++j) {
        const auto p = static_cast<std::size_t>(j);
        EXPECT_EQ(one.data.factor[p], eight.data.factor[p]);
        EXPECT_NEAR(one.data.obs.sigmas[p], eight.data.obs.sigmas[p], 1e-6 * std::fabs(one.data.obs.sigmas[p]));
    }
}

TEST(ZeroDose, SetWithoutDecayIsNotLinkedAndKeepsItsDoseRate)
{
    std::vector<set_plan> plans = two_sets_of_one_crystal();
    set_plan flat;
    flat.decays = false;
    flat.given = {0.0f, 3.0f};
    plans.push_back(flat);
    fixture f = make_fixture(plans);
    const run_output out = run_zero_dose(f);
    EXPECT_TRUE(contains(out.report,
                         " !!! ERROR !!! INSUFFICIENT NUMBER OF COMMON DECAY-FACTORS BETWEEN\n"
                         "               DATA SETS OF CRYSTAL_NAME= XTAL\n"
                         "               UNREFINED \"DOSE_RATE=\" PARAMETERS WILL BE USED INSTEAD.\n"));
    EXPECT_TRUE(contains(out.report, " !!! WARNING !!! INSIGNIFICANT CORRELATION"));
    for (std::size_t s = 0; s < 3; ++s) EXPECT_EQ(out.result.dosefit[s][1], plans[s].given[1]);
    EXPECT_FALSE(out.scratch_left);
}

TEST(ZeroDose, NoCommonDecayLeavesTheDoseScalesAndTheScratchFileGoes)
{
    // Two sets of one crystal whose sweeps are too short to show a decay, and two sets without
    // a crystal name, which count as one crystal in the correlation table.
    set_plan flat;
    flat.images = 2.5f;  // 1.5 images: three images' worth of dose is 6 at DOSE_RATE=2
    flat.given = {5.0f, 2.0f};
    set_plan nameless = flat;
    nameless.crystal = 0;
    fixture f = make_fixture({flat, flat, nameless, nameless});
    const run_output out = run_zero_dose(f);
    EXPECT_FALSE(out.scratch_left);
    for (const auto& fit : out.result.dosefit) EXPECT_EQ(fit, flat.given);
    // Six blocks, one per pair; the pair of sets 1 and 2 and that of 3 and 4 carry the warning.
    std::size_t blocks = 0, warnings = 0;
    for (std::size_t at = 0; (at = out.report.find(" First  INPUT_FILE= ", at)) != std::string::npos; ++at) ++blocks;
    for (std::size_t at = 0; (at = out.report.find("INSIGNIFICANT CORRELATION", at)) != std::string::npos; ++at)
        ++warnings;
    EXPECT_EQ(blocks, 6u);
    EXPECT_EQ(warnings, 2u);
    EXPECT_TRUE(contains(out.report,
                         " First  INPUT_FILE= SET4.HKL\n      CRYSTAL_NAME= \n"
                         " Second INPUT_FILE= SET3.HKL\n"));
    EXPECT_FALSE(contains(out.report, "UNABLE TO REFINE"));
    EXPECT_FALSE(contains(out.report, "INSUFFICIENT NUMBER"));
    EXPECT_TRUE(contains(out.report, "   LIMIT      OF PAIRS      FACTOR\n\n    total           0        0.000\n"));
}

TEST(PairFlag, FisherZAboveTenPairsStudentBelow)
{
    struct row {
        std::int32_t n;
        float cc, alpha;
        std::int32_t flag;
    };
    const row rows[] = {
        {12, 0.70f, 0.1f, 1},                         // z = 2.74
        {12, 0.50f, 0.1f, 0},                         // z = 1.74
        {12, -0.70f, 0.1f, -1}, {5, 0.60f, 0.1f, 0},  // t = 1.5, one-sided 0.104
        {5, 0.60f, 0.11f, 1},   {5, 0.90f, 0.1f, 1},  // one-sided 0.007
        {5, -0.90f, 0.1f, -1},  {2, 0.9999f, 0.1f, 0}, {0, 0.0f, 0.1f, 0}, {11, 0.9999f, 0.1f, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "n=" << r.n << " cc=" << r.cc << " alpha=" << r.alpha);
        EXPECT_EQ(pair_flag(r.n, r.cc, r.alpha), r.flag);
    }
}

TEST(DecayConnected, OnlyPositiveFlagsLinkAndLinksRunThroughChains)
{
    // Four sets; flags at packed (i, j).
    struct row {
        std::vector<std::pair<std::int32_t, std::int32_t>> positive, negative;
        std::vector<std::int32_t> members;
        bool connected;
    };
    const row rows[] = {
        {{{0, 1}}, {}, {0, 1}, true},
        {{}, {{0, 1}}, {0, 1}, false},
        {{{0, 1}, {1, 2}}, {}, {0, 1, 2}, true},         // 1 and 3 only through 2
        {{{1, 2}}, {}, {0, 1, 2}, false},                // the first set is alone
        {{{0, 1}}, {{0, 2}, {1, 2}}, {0, 1, 2}, false},  // the third only anti-correlates
        {{{0, 3}, {2, 3}}, {}, {0, 2, 3}, true},         // a crystal that skips set 2
        {{{0, 3}, {1, 2}}, {}, {0, 1, 2, 3}, false},     // two linked pairs, not linked together
        {{{2, 3}, {0, 3}, {1, 2}}, {}, {0, 1, 2, 3}, true},
    };
    for (const row& r : rows) {
        std::vector<std::int32_t> flags(toolkit::packed_size(4), 0);
        for (const auto& [i, j] : r.positive) flags[toolkit::packed_index(std::size_t(i), std::size_t(j))] = 1;
        for (const auto& [i, j] : r.negative) flags[toolkit::packed_index(std::size_t(i), std::size_t(j))] = -1;
        EXPECT_EQ(decay_connected(flags, r.members), r.connected);
    }
}

TEST(ReadDecayRecords, TruncatedScratchFileStopsTheRun)
{
    qem::testing::temp_dir dir;
    // n = 2 and only one entry.
    const std::int32_t words[] = {2, 1, 0, 0};
    dir.write("QBLOUT_01.tmp", std::string(reinterpret_cast<const char*>(words), sizeof words));
    toolkit::report_sink lp((dir / "QEMBLEND.LP").string());
    EXPECT_THROW(read_decay_records(lp, (dir / "QBLOUT_01.tmp").string()), fatal_error);
    EXPECT_THROW(read_decay_records(lp, (dir / "MISSING.tmp").string()), fatal_error);
    lp.close();
    EXPECT_TRUE(
        contains(dir.read("QEMBLEND.LP"), " !!! ERROR !!! CANNOT OPEN OR READ  " + (dir / "QBLOUT_01.tmp").string()));
}

// Runs one stage with a report of its own and returns the report.
template <typename Stage>
std::string with_report(Stage&& stage)
{
    qem::testing::temp_dir dir;
    {
        toolkit::report_sink lp((dir / "QEMBLEND.LP").string());
        stage(lp);
    }
    return dir.read("QEMBLEND.LP");
}

// The dose pairs the sets were really exposed with, as the dose-rate refinement leaves them.
std::vector<dose_pair> true_rates(const std::vector<set_plan>& plans)
{
    std::vector<dose_pair> fit;
    for (const auto& p : plans) fit.push_back({p.given[0], p.true_rate});
    return fit;
}

const std::string start_error =
    " !!! ERROR !!! UNABLE TO REFINE \"STARTING_DOSE=\" PARAMETERS FOR\n"
    "               CRYSTAL_NAME= XTAL\n"
    "               THE UNREFINED PARAMETERS WILL BE USED INSTEAD.\n";

TEST(DoseStart, FixedAndFreeStartingDoses)
{
    struct row {
        const char* what;
        std::array<std::int32_t, 2> fix;
        dose_pair start;                 // STARTING_DOSE= of the two sets
        std::array<double, 2> expected;  // refined, within 10
    };
    const row rows[] = {
        {"none fixed: the earlier set keeps its dose", {0, 0}, {0.0f, 0.0f}, {0.0, 99.0}},
        {"none fixed, both start late: none decreases", {0, 0}, {50.0f, 50.0f}, {50.0, 149.0}},
        {"first fixed: the second moves relative to it", {1, 0}, {20.0f, 0.0f}, {20.0, 119.0}},
        {"second fixed: the first moves relative to it", {0, 1}, {0.0f, 99.0f}, {0.0, 99.0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<set_plan> plans = two_sets_of_one_crystal();
        for (std::size_t s = 0; s < 2; ++s) {
            plans[s].given = {r.start[s], 1.0f};
            plans[s].fix = {r.fix[s], 0};
        }
        const fixture f = make_fixture(plans);
        std::vector<dose_pair> fit = true_rates(plans);
        const std::string report =
            with_report([&](toolkit::report_sink& lp) { refine_starting_doses(lp, f.inputs(), f.data, fit); });
        EXPECT_TRUE(report.empty());
        for (std::size_t s = 0; s < 2; ++s) {
            EXPECT_NEAR(fit[s][0], r.expected[s], 10.0);
            if (r.fix[s]) {
                EXPECT_EQ(fit[s][0], r.start[s]);
            }
            EXPECT_EQ(fit[s][1], plans[s].true_rate);
        }
        // With one set fixed it does not move; with none the smaller shift is taken out.
        const std::size_t kept = r.fix[1] ? 1 : 0;
        EXPECT_EQ(fit[kept][0], r.start[kept]);
    }
}

TEST(DoseStart, UndeterminedCrystalsKeepTheirStartingDoses)
{
    struct row {
        const char* what;
        std::vector<set_plan> plans;
        std::int32_t uniques;
        bool message;
    };
    std::vector<set_plan> all_fixed = two_sets_of_one_crystal();
    all_fixed[0].fix = all_fixed[1].fix = {1, 0};
    std::vector<set_plan> short_sweep = two_sets_of_one_crystal();
    short_sweep[1].images = 3.5f;  // 2.5 images: three images' worth of dose at the true rate 2 is 6
    std::vector<set_plan> three = two_sets_of_one_crystal();
    three.push_back(three[1]);
    three[2].true_start = 300.0f;
    const row rows[] = {
        {"all starting doses fixed: no part, no message", all_fixed, 40, false},
        {"a set whose sweep spans three images or fewer", short_sweep, 40, true},
        {"three sets and two reflections", three, 2, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fixture_options opt;
        opt.uniques = r.uniques;
        const fixture f = make_fixture(r.plans, opt);
        std::vector<dose_pair> fit = true_rates(r.plans);
        const std::vector<dose_pair> before = fit;
        const std::string report =
            with_report([&](toolkit::report_sink& lp) { refine_starting_doses(lp, f.inputs(), f.data, fit); });
        EXPECT_EQ(fit, before);
        EXPECT_EQ(report, r.message ? "\n" + start_error + "\n" : "");
    }
}

// Counts of a apply_zero_dose_correction report's total line: NUNIQUE, N0-DOSE and NFREE.
std::array<long, 3> total_counts(const std::string& report, std::size_t from = 0)
{
    const std::size_t at = report.find("    total", from);
    if (at == std::string::npos) return {-1, -1, -1};
    const std::string line = report.substr(at, report.find('\n', at) - at);
    return {std::stol(line.substr(9, 10)), std::stol(line.substr(19, 8)), std::stol(line.substr(49, 9))};
}

TEST(DoseApply, FriedelMatesApartGetTwoInterceptsAndOneSlope)
{
    // One set; the mates are 30 % stronger. Five observations per class: nu = 10 - 2 - 1 = 7 per
    // reflection when the mates are kept apart.
    set_plan one;
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "without Friedel's law" : "with Friedel's law");
        fixture_options opt;
        opt.uniques = 60;
        opt.anomalous = 1.3f;
        opt.friedel_split = split;
        opt.inflate = false;
        fixture f = make_fixture({one}, opt);
        const std::vector<dose_pair> fit = true_rates({one});
        const std::string report = with_report(
            [&](toolkit::report_sink& lp) { apply_zero_dose_correction(lp, f.inputs(), fit, f.data, f.nobs); });
        const auto [nunique, n0dose, nfree] = total_counts(report);
        EXPECT_EQ(nunique, 60);
        if (split) {
            // Two intercepts leave the decay as the only spread: every reflection is corrected.
            EXPECT_EQ(n0dose, 60);
            EXPECT_EQ(nfree, 7 * n0dose);
        } else {
            // One intercept for both classes: the anomalous difference swamps the decay.
            EXPECT_LT(n0dose, 20);
            EXPECT_EQ(nfree, 8 * n0dose);
        }
    }
}

TEST(DoseApply, SlopesFarBeyondChanceNeverGiveANegativeRatio)
{
    // Sigmas that describe the noise alone, so that the decay of every reflection is far beyond
    // chance: its probability is 0 to the last bit, which the series overshoots by a rounding.
    const std::vector<set_plan> plans = two_sets_of_one_crystal();
    fixture_options opt;
    opt.inflate = false;
    fixture f = make_fixture(plans, opt);
    std::vector<dose_pair> fit = true_rates(plans);
    fit[1][0] = plans[1].true_start;
    const std::string report =
        with_report([&](toolkit::report_sink& lp) { apply_zero_dose_correction(lp, f.inputs(), fit, f.data, f.nobs); });
    std::size_t at = report.find("   LIMIT ");
    ASSERT_NE(at, std::string::npos);
    for (int row = 0; row < 3; ++row) {
        at = report.find('\n', at) + 1;
        const std::string ratio = report.substr(at + 27, 10);
        SCOPED_TRACE(report.substr(at, 60));
        EXPECT_EQ(ratio.find('-'), std::string::npos);
        EXPECT_GE(std::stod(ratio), 0.0);
    }
}

TEST(DoseApply, ObservationsThatCannotBeFittedStayAsTheyWere)
{
    // The second set's sweep spans three images or fewer; reflection 0 is systematically
    // absent, reflection 1 lies beyond the last resolution limit.
    std::vector<set_plan> plans = two_sets_of_one_crystal();
    plans[1].images = 3.5f;
    fixture_options opt;
    opt.uniques = 30;
    fixture f = make_fixture(plans, opt);
    f.tables.unique[0][3] = -1;
    f.tables.ss[1] = 0.3f;
    const fixture before = f;
    const std::vector<dose_pair> fit = true_rates(plans);
    const zero_dose_inputs in = f.inputs();
    std::vector<float> ratio;
    with_report([&](toolkit::report_sink& lp) { ratio = apply_zero_dose_correction(lp, in, fit, f.data, f.nobs); });
    ASSERT_EQ(ratio.size(), 1u);
    EXPECT_LT(ratio[0], 1.0f);
    for (std::int32_t u = 0; u < in.uniques(); ++u)
        for (std::int32_t s = 0; s < 2; ++s)
            for (std::int32_t j = in.first(u, s); j < in.first(u, s) + in.count(u, s); ++j) {
                const auto p = static_cast<std::size_t>(j);
                const bool untouched = u < 2 || s == 1;
                SCOPED_TRACE(::testing::Message() << "u=" << u << " set=" << s);
                EXPECT_EQ(f.data.misfit[p], untouched ? 0 : 1);
                if (untouched) {
                    EXPECT_EQ(f.data.factor[p], before.data.factor[p]);
                    EXPECT_EQ(f.data.obs.sigmas[p], before.data.obs.sigmas[p]);
                    EXPECT_EQ(f.data.dcy[p], 0.0f);
                } else {
                    EXPECT_EQ(f.data.obs.sigmas[p], before.data.obs.sigmas[p] * ratio[0]);
                }
            }
}

TEST(DoseApply, CrystalsWithoutAcceptedOrTestedDecay)
{
    set_plan flat;
    flat.decays = false;
    const std::vector<dose_pair> fit = true_rates({flat, flat});
    {
        SCOPED_TRACE("noisy, no decay");
        fixture f = make_fixture({flat, flat});
        const std::string report = with_report(
            [&](toolkit::report_sink& lp) { apply_zero_dose_correction(lp, f.inputs(), fit, f.data, f.nobs); });
        // At 10 % one-sided a fifth of the slopes pass by chance; the chi-square test must
        // still refuse about half of those.
        const auto [nunique, n0dose, nfree] = total_counts(report);
        EXPECT_EQ(nunique, 160);
        EXPECT_LT(n0dose, 40);
        EXPECT_TRUE(contains(report,
                             "           STATISTICS OF 0-DOSE CORRECTED DATA FROM EACH CRYSTAL\n"
                             "           -----------------------------------------------------\n"));
        EXPECT_TRUE(contains(report,
                             " RESOLUTION  NUNIQUE  N0-DOSE  N0-DOSE/   S_corr/    NFREE\n"
                             "   LIMIT                        NERROR    S_norm\n     3.00"));
    }
    {
        SCOPED_TRACE("sweeps too short: nothing to test");
        std::vector<set_plan> plans = {flat, flat};
        plans[0].images = plans[1].images = 4.0f;
        fixture f = make_fixture(plans);
        const fixture before = f;
        std::vector<float> ratio;
        const std::string report = with_report(
            [&](toolkit::report_sink& lp) { ratio = apply_zero_dose_correction(lp, f.inputs(), fit, f.data, f.nobs); });
        EXPECT_EQ(ratio, std::vector<float>{1.0f});
        EXPECT_EQ(total_counts(report)[0], -1);
        EXPECT_TRUE(report.ends_with("   LIMIT                        NERROR    S_norm\n"));
        EXPECT_EQ(f.data.factor, before.data.factor);
        EXPECT_EQ(f.data.obs.sigmas, before.data.obs.sigmas);
    }
}

TEST(Esdsca, FactorsPerSetAndBinFromTheScatterOfEquivalents)
{
    // No decay; the first set's sigmas are half its noise, the second's right. The second set
    // belongs to an output without a name (a reference set) and keeps its sigmas.
    set_plan small, right;
    small.decays = right.decays = false;
    small.sigma_scale = 0.5f;
    right.outidx = 2;
    for (const bool reference : {false, true}) {
        SCOPED_TRACE(reference ? "second set a reference" : "both sets named");
        fixture_options opt;
        opt.inflate = false;
        opt.reference_output = reference;
        fixture f = make_fixture({small, right}, opt);
        const fixture before = f;
        std::vector<float> fac;
        const std::string report = with_report([&](toolkit::report_sink& lp) {
            fac = scale_standard_deviations(lp, f.inputs(), f.data, sigma_factor_bins, 3);
        });
        ASSERT_EQ(fac.size(), 2u * sigma_factor_bins);
        for (std::int32_t b = 0; b < sigma_factor_bins; ++b) {
            EXPECT_NEAR(fac[std::size_t(b)], 2.0, 0.35);
            EXPECT_NEAR(fac[std::size_t(sigma_factor_bins + b)], reference ? 1.0 : 1.0, reference ? 0.0 : 0.2);
        }
        for (std::size_t p = 0; p < before.data.obs.sigmas.size(); ++p) {
            const bool second = p >= static_cast<std::size_t>(f.nobs / 2);
            if (p + 1 == static_cast<std::size_t>(f.nobs / 2)) continue;  // the end record of set 1
            if (second && reference) {
                EXPECT_EQ(f.data.obs.sigmas[p], before.data.obs.sigmas[p]);
            } else if (!second) {
                EXPECT_GT(std::fabs(f.data.obs.sigmas[p]), 1.6f * std::fabs(before.data.obs.sigmas[p]));
            }
        }
        EXPECT_TRUE(contains(report, " SCALING FACTORS FOR Sigma(I) FOR DATA SET SET1.HKL   "));
        EXPECT_EQ(contains(report, "DATA SET SET2.HKL"), !reference);
        EXPECT_TRUE(contains(report,
                             "\n                                   RESOLUTION (ANGSTROM)  \n        "
                             "  3.62  3.34"));
    }
}

TEST(Esdsca, SingleResolutionAndTooFewPairsGiveNoFactor)
{
    set_plan small;
    small.decays = false;
    small.sigma_scale = 0.5f;
    fixture_options opt;
    opt.inflate = false;
    opt.uniques = 40;
    // Set 1 at one resolution: no factors at all. Set 2, in an output of its own, has one pair
    // of observations of one reflection: its bins have SEXP <= 1 and factor 1.
    set_plan pair = small;
    pair.outidx = 2;
    fixture f = make_fixture({small, pair}, opt);
    f.ranges[0].ss_max = f.ranges[0].ss_min;
    const zero_dose_inputs in = f.inputs();
    for (std::int32_t u = 0; u < in.uniques(); ++u)
        f.tables.runs[static_cast<std::size_t>(2 * 2 * u + 1)] = u == 5 ? 2 : 0;
    // Sigmas for which the single-precision mean leaves the expected sum of the pair a rounding
    // above 1.
    for (std::int32_t j = in.first(5, 1); j < in.first(5, 1) + 2; ++j) {
        f.data.obs.sigmas[std::size_t(j)] = 2.0f;
        f.data.obs.intensities[std::size_t(j)] = 1000.0f + 10.0f * float(j % 2);
    }
    const fixture before = f;
    std::vector<float> fac;
    const std::string report = with_report([&](toolkit::report_sink& lp) {
        fac = scale_standard_deviations(lp, f.inputs(), f.data, sigma_factor_bins, 1);
    });
    for (std::int32_t b = 1; b < sigma_factor_bins; ++b) EXPECT_EQ(fac[std::size_t(b)], 1.0f);
    for (std::int32_t b = 0; b < sigma_factor_bins; ++b) EXPECT_EQ(fac[std::size_t(sigma_factor_bins + b)], 1.0f);
    EXPECT_EQ(f.data.obs.sigmas, before.data.obs.sigmas);
    // The table of set 1 shows its one resolution in every column.
    EXPECT_TRUE(contains(
        report, "        " + [] {
            std::string r;
            for (int b = 0; b < sigma_factor_bins; ++b) r += "  3.78";
            return r;
        }() + "\n"));
}

}  // namespace
}  // namespace qem::blend

// Ice rings in the radial profile of the background: synthetic shell means of a smooth
// background (air scatter falling from the beam, a slope out to the corners), narrow rings at
// ice spacings, a broad solvent ring and noise; and the advised lines read back as QEM.INP.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "control/job_parameter_set.hpp"
#include "control/parser.hpp"
#include "detector/ice_rings.hpp"
#include "frames/generic_data_plugin.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/report_sink.hpp"

using namespace qem::detector;

namespace {

struct ring_shape {
    double d;       // Angstrom
    double height;  // peak over the smooth background, as a fraction of it
    double sigma;   // E.S.D. in 1/d
};

struct profile_recipe {
    double q_step = 0.001;
    double q_max = 0.75;
    std::vector<ring_shape> rings;
    double noise = 0.003;  // relative E.S.D. of a shell mean
    unsigned seed = 7;
    double gap_from = 0, gap_to = 0;  // 1/d of a band of empty shells (module gap along a circle)
};

double smooth_background(double q) { return 1000.0 * (1.0 - 0.6 * q) + 800.0 * std::exp(-q / 0.04); }

// The excess of the rings at q, as a fraction of the smooth background.
double ring_excess(const std::vector<ring_shape>& rings, double q)
{
    double e = 0;
    for (const ring_shape& r : rings) {
        const double t = (q - 1.0 / r.d) / r.sigma;
        e += r.height * std::exp(-0.5 * t * t);
    }
    return e;
}

background_profile make_profile(const profile_recipe& p)
{
    std::mt19937 rng(p.seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    background_profile out;
    out.q_step = p.q_step;
    const std::size_t n = static_cast<std::size_t>(p.q_max / p.q_step) + 1;
    out.mean.assign(n, 0.0);
    out.count.assign(n, 0);
    for (std::size_t k = 1; k < n; ++k) {
        const double q = static_cast<double>(k) * p.q_step;
        if (q >= p.gap_from && q < p.gap_to) continue;
        out.count[k] = 500;
        out.mean[k] = smooth_background(q) * (1.0 + ring_excess(p.rings, q)) * (1.0 + p.noise * gauss(rng));
    }
    return out;
}

// Nine rings of hexagonal ice, the strongest at 5 x the background over it.
std::vector<ring_shape> nine_ice_rings(double sigma, double scale = 1.0)
{
    const double d[] = {3.897, 3.669, 3.441, 2.671, 2.249, 2.072, 1.948, 1.918, 1.883};
    const double h[] = {5.0, 3.0, 2.8, 1.2, 2.0, 1.5, 0.4, 1.2, 0.8};
    std::vector<ring_shape> r;
    for (int i = 0; i < 9; ++i) r.push_back({d[i], h[i] * scale, sigma});
    return r;
}

const ring_shape solvent{3.7, 1.0, 0.02};

}  // namespace

// Every ring that matters is found at its spacing, and the ranges together cover the rings out
// to where they have fallen to 2 % of the background (so that no reflection box beside a range
// sees much of them) without reaching far beyond: on fine and on coarse shells, and on a solvent
// ring under the strongest three. Neighbouring rings share the cover: a range ends in the
// valley between them.
TEST(IceRings, EveryRingIsFoundWithRangesThatCoverThem)
{
    struct case_t {
        const char* what;
        double q_step, sigma;
        bool with_solvent;
    };
    const case_t cases[] = {
        {"fine shells, narrow rings", 0.0008, 0.0015, false},
        {"coarse shells", 0.002, 0.0025, false},
        {"rings on a solvent ring", 0.001, 0.002, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        profile_recipe p;
        p.q_step = c.q_step;
        p.rings = nine_ice_rings(c.sigma);
        if (c.with_solvent) p.rings.push_back(solvent);
        const std::vector<ice_ring> found = find_ice_rings(make_profile(p));
        // Every ring of at least half the background is found; the weak one between strong
        // neighbours may be, and what is found is ice.
        std::vector<ring_shape> strong;
        for (std::size_t i = 0; i < 9; ++i)
            if (p.rings[i].height >= 0.5) strong.push_back(p.rings[i]);
        for (const ring_shape& r : strong) {
            const auto f = std::find_if(found.begin(), found.end(),
                                        [&r](const ice_ring& x) { return x.d == static_cast<float>(r.d); });
            ASSERT_NE(f, found.end()) << r.d;
            // The height of a ring that stands alone.
            if (!c.with_solvent && r.d > 2.0) {
                EXPECT_NEAR(f->height, r.height, 0.2 * r.height + 0.05) << r.d;
            }
        }
        for (const ice_ring& f : found) {
            const auto r = std::find_if(p.rings.begin(), p.rings.begin() + 9,
                                        [&f](const ring_shape& x) { return f.d == static_cast<float>(x.d); });
            ASSERT_NE(r, p.rings.begin() + 9) << f.d;
            EXPECT_GT(f.d_low, f.d_high);
            // No more than a few shells wider than the ring's 5 sigma; on the slope of a solvent
            // ring the range may run to the end of the peak's flank.
            const double q = 1.0 / r->d;
            const double reach = c.with_solvent ? 0.021 + c.q_step : 5 * c.sigma + 3 * c.q_step;
            EXPECT_GE(1.0 / f.d_low, q - reach) << r->d;
            EXPECT_LE(1.0 / f.d_high, q + reach) << r->d;
        }
        for (double q = 0.2; q < 0.6; q += 0.0001) {
            if (ring_excess(strong, q) < 0.02) continue;
            // Where a weak ring that was not found stands, a range may end in the valley before it.
            bool beside_weak = false;
            for (std::size_t i = 0; i < 9; ++i)
                beside_weak =
                    beside_weak || (p.rings[i].height < 0.5 && std::fabs(q - 1.0 / p.rings[i].d) < 3 * c.sigma);
            if (beside_weak) continue;
            bool covered = false;
            for (const ice_ring& f : found) covered = covered || (q >= 1.0 / f.d_low && q <= 1.0 / f.d_high);
            EXPECT_TRUE(covered) << "1/d " << q << ", " << 1.0 / q << " Angstrom";
        }
    }
}

// What is not ice stays silent: a smooth background, noise, a broad solvent ring at any height
// (also right over the 3.669 Angstrom spacing), a gap of empty shells, rings too weak to matter,
// and narrow rings at spacings that are not ice.
TEST(IceRings, NoRingWithoutIce)
{
    struct case_t {
        const char* what;
        profile_recipe recipe;
    };
    std::vector<case_t> cases;
    cases.push_back({"smooth background", {}});
    profile_recipe noisy;
    noisy.noise = 0.02;
    noisy.seed = 3;
    cases.push_back({"noisy background", noisy});
    for (const double h : {0.3, 1.0, 3.0}) {
        for (const double d : {3.7, 3.669}) {
            profile_recipe s;
            s.rings = {{d, h, 0.02}};
            cases.push_back({"solvent ring", s});
        }
    }
    profile_recipe wide;
    wide.rings = {{3.669, 1.0, 0.008}};  // FWHM 0.019: broader than any ice ring
    cases.push_back({"a ring broader than ice", wide});
    profile_recipe gap;
    gap.gap_from = 0.255;
    gap.gap_to = 0.262;
    cases.push_back({"empty shells over 3.897 Angstrom", gap});
    profile_recipe weak;
    weak.rings = nine_ice_rings(0.002, 0.006);  // at most 3 % of the background
    cases.push_back({"rings too weak to matter", weak});
    profile_recipe other;
    other.rings = {{3.0, 2.0, 0.002}, {2.5, 2.0, 0.002}, {2.8, 2.0, 0.002}};
    cases.push_back({"narrow rings at other spacings", other});
    for (const case_t& c : cases) {
        const std::vector<ice_ring> found = find_ice_rings(make_profile(c.recipe));
        EXPECT_TRUE(found.empty()) << c.what << ": " << (found.empty() ? 0.0f : found.front().d);
    }
}

// Only the rings that are there are named, and an empty or degenerate profile has none.
TEST(IceRings, OnlyThePresentRingsAndDegenerateProfiles)
{
    profile_recipe p;
    p.rings = {{3.669, 2.0, 0.002}, {2.249, 1.0, 0.002}};
    const std::vector<ice_ring> found = find_ice_rings(make_profile(p));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_FLOAT_EQ(found[0].d, 3.669f);
    EXPECT_FLOAT_EQ(found[1].d, 2.249f);

    EXPECT_TRUE(find_ice_rings({}).empty());
    background_profile no_step = make_profile(p);
    no_step.q_step = 0;
    EXPECT_TRUE(find_ice_rings(no_step).empty());
    background_profile few_pixels = make_profile(p);
    for (std::int64_t& c : few_pixels.count) c = 3;
    EXPECT_TRUE(find_ice_rings(few_pixels).empty());
}

// The advised lines, pasted into QEM.INP, give exactly the ranges found; no rings, no lines.
TEST(IceRings, AdvisedLinesReadBackAsTheRanges)
{
    qem::testing::temp_dir dir(true);
    const std::vector<ice_ring> rings = {{3.897f, 3.93f, 3.865f, 5.0f}, {2.249f, 2.2612f, 2.2371f, 1.0f}};
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    {
        qem::toolkit::report_sink report("REPORT.LP");
        report_ice_rings(report, {});
        report.close();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ::testing::internal::CaptureStdout();
    {
        qem::toolkit::report_sink report("REPORT.LP");
        report_ice_rings(report, rings);
        report.close();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" !!! WARNING !!! ICE RINGS IN THE BACKGROUND"), std::string::npos) << out;
    std::ifstream report("REPORT.LP");
    std::ofstream inp("QEM.INP");
    std::string line;
    int lines = 0;
    while (std::getline(report, line))
        if (line.find("EXCLUDE_RESOLUTION_RANGE=") != std::string::npos) {
            inp << line << "\n";
            ++lines;
        }
    inp.close();
    EXPECT_EQ(lines, 2);
    qem::frames::data_plugin plugin;
    qem::control::job_parameter_set set;
    set.capacity.exclude_resolution_range = 10;
    qem::control::read_keywords("QEM.INP", set, plugin);
    ASSERT_EQ(set.exclude_resolution_range.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_NEAR(set.exclude_resolution_range[i].first, rings[i].d_low, 0.0005f);
        EXPECT_NEAR(set.exclude_resolution_range[i].second, rings[i].d_high, 0.0005f);
    }
}

// A ring raises nearly every pixel of its shells; reflections that raise a shell's mean as
// much leave most of its pixels at the background. Three shells of 400 pixels about a peak in
// shell 50, background 1000: ice puts every pixel at 1700, spots put a tenth at 8000.
TEST(IceRings, OnlyARingThatRaisesMostPixelsOfItsShellsIsKept)
{
    for (const bool ice : {true, false}) {
        SCOPED_TRACE(ice ? "ice" : "spots");
        background_profile profile;
        profile.mean.assign(100, 1000.0);
        profile.count.assign(100, 400);
        std::vector<std::int32_t> values;
        for (std::int32_t shell = 1; shell < 100; ++shell)
            for (int i = 0; i < 400; ++i) {
                profile.pixel_shell.push_back(shell);
                const bool raised = shell >= 49 && shell <= 51;
                values.push_back(!raised ? 1000 : ice ? 1700 : (i % 10 == 0 ? 8000 : 1000));
            }
        for (std::size_t k = 49; k <= 51; ++k) profile.mean[k] = 1700.0;
        ice_ring ring;
        ring.d = 2.0f;
        ring.d_low = 2.05f;
        ring.d_high = 1.95f;
        ring.height = 0.7f;
        ring.peak_shell = 50;
        ring.level = 1000.0;
        const std::vector<ice_ring> kept = rings_that_raise_most_pixels(std::vector<ice_ring>{ring}, profile, values);
        EXPECT_EQ(kept.size(), ice ? 1u : 0u);
    }
}

// A ring stands out at every azimuth; a step of the background between bands of rows with
// offsets of their own (modules) falls at another resolution in every sector, and reflections
// raise a few sectors only. Sixteen sectors of 400 shells of 0.002 1/Angstrom at a background of
// 1000 (0.5 % noise) or above; the profile (the lower quartile of the sectors) claims a peak in
// shells 199 .. 201, three quarters of the ring's, or 6 % where there is no ring.
TEST(IceRings, OnlyARingAtEveryAzimuthIsKept)
{
    constexpr std::size_t shells = 400, sectors = profile_sectors, peak = 200;
    struct azimuth_case {
        const char* name;
        double ring;                // rise of a ring in shells 199 .. 201 of the raised sectors
        std::size_t raised;         // the sectors that show it (the first ones)
        std::size_t step_shell;     // shells to the band boundary straight up and down; 0: none
        double offsets;             // sector j sits offsets * (j mod 4) higher (modules' offsets)
        bool kept;
    };
    const azimuth_case cases[] = {
        {"ice all round", 0.3, sectors, 0, 0, true},
        {"ice all round, module steps elsewhere", 0.3, sectors, 120, 0, true},
        {"weak ice all round", 0.08, sectors, 0, 0, true},
        {"ice all round on sectors at other levels", 0.08, sectors, 0, 1500, true},
        {"a module step at the peak", 0.0, 0, peak, 0, false},
        {"reflections in three sectors", 0.3, 3, 0, 0, false},
    };
    for (const azimuth_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(11);
        std::normal_distribution<double> gauss(0.0, 0.005);
        background_profile profile;
        profile.q_step = 0.002;
        profile.mean.assign(shells, 1000.0);
        profile.count.assign(shells, 800);
        profile.sector_mean.assign(shells * sectors, -1.0);
        for (std::size_t j = 0; j < sectors; ++j) {
            // A band boundary along the rows, step_shell shells above and below the beam: the
            // sector at azimuth phi crosses it at step_shell / |sin(phi)|, into a band 30 %
            // higher.
            const double phi = (static_cast<double>(j) + 0.5) * 2.0 * std::acos(-1.0) / sectors;
            const double crossing = c.step_shell == 0 ? 1e9 : static_cast<double>(c.step_shell) / std::fabs(std::sin(phi));
            for (std::size_t k = 1; k < shells; ++k) {
                double v = 1000.0 * (1.0 + gauss(rng));
                if (static_cast<double>(k) >= crossing) v *= 1.3;
                if (j < c.raised && k + 1 >= peak && k <= peak + 1) v *= 1.0 + c.ring;
                profile.sector_mean[k * sectors + j] = v + c.offsets * static_cast<double>(j % 4);
            }
        }
        for (std::size_t k = peak - 1; k <= peak + 1; ++k) profile.mean[k] = 1000.0 * (1.0 + (c.ring > 0 ? 0.75 * c.ring : 0.06));
        ice_ring ring;
        ring.d = 2.5f;
        ring.peak_shell = peak;
        ring.d_low = static_cast<float>(1.0 / ((peak - 3) * profile.q_step));
        ring.d_high = static_cast<float>(1.0 / ((peak + 3) * profile.q_step));
        ring.height = 0.06f;
        ring.level = 1000.0;
        const std::vector<ice_ring> rings{ring};
        EXPECT_EQ(rings_at_every_azimuth(rings, profile).size(), c.kept ? 1u : 0u);
        // Without sector means nothing is judged.
        profile.sector_mean.clear();
        EXPECT_EQ(rings_at_every_azimuth(rings, profile).size(), 1u);
    }
}

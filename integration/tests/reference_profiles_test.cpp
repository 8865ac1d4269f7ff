// Reference profiles learned from Gaussian spots of known widths planted at the nine
// positions, the fallbacks when positions (or the whole batch) learn nothing, and the
// empty profiles of a cut that leaves no signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "integration/reference_profiles.hpp"
#include "toolkit/error.hpp"

namespace {

namespace integration = qem::integration;
using integration::profile_extent;
using integration::profile_shape;

// 13 x 13 x 9 points with steps of 0.2 degrees along all three axes.
constexpr int grid_n = 6, grid_gamma = 4;
// 13 points along i and j, which gives 13 * 13 * 9 = 1521 points in all. Profile sizes and point
// indices below are built from these two constants, so a change of grid has to go through grid_n
// and grid_gamma.
constexpr int side = 2 * grid_n + 1;
constexpr int points = side * side * (2 * grid_gamma + 1);
// The two lengths are half widths: 2 * 1.3 / 13 = 0.2 and 2 * 0.9 / 9 = 0.2 degrees. They must
// stay in line with step, which add() uses to plant the spots; otherwise the fitted widths come
// out scaled.
constexpr profile_extent box{grid_n, 1.3f, 0.9f};
constexpr float step = 0.2f;
constexpr float cut = 0.02f;
// Wider than each planted shape by more than the 10% fit tolerance (0.40 against at most 0.36 in
// alpha, 0.30 against at most 0.26 in gamma), so a fit that merely fell back on this shape would
// not pass for a recovered one.
const profile_shape batch_shape{0.40f, 0.40f, 0.0f, 0.30f};

// Nine positions 1000 pixels apart; with these widths a profile at a position gives its
// neighbours a weight of about exp(-20).
const std::vector<float> pos_x = {500, 1500, 2500, 500, 1500, 2500, 500, 1500, 2500};
const std::vector<float> pos_y = {500, 500, 500, 1500, 1500, 1500, 2500, 2500, 2500};
// A distance of 1000 pixels gives 1000 * 1000 / 50000 = 20, the exponent quoted above. This must
// be defined after pos_x and pos_y, because globals of one source file are initialised in order.
const integration::profile_positions positions{pos_x, pos_y, 50000.0f, 50000.0f};

// Takes an index from 0, while warnings and messages number positions from 1. Widths grow with the
// index, from 0.28, 0.24, 0.22 at index 0 to 0.36, 0.32, 0.26 at index 8, so a mix-up of distant
// positions shows in the fit.
profile_shape planted_shape(std::size_t position)
{
    const float k = static_cast<float>(position);
    return {0.28f + 0.01f * k, 0.24f + 0.01f * k, 0.0f, 0.22f + 0.005f * k};
}

// Learned profiles: a sampled Gaussian of the given amplitude, fully covered.
struct learned_set {
    // data holds 2 * points floats per profile, first the values and then the coverage of the same
    // points. x and y hold one entry per profile, in the same order.
    std::vector<float> x, y, data;

    void add(float px, float py, const profile_shape& s, float amplitude)
    {
        x.push_back(px);
        y.push_back(py);
        const std::size_t start = data.size();
        // Only the new elements get the 1.0: the first half is overwritten by the loop below, and
        // the second half stays as full coverage.
        data.resize(start + 2 * points, 1.0f);
        // e runs with i fastest, then j, then k, which matches the index (i + grid_n) + side * (j
        // + grid_n) + side * side * (k + grid_gamma) used further down. The centre is therefore
        // element 6 + 78 + 676 = 760, which is points / 2.
        std::size_t e = start;
        for (int k = -grid_gamma; k <= grid_gamma; ++k)
            for (int j = -grid_n; j <= grid_n; ++j)
                for (int i = -grid_n; i <= grid_n; ++i) {
                    // There is no cross term between u and v, so the rho of the shape is ignored
                    // here and planted shapes must keep it at 0.
                    const float u = i * step / s.sigma_alpha, v = j * step / s.sigma_beta, w = k * step / s.sigma_gamma;
                    data[e++] = amplitude * std::exp(-0.5f * (u * u + v * v + w * w));
                }
    }
    // Three spots near each of the listed positions (indices from 0).
    void add_around(const std::vector<std::size_t>& which)
    {
        // The x offset also varies the amplitude, giving 30, 65 and 50 for the three spots. The
        // occupancies expected later are still 3 per position, so a spot's weight must not depend
        // on its strength.
        const float offsets[3][2] = {{-20, 10}, {15, -5}, {0, 25}};
        for (std::size_t p : which)
            for (const auto& o : offsets) add(pos_x[p] + o[0], pos_y[p] + o[1], planted_shape(p), 50.0f + o[0]);
    }
};

std::vector<std::size_t> all_positions() { return {0, 1, 2, 3, 4, 5, 6, 7, 8}; }

// c is the cut as a fraction of the largest value of a profile, so 0.02 keeps points above 2% of
// the peak.
integration::reference_profile_store build(const learned_set& set, float c)
{
    return integration::build_reference_profiles(points, positions, set.x, set.y, set.data, c);
}

// The values at the mask points of every slot sum to 1 and no value is NaN.
void expect_normalised(integration::reference_profile_store& store)
{
    // Slots 0 to 8 are the nine positions and slot 9 is the batch average. Call this only after
    // analyse_reference_profiles: straight after the build, profiles are scaled to a largest
    // magnitude of 1, not to a sum of 1.
    for (std::size_t s = 0; s < store.occupancy.size(); ++s) {
        const auto a = integration::profile_values(store, s);
        const auto b = integration::profile_mask(store, s);
        double sum = 0;
        for (std::size_t e = 0; e < a.size(); ++e) {
            // A failed ASSERT leaves only this helper, not the test that called it.
            ASSERT_TRUE(std::isfinite(a[e])) << "slot " << s;
            // Mask values are 1 inside, 0 for covered points below the cut and -1 for points with
            // too little coverage, so 0.5 separates the first kind from the other two.
            if (b[e] > 0.5f) sum += a[e];
        }
        EXPECT_NEAR(sum, 1.0, 1e-4) << "slot " << s;
    }
}

// number has to be padded to three characters, as in "  9". The result is four lines including the
// two blank ones, and the size checks below count on 4 per position.
std::vector<std::string> empty_position_warning(const char* number)
{
    return {"", "", std::string(" !!! WARNING !!! REFERENCE PROFILE #") + number + " IS EMPTY.",
            "                 THE AVERAGE PROFILE IN THIS BATCH IS USED INSTEAD."};
}

// Seven lines including the two blank ones; warnings about single positions start at offset 7 when
// this block is present.
const std::vector<std::string> nothing_learned = {
    "",
    "",
    " !!! WARNING !!! THERE ARE NO REFLECTIONS IN THIS BATCH WHICH COULD BE USED",
    "                 FOR LEARNING REFERENCE PROFILES. QEM WILL CONTINUE; HOWEVER",
    "                 THE QUALITY OF THE RESULTING DATA WILL BE POOR.",
    "                 FOR BETTER DATA, YOU MAY TRY TO INCREASE THE VALUE OF THE",
    "                 PARAMETER, DELPHI=, IN QEM.INP AND REPEAT THE VIVOVADOD-STEP.",
};

TEST(ReferenceProfiles, RecoverPlantedWidthsAtEveryPosition)
{
    learned_set set;
    set.add_around(all_positions());
    // A profile without a nonzero value is ignored.
    set.add(1000, 1000, planted_shape(0), 0.0f);
    // If the zero profile at (1000, 1000) were counted, the total would be 28 instead of 27, and
    // the four positions at equal distance from it would each gain about 0.25.
    auto store = build(set, cut);

    // Every used profile hands out weights summing to 1, almost all to its own position.
    EXPECT_NEAR(store.occupancy[9], 27.0f, 1e-4f);
    for (std::size_t k = 0; k < 9; ++k) EXPECT_NEAR(store.occupancy[k], 3.0f, 1e-4f) << k;

    // The analysis works on the store in place: it fills empty slots and rescales the values, so
    // later checks on the store see its result.
    const auto analysis = integration::analyse_reference_profiles(box, batch_shape, cut, store);
    EXPECT_TRUE(analysis.warnings.empty());
    for (std::size_t k = 0; k < 9; ++k) {
        const profile_shape truth = planted_shape(k), fitted = analysis.shapes[k];
        EXPECT_NEAR(fitted.sigma_alpha, truth.sigma_alpha, 0.1f * truth.sigma_alpha) << "position " << k + 1;
        EXPECT_NEAR(fitted.sigma_beta, truth.sigma_beta, 0.1f * truth.sigma_beta) << "position " << k + 1;
        EXPECT_NEAR(fitted.sigma_gamma, truth.sigma_gamma, 0.1f * truth.sigma_gamma) << "position " << k + 1;
        EXPECT_NEAR(fitted.rho, 0.0f, 0.05f);
    }
    // The widest spots sit at position 9, the narrowest at position 1.
    EXPECT_GT(analysis.shapes[8].sigma_alpha, analysis.shapes[0].sigma_alpha + 0.05f);
    expect_normalised(store);
}

TEST(ReferenceProfiles, PositionWeightsOfOneProfile)
{
    learned_set set;
    set.add(1100, 1700, planted_shape(4), 10.0f);
    // With these larger constants 1000 pixels give exponents of 2 and 2.5 instead of 20, so the
    // one profile is shared noticeably between several positions.
    const integration::profile_positions wide{pos_x, pos_y, 500000.0f, 400000.0f};
    const auto store = integration::build_reference_profiles(points, wide, set.x, set.y, set.data, cut);
    std::vector<float> w(9);
    // The returned number counts from 1: the nearest position is (1500, 1500), index 4. The
    // weights written to w must be the very ones the build adds to the occupancies.
    EXPECT_EQ(integration::nearest_position_weights(wide, 1100, 1700, w), 5);
    for (std::size_t k = 0; k < 9; ++k) EXPECT_FLOAT_EQ(store.occupancy[k], w[k]) << k;
    EXPECT_NEAR(store.occupancy[9], 1.0f, 1e-6f);
}

TEST(ReferenceProfiles, CoverageAndCutMasks)
{
    learned_set set;
    set.add(pos_x[0], pos_y[0], planted_shape(0), 7.0f);
    const std::size_t centre = static_cast<std::size_t>(points / 2);
    const std::size_t rare = centre + 1, enough = centre + 3, faint = 0;
    // The coverage of the first profile starts at offset points. The best coverage is 1, so the
    // limit is 0.2, and a point has to lie above it to be kept.
    set.data[points + rare] = 0.2f;     // exactly a fifth of the best coverage: left out
    set.data[points + enough] = 0.21f;  // just above: kept
    auto store = build(set, cut);
    const auto a = integration::profile_values(store, 0);
    const auto b = integration::profile_mask(store, 0);
    EXPECT_EQ(b[rare], -1.0f);
    EXPECT_EQ(a[rare], 0.0f);
    // Accepts 0 as well as 1, since only the coverage rule is tested here and not the cut.
    EXPECT_GE(b[enough], 0.0f);
    EXPECT_FLOAT_EQ(a[centre], 1.0f);  // scaled to a largest magnitude of 1
    EXPECT_EQ(b[centre], 1.0f);
    // At the corner the planted value is about exp(-28) of the peak, but its coverage is full, so
    // the mask is 0 and not -1.
    EXPECT_EQ(b[faint], 0.0f);  // the grid corner lies far below the cut
    EXPECT_LE(a[faint], cut);

    // Coverage below 0.2 everywhere leaves nothing.
    for (std::size_t e = 0; e < static_cast<std::size_t>(points); ++e) set.data[points + e] = 0.15f;
    // A coverage of 0.15 everywhere passes the relative rule, whose limit would be 0.15 / 5 =
    // 0.03. The points are dropped by a separate absolute minimum, and the average in slot 9 loses
    // them too.
    store = build(set, cut);
    const auto mask = integration::profile_mask(store, 9);
    EXPECT_TRUE(std::all_of(mask.begin(), mask.end(), [](float v) { return v == -1.0f; }));
}

TEST(ReferenceProfiles, NoStrongReflectionGivesTheGaussianModel)
{
    auto store = build(learned_set{}, cut);
    const auto analysis = integration::analyse_reference_profiles(box, batch_shape, cut, store);

    // With nothing learned, the general block comes first and is followed by one block for each
    // position in order, 7 + 9 * 4 = 43 lines.
    ASSERT_EQ(analysis.warnings.size(), nothing_learned.size() + 9 * 4);
    EXPECT_TRUE(std::equal(nothing_learned.begin(), nothing_learned.end(), analysis.warnings.begin()));
    const auto first = empty_position_warning("  1"), last = empty_position_warning("  9");
    EXPECT_TRUE(std::equal(first.begin(), first.end(), analysis.warnings.begin() + 7));
    EXPECT_TRUE(std::equal(last.begin(), last.end(), analysis.warnings.end() - 4));

    const std::vector<float> model = integration::gaussian_profile(box, points, {0, 0, 0}, batch_shape);
    const float peak = *std::max_element(model.begin(), model.end());
    // Sum of the model over the points above the cut. It is the divisor that makes the masked
    // values sum to 1.
    double inside = 0;
    for (std::size_t e = 0; e < model.size(); ++e)
        if (model[e] > cut * peak) inside += model[e];
    for (std::size_t s = 0; s < 10; ++s) {
        const auto a = integration::profile_values(store, s);
        const auto b = integration::profile_mask(store, s);
        for (std::size_t e = 0; e < model.size(); ++e) {
            ASSERT_EQ(b[e], model[e] > cut * peak ? 1.0f : 0.0f) << s << " " << e;
            // Checked at points outside the mask too: they are scaled by the same factor and not
            // set to zero.
            ASSERT_NEAR(a[e], model[e] / inside, 1e-7) << s << " " << e;
        }
        // Compared exactly, because the fallback reports the batch shape as given and not a fit to
        // the model profile.
        EXPECT_EQ(analysis.shapes[s].sigma_alpha, batch_shape.sigma_alpha);
        EXPECT_EQ(analysis.shapes[s].sigma_gamma, batch_shape.sigma_gamma);
    }
    expect_normalised(store);
}

TEST(ReferenceProfiles, EmptyPositionTakesTheAverageProfile)
{
    learned_set set;
    // Index 8 gets no spots of its own, only neighbour weights of about exp(-20). The expected
    // warning shows that such a trace still counts as empty.
    set.add_around({0, 1, 2, 3, 4, 5, 6, 7});
    auto store = build(set, cut);
    const auto analysis = integration::analyse_reference_profiles(box, batch_shape, cut, store);
    // Comparing the whole vector also proves that no other position was reported.
    EXPECT_EQ(analysis.warnings, empty_position_warning("  9"));

    const auto average = integration::profile_values(store, 9);
    const auto average_mask = integration::profile_mask(store, 9);
    const auto ninth = integration::profile_values(store, 8);
    const auto ninth_mask = integration::profile_mask(store, 8);
    EXPECT_TRUE(std::equal(average.begin(), average.end(), ninth.begin()));
    EXPECT_TRUE(std::equal(average_mask.begin(), average_mask.end(), ninth_mask.begin()));
    EXPECT_EQ(analysis.shapes[8].sigma_alpha, analysis.shapes[9].sigma_alpha);
    EXPECT_EQ(analysis.shapes[8].sigma_gamma, analysis.shapes[9].sigma_gamma);
    // The average lies between the narrowest and the widest learned profile.
    EXPECT_GT(analysis.shapes[9].sigma_alpha, analysis.shapes[0].sigma_alpha);
    EXPECT_LT(analysis.shapes[9].sigma_alpha, analysis.shapes[7].sigma_alpha);
    expect_normalised(store);
}

TEST(ReferenceProfiles, CutLeavingNoSignalGivesZeroProfiles)
{
    learned_set learned;
    learned.add_around(all_positions());
    struct cut_case {
        const char* name;
        learned_set set;
        float c;
    };
    // The largest value is scaled to 1 and a point must exceed the cut, so a cut of 1 already
    // rejects the peak itself, and 1.5 does so with room to spare.
    const std::vector<cut_case> cases = {
        {"no reflections, CUT=100", learned_set{}, 1.0f},
        {"learned profiles, CUT=150", learned, 1.5f},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        auto store = build(cs.set, cs.c);
        const auto analysis = integration::analyse_reference_profiles(box, batch_shape, cs.c, store);
        // With no point in the mask the normalising sum is 0, and dividing by it would leave NaN
        // or infinite values.
        for (float v : store.profiles) ASSERT_TRUE(std::isfinite(v));
        for (std::size_t s = 0; s < 10; ++s) {
            const auto a = integration::profile_values(store, s);
            const auto b = integration::profile_mask(store, s);
            EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](float v) { return v == 0.0f; })) << s;
            EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](float v) { return v <= 0.0f; })) << s;
        }
        // Expected for the learned set as well: its 27 spots do not count as a usable signal when
        // none of their points passes the cut.
        EXPECT_TRUE(std::equal(nothing_learned.begin(), nothing_learned.end(), analysis.warnings.begin()));
        const std::vector<std::string> tail = {
            "", "", " !!! WARNING !!! THE AVERAGE PROFILE IN THIS BATCH HAS NO SIGNAL INSIDE ITS MASK.",
            "                 IT IS LEFT AT ZERO."};
        ASSERT_EQ(analysis.warnings.size(), nothing_learned.size() + 9 * 4 + tail.size());
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), analysis.warnings.end() - 4));
    }
}

TEST(ReferenceProfiles, InconsistentGridThrows)
{
    struct bad_case {
        const char* name;
        profile_extent box;
        int m;
    };
    // 1520 points are not a multiple of 13 * 13 = 169, and an even number of sections has no
    // central one, so neither fits a grid of 2 * n_gamma + 1 sections.
    const bad_case cases[] = {
        {"m not a whole grid", box, points - 1},
        {"even number of sections", {grid_n, 1.3f, 0.9f}, side * side * 2},
        {"negative n", {-1, 1.3f, 0.9f}, points},
        {"zero delta_b", {grid_n, 0.0f, 0.9f}, points},
        {"negative delta_r", {grid_n, 1.3f, -0.9f}, points},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stands outside the try block because the build has to accept the wrong m when there are
        // no profiles; the grid is checked by the analysis.
        auto store = integration::build_reference_profiles(c.m, positions, {}, {}, {}, cut);
        // Written out instead of EXPECT_THROW so that the first message line and the exit code can
        // be checked.
        try {
            integration::analyse_reference_profiles(c.box, batch_shape, cut, store);
            ADD_FAILURE() << "no error";
        } catch (const qem::fatal_error& e) {
            EXPECT_EQ(e.lines().front(), " !!! ERROR !!! ASSERTION \"ANAPROF\"");
            EXPECT_EQ(e.exit_code(), 1);
        }
    }
    // Learned profiles whose size does not fit the grid.
    const std::vector<float> x = {1}, y = {1}, short_profile(2 * points - 1, 1.0f);
    // One value short of the 2 * points that a single profile needs. Here the build itself must
    // throw.
    EXPECT_THROW(integration::build_reference_profiles(points, positions, x, y, short_profile, cut), qem::fatal_error);
}

TEST(ReferenceProfiles, GaussianModelProfile)
{
    const profile_shape shape{0.3f, 0.5f, 0.6f, 0.25f};
    // The centre is given in degrees: 0.2, -0.4 and 0.2 divided by the step of 0.2 give the
    // offsets 1, -2 and 1.
    const std::vector<float> g = integration::gaussian_profile(box, points, {0.2f, -0.4f, 0.2f}, shape);
    ASSERT_EQ(g.size(), static_cast<std::size_t>(points));
    EXPECT_NEAR(std::accumulate(g.begin(), g.end(), 0.0), 1.0, 1e-5);
    // The peak lies on the grid point at the centre offset (1, -2, 1).
    const auto peak = static_cast<std::size_t>(std::max_element(g.begin(), g.end()) - g.begin());
    // Works out to 7 + 13 * 4 + 169 * 5 = 904.
    EXPECT_EQ(peak, static_cast<std::size_t>((1 + grid_n) + side * (-2 + grid_n) + side * side * (1 + grid_gamma)));
    // A positive correlation favours the diagonal i = j.
    const auto at = [&](const std::vector<float>& h, int i, int j) {
        return h[static_cast<std::size_t>((i + grid_n) + side * (j + grid_n) + side * side * grid_gamma)];
    };
    const std::vector<float> centred = integration::gaussian_profile(box, points, {0, 0, 0}, shape);
    // Around a zero centre both points would have equal values without correlation, so the
    // difference comes from rho = 0.6 alone.
    EXPECT_GT(at(centred, 1, 1), at(centred, 1, -1));

    // Correlations beyond 0.99 in size are used as 0.99.
    auto with_rho = [&](float rho) {
        return integration::gaussian_profile(box, points, {0, 0, 0}, {0.3f, 0.3f, rho, 0.25f});
    };
    // Exact equality holds only if rho is limited before any arithmetic. At 1 or -1 the factor 1 /
    // (1 - rho * rho) of a correlated Gaussian would be infinite.
    EXPECT_EQ(with_rho(0.995f), with_rho(0.99f));
    EXPECT_EQ(with_rho(-1.0f), with_rho(-0.99f));

    // A zero width stays finite and concentrates on the central section.
    const std::vector<float> flat = integration::gaussian_profile(box, points, {0, 0, 0}, {0.3f, 0.3f, 0.0f, 0.0f});
    // Dividing by the zero width directly would give 0 / 0, a NaN, on the central section.
    for (float v : flat) ASSERT_TRUE(std::isfinite(v));
    EXPECT_GT(at(flat, 0, 0), 1e4f * flat[0]);
}

}  // namespace

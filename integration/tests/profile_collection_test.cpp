// The profile collection: the bilinear spreading and the sharing of an image among the gamma
// slices, the consistency checks of the per-image profile, and the learned profiles of the
// strong reflections of generated frames against the generator's spot shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

#include "integration/profile_collection.hpp"
#include "integration/reference_profiles.hpp"
#include "integration/tests/generated_strong_batch.hpp"
#include "toolkit/erfint.hpp"
#include "toolkit/error.hpp"

namespace {

namespace qt = qem::testing;
namespace integration = qem::integration;
namespace toolkit = qem::toolkit;

TEST(ProfileCollection, SpreadingKeepsTheValueAndUnitWeight)
{
    constexpr std::int32_t n = 2;
    const std::vector<std::pair<float, float>> places = {{0, 0}, {0.25f, -0.75f}, {-1.99f, 1.5f}, {1.5f, 1.5f}, {-0.5f, 0.01f}};
    for (const auto& [a, b] : places) {
        std::vector<float> p(25, 0), w(25, 0);
        integration::spread_bilinear(a, b, 3.0f, n, p, w);
        EXPECT_NEAR(std::accumulate(p.begin(), p.end(), 0.0f), 3.0f, 1e-5f) << a << " " << b;
        EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0f), 1.0f, 1e-6f) << a << " " << b;
        // The weighted mean position is the spread point.
        float ma = 0, mb = 0;
        for (int e = 0; e < 25; ++e) {
            ma += w[static_cast<std::size_t>(e)] * static_cast<float>(e % 5 - 2);
            mb += w[static_cast<std::size_t>(e)] * static_cast<float>(e / 5 - 2);
        }
        EXPECT_NEAR(ma, a, 1e-5f);
        EXPECT_NEAR(mb, b, 1e-5f);
    }
}

TEST(ProfileCollection, ImagesAreSharedAmongTheGammaSlices)
{
    constexpr std::int32_t ng = 2;
    constexpr float dt = 0.8f;
    std::vector<integration::gamma_share> one(5), two(5);
    // A recording inside slice 0: all of it goes there.
    integration::gamma_shares(-0.3f, 0.2f, dt, ng, one);
    for (std::size_t s = 0; s < 5; ++s) EXPECT_EQ(one[s].share, s == 2 ? 1.0f : 0.0f) << s;
    EXPECT_NEAR(one[2].coverage, toolkit::erf_difference(-0.3f, 0.2f) / toolkit::erf_difference(-0.4f, 0.4f), 1e-6f);
    // Two consecutive images: each image's shares add up to 1, and the coverages of a slice
    // add up to the part of the slice both record together.
    integration::gamma_shares(-1.7f, 0.1f, dt, ng, one);
    integration::gamma_shares(0.1f, 1.1f, dt, ng, two);
    float sum_one = 0, sum_two = 0;
    for (std::size_t s = 0; s < 5; ++s) {
        sum_one += one[s].share;
        sum_two += two[s].share;
        const float lo = (static_cast<float>(s) - 2.5f) * dt, hi = lo + dt;
        const float covered =
            toolkit::erf_difference(std::max(lo, -1.7f), std::min(hi, 1.1f)) / toolkit::erf_difference(lo, hi);
        EXPECT_NEAR(one[s].coverage + two[s].coverage, std::max(covered, 0.0f), 1e-5f) << s;
    }
    EXPECT_NEAR(sum_one, 1.0f, 1e-5f);
    EXPECT_NEAR(sum_two, 1.0f, 1e-5f);
    // A recording of no width (zeta = 0) gives nothing, and nothing is divided by zero.
    integration::gamma_shares(0.3f, 0.3f, dt, ng, one);
    for (const integration::gamma_share& g : one) EXPECT_EQ(g.coverage + g.share, 0.0f);
}

TEST(ProfileCollection, InconsistentShapesAreAssertionErrors)
{
    integration::integration_tables tables;
    integration::track_result frame;
    toolkit::segment_geometry_record segment;
    std::vector<std::int32_t> rows = {1, 0}, image(4, 0);
    std::vector<float> profile(50);
    std::vector<integration::profile_collection_workspace::used_pixel> pixels;
    struct shape_case {
        const char* what;
        integration::profile_shape shape;
        float delta;
        std::int32_t n;
    };
    const std::vector<shape_case> cases = {
        {"sigma alpha 0", {0, 0.1f, 0, 0.1f}, 1, 2},  {"sigma beta negative", {0.1f, -1, 0, 0.1f}, 1, 2},
        {"correlation 1", {0.1f, 0.1f, 1, 0.1f}, 1, 2}, {"no box half-range", {0.1f, 0.1f, 0, 0.1f}, 0, 2},
        {"negative grid", {0.1f, 0.1f, 0, 0.1f}, 1, -1},
    };
    for (const shape_case& c : cases) {
        try {
            integration::image_profile(rows, segment, frame, image, 2, tables, c.delta, c.shape, c.n, profile, pixels);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const qem::fatal_error& e) {
            EXPECT_EQ(e.lines().front(), " !!! ERROR !!! ASSERT VIOLATION IN \"PIX2EWALD\"") << c.what;
        }
    }
}

// The groups' profiles are summed reflection by reflection, every group's slot of a reflection
// at its own place, and a reflection no group reached stays zero.
TEST(ProfileCollection, GroupProfilesAreSummedByReflection)
{
    constexpr std::size_t points = 2;  // 4 values per reflection
    std::vector<integration::learned_profiles> groups(3);
    groups[0] = {{-1, 0, -1}, {{1, 2, 3, 4}}};
    groups[1] = {{1, -1, 0}, {{10, 20, 30, 40}, {100, 200, 300, 400}}};
    groups[2] = {{-1, 0}, {{0.5f, 0.5f, 0.5f, 0.5f}}};  // a group that saw only the first two
    std::vector<float> total(3 * 2 * points, -7.0f);
    integration::sum_learned_profiles(groups, points, total);
    EXPECT_EQ(total, (std::vector<float>{100, 200, 300, 400, 1.5f, 2.5f, 3.5f, 4.5f, 10, 20, 30, 40}));
}

// The learned profiles of the strong reflections of generated frames: summed over all
// reflections, their spread across the beam is the generator's divergence and along the
// rotation its reflecting range.
TEST(ProfileCollection, LearnedProfilesHaveTheGeneratedSpotShape)
{
    constexpr double divergence = 0.15, reflecting_range = 0.25;
    qt::strong_batch s("nx=512 ny=512 frames=12 oscillation=0.5 mosaicity=0.25 divergence=0.15 resolution=1.6 "
                       "mean_intensity=8000 seed=5 space_group=1");
    if (!s.problem.empty()) GTEST_SKIP() << s.problem;
    qt::strong_batch::pass p = s.run(12, 4);
    const std::vector<integration::strong_reflection_record> strong = s.merge(p);
    ASSERT_GT(strong.size(), 300u);
    std::vector<integration::profile_reflection> list;
    for (const integration::strong_reflection_record& r : strong)
        list.push_back({static_cast<std::int16_t>(r.segment), static_cast<std::int16_t>(r.h),
                        static_cast<std::int16_t>(r.k), static_cast<std::int16_t>(r.l)});

    std::vector<toolkit::segment_geometry_record> segments;
    ASSERT_GT(toolkit::laboratory_segments(s.parameters, segments), 0);
    const toolkit::diffraction_parameters& e = s.parameters;
    integration::profile_collection_setup c;
    c.source = &s.source;
    for (std::size_t i = 0; i < 9; ++i) c.a[i] = s.reciprocal_basis[i] * e.wavelength;
    c.pass.nx = e.nx;
    c.pass.ny = e.ny;
    c.pass.qx = e.qx;
    c.pass.qy = e.qy;
    c.pass.segments = segments;
    const float s0 = std::sqrt(e.incident_beam[0] * e.incident_beam[0] + e.incident_beam[1] * e.incident_beam[1] +
                               e.incident_beam[2] * e.incident_beam[2]);
    c.pass.beam = {e.incident_beam[0] / s0, e.incident_beam[1] / s0, e.incident_beam[2] / s0};
    c.pass.rotation_axis = e.rotation_axis;
    c.pass.phi1 = s.setup.phi1;
    c.pass.dphi = e.oscillation_range;
    // The per-axis spot shape the batch would start from, and boxes of five of its widths.
    c.shape = {0.15f, 0.15f, 0, 0.25f};
    c.delta = 5 * c.shape.sigma_alpha;
    c.delta_gamma = 5 * c.shape.sigma_gamma;
    c.tables = &s.tables;
    c.grid = {4, 4};
    c.first_frame = 1;

    const std::size_t m = static_cast<std::size_t>(c.grid.points());
    std::vector<float> total(2 * m * list.size(), 0.0f);
    std::vector<integration::profile_collection_workspace> work(p.groups.size());
    std::vector<integration::learned_profiles> copies(p.groups.size());
    integration::for_each_group(static_cast<std::int32_t>(p.groups.size()), [&](std::int32_t g) {
        const std::size_t k = static_cast<std::size_t>(g);
        integration::collect_profiles(c, p.groups[k], p.files[k].expanded, p.statistics.ier, p.statistics.scale, list,
                                      copies[k], work[k]);
    });
    integration::sum_learned_profiles(copies, m, total);
    // A group keeps only the reflections that reach its three images.
    for (const integration::learned_profiles& copy : copies) {
        for (const std::vector<float>& slot : copy.slots) EXPECT_EQ(slot.size(), 2 * m);
        EXPECT_LT(copy.slots.size(), list.size() * 9 / 10);
    }

    // The reach of every reflection, known before the collection, counts every group that
    // learned its profile, at four groups of three images and at twelve of one; and it is
    // not much wider than what the groups learn.
    {
        std::vector<float> phi;
        for (const integration::strong_reflection_record& r : strong)
            phi.push_back((r.z - 0.5f) * e.oscillation_range + s.setup.phi1);
        std::vector<integration::image_group> single;
        for (std::int32_t j = 1; j <= 12; ++j) single.push_back({j, j});
        std::vector<integration::learned_profiles> by_image(single.size());
        for (std::size_t k = 0; k < single.size(); ++k)
            integration::collect_profiles(c, single[k], p.files[0].expanded, p.statistics.ier, p.statistics.scale, list,
                                          by_image[k], work[0]);
        for (const auto& [groups, learned] : {std::pair{std::span<const integration::image_group>(p.groups),
                                                        std::span<const integration::learned_profiles>(copies)},
                                              std::pair{std::span<const integration::image_group>(single),
                                                        std::span<const integration::learned_profiles>(by_image)}}) {
            const std::vector<std::int32_t> reach =
                integration::profile_reach(c, groups, p.statistics.ier, p.statistics.scale, list, phi);
            ASSERT_EQ(reach.size(), list.size());
            std::int64_t reached = 0, held = 0;
            for (std::size_t r = 0; r < list.size(); ++r) {
                std::int32_t n = 0;
                for (const integration::learned_profiles& g : learned) n += g.place[r] >= 0 ? 1 : 0;
                ASSERT_LE(n, reach[r]) << "reflection " << r << " of " << groups.size() << " groups";
                ASSERT_LE(reach[r], static_cast<std::int32_t>(groups.size()));
                reached += reach[r];
                held += n;
            }
            EXPECT_GT(held, 0);
            EXPECT_LE(reached, held + held / 2) << groups.size() << " groups";
        }
    }

    // One group over all twelve images learns the same profiles, up to the rounding of the
    // sums of four groups.
    {
        std::vector<integration::learned_profiles> one(1);
        integration::collect_profiles(c, {1, 12}, p.files[0].expanded, p.statistics.ier, p.statistics.scale, list,
                                      one[0], work[0]);
        std::vector<float> whole(total.size());
        integration::sum_learned_profiles(one, m, whole);
        double worst = 0, largest = 0;
        for (std::size_t i = 0; i < total.size(); ++i) {
            worst = std::max(worst, static_cast<double>(std::fabs(whole[i] - total[i])));
            largest = std::max(largest, static_cast<double>(std::fabs(whole[i])));
        }
        EXPECT_GT(largest, 0.0);
        EXPECT_LE(worst, 1e-5 * largest);
    }

    // Second moments of the sum of all learned profiles, in degrees along each axis.
    const double step = c.delta / (c.grid.n + 0.5), step_g = c.delta_gamma / (c.grid.ng + 0.5);
    double w = 0, aa = 0, bb = 0, gg = 0;
    std::size_t covered = 0;
    for (std::size_t r = 0; r < list.size(); ++r)
        for (std::size_t e2 = 0; e2 < m; ++e2) {
            const float v = total[2 * m * r + e2], cover = total[2 * m * r + m + e2];
            ASSERT_TRUE(std::isfinite(v) && std::isfinite(cover));
            if (cover > 0) ++covered;
            if (!(cover > 0.5f)) continue;
            const double i = static_cast<double>(e2 % 9) - 4, j = static_cast<double>(e2 / 9 % 9) - 4,
                         k = static_cast<double>(e2 / 81) - 4;
            w += v;
            aa += v * i * i;
            bb += v * j * j;
            gg += v * k * k;
        }
    ASSERT_GT(covered, list.size() * m / 4);
    // The grid samples the profile in steps of about one E.S.D.; a sampled Gaussian's second
    // moment carries a twelfth of a step squared more.
    const double sigma_a = std::sqrt(aa / w - 1.0 / 12) * step, sigma_b = std::sqrt(bb / w - 1.0 / 12) * step;
    const double sigma_g = std::sqrt(gg / w - 1.0 / 12) * step_g;
    EXPECT_NEAR(sigma_a, divergence, 0.15 * divergence);
    EXPECT_NEAR(sigma_b, divergence, 0.15 * divergence);
    EXPECT_NEAR(sigma_g, reflecting_range, 0.15 * reflecting_range);

    // The reference profiles of the nine detector positions made of them: the fitted shape of
    // the average profile is the generator's.
    std::vector<float> x, y;
    for (const integration::strong_reflection_record& r : strong) {
        x.push_back(r.x);
        y.push_back(r.y);
    }
    const qt::batch_inputs in(s.parameters);
    integration::reference_profile_store store =
        integration::build_reference_profiles(c.grid.points(), in.positions, x, y, total, 0.02f);
    const integration::profile_analysis analysis =
        integration::analyse_reference_profiles({c.grid.n, c.delta, c.delta_gamma}, c.shape, 0.02f, store);
    const integration::profile_shape& average = analysis.shapes.back();
    EXPECT_NEAR(average.sigma_alpha, divergence, 0.1 * divergence);
    EXPECT_NEAR(average.sigma_beta, divergence, 0.1 * divergence);
    EXPECT_NEAR(average.sigma_gamma, reflecting_range, 0.1 * reflecting_range);
    for (const integration::profile_shape& shape : analysis.shapes)
        EXPECT_TRUE(std::isfinite(shape.sigma_alpha) && std::isfinite(shape.sigma_gamma));
}

}  // namespace

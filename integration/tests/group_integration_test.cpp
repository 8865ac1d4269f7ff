// The integration of an image group on a one-image fixture whose sums can be worked out by
// hand: a flat background of 10 with a five-pixel spot of net 300 counts, one reflection
// diffracting in the middle of the image with zeta = 1; the control images; the images and
// reflections that contribute nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <filesystem>
#include <numbers>
#include <vector>

#include "formats/correction_grid.hpp"
#include "frames/cbf_reader.hpp"
#include "frames/cbf_writer.hpp"
#include "integration/group_integration.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"
#include "toolkit/unit_cell.hpp"

namespace {

namespace integration = qem::integration;
namespace toolkit = qem::toolkit;
namespace frames = qem::frames;
namespace qt = qem::testing;

constexpr std::int32_t nx = 64, ny = 64;

// One image of 64 x 64 pixels of 0.1 mm at 100 mm, the beam along z, the axis along x; the
// reflection (0, 1, 0) diffracts at spindle angle 0, the middle of image 1, onto pixel (32, 42).
struct one_image {
    qt::temp_dir dir{true};
    frames::data_plugin plugin;
    integration::frame_source source;
    integration::integration_tables tables;
    std::vector<toolkit::segment_geometry_record> segments;
    std::vector<integration::profile_shape> shapes = {{0.2f, 0.2f, 0, 0.3f}};
    std::vector<float> profiles;
    std::vector<integration::batch_reflection_index> index = {{0, 1, 0, 1, 1, 1, 1}};
    std::vector<integration::batch_reflection_geometry> geometry = std::vector<integration::batch_reflection_geometry>(1);
    integration::integration_setup setup;
    std::vector<std::int32_t> frame = std::vector<std::int32_t>(nx * ny, 10);
    float sin2theta = 0;

    one_image()
    {
        const auto at = [](int x, int y) { return static_cast<std::size_t>((y - 1) * nx + x - 1); };
        frame[at(32, 42)] += 100;
        for (const auto& [x, y] : {std::pair{31, 42}, {33, 42}, {32, 41}, {32, 43}}) frame[at(x, y)] += 50;
        EXPECT_EQ(frames::write_cbf_frame("img_00001.cbf", {}, frame, nx, ny), 0);
        source = {&plugin, "img_?????.cbf", "CBF       ", nullptr, nx, ny};

        tables.grid = qem::formats::make_correction_grid(nx, ny);
        tables.x_correction.assign(tables.grid.size(), 0);
        tables.y_correction.assign(tables.grid.size(), 0);
        tables.blank.assign(tables.grid.size(), 0);
        tables.gain.assign(tables.grid.size(), 1);
        tables.trusted.assign(static_cast<std::size_t>(nx * ny), 10000);
        tables.background_scale = 1000;

        segments = {toolkit::segment_geometry_record{.x1 = 1, .x2 = nx, .y1 = 1, .y2 = ny}};
        EXPECT_GT(toolkit::det2lab(0.1f, 0.1f, 32, 32, 100, toolkit::identity_matrix3, segments), 0);

        setup.grid = {4, 2};
        profiles.assign(2 * static_cast<std::size_t>(setup.grid.points()), 1.0f);  // flat, every point taking part
        geometry[0].z = 0.5f;

        // The diffracted beam through pixel (32, 42) and the lattice point that makes it.
        const float len = std::sqrt(1.0f + 100.0f * 100.0f);
        const toolkit::vec3 s_beam = {0, 1.0f / len, 100.0f / len};
        sin2theta = s_beam[1];
        setup.lattice.basis = {0.02f, 0, 0, s_beam[0], s_beam[1], s_beam[2] - 1, 0, -0.001f, 0.02f};

        setup.source = &source;
        setup.first_frame = 1;
        setup.show_image = 1;
        setup.tables = &tables;
        setup.pass.nx = nx;
        setup.pass.ny = ny;
        setup.pass.qx = setup.pass.qy = 0.1f;
        setup.pass.segments = segments;
        setup.pass.beam = {0, 0, 1};
        setup.pass.rotation_axis = {1, 0, 0};
        setup.pass.dphi = 1.0f;
        setup.pass.phi1 = -0.5f;
        setup.delta_b = 1.0f;
        setup.delta_r = 1.0f;
        setup.shapes = shapes;
        setup.profiles = profiles;
        setup.profile_fitting = false;
        setup.signal_pixel = 3;
        setup.lattice.index = index;
        setup.lattice.geometry = geometry;
    }

    // The box of the reflection as the tracking finds it.
    std::vector<std::int32_t> box() const
    {
        std::vector<std::int32_t> rows(2 * (ny + 1));
        const toolkit::matrix3 q = toolkit::invert_matrix(setup.lattice.basis).inverse;
        const integration::track_geometry g{nx, ny, 0.1f, 0.1f, setup.pass.beam, setup.lattice.basis, q, setup.delta_b};
        EXPECT_GT(integration::track({0, 1, 0}, g, segments[0], tables.corrections(), frame, rows).npix, 5);
        return rows;
    }

    struct result {
        std::vector<integration::reflection_peak_value> peak;
        std::vector<integration::reflection_integration_sums> sums;
    };
    result run(std::vector<std::int32_t> ier = {0}, std::vector<float> scale = {1.0f})
    {
        result r{std::vector<integration::reflection_peak_value>(index.size(), -1),
                 std::vector<integration::reflection_integration_sums>(index.size())};
        integration::integration_workspace work;
        integration::integrate_group(setup, {1, static_cast<std::int32_t>(ier.size())}, "SCRATCH2_0101.tmp", ier, scale,
                                     r.peak, r.sums, work);
        return r;
    }
};

TEST(GroupIntegration, OneImageGivesTheHandComputedSums)
{
    one_image f;
    const one_image::result r = f.run({0}, {2.0f});
    ASSERT_EQ(r.peak, (std::vector<std::int32_t>{110}));
    const integration::reflection_integration_sums& s = r.sums.front();
    // Weight: the scale over the Lorentz-polarization factor of an unpolarized beam, zeta = 1.
    const double w = 2.0 * f.sin2theta / (1 - 0.5 * f.sin2theta * f.sin2theta);
    EXPECT_NEAR(s[3], w * 300, 1e-4 * w * 300);               // net signal of the strong pixels
    EXPECT_NEAR(s[0] / s[3], 32.0, 1e-4);                     // centroid x
    EXPECT_NEAR(s[1] / s[3], 42.0, 1e-4);                     // centroid y
    EXPECT_NEAR(s[2] / s[3], 0.5, 1e-5);                      // centre of image 1
    EXPECT_NEAR(s[5], w * 300, 1e-4 * w * 300);               // summation over a flat background
    EXPECT_GT(s[4], 0);
    // Plain summation: sigma^2 = u^2 b / nB + (sum B + I) g, with all n pixels of the box used
    // and all but the five of the spot in the background.
    const std::vector<std::int32_t> rows = f.box();
    double n = 0;
    for (std::size_t y = 0; y + rows[0] <= static_cast<std::size_t>(rows[1]); ++y) n += rows[3 + 2 * y] - rows[2 + 2 * y] + 1;
    EXPECT_NEAR(s[6] / (w * w), n * n * 10 / (n - 5) + 10 * n + 300, 1e-3 * s[6] / (w * w));
    EXPECT_GE(s[7], 0);
    EXPECT_GE(s[8], 0);

    // The control images: the box border at -10, the box pixels replaced by their background.
    std::vector<std::int32_t> hkl(nx * ny), bkg(nx * ny);
    frames::frame_header h;
    ASSERT_EQ(frames::read_cbf_frame(0, "SHOW_HKL.cbf", hkl, h), 0);
    ASSERT_EQ(frames::read_cbf_frame(0, "SHOW_BKG.cbf", bkg, h), 0);
    const auto at = [](int x, int y) { return static_cast<std::size_t>((y - 1) * nx + x - 1); };
    EXPECT_EQ(hkl[at(32, 42)], 110);
    EXPECT_EQ(bkg[at(32, 42)], 10);
    EXPECT_EQ(bkg[at(31, 42)], 10);
    EXPECT_EQ(hkl[at(1, 1)], 10);  // far outside the box
    std::size_t borders = 0;
    for (const std::int32_t v : hkl) borders += v == -10;
    EXPECT_GT(borders, 20u);
}

TEST(GroupIntegration, PartsThatSayNothingContributeNothing)
{
    struct quiet_case {
        const char* what;
        void (*change)(one_image&);
        std::vector<std::int32_t> ier;
        std::vector<float> scale;
    };
    const std::vector<quiet_case> cases = {
        {"an image that was not read", [](one_image&) {}, {-1}, {1}},
        {"an image of scale 0", [](one_image&) {}, {0}, {0}},
        {"no gain at the predicted pixel", [](one_image& f) { std::fill(f.tables.gain.begin(), f.tables.gain.end(), 0.0f); }, {0}, {1}},
        {"a reflection not on the image", [](one_image& f) { f.index[0].first_image = f.index[0].last_image = 2; }, {0}, {1}},
        {"a reference profile without a point taking part",
         [](one_image& f) { std::fill(f.profiles.begin() + f.setup.grid.points(), f.profiles.end(), 0.0f); }, {0}, {1}},
    };
    for (const quiet_case& c : cases) {
        one_image f;
        c.change(f);
        std::filesystem::remove("SHOW_HKL.cbf");
        const one_image::result r = f.run(c.ier, c.scale);
        EXPECT_EQ(r.peak, (std::vector<std::int32_t>{0})) << c.what;
        EXPECT_EQ(r.sums.front(), integration::reflection_integration_sums{}) << c.what;
    }
}

// A Gaussian reference profile one grid step wide, every point taking part.
void gaussian_reference_profile(one_image& f)
{
    const std::int32_t side = f.setup.grid.side(), n = f.setup.grid.n, ng = f.setup.grid.ng;
    const std::size_t m = static_cast<std::size_t>(f.setup.grid.points());
    for (std::int32_t k = -ng; k <= ng; ++k)
        for (std::int32_t j = -n; j <= n; ++j)
            for (std::int32_t i = -n; i <= n; ++i)
                f.profiles[static_cast<std::size_t>((i + n) + (j + n) * side + (k + ng) * side * side)] =
                    static_cast<float>(std::exp(-0.5 * (i * i + j * j + k * k)));
    std::fill(f.profiles.begin() + static_cast<std::ptrdiff_t>(m), f.profiles.end(), 1.0f);
}

// A Gaussian spot of 20000 photons under a reference profile of its own shape (one grid step,
// some 3.9 pixels, wide): the clean spot loses no pixel, its profile sum being that of the box
// without a spot; a cosmic ray of three pixels across its peak at some fifteen times the peak's
// value leaves the part, which then holds less of the profile and gives the clean spot's
// intensity per profile sum again, with plain summation and with profile fitting.
TEST(GroupIntegration, ACosmicRayHitLeavesThePartAndTheIntensityStays)
{
    constexpr double photons = 20000, width = 3.88;  // pixels
    const auto at = [](int x, int y) { return static_cast<std::size_t>((y - 1) * nx + x - 1); };
    const auto image = [&](bool spot, bool hit) {
        std::vector<std::int32_t> frame(nx * ny, 10);
        if (spot)
            for (int y = 1; y <= ny; ++y)
                for (int x = 1; x <= nx; ++x) {
                    const double r2 = (x - 32) * (x - 32) + (y - 42) * (y - 42);
                    frame[at(x, y)] += static_cast<std::int32_t>(
                        std::lround(photons * std::exp(-r2 / (2 * width * width)) / (2 * std::numbers::pi * width * width)));
                }
        if (hit)
            for (const int x : {31, 32, 33}) frame[at(x, 42)] += 3000;
        return frame;
    };
    for (const bool fitting : {false, true}) {
        const auto run = [&](bool spot, bool hit) {
            one_image f;
            gaussian_reference_profile(f);
            f.setup.profile_fitting = fitting;
            EXPECT_EQ(frames::write_cbf_frame("img_00001.cbf", {}, image(spot, hit), nx, ny), 0);
            return f.run().sums.front();
        };
        const std::string what = fitting ? "profile fitting" : "summation";
        const integration::reflection_integration_sums empty = run(false, false), clean = run(true, false),
                                                       hit = run(true, true);
        ASSERT_GT(clean[4], 0) << what;
        EXPECT_EQ(clean[4], empty[4]) << what;
        EXPECT_LT(hit[4], 0.99 * clean[4]) << what;
        EXPECT_NEAR((hit[5] / hit[4]) / (clean[5] / clean[4]), 1, 0.01) << what;
    }
}

// The Gaussian spot of the test above beside a compact spot of a second lattice (5 x 5 pixels
// of 400 counts each) whose centre lies `apart` pixels along x. The second spot spoils the
// part; with the second lattice given, the pixels under its expected spot leave the part,
// whose sums are then bit for bit those of the frame without the second spot and the same
// pixels left out. A second spot right on the reflection covers most of its profile, and the
// part is left out; a second lattice whose spot lies beyond the box changes nothing.
TEST(GroupIntegration, TheSpotsOfASecondLatticeLeaveThePartsTheyOverlap)
{
    constexpr double photons = 20000, width = 3.88;  // pixels
    const auto at = [](int x, int y) { return static_cast<std::size_t>((y - 1) * nx + x - 1); };
    const auto image = [&](int apart, bool second_spot) {
        std::vector<std::int32_t> frame(nx * ny, 10);
        for (int y = 1; y <= ny; ++y)
            for (int x = 1; x <= nx; ++x) {
                const double r2 = (x - 32) * (x - 32) + (y - 42) * (y - 42);
                frame[at(x, y)] += static_cast<std::int32_t>(
                    std::lround(photons * std::exp(-r2 / (2 * width * width)) / (2 * std::numbers::pi * width * width)));
                if (second_spot && std::abs(x - 32 - apart) <= 2 && std::abs(y - 42) <= 2) frame[at(x, y)] += 400;
            }
        return frame;
    };
    struct outcome {
        integration::reflection_integration_sums sums;
        integration::overlap_counts counts;
    };
    const std::vector<integration::batch_reflection_index> second_index = {{0, 1, 0, 1, 1, 1, 1}};
    std::vector<integration::batch_reflection_geometry> second_geometry(1);
    second_geometry[0].z = 0.5f;
    const auto run = [&](bool fitting, int apart, bool second_spot, bool second_given) {
        one_image f;
        gaussian_reference_profile(f);
        f.setup.profile_fitting = fitting;
        f.setup.show_image = 0;
        if (second_given) {
            // The second lattice's (0, 1, 0) diffracts at spindle angle 0 onto pixel (32 + apart, 42).
            const float dx = 0.1f * static_cast<float>(apart);
            const float len = std::sqrt(dx * dx + 1.0f + 100.0f * 100.0f);
            f.setup.second.basis = f.setup.lattice.basis;
            f.setup.second.basis[3] = dx / len;
            f.setup.second.basis[4] = 1.0f / len;
            f.setup.second.basis[5] = 100.0f / len - 1;
            f.setup.second.index = second_index;
            f.setup.second.geometry = second_geometry;
        }
        EXPECT_EQ(frames::write_cbf_frame("img_00001.cbf", {}, image(apart, second_spot), nx, ny), 0);
        std::vector<integration::reflection_peak_value> peak(1);
        std::vector<integration::reflection_integration_sums> sums(1);
        integration::integration_workspace work;
        const std::vector<std::int32_t> ier = {0};
        const std::vector<float> scale = {1.0f};
        integration::integrate_group(f.setup, {1, 1}, "SCRATCH2_0101.tmp", ier, scale, peak, sums, work);
        return outcome{sums.front(), work.overlaps.counts};
    };
    const auto per_profile = [](const integration::reflection_integration_sums& s) { return s[5] / s[4]; };
    for (const bool fitting : {false, true}) {
        const std::string what = fitting ? "profile fitting" : "summation";
        const outcome clean = run(fitting, 10, false, false);
        ASSERT_GT(clean.sums[4], 0) << what;
        const outcome spoiled = run(fitting, 10, true, false);
        EXPECT_GT(std::fabs(per_profile(spoiled.sums) / per_profile(clean.sums) - 1), 0.05) << what;

        const outcome masked = run(fitting, 10, true, true);
        const outcome same_pixels = run(fitting, 10, false, true);
        EXPECT_EQ(masked.sums, same_pixels.sums) << what;
        EXPECT_EQ(masked.counts.parts, 1) << what;
        EXPECT_GE(masked.counts.pixels, 25) << what;
        EXPECT_EQ(masked.counts.left_out, 0) << what;
        EXPECT_LT(masked.sums[4], 0.97 * clean.sums[4]) << what;
        EXPECT_GT(masked.sums[4], (1 - integration::most_covered_profile) * clean.sums[4]) << what;

        const outcome on_top = run(fitting, 1, true, true);
        EXPECT_EQ(on_top.counts.left_out, 1) << what;
        EXPECT_EQ(on_top.sums, integration::reflection_integration_sums{}) << what;

        const outcome far = run(fitting, 31, false, true);
        EXPECT_EQ(far.counts.parts, 0) << what;
        EXPECT_EQ(far.sums, clean.sums) << what;
    }
}

TEST(GroupIntegration, ZeroRotationAxisIsAnAssertion)
{
    one_image f;
    f.setup.pass.rotation_axis = {0, 0, 0};
    EXPECT_THROW(f.run(), qem::fatal_error);
}

// A group integrated image by image, its parts then combined, gives bit for bit the sums and
// peak of one pass over the whole group: the reflection spans three images of different
// scales and spot strengths, so that adding the parts in another order changes the sums.
TEST(GroupIntegration, ImageByImagePartsCombineIntoTheGroupsSums)
{
    one_image f;
    const auto at = [](int x, int y) { return static_cast<std::size_t>((y - 1) * nx + x - 1); };
    for (const int image : {2, 3}) {
        std::vector<std::int32_t> frame = f.frame;
        frame[at(32, 42)] += 37 * image;
        frame[at(33, 42)] += 11 * image;
        const std::string name = "img_0000" + std::to_string(image) + ".cbf";
        ASSERT_EQ(frames::write_cbf_frame(name, {}, frame, nx, ny), 0);
    }
    f.index[0].first_image = 1;
    f.index[0].last_image = 3;
    f.geometry[0].z = 1.5f;
    f.setup.pass.phi1 = -1.5f;  // image 2 centred on the diffracting angle
    f.setup.show_image = 0;
    const std::vector<std::int32_t> ier = {0, 0, 0};
    const std::vector<float> scale = {1.0f, 1.37f, 0.71f};
    const std::vector<std::int32_t> members = {0};
    integration::integration_workspace work;

    std::vector<integration::reflection_peak_value> whole_peak(1);
    std::vector<integration::reflection_integration_sums> whole(1);
    integration::integrate_group(f.setup, {1, 3}, "SCRATCH2_0101.tmp", ier, scale, members, whole_peak, whole, work);

    std::vector<std::vector<integration::reflection_peak_value>> peaks(3, std::vector<std::int32_t>(1));
    std::vector<std::vector<integration::reflection_integration_sums>> sums(3, std::vector<integration::reflection_integration_sums>(1));
    for (std::int32_t i = 1; i <= 3; ++i) {
        const std::size_t t = static_cast<std::size_t>(i - 1);
        integration::integrate_group(f.setup, {i, i}, "SCRATCH2_0101.tmp", ier, scale, members, peaks[t], sums[t],
                                     work);
        EXPECT_GT(sums[t][0][3], 0) << "image " << i << " adds a part";
    }
    std::vector<integration::reflection_peak_value> peak(1, -1);
    std::vector<integration::reflection_integration_sums> sum(1);
    integration::combine_image_parts(peaks, sums, peak, sum);
    EXPECT_EQ(peak, whole_peak);
    EXPECT_EQ(peak.front(), 110 + 3 * 37);
    EXPECT_EQ(sum, whole);

    // The parts in reverse order add up to other last digits.
    std::reverse(peaks.begin(), peaks.end());
    std::reverse(sums.begin(), sums.end());
    integration::combine_image_parts(peaks, sums, peak, sum);
    EXPECT_NE(sum, whole);
}

// A group integrates exactly the reflections whose images meet its own, a reflection that spans
// a group boundary belongs to both groups, and one beyond the batch to none.
TEST(GroupIntegration, GroupsIntegrateTheReflectionsThatMeetTheirImages)
{
    const std::vector<integration::image_group> groups = {{1, 2}, {3, 4}, {5, 5}};
    struct range_case {
        std::int16_t first, last;
        std::vector<std::size_t> in_groups;
    };
    const std::vector<range_case> cases = {
        {1, 1, {0}}, {2, 3, {0, 1}}, {0, 6, {0, 1, 2}}, {4, 4, {1}}, {5, 5, {2}}, {6, 7, {}}, {3, 2, {}},
    };
    std::vector<integration::batch_reflection_index> index(cases.size());
    for (std::size_t r = 0; r < cases.size(); ++r) {
        index[r].first_image = cases[r].first;
        index[r].last_image = cases[r].last;
    }
    const std::vector<std::vector<std::int32_t>> members = integration::group_members(index, groups);
    ASSERT_EQ(members.size(), groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        std::vector<std::int32_t> expected;
        for (std::size_t r = 0; r < cases.size(); ++r)
            for (const std::size_t in : cases[r].in_groups)
                if (in == g) expected.push_back(static_cast<std::int32_t>(r));
        EXPECT_EQ(members[g], expected) << "group " << g + 1;
    }
}

}  // namespace

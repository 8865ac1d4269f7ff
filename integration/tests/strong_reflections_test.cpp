// The strong reflections of image groups on generated frames, with the detector tables that
// the earlier steps make of them: centroids and spot shape against the generator's truth, the
// same records for any number of groups and threads, and the per-image outcomes of excluded,
// unnamed, foreign-sized and fixed-scale images and of the entry tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "frames/cbf_writer.hpp"
#include "integration/image_groups.hpp"
#include "integration/strong_reflection_merge.hpp"
#include "integration/strong_reflections.hpp"
#include "integration/tests/generated_strong_batch.hpp"
#include "toolkit/threads.hpp"

namespace {

namespace qt = qem::testing;
namespace integration = qem::integration;
namespace toolkit = qem::toolkit;
namespace frames = qem::frames;
using qt::strong_batch;

// Well separated spots of moderate strength: a beam divergence of 0.15 degree is about 1.5
// pixels at 100 mm, a reflecting range of 0.25 degree spreads a reflection over two or three
// 0.5-degree images.
constexpr double divergence = 0.15, reflecting_range = 0.25;
const std::string strong_set = "nx=512 ny=512 frames=12 oscillation=0.5 mosaicity=0.25 divergence=0.15 resolution=1.6 "
                               "mean_intensity=8000 seed=5 space_group=1";

// The weighted means over the images, as the batch processor forms the batch's spot shape.
std::pair<double, double> batch_spot_shape(const integration::batch_image_statistics& s)
{
    double w = 0, b = 0, r = 0;
    for (std::int32_t j = 0; j < s.size(); ++j) {
        const std::size_t k = static_cast<std::size_t>(j);
        if (s.ier[k] != 0 || !(s.scale[k] > 0)) continue;
        w += s.nstrong[k];
        b += s.nstrong[k] * static_cast<double>(s.sigmab[k]);
        r += s.nstrong[k] * static_cast<double>(s.sigmar[k]);
    }
    return w > 1 ? std::pair{b / w, r / w} : std::pair{b, r};
}

TEST(StrongReflections, GeneratedFramesGiveTrueCentroidsAndSpotShape)
{
    strong_batch s(strong_set);
    if (!s.problem.empty()) GTEST_SKIP() << s.problem;
    strong_batch::pass p = s.run(12, 4);
    for (const std::int32_t st : p.status) ASSERT_EQ(st, 0);
    for (std::int32_t j = 0; j < 12; ++j) {
        const std::size_t k = static_cast<std::size_t>(j);
        EXPECT_EQ(p.statistics.ier[k], 0) << "image " << j + 1;
        EXPECT_GT(p.statistics.nstrong[k], 20) << "image " << j + 1;
        EXPECT_GT(p.statistics.nbkg[k], 0) << "image " << j + 1;
        // The tables were made from these frames: their background matches the table's.
        EXPECT_NEAR(p.statistics.scale[k], 1.0f, 0.2f) << "image " << j + 1;
    }
    // The estimates see only the strong pixels of a spot, and the reflections whose part on an
    // image is strong: the width comes out somewhat small (the tails are below the threshold),
    // the reflecting range depends on how much of a rocking curve's tail is still detected.
    const auto [sigmab, sigmar] = batch_spot_shape(p.statistics);
    // Two angles of the divergence, combined in quadrature.
    EXPECT_NEAR(sigmab, std::sqrt(2.0) * divergence, 0.25 * std::sqrt(2.0) * divergence);
    EXPECT_NEAR(sigmar, reflecting_range, 0.2 * reflecting_range);

    const std::vector<integration::strong_reflection_record> found = s.merge(p);
    ASSERT_GT(found.size(), 500u);
    std::map<std::array<int, 3>, const qt::truth_spot*> by_hkl;
    for (const qt::truth_spot& t : s.truth.spots) by_hkl[t.hkl] = &t;
    // Compared: the reflections whose whole spot lies on the detector and inside the batch
    // (a spot cut by an edge, or by the end of the batch, has its centroid on the cut side).
    std::vector<double> misfit, z_misfit;
    for (const integration::strong_reflection_record& r : found) {
        const auto t = by_hkl.find({r.h, r.k, r.l});
        if (t == by_hkl.end()) continue;
        const qt::truth_spot& u = *t->second;
        if (u.x < 8 || u.x > 505 || u.y < 8 || u.y > 505 || std::fabs(u.zeta) < 0.3 || u.z < 2 || u.z > 10) continue;
        // The photon noise of a weak spot moves its centroid by more than the tolerance.
        if (u.recorded < 1000) continue;
        misfit.push_back(std::hypot(r.x - u.x, r.y - u.y));
        // z counts images from 1 at the batch's first image: frame coordinate z - 0.5.
        z_misfit.push_back(std::fabs(r.z - 0.5 - u.z));
    }
    ASSERT_GT(misfit.size(), 500u);
    double sum = 0;
    for (const double d : misfit) sum += d * d;
    std::sort(misfit.begin(), misfit.end());
    std::sort(z_misfit.begin(), z_misfit.end());
    EXPECT_LT(std::sqrt(sum / static_cast<double>(misfit.size())), 0.2) << "r.m.s. distance from the true position";
    EXPECT_LT(z_misfit[z_misfit.size() * 9 / 10], 0.1) << "images from the true frame coordinate";
}

// A cell axis of 250 Angstrom puts a reflection's neighbours along it a few pixels away and
// 0.6 degree of rotation later: the pixels on one side of a strong spot index as the
// neighbour. Such a piece is no reflection of the image; kept, it widened the reflecting range
// several-fold. The same crystal with a short c axis, whose spots lie well apart, is the
// control: its estimates of the reflecting range and of the beam divergence are those of the
// long axis.
TEST(StrongReflections, NeighboursAlongALongAxisLeaveTheSpotShapeAsForAShortOne)
{
    const char* const cells[] = {"90 90 250 90 90 120", "90 90 90 90 90 120"};
    std::pair<double, double> shape[2];
    for (std::size_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(cells[c]);
        strong_batch s(std::string("nx=512 ny=512 orgx=30.2 orgy=24.7 distance=250 space_group=178 cell='") + cells[c] +
                       "' misset='23 -38 17' oscillation=0.1 frames=16 resolution=3.0 mosaicity=0.05 seed=401");
        if (!s.problem.empty()) GTEST_SKIP() << s.problem;
        strong_batch::pass p = s.run(16, 2);
        for (const std::int32_t st : p.status) ASSERT_EQ(st, 0);
        for (std::int32_t j = 0; j < 16; ++j) EXPECT_GT(p.statistics.nstrong[static_cast<std::size_t>(j)], 40) << j + 1;
        shape[c] = batch_spot_shape(p.statistics);
    }
    EXPECT_NEAR(shape[0].second, shape[1].second, 0.1 * shape[1].second) << "reflecting range";
    EXPECT_NEAR(shape[0].first, shape[1].first, 0.05 * shape[1].first) << "beam divergence";
}

TEST(StrongReflections, AnyNumberOfGroupsGivesTheSameRecords)
{
    strong_batch s(strong_set);
    if (!s.problem.empty()) GTEST_SKIP() << s.problem;
    strong_batch::pass one = s.run(12, 1);
    const std::vector<integration::strong_reflection_record> serial = s.merge(one);
    strong_batch::pass eight = s.run(12, 8);
    const std::vector<integration::strong_reflection_record> parallel = s.merge(eight);
    ASSERT_EQ(eight.groups.size(), 8u);
    ASSERT_GT(serial.size(), 100u);
    ASSERT_EQ(serial.size(), parallel.size());
    EXPECT_EQ(std::memcmp(serial.data(), parallel.data(), serial.size() * sizeof serial[0]), 0);
    EXPECT_EQ(one.statistics.nstrong, eight.statistics.nstrong);
    EXPECT_EQ(one.statistics.sigmab, eight.statistics.sigmab);
    EXPECT_EQ(one.statistics.sigmar, eight.statistics.sigmar);
    EXPECT_EQ(one.statistics.nrej, eight.statistics.nrej);
    EXPECT_EQ(one.statistics.scale, eight.statistics.scale);
}

TEST(StrongReflections, PerImageOutcomes)
{
    strong_batch s("nx=256 ny=256 frames=6 oscillation=0.5 distance=80 orgx=130 orgy=126 resolution=1.8 seed=9 space_group=1");
    if (!s.problem.empty()) GTEST_SKIP() << s.problem;

    // Frame 3 replaced by a frame of another size: a read error, never the previous frame's
    // pixels classified again.
    std::vector<std::int32_t> small(100 * 90, 5);
    ASSERT_EQ(frames::write_cbf_frame("frame_00003.cbf", {}, small, 100, 90), 0);
    // Frame 5 excluded; fixed scales on frames 1 and 2 (the first listed range wins on 2).
    s.excluded = {{5, 5}};
    s.fixed = {{{1, 2}, 2.5f}, {{2, 3}, 7.0f}};
    strong_batch::pass p = s.run(6, 3);
    EXPECT_EQ(p.status, (std::vector<std::int32_t>{0, 0, 0}));
    EXPECT_EQ(p.statistics.ier, (std::vector<std::int32_t>{0, 0, -3, 0, -1, 0}));
    EXPECT_EQ(p.statistics.scale[0], 2.5f);
    EXPECT_EQ(p.statistics.scale[1], 2.5f);
    EXPECT_NEAR(p.statistics.scale[3], 1.0f, 0.3f);
    for (const std::size_t k : {2u, 4u}) {
        EXPECT_EQ(p.statistics.nstrong[k], 0) << "image " << k + 1;
        EXPECT_EQ(p.statistics.scale[k], 0.0f) << "image " << k + 1;
        EXPECT_EQ(p.statistics.nbkg[k], 0) << "image " << k + 1;
    }
    for (const std::size_t k : {0u, 1u, 3u, 5u}) EXPECT_GT(p.statistics.nstrong[k], 0) << "image " << k + 1;
    // The group files hold one record per strong reflection of their images.
    for (std::size_t g = 0; g < p.groups.size(); ++g) {
        std::uintmax_t expected = 0;
        for (std::int32_t j = p.groups[g].first; j <= p.groups[g].last; ++j)
            expected += static_cast<std::uintmax_t>(p.statistics.nstrong[static_cast<std::size_t>(j - 1)]);
        EXPECT_EQ(std::filesystem::file_size(p.files[g].strong_spots), expected * sizeof(integration::strong_spot_record));
    }

    // Every image excluded: IER -1, empty files, and the groups still succeed.
    s.excluded = {{1, 6}};
    s.fixed.clear();
    p = s.run(6, 2);
    EXPECT_EQ(p.status, (std::vector<std::int32_t>{0, 0}));
    EXPECT_EQ(p.statistics.ier, std::vector<std::int32_t>(6, -1));
    for (const integration::group_files& f : p.files) EXPECT_EQ(std::filesystem::file_size(f.strong_spots), 0u);

    // Frame numbers that the template cannot hold have no name: IER -2.
    s.excluded.clear();
    s.setup.first_frame = 99999;
    p = s.run(3, 1);
    EXPECT_EQ(p.statistics.ier, (std::vector<std::int32_t>{-1, -2, -2}));  // 99999 has a name but no file
    s.setup.first_frame = 1;
}

TEST(StrongReflections, FailedEntryTestsLeaveTheGroupFailed)
{
    strong_batch s("nx=128 ny=128 frames=2 oscillation=0.5 distance=60 orgx=66 orgy=62 resolution=2.0 seed=3 space_group=1");
    if (!s.problem.empty()) GTEST_SKIP() << s.problem;
    struct entry_case {
        const char* what;
        void (*spoil)(strong_batch&);
    };
    const std::vector<entry_case> cases = {
        {"a one-pixel classification window", [](strong_batch& b) { b.setup.nbx = b.setup.nby = 0; }},
        {"a beam along the rotation axis", [](strong_batch& b) { b.geometry.experiment.rotation_axis = {0, 0, 1}; }},
        {"no beam", [](strong_batch& b) { b.geometry.experiment.incident_beam = {0, 0, 0}; }},
        {"a detector plane through the crystal", [](strong_batch& b) { b.geometry.experiment.distance = 0; }},
    };
    for (const entry_case& c : cases) {
        strong_batch::pass reference = s.run(2, 1);
        ASSERT_EQ(reference.status.front(), 0) << c.what;
        const toolkit::refinement_geometry kept = s.geometry;
        const integration::strong_search_setup kept_setup = s.setup;
        c.spoil(s);
        std::filesystem::remove(reference.files.front().strong_spots);
        strong_batch::pass p = s.run(2, 1);
        EXPECT_EQ(p.status.front(), -1) << c.what;
        EXPECT_EQ(p.statistics.ier, (std::vector<std::int32_t>{-1, -1})) << c.what;
        EXPECT_FALSE(std::filesystem::exists(p.files.front().strong_spots)) << c.what;
        s.geometry = kept;
        s.setup = kept_setup;
    }
}

}  // namespace

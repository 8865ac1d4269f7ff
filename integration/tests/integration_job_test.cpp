// The integration job: its shares, batches and frame-template words; and whole tasks on
// generated frames, read back from their task files: a perturbed starting geometry refined
// back batch by batch, a slow drift of the orientation followed, the same records for one and
// four threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <random>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "control/job_parameter_set.hpp"
#include "control/parser.hpp"
#include "formats/geometry_file.hpp"
#include "formats/second_lattice_file.hpp"
#include "integration/batch_processor.hpp"
#include "integration/integration_join.hpp"
#include "integration/integration_job.hpp"
#include "formats/integration_task_files.hpp"
#include "integration/tests/generated_strong_batch.hpp"
#include "tests/support/child_process.hpp"
#include "toolkit/atomic_file.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fp_mode.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/threads.hpp"
#include "toolkit/vector_math.hpp"

namespace {

namespace qt = qem::testing;
namespace integration = qem::integration;
namespace toolkit = qem::toolkit;
namespace formats = qem::formats;

TEST(IntegrationJob, SharesAndBatches)
{
    struct share_case {
        std::int32_t images, tasks, task, first, count;
    };
    for (const share_case& c : std::vector<share_case>{{10, 3, 1, 1, 3}, {10, 3, 2, 4, 3}, {10, 3, 3, 7, 4},
                                                       {10, 1, 1, 1, 10}, {2, 3, 1, 1, 0}, {2, 3, 3, 2, 1}}) {
        const integration::image_share s = integration::task_share(1, c.images, c.task, c.tasks);
        EXPECT_EQ(s.first, c.first) << c.images << " images, task " << c.task << " of " << c.tasks;
        EXPECT_EQ(s.count, c.count) << c.images << " images, task " << c.task << " of " << c.tasks;
    }
    EXPECT_EQ(integration::batch_sizes(10, 3), (std::vector<std::int32_t>{3, 3, 4}));
    EXPECT_EQ(integration::batch_sizes(10, 20), (std::vector<std::int32_t>{10}));
    EXPECT_EQ(integration::batch_sizes(2, 5), (std::vector<std::int32_t>{2}));
    EXPECT_EQ(integration::batch_sizes(12, 4), (std::vector<std::int32_t>{4, 4, 4}));
    EXPECT_TRUE(integration::batch_sizes(0, 4).empty());
}

// A batch grows to the images that hold enough strong reflections at its own density (at
// least one image more, never past the share, and to its end rather than leave fewer than it
// took), and the DELPHI= that would serve a given
// plan is that density's, in whole degrees rounded up.
TEST(BatchPlan, GrowthFollowsTheDensityOfStrongReflections)
{
    const struct {
        std::int32_t images, strong, enough, available, grown;
    } growth[] = {
        {10, 12, 50, 360, 42},  // 50 / 1.2 per image: 41.7 images
        {10, 25, 50, 360, 20},  // exactly twice
        {10, 49, 50, 360, 11},  // one short: one image more
        {10, 0, 50, 360, 20},   // no density known: twice
        {10, 12, 50, 30, 30},   // the share ends first
        {10, 12, 50, 80, 80},   // 38 left after 42 would hold too few: all 80
        {10, 12, 50, 84, 42},   // 42 left: a batch of their own
        {10, 12, 50, 10, 10},   // nothing left to grow into
    };
    for (const auto& c : growth)
        EXPECT_EQ(integration::grown_batch_size(c.images, c.strong, c.enough, c.available), c.grown)
            << c.images << " images holding " << c.strong;
    EXPECT_FLOAT_EQ(integration::serving_delphi(10, 12, 50, 0.5f), 21.0f);  // 20.8 degrees
    EXPECT_FLOAT_EQ(integration::serving_delphi(10, 25, 50, 0.5f), 10.0f);
    EXPECT_FLOAT_EQ(integration::serving_delphi(10, 0, 50, 0.5f), 250.0f);
}

// The plan of a share of 100 images at 10 per batch: unchanged while the batches take their
// plan; a batch that grows re-plans what is left in batches of its size, the last ones holding
// the rest, and the plan ends exactly at the end of the share.
TEST(BatchPlan, ABatchThatGrewReplansTheImagesAfterIt)
{
    integration::batch_plan plan(101, 100, 10, true);
    EXPECT_EQ(plan.batches_at_start(), 10);
    EXPECT_EQ(plan.planned(), 10);
    EXPECT_EQ(plan.planned_after(10), 10);
    EXPECT_FALSE(plan.take(10));
    EXPECT_EQ(plan.first(), 111);
    EXPECT_EQ(plan.planned_after(25), 32);  // 65 images left in two batches: 32 and 33
    EXPECT_TRUE(plan.take(25));
    EXPECT_EQ(plan.first(), 136);
    EXPECT_EQ(plan.left(), 65);
    EXPECT_EQ(plan.per_batch(), 25);
    std::vector<std::int32_t> rest;
    while (!plan.done()) {
        rest.push_back(plan.planned());
        plan.take(plan.planned());
    }
    EXPECT_EQ(rest, (std::vector<std::int32_t>{32, 33}));
    EXPECT_EQ(plan.first(), 201);

    integration::batch_plan last(1, 12, 4, true);
    last.take(4);
    last.take(4);
    EXPECT_EQ(last.planned_after(4), 0);  // the last batch
    EXPECT_FALSE(last.take(4));
    EXPECT_TRUE(last.done());
}

// The batches' refined position errors as the runs printed them. A right cell on a small
// crystal (P-1, 6.2 8.4 9.9, generated with its truth): fourteen batches whose spindle errors
// scatter from 0.04 to 0.42 degree without a trend, ten times apart but no growth. A crystal
// that drifts 0.03 degree per frame away from an orientation kept fixed: its spot errors grow
// from 0.2 to 1.55 pixels. A cell that fits only the middle of the sweep: the errors grow
// towards both ends.
TEST(ErrorGrowth, ATrendOverTheSweepAgainstTheBatchesScatter)
{
    const struct {
        const char* name;
        std::vector<float> errors;
        float floor;
        bool grown;
    } cases[] = {
        {"scatter of a small crystal",
         {0.08f, 0.11f, 0.42f, 0.09f, 0.13f, 0.11f, 0.28f, 0.11f, 0.07f, 0.06f, 0.15f, 0.10f, 0.04f, 0.10f}, 0.3f, false},
        {"drift from a fixed orientation", {0.20f, 0.29f, 0.43f, 0.72f, 1.08f, 1.55f}, 1.0f, true},
        {"the same drift, flat with the orientation refined", {0.20f, 0.24f, 0.18f, 0.23f, 0.24f, 0.22f}, 0.3f, false},
        {"a cell that fits the middle", {1.6f, 1.2f, 0.8f, 0.4f, 0.2f, 0.2f, 0.4f, 0.8f, 1.2f, 1.6f}, 1.0f, true},
        {"growth below the floor", {0.05f, 0.07f, 0.11f, 0.16f, 0.22f, 0.28f}, 0.3f, false},
        {"three batches show no scatter", {0.2f, 0.6f, 1.8f}, 1.0f, false},
    };
    for (const auto& c : cases) {
        const integration::error_growth g = integration::judge_error_growth(c.errors, 3.0f, c.floor);
        EXPECT_EQ(g.grown, c.grown) << c.name << ": runs " << g.low << " ... " << g.high;
    }
    const std::vector<float> drift = {0.20f, 0.29f, 0.43f, 0.72f, 1.08f, 1.55f};
    const integration::error_growth g = integration::judge_error_growth(drift, 3.0f, 1.0f);
    EXPECT_NEAR(g.low, 0.245f, 1e-5f);  // the means of the first and the last two batches
    EXPECT_NEAR(g.high, 1.315f, 1e-5f);
}

TEST(IntegrationJob, ThinningKeepsAboutTheLimitPerPosition)
{
    // 2000 reflections at position 1, 500 at position 2, 40 at position 3 for a limit of 250.
    std::vector<std::int32_t> position;
    for (int i = 0; i < 2540; ++i) position.push_back(i % 127 < 100 ? 1 : (i % 127 < 125 ? 2 : 3));
    std::array<int, 4> total{}, kept{};
    for (const std::int32_t p : position) ++total[static_cast<std::size_t>(p)];
    std::mt19937 generator(5);
    integration::learning_limits limits{};
    limits.fill(250);
    const std::vector<std::size_t> chosen = integration::thin_learning_list(position, limits, generator);
    for (const std::size_t i : chosen) ++kept[static_cast<std::size_t>(position[i])];
    EXPECT_TRUE(std::is_sorted(chosen.begin(), chosen.end()));
    EXPECT_NEAR(kept[1], 250, 45) << "of " << total[1];
    EXPECT_NEAR(kept[2], 250, 45) << "of " << total[2];  // twice the limit: about half kept
    EXPECT_EQ(kept[3], total[3]);                         // below the limit: all kept
}

// The learning limit of a position shares the budget among the copies its reflections take:
// budget div (2 m times their mean reach). When every reflection reaches every one of G groups
// that is budget div (2 m G), the limit of copies of the whole list in every group.
TEST(IntegrationJob, LearningLimitsFollowTheCopiesTheReflectionsTake)
{
    constexpr std::int64_t budget = 100000000, m = 729;  // a 9 x 9 x 9 grid
    struct limit_case {
        std::vector<std::int32_t> reach;  // of the reflections at position 1, repeated 600 times
        std::int64_t limit;
    };
    for (const limit_case& c : std::vector<limit_case>{
             {{1}, budget / (2 * m)},
             {{6}, budget / (2 * m * 6)},
             {{50}, budget / (2 * m * 50)},
             {{99}, budget / (2 * m * 99)},
             {{1, 3}, budget / (2 * m * 2)},             // a mean reach of two groups
             {{2, 2, 3}, budget * 3 / (2 * m * 7)},      // a mean reach of 7/3, in whole numbers
             {{0}, 600},                                 // no copies at all: every one is kept
         }) {
        std::vector<std::int32_t> position, reach;
        for (int i = 0; i < 600; ++i)
            for (const std::int32_t r : c.reach) {
                position.push_back(1);
                reach.push_back(r);
            }
        // Position 2 holds reflections that reach all 50 groups; it keeps its own limit.
        for (int i = 0; i < 10; ++i) {
            position.push_back(2);
            reach.push_back(50);
        }
        const integration::learning_limits limits = integration::profile_learning_limits(position, reach, m, budget);
        const std::int64_t count = static_cast<std::int64_t>(600 * c.reach.size());
        EXPECT_EQ(limits[0], c.limit == 600 ? count : c.limit) << "reach " << c.reach.front();
        EXPECT_EQ(limits[1], budget / (2 * m * 50));
    }
}

// A batch of 100 fine-sliced images has 50 groups, but a strong reflection reaches only two or
// three of them. Limited by the number of groups its 5000 reflections at one position would
// be thinned to about 1371; by the copies they take they are all kept. A position twenty times
// as full as its copies allow is still thinned to its limit.
TEST(IntegrationJob, ThinningFollowsTheCopiesNotTheGroups)
{
    constexpr std::int64_t budget = 100000000, m = 729;
    constexpr std::int32_t groups = 50;
    std::vector<std::int32_t> position, reach;
    for (int i = 0; i < 5000; ++i) {
        position.push_back(1);
        reach.push_back(2 + i % 2);  // 2.5 groups on average
    }
    const std::int64_t over_full = 20 * (budget / (2 * m * 3));
    for (std::int64_t i = 0; i < over_full; ++i) {
        position.push_back(2);
        reach.push_back(3);
    }
    std::array<std::int64_t, 3> total{}, kept{}, kept_by_groups{};
    for (const std::int32_t p : position) ++total[static_cast<std::size_t>(p)];

    std::mt19937 generator(11);
    for (const std::size_t i : integration::thin_learning_list(
             position, integration::profile_learning_limits(position, reach, m, budget), generator))
        ++kept[static_cast<std::size_t>(position[i])];
    EXPECT_EQ(kept[1], total[1]);
    EXPECT_NEAR(static_cast<double>(kept[2]), static_cast<double>(budget / (2 * m * 3)), 600.0);

    // The limit of one copy of the whole list per group.
    integration::learning_limits by_groups{};
    by_groups.fill(budget / (2 * m * groups));
    for (const std::size_t i : integration::thin_learning_list(position, by_groups, generator))
        ++kept_by_groups[static_cast<std::size_t>(position[i])];
    EXPECT_NEAR(static_cast<double>(kept_by_groups[1]), 1371.0, 120.0);
}

TEST(IntegrationJob, FrameTemplateWords)
{
    struct word_case {
        const char* text;
        const char* name;
        const char* format;
    };
    for (const word_case& c : std::vector<word_case>{{"  frame_?????.cbf CBF", "frame_?????.cbf", "CBF       "},
                                                     {"frame_?????.cbf", "frame_?????.cbf", "          "},
                                                     {"frame_?????.cbf X", "frame_?????.cbf", "          "},
                                                     {"frame_?????.cbf ABCDEFGHIJK", "frame_?????.cbf", "          "},
                                                     {"frame_?????.cbf   SMV   more", "frame_?????.cbf", "SMV       "},
                                                     {"    ", "", "          "}}) {
        const integration::frame_template t = integration::split_frame_template(c.text);
        EXPECT_EQ(t.name, c.name) << c.text;
        EXPECT_EQ(t.format, c.format) << c.text;
    }
}

// A generated data set with its tables, the input read from its QEM.INP and the geometry of
// XPARM.QEM changed by `perturb`, run as task 1 of 1.
struct generated_task {
    qt::strong_batch data;
    qem::control::job_parameter_set parameters;

    generated_task(const std::string& simulation, void (*perturb)(toolkit::diffraction_parameters&))
        : data(simulation)
    {
        if (!data.problem.empty()) return;
        toolkit::diffraction_parameters p = data.parameters;
        if (perturb) perturb(p);
        if (!formats::write_geometry_file("XPARM.QEM", p, "XPARM.QEM")) data.problem = "cannot write XPARM.QEM";
        qem::control::keyword_counts counts;
        qem::control::count_repeatable_keywords("QEM.INP", counts);
        qem::control::parser("QEM.INP", counts, parameters, data.plugin);
    }

    qem::formats::task_records run(std::int32_t processors, std::int32_t per_batch, bool look_ahead = true)
    {
        const integration::integration_job job{processors, 1, 1, per_batch, per_batch + 1, look_ahead};
        integration::integrate(parameters, job, data.plugin);
        const qem::formats::task_read_result r =
            qem::formats::read_task_files(1, (2 * parameters.profile_grid_alpha_beta + 1) *
                                                (2 * parameters.profile_grid_alpha_beta + 1) *
                                                (2 * parameters.profile_grid_gamma + 1));
        EXPECT_EQ(r.status, qem::formats::task_read_status::ok) << qem::formats::task_read_message(r);
        return r.records;
    }
};

const std::string simulation = "nx=512 ny=512 frames=12 oscillation=0.5 mosaicity=0.25 divergence=0.15 "
                               "resolution=1.6 mean_intensity=8000 seed=5 space_group=1";
// The same crystal on a quarter of the pixels at half the distance: the same reflections on
// fewer pixels. (The quarter at the full distance, which records only the low-resolution
// spots, makes a task run five times as many parallel loops, each costly on busy cores.)
const std::string small_simulation = "nx=256 ny=256 orgx=131.3 orgy=125.8 distance=50 frames=12 oscillation=0.5 "
                                     "mosaicity=0.25 divergence=0.15 resolution=1.6 mean_intensity=8000 seed=5 "
                                     "space_group=1";

TEST(IntegrationJob, PerturbedGeometryIsRefinedBack)
{
    generated_task t(simulation, [](toolkit::diffraction_parameters& p) {
        p.distance += 0.5f;
        p.orgx += 0.5f;
        // 0.1 degree about the beam.
        const float c = std::cos(0.1f / 57.29578f), s = std::sin(0.1f / 57.29578f);
        for (std::size_t a = 0; a < 3; ++a) {
            const float x = p.cell_axes[3 * a], y = p.cell_axes[3 * a + 1];
            p.cell_axes[3 * a] = c * x - s * y;
            p.cell_axes[3 * a + 1] = s * x + c * y;
        }
    });
    if (!t.data.problem.empty()) GTEST_SKIP() << t.data.problem;
    const qem::formats::task_records r = t.run(4, 4);
    ASSERT_EQ(r.batches.size(), 3u);
    const toolkit::diffraction_parameters& truth = t.data.parameters;
    for (const qem::formats::task_batch& b : r.batches) {
        EXPECT_EQ(b.scales.size(), 4u);
        EXPECT_GT(b.reflections.size(), 500u);
        EXPECT_NEAR(b.geometry.experiment.distance, truth.distance, 0.15) << "batch at frame " << b.first_frame;
        // The direct beam on the detector (the origin and the beam direction trade against
        // each other; where the beam meets the detector does not).
        const toolkit::pixel_position beam = toolkit::direct_beam_position(
            truth.qx, truth.qy, b.geometry.experiment.distance, b.geometry.experiment.detector_axes,
            b.geometry.experiment.orgx, b.geometry.experiment.orgy, b.geometry.experiment.incident_beam);
        EXPECT_NEAR(beam.x, truth.orgx, 0.15) << "batch at frame " << b.first_frame;
        EXPECT_NEAR(beam.y, truth.orgy, 0.15) << "batch at frame " << b.first_frame;
        // The orientation: the rotation from the true reciprocal basis to the refined one. Its
        // part about the beam, where the start was off by 0.1 degree, is gone; a few hundredths
        // of a degree remain about the other axes, which a wedge of two degrees determines less
        // well (about y it trades against the beam direction).
        const toolkit::matrix3 basis =
            toolkit::mat_mul(b.geometry.orientation, toolkit::standard_basis(b.geometry.reciprocal_cell));
        toolkit::matrix3 true_basis{};
        for (std::size_t i = 0; i < 9; ++i) true_basis[i] = t.data.reciprocal_basis[i];
        const toolkit::matrix3 r = toolkit::mat_mul(basis, toolkit::invert_matrix(true_basis).inverse);
        const double about_x = 0.5 * (r[5] - r[7]) * 57.29578, about_y = 0.5 * (r[6] - r[2]) * 57.29578,
                     about_z = 0.5 * (r[1] - r[3]) * 57.29578;
        EXPECT_LT(std::fabs(about_z), 0.02) << "batch at frame " << b.first_frame;
        EXPECT_LT(std::sqrt(about_x * about_x + about_y * about_y + about_z * about_z), 0.06)
            << "batch at frame " << b.first_frame;
        EXPECT_GT(b.profiles.sigma_b, 0);
        EXPECT_GT(b.profiles.sigma_r, 0);
    }
    // Integrated strong reflections carry intensities.
    std::size_t positive = 0;
    for (const integration::integrate_reflection_record& rec : r.batches[1].reflections) positive += rec.sums[5] > 0;
    EXPECT_GT(positive, r.batches[1].reflections.size() / 2);
}

// The angle (degrees) of the rotation that carries one reciprocal basis (columns) onto another.
double rotation_angle(const toolkit::matrix3& from, const toolkit::matrix3& to)
{
    // From the antisymmetric part, which holds the sine of the angle: exact for small angles,
    // where the cosine of the trace has no digits left.
    const toolkit::matrix3 r = toolkit::mat_mul(to, toolkit::invert_matrix(from).inverse);
    const double x = r[5] - r[7], y = r[6] - r[2], z = r[1] - r[3];
    return std::asin(std::min(1.0, 0.5 * std::sqrt(x * x + y * y + z * z))) * 57.29578;
}

// The reciprocal basis (columns) of three direct axes given one after the other.
toolkit::matrix3 reciprocal_of(const double* axes)
{
    const toolkit::vec3 a = {float(axes[0]), float(axes[1]), float(axes[2])}, b = {float(axes[3]), float(axes[4]), float(axes[5])},
                        c = {float(axes[6]), float(axes[7]), float(axes[8])};
    const toolkit::vec3 bc = toolkit::cross(b, c), ca = toolkit::cross(c, a), ab = toolkit::cross(a, b);
    const float v = toolkit::dot(a, bc);
    return {bc[0] / v, bc[1] / v, bc[2] / v, ca[0] / v, ca[1] / v, ca[2] / v, ab[0] / v, ab[1] / v, ab[2] / v};
}

// An orientation drifting by 0.02 degree per image about the beam: every batch ends near the
// orientation of its own images, far from where the data set started.
TEST(IntegrationJob, DriftingOrientationIsFollowed)
{
    generated_task t("nx=512 ny=512 frames=24 oscillation=0.5 mosaicity=0.25 divergence=0.15 resolution=1.6 "
                     "mean_intensity=8000 seed=7 space_group=1 drift=0.02 drift_axis=0,0,1",
                     nullptr);
    if (!t.data.problem.empty()) GTEST_SKIP() << t.data.problem;
    const qem::formats::task_records r = t.run(4, 4);
    ASSERT_EQ(r.batches.size(), 6u);
    const std::vector<double>& frames = t.data.truth.keys.at("FRAME_CELL_AXES=");
    ASSERT_EQ(frames.size(), 24u * 10u);
    const toolkit::matrix3 start = reciprocal_of(&frames[1]);
    for (const qem::formats::task_batch& b : r.batches) {
        const toolkit::matrix3 basis =
            toolkit::mat_mul(b.geometry.orientation, toolkit::standard_basis(b.geometry.reciprocal_cell));
        // The truth of the batch's middle image (its third of four).
        const std::size_t middle = static_cast<std::size_t>(b.first_frame - 1 + 2);
        const toolkit::matrix3 own = reciprocal_of(&frames[10 * middle + 1]);
        EXPECT_LT(rotation_angle(own, basis), 0.08) << "batch at frame " << b.first_frame;
        if (b.first_frame > 12) {
            EXPECT_GT(rotation_angle(start, basis), 0.25) << "batch at frame " << b.first_frame;
        }
    }
}

// The same records, bit for bit, batch by batch.
void expect_same_records(const qem::formats::task_records& one, const qem::formats::task_records& other)
{
    ASSERT_EQ(one.batches.size(), other.batches.size());
    for (std::size_t b = 0; b < one.batches.size(); ++b) {
        const qem::formats::task_batch &x = one.batches[b], &y = other.batches[b];
        EXPECT_EQ(x.first_frame, y.first_frame);
        EXPECT_EQ(x.ier, y.ier);
        EXPECT_EQ(x.scales, y.scales);
        EXPECT_EQ(x.geometry, y.geometry);
        EXPECT_EQ(x.profiles.profiles, y.profiles.profiles);
        ASSERT_EQ(x.reflections.size(), y.reflections.size()) << "batch " << b + 1;
        for (std::size_t i = 0; i < x.reflections.size(); ++i) {
            const integration::integrate_reflection_record &p = x.reflections[i], &q = y.reflections[i];
            ASSERT_EQ(p.h * 1000000 + p.k * 1000 + p.l, q.h * 1000000 + q.k * 1000 + q.l);
            EXPECT_EQ(p.peak, q.peak);
            EXPECT_EQ(p.sums, q.sums) << "reflection " << i << " of batch " << b + 1;
        }
    }
}

TEST(IntegrationJob, OneAndFourThreadsGiveTheSameRecords)
{
    generated_task t(small_simulation, nullptr);
    if (!t.data.problem.empty()) GTEST_SKIP() << t.data.problem;
    const qem::formats::task_records one = t.run(1, 6);
    const qem::formats::task_records four = t.run(4, 6);
    ASSERT_EQ(one.batches.size(), 2u);
    expect_same_records(one, four);
}

// The strong pass of each batch run ahead, alongside the integration of the batch before and
// on the geometry that batch refined, gives the records and the report of batches run one after
// the other: the geometry starts off and is refined batch by batch, and the middle batch has
// an excluded image.
TEST(IntegrationJob, StrongPassAheadGivesTheRecordsOfBatchesOneByOne)
{
    generated_task t(small_simulation, [](toolkit::diffraction_parameters& p) { p.distance += 0.5f; });
    if (!t.data.problem.empty()) GTEST_SKIP() << t.data.problem;
    t.parameters.exclude_data_range.push_back({6, 6});
    const auto report = [] {
        std::ifstream in("LP_01.tmp");
        std::string text, line;
        while (std::getline(in, line))
            if (line.find("cpu time") == std::string::npos && line.find("elapsed") == std::string::npos) text += line + "\n";
        return text;
    };
    const qem::formats::task_records alone = t.run(3, 4, false);
    const std::string alone_report = report();
    const qem::formats::task_records ahead = t.run(3, 4, true);
    ASSERT_EQ(alone.batches.size(), 3u);
    expect_same_records(alone, ahead);
    EXPECT_NE(alone.batches[0].geometry, alone.batches[1].geometry);
    EXPECT_NE(alone_report.find("PROCESSING OF IMAGES"), std::string::npos);
    EXPECT_EQ(report(), alone_report);
}

// The main axes turned by `degrees` about y.
toolkit::cell_basis turned_about_y(const toolkit::cell_basis& a, double degrees)
{
    const double w = degrees / 57.29577951308232, c = std::cos(w), s = std::sin(w);
    toolkit::cell_basis out = a;
    for (std::size_t v = 0; v < 3; ++v) {
        out[3 * v] = static_cast<float>(c * a[3 * v] + s * a[3 * v + 2]);
        out[3 * v + 2] = static_cast<float>(-s * a[3 * v] + c * a[3 * v + 2]);
    }
    return out;
}

bool same_sums(const qem::formats::task_records& one, const qem::formats::task_records& other)
{
    if (one.batches.size() != other.batches.size()) return false;
    for (std::size_t b = 0; b < one.batches.size(); ++b) {
        const auto &x = one.batches[b].reflections, &y = other.batches[b].reflections;
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (x[i].sums != y[i].sums) return false;
    }
    return true;
}

// A SECOND_LATTICE.QEM of the same split crystal written beside another XPARM.QEM is ignored:
// the records are those of a run without the file, while the file written beside this
// XPARM.QEM takes the second lattice's spots out of the reflections they overlap.
TEST(IntegrationJob, AnIgnoredSecondLatticeFileChangesNoRecord)
{
    generated_task t(small_simulation, nullptr);
    if (!t.data.problem.empty()) GTEST_SKIP() << t.data.problem;
    const toolkit::cell_basis main_axes = t.data.parameters.cell_axes, second = turned_about_y(main_axes, 5);
    const auto report = [] {
        std::ifstream in("LP_01.tmp");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const qem::formats::task_records without = t.run(2, 6);
    const std::string used_line = " THE SPOTS OF THE SECOND LATTICE OF SECOND_LATTICE.QEM ARE LEFT OUT";
    const std::string lost_line = "PIXELS UNDER SPOTS OF THE SECOND LATTICE";

    ASSERT_TRUE(formats::write_second_lattice_file("SECOND_LATTICE.QEM", {main_axes, second}, "test"));
    const qem::formats::task_records used = t.run(2, 6);
    EXPECT_NE(report().find(used_line), std::string::npos);
    EXPECT_FALSE(same_sums(without, used)) << "the second lattice overlaps no reflection";

    ASSERT_TRUE(formats::write_second_lattice_file("SECOND_LATTICE.QEM", {turned_about_y(main_axes, 3), second}, "test"));
    const qem::formats::task_records ignored = t.run(2, 6);
    const std::string lp = report();
    EXPECT_NE(lp.find(" SECOND_LATTICE.QEM IS IGNORED: ITS MAIN LATTICE IS NOT THE LATTICE OF XPARM.QEM."), std::string::npos)
        << lp;
    EXPECT_EQ(lp.find(used_line), std::string::npos);
    EXPECT_EQ(lp.find(lost_line), std::string::npos);
    expect_same_records(without, ignored);
    std::filesystem::remove("SECOND_LATTICE.QEM");
}

// A batch whose images are all excluded writes its table and empty records, and the task goes on.
TEST(IntegrationJob, BatchWithoutUsableImagesWritesEmptyRecords)
{
    generated_task t(simulation, nullptr);
    if (!t.data.problem.empty()) GTEST_SKIP() << t.data.problem;
    t.parameters.exclude_data_range.push_back({5, 8});
    const qem::formats::task_records r = t.run(2, 4);
    ASSERT_EQ(r.batches.size(), 3u);
    const qem::formats::task_batch& empty = r.batches[1];
    EXPECT_EQ(empty.first_frame, 5);
    EXPECT_EQ(empty.ier, std::vector<std::int32_t>(4, -1));
    EXPECT_TRUE(empty.reflections.empty());
    for (const float v : empty.profiles.profiles) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(empty.profiles.occupancy, (std::array<float, 9>{}));
    // The batch keeps the geometry the first batch ended with.
    EXPECT_EQ(empty.geometry, r.batches[0].geometry);
    EXPECT_GT(r.batches[2].reflections.size(), 500u);
}

TEST(IntegrationJob, ErrorsEndTheTask)
{
    generated_task t("nx=128 ny=128 frames=2 oscillation=0.5 distance=60 orgx=66 orgy=62 resolution=2.0 seed=3 space_group=1",
                     nullptr);
    if (!t.data.problem.empty()) GTEST_SKIP() << t.data.problem;
    struct error_case {
        const char* what;
        integration::integration_job job;
        const char* xparm;  // replaces XPARM.QEM when not null
        const char* message;
    };
    const std::vector<error_case> cases = {
        {"task beyond the tasks", {1, 3, 2, 1, 2}, nullptr, " !!! ERROR !!! ILLEGAL TASK NUMBER"},
        {"more than 99 tasks", {1, 1, 100, 1, 2}, nullptr, " !!! ERROR !!! ILLEGAL TASK NUMBER"},
        {"no processors", {0, 1, 1, 1, 2}, nullptr, " !!! ERROR !!! ILLEGAL NUMBER OF PROCESSORS"},
        {"an empty share", {1, 1, 3, 1, 2}, nullptr, " !!! ERROR !!! NO IMAGES FOR PROCESSING"},
        {"a geometry file without its marker", {1, 1, 1, 1, 2}, "GEOMETRY\n 1 0 0.5 1 0 0\n", " !!! ERROR !!! CANNOT READ XPARM.QEM"},
    };
    const std::string good = t.data.dir.read("XPARM.QEM");
    for (const error_case& c : cases) {
        t.data.dir.write("XPARM.QEM", c.xparm ? c.xparm : good);
        try {
            integration::integrate(t.parameters, c.job, t.data.plugin);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const qem::fatal_error& e) {
            EXPECT_EQ(e.lines().front(), c.message) << c.what;
            EXPECT_EQ(e.exit_code(), 1) << c.what;
        }
    }
    // The marker only beyond column 132.
    t.data.dir.write("XPARM.QEM", std::string(132, ' ') + good);
    EXPECT_THROW(integration::integrate(t.parameters, {1, 1, 1, 1, 2}, t.data.plugin), qem::fatal_error);
}

// A task that cannot be done ends soon with a message that says why, and leaves no record
// files: a data range of mostly missing frames (each missing frame would still cost a batch's
// records), a cell with more lattice points inside the detector's resolution than a batch can
// look through, and one whose reflections outnumber the pixels of an image.
TEST(IntegrationJob, TasksThatCannotBeDoneEndSoonWithTheirReason)
{
    generated_task t("nx=128 ny=128 frames=2 oscillation=0.5 distance=60 orgx=66 orgy=62 resolution=2.0 seed=3 space_group=1",
                     nullptr);
    if (!t.data.problem.empty()) GTEST_SKIP() << t.data.problem;
    const std::string good = t.data.dir.read("XPARM.QEM");
    toolkit::diffraction_parameters huge = t.data.parameters;
    for (float& c : std::span(huge.cell).first(3)) c *= 100.0f;
    for (float& c : huge.cell_axes) c *= 100.0f;
    ASSERT_TRUE(formats::write_geometry_file("XPARM.QEM", huge, "XPARM.QEM"));
    const std::string huge_cell = t.data.dir.read("XPARM.QEM");
    toolkit::diffraction_parameters dense = t.data.parameters;
    for (float& c : std::span(dense.cell).first(3)) c *= 20.0f;
    for (float& c : dense.cell_axes) c *= 20.0f;
    ASSERT_TRUE(formats::write_geometry_file("XPARM.QEM", dense, "XPARM.QEM"));
    const std::string dense_cell = t.data.dir.read("XPARM.QEM");
    struct task_case {
        const char* what;
        std::int32_t last_frame;
        const std::string& xparm;
        std::string message;  // empty: the task ends normally
    };
    const task_case cases[] = {
        {"a million frames of which two exist", 1000000, good,
         " !!! ERROR !!! 1001 IMAGES OF DATA_RANGE= CANNOT BE READ, MORE THAN THE 2 READ."},
        {"the largest frame number the records hold", 9999999, good,
         " !!! ERROR !!! 1001 IMAGES OF DATA_RANGE= CANNOT BE READ, MORE THAN THE 2 READ."},
        {"fewer missing frames than the limit", 300, good, ""},
        {"a cell of 1e9 lattice points", 2, huge_cell,
         " !!! ERROR !!! THE UNIT CELL IS TOO LARGE FOR THE RESOLUTION THAT THE DETECTOR RECORDS:"},
        {"a cell whose reflections outnumber the pixels", 2, dense_cell,
         " !!! ERROR !!! THE SPOTS OF THIS CRYSTAL CANNOT BE SEPARATED ON THE DETECTOR:"},
    };
    // Unbounded, the first two cases run a batch for each of a million frames: hours, and far
    // longer under the sanitizers, which slow the bounded work some tenfold.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr double seconds_allowed = 300.0;
#else
    constexpr double seconds_allowed = 30.0;
#endif
    for (const task_case& c : cases) {
        t.data.dir.write("XPARM.QEM", c.xparm);
        t.parameters.data_range_first = 1;
        t.parameters.data_range_last = c.last_frame;
        const auto start = std::chrono::steady_clock::now();
        std::string message;
        try {
            integration::integrate(t.parameters, {1, 1, 1, 1, 2}, t.data.plugin);
        } catch (const qem::fatal_error& e) {
            EXPECT_EQ(e.exit_code(), 1) << c.what;
            message = e.lines().front();
        }
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), seconds_allowed) << c.what;
        EXPECT_EQ(message, c.message) << c.what;
        const formats::task_file_names names = formats::task_files(1);
        EXPECT_EQ(std::filesystem::exists(names.bin1), c.message.empty()) << c.what;
        EXPECT_EQ(std::filesystem::exists(names.bin2), c.message.empty()) << c.what;
        if (c.message.empty()) {
            const std::int32_t n = t.parameters.profile_grid_alpha_beta, g = t.parameters.profile_grid_gamma;
            const formats::task_read_result r = formats::read_task_files(1, (2 * n + 1) * (2 * n + 1) * (2 * g + 1));
            EXPECT_EQ(r.status, formats::task_read_status::ok) << c.what;
            EXPECT_EQ(r.records.batches.size(), 300u) << c.what;
        }
        formats::remove_task_files(1);
    }
}

// With OVERLOAD= 1 every strong reflection is overloaded and none teaches a profile: each batch
// warns that nothing could be learned, integrates with the Gaussian model of its spot shape at
// all nine positions, and the task goes on.
TEST(IntegrationJob, BatchWithNothingToLearnTakesTheModelProfiles)
{
    generated_task t(simulation, nullptr);
    if (!t.data.problem.empty()) GTEST_SKIP() << t.data.problem;
    t.parameters.overload = 1;
    const qem::formats::task_records r = t.run(2, 6);
    ASSERT_EQ(r.batches.size(), 2u);
    const std::string report = t.data.dir.read("LP_01.tmp");
    const std::string nothing = " !!! WARNING !!! THERE ARE NO REFLECTIONS IN THIS BATCH WHICH COULD BE USED";
    std::size_t warnings = 0;
    for (std::size_t at = report.find(nothing); at != std::string::npos; at = report.find(nothing, at + 1)) ++warnings;
    EXPECT_EQ(warnings, 2u);
    EXPECT_NE(report.find(" !!! WARNING !!! REFERENCE PROFILE #  9 IS EMPTY."), std::string::npos);

    // The model, computed here on the profile grid: a Gaussian of widths sigma_b, sigma_b,
    // sigma_r, masked where it exceeds CUT= percent of its peak, summing to 1 over its mask.
    const int n = t.parameters.profile_grid_alpha_beta, ng = t.parameters.profile_grid_gamma;
    const std::size_t m = static_cast<std::size_t>((2 * n + 1) * (2 * n + 1) * (2 * ng + 1));
    for (const qem::formats::task_batch& b : r.batches) {
        SCOPED_TRACE(b.first_frame);
        EXPECT_GT(b.reflections.size(), 500u);
        EXPECT_EQ(b.profiles.occupancy, (std::array<float, 9>{}));
        const qem::formats::batch_profile_record& p = b.profiles;
        ASSERT_GT(p.sigma_b, 0);
        ASSERT_GT(p.sigma_r, 0);
        const double sa = p.delta_b / (n + 0.5), sg = p.delta_r / (ng + 0.5);
        std::vector<double> g;
        for (int k = -ng; k <= ng; ++k)
            for (int j = -n; j <= n; ++j)
                for (int i = -n; i <= n; ++i) {
                    const double u = i * sa / p.sigma_b, v = j * sa / p.sigma_b, w = k * sg / p.sigma_r;
                    g.push_back(std::exp(-0.5 * (u * u + v * v + w * w)));
                }
        const double peak = *std::max_element(g.begin(), g.end());
        double in_mask = 0;
        for (const double x : g) in_mask += x > 0.01 * t.parameters.cut * peak ? x : 0;
        ASSERT_EQ(p.profiles.size(), 9 * 2 * m);
        for (std::size_t slot = 0; slot < 9; ++slot)
            for (std::size_t e = 0; e < m; ++e) {
                const bool inside = g[e] > 0.01 * t.parameters.cut * peak;
                ASSERT_EQ(p.profiles[2 * m * slot + m + e], inside ? 1.0f : 0.0f) << "slot " << slot << " point " << e;
                if (inside) {
                    ASSERT_NEAR(p.profiles[2 * m * slot + e], g[e] / in_mask, 1e-5 * g[e] / in_mask) << "slot " << slot;
                }
            }
    }
}

// A join that ends with an error leaves no VIVOVADOD.HKL of an earlier run behind, which the
// correction step would otherwise take for this run's; the same task files join once the fault
// is gone.
TEST(IntegrationJoin, FailedJoinLeavesNoEarlierReflectionFile)
{
    generated_task t(small_simulation, nullptr);
    if (!t.data.problem.empty()) GTEST_SKIP() << t.data.problem;
    const std::string good = t.data.dir.read("XPARM.QEM");
    const auto join = [&] {
        toolkit::report_sink report("VIVOVADOD.LP");
        integration::join_integration_tasks(report, toolkit::wall_clock_ms(), "test", 12, 2, 1, t.parameters);
    };
    struct join_fault {
        const char* what;
        void (*apply)(qt::strong_batch&);
    };
    const join_fault faults[] = {
        {"XPARM.QEM unreadable after the task", [](qt::strong_batch& d) { d.dir.write("XPARM.QEM", "GEOMETRY\n"); }},
        {"a task file missing", [](qt::strong_batch& d) { std::filesystem::remove(d.dir / "bin2_01.tmp"); }},
    };
    for (const join_fault& f : faults) {
        SCOPED_TRACE(f.what);
        t.data.dir.write("XPARM.QEM", good);
        t.run(2, 6);
        t.data.dir.write("VIVOVADOD.HKL", "an earlier run's reflections\n");
        f.apply(t.data);
        EXPECT_THROW(join(), qem::fatal_error);
        EXPECT_FALSE(std::filesystem::exists(t.data.dir / "VIVOVADOD.HKL"));
    }
    t.data.dir.write("XPARM.QEM", good);
    t.run(2, 6);
    t.data.dir.write("VIVOVADOD.HKL", "an earlier run's reflections\n");
    join();
    EXPECT_NE(t.data.dir.read("VIVOVADOD.HKL").find("!END_OF_DATA"), std::string::npos);
}

// The task files of task 1 written afresh from `records`, as a task would have left them.
void write_task_files(const formats::task_records& records)
{
    formats::task_file_writer w(1);
    for (const std::string& l : records.report_lines) w.line(l);
    w.start_records(static_cast<std::int32_t>(records.batches.size()));
    for (const formats::task_batch& b : records.batches) w.append_batch(b);
    w.finish(records.cpu_seconds, records.wall_seconds);
}

void join_one_task(const generated_task& t)
{
    toolkit::report_sink report("VIVOVADOD.LP");
    integration::join_integration_tasks(report, toolkit::wall_clock_ms(), "test", 12, 2, 1, t.parameters);
}

// VIVOVADOD.HKL without its date line.
std::string undated_reflections(const generated_task& t)
{
    std::string text = t.data.dir.read("VIVOVADOD.HKL");
    return text.erase(0, text.find('\n'));
}

// A task file with a value that no sound task writes is refused: the join ends with an error
// that names the file and the value, and removes a VIVOVADOD.HKL of an earlier run. Odd values
// that a sound task may write join, and the sound files join as the task left them.
TEST(IntegrationJoin, CorruptedTaskFileIsRefused)
{
    generated_task t(simulation, nullptr);
    if (!t.data.problem.empty()) GTEST_SKIP() << t.data.problem;
    const formats::task_records sound = t.run(2, 6);
    ASSERT_EQ(sound.batches.size(), 2u);
    ASSERT_GT(sound.batches[1].reflections.size(), 10u);
    join_one_task(t);
    const std::string as_left = undated_reflections(t);

    using edit = std::function<void(formats::task_records&)>;
    const auto part = [](formats::task_records& r) -> formats::integrate_reflection_record& {
        return r.batches[1].reflections[9];
    };
    struct corruption {
        const char* what;
        edit apply;
        const char* place;  // nullptr: sound
    };
    const corruption cases[] = {
        {"NaN XCAL", [&](formats::task_records& r) { part(r).x = std::numeric_limits<float>::quiet_NaN(); },
         "  BATCH     2, REFLECTION RECORD      10: NON-FINITE VALUE"},
        {"segment beyond the detector's", [&](formats::task_records& r) { part(r).segment = 2; },
         "  BATCH     2, REFLECTION RECORD      10: SEGMENT NUMBER     2"},
        {"h = -32768", [&](formats::task_records& r) { part(r).h = -32768; },
         "  BATCH     2, REFLECTION RECORD      10: MILLER INDEX -32768"},
        {"NaN profile value",
         [](formats::task_records& r) { r.batches[0].profiles.profiles[3] = std::numeric_limits<float>::quiet_NaN(); },
         "  BATCH     1: NON-FINITE VALUE OF THE REFERENCE PROFILES"},
        {"negative intensity and variance",
         [&](formats::task_records& r) {
             part(r).sums[5] = -part(r).sums[5] - 100.0f;
             part(r).sums[6] = -1.0f;
         },
         nullptr},
    };
    for (const corruption& c : cases) {
        SCOPED_TRACE(c.what);
        formats::task_records records = sound;
        c.apply(records);
        write_task_files(records);
        t.data.dir.write("VIVOVADOD.HKL", "an earlier run's reflections\n");
        if (!c.place) {
            join_one_task(t);
            EXPECT_NE(t.data.dir.read("VIVOVADOD.HKL").find("!END_OF_DATA"), std::string::npos);
            continue;
        }
        try {
            join_one_task(t);
            ADD_FAILURE() << "joined";
        } catch (const qem::fatal_error& e) {
            EXPECT_EQ(e.lines(), (std::vector<std::string>{" !!! ERROR !!! CORRUPTED DATA ON FILE bin2_01.tmp", c.place}));
            EXPECT_EQ(e.exit_code(), 1);
        }
        EXPECT_FALSE(std::filesystem::exists(t.data.dir / "VIVOVADOD.HKL"));
    }
    write_task_files(sound);
    join_one_task(t);
    EXPECT_EQ(undated_reflections(t), as_left);
}

// A value that traps in the join ends the program with the trap's message and status 1; the
// VIVOVADOD.HKL of an earlier run and the temporary of the new one are removed as after any
// other failure of the join.
TEST(IntegrationJoin, TrapInTheJoinLeavesNoReflectionFile)
{
    generated_task t(simulation, nullptr);
    if (!t.data.problem.empty()) GTEST_SKIP() << t.data.problem;
    formats::task_records records = t.run(2, 6);
    ASSERT_EQ(records.batches.size(), 2u);
    ASSERT_FALSE(records.batches[1].reflections.empty());
    records.batches[1].reflections[0].z = 1e38f;  // finite, but ten times that is not
    write_task_files(records);
    t.data.dir.write("VIVOVADOD.HKL", "an earlier run's reflections\n");

    const qt::child_end end = qt::run_in_child([&] {
        toolkit::set_processing_fp_mode();
        join_one_task(t);
    });
    EXPECT_EQ(end.status, 1);
    EXPECT_NE(end.output.find(" !!! ERROR !!! FLOATING-POINT EXCEPTION"), std::string::npos) << end.output;
    EXPECT_FALSE(std::filesystem::exists(t.data.dir / "VIVOVADOD.HKL"));
    for (const auto& e : std::filesystem::directory_iterator(t.data.dir.path()))
        EXPECT_FALSE(toolkit::is_temporary_name(e.path().filename().string())) << e.path();
}

}  // namespace

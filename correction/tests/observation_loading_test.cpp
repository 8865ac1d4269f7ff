// Loading the observations into the observation arrays: reindexing, the removal test, the
// refinement list, the data sets, and the keys and sorting after the space group is known.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "correction/observation_loading.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"
#include "toolkit/space_group.hpp"

namespace {

namespace qc = qem::correction;
using qc::correct_observation_record;

correct_observation_record observation(std::int16_t h, std::int16_t k, std::int16_t l, float iobs, float sigma,
                                       float dx = 0, float dz = 0)
{
    correct_observation_record r;
    r.h = h, r.k = k, r.l = l;
    r.segment = 1;
    r.iobs = iobs, r.sigma = sigma;
    r.xcal = 100, r.ycal = 200, r.zcal = 10.5f;
    r.rlp = 0.5f, r.peak = 100, r.corr = 90, r.psi = 33;
    r.xobs = 100 + dx, r.yobs = 200, r.zobs = 10.5f + dz;
    return r;
}

TEST(ObservationLoading, Reindexing)
{
    qc::reindexing r;
    r.divisor = 2;
    r.matrix = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0};
    EXPECT_FALSE(r.changes_indices());
    // Rows: (h + k)/2, (-h + k)/2 - 1, l; the divisions truncate toward zero.
    r.matrix = {1, 1, 0, 0, -1, 1, 0, -1, 0, 0, 2, 0};
    EXPECT_TRUE(r.changes_indices());
    EXPECT_EQ(r.apply(-1, -2, 3), (std::array<std::int32_t, 3>{-1, -1, 3}));  // -3/2 is -1
    EXPECT_EQ(r.apply(3, 1, -2), (std::array<std::int32_t, 3>{2, -2, -2}));
}

TEST(ObservationLoading, DataSetsRemovalAndRefinementList)
{
    qem::testing::temp_dir dir;
    const qc::observation_records records({
        observation(1, 2, 3, 30, 10),           // I = 3 sigma: strong enough
        observation(1, 2, 4, 29.9f, 10),        // just too weak
        observation(2, 0, 0, 100, 1, 3.0f),     // spot error at the limit
        observation(2, 0, 1, 100, 1, 0, 2.0f),  // spindle error at the limit
        observation(5, 5, 5, 100, 1),           // removed
        observation(-5, -5, -5, 100, 1),        // its Friedel mate: removed too
        correct_observation_record::end_record(),
        correct_observation_record::reference(5, 5, 5, 80, 2),  // the reference keeps it
        correct_observation_record::end_record(),
    });
    qc::loading_limits limits;
    limits.starting_frame = 3;
    limits.starting_angle = 10;
    limits.oscillation_range = 0.5f;
    const qc::removal_test removed = [](std::int32_t h, std::int32_t k, std::int32_t l) {
        return std::abs(h) == 5 && std::abs(k) == 5 && std::abs(l) == 5;
    };
    qem::toolkit::report_sink report((dir / "VODIDAZ.LP").string());
    const qc::loaded_observations d = qc::load_observations(report, records, 4, qc::reindexing{}, removed, limits);
    EXPECT_EQ(d.entries, 7);
    EXPECT_EQ(d.starts, (std::vector<std::int32_t>{0, 5}));
    EXPECT_EQ(d.counts, (std::vector<std::int32_t>{4, 1}));
    EXPECT_EQ(d.obs.keys[5], (qem::toolkit::hkl_record{5, 5, 5, 0}));
    EXPECT_EQ(d.obs.keys[4][0], 32767);
    EXPECT_EQ(d.obs.companions.size(), 7u * 7u);
    EXPECT_FLOAT_EQ(d.obs.companions[qc::companion::psi], 33.0f);
    ASSERT_EQ(d.refinement.size(), 1u);
    EXPECT_EQ(d.refinement[0].l, 3);
    EXPECT_EQ(d.refinement[0].segment, 1);
    // phi = STARTING_ANGLE - (STARTING_FRAME - 1) * OSCILLATION_RANGE + ZOBS * OSCILLATION_RANGE
    EXPECT_FLOAT_EQ(d.refinement[0].phi, 10 - 2 * 0.5f + 10.5f * 0.5f);
}

TEST(ObservationLoading, ReindexedDataAndAnEmptyReference)
{
    qem::testing::temp_dir dir;
    const qc::observation_records records({observation(1, 2, 3, 30, 1), correct_observation_record::end_record(),
                                           correct_observation_record::end_record()});
    qc::reindexing swap;  // a <-> b, c -> -c
    swap.matrix = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, -1, 0};
    qem::toolkit::report_sink report((dir / "VODIDAZ.LP").string());
    const qc::loaded_observations d = qc::load_observations(report, records, 1, swap, {}, qc::loading_limits{});
    EXPECT_EQ(d.obs.keys[0], (qem::toolkit::hkl_record{2, 1, -3, 0}));
    EXPECT_EQ(d.refinement[0].h, 2);
    // A reference from which nothing was accepted is no data set, but its end record stays.
    EXPECT_EQ(d.starts.size(), 1u);
    EXPECT_EQ(d.entries, 3);
}

// The integration's fit of the refinement spots: each image's r.m.s. distance between observed
// and predicted position, and the median of those over the images, so that one batch that had
// to span a sudden move does not make the figure.
TEST(ObservationLoading, TheIntegrationsFitIsTheMedianOverTheImages)
{
    struct spot {
        float zobs;    // frames
        float dx, dy;  // pixels, observed minus predicted
        float iobs = 100;
    };
    struct fit_case {
        const char* what;
        std::vector<spot> spots;
        float median;  // pixels
    } cases[] = {
        // Images 1, 2, 3: r.m.s. sqrt((0.09 + 0.16 + 0.01) / 2), 0.2 and 2.5.
        {"three images, one off", {{1.2f, 0.3f, 0.4f}, {1.7f, 0.1f, 0}, {2.5f, 0.2f, 0}, {3.1f, 1.5f, 2.0f}},
         std::sqrt(0.13f)},
        {"an image off among four", {{0.5f, 0.1f, 0}, {1.5f, 0.2f, 0}, {2.5f, 0.4f, 0}, {3.5f, 2.0f, 1.0f}}, 0.3f},
        // A weak spot is no refinement spot, and its distance counts for nothing.
        {"a weak spot far off", {{1.5f, 0.1f, 0}, {2.5f, 0, 0.1f}, {2.6f, 2.5f, 2.5f, 2}}, 0.1f},
        {"no refinement spot", {{1.5f, 0.1f, 0, 2}}, -1},
    };
    for (const fit_case& t : cases) {
        SCOPED_TRACE(t.what);
        qem::testing::temp_dir dir;
        std::vector<correct_observation_record> records;
        for (const spot& s : t.spots) {
            correct_observation_record r = observation(1, 2, 3, s.iobs, 1);
            r.zcal = r.zobs = s.zobs;
            r.xobs = r.xcal + s.dx;
            r.yobs = r.ycal + s.dy;
            records.push_back(r);
        }
        records.push_back(correct_observation_record::end_record());
        qem::toolkit::report_sink report((dir / "VODIDAZ.LP").string());
        const qc::loaded_observations d =
            qc::load_observations(report, qc::observation_records(records), 10, qc::reindexing{}, {}, qc::loading_limits{});
        EXPECT_NEAR(d.integration_spot_error, t.median, 1e-5f);
    }
}

TEST(ObservationLoading, ObservationsMustEndWithAnEndRecord)
{
    qem::testing::temp_dir dir;
    qem::toolkit::report_sink report((dir / "VODIDAZ.LP").string());
    auto message = [&](const qc::observation_records& records) {
        try {
            qc::load_observations(report, records, 1, qc::reindexing{}, {}, qc::loading_limits{});
        } catch (const qem::fatal_error& e) {
            return e.lines().front();
        }
        return std::string();
    };
    const std::string cannot_read = " !!! ERROR !!! CANNOT READ REFLECTION DATA BASE";
    const correct_observation_record end = correct_observation_record::end_record();
    EXPECT_EQ(message({}), cannot_read);
    EXPECT_EQ(message({observation(1, 2, 3, 30, 1)}), cannot_read);
    EXPECT_EQ(message({observation(1, 2, 3, 30, 1), end}), "");
    // A third end record ends the reading: what follows it is not loaded.
    EXPECT_EQ(message({observation(1, 2, 3, 30, 1), end, end, end, observation(1, 2, 3, 30, 1)}), "");
}

TEST(ObservationLoading, KeysSortingAndTheMergedReference)
{
    qem::testing::temp_dir dir;
    const qc::observation_records records({
        observation(-1, -2, -3, 10, 1),
        observation(3, 0, 0, 20, 1),
        observation(1, 2, 3, 30, 1),
        correct_observation_record::end_record(),
        correct_observation_record::reference(1, 2, 3, 10, 1),
        correct_observation_record::reference(-1, -2, -3, 20, 1),
        correct_observation_record::reference(2, 0, 0, 5, 1),
        correct_observation_record::end_record(),
    });
    qem::toolkit::report_sink report((dir / "VODIDAZ.LP").string());
    qc::loaded_observations d = qc::load_observations(report, records, 3, qc::reindexing{}, {}, qc::loading_limits{});
    const auto p1 =
        qem::toolkit::look_up_space_group(qem::toolkit::xsymy_mode::operators, {10, 11, 12, 80, 85, 95}, 1).operators;
    qc::sort_observations(report, d, p1);
    // Data set 1: (1,2,3) from its Friedel mate (-1), then from itself (+1); then (3,0,0).
    EXPECT_EQ(d.obs.keys[0], (qem::toolkit::hkl_record{1, 2, 3, -1}));
    EXPECT_FLOAT_EQ(d.obs.intensities[0], 10.0f);
    EXPECT_EQ(d.obs.keys[1], (qem::toolkit::hkl_record{1, 2, 3, 1}));
    EXPECT_EQ(d.obs.keys[2], (qem::toolkit::hkl_record{3, 0, 0, 1}));
    // The reference's two records of (1,2,3) are merged; the data end with an end record.
    EXPECT_EQ(d.counts, (std::vector<std::int32_t>{3, 2}));
    EXPECT_EQ(d.entries, 7);
    EXPECT_EQ(d.obs.keys.size(), 7u);
    EXPECT_FLOAT_EQ(d.obs.intensities[4], 15.0f);
    EXPECT_FLOAT_EQ(d.obs.intensities[5], 5.0f);
    EXPECT_EQ(d.obs.keys[6][0], 32767);
}

}  // namespace

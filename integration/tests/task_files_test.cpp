// The records that a batch fills from its refined geometry and its integrated reflections: each
// value goes to its field, and what the file does not record stays out of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "integration/task_files.hpp"

namespace {

namespace qi = qem::integration;

TEST(TaskFileRecords, GeometryRecordTakesTheRecordedFieldsOnly)
{
    qi::batch_geometry_record expected;
    expected.experiment.rotation_axis = {1, 2, 3};
    expected.experiment.incident_beam = {4, 5, 6};
    expected.orientation = {7, 8, 9, 10, 11, 12, 13, 14, 15};
    expected.reciprocal_cell = {16, 17, 18, 19, 20, 21};
    expected.experiment.orgx = 22;
    expected.experiment.orgy = 23;
    expected.experiment.distance = 24;
    expected.experiment.detector_axes = {25, 26, 27, 28, 29, 30, 31, 32, 33};

    qem::toolkit::refinement_geometry refined;
    refined.experiment = expected.experiment;
    refined.orientation = expected.orientation;
    refined.reciprocal_cell = expected.reciprocal_cell;
    // Values that must not reach the record.
    refined.experiment.cell = {-1, -1, -1, -1, -1, -1};
    refined.experiment.cell_axes.fill(-1);
    refined.experiment.qx = refined.experiment.qy = -1;
    refined.experiment.nx = refined.experiment.ny = 7;
    refined.experiment.segments.resize(2);

    // Equal to a record read back from the file, whose unrecorded fields keep their defaults.
    EXPECT_EQ(qi::geometry_record(refined), expected);
}

TEST(TaskFileRecords, ReflectionRecordTakesEachValueToItsField)
{
    qi::batch_reflection_index index;
    index.h = -3;
    index.k = 4;
    index.l = -5;
    index.position = 6;
    index.first_image = 7;
    index.last_image = 8;
    index.segment = 2;
    qi::batch_reflection_geometry where;
    where.x = 101;
    where.y = 102;
    where.z = 103;
    where.s = {104, 105, 106};
    where.inverse_lp = 107;
    where.psi = 108;
    const qi::reflection_integration_sums sums = {110, 111, 112, 113, 114, 115, 116, 117, 118};

    const qi::integrate_reflection_record r = qi::reflection_record(index, where, 109, sums);
    EXPECT_EQ(r.h, -3);
    EXPECT_EQ(r.k, 4);
    EXPECT_EQ(r.l, -5);
    EXPECT_EQ(r.segment, 2);  // the segment, not the profile position
    EXPECT_EQ(r.x, 101);
    EXPECT_EQ(r.y, 102);
    EXPECT_EQ(r.z, 103);
    EXPECT_EQ(r.s, (qem::toolkit::vec3{104, 105, 106}));
    EXPECT_EQ(r.inverse_lp, 107);
    EXPECT_EQ(r.psi, 108);
    EXPECT_EQ(r.peak, 109);
    EXPECT_EQ(r.sums, sums);
}

// R9 holds the integer peak value rounded to the nearest float.
TEST(TaskFileRecords, PeakValueIsRoundedToFloat)
{
    const struct {
        std::int32_t peak;
        float stored;
    } cases[] = {
        {0, 0.0f},
        {65535, 65535.0f},
        {16777216, 16777216.0f},
        {16777217, 16777216.0f},  // halfway: to the even neighbour below
        {16777219, 16777220.0f},  // halfway: to the even neighbour above
        {std::numeric_limits<std::int32_t>::max(), 2147483648.0f},
    };
    for (const auto& c : cases) EXPECT_EQ(qi::reflection_record({}, {}, c.peak, {}).peak, c.stored) << c.peak;
}

}  // namespace

// The partition of a batch into image groups, and the group loop that carries a failure of one
// group out of the parallel region once every group has run.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "integration/image_groups.hpp"
#include "toolkit/threads.hpp"

namespace {

using qem::integration::image_group;

TEST(ImageGroups, CoverTheBatchInOrder)
{
    struct partition_case {
        std::int32_t ni, ncpu;
        std::vector<std::pair<std::int32_t, std::int32_t>> groups;
    };
    const std::vector<partition_case> cases = {
        {1, 8, {{1, 1}}},
        {10, 4, {{1, 3}, {4, 6}, {7, 8}, {9, 10}}},
        {3, 3, {{1, 1}, {2, 2}, {3, 3}}},
        {3, 16, {{1, 1}, {2, 2}, {3, 3}}},
        {7, 1, {{1, 7}}},
        {5, 0, {{1, 5}}},
        {0, 4, {}},
    };
    for (const partition_case& c : cases) {
        std::vector<std::pair<std::int32_t, std::int32_t>> got;
        for (const image_group& g : qem::integration::image_groups(c.ni, c.ncpu)) got.emplace_back(g.first, g.last);
        EXPECT_EQ(got, c.groups) << c.ni << " images, " << c.ncpu << " processors";
    }
}

// A batch's groups are short and do not depend on the processors; a long batch gets longer
// groups rather than more than 99.
TEST(ImageGroups, CountDependsOnTheBatchAlone)
{
    const std::vector<std::pair<std::int32_t, std::int32_t>> cases = {
        {0, 0}, {1, 1}, {2, 1}, {3, 2}, {50, 25}, {51, 26}, {198, 99}, {199, 99}, {1000, 99}};
    for (const auto& [ni, count] : cases) EXPECT_EQ(qem::integration::image_group_count(ni), count) << ni;
    const auto groups = qem::integration::image_groups(51, qem::integration::image_group_count(51));
    ASSERT_EQ(groups.size(), 26u);
    EXPECT_EQ(groups.front().last, 2);
    EXPECT_EQ(groups.back().first, 51);
    EXPECT_EQ(groups.back().last, 51);
}

TEST(ImageGroups, AFailingGroupIsReportedAfterAllGroupsRan)
{
    const qem::threads::thread_count_scope threads(4);
    std::vector<int> ran(6, 0);
    try {
        qem::integration::for_each_group(6, [&](std::int32_t g) {
            ran[static_cast<std::size_t>(g)] = 1;
            if (g == 4) throw std::runtime_error("group 5");
            if (g == 2) throw std::runtime_error("group 3");
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "group 3");  // the lowest-numbered failure, whichever thread ran it
    }
    EXPECT_EQ(ran, std::vector<int>(6, 1));
}

}  // namespace

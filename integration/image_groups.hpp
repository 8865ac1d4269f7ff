// The image groups of an integration batch: short consecutive runs of images, handed out one
// at a time to the threads of the batch. The groups depend on the batch alone, never on the
// number of threads, so that every thread count sums the same partial results in the same order.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

namespace qem::integration {

// Images first..last of the batch, counted from 1.
struct image_group {
    std::int32_t first = 1, last = 0;
};

// Images per group, and the most groups a batch has (their scratch names carry two digits).
inline constexpr std::int32_t images_per_group = 2;
inline constexpr std::int32_t most_image_groups = 99;

// The number of groups of a batch of ni images: groups of images_per_group images, fewer and
// longer ones when there would be more than most_image_groups. 0 when ni < 1.
std::int32_t image_group_count(std::int32_t ni);

// min(ncpu, ni) groups covering images 1..ni in order without gaps; the first ni mod G groups
// hold one image more than the others. None when ni < 1; ncpu < 1 counts as 1.
std::vector<image_group> image_groups(std::int32_t ni, std::int32_t ncpu);

// Runs work(g) for g = 0 .. count - 1 on the current thread count, each free thread taking the
// next group. No exception leaves the region: each group's is kept, and once every group has
// finished the exception of the lowest-numbered group that failed is rethrown, so that a fatal
// error is reported once, by the caller.
void for_each_group(std::int32_t count, const std::function<void(std::int32_t)>& work);

}  // namespace qem::integration

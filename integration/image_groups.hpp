// The image groups of an integration batch: consecutive runs of images, one thread each, and
// the loop that hands the groups out to the threads.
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

// min(ncpu, ni) groups covering images 1..ni in order without gaps; the first ni mod G groups
// hold one image more than the others. None when ni < 1; ncpu < 1 counts as 1.
std::vector<image_group> image_groups(std::int32_t ni, std::int32_t ncpu);

// Runs work(g) for g = 0 .. count - 1 on the current thread count, each free thread taking the
// next group. No exception leaves the region: each group's is kept, and once every group has
// finished the exception of the lowest-numbered group that failed is rethrown, so that a fatal
// error is reported once, by the caller.
void for_each_group(std::int32_t count, const std::function<void(std::int32_t)>& work);

}  // namespace qem::integration

// Image groups and their parallel loop.
#include "integration/image_groups.hpp"

#include <algorithm>

#include "toolkit/threads.hpp"

namespace qem::integration {

std::int32_t image_group_count(std::int32_t ni)
{
    if (ni < 1) return 0;
    // Rounds the image count up to whole groups: 5 images give (5 + 1) / 2 = 3 groups. 199 images
    // would give 100, so the cap makes it 99.
    return std::min(most_image_groups, (ni + images_per_group - 1) / images_per_group);
}

std::vector<image_group> image_groups(std::int32_t ni, std::int32_t ncpu)
{
    std::vector<image_group> groups;
    if (ni < 1) return groups;
    const std::int32_t g = std::min(std::max(ncpu, 1), ni);
    // g never exceeds ni, so q is at least 1 and no group is empty. With ni = 10 and ncpu = 4, q =
    // 2 and r = 2 give 1-3, 4-6, 7-8 and 9-10.
    const std::int32_t q = ni / g, r = ni - q * g;
    std::int32_t first = 1;
    for (std::int32_t k = 1; k <= g; ++k) {
        const std::int32_t last = first + (k <= r ? q : q - 1);
        groups.push_back({first, last});
        first = last + 1;
    }
    return groups;
}

void for_each_group(std::int32_t count, const std::function<void(std::int32_t)>& work)
{
    if (count < 1) return;
    threads::parallel_for(
        static_cast<std::size_t>(count), [&](std::size_t g) { work(static_cast<std::int32_t>(g)); },
        threads::schedule::dynamic);
}

}  // namespace qem::integration

// The batches of an integration task and their growth.
#include "integration/batch_plan.hpp"

#include <algorithm>
#include <cmath>

namespace qem::integration {

// Cuts a task's images into batches and re-cuts the rest when a batch takes a different number
// than planned. The plan is a list of sizes with a cursor: planned() reads it, and take() advances
// the first frame, the images left and the cursor together. The growth arithmetic stands apart and
// keeps no state.
std::vector<std::int32_t> batch_sizes(std::int32_t images, std::int32_t per_batch)
{
    std::vector<std::int32_t> sizes;
    if (images < 1) return sizes;
    // The count rounds down, so batches stretch rather than shrink: 11 images at 4 give 2 batches,
    // of 5 and 6.
    const std::int32_t nb = images / std::max(1, std::min(per_batch, images));
    const std::int32_t p = images / std::max(nb, 1);
    const std::int32_t smaller = nb * (p + 1) - images;
    for (std::int32_t b = 0; b < nb; ++b) sizes.push_back(b < smaller ? p : p + 1);
    return sizes;
}

std::int32_t grown_batch_size(std::int32_t images, std::int32_t strong, std::int32_t enough, std::int32_t available)
{
    // No strong reflection at all tells no density: twice the images.
    const double wanted = strong > 0 ? std::ceil(static_cast<double>(images) * enough / strong) : 2.0 * images;
    const double most = static_cast<double>(std::max(available, images));
    // Needs available > images, or the clamp's bounds cross. For 5 images, 20 strong and 50 enough
    // this gives 13.
    const double grown = std::clamp(wanted, static_cast<double>(images) + 1, most);
    // Fewer images left after it than it takes would make a batch too short: it takes them too.
    return static_cast<std::int32_t>(most - grown < grown ? most : grown);
}

float serving_delphi(std::int32_t images, std::int32_t strong, std::int32_t enough, float oscillation)
{
    const double needed = static_cast<double>(images) * enough / std::max(strong, 1) * oscillation;
    // The small subtraction keeps rounding error from lifting a whole number of degrees to the
    // next.
    return static_cast<float>(std::ceil(needed - 1e-6));
}

batch_plan::batch_plan(std::int32_t first, std::int32_t images, std::int32_t per_batch, bool may_grow)
    : sizes_(batch_sizes(images, per_batch)),
      first_(first),
      left_(std::max(images, 0)),
      per_batch_(std::max(per_batch, 1)),
      batches_at_start_(static_cast<std::int32_t>(sizes_.size())),
      may_grow_(may_grow)
{
}

std::int32_t batch_plan::planned() const { return next_ < sizes_.size() ? sizes_[next_] : 0; }

std::int32_t batch_plan::planned_after(std::int32_t taken) const
{
    if (taken >= left_) return 0;
    if (taken == planned()) return next_ + 1 < sizes_.size() ? sizes_[next_ + 1] : 0;
    // Must cut as take() does, or the forecast would differ from the later plan.
    return batch_sizes(left_ - taken, taken).front();
}

bool batch_plan::take(std::int32_t taken)
{
    taken = std::clamp(taken, 0, left_);
    const bool grew = taken != planned();
    first_ += taken;
    left_ -= taken;
    if (!grew) {
        ++next_;
        return false;
    }
    per_batch_ = std::max(taken, 1);
    sizes_ = batch_sizes(left_, per_batch_);
    next_ = 0;
    return true;
}

}  // namespace qem::integration

// The batches of an integration task's share of the images: cut evenly for DELPHI=, and
// grown, where DELPHI= is the default, until each holds enough strong reflections to refine
// its geometry and learn its reference profiles.
#pragma once

#include <cstdint>
#include <vector>

namespace qem::integration {

// The indexed strong reflections that a batch needs for the refinement of its geometry and
// for its reference profiles: with fewer the refined geometry follows the noise of a few
// spots (and every later batch starts from it), and most profile positions learn nothing.
inline constexpr std::int32_t enough_strong_reflections = 50;

// The batches of a share of `images` images for `per_batch` images per batch (their sizes, in
// frame order): the first ones one image smaller than the rest.
std::vector<std::int32_t> batch_sizes(std::int32_t images, std::int32_t per_batch);

// The images that a batch of `images` images holding `strong` indexed strong reflections
// grows to, so that at the same density it holds `enough`: at least one image more, at most
// `available` (the images from its first frame to the end of the share), and all of them when
// fewer than it takes would be left after it.
std::int32_t grown_batch_size(std::int32_t images, std::int32_t strong, std::int32_t enough, std::int32_t available);

// The DELPHI= (degrees) that would give a batch of `images` images of `oscillation` degrees
// holding `strong` indexed strong reflections `enough` of them at the same density: whole
// degrees, rounded up.
float serving_delphi(std::int32_t images, std::int32_t strong, std::int32_t enough, float oscillation);

// The batches still to come of one task, from its first frame on. Each batch takes its planned
// images, or more where it grew; a batch that grew re-plans the images after it in batches of
// its own size, since the crystal gives about as few strong reflections per image there.
class batch_plan {
public:
    // `images` images from frame `first`, `per_batch` images to a batch; `may_grow` when
    // DELPHI= was left at its default.
    batch_plan(std::int32_t first, std::int32_t images, std::int32_t per_batch, bool may_grow);

    bool done() const { return left_ < 1; }
    bool may_grow() const { return may_grow_; }
    std::int32_t first() const { return first_; }  // the next batch's first frame
    std::int32_t left() const { return left_; }    // images from first() to the end of the share
    std::int32_t planned() const;                   // the next batch's planned images
    std::int32_t per_batch() const { return per_batch_; }
    std::int32_t batches_at_start() const { return batches_at_start_; }
    // The planned images of the batch after the next one when the next takes `taken`; 0 when
    // the next batch ends the share.
    std::int32_t planned_after(std::int32_t taken) const;
    // The next batch took `taken` images (its plan, or more where it grew). True when the
    // images after it were planned anew.
    bool take(std::int32_t taken);

private:
    std::vector<std::int32_t> sizes_;  // the batches still to come
    std::size_t next_ = 0;
    std::int32_t first_ = 0, left_ = 0, per_batch_ = 1, batches_at_start_ = 0;
    bool may_grow_ = false;
};

}  // namespace qem::integration

// The frame cache of the integration step: copies of recently read frames, direct-mapped, so that
// frame f always lands in slot ((f - 1) mod n) + 1 and replaces whatever frame was there.
// One object per run, shared by the reading threads; each slot has its own lock.
// A slot holds a frame in 16 bits per pixel, with the few pixels whose values do not fit (strong
// reflections) in a list beside it: half the memory, and half the memory traffic of every copy,
// of a slot of 32-bit values. A frame with too many such pixels is held as it is.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "toolkit/page_buffer.hpp"
#include "toolkit/threads.hpp"

namespace qem::frames {

// One lock per slot; in the serial build the lock takes nothing.
using cache_slot_lock = threads::lock;

class frame_cache {
public:
    // The frame number of an empty slot; no frame has it.
    static constexpr std::int32_t empty_slot = -2147483647;

    frame_cache() = default;
    frame_cache(const frame_cache&) = delete;
    frame_cache& operator=(const frame_cache&) = delete;

    bool is_open() const { return open_.load(std::memory_order_acquire); }
    std::int32_t slot_count() const { return n_; }
    std::int32_t pixels_per_frame() const { return nxny_; }

private:
    struct wide_pixel {
        std::uint32_t index;
        std::int32_t value;
    };
    struct slot {
        toolkit::page_buffer<std::uint16_t> narrow;  // value + narrow_offset, or narrow_escape
        std::vector<wide_pixel> wide;                 // the pixels marked narrow_escape
        toolkit::page_buffer<std::int32_t> full;      // allocated for a frame of many wide pixels
        bool holds_full = false;
        cache_slot_lock lock;
        std::atomic<std::int32_t> frame{empty_slot};
    };
    std::size_t index_of(std::int32_t frame) const;

    std::atomic<bool> open_{false};
    std::int32_t n_ = 0;
    std::int32_t nxny_ = 0;
    std::unique_ptr<slot[]> slots_;

    friend void open_cache(frame_cache&, std::int32_t, std::int32_t, std::size_t);
    friend std::int32_t get_cache(frame_cache&, std::int32_t, std::span<std::int32_t>);
    friend std::int32_t get_cache_masked(frame_cache&, std::int32_t, std::span<std::int32_t>,
                                         std::span<const std::int32_t>, std::int32_t);
    friend void put_cache(frame_cache&, std::int32_t, std::span<const std::int32_t>);
    friend void close_cache(frame_cache&);
};

// Sets the cache up for `requested` frames of `nxny` pixels, unless it is open already; nothing
// happens for nxny < 1 or requested < 2. The slots must fit into `memory_budget` bytes (0: half
// of the machine's physical memory); when slot i cannot be had, by the budget or the allocator,
// only i div 2 slots are kept (possibly none: then every get misses).
void open_cache(frame_cache& cache, std::int32_t nxny, std::int32_t requested, std::size_t memory_budget = 0);

// 0 and the frame's pixels copied into `image` when its slot holds exactly this frame; 1 (a miss)
// otherwise, also when the cache is not open or `image` is smaller than a frame.
std::int32_t get_cache(frame_cache& cache, std::int32_t frame, std::span<std::int32_t> image);

// As get_cache, and in the same pass every pixel that `trusted` marks -3, or whose value is below
// `minimum`, becomes -3 in `image` (the cached frame stays as it was read). A miss also when
// `trusted` is smaller than a frame.
std::int32_t get_cache_masked(frame_cache& cache, std::int32_t frame, std::span<std::int32_t> image,
                              std::span<const std::int32_t> trusted, std::int32_t minimum);

// Stores a copy of the frame in its slot, replacing the frame held there; nothing happens when the
// slot holds this frame already or the cache is not open.
void put_cache(frame_cache& cache, std::int32_t frame, std::span<const std::int32_t> image);

// Frees all slots; the cache is closed and may be opened again.
void close_cache(frame_cache& cache);

}  // namespace qem::frames

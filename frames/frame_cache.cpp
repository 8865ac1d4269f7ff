// Frame cache: opening and closing run in their own named critical sections and test the open
// flag before and inside; a get or put holds the lock of one slot for one copy.
#include "frames/frame_cache.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <unistd.h>

#include "frames/frame_image.hpp"

namespace qem::frames {

namespace {

// Pixel values -64 .. 65470 are held in 16 bits; others are listed as wide pixels. More wide
// pixels than one in sixteen, and the frame is held in 32 bits.
constexpr std::int32_t narrow_offset = 64;
// No narrow pixel can take this code: the largest, 65470, is stored as 65534.
constexpr std::uint16_t narrow_escape = 65535;
constexpr std::size_t wide_share = 16;

// Half of the physical memory, or 1 GiB when the system does not tell. Halving the page count
// before multiplying keeps the product small.
std::size_t default_budget()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return std::size_t{1} << 30;
    return static_cast<std::size_t>(pages) / 2 * static_cast<std::size_t>(page);
}

}  // namespace

// Frames n_ apart share a slot, so a new one displaces the old. With 10 slots, frames 1 and 11 go
// to slot 0, and frame 0 gives -1, moved up to slot 9. The 64-bit difference cannot overflow for
// the lowest frame number. n_ must not be 0, which the callers test first.
std::size_t frame_cache::index_of(std::int32_t frame) const
{
    const std::int64_t r = (std::int64_t{frame} - 1) % n_;
    return static_cast<std::size_t>(r < 0 ? r + n_ : r);
}

// The first call that opens the cache fixes its size; later calls change nothing until
// close_cache. Too little memory is no error: the cache gets fewer slots, or opens with none, and
// then each get misses and each put does nothing.
void open_cache(frame_cache& cache, std::int32_t nxny, std::int32_t requested, std::size_t memory_budget)
{
    if (cache.open_.load(std::memory_order_acquire)) return;
#pragma omp critical(init_cache_crit)
    {
        // The flag is tested again because another thread may have opened the cache while this one
        // waited. A request for one slot or fewer leaves it closed.
        if (!cache.open_.load(std::memory_order_relaxed) && nxny > 0 && requested > 1) {
            const std::size_t budget = memory_budget ? memory_budget : default_budget();
            // Counts four bytes per pixel, though a slot starts with only the 16-bit buffer of
            // two.
            const std::size_t per_slot = static_cast<std::size_t>(nxny) * sizeof(std::int32_t) + sizeof(frame_cache::slot);
            // Slot fit + 1 would exceed the budget: its failure keeps (fit + 1) div 2 slots.
            const std::size_t fit = budget / per_slot;
            // With room for 7 slots and 20 requested, (7 + 1) / 2 = 4 are kept; with room for
            // none, 0.
            std::int32_t n = static_cast<std::size_t>(requested) <= fit ? requested
                                                                         : static_cast<std::int32_t>((fit + 1) / 2);
            std::unique_ptr<frame_cache::slot[]> slots;
            try {
                if (n > 0) slots.reset(new frame_cache::slot[static_cast<std::size_t>(n)]);
            } catch (const std::bad_alloc&) {
                n = 0;
            }
            for (std::int32_t i = 0; i < n; ++i) {
                try {
                    slots[i].narrow = toolkit::make_page_buffer<std::uint16_t>(static_cast<std::size_t>(nxny));
                } catch (const std::bad_alloc&) {
                    const std::int32_t keep = (i + 1) / 2;  // slot i+1 failed: half of the i obtained, rounded up
                    // If the buffer for i = 5 fails, keep is 3 and the buffers of slots 3 and 4
                    // are given back. The slot objects stay in the array, but n_ keeps index_of
                    // away from them.
                    for (std::int32_t j = keep; j < i; ++j) slots[j].narrow.reset();
                    n = keep;
                    break;
                }
            }
            cache.slots_ = std::move(slots);
            cache.n_ = n;
            cache.nxny_ = nxny;
            // Set last, so a thread that sees the flag by an acquire load also sees the slots and
            // sizes stored above.
            cache.open_.store(true, std::memory_order_release);
        }
    }
}

// Returns 0 when the frame was copied, and 1 with `image` untouched when the cache is closed or
// empty, the image is too small or the slot holds another frame.
std::int32_t get_cache(frame_cache& cache, std::int32_t frame, std::span<std::int32_t> image)
{
    if (!cache.open_.load(std::memory_order_acquire) || cache.n_ == 0 ||
        image.size() < static_cast<std::size_t>(cache.nxny_))
        return 1;
    frame_cache::slot& s = cache.slots_[cache.index_of(frame)];
    s.lock.acquire();
    std::int32_t status = 1;
    // Tested under the lock, so put_cache cannot replace the pixels between this test and the
    // copy.
    if (s.frame.load(std::memory_order_relaxed) == frame) {
        const std::size_t n = static_cast<std::size_t>(cache.nxny_);
        if (s.holds_full) {
            std::memcpy(image.data(), s.full.get(), n * sizeof(std::int32_t));
        } else {
            const std::uint16_t* __restrict from = s.narrow.get();
            std::int32_t* __restrict to = image.data();
            for (std::size_t k = 0; k < n; ++k) to[k] = static_cast<std::int32_t>(from[k]) - narrow_offset;
            // The loop above turned each escape into 65535 - 64 = 65471; the list now overwrites
            // those places.
            for (const frame_cache::wide_pixel& w : s.wide) to[w.index] = w.value;
        }
        status = 0;
    }
    s.lock.release();
    return status;
}

// As get_cache, but masks in the same pass: a pixel becomes untrusted_pixel where `trusted` says
// so or where its value is below `minimum`.
std::int32_t get_cache_masked(frame_cache& cache, std::int32_t frame, std::span<std::int32_t> image,
                              std::span<const std::int32_t> trusted, std::int32_t minimum)
{
    const std::size_t n = static_cast<std::size_t>(cache.nxny_);
    if (!cache.open_.load(std::memory_order_acquire) || cache.n_ == 0 || image.size() < n || trusted.size() < n)
        return 1;
    frame_cache::slot& s = cache.slots_[cache.index_of(frame)];
    s.lock.acquire();
    std::int32_t status = 1;
    if (s.frame.load(std::memory_order_relaxed) == frame) {
        const std::int32_t* __restrict mask = trusted.data();
        std::int32_t* __restrict to = image.data();
        const auto used = [&](std::size_t k, std::int32_t v) {
            return (mask[k] == untrusted_pixel || v < minimum) ? untrusted_pixel : v;
        };
        if (s.holds_full) {
            const std::int32_t* __restrict from = s.full.get();
            for (std::size_t k = 0; k < n; ++k) to[k] = used(k, from[k]);
        } else {
            // The escape reads as a value of its own here; the list then puts the true values.
            const std::uint16_t* __restrict from = s.narrow.get();
            for (std::size_t k = 0; k < n; ++k) to[k] = used(k, static_cast<std::int32_t>(from[k]) - narrow_offset);
            // The true value must pass through the mask again, or a wide pixel in a masked place
            // would come out as trusted.
            for (const frame_cache::wide_pixel& w : s.wide) to[w.index] = used(w.index, w.value);
        }
        status = 0;
    }
    s.lock.release();
    return status;
}

// Stores the frame in its slot in place of whichever was there. The caller is not told when
// nothing is stored; a later get_cache then returns 1.
void put_cache(frame_cache& cache, std::int32_t frame, std::span<const std::int32_t> image)
{
    if (!cache.open_.load(std::memory_order_acquire) || cache.n_ == 0 ||
        image.size() < static_cast<std::size_t>(cache.nxny_))
        return;
    frame_cache::slot& s = cache.slots_[cache.index_of(frame)];
    // Tested without the lock: a stale answer only costs a second copy of the same frame.
    if (s.frame.load(std::memory_order_acquire) == frame) return;
    s.lock.acquire();
    const std::size_t n = static_cast<std::size_t>(cache.nxny_);
    // The slot is marked empty before its pixels change, so if memory runs out midway the old
    // number does not stand over mixed data.
    s.frame.store(frame_cache::empty_slot, std::memory_order_relaxed);
    s.wide.clear();
    s.holds_full = false;
    bool stored = true;
    try {
        // For 1600 pixels the list may hold 100; the 101st wide pixel ends the loop. Below 16
        // pixels the limit is 0, and the first wide pixel already calls for 32 bits.
        const std::size_t most_wide = n / wide_share;
        const std::int32_t* __restrict from = image.data();
        std::uint16_t* __restrict to = s.narrow.get();
        std::size_t k = 0;
        for (; k < n; ++k) {
            // Added in 64 bits, since a value near the 32-bit maximum would overflow. -64 gives 0
            // and 65470 gives 65534, both narrow; -65 and 65471 go to the list.
            const std::int64_t u = static_cast<std::int64_t>(from[k]) + narrow_offset;
            if (u >= 0 && u < narrow_escape) {
                to[k] = static_cast<std::uint16_t>(u);
                continue;
            }
            if (s.wide.size() == most_wide) break;
            to[k] = narrow_escape;
            s.wide.push_back({static_cast<std::uint32_t>(k), from[k]});
        }
        // k stops short of n only when the list was full. The whole frame is then copied from the
        // source, and the half-filled narrow buffer is ignored because holds_full is set.
        if (k < n) {
            // Made when a frame first needs it, then kept for later frames in this slot.
            if (!s.full) s.full = toolkit::make_page_buffer<std::int32_t>(n);
            std::memcpy(s.full.get(), from, n * sizeof(std::int32_t));
            s.wide.clear();
            s.holds_full = true;
        }
    } catch (const std::bad_alloc&) {
        stored = false;  // the frame is not cached; the slot stays empty
        s.wide.clear();
    }
    if (stored) s.frame.store(frame, std::memory_order_release);  // the number after the pixels
    s.lock.release();
}

// Frees the slots without taking their locks, so no get or put may still be running. The cache can
// be opened again afterwards, with another size.
void close_cache(frame_cache& cache)
{
    if (!cache.open_.load(std::memory_order_acquire)) return;
#pragma omp critical(close_cache_crit)
    {
        if (cache.open_.load(std::memory_order_relaxed)) {
            cache.open_.store(false, std::memory_order_release);
            cache.slots_.reset();
            cache.n_ = 0;
            cache.nxny_ = 0;
        }
    }
}

}  // namespace qem::frames

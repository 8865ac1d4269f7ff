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

std::size_t default_budget()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return std::size_t{1} << 30;
    return static_cast<std::size_t>(pages) / 2 * static_cast<std::size_t>(page);
}

}  // namespace

std::size_t frame_cache::index_of(std::int32_t frame) const
{
    const std::int64_t r = (std::int64_t{frame} - 1) % n_;
    return static_cast<std::size_t>(r < 0 ? r + n_ : r);
}

void open_cache(frame_cache& cache, std::int32_t nxny, std::int32_t requested, std::size_t memory_budget)
{
    if (cache.open_.load(std::memory_order_acquire)) return;
#pragma omp critical(init_cache_crit)
    {
        if (!cache.open_.load(std::memory_order_relaxed) && nxny > 0 && requested > 1) {
            const std::size_t budget = memory_budget ? memory_budget : default_budget();
            const std::size_t per_slot = static_cast<std::size_t>(nxny) * sizeof(std::int32_t) + sizeof(frame_cache::slot);
            // Slot fit + 1 would exceed the budget: its failure keeps (fit + 1) div 2 slots.
            const std::size_t fit = budget / per_slot;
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
                    slots[i].pixels = toolkit::make_page_buffer<std::int32_t>(static_cast<std::size_t>(nxny));
                } catch (const std::bad_alloc&) {
                    const std::int32_t keep = (i + 1) / 2;  // slot i+1 failed: half of the i obtained, rounded up
                    for (std::int32_t j = keep; j < i; ++j) slots[j].pixels.reset();
                    n = keep;
                    break;
                }
            }
            cache.slots_ = std::move(slots);
            cache.n_ = n;
            cache.nxny_ = nxny;
            cache.open_.store(true, std::memory_order_release);
        }
    }
}

std::int32_t get_cache(frame_cache& cache, std::int32_t frame, std::span<std::int32_t> image)
{
    if (!cache.open_.load(std::memory_order_acquire) || cache.n_ == 0 ||
        image.size() < static_cast<std::size_t>(cache.nxny_))
        return 1;
    frame_cache::slot& s = cache.slots_[cache.index_of(frame)];
    s.lock.acquire();
    std::int32_t status = 1;
    if (s.frame.load(std::memory_order_relaxed) == frame) {
        std::memcpy(image.data(), s.pixels.get(), static_cast<std::size_t>(cache.nxny_) * sizeof(std::int32_t));
        status = 0;
    }
    s.lock.release();
    return status;
}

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
        const std::int32_t* __restrict from = s.pixels.get();
        const std::int32_t* __restrict mask = trusted.data();
        std::int32_t* __restrict to = image.data();
        for (std::size_t k = 0; k < n; ++k) {
            const std::int32_t v = from[k];
            to[k] = (mask[k] == untrusted_pixel || v < minimum) ? untrusted_pixel : v;
        }
        status = 0;
    }
    s.lock.release();
    return status;
}

void put_cache(frame_cache& cache, std::int32_t frame, std::span<const std::int32_t> image)
{
    if (!cache.open_.load(std::memory_order_acquire) || cache.n_ == 0 ||
        image.size() < static_cast<std::size_t>(cache.nxny_))
        return;
    frame_cache::slot& s = cache.slots_[cache.index_of(frame)];
    // Tested without the lock: a stale answer only costs a second copy of the same frame.
    if (s.frame.load(std::memory_order_acquire) == frame) return;
    s.lock.acquire();
    std::memcpy(s.pixels.get(), image.data(), static_cast<std::size_t>(cache.nxny_) * sizeof(std::int32_t));
    s.frame.store(frame, std::memory_order_release);  // the number after the pixels
    s.lock.release();
}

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

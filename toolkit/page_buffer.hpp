// Buffers of whole frames that the kernel may back with huge pages. A frame of a 6M detector is
// 25 MB; faulting that in 4 KB pages costs more than decoding the frame, and the frame cache
// touches a new slot for each frame it takes until it is full.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

#include <sys/mman.h>

namespace qem::toolkit {

struct page_buffer_free {
    void operator()(void* p) const { std::free(p); }
};

template <class T>
using page_buffer = std::unique_ptr<T[], page_buffer_free>;

// Uninitialised room for n values of T; buffers of 2 MB and more are aligned to 2 MB and offered
// to the kernel for huge pages. Throws std::bad_alloc when the memory cannot be had.
template <class T>
page_buffer<T> make_page_buffer(std::size_t n)
{
    static_assert(std::is_trivially_destructible_v<T> && std::is_trivially_default_constructible_v<T>);
    constexpr std::size_t huge = std::size_t{2} << 20;
    if (n > (std::size_t(-1) - huge) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    void* p = nullptr;
    if (bytes >= huge) {
        p = std::aligned_alloc(huge, (bytes + huge - 1) / huge * huge);
#ifdef MADV_HUGEPAGE
        if (p) ::madvise(p, (bytes + huge - 1) / huge * huge, MADV_HUGEPAGE);  // advice only
#endif
    } else {
        p = std::malloc(bytes ? bytes : 1);
    }
    if (!p) throw std::bad_alloc();
    return page_buffer<T>(static_cast<T*>(p));
}

}  // namespace qem::toolkit

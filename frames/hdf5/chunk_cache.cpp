/*
 * Finds chunks by linear search and evicts the one with the smallest use stamp, drawn from a
 * counter that successful lookups and insertions advance.
 */
#include "frames/hdf5/chunk_cache.hpp"

#include <algorithm>

namespace qem::frames::hdf5 {

std::shared_ptr<const held_chunk> chunk_cache::find(const key& k)
{
    for (entry& e : held_)
        if (e.k == k) {
            e.used = ++clock_;
            return e.chunk;
        }
    return nullptr;
}

void chunk_cache::keep(const key& k, std::shared_ptr<const held_chunk> chunk)
{
    // A key already held keeps its old chunk, which find() marks as just used.
    if (!chunk || !fits(chunk->bytes.size()) || find(k)) return;
    const std::size_t size = chunk->bytes.size();
    while (!held_.empty() && (held_.size() >= most_chunks_ || bytes_ + size > most_bytes_)) {
        const auto oldest = std::min_element(held_.begin(), held_.end(),
                                             [](const entry& a, const entry& b) { return a.used < b.used; });
        // Subtracted before the last entry overwrites this one, while its size can still be read.
        bytes_ -= oldest->chunk->bytes.size();
        *oldest = std::move(held_.back());
        held_.pop_back();
    }
    held_.push_back({k, std::move(chunk), ++clock_});
    bytes_ += size;
}

}  // namespace qem::frames::hdf5

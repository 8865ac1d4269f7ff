// The chunks of an HDF5 data set that hold several frames each, kept once read so that the
// other frames of a chunk do not read it again: least recently used first out, within a
// count of chunks and a count of bytes. One cache belongs to one data set, so that no chunk
// of another data set or file can be found in it. Not locked: its owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qem::frames::hdf5 {

// A chunk as it was read: the bytes stored in the file (with the filters the file skipped for
// it), or the values of its frames after the library's own filters.
struct held_chunk {
    std::vector<unsigned char> bytes;
    std::uint32_t filters_skipped = 0;
};

class chunk_cache {
public:
    // A chunk of the data set: the part (data file), the first frame of the chunk in it, and
    // whether it is held as stored or as values.
    struct key {
        std::size_t part = 0;
        std::uint64_t first_frame = 0;
        bool stored = true;
        bool operator==(const key&) const = default;
    };

    chunk_cache(std::size_t most_chunks, std::size_t most_bytes) : most_chunks_(most_chunks), most_bytes_(most_bytes) {}

    // Whether a chunk of `bytes` bytes can be held at all.
    bool fits(std::size_t bytes) const { return most_chunks_ > 0 && bytes <= most_bytes_; }

    // The chunk when it is held (it is then the most recently used), otherwise null.
    std::shared_ptr<const held_chunk> find(const key& k);

    // Holds `chunk`, putting out the least recently used chunks until both bounds are kept; a
    // chunk that does not fit is not held. Readers keep the chunks they were handed, so a chunk
    // put out stays valid for them.
    void keep(const key& k, std::shared_ptr<const held_chunk> chunk);

    std::size_t chunks() const { return held_.size(); }
    std::size_t most_bytes() const { return most_bytes_; }
    std::size_t bytes() const { return bytes_; }

private:
    struct entry {
        key k;
        std::shared_ptr<const held_chunk> chunk;
        std::uint64_t used = 0;
    };
    std::size_t most_chunks_, most_bytes_;
    std::size_t bytes_ = 0;
    std::uint64_t clock_ = 0;
    std::vector<entry> held_;  // a few entries: searched in turn
};

}  // namespace qem::frames::hdf5

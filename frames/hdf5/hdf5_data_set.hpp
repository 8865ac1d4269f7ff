// One HDF5 data set of a rotation scan as pixel-array detectors write it: a master file with the
// geometry, the pixel mask and the rotation angles, and the frames as a three-dimensional stack
// (frame, y, x), either in /entry/data/data or spread over data files linked from the master
// as /entry/data/data_000001, data_000002, ...
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frames/hdf5/chunk_cache.hpp"

namespace qem::frames::hdf5 {

// What the master file says about the experiment; an item it lacks stays empty.
struct scan_geometry {
    std::optional<double> pixel_x_m, pixel_y_m;  // pixel sizes (m)
    std::optional<double> wavelength_a;          // Angstrom
    std::optional<double> distance_m;            // crystal to detector (m)
    std::optional<double> beam_x, beam_y;        // beam centre (pixels)
    std::optional<double> count_cutoff;          // counts
    std::optional<double> exposure_s;            // exposure time per frame (s)
    std::vector<double> omega;                   // start angle of each frame (degrees)
    std::optional<double> omega_increment;       // degrees per frame
};

// Status of a frame read.
namespace read_status {
inline constexpr std::int32_t ok = 0;
inline constexpr std::int32_t no_such_frame = -1;
inline constexpr std::int32_t unreadable = -2;
inline constexpr std::int32_t wrong_size = -3;
}  // namespace read_status

class data_set {
public:
    // Opens the data set of the master file `master`; null, with the reason in `error`, when it
    // cannot be opened or is not a stack of frames of one size.
    // `most_bytes` bounds the bytes of chunks held (see most_bytes_held).
    static std::unique_ptr<data_set> open(const std::string& master, std::string& error,
                                          std::size_t most_bytes = most_bytes_held);
    ~data_set();
    data_set(const data_set&) = delete;
    data_set& operator=(const data_set&) = delete;

    std::int32_t nx() const { return nx_; }
    std::int32_t ny() const { return ny_; }
    std::int32_t frames() const { return frames_; }
    std::int32_t bytes_per_pixel() const { return bytes_per_pixel_; }
    const scan_geometry& geometry() const { return geometry_; }
    // The spindle angle at the start of frame `frame` (counted from 1), where the master has it.
    std::optional<double> start_angle(std::int32_t frame) const;

    // Whether the data set holds data for frame `frame`: a frame beyond the last, of a data
    // file that is not linked, or whose storage was never written is missing.
    bool has_frame(std::int32_t frame) const;

    // Reads frame `frame` (counted from 1) into `image`, which holds exactly nx*ny pixels, x
    // fastest. Pixels of the detector's mask, values above 2,000,000,000 or above the count
    // cutoff the master states, beyond the signed 32-bit range, no number (real pixels), and
    // the largest value of an unsigned 8- or 16-bit type (255, 65535) become -3. Safe to call from many
    // threads at once: the HDF5 calls are serialised, the decompression is not. A chunk of
    // several frames is read from the file once for all of them while the cache holds it
    // (see chunks_read); of a bitshuffle-LZ4 chunk each frame decodes only its own part; a
    // deflate chunk too large to hold is inflated once per pass in groups of frames. Of a
    // bitshuffle-LZ4 chunk too large to hold, each frame reads from the file only the stored
    // blocks that hold it, located once per chunk. `above_cutoff`, when given, receives the
    // number of unmasked pixels above the count cutoff the master states (0 where it states none).
    std::int32_t read_frame(std::int32_t frame, std::span<std::int32_t> image,
                            std::int64_t* above_cutoff = nullptr) const;

    // How many chunks, or groups of frames of a chunk too large to hold, were read so far: a
    // stored chunk for our own decoding, the frames of a chunk of several (or of a group)
    // inflated here or read together through the library's filters, and a frame of a chunk of
    // several read alone through them, for which the library decompresses its chunk whole.
    std::uint64_t chunks_read() const { return chunks_read_.load(std::memory_order_relaxed); }

    // How many stored bytes of chunks were read from the file so far (chunks read whole, and
    // the parts of those too large to hold).
    std::uint64_t stored_bytes_read() const { return stored_bytes_read_.load(std::memory_order_relaxed); }

    // The cache's bounds: at most this many chunks of several frames, and at most this many
    // bytes of them, are held at once.
    static std::size_t most_chunks_held();
    static constexpr std::size_t most_bytes_held = std::size_t{512} << 20;

private:
    struct part;
    struct large_chunk;
    struct inflating_chunk;
    struct frame_place;
    struct fetched_chunk;
    data_set() = default;
    std::shared_ptr<const large_chunk> find_large_chunk(const part& p, std::size_t part_index,
                                                        std::uint64_t first_frame) const;
    std::shared_ptr<inflating_chunk> find_inflating_chunk(const part& p, std::size_t part_index,
                                                          std::uint64_t first_frame) const;
    const part* find_part(std::int32_t frame) const;
    // The chunk of a frame read for our own decoding, where its storage allows.
    fetched_chunk fetch_chunk(const frame_place& f) const;
    // The frame's stored values, as the file stores them, from its fetched chunk into `target`.
    std::int32_t decode_frame(const frame_place& f, const fetched_chunk& c, std::span<unsigned char> target) const;
    // The frame through the library's own reading and filters, as counts.
    std::int32_t read_through_library(const frame_place& f, std::span<std::int32_t> image) const;

    std::int64_t file_ = -1;
    std::vector<part> parts_;
    std::vector<std::uint32_t> masked_;  // indices of the masked pixels
    std::int32_t nx_ = 0, ny_ = 0, frames_ = 0, bytes_per_pixel_ = 0;
    scan_geometry geometry_;
    // Guarded by the lock of the HDF5 calls.
    mutable chunk_cache cache_{most_chunks_held(), most_bytes_held};
    mutable std::vector<std::shared_ptr<const large_chunk>> large_chunks_;  // located so far
    mutable std::vector<std::shared_ptr<inflating_chunk>> inflating_;       // the latest few
    mutable std::atomic<std::uint64_t> chunks_read_{0}, stored_bytes_read_{0};
};

}  // namespace qem::frames::hdf5

// The sums of the background frames that show the ice rings and the shade: INIT forms them
// while it reads the background range and leaves them in BKGSUMS.bin, so that ZARUZO reads no
// frame again; ZARUZO reads the frames itself when the file is missing or was made for other
// frames.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detector/zaruzo_tables.hpp"

namespace qem::frames {
struct data_plugin;
}

namespace qem::detector {

inline constexpr std::string_view background_sums_name = "BKGSUMS.bin";

// The frames of first .. last that are summed, by number: 0 .. 2 the group of a frame among
// the (at most 15, spread over the range) whose median shows the rings; -1 a frame summed
// only into the pooled sums (with `pooled`, up to 30 spread over the range, the groups' among
// them).
std::map<std::int32_t, int> background_sum_frames(std::int32_t first, std::int32_t last, bool pooled);

// The background of the frames summed and, where asked, their pooled sums: values of
// ring_background before the table's untrusted pixels are marked.
struct background_sums {
    std::vector<std::int32_t> background;  // empty when no frame of a group was read
    pooled_frames pooled;
};

// The sums while the frames are read, from any number of threads at once: a sum of pixel
// values saturates at the largest 32-bit value, which does not depend on the order of the
// frames, so neither the division of the frames among threads nor their order matters.
class background_frame_sums {
public:
    background_frame_sums(std::int32_t first, std::int32_t last, bool pooled, std::int32_t nx, std::int32_t ny);

    std::int32_t nx() const { return nx_; }
    std::int32_t ny() const { return ny_; }

    const std::map<std::int32_t, int>& frames() const { return group_of_; }
    // Frame `number` read: `image` (nx*ny) its pixels, empty when it could not be read. Frames
    // that are not summed are ignored.
    void take(std::int32_t number, std::span<const std::int32_t> image);
    // The frames summed that have not been taken, ascending.
    std::vector<std::int32_t> not_taken() const;
    // The result, once every frame has been taken, on the threads of the step; the sums are
    // given up.
    background_sums finish();

private:
    static constexpr std::size_t stripes = 16;
    std::map<std::int32_t, int> group_of_;
    bool pooled_;
    std::int32_t nx_, ny_;
    std::size_t n_;
    std::vector<std::int32_t> sums_[3], all_;
    std::vector<char> bad_;
    std::int32_t frames_in_[3] = {0, 0, 0}, frames_read_ = 0;
    std::vector<std::int32_t> taken_;
    std::mutex count_lock_;
    std::mutex stripe_lock_[stripes];
};

// Reads the frames that `sums` has not taken, without waiting for them, through `scratch` when
// compressed, and gives them to it: `name_pattern` is the frame-name template without its
// format, `frame_format` the 10-character format name (all blank: any reader).
void read_frames_not_taken(frames::data_plugin& plugin, std::string_view name_pattern, std::string_view frame_format,
                           std::string_view scratch, background_frame_sums& sums);

// What identifies the frames of the sums: the frame-name template with its format, the
// background range and the frame size. A template given without a format fits the file of
// its frames whatever the format.
struct background_sums_key {
    std::string name_template;
    std::int32_t first = 0, last = 0, nx = 0, ny = 0;
};

// BKGSUMS.bin: a text line naming the file, a line of the key and the pooled frame count, then
// the background and the pooled sums, nx*ny 32-bit values each in the machine's byte order.
// Writing removes an older file first, and writes none for sums without a background. False
// when the file cannot be written.
bool write_background_sums(std::string_view path, const background_sums_key& key, const background_sums& sums);

// The sums of the file, when it exists, is whole and has the key `key`; false otherwise.
bool read_background_sums(std::string_view path, const background_sums_key& key, background_sums& sums);

}  // namespace qem::detector

// The files through which a spot-finding job hands its strong pixels to the join: the strong
// pixel records, and the framed records of SPOT_nn.tmp with their writer and readers.
//
// SPOT_nn.tmp is a sequence of framed records (see framed_records.hpp):
//   1. the strong_pixel_histogram (32767 int32: counter v at position v);
//   2. the number of subtasks S (int32);
//   3. per subtask: its first and last position in the task's frame list (2 int32, from 1);
//      then per position the frame number and the number k of strong pixels on it (2 int32),
//      followed, when k > 0, by one record of k packed strong_pixel_records (int32 pixel index,
//      int16 value; 6 bytes each) in increasing pixel index;
//   4. the CPU seconds and the wall-clock seconds of the job (2 float32).
// The subtask files SPOT_nnss.tmp hold the packed pixel records alone, without framing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <vector>

#include "formats/framed_records.hpp"

namespace qem::formats {

// One strong pixel of a frame: its index (y - 1) * NX + x, counted from 1, and its class 2..127.
struct strong_pixel_record {
    std::int32_t index = 0;
    std::int16_t value = 0;
};
inline constexpr std::size_t strong_pixel_record_bytes = 6;

// Counter v (1..32767) at position v - 1: the number of strong pixels of value v.
inline constexpr std::size_t histogram_counters = 32767;
struct strong_pixel_histogram {
    std::vector<std::int32_t> counts = std::vector<std::int32_t>(histogram_counters, 0);
};

// Packing of strong-pixel records (little-endian).
void pack_pixels(std::span<const strong_pixel_record> pixels, std::vector<unsigned char>& out);
void unpack_pixels(std::span<const unsigned char> bytes, std::vector<strong_pixel_record>& out);

// Writer of SPOT_nn.tmp on an open file, record by record in the order of the layout; any
// write error makes ok() false.
class spot_task_writer {
public:
    explicit spot_task_writer(std::FILE* file) : out_(file) {}
    void histogram(std::span<const std::int32_t> counts) { out_.write_int32s(counts); }
    void subtask_count(std::int32_t subtasks) { out_.write_int32s(std::span(&subtasks, 1)); }
    // The first and last position (from 1) of the subtask's frames in the task's frame list.
    void subtask_range(std::int32_t first, std::int32_t last);
    // One frame with its strong pixels, `packed` holding `count` packed records.
    void frame(std::int32_t frame, std::int32_t count, std::span<const unsigned char> packed);
    void times(float cpu_seconds, float wall_seconds);
    bool ok() const { return out_.ok(); }

private:
    record_writer out_;
};

enum class spot_task_read { ok, empty, error };

// Adds the histogram of a SPOT_nn.tmp (its first record) to `sum`, histogram_counters counters;
// `empty` for a file without records.
spot_task_read read_spot_task_histogram(std::FILE* f, std::span<std::int64_t> sum);

// All frames of a SPOT_nn.tmp: `on_frame` receives each frame number with its pixels, and
// `times` the CPU and wall-clock seconds. `empty` for a file without records; `error` for a
// record that is missing, short, of another size or out of place.
spot_task_read read_spot_task_pixels(
    std::FILE* f, const std::function<void(std::int32_t, std::span<const strong_pixel_record>)>& on_frame,
    float times[2]);

}  // namespace qem::formats

// The files through which a spot-finding job hands its strong pixels to the join: the record
// types, the names of task and subtask files, and the framed binary records of SPOT_nn.tmp.
//
// SPOT_nn.tmp is a sequence of records, each framed by its byte count (little-endian int32)
// before and after, so that a reader can take or skip a record whole:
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
#include <span>
#include <string>
#include <vector>

namespace qem::spots {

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

// "LP_07.tmp" for task 7, "SPOT_0703.tmp" for subtask 3 of task 7, and so on.
std::string task_file(const std::string& prefix, std::int32_t task);
std::string subtask_file(const std::string& prefix, std::int32_t task, std::int32_t subtask);

// Packing of strong-pixel records (little-endian).
void pack_pixels(std::span<const strong_pixel_record> pixels, std::vector<unsigned char>& out);
void unpack_pixels(std::span<const unsigned char> bytes, std::vector<strong_pixel_record>& out);

// Writer of framed records on an open file; any write error makes ok() false.
class record_writer {
public:
    explicit record_writer(std::FILE* file) : file_(file) {}
    bool write(std::span<const unsigned char> payload);
    bool write_int32s(std::span<const std::int32_t> values);
    bool write_floats(std::span<const float> values);
    bool ok() const { return ok_; }

private:
    std::FILE* file_;
    bool ok_ = true;
    std::vector<unsigned char> buffer_;
};

// Reader of framed records from an open file.
enum class record_status { ok, end_of_file, error };
class record_reader {
public:
    explicit record_reader(std::FILE* file);
    // The next record's payload; end_of_file when the file ends before the record starts,
    // error when it ends inside it or the framing does not match.
    record_status read(std::vector<unsigned char>& payload);
    // The next record, which must hold exactly values.size() int32 (or floats).
    record_status read_int32s(std::span<std::int32_t> values);
    record_status read_floats(std::span<float> values);

private:
    std::FILE* file_;
    long long remaining_ = -1;  // bytes left in the file, when it can be told
    std::vector<unsigned char> buffer_;
};

}  // namespace qem::spots

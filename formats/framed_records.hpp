// The framed binary records of the task files that the workers of a forked step leave for its
// join: each record is preceded and followed by its byte count (little-endian int32), so that
// a reader can take or skip a record whole. Also the names of the task files.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace qem::formats {

// "LP_07.tmp" for task 7, "SPOT_0703.tmp" for subtask 3 of task 7, and so on.
std::string task_file(const std::string& prefix, std::int32_t task);
std::string subtask_file(const std::string& prefix, std::int32_t task, std::int32_t subtask);

// The values of the task files are little-endian, whatever the machine.
inline void store_le32(unsigned char* p, std::uint32_t v)
{
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline std::uint32_t load_le32(const unsigned char* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline void store_le16(unsigned char* p, std::uint16_t v)
{
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
    std::memcpy(p, &v, 2);
}

inline std::uint16_t load_le16(const unsigned char* p)
{
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
    return v;
}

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

}  // namespace qem::formats

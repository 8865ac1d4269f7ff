// Framed binary records of the task files, and their names.
#include "formats/framed_records.hpp"

#include <bit>

#include "toolkit/fortran_format.hpp"

namespace qem::formats {

// Builds the names of the task files and writes and reads their records, each a 4-byte count, the
// payload and the same count again. The int32 and float calls convert through a buffer kept
// between calls and pass through the plain write or read, so framing is handled in one place. The
// writer remembers a failure and refuses all later records; the reader keeps no such flag, so its
// caller has to stop at the first error.
std::string task_file(const std::string& prefix, std::int32_t task)
{
    std::string n = prefix;
    toolkit::put_i(n, task, 2, 2);
    return n + ".tmp";
}

std::string subtask_file(const std::string& prefix, std::int32_t task, std::int32_t subtask)
{
    std::string n = prefix;
    toolkit::put_i(n, task, 2, 2);
    toolkit::put_i(n, subtask, 2, 2);
    return n + ".tmp";
}

bool record_writer::write(std::span<const unsigned char> payload)
{
    if (!ok_) return false;
    // The count must fit a signed int32, so a longer payload is refused before a byte of it is
    // written.
    if (payload.size() > 0x7fffffffu) return ok_ = false;
    unsigned char frame[4];
    store_le32(frame, static_cast<std::uint32_t>(payload.size()));
    // An empty payload is still a record: two zero counts, 8 bytes in all.
    if (std::fwrite(frame, 1, 4, file_) != 4 ||
        (!payload.empty() && std::fwrite(payload.data(), 1, payload.size(), file_) != payload.size()) ||
        std::fwrite(frame, 1, 4, file_) != 4)
        ok_ = false;
    return ok_;
}

bool record_writer::write_int32s(std::span<const std::int32_t> values)
{
    buffer_.resize(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i)
        store_le32(buffer_.data() + 4 * i, static_cast<std::uint32_t>(values[i]));
    return write(buffer_);
}

bool record_writer::write_floats(std::span<const float> values)
{
    buffer_.resize(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i)
        store_le32(buffer_.data() + 4 * i, std::bit_cast<std::uint32_t>(values[i]));
    return write(buffer_);
}

record_reader::record_reader(std::FILE* file) : file_(file)
{
    // A damaged length field must not make the reader allocate more than the file holds.
    const long here = std::ftell(file_);
    if (here >= 0 && std::fseek(file_, 0, SEEK_END) == 0) {
        const long end = std::ftell(file_);
        // Counted from the current position, so a file may be handed over part way through. If the
        // size cannot be told, remaining_ stays -1 and read() skips its length check.
        if (end >= here) remaining_ = end - here;
        std::fseek(file_, here, SEEK_SET);
    }
}

record_status record_reader::read(std::vector<unsigned char>& payload)
{
    unsigned char frame[4];
    const std::size_t got = std::fread(frame, 1, 4, file_);
    // Only an end before the first byte is a regular end; one to three bytes of a count are an
    // error.
    if (got == 0 && std::feof(file_)) return record_status::end_of_file;
    if (got != 4) return record_status::error;
    const std::uint32_t n = load_le32(frame);
    if (n > 0x7fffffffu) return record_status::error;
    if (remaining_ >= 0) {
        // The 8 bytes are the two counts. With 20 bytes left a count of 12 just fits and 13 is an
        // error, found before the payload is allocated.
        if (static_cast<long long>(n) + 8 > remaining_) return record_status::error;
        remaining_ -= static_cast<long long>(n) + 8;
    }
    payload.resize(n);
    if (n && std::fread(payload.data(), 1, n, file_) != n) return record_status::error;
    unsigned char trailer[4];
    if (std::fread(trailer, 1, 4, file_) != 4 || load_le32(trailer) != n) return record_status::error;
    return record_status::ok;
}

record_status record_reader::read_int32s(std::span<std::int32_t> values)
{
    const record_status st = read(buffer_);
    if (st != record_status::ok) return st;
    // A record of another length has been consumed by now, but `values` is still untouched.
    if (buffer_.size() != values.size() * 4) return record_status::error;
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<std::int32_t>(load_le32(buffer_.data() + 4 * i));
    return record_status::ok;
}

record_status record_reader::read_floats(std::span<float> values)
{
    const record_status st = read(buffer_);
    if (st != record_status::ok) return st;
    if (buffer_.size() != values.size() * 4) return record_status::error;
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::bit_cast<float>(load_le32(buffer_.data() + 4 * i));
    return record_status::ok;
}

}  // namespace qem::formats

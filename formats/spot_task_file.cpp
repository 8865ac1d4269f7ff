// SPOT_nn.tmp: packed strong pixels, the writer and the readers of its records.
#include "formats/spot_task_file.hpp"

namespace qem::formats {

// Fields are stored one by one because the struct in memory is usually padded beyond 6 bytes.
// Index 1000 with value 5 becomes the bytes E8 03 00 00 05 00.
void pack_pixels(std::span<const strong_pixel_record> pixels, std::vector<unsigned char>& out)
{
    out.resize(pixels.size() * strong_pixel_record_bytes);
    unsigned char* p = out.data();
    for (const strong_pixel_record& r : pixels) {
        store_le32(p, static_cast<std::uint32_t>(r.index));
        store_le16(p + 4, static_cast<std::uint16_t>(r.value));
        p += strong_pixel_record_bytes;
    }
}

void unpack_pixels(std::span<const unsigned char> bytes, std::vector<strong_pixel_record>& out)
{
    // Bytes after the last whole record are dropped: 20 bytes give 3 records.
    // read_spot_task_pixels checks the exact size before calling.
    const std::size_t n = bytes.size() / strong_pixel_record_bytes;
    out.resize(n);
    const unsigned char* p = bytes.data();
    for (std::size_t i = 0; i < n; ++i, p += strong_pixel_record_bytes) {
        out[i].index = static_cast<std::int32_t>(load_le32(p));
        out[i].value = static_cast<std::int16_t>(load_le16(p + 4));
    }
}


void spot_task_writer::subtask_range(std::int32_t first, std::int32_t last)
{
    const std::int32_t range[2] = {first, last};
    out_.write_int32s(range);
}

void spot_task_writer::frame(std::int32_t frame, std::int32_t count, std::span<const unsigned char> packed)
{
    const std::int32_t head[2] = {frame, count};
    out_.write_int32s(head);
    // A frame without pixels gets no pixel record at all, and the reader skips its read on the
    // same condition; an empty record here would put the reader out of step. `packed` must be
    // exactly count * 6 bytes long, or the reader refuses it.
    if (count > 0) out_.write(packed);
}

// Has to be the last call, after the frames of every subtask, since the reader looks for the times
// there.
void spot_task_writer::times(float cpu_seconds, float wall_seconds)
{
    const float t[2] = {cpu_seconds, wall_seconds};
    out_.write_floats(t);
}

spot_task_read read_spot_task_histogram(std::FILE* f, std::span<std::int64_t> sum)
{
    record_reader r(f);
    std::vector<std::int32_t> counts(histogram_counters);
    const record_status st = r.read_int32s(counts);
    if (st == record_status::end_of_file) return spot_task_read::empty;
    if (st != record_status::ok) return spot_task_read::error;
    // Added only once the whole record has been read, so a failed file leaves `sum` unchanged. The
    // 64-bit sums leave room for the counters of many files.
    for (std::size_t v = 0; v < histogram_counters; ++v) sum[v] += counts[v];
    return spot_task_read::ok;
}

// Frames are handed on while the file is being read, so an error may follow after on_frame has
// already run; the caller must then discard what it collected. The span given to on_frame points
// into a buffer reused for the next frame.
spot_task_read read_spot_task_pixels(
    std::FILE* f, const std::function<void(std::int32_t, std::span<const strong_pixel_record>)>& on_frame,
    float times[2])
{
    record_reader r(f);
    std::vector<unsigned char> bytes;
    record_status st = r.read(bytes);
    if (st == record_status::end_of_file) return spot_task_read::empty;
    // The histogram is read only to get past it, with its size checked: 32767 * 4 = 131068 bytes.
    if (st != record_status::ok || bytes.size() != histogram_counters * 4) return spot_task_read::error;
    std::int32_t subtasks = 0;
    if (r.read_int32s(std::span<std::int32_t>(&subtasks, 1)) != record_status::ok || subtasks < 0)
        return spot_task_read::error;
    std::vector<strong_pixel_record> pixels;
    for (std::int32_t s = 0; s < subtasks; ++s) {
        std::int32_t range[2];
        // A last position one below the first, such as 5 and 4, is a valid subtask without frames.
        if (r.read_int32s(range) != record_status::ok || range[1] < range[0] - 1) return spot_task_read::error;
        // The 64-bit counter lets the loop end even when the last position is the largest 32-bit
        // value.
        for (std::int64_t p = range[0]; p <= range[1]; ++p) {
            std::int32_t head[2];
            if (r.read_int32s(head) != record_status::ok || head[1] < 0) return spot_task_read::error;
            // Cleared for each frame, so one with no pixels hands on an empty span and not the
            // previous frame's pixels.
            pixels.clear();
            if (head[1] > 0) {
                if (r.read(bytes) != record_status::ok ||
                    bytes.size() != static_cast<std::size_t>(head[1]) * strong_pixel_record_bytes)
                    return spot_task_read::error;
                unpack_pixels(bytes, pixels);
            }
            on_frame(head[0], pixels);
        }
    }
    if (r.read_floats(std::span<float>(times, 2)) != record_status::ok) return spot_task_read::error;
    return spot_task_read::ok;
}

}  // namespace qem::formats

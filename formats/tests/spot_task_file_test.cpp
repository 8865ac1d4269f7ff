// SPOT_nn.tmp: what the writer puts on disk, read back by the two readers, and the damaged files
// that the pixel reader refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/spot_task_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace qf = qem::formats;

// The deleter holds no null check because unique_ptr calls it only for a non-null pointer, so a
// failed fopen never reaches fclose.
struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Serves both as the sample's input and as the record of what the pixel reader hands back, so the
// two can be compared frame by frame.
struct frame_pixels {
    std::int32_t frame = 0;
    std::vector<qf::strong_pixel_record> pixels;
};

// Two subtasks: frames 5 and 6 (the second without strong pixels), then frame 7.
const std::vector<std::vector<frame_pixels>> subtasks = {
    {{5, {{3, 2}, {17, 127}, {2000001, 40}}}, {6, {}}},
    {{7, {{1, 9}}}},
};

// Writes the sample in the order the format needs: histogram, number of subtasks, then for each
// subtask its range and its frames, and the times last. The ASSERT inside leaves only this
// function, not the test that called it.
void write_sample(const std::string& name)
{
    file_ptr f(std::fopen(name.c_str(), "wb"));
    ASSERT_TRUE(f);
    qf::spot_task_writer w(f.get());
    qf::strong_pixel_histogram h;
    h.counts[1] = 4;
    h.counts[qf::histogram_counters - 1] = 2;
    w.histogram(h.counts);
    w.subtask_count(static_cast<std::int32_t>(subtasks.size()));
    // Positions count frames from 1 across all subtasks and are not frame numbers: the first
    // subtask gets 1 to 2, the second 3 to 3, though their frames are 5, 6 and 7.
    std::int32_t position = 1;
    std::vector<unsigned char> bytes;
    for (const auto& sub : subtasks) {
        w.subtask_range(position, position + static_cast<std::int32_t>(sub.size()) - 1);
        position += static_cast<std::int32_t>(sub.size());
        for (const frame_pixels& fp : sub) {
            qf::pack_pixels(fp.pixels, bytes);
            // The count is passed beside the packed bytes. Frame 6 passes a count of 0, for which
            // the file holds a head record and nothing more.
            w.frame(fp.frame, static_cast<std::int32_t>(fp.pixels.size()), bytes);
        }
    }
    w.times(1.5f, 2.25f);
    EXPECT_TRUE(w.ok());
}

// Collects each frame the reader delivers and returns the reader's status. The open is checked
// with EXPECT because ASSERT cannot be used in a function that returns a value.
qf::spot_task_read read_pixels(const std::string& name, std::vector<frame_pixels>& got, float times[2])
{
    file_ptr f(std::fopen(name.c_str(), "rb"));
    EXPECT_TRUE(f);
    got.clear();
    return qf::read_spot_task_pixels(
        f.get(),
        [&](std::int32_t frame, std::span<const qf::strong_pixel_record> p) {
            // The pixels are copied out of the span, so the result does not depend on how long the
            // reader keeps its buffer.
            got.push_back({frame, {p.begin(), p.end()}});
        },
        times);
}

std::string bytes_of(const std::string& name)
{
    file_ptr f(std::fopen(name.c_str(), "rb"));
    std::string s;
    // The character is kept as an int until it has been compared: in a char, the byte 0xff could
    // be mistaken for EOF and end the copy early.
    for (int c; (c = std::fgetc(f.get())) != EOF;) s += static_cast<char>(c);
    return s;
}

// The file is closed on return, so the bytes are flushed before a reader opens it again.
void put_bytes(const std::string& name, const std::string& s)
{
    file_ptr f(std::fopen(name.c_str(), "wb"));
    std::fwrite(s.data(), 1, s.size(), f.get());
}

// Assembles the number byte by byte, lowest first, whatever the byte order of the machine. The
// step through unsigned char stops a byte above 0x7f from being sign-extended over the higher
// ones.
std::uint32_t le32(const std::string& s, std::size_t at)
{
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

TEST(SpotTaskFile, RoundTripAndLayout)
{
    qem::testing::temp_dir dir(true);
    write_sample("SPOT_01.tmp");

    // The layout, read with a parser of its own: the histogram record, S, and per subtask its
    // range, then per frame the frame number and count with the packed pixels (6 bytes each).
    const std::string b = bytes_of("SPOT_01.tmp");
    // Each record is framed by its byte length, four bytes before and four after, so a payload of
    // n bytes takes n + 8 in the file. The steps of the offset below follow from this: 12 for one
    // integer, 16 for two.
    ASSERT_EQ(le32(b, 0), 4 * qf::histogram_counters);
    std::size_t at = 8 + 4 * qf::histogram_counters;
    EXPECT_EQ(le32(b, at), 4u);
    EXPECT_EQ(le32(b, at + 4), 2u);  // S
    at += 12;
    EXPECT_EQ(le32(b, at + 4), 1u);  // the first subtask's positions 1 ... 2
    EXPECT_EQ(le32(b, at + 8), 2u);
    at += 16;
    EXPECT_EQ(le32(b, at + 4), 5u);  // frame 5 with 3 pixels
    EXPECT_EQ(le32(b, at + 8), 3u);
    at += 16;
    // Three pixels of 6 bytes give 18. The third starts 12 bytes into the payload, with its index
    // in four bytes and its value from byte 16; the whole record takes 26.
    ASSERT_EQ(le32(b, at), 18u);
    EXPECT_EQ(le32(b, at + 4 + 12), 2000001u);
    EXPECT_EQ(static_cast<unsigned char>(b[at + 4 + 16]), 40);
    at += 26;
    EXPECT_EQ(le32(b, at + 8), 0u);  // frame 6 without pixels: no pixel record follows
    at += 16;
    EXPECT_EQ(le32(b, at + 4), 3u);  // the second subtask's position 3
    EXPECT_EQ(le32(b, at + 8), 3u);
    // What remains from the second subtask's range on: the range (16), the head of frame 7 (16),
    // its single pixel (6 + 8 = 14) and the two times (16).
    EXPECT_EQ(b.size(), at + 16 + 16 + 14 + 16);

    file_ptr f(std::fopen("SPOT_01.tmp", "rb"));
    // The sums start at 1 rather than 0 to show that the reader adds to what is there: 1 + 4 = 5
    // and 1 + 2 = 3, while an empty counter stays 1.
    std::vector<std::int64_t> sum(qf::histogram_counters, 1);
    ASSERT_EQ(qf::read_spot_task_histogram(f.get(), sum), qf::spot_task_read::ok);
    EXPECT_EQ(sum[0], 1);
    EXPECT_EQ(sum[1], 5);
    EXPECT_EQ(sum[qf::histogram_counters - 1], 3);

    std::vector<frame_pixels> got;
    float times[2] = {};
    ASSERT_EQ(read_pixels("SPOT_01.tmp", got, times), qf::spot_task_read::ok);
    ASSERT_EQ(got.size(), 3u);
    // The reader delivers one flat sequence of frames, so i runs on across the subtasks and is not
    // reset for each.
    for (std::size_t i = 0, s = 0; s < subtasks.size(); ++s)
        for (const frame_pixels& want : subtasks[s]) {
            EXPECT_EQ(got[i].frame, want.frame);
            ASSERT_EQ(got[i].pixels.size(), want.pixels.size());
            for (std::size_t p = 0; p < want.pixels.size(); ++p) {
                EXPECT_EQ(got[i].pixels[p].index, want.pixels[p].index);
                EXPECT_EQ(got[i].pixels[p].value, want.pixels[p].value);
            }
            ++i;
        }
    EXPECT_EQ(times[0], 1.5f);
    EXPECT_EQ(times[1], 2.25f);
}

TEST(SpotTaskFile, EmptyAndDamagedFiles)
{
    qem::testing::temp_dir dir(true);
    write_sample("GOOD.tmp");
    const std::string good = bytes_of("GOOD.tmp");
    const std::size_t s_at = 8 + 4 * qf::histogram_counters;  // the record of S
    // Skips the record of S (12 bytes) and the first subtask's range (16). Within the head record
    // the frame number is at offset 4 and the pixel count at offset 8.
    const std::size_t frame5 = s_at + 12 + 16;                // frame 5's head record
    const struct {
        const char* what;
        std::function<std::string()> bytes;
        qf::spot_task_read expected;
    } cases[] = {
        {"empty file", [] { return std::string(); }, qf::spot_task_read::empty},
        {"cut inside the last record", [&] { return good.substr(0, good.size() - 3); }, qf::spot_task_read::error},
        {"times missing", [&] { return good.substr(0, good.size() - 16); }, qf::spot_task_read::error},
        {"histogram of another size",
         [&] {
             // A histogram record of one counter, the rest of the file as it was.
             return std::string("\x04\0\0\0\0\0\0\0\x04\0\0\0", 12) + good.substr(s_at);
         },
         qf::spot_task_read::error},
        {"negative subtask count",
         [&] {
             std::string b = good;
             // Offset 4 steps over the length mark, so the record stays well framed and only its
             // value turns into -1.
             b.replace(s_at + 4, 4, std::string("\xff\xff\xff\xff", 4));
             return b;
         },
         qf::spot_task_read::error},
        {"pixel count other than the pixel record holds",
         [&] {
             std::string b = good;
             // Changes the low byte of the count from 3 to 2. The pixel record still holds 18
             // bytes where two pixels would take 12, and this mismatch must be noticed.
             b[frame5 + 8] = 2;
             return b;
         },
         qf::spot_task_read::error},
        {"negative pixel count",
         [&] {
             std::string b = good;
             b.replace(frame5 + 8, 4, std::string("\xff\xff\xff\xff", 4));
             return b;
         },
         qf::spot_task_read::error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put_bytes("SPOT_01.tmp", c.bytes());
        std::vector<frame_pixels> got;
        float times[2];
        EXPECT_EQ(read_pixels("SPOT_01.tmp", got, times), c.expected);
    }
    // The histogram reader must tell an empty file from a damaged one as well, not just the pixel
    // reader.
    put_bytes("SPOT_01.tmp", "");
    file_ptr f(std::fopen("SPOT_01.tmp", "rb"));
    std::vector<std::int64_t> sum(qf::histogram_counters, 0);
    EXPECT_EQ(qf::read_spot_task_histogram(f.get(), sum), qf::spot_task_read::empty);
}

}  // namespace

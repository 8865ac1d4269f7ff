// The CBF reader: our own files pixel for pixel, header-only reads, damaged files, the MIME header
// variants that decide between 0, -3 and -4, and files that CBFlib wrote.
#include "frames/cbf_reader.hpp"

#include <filesystem>
#include <limits>

#include "frames/byte_offset.hpp"
#include "frames/cbf_writer.hpp"
#include "frames/tests/frames_test_support.hpp"

namespace qem::frames {
namespace {

using testing::read_file;
using testing::temp_dir;
using testing::write_file;

// These four bytes stand directly before the compressed pixels. Tests that cut or inspect a file
// take the position of the marker plus 4 as the first data byte.
const std::string marker("\x0C\x1A\x04\xD5", 4);

std::string compressed(const std::vector<std::int32_t>& pixels)
{
    std::string out(static_cast<std::size_t>(byte_offset_size(pixels)), '\0');
    byte_offset_encode(pixels, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// Tests replace or remove these lines by index: 0 content type, 1 conversion, 2 encoding, 4
// element type, 5 byte order, 6 and 7 the sizes. Keep the order when changing the list. The stated
// binary size of 100 is fixed and does not follow the pixels given to crafted().
std::vector<std::string> mime_lines(std::int64_t nx, std::int64_t ny)
{
    return {"Content-Type: application/octet-stream;",
            "     conversions=\"x-CBF_BYTE_OFFSET\"",
            "Content-Transfer-Encoding: BINARY",
            "X-Binary-Size: 100",
            "X-Binary-Element-Type: \"signed 32-bit integer\"",
            "X-Binary-Element-Byte-Order: LITTLE_ENDIAN",
            "X-Binary-Size-Fastest-Dimension: " + std::to_string(nx),
            "X-Binary-Size-Second-Dimension: " + std::to_string(ny)};
}

// A CBF file of our own making around the given MIME header lines.
std::string crafted(const std::vector<std::string>& mime, const std::vector<std::int32_t>& pixels,
                    const std::string& eol = "\r\n", const std::string& first = "###CBF: VERSION 1.5")
{
    std::string s = first + eol + eol + "data_x" + eol + eol + "_array_data.data" + eol + ";" + eol +
                    "--CIF-BINARY-FORMAT-SECTION--" + eol;
    for (const std::string& l : mime) s += l + eol;
    // The empty line ends the MIME header; the marker must follow it at once, and the pixel bytes
    // the marker. The closing boundary comes straight after the data, without padding.
    s += eol + marker + compressed(pixels) + "--CIF-BINARY-FORMAT-SECTION----" + eol + ";" + eol;
    return s;
}

struct read_result {
    std::int32_t status;
    frame_header header;
    std::vector<std::int32_t> image;
};

read_result read(const std::string& path, std::size_t capacity, std::int32_t debug = 0)
{
    // The header starts at 7 and the pixels at -99, values the reader does not produce in these
    // tests. An expected -1 in the header thus proves that the reader set it, and a remaining -99
    // that a pixel was not written.
    read_result r{0, {7, 7, 7.0f, 7.0f}, std::vector<std::int32_t>(capacity, -99)};
    r.status = read_cbf_frame(debug, path, r.image, r.header);
    return r;
}

TEST(CbfReader, ReadsOurOwnFilesPixelForPixel)
{
    temp_dir dir;
    const int nx = 300, ny = 211;
    std::vector<std::int32_t> image = testing::synthetic_frame(nx, ny, 11);
    // Steps from 0 to each side of the one-byte and two-byte limits, so that all three delta forms
    // occur in one file. The step from 2000000000 to -2147483647 also exceeds 32 bits and wraps.
    const std::vector<std::int32_t> edges{-3, 0, 2000000000, -2147483647, 0,   127, 0, -127, 0, 128,
                                          0,  -128, 0, 32767, 0, -32767, 0, 32768, 0, -32768, 0};
    std::copy(edges.begin(), edges.end(), image.begin() + 500);
    const std::string path = dir.file("own.cbf");
    ASSERT_EQ(write_cbf_frame(path, {}, image, nx, ny), 0);
    // The writer fills its file up to whole records of 4096 bytes, so padding follows the data and
    // the reader must stop by pixel count.
    ASSERT_EQ(std::filesystem::file_size(path) % 4096, 0u);
    const read_result r = read(path + "   ", image.size());  // trailing blanks of the name are ignored
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.header.nx, nx);
    EXPECT_EQ(r.header.ny, ny);
    // The file gives the reader no pixel size, and -1 stands for unknown.
    EXPECT_EQ(r.header.qx, -1.0f);
    EXPECT_EQ(r.header.qy, -1.0f);
    EXPECT_EQ(r.image, image);
}

TEST(CbfReader, ValuesAboveTwoBillionComeBackAsUntrusted)
{
    temp_dir dir;
    // The limit itself, 2000000000, is still a count; the value one above it is not.
    const std::vector<std::int32_t> image{2000000001, 2000000000, std::numeric_limits<std::int32_t>::max(), 4};
    const std::string path = dir.file("big.cbf");
    ASSERT_EQ(write_cbf_frame(path, {}, image, 2, 2), 0);
    const read_result r = read(path, 4);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.image, (std::vector<std::int32_t>{-3, 2000000000, -3, 4}));
}

// Of an unsigned 8- or 16-bit element type the largest value is no count; of a 32-bit type,
// signed or not, it is one. The header's Count_cutoff (1000 here) limits no type: the counts
// above it are overloads, for OVERLOAD= to name.
TEST(CbfReader, LargestValueOfANarrowUnsignedElementTypeIsUntrusted)
{
    // Holds the largest 8-bit and 16-bit values with their neighbours below, and 1000 and 1001 on
    // either side of the cutoff. All are stored as 32-bit deltas whatever type the header names,
    // so only the named type changes the result.
    const std::vector<std::int32_t> stored{0, 254, 255, 1000, 1001, 65534, 65535};
    struct c {
        const char* type;
        std::vector<std::int32_t> expected;
    };
    // The type must be recognised with or without quotes and in either case. For 8 bits, every
    // stored value from 255 up is expected as -3, not just 255 itself.
    const std::vector<c> cases{
        {"\"signed 32-bit integer\"", stored},
        {"\"unsigned 32-bit integer\"", stored},
        {"\"signed 16-bit integer\"", stored},
        {"\"unsigned 16-bit integer\"", {0, 254, 255, 1000, 1001, 65534, -3}},
        {"unsigned 16-bit integer", {0, 254, 255, 1000, 1001, 65534, -3}},
        {"\"UNSIGNED 16-BIT INTEGER\"", {0, 254, 255, 1000, 1001, 65534, -3}},
        {"\"unsigned 8-bit integer\"", {0, 254, -3, -3, -3, -3, -3}},
    };
    temp_dir dir;
    for (const c& k : cases) {
        std::vector<std::string> mime = mime_lines(7, 1);
        mime[4] = std::string("X-Binary-Element-Type: ") + k.type;
        // The cutoff comment travels in the argument for the first line, which puts it directly
        // below the version line and ahead of the data block.
        write_file(dir.file("t.cbf"), crafted(mime, stored, "\r\n", "###CBF: VERSION 1.5\r\n# Count_cutoff 1000 counts"));
        const read_result r = read(dir.file("t.cbf"), stored.size());
        EXPECT_EQ(r.status, 0) << k.type;
        EXPECT_EQ(r.image, k.expected) << k.type;
    }
}

TEST(CbfReader, SmallCapacityReadsTheHeaderOnly)
{
    temp_dir dir;
    const std::vector<std::int32_t> image(12, 8);
    const std::string path = dir.file("h.cbf");
    ASSERT_EQ(write_cbf_frame(path, {}, image, 4, 3), 0);
    // 11 is one pixel short of the 4 x 3 frame. Too little room is no error: the status stays 0
    // and the sizes are filled in, so a caller can ask for the sizes first and allocate
    // afterwards.
    for (std::size_t capacity : {0u, 11u}) {
        const read_result r = read(path, capacity);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.header.nx, 4);
        EXPECT_EQ(r.header.ny, 3);
        EXPECT_EQ(r.image, std::vector<std::int32_t>(capacity, -99)) << "pixels must stay untouched";
    }
    // A larger capacity fills NX*NY pixels and nothing beyond.
    const read_result r = read(path, 14);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.image, (std::vector<std::int32_t>{8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, -99, -99}));
}

TEST(CbfReader, HeaderLongerThanOneRecord)
{
    temp_dir dir;
    // 400 lines of 30 characters are 12000 bytes before line ends, enough to push the marker past
    // three records of 4096 bytes. The reader must go on collecting the header over several
    // records.
    const std::vector<std::string> lines(400, " A CALLER LINE OF THIRTY CHARS");
    const std::vector<std::int32_t> image{9, -9, 90000, 0};
    const std::string path = dir.file("long.cbf");
    ASSERT_EQ(write_cbf_frame(path, lines, image, 2, 2), 0);
    ASSERT_GT(read_file(path).find(marker), 3u * 4096);
    for (std::size_t capacity : {0u, 4u}) {
        const read_result r = read(path, capacity);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.header.nx, 2);
        if (capacity) {
            EXPECT_EQ(r.image, image);
        }
    }
}

TEST(CbfReader, DamagedFiles)
{
    temp_dir dir;
    std::vector<std::int32_t> image(64);
    // Squares times 37 give growing steps: 0, 37 and 111 fit one byte, and from 185 on each takes
    // three. The frame is thus 3 + 61 * 3 = 186 data bytes, and a cut after 40 of them falls
    // inside a value.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::int32_t>(i * i * 37);
    const std::string path = dir.file("whole.cbf");
    ASSERT_EQ(write_cbf_frame(path, {}, image, 8, 8), 0);
    const std::string whole = read_file(path);
    const std::size_t data = whole.find(marker) + 4;

    struct c { std::string name; std::string bytes; std::int32_t status; std::int32_t nx; };
    // The sizes tell how far the reader came. A file cut after a complete MIME header gives -1
    // with nx 8, since the sizes were already known; a cut before the second size gives -3 and
    // leaves both at -1. The identifier needs three hashes, but its case does not matter.
    const std::vector<c> cases{
        {"empty file", "", -1, -1},
        {"cut in the header", whole.substr(0, whole.find("X-Binary-Size-Second")), -3, -1},
        {"cut before the marker", whole.substr(0, data - 2), -1, 8},
        {"cut inside the data", whole.substr(0, data + 40), -1, 8},
        {"two hashes only", "##CBF: " + whole.substr(7), -3, -1},
        {"lower-case identifier", "###cbf: " + whole.substr(8), 0, 8},
        {"no binary section", "###CBF: VERSION 1.5\r\ndata_x\r\n", -3, -1},
        {"random bytes", std::string("\x13\x99\x00\x42 random bytes of no format", 30), -3, -1},
    };
    for (const c& k : cases) {
        const std::string p = dir.file("case.cbf");
        write_file(p, k.bytes);
        const read_result r = read(p, image.size());
        EXPECT_EQ(r.status, k.status) << k.name;
        EXPECT_EQ(r.header.nx, k.nx) << k.name;
        // One expected number serves both sizes, as the frame is square and a failed header leaves
        // both at -1.
        EXPECT_EQ(r.header.ny, k.nx) << k.name;
        if (k.status == 0) {
            EXPECT_EQ(r.image, image) << k.name;
        }
    }
    // The pixels before the cut are stored.
    write_file(dir.file("cut.cbf"), whole.substr(0, data + 40));
    const read_result r = read(dir.file("cut.cbf"), image.size());
    // The first -99 marks the end of what was stored; no pixel of the image is negative, so it
    // cannot be mistaken for data. With 40 data bytes, 3 + 12 * 3 = 39 hold 15 whole pixels and
    // one byte is left over.
    const std::size_t stored = static_cast<std::size_t>(
        std::find(r.image.begin(), r.image.end(), -99) - r.image.begin());
    EXPECT_GT(stored, 0u);
    for (std::size_t i = 0; i < stored; ++i) EXPECT_EQ(r.image[i], image[i]);

    EXPECT_EQ(read(dir.file("missing.cbf"), 64).status, -1);
    // A directory must end as an unreadable file, with the same status as a missing one.
    EXPECT_EQ(read(dir.path().string(), 64).status, -1);  // a directory
}

TEST(CbfReader, MimeHeaderVariants)
{
    temp_dir dir;
    const std::vector<std::int32_t> pixels{1, -2, 300, 70000, 5, 6};
    // Takes the lines by value, so base stays unchanged for the next case. An index past the end
    // appends the line instead of replacing one.
    auto with = [](std::vector<std::string> lines, std::size_t at, const std::string& line) {
        if (at < lines.size()) lines[at] = line; else lines.push_back(line);
        return lines;
    };
    // Removing a line moves the later ones up by one index. A case that combines both helpers
    // therefore replaces first and removes afterwards.
    auto without = [](std::vector<std::string> lines, std::size_t at) {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
        return lines;
    };
    const auto base = mime_lines(3, 2);
    struct c { std::string name; std::string file; std::int32_t status; std::int32_t nx, ny; };
    // Two kinds of refusal are kept apart. An encoding, byte order or compression that is not
    // supported, or not named where it must be, gives -4 and still reports the sizes 3 x 2. A size
    // that is missing, not a number or outside 1 to 32767 gives -3 and leaves both sizes at -1.
    const std::vector<c> cases{
        {"detector style", crafted(base, pixels), 0, 3, 2},
        {"LF line ends", crafted(base, pixels, "\n"), 0, 3, 2},
        {"names in other case", crafted(with(with(base, 6, "x-binary-size-fastest-dimension: 3"), 2,
                                              "CONTENT-TRANSFER-ENCODING: binary"), pixels), 0, 3, 2},
        {"conversions on one line",
         crafted(without(with(base, 0, "Content-Type: application/octet-stream; conversions=\"x-CBF_BYTE_OFFSET\""), 1),
                 pixels), 0, 3, 2},
        {"no byte order means little-endian", crafted(without(base, 5), pixels), 0, 3, 2},
        {"big-endian", crafted(with(base, 5, "X-Binary-Element-Byte-Order: BIG_ENDIAN"), pixels), -4, 3, 2},
        {"base64", crafted(with(base, 2, "Content-Transfer-Encoding: BASE64"), pixels), -4, 3, 2},
        {"packed", crafted(with(base, 1, "     conversions=\"x-CBF_PACKED\""), pixels), -4, 3, 2},
        {"no conversion", crafted(without(base, 1), pixels), -4, 3, 2},
        {"no encoding", crafted(without(base, 2), pixels), -4, 3, 2},
        {"zero size", crafted(mime_lines(0, 2), pixels), -3, -1, -1},
        {"negative size", crafted(mime_lines(3, -2), pixels), -3, -1, -1},
        {"size 32768", crafted(mime_lines(32768, 1), pixels), -3, -1, -1},
        {"size beyond 64 bits", crafted(with(base, 7, "X-Binary-Size-Second-Dimension: 99999999999999999999"), pixels),
         -3, -1, -1},
        {"size not a number", crafted(with(base, 6, "X-Binary-Size-Fastest-Dimension: three"), pixels), -3, -1, -1},
        {"second size missing", crafted(without(base, 7), pixels), -3, -1, -1},
    };
    for (const c& k : cases) {
        const std::string p = dir.file("variant.cbf");
        write_file(p, k.file);
        const read_result r = read(p, pixels.size());
        EXPECT_EQ(r.status, k.status) << k.name;
        EXPECT_EQ(r.header.nx, k.nx) << k.name;
        EXPECT_EQ(r.header.ny, k.ny) << k.name;
        if (k.status == 0) {
            EXPECT_EQ(r.image, pixels) << k.name;
        }
    }
}

TEST(CbfReader, LargestAcceptedSize)
{
    temp_dir dir;
    // 32767 is the last size accepted; 32768 is refused among the MIME header variants. After the
    // first 3 each delta is 0, so the row takes one byte a pixel.
    const std::vector<std::int32_t> row(32767, 3);
    const std::string p = dir.file("wide.cbf");
    write_file(p, crafted(mime_lines(32767, 1), row));
    const read_result r = read(p, row.size());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.header.nx, 32767);
    EXPECT_EQ(r.image, row);
}

TEST(CbfReader, ReadsWhatCbflibWrites)
{
    temp_dir dir;
    const int nx = 487, ny = 195;
    std::vector<std::int32_t> image = testing::synthetic_frame(nx, ny, 5);
    image[10] = 2000000001;  // stored as untrusted
    // Only the upper end has a trust limit: the smallest 32-bit value must come back as it is. The
    // step down to it from 2000000001 wraps to 147483647.
    image[11] = std::numeric_limits<std::int32_t>::min();
    image[12] = -32768;
    const std::string path = dir.file("cbflib.cbf");
    ASSERT_EQ(testing::cbflib_write(path, image, nx, ny), 0);
    // Makes sure that this file tests a last record that is only partly filled, which our own
    // writer does not produce.
    ASSERT_NE(std::filesystem::file_size(path) % 4096, 0u) << "a file that does not end on a whole record";
    const read_result r = read(path, image.size());
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.header.nx, nx);
    EXPECT_EQ(r.header.ny, ny);
    std::vector<std::int32_t> expected = image;
    expected[10] = -3;
    EXPECT_EQ(r.image, expected);
}

TEST(CbfReader, DetectorMiniCbf)
{
    // A 40 x 32 crop of a simulated pixel-array frame, written by CBFlib with the detector's
    // text header (Pixel_size and the rest) and an MD5 digest. The reader takes no pixel size
    // from the text header.
    const std::string path = std::string(QEM_TEST_DATA) + "/minicbf_40x32.cbf";
    const read_result r = read(path, 40 * 32);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.header.nx, 40);
    EXPECT_EQ(r.header.ny, 32);
    EXPECT_EQ(r.header.qx, -1.0f);
    EXPECT_EQ(r.header.qy, -1.0f);
    // The expected pixels come from CBFlib reading the same file, so the comparison does not
    // depend on our own writer or codec.
    const testing::cbflib_image oracle = testing::cbflib_read(path);
    ASSERT_EQ(oracle.status, 0);
    EXPECT_EQ(r.image, oracle.pixels);
    // A fixed maximum guards against both readers agreeing on a wrong image, such as one of zeros.
    EXPECT_EQ(*std::max_element(r.image.begin(), r.image.end()), 21287);
}

TEST(CbfReader, DebugLinesOnlyWhenAsked)
{
    temp_dir dir;
    const std::vector<std::int32_t> image(6, 1);
    const std::string path = dir.file("d.cbf");
    ASSERT_EQ(write_cbf_frame(path, {}, image, 3, 2), 0);

    ::testing::internal::CaptureStdout();
    read(path, 6, 0);
    // Fetching the text also ends the capture. GoogleTest allows one capture of standard output at
    // a time, so this must come before the next one starts.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    ::testing::internal::CaptureStdout();
    read(path, 6, 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("RECL: 1024\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n IER= 0  BYTEORDER=LITTLE_ENDIAN   ENCODING=   1  COMPRESSION= 112\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("BYTE_IN_FILE: "), std::string::npos) << out;
}

}  // namespace
}  // namespace qem::frames

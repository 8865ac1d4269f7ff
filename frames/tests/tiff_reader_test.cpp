// The TIFF reader on files that fabio and libtiff wrote (both byte orders, 16 and 32 bits,
// resolution units), through the dispatch, and on a table of damaged copies.
#include "frames/tiff_reader.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <fcntl.h>
#include <unistd.h>

#include "frames/tests/reader_fixtures.hpp"

namespace qem::frames {
namespace {

using namespace testing;

// Checks the pixels, pixel sizes and statuses that the TIFF reader gives for intact, unsupported
// and damaged files. Intact fixtures are compared with stored pixel tables. Damaged ones come from
// small functions that patch or cut a file's bytes; those that alter a tag find its directory
// entry through entry_of, in the byte order the file itself names. The statuses are 0 for a good
// read, -1 for bytes that cannot be read, -3 for a file refused as TIFF and -4 for a TIFF variant
// that is not supported.
constexpr std::size_t nx = 64, ny = 48, npix = nx * ny;

// The byte position of the directory entry of `tag` in the first directory of a TIFF file.
std::size_t entry_of(const std::string& b, std::uint16_t tag)
{
    const bool big = b[0] == 'M';
    const auto u16 = [&](std::size_t at) {
        const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + at;
        return static_cast<std::uint16_t>(big ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
    };
    // The 32-bit directory offset at bytes 4 to 7 is put together from two halves; the high half
    // comes first in a big-endian file and last in a little-endian one.
    const std::size_t ifd = static_cast<std::size_t>(u16(big ? 6 : 4)) | static_cast<std::size_t>(u16(big ? 4 : 6)) << 16;
    // Entries are 12 bytes each and follow the 2-byte entry count, so entry 3 starts at ifd + 2 +
    // 36.
    for (std::size_t k = 0; k < u16(ifd); ++k)
        if (u16(ifd + 2 + 12 * k) == tag) return ifd + 2 + 12 * k;
    // A damage aimed at a tag the fixture lacks stops the test here instead of leaving the file
    // intact.
    throw std::runtime_error("no such tag");
}

// Sets the value of a one-element SHORT or LONG entry.
std::function<void(std::string&)> set_value(std::uint16_t tag, std::uint32_t v)
{
    return [tag, v](std::string& b) {
        const bool big = b[0] == 'M';
        const std::size_t e = entry_of(b, tag);
        // The low byte of the entry's type decides the width: type 3 is SHORT and fills only the
        // first two bytes of the value field, so v is cut to 16 bits. Other types get all four
        // bytes, which for a resolution tag replaces the offset of its value.
        if (static_cast<unsigned char>(b[e + (big ? 3 : 2)]) == 3)
            put_u16(b, e + 8, static_cast<std::uint16_t>(v), big);
        else
            put_u32(b, e + 8, v, big);
    };
}

std::function<void(std::string&)> set_count(std::uint16_t tag, std::uint32_t v)
{
    // The 32-bit count lies 4 bytes into the entry, after the tag and the type.
    return [tag, v](std::string& b) { put_u32(b, entry_of(b, tag) + 4, v, b[0] == 'M'); };
}

std::function<void(std::string&)> rename_tag(std::uint16_t tag, std::uint16_t to)
{
    // Renaming hides a tag from the reader while the number of entries and all offsets stay as
    // they were, so the case tests a missing tag and nothing else.
    return [tag, to](std::string& b) { put_u16(b, entry_of(b, tag), to, b[0] == 'M'); };
}

std::function<void(std::string&)> cut_by(std::size_t n)
{
    // Needs n no larger than the file, since the subtraction is unsigned.
    return [n](std::string& b) { b.resize(b.size() - n); };
}

TEST(TiffReader, ReadsFramesOfIndependentWritersPixelForPixel)
{
    // `full`: the largest value of the stored pixel field, untrusted in our reader.
    struct c { std::string file, expected; float qx, qy; std::int32_t full; };
    // The expected sizes are in mm: 0.1 mm corresponds to 254 pixels per inch (25.4 / 254), and
    // 0.08 mm to 125 pixels per cm (10 / 125). Different values in x and y would show the two axes
    // exchanged.
    const std::vector<c> cases{
        {"tiff_le16_fabio.tif", "tiff_u16.i32", -1.0f, -1.0f, 65535},  // no resolution tags
        {"tiff_le16_cm.tif", "tiff_u16.i32", 0.075f, 0.08f, 65535},    // pixels per cm
        {"tiff_be16_cm.tif", "tiff_u16.i32", 0.075f, 0.08f, 65535},    // the same, big-endian
        {"tiff_le32_inch.tif", "tiff_s32.i32", 0.1f, 0.1f, 0},         // pixels per inch
        {"tiff_be32_none.tif", "tiff_s32.i32", 0.2f, 0.25f, 0},        // no unit: as they stand
    };
    for (const c& k : cases)
        expect_fixture_reads(tiff_read, k.file, "TIFF", with_full_untrusted(expected_pixels(k.expected), k.full),
                             {64, 48, k.qx, k.qy});
    // The fixture holds 0xFFFF (65535, not -1, to the independent reader) at its first pixel.
    EXPECT_EQ(expected_pixels("tiff_u16.i32")[0], 65535);
}

TEST(TiffReader, UnsupportedVariantsEndTheSearchAsTiff)
{
    for (const std::string file : {"tiff_strips.tif", "tiff_lzw.tif", "tiff_8bit.tif"}) {
        std::string format;
        const read_result r = read_dispatched(fixture(file), npix, format);
        EXPECT_EQ(r.status, -4) << file;
        EXPECT_EQ(format, "TIFF      ") << file;
        // The sizes are known although the status is an error, because the reader takes the tags
        // into the header before it judges the variant.
        EXPECT_EQ(r.header.nx, 64) << file;
    }
}

TEST(TiffReader, SmallCapacityFillsThatManyPixels)
{
    // 100 of the 3072 pixels end inside the second row, so the limit counts pixels and not whole
    // rows.
    const read_result r = read_with(tiff_read, fixture("tiff_be32_none.tif"), 100);
    EXPECT_EQ(r.status, 0);
    const std::vector<std::int32_t> expected = expected_pixels("tiff_s32.i32");
    EXPECT_EQ(r.image, std::vector<std::int32_t>(expected.begin(), expected.begin() + 100));
}

// The caller's descriptor: read by position whatever its offset, and left open.
TEST(TiffReader, ReadsOnTheCallersDescriptor)
{
    const int fd = ::open(fixture("tiff_le32_inch.tif").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // An offset of 1000 would spoil any read that started from the descriptor's current position.
    ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
    // The second pass fails if the first one closed the descriptor or relied on where it stood.
    for (int pass = 0; pass < 2; ++pass) {
        // Starting from 99 and -99 keeps a status or pixel that was never written from passing for
        // a result.
        read_result r{99, {}, std::vector<std::int32_t>(npix, -99)};
        r.status = tiff_read_descriptor(0, fd, r.image, r.header);
        EXPECT_EQ(r.status, 0);
        EXPECT_NEAR(r.header.qx, 0.1f, 1e-6);
        EXPECT_EQ(r.image, expected_pixels("tiff_s32.i32"));
    }
    // Closing succeeds only if the reader left the descriptor open.
    EXPECT_EQ(::close(fd), 0);
}

TEST(TiffReader, DebugLinesNameTheByteOrderAndTheLayout)
{
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(read_with(tiff_read, fixture("tiff_be16_cm.tif"), npix, 1).status, 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The four leading spaces matter: without them the first text would also be found inside the
    // line that says no swapping is required.
    EXPECT_NE(out.find(std::endian::native == std::endian::little ? "    BYTE SWAPPING REQUIRED"
                                                                  : " NO BYTE SWAPPING REQUIRED"),
              std::string::npos);
    // Pins the column widths as well as the values: 6 for the integers, 10 with 6 decimals for the
    // pixel sizes.
    EXPECT_NE(out.find(" NX=    64 NY=    48 QX=  0.075000 QY=  0.080000 Bits/Sample=    16"), std::string::npos) << out;
    // Addresses count from 1, and the fixture's first pixel holds 65535.
    EXPECT_NE(out.find(" Overflow-Pixel at Address       1 Pixel Value   65535"), std::string::npos) << out;
    ::testing::internal::CaptureStdout();
    // With debug 0 the same file, overflowed pixel included, must print nothing.
    EXPECT_EQ(read_with(tiff_read, fixture("tiff_be16_cm.tif"), npix, 0).status, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// fabio writes the directory before the pixels: truncations reach the pixels.
TEST(TiffReader, DamagedLittleEndianFileGivesItsStatus)
{
    // Where the two statuses are -1 and 0, the damage touches only the pixels: the reader returns
    // before reading them when the image is empty. The directory starts at byte 8 with 12 entries,
    // so the offset of the next directory lies at 8 + 2 + 144 = 154. A strip at 0x7FFFFF00 begins
    // below 2^31, but its 6144 bytes end beyond it.
    const std::vector<damage> cases{
        {"empty file", cut_to(0), -1, -1},
        {"one byte", cut_to(1), -1, -1},
        {"no directory offset", cut_to(6), -1, -1},
        {"mixed order letters", [](std::string& b) { b[1] = 'M'; }, -3, -3},
        {"not TIFF at all", [](std::string& b) { b[0] = b[1] = '{'; }, -3, -3},
        {"magic 43", [](std::string& b) { b[2] = 43; }, -3, -3},
        {"odd directory offset", [](std::string& b) { put_u32(b, 4, 9, false); }, -3, -3},
        {"directory offset 0", [](std::string& b) { put_u32(b, 4, 0, false); }, -3, -3},
        {"directory beyond the end", [](std::string& b) { put_u32(b, 4, 100000, false); }, -1, -1},
        {"directory beyond 2^31", [](std::string& b) { put_u32(b, 4, 0xFFFFFFF0u, false); }, -3, -3},
        {"no entries", [](std::string& b) { put_u16(b, 8, 0, false); }, -3, -3},
        {"more entries than the file holds", [](std::string& b) { put_u16(b, 8, 65535, false); }, -1, -1},
        {"an entry with count 0", set_count(262, 0), -3, -3},
        {"an entry with a negative count", set_count(262, 0x80000000u), -3, -3},
        {"odd offset of the next directory", [](std::string& b) { put_u32(b, 8 + 2 + 12 * 12, 1, false); }, -3, -3},
        {"width 0", set_value(256, 0), -3, -3},
        {"width 40000", set_value(256, 40000), -3, -3},
        {"length 32768", set_value(257, 32768), -3, -3},
        {"width of 2^31", set_value(256, 0x80000000u), -3, -3},
        {"no width", rename_tag(256, 255), -3, -3},
        {"no length", rename_tag(257, 999), -3, -3},
        {"no strip offsets", rename_tag(273, 274), -3, -3},
        {"no rows per strip", rename_tag(278, 277), -3, -3},
        {"8 bits", set_value(258, 8), -4, -4},
        {"LZW compression", set_value(259, 5), -4, -4},
        {"two strips", set_count(273, 2), -4, -4},
        {"rows per strip 0", set_value(278, 0), -3, -3},
        {"a strip of 16 rows for 48", set_value(278, 16), -3, -3},
        {"rows per strip beyond the image", set_value(278, 1000), 0, 0},
        {"strip beyond the end", set_value(273, 100000), -1, 0},
        {"negative strip offset", set_value(273, 0x80000000u), -3, -3},
        {"strip ending beyond 2^31", set_value(273, 0x7FFFFF00u), -3, -3},
        {"one pixel byte short", cut_by(1), -1, 0},
        {"one record of pixels short", cut_by(2048), -1, 0},
        {"cut inside the directory", cut_to(100), -1, -1},
    };
    expect_damage_statuses(tiff_read, fixture("tiff_le16_fabio.tif"), npix, cases);
}

// libtiff writes the pixels first, then the directory and the resolution values.
TEST(TiffReader, DamagedBigEndianFileGivesItsStatus)
{
    // The 6144 bytes of pixels follow the 8-byte header, so a cut at 6152 keeps every pixel and
    // loses the directory. A resolution beyond the end fails with an empty image too, because it
    // is read along with the tags. At 32 bits the strip would need 12288 bytes, more than the file
    // has left.
    const std::vector<damage> cases{
        {"as written", [](std::string&) {}, 0, 0},
        {"cut before the directory", cut_to(6152), -1, -1},
        {"resolution beyond the end", set_value(282, 100000), -1, -1},
        {"width 40000", set_value(256, 40000), -3, -3},
        {"32 bits", set_value(258, 32), -1, 0},  // the pixels would run into the directory's end
        {"12 bits", set_value(258, 12), -4, -4},
        {"strip beyond the end", set_value(273, 7000), -1, 0},
    };
    expect_damage_statuses(tiff_read, fixture("tiff_be16_cm.tif"), npix, cases);
}

}  // namespace
}  // namespace qem::frames

// The R-AXIS, STOE and HARVARD readers: an R-AXIS frame as fabio reads it, frames built here in
// both byte orders, the fixed detector layouts, damaged headers and files cut short; and the
// dispatch that finds every one of the new formats from a blank format name.
#include <algorithm>
#include <cmath>
#include <limits>

#include "frames/frame_reader.hpp"
#include "frames/harvard_reader.hpp"
#include "frames/image_plate_readers.hpp"
#include "frames/raxis_reader.hpp"
#include "frames/stoe_reader.hpp"
#include "frames/tests/frame_builders.hpp"
#include "toolkit/tests/fp_traps.hpp"

namespace qem::frames {
namespace {

using testing::file_bytes;
using testing::fixture;
using testing::read_file;
using testing::read_raw_pixels;
using testing::temp_dir;
using testing::with_full_untrusted;
using testing::write_file;

using testing::reader;
using testing::read_result;
using testing::read_with;

// The header fields that make_raxis writes at bytes 768 to 803. The record length is in bytes and
// may be any number, also an invalid one. The ratio is the factor for stored words from 0x8000 up.
struct raxis_header {
    std::int32_t nx, ny;
    float qx, qy;
    std::int32_t record_length, records, start, ip;
    float ratio;
};

// An R-AXIS frame; stored values are raw 16-bit words.
std::string make_raxis(const raxis_header& h, bool big, const std::vector<std::uint16_t>& words)
{
    file_bytes b(static_cast<std::size_t>(h.record_length), big);
    b.text(0, "RAXIS     ");
    b.i32(768, h.nx);
    b.i32(772, h.ny);
    b.f32(776, h.qx);
    b.f32(780, h.qy);
    b.i32(784, h.record_length);
    b.i32(788, h.records);
    b.i32(792, h.start);
    b.i32(796, h.ip);
    b.f32(800, h.ratio);
    // Records start at multiples of 4 bytes. A record length of 6002 is stored in the header as it
    // is, but the rows begin at 6004 and 12008.
    const std::size_t rec = (static_cast<std::size_t>(h.record_length) + 3) / 4 * 4;
    // Writes only as many rows as the words fill, and none for a negative NY. A header can thus
    // claim 40000 rows without a file of that size. NX must not be 0 here, as it divides.
    const std::size_t rows = std::min(static_cast<std::size_t>(std::max(h.ny, 0)), words.size() / static_cast<std::size_t>(h.nx));
    // Row j goes into record j + 1, because record 0 is the header.
    for (std::size_t j = 0; j < rows; ++j)
        for (std::size_t i = 0; i < static_cast<std::size_t>(h.nx); ++i)
            b.put((j + 1) * rec + 2 * i, words[j * static_cast<std::size_t>(h.nx) + i], 2);
    return b.bytes;
}

TEST(RaxisReader, AgreesWithFabio)
{
    // The largest stored value, 0xFFFF (262136 at ratio 8), is no count.
    const std::vector<std::int32_t> expect = with_full_untrusted(read_raw_pixels(fixture("raxis_404x8.raw")), 262136);
    // Makes sure the fixture really holds a full-scale pixel; without one the comparison below
    // would not test the untrusted rule.
    ASSERT_EQ(expect[1], -3);
    const read_result r = read_with(raxis, fixture("raxis_404x8.img"), expect.size());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.header.nx, 404);
    EXPECT_EQ(r.header.ny, 8);
    EXPECT_FLOAT_EQ(r.header.qx, 0.1f);
    EXPECT_EQ(r.image, expect);
    // Words from 0x8000 up hold the count divided by the ratio: 0x8002 is 2 above the base, times
    // 8 gives 16.
    EXPECT_EQ(r.image[0], 16);  // 0x8002
}

TEST(RaxisReader, LayoutsByteOrdersAndRanges)
{
    temp_dir dir;
    std::vector<std::uint16_t> words(3000 * 2);
    // The words run through both the plain and the scaled range. None is 0xFFFF, since 37 divides
    // neither 65535, 131071 nor 196607, so the expected values below need no untrusted case.
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint16_t>(i * 37 % 65536);
    words[0] = 0x8002;
    // Repeats the conversion by hand: words below 0x8000 are counts, the others are scaled and
    // rounded with halves away from zero. At ratio 2.5 the word 0x8002 gives 5, and 0x8001 gives
    // 2.5 and so 3.
    auto expect = [&](std::size_t n, float ratio) {
        std::vector<std::int32_t> e(n);
        for (std::size_t i = 0; i < n; ++i)
            e[i] = words[i] < 0x8000 ? words[i] : static_cast<std::int32_t>(std::round((words[i] - 0x8000) * ratio));
        return e;
    };
    // NX = 3000 in the other byte order; the record length not a multiple of 4.
    for (const bool big : {false, true}) {
        const raxis_header h{3000, 2, 0.05f, 0.06f, 6002, 3, 1, 2, 2.5f};
        write_file(dir.file("r.img"), make_raxis(h, big, words));
        const read_result r = read_with(raxis, dir.file("r.img"), 6000);
        EXPECT_EQ(r.status, 0) << big;
        EXPECT_EQ(r.header.nx, 3000);
        EXPECT_FLOAT_EQ(r.header.qy, 0.06f);
        EXPECT_EQ(r.image, expect(6000, 2.5f)) << big;
    }
    {
        // For NX 950 the pixel size and the ratio come from a fixed layout. The header's 0.1 and
        // 3.0 are there to be ignored: 0.21 and 8 are expected.
        const raxis_header h{950, 2, 0.1f, 0.1f, 2048, 3, 0, 0, 3.0f};
        write_file(dir.file("r.img"), make_raxis(h, true, words));
        const read_result r = read_with(raxis, dir.file("r.img"), 1900);
        EXPECT_EQ(r.status, 0);
        EXPECT_FLOAT_EQ(r.header.qx, 0.21f);
        EXPECT_FLOAT_EQ(r.header.qy, 0.21f);
        EXPECT_EQ(r.image[0], 16);  // the ratio is 8 whatever the header says
        EXPECT_EQ(r.image, expect(1900, 8.0f));
    }
    {
        // NX 1900 is the second fixed layout, with half the pixel size of NX 950. Capacity 0 shows
        // that the size is set in a header-only read too.
        const raxis_header h{1900, 1, 0.1f, 0.1f, 4096, 2, 0, 0, 3.0f};
        write_file(dir.file("r.img"), make_raxis(h, false, words));
        const read_result r = read_with(raxis, dir.file("r.img"), 0);
        EXPECT_EQ(r.status, 0);
        EXPECT_FLOAT_EQ(r.header.qx, 0.105f);
    }
    struct c {
        const char* name;
        raxis_header h;
        std::int32_t status;
    };
    // Each row changes one field of a valid 400 x 2 header. A row of 400 words needs 800 bytes, so
    // a record length of 798 is the first even one too small. All are read with capacity 0, so the
    // checks must happen before any pixel is wanted.
    const std::vector<c> cases{
        {"record length 2 NX - 2", {400, 2, 0.1f, 0.1f, 798, 3, 0, 0, 8}, -3},
        {"record length above 32767", {400, 2, 0.1f, 0.1f, 40000, 3, 0, 0, 8}, -3},
        {"NY 0", {400, 0, 0.1f, 0.1f, 800, 3, 0, 0, 8}, -3},
        {"NY above 32767", {400, 40000, 0.1f, 0.1f, 800, 3, 0, 0, 8}, -3},
        {"no records", {400, 2, 0.1f, 0.1f, 800, 0, 0, 0, 8}, -3},
        {"negative IP number", {400, 2, 0.1f, 0.1f, 800, 3, 0, -1, 8}, -3},
        {"start line unchecked", {400, 2, 0.1f, 0.1f, 800, 3, -9, 0, 8}, 0},
    };
    // The word list is kept to one or two rows whatever NY says, so the case of 40000 rows stays a
    // small file.
    for (const c& k : cases) {
        write_file(dir.file("r.img"), make_raxis(k.h, false, std::vector<std::uint16_t>(
            static_cast<std::size_t>(std::max(k.h.nx, 1)) * static_cast<std::size_t>(std::clamp(k.h.ny, 1, 2)), 1)));
        EXPECT_EQ(read_with(raxis, dir.file("r.img"), 0).status, k.status) << k.name;
    }
    // A ratio that takes values beyond 32 bits, or is not a number, leaves those pixels untrusted,
    // also where invalid operations and overflows trap; so do pixel sizes that are no numbers.
    for (const float ratio : {1e30f, 3e38f, std::nanf(""), std::numeric_limits<float>::infinity()}) {
        // Lives until the end of the loop body, so building the file, reading it and the checks
        // all run with it in place.
        const toolkit::testing::fp_traps traps;
        // The word 0x9000 is 4096 above the base. Times 1e30 it no longer fits a 32-bit integer,
        // and times 3e38 it overflows even a float. The pixel size that is not a number must be
        // reported as -1, with the key named in the header.
        write_file(dir.file("r.img"), make_raxis({420, 1, std::nanf(""), 0.1f, 840, 2, 0, 0, ratio}, false,
                                                 std::vector<std::uint16_t>(420, 0x9000)));
        const read_result r = read_with(raxis, dir.file("r.img"), 420);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(std::all_of(r.image.begin(), r.image.end(), [](std::int32_t v) { return v == -3; }));
        EXPECT_EQ(r.header.qx, -1.0f);
        EXPECT_EQ(r.header.unusable_key, "PIXEL SIZE");
    }
    std::string good = make_raxis({400, 2, 0.1f, 0.1f, 800, 3, 0, 0, 8}, false, std::vector<std::uint16_t>(800, 5));
    // Without its last word the file fails with -1 when the pixels are wanted. With room for 799
    // pixels only the header is read, so the missing word goes unnoticed.
    write_file(dir.file("r.img"), good.substr(0, good.size() - 2));
    EXPECT_EQ(read_with(raxis, dir.file("r.img"), 800).status, -1);
    EXPECT_EQ(read_with(raxis, dir.file("r.img"), 799).status, 0);  // header only
    good.replace(0, 5, "RAXES");
    write_file(dir.file("r.img"), good);
    EXPECT_EQ(read_with(raxis, dir.file("r.img"), 800).status, -3);
    // Six bytes are less than a header, so even a header-only read fails, and with -1 for a short
    // file rather than -3 for a wrong identifier.
    write_file(dir.file("r.img"), "R-AXIS");
    EXPECT_EQ(read_with(raxis, dir.file("r.img"), 0).status, -1);
}

// A STOE frame whose rows k and 1201 - k have half-width 1 + (k * 7) % 600; pixel (x, y) holds
// (x * 31 + y * 17) % 65536.
struct stoe_frame {
    std::string bytes;
    std::vector<std::int32_t> expect;
};

// Builds the file and the image expected from it in one pass, so the two cannot drift apart. The
// file holds one header record of 1536 bytes, then for each row only the pixels inside the disc.
stoe_frame make_stoe(bool big, const std::string& version = "  2.69  ")
{
    stoe_frame f;
    file_bytes b(1536, big);
    b.text(0, version);
    b.put(160, 1200, 2);
    std::vector<std::size_t> h(600);
    for (std::size_t k = 0; k < 600; ++k) {
        // As 7 and 600 have no common factor, the 600 rows take every half-width from 1 to 600
        // exactly once, which covers both ends of the allowed range.
        h[k] = 1 + (k * 7) % 600;
        // The header stores full widths. For k = 1 the half-width is 8 and the word 17, which must
        // halve to 8 again.
        b.put(336 + 2 * k, 2 * h[k] + k % 2, 2);  // odd words halve down
    }
    // Pixels outside the disc are not in the file, and the reader must return them as -3.
    f.expect.assign(1200 * 1200, -3);
    std::size_t at = 1536;
    for (std::size_t s = 1; s <= 1200; ++s) {
        // The header describes one half of the disc and the other mirrors it: stored rows 1 and
        // 1200 both use h[0].
        const std::size_t hw = s <= 600 ? h[s - 1] : h[1200 - s];
        // Stored rows run from the last image row to the first: s = 1 is y = 1200.
        const std::size_t y = 1201 - s;
        // A half-width of 1 covers x = 600 and 601, so a row holds 2 * hw pixels. The file
        // position moves on only with pixels actually stored.
        for (std::size_t x = 601 - hw; x <= 600 + hw; ++x, at += 2) {
            // Column 600 gets 40000 more than the rule above says. No value becomes 65535, which
            // the reader would mark: other columns reach at most 57600, and in column 600 it would
            // need 17 * y = 6935, which no whole y solves.
            const std::uint32_t v = (x * 31 + y * 17 + (x == 600 ? 40000 : 0)) % 65536;
            b.put(at, v, 2);
            f.expect[(y - 1) * 1200 + x - 1] = static_cast<std::int32_t>(v);
        }
    }
    f.bytes = b.bytes;
    return f;
}

TEST(StoeReader, DiscInBothByteOrders)
{
    temp_dir dir;
    for (const bool big : {false, true}) {
        const stoe_frame f = make_stoe(big);
        write_file(dir.file("s.ipf"), f.bytes);
        const read_result r = read_with(stoe, dir.file("s.ipf"), 1440000);
        EXPECT_EQ(r.status, 0) << big;
        EXPECT_EQ(r.header.nx, 1200);
        EXPECT_EQ(r.header.ny, 1200);
        EXPECT_FLOAT_EQ(r.header.qx, 0.15f);
        EXPECT_TRUE(r.image == f.expect) << big;
        // One pixel less than 1200 * 1200 turns the call into a header-only read: the status is 0,
        // the sizes are set and the image keeps its -99.
        const read_result h = read_with(stoe, dir.file("s.ipf"), 1439999);
        EXPECT_EQ(h.status, 0);
        EXPECT_EQ(h.header.ny, 1200);
        EXPECT_EQ(h.image[0], -99);
    }
}

// The largest 16-bit value is no count; the one below it is.
TEST(StoeReader, LargestValueIsUntrusted)
{
    temp_dir dir;
    for (const bool big : {false, true}) {
        stoe_frame f = make_stoe(big);
        // The first two stored values: row y = 1200, x = 600 and 601 (half-width 1).
        const std::size_t first = 1199 * 1200 + 599;
        // The chosen pixel must lie inside the disc, or the file would hold no word for it to
        // change.
        ASSERT_NE(f.expect[first], -3);
        // Wraps the finished file again in the same byte order, so the new words are written as
        // the rest was. Bytes 1536 and 1538 are the first two words after the header.
        file_bytes b(0, big);
        b.bytes = f.bytes;
        b.put(1536, 0xFFFF, 2);
        b.put(1538, 0xFFFE, 2);
        f.expect[first] = -3;
        f.expect[first + 1] = 65534;
        write_file(dir.file("s.ipf"), b.bytes);
        const read_result r = read_with(stoe, dir.file("s.ipf"), 1440000);
        EXPECT_EQ(r.status, 0) << big;
        EXPECT_TRUE(r.image == f.expect) << big;
    }
}

TEST(StoeReader, VersionsWidthsAndShortFiles)
{
    temp_dir dir;
    struct c {
        const char* name;
        std::string bytes;
        std::int32_t status;
    };
    const std::string good = make_stoe(false).bytes;
    // Changes the width word of one row, k = 17. The words halve down, so 1 gives half-width 0 and
    // 1202 gives 601, whose first pixel would be x = 0, left of the image.
    auto with_width = [&](std::uint32_t w) {
        file_bytes b;
        b.bytes = good;
        b.put(336 + 2 * 17, w, 2);
        return b.bytes;
    };
    std::string not1200 = good;
    // Changes the low byte of the little-endian 1200 (0x04B0), which makes it 0x0401, or 1025.
    not1200[160] = 1;
    // The version is compared as text once blanks are set aside: 2.69 may stand anywhere in its
    // field, but 2.690 is refused although the number is the same. Bad header values give -3,
    // files that end early -1.
    const std::vector<c> cases{
        {"version without blanks", make_stoe(false, "2.69    ").bytes, 0},
        {"version 2.690", make_stoe(false, " 2.690  ").bytes, -3},
        {"version V2.69", make_stoe(false, "V2.69   ").bytes, -3},
        {"blank version", make_stoe(false, "        ").bytes, -3},
        {"not 1200 pixels a row", not1200, -3},
        {"half-width 0", with_width(1), -3},
        {"half-width 1201", with_width(2402), -3},
        {"half-width 601 would leave the image", with_width(1202), -3},
        {"pixels cut short", good.substr(0, good.size() - 1), -1},
        {"first record cut short", good.substr(0, 1000), -1},
    };
    for (const c& k : cases) {
        write_file(dir.file("s.ipf"), k.bytes);
        EXPECT_EQ(read_with(stoe, dir.file("s.ipf"), 1440000).status, k.status) << k.name;
    }
}

// A HARVARD frame: pixel i holds i % 251 (or a signed 16-bit pattern), overflow entries after
// the header.
std::string make_harvard(std::int32_t datfrm, std::int32_t n_field, bool big,
                         const std::vector<std::pair<std::int32_t, std::int32_t>>& overflow, std::size_t table_entries)
{
    file_bytes b(1024, big);
    b.i32(0, datfrm);
    // DATFRM 10 keeps its table count at byte 36, the other formats at byte 48. The count is a
    // separate argument so that a header can claim a table the file does not hold.
    b.i32(datfrm == 10 ? 36 : 48, n_field);
    // An entry takes 6 bytes, the 16-bit value before the 32-bit address, while the pairs passed
    // in name the address first. Addresses count pixels from 0.
    for (std::size_t e = 0; e < overflow.size(); ++e) {
        b.i16(1024 + 6 * e, overflow[e].second);
        b.i32(1024 + 6 * e + 2, overflow[e].first);
    }
    // The table is filled up to groups of four entries, 24 bytes each: 5 entries take 48 bytes and
    // the pixels start at 1072, and without a table they start at 1024.
    const std::size_t start = 1024 + 24 * ((table_entries + 3) / 4);
    for (std::size_t i = 0; i < 262144; ++i) {
        if (datfrm == 16)
            b.i16(start + 2 * i, static_cast<std::int16_t>(i * 97));
        else
            b.put(start + i, i % 251, 1);
    }
    return b.bytes;
}

TEST(HarvardReader, FormatsTablesAndByteOrders)
{
    temp_dir dir;
    // Pairs of address and value, among them the first and the last pixel. The values cover both
    // halves of the 16-bit range, because the reader takes them as unsigned.
    const std::vector<std::pair<std::int32_t, std::int32_t>> overflow{
        {0, 300}, {262143, -1}, {1000, 32767}, {5, -30000}, {77, 1000}};
    for (const std::int32_t datfrm : {8, 10})
        for (const bool big : {false, true}) {
            write_file(dir.file("h.img"), make_harvard(datfrm, 5, big, overflow, 5));
            const read_result r = read_with(xengen, dir.file("h.img"), 262144);
            EXPECT_EQ(r.status, 0) << datfrm << big;
            EXPECT_EQ(r.header.nx, 512);
            EXPECT_FLOAT_EQ(r.header.qy, 0.19f);
            std::vector<std::int32_t> e(262144);
            // The stored pixels stay at or below 250, none at the overflow mark 255. The table
            // must replace them all the same.
            for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<std::int32_t>(i % 251);
            e[0] = 300;
            e[262143] = -3;  // -1: 0xFFFF, the largest value of the entry, is no count
            e[1000] = 32767;
            // The 16 bits of -30000 read without sign: 65536 - 30000 = 35536.
            e[5] = 35536;
            e[77] = 1000;
            EXPECT_TRUE(r.image == e) << datfrm << big;
        }
    // DATFRM 16: signed values, and the count field names no table.
    write_file(dir.file("h.img"), make_harvard(16, 7, false, {}, 0));
    const read_result r = read_with(xengen, dir.file("h.img"), 262144);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.image[1], 97);
    // 400 * 97 = 38800 does not fit 16 signed bits and is stored as -26736; the reader must keep
    // the sign.
    EXPECT_EQ(r.image[400], static_cast<std::int16_t>(400 * 97));
    EXPECT_LT(*std::min_element(r.image.begin(), r.image.end()), 0);
}

// A one-byte pixel at 255 marks an overflow: the table's entry gives its count, and without an
// entry it has none. 254 is a count; so is an entry of 255, but the entry 0xFFFF is not.
TEST(HarvardReader, OneBytePixelsAtTheLargestValue)
{
    temp_dir dir;
    for (const bool big : {false, true}) {
        file_bytes b(0, big);
        b.bytes = make_harvard(8, 3, big, {{0, 300}, {20, 255}, {30, -1}}, 3);
        // Three entries still fill a whole group of four, so the pixels start 24 bytes after the
        // header.
        const std::size_t start = 1024 + 24;
        // Pixels 0, 20 and 30 have table entries and 10 has none. So 10 has nothing to replace its
        // 255 and becomes -3, while 20 gets 255 as a true count.
        for (const std::size_t i : {0, 10, 20, 30}) b.put(start + i, 255, 1);
        b.put(start + 11, 254, 1);
        write_file(dir.file("h.img"), b.bytes);
        const read_result r = read_with(xengen, dir.file("h.img"), 262144);
        EXPECT_EQ(r.status, 0) << big;
        EXPECT_EQ(r.image[0], 300) << big;
        EXPECT_EQ(r.image[10], -3) << big;
        EXPECT_EQ(r.image[11], 254) << big;
        EXPECT_EQ(r.image[20], 255) << big;
        EXPECT_EQ(r.image[30], -3) << big;
        EXPECT_EQ(r.image[12], 12) << big;
    }
}

TEST(HarvardReader, ShortFilesAndBadTables)
{
    temp_dir dir;
    // Cut inside the pixel block: the pixels held are read, only the missing ones are -3.
    const std::string full = make_harvard(8, 0, false, {}, 0);
    ASSERT_EQ(full.size(), 1024u + 262144u);
    // From the whole file down to the bare header. Unlike the R-AXIS and STOE readers, this one
    // returns status 0 for a file short of pixels.
    for (const std::size_t cut : {full.size(), full.size() - 1, std::size_t{1024 + 1000}, std::size_t{1024}}) {
        write_file(dir.file("h.img"), full.substr(0, cut));
        const read_result r = read_with(xengen, dir.file("h.img"), 262144);
        EXPECT_EQ(r.status, 0) << cut;
        const std::size_t held = cut - 1024;
        // Looks at both sides of the cut. With nothing held, held - 1 wraps to the largest size_t,
        // and with all pixels held, held is one past the image; the range check below skips both.
        for (std::size_t i : {std::size_t{0}, held - 1, held, std::size_t{262143}}) {
            if (i >= 262144) continue;
            EXPECT_EQ(r.image[i], i < held ? static_cast<std::int32_t>(i % 251) : -3) << cut << " " << i;
        }
    }
    struct c {
        const char* name;
        std::string bytes;
        std::size_t capacity;
        std::int32_t status;
    };
    // A negative count is refused even for DATFRM 16, which uses no table, and in header-only
    // reads. The table itself is looked at only when pixels are wanted: the same huge count gives
    // -1 with full capacity and 0 with one pixel less.
    const std::vector<c> cases{
        {"DATFRM 16, negative count", make_harvard(16, -5, false, {}, 0), 262144, -3},
        {"DATFRM 8, negative count", make_harvard(8, -1, true, {}, 0), 0, -3},
        {"DATFRM 9", make_harvard(9, 0, false, {}, 0), 0, -3},
        {"address past the image", make_harvard(8, 1, false, {{262144, 5}}, 1), 262144, -3},
        {"address negative", make_harvard(8, 1, false, {{-2, 5}}, 1), 262144, -3},
        {"table longer than the file", make_harvard(8, 1 << 30, false, {}, 0), 262144, -1},
        {"huge table, header only", make_harvard(8, 1 << 30, false, {}, 0), 262143, 0},
        {"empty file", "", 0, -1},
        {"random bytes", std::string(4096, '\x5a'), 262144, -3},
    };
    for (const c& k : cases) {
        write_file(dir.file("h.img"), k.bytes);
        EXPECT_EQ(read_with(xengen, dir.file("h.img"), k.capacity).status, k.status) << k.name;
    }
}

TEST(NewFormats, DispatchFindsEachFromABlankName)
{
    temp_dir dir;
    write_file(dir.file("s.ipf"), make_stoe(false).bytes);
    write_file(dir.file("h.img"), make_harvard(8, 0, false, {}, 0));
    std::string plain(2002, '\0');
    // A plain MAR frame: the two sizes of 1001 pixels as little-endian words, then the pixels.
    for (int k : {0, 4}) std::memcpy(&plain[static_cast<std::size_t>(k)], "\xe9\x03\0\0", 4);
    // The header takes one row's worth of bytes, 2 * 1001 = 2002, and the pixels follow as
    // two-byte words.
    plain.resize(2002 + 2 * 1001 * 1001, '\0');
    write_file(dir.file("m.image"), plain);
    struct c {
        std::string path;
        std::string format;
        std::int32_t nx;
    };
    // The names found are filled with blanks to ten characters, and the comparison below includes
    // them.
    const std::vector<c> cases{
        {fixture("mar345_64x64.mar3450"), "MAR345    ", 64}, {fixture("raxis_404x8.img"), "RAXIS     ", 404},
        {fixture("ccp4_64x64.pck"), "CCP4      ", 64},      {dir.file("s.ipf"), "STOE      ", 1200},
        {dir.file("h.img"), "HARVARD   ", 512},           {dir.file("m.image"), "MAR       ", 1001},
    };
    data_plugin plugin;
    for (const c& k : cases)
        for (const std::size_t capacity : {std::size_t{0}, std::size_t{1440000}}) {
            // Declared anew for each call, because the dispatch writes the name it found here and
            // a name left over would no longer test detection.
            std::string format;
            frame_header header;
            std::vector<std::int32_t> image(capacity);
            EXPECT_EQ(read_any_frame(plugin, 0, k.path, image, format, header), 0) << k.path;
            EXPECT_EQ(format, k.format) << k.path;
            EXPECT_EQ(header.nx, k.nx) << k.path;
        }
}

TEST(NewFormats, DebugLinesOnlyWhenAsked)
{
    temp_dir dir;
    // Written big-endian so that the line about byte swapping appears on a little-endian machine.
    write_file(dir.file("s.ipf"), make_stoe(true).bytes);
    write_file(dir.file("h.img"), make_harvard(8, 1, true, {{7, 300}}, 1));
    struct c {
        reader read;
        std::string path;
        const char* line;
    };
    const std::vector<c> cases{
        {mar345, fixture("mar345_64x64.mar3450"), " Pixel hight (micron)       100"},
        {mar345, fixture("mar345_64x64.mar3450"), " OVERFLOW-PIXEL AT ADDRESS       1    1    1 INITIAL VALUE    4464 FINAL VALUE   70000"},
        {ccp4, fixture("ccp4_64x64.pck"), " NX0=    64 NY0=    64 COMPRESSION_RATIO=    4"},
        {raxis, fixture("raxis_404x8.img"), " RECORD LENGTH (bytes)  =       808"},
        {stoe, dir.file("s.ipf"), " BYTE SWAPPING REQUIRED"},
        {xengen, dir.file("h.img"), "  DATFRM=           8 (should be 8, 10, or 16)"},
        {xengen, dir.file("h.img"), " ILLEGAL OVERFLOW AT  IX,IY=    8    1 IFRAME(       8)=     7 OV-VALUE=   300"},
    };
    // Large enough for the biggest frame here, STOE with 1200 * 1200 pixels. The overflow lines
    // need a full read, as a header-only one leaves the tables alone.
    std::vector<std::int32_t> image(1440000);
    for (const c& k : cases) {
        frame_header header;
        ::testing::internal::CaptureStdout();
        // Each file is read twice, first without debug. Nothing may be printed then, even though
        // the second read of the same file prints the expected line.
        EXPECT_EQ(k.read(0, k.path, image, header), 0) << k.path;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << k.path;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(k.read(1, k.path, image, header), 0) << k.path;
        EXPECT_NE(::testing::internal::GetCapturedStdout().find(k.line), std::string::npos) << k.line;
    }
}

}  // namespace
}  // namespace qem::frames

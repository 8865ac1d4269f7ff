// The SMV reader on files that fabio wrote (both byte orders, 16 and 32 bits, a compression
// ratio), on headers of our own making for the key rules, and on damaged copies.
#include "frames/smv_reader.hpp"

#include <gtest/gtest.h>

#include "frames/tests/reader_fixtures.hpp"
#include "toolkit/tests/fp_traps.hpp"
#include "toolkit/text.hpp"

namespace qem::frames {
namespace {

using namespace testing;

// The 3072 pixels of the 64 x 48 fixtures; as a capacity it gives room for a full read.
constexpr std::size_t npix = 64 * 48;

// An SMV file: "{", the header lines, "}", blanks up to `header_bytes`, then `pixels`.
std::string smv_file(const std::vector<std::string>& lines, std::size_t header_bytes, const std::string& pixels)
{
    std::string h = "{\n";
    for (const std::string& l : lines) h += l + "\n";
    h += "}\f\n";
    // Pads but does not cut: with `header_bytes` 0 the text stays as it is and `pixels` follow
    // right after the closing brace line.
    if (h.size() < header_bytes) h.resize(header_bytes, ' ');
    return h + pixels;
}

std::string u16_pixels(const std::vector<std::uint16_t>& v, bool big)
{
    std::string b(2 * v.size(), '\0');
    for (std::size_t i = 0; i < v.size(); ++i) put_u16(b, 2 * i, v[i], big);
    return b;
}

TEST(SmvReader, ReadsFramesOfFabioPixelForPixel)
{
    // `full`: what the stored 0xFFFF reads as in the independent reader, untrusted in ours.
    struct c { std::string file, expected; std::int32_t nx, ny; float q; std::int32_t full; };
    // Both byte orders share one file of expected pixels, so a swapped byte shows up. A `q` of -1
    // is the pixel size reported when the header states none.
    const std::vector<c> cases{
        {"smv_le16.img", "tiff_u16.i32", 64, 48, 0.172f, 65535},
        {"smv_be16.img", "tiff_u16.i32", 64, 48, 0.172f, 65535},
        {"smv_le32.img", "tiff_s32.i32", 64, 48, -1.0f, 0},
        {"smv_be32.img", "tiff_s32.i32", 64, 48, -1.0f, 0},
        {"smv_ratio8.img", "smv_ratio8.i32", 64, 48, -1.0f, 262136},
        // The pixels end 440 bytes into the last record: all are read all the same.
        {"smv_le16_50x30.img", "smv_50x30.i32", 50, 30, -1.0f, 65535},
    };
    for (const c& k : cases)
        expect_fixture_reads(smv, k.file, "SMV", with_full_untrusted(expected_pixels(k.expected), k.full),
                             {k.nx, k.ny, k.q, k.q});
    // The ratio-8 frame holds 0xFFFF at the first pixel and 0x8000 at the second.
    const std::vector<std::int32_t> ratio8 = expected_pixels("smv_ratio8.i32");
    // These two check the fixture, not the reader. With ratio 8 a stored value from 0x8000 on
    // loses 32768 and is multiplied by 8: 65535 gives 32767 * 8 = 262136, and 32768 gives 0.
    EXPECT_EQ(ratio8[0], 262136);
    EXPECT_EQ(ratio8[1], 0);
}

TEST(SmvReader, SixteenBitValueMappings)
{
    // The values sit on both sides of 0x8000, where the ratio starts to act, and at the largest
    // value. 0x1234 has two different bytes, so reading it in the wrong order would give 0x3412.
    const std::vector<std::uint16_t> stored{0x0000, 0x7FFF, 0x8000, 0x8001, 0xFFFF, 0x1234};
    struct c { std::string ratio; std::vector<std::int32_t> expected; };
    // Values below 0x8000 stay as stored. From there on the value is read as signed 16 bits, an
    // offset is added and the sum multiplied by the ratio. With 1.05, 0x8000 is -32768, plus 65536
    // is 32768, times 1.05 is 34406.4, so 34406. With 8 or 2.5 the offset is 32768, so 0x8000
    // gives 0 and 0x8001 gives the ratio itself, rounded.
    const std::vector<c> cases{
        // 0xFFFF, the largest stored value, is no count whatever the ratio would make of it.
        {"", {0, 32767, 32768, 32769, -3, 0x1234}},
        {"RAXIS_COMPRESSION_RATIO=8;", {0, 32767, 0, 8, -3, 0x1234}},
        {"RAXIS_COMPRESSION_RATIO=1.05;", {0, 32767, 34406, 34407, -3, 0x1234}},  // still offset 65536
        {"RAXIS_COMPRESSION_RATIO=0.99;", {0, 32767, 32440, 32441, -3, 0x1234}},
        {"RAXIS_COMPRESSION_RATIO=2.5;", {0, 32767, 0, 3, -3, 0x1234}},  // 2.5 rounds up
    };
    temp_dir dir;
    for (const c& k : cases) {
        for (const bool big : {false, true}) {
            const std::string path = dir.file("f.img");
            // Without a ratio the last header line is empty, which the reader must pass over. 3 x
            // 2 pixels take the six stored values.
            write_file(path, smv_file({"HEADER_BYTES=512;", big ? "BYTE_ORDER=big_endian;" : "BYTE_ORDER=little_endian;",
                                       "TYPE=unsigned_short;", "SIZE1=3;", "SIZE2=2;", k.ratio},
                                      512, u16_pixels(stored, big)));
            const read_result r = read_with(smv, path, 6);
            EXPECT_EQ(r.status, 0) << k.ratio;
            EXPECT_EQ(r.image, k.expected) << k.ratio << (big ? " big-endian" : " little-endian");
        }
    }
}

// A value above the header's SATURATED_VALUE= is no count, one at it is a saturated count; of
// 16-bit pixels 0xFFFF is none either, of 32-bit pixels 65535 is one.
TEST(SmvReader, StatedSaturationAndTheLargestStoredValue)
{
    // One below, at and one above the saturation of 65000, then the two largest 16-bit values. The
    // same numbers are stored in 16 and in 32 bits.
    const std::vector<std::uint32_t> stored{0, 64999, 65000, 65001, 65534, 65535};
    struct c {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::int32_t> expected;
        std::int64_t above = 0;  // counted as above the saturation
    };
    const std::string le = "BYTE_ORDER=little_endian;", sizes = "SIZE1=3;";
    // Both saturated cases give the same pixels but different counts. In 16 bits 65001 and 65534
    // count as above the saturation, while 65535 is already no count by itself, so 2; in 32 bits
    // 65535 is an ordinary value and counts too, so 3. The type must stay the second line of a
    // case, as the loop reads the pixel width from it.
    const std::vector<c> cases{
        {"16-bit", {le, "TYPE=unsigned_short;", sizes}, {0, 64999, 65000, 65001, 65534, -3}},
        {"16-bit, saturated at 65000", {le, "TYPE=unsigned_short;", sizes, "SATURATED_VALUE=65000;"},
         {0, 64999, 65000, -3, -3, -3}, 2},
        {"32-bit", {le, "Data_type=long int;", sizes}, {0, 64999, 65000, 65001, 65534, 65535}},
        {"32-bit, saturated at 65000.0", {le, "Data_type=long int;", sizes, "SATURATED_VALUE=65000.0;"},
         {0, 64999, 65000, -3, -3, -3}, 3},
        {"32-bit, a saturation of 0 states none", {le, "Data_type=long int;", sizes, "SATURATED_VALUE=0;"},
         {0, 64999, 65000, 65001, 65534, 65535}},
    };
    temp_dir dir;
    for (const c& k : cases) {
        // Looks for "long" in the type line of the case, before the lines common to all cases are
        // put in front of a copy.
        const bool wide = k.lines[1].find("long") != std::string::npos;
        std::string pixels(stored.size() * (wide ? 4 : 2), '\0');
        for (std::size_t i = 0; i < stored.size(); ++i) {
            if (wide)
                put_u32(pixels, 4 * i, stored[i], false);
            else
                put_u16(pixels, 2 * i, static_cast<std::uint16_t>(stored[i]), false);
        }
        std::vector<std::string> lines = k.lines;
        lines.insert(lines.begin(), {"HEADER_BYTES=512;", "SIZE2=2;"});
        write_file(dir.file("s.img"), smv_file(lines, 512, pixels));
        const read_result r = read_with(smv, dir.file("s.img"), stored.size());
        EXPECT_EQ(r.status, 0) << k.name;
        EXPECT_EQ(r.image, k.expected) << k.name;
        EXPECT_EQ(r.header.above_cutoff, k.above) << k.name;
        // The key is named when some pixel lies above the cutoff; a SATURATED_VALUE=0 therefore
        // leaves it empty.
        EXPECT_EQ(r.header.cutoff_key, k.above > 0 ? "SATURATED_VALUE=" : "") << k.name;
    }
}

TEST(SmvReader, HeaderKeyRules)
{
    const std::string le = "BYTE_ORDER=little_endian;", ty = "TYPE=unsigned_short;";
    // `key`: the header key named as no finite number.
    struct c { std::string what; std::vector<std::string> lines; std::int32_t status, nx; float qx, qy; std::string key{}; float wavelength = -1; };
    // Status -4 marks a missing or unsupported pixel type, -3 the other refusals here. A refused
    // frame still reports the width it found: -1 where no SIZE1 was read, but 0 or 40000 where
    // that value was the fault. The third number of the distortion info gives both pixel sizes, so
    // 0.15 and 0.18 give 0.15 twice. The block case needs 32767 * 32767 * 4 = 4294705156 bytes,
    // above 2^31 = 2147483648. For the ratio 1e6, 32767 * 1e6 does not fit into 32 bits. A
    // saturation of "abc" counts as not stated and names no key, unlike "nan".
    const std::vector<c> cases{
        {"plain", {"HEADER_BYTES=512;", le, ty, "SIZE1=2;", "SIZE2=2;"}, 0, 2, -1, -1},
        {"values after blanks and before commas", {"HEADER_BYTES=  512 ;", le, ty, "SIZE1= 2,7;", "SIZE2=2;"}, 0, 2, -1, -1},
        {"PIXEL_SIZE sets both", {"HEADER_BYTES=512;", le, ty, "SIZE1=2;", "SIZE2=2;", "PIXEL_SIZE=0.172;"}, 0, 2, 0.172f, 0.172f},
        {"the distortion info's QX stands for QY too", {"HEADER_BYTES=512;", le, ty, "SIZE1=2;", "SIZE2=2;", "PILT_SPATIAL_DISTORTION_INFO=0 0 0.15 0.18;"}, 0, 2, 0.15f, 0.15f},
        {"PIXEL_SIZE wins over distortion info", {"HEADER_BYTES=512;", le, ty, "SIZE1=2;", "SIZE2=2;", "PIXEL_SIZE=0.172;", "PILT_SPATIAL_DISTORTION_INFO=0 0 0.172 0.180;"}, 0, 2, 0.172f, 0.172f},
        {"Data_type unsigned short", {"HEADER_BYTES=512;", le, "Data_type=unsigned short int;", "SIZE1=2;", "SIZE2=2;"}, 0, 2, -1, -1},
        {"Data_type unsigned long", {"HEADER_BYTES=512;", le, "Data_type=unsigned long;", "SIZE1=2;", "SIZE2=2;"}, -4, 2, -1, -1},
        {"no type", {"HEADER_BYTES=512;", le, "SIZE1=2;", "SIZE2=2;"}, -4, 2, -1, -1},
        {"TYPE= is case-sensitive", {"HEADER_BYTES=512;", le, "type=unsigned_short;", "SIZE1=2;", "SIZE2=2;"}, -4, 2, -1, -1},
        {"empty SIZE1", {"HEADER_BYTES=512;", le, ty, "SIZE1=;", "SIZE2=2;"}, -3, -1, -1, -1},
        {"letters in SIZE1", {"HEADER_BYTES=512;", le, ty, "SIZE1=abc;", "SIZE2=2;"}, -3, -1, -1, -1},
        {"key after the semicolon", {"HEADER_BYTES=512;", le, ty, "X=1; SIZE1=2;", "SIZE2=2;"}, -3, -1, -1, -1},
        {"key beyond column 79", {"HEADER_BYTES=512;", le, ty, std::string(75, 'x') + "SIZE1=2;", "SIZE2=2;"}, -3, -1, -1, -1},
        {"two keys before one semicolon", {"HEADER_BYTES=512;", le, ty, "SIZE1=2 SIZE2=2;"}, 0, 2, -1, -1},
        {"no byte order", {"HEADER_BYTES=512;", ty, "SIZE1=2;", "SIZE2=2;"}, -3, 2, -1, -1},
        {"header length 100", {"HEADER_BYTES=100;", le, ty, "SIZE1=2;", "SIZE2=2;"}, -3, 2, -1, -1},
        {"negative header length", {"HEADER_BYTES=-512;", le, ty, "SIZE1=2;", "SIZE2=2;"}, -3, 2, -1, -1},
        {"width 0", {"HEADER_BYTES=512;", le, ty, "SIZE1=0;", "SIZE2=2;"}, -3, 0, -1, -1},
        {"width 40000", {"HEADER_BYTES=512;", le, ty, "SIZE1=40000;", "SIZE2=2;"}, -3, 40000, -1, -1},
        {"ratio 0.98", {"HEADER_BYTES=512;", le, ty, "SIZE1=2;", "SIZE2=2;", "RAXIS_COMPRESSION_RATIO=0.98;"}, -3, 2, -1, -1},
        {"ratio beyond 32 bits", {"HEADER_BYTES=512;", le, ty, "SIZE1=2;", "SIZE2=2;", "RAXIS_COMPRESSION_RATIO=1e6;"}, -3, 2, -1, -1},
        {"ratio nan", {"HEADER_BYTES=512;", le, ty, "SIZE1=2;", "SIZE2=2;", "RAXIS_COMPRESSION_RATIO=nan;"}, -3, 2, -1, -1},
        {"block beyond 2^31", {"HEADER_BYTES=512;", le, "Data_type=long int;", "SIZE1=32767;", "SIZE2=32767;"}, -3, 32767, -1, -1},
        // Numbers that are no finite numbers are left out and named (an ordered comparison with a NaN
        // would trap); a ratio that is none refuses the frame.
        {"saturation nan", {"HEADER_BYTES=512;", le, ty, "SIZE1=2;", "SIZE2=2;", "SATURATED_VALUE=nan;"}, 0, 2, -1, -1, "SATURATED_VALUE="},
        {"saturation -nan", {"HEADER_BYTES=512;", le, ty, "SIZE1=2;", "SIZE2=2;", "SATURATED_VALUE=-nan;"}, 0, 2, -1, -1, "SATURATED_VALUE="},
        {"saturation not a number", {"HEADER_BYTES=512;", le, ty, "SIZE1=2;", "SIZE2=2;", "SATURATED_VALUE=abc;"}, 0, 2, -1, -1},
        {"wavelength", {"HEADER_BYTES=512;", le, ty, "SIZE1=2;", "SIZE2=2;", "WAVELENGTH=0.9793;"}, 0, 2, -1, -1, "", 0.9793f},
        {"wavelength nan", {"HEADER_BYTES=512;", le, ty, "SIZE1=2;", "SIZE2=2;", "WAVELENGTH=nan;"}, 0, 2, -1, -1, "WAVELENGTH="},
        {"wavelength inf", {"HEADER_BYTES=512;", le, ty, "SIZE1=2;", "SIZE2=2;", "WAVELENGTH=inf;"}, 0, 2, -1, -1, "WAVELENGTH="},
        {"pixel size nan", {"HEADER_BYTES=512;", le, ty, "SIZE1=2;", "SIZE2=2;", "PIXEL_SIZE=nan;"}, 0, 2, -1, -1, "PIXEL_SIZE="},
        {"distortion info nan", {"HEADER_BYTES=512;", le, ty, "SIZE1=2;", "SIZE2=2;", "PILT_SPATIAL_DISTORTION_INFO=0 0 nan 0.1;"}, 0, 2, -1, -1, "PILT_SPATIAL_DISTORTION_INFO="},
        {"ratio -inf", {"HEADER_BYTES=512;", le, ty, "SIZE1=2;", "SIZE2=2;", "RAXIS_COMPRESSION_RATIO=-inf;"}, -3, 2, -1, -1},
    };
    temp_dir dir;
    // Stays in force for all the reads below, so that a comparison with a NaN inside the reader
    // stops the test instead of passing unnoticed.
    const toolkit::testing::fp_traps traps;
    for (const c& k : cases) {
        const std::string path = dir.file("f.img");
        // Pixel bytes of 0x01 read as 0x0101 in 16 bits whatever the byte order. The 16 bytes are
        // more than the 8 that four such pixels take.
        write_file(path, smv_file(k.lines, 512, std::string(16, '\x01')));
        const read_result r = read_with(smv, path, 4);
        EXPECT_EQ(r.status, k.status) << k.what;
        EXPECT_EQ(r.header.nx, k.nx) << k.what;
        EXPECT_EQ(r.header.qx, k.qx) << k.what;
        EXPECT_EQ(r.header.qy, k.qy) << k.what;
        // Checked for refused frames too: a ratio of nan or -inf gives -3 and leaves the key
        // empty.
        EXPECT_EQ(r.header.unusable_key, k.key) << k.what;
        EXPECT_EQ(r.header.stated_wavelength, k.wavelength) << k.what;
        // A refused frame has no pixels to compare.
        if (k.status == 0) {
            EXPECT_EQ(r.image, std::vector<std::int32_t>(4, 0x0101)) << k.what;
        }
    }
}

TEST(SmvReader, DebugLinesShowTheHeaderAndTheValuesFound)
{
    ::testing::internal::CaptureStdout();
    // The last argument is the debug level: 1 prints the lines below, and 0 in the second half of
    // the test must print nothing.
    EXPECT_EQ(read_with(smv, fixture("smv_ratio8.img"), npix, 1).status, 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The newline added in the search makes each text end its output line, so a value with extra
    // digits would fail.
    for (const std::string line : {" HEADER_BYTES=   512", " BYTE_ORDER_CODE=  2", " BYTES/PIXEL=  2",
                                   " RAXIS_COMPRESSION_RATIO=   8.0",
                                   " NX0=    64 NY0=    48 QX0= -1.000000 QY0= -1.000000"})
        EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
    EXPECT_NE(out.find(qem::fixed("SIZE1= 64;", 80) + "\n"), std::string::npos) << out;  // the whole line buffer
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(read_with(smv, fixture("smv_ratio8.img"), npix, 0).status, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(SmvReader, WithoutHeaderLengthThePixelsStartAtByteZero)
{
    temp_dir dir;
    const std::string path = dir.file("f.img");
    // No HEADER_BYTES line, no padding and no pixels: the header text itself serves as the pixel
    // data.
    const std::string text = smv_file({"BYTE_ORDER=little_endian;", "TYPE=unsigned_short;", "SIZE1=2;", "SIZE2=1;"}, 0, "");
    write_file(path, text);
    const read_result r = read_with(smv, path, 2);
    EXPECT_EQ(r.status, 0);
    // The first four bytes of the file are '{', a newline, 'B' and 'Y'. Little-endian, they make
    // 0x0A7B = 2683 and 0x5942 = 22850.
    EXPECT_EQ(r.image, (std::vector<std::int32_t>{'{' | '\n' << 8, 'B' | 'Y' << 8}));
}

// A large header-only read allocates nothing and reads no pixel.
TEST(SmvReader, HeaderOnlyReadOfTheLargestFrame)
{
    temp_dir dir;
    const std::string path = dir.file("f.img");
    // The largest width and height, with no pixel bytes in the file, so the read can succeed only
    // by leaving the pixels alone. In 16 bits the block takes 32767 * 32767 * 2 = 2147352578
    // bytes, just below 2^31; the 32-bit frame of this size is refused in HeaderKeyRules.
    write_file(path, smv_file({"HEADER_BYTES=512;", "BYTE_ORDER=big_endian;", "TYPE=unsigned_short;", "SIZE1=32767;",
                               "SIZE2=32767;"}, 512, ""));
    const read_result r = read_with(smv, path, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.header.nx, 32767);
    // Room for 10 pixels is too little for the frame; this is no error but leaves out the pixels.
    EXPECT_EQ(read_with(smv, path, 10).status, 0);  // still a header-only read
}

// The 50 x 30 frame: 512 header bytes, 3000 pixel bytes, 440 of them in the last record.
TEST(SmvReader, ShortLastRecordKeepsThePixelsItHolds)
{
    const std::vector<std::int32_t> all = expected_pixels("smv_50x30.i32");
    struct c { std::size_t size; std::int32_t status; std::size_t read; };
    // The file is 3512 = 6 * 512 + 440 bytes. What may be missing is the short last record, in
    // part or whole; a cut into the records before it gives -1. The pixels read are the whole ones
    // after the header: (3412 - 512) / 2 = 1450, and for 3511 bytes 2999 / 2 = 1499, as half a
    // pixel does not count.
    const std::vector<c> cases{
        {3512, 0, 1500},  // complete
        {3511, 0, 1499},  // the last pixel lost one byte
        {3412, 0, 1450},  // 100 bytes short
        {3072, 0, 1280},  // the last record missing
        {3071, -1, 0},    // a whole record short of one byte
        {600, -1, 0},
    };
    temp_dir dir;
    const std::string bytes = read_file(fixture("smv_le16_50x30.img"));
    for (const c& k : cases) {
        const std::string path = dir.file("f.img");
        write_file(path, bytes.substr(0, k.size));
        const read_result r = read_with(smv, path, all.size());
        EXPECT_EQ(r.status, k.status) << k.size;
        // After a failed read the image is not compared.
        if (k.status != 0) continue;
        std::vector<std::int32_t> expected = all;
        // Pixels that the file no longer holds must read as -3, the same mark as for untrusted
        // values, and not keep the -99 of read_with.
        std::fill(expected.begin() + static_cast<long>(k.read), expected.end(), -3);
        EXPECT_EQ(r.image, expected) << k.size;
    }
}

TEST(SmvReader, DamagedFilesGiveTheirStatus)
{
    // Replaces a header text and keeps the header's length by taking blanks from its padding.
    const auto replace = [](std::string from, std::string to) {
        // The texts are captured by value because the change runs later, when the damage is
        // applied. `from` must occur in the fixture, else replace throws.
        return [from, to](std::string& b) {
            b.replace(b.find(from), from.size(), to);
            // A longer text takes blanks from behind the closing brace, a shorter one adds some
            // there, so the pixels stay at byte 512. The brace is looked up after the replacement,
            // which may have moved it. "HEADER_BYTES= 513" is one character shorter than the
            // original and adds one blank.
            if (to.size() > from.size())
                b.erase(b.find('}') + 4, to.size() - from.size());
            else
                b.insert(b.find('}') + 4, from.size() - to.size(), ' ');
        };
    };
    // The pixels take 64 * 48 * 4 = 12288 bytes, exactly 24 records of 512, so there is no short
    // last record and one lost byte already gives -1. Damage to the pixels alone leaves the
    // header-only status at 0. A header length of 1024 is valid by itself, but moves the pixels
    // past the end of the file. The height 4294967344 would become the right 48 if it were cut to
    // 32 bits, so it shows that the reader notices the overflow.
    const std::vector<damage> cases{
        {"empty", [](std::string& b) { b.clear(); }, -1, -1},
        {"not a brace", [](std::string& b) { b[0] = '['; }, -3, -3},
        {"no closing brace", [](std::string& b) { b = b.substr(0, 40); }, -1, -1},
        {"big-endian 32-bit cut by one byte", [](std::string& b) { b.pop_back(); }, -1, 0},
        {"only the header", [](std::string& b) { b.resize(512); }, -1, 0},
        {"header length 1024", replace("HEADER_BYTES=  512", "HEADER_BYTES= 1024"), -1, 0},
        {"header length 513", replace("HEADER_BYTES=  512", "HEADER_BYTES= 513"), -3, -3},
        {"width 0", replace("SIZE1= 64", "SIZE1= 0"), -3, -3},
        {"height 99999", replace("SIZE2= 48", "SIZE2= 99999"), -3, -3},
        {"height 2^32 + 48", replace("SIZE2= 48", "SIZE2=4294967344"), -3, -3},
        {"unknown order", replace("big_endian", "mid_endian"), -3, -3},
        {"unknown type", replace("long int", "float IE"), -4, -4},
    };
    expect_damage_statuses(smv, fixture("smv_be32.img"), npix, cases);
}

}  // namespace
}  // namespace qem::frames

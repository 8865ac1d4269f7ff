// The packed pixel decoder on streams built bit by bit, and the MAR345, MAR and CCP4 readers on
// frames that fabio wrote, on frames built here and on damaged ones.
#include "frames/image_plate_readers.hpp"

#include <algorithm>
#include <filesystem>

#include "frames/packed_pixels.hpp"
#include "frames/tests/frame_builders.hpp"

namespace qem::frames {
namespace {

using testing::bit_writer;
using testing::file_bytes;
using testing::fixture;
using testing::packed_header;
using testing::packed_stream;
using testing::read_file;
using testing::read_raw_pixels;
using testing::temp_dir;
using testing::with_full_untrusted;
using testing::write_file;

using testing::reader;
using testing::read_result;
using testing::read_with;

// Decodes a stream into x*y pixels that start at -99, so a pixel the decoder never reached stands
// out. The decoder's verdict goes to ok, because the pixels are returned even when the stream was
// too short.
std::vector<std::int32_t> decoded(const std::string& stream, int x, int y, bool& ok)
{
    std::vector<std::int32_t> out(static_cast<std::size_t>(x * y), -99);
    ok = decode_packed_pixels(std::span(reinterpret_cast<const unsigned char*>(stream.data()), stream.size()), x, y, out);
    return out;
}

// Each case lists blocks of differences and the pixels that the predictor must rebuild from them,
// with sums kept to 16 bits. The cases fix the rules at the edges: the first row, the first pixel
// of the second row, division of a negative sum, wrap-around and a block of width zero.
TEST(PackedPixels, PredictorWidthsAndWrap)
{
    struct c {
        const char* name;
        int x, y;
        std::vector<std::pair<unsigned, std::vector<std::int32_t>>> blocks;  // (code c, differences), n from the count
        std::vector<std::int32_t> expect;
    };
    // In the worked example row one is 5, 5+1=6, 6+2=8, and the next pixel is 8+3=11. The fifth
    // has the neighbours 11, 5, 6 and 8: (30+2)/4=8, plus 4 gives 12. The sixth has 12, 6, 8 and
    // 11: 39/4=9, minus 1 gives 8. The two trailing 9s fill up the block and must not be used. In
    // the second case (-5+2)/4 is 0 by truncation, where a right shift would give -1.
    const std::vector<c> cases{
        // Row one from the left neighbour; pixel X from pixel X-1; then (four neighbours + 2) / 4.
        {"worked example", 3, 2, {{2, {5, 1, 2, 3, 4, -1, 9, 9}}}, {5, 6, 8, 11, 12, 8}},
        {"sum -5 truncates to 0", 3, 2, {{1, {-2, 1, 0, 0, 0, 0, 0, 0}}}, {-2, -1, -1, -1, 0, 0}},
        {"beyond 32767 wraps", 2, 1, {{6, {32000}}, {6, {1000}}}, {32000, -32536}},
        {"an empty block consumes no bits", 2, 1, {{0, {0}}, {1, {-8}}}, {0, -8}},
        {"32-bit differences keep their low 16 bits", 2, 1, {{7, {70000, -1}}}, {4464, 4463}},
        // The pixel itself stands among the neighbours; it reads 0: (8 + 0 + 8 + 7 + 2) / 4 + 1.
        {"one pixel per row", 1, 3, {{2, {7, 1, 1, 0}}}, {7, 8, 7}},
    };
    // Bits per difference for each block code; code 0 stores nothing, so all its differences are
    // 0.
    constexpr unsigned bits[8] = {0, 4, 5, 6, 7, 8, 16, 32};
    for (const c& k : cases) {
        bit_writer w;
        for (const auto& [code, diffs] : k.blocks) {
            // The block header takes the exponent of the count, 3 for eight differences. The count
            // must therefore be a power of two: six entries would be announced as two.
            w.block(static_cast<unsigned>(std::countr_zero(diffs.size())), code);
            for (std::int32_t d : diffs) w.put(static_cast<std::uint32_t>(d), bits[code]);
        }
        bool ok = false;
        EXPECT_EQ(decoded(w.bytes, k.x, k.y, ok), k.expect) << k.name;
        EXPECT_TRUE(ok) << k.name;
    }
}

// Running out of bits is an error only if a pixel still needs them. The same stream of three
// differences fails for four pixels and passes for three.
TEST(PackedPixels, StreamThatEndsEarly)
{
    bit_writer w;
    // Exponent 2 announces four differences and code 6 makes them 16 bits wide.
    w.block(2, 6);
    for (int d : {1, 2, 3}) w.put(static_cast<std::uint32_t>(d), 16);  // four announced, three there
    bool ok = true;
    decoded(w.bytes, 2, 2, ok);
    EXPECT_FALSE(ok);
    decoded(w.bytes, 3, 1, ok);  // the fourth difference is not needed
    EXPECT_TRUE(ok);
}

// read_pck finds the stream header in a file, reports the sizes and decodes if the image has any
// capacity. Status -1 stands for a missing file, header or stream data, and -3 for sizes or a
// capacity that do not fit.
TEST(PackedPixels, ReadPckStatuses)
{
    temp_dir dir;
    const std::vector<std::int32_t> values{1, -2, 300, -32768, 32767, 0};
    const std::string stream = packed_stream(values, 3);
    struct c {
        const char* name;
        std::string bytes;
        std::size_t capacity;
        std::int32_t status, x, y;
    };
    // Sizes are reported even when they are refused, as 40000 is, but a missing header or an
    // unreadable number gives 0 for both. Blanks within the number field are skipped, so "  0 3"
    // reads as 3.
    const std::vector<c> cases{
        {"whole stream", "junk before\n" + packed_header(3, 2) + stream, 6, 0, 3, 2},
        {"larger capacity", packed_header(3, 2) + stream, 100, 0, 3, 2},
        {"header only", packed_header(3, 2) + stream, 0, 0, 3, 2},
        {"capacity too small", packed_header(3, 2) + stream, 5, -3, 3, 2},
        {"no stream header", "CCP4 packed image, Y: 0003, X: 0002\n" + stream, 6, -1, 0, 0},
        {"header cut by the end of the file", "CCP4 packed image, X: 0003, Y: 00", 6, -1, 0, 0},
        {"stream cut short", packed_header(3, 2) + stream.substr(0, 5), 6, -1, 3, 2},
        {"nothing after the line end", packed_header(3, 2), 6, -1, 3, 2},
        {"blanks inside a size are ignored", "CCP4 packed image, X:  0 3, Y:    2\n" + stream, 6, 0, 3, 2},
        {"size 0", packed_header(0, 2) + stream, 6, -3, 0, 2},
        {"size above 32767", "CCP4 packed image, X:40000, Y:    2\n" + stream, 6, -3, 40000, 2},
        {"size not a number", "CCP4 packed image, X: 00x3, Y: 0002\n" + stream, 6, -3, 0, 0},
    };
    for (const c& k : cases) {
        const std::string path = dir.file("s.pck");
        write_file(path, k.bytes);
        std::vector<std::int32_t> image(k.capacity, -99);
        // Starting from -7 shows that the 0 of a failed header was really stored by the reader.
        std::int32_t x = -7, y = -7;
        EXPECT_EQ(read_pck(path, image, x, y), k.status) << k.name;
        EXPECT_EQ(x, k.x) << k.name;
        EXPECT_EQ(y, k.y) << k.name;
        // The header-only case succeeds too but has no pixels to compare.
        if (k.status == 0 && k.capacity >= 6) {
            EXPECT_TRUE(std::equal(values.begin(), values.end(), image.begin())) << k.name;
            EXPECT_TRUE(std::all_of(image.begin() + 6, image.end(), [](std::int32_t v) { return v == -99; })) << k.name;
        }
    }
    std::int32_t x = 0, y = 0;
    EXPECT_EQ(read_pck(dir.file("missing.pck"), {}, x, y), -1);
}

// The fabio-written MAR345 fixture with header words or bytes changed.
std::string mar345_fixture() { return read_file(fixture("mar345_64x64.mar3450")); }

// Overwrites one 32-bit word of a frame. Words count from 0, so word 1024 starts at byte 4096,
// where the MAR345 overflow table begins.
void set_word(std::string& s, std::size_t word, std::int32_t v)
{
    file_bytes b;
    b.bytes = s;
    b.i32(4 * word, v);
    s = b.bytes;
}

TEST(Mar345Reader, ReadsWhatFabioWritesPixelForPixel)
{
    // A pixel left at the largest 16-bit value by the overflow table is no count.
    const std::vector<std::int32_t> expect = with_full_untrusted(read_raw_pixels(fixture("mar345_64x64.raw")), 65535);
    ASSERT_EQ(expect.size(), 4096u);
    // The fixture must hold several values that do not fit 16 bits, or the comparison would pass
    // without the overflow table being applied.
    ASSERT_GT(std::count_if(expect.begin(), expect.end(), [](std::int32_t v) { return v > 65535; }), 3);
    // The second file is the same frame in the other byte order and must give identical pixels.
    for (const char* name : {"mar345_64x64.mar3450", "mar345_64x64_swapped.mar3450"}) {
        const read_result r = read_with(mar345, fixture(name), 4096);
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.header.nx, 64) << name;
        EXPECT_EQ(r.header.ny, 64) << name;
        EXPECT_FLOAT_EQ(r.header.qx, 0.15f) << name;
        EXPECT_FLOAT_EQ(r.header.qy, 0.1f) << name;
        EXPECT_EQ(r.image, expect) << name;
        EXPECT_EQ(r.image[40 * 64 + 42], 40000) << name;  // stored as -25536, read +65536
        EXPECT_EQ(r.image[0], 70000) << name;              // the first pixel from the overflow table
    }
}

// Every case changes one thing in a good frame. Faults in the header give -3 and data that end
// early or point outside the image give -1; the expected nx and ny show how far the header was
// accepted before the refusal.
TEST(Mar345Reader, HeaderAndDamage)
{
    temp_dir dir;
    const std::string good = mar345_fixture();
    struct c {
        const char* name;
        std::string bytes;
        std::size_t capacity;
        std::int32_t status, nx, ny;
    };
    std::vector<c> cases;
    auto with_word = [&](std::size_t word, std::int32_t v) {
        std::string s = good;
        set_word(s, word, v);
        return s;
    };
    cases.push_back({"header only", good, 0, 0, 64, 64});
    // A capacity below NX*NY still returns 0 with the sizes, unlike read_pck, which answers -3,
    // and ccp4, which answers -1.
    cases.push_back({"capacity one short", good, 4095, 0, 64, 64});
    cases.push_back({"not 1234", with_word(0, 1235), 4096, -3, -1, -1});
    cases.push_back({"not compressed: header only", with_word(3, 0), 0, 0, 64, 64});
    // The header of an uncompressed frame is accepted, so the refusal comes only when pixels are
    // asked for.
    cases.push_back({"not compressed: full read", with_word(3, 0), 4096, -3, 64, 64});
    // NX is checked before NY is set: the bad value is reported and ny stays -1.
    cases.push_back({"NX 1", with_word(1, 1), 0, -3, 1, -1});
    cases.push_back({"NX above 32767", with_word(1, 40000), 0, -3, 40000, -1});
    // Word 5 must equal the number of pixels, here 64*64 = 4096.
    cases.push_back({"pixels not NX*NY", with_word(5, 4097), 0, -3, 64, 64});
    {
        // Changing word 1 alone turns both sizes into 2300, so NY is taken from NX. Word 5 has to
        // follow with 2300*2300 = 5290000. The file holds no such image, hence the header-only
        // reads.
        std::string s = with_word(1, 2300);
        set_word(s, 5, 5290000);
        cases.push_back({"2300 x 2300", s, 0, 0, 2300, 2300});
        set_word(s, 5, 5290001);
        cases.push_back({"2300 x 2300 plus one", s, 0, -3, 2300, 2300});
    }
    {
        std::string s = good;
        const std::size_t at = s.find("CCP4 packed image, X: 0064");
        // Offset 25 is the last digit of "0064", so the stream claims 65 columns against the 64 of
        // the frame header.
        s[at + 25] = '5';
        cases.push_back({"stream of other sizes", s, 4096, -3, 64, 64});
        s = good;
        // The stream header can no longer be found. read_pck reports that as -1, but this reader
        // returns -3.
        s.replace(at, 4, "CCP5");
        cases.push_back({"no stream header", s, 4096, -3, 64, 64});
        cases.push_back({"stream cut short", good.substr(0, good.size() - 100), 4096, -1, 64, 64});
    }
    // The overflow table: (address counted from 1, value) from byte 4096.
    cases.push_back({"overflow address 0", with_word(1024, 0), 4096, -1, 64, 64});
    // With a capacity of 5000 address 4097 lies inside the buffer, so the check must be against
    // the image size and not the capacity.
    cases.push_back({"overflow address past the image", with_word(1024, 4097), 5000, -1, 64, 64});
    cases.push_back({"overflow address negative", with_word(1024, -5), 4096, -1, 64, 64});
    cases.push_back({"more overflow entries than the file holds", with_word(2, 1000), 4096, -1, 64, 64});
    // Forty bytes are too few for the header, so neither size is set.
    cases.push_back({"header cut short", good.substr(0, 40), 4096, -1, -1, -1});
    for (const c& k : cases) {
        write_file(dir.file("f.mar3450"), k.bytes);
        const read_result r = read_with(mar345, dir.file("f.mar3450"), k.capacity);
        EXPECT_EQ(r.status, k.status) << k.name;
        EXPECT_EQ(r.header.nx, k.nx) << k.name;
        EXPECT_EQ(r.header.ny, k.ny) << k.name;
        if (k.capacity > 4096) {  // nothing is written past the image
            EXPECT_TRUE(std::all_of(r.image.begin() + 4096, r.image.end(), [](std::int32_t v) { return v == -99; }))
                << k.name;
        }
    }
    EXPECT_EQ(read_with(mar345, dir.file("missing"), 0).status, -1);
}

// A MAR frame of n x n pixels: plain 16-bit values, or the packed stream when `packed`.
struct mar_frame {
    std::string bytes;
    // The pixels that a full read must return, with the overflow table applied.
    std::vector<std::int32_t> expect;
};

// Builds a frame with a header of 2n bytes. A plain frame has the pixels next and the overflow
// table last; a packed one has the table directly after the header and the stream behind it. The
// table entries are pairs of an address counted from 1 and a value.
mar_frame make_mar(int n, bool big, bool packed, const std::vector<std::pair<std::int32_t, std::int32_t>>& overflow)
{
    const std::size_t npix = static_cast<std::size_t>(n) * n;
    std::vector<std::int32_t> stored(npix);
    // Every fifth pixel keeps its full 16 bits and the others are cut to 0..255, so small and
    // large differences both occur. Pixel 1 is 7919/256 = 30; pixel 5 is 39595, stored as -25941.
    for (std::size_t i = 0; i < npix; ++i) stored[i] = static_cast<std::int16_t>((i * 7919) % 65536 / (i % 5 ? 256 : 1));
    mar_frame f;
    file_bytes b(2 * static_cast<std::size_t>(n), big);
    for (int k : {0, 1}) b.i32(4 * static_cast<std::size_t>(k), n);
    // Byte 16 is word 4, the number of overflow entries.
    b.i32(16, static_cast<std::int32_t>(overflow.size()));
    std::size_t at = 2 * static_cast<std::size_t>(n);
    if (!packed)
        for (std::size_t i = 0; i < npix; ++i, at += 2) b.i16(at, stored[i]);
    for (const auto& [a, v] : overflow) {
        b.i32(at, a);
        b.i32(at + 4, v);
        at += 8;
    }
    if (packed) b.text(at, "\n" + packed_header(n, n) + packed_stream(stored, static_cast<std::size_t>(n)));
    f.bytes = b.bytes;
    f.expect = stored;
    // The stored values are signed halves of an unsigned range: -25941 reads as 39595. This has to
    // precede the mapping of 65535 to -3, since a stored -1 becomes 65535 only here.
    for (std::int32_t& v : f.expect) v += v < 0 ? 65536 : 0;
    // An address outside the image has no pixel to change, so it is left out of the expectation.
    for (const auto& [a, v] : overflow)
        if (a >= 1 && a <= static_cast<std::int32_t>(npix)) f.expect[static_cast<std::size_t>(a - 1)] = v;
    f.expect = with_full_untrusted(f.expect, 65535);  // a pixel left at 0xFFFF is no count
    return f;
}

// All four combinations of packing and byte order must give the expected pixels, and a header-only
// read of the same file must give the same size.
TEST(MarReader, PlainAndPackedFramesInBothByteOrders)
{
    temp_dir dir;
    // The addresses are the first pixel, the last one and the end of the second row (2*1001). The
    // value 65536 lies just above the 65535 that reads as -3, so it must survive as a count.
    const std::vector<std::pair<std::int32_t, std::int32_t>> overflow{{1, 70000}, {1001 * 1001, 123456}, {2002, 65536}};
    for (const bool packed : {false, true})
        for (const bool big : {false, true}) {
            const mar_frame f = make_mar(1001, big, packed, overflow);
            // make_mar sets no header word that marks a packed frame; the packed one goes under
            // the suffix .pck.
            const std::string path = dir.file(packed ? "x.pck" : "x.image");
            write_file(path, f.bytes);
            const read_result r = read_with(mar, path, f.expect.size());
            EXPECT_EQ(r.status, 0) << packed << big;
            EXPECT_EQ(r.header.nx, 1001);
            EXPECT_EQ(r.header.ny, 1001);
            EXPECT_FLOAT_EQ(r.header.qx, 0.15f);
            EXPECT_TRUE(r.image == f.expect) << packed << big;
            const read_result h = read_with(mar, path, 0);
            EXPECT_EQ(h.status, 0);
            EXPECT_EQ(h.header.nx, 1001);
        }
}

// Bad header words and a stream of another size give -3; bad overflow addresses and missing data
// give -1. In no case may the reader write past the image.
TEST(MarReader, HeaderAndOverflowTableFaults)
{
    temp_dir dir;
    struct c {
        const char* name;
        std::string file;
        std::string bytes;
        std::int32_t status;
    };
    std::vector<c> cases;
    const mar_frame good = make_mar(1001, false, false, {{5, 99999}});
    auto with_word = [&](std::size_t word, std::int32_t v) {
        std::string s = good.bytes;
        set_word(s, word, v);
        return s;
    };
    cases.push_back({"size 1000", "x.image", with_word(0, 1000), -3});
    cases.push_back({"NY not NX", "x.image", with_word(1, 1002), -3});
    cases.push_back({"negative overflow count", "x.image", with_word(4, -1), -3});
    // Byte offset of the overflow table in the plain frame: 2002 for the header plus 2004002 for
    // the pixels is 2006004.
    const std::size_t table = 2 * 1001 + 2 * 1001 * 1001;
    // Addresses count from 1, so 0 and 1002002 are the nearest ones outside the image.
    for (const std::int32_t a : {0, 1001 * 1001 + 1}) {
        std::string s = good.bytes;
        // The address is copied in the byte order of the host, which has to match the
        // little-endian frame.
        s.replace(table, 4, std::string(reinterpret_cast<const char*>(&a), 4));
        cases.push_back({"overflow address outside the image", "x.image", s, -1});
    }
    // The cut falls inside the only entry: the address is whole but half of the value is gone.
    cases.push_back({"overflow table cut short", "x.image", good.bytes.substr(0, table + 6), -1});
    // The last pixel is missing, and the whole table with it.
    cases.push_back({"pixels cut short", "x.image", good.bytes.substr(0, table - 2), -1});
    const mar_frame packed = make_mar(1001, false, true, {});
    std::string other = packed.bytes;
    other.replace(other.find("Y: 1001"), 7, "Y: 1000");
    cases.push_back({"stream of another size", "x.pck", other, -3});
    cases.push_back({"stream cut short", "x.pck", packed.bytes.substr(0, packed.bytes.size() - 10), -1});
    for (const c& k : cases) {
        write_file(dir.file(k.file), k.bytes);
        // Ten spare elements behind the image keep their -99 unless the reader writes too far.
        const read_result r = read_with(mar, dir.file(k.file), 1001 * 1001 + 10);
        EXPECT_EQ(r.status, k.status) << k.name;
        EXPECT_TRUE(std::all_of(r.image.end() - 10, r.image.end(), [](std::int32_t v) { return v == -99; })) << k.name;
    }
}

TEST(Ccp4Reader, ReadsFabiosStreamWithTheRatioMapping)
{
    const std::vector<std::int32_t> expect = read_raw_pixels(fixture("ccp4_64x64.raw"));
    const read_result r = read_with(ccp4, fixture("ccp4_64x64.pck"), 4096);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.header.nx, 64);
    EXPECT_EQ(r.header.ny, 64);
    // The reader sets no pixel size, so qx keeps its initial -1.
    EXPECT_EQ(r.header.qx, -1.0f);
    EXPECT_EQ(r.image, expect);
    EXPECT_EQ(r.image[64], -8191);  // 1 - 32768 div 4 stays
    EXPECT_EQ(r.image[65], 32768);
}

// Covers the name rule, the ratio line and the capacity. The name must end in lower-case .pck, the
// last ratio given applies, and the stream header is looked for only in the first 80 columns of a
// line.
TEST(Ccp4Reader, NamesRatiosAndCapacities)
{
    temp_dir dir;
    // A value below 1 - 32768/ratio is multiplied by minus the ratio. For ratio 8 the limit is
    // -4095, so -4096 becomes 32768 and -4095 stays. For ratio 16 it is -2047, so the two become
    // 65536 and 65520. For ratio 2 it is -16383 and nothing changes.
    const std::vector<std::int32_t> values{-4096, -4095, 7, -1};
    const std::string stream = packed_header(2, 2) + packed_stream(values, 2);
    struct c {
        const char* name;
        std::string file;
        std::string bytes;
        std::size_t capacity;
        std::int32_t status;
        std::vector<std::int32_t> expect;
    };
    const std::vector<c> cases{
        {"default ratio 8", "frame.pck", "a line\n" + stream, 4, 0, {32768, -4095, 7, -1}},
        {"ratio 2 maps only values below -16383", "frame.pck", "COMPRESSION_RATIO=  2\n" + stream, 4, 0, values},
        {"the last ratio counts", "frame.pck", "COMPRESSION_RATIO=2\nCOMPRESSION_RATIO= 16\n" + stream, 4, 0,
         {65536, 65520, 7, -1}},
        {"ratio after a comma", "frame.pck", "COMPRESSION_RATIO=16,x\n" + stream, 4, 0, {65536, 65520, 7, -1}},
        {"header only", "frame.pck", stream, 0, 0, {}},
        {"capacity too small", "frame.pck", stream, 3, -1, {}},
        {"upper-case suffix", "frame.PCK", stream, 4, -3, {}},
        {"suffix in the middle", "frame.pck.gz", stream, 4, -3, {}},
        {"ratio 0", "frame.pck", "COMPRESSION_RATIO= 0\n" + stream, 4, -3, {}},
        {"ratio not a number", "frame.pck", "COMPRESSION_RATIO= 8.0\n" + stream, 4, -3, {}},
        {"no stream header", "frame.pck", "COMPRESSION_RATIO= 8\n", 4, -3, {}},
        {"header beyond 80 columns", "frame.pck", std::string(80, ' ') + stream, 4, -3, {}},
        {"stream cut short", "frame.pck", stream.substr(0, stream.size() - 2), 4, -1, {}},
        {"size above 32767", "frame.pck", "CCP4 packed image, X:40000, Y: 0002\n", 0, -3, {}},
    };
    for (const c& k : cases) {
        write_file(dir.file(k.file), k.bytes);
        const read_result r = read_with(ccp4, dir.file(k.file), k.capacity);
        EXPECT_EQ(r.status, k.status) << k.name;
        // A failed read may leave sizes and pixels in any state, so they are compared only on
        // success.
        if (k.status == 0) {
            EXPECT_EQ(r.header.nx, 2) << k.name;
            EXPECT_EQ(r.image, k.expect) << k.name;
        }
    }
}

}  // namespace
}  // namespace qem::frames

// The BRUKER reader on files that fabio wrote (format 86 with one- and two-byte pixels and
// its text overflow table, format 100 with its binary tables), on a two-byte format 100 frame
// of our own making, and on damaged copies.
#include "frames/bruker_reader.hpp"

#include <gtest/gtest.h>

#include "frames/tests/reader_fixtures.hpp"
#include "toolkit/text.hpp"

namespace qem::frames {
namespace {

using namespace testing;

constexpr std::size_t npix = 64 * 48;

// Header records of 80-character keyword lines, blank-filled to `records` records.
std::string bruker_header(const std::vector<std::pair<std::string, std::string>>& lines, std::size_t records)
{
    std::string h;
    for (const auto& [key, value] : lines) h += qem::fixed(qem::fixed(key, 8) + value, 80);
    h.resize(512 * records, ' ');
    return h;
}

// Sets the value (columns 9 to 80) of the header line with `key`.
std::function<void(std::string&)> set_line(const std::string& key, const std::string& value)
{
    return [key, value](std::string& b) {
        for (std::size_t at = 0; at + 80 <= 2560; at += 80)
            if (b.compare(at, 8, key) == 0) {
                b.replace(at + 8, 72, qem::fixed(value, 72));
                return;
            }
        throw std::runtime_error("no line " + key);
    };
}

// Writes `text` into the file at `at`.
std::function<void(std::string&)> patch(std::size_t at, const std::string& text)
{
    return [at, text](std::string& b) { b.replace(at, text.size(), text); };
}

TEST(BrukerReader, ReadsFramesOfFabioPixelForPixel)
{
    // `full`: the largest value of a 2-byte overflow entry, untrusted in our reader.
    struct c { std::string file, expected; std::int32_t nx, ny, full; };
    const std::vector<c> cases{
        {"bruker86_1byte.sfrm", "bruker86_1byte.i32", 64, 48, 0},
        {"bruker86_2byte.sfrm", "bruker86_2byte.i32", 100, 64, 0},
        {"bruker100_1byte.sfrm", "bruker100_1byte.i32", 64, 48, 65535},
        {"bruker100_underflow.sfrm", "bruker100_underflow.i32", 64, 48, 65535},
    };
    for (const c& k : cases)
        expect_fixture_reads(bruker, k.file, "BRUKER", with_full_untrusted(expected_pixels(k.expected), k.full),
                             {k.nx, k.ny, -1.0f, -1.0f});
    // A one-byte format 100 pixel whose value went to the 4-byte table holds 65535 in the
    // 2-byte table: no count, untrusted.
    EXPECT_EQ(expected_pixels("bruker100_1byte.i32")[40 * 64 + 50], 65535);
}

// Two-byte pixels, HDRBLKS 15 (three groups of header records), an underflow table of three
// 2-byte entries (one unit) to skip, and the 4-byte overflow table after it.
TEST(BrukerReader, TwoBytePixelsTakeTheFourByteTable)
{
    std::string file = bruker_header({{"FORMAT :", "100"}, {"HDRBLKS:", "15"}, {"NROWS  :", "3 1"}, {"NCOLS  :", "8 1"},
                                      {"NPIXELB:", "2 2"}, {"NOVERFL:", "3 0 2"}},
                                     15);
    std::vector<std::int32_t> expected(24);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::int32_t>(1000 * i + 7);
    expected[3] = 65535;
    expected[20] = 65535;
    for (const std::int32_t v : expected) {
        file += static_cast<char>(v & 0xFF);
        file += static_cast<char>((v >> 8) & 0xFF);
    }
    file += std::string(6, '\xAB') + std::string(10, '\0');  // the underflow table, padded
    std::string table(8, '\0');
    put_u32(table, 0, 70000, false);
    put_u32(table, 4, static_cast<std::uint32_t>(-5), false);
    file += table;
    expected[3] = 70000;
    expected[20] = -5;

    temp_dir dir;
    write_file(dir.file("f.sfrm"), file);
    const read_result r = read_with(bruker, dir.file("f.sfrm"), 24);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.header.nx, 8);
    EXPECT_EQ(r.header.ny, 3);
    EXPECT_EQ(r.image, expected);

    // The overflow lines with any debug level, the header lines only with a positive one.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(read_with(bruker, dir.file("f.sfrm"), 24, -1).status, 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" COMPUTED NUMBER OF ITEMS IN OVERFLOW LIST        2"), std::string::npos) << out;
    EXPECT_NE(out.find(" OVERFLOW #     2 CONTENTS=       -5 ADDRESS=     21"), std::string::npos) << out;
    EXPECT_EQ(out.find("FORMAT :100"), std::string::npos) << out;
}

TEST(BrukerReader, DamagedFormat86GivesItsStatus)
{
    // 2560 header bytes, 3072 pixel bytes, the table from byte 5632: four entries of 16
    // characters, value in columns 1-9 and the address from 0 in columns 10-16.
    const std::size_t table = 5632;
    const std::vector<damage> cases{
        {"as written", [](std::string&) {}, 0, 0},
        {"empty", cut_to(0), -1, -1},
        {"less than a record", cut_to(100), -1, -1},
        {"the header cut short", cut_to(2000), -1, -1},
        {"format 85", set_line("FORMAT :", "85"), -3, -3},
        {"format 95", set_line("FORMAT :", "95"), -3, -3},
        {"format in letters", set_line("FORMAT :", "abc"), -3, -3},
        {"format blank", set_line("FORMAT :", ""), -3, -3},
        {"no format line", patch(0, "FORMAX :"), -3, -3},
        {"no header records", set_line("HDRBLKS:", "0"), -3, -3},
        {"header records beyond 2^31 bytes", set_line("HDRBLKS:", "99999999"), -3, -3},
        {"header records beyond the end", set_line("HDRBLKS:", "15"), -1, -1},
        {"width 0", set_line("NCOLS  :", "0"), -3, -3},
        {"height 40000", set_line("NROWS  :", "40000"), -3, -3},
        {"width in letters", set_line("NCOLS  :", "x"), -3, -3},
        {"width beyond 32 bits", set_line("NCOLS  :", "4294967360"), -3, -3},
        {"three bytes per pixel", set_line("NPIXELB:", "3"), -3, -3},
        {"bytes per pixel in letters", set_line("NPIXELB:", "one"), -3, -3},
        {"no overflow count", set_line("NOVERFL:", ""), -3, -3},
        {"one overflow fewer than marked", set_line("NOVERFL:", "3"), -1, 0},
        {"pixels cut short", cut_to(4000), -1, 0},
        {"table cut short", cut_to(table + 40), -1, 0},
        {"entry in letters", patch(table, "00000abcd"), -3, 0},
        {"address outside the image", patch(table + 9, "0099999"), -3, 0},
        {"negative address", patch(table + 9, "-000001"), -3, 0},
        {"address of an unmarked pixel", patch(table + 9, "0000000"), -3, 0},
    };
    expect_damage_statuses(bruker, fixture("bruker86_1byte.sfrm"), npix, cases);
}

TEST(BrukerReader, DamagedFormat100GivesItsStatus)
{
    // 2560 header bytes, 3072 pixel bytes, the 2-byte table of 4 entries from byte 5632.
    const std::vector<damage> cases{
        {"as written", [](std::string&) {}, 0, 0},
        {"format 99", set_line("FORMAT :", "99"), -3, -3},
        {"two overflow counts", set_line("NOVERFL:", "-1 4"), -3, -3},
        {"one byte count", set_line("NPIXELB:", "1"), -3, -3},
        {"one overflow fewer than marked", set_line("NOVERFL:", "-1 3 1"), -1, 0},
        {"table cut short", cut_to(5639), -1, 0},
        {"table complete, padding cut", cut_to(5640), 0, 0},
        {"underflow table beyond 2^31 bytes", [](std::string& b) {
             set_line("NOVERFL:", "2000000000 4 1")(b);
             set_line("NPIXELB:", "1 2")(b);
         }, -3, 0},
        {"underflow table beyond the end", set_line("NOVERFL:", "200000 4 1"), -1, 0},
    };
    expect_damage_statuses(bruker, fixture("bruker100_1byte.sfrm"), npix, cases);
}

}  // namespace
}  // namespace qem::frames

// Loading the tables of an integration task: conversions, summary values and every message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "frames/cbf_writer.hpp"
#include "integration/integration_tables.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// Writes a small set of detector tables to disk, loads them through load_detector_tables and
// checks the result. One test checks converted values and summary means on an intact set; the
// other damages one table per case and compares the returned message. Both start from
// write_tables, so its numbers are the source of the expected values. The tables share relative
// file names, so each set is written after its temp_dir is made. The frame is 30 x 26 pixels, and
// the correction grid has one point per 4 pixels rounded up: (30 + 3) / 4 = 8 by (26 + 3) / 4 = 7.
constexpr std::int32_t nx = 30, ny = 26, gw = 8, gh = 7;

// ASSERT_EQ leaves only this function on a failed write: the test is marked failed, but the caller
// carries on with the next table.
void write_table(const std::string& name, const std::vector<std::int32_t>& v, std::int32_t w, std::int32_t h)
{
    ASSERT_EQ(qem::frames::write_cbf_frame(name, {}, v, w, h), 0) << name;
}

// A complete set: corrections 12 and -7 tenths, dark current by grid point, gain 1500 on one
// point and invalid elsewhere, background 2000 on the pixels of the first row, untrusted elsewhere.
void write_tables()
{
    write_table("X-CORRECTIONS.cbf", std::vector<std::int32_t>(gw * gh, 12), gw, gh);
    std::vector<std::int32_t> y(gw * gh, -7);
    // Stored in tenths, so 10000 loads as 1000.0.
    y[5] = 10000;
    write_table("Y-CORRECTIONS.cbf", y, gw, gh);
    std::vector<std::int32_t> blank(gw * gh);
    // Each point holds its own index, so a mean over dark current values shows which grid points
    // were looked up.
    for (std::int32_t i = 0; i < gw * gh; ++i) blank[static_cast<std::size_t>(i)] = i;
    write_table("BLANK.cbf", blank, gw, gh);
    std::vector<std::int32_t> gain(gw * gh, 0);
    gain[3] = 1500;
    gain[4] = -5;
    write_table("GAIN.cbf", gain, gw, gh);
    std::vector<std::int32_t> bkg(nx * ny, -3);
    // Pixel 0 holds 0 and still counts as trusted; only the negative values in the other rows are
    // left out.
    for (std::int32_t x = 0; x < nx; ++x) bkg[static_cast<std::size_t>(x)] = x == 0 ? 0 : 2000;
    write_table("BKGPIX.cbf", bkg, nx, ny);
}

}  // namespace

TEST(IntegrationTables, LoadsConvertsAndSummarises)
{
    qem::testing::temp_dir dir(true);
    write_tables();
    qem::frames::data_plugin plugin;
    qem::integration::integration_tables t;
    EXPECT_EQ(qem::integration::load_detector_tables(plugin, "SCRATCH2_0101.tmp", nx, ny, t), "");
    // Stops the test here on a wrong size, before the elements are indexed.
    ASSERT_EQ(t.x_correction.size(), static_cast<std::size_t>(gw * gh));
    EXPECT_FLOAT_EQ(t.x_correction[0], 1.2f);
    EXPECT_FLOAT_EQ(t.y_correction[0], -0.7f);
    EXPECT_FLOAT_EQ(t.y_correction[5], 1000.0f);  // the mark of an invalid point, beyond 999
    EXPECT_FALSE(t.corrections().valid_at(5));
    EXPECT_TRUE(t.corrections().valid_at(4));
    EXPECT_FLOAT_EQ(t.gain[3], 1.5f);
    EXPECT_FLOAT_EQ(t.gain[4], -5.0f);  // non-positive points keep their stored value
    EXPECT_FLOAT_EQ(t.gainmean, 1.5f);
    // Row 1: 30 trusted pixels, one of them 0; pixels 1..5 use grid point 0, 6..9 point 1, ...
    EXPECT_EQ(t.ntrust, 30);
    // 29 pixels of 2000 / 1000 and one of 0 give 58 / 30, about 1.933.
    EXPECT_NEAR(t.bkgmean, 29 * 2.0 / 30, 1e-6);
    double offset = 0;
    // Integer division truncates towards zero, so x = 1 gives -1 / 4 = 0 and shares point 0 with x
    // = 2..5. The sum is 4 * (1 + ... + 6) + 7 = 91, as only x = 30 reaches point 7.
    for (std::int32_t x = 1; x <= nx; ++x) offset += (x - 2) / 4;
    EXPECT_NEAR(t.offset, offset / 30, 1e-6);
    EXPECT_FLOAT_EQ(t.background_scale, 1000.0f);
}

TEST(IntegrationTables, EveryFailureHasItsMessage)
{
    // spoil is a plain function pointer, so the lambdas below cannot capture; they use only the
    // file's constants.
    struct failure_case {
        const char* what;
        void (*spoil)();
        const char* message;
    };
    const failure_case cases[] = {
        {"no X table", [] { std::remove("X-CORRECTIONS.cbf"); }, " !!! ERROR !!! CANNOT READ \"X-CORRECTIONS.cbf\""},
        {"X table one column short",
         [] { write_table("X-CORRECTIONS.cbf", std::vector<std::int32_t>((gw - 1) * gh, 0), gw - 1, gh); },
         " !!! ERROR !!! CANNOT READ \"X-CORRECTIONS.cbf\""},
        {"Y table of frame size",
         [] { write_table("Y-CORRECTIONS.cbf", std::vector<std::int32_t>(nx * ny, 0), nx, ny); },
         " !!! ERROR !!! CANNOT READ \"Y-CORRECTIONS.cbf\""},
        {"no BLANK", [] { std::remove("BLANK.cbf"); }, " !!! ERROR !!! CANNOT READ \"BLANK.cbf\""},
        {"no GAIN", [] { std::remove("GAIN.cbf"); }, " !!! ERROR !!! CANNOT READ \"GAIN.cbf\""},
        {"no valid gain", [] { write_table("GAIN.cbf", std::vector<std::int32_t>(gw * gh, 0), gw, gh); },
         " !!! ERROR !!! BAD TABLE \"GAIN.cbf\""},
        {"no BKGPIX", [] { std::remove("BKGPIX.cbf"); }, " !!! ERROR !!! CANNOT READ \"BKGPIX.cbf\""},
        {"one trusted pixel",
         [] {
             std::vector<std::int32_t> bkg(nx * ny, -1);
             // Index 17 lies in the first row; with -1 everywhere else it is the only trusted
             // pixel.
             bkg[17] = 500;
             write_table("BKGPIX.cbf", bkg, nx, ny);
         },
         " !!! ERROR !!! BAD BACKGROUND TABLE \"BKGPIX.pck\""},
        {"two trusted pixels",
         [] {
             std::vector<std::int32_t> bkg(nx * ny, -1);
             bkg[17] = bkg[18] = 500;
             write_table("BKGPIX.cbf", bkg, nx, ny);
         },
         ""},
        {"compressed X table", [] { ASSERT_EQ(std::system("gzip X-CORRECTIONS.cbf"), 0); }, ""},
    };
    for (const failure_case& c : cases) {
        // Directory, tables, plugin and result are made anew for each case, so one case's damage
        // cannot reach the next.
        qem::testing::temp_dir dir(true);
        write_tables();
        c.spoil();
        qem::frames::data_plugin plugin;
        qem::integration::integration_tables t;
        EXPECT_EQ(qem::integration::load_detector_tables(plugin, "SCRATCH2_0101.tmp", nx, ny, t), c.message) << c.what;
    }
    // A detector size that cannot size a table.
    qem::frames::data_plugin plugin;
    qem::integration::integration_tables t;
    EXPECT_EQ(qem::integration::load_detector_tables(plugin, "S.tmp", 0, ny, t),
              " !!! ERROR !!! CANNOT READ \"X-CORRECTIONS.cbf\"");
    // 70000 * 70000 is 4.9e9 pixels, beyond the range of a 32-bit integer.
    EXPECT_EQ(qem::integration::load_detector_tables(plugin, "S.tmp", 70000, 70000, t),
              " !!! ERROR !!! CANNOT READ \"X-CORRECTIONS.cbf\"");
}

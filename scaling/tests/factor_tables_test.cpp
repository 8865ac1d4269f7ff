// The report section and images of the correction factors: the report of three groups of data
// sets against a fixture written from the layout, the images read back with fabio, the names
// of the images, and what happens when an image cannot be written.
#include "scaling/factor_tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "scaling/correction_grids.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/text.hpp"

namespace qem::scaling {
namespace {

namespace fs = std::filesystem;
using points_row = std::array<std::int32_t, axis::count>;

// Factors with the pixels they must show: 1000 f rounded half away from zero, at most 32767.
struct factor_pixel {
    float factor;
    std::int32_t pixel;
};
// A factor f shows as 1000 f. 0.0015 gives 1.5 and so 2, -0.0025 gives -2.5 and so -3: halves go
// away from zero on both sides. 32.7664 gives 32766.4 and stays just below the limit, while 40
// would give 40000 and is held at 32767.
const factor_pixel pattern[] = {
    {1.0f, 1000},   {0.5f, 500},      {40.0f, 32767},  {32.767f, 32767}, {32.7664f, 32766}, {-0.25f, -250},
    {0.0015f, 2},   {-0.0025f, -3},   {0.9996f, 1000}, {1.2344f, 1234},  {2.5f, 2500},
};
// Eleven entries. Factor i of a table carries entry i % 11, a rule that table_fixture::write and
// the pixel check in the first test must share.
constexpr std::size_t pattern_size = sizeof(pattern) / sizeof(pattern[0]);

// The numbers in r are lower and upper limit in turn for three axes, then ss_min and ss_max. {0,
// 2000, 100, 1100, 1, 90, 0.01, 0.25} thus gives lower {0, 100, 1} and upper {2000, 1100, 90}.
data_set make_set(const std::string& name, std::int32_t group, std::array<float, 8> r)
{
    data_set s;
    s.name = name;
    s.group = group;
    s.ranges.lower = {r[0], r[2], r[4]};
    s.ranges.upper = {r[1], r[3], r[5]};
    s.ranges.ss_min = r[6];
    s.ranges.ss_max = r[7];
    return s;
}

struct table_fixture {
    toolkit::report_sink report;
    scaling_problem problem;

    // The problem keeps a pointer to the report of this same object, so a copied or moved fixture
    // would still point to the old one. That is why three_groups hands it out through a
    // unique_ptr.
    explicit table_fixture(const std::string& report_name) : report(report_name) { problem.report = &report; }

    // Takes one row per data set. The data sets must already be in the problem, which is handed
    // over whole for the layout.
    void use_points(const std::vector<points_row>& points)
    {
        // The total number of grid coordinates, where the fifth axis counts twice: {3, 2, 2, 3,
        // 13} needs 3 + 2 + 2 + 3 + 26 = 36. The four rows of three_groups come to 36 + 6 + 10 +
        // 33 = 85.
        std::int32_t ngrid = 0;
        for (const points_row& r : points) ngrid += r[0] + r[1] + r[2] + r[3] + 2 * r[4];
        problem.grids = lay_out_grid_coordinates(problem, points, ngrid);
    }

    // write_factor_images of every type with the factors of `pattern` and the fit values of the report
    // fixture.
    void write_all()
    {
        const std::vector<float> chi2[3] = {{1.2346f, 0.5f}, {0.987f, 2.0f}, {0.75f, 3.25f}};
        const std::vector<float> dof[3] = {{12345.6f, 7.26f}, {100.0f, 0.0f}, {50.5f, 20.0f}};
        const std::int32_t cycles[3] = {4, 6, 3};
        // Row t of the three arrays belongs to factor type t. The sections reach the report in
        // this order, which has to be the order of the fixture file.
        for (int t = 0; t < factor_type_count; ++t) write(static_cast<factor_type>(t), chi2[t], dof[t], cycles[t]);
    }

    // Each fit vector has two values, as many as the selected groups of three_groups.
    void write(factor_type type, const std::vector<float>& chi2 = {1, 1}, const std::vector<float>& dof = {1, 1},
               std::int32_t cycles = 1)
    {
        // The table follows from the problem as it stands, so groups, data sets, selection and
        // grids have to be set before this call. Its factor_count gives the length of the factor
        // vector.
        const type_table table = make_type_table(problem, type);
        std::vector<float> factors;
        for (std::int32_t i = 0; i < table.factor_count; ++i)
            factors.push_back(pattern[static_cast<std::size_t>(i) % pattern_size].factor);
        write_factor_images(problem, type, factors, chi2, dof, cycles);
    }
};

// Groups OUT_A.HKL (data sets 1 and 3), a blank group (data set 2) and OUT_B.HKL (data set
// 4, Friedel's law false and strict absorption), the two named groups selected.
std::unique_ptr<table_fixture> three_groups(const std::string& report_name)
{
    auto f = std::make_unique<table_fixture>(report_name);
    scaling_problem& p = f->problem;
    // Data sets and the selection name a group by its index from 0. Group 1 has the blank name and
    // is not selected, so data set 2 must leave no image.
    p.groups = {{"OUT_A.HKL", 1, false}, {"", 1, false}, {"OUT_B.HKL", -2, true}};
    p.sets = {make_set("data/first.HKL", 0, {0, 2000, 100, 1100, 1, 90, 0.01f, 0.25f}),
              make_set("reference.HKL", 1, {0, 100, 0, 100, 1, 2, 0.01f, 0.02f}),
              make_set("second.HKL", 0, {10.5f, 300.3f, 20, 40, 5, 6, 0.1f, 0.3f}),
              make_set("third.HKL", 2, {0, 1000, 0, 500, 1, 10, 0.02f, 0.04f})};
    p.usable = {1234, 999, 77, 500000};
    p.selected = {{0, false}, {2, true}};
    // One row per data set, in the order of p.sets. Axes with a single point stand beside longer
    // ones, so both kinds of grid are laid out.
    f->use_points({{3, 2, 2, 3, 13}, {1, 1, 1, 1, 1}, {1, 1, 4, 2, 1}, {2, 2, 1, 2, 13}});
    return f;
}

// Reads at most 2^24 bytes. A failed read is recorded without ending the test, and the caller then
// compares whatever text holds.
std::string read_file(const fs::path& path)
{
    std::string text;
    EXPECT_TRUE(toolkit::read_regular_file(path.string(), std::size_t{1} << 24, text)) << path;
    return text;
}

struct cbf_image {
    std::int32_t nx = 0, ny = 0;
    std::vector<std::string> header;
    std::vector<std::int32_t> pixels;
};

// The images as fabio reads them.
std::map<std::string, cbf_image> read_images(const fs::path& dir, const std::vector<std::string>& names)
{
    // The script path is quoted and may hold blanks. The image names are joined with bare blanks
    // between them, so they must hold none.
    std::string args = std::string("'") + QEM_SOURCE_DIR + "/scaling/tests/cbf_image_oracle.py'";
    for (const std::string& n : names) args += " " + n;
    // The program is started in dir, which lets the images be given by plain file name.
    const auto r = qem::testing::run_program(dir, "/usr/bin/python3", args);
    EXPECT_EQ(r.status, 0) << r.output;
    std::map<std::string, cbf_image> images;
    // Points into the map. Entries of a std::map stay where they are when others are added, so the
    // pointer holds until the next FILE line moves it on. Lines before the first FILE line are
    // skipped because it is still null.
    cbf_image* current = nullptr;
    for (const std::string& line : split_lines(r.output)) {
        std::istringstream in(line);
        std::string tag;
        in >> tag;
        if (tag == "FILE") {
            std::string name;
            in >> name;
            current = &images[name];
        } else if (current && tag == "SIZE") {
            in >> current->nx >> current->ny;
        } else if (current && tag == "HEADER") {
            // Cuts off the tag and one blank, 7 characters, and keeps the rest as it is. Titles
            // begin with a blank of their own, which reading with >> would lose.
            current->header.push_back(line.size() > 7 ? line.substr(7) : "");
        } else if (current && tag == "PIXELS") {
            // Appends, so the pixels of one image may be spread over several lines.
            for (std::int32_t v; in >> v;) current->pixels.push_back(v);
        }
    }
    return images;
}

TEST(Lpcorfac, ReportOfThreeTypesAndTheirImages)
{
    // Comes before the fixture, because the report and the images are opened by bare name and must
    // land in this directory. Being declared first, it also outlives the fixture.
    qem::testing::temp_dir dir(true);
    auto f = three_groups("FACTORS.LP");
    f->write_all();
    // The report has to be closed before its file is read back.
    f->report.close();
    const std::string golden = read_file(fs::path(QEM_TEST_DATA) / "factor_tables_report.lp");
    EXPECT_EQ(read_file(dir / "FACTORS.LP"), golden);

    // Nine images, none for the data set of the blank group, no temporaries left.
    const std::vector<std::string> names = {"DECAY_001.cbf",  "DECAY_003.cbf",  "DECAY_004.cbf",
                                            "MODPIX_001.cbf", "MODPIX_003.cbf", "MODPIX_004.cbf",
                                            "ABSORP_001.cbf", "ABSORP_003.cbf", "ABSORP_004.cbf"};
    std::vector<std::string> present;
    for (const auto& e : fs::directory_iterator(dir.path())) present.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, so both lists are sorted before they are
    // compared.
    std::sort(present.begin(), present.end());
    std::vector<std::string> expected_files = names;
    expected_files.push_back("FACTORS.LP");
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(present, expected_files);

    const std::map<std::string, cbf_image> images = read_images(dir.path(), names);
    const char* const titles[3] = {" REC. CORRECTION FACTORS AS FUNCTION OF IMAGE NUMBER & RESOLUTION",
                                   " REC. CORRECTION FACTORS AS FUNCTION OF X (fast) & Y(slow) IN THE DETECTOR PLANE",
                                   " REC. CORRECTION FACTORS AS FUNCTION OF IMAGE NUMBER & DETECTOR_SURFACE_POSITION"};
    const std::vector<std::string> report = split_lines(golden);
    // This position only moves forward through the report. It works because names lists the images
    // in the order in which the report shows them.
    std::size_t next_report_line = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        // Three names per type: i = 5 gives type 5 / 3 = 1 and i % 3 = 2, hence index 3 of the
        // data sets, which is MODPIX_004.
        const factor_type type = static_cast<factor_type>(i / 3);
        const std::size_t k = std::vector<std::size_t>{0, 2, 3}[i % 3];
        const type_entry e = make_type_table(f->problem, type).sets[k];
        const auto it = images.find(names[i]);
        ASSERT_NE(it, images.end());
        const cbf_image& image = it->second;
        EXPECT_EQ(image.nx, e.fast_points);
        EXPECT_EQ(image.ny, e.slow_points);

        // The header: input file, title, then the grid lines that the report shows between the
        // image name and the usable count.
        std::vector<std::string> header = {" INPUT_FILE=" + f->problem.sets[k].name, titles[i / 3]};
        while (report[next_report_line].find(names[i]) == std::string::npos) ++next_report_line;
        // Starts on the line after the image name and stops at the usable count, which is not part
        // of the image header.
        for (++next_report_line; report[next_report_line].rfind(" NUMBER OF REFLECTIONS", 0) != 0; ++next_report_line)
            header.push_back(report[next_report_line]);
        EXPECT_EQ(image.header, header);
        // Two lines for input file and title, then two grid lines. Absorption has one line more
        // and one per surface point instead: 13 points give 16 lines.
        EXPECT_EQ(header.size(), type == factor_type::absorption ? 3u + static_cast<std::size_t>(e.slow_points) : 4u);

        ASSERT_EQ(image.pixels.size(), static_cast<std::size_t>(e.fast_points * e.slow_points));
        // The factors of a data set start at factor_offset in the table of its type. With offset
        // 0, pixel 12 must show entry 12 % 11 = 1, which is 500.
        for (std::size_t p = 0; p < image.pixels.size(); ++p)
            EXPECT_EQ(image.pixels[p], pattern[(static_cast<std::size_t>(e.factor_offset) + p) % pattern_size].pixel) << p;
    }
}

TEST(Lpcorfac, WithoutImagesOnlyTheSummaries)
{
    qem::testing::temp_dir dir(true);
    auto f = three_groups("FACTORS.LP");
    f->problem.save_images = false;
    f->write_all();
    f->report.close();
    // The fixture without the lines of the data sets: from the image name to the empty line
    // after the usable count.
    std::string expected;
    bool skipping = false, last = false;
    // split_lines leaves an empty piece behind the final newline, and the next line drops it so
    // that the rebuilt text does not end in an extra empty line.
    std::vector<std::string> golden = split_lines(read_file(fs::path(QEM_TEST_DATA) / "factor_tables_report.lp"));
    golden.pop_back();  // after the last newline
    for (const std::string& l : golden) {
        // The order of these four tests matters. Skipping starts before the line is copied, so the
        // heading itself is left out, and it ends after the copy, so the closing empty line is
        // left out too.
        if (l.rfind(" CORRECTION FACTORS for visual inspection", 0) == 0) skipping = true;
        if (!skipping) expected += l + "\n";
        // Only an empty line after the usable count ends a block. Empty lines further up in it
        // have last still false and are skipped.
        if (skipping && last && l.empty()) skipping = last = false;
        if (l.rfind(" NUMBER OF REFLECTIONS USED", 0) == 0) last = true;
    }
    EXPECT_EQ(read_file(dir / "FACTORS.LP"), expected);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    // The one file is the report.
    EXPECT_EQ(files, 1u);
}

// One data set gives plain names. Otherwise the number of the data set follows, filled with zeros
// to three digits, so 12 becomes 012 and 1000 keeps its four. The file lists are in sorted order,
// as the names found are sorted before the comparison.
TEST(Lpcorfac, ImageNames)
{
    const struct {
        const char* name;
        std::size_t sets;          // the data set written is the last one
        const char* set_name;
        bool second_group;         // a second selected group with data set 0
        std::vector<std::string> files;
    } cases[] = {
        {"the correction step", 1, "VIVOVADOD.HKL", false, {"ABSORP.cbf", "DECAY.cbf", "MODPIX.cbf"}},
        {"name with blanks", 1, "VIVOVADOD.HKL   ", false, {"ABSORP.cbf", "DECAY.cbf", "MODPIX.cbf"}},
        {"two groups", 2, "VIVOVADOD.HKL", true, {"ABSORP_001.cbf", "ABSORP_002.cbf", "DECAY_001.cbf",
                                                  "DECAY_002.cbf", "MODPIX_001.cbf", "MODPIX_002.cbf"}},
        {"data set 12", 12, "twelve.HKL", false, {"ABSORP_012.cbf", "DECAY_012.cbf", "MODPIX_012.cbf"}},
        {"data set 1000", 1000, "x.HKL", false, {"ABSORP_1000.cbf", "DECAY_1000.cbf", "MODPIX_1000.cbf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qem::testing::temp_dir dir(true);
        table_fixture f("FACTORS.LP");
        scaling_problem& p = f.problem;
        p.groups = {{"OUT.HKL", 1, false}, {"", 1, false}, {"OTHER.HKL", 1, false}};
        // Puts every data set in the blank group first. Only the last one is then moved to group
        // 0, so a case with 1000 data sets still writes one image per type.
        p.sets.assign(c.sets, make_set("other.HKL", 1, {0, 100, 0, 100, 1, 10, 0.01f, 0.1f}));
        p.sets.back().name = c.set_name;
        p.sets.back().group = 0;
        p.selected = {{0, false}};
        if (c.second_group) {
            // Data set 1 joins the second selected group, which makes both data sets of that case
            // visible.
            p.sets[0].group = 2;
            p.selected.push_back({2, false});
        }
        p.usable.assign(c.sets, 100);
        f.use_points(std::vector<points_row>(c.sets, points_row{2, 2, 2, 2, 13}));
        for (int t = 0; t < factor_type_count; ++t) f.write(static_cast<factor_type>(t));
        f.report.close();
        std::vector<std::string> present;
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().extension() == ".cbf") present.push_back(e.path().filename().string());
        std::sort(present.begin(), present.end());
        EXPECT_EQ(present, c.files);
    }
}

TEST(Lpcorfac, AnImageThatCannotBeWrittenIsNamedInAWarning)
{
    qem::testing::temp_dir dir(true);
    auto f = three_groups("FACTORS.LP");
    // A directory that is not empty stands under the name of the first image.
    fs::create_directory(dir / "DECAY_001.cbf");
    dir.write("DECAY_001.cbf/keep", "x");
    // Only the decay images are written, so the directory ends with the report, the blocking
    // directory and two images: the four entries counted below.
    f->write(factor_type::decay);
    f->report.close();
    const std::vector<std::string> report = split_lines(read_file(dir / "FACTORS.LP"));
    const auto at = std::find(report.begin(), report.end(), " !!! WARNING !!! CANNOT WRITE IMAGE DECAY_001.cbf");
    ASSERT_NE(at, report.end());
    // The warning follows the lines of that data set; the others are written as usual.
    EXPECT_EQ(*(at - 1), "");
    EXPECT_EQ((at - 2)->rfind(" NUMBER OF REFLECTIONS USED", 0), 0u);
    EXPECT_TRUE(fs::is_directory(dir / "DECAY_001.cbf"));
    EXPECT_TRUE(fs::is_regular_file(dir / "DECAY_003.cbf"));
    EXPECT_TRUE(fs::is_regular_file(dir / "DECAY_004.cbf"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 4u);  // no temporary left behind
}

// The absorption header has three lines besides its surface points, so 97 points fill 100 lines
// and 98 would need 101.
TEST(Lpcorfac, AbsorptionImageHeaderHoldsAtMost97SurfacePoints)
{
    for (const std::int32_t points : {97, 98}) {
        SCOPED_TRACE(points);
        qem::testing::temp_dir dir(true);
        auto f = three_groups("FACTORS.LP");
        // Lays the grids out anew over those of three_groups. Only the surface points of data set
        // 1 change.
        f->use_points({{3, 2, 2, 3, points}, {1, 1, 1, 1, 1}, {1, 1, 4, 2, 1}, {2, 2, 1, 2, 13}});
        if (points == 97) {
            f->write(factor_type::absorption);
            const std::map<std::string, cbf_image> images = read_images(dir.path(), {"ABSORP_001.cbf"});
            ASSERT_EQ(images.count("ABSORP_001.cbf"), 1u);
            EXPECT_EQ(images.at("ABSORP_001.cbf").header.size(), 100u);
            EXPECT_EQ(images.at("ABSORP_001.cbf").ny, 97);
        } else {
            try {
                f->write(factor_type::absorption);
                // Reached only when nothing was thrown. It records the failure and the test goes
                // on.
                ADD_FAILURE() << "no error";
            } catch (const fatal_error& e) {
                EXPECT_EQ(e.lines().front(), " !!! ERROR !!! ARRAY OUT OF BOUNDS SUBROUTINE \"LPCORFAC\"");
            }
            // The error must come before an image file stands under its final name.
            EXPECT_FALSE(fs::exists(dir / "ABSORP_001.cbf"));
        }
    }
}

}  // namespace
}  // namespace qem::scaling

// The merge of the groups' strong-spot files: the centroid window over the batch, the rules
// that combine or reject pieces, the overload counts, and the files it refuses to trust.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "integration/strong_reflection_merge.hpp"
#include "integration/strong_reflections.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"

namespace {

namespace qt = qem::testing;
using qem::integration::strong_merge_group;
using qem::integration::strong_reflection_record;
using qem::integration::strong_spot_record;

// A piece of reflection (h, k, l) on one image, centred at (x, y) with weight w.
strong_spot_record piece(std::int32_t h, std::int32_t k, std::int32_t l, float x, float y, float w,
                         std::int32_t maximum = 100, std::int32_t segment = 1)
{
    return {h, k, l, segment, maximum, w * x, w * y, w};
}

void write_pieces(const std::filesystem::path& path, const std::vector<strong_spot_record>& records)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!records.empty()) {
        ASSERT_EQ(std::fwrite(records.data(), sizeof records[0], records.size(), f), records.size());
    }
    std::fclose(f);
}

// One batch: the pieces of every image, written into the files of `group_count` groups.
struct batch {
    qt::temp_dir dir;
    std::vector<std::vector<strong_spot_record>> images;
    std::vector<float> scale;
    std::vector<strong_merge_group> groups;
    std::vector<std::int32_t> overloaded;

    explicit batch(std::vector<std::vector<strong_spot_record>> per_image, std::int32_t group_count = 1)
        : images(std::move(per_image)), scale(images.size(), 1.0f), overloaded(images.size(), -5)
    {
        for (const qem::integration::image_group& g :
             qem::integration::image_groups(static_cast<std::int32_t>(images.size()), group_count))
            groups.push_back({(dir / ("SCRATCH1_01" + std::to_string(groups.size() + 1) + ".tmp")).string(), g});
    }
    std::vector<std::int32_t> nstrong() const
    {
        std::vector<std::int32_t> n;
        for (const auto& i : images) n.push_back(static_cast<std::int32_t>(i.size()));
        return n;
    }
    void write() const
    {
        for (const strong_merge_group& g : groups) {
            std::vector<strong_spot_record> all;
            for (std::int32_t j = g.images.first; j <= g.images.last; ++j)
                all.insert(all.end(), images[static_cast<std::size_t>(j - 1)].begin(),
                           images[static_cast<std::size_t>(j - 1)].end());
            write_pieces(g.file, all);
        }
    }
    std::int32_t merge(std::int32_t overload = 1000, std::int32_t nsegments = 2)
    {
        write();
        return qem::integration::merge_strong_reflections(groups, scale, nstrong(), overload, nsegments, overloaded);
    }
    std::vector<strong_reflection_record> result(std::int32_t count) const
    {
        std::vector<strong_reflection_record> r;
        EXPECT_TRUE(qem::integration::read_strong_reflections(groups.front().file, count, r));
        return r;
    }
};

TEST(StrongReflectionMerge, CentroidWindowDependsOnTheBatchLength)
{
    struct window_case {
        const char* what;
        std::size_t ni;
        std::vector<std::size_t> on;  // images (1-based) that hold an equal piece
        bool kept;
        float z;
    };
    const std::vector<window_case> cases = {
        {"one image of one: z = 1", 1, {1}, true, 1.0f},
        {"first image of two", 2, {1}, true, 1.0f},
        {"last image of two", 2, {2}, true, 2.0f},
        {"first image of five", 5, {1}, false, 0},
        {"last image of five", 5, {5}, false, 0},
        {"images 1 and 2 of five: z = 1.5", 5, {1, 2}, true, 1.5f},
        {"images 4 and 5 of five: z = 4.5", 5, {4, 5}, true, 4.5f},
        {"images 2 and 4 of five, recorded twice", 5, {2, 4}, true, 3.0f},
    };
    for (const window_case& c : cases) {
        std::vector<std::vector<strong_spot_record>> images(c.ni);
        for (const std::size_t j : c.on) images[j - 1].push_back(piece(1, 2, 3, 10.0f + static_cast<float>(j), 20, 50));
        batch b(images, 2);
        const std::int32_t n = b.merge();
        ASSERT_EQ(n, c.kept ? 1 : 0) << c.what;
        if (!c.kept) continue;
        const strong_reflection_record r = b.result(1).front();
        EXPECT_FLOAT_EQ(r.z, c.z) << c.what;
        EXPECT_FLOAT_EQ(r.x, 10.0f + c.z) << c.what;  // x moves with the image like z
        EXPECT_EQ(r.h * 10000 + r.k * 100 + r.l, 10203) << c.what;
    }
}

TEST(StrongReflectionMerge, PiecesCombineWithTheirScalesAndTheLaterSegment)
{
    // Four images, one group each. (0, 0, 1) lies on images 1 to 3, the last on segment 2;
    // (0, 0, 2) only on image 2; (0, 1, 0) has a piece without a positive maximum; (1, 0, 0) is
    // overloaded on image 2; (0, 0, 3) lies only on image 4, whose scale is 0.
    batch b({{piece(0, 0, 1, 4, 8, 10, 50), piece(0, 1, 0, 3, 3, 10, 0)},
             {piece(0, 0, 1, 6, 8, 20, 70), piece(0, 0, 2, 1, 1, 5), piece(0, 1, 0, 3, 3, 10),
              piece(1, 0, 0, 9, 9, 5, 5000)},
             {piece(0, 0, 1, 8, 8, 10, 60, 2), piece(1, 0, 0, 9, 9, 5)},
             {piece(0, 0, 3, 1, 1, 5, 9000)}},
            4);
    b.scale = {1.0f, 2.0f, 1.0f, 0.0f};

    const std::int32_t n = b.merge();
    ASSERT_EQ(n, 3);
    const std::vector<strong_reflection_record> r = b.result(n);
    // (0, 0, 1): scaled weights 10, 40, 10 at x = 4, 6, 8 and z = 1, 2, 3.
    EXPECT_EQ(r[0].h * 100 + r[0].k * 10 + r[0].l, 1);
    EXPECT_FLOAT_EQ(r[0].x, 6.0f);
    EXPECT_FLOAT_EQ(r[0].y, 8.0f);
    EXPECT_FLOAT_EQ(r[0].z, 2.0f);
    EXPECT_EQ(r[0].segment, 2);
    EXPECT_EQ(r[0].maximum, 70);
    // (0, 0, 2) on image 2 alone: z = 2 lies inside [1.5, 3.5].
    EXPECT_EQ(r[1].h * 100 + r[1].k * 10 + r[1].l, 2);
    // (0, 1, 0) is gone with its zero-maximum piece, (0, 0, 3) with its zero-scale image.
    EXPECT_EQ(r[2].h * 100 + r[2].k * 10 + r[2].l, 100);
    EXPECT_FLOAT_EQ(r[2].z, 35.0f / 15.0f);
    EXPECT_EQ(r[2].maximum, 5000);
    // Overloads count the pieces of the images that take part.
    EXPECT_EQ(b.overloaded, (std::vector<std::int32_t>{0, 1, 0, 0}));
    // The group files are gone; group 1's name holds the merged file.
    for (std::size_t g = 1; g < b.groups.size(); ++g) EXPECT_FALSE(std::filesystem::exists(b.groups[g].file));
    EXPECT_EQ(std::filesystem::file_size(b.groups[0].file), 3 * sizeof(strong_reflection_record));
}

TEST(StrongReflectionMerge, ABatchWithoutStrongSpotsWritesNothing)
{
    batch b({{}, {}, {}}, 3);
    b.write();
    EXPECT_EQ(qem::integration::merge_strong_reflections(b.groups, b.scale, b.nstrong(), 1000, 1, b.overloaded), -1);
    EXPECT_EQ(b.overloaded, (std::vector<std::int32_t>{0, 0, 0}));
    for (const strong_merge_group& g : b.groups) EXPECT_EQ(std::filesystem::file_size(g.file), 0u);
}

// The counts come from memory and the records from files that other processes could have
// replaced: a file that does not hold exactly those records, or holds records that would
// index outside the detector or break the order the merge relies on, is a read error.
TEST(StrongReflectionMerge, UntrustworthyGroupFilesAreReadErrors)
{
    const std::string read_error = " !!! ERROR !!! CANNOT OPEN OR READ  SCRATCH FILE IN \"STRONGHKL1\"";
    struct bad_case {
        const char* what;
        std::vector<strong_spot_record> written;  // the file of image 1, whose count says 2
    };
    const strong_spot_record a = piece(1, 0, 0, 5, 5, 9), b = piece(2, 0, 0, 5, 5, 9);
    const std::vector<bad_case> cases = {
        {"one record short", {a}},
        {"one record too many", {a, b, b}},
        {"segment beyond the detector", {a, piece(2, 0, 0, 5, 5, 9, 100, 3)}},
        {"segment 0", {a, piece(2, 0, 0, 5, 5, 9, 100, 0)}},
        {"index of the end marker", {a, piece(32767, 32767, 32767, 5, 5, 9)}},
        {"negative maximum", {a, piece(2, 0, 0, 5, 5, 9, -1)}},
        {"keys out of order", {b, a}},
        {"a key twice", {a, a}},
        {"weight not a number", {a, piece(2, 0, 0, 5, 5, std::numeric_limits<float>::quiet_NaN())}},
    };
    for (const bad_case& c : cases) {
        batch m({{a, b}, {piece(3, 0, 0, 1, 1, 1)}}, 2);
        m.write();
        write_pieces(m.groups[0].file, c.written);
        try {
            qem::integration::merge_strong_reflections(m.groups, m.scale, m.nstrong(), 1000, 2, m.overloaded);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const qem::fatal_error& e) {
            EXPECT_EQ(e.lines().front(), read_error) << c.what;
            EXPECT_EQ(e.exit_code(), 1) << c.what;
        }
    }
    // A group file that is missing.
    batch m({{a}}, 1);
    EXPECT_THROW(qem::integration::merge_strong_reflections(m.groups, m.scale, m.nstrong(), 1000, 2, m.overloaded),
                 qem::fatal_error);
}

}  // namespace

// fetch_frame: a frame found, read and of the run's size; each way it can fail gives its own
// status, and a compressed frame is read from the scratch file it was expanded into.
#include "frames/frame_fetch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frames/cbf_writer.hpp"
#include "frames/external_program.hpp"
#include "frames/frame_image.hpp"
#include "frames/tests/frames_test_support.hpp"

namespace qem::frames {
namespace {

TEST(FrameFetch, StatusForEachWayAFrameIsFoundOrNot)
{
    testing::temp_dir dir;
    testing::working_directory cwd{dir.path()};
    data_plugin plugin;
    const std::vector<std::int32_t> pixels = testing::synthetic_frame(6, 4, 3);
    ASSERT_EQ(write_cbf_frame("f.cbf", {}, pixels, 6, 4), 0);
    const std::string gzip = find_program("gzip");
    ASSERT_FALSE(gzip.empty());
    ASSERT_EQ(run_program({gzip, "-c"}, "f.cbf", "g.cbf.gz"), 0);
    testing::write_file("text.cbf", "no frame at all");

    const struct {
        const char* name;
        std::int32_t nx, ny;
        std::int32_t status;
        const char* found;  // the name read
    } cases[] = {
        {"f.cbf", 6, 4, frame_status::ok, "f.cbf"},
        {"g.cbf", 6, 4, frame_status::ok, "scratch.tmp"},  // expanded first
        {"f.cbf", 4, 6, frame_status::not_this_format, "f.cbf"},
        {"f.cbf", 6, 5, frame_status::not_this_format, "f.cbf"},
        {"missing.cbf", 6, 4, frame_status::unreadable, ""},
        {"text.cbf", 6, 4, frame_status::not_this_format, "text.cbf"},
    };
    const std::string any_format(format_name_length, ' ');
    for (const auto& c : cases) {
        std::vector<std::int32_t> image(30, -7);
        std::string found = "earlier";
        const frame_request request{c.name, 0, "scratch.tmp", 0, any_format, c.nx, c.ny};
        EXPECT_EQ(fetch_frame(plugin, request, image, &found), c.status) << c.name << " " << c.nx << " " << c.ny;
        EXPECT_EQ(found, c.found) << c.name;
        if (c.status == frame_status::ok) {
            EXPECT_EQ(std::vector<std::int32_t>(image.begin(), image.begin() + 24), pixels) << c.name;
        }
    }
    // A format name that selects another reader reads nothing.
    std::vector<std::int32_t> image(24);
    EXPECT_NE(fetch_frame(plugin, {"f.cbf", 0, "scratch.tmp", 0, "SMV       ", 6, 4}, image), frame_status::ok);
}

}  // namespace
}  // namespace qem::frames

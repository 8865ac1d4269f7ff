// RIRERA, INIT and ZARUZO on frames of the synthetic data generator, with the true geometry
// written as XPARM.QEM: module gaps, the region outside the trusted region and a beam stop
// given to ZARUZO are untrusted in BKGPIX.cbf, and elsewhere the table follows the background
// of the frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "control/input_geometry.hpp"
#include "control/parser.hpp"
#include "control/run_driver.hpp"
#include "detector/init_step.hpp"
#include "detector/rirera_step.hpp"
#include "detector/zaruzo_step.hpp"
#include "formats/geometry_file.hpp"
#include "frames/cbf_reader.hpp"
#include "frames/generic_data_plugin.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"

namespace {

const std::string version = "Jan 19, 2025                            ";
const std::string full_version = "Jan 19, 2025  BUILT=20250327            ";

// 160 x 149 pixels in 3 x 3 modules of 50 x 45 with gaps of 5 columns and 7 rows; five
// background frames of one degree with about 20 photons per pixel near the beam.
constexpr int nx = 160, ny = 149;
constexpr float orgx = 80.3f, orgy = 74.6f;
const std::string simulation =
    "nx=160 ny=149 pixel=0.172,0.172 distance=60 orgx=80.3 orgy=74.6 modules=50,45,5,7 frames=5 oscillation=1 "
    "background=20 mean_intensity=0.001 seed=11";

std::size_t at(int x, int y) { return static_cast<std::size_t>((y - 1) * nx + x - 1); }

std::vector<std::int32_t> read_image(const std::string& name)
{
    qem::frames::frame_header h;
    std::vector<std::int32_t> v(static_cast<std::size_t>(nx * ny), 0);
    EXPECT_EQ(qem::frames::read_cbf_frame(0, name, v, h), 0) << name;
    EXPECT_EQ(h.nx, nx);
    EXPECT_EQ(h.ny, ny);
    return v;
}

// The geometry of the completed parameters, as indexing would have refined it exactly.
qem::toolkit::diffraction_parameters true_geometry(const qem::control::job_parameter_set& set)
{
    qem::toolkit::diffraction_parameters p = qem::control::input_geometry(set);
    const auto& b = set.incident_beam_direction;
    const float n = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]) * set.x_ray_wavelength;
    p.incident_beam = {b[0] / n, b[1] / n, b[2] / n};
    p.space_group_number = 1;
    p.cell = {42.6f, 51.8f, 63.9f, 90.0f, 90.0f, 90.0f};
    p.cell_axes = {};
    return p;
}

// Makes the data set of `simulation` in the working directory, appends `input` to QEM.INP, and
// runs RIRERA and INIT, writes the true geometry as XPARM.QEM and runs ZARUZO after
// `before_zaruzo` has changed the parameters. `output` is the steps' standard output.
void run_to_zaruzo(const std::string& simulation, const std::string& input,
                   const std::function<void(qem::control::job_parameter_set&)>& before_zaruzo, std::string& output)
{
    const std::string simulator = qem::testing::built_program("qem_simulate");
    ASSERT_TRUE(std::filesystem::exists(simulator)) << simulator << " is built with the test tooling (tests/)";
    const qem::testing::run_result sim =
        qem::testing::run_program(std::filesystem::current_path(), simulator, simulation);
    ASSERT_EQ(sim.status, 0) << sim.output;
    std::ofstream("QEM.INP", std::ios::app) << input;

    qem::frames::data_plugin plugin;
    qem::control::keyword_counts counts;
    ASSERT_EQ(qem::control::count_repeatable_keywords("QEM.INP", counts), 0);
    for (std::int32_t* c : {&counts.exclude_resolution_range, &counts.untrusted_ellipse, &counts.untrusted_rectangle,
                            &counts.untrusted_quadrilateral, &counts.data_range_fixed_scale_factor, &counts.segment,
                            &counts.spot_range, &counts.exclude_data_range})
        if (*c < 1) *c = 1;
    qem::control::job_parameter_set set;
    qem::control::parser("QEM.INP", counts, set, plugin);
    ASSERT_EQ(set.nx, nx);
    ASSERT_EQ(set.ny, ny);

    qem::control::run_context ctx{set, plugin, version, full_version, "15-Dec-2026", 1, 1};
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    std::string failure;
    try {
        qem::detector::run_rirera_step(ctx);
        qem::detector::run_init_step(ctx);
        if (!qem::formats::write_geometry_file("XPARM.QEM", true_geometry(set), full_version))
            throw qem::fatal_error("XPARM.QEM NOT WRITTEN");
        before_zaruzo(set);
        qem::detector::run_zaruzo_step(ctx);
    } catch (const qem::fatal_error& e) {
        failure = e.lines().front();
    }
    output = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(failure, "") << output;
}

}  // namespace

TEST(ZaruzoOnGeneratedFrames, GapsTrustedRegionBeamStopAndBackground)
{
    qem::testing::temp_dir dir(true);
    std::string output;
    // The corners beyond r = 1.2 of the trusted region go; later lines override earlier ones.
    // A beam stop around the direct beam is given for ZARUZO only.
    run_to_zaruzo(simulation, "TRUSTED_REGION= 0.0 1.2\n",
                  [](qem::control::job_parameter_set& set) {
                      set.untrusted_ellipse.push_back({orgx - 22, orgx + 22, orgy - 20, orgy + 20});
                  },
                  output);
    if (HasFatalFailure()) return;

    std::vector<std::vector<std::int32_t>> frames;
    for (int f = 1; f <= 5; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%05d.cbf", f);
        frames.push_back(read_image(name));
    }
    const std::vector<std::int32_t> bkgpix = read_image("BKGPIX.cbf");

    int gap = 0, outside = 0, beam_stop = 0, compared = 0, trusted = 0;
    for (int y = 1; y <= ny; ++y)
        for (int x = 1; x <= nx; ++x) {
            const std::int32_t v = bkgpix[at(x, y)];
            if (v >= 0) ++trusted;
            if (frames[0][at(x, y)] < 0) {  // the generator's module gaps
                EXPECT_LT(v, 0) << x << "," << y;
                ++gap;
                continue;
            }
            const float u = (x - nx * 0.5f) * 2.0f / nx, w = (y - ny * 0.5f) * 2.0f / ny;
            if (std::sqrt(u * u + w * w) > 1.2f) {
                EXPECT_EQ(v, -3) << x << "," << y;
                ++outside;
                continue;
            }
            const double ex = (x - orgx) / 22.0, ey = (y - orgy) / 20.0;
            if (ex * ex + ey * ey <= 1.0) {
                EXPECT_EQ(v, -3) << x << "," << y;
                ++beam_stop;
                continue;
            }
            if (v < 0) continue;
            // The background of the frames here: the mean of the five frames over the 9 x 9
            // pixels around, those in gaps left out.
            double sum = 0;
            int n = 0;
            for (int yy = std::max(1, y - 4); yy <= std::min(ny, y + 4); ++yy)
                for (int xx = std::max(1, x - 4); xx <= std::min(nx, x + 4); ++xx)
                    for (const auto& fr : frames)
                        if (fr[at(xx, yy)] >= 0) {
                            sum += fr[at(xx, yy)];
                            ++n;
                        }
            const double expected = sum / n;
            const double relative = std::fabs(v / 1000.0 - expected) / expected;
            EXPECT_LT(relative, 0.12) << x << "," << y << " BKGPIX " << v / 1000.0 << " frames " << expected;
            ++compared;
        }
    EXPECT_GT(gap, 2000);
    EXPECT_GT(outside, 500);
    EXPECT_GT(beam_stop, 1000);
    EXPECT_GT(compared, nx * ny / 2);
    EXPECT_GT(trusted, compared - 1);
}

namespace {

// The detector above with spots of the default crystal on five frames of one degree.
const std::string spots_simulation =
    "nx=160 ny=149 pixel=0.172,0.172 distance=60 orgx=80.3 orgy=74.6 modules=50,45,5,7 frames=5 oscillation=1 "
    "background=20 seed=12";

// The pixels (x, y) that a table marks -3.
std::set<std::pair<int, int>> untrusted_pixels(const std::vector<std::int32_t>& t)
{
    std::set<std::pair<int, int>> s;
    for (int y = 1; y <= ny; ++y)
        for (int x = 1; x <= nx; ++x)
            if (t[at(x, y)] == -3) s.insert({x, y});
    return s;
}

// The tables and output of the steps on one data set.
struct hot_pixel_run {
    std::string output;
    std::set<std::pair<int, int>> bkginit, bkgpix;  // untrusted pixels
    std::vector<std::pair<int, int>> hot;           // HOT_PIXEL= of TRUTH.TXT
};

void run_hot_pixel_set(const std::string& simulation, hot_pixel_run& r)
{
    qem::testing::temp_dir dir(true);
    run_to_zaruzo(simulation, "", [](qem::control::job_parameter_set&) {}, r.output);
    if (::testing::Test::HasFatalFailure()) return;
    r.bkginit = untrusted_pixels(read_image("BKGINIT.cbf"));
    r.bkgpix = untrusted_pixels(read_image("BKGPIX.cbf"));
    std::ifstream truth("TRUTH.TXT");
    for (std::string line; std::getline(truth, line);) {
        std::istringstream in(line);
        std::string key;
        int x = 0, y = 0;
        if (in >> key >> x >> y && key == "HOT_PIXEL=") r.hot.push_back({x, y});
    }
}

}  // namespace

TEST(ZaruzoOnGeneratedFrames, HotPixelsAreUntrustedInBothTablesAndNamed)
{
    hot_pixel_run clean, hot;
    run_hot_pixel_set(spots_simulation, clean);
    if (HasFatalFailure()) return;
    run_hot_pixel_set(spots_simulation + " hot_pixels=12", hot);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(clean.hot.empty());
    ASSERT_EQ(hot.hot.size(), 12u);

    // The clean set names none and untrusts nothing more; with hot pixels, each hot pixel is
    // untrusted in BKGINIT.cbf and BKGPIX.cbf, and nothing else but what the clean set untrusts.
    EXPECT_EQ(clean.output.find("HOT PIXELS"), std::string::npos) << clean.output;
    std::set<std::pair<int, int>> bkginit = clean.bkginit, bkgpix = clean.bkgpix;
    int newly = 0;  // hot pixels that the clean set trusts
    for (const auto& p : hot.hot) {
        EXPECT_TRUE(hot.bkginit.count(p)) << p.first << "," << p.second;
        EXPECT_TRUE(hot.bkgpix.count(p)) << p.first << "," << p.second;
        newly += bkginit.insert(p).second;
        bkgpix.insert(p);
    }
    EXPECT_EQ(hot.bkginit, bkginit);
    EXPECT_EQ(hot.bkgpix, bkgpix);
    ASSERT_GT(newly, 6);
    EXPECT_NE(hot.output.find(" !!! WARNING !!! " + std::to_string(newly) + " HOT PIXELS ARE UNTRUSTED:"),
              std::string::npos)
        << hot.output;
}

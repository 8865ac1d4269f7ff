// RIRERA, INIT and ZARUZO on frames of the synthetic data generator, with the true geometry
// written as XPARM.QEM: module gaps, the region outside the trusted region and a beam stop
// given to ZARUZO are untrusted in BKGPIX.cbf, and elsewhere the table follows the background
// of the frames; the shadow of a beamstop's arm, given to no step, is found, and clean frames
// of few photons lose no pixel to it; hot pixels are untrusted in both tables.
#include <gtest/gtest.h>

#include <array>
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
#include "detector/background_frame_sums.hpp"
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

// QEM.INP of the working directory into `set`; "" or what is wrong.
std::string parse_input(qem::control::job_parameter_set& set, qem::frames::data_plugin& plugin)
{
    qem::control::keyword_counts counts;
    if (qem::control::count_repeatable_keywords("QEM.INP", counts) != 0) return "QEM.INP NOT COUNTED";
    for (std::int32_t* c : {&counts.exclude_resolution_range, &counts.untrusted_ellipse, &counts.untrusted_rectangle,
                            &counts.untrusted_quadrilateral, &counts.data_range_fixed_scale_factor, &counts.segment,
                            &counts.spot_range, &counts.exclude_data_range})
        if (*c < 1) *c = 1;
    qem::control::parser("QEM.INP", counts, set, plugin);
    if (set.nx != nx || set.ny != ny) return "WRONG DETECTOR SIZE";
    return "";
}

// Runs `steps` on QEM.INP of the working directory, one thread, with standard output into
// `output`. Returns the first line of a fatal end, or "".
std::string run_captured(const std::function<void(qem::control::run_context&, qem::control::job_parameter_set&)>& steps, std::string& output)
{
    qem::frames::data_plugin plugin;
    qem::control::job_parameter_set set;
    const std::string parsed = parse_input(set, plugin);
    if (!parsed.empty()) return parsed;
    qem::control::run_context ctx{set, plugin, version, full_version, "15-Dec-2026", 1, 1};
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    std::string failure;
    try {
        steps(ctx, set);
    } catch (const qem::fatal_error& e) {
        failure = e.lines().front();
    }
    output = ::testing::internal::GetCapturedStdout();
    return failure;
}

// ZARUZO once more on the tables and frames of the working directory: its standard output
// without the timing line, or the first line of a fatal end.
std::string run_zaruzo_again()
{
    std::string text;
    const std::string failure = run_captured([](qem::control::run_context& ctx, qem::control::job_parameter_set&) { qem::detector::run_zaruzo_step(ctx); },
                                             text);
    std::istringstream output(text);
    std::string kept;
    for (std::string line; std::getline(output, line);)
        if (line.find("elapsed wall-clock time") == std::string::npos) kept += line + "\n";
    return failure.empty() ? kept : failure;
}

// Generates the frames with `options` in the working directory, appends `extra_input` to QEM.INP,
// and runs RIRERA, INIT and ZARUZO there with the true geometry, `ellipses` untrusted for ZARUZO
// only. Returns the first line of a fatal end, or "".
std::string run_steps(const std::string& options, const std::string& extra_input,
                      const std::vector<std::array<float, 4>>& ellipses, std::string& output)
{
    const std::string simulator = qem::testing::built_program("qem_simulate");
    if (!std::filesystem::exists(simulator)) return simulator + " is built with the test tooling (tests/)";
    const qem::testing::run_result sim = qem::testing::run_program(".", simulator, options);
    if (sim.status != 0) return sim.output;
    std::ofstream("QEM.INP", std::ios::app) << extra_input;
    return run_captured(
        [&ellipses](qem::control::run_context& ctx, qem::control::job_parameter_set& set) {
            qem::detector::run_rirera_step(ctx);
            qem::detector::run_init_step(ctx);
            if (!qem::formats::write_geometry_file("XPARM.QEM", true_geometry(set), full_version))
                throw qem::fatal_error("XPARM.QEM NOT WRITTEN");
            for (const auto& e : ellipses) set.untrusted_ellipse.push_back(e);
            qem::detector::run_zaruzo_step(ctx);
        },
        output);
}

}  // namespace

TEST(ZaruzoOnGeneratedFrames, GapsTrustedRegionBeamStopAndBackground)
{
    qem::testing::temp_dir dir(true);
    // The corners beyond r = 1.2 of the trusted region go; later lines override earlier ones.
    // A beam stop around the direct beam, given for ZARUZO only.
    std::string output;
    const std::string failure = run_steps(simulation, "TRUSTED_REGION= 0.0 1.2\n",
                                          {{orgx - 22, orgx + 22, orgy - 20, orgy + 20}}, output);
    ASSERT_EQ(failure, "") << output;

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

// The generator's beamstop shadow from its truth line "BEAMSTOP= x y radius arm angle": the disc
// and the arm from it in the direction `angle` (degrees) to the detector's edge.
std::vector<char> beamstop_shadow(const std::string& truth)
{
    std::ifstream in(truth);
    double bx = 0, by = 0, radius = 0, arm = 0, angle = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("BEAMSTOP=", 0) == 0) std::istringstream(line.substr(9)) >> bx >> by >> radius >> arm >> angle;
    std::vector<char> shadow(static_cast<std::size_t>(nx * ny), 0);
    const double a = angle * 3.14159265358979323846 / 180;
    for (int y = 1; y <= ny; ++y)
        for (int x = 1; x <= nx; ++x) {
            const double dx = x - bx, dy = y - by;
            const double along = dx * std::cos(a) + dy * std::sin(a), across = -dx * std::sin(a) + dy * std::cos(a);
            shadow[at(x, y)] = dx * dx + dy * dy <= radius * radius || (along >= 0 && std::fabs(across) <= 0.5 * arm);
        }
    return shadow;
}

}  // namespace

TEST(ZaruzoOnGeneratedFrames, BeamstopArmIsFoundAndCleanFramesLoseNothingToIt)
{
    // The arm of 8 pixels crosses the module gap of rows 98 .. 104. Far from the shadow, and on
    // frames without one, BKGPIX is BKGINIT but for the pixels whose ABS value is out of range.
    struct arm_case {
        const char* what;
        std::string options;
    } cases[] = {
        {"beamstop", simulation + " beamstop=12,8"},
        {"beamstop, few photons", simulation + " background=4 beamstop=12,8"},
        {"beamstop with a thin arm", simulation + " beamstop=12,4"},
        {"beamstop, a photon in four pixels", simulation + " background=0.25 beamstop=12,8"},
        {"clean, few photons", simulation + " background=1"},
        {"clean, one module", "nx=160 ny=149 pixel=0.172,0.172 distance=60 orgx=80.3 orgy=74.6 frames=5 oscillation=1 "
                              "background=2 mean_intensity=0.001 seed=13"},
    };
    for (const arm_case& c : cases) {
        qem::testing::temp_dir dir(true);
        std::string output;
        const std::string failure = run_steps(c.options, "", {}, output);
        ASSERT_EQ(failure, "") << c.what << "\n" << output;
        const std::vector<char> shadow = beamstop_shadow("TRUTH.TXT");
        const std::vector<std::int32_t> bkginit = read_image("BKGINIT.cbf");
        const std::vector<std::int32_t> abs_image = read_image("ABS.cbf");
        const std::vector<std::int32_t> bkgpix = read_image("BKGPIX.cbf");
        int shaded = 0, far = 0;
        for (int y = 1; y <= ny; ++y)
            for (int x = 1; x <= nx; ++x) {
                const std::size_t i = at(x, y);
                if (bkginit[i] < 0) continue;
                if (shadow[i]) {
                    EXPECT_EQ(bkgpix[i], -3) << c.what << ": shadow at " << x << "," << y;
                    ++shaded;
                    continue;
                }
                bool near = false;
                for (int yy = std::max(1, y - 6); yy <= std::min(ny, y + 6) && !near; ++yy)
                    for (int xx = std::max(1, x - 6); xx <= std::min(nx, x + 6) && !near; ++xx) near = shadow[at(xx, yy)];
                if (near) continue;
                const bool out_of_range = abs_image[i] < 6000 || abs_image[i] > 30000;
                EXPECT_EQ(bkgpix[i], out_of_range ? -3 : bkginit[i]) << c.what << ": " << x << "," << y;
                ++far;
            }
        if (std::string(c.what).rfind("beamstop", 0) == 0) {
            EXPECT_GT(shaded, 600) << c.what;
        }
        EXPECT_GT(far, nx * ny / 2) << c.what;
    }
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
    std::string failure, output;
    std::set<std::pair<int, int>> bkginit, bkgpix;  // untrusted pixels
    std::vector<std::pair<int, int>> hot;           // HOT_PIXEL= of TRUTH.TXT
};

hot_pixel_run run_hot_pixel_set(const std::string& simulation)
{
    qem::testing::temp_dir dir(true);
    hot_pixel_run r;
    r.failure = run_steps(simulation, "", {}, r.output);
    if (!r.failure.empty()) return r;
    r.bkginit = untrusted_pixels(read_image("BKGINIT.cbf"));
    r.bkgpix = untrusted_pixels(read_image("BKGPIX.cbf"));
    std::ifstream truth("TRUTH.TXT");
    for (std::string line; std::getline(truth, line);) {
        std::istringstream in(line);
        std::string key;
        int x = 0, y = 0;
        if (in >> key >> x >> y && key == "HOT_PIXEL=") r.hot.push_back({x, y});
    }
    return r;
}

}  // namespace

TEST(ZaruzoOnGeneratedFrames, HotPixelsAreUntrustedInBothTablesAndNamed)
{
    const hot_pixel_run clean = run_hot_pixel_set(spots_simulation);
    ASSERT_EQ(clean.failure, "") << clean.output;
    const hot_pixel_run hot = run_hot_pixel_set(spots_simulation + " hot_pixels=12");
    ASSERT_EQ(hot.failure, "") << hot.output;
    ASSERT_TRUE(clean.hot.empty());
    ASSERT_EQ(hot.hot.size(), 12u);

    // The clean set names none; with hot pixels, each hot pixel is untrusted in BKGINIT.cbf and
    // BKGPIX.cbf, and nothing else but what the clean set untrusts.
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

// The sums of the background frames that INIT leaves give ZARUZO the tables, the ice-ring
// warning and the report that it gets from reading the frames; it reads them when the file is
// missing or was made for another background range, and takes the file when it fits (sums
// altered under the right key change the shade found).
TEST(ZaruzoOnGeneratedFrames, SumsLeftByInitGiveWhatReadingTheFramesGives)
{
    qem::testing::temp_dir dir(true);
    std::string output;
    const std::string failure =
        run_steps("nx=160 ny=149 pixel=0.172,0.172 distance=30 orgx=80.3 orgy=74.6 modules=50,45,5,7 frames=5 "
                  "oscillation=1 background=20 mean_intensity=0.001 seed=11 ice_rings=1 hot_pixels=3",
                  "", {}, output);
    ASSERT_EQ(failure, "") << output;
    const std::string sums_file(qem::detector::background_sums_name);
    ASSERT_TRUE(std::filesystem::exists(sums_file));
    const std::string handed_on = run_zaruzo_again();
    const std::vector<std::int32_t> abs = read_image("ABS.cbf"), bkgpix = read_image("BKGPIX.cbf");
    ASSERT_FALSE(abs.empty());
    ASSERT_FALSE(bkgpix.empty());
    EXPECT_NE(handed_on.find("ICE RINGS IN THE BACKGROUND"), std::string::npos) << handed_on;

    qem::detector::background_sums sums;
    const qem::detector::background_sums_key key{"frame_?????.cbf CBF", 1, 5, nx, ny};
    ASSERT_TRUE(qem::detector::read_background_sums(sums_file, key, sums));
    qem::detector::background_sums no_photons = sums;
    std::fill(no_photons.pooled.sum.begin(), no_photons.pooled.sum.end(), 0);

    struct handing_on {
        const char* what;
        qem::detector::background_sums_key key;
        const qem::detector::background_sums* sums;  // nullptr: no file
        bool same;
    };
    const handing_on cases[] = {
        {"no file", key, nullptr, true},
        {"another range", {key.name_template, 1, 4, nx, ny}, &no_photons, true},
        {"altered sums", key, &no_photons, false},
    };
    for (const handing_on& c : cases) {
        std::filesystem::remove(sums_file);
        if (c.sums) {
            ASSERT_TRUE(qem::detector::write_background_sums(sums_file, c.key, *c.sums)) << c.what;
        }
        const std::string again = run_zaruzo_again();
        EXPECT_EQ(again == handed_on && read_image("BKGPIX.cbf") == bkgpix, c.same) << c.what << "\n" << again;
        EXPECT_EQ(read_image("ABS.cbf"), abs) << c.what;
    }
}

// Ice rings on frames with a pedestal are judged above the dark current: with OFFSET= 60 for a
// pedestal of 60, and with the frame without X-rays for bands of rows with offsets of their own,
// the rings named and their heights over the background are those of the same photons without
// a pedestal (the pedestal would otherwise dilute a ring's height threefold at 20 photons).
TEST(ZaruzoOnGeneratedFrames, IceRingsAreJudgedAboveTheDarkCurrent)
{
    const std::string frames = "nx=160 ny=149 pixel=0.172,0.172 distance=30 orgx=80.3 orgy=74.6 modules=50,45,5,7 "
                               "frames=5 oscillation=1 background=20 mean_intensity=0.001 seed=11 ice_rings=1 ";
    struct pedestal_case {
        const char* name;
        std::string options, input;
    };
    const pedestal_case cases[] = {
        {"no pedestal", "", ""},
        {"OFFSET=", "dark=60", "OFFSET= 60\n"},
        {"module offsets and their dark frame", "module_offsets=20,45,70,95", "DARK_CURRENT_IMAGE= DARK.cbf\n"},
    };
    std::vector<std::pair<std::string, double>> without;  // ring spacing and height, no pedestal
    for (const pedestal_case& c : cases) {
        SCOPED_TRACE(c.name);
        qem::testing::temp_dir dir(true);
        std::string output;
        ASSERT_EQ(run_steps(frames + c.options, c.input, {}, output), "") << output;
        std::vector<std::pair<std::string, double>> rings;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t at_ring = line.find("! ICE RING AT"), times = line.find("BACKGROUND x");
            if (at_ring != std::string::npos && times != std::string::npos)
                rings.emplace_back(line.substr(at_ring + 13, 7), std::stod(line.substr(times + 12)));
        }
        if (without.empty()) {
            ASSERT_FALSE(rings.empty()) << output;
            without = rings;
            continue;
        }
        ASSERT_EQ(rings.size(), without.size()) << output;
        for (std::size_t k = 0; k < rings.size(); ++k) {
            EXPECT_EQ(rings[k].first, without[k].first);
            EXPECT_NEAR(rings[k].second, without[k].second, 0.1) << rings[k].first;
        }
    }
}

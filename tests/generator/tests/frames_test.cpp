// End-to-end runs of qem_simulate: the frames, read back with CBFlib, against the truth file
// and QEM.INP that the same run wrote.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numbers>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "tests/generator/data_set_files.hpp"
#include "tests/generator/tests/test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace qem::generator::testing {
namespace {

using qem::testing::temp_dir;

qem::testing::run_result simulate(const temp_dir& dir, const std::string& args)
{
    return qem::testing::run_program(dir.path(), qem::testing::built_program("qem_simulate"), args);
}

std::string frame_file(int number, const char* suffix = "")
{
    char name[64];
    std::snprintf(name, sizeof name, "frame_%05d.cbf%s", number, suffix);
    return name;
}

std::vector<cbf_frame> read_frames(const temp_dir& dir, int first, int count, const char* suffix = "")
{
    std::vector<cbf_frame> frames;
    for (int f = first; f < first + count; ++f) frames.push_back(read_cbf((dir / frame_file(f, suffix)).string()));
    return frames;
}

// E.S.D. of a reflection's rotation profile in frames.
double sigma_frames(const truth_row& r, double mosaicity, double osc) { return mosaicity / std::fabs(r.zeta) / osc; }

// True when no other reflection's profile (5 E.S.D. in rotation, `reach` pixels across) comes
// near the box of reflection i.
bool isolated(const truth_file& t, std::size_t i, double mosaicity, double osc, double reach)
{
    const truth_row& r = t.rows[i];
    const double wr = 5 * sigma_frames(r, mosaicity, osc);
    for (std::size_t j = 0; j < t.rows.size(); ++j) {
        if (j == i) continue;
        const truth_row& n = t.rows[j];
        if (std::fabs(n.x - r.x) > reach || std::fabs(n.y - r.y) > reach) continue;
        if (std::fabs(n.z - r.z) < wr + 5 * sigma_frames(n, mosaicity, osc) + 1) return false;
    }
    return true;
}

struct box_sum {
    double sum = 0, x = 0, y = 0, z = 0;
    double ring = 0;  // mean pixel value of the ring around the box, per pixel and frame
    int pixels = 0;   // box pixels summed over the frames
};

// Sums the pixel values of the box of half-width `half` around (x, y) over the frames the
// rotation profile reaches, with value-weighted centroids; pixel (x, y) is centred at (x, y),
// frame f spans z = f - 1 .. f. The ring is the square annulus from half + 1 to half + 4.
box_sum measure(const std::vector<cbf_frame>& frames, int first_frame, const truth_row& r, double width, int half)
{
    box_sum b;
    const int cx = static_cast<int>(std::lround(r.x)), cy = static_cast<int>(std::lround(r.y));
    double ring = 0;
    int ring_n = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const int f = first_frame + static_cast<int>(i);
        if (f < r.z - width || f - 1 > r.z + width) continue;
        const cbf_frame& fr = frames[i];
        for (int y = cy - half - 4; y <= cy + half + 4; ++y)
            for (int x = cx - half - 4; x <= cx + half + 4; ++x) {
                const double v = fr.at(x, y);
                if (std::abs(x - cx) <= half && std::abs(y - cy) <= half) {
                    b.sum += v;
                    b.x += v * x;
                    b.y += v * y;
                    b.z += v * (f - 0.5);
                    ++b.pixels;
                } else {
                    ring += v;
                    ++ring_n;
                }
            }
    }
    b.x /= b.sum;
    b.y /= b.sum;
    b.z /= b.sum;
    b.ring = ring_n ? ring / ring_n : 0;
    return b;
}

bool box_on_frame(const truth_row& r, int half, int nx, int ny)
{
    return r.x - half - 5 >= 1 && r.x + half + 5 <= nx && r.y - half - 5 >= 1 && r.y + half + 5 <= ny;
}

struct spot_case {
    const char* name;
    const char* args;
};

void PrintTo(const spot_case& c, std::ostream* os) { *os << c.name; }

class GeneratorSpots : public ::testing::TestWithParam<spot_case> {};

// Noise-free frames without background: the spots' centroids sit at the truth's positions to
// 0.1 pixel and 0.1 frame, and their pixel values add up to the truth's photons.
TEST_P(GeneratorSpots, NoiseFreeSpotsSitWhereTheTruthSays)
{
    temp_dir dir;
    // A small cell keeps enough spots apart from their neighbours.
    const auto run = simulate(dir, std::string("noise=no background=0 mean_intensity=200000 overload=2000000000 "
                                               "cell=30,36,40,90,90,90 ") +
                                       GetParam().args);
    ASSERT_EQ(run.status, 0) << run.output;
    const truth_file t = read_truth((dir / "TRUTH.TXT").string());
    const int frames = static_cast<int>(t.item("NUMBER_OF_FRAMES").at(0));
    const double osc = t.item("OSCILLATION_RANGE").at(0), mosaicity = t.item("REFLECTING_RANGE_E.S.D.").at(0);
    const std::vector<cbf_frame> images = read_frames(dir, 1, frames);
    for (const cbf_frame& f : images) ASSERT_TRUE(f.ok) << f.error;

    int checked = 0, on_second = 0;
    double worst_xy = 0, worst_z = 0, worst_binned = 0, worst_sum = 0;
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        const truth_row& r = t.rows[i];
        if (!r.full || r.total < 1e5 || !box_on_frame(r, 7, images[0].nx, images[0].ny) ||
            !isolated(t, i, mosaicity, osc, 16))
            continue;
        const double sz = sigma_frames(r, mosaicity, osc);
        const box_sum b = measure(images, 1, r, 5 * sz + 1, 7);
        worst_xy = std::max({worst_xy, std::fabs(b.x - r.x), std::fabs(b.y - r.y)});
        // A frame records the rotation profile integrated over its range, so the centroid of
        // frame centres is that of the binned profile; it approaches z once the profile is
        // wider than half a frame.
        double sw = 0, swz = 0;
        for (int f = 1; f <= frames; ++f) {
            const double w = 0.5 * (std::erfc(-(f - r.z) / (sz * std::sqrt(2.0))) -
                                    std::erfc(-(f - 1 - r.z) / (sz * std::sqrt(2.0))));
            sw += w;
            swz += w * (f - 0.5);
        }
        worst_binned = std::max(worst_binned, std::fabs(b.z - swz / sw));
        if (sz >= 0.5) worst_z = std::max(worst_z, std::fabs(b.z - r.z));
        worst_sum = std::max(worst_sum, std::fabs(b.sum - r.total) / r.total);
        EXPECT_NEAR(r.recorded, r.total, 1e-3 * r.total);
        ++checked;
        on_second += r.segment == 2;
    }
    EXPECT_GE(checked, 40);
    if (std::string(GetParam().name) == "second_segment") {
        EXPECT_GE(on_second, 10);
    }
    // The profiles are symmetric in angle, so the centroids land on the truth to well below
    // the 0.1 pixel that the processing needs.
    EXPECT_LT(worst_xy, 0.02);
    EXPECT_LT(worst_z, 0.02);
    EXPECT_LT(worst_binned, 0.01);
    EXPECT_LT(worst_sum, 2e-3);
}

INSTANTIATE_TEST_SUITE_P(Cases, GeneratorSpots,
                         ::testing::Values(spot_case{"plain", ""},
                                           spot_case{"second_segment",
                                                     "segment2=300,10 segment2_shift=0.7,-1.2,0.5 orgx=230.4 orgy=281.7"},
                                           spot_case{"fine_slicing", "oscillation=0.1 frames=60 mosaicity=0.1"},
                                           spot_case{"wide_slicing_centred", "oscillation=1 frames=12 space_group=5 "
                                                                             "cell=45,30,40,90,105,90"}),
                         [](const ::testing::TestParamInfo<spot_case>& i) { return std::string(i.param.name); });

// Radiation damage: noise-free spots of a decaying crystal hold the truth's zero-dose photons
// times s(t) exp(-B(t) / (2 d^2)) of each frame they reach, t = 0 on the first frame and 1 on
// the last, s falling linearly to 0.6 and B rising linearly to 20.
TEST(GeneratorFrames, DamageScalesEachFrameOfASpot)
{
    temp_dir dir;
    const auto run = simulate(dir, "noise=no background=0 mean_intensity=200000 overload=2000000000 "
                                   "cell=30,36,40,90,90,90 decay_scale=0.6 decay_b=20");
    ASSERT_EQ(run.status, 0) << run.output;
    const truth_file t = read_truth((dir / "TRUTH.TXT").string());
    EXPECT_EQ(t.item("DECAY_SCALE"), std::vector<double>{0.6});
    EXPECT_EQ(t.item("DECAY_B"), std::vector<double>{20.0});
    const int frames = static_cast<int>(t.item("NUMBER_OF_FRAMES").at(0));
    const double osc = t.item("OSCILLATION_RANGE").at(0), mosaicity = t.item("REFLECTING_RANGE_E.S.D.").at(0);
    const std::vector<cbf_frame> images = read_frames(dir, 1, frames);
    int checked = 0;
    double worst = 0, least_damage = 1;
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        const truth_row& r = t.rows[i];
        if (!r.full || r.total < 1e5 || !box_on_frame(r, 7, images[0].nx, images[0].ny) ||
            !isolated(t, i, mosaicity, osc, 16))
            continue;
        const double inv_d2 = std::pow(r.hkl[0] / 30.0, 2) + std::pow(r.hkl[1] / 36.0, 2) + std::pow(r.hkl[2] / 40.0, 2);
        const double sz = sigma_frames(r, mosaicity, osc);
        double expected = 0;
        for (int f = 1; f <= frames; ++f) {
            const double w = 0.5 * (std::erfc(-(f - r.z) / (sz * std::sqrt(2.0))) -
                                    std::erfc(-(f - 1 - r.z) / (sz * std::sqrt(2.0))));
            const double tf = (f - 1.0) / (frames - 1);
            expected += w * (1 - 0.4 * tf) * std::exp(-20 * tf * inv_d2 / 2);
        }
        least_damage = std::min(least_damage, expected);
        const box_sum b = measure(images, 1, r, 5 * sz + 1, 7);
        worst = std::max(worst, std::fabs(b.sum / (r.total * expected) - 1));
        EXPECT_NEAR(r.recorded, r.total, 1e-3 * r.total);  // the truth stays at zero dose
        ++checked;
    }
    EXPECT_GE(checked, 40);
    EXPECT_LT(least_damage, 0.6);  // late, high-resolution spots are damaged most
    EXPECT_LT(worst, 3e-3);
}

// A split crystal: the second lattice's truth is the main lattice's crystal turned 5 degrees
// about y, its reflections of the same structure at 0.35 of the strength; its spots add to the
// frames of the main lattice alone, noise-free, the photons that its truth records.
TEST(GeneratorFrames, ASecondLatticeAddsItsOwnSpots)
{
    const std::string options = "noise=no background=0 mean_intensity=200000 overload=2000000000 frames=8";
    temp_dir alone, split;
    const auto a = simulate(alone, options);
    ASSERT_EQ(a.status, 0) << a.output;
    const auto b = simulate(split, options + " second_lattice=5 second_strength=0.35 second_truth=SECOND.TXT");
    ASSERT_EQ(b.status, 0) << b.output;
    const truth_file main = read_truth((alone / "TRUTH.TXT").string());
    EXPECT_EQ(file_bytes((alone / "TRUTH.TXT").string()), file_bytes((split / "TRUTH.TXT").string()));
    const truth_file second = read_truth((split / "SECOND.TXT").string());
    ASSERT_FALSE(second.rows.empty());

    // The axes turned about y, and the same intensities at 0.35 of the strength.
    const double c = std::cos(5 * std::numbers::pi / 180), s5 = std::sin(5 * std::numbers::pi / 180);
    for (const char* axis : {"UNIT_CELL_A-AXIS", "UNIT_CELL_B-AXIS", "UNIT_CELL_C-AXIS"}) {
        const std::vector<double> m = main.item(axis), t = second.item(axis);
        ASSERT_EQ(t.size(), 3u) << axis;
        EXPECT_NEAR(t[0], c * m[0] + s5 * m[2], 1e-9) << axis;
        EXPECT_NEAR(t[1], m[1], 1e-9) << axis;
        EXPECT_NEAR(t[2], -s5 * m[0] + c * m[2], 1e-9) << axis;
    }
    std::map<std::array<int, 3>, double> intensity;
    for (const truth_row& r : main.rows) intensity[r.hkl] = r.intensity;
    int same = 0;
    for (const truth_row& r : second.rows) {
        const auto m = intensity.find(r.hkl);
        if (m == intensity.end()) continue;
        EXPECT_NEAR(r.intensity, 0.35 * m->second, 1e-6 * m->second) << r.hkl[0] << " " << r.hkl[1] << " " << r.hkl[2];
        ++same;
    }
    EXPECT_GT(same, 100);

    // What the second lattice adds to the frames.
    const std::vector<cbf_frame> one = read_frames(alone, 1, 8), both = read_frames(split, 1, 8);
    double added = 0;
    for (std::size_t f = 0; f < one.size(); ++f) {
        ASSERT_TRUE(one[f].ok && both[f].ok);
        for (std::size_t p = 0; p < one[f].pixels.size(); ++p) {
            EXPECT_GE(both[f].pixels[p], one[f].pixels[p]);
            added += both[f].pixels[p] - one[f].pixels[p];
        }
    }
    double recorded = 0;
    for (const truth_row& r : second.rows) recorded += r.recorded;
    EXPECT_NEAR(added, recorded, 0.01 * recorded);
}

// With noise and background: the background-subtracted sums of full reflections scatter about
// the truth's photons as counting statistics predict.
TEST(GeneratorFrames, NoisySpotSumsFollowCountingStatistics)
{
    temp_dir dir;
    const auto run = simulate(dir, "seed=5 background=30 mean_intensity=2000 frames=60 cell=30,36,40,90,90,90");
    ASSERT_EQ(run.status, 0) << run.output;
    const truth_file t = read_truth((dir / "TRUTH.TXT").string());
    const double osc = t.item("OSCILLATION_RANGE").at(0), mosaicity = t.item("REFLECTING_RANGE_E.S.D.").at(0);
    const std::vector<cbf_frame> images = read_frames(dir, 1, 60);
    std::vector<double> z;
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        const truth_row& r = t.rows[i];
        if (!r.full || !box_on_frame(r, 5, 512, 512) || !isolated(t, i, mosaicity, osc, 22)) continue;
        const box_sum b = measure(images, 1, r, 5 * sigma_frames(r, mosaicity, osc) + 1, 5);
        const double bg = b.ring * b.pixels;
        // Variance: the spot's photons, the box's background, and the ring estimate's error.
        const double ring_pixels = (19.0 * 19.0 - 11.0 * 11.0) * (b.pixels / 121.0);
        const double var = r.total + bg + b.ring * b.pixels * b.pixels / ring_pixels;
        z.push_back((b.sum - bg - r.total) / std::sqrt(var));
    }
    ASSERT_GE(z.size(), 30u);
    double mean = 0, ms = 0;
    for (double v : z) mean += v / z.size();
    for (double v : z) ms += (v - mean) * (v - mean) / z.size();
    EXPECT_LT(std::fabs(mean), 0.35);
    EXPECT_GT(std::sqrt(ms), 0.75);
    EXPECT_LT(std::sqrt(ms), 1.3);
}

// Frames of background alone: per-pixel variance over the frames is gain times (mean - pedestal)
// plus the read noise's variance, the pedestal (dark offset and the band's module offset) is the
// floor without read noise, and the background level is the one asked for.
TEST(GeneratorFrames, BackgroundIsPoissonTimesGainPlusDark)
{
    struct gain_case {
        double gain;
        int dark;
        double read_noise;
        std::array<int, 4> bands;  // module offsets of four bands of 128 rows
    };
    for (const gain_case c : {gain_case{1.0, 0, 0, {0, 0, 0, 0}}, gain_case{2.5, 40, 0, {0, 0, 0, 0}},
                              gain_case{1.0, 40, 3.0, {20, 45, 70, 95}}}) {
        temp_dir dir;
        std::string options = "mean_intensity=1e-9 background=25 frames=24 oscillation=0.2 gain=" +
                              std::to_string(c.gain) + " dark=" + std::to_string(c.dark) +
                              " read_noise=" + std::to_string(c.read_noise);
        if (c.bands != std::array<int, 4>{0, 0, 0, 0})
            options += " module_offsets=" + std::to_string(c.bands[0]) + "," + std::to_string(c.bands[1]) + "," +
                       std::to_string(c.bands[2]) + "," + std::to_string(c.bands[3]);
        const auto run = simulate(dir, options);
        ASSERT_EQ(run.status, 0) << run.output;
        const std::vector<cbf_frame> images = read_frames(dir, 1, 24);
        const auto pedestal = [&c](int y) { return c.dark + c.bands[static_cast<std::size_t>((y - 1) / 128)]; };
        double sum_var = 0, sum_mean = 0, centre = 0;
        int lowest_above = 1 << 30;
        for (int y = 100; y < 412; y += 3)
            for (int x = 100; x < 412; x += 3) {
                double s = 0, s2 = 0;
                for (const cbf_frame& f : images) {
                    const double v = f.at(x, y);
                    s += v;
                    s2 += v * v;
                    lowest_above = std::min(lowest_above, f.at(x, y) - pedestal(y));
                }
                const double m = s / images.size();
                sum_mean += m - pedestal(y);
                sum_var += (s2 - s * m) / (images.size() - 1) - c.read_noise * c.read_noise;
            }
        for (const cbf_frame& f : images)
            for (int y = 244; y < 264; ++y)
                for (int x = 250; x < 270; ++x)
                    centre += (f.at(x, y) - pedestal(y)) / c.gain / (20.0 * 20.0 * images.size());
        EXPECT_NEAR(sum_var / sum_mean, c.gain, 0.04 * c.gain) << options;
        if (c.read_noise == 0) {
            EXPECT_GE(lowest_above, 0) << options;
        }
        // 25 photons per degree times 0.2 degrees near the beam foot, where the solid angle
        // and the polarization factor are 1 to within 0.3 %.
        EXPECT_NEAR(centre, 5.0, 0.1) << options;

        // The frame without X-rays, the mean of many: the pedestal of every row, and none
        // where the pixels carry no pedestal.
        const bool pedestal_given = c.dark != 0 || c.read_noise > 0;
        ASSERT_EQ(std::filesystem::exists(dir / "DARK.cbf"), pedestal_given) << options;
        if (!pedestal_given) continue;
        const cbf_frame dark = read_cbf((dir / "DARK.cbf").string());
        ASSERT_TRUE(dark.ok) << dark.error;
        int off = 0;
        for (int y = 100; y < 412; ++y)
            for (int x = 100; x < 412; ++x) off += dark.at(x, y) != pedestal(y) ? 1 : 0;
        EXPECT_EQ(off, 0) << options;
    }
}

// Headers, gaps and QEM.INP of a run with modules, a later start and a stated space group.
TEST(GeneratorFrames, HeadersGapsAndInputDescribeTheDataSet)
{
    temp_dir dir;
    const auto run = simulate(dir, "modules=100,120,6,9 starting_angle=10 oscillation=0.5 frames=4 starting_frame=3 "
                                   "state_space_group=yes space_group=96 cell=79.1,79.1,37.9,90,90,90 overload=60000 "
                                   "orgx=251.25 orgy=262.5 wavelength=0.9793 distance=121.5");
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<cbf_frame> images = read_frames(dir, 3, 4);
    for (int i = 0; i < 4; ++i) {
        const cbf_frame& f = images[static_cast<std::size_t>(i)];
        ASSERT_TRUE(f.ok) << f.error;
        ASSERT_EQ(f.nx, 512);
        ASSERT_EQ(f.ny, 512);
        EXPECT_DOUBLE_EQ(header_number(f.header, "Start_angle"), 10 + 0.5 * i);
        EXPECT_DOUBLE_EQ(header_number(f.header, "Angle_increment"), 0.5);
        EXPECT_DOUBLE_EQ(header_number(f.header, "Wavelength"), 0.9793);
        EXPECT_DOUBLE_EQ(header_number(f.header, "Detector_distance"), 0.1215);
        EXPECT_DOUBLE_EQ(header_number(f.header, "Count_cutoff"), 60000);
        EXPECT_DOUBLE_EQ(header_number(f.header, "Pixel_size"), 172e-6);
        EXPECT_DOUBLE_EQ(header_number(f.header, "Beam_xy"), 250.75);
        EXPECT_NE(f.header.find("Beam_xy (250.75, 262.00) pixels"), std::string::npos) << f.header;
        int wrong = 0;
        for (int y = 1; y <= 512; ++y)
            for (int x = 1; x <= 512; ++x) {
                const bool gap = (x - 1) % 106 >= 100 || (y - 1) % 129 >= 120;
                wrong += gap ? f.at(x, y) != -1 : f.at(x, y) < 0;
            }
        EXPECT_EQ(wrong, 0);
    }
    EXPECT_FALSE(read_cbf((dir / frame_file(2)).string()).ok);
    EXPECT_FALSE(read_cbf((dir / frame_file(7)).string()).ok);

    const auto k = read_keywords((dir / "QEM.INP").string());
    const auto one = [&](const char* key) {
        const auto it = k.find(key);
        return it == k.end() ? std::vector<std::string>{} : it->second;
    };
    EXPECT_EQ(one("NAME_TEMPLATE_OF_DATA_FRAMES"), (std::vector<std::string>{"frame_?????.cbf", "CBF"}));
    EXPECT_EQ(one("DATA_RANGE"), (std::vector<std::string>{"3", "6"}));
    EXPECT_EQ(one("SPOT_RANGE"), (std::vector<std::string>{"3", "6"}));
    EXPECT_EQ(one("BACKGROUND_RANGE"), (std::vector<std::string>{"3", "6"}));
    EXPECT_EQ(one("STARTING_FRAME"), (std::vector<std::string>{"3"}));
    EXPECT_DOUBLE_EQ(std::stod(one("STARTING_ANGLE").at(0)), 10);
    EXPECT_DOUBLE_EQ(std::stod(one("OSCILLATION_RANGE").at(0)), 0.5);
    EXPECT_DOUBLE_EQ(std::stod(one("X-RAY_WAVELENGTH").at(0)), 0.9793);
    EXPECT_DOUBLE_EQ(std::stod(one("ORGX").at(0)), 251.25);
    EXPECT_DOUBLE_EQ(std::stod(one("ORGY").at(0)), 262.5);
    EXPECT_DOUBLE_EQ(std::stod(one("DETECTOR_DISTANCE").at(0)), 121.5);
    EXPECT_EQ(one("NX"), (std::vector<std::string>{"512"}));
    EXPECT_EQ(one("OVERLOAD"), (std::vector<std::string>{"60000"}));
    EXPECT_EQ(one("SPACE_GROUP_NUMBER"), (std::vector<std::string>{"96"}));
    EXPECT_EQ(one("UNIT_CELL_CONSTANTS").size(), 6u);
    for (const char* key : {"ROTATION_AXIS", "INCIDENT_BEAM_DIRECTION", "FRACTION_OF_POLARIZATION",
                            "POLARIZATION_PLANE_NORMAL", "DETECTOR", "QX", "QY", "SENSOR_THICKNESS",
                            "DIRECTION_OF_DETECTOR_X-AXIS", "DIRECTION_OF_DETECTOR_Y-AXIS", "TRUSTED_REGION",
                            "VALUE_RANGE_FOR_TRUSTED_DETECTOR_PIXELS"})
        EXPECT_FALSE(one(key).empty()) << key;
    EXPECT_TRUE(one("SEGMENT").empty());

    // Without state_space_group the input leaves the symmetry to be found.
    temp_dir plain;
    ASSERT_EQ(simulate(plain, "frames=1 space_group=96 cell=79.1,79.1,37.9,90,90,90").status, 0);
    const auto k2 = read_keywords((plain / "QEM.INP").string());
    EXPECT_EQ(k2.count("SPACE_GROUP_NUMBER"), 0u);
    EXPECT_EQ(k2.count("UNIT_CELL_CONSTANTS"), 0u);
}

// Errors end the program with status 1 and one error line, before any file is written.
TEST(GeneratorProgram, ReportsErrorsWithStatusOne)
{
    temp_dir dir;
    const auto bad = simulate(dir, "frames=2 space_group=2");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.output.find(" !!! ERROR !!! SPACE GROUP NUMBER 2 "), std::string::npos) << bad.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "QEM.INP"));
    EXPECT_FALSE(std::filesystem::exists(dir / frame_file(1)));
    const auto help = simulate(dir, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("space_group="), std::string::npos);
}

// gzip=yes stores the same CBF files compressed, under the same template.
TEST(GeneratorFrames, GzippedFramesHoldTheSameFiles)
{
    temp_dir plain, packed;
    ASSERT_EQ(simulate(plain, "frames=3 seed=9").status, 0);
    ASSERT_EQ(simulate(packed, "frames=3 seed=9 gzip=yes").status, 0);
    for (int f = 1; f <= 3; ++f) {
        EXPECT_FALSE(std::filesystem::exists(packed / frame_file(f)));
        const std::string a = plain.read(frame_file(f));
        const std::string raw = packed.read(frame_file(f, ".gz"));
        ASSERT_GT(raw.size(), 2u);
        EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0x8b);
        EXPECT_LT(raw.size(), a.size());
        EXPECT_EQ(file_bytes((packed / frame_file(f, ".gz")).string()), a);
        EXPECT_TRUE(read_cbf((packed / frame_file(f, ".gz")).string()).ok);
    }
    EXPECT_EQ(plain.read("QEM.INP"), packed.read("QEM.INP"));
}

// The same seed gives the same files whatever the number of threads; another seed other noise
// and other intensities.
TEST(GeneratorFrames, RunsRepeatExactly)
{
    temp_dir a, b, c;
    const char* saved = std::getenv("OMP_NUM_THREADS");
    const std::string keep = saved ? saved : "";
    setenv("OMP_NUM_THREADS", "1", 1);
    ASSERT_EQ(simulate(a, "frames=6 seed=21").status, 0);
    setenv("OMP_NUM_THREADS", "4", 1);
    ASSERT_EQ(simulate(b, "frames=6 seed=21").status, 0);
    ASSERT_EQ(simulate(c, "frames=6 seed=22").status, 0);
    if (saved)
        setenv("OMP_NUM_THREADS", keep.c_str(), 1);
    else
        unsetenv("OMP_NUM_THREADS");
    for (int f = 1; f <= 6; ++f) {
        EXPECT_EQ(a.read(frame_file(f)), b.read(frame_file(f))) << f;
        EXPECT_NE(a.read(frame_file(f)), c.read(frame_file(f))) << f;
    }
    EXPECT_EQ(a.read("TRUTH.TXT"), b.read("TRUTH.TXT"));
    EXPECT_NE(a.read("TRUTH.TXT"), c.read("TRUTH.TXT"));
}

// A low overload: pixels are clipped at the saturation value, and the reflections the truth
// flags as overloaded are the ones whose spots reach beyond OVERLOAD=.
TEST(GeneratorFrames, OverloadsAreClippedAndFlagged)
{
    temp_dir dir;
    ASSERT_EQ(simulate(dir, "frames=10 overload=4000 seed=3").status, 0);
    const truth_file t = read_truth((dir / "TRUTH.TXT").string());
    EXPECT_EQ(t.item("SATURATION").at(0), 4075);
    const std::vector<cbf_frame> images = read_frames(dir, 1, 10);
    int clipped = 0, top = 0;
    for (const cbf_frame& f : images)
        for (std::int32_t v : f.pixels) {
            top = std::max(top, v);
            clipped += v == 4075;
        }
    EXPECT_EQ(top, 4075);
    EXPECT_GT(clipped, 10);
    int flagged = 0, flagged_seen = 0, unflagged_over = 0;
    for (const truth_row& r : t.rows) {
        if (r.z < 0.5 || r.z > 9.5 || !box_on_frame(r, 3, 512, 512)) continue;
        const int f = static_cast<int>(std::floor(r.z));  // 0-based frame of the centre
        int peak = 0;
        for (int df = -1; df <= 1; ++df) {
            if (f + df < 0 || f + df > 9) continue;
            for (int y = static_cast<int>(r.y) - 2; y <= static_cast<int>(r.y) + 3; ++y)
                for (int x = static_cast<int>(r.x) - 2; x <= static_cast<int>(r.x) + 3; ++x)
                    peak = std::max(peak, images[static_cast<std::size_t>(f + df)].at(x, y));
        }
        if (r.overloaded) {
            ++flagged;
            flagged_seen += peak > 4000;
        } else if (r.total < 2000) {
            unflagged_over += peak > 4000;
        }
    }
    EXPECT_GT(flagged, 5);
    EXPECT_GE(flagged_seen, flagged * 9 / 10);
    EXPECT_EQ(unflagged_over, 0);
}

// Symmetry and statistics of the true intensities, checked with gemmi: equivalent reflections
// agree, none is systematically absent, and normalised intensities follow Wilson's acentric and
// centric distributions. (The truth file alone is needed, so no frames are rendered.)
TEST(GeneratorTruth, TrueIntensitiesFollowTheSpaceGroupAndWilson)
{
    temp_dir dir;
    const std::vector<std::string> words{"frames=45", "oscillation=2", "mosaicity=0.3", "space_group=96",
                                         "cell=79.1,79.1,37.9,90,90,90", "wilson_b=0", "mean_intensity=1000"};
    const experiment e = make_experiment(parse_options(words));
    const std::vector<predicted_reflection> refl = predict_reflections(e);
    dir.write("TRUTH.TXT", truth_text(e, refl, std::vector<truth_record>(refl.size())));
    const auto r = qem::testing::run_program(
        dir.path(), "/usr/bin/python3",
        std::string("'") + QEM_SOURCE_DIR + "/tests/generator/tests/truth_oracle.py' TRUTH.TXT 1000");
    EXPECT_EQ(r.status, 0) << r.output;
}

// A pseudo-translation t: against the same crystal without it, exactly the reflections whose
// h.t is not a whole number are weaker, by the factor given, in the truth's intensities; the
// others are unchanged and the truth names t and the factor.
TEST(GeneratorTruth, PseudoTranslationWeakensTheReflectionsItWouldExtinguish)
{
    struct row {
        const char* options;
        const char* translation;
        double weakness;
        bool (*weakened)(int h, int k, int l);
    };
    const row rows[] = {
        {"space_group=4 cell=44.6,51.3,70.4,90,97.2,90", "0 0 0.5", 10,
         [](int, int, int l) { return l % 2 != 0; }},
        {"space_group=1 cell=30,36,40,80,95,100", "0.5 0.5 0", 4, [](int h, int k, int) { return (h + k) % 2 != 0; }},
        {"space_group=19 cell=30,36,40,90,90,90", "0 0.5 0.5", 2.5,
         [](int, int k, int l) { return (k + l) % 2 != 0; }},
    };
    for (const row& r : rows) {
        std::vector<std::string> words{"frames=20", "oscillation=1", "resolution=2.5"};
        std::istringstream given(r.options);
        for (std::string w; given >> w;) words.push_back(w);
        const experiment plain = make_experiment(parse_options(words));
        words.push_back(std::string("pseudo_translation=") + r.translation);
        words.push_back("pseudo_weakness=" + std::to_string(r.weakness));
        const experiment pseudo = make_experiment(parse_options(words));
        const std::vector<predicted_reflection> a = predict_reflections(plain), b = predict_reflections(pseudo);
        ASSERT_EQ(a.size(), b.size()) << r.options;
        std::size_t weak = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            ASSERT_EQ(a[i].hkl, b[i].hkl) << r.options;
            const bool w = r.weakened(a[i].hkl[0], a[i].hkl[1], a[i].hkl[2]);
            weak += w ? 1 : 0;
            EXPECT_NEAR(b[i].intensity, a[i].intensity / (w ? r.weakness : 1.0), 1e-9 * a[i].intensity)
                << r.options << ": " << a[i].hkl[0] << " " << a[i].hkl[1] << " " << a[i].hkl[2];
        }
        EXPECT_GT(weak, a.size() / 3) << r.options;
        EXPECT_LT(weak, 2 * a.size() / 3) << r.options;
        const std::string truth = truth_text(pseudo, b, std::vector<truth_record>(b.size()));
        EXPECT_NE(truth.find("PSEUDO_TRANSLATION= "), std::string::npos);
        EXPECT_NE(truth.find("PSEUDO_WEAKNESS= "), std::string::npos);
        EXPECT_EQ(truth_text(plain, a, std::vector<truth_record>(a.size())).find("PSEUDO_"), std::string::npos);
    }
}

// Defects of real detectors, each where the truth says: hot pixels on every frame, among them a
// pair 2 pixels beside the centre of a strong reflection, dead pixels, the beamstop's shadow
// thinned to its transmission, one cosmic-ray hit on the frames named, and ice rings on the
// background at their d-spacings.
TEST(GeneratorFrames, DefectsSitWhereTheTruthSays)
{
    temp_dir clean_dir, dir;
    const std::string common = "seed=9 frames=20 oscillation=0.5 background=40 ";
    ASSERT_EQ(simulate(clean_dir, common).status, 0);
    const auto run = simulate(
        dir, common + "hot_pixels=5,30000 hot_pair=yes dead_pixels=0.002 cosmic_rays=0.5 beamstop=12,8,0 ice_rings=4");
    ASSERT_EQ(run.status, 0) << run.output;
    const truth_file t = read_truth((dir / "TRUTH.TXT").string());
    const std::vector<cbf_frame> images = read_frames(dir, 1, 20), clean = read_frames(clean_dir, 1, 20);

    const auto hot = t.items.equal_range("HOT_PIXEL");
    ASSERT_EQ(std::distance(hot.first, hot.second), 7);
    for (auto it = hot.first; it != hot.second; ++it)
        for (const cbf_frame& f : images) EXPECT_EQ(f.at(int(it->second[0]), int(it->second[1])), 30000);
    // The pair, adjacent along x, listed last; the clean frames summed over the sweep are
    // highest 2 pixels to the left of its first pixel, at the reflection's centre.
    const std::vector<double> a = std::next(hot.first, 5)->second, b = std::next(hot.first, 6)->second;
    EXPECT_EQ(b[0], a[0] + 1);
    EXPECT_EQ(b[1], a[1]);
    const auto summed = [&](int px, int py) {
        long sum = 0;
        for (const cbf_frame& f : clean) sum += f.at(px, py);
        return sum;
    };
    long highest = 0;
    for (int y = int(a[1]) - 4; y <= int(a[1]) + 4; ++y)
        for (int x = int(a[0]) - 6; x <= int(a[0]) + 4; ++x) highest = std::max(highest, summed(x, y));
    EXPECT_EQ(summed(int(a[0]) - 2, int(a[1])), highest);
    EXPECT_GT(highest, 20 * 40 * 20);

    long dead = 0;
    for (const cbf_frame& f : images) dead += std::count(f.pixels.begin(), f.pixels.end(), -2);
    EXPECT_EQ(dead, 20 * static_cast<long>(t.item("DEAD_PIXELS").at(0)));
    EXPECT_NEAR(t.item("DEAD_PIXELS").at(0), 0.002 * 512 * 512, 60);

    // The shadow: background summed over the frames inside the disc and on the arm, against
    // the clean frames (2 % of it), away from hits.
    const std::vector<double> stop = t.item("BEAMSTOP");
    ASSERT_EQ(stop.size(), 5u);
    EXPECT_EQ(stop[4], 0.0);
    double arm = 0, arm_clean = 0;
    for (std::size_t f = 0; f < images.size(); ++f)
        for (int y = int(stop[1]) - 2; y <= int(stop[1]) + 2; ++y)
            for (int x = int(stop[0]) + 30; x <= 500; ++x)
                if (images[f].at(x, y) >= 0 && clean[f].at(x, y) >= 0 && clean[f].at(x, y) < 200) {
                    arm += images[f].at(x, y);
                    arm_clean += clean[f].at(x, y);
                }
    ASSERT_GT(arm_clean, 1e4);
    EXPECT_NEAR(arm / arm_clean, 0.02, 0.005);
    EXPECT_LT(images[3].at(int(stop[0]) + 5, int(stop[1]) + 5), 10);

    // Hits: on their frame only, raising each of their pixels by their value.
    const auto hits = t.items.equal_range("COSMIC_RAY");
    int seen = 0;
    for (auto it = hits.first; it != hits.second; ++it, ++seen) {
        const std::vector<double>& h = it->second;
        const int f = int(h[0]) - 1, x = int(h[1]), y = int(h[2]);
        if (images[f].at(x, y) < 0 || images[f].at(x, y) >= int(t.item("SATURATION").at(0))) continue;
        EXPECT_GE(images[f].at(x, y) - clean[f].at(x, y), 0.9 * h[6]) << f;  // the noise draws differ
        const int other = f > 0 ? f - 1 : f + 1;
        EXPECT_LT(images[other].at(x, y), h[6]);
    }
    EXPECT_GE(seen, 5);

    // Ice: the background sum along a ring's circle against the clean frames.
    const auto rings = t.items.equal_range("ICE_RING");
    EXPECT_EQ(std::distance(rings.first, rings.second), 9);
    const double distance = t.item("DETECTOR_DISTANCE").at(0), qx = t.item("QX").at(0);
    const double radius = distance * std::tan(2 * std::asin(0.5 / 3.897)) / qx;  // wavelength 1
    const double ox = t.item("ORGX").at(0), oy = t.item("ORGY").at(0);
    double on = 0, off = 0;
    for (int k = 0; k < 360; ++k) {
        const double a = k * 3.14159265358979 / 180;
        const int x = int(std::lround(ox + radius * std::cos(a))), y = int(std::lround(oy + radius * std::sin(a)));
        for (std::size_t f = 0; f < images.size(); ++f)
            if (images[f].at(x, y) >= 0 && clean[f].at(x, y) >= 0 && clean[f].at(x, y) < 300) {
                on += images[f].at(x, y);
                off += clean[f].at(x, y);
            }
    }
    EXPECT_GT(on / off, 3.5);
    EXPECT_TRUE(clean_dir.read("TRUTH.TXT").find("HOT_PIXEL") == std::string::npos);
}

}  // namespace
}  // namespace qem::generator::testing

// The spot-finding step on a simulated data set: QEM.INP read by the run control, the
// detector tables from the calibration steps (or written here in their stored layouts), the
// step run as qem_par runs it, and SPOT.QEM compared with the reflections that the simulation
// planted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "control/parser.hpp"
#include "control/run_driver.hpp"
#include "control/version.hpp"
#include "detector/init_step.hpp"
#include "detector/rirera_step.hpp"
#include "formats/spot_file.hpp"
#include "frames/cbf_reader.hpp"
#include "frames/generic_data_plugin.hpp"
#include "spots/tests/spots_test_support.hpp"
#include "spots/zuzovir_step.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"

using namespace qem::spots;
using qem::spots::testing::read_text;

namespace {

struct true_reflection {
    double recorded = 0, x = 0, y = 0, z = 0;
    double z_spread = 0;  // standard deviation of the reflection's extent in frames
    bool full = false;
};

double header_value(const std::string& line, const std::string& key) { return std::stod(line.substr(key.size())); }

std::vector<true_reflection> read_truth(const std::string& path)
{
    std::ifstream in(path);
    std::vector<true_reflection> r;
    bool table = false;
    double mosaicity = 0, oscillation = 1;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("REFLECTING_RANGE_E.S.D.=", 0) == 0) mosaicity = header_value(line, "REFLECTING_RANGE_E.S.D.=");
        if (line.rfind("OSCILLATION_RANGE=", 0) == 0) oscillation = header_value(line, "OSCILLATION_RANGE=");
        if (line.rfind("NUMBER_OF_REFLECTIONS=", 0) == 0) {
            table = true;
            continue;
        }
        if (!table || line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        double h, k, l, intensity, lp, total, phi, zeta;
        int segment, full, overload;
        true_reflection t;
        s >> h >> k >> l >> intensity >> lp >> total >> t.recorded >> t.x >> t.y >> t.z >> phi >> zeta >> segment >>
            full >> overload;
        if (!s) continue;
        t.full = full == 1 && overload == 0;
        t.z_spread = mosaicity / std::max(std::fabs(zeta), 1e-3) / oscillation;
        r.push_back(t);
    }
    return r;
}

// The tables that the calibration steps would write for this detector: no spatial distortion,
// no dark current, unit gain, and a background from the median of a few frames, smoothed.
void write_tables(std::int32_t nx, std::int32_t ny, const std::vector<std::string>& frames)
{
    qem::spots::testing::table_set t(nx, ny, 0, 1.0, 0);
    const std::size_t n = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    std::vector<std::vector<std::int32_t>> images;
    for (const std::string& f : frames) {
        std::vector<std::int32_t> image(n);
        qem::frames::frame_header h;
        ASSERT_EQ(qem::frames::read_cbf_frame(0, f, image, h), 0) << f;
        images.push_back(std::move(image));
    }
    std::vector<double> median(n);
    std::vector<std::int32_t> v(images.size());
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t i = 0; i < images.size(); ++i) v[i] = images[i][k];
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        median[k] = v[v.size() / 2];
    }
    const int r = 4;
    for (std::int32_t y = 0; y < ny; ++y)
        for (std::int32_t x = 0; x < nx; ++x) {
            double sum = 0;
            int count = 0;
            for (int yy = std::max(0, y - r); yy <= std::min(ny - 1, y + r); ++yy)
                for (int xx = std::max(0, x - r); xx <= std::min(nx - 1, x + r); ++xx)
                    if (median[static_cast<std::size_t>(yy * nx + xx)] >= 0) {
                        sum += median[static_cast<std::size_t>(yy * nx + xx)];
                        ++count;
                    }
            const std::size_t k = static_cast<std::size_t>(y * nx + x);
            t.bkginit[k] =
                median[k] < 0 || count == 0 ? -1 : static_cast<std::int32_t>(std::lround(1000.0 * sum / count));
        }
    t.write();
}

struct match_summary {
    std::size_t strong = 0, found = 0, spots = 0, false_spots = 0;
    double rms_x = 0, rms_y = 0, rms_z = 0;
};

// Matches every strong, fully recorded reflection with the nearest spot. A spot is false when
// no reflection lies within 3 pixels and within its own extent in frames (reflections near
// the rotation axis spread over many frames, and the data range cuts them).
match_summary compare(const qem::formats::spot_list& spots, const std::vector<true_reflection>& truth,
                      double strong_photons)
{
    match_summary m;
    m.spots = spots.size();
    const auto near = [](const qem::formats::spot& s, const true_reflection& t) {
        return std::fabs(s.x - t.x) < 3.0 && std::fabs(s.y - t.y) < 3.0 && std::fabs(s.z - t.z) < 2.0;
    };
    double sx = 0, sy = 0, sz = 0;
    for (const true_reflection& t : truth) {
        if (!t.full || t.recorded < strong_photons) continue;
        ++m.strong;
        const qem::formats::spot* best = nullptr;
        double best_d = 1e30;
        for (const qem::formats::spot& s : spots)
            if (near(s, t)) {
                const double d = std::hypot(s.x - t.x, s.y - t.y, s.z - t.z);
                if (d < best_d) {
                    best_d = d;
                    best = &s;
                }
            }
        if (!best) continue;
        ++m.found;
        sx += (best->x - t.x) * (best->x - t.x);
        sy += (best->y - t.y) * (best->y - t.y);
        sz += (best->z - t.z) * (best->z - t.z);
    }
    if (m.found) {
        m.rms_x = std::sqrt(sx / m.found);
        m.rms_y = std::sqrt(sy / m.found);
        m.rms_z = std::sqrt(sz / m.found);
    }
    const auto explained = [](const qem::formats::spot& s, const true_reflection& t) {
        return std::fabs(s.x - t.x) < 3.0 && std::fabs(s.y - t.y) < 3.0 &&
               std::fabs(s.z - t.z) < 2.0 + 3.0 * t.z_spread;
    };
    for (const qem::formats::spot& s : spots)
        if (std::none_of(truth.begin(), truth.end(), [&](const true_reflection& t) { return explained(s, t); }))
            ++m.false_spots;
    return m;
}

// Runs the steps as qem_par does, with the thread limit `threads`; returns SPOT.QEM. With
// `calibrate` the tables come from RIRERA and INIT first.
std::string run_step(int threads, bool calibrate)
{
    {
        std::ofstream inp("QEM.INP", std::ios::app);
        inp << "JOB= RIRERA INIT ZUZOVIR\nMAXIMUM_NUMBER_OF_JOBS= 1\nMAXIMUM_NUMBER_OF_PROCESSORS= " << threads << "\n";
    }
    qem::control::keyword_counts counts;
    EXPECT_EQ(qem::control::count_repeatable_keywords("QEM.INP", counts), 0);
    for (std::int32_t* c : {&counts.exclude_resolution_range, &counts.untrusted_ellipse, &counts.untrusted_rectangle,
                            &counts.untrusted_quadrilateral, &counts.data_range_fixed_scale_factor, &counts.segment,
                            &counts.spot_range, &counts.exclude_data_range})
        if (*c < 1) *c = 1;
    qem::frames::data_plugin plugin;
    qem::control::job_parameter_set set;
    qem::control::parser("QEM.INP", counts, set, plugin);
    qem::control::run_context ctx{
        set, plugin, qem::control::version_field(), qem::control::full_version(), qem::toolkit::date_text(),
        8,   threads};
    if (calibrate) {
        qem::detector::run_rirera_step(ctx);
        qem::detector::run_init_step(ctx);
    }
    run_zuzovir_step(ctx);
    return read_text("SPOT.QEM");
}

// A fresh simulated data set in the working directory; false when the generator is not built.
bool simulate(const qem::testing::temp_dir& dir)
{
    const std::string program = qem::testing::built_program("qem_simulate");
    if (!std::filesystem::exists(program)) return false;
    const auto gen = qem::testing::run_program(dir.path(), program, "seed=3");
    EXPECT_EQ(gen.status, 0) << gen.output;
    return gen.status == 0;
}

void expect_planted_reflections_found()
{
    qem::formats::spot_list spots;
    ASSERT_TRUE(qem::formats::read_spot_file("SPOT.QEM", 1, spots));
    const match_summary m = compare(spots, read_truth("TRUTH.TXT"), 300.0);
    std::printf(" strong reflections %zu, found %zu, spots %zu, false %zu, rms x %.3f y %.3f z %.3f\n", m.strong,
                m.found, m.spots, m.false_spots, m.rms_x, m.rms_y, m.rms_z);
    ASSERT_GT(m.strong, 100u);
    EXPECT_GE(static_cast<double>(m.found), 0.95 * static_cast<double>(m.strong));
    EXPECT_LT(m.rms_x, 0.2);
    EXPECT_LT(m.rms_y, 0.2);
    EXPECT_LT(m.rms_z, 0.2);
    EXPECT_LE(static_cast<double>(m.false_spots), 0.02 * static_cast<double>(m.spots));
}

TEST(SpotFindingEndToEnd, FindsThePlantedReflections)
{
    qem::testing::temp_dir dir(true);
    if (!simulate(dir)) GTEST_SKIP() << "the data generator is not built";
    std::vector<std::string> frames;
    for (int f = 1; f <= 25; f += 3) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%05d.cbf", f);
        frames.emplace_back(name);
    }
    write_tables(512, 512, frames);
    const std::string original_input = read_text("QEM.INP");

    const std::string eight = run_step(8, false);
    expect_planted_reflections_found();
    const std::string report = read_text("ZUZOVIR.LP");
    EXPECT_NE(report.find(" NUMBER OF DIFFRACTION SPOTS SAVED (SPOT.QEM)"), std::string::npos);
    EXPECT_NE(report.find(" total elapsed wall-clock time for ZUZOVIR"), std::string::npos);
    // The step's CPU, the tasks' and the join's, stands beside its elapsed time.
    const std::size_t cpu_line = report.find(" total cpu time used for ZUZOVIR");
    ASSERT_NE(cpu_line, std::string::npos);
    EXPECT_GE(std::stod(report.substr(cpu_line + 42, 10)), 0.0);
    EXPECT_EQ(report.substr(cpu_line + 52, 4), " sec");
    EXPECT_FALSE(std::filesystem::exists("LP_01.tmp"));
    EXPECT_FALSE(std::filesystem::exists("SPOT_01.tmp"));

    // One thread writes the same file.
    std::ofstream(dir / "QEM.INP", std::ios::binary) << original_input;
    EXPECT_EQ(run_step(1, false), eight);
}

// With one job the task runs in qem_par itself, before the join: when it fails (a table it
// reads is unreadable) the step ends with an error and leaves no SPOT.QEM of an earlier run,
// which indexing would take for this run's.
TEST(SpotFindingEndToEnd, FailedTaskLeavesNoEarlierSpotFile)
{
    for (const char* table : {"BKGINIT.cbf", "GAIN.cbf"}) {
        SCOPED_TRACE(table);
        qem::testing::temp_dir dir(true);
        if (!simulate(dir)) GTEST_SKIP() << "the data generator is not built";
        write_tables(512, 512, {"frame_00001.cbf", "frame_00013.cbf", "frame_00025.cbf"});
        std::ofstream(dir / table, std::ios::binary) << "no table\n";
        std::ofstream(dir / "SPOT.QEM") << "an earlier run's spots\n";
        EXPECT_THROW(run_step(1, false), qem::fatal_error);
        EXPECT_FALSE(std::filesystem::exists(dir / "SPOT.QEM"));
    }
}

TEST(SpotFindingEndToEnd, AfterTheCalibrationSteps)
{
    qem::testing::temp_dir dir(true);
    if (!simulate(dir)) GTEST_SKIP() << "the data generator is not built";
    run_step(8, true);
    expect_planted_reflections_found();
}

}  // namespace

// Test support of the indexing step: simulated crystals with known truth (made by the data
// generator), spot lists derived from the true reflections, runs of the step as qem_par calls
// it, and the comparison of its files with the truth.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "control/job_parameter_set.hpp"
#include "control/parser.hpp"
#include "control/run_driver.hpp"
#include "control/version.hpp"
#include "frames/generic_data_plugin.hpp"
#include "toolkit/diffraction_parameters.hpp"
#include "indexing/vazadu_step.hpp"
#include "formats/spot_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"
#include "toolkit/threads.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::indexing::testing {

using v3 = std::array<double, 3>;

inline v3 sub(const v3& a, const v3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
using toolkit::cross;
using toolkit::dot;
using toolkit::norm;
inline double angle_deg(const v3& a, const v3& b)
{
    const double c = dot(a, b) / (norm(a) * norm(b));
    return std::acos(std::clamp(c, -1.0, 1.0)) * 57.29577951308232;
}

struct true_reflection {
    std::array<int, 3> hkl{};
    double recorded = 0, x = 0, y = 0, z = 0;
    int segment = 1;
};

// What the truth file of the generator holds that the checks use.
struct truth {
    std::map<std::string, std::vector<double>> keys;  // "KEY=" values of the header
    std::array<v3, 3> axes{};                          // a, b, c at spindle angle 0
    std::array<v3, 3> reciprocal{};                    // a*, b*, c*
    std::vector<true_reflection> reflections;
    int frames = 0;

    double value(const std::string& key, std::size_t i = 0) const { return keys.at(key).at(i); }
};

inline truth read_truth(const std::filesystem::path& path)
{
    truth t;
    std::ifstream in(path);
    std::string line;
    bool body = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        if (!body) {
            // "KEY= values" items, several on a line possible.
            std::string word, key;
            while (s >> word) {
                if (word.back() == '=') {
                    key = word;
                    t.keys[key];
                    continue;
                }
                double v = 0;
                try {
                    v = std::stod(word);
                } catch (...) {
                }
                t.keys[key].push_back(v);
            }
            if (key == "NUMBER_OF_REFLECTIONS=") body = true;
            continue;
        }
        true_reflection r;
        double intensity, lp, total, phi, zeta;
        s >> r.hkl[0] >> r.hkl[1] >> r.hkl[2] >> intensity >> lp >> total >> r.recorded >> r.x >> r.y >> r.z >> phi >>
            zeta >> r.segment;
        if (s) t.reflections.push_back(r);
    }
    const char* names[] = {"UNIT_CELL_A-AXIS=", "UNIT_CELL_B-AXIS=", "UNIT_CELL_C-AXIS="};
    for (int i = 0; i < 3; ++i) t.axes[i] = {t.value(names[i], 0), t.value(names[i], 1), t.value(names[i], 2)};
    const double volume = dot(t.axes[0], cross(t.axes[1], t.axes[2]));
    for (int i = 0; i < 3; ++i) {
        const v3 c = cross(t.axes[(i + 1) % 3], t.axes[(i + 2) % 3]);
        t.reciprocal[i] = {c[0] / volume, c[1] / volume, c[2] / volume};
    }
    t.frames = static_cast<int>(t.value("NUMBER_OF_FRAMES="));
    return t;
}

// A small deterministic generator for the measurement errors of the derived spots.
class noise {
public:
    explicit noise(std::uint64_t seed) : state_(seed * 2654435761u + 1) {}
    double uniform()
    {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state_ >> 11) / 9007199254740992.0;
    }
    double gauss() { return std::sqrt(-2.0 * std::log(1.0 - uniform())) * std::cos(6.283185307179586 * uniform()); }

private:
    std::uint64_t state_;
};

// A spot list as a spot search would leave it: the true reflections recorded well inside the
// sweep with at least `min_photons`, centroids off by Gaussian errors (sigma_xy pixels,
// sigma_z frames), a fraction `false_fraction` of spots at random places in between, sorted
// by decreasing intensity. `origin[i]` is the index of the true reflection of spot i, -1 for
// a false spot.
struct derived_spots {
    formats::spot_list spots;
    std::vector<int> origin;
};

inline derived_spots derive_spots(const truth& t, double min_photons, double sigma_xy, double sigma_z,
                                  double false_fraction, std::uint64_t seed)
{
    noise rnd(seed);
    const bool several_segments = t.keys.count("SEGMENT=") && t.keys.at("SEGMENT=").size() > 13;
    struct entry {
        formats::spot s;
        int origin;
    };
    std::vector<entry> list;
    const double nx = t.value("NX="), ny = t.value("NY=");
    for (std::size_t i = 0; i < t.reflections.size(); ++i) {
        const true_reflection& r = t.reflections[i];
        if (r.recorded < min_photons || r.z < 0.5 || r.z > t.frames - 0.5) continue;
        formats::spot s;
        s.x = static_cast<float>(r.x + sigma_xy * rnd.gauss());
        s.y = static_cast<float>(r.y + sigma_xy * rnd.gauss());
        s.z = static_cast<float>(r.z + sigma_z * rnd.gauss());
        s.intensity = static_cast<float>(std::round(r.recorded));
        s.segment = r.segment;
        if (r.segment < 1) continue;
        if (s.x < 3 || s.x > nx - 3 || s.y < 3 || s.y > ny - 3) continue;
        list.push_back({s, static_cast<int>(i)});
    }
    const std::size_t real = list.size();
    const std::size_t fake = static_cast<std::size_t>(false_fraction * static_cast<double>(real));
    for (std::size_t j = 0; j < fake; ++j) {
        formats::spot s;
        s.x = static_cast<float>(5 + (nx - 10) * rnd.uniform());
        s.y = static_cast<float>(5 + (ny - 10) * rnd.uniform());
        s.z = static_cast<float>(t.frames * rnd.uniform());
        s.intensity = static_cast<float>(std::round(min_photons * (1 + 4 * rnd.uniform())));
        s.segment = several_segments && s.y > ny / 2 ? 2 : 1;
        list.push_back({s, -1});
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const entry& a, const entry& b) { return a.s.intensity > b.s.intensity; });
    derived_spots out;
    for (const entry& e : list) {
        out.spots.push_back(e.s);
        out.origin.push_back(e.origin);
    }
    return out;
}

// Runs the data generator with `options` in `dir` and removes the frames it wrote (the tests
// use only QEM.INP and the truth, so the frames are rendered without noise, the cheaper way;
// the truth's reflections are the same). False when the generator is not built.
inline bool simulate(const qem::testing::temp_dir& dir, const std::string& options)
{
    const std::string program = qem::testing::built_program("qem_simulate");
    if (!std::filesystem::exists(program)) return false;
    const auto gen = qem::testing::run_program(dir.path(), program, options + " noise=no");
    EXPECT_EQ(gen.status, 0) << gen.output;
    for (const auto& f : std::filesystem::directory_iterator(dir.path()))
        if (f.path().filename().string().rfind("frame_", 0) == 0) std::filesystem::remove(f.path());
    return gen.status == 0;
}

struct step_run {
    bool ok = false;
    int exit_code = 0;
    std::vector<std::string> message;  // the lines of the fatal error
};

// Reads QEM.INP of the working directory as qem_par does and runs the VAZADU step with the
// thread limit `threads`.
inline step_run run_vazadu(int threads = 4)
{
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
    step_run r;
    qem::threads::set_thread_count(threads);
    try {
        run_vazadu_step(ctx);
        r.ok = true;
    } catch (const qem::fatal_error& e) {
        r.exit_code = e.exit_code();
        r.message = e.lines();
        EXPECT_TRUE(e.reported());
    }
    qem::threads::set_thread_count(1);
    return r;
}

inline std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void append_text(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::app) << text;
}

// The Bravais symbols of the lattice characters marked "*" in VAZADU.LP.
inline std::vector<std::string> marked_bravais_types(const std::string& report)
{
    std::vector<std::string> out;
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line))
        if (line.size() >= 19 && line[1] == '*' && line[2] == ' ' && std::isdigit(static_cast<unsigned char>(line[5])))
            out.push_back(line.substr(14, 2));
    return out;
}

// The geometry of XPARM.QEM compared with the truth.
struct solution_check {
    std::array<std::array<double, 3>, 3> transform{};  // reduced-cell index = T * true index
    double max_transform_error = 1;  // largest distance of an element of T from a multiple of 1/6
    double cell_length_error = 1;    // largest relative error of a, b, c
    double cell_angle_error = 180;   // largest error of alpha, beta, gamma (degrees)
    double orientation_error = 180;  // largest angle between a refined axis and its true direction
    double beam_error = 1e9;         // pixels
};

inline v3 as_v3(const float* p) { return {p[0], p[1], p[2]}; }

inline solution_check check_solution(const qem::toolkit::diffraction_parameters& p, const truth& t)
{
    solution_check c;
    std::array<v3, 3> refined, expected;
    c.max_transform_error = 0;
    for (int i = 0; i < 3; ++i) {
        refined[i] = as_v3(&p.cell_axes[static_cast<std::size_t>(3 * i)]);
        for (int j = 0; j < 3; ++j) {
            const double tij = dot(refined[i], t.reciprocal[j]);
            // Centred lattices give halves (A, B, C, I, F) and thirds (R).
            c.transform[i][j] = std::round(6 * tij) / 6;
            c.max_transform_error = std::max(c.max_transform_error, std::fabs(tij - c.transform[i][j]));
        }
        expected[i] = {0, 0, 0};
        for (int j = 0; j < 3; ++j)
            for (int x = 0; x < 3; ++x) expected[i][x] += c.transform[i][j] * t.axes[j][x];
    }
    c.cell_length_error = 0;
    c.cell_angle_error = 0;
    c.orientation_error = 0;
    for (int i = 0; i < 3; ++i) {
        c.cell_length_error = std::max(c.cell_length_error, std::fabs(p.cell[i] - norm(expected[i])) / norm(expected[i]));
        const double ideal_angle = angle_deg(expected[(i + 1) % 3], expected[(i + 2) % 3]);
        c.cell_angle_error = std::max(c.cell_angle_error, std::fabs(p.cell[3 + i] - ideal_angle));
        c.orientation_error = std::max(c.orientation_error, angle_deg(refined[i], expected[i]));
    }
    // Direct beam where the refined and the true beam meet the detector.
    const auto beam_position = [](const v3& s0, const v3& ex, const v3& ey, const v3& en, double orgx, double orgy,
                                  double distance, double qx, double qy) {
        const double tn = dot(s0, en);
        return std::array<double, 2>{orgx + distance * dot(s0, ex) / (qx * tn), orgy + distance * dot(s0, ey) / (qy * tn)};
    };
    const auto refined_beam =
        beam_position(as_v3(p.incident_beam.data()), as_v3(&p.detector_axes[0]), as_v3(&p.detector_axes[3]),
                      as_v3(&p.detector_axes[6]), p.orgx, p.orgy, p.distance, p.qx, p.qy);
    const v3 ex = {t.value("DIRECTION_OF_DETECTOR_X-AXIS="), t.value("DIRECTION_OF_DETECTOR_X-AXIS=", 1),
                   t.value("DIRECTION_OF_DETECTOR_X-AXIS=", 2)};
    const v3 ey = {t.value("DIRECTION_OF_DETECTOR_Y-AXIS="), t.value("DIRECTION_OF_DETECTOR_Y-AXIS=", 1),
                   t.value("DIRECTION_OF_DETECTOR_Y-AXIS=", 2)};
    const v3 beam = {t.value("INCIDENT_BEAM_DIRECTION="), t.value("INCIDENT_BEAM_DIRECTION=", 1),
                     t.value("INCIDENT_BEAM_DIRECTION=", 2)};
    const auto true_beam = beam_position(beam, ex, ey, cross(ex, ey), t.value("ORGX="), t.value("ORGY="),
                                         t.value("DETECTOR_DISTANCE="), t.value("QX="), t.value("QY="));
    c.beam_error = std::hypot(refined_beam[0] - true_beam[0], refined_beam[1] - true_beam[1]);
    return c;
}

// Spots of the rewritten SPOT.QEM whose indices are those of their true reflection under the
// transformation of the check; counted over the true spots only.
struct indexing_count {
    std::size_t true_spots = 0, correct = 0, false_spots_indexed = 0;
};

inline indexing_count count_correct(const std::string& spot_text, const derived_spots& d, const truth& t,
                                    const solution_check& c, int segment_count = 1)
{
    indexing_count n;
    // The indices are not kept by the reader: parse them from the file text.
    std::istringstream in(spot_text);
    std::string line;
    std::size_t i = 0;
    while (std::getline(in, line) && i < d.origin.size()) {
        std::istringstream s(line);
        double x, y, z, intensity;
        int segment = 1, h, k, l;
        s >> x >> y >> z >> intensity;
        if (segment_count > 1) s >> segment;
        s >> h >> k >> l;
        if (d.origin[i] < 0) {
            if (h != 0 || k != 0 || l != 0) ++n.false_spots_indexed;
        } else {
            ++n.true_spots;
            const auto& hkl = t.reflections[static_cast<std::size_t>(d.origin[i])].hkl;
            bool ok = true;
            const int got[3] = {h, k, l};
            for (int r = 0; r < 3; ++r) {
                const double e = c.transform[r][0] * hkl[0] + c.transform[r][1] * hkl[1] + c.transform[r][2] * hkl[2];
                if (std::fabs(e - got[r]) > 1e-3) ok = false;
            }
            if (ok) ++n.correct;
        }
        ++i;
    }
    EXPECT_EQ(i, d.spots.size()) << "spots in the rewritten SPOT.QEM";
    return n;
}

}  // namespace qem::indexing::testing

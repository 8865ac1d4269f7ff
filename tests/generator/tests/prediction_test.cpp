// Reflection positions of the generator: against an independent simulator's spot list, and
// against the geometry that the written QEM.INP and truth file state, recomputed here.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/generator/data_set_files.hpp"
#include "tests/generator/prediction.hpp"
#include "tests/generator/tests/test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace qem::generator {
namespace {

using testing::read_keywords;
using testing::read_truth;

struct spot_check_row {
    miller_index hkl;
    double x_pred, y_pred, z_pred, x_obs, y_obs, z_obs;
};

std::vector<spot_check_row> read_spot_check(const std::string& path)
{
    std::vector<spot_check_row> rows;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        spot_check_row r{};
        double intensity;
        s >> r.hkl[0] >> r.hkl[1] >> r.hkl[2] >> r.x_pred >> r.y_pred >> r.z_pred >> r.x_obs >> r.y_obs >> r.z_obs >>
            intensity;
        if (s) rows.push_back(r);
    }
    return rows;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The data set tetra-p43212 was made by another simulator (mosaic domains, sub-pixel sampling);
// its spot list gives positions predicted from its truth and centroids measured on its frames.
TEST(GeneratorPrediction, AgreesWithAnIndependentSimulatorsSpots)
{
    const std::vector<std::string> words{"@" + std::string(QEM_TEST_DATA) + "/tetra-p43212.opt"};
    const experiment e = make_experiment(parse_options(words));
    const std::vector<predicted_reflection> ours = predict_reflections(e);
    const std::vector<spot_check_row> spots = read_spot_check(std::string(QEM_TEST_DATA) + "/tetra-p43212_spot_check.txt");
    ASSERT_EQ(spots.size(), 500u);

    double worst_pred = 0;
    std::vector<double> dx, dy, dz;
    int missing = 0;
    for (const spot_check_row& s : spots) {
        const predicted_reflection* best = nullptr;
        for (const predicted_reflection& r : ours)
            if (r.hkl == s.hkl && (!best || std::fabs(r.z - s.z_pred) < std::fabs(best->z - s.z_pred))) best = &r;
        if (!best || std::fabs(best->z - s.z_pred) > 1) {
            ++missing;
            continue;
        }
        worst_pred = std::max({worst_pred, std::fabs(best->x - s.x_pred), std::fabs(best->y - s.y_pred),
                               std::fabs(best->z - s.z_pred)});
        dx.push_back(std::fabs(best->x - s.x_obs));
        dy.push_back(std::fabs(best->y - s.y_obs));
        dz.push_back(std::fabs(best->z - s.z_obs));
    }
    EXPECT_EQ(missing, 0);
    // The other simulator's predictions are printed to 3 decimals.
    EXPECT_LT(worst_pred, 0.002);
    // Centroids measured on its frames scatter by a few hundredths of a pixel and frame.
    EXPECT_LT(median(dx), 0.06);
    EXPECT_LT(median(dy), 0.06);
    EXPECT_LT(median(dz), 0.03);
}

// Independent re-computation of the documented geometry, from the written files alone.
struct file_geometry {
    vec3 a{}, b{}, c{}, s0{}, m{};
    double polarization = 0;
    vec3 polarization_normal{};
    double phi0 = 0, osc = 0, first_frame = 1;
    double qx = 0, qy = 0;
    struct segment {
        int x1, x2, y1, y2;
        vec3 origin, sx, sy;  // lab vector of pixel coordinate (0, 0) and axes
    };
    std::vector<segment> segments;
    std::vector<std::vector<double>> frame_axes;  // FRAME_CELL_AXES with a drift
};

vec3 vec(const std::vector<std::string>& w, std::size_t first = 0)
{
    return {std::stod(w.at(first)), std::stod(w.at(first + 1)), std::stod(w.at(first + 2))};
}
vec3 vec(const std::vector<double>& w, std::size_t first = 0) { return {w.at(first), w.at(first + 1), w.at(first + 2)}; }

file_geometry read_geometry(const std::string& qem_inp, const testing::truth_file& truth)
{
    const auto k = read_keywords(qem_inp);
    const auto one = [&](const std::string& key) { return k.find(key)->second; };
    file_geometry g;
    g.a = vec(truth.item("UNIT_CELL_A-AXIS"));
    g.b = vec(truth.item("UNIT_CELL_B-AXIS"));
    g.c = vec(truth.item("UNIT_CELL_C-AXIS"));
    g.s0 = (1 / std::stod(one("X-RAY_WAVELENGTH")[0])) * unit(vec(one("INCIDENT_BEAM_DIRECTION")));
    g.m = unit(vec(one("ROTATION_AXIS")));
    g.polarization = std::stod(one("FRACTION_OF_POLARIZATION")[0]);
    g.polarization_normal = vec(one("POLARIZATION_PLANE_NORMAL"));
    g.phi0 = std::stod(one("STARTING_ANGLE")[0]);
    g.osc = std::stod(one("OSCILLATION_RANGE")[0]);
    g.first_frame = std::stod(one("STARTING_FRAME")[0]);
    g.qx = std::stod(one("QX")[0]);
    g.qy = std::stod(one("QY")[0]);
    const vec3 ex = unit(vec(one("DIRECTION_OF_DETECTOR_X-AXIS")));
    const vec3 ey = unit(vec(one("DIRECTION_OF_DETECTOR_Y-AXIS")));
    const vec3 en = cross(ex, ey);
    const double orgx = std::stod(one("ORGX")[0]), orgy = std::stod(one("ORGY")[0]);
    const double dist = std::stod(one("DETECTOR_DISTANCE")[0]);
    const vec3 org = (-orgx * g.qx) * ex + (-orgy * g.qy) * ey + dist * en;
    const auto det = [&](const vec3& v) { return v[0] * ex + v[1] * ey + v[2] * en; };
    const auto windows = k.equal_range("SEGMENT");
    if (windows.first == windows.second) {
        g.segments.push_back({1, std::stoi(one("NX")[0]), 1, std::stoi(one("NY")[0]), org, ex, ey});
    } else {
        auto sx = k.equal_range("DIRECTION_OF_SEGMENT_X-AXIS").first;
        auto sy = k.equal_range("DIRECTION_OF_SEGMENT_Y-AXIS").first;
        auto ox = k.equal_range("SEGMENT_ORGX").first;
        auto oy = k.equal_range("SEGMENT_ORGY").first;
        auto fs = k.equal_range("SEGMENT_DISTANCE").first;
        for (auto w = windows.first; w != windows.second; ++w, ++sx, ++sy, ++ox, ++oy, ++fs) {
            const vec3 ax = unit(det(vec(sx->second))), ay = unit(det(vec(sy->second)));
            const vec3 an = cross(ax, ay);
            const double orgxs = std::stod(ox->second[0]), orgys = std::stod(oy->second[0]);
            const double f = std::stod(fs->second[0]);
            g.segments.push_back({std::stoi(w->second[0]), std::stoi(w->second[1]), std::stoi(w->second[2]),
                                  std::stoi(w->second[3]), org - (orgxs * g.qx) * ax - (orgys * g.qy) * ay + f * an, ax,
                                  ay});
        }
    }
    for (auto it = truth.items.equal_range("FRAME_CELL_AXES"); it.first != it.second; ++it.first)
        g.frame_axes.push_back(it.first->second);
    return g;
}

struct geometry_case {
    const char* name;
    std::vector<std::string> words;
    double tolerance;  // radians between the diffracted beam and the pixel direction
};

void PrintTo(const geometry_case& c, std::ostream* os) { *os << c.name; }

class GeneratorGeometry : public ::testing::TestWithParam<geometry_case> {};

// Every listed reflection lies on the Ewald sphere at its spindle angle, and its detector
// position, mapped to the laboratory by the QEM.INP description, lies on the diffracted beam.
TEST_P(GeneratorGeometry, TruthPositionsObeyTheWrittenGeometry)
{
    const geometry_case& c = GetParam();
    const experiment e = make_experiment(parse_options(c.words));
    const std::vector<predicted_reflection> refl = predict_reflections(e);
    ASSERT_GT(refl.size(), 200u);
    qem::testing::temp_dir dir;
    const std::vector<truth_record> records(refl.size());
    dir.write("QEM.INP", qem_inp_text(e));
    dir.write("TRUTH.TXT", truth_text(e, refl, records));
    const testing::truth_file truth = read_truth((dir / "TRUTH.TXT").string());
    const file_geometry g = read_geometry((dir / "QEM.INP").string(), truth);
    ASSERT_EQ(truth.rows.size(), refl.size());

    int in_sweep = 0;
    const double phi_end = g.phi0 + g.osc * truth.item("NUMBER_OF_FRAMES").at(0);
    for (const testing::truth_row& r : truth.rows) {
        vec3 a = g.a, b = g.b, cc = g.c;
        if (!g.frame_axes.empty()) {
            // The listed orientations hold for the frames only.
            if (r.phi < g.phi0 || r.phi > phi_end) continue;
            const int f = std::clamp(static_cast<int>(std::floor((r.phi - g.phi0) / g.osc)), 0,
                                     static_cast<int>(g.frame_axes.size()) - 1);
            a = vec(g.frame_axes[static_cast<std::size_t>(f)], 1);
            b = vec(g.frame_axes[static_cast<std::size_t>(f)], 4);
            cc = vec(g.frame_axes[static_cast<std::size_t>(f)], 7);
        }
        const double v = dot(a, cross(b, cc));
        const vec3 p0 = (r.hkl[0] / v) * cross(b, cc) + (r.hkl[1] / v) * cross(cc, a) + (r.hkl[2] / v) * cross(a, b);
        // Right-handed turn of p0 by phi about m (Rodrigues).
        const double phi = r.phi * 3.14159265358979323846 / 180;
        const vec3 p = std::cos(phi) * p0 + std::sin(phi) * cross(g.m, p0) + ((1 - std::cos(phi)) * dot(g.m, p0)) * g.m;
        const vec3 s = g.s0 + p;
        ASSERT_NEAR(norm(s), norm(g.s0), 1e-9 + c.tolerance * norm(p)) << r.hkl[0] << " " << r.hkl[1] << " " << r.hkl[2];

        ASSERT_GE(r.segment, 1);
        ASSERT_LE(r.segment, static_cast<int>(g.segments.size()));
        const file_geometry::segment& seg = g.segments[static_cast<std::size_t>(r.segment - 1)];
        EXPECT_TRUE(r.x >= seg.x1 - 0.5 && r.x <= seg.x2 + 0.5 && r.y >= seg.y1 - 0.5 && r.y <= seg.y2 + 0.5);
        const vec3 lab = seg.origin + (r.x * g.qx) * seg.sx + (r.y * g.qy) * seg.sy;
        const double angle = std::acos(std::min(1.0, dot(unit(lab), unit(s))));
        ASSERT_LT(angle, c.tolerance) << r.hkl[0] << " " << r.hkl[1] << " " << r.hkl[2];

        EXPECT_NEAR(r.z, (r.phi - g.phi0) / g.osc + g.first_frame - 1, 1e-4);

        // Lorentz factor 1/|m.(s x s0)| (unit vectors) times the polarization factor of a
        // fraction p polarized along n x s0 and 1 - p along n (n made normal to the beam); not
        // with a drift, where s is known only approximately here.
        if (g.frame_axes.empty()) {
            const vec3 su = unit(s), s0u = unit(g.s0);
            const vec3 n = unit(g.polarization_normal - dot(g.polarization_normal, s0u) * s0u);
            const vec3 u = cross(n, s0u);
            const double pol =
                g.polarization * (1 - dot(su, u) * dot(su, u)) + (1 - g.polarization) * (1 - dot(su, n) * dot(su, n));
            const double lorentz = 1 / std::fabs(dot(g.m, cross(su, s0u)));
            EXPECT_NEAR(r.lp, pol * lorentz, 2e-6 * r.lp) << r.hkl[0] << " " << r.hkl[1] << " " << r.hkl[2];
            EXPECT_NEAR(r.zeta, dot(g.m, unit(cross(s, g.s0))), 1e-5);
        }
        EXPECT_NEAR(r.total, r.intensity * r.lp, 2e-6 * r.total);
        if (r.z > g.first_frame - 1 && r.z < g.first_frame - 1 + truth.item("NUMBER_OF_FRAMES").at(0)) ++in_sweep;
    }
    EXPECT_GT(in_sweep, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GeneratorGeometry,
    ::testing::Values(
        geometry_case{"plain", {}, 2e-6},
        geometry_case{"second_segment", {"segment2=300,12", "segment2_shift=1.5,-2,0.8"}, 2e-6},
        geometry_case{"turned_detector_inclined_beam_offset_centre",
                      {"beam=0.02,-0.01,1", "rotation_axis=0.1,1,0", "detector_x=0,-1,0", "detector_y=1,0,0",
                       "orgx=120.3", "orgy=400.9", "polarization_normal=1,0,0", "distance=80"},
                      2e-6},
        geometry_case{"wide_slicing_later_start", {"oscillation=1", "frames=20", "starting_angle=37.5", "starting_frame=5"}, 2e-6},
        geometry_case{"centred_hexagonal", {"space_group=178", "cell=61,61,95,90,90,120", "misset=20,30,40"}, 2e-6},
        // Within a frame the orientation drifts by at most half a frame's drift from the listed one.
        geometry_case{"drift", {"drift=0.02", "drift_axis=0,0.6,0.8", "frames=40"}, 2e-4}),
    [](const ::testing::TestParamInfo<geometry_case>& i) { return std::string(i.param.name); });

// A drift moves the spots more the later the frame, and hardly at the start of the sweep.
TEST(GeneratorPrediction, DriftGrowsOverTheSweep)
{
    const std::vector<std::string> still{"frames=50"}, drifting{"frames=50", "drift=0.01"};
    const auto a = predict_reflections(make_experiment(parse_options(still)));
    const auto b = predict_reflections(make_experiment(parse_options(drifting)));
    std::vector<double> early, late;
    for (const predicted_reflection& r : a)
        for (const predicted_reflection& q : b)
            if (r.hkl == q.hkl && std::fabs(r.z - q.z) < 5) {
                const double shift = std::hypot(r.x - q.x, r.y - q.y) + std::fabs(r.z - q.z);
                if (r.z > 0 && r.z < 0.5) early.push_back(shift);
                if (r.z > 45 && r.z < 50) late.push_back(shift);
            }
    ASSERT_GT(early.size(), 10u);
    ASSERT_GT(late.size(), 100u);
    EXPECT_LT(median(early), 0.05);
    EXPECT_GT(median(late), 0.5);
}

}  // namespace
}  // namespace qem::generator

// The VAZADU step on spots of an independent simulated data set (another simulator, another
// spot finder): 500 strong spots with their true indices, and the data set's own QEM.INP.
#include "formats/geometry_file.hpp"
#include "indexing/tests/vazadu_test_support.hpp"

#include <cstdio>

namespace {

using namespace qem::indexing::testing;
namespace fs = std::filesystem;

// The true cell axes of the data set at spindle angle 0 (Angstrom), P43212 with a = b = 79.1,
// c = 37.9; and its direct beam, perpendicular to the detector at the detector origin.
const v3 true_axes[3] = {{10.78878081, 4.84867035, 78.21062974},
                         {67.82351455, -40.11984387, -6.86869722},
                         {18.80516276, 32.58048021, -4.61390975}};
constexpr double true_orgx = 258.2, true_orgy = 254.7;

struct checked_spot {
    std::array<int, 3> hkl;
    qem::formats::spot s;
};

std::vector<checked_spot> read_fixture()
{
    std::vector<checked_spot> out;
    std::ifstream in(std::string(QEM_TEST_DATA) + "/tetra_p43212_spots.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        checked_spot c;
        s >> c.hkl[0] >> c.hkl[1] >> c.hkl[2] >> c.s.x >> c.s.y >> c.s.z >> c.s.intensity;
        if (s) out.push_back(c);
    }
    return out;
}

// Runs the step on the fixture spots with the data set's QEM.INP and `extra` input lines.
step_run run_on_fixture(const qem::testing::temp_dir& dir, const std::string& extra, std::vector<checked_spot>& spots)
{
    spots = read_fixture();
    EXPECT_EQ(spots.size(), 500u);
    qem::formats::spot_list list;
    for (const checked_spot& c : spots) list.push_back(c.s);
    EXPECT_TRUE(qem::formats::write_spot_file("SPOT.QEM", list, 1, qem::formats::spot_form::found));
    fs::copy_file(std::string(QEM_TEST_DATA) + "/tetra_p43212_QEM.INP", dir / "QEM.INP");
    append_text(dir / "QEM.INP", "JOB= VAZADU\n" + extra);
    return run_vazadu();
}

// T with reduced-cell axis i = sum_j T_ij true axis j; the largest distance of an element
// from an integer.
double transform_of(const qem::toolkit::diffraction_parameters& p, std::array<std::array<double, 3>, 3>& t)
{
    const double volume = dot(true_axes[0], cross(true_axes[1], true_axes[2]));
    double worst = 0;
    for (int i = 0; i < 3; ++i) {
        const v3 a = as_v3(&p.cell_axes[static_cast<std::size_t>(3 * i)]);
        for (int j = 0; j < 3; ++j) {
            const v3 r = cross(true_axes[(j + 1) % 3], true_axes[(j + 2) % 3]);
            const double tij = dot(a, r) / volume;
            t[i][j] = std::round(tij);
            worst = std::max(worst, std::fabs(tij - t[i][j]));
        }
    }
    return worst;
}

// The indexed spots of the rewritten SPOT.QEM whose indices are T times the true ones.
std::size_t correctly_indexed(const std::vector<checked_spot>& spots, const std::array<std::array<double, 3>, 3>& t)
{
    std::istringstream in(read_text("SPOT.QEM"));
    std::string line;
    std::size_t i = 0, good = 0;
    while (std::getline(in, line) && i < spots.size()) {
        std::istringstream s(line);
        double x, y, z, intensity;
        int h[3];
        s >> x >> y >> z >> intensity >> h[0] >> h[1] >> h[2];
        bool ok = true;
        for (int r = 0; r < 3; ++r)
            if (t[r][0] * spots[i].hkl[0] + t[r][1] * spots[i].hkl[1] + t[r][2] * spots[i].hkl[2] != h[r]) ok = false;
        good += ok;
        ++i;
    }
    EXPECT_EQ(i, spots.size());
    return good;
}

TEST(VazaduIndependentData, RecoversTheTetragonalLattice)
{
    qem::testing::temp_dir dir(true);
    std::vector<checked_spot> spots;
    const step_run r = run_on_fixture(dir, "", spots);
    const std::string report = read_text(dir / "VAZADU.LP");
    ASSERT_TRUE(r.ok) << (r.message.empty() ? "" : r.message.front()) << report;
    const auto xparm = qem::formats::read_geometry_file("XPARM.QEM");
    ASSERT_TRUE(xparm);
    const qem::toolkit::diffraction_parameters& p = xparm.parameters;

    std::array<float, 3> lengths = {p.cell[0], p.cell[1], p.cell[2]};
    std::sort(lengths.begin(), lengths.end());
    EXPECT_NEAR(lengths[0], 37.9, 0.002 * 37.9);
    EXPECT_NEAR(lengths[1], 79.1, 0.002 * 79.1);
    EXPECT_NEAR(lengths[2], 79.1, 0.002 * 79.1);
    for (int i = 3; i < 6; ++i) EXPECT_NEAR(p.cell[i], 90, 0.1);

    std::array<std::array<double, 3>, 3> t{};
    EXPECT_LT(transform_of(p, t), 0.01) << "the refined axes are not a basis of the true lattice";
    const std::size_t good = correctly_indexed(spots, t);
    EXPECT_GE(good, 490u);
    std::printf(" tetra-p43212: cell %.3f %.3f %.3f %.3f %.3f %.3f, %zu of 500 spots indexed correctly\n", p.cell[0],
                p.cell[1], p.cell[2], p.cell[3], p.cell[4], p.cell[5], good);

    const double tn = p.incident_beam[2];
    EXPECT_NEAR(p.orgx + p.distance * p.incident_beam[0] / (p.qx * tn), true_orgx, 0.1);
    EXPECT_NEAR(p.orgy + p.distance * p.incident_beam[1] / (p.qy * tn), true_orgy, 0.1);

    const std::vector<std::string> marked = marked_bravais_types(report);
    EXPECT_NE(std::find(marked.begin(), marked.end(), "tP"), marked.end()) << report;
}

TEST(VazaduIndependentData, GivenSpaceGroupAndCell)
{
    qem::testing::temp_dir dir(true);
    std::vector<checked_spot> spots;
    const step_run r =
        run_on_fixture(dir, "SPACE_GROUP_NUMBER= 96\nUNIT_CELL_CONSTANTS= 79.1 79.1 37.9 90 90 90\n", spots);
    ASSERT_TRUE(r.ok) << (r.message.empty() ? "" : r.message.front());
    const auto xparm = qem::formats::read_geometry_file("XPARM.QEM");
    ASSERT_TRUE(xparm);
    const qem::toolkit::diffraction_parameters& p = xparm.parameters;
    EXPECT_EQ(p.space_group_number, 96);
    EXPECT_EQ(p.cell[0], p.cell[1]);
    EXPECT_NEAR(p.cell[0], 79.1, 0.002 * 79.1);
    EXPECT_NEAR(p.cell[2], 37.9, 0.002 * 37.9);
    // The given setting: c is the fourfold axis, the true c up to a symmetry operation.
    std::array<std::array<double, 3>, 3> t{};
    EXPECT_LT(transform_of(p, t), 0.01);
    EXPECT_EQ(std::fabs(t[2][2]), 1.0);
    EXPECT_GE(correctly_indexed(spots, t), 490u);
}

}  // namespace

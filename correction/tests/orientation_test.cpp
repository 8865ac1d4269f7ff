// The orientation of the chosen setting, the axes of a refined cell and the PSI of reindexed
// observations.
#include <gtest/gtest.h>

#include <cmath>

#include "correction/companion_record.hpp"
#include "correction/orientation.hpp"
#include "correction/reflection_prediction.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/unit_cell.hpp"
#include "toolkit/vector_math.hpp"

namespace {

namespace qc = qem::correction;
namespace qt = qem::toolkit;

qt::matrix3 known_rotation()
{
    qt::matrix3 u;
    qt::rotation_matrix({-0.4f, 0.7f, 0.2f}, std::cos(1.1f), std::sin(1.1f), u);
    return u;
}

TEST(Orientation, TheSuperpositionGivesBackAKnownOrientation)
{
    const qt::cell_constants cell{61.2f, 61.2f, 97.4f, 90, 90, 120};
    const qt::matrix3 u0 = known_rotation();
    const qt::cell_basis axes = qc::refined_cell_axes(cell, u0);
    // The axes have the cell's lengths and angles.
    const qt::basis_metric m = qt::metric(axes);
    ASSERT_EQ(m.status, 0);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(m.cell[i], cell[i], 2e-3f * cell[i]) << i;
    const qc::starting_orientation o = qc::orient_crystal(cell, axes);
    ASSERT_EQ(o.status, 0);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(o.u[i], u0[i], 1e-5f) << i;
    // The reciprocal basis of the reciprocal basis is the direct basis again.
    const qt::cell_basis back = qc::reciprocal_basis(qc::reciprocal_basis(axes));
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(back[i], axes[i], 1e-3f) << i;
}

TEST(Orientation, DegenerateAxesGiveAnErrorCode)
{
    const qt::cell_basis flat{10, 0, 0, 0, 20, 0, 10, 20, 0};  // three axes in one plane
    EXPECT_NE(qc::orient_crystal({10, 20, 30, 90, 90, 90}, flat).status, 0);
}

TEST(Orientation, ReciprocalAnglesWithinTheRoundingOfAWholeDegreeAreMadeWhole)
{
    // beta* = 180 - beta for a monoclinic cell.
    EXPECT_EQ(qt::invert_cell({50, 60, 70, 90, 89.9995f, 90}).cell[4], 90.0f);
    EXPECT_NEAR(qt::invert_cell({50, 60, 70, 90, 89.999f, 90}).cell[4], 90.001f, 2e-5f);
    // An unusable cell has no laboratory basis.
    EXPECT_FALSE(qc::laboratory_reciprocal_basis({50, 60, 70, 90, 200, 90}, qt::identity_matrix3).usable);
}

TEST(Orientation, PsiOfReindexedObservationsIsReplacedWhereTheyDiffract)
{
    const qt::cell_constants cell{44, 52, 63, 90, 90, 90};
    const qt::matrix3 u = known_rotation();
    qc::psi_geometry g;
    g.rotation_axis = {0.0f, 1.0f, 0.0f};
    g.incident_beam = {0.0f, 0.0f, 2.0f};  // any length
    g.wavelength = 1.0f;
    g.reciprocal = qc::laboratory_reciprocal_basis(cell, u).vectors;
    g.axes = qc::refined_cell_axes(cell, u);
    g.phi0 = 5.0f;
    g.oscillation_range = 0.5f;

    qem::scaling::observation_arrays obs;
    obs.companion_words = qc::companion::words;
    const std::array<std::int16_t, 3> indices[] = {{3, -7, 12}, {0, 0, 0}, {-5, 2, 4}};
    for (const auto& i : indices) {
        obs.keys.push_back({i[0], i[1], i[2], 0});
        for (std::size_t w = 0; w < qc::companion::words; ++w) obs.companions.push_back(w == qc::companion::zcal ? 24.0f : 0.0f);
        obs.companions.back() = 999.0f;  // the PSI as read
    }
    EXPECT_EQ(qc::recompute_psi(g, obs, 0, 3), 1);
    const float* psi = &obs.companions[qc::companion::psi];
    EXPECT_EQ(psi[qc::companion::words], 999.0f);  // the origin never diffracts: kept
    // The frame is the laboratory frame here (axis along y, beam along z).
    const float phi = (5.0f + 24.0f * 0.5f) / qt::degrees_per_radian;
    std::array<float, 9> by_component{};
    for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t i = 0; i < 3; ++i) by_component[3 * i + a] = g.axes[3 * a + i];
    for (std::size_t n : {0u, 2u}) {
        const qc::bragg_result b = qc::bragg(indices[n][0], indices[n][1], indices[n][2], std::cos(phi), std::sin(phi),
                                             qt::identity_matrix3, g.reciprocal, by_component, {0, 0, 1});
        ASSERT_EQ(b.status, 0);
        EXPECT_NEAR(psi[n * qc::companion::words], b.psi, 1e-4f) << n;
    }
    // A beam along the axis gives no frame: nothing changes.
    g.incident_beam = {0, 3, 0};
    EXPECT_EQ(qc::recompute_psi(g, obs, 0, 3), -1);
}

}  // namespace

// The orientation of a known reciprocal basis from the difference-vector clusters, by random
// trials: each trial turns the basis at random, uses it only to give the clusters integral
// indices, and is scored by the residual of the best rotation of the ideal lattice vectors of
// those indices onto the clusters. The best trial is refined.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "toolkit/geometry.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::indexing {

// The rotation of three uniform numbers in [0, 1) (J. Arvo, "Fast random rotation matrices",
// Graphics Gems III (1992) 117-120): a rotation about z, a Householder reflection and a change
// of sign; uniform numbers give uniformly distributed rotations. Column order.
toolkit::matrix3 random_rotation_matrix(float u1, float u2, float u3);

// What every trial reads: the clusters (1/Angstrom), in single precision for the indexing and
// in double precision (three per cluster) for the best rotation, their weights
// freq^3 / sum freq^3 (the strongest clusters dominate), the known basis B0 and its dual.
struct orientation_trial_data {
    std::span<const toolkit::vec3> clusters;
    std::vector<double> targets;
    std::vector<double> weights;
    toolkit::cell_basis known{};
    toolkit::cell_basis known_axes{};
};

// The weighted residual of trial t (from 0), whose random numbers are 3t, 3t + 1 and 3t + 2:
// the clusters indexed with R_t B0, and the best rotation about the origin of the ideal
// vectors of those indices onto the clusters. `scratch` holds three doubles per cluster.
double orientation_trial_residual(const orientation_trial_data& data, std::span<const float> randoms, std::size_t trial,
                                  std::span<double> scratch);

struct oriented_basis {
    toolkit::cell_basis basis{};  // the known basis, rotated; zero when status is -2
    float rms = 3.4028235e38f;    // sqrt of the weighted residual of the last fit, 1/Angstrom
    // -2: no result (known basis with determinant <= 0, no cluster, or the cubed frequencies
    // sum below 0.1); else the status of the last best-rotation fit (0, or -1 ill-conditioned).
    std::int32_t status = -2;
};

// Runs randoms.size() / 3 trials (in parallel; the result does not depend on the number of
// threads), takes the one of smallest residual (the earliest of equal ones) and refines it in
// three cycles of indexing and best rotation.
oriented_basis orient_basis_randomly(std::span<const float> randoms, std::span<const toolkit::vec3> clusters,
                                     std::span<const float> frequencies, const toolkit::cell_basis& known);

}  // namespace qem::indexing

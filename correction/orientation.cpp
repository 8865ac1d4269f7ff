// Orientation, refined axes and PSI of reindexed data.
#include "correction/orientation.hpp"

#include <cmath>

#include "correction/companion_record.hpp"
#include "correction/reflection_prediction.hpp"
#include "toolkit/best_rotation.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::correction {

namespace {

using toolkit::cell_basis;
using toolkit::cross;
using toolkit::dot;
using toolkit::vec3;

// Converts between cell constants, crystal axes and reciprocal vectors in the laboratory frame,
// and finds the rotation that links them. The same reciprocal vectors serve the starting
// orientation and the axes after refinement. The psi angles are then recomputed from such a
// geometry, directly in the companion words of the scaling arrays. A basis is nine numbers here,
// one vector after another.
vec3 vector(const cell_basis& b, std::size_t i) { return {b[3 * i], b[3 * i + 1], b[3 * i + 2]}; }

}  // namespace

// Orthogonal axes of 10, 20 and 40 have the volume 8000; b x c has length 800, so the first
// reciprocal vector has length 0.1.
cell_basis reciprocal_basis(const cell_basis& axes)
{
    const vec3 a = vector(axes, 0), b = vector(axes, 1), c = vector(axes, 2);
    const vec3 bc = cross(b, c), ca = cross(c, a), ab = cross(a, b);
    const float v = dot(a, bc);
    cell_basis out{};
    for (std::size_t i = 0; i < 3; ++i) {
        // With zero volume the plain cross products are returned, which avoids a division by zero.
        out[i] = v == 0 ? bc[i] : bc[i] / v;
        out[3 + i] = v == 0 ? ca[i] : ca[i] / v;
        out[6 + i] = v == 0 ? ab[i] : ab[i] / v;
    }
    return out;
}

cell_basis oriented_reciprocal_basis(const toolkit::matrix3& u, const toolkit::cell_constants& reciprocal_cell)
{
    const cell_basis b = toolkit::standard_basis(reciprocal_cell);
    cell_basis out{};
    for (std::size_t v = 0; v < 3; ++v) {
        const vec3 r = toolkit::mat_vec(u, vector(b, v));
        for (std::size_t i = 0; i < 3; ++i) out[3 * v + i] = r[i];
    }
    return out;
}

laboratory_basis laboratory_reciprocal_basis(const toolkit::cell_constants& cell, const toolkit::matrix3& u)
{
    laboratory_basis out;
    const toolkit::inverted_cell rc = toolkit::invert_cell(cell);
    // A negative volume marks a cell that could not be inverted; the result then goes back before
    // it is marked usable.
    if (rc.volume < 0) return out;
    out.vectors = oriented_reciprocal_basis(u, rc.cell);
    out.usable = true;
    return out;
}

// Fits the standard reciprocal basis of the cell to the reciprocal vectors of the given axes, all
// three with equal weight. The fit is about the origin, since directions from it are what the
// rotation must preserve. The caller has to look at the status.
starting_orientation orient_crystal(const toolkit::cell_constants& cell, const cell_basis& axes)
{
    starting_orientation out;
    const toolkit::cell_basis b = toolkit::standard_basis(toolkit::invert_cell(cell).cell);
    const cell_basis target = reciprocal_basis(axes);
    const std::array<double, 3> w{1, 1, 1};
    std::array<double, 9> x{}, y{};
    for (std::size_t i = 0; i < 9; ++i) {
        x[i] = b[i];
        y[i] = target[i];
    }
    const toolkit::best_rotation r = toolkit::best_superposition(w, x, y, toolkit::superposition_mode::about_origin);
    out.status = r.status;
    for (std::size_t i = 0; i < 9; ++i) out.u[i] = static_cast<float>(r.rotation[i]);
    return out;
}

// Taking the reciprocal of the reciprocal basis leads back to the direct axes, now in the
// laboratory frame.
cell_basis refined_cell_axes(const toolkit::cell_constants& cell, const toolkit::matrix3& u)
{
    return reciprocal_basis(laboratory_reciprocal_basis(cell, u).vectors);
}

// Returns how many observations kept their old psi, or -1 for an unusable geometry, before any
// angle is changed. It needs the indices that belong to each zcal, so it must run before
// sort_observations puts unique keys in their place. The range must hold no end records, as none
// are skipped.
std::int32_t recompute_psi(const psi_geometry& g, scaling::observation_arrays& obs, std::int32_t first,
                           std::int32_t count)
{
    toolkit::matrix3 e{};
    for (std::size_t i = 0; i < 3; ++i) {
        e[3 + i] = g.rotation_axis[i];
        e[6 + i] = g.incident_beam[i];
    }
    if (toolkit::orthonormalise_frame(e) != 0) return -1;
    const float beam_length = std::sqrt(dot(g.incident_beam, g.incident_beam));
    // Written as a negation so that an undefined value is refused too.
    if (!(beam_length * g.wavelength > 0)) return -1;
    const vec3 e1 = {e[0], e[1], e[2]}, e2 = {e[3], e[4], e[5]}, e3 = {e[6], e[7], e[8]};
    const auto in_frame = [&](const vec3& v) { return vec3{dot(e1, v), dot(e2, v), dot(e3, v)}; };

    vec3 s0 = in_frame(g.incident_beam);
    // Brings the beam to length 1/wavelength whatever its length was: length 2 at wavelength 0.5
    // is divided by 1 and stays 2.
    for (float& c : s0) c /= beam_length * g.wavelength;
    s0[0] = 0;  // perpendicular to e1 by construction of the frame
    cell_basis reciprocal{};
    std::array<float, 9> axes{};
    for (std::size_t j = 0; j < 3; ++j) {
        const vec3 r = in_frame(vector(g.reciprocal, j));
        const vec3 a = in_frame(vector(g.axes, j));
        for (std::size_t i = 0; i < 3; ++i) {
            reciprocal[3 * j + i] = r[i];
            // Stored the other way round from the reciprocal vectors: here each axis is a column,
            // there each vector is a row.
            axes[3 * i + j] = a[i];
        }
    }
    std::int32_t missed = 0;
    const std::size_t words = static_cast<std::size_t>(obs.companion_words);
    for (std::int32_t n = first; n < first + count; ++n) {
        const std::size_t i = static_cast<std::size_t>(n);
        float* c = &obs.companions[i * words];
        const scaling::hkl_record& key = obs.keys[i];
        // With phi0 at 30 degrees and 0.5 degrees per frame, zcal 10 means 35 degrees, converted
        // to radians for the sine and cosine.
        const float phi = (g.phi0 + c[companion::zcal] * g.oscillation_range) / toolkit::degrees_per_radian;
        const bragg_result b = bragg(key[0], key[1], key[2], std::cos(phi), std::sin(phi), e, reciprocal, axes, s0);
        // Never an undefined angle: without a diffraction position the angle read stays.
        if (b.status != 0) {
            ++missed;
            continue;
        }
        c[companion::psi] = b.psi;
    }
    return missed;
}

}  // namespace qem::correction

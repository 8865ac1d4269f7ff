// The rotation (and translation) that superposes one set of weighted vectors on another in
// the least-squares sense, in closed form (W. Kabsch, Acta Cryst. A32 (1976) 922-923 and
// A34 (1978) 827-828), in double precision.
#pragma once

#include <cstdint>
#include <span>

#include "toolkit/geometry.hpp"

namespace qem::toolkit {

namespace superposition_mode {
inline constexpr std::int32_t residual_only = 0;    // e only; U the identity, t 0
inline constexpr std::int32_t about_centroids = 1;  // e, U and t about the weighted centroids
inline constexpr std::int32_t about_origin = 2;     // e and U about the origin; t 0, weights as given
}  // namespace superposition_mode

inline constexpr dmatrix3 identity_dmatrix3 = {1, 0, 0, 0, 1, 0, 0, 0, 1};

struct best_rotation {
    // The minimised sum of w_i |U (x_i - xm) + ym - y_i|^2 (xm = ym = 0 about the origin),
    // never below 0.
    double residual = 0;
    dmatrix3 rotation = identity_dmatrix3;  // column order, a proper rotation; x -> U x
    dvec3 translation{};                    // y_i ~ U x_i + t
    // 0; -1 for no vectors or a superposition that is not unique (collinear vectors, or a
    // planar-like set whose best proper rotation is ambiguous); -2 for a negative weight or
    // a weight sum <= 0 (about the centroids and residual only).
    std::int32_t status = 0;
};

// x and y hold three components per vector, n = w.size() vectors each (shorter spans are a
// consistency error). A mode other than 1 and 2 gives the residual only. Status -2 and no
// vectors leave U the identity and t and e 0; a superposition that is not unique still
// delivers a proper rotation that attains the minimum.
best_rotation best_superposition(std::span<const double> w, std::span<const double> x, std::span<const double> y,
                                 std::int32_t mode);

}  // namespace qem::toolkit

// The smooth part of the DECAY factors of a data set: a scale and a B factor for every image
// bin, G(image bin i, 1/d^2 s) = exp(u_i - B_i s / 2), the form that radiation damage takes.
// Fitted per image bin from the sums that the solver keeps at each grid point, it is determined
// by the observations of all resolutions of the bin together, so the factors of weak outer
// shells follow the stronger inner ones instead of staying where they started.
#pragma once

#include <span>
#include <vector>

namespace qem::scaling {

// The observations' part of the misfit at one grid point as a function of its factor G for the
// current class means J: b G^2 - 2 a G + const, with a = sum w J I / sigma^2 and
// b = sum w J^2 / sigma^2. b = 0: no observation bears on the point.
struct point_quadratic {
    double a = 0, b = 0;
};

struct bin_decay {
    double log_scale = 0;  // u
    double b_factor = 0;   // B, Angstrom^2
    bool fitted = false;
};

// Fits u and B of one image bin to the quadratics of its grid points at 1/d^2 `ss` (the same
// length), starting from `d`: the minimum of sum_j b_j g_j^2 - 2 a_j g_j with
// g_j = exp(u - B ss_j / 2). Points with b or a not positive take no part. When they all lie at
// one resolution, or when `fit_b` is false, only u is fitted and B is kept. Returns false,
// leaving `d` as it was, when no point takes part.
bool fit_bin_decay(std::span<const point_quadratic> points, std::span<const float> ss, bin_decay& d,
                   bool fit_b = true);

// Gives the bins that no fit reached the u and B of the fitted bins around them: interpolated
// linearly between the nearest fitted bins on either side, those of the nearest one beyond the
// last; 0 when no bin of the list was fitted.
void fill_unfitted_bins(std::span<bin_decay> bins);

}  // namespace qem::scaling

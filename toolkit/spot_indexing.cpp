// Indexing of observed spots against the predictions of the lattice points around them.
#include "toolkit/spot_indexing.hpp"

#include <cmath>
#include <vector>

#include "toolkit/erfint.hpp"
#include "toolkit/error.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::toolkit {

namespace {

// Beyond this many frames within +-4 sigma the profile is so wide against a frame that its
// centroid over the frames is the predicted angle itself; the sum is not run. This also
// bounds the work for reflections next to the rotation axis, where zeta is tiny.
constexpr double widest_profile_frames = 1.0e6;

// The centroid over the frames of the rotation profile, a Gaussian of width sigma =
// mosaicity / zeta about phi_p; frame j covers [phi0 + (j - 1) dphi, phi0 + j dphi] and
// weighs erf(t_j) - erf(s_j), its limits taken relative to phi_p over sqrt(2) sigma.
// A mosaicity <= 0 gives a point profile: the middle of the frame that holds phi_p, the
// limit of a vanishing width (no division by the zero width).
float profile_centroid(float phi_p, float mosaicity, float zeta, float phi0, float dphi)
{
    if (!(mosaicity > 0)) {
        const double j = std::ceil((static_cast<double>(phi_p) - phi0) / dphi);
        return static_cast<float>(phi0 + dphi * (j - 0.5));
    }
    // zeta is positive for every prediction predict_reflection accepts, but may be tiny.
    if (!(zeta * 1.0e30f > mosaicity)) return phi_p;
    const float sigma = mosaicity / zeta;
    const double lo = std::ceil((static_cast<double>(phi_p) - phi0 - 4.0 * sigma) / dphi);
    const double hi = std::ceil((static_cast<double>(phi_p) - phi0 + 4.0 * sigma) / dphi);
    if (!(hi - lo <= widest_profile_frames)) return phi_p;
    const float width = 1.414214f * sigma;
    float sum_w = 0, sum_jw = 0;
    for (auto j = static_cast<std::int64_t>(lo); j <= static_cast<std::int64_t>(hi); ++j) {
        const float fj = static_cast<float>(j);
        const float s = (phi0 + (fj - 1.0f) * dphi - phi_p) / width;
        const float t = (phi0 + fj * dphi - phi_p) / width;
        const float w = erf_difference(s, t);
        sum_w += w;
        sum_jw += (fj - 0.5f) * w;
    }
    if (!(sum_w > 0)) return phi_p;
    return phi0 + dphi * sum_jw / sum_w;
}

}  // namespace

lattice_candidate_set lattice_candidates(const std::array<float, 3>& fractional, std::int32_t centring)
{
    lattice_candidate_set set;
    std::int32_t lo[3], hi[3];
    for (int i = 0; i < 3; ++i) {
        if (!(std::fabs(fractional[i]) < 32767.0f)) return set;
        lo[i] = static_cast<std::int32_t>(std::floor(fractional[i]));
        hi[i] = static_cast<std::int32_t>(std::ceil(fractional[i]));
    }
    for (std::int32_t h = lo[0]; h <= hi[0]; ++h)
        for (std::int32_t k = lo[1]; k <= hi[1]; ++k)
            for (std::int32_t l = lo[2]; l <= hi[2]; ++l)
                if (centring_absence(centring, {h, k, l}) == 0) set.points[set.count++] = {h, k, l};
    return set;
}

spot_indexing_result index_spot_list(const spot_indexing_setup& setup,
                                     std::span<const segment_geometry_record> segments, const spot_columns& spots,
                                     const index_columns& indices)
{
    spot_indexing_result out;
    const std::size_t n = spots.x.size();
    QEM_CHECK(spots.y.size() >= n && spots.phi.size() >= n && spots.segment.size() >= n && indices.h.size() >= n &&
                  indices.k.size() >= n && indices.l.size() >= n,
              "ASSERTION #1 IN INDIX");
    for (std::size_t i = 0; i < n; ++i) indices.h[i] = indices.k[i] = indices.l[i] = 0;
    if (n < 1) return out;
    out.status = -1;

    if (segments.empty()) return out;
    std::vector<segment_geometry_record> seg(segments.begin(), segments.end());
    if (!(place_segments(setup.experiment, seg) > 0)) return out;

    // Reciprocal axes at spindle angle 0 (columns) and their dual, the direct axes. Constants
    // that describe no cell (a length <= 0, an angle outside [1, 179], a flat cell) give no
    // basis at all; standard_basis would divide by their zero sines.
    if (!(invert_cell(setup.reciprocal_cell).volume > 0)) {
        out.status = -3;
        return out;
    }
    const cell_basis b = standard_basis(setup.reciprocal_cell);
    const matrix3& u = setup.orientation;
    matrix3 recip;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) recip[3 * j + i] = u[i] * b[3 * j] + u[3 + i] * b[3 * j + 1] + u[6 + i] * b[3 * j + 2];
    const vec3 as = column(recip, 0), bs = column(recip, 1), cs = column(recip, 2);
    const float det = dot(as, cross(bs, cs));
    if (!(det > 0)) {
        out.status = -3;
        return out;
    }
    vec3 direct[3] = {cross(bs, cs), cross(cs, as), cross(as, bs)};
    for (vec3& d : direct)
        for (float& c : d) c /= det;

    const goniostat_frame g = goniostat_frame_of(setup.experiment.rotation_axis, setup.experiment.incident_beam);
    const float s0_length2 = dot(setup.experiment.incident_beam, setup.experiment.incident_beam);
    if (g.status != 0 || !(s0_length2 > 0) || !(setup.experiment.oscillation_range > 0)) {
        out.status = -4;
        return out;
    }
    const float s0_length = std::sqrt(s0_length2);
    const vec3 axis = column(g.frame, 1);
    // The reciprocal axes in the goniostat frame, for predict_reflection.
    matrix3 recip_g;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) recip_g[3 * j + i] = dot(column(g.frame, i), column(recip, j));
    out.status = 0;

    double sum2[3] = {0, 0, 0};
    const std::int32_t nseg = static_cast<std::int32_t>(seg.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t sn = spots.segment[i];
        if (sn < 1 || sn > nseg) continue;
        const segment_geometry_record& s = seg[sn - 1];

        // Observed position in the segment (mm), the diffracted beam and the reciprocal
        // vector, turned back to spindle angle 0.
        const float xo = (spots.x[i] - s.orgx) * setup.experiment.qx, yo = (spots.y[i] - s.orgy) * setup.experiment.qy;
        vec3 lab;
        for (int c = 0; c < 3; ++c) lab[c] = s.axes[c] * xo + s.axes[3 + c] * yo + s.axes[6 + c] * s.dist;
        const float scale = s0_length / std::sqrt(dot(lab, lab));
        vec3 p;
        for (int c = 0; c < 3; ++c) p[c] = lab[c] * scale - setup.experiment.incident_beam[c];
        const float phi = spots.phi[i];
        const float cphi = std::cos(phi / degrees_per_radian), sphi = std::sin(phi / degrees_per_radian);
        const float ep = dot(axis, p);
        const vec3 exp = cross(axis, p);
        vec3 p0;
        for (int c = 0; c < 3; ++c) p0[c] = p[c] * cphi + (1.0f - cphi) * ep * axis[c] - sphi * exp[c];
        const std::array<float, 3> fractional = {dot(direct[0], p0), dot(direct[1], p0), dot(direct[2], p0)};

        const lattice_candidate_set cand = lattice_candidates(fractional, setup.centring);
        int matches = 0;
        miller_index found{};
        float dev[3] = {0, 0, 0};
        for (int c = 0; c < cand.count; ++c) {
            const miller_index& hkl = cand.points[c];
            const segment_prediction r = predict_reflection(hkl[0], hkl[1], hkl[2], s.axes, g.frame, recip_g, g.s0g,
                                                            setup.experiment.incident_beam, cphi, sphi);
            if (r.status != 0) continue;
            const float dx = (r.sd[0] * s.dist / r.sd[2] - xo) / setup.experiment.qx;
            const float dy = (r.sd[1] * s.dist / r.sd[2] - yo) / setup.experiment.qy;
            if (std::fabs(dx) > setup.max_position_error || std::fabs(dy) > setup.max_position_error) continue;
            const float phi_p = phi + r.phi_deg;
            const float dphi = profile_centroid(phi_p, setup.mosaicity, r.zeta, setup.phi0, setup.experiment.oscillation_range) - phi;
            if (std::fabs(dphi) > setup.max_angle_error) continue;
            ++matches;
            found = hkl;
            dev[0] = dx;
            dev[1] = dy;
            dev[2] = dphi;
        }
        if (matches == 1 || (matches > 1 && setup.index_ambiguous)) {
            indices.h[i] = static_cast<std::int16_t>(found[0]);
            indices.k[i] = static_cast<std::int16_t>(found[1]);
            indices.l[i] = static_cast<std::int16_t>(found[2]);
            ++out.status;
            for (int c = 0; c < 3; ++c) sum2[c] += static_cast<double>(dev[c]) * dev[c];
        } else if (matches == 0) {
            ++out.unmatched;
        } else {
            ++out.overlapped;
        }
    }
    if (out.status > 1)
        for (int c = 0; c < 3; ++c) out.rms[c] = static_cast<float>(std::sqrt(sum2[c] / out.status));
    return out;
}

}  // namespace qem::toolkit

// Prediction of the reflections of an integration batch, the inversion of the spatial
// correction and the weights of the reference-profile positions.
#include "integration/batch_reflections.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "frames/frame_image.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/rounding.hpp"
#include "toolkit/threads.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::integration {

namespace {

using toolkit::vec3;

// Squares below this count as zero, so that a tiny or negative value never reaches a square root
// or a divisor.
constexpr float smallest_normal = std::numeric_limits<float>::min();
constexpr float radians_per_degree = 1.0f / toolkit::degrees_per_radian;
// A converged inversion leaves only the rounding of the arithmetic.
constexpr float inversion_tolerance = 0.01f;
// Counts table lookups, not moves: the twentieth lookup returns before stepping, so a position
// moves at most 19 times.
constexpr int inversion_evaluations = 20;
// In pixels. An inversion that stopped short of the tolerance is still used up to this mismatch,
// while the 1000 that marks an invalid grid point is always above it.
constexpr float accepted_mismatch = 1.5f;

using toolkit::cross;
using toolkit::dot;
using toolkit::nint;
using toolkit::norm;
using toolkit::scaled;

// Everything the prediction of one lattice point needs, derived once per call.
struct batch_lattice {
    std::array<vec3, 3> recip{};   // a*, b*, c* (laboratory)
    // e3 = e1 x e2 completes a right-handed set. Because e2 is taken from the beam itself, the
    // beam has no e3 component.
    vec3 e1{}, e2{}, e3{};         // goniostat frame: e1 along the axis, e2 toward the beam
    float s1 = 0, s2 = 0;          // beam components along e1, e2
    // Taken at spindle angle 0; predict applies the rotation itself.
    std::array<vec3, 3> g{};       // goniostat components of a*, b*, c*
    std::array<vec3, 3> direct{};  // goniostat components of a, b, c
    // The cosine and sine belong to phi_c, the spindle angle at the middle of the batch.
    // Diffraction angles are worked out as offsets from it and compared with half_range, all in
    // degrees.
    float cos_c = 1, sin_c = 0, phi_c = 0, half_range = 0;
    float phi1 = 0, dphi = 0;
    // Image numbers of the whole data set, both inclusive; only the output records count from the
    // batch's first image.
    std::int32_t first = 1, last = 0;
    float delta_r = 0, zeta_min = 0;
    std::int32_t centring = 0;
    float qx = 0, qy = 0;
    std::int32_t nx = 0;
    std::span<const toolkit::segment_geometry_record> segments;
    // Borrowed from the caller, like the spans here, so a batch_lattice must not outlive the call
    // that prepared it.
    const spatial_corrections* corrections = nullptr;
    std::span<const std::int32_t> trusted;
    const profile_positions* positions = nullptr;
};

// Predicts (h, k, l); false when it is not recorded on the batch.
bool predict(const batch_lattice& L, std::int32_t h, std::int32_t k, std::int32_t l, batch_reflection_index& out_index,
             batch_reflection_geometry& out)
{
    if (L.centring != 0 && toolkit::centring_absence(L.centring, {h, k, l}) != 0) return false;
    const float fh = static_cast<float>(h), fk = static_cast<float>(k), fl = static_cast<float>(l);
    // p is the lattice point at spindle angle 0. Turning about e1 leaves p1 unchanged and keeps
    // the length of (p2, p3).
    const float p1 = fh * L.g[0][0] + fk * L.g[1][0] + fl * L.g[2][0];
    const float p2 = fh * L.g[0][1] + fk * L.g[1][1] + fl * L.g[2][1];
    const float p3 = fh * L.g[0][2] + fk * L.g[1][2] + fl * L.g[2][2];
    const float x2 = p1 * p1 + p2 * p2 + p3 * p3;
    // The diffracting point q = (p1, q2, q3) must satisfy |s0 + q| = |s0|, that is s1 p1 + s2 q2 =
    // -x2 / 2. With s1 = 0, s2 = 1 and p = (0, 0.6, 0.8), x2 is 1, q2 is -0.5 and q3 is +-0.866.
    // prepare keeps s2 away from zero.
    const float q2 = -(x2 * 0.5f + L.s1 * p1) / L.s2;
    const float rho2 = p2 * p2 + p3 * p3;
    const float q3sq = rho2 - q2 * q2;
    // The origin (0, 0, 0) also drops out here, so the divisions by rho2 below have a positive
    // divisor.
    if (q3sq < smallest_normal) return false;  // never reaches the Ewald sphere
    // (u2, u3) is the lattice point turned to the middle of the batch. Of the two crossings +-q3,
    // the one on the side of u3 needs the smaller turn, so a call lists a lattice point at most
    // once.
    const float u3 = p3 * L.cos_c + p2 * L.sin_c;
    const float q3 = u3 >= 0 ? std::sqrt(q3sq) : -std::sqrt(q3sq);
    const float u2 = p2 * L.cos_c - p3 * L.sin_c;
    // Signed angle from (u2, u3) to (q2, q3), by atan2 of their cross and dot products. In the
    // example above with phi_c = 0, the point lies at 53.13 degrees and the crossing at 120, so
    // delta is 66.87.
    const float delta = std::atan2(u2 * q3 - u3 * q2, u2 * q2 + u3 * q3) * toolkit::degrees_per_radian;

    // Diffracted beam and the angles, in goniostat components.
    const vec3 sg = {L.s1 + p1, L.s2 + q2, q3};
    const vec3 s0g = {L.s1, L.s2, 0};
    const float s0sq = L.s1 * L.s1 + L.s2 * L.s2;
    const float cos2t = dot(sg, s0g) / s0sq;
    // The incident and diffracted beams have equal length, so dividing by |s0|^2 makes the length
    // of n equal to sin 2theta.
    const vec3 n = scaled(cross(sg, s0g), 1.0f / s0sq);
    const float sin2t = norm(n);
    const float zeta = n[0] / sin2t;
    // Written as a negated comparison so that a NaN zeta, from a vanishing sin 2theta, is rejected
    // too.
    if (!(std::fabs(zeta) >= L.zeta_min)) return false;
    // A point that crosses the sphere at a shallow angle diffracts over a wider rotation: with
    // delta_r = 0.2 and |zeta| = 0.5 the range is phi +- 0.4 degrees.
    const float half = L.delta_r / std::fabs(zeta);
    // Cheap rejection before the image search; a range that merely touches the batch passes here
    // and fails the stricter test below.
    if (std::max(-L.half_range, delta - half) > std::min(L.half_range, delta + half)) return false;

    // Images whose rotation range overlaps the reflection's with positive length.
    const float phi = L.phi_c + delta;
    const float lo = phi - half, hi = phi + half;
    // Image m covers phi1 + (m - 1) dphi to phi1 + m dphi. The strict comparison excludes touching
    // ends, and hence every range of zero length.
    const auto overlaps = [&](std::int32_t m) {
        return std::max(L.phi1 + static_cast<float>(m - 1) * L.dphi, lo) <
               std::min(L.phi1 + static_cast<float>(m) * L.dphi, hi);
    };
    // The image holding lo is estimate + 1, so the search starts one image early to allow for
    // rounding. With phi1 = 0, dphi = 0.5 and lo = 10.2 the estimate is 20, while image 21 covers
    // 10.0 to 10.5.
    const float estimate = std::floor((lo - L.phi1) / L.dphi);
    std::int32_t m = L.first;
    if (estimate > static_cast<float>(L.first)) m = std::min(L.last, static_cast<std::int32_t>(estimate));
    while (m <= L.last && !overlaps(m) && L.phi1 + static_cast<float>(m - 1) * L.dphi < hi) ++m;
    // Ranges that end before the first image or begin after the last leave the loop without an
    // overlap.
    if (m > L.last || !overlaps(m)) return false;
    const std::int32_t i1 = m;
    while (m < L.last && overlaps(m + 1)) ++m;
    const std::int32_t i2 = m;

    // The first segment that records the diffracted beam.
    const vec3 s = {sg[0] * L.e1[0] + sg[1] * L.e2[0] + sg[2] * L.e3[0],
                    sg[0] * L.e1[1] + sg[1] * L.e2[1] + sg[2] * L.e3[1],
                    sg[0] * L.e1[2] + sg[1] * L.e2[2] + sg[2] * L.e3[2]};
    std::int32_t segment = 0;
    float xc = 0, yc = 0;
    for (std::size_t j = 0; j < L.segments.size(); ++j) {
        const toolkit::segment_geometry_record& r = L.segments[j];
        const vec3 dx = {r.axes[0], r.axes[1], r.axes[2]}, dy = {r.axes[3], r.axes[4], r.axes[5]},
                   dn = {r.axes[6], r.axes[7], r.axes[8]};
        const float sn = dot(s, dn);
        // Only a beam heading for the segment's plane can hit it; without this test the backward
        // extension of the ray would give a position as well. It also excludes sn = 0 before the
        // division.
        if (!(r.dist * sn > 0)) continue;
        // The ray is cut with the plane and the offset converted to pixels: with dist = 200,
        // dot(s, dx) / sn = 0.1 and qx = 0.1, the spot lies 200 pixels from orgx.
        const float x = r.orgx + r.dist * dot(s, dx) / (L.qx * sn);
        const float y = r.orgy + r.dist * dot(s, dy) / (L.qy * sn);
        // The limits are inclusive and are compared with corrected coordinates. Where segments
        // overlap, the one earlier in the list wins.
        if (static_cast<float>(r.x1) <= x && x <= static_cast<float>(r.x2) && static_cast<float>(r.y1) <= y &&
            y <= static_cast<float>(r.y2)) {
            segment = static_cast<std::int32_t>(j) + 1;
            xc = x;
            yc = y;
            break;
        }
    }
    if (segment == 0) return false;

    const raw_position raw = raw_from_corrected(*L.corrections, xc, yc);
    if (raw.err > accepted_mismatch) return false;
    const std::int32_t ix = nint(raw.x), iy = nint(raw.y);  // raw_from_corrected keeps them on the detector
    // The table is stored row by row for 1-based pixels: with nx = 100, pixel (3, 2) is entry 102.
    if (L.trusted[static_cast<std::size_t>(iy - 1) * static_cast<std::size_t>(L.nx) + static_cast<std::size_t>(ix - 1)] ==
        frames::untrusted_pixel)
        return false;
    // The nearest position is sought with raw coordinates, whereas the reported x and y are
    // corrected ones.
    const std::int32_t position = nearest_position(*L.positions, raw.x, raw.y);

    // PSI: a crystal-fixed direct-lattice vector turned with the lattice point into diffraction.
    vec3 t;
    // t must be perpendicular to the lattice point. (k - l) a + (l - h) b + (h - k) c is, since
    // h(k - l) + k(l - h) + l(h - k) = 0, but it vanishes when h = k = l; h (a - b) replaces it
    // there.
    if (h == k && k == l) {
        for (int i = 0; i < 3; ++i) t[i] = fh * (L.direct[0][i] - L.direct[1][i]);
    } else {
        const float ta = static_cast<float>(k - l), tb = static_cast<float>(l - h), tc = static_cast<float>(h - k);
        for (int i = 0; i < 3; ++i) t[i] = ta * L.direct[0][i] + tb * L.direct[1][i] + tc * L.direct[2][i];
    }
    // Cosine and sine of the turn about e1 that takes (p2, p3) to (q2, q3). It starts from spindle
    // angle 0, as t does, so delta and phi_c do not enter.
    const float cos_r = (p2 * q2 + p3 * q3) / rho2, sin_r = (p2 * q3 - p3 * q2) / rho2;
    const vec3 tr = {t[0], t[1] * cos_r - t[2] * sin_r, t[1] * sin_r + t[2] * cos_r};
    const vec3 sum = {sg[0] + s0g[0], sg[1] + s0g[1], sg[2]};
    // w and nh are unit vectors perpendicular to each other and to the diffraction vector s - s0.
    // psi is the angle of the turned t in their plane: 0 along nh, 90 degrees along w.
    const vec3 w = scaled(sum, -1.0f / norm(sum));
    const vec3 sxs0 = cross(sg, s0g);
    const vec3 nh = scaled(sxs0, 1.0f / norm(sxs0));
    const float psi = std::atan2(dot(tr, w), dot(tr, nh)) * toolkit::degrees_per_radian;

    // The narrowing casts rely on the limits prepare puts on indices, images, positions and
    // segments. Image numbers become relative to the batch: with first = 11, image 13 is stored as
    // 3.
    out_index = {static_cast<std::int16_t>(h), static_cast<std::int16_t>(k), static_cast<std::int16_t>(l),
                 static_cast<std::int16_t>(position), static_cast<std::int16_t>(i1 - L.first + 1),
                 static_cast<std::int16_t>(i2 - L.first + 1), static_cast<std::int16_t>(segment)};
    out.x = xc;
    out.y = yc;
    // Image m spans z from m - 1 to m, counted from phi1 and not from the batch. The value can lie
    // outside the batch's images, because only the rotation range has to overlap them.
    out.z = (phi - L.phi1) / L.dphi;
    out.s = s;
    out.inverse_lp = 2.0f * std::fabs(zeta) * sin2t / (1.0f + cos2t * cos2t);
    out.psi = psi;
    return true;
}

// The index bounds of the limiting sphere, row by row.
struct sphere_rows {
    // Direct cell axes, used for the bounds on h and k; the products of reciprocal axes below
    // serve the bounds on l.
    vec3 a{}, b{};
    float a2 = 0, r2 = 0, volume = 0, cstar2 = 0, cstar_norm = 0;
    float astar2 = 0, bstar2 = 0, astar_bstar = 0, astar_cstar = 0, bstar_cstar = 0;
    std::int32_t hmax = 0;

    std::array<std::int32_t, 2> k_range(std::int32_t h) const
    {
        const float fh = static_cast<float>(h);
        // Points of index h lie on a plane that cuts the sphere in a disc; kc is k at the disc's
        // centre and kh its half-extent along k. For a cubic cell of 10 Angstrom with r2 = 1 and h
        // = 6, kh = sqrt(64 * 0.01) * 1000 / 100 = 8.
        const float kc = fh * dot(a, b) / a2;
        const float kh = std::sqrt(std::max(0.0f, a2 * r2 - fh * fh) * cstar2) * volume / a2;
        return {static_cast<std::int32_t>(std::trunc(kc - kh)), static_cast<std::int32_t>(std::trunc(kc + kh))};
    }
    std::array<std::int32_t, 2> l_range(std::int32_t h, std::int32_t k) const
    {
        const float fh = static_cast<float>(h), fk = static_cast<float>(k);
        // The limits are the roots in l of |h a* + k b* + l c*|^2 = r2, centred on -lc. For the
        // same cubic cell with h = 6 and k = 0, d is 64 and l runs from -8 to 8.
        const float lc = (fh * astar_cstar + fk * bstar_cstar) / cstar2;
        const float d = lc * lc - (fh * fh * astar2 + 2.0f * fh * fk * astar_bstar + fk * fk * bstar2 - r2) / cstar2;
        // Rounding at the rim of the disc can make d slightly negative; it is then taken as a
        // single point.
        const float root = std::sqrt(std::max(0.0f, d));
        return {static_cast<std::int32_t>(std::trunc(-(root + lc))), static_cast<std::int32_t>(std::trunc(root - lc))};
    }
};

// Sets up the lattice and the sphere; false for an invalid input.
bool prepare(const batch_request& q, const prediction_geometry& g, const spatial_corrections& c,
             std::span<const std::int32_t> trusted, const profile_positions& pos, batch_lattice& L, sphere_rows& rows)
{
    // Each comparison is negated so that a NaN fails it. On any false return L and rows may be
    // only partly filled and must not be used.
    if (!(q.delta_r >= 0) || !(g.dphi > 0) || !(q.zeta_min > 0) || !(g.qx > 0) || !(g.qy > 0)) return false;
    if (q.nimages < 1 || q.nimages > std::numeric_limits<std::int16_t>::max()) return false;
    if (g.nx < 1 || g.ny < 1 || static_cast<std::int64_t>(g.nx) * g.ny > std::numeric_limits<std::int32_t>::max())
        return false;
    // The tables must have exactly the grid derived from the detector size, because
    // raw_from_corrected indexes them without a check of its own.
    const formats::correction_grid grid = formats::make_correction_grid(g.nx, g.ny);
    if (c.grid.width != grid.width || c.grid.height != grid.height || c.grid.nx != g.nx || c.grid.ny != g.ny ||
        c.x.size() != grid.size() || c.y.size() != grid.size())
        return false;
    if (trusted.size() != static_cast<std::size_t>(g.nx) * static_cast<std::size_t>(g.ny)) return false;
    if (pos.x.size() != pos.y.size() || pos.x.size() > static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max()))
        return false;
    if (g.segments.empty() || g.segments.size() > static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max()))
        return false;
    for (const toolkit::segment_geometry_record& r : g.segments)
        if (r.x1 < 1 || r.x1 > r.x2 || r.x2 > g.nx || r.y1 < 1 || r.y1 > r.y2 || r.y2 > g.ny) return false;

    const std::array<vec3, 3>& B = g.reciprocal_basis;
    // The reciprocal volume, whose inverse is the cell volume. It must be positive, so a
    // left-handed set of axes is refused as well as a flat one.
    const float det = dot(B[0], cross(B[1], B[2]));
    const float s0_norm = norm(g.s0);
    const float half_range = static_cast<float>(q.nimages) * g.dphi * 0.5f;
    if (!(det > 0) || !(s0_norm > 0) || !(half_range > 0 && half_range < 180)) return false;

    rows.a = scaled(cross(B[1], B[2]), 1.0f / det);
    rows.b = scaled(cross(B[2], B[0]), 1.0f / det);
    const vec3 c_axis = scaled(cross(B[0], B[1]), 1.0f / det);
    rows.volume = 1.0f / det;

    L.phi1 = g.phi1;
    L.dphi = g.dphi;
    L.half_range = half_range;
    // The end of the last image less half the batch. With phi1 = 0, dphi = 0.5 and images 11 to
    // 20, the batch covers 5 to 10 degrees and phi_c = 10 - 2.5 = 7.5.
    L.phi_c = g.phi1 + static_cast<float>(q.first_image + q.nimages - 1) * g.dphi - half_range;
    L.cos_c = std::cos(L.phi_c * radians_per_degree);
    L.sin_c = std::sin(L.phi_c * radians_per_degree);
    L.first = q.first_image;
    L.last = q.first_image + q.nimages - 1;

    const float axis_norm = norm(g.rotation_axis);
    if (!(axis_norm >= 1e-6f)) return false;
    L.e1 = scaled(g.rotation_axis, 1.0f / axis_norm);
    const float along = dot(g.s0, L.e1);
    // The beam less its part along the axis. Its length becomes s2, the divisor in predict, so a
    // beam nearly parallel to the axis is refused.
    const vec3 perpendicular = {g.s0[0] - along * L.e1[0], g.s0[1] - along * L.e1[1], g.s0[2] - along * L.e1[2]};
    const float perpendicular_norm = norm(perpendicular);
    if (!(perpendicular_norm >= 1e-6f)) return false;
    L.e2 = scaled(perpendicular, 1.0f / perpendicular_norm);
    L.e3 = cross(L.e1, L.e2);
    L.s1 = dot(g.s0, L.e1);
    L.s2 = dot(g.s0, L.e2);
    for (int j = 0; j < 3; ++j) L.g[j] = {dot(B[j], L.e1), dot(B[j], L.e2), dot(B[j], L.e3)};
    const float det_g = dot(L.g[0], cross(L.g[1], L.g[2]));
    if (det_g == 0 || !std::isfinite(det_g)) return false;
    // Direct axes in goniostat components, needed for psi; rows.a and rows.b above are in the
    // laboratory frame.
    L.direct[0] = scaled(cross(L.g[1], L.g[2]), 1.0f / det_g);
    L.direct[1] = scaled(cross(L.g[2], L.g[0]), 1.0f / det_g);
    L.direct[2] = scaled(cross(L.g[0], L.g[1]), 1.0f / det_g);
    L.recip = B;

    // No lattice point beyond 2 |s0| can diffract, so a finer dmin, or one of 0, is replaced. The
    // factor just under 2 stays short of exact back-scattering, where s + s0 vanishes. For |s0| =
    // 1 the smallest d is about 0.50003.
    const float d = std::max(q.dmin, 1.0f / (s0_norm * 1.9999f));
    rows.r2 = 1.0f / (d * d);
    rows.a2 = dot(rows.a, rows.a);
    rows.cstar2 = dot(B[2], B[2]);
    rows.astar2 = dot(B[0], B[0]);
    rows.bstar2 = dot(B[1], B[1]);
    rows.astar_bstar = dot(B[0], B[1]);
    rows.astar_cstar = dot(B[0], B[2]);
    rows.bstar_cstar = dot(B[1], B[2]);
    // Every index of the sphere is at most |axis| / d; the records hold 16 bits, and the number
    // of lattice points must fit the 32-bit count.
    const float largest_index = std::max({norm(rows.a), norm(rows.b), norm(c_axis)}) / d;
    const double points = lattice_points_within(rows.volume, d);
    // Both tests come before the conversions to integer, and their negated form also refuses
    // values that are not numbers.
    if (!(largest_index < 32767.0f) || !(points < most_lattice_points)) return false;
    rows.hmax = static_cast<std::int32_t>(std::trunc(std::sqrt(rows.a2) / d));

    L.delta_r = q.delta_r;
    L.zeta_min = q.zeta_min;
    L.centring = q.centring;
    L.qx = g.qx;
    L.qy = g.qy;
    L.nx = g.nx;
    L.segments = g.segments;
    L.corrections = &c;
    L.trusted = trusted;
    L.positions = &pos;
    return true;
}

// One list entry, holding both output records together until the rows are merged.
struct found_reflection {
    batch_reflection_index index;
    batch_reflection_geometry geometry;
};

}  // namespace

// The constant is 4 pi / 3. A cell of 100000 Angstrom^3 at d = 2 gives about 52360 points, counted
// before any centring absences.
double lattice_points_within(double cell_volume, double d) { return 4.18879 * std::pow(1.0 / d, 3) * cell_volume; }

std::int32_t predict_batch_reflections(const batch_request& request, const prediction_geometry& geometry,
                                       const spatial_corrections& corrections, std::span<const std::int32_t> trusted,
                                       const profile_positions& positions, std::span<batch_reflection_index> index,
                                       std::span<batch_reflection_geometry> geometry_out,
                                       std::span<std::int32_t> per_image)
{
    // Cleared before the input is checked, so the counts are zero also when the call returns -1.
    std::fill(per_image.begin(), per_image.end(), 0);
    batch_lattice L;
    sphere_rows rows;
    if (!prepare(request, geometry, corrections, trusted, positions, L, rows)) return -1;
    if (per_image.size() < static_cast<std::size_t>(request.nimages)) return -1;
    if (L.s2 * L.s2 < smallest_normal) return 0;  // the beam has no part off the axis to cross with

    // With a capacity of 0 the same scan only counts, so a caller can size its arrays with a first
    // call and fill them with a second.
    const std::size_t capacity = std::min(index.size(), geometry_out.size());
    const std::int32_t hmax = rows.hmax;
    const std::int32_t nrows = 2 * hmax + 1;
    const std::size_t nimages = static_cast<std::size_t>(request.nimages);
    const int nthreads = std::max(1, threads::max_threads());

    // Each row h writes only its own slot; rows are put together in h order afterwards.
    std::vector<std::int32_t> image_counts(static_cast<std::size_t>(nthreads) * nimages, 0);
    std::vector<std::int64_t> row_counts(static_cast<std::size_t>(nrows), 0);
    std::vector<std::vector<found_reflection>> row_lists(capacity > 0 ? static_cast<std::size_t>(nrows) : 0);
    bool out_of_memory = false;

#pragma omp parallel for schedule(dynamic, 1)
    // Rows near h = 0 cut the sphere in larger discs than the outer ones, so they are handed out
    // one at a time to even out the load.
    for (std::int32_t row = 0; row < nrows; ++row) {
        const std::int32_t h = row - hmax;
        std::int32_t* counts = image_counts.data() + static_cast<std::size_t>(threads::thread_index()) * nimages;
        std::int64_t n = 0;
        found_reflection f;
        // An exception must not leave an iteration of a parallel loop. Running out of memory is
        // therefore only noted here and thrown again after the loop.
        try {
            const std::array<std::int32_t, 2> kr = rows.k_range(h);
            for (std::int32_t k = kr[0]; k <= kr[1]; ++k) {
                const std::array<std::int32_t, 2> lr = rows.l_range(h, k);
                for (std::int32_t l = lr[0]; l <= lr[1]; ++l) {
                    if (!predict(L, h, k, l, f.index, f.geometry)) continue;
                    // The image range is already relative to the batch and counts from 1, hence
                    // the index i - 1.
                    for (std::int32_t i = f.index.first_image; i <= f.index.last_image; ++i) ++counts[i - 1];
                    ++n;
                    if (capacity > 0) row_lists[static_cast<std::size_t>(row)].push_back(f);
                }
            }
        } catch (const std::bad_alloc&) {
#pragma omp atomic write
            out_of_memory = true;
        }
        row_counts[static_cast<std::size_t>(row)] = n;
    }
    if (out_of_memory) throw std::bad_alloc();

    // Reflections beyond the capacity are included, since the threads counted them before any cut.
    for (int t = 0; t < nthreads; ++t)
        for (std::size_t i = 0; i < nimages; ++i) per_image[i] += image_counts[static_cast<std::size_t>(t) * nimages + i];
    std::int64_t count = 0;
    for (std::int64_t n : row_counts) count += n;
    if (capacity > 0) {
        std::size_t j = 0;
        // Within a row k and l were scanned in rising order, so joining the rows by h gives the
        // (h, k, l) order. Entries past the capacity are dropped.
        for (std::int32_t row = 0; row < nrows && j < capacity; ++row)
            for (const found_reflection& f : row_lists[static_cast<std::size_t>(row)]) {
                if (j >= capacity) break;
                index[j] = f.index;
                geometry_out[j] = f.geometry;
                ++j;
            }
    }
    // The number found, not the number written; a result above the capacity means the lists were
    // cut short.
    return static_cast<std::int32_t>(std::min<std::int64_t>(count, std::numeric_limits<std::int32_t>::max()));
}

raw_position raw_from_corrected(const spatial_corrections& c, float xc, float yc)
{
    // Non-finite coordinates are turned away first, because neither the clamp nor the rounding to
    // a grid index could handle them.
    if (!std::isfinite(xc) || !std::isfinite(yc) || c.grid.nx < 1 || c.grid.ny < 1)
        return {xc, yc, invalid_correction_mismatch};
    const float xmax = static_cast<float>(c.grid.nx), ymax = static_cast<float>(c.grid.ny);
    float x = xc, y = yc;
    for (int evaluation = 1;; ++evaluation) {
        // Clamping comes before the lookup and keeps every returned position on the detector. A
        // target outside it ends at the edge, with the remaining distance in err.
        x = std::clamp(x, 1.0f, xmax);
        y = std::clamp(y, 1.0f, ymax);
        const std::size_t g = c.grid.index_of(nint(x), nint(y));
        // A point without a valid correction makes the position unusable: its marker is no shift.
        if (!c.valid_at(g)) return {x, y, invalid_correction_mismatch};
        // Mismatch of raw + correction against the target. With a constant correction of 2.5 and
        // xc = 100, the first pass gives v = -2.5 and x = 97.5, and the second gives 0.
        float v = xc - x - c.x[g], a = yc - y - c.y[g];
        const float err = std::max(std::fabs(v), std::fabs(a));
        // Returns the position just evaluated, so err belongs to exactly that x and y and not to a
        // further step.
        if (err < inversion_tolerance || evaluation == inversion_evaluations) return {x, y, err};
        // Damps large jumps, each coordinate on its own: a step of -40 becomes -20. err was taken
        // before the halving.
        if (std::fabs(v) > 30) v *= 0.5f;
        if (std::fabs(a) > 30) a *= 0.5f;
        x += v;
        y += a;
    }
}

namespace {

// The distances of (x, y) to the positions and the index (from 0) of the smallest, or -1.
template <class Sink>
std::int32_t position_distances(const profile_positions& p, float x, float y, Sink&& sink)
{
    std::int32_t best = -1;
    float best_d = 0;
    for (std::size_t i = 0; i < p.x.size(); ++i) {
        const float dx = x - p.x[i], dy = y - p.y[i];
        // The widths are squared lengths, so d has no unit: dx = 10 with wx = 100 and dy = 0 gives
        // 1.
        const float d = dx * dx / p.wx + dy * dy / p.wy;
        sink(i, d);
        // The first position is taken unconditionally, and the strict comparison leaves a tie with
        // the lower index.
        if (best < 0 || d < best_d) {
            best = static_cast<std::int32_t>(i);
            best_d = d;
        }
    }
    return best;
}

}  // namespace

std::int32_t nearest_position(const profile_positions& positions, float x, float y)
{
    const std::int32_t best = position_distances(positions, x, y, [](std::size_t, float) {});
    return best < 0 ? 1 : best + 1;
}

std::int32_t nearest_position_weights(const profile_positions& positions, float x, float y, std::span<float> weights)
{
    // Only positions that have a weight slot take part, also in the search for the nearest; slots
    // beyond n are left as they were.
    const std::size_t n = std::min(positions.x.size(), weights.size());
    const profile_positions used{positions.x.first(n), positions.y.first(n), positions.wx, positions.wy};
    // weights serves first as storage for the distances, which the loop below turns into weights
    // in place.
    const std::int32_t best = position_distances(used, x, y, [&](std::size_t i, float d) { weights[i] = d; });
    if (best < 0) return 1;
    // Copied out because the loop overwrites this entry while later ones still need it.
    const float nearest = weights[static_cast<std::size_t>(best)];
    float sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Measured from the nearest, whose term is 1, so the sum is at least 1 however far away
        // all positions are. The cap keeps every term at exp(-20) or more. Distances 3 and 4 give
        // 1 and 0.368, normalised to 0.731 and 0.269.
        weights[i] = std::exp(-std::min(weights[i] - nearest, 20.0f));
        sum += weights[i];
    }
    for (std::size_t i = 0; i < n; ++i) weights[i] /= sum;
    return best + 1;
}

}  // namespace qem::integration

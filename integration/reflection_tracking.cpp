// Tracking of one reflection on one image: Bragg solution, reflection frame, predicted
// position and the integration box with ownership trimming between neighbours.
#include "integration/reflection_tracking.hpp"

#include <algorithm>
#include <cmath>

#include "integration/batch_reflections.hpp"
#include "toolkit/rounding.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::integration {

namespace {

using toolkit::vec3;

using toolkit::cross;
using toolkit::dot;
using toolkit::nint;

constexpr double degrees_per_radian_d = 57.29577951308232;
constexpr float squared_degrees_per_radian = 3282.8064f;

// Rounds an offset limited to the window's extent around `centre`.
std::int32_t window_end(float centre, float offset, std::int32_t lo, std::int32_t hi)
{
    const float limited = std::clamp(offset, static_cast<float>(lo) - centre, static_cast<float>(hi) - centre);
    return nint(centre + limited);
}

struct ownership {
    const toolkit::miller_index& hkl;
    const track_geometry& g;
    const toolkit::segment_geometry_record& seg;
    const spatial_corrections& c;
    std::span<const std::int32_t> image;

    // The pixel belongs when its scattering vector rounds to the indices. An untrusted pixel
    // (a module gap, a masked area) belongs as well when it does: the box keeps the part of
    // the spot it hides, which the integration leaves out of the pixels it uses and so out of
    // the recorded fraction, instead of cutting the box at it and taking the rest of the spot
    // for the whole.
    bool belongs(std::int32_t px, std::int32_t y) const
    {
        const std::size_t p = c.grid.index_of(px, y);
        if (!c.valid_at(p)) return false;
        const float cx = static_cast<float>(px) + c.x[p], cy = static_cast<float>(y) + c.y[p];
        vec3 v;
        for (int i = 0; i < 3; ++i) v[i] = cx * seg.a[i] + cy * seg.b[i] + seg.c[i];
        const float len = std::sqrt(dot(v, v));
        const vec3 s = {v[0] / len - g.s0[0], v[1] / len - g.s0[1], v[2] / len - g.s0[2]};
        for (int i = 0; i < 3; ++i) {
            const float f = g.q[i] * s[0] + g.q[3 + i] * s[1] + g.q[6 + i] * s[2];
            if (!(std::fabs(f) < 1e9f) || nint(f) != hkl[i]) return false;
        }
        return true;
    }
};

void empty_box(std::int32_t ny, std::span<std::int32_t> rows, track_result& r)
{
    if (rows.size() >= 2) {
        rows[0] = ny + 1;
        rows[1] = 0;
    }
    r.npix = 0;
}

}  // namespace

track_result track(const toolkit::miller_index& hkl, const track_geometry& g, const toolkit::segment_geometry_record& seg,
                   const spatial_corrections& c, std::span<const std::int32_t> image, std::span<std::int32_t> rows)
{
    track_result r;

    // Bragg solution in double precision.
    double x[3], s0[3] = {g.s0[0], g.s0[1], g.s0[2]};
    for (int i = 0; i < 3; ++i)
        x[i] = static_cast<double>(g.m[i]) * hkl[0] + static_cast<double>(g.m[3 + i]) * hkl[1] +
               static_cast<double>(g.m[6 + i]) * hkl[2];
    const double d2 = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
    const double h2 = s0[0] * s0[0] + s0[1] * s0[1] + s0[2] * s0[2];
    const double ix = s0[0] * x[0] + s0[1] * x[1] + s0[2] * x[2];
    double sd[3] = {s0[0], s0[1], s0[2]};
    if (d2 <= 0) {
        r.dist = 0;
    } else {
        const double j2 = d2 * h2 - ix * ix;
        if (j2 <= 0 || h2 - d2 / 4 <= 0) {
            r.dist = no_bragg_solution;
        } else {
            const double j = std::sqrt((h2 - d2 / 4) * d2 / j2);
            const double gg = (d2 / 2 + ix * j) / h2;
            for (int i = 0; i < 3; ++i) sd[i] = (1 - gg) * s0[i] + j * x[i];
            const double k = j - gg * ix / d2;
            const double angle = std::asin(std::sqrt(std::max(0.0, 1 - k * k))) * degrees_per_radian_d;
            r.dist = static_cast<float>(d2 + 2 * ix >= 0 ? angle : -angle);
        }
    }
    const vec3 s = {static_cast<float>(sd[0]), static_cast<float>(sd[1]), static_cast<float>(sd[2])};

    // Reflection frame.
    const vec3 sxs0 = cross(s, g.s0);
    const float sxs0_norm = std::sqrt(dot(sxs0, sxs0));
    const float ss0 = dot(s, g.s0), ss = dot(s, s);
    vec3 e2 = {s[0] * ss0 - g.s0[0] * ss, s[1] * ss0 - g.s0[1] * ss, s[2] * ss0 - g.s0[2] * ss};
    r.sin2t = sxs0_norm / std::sqrt(ss * dot(g.s0, g.s0));
    const float w = squared_degrees_per_radian * std::fabs(g.qx * g.qy * seg.dist);
    r.e3w = {w * s[0], w * s[1], w * s[2]};
    r.e1 = sxs0;
    r.e2 = e2;
    if (rows.size() < 2 * (static_cast<std::size_t>(g.ny) + 1) || g.nx < 1 || g.ny < 1 ||
        image.size() < static_cast<std::size_t>(g.nx) * static_cast<std::size_t>(g.ny) || !(sxs0_norm >= 1e-6f)) {
        empty_box(g.ny, rows, r);
        return r;
    }
    const float e2_norm = std::sqrt(dot(e2, e2));
    for (int i = 0; i < 3; ++i) {
        r.e1[i] = sxs0[i] / sxs0_norm;
        r.e2[i] = e2[i] / e2_norm;
    }

    // Predicted position on the segment; a beam that runs away from it or along it misses it.
    const vec3 dx = {seg.axes[0], seg.axes[1], seg.axes[2]}, dy = {seg.axes[3], seg.axes[4], seg.axes[5]},
               dn = {seg.axes[6], seg.axes[7], seg.axes[8]};
    const float a = dot(dx, s), b = dot(dy, s), cc = dot(dn, s);
    if (!(seg.dist * cc > 0)) {
        empty_box(g.ny, rows, r);
        return r;
    }
    const float t = seg.dist / cc;
    r.xr = t * a / g.qx + seg.orgx;
    r.yr = t * b / g.qy + seg.orgy;
    const raw_position raw = raw_from_corrected(c, r.xr, r.yr);
    r.xr = raw.x;
    r.yr = raw.y;
    const std::int32_t px = nint(raw.x), py = nint(raw.y);
    if (raw.err > 1.5f || px < seg.x1 || px > seg.x2 || py < seg.y1 || py > seg.y2 ||
        image[static_cast<std::size_t>(py - 1) * static_cast<std::size_t>(g.nx) + static_cast<std::size_t>(px - 1)] < 0) {
        empty_box(g.ny, rows, r);
        return r;
    }

    // Rows of the cone of half-angle delta_b around the diffracted beam.
    const float sb = std::sin(g.delta_b / toolkit::degrees_per_radian);
    const float s2 = sb * sb;
    const float cw = b * b + cc * cc - s2, cv = a * a + cc * cc - s2;
    const float ca = a * a * b * b - cw * cv;
    const float cb = s2 * t * b * (a * a + cw);
    const float cc2 = s2 * t * t * (s2 * a * a + cw);
    const float disc = cb * cb - ca * cc2;
    if (cw == 0 || ca == 0 || !(disc >= 0)) {
        empty_box(g.ny, rows, r);
        return r;
    }
    const float root = std::sqrt(disc) / std::fabs(ca);
    const std::int32_t first_row = std::max(seg.y1, window_end(r.yr, (-cb / ca - root) / g.qy, seg.y1, seg.y2));
    const std::int32_t last_row = std::min(seg.y2, window_end(r.yr, (root - cb / ca) / g.qy, seg.y1, seg.y2));

    const ownership own{hkl, g, seg, c, image};
    std::int32_t kept_first = 0, kept_last = -1;  // first and last non-empty row
    for (std::int32_t y = first_row; y <= last_row; ++y) {
        std::int32_t lo = g.nx + 1, hi = 0;
        const float yy = static_cast<float>(y - py) * g.qy;
        const float e = -a * (s2 * t + b * yy);
        const float rr = e * e - (cv * yy * yy - s2 * t * (t + 2 * b * yy)) * cw;
        if (rr >= 0) {
            const float rw = std::sqrt(rr) / std::fabs(cw);
            lo = std::max(seg.x1, window_end(r.xr, (e / (-cw) - rw) / g.qx, seg.x1, seg.x2));
            hi = std::min(seg.x2, window_end(r.xr, (rw - e / cw) / g.qx, seg.x1, seg.x2));
            while (lo <= hi && !own.belongs(lo, y)) ++lo;
            while (hi >= lo && !own.belongs(hi, y)) --hi;
            if (lo > hi) {
                lo = g.nx + 1;
                hi = 0;
            }
        }
        const std::size_t at = 2 + 2 * static_cast<std::size_t>(y - first_row);
        rows[at] = lo;
        rows[at + 1] = hi;
        if (lo <= hi) {
            if (kept_last < kept_first) kept_first = y;
            kept_last = y;
            r.npix += hi - lo + 1;
        }
    }
    if (kept_last < kept_first) {
        empty_box(g.ny, rows, r);
        return r;
    }
    // Drop the empty rows at both ends.
    const std::size_t from = 2 + 2 * static_cast<std::size_t>(kept_first - first_row);
    const std::size_t count = 2 * static_cast<std::size_t>(kept_last - kept_first + 1);
    std::copy(rows.begin() + static_cast<std::ptrdiff_t>(from), rows.begin() + static_cast<std::ptrdiff_t>(from + count),
              rows.begin() + 2);
    rows[0] = kept_first;
    rows[1] = kept_last;
    return r;
}

}  // namespace qem::integration

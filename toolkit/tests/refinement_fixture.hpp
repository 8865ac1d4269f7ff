// Synthetic rotation experiments for the refinement tests: a detector of one or more
// segments, a crystal of a given system, and indexed observations predicted with the
// geometry routines (det2lab, goniostat_frame_of, predict_reflection) and then made exact with the refinement model.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "toolkit/geometry.hpp"
#include "toolkit/refinement.hpp"
#include "toolkit/refinement_model.hpp"
#include "toolkit/unit_cell.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::toolkit::testing {

using toolkit::mat_mul;

inline matrix3 rotation(vec3 u, float angle)
{
    matrix3 r;
    rotation_matrix(u, std::cos(angle), std::sin(angle), r);
    return r;
}

inline cell_constants true_cell(int crystal_system)
{
    switch (crystal_system) {
    case 2: return {41, 53, 62, 90, 90, 104};
    case 3: return {41, 53, 62, 90, 104, 90};
    case 4: return {41, 53, 62, 90, 90, 90};
    case 5: return {45, 45, 62, 90, 90, 90};
    case 6: return {48, 48, 48, 78, 78, 78};
    case 7: return {45, 45, 62, 90, 90, 120};
    case 8: return {52, 52, 52, 90, 90, 90};
    default: return {41, 53, 62, 84, 96, 103};
    }
}

struct experiment {
    // Detector.
    std::int32_t nx = 2000, ny = 2000;
    float qx = 0.172f, qy = 0.172f;
    float orgx = 1010.5f, orgy = 985.25f, distance = 160.0f;
    matrix3 ed = identity_matrix3;
    std::vector<segment_geometry_record> segments;
    // Goniostat and crystal.
    vec3 axis{0.9998f, 0.012f, -0.015f};
    vec3 beam{0.003f, -0.002f, 1.0f};  // scaled to 1/lambda below
    float wavelength = 1.0f;
    std::int32_t crystal_system = 1;
    matrix3 u = rotation({0.3f, -0.6f, 0.5f}, 0.9f);
    cell_constants reciprocal_cell{};
    // Rotation.
    float sigma = 0.15f, phi0 = 0.0f, delta_phi = 0.2f, phi_range = 60.0f;
    // Observations.
    std::vector<std::int16_t> h, k, l, seg;
    std::vector<float> x, y, phi;

    refinement_observations observations() const { return {h, k, l, seg, x, y, phi}; }
};

// One segment, or a 2 x 2 mosaic of slightly tilted and shifted segments.
inline void set_segments(experiment& e, bool mosaic)
{
    e.segments.clear();
    if (!mosaic) {
        segment_geometry_record s;
        s.x1 = 1, s.x2 = e.nx, s.y1 = 1, s.y2 = e.ny;
        e.segments.push_back(s);
        return;
    }
    const float tilt[4][3] = {{0.01f, -0.02f, 0.015f}, {-0.012f, 0.01f, 0.02f}, {0.02f, 0.005f, -0.01f}, {0, 0, 0}};
    for (int j = 0; j < 4; ++j) {
        segment_geometry_record s;
        s.x1 = j % 2 == 0 ? 1 : e.nx / 2 + 1;
        s.x2 = j % 2 == 0 ? e.nx / 2 : e.nx;
        s.y1 = j < 2 ? 1 : e.ny / 2 + 1;
        s.y2 = j < 2 ? e.ny / 2 : e.ny;
        vec3 t{tilt[j][0], tilt[j][1], tilt[j][2]};
        float a = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
        s.eds = a > 0 ? rotation(t, a) : identity_matrix3;
        s.orgxs = 3.0f * float(j) - 4.0f;
        s.orgys = 2.5f - 1.5f * float(j);
        s.fs = 0.6f * float(j) - 0.8f;
        e.segments.push_back(s);
    }
}

inline experiment make_experiment(int crystal_system, bool mosaic)
{
    experiment e;
    e.crystal_system = crystal_system;
    e.ed = mat_mul(rotation({0.2f, 1.0f, 0.1f}, 0.02f), identity_matrix3);
    float n = std::sqrt(e.beam[0] * e.beam[0] + e.beam[1] * e.beam[1] + e.beam[2] * e.beam[2]);
    for (float& v : e.beam) v /= n * e.wavelength;
    e.reciprocal_cell = invert_cell(true_cell(crystal_system)).cell;
    set_segments(e, mosaic);
    return e;
}

// The fixed inputs of a refinement of the experiment's observations.
inline refinement_settings settings_of(const experiment& e, std::int32_t min_segment_observations = 20)
{
    refinement_settings s;
    s.crystal_system = e.crystal_system;
    s.qx = e.qx;
    s.qy = e.qy;
    s.sigma = e.sigma;
    s.phi0 = e.phi0;
    s.delta_phi = e.delta_phi;
    s.min_segment_observations = min_segment_observations;
    return s;
}

// The refinement state of the experiment's geometry (as the driver builds it).
inline refinement_state make_state(const experiment& e)
{
    refinement_state s;
    float an = std::sqrt(e.axis[0] * e.axis[0] + e.axis[1] * e.axis[1] + e.axis[2] * e.axis[2]);
    for (int i = 0; i < 3; ++i) {
        s.axis[i] = e.axis[i] / double(an);
        s.beam[i] = e.beam[i];
    }
    matrix3 b = mat_mul(e.u, standard_basis(e.reciprocal_cell));
    for (int i = 0; i < 9; ++i) s.recip[i] = b[i];
    for (int i = 0; i < 3; ++i)
        s.origin[i] = -double(e.orgx) * e.qx * e.ed[i] - double(e.orgy) * e.qy * e.ed[3 + i] + double(e.distance) * e.ed[6 + i];
    for (const segment_geometry_record& r : e.segments) {
        segment_state ss;
        matrix3 ax = mat_mul(e.ed, r.eds);
        for (int i = 0; i < 9; ++i) ss.axes[i] = ax[i];
        for (int i = 0; i < 3; ++i)
            ss.offset[i] = -double(e.qx) * r.orgxs * ax[i] - double(e.qy) * r.orgys * ax[3 + i] + double(r.fs) * ax[6 + i];
        s.segments.push_back(ss);
    }
    return s;
}

inline refinement_problem make_problem(const experiment& e, const std::string& job = " ORIENTATION")
{
    refinement_problem p;
    p.obs = e.observations();
    p.qx = e.qx;
    p.qy = e.qy;
    p.sigma = e.sigma;
    p.phi0 = e.phi0;
    p.delta_phi = e.delta_phi;
    p.crystal_system = e.crystal_system;
    p.job = job;
    p.job.resize(80, ' ');
    p.segment_jobs.assign(e.segments.size(), std::string(80, ' '));
    p.mode = refinement_mode::global;
    return p;
}

// Predicts the reflections of the experiment with det2lab, goniostat_frame_of and predict_reflection: every (h, k, l)
// within the limits that diffracts inside the rotation range and lands inside a segment
// window, both diffracting positions, zeta above 0.05.
inline void predict_with_geometry(experiment& e, int hmax, int stride = 1)
{
    det2lab(e.qx, e.qy, e.orgx, e.orgy, e.distance, e.ed, e.segments);
    goniostat_frame g = goniostat_frame_of(e.axis, e.beam);
    matrix3 recip_lab = mat_mul(e.u, standard_basis(e.reciprocal_cell));
    matrix3 recip_g;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) {
            float s = 0;
            for (int m = 0; m < 3; ++m) s += g.frame[3 * i + m] * recip_lab[3 * j + m];
            recip_g[3 * j + i] = s;
        }
    e.h.clear(), e.k.clear(), e.l.clear(), e.seg.clear(), e.x.clear(), e.y.clear(), e.phi.clear();
    for (int h = -hmax; h <= hmax; h += stride)
        for (int k = -hmax; k <= hmax; k += stride)
            for (int l = -hmax; l <= hmax; l += stride)
                for (float ref : {0.0f, 3.14159265f}) {
                    // Search every segment: the first whose window holds the position.
                    for (std::size_t s = 0; s < e.segments.size(); ++s) {
                        const segment_geometry_record& sg = e.segments[s];
                        segment_prediction r = predict_reflection(h, k, l, sg.axes, g.frame, recip_g, g.s0g, e.beam,
                                                                  std::cos(ref), std::sin(ref));
                        if (r.status != 0 || r.zeta < 0.05f || r.sd[2] * sg.dist <= 0) break;
                        float phi = ref * degrees_per_radian + r.phi_deg;
                        phi -= 360.0f * std::floor(phi / 360.0f);
                        if (phi < e.phi0 + 1.0f || phi > e.phi0 + e.phi_range - 1.0f) break;
                        float px = sg.orgx + sg.dist * r.sd[0] / (e.qx * r.sd[2]);
                        float py = sg.orgy + sg.dist * r.sd[1] / (e.qy * r.sd[2]);
                        if (px < float(sg.x1) || px > float(sg.x2) + 1 || py < float(sg.y1) || py > float(sg.y2) + 1) continue;
                        e.h.push_back(std::int16_t(h));
                        e.k.push_back(std::int16_t(k));
                        e.l.push_back(std::int16_t(l));
                        e.seg.push_back(std::int16_t(s + 1));
                        e.x.push_back(px);
                        e.y.push_back(py);
                        e.phi.push_back(phi);
                        break;
                    }
                }
}

// Moves every observation onto the prediction of the refinement model for the state of the
// experiment, so that the true geometry leaves no residual.
inline void make_exact(experiment& e)
{
    refinement_state s = make_state(e);
    refinement_problem p = make_problem(e);
    model_directions d;
    model_directions_of(p.job, e.crystal_system, s, d);
    std::vector<std::size_t> keep;
    for (std::size_t i = 0; i < e.h.size(); ++i) {
        derivative_record rec;
        std::uint8_t flag = 1;
        predict_observation(i, p, s, d, rec, flag);
        if (!flag) continue;
        e.x[i] -= rec.x[0] / e.qx;
        e.y[i] -= rec.y[0] / e.qy;
        e.phi[i] -= rec.phi[0];
        keep.push_back(i);
    }
    std::size_t n = 0;
    for (std::size_t i : keep) {
        e.h[n] = e.h[i], e.k[n] = e.k[i], e.l[n] = e.l[i], e.seg[n] = e.seg[i];
        e.x[n] = e.x[i], e.y[n] = e.y[i], e.phi[n] = e.phi[i];
        ++n;
    }
    e.h.resize(n), e.k.resize(n), e.l.resize(n), e.seg.resize(n), e.x.resize(n), e.y.resize(n), e.phi.resize(n);
}

// The Lorentz factor zeta of observation i, from its diffracted direction at the observed
// spot (the segments as predict_with_geometry leaves them): |m . unit(s x s0)|.
inline double zeta_at(const experiment& e, std::size_t i)
{
    const segment_geometry_record& g = e.segments[std::size_t(e.seg[i] - 1)];
    dvec3 s{};
    for (int j = 0; j < 3; ++j) s[j] = double(e.x[i]) * g.a[j] + double(e.y[i]) * g.b[j] + g.c[j];
    const dvec3 m{e.axis[0], e.axis[1], e.axis[2]}, s0{e.beam[0], e.beam[1], e.beam[2]};
    const dvec3 n = cross(s, s0);
    return std::fabs(dot(m, n)) / std::sqrt(dot(m, m) * dot(n, n));
}

// The mean of a Gaussian of centre mu and width s cut to [a, b]: mu + s (pdf(t_a) - pdf(t_b)) /
// (cdf(t_b) - cdf(t_a)), t = (end - mu) / s.
inline double cut_gaussian_mean(double mu, double s, double a, double b)
{
    const double ta = (a - mu) / s, tb = (b - mu) / s;
    const double pdf_a = std::exp(-ta * ta / 2), pdf_b = std::exp(-tb * tb / 2);
    const double mass = 0.5 * (std::erfc(ta / std::sqrt(2.0)) - std::erfc(tb / std::sqrt(2.0)));
    return mu + s * (pdf_a - pdf_b) / (std::sqrt(2 * 3.14159265358979323846) * mass);
}

inline void add_noise(experiment& e, float sigma_px, float sigma_deg, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (std::size_t i = 0; i < e.x.size(); ++i) {
        e.x[i] += sigma_px * n(rng);
        e.y[i] += sigma_px * n(rng);
        e.phi[i] += sigma_deg * n(rng);
    }
}

}  // namespace qem::toolkit::testing

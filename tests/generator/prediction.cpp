// Prediction of the reflections of a rotation sweep from first principles: the reciprocal
// lattice point p(phi) = R(m, phi) D(phi) p0 crosses the Ewald sphere where |s0 + p|^2 = |s0|^2.
#include "tests/generator/prediction.hpp"

#include <algorithm>
#include <cmath>

#include "tests/generator/random_numbers.hpp"

namespace qem::generator {

namespace {

// The two spindle angles (radians, each in (-2pi, 2pi)) at which R(m, phi) q lies on the Ewald
// sphere of s0; false when q never reaches it. With q = q_par + q_perp (along and across m):
// s0.p(phi) = s0.q_par + cos(phi) s0.q_perp + sin(phi) s0.(m x q) = -|q|^2 / 2.
bool diffracting_angles(const vec3& s0, const vec3& m, const vec3& q, double& phi_minus, double& phi_plus)
{
    const vec3 q_par = dot(q, m) * m;
    const vec3 q_perp = q - q_par;
    const double a = dot(s0, q_perp);
    const double b = dot(s0, cross(m, q));
    const double c = -0.5 * dot(q, q) - dot(s0, q_par);
    const double rho = std::hypot(a, b);
    if (!(rho > 0) || std::fabs(c) > rho) return false;
    const double base = std::atan2(b, a), half = std::acos(c / rho);
    phi_minus = base - half;
    phi_plus = base + half;
    return true;
}

// Ewald-sphere function of the drifting crystal: 2 s0.p(phi) + |p|^2, zero where it diffracts.
double ewald_function(const experiment& e, const vec3& p0, double phi)
{
    const vec3 p = rotation(e.m, radians(phi)) * (e.drift_at(phi) * p0);
    return 2 * dot(e.s0, p) + dot(p0, p0);
}

// With a drift the diffraction condition depends on phi twice over. Starting from the
// undrifted angle `phi` (degrees), the interval around it is widened until the function changes
// sign across it, and the crossing is then found by bisection. False when none is found within
// 20 degrees.
bool drifted_angle(const experiment& e, const vec3& p0, double& phi)
{
    double lo = phi, hi = phi, width = 1e-3;
    double g_lo = ewald_function(e, p0, lo), g_hi = g_lo;
    if (g_lo == 0) return true;
    while ((g_lo < 0) == (g_hi < 0)) {
        if (width > 20) return false;
        lo = phi - width;
        hi = phi + width;
        g_lo = ewald_function(e, p0, lo);
        g_hi = ewald_function(e, p0, hi);
        width *= 2;
    }
    for (int i = 0; i < 200 && hi - lo > 1e-12; ++i) {
        const double mid = 0.5 * (lo + hi);
        const double g = ewald_function(e, p0, mid);
        if ((g < 0) == (g_lo < 0)) {
            lo = mid;
            g_lo = g;
        } else {
            hi = mid;
        }
    }
    phi = 0.5 * (lo + hi);
    return true;
}

}  // namespace

double polarization_factor(const experiment& e, const vec3& s)
{
    // Fraction p of the beam has its electric vector along u = n x beam, the rest along n:
    // P = p (1 - (s.u)^2) + (1 - p) (1 - (s.n)^2) for the unit diffracted direction s.
    const vec3 su = unit(s);
    const vec3 u = unit(cross(e.polarization_normal, e.s0));
    const double p = e.options.polarization;
    const double su_u = dot(su, u), su_n = dot(su, e.polarization_normal);
    return p * (1 - su_u * su_u) + (1 - p) * (1 - su_n * su_n);
}

bool weakened_by_pseudo_translation(const simulation_options& o, const miller_index& h)
{
    const vec3& t = o.pseudo_translation;
    const double phase = h[0] * t[0] + h[1] * t[1] + h[2] * t[2];
    return std::fabs(phase - std::round(phase)) > 1e-6;
}

double true_intensity(const simulation_options& o, const reflection_symmetry& sym, const miller_index& h, double d)
{
    const miller_index c = sym.canonical(h);
    const std::uint64_t r = hash_seed(o.seed ^ 0x5157494C534F4EULL, c[0], c[1], c[2]);
    const double u1 = uniform01(mix64(r)), u2 = uniform01(mix64(r + 1));
    // The pseudo-translation is judged on the canonical index, so that equivalent reflections
    // stay equal even for a translation that the group's rotations do not keep.
    const double weakness = weakened_by_pseudo_translation(o, c) ? o.pseudo_weakness : 1.0;
    const double mean =
        o.mean_intensity * sym.epsilon(h) * std::exp(-o.wilson_b / (2 * d * d)) / weakness;
    if (sym.centric(h)) {
        const double g = std::sqrt(-2 * std::log(1 - u1)) * std::cos(2 * pi * u2);
        return mean * g * g;
    }
    return -mean * std::log(1 - u1);
}

std::vector<predicted_reflection> predict_reflections(const experiment& e)
{
    const simulation_options& o = e.options;
    const reflection_symmetry sym(*e.group);
    const mat3 recip0 = reciprocal_axes(e.axes0);
    const double phi_first = o.starting_angle;
    const double phi_last = o.starting_angle + o.frames * o.oscillation;
    const double dstar_max = 1 / e.d_min;
    const int hmax = static_cast<int>(std::floor(norm(column(e.axes0, 0)) * dstar_max));
    const int kmax = static_cast<int>(std::floor(norm(column(e.axes0, 1)) * dstar_max));
    const int lmax = static_cast<int>(std::floor(norm(column(e.axes0, 2)) * dstar_max));

    std::vector<predicted_reflection> out;
    for (int h = -hmax; h <= hmax; ++h)
        for (int k = -kmax; k <= kmax; ++k)
            for (int l = -lmax; l <= lmax; ++l) {
                const miller_index hkl{h, k, l};
                if (h == 0 && k == 0 && l == 0) continue;
                const vec3 p0 = recip0 * vec3{double(h), double(k), double(l)};
                const double dstar = norm(p0);
                if (dstar > dstar_max || is_systematically_absent(*e.group, hkl)) continue;

                // A point that cannot reach the Ewald sphere undrifted is left out even with a
                // drift: only grazing points at the edge of the limiting sphere are lost.
                double base[2];
                if (!diffracting_angles(e.s0, e.m, p0, base[0], base[1])) continue;
                // A point that touches the sphere has one diffracting position, not two.
                const int branches = std::fabs(base[1] - base[0]) < 1e-12 ? 1 : 2;
                for (int branch = 0; branch < branches; ++branch) {
                    // Width of the rotation profile from the undrifted geometry, to choose the
                    // turns of the spindle that reach into the sweep.
                    const vec3 s_base = e.s0 + rotation(e.m, base[branch]) * p0;
                    const double zeta_base = dot(e.m, unit(cross(s_base, e.s0)));
                    if (std::fabs(zeta_base) < minimum_zeta) continue;
                    const double width = 5 * o.mosaicity / std::fabs(zeta_base) + std::fabs(o.drift) * o.frames;
                    const double phi_base = degrees(base[branch]);
                    const double k_lo = std::ceil((phi_first - width - phi_base) / 360.0);
                    const double k_hi = std::floor((phi_last + width - phi_base) / 360.0);
                    for (double turn = k_lo; turn <= k_hi; turn += 1) {
                        double phi = phi_base + 360.0 * turn;
                        if (o.drift != 0 && !drifted_angle(e, p0, phi)) continue;

                        predicted_reflection r;
                        r.hkl = hkl;
                        r.d = 1 / dstar;
                        r.phi = phi;
                        r.s = e.s0 + rotation(e.m, radians(phi)) * (e.drift_at(phi) * p0);
                        r.zeta = dot(e.m, unit(cross(r.s, e.s0)));
                        if (std::fabs(r.zeta) < minimum_zeta) continue;
                        r.sigma_phi = o.mosaicity / std::fabs(r.zeta);
                        if (phi + 5 * r.sigma_phi <= phi_first || phi - 5 * r.sigma_phi >= phi_last) continue;

                        r.segment = -1;
                        for (int seg = 0; seg < static_cast<int>(e.segments.size()); ++seg) {
                            double x = 0, y = 0;
                            if (!e.project(seg, r.s, x, y)) continue;
                            const detector_segment& w = e.segments[static_cast<std::size_t>(seg)];
                            if (x >= w.x1 - 0.5 && x <= w.x2 + 0.5 && y >= w.y1 - 0.5 && y <= w.y2 + 0.5) {
                                r.segment = seg;
                                r.x = x;
                                r.y = y;
                                break;
                            }
                        }
                        if (r.segment < 0) continue;
                        r.z = e.frame_coordinate(phi);

                        const double lorentz = 1 / std::fabs(dot(e.m, cross(unit(r.s), unit(e.s0))));
                        r.lp = polarization_factor(e, r.s) * lorentz;
                        r.centric = sym.centric(hkl);
                        r.epsilon = sym.epsilon(hkl);
                        r.intensity = true_intensity(o, sym, hkl, r.d);
                        out.push_back(r);
                    }
                }
            }
    std::stable_sort(out.begin(), out.end(), [](const predicted_reflection& a, const predicted_reflection& b) {
        return a.phi < b.phi;
    });
    return out;
}

}  // namespace qem::generator

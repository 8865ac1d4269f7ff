// Prediction of indexed observations for the geometry refinement, with analytic first
// derivatives of the residuals in every parameter slot.
#include "toolkit/refinement_model.hpp"

#include <cmath>
#include <numbers>

#include "toolkit/erfint.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::toolkit {

namespace {

constexpr double deg_per_rad = 180.0 / std::numbers::pi;
// The most frames over which a rotation profile is summed frame by frame. The sum over frames
// equals the continuous profile to rounding once a frame is a small part of its width; beyond
// this many frames over its ten standard deviations (each frame then a thousandth of one) the
// continuous profile is taken, so that a very thin oscillation range costs no more.
constexpr std::int64_t most_profile_frames = 10000;
// The least part of a rotation profile cut at an end of the sweep that is predicted.
constexpr double least_recorded_fraction = 1e-3;
constexpr double cut_profile_extent = 8;  // widths summed each side of a cut profile

dvec3 add(const dvec3& u, const dvec3& v) { return {u[0] + v[0], u[1] + v[1], u[2] + v[2]}; }
dvec3 scale(const dvec3& v, double s) { return {v[0] * s, v[1] * s, v[2] * s}; }
// m^T v
dvec3 tmul(const dmatrix3& m, const dvec3& v) { return {dot(column(m, 0), v), dot(column(m, 1), v), dot(column(m, 2), v)}; }

dmatrix3 from_cols(const dvec3& a, const dvec3& b, const dvec3& c)
{
    return {a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]};
}

// Derivative of unit(c) for a change dc of c, with e = unit(c) and n = |c|.
dvec3 unit_derivative(const dvec3& e, double n, const dvec3& dc)
{
    const double p = dot(e, dc);
    return {(dc[0] - e[0] * p) / n, (dc[1] - e[1] * p) / n, (dc[2] - e[2] * p) / n};
}

bool names(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Nearest integer, halves away from zero.
double nint(double v) { return std::round(v); }

}  // namespace

std::int32_t cell_parameter_count(std::int32_t crystal_system)
{
    static constexpr std::int32_t count[] = {0, 6, 4, 4, 3, 2, 2, 2, 1};
    return crystal_system >= 1 && crystal_system <= 8 ? count[crystal_system] : 0;
}

std::int32_t model_directions_of(std::string_view job, std::int32_t crystal_system, const refinement_state& state,
                                 model_directions& d)
{
    const dvec3& axis = state.axis;
    const dvec3& beam = state.beam;
    const dvec3 c1 = cross(axis, beam);
    const dvec3 c2 = axis;
    const dvec3 c3 = cross(c1, axis);
    const double n1 = norm(c1), n2 = norm(c2), n3 = norm(c3);
    if (n1 < 1e-6 || n2 < 1e-6 || n3 < 1e-6) return -1;
    const dvec3 e1 = scale(c1, 1 / n1), e2 = scale(c2, 1 / n2), e3 = scale(c3, 1 / n3);
    d.eg = from_cols(e1, e2, e3);
    d.s0g = tmul(d.eg, beam);
    if (d.s0g[2] == 0) return -1;

    d.ds0[0] = e1;
    const dvec3 u = cross(e1, beam);
    const double nu = norm(u);
    d.ds0[1] = nu > 0 ? scale(u, 1 / nu) : u;
    d.daxis[0] = e3;
    d.daxis[1] = e1;

    // Exact derivatives of the normalised frame and of S0G(2), S0G(3) when the axis moves
    // along e3 or e1 (slots 1, 2) and when the beam moves along e1 or u (slots 3, 4).
    for (int s = 0; s < 4; ++s) {
        dvec3 da{}, db{};
        if (s < 2)
            da = d.daxis[s];
        else
            db = d.ds0[s - 2];
        const dvec3 dc1 = add(cross(da, beam), cross(axis, db));
        const dvec3 dc2 = da;
        const dvec3 dc3 = add(cross(dc1, axis), cross(c1, da));
        const dvec3 de1 = unit_derivative(e1, n1, dc1);
        const dvec3 de2 = unit_derivative(e2, n2, dc2);
        const dvec3 de3 = unit_derivative(e3, n3, dc3);
        d.deg[s] = from_cols(de1, de2, de3);
        d.ds0g2[s] = dot(de2, beam) + dot(e2, db);
        d.ds0g3[s] = dot(de3, beam) + dot(e3, db);
    }

    // Small rotations of the basis about the laboratory axes: each column crossed from the left.
    const dmatrix3& aa = state.recip;
    for (int k = 0; k < 3; ++k) {
        dvec3 ek{};
        ek[k] = 1;
        d.daa[k] = from_cols(cross(ek, column(aa, 0)), cross(ek, column(aa, 1)), cross(ek, column(aa, 2)));
    }

    d.cell_count = names(job, "CELL") ? cell_parameter_count(crystal_system) : 0;
    for (int i = 3; i < 9; ++i) d.daa[i] = {};
    const dvec3 a = column(aa, 0), b = column(aa, 1), c = column(aa, 2), z{};
    const dvec3 m = scale(add(add(a, b), c), 1.0 / 3.0);
    auto D = [&](int i, const dvec3& x, const dvec3& y, const dvec3& w) { d.daa[3 + i] = from_cols(x, y, w); };
    switch (d.cell_count == 0 ? 0 : crystal_system) {
    case 1:  // a symmetric strain of the reciprocal basis
        D(0, a, z, z);
        D(1, b, a, z);
        D(2, c, z, a);
        D(3, z, b, z);
        D(4, z, c, b);
        D(5, z, z, c);
        break;
    case 2:
        D(0, a, z, z);
        D(1, b, a, z);
        D(2, z, b, z);
        D(3, z, z, c);
        break;
    case 3:
        D(0, a, z, z);
        D(1, c, z, a);
        D(2, z, b, z);
        D(3, z, z, c);
        break;
    case 4:
        D(0, a, z, z);
        D(1, z, b, z);
        D(2, z, z, c);
        break;
    case 5:
    case 7:
        D(0, a, b, z);
        D(1, z, z, c);
        break;
    case 6:  // the rhombohedral angle, then the scale along the three-fold direction
        D(0, add(a, scale(m, -1)), add(b, scale(m, -1)), add(c, scale(m, -1)));
        D(1, m, m, m);
        break;
    case 8:
        D(0, a, b, c);
        break;
    default:
        break;
    }
    return d.cell_count;
}

void predict_observation(std::size_t i, const refinement_problem& problem, const refinement_state& state,
                         const model_directions& d, derivative_record& rec, std::uint8_t& flag)
{
    rec = derivative_record{};
    if (flag == 0) return;
    const refinement_observations& obs = problem.obs;
    const int sn1 = obs.segment[i];
    if (sn1 < 1 || std::size_t(sn1) > state.segments.size()) {
        flag = 0;
        return;
    }
    const segment_state& seg = state.segments[std::size_t(sn1 - 1)];
    const dvec3 orgl = add(state.origin, seg.offset);
    const dvec3 sx = column(seg.axes, 0), sy = column(seg.axes, 1), sn = column(seg.axes, 2);
    const dvec3 o{dot(orgl, sx), dot(orgl, sy), dot(orgl, sn)};

    const reindex_matrix& r = problem.reidx;
    const std::int32_t h = obs.h[i], k = obs.k[i], l = obs.l[i];
    const dvec3 hkl{double(r[0] * h + r[1] * k + r[2] * l + r[3]), double(r[4] * h + r[5] * k + r[6] * l + r[7]),
                    double(r[8] * h + r[9] * k + r[10] * l + r[11])};
    const dvec3 x0 = mat_vec(state.recip, hkl);
    const dvec3 p = tmul(d.eg, x0);
    const double P = dot(x0, x0);
    const double T = dot(d.s0g, d.s0g);
    if (P / 4 >= T) {
        flag = 0;
        return;
    }
    const double rho2 = P - p[1] * p[1];
    const double z = -(p[1] * d.s0g[1] + P / 2) / d.s0g[2];
    const double q = rho2 - z * z;
    if (q <= 0) {
        flag = 0;
        return;
    }
    const double phio = obs.phi[i];
    double x = std::sqrt(q);
    if (std::cos(phio / deg_per_rad) * p[0] + std::sin(phio / deg_per_rad) * p[2] < 0) x = -x;
    const double cosphi = (x * p[0] + z * p[2]) / rho2;
    const double sinphi = (x * p[2] - z * p[0]) / rho2;

    const dvec3 e1 = column(d.eg, 0), e2 = column(d.eg, 1), e3 = column(d.eg, 2);
    const dvec3 sg{d.s0g[0] + x, d.s0g[1] + p[1], d.s0g[2] + z};
    const dvec3 S = mat_vec(d.eg, sg);
    const dvec3 sd{dot(S, sx), dot(S, sy), dot(S, sn)};
    if (sd[2] == 0) {
        flag = 0;
        return;
    }
    const double tx = sd[0] / sd[2], ty = sd[1] / sd[2];
    const double rx = o[2] * tx - o[0] - double(problem.qx) * obs.x[i];
    const double ry = o[2] * ty - o[1] - double(problem.qy) * obs.y[i];

    // The rotation profile, widened for reflections close to the rotation axis.
    const double zeta = std::fabs(x * d.s0g[2]) / std::sqrt((T - P / 4) * P);
    const double sig = problem.sigma / zeta;
    // A profile wider than a full turn cannot be compared with an observed angle, and its
    // frame range would not be representable.
    if (!(std::isfinite(sig) && 5 * sig <= 180.0)) {
        flag = 0;
        return;
    }
    double phic = std::atan2(sinphi, cosphi) * deg_per_rad;
    const double dd = phic - phio;
    phic = phio + dd - 360.0 * nint(dd / 360.0);

    const double dphi = problem.delta_phi, phi0 = problem.phi0;
    std::int64_t k1 = std::int64_t(std::ceil((phic - phi0 - 5 * sig) / dphi));
    std::int64_t k2 = std::int64_t(std::ceil((phic - phi0 + 5 * sig) / dphi));
    // A profile that reaches beyond the sweep was observed only over its recorded frames: its
    // centroid lies off the computed angle, towards the middle of the sweep.
    const bool bounded = problem.last_frame >= problem.first_frame;
    const bool cut = bounded && (k1 < problem.first_frame || k2 > problem.last_frame);
    if (cut) {
        // The sum runs farther out: the tail it leaves off would weigh on the little
        // recorded of a profile cut in its flank.
        k1 = std::int64_t(std::ceil((phic - phi0 - cut_profile_extent * sig) / dphi));
        k2 = std::int64_t(std::ceil((phic - phi0 + cut_profile_extent * sig) / dphi));
        k1 = std::max<std::int64_t>(k1, problem.first_frame);
        k2 = std::min<std::int64_t>(k2, problem.last_frame);
        if (k1 > k2) {
            flag = 0;
            return;
        }
    }
    constexpr float s2 = 1.414214f;  // sqrt(2)
    const double width = sig * double(s2);
    const double F = dphi / width;
    constexpr float sqrt_pi = 1.772454f;
    double rphi = 0, cphi = 0, cwidth = 0;  // cwidth: d centroid / d sig, for a cut profile
    if (!cut && k2 - k1 > most_profile_frames) {
        // The profile over so many frames is the continuous one: its centroid is the computed
        // angle, and the frame sum of the derivative tends to one radian per radian.
        rphi = phic - phio;
        cphi = deg_per_rad;
    } else if (!cut) {
        double W = 0, Z = 0, E = 0;
        for (std::int64_t kk = k1; kk <= k2; ++kk) {
            const float bound = float(kk) * problem.delta_phi + problem.phi0;  // single precision
            const double G = (double(bound) - phic) / width;
            const float g = float(G), gf = float(G - F);
            const double w = g == gf ? 0.0 : double(erf_difference(gf, g));
            W += w;
            Z += (double(kk) - 0.5) * w;
            E += std::exp(-G * G);
        }
        if (!(W > 0)) {
            flag = 0;
            return;
        }
        rphi = phi0 + dphi * Z / W - phio;
        cphi = deg_per_rad * F * E / double(sqrt_pi);
    } else if (k2 - k1 > most_profile_frames) {
        // Over so many frames the recorded part is that of the continuous profile, the
        // Gaussian cut at the sweep's ends a and b: its mean is mu + sig (pdf(t_a) - pdf(t_b)) /
        // (cdf(t_b) - cdf(t_a)), t = (end - mu) / sig.
        const double a = phi0 + double(problem.first_frame - 1) * dphi, b = phi0 + double(problem.last_frame) * dphi;
        const auto mean = [&](double mu, double s, double& recorded) {
            const double ta = (a - mu) / s, tb = (b - mu) / s;
            recorded = 0.5 * (std::erfc(ta / std::numbers::sqrt2) - std::erfc(tb / std::numbers::sqrt2));
            const double pa = std::exp(-ta * ta / 2), pb = std::exp(-tb * tb / 2);
            return mu + s * (pa - pb) / (std::sqrt(2 * std::numbers::pi) * recorded);
        };
        double recorded = 0, unused = 0;
        const double c = mean(phic, sig, recorded);
        if (!(recorded > least_recorded_fraction)) {
            flag = 0;
            return;
        }
        const double h = 1e-4 * sig;
        rphi = c - phio;
        cphi = deg_per_rad * (mean(phic + h, sig, unused) - mean(phic - h, sig, unused)) / (2 * h);
        cwidth = (mean(phic, sig + h, unused) - mean(phic, sig - h, unused)) / (2 * h);
    } else {
        // The centroid of the part recorded, and its derivatives with respect to the computed
        // angle and to the profile's width: with w_k = erf(G_k) - erf(H_k), H_k = G_k - F,
        // d(Z/W) = (dZ W - Z dW) / W^2, dw_k/dphi = -2 (exp(-G_k^2) - exp(-H_k^2)) / (sqrt(pi)
        // width) and dw_k/dsig = -2 (G_k exp(-G_k^2) - H_k exp(-H_k^2)) / (sqrt(pi) sig). Over
        // the whole profile the first is the sum above and the second vanishes; a cut
        // profile's centroid moves with its width.
        double W = 0, Z = 0, dW = 0, dZ = 0, sW = 0, sZ = 0;
        const double root_pi = std::sqrt(std::numbers::pi);
        for (std::int64_t kk = k1; kk <= k2; ++kk) {
            const double G = (double(kk) * dphi + phi0 - phic) / width, H = G - F;
            const double eg = std::exp(-G * G), eh = std::exp(-H * H);
            const double w = std::erf(G) - std::erf(H);
            const double dw = -2 * (eg - eh) / (root_pi * width);
            const double sw = -2 * (G * eg - H * eh) / (root_pi * sig);
            W += w;
            Z += (double(kk) - 0.5) * w;
            dW += dw;
            dZ += (double(kk) - 0.5) * dw;
            sW += sw;
            sZ += (double(kk) - 0.5) * sw;
        }
        // Of a profile recorded only in its far tail the centroid hangs on where the sum
        // stops: it cannot be compared.
        if (!(W > 2 * least_recorded_fraction)) {
            flag = 0;
            return;
        }
        rphi = phi0 + dphi * Z / W - phio;
        cphi = deg_per_rad * dphi * (dZ * W - Z * dW) / (W * W);
        cwidth = dphi * (sZ * W - Z * sW) / (W * W);
    }

    rec.x[0] = float(rx);
    rec.y[0] = float(ry);
    rec.phi[0] = float(rphi);

    // The change of the residuals for a change of the reciprocal point (in the goniostat
    // frame), of its squared length, of S0G(2), S0G(3), of the frame and of the beam; x and z
    // follow implicitly from the diffraction condition.
    auto through_s = [&](int s, const dvec3& dp, double dP, double ds2, double ds3, const dmatrix3* deg,
                         const dvec3* dbeam) {
        const double dz = -(dp[1] * d.s0g[1] + p[1] * ds2 + dP / 2) / d.s0g[2] - z * ds3 / d.s0g[2];
        const double drho2 = dP - 2 * p[1] * dp[1];
        const double dq = drho2 - 2 * z * dz;
        const double dx = dq / (2 * x);
        dvec3 dS{dx * e1[0] + dp[1] * e2[0] + dz * e3[0], dx * e1[1] + dp[1] * e2[1] + dz * e3[1],
                 dx * e1[2] + dp[1] * e2[2] + dz * e3[2]};
        if (deg) {
            const dvec3 de1 = column(*deg, 0), de2 = column(*deg, 1), de3 = column(*deg, 2);
            for (int j = 0; j < 3; ++j) dS[j] += x * de1[j] + p[1] * de2[j] + z * de3[j];
        }
        if (dbeam) dS = add(dS, *dbeam);
        const double dsd1 = dot(dS, sx), dsd2 = dot(dS, sy), dsd3 = dot(dS, sn);
        rec.x[s] = float(o[2] * (dsd1 - tx * dsd3) / sd[2]);
        rec.y[s] = float(o[2] * (dsd2 - ty * dsd3) / sd[2]);
        const double dang = (dp[2] * p[0] - dp[0] * p[2] - dz * x + dx * z) / rho2;
        double dsig = 0;
        if (cwidth != 0) {
            // The width sig = sigma / zeta, zeta = |x S0G3| / sqrt((T - P/4) P), |S0G| fixed.
            const double dlog_zeta = dx / x + ds3 / d.s0g[2] - 0.5 * (T - P / 2) * dP / ((T - P / 4) * P);
            dsig = -sig * dlog_zeta;
        }
        rec.phi[s] = float(cphi * dang + cwidth * dsig);
    };

    for (int s = 0; s < 4; ++s) {
        const dmatrix3& deg = d.deg[s];
        const dvec3 dp{dot(column(deg, 0), x0), dot(column(deg, 1), x0), dot(column(deg, 2), x0)};
        through_s(slot::axis + s, dp, 0.0, d.ds0g2[s], d.ds0g3[s], &deg, s >= 2 ? &d.ds0[s - 2] : nullptr);
    }
    const int recip_slots = 3 + d.cell_count;
    for (int s = 0; s < recip_slots; ++s) {
        const dvec3 dx0 = mat_vec(d.daa[s], hkl);
        through_s(slot::orientation + s, tmul(d.eg, dx0), 2 * dot(x0, dx0), 0.0, 0.0, nullptr, nullptr);
    }
    // Moving the segment's position (0, 0) along the laboratory axes.
    for (int j = 0; j < 3; ++j) {
        rec.x[slot::position + j] = float(tx * sn[j] - sx[j]);
        rec.y[slot::position + j] = float(ty * sn[j] - sy[j]);
    }
    // Turning the segment axes about the laboratory axes, its position (0, 0) fixed.
    for (int j = 0; j < 3; ++j) {
        dvec3 ej{};
        ej[j] = 1;
        const dvec3 dsx = cross(ej, sx), dsy = cross(ej, sy), dsn = cross(ej, sn);
        const double dsd1 = dot(S, dsx), dsd2 = dot(S, dsy), dsd3 = dot(S, dsn);
        const double do1 = dot(orgl, dsx), do2 = dot(orgl, dsy), do3 = dot(orgl, dsn);
        rec.x[slot::segment_rotation + j] = float(do3 * tx + o[2] * (dsd1 - tx * dsd3) / sd[2] - do1);
        rec.y[slot::segment_rotation + j] = float(do3 * ty + o[2] * (dsd2 - ty * dsd3) / sd[2] - do2);
    }
}

}  // namespace qem::toolkit

// The intensity model of a synthetic VIVOVADOD.HKL and the observations drawn from it.
#include "tests/generator/reflection_file_model.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>

#include "tests/generator/random_numbers.hpp"

namespace qem::generator {

namespace {

// Stream tags of the random choices of one record.
constexpr std::uint64_t tag_noise = 0x494F4253;        // IOBS
constexpr std::uint64_t tag_partial = 0x5041525449;    // PARTI
constexpr std::uint64_t tag_overload = 0x4F564552;     // OVER
constexpr std::uint64_t tag_outlier = 0x4F55544C;      // OUTL
constexpr std::uint64_t tag_position = 0x504F5349;     // POSI

// Detector position as u, v in -1..1 from the outer edge of the first pixel to that of the last.
void detector_uv(const experiment& e, double x, double y, double& u, double& v)
{
    u = 2 * (x - 0.5) / e.options.nx - 1;
    v = 2 * (y - 0.5) / e.options.ny - 1;
}

double degrees_atan2(double y, double x) { return degrees(std::atan2(y, x)); }

// Direction angles ALF, BET (degrees) of a vector: (sin BET cos ALF, sin BET sin ALF, cos BET).
void direction_angles(const vec3& v, double& alf, double& bet)
{
    const vec3 u = unit(v);
    bet = degrees(std::acos(std::clamp(u[2], -1.0, 1.0)));
    alf = degrees_atan2(u[1], u[0]);
}

}  // namespace

double decay_factor(const experiment& e, const reflection_file_options& o, double z, double s)
{
    const double t = (z - (e.options.starting_frame - 1)) / e.options.frames;
    return (1 + o.decay_scale * t) * std::exp(-2 * (o.decay_b * t) * s / 4);
}

double modulation_factor(const experiment& e, const reflection_file_options& o, double x, double y)
{
    // Each term has mean 0 over the detector, so the factor has mean 1 there.
    double u = 0, v = 0;
    detector_uv(e, x, y, u, v);
    return 1 + o.modulation * (0.6 * u - 0.4 * v + 0.5 * u * v - 0.3 * (u * u - 1.0 / 3));
}

double absorption_factor(const experiment& e, const reflection_file_options& o, double z, double x, double y)
{
    double u = 0, v = 0;
    detector_uv(e, x, y, u, v);
    const double phi = radians(e.angle_of(z));
    return 1 + o.absorption * (0.5 * std::cos(phi) + 0.3 * u * std::sin(phi) + 0.2 * v * std::cos(2 * phi));
}

recorrection_factors recorrections(const experiment& e, const reflection_file_options& o, int segment, const vec3& s)
{
    recorrection_factors f;
    const detector_segment& g = e.segments[static_cast<std::size_t>(segment)];
    const vec3 su = unit(s);
    // eta: the extra path through air and sensor relative to perpendicular incidence.
    const double eta = 1 / std::fabs(dot(su, g.sn)) - 1;
    f.air = std::exp(std::fabs(o.air * dot(g.origin, g.sn) * eta));
    if (o.silicon > 0 && o.sensor_thickness > 0) {
        const double transmitted = std::exp(-o.silicon * o.sensor_thickness);
        if (1 - transmitted > 0.01)
            f.sensor = 1 / (1 + transmitted * (1 - std::exp(-o.silicon * o.sensor_thickness * eta)) / (1 - transmitted));
    }
    if (std::fabs(e.options.polarization - 0.5) > 0.01) {
        const double c2 = dot(su, unit(e.s0));
        f.polarization = (1 + c2 * c2) / 2 / polarization_factor(e, s);
    }
    return f;
}

std::vector<synthetic_observation> make_observations(const experiment& e, const reflection_file_options& o)
{
    const simulation_options& so = e.options;
    const double z_first = so.starting_frame - 1, z_end = z_first + so.frames;
    std::vector<predicted_reflection> reflections;
    for (const predicted_reflection& r : predict_reflections(e))
        // A polarization factor of 0 (a beam fully polarized, scattered at 90 degrees along its
        // electric vector) gives no intensity to record.
        if (r.z >= z_first && r.z < z_end && polarization_factor(e, r.s) > 1e-9) reflections.push_back(r);
    std::sort(reflections.begin(), reflections.end(), [](const predicted_reflection& a, const predicted_reflection& b) {
        return a.hkl != b.hkl ? a.hkl < b.hkl : a.z < b.z;
    });

    const vec3 beam = unit(e.s0);
    // Reference directions for PSI, the azimuth of the diffracted beam about the rotation axis,
    // counted from the incident beam.
    const vec3 e1 = unit(beam - dot(beam, e.m) * e.m), e2 = cross(e.m, e1);
    double alf0 = 0, bet0 = 0;
    direction_angles(e.s0, alf0, bet0);

    std::vector<synthetic_observation> out(reflections.size());
    for (std::size_t i = 0; i < reflections.size(); ++i) {
        synthetic_observation& b = out[i];
        const predicted_reflection& r = reflections[i];
        const auto n = static_cast<std::int64_t>(i);
        b.reflection = r;
        const double s = 1 / (r.d * r.d);
        b.decay = decay_factor(e, o, r.z, s);
        b.modulation = modulation_factor(e, o, r.x, r.y);
        b.absorption = absorption_factor(e, o, r.z, r.x, r.y);
        b.physical = 1 / recorrections(e, o, r.segment, r.s).product();

        const vec3 su = unit(r.s);
        const double lorentz = 1 / std::fabs(dot(e.m, cross(su, beam)));
        const double cos_2theta = dot(su, beam);
        b.rlp = 1 / (lorentz * (1 + cos_2theta * cos_2theta) / 2);

        if (hashed_uniform(so.seed, tag_partial, n) < o.partial_fraction)
            b.peak = 20 + std::floor(55 * hashed_uniform(so.seed, tag_partial, n, 1));  // 20 to 74
        b.expected = b.peak / 100 * r.intensity * b.decay * b.modulation * b.absorption * b.physical;

        // Counting statistics in photons, which the integration turns into intensities by RLP.
        const double photons = b.expected / b.rlp;
        const double background = o.background_counts / std::fabs(r.zeta);
        b.sigma = std::sqrt(photons + background) * b.rlp;
        const double model_sd = std::sqrt(o.error_a * (b.sigma * b.sigma + o.error_b * b.expected * b.expected));
        b.iobs = b.expected + (so.noise ? model_sd * hashed_normal(so.seed, tag_noise, n) : 0.0);
        if (hashed_uniform(so.seed, tag_outlier, n) < o.outlier_fraction) {
            b.outlier = true;
            const double k = 6 + 4 * hashed_uniform(so.seed, tag_outlier, n, 1);
            b.iobs = b.expected + (hashed_uniform(so.seed, tag_outlier, n, 2) < 0.5 ? -k : k) * model_sd;
        }

        const double q = std::max(b.iobs, 0.0) / b.sigma;
        b.corr = static_cast<int>(std::lround(100 * q / std::sqrt(q * q + 4)));
        // The brightest pixel holds a tenth of the photons; forced overloads go beyond OVERLOAD=.
        long long maxc = std::llround(0.1 * photons);
        if (hashed_uniform(so.seed, tag_overload, n) < o.overload_fraction) maxc += static_cast<long long>(so.overload) + 1;
        b.maxc = std::min<long long>(maxc, INT_MAX);
        b.overloaded = b.maxc > so.overload;

        const bool scatter = so.noise;
        b.xobs = r.x + (scatter ? o.position_error_xy * hashed_normal(so.seed, tag_position, n, 0) : 0.0);
        b.yobs = r.y + (scatter ? o.position_error_xy * hashed_normal(so.seed, tag_position, n, 1) : 0.0);
        b.zobs = r.z + (scatter ? o.position_error_z * hashed_normal(so.seed, tag_position, n, 2) : 0.0);
        b.alf0 = alf0;
        b.bet0 = bet0;
        direction_angles(r.s, b.alf1, b.bet1);
        b.psi = degrees_atan2(dot(su, e2), dot(su, e1));
    }
    return out;
}

std::vector<unique_reflection> unique_reflections(const experiment& e, std::vector<synthetic_observation>& observations)
{
    const reflection_symmetry sym(*e.group);
    std::map<miller_index, std::size_t> index;
    for (const synthetic_observation& b : observations) index.emplace(sym.canonical(b.reflection.hkl), 0);
    std::vector<unique_reflection> out;
    out.reserve(index.size());
    for (auto& [hkl, i] : index) {
        i = out.size();
        unique_reflection u;
        u.hkl = hkl;
        out.push_back(u);
    }
    for (synthetic_observation& b : observations) {
        b.unique = index[sym.canonical(b.reflection.hkl)];
        unique_reflection& u = out[b.unique];
        u.intensity = b.reflection.intensity;
        u.s = 1 / (b.reflection.d * b.reflection.d);
        ++u.observations;
    }
    return out;
}

}  // namespace qem::generator

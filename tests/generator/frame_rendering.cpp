// Spot profiles, background and pixel values of the synthetic frames.
#include "tests/generator/frame_rendering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qem::generator {

namespace {

// Computes the photons expected in each pixel and turns them into detector readings.
// make_spot_profile spreads a reflection over a box of pixels and a range of frames; add_spots
// later scales those weights by the intensity falling on one frame and adds them to the expected
// image. background_image supplies the smooth part under the spots, and pixel_values draws the
// counts and applies gain, pedestal, read noise and saturation. Images, background and gap mask
// share one linear order, x fastest, and must be equal in size.
constexpr double profile_extent = 5;  // E.S.D.s covered by a profile box and frame range

// Using erfc keeps small values accurate far out in the negative tail, where 1 + erf would cancel
// to nothing.
double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

}  // namespace

// Each weight is the share of the reflection's photons falling on that pixel, with the rotation
// left aside. Pixels in gaps get a weight and count towards the peak, but not towards `trusted`.
spot_profile make_spot_profile(const experiment& e, const predicted_reflection& r)
{
    const simulation_options& o = e.options;
    spot_profile p;

    // Box: 5 E.S.D. of the divergence, as stretched along the direction of incidence on the
    // segment (the ray length already holds one factor 1/cos of the obliquity).
    const detector_segment& seg = e.segments[static_cast<std::size_t>(r.segment)];
    const vec3 centre = e.lab(r.segment, r.x, r.y);
    const double cos_obl = std::fabs(dot(unit(centre), seg.sn));
    // A divergence of 0.05 degrees over 200 mm is 0.175 mm, or 1.75 pixels of 0.1 mm at normal
    // incidence. The radius becomes ceil(8.73) + 1 = 10 and the box 21 pixels wide.
    const double sigma_px = radians(o.divergence) * norm(centre) / (cos_obl * std::min(o.qx, o.qy));
    // The cap holds the box to 201 x 201 pixels; a wider spot is cut there.
    const int radius = std::min(100, static_cast<int>(std::ceil(profile_extent * sigma_px)) + 1);
    const int cx = static_cast<int>(std::lround(r.x)), cy = static_cast<int>(std::lround(r.y));
    p.x0 = cx - radius;
    p.y0 = cy - radius;
    p.width = p.height = 2 * radius + 1;
    p.weight.assign(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height), 0.0f);

    const vec3 sh = unit(r.s);
    // e1 and e2 span the plane perpendicular to the diffracted ray. The cross product vanishes for
    // a ray along the beam, so r.s must not be parallel to s0.
    const vec3 e1 = unit(cross(r.s, e.s0));
    const vec3 e2 = unit(cross(r.s, e1));
    const double sigma = radians(o.divergence);
    const double norm_g = 1 / (2 * pi * sigma * sigma);
    const double inv_2s2 = 1 / (2 * sigma * sigma);
    // Sub-pixels: 4 x 4 for spots a pixel or so wide, fewer for wider ones (the midpoint rule's
    // error falls off like exp(-2 pi^2 sigma^2 / h^2) with the step h).
    const int subpixels = sigma_px < 1.0 ? 4 : (sigma_px < 2.0 ? 3 : 2);
    const double sub_area = o.qx * o.qy / (subpixels * subpixels);
    const double cutoff = profile_extent * profile_extent / 2;  // exponent beyond 5 E.S.D.

    // Stays true only if each pixel of the box, down to its corners, is on a segment and out of
    // the gaps.
    p.inside = true;
    for (int j = 0; j < p.height; ++j) {
        const int y = p.y0 + j;
        for (int i = 0; i < p.width; ++i) {
            const int x = p.x0 + i;
            const int s = (x >= 1 && x <= o.nx && y >= 1 && y <= o.ny) ? e.segment_of(x, y) : -1;
            const bool trusted = s >= 0 && !e.in_gap(x, y);
            if (!trusted) p.inside = false;
            // Off the segments there is no geometry to evaluate and the weight stays 0; gap pixels
            // carry on.
            if (s < 0) continue;
            const vec3 sn = e.segments[static_cast<std::size_t>(s)].sn;
            double w = 0;
            for (int b = 0; b < subpixels; ++b) {
                // Sub-pixel centres lie symmetrically about the pixel's centre: with two per side,
                // at -0.25 and +0.25.
                const double yy = y + (b + 0.5) / subpixels - 0.5;
                for (int a = 0; a < subpixels; ++a) {
                    const double xx = x + (a + 0.5) / subpixels - 0.5;
                    const vec3 pos = e.lab(s, xx, yy);
                    const double r2 = dot(pos, pos);
                    const vec3 u = (1 / std::sqrt(r2)) * pos;
                    // The exponent measures only the components perpendicular to the ray, which
                    // are just as small in the opposite direction, so that half-space has to be
                    // excluded.
                    if (dot(u, sh) <= 0) continue;
                    const double e1u = dot(e1, u), e2u = dot(e2, u);
                    const double q = (e1u * e1u + e2u * e2u) * inv_2s2;
                    if (q > cutoff) continue;
                    // Gaussian density in angle times the sub-pixel's solid angle.
                    w += norm_g * std::exp(-q) * sub_area * std::fabs(dot(u, sn)) / r2;
                }
            }
            p.weight[static_cast<std::size_t>(j * p.width + i)] = static_cast<float>(w);
            if (trusted) p.trusted += w;
            p.peak = std::max(p.peak, w);
        }
    }

    // For phi = 10 with an E.S.D. of 0.15, start 0 and steps of 0.5, the limits are 18.5 and 21.5,
    // giving frames 18 to 21.
    const double lo = (r.phi - profile_extent * r.sigma_phi - o.starting_angle) / o.oscillation;
    const double hi = (r.phi + profile_extent * r.sigma_phi - o.starting_angle) / o.oscillation;
    // For a reflection entirely outside the sweep the clamps leave last_frame below first_frame,
    // an empty range.
    p.first_frame = std::max(0, static_cast<int>(std::floor(lo)));
    p.last_frame = std::min(o.frames - 1, static_cast<int>(std::floor(hi)));
    return p;
}

// Integrates the Gaussian rotation profile over one frame. Neighbouring frames share an edge, so
// the fractions of all frames add up to sweep_fraction, apart from rounding. sigma_phi must not be
// zero.
double rotation_fraction(const experiment& e, const predicted_reflection& r, int index)
{
    const simulation_options& o = e.options;
    const double lo = o.starting_angle + index * o.oscillation;
    const double hi = lo + o.oscillation;
    return normal_cdf((hi - r.phi) / r.sigma_phi) - normal_cdf((lo - r.phi) / r.sigma_phi);
}

double sweep_fraction(const experiment& e, const predicted_reflection& r)
{
    const simulation_options& o = e.options;
    const double lo = o.starting_angle, hi = lo + o.frames * o.oscillation;
    return normal_cdf((hi - r.phi) / r.sigma_phi) - normal_cdf((lo - r.phi) / r.sigma_phi);
}

double damage_factor(const simulation_options& o, int index, double d)
{
    if (o.decay_scale == 1 && o.decay_b == 0) return 1;
    // Runs from 0 on the first frame to 1 on the last; a single frame counts as undamaged. With
    // decay_scale = 0.5, the middle of the sweep has a scale of 0.75.
    const double t = o.frames > 1 ? static_cast<double>(index) / (o.frames - 1) : 0.0;
    const double scale = 1 + (o.decay_scale - 1) * t;
    // The falloff grows as d shrinks, so high-resolution reflections fade first.
    return scale * std::exp(-o.decay_b * t / (2 * d * d));
}

std::vector<double> background_image(const experiment& e)
{
    const simulation_options& o = e.options;
    std::vector<double> bg(static_cast<std::size_t>(o.nx) * static_cast<std::size_t>(o.ny), 0.0);
    // The solvent and ice rings only multiply the background, so they vanish with it.
    if (o.background == 0) return bg;
    const double per_frame = o.background * o.oscillation;
    // Dividing by this solid angle makes `background` the photons per degree in a pixel at the
    // foot of the beam on an untilted detector: 2 per degree in steps of 0.5 gives 1, before the
    // shape factor.
    const double reference = o.qx * o.qy / (o.distance * o.distance);  // pixel at the beam foot
    const vec3 b = unit(e.s0);
    // Solvent ring at 1/d = 1/3.7 per Angstrom with an E.S.D. of 0.02 per Angstrom.
    const double ring_s = 1 / 3.7, ring_w = 0.02;
    std::size_t idx = 0;
    for (int y = 1; y <= o.ny; ++y)
        for (int x = 1; x <= o.nx; ++x, ++idx) {
            // The result is used as an index unchecked, so the segment windows must cover the
            // whole detector, as those of make_experiment do.
            const int s = e.segment_of(x, y);
            const vec3 pos = e.lab(s, x, y);
            const double r2 = dot(pos, pos);
            const vec3 u = (1 / std::sqrt(r2)) * pos;
            const double solid = o.qx * o.qy * std::fabs(dot(u, e.segments[static_cast<std::size_t>(s)].sn)) / r2;
            double shape = polarization_factor(e, u);
            if (o.solvent_ring > 0) {
                // The difference of two unit vectors has length 2 sin(theta), so dividing by the
                // wavelength gives 1/d.
                const double dstar = norm(u - b) / o.wavelength;
                const double t = (dstar - ring_s) / ring_w;
                shape *= 1 + o.solvent_ring * std::exp(-0.5 * t * t);
            }
            if (o.ice_rings > 0) {
                const double dstar = norm(u - b) / o.wavelength;
                double ice = 0;
                for (const ice_ring& ring : hexagonal_ice_rings) {
                    const double t = (dstar - 1 / ring.d) / ice_ring_width;
                    // Beyond 8 widths the Gaussian is below exp(-32), so distant rings are skipped
                    // without visible effect.
                    if (std::fabs(t) < 8) ice += ring.height * std::exp(-0.5 * t * t);
                }
                shape *= 1 + o.ice_rings * ice;
            }
            bg[idx] = per_frame * solid / reference * shape;
        }
    return bg;
}

void add_spots(const experiment& e, std::span<const predicted_reflection> reflections,
               std::span<const spot_profile> profiles, std::span<const int> active, int index,
               std::span<double> expected)
{
    const int nx = e.options.nx, ny = e.options.ny;
    for (int n : active) {
        const predicted_reflection& r = reflections[static_cast<std::size_t>(n)];
        const spot_profile& p = profiles[static_cast<std::size_t>(n)];
        const double photons = r.total() * rotation_fraction(e, r, index) * damage_factor(e.options, index, r.d);
        // Written as a negation so that NaN is skipped along with zero and negative values.
        if (!(photons > 0)) continue;
        for (int j = 0; j < p.height; ++j) {
            const int y = p.y0 + j;
            if (y < 1 || y > ny) continue;
            // Clips the box to the image columns: with x0 = -3, the first index used is 4, which
            // is column 1.
            const int i0 = std::max(0, 1 - p.x0), i1 = std::min(p.width, nx + 1 - p.x0);
            const float* w = p.weight.data() + static_cast<std::size_t>(j * p.width);
            double* row = expected.data() + static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(nx) +
                          (p.x0 - 1);
            for (int i = i0; i < i1; ++i) row[i] += photons * w[i];
        }
    }
}

// Saves an exponential for each pixel without a spot on each frame. It has to be computed from the
// very background later given to pixel_values, after any shading.
std::vector<double> negative_exponentials(std::span<const double> background)
{
    std::vector<double> q(background.size());
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = std::exp(-background[i]);
    return q;
}

int pedestal_of_row(const simulation_options& o, int y)
{
    const int bands = static_cast<int>(o.module_offsets.size());
    if (bands == 0) return o.dark;
    // Divides the rows evenly among the bands: with 100 rows and 4 bands, row 25 gives 24 * 4 /
    // 100 = 0 and row 26 gives 1. The product is widened against overflow.
    const int band = std::min(bands - 1, static_cast<int>(static_cast<long long>(y - 1) * bands / o.ny));
    return o.dark + o.module_offsets[static_cast<std::size_t>(band)];
}

void pixel_values(const experiment& e, std::span<const double> expected, std::span<const double> background,
                  std::span<const double> exp_background, random_stream& rng, random_stream& read_rng,
                  std::span<std::int32_t> image)
{
    const simulation_options& o = e.options;
    const double top = e.saturation;
    const std::size_t n = expected.size();
    const std::size_t nx = static_cast<std::size_t>(o.nx);
    const unsigned char* gap = e.gap_mask.data();
    for (std::size_t i = 0; i < n; ++i) {
        // Gap pixels are marked -1 and draw no random numbers.
        if (gap[i]) {
            image[i] = -1;
            continue;
        }
        double photons = expected[i];
        if (o.noise) {
            const double m = expected[i];
            // The exact comparison works where no spot has touched the pixel, since its value is
            // then still the background itself. From a mean of 10 upwards the exponential is not
            // computed and 0 is passed instead.
            const double q = m == background[i] ? exp_background[i] : (m < 10 ? std::exp(-m) : 0.0);
            photons = static_cast<double>(rng.poisson(m, q));
        }
        const int pedestal = pedestal_of_row(o, static_cast<int>(i / nx) + 1);
        // The pedestal is added after the gain and is not scaled by it: 3 photons at gain 1.5
        // round to 5, and a pedestal of 10 makes 15.
        double v = std::round(o.gain * photons) + pedestal;
        // Read noise comes from its own stream, so that the photons stay those of the same
        // run without it.
        if (o.read_noise > 0) v = std::max(0.0, std::round(v + o.read_noise * read_rng.normal()));
        // The cap comes last, so that neither pedestal nor read noise can lift a value above
        // saturation.
        v = std::min(top, v);
        image[i] = static_cast<std::int32_t>(v);
    }
}

// Read noise alone counts as a pedestal, even when dark and the offsets are zero.
bool has_pedestal(const simulation_options& o)
{
    return o.dark != 0 || o.read_noise > 0 ||
           std::any_of(o.module_offsets.begin(), o.module_offsets.end(), [](int m) { return m != 0; });
}

// Gives what pixel_values would without photons and read noise: the row's pedestal cut at
// saturation, with gaps marked -1.
void dark_frame_values(const experiment& e, std::span<std::int32_t> image)
{
    const simulation_options& o = e.options;
    const std::size_t nx = static_cast<std::size_t>(o.nx);
    const unsigned char* gap = e.gap_mask.data();
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = gap[i] ? -1 : std::min(e.saturation, pedestal_of_row(o, static_cast<int>(i / nx) + 1));
}

}  // namespace qem::generator

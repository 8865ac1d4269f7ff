// The expected profile of a reflection part over its box pixels, and its intensity by summation
// or by profile fitting.
#include "integration/expected_profile.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "toolkit/erfint.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/rounding.hpp"
#include "toolkit/unit_cell.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::integration {

namespace {

using toolkit::vec3;

constexpr float invalid_grid = -1.0f;
constexpr float invalid_width = -2.0f;
// The spot model is cut at exp(-20); pixels it cannot place keep that value.
constexpr float largest_exponent = 20.0f;
// A correlation of the spot model closer to +-1 would make its exponent blow up.
constexpr float largest_correlation = 0.95f;
constexpr float sqrt_two = 1.414214f;
constexpr int fitting_passes = 3;

// The correction grid point of pixel (x, y), or no_point when the pixel is off the detector.
constexpr std::size_t no_point = static_cast<std::size_t>(-1);
std::size_t correction_point(const spatial_corrections& c, std::int32_t x, std::int32_t y)
{
    if (x < 1 || x > c.grid.nx || y < 1 || y > c.grid.ny) return no_point;
    const std::size_t g = c.grid.index_of(x, y);
    return g < c.x.size() && g < c.y.size() ? g : no_point;
}

// The image's share of the reference profile summed over gamma: every slice contributes the
// fraction of its Gaussian weight that falls inside the image's range [g1, g2] (grid steps).
void collapse(std::span<const float> values, std::span<const float> flags, std::int32_t ng, float g1, float g2,
              float sigma3, std::span<float> p2)
{
    std::fill(p2.begin(), p2.end(), 0.0f);
    if (!(g1 <= g2)) return;
    const std::size_t section = p2.size();
    for (std::int32_t k = -ng; k <= ng; ++k) {
        const float a = static_cast<float>(k) - 0.5f, b = static_cast<float>(k) + 0.5f;
        const float c = std::max(a, g1), d = std::min(b, g2);
        if (!(c < d)) continue;
        const float whole = toolkit::erf_difference(a / sigma3, b / sigma3);
        if (!(whole > 0)) continue;
        const float f = toolkit::erf_difference(c / sigma3, d / sigma3) / whole;
        const std::size_t at = static_cast<std::size_t>(k + ng) * section;
        const float* value = values.data() + at;
        const float* flag = flags.data() + at;
        float* sum = p2.data();
        // Adding +0 leaves a sum of positive terms as it is, so the loop needs no branch.
#pragma omp simd
        for (std::size_t e = 0; e < section; ++e) {
            const float add = value[e] * f;
            sum[e] += flag[e] >= 0.5f && add > 0 ? add : 0.0f;
        }
    }
}

// The weights of the grid points floor(a) - 1 ... floor(a) + 2 at the fraction t = a - floor(a):
// cubic convolution with a = -1/2 (IEEE Trans. Acoust. Speech Signal Process. 29, 1153-1160,
// 1981), or linear in the outermost cells, where one of the four points lies beyond the grid.
[[gnu::always_inline]] inline std::array<float, 4> interpolation_weights(float t, bool cubic)
{
    if (!cubic) return {0, 1 - t, t, 0};
    const float t2 = t * t, t3 = t2 * t;
    return {0.5f * (-t3 + 2 * t2 - t), 0.5f * (3 * t3 - 5 * t2 + 2), 0.5f * (-3 * t3 + 4 * t2 + t), 0.5f * (t3 - t2)};
}

// Interpolation of the (2n + 1)^2 grid at (a, b), both inside (-n, n), from `padded`, the grid
// with a ring of zeros around it. Cubic convolution reproduces the grid's curvature, so unlike
// bilinear interpolation it does not widen a profile that spans only a few grid steps: a wider
// expected profile puts the fitted intensities of weak reflections too high. In the outermost
// cells the point beyond the grid has weight 0 and is read from the ring; the zero terms leave
// the sums as the two taps alone give them.
[[gnu::always_inline]] inline float interpolate(const float* padded, std::int32_t n, float a, float b)
{
    const std::int32_t side = 2 * n + 1;
    const std::int32_t fa = toolkit::floor_int(a), fb = toolkit::floor_int(b);
    const float fa0 = static_cast<float>(fa), fb0 = static_cast<float>(fb);
    const std::int32_t i0 = fa + n, j0 = fb + n;
    const bool cubic_a = i0 >= 1 && i0 + 2 < side, cubic_b = j0 >= 1 && j0 + 2 < side;
    const std::array<float, 4> wa = interpolation_weights(a - fa0, cubic_a);
    const std::array<float, 4> wb = interpolation_weights(b - fb0, cubic_b);
    // Point (i0 - 1, j0 - 1) of the grid is point (i0, j0) of the padded one.
    const std::size_t stride = static_cast<std::size_t>(side) + 2;
    const float* corner = padded + static_cast<std::size_t>(j0) * stride + static_cast<std::size_t>(i0);
    float sum = 0;
    for (std::size_t dj = 0; dj < 4; ++dj) {
        const float* row = corner + dj * stride;
        float line = 0;
        for (std::size_t di = 0; di < 4; ++di) line += wa[di] * row[di];
        sum += wb[dj] * line;
    }
    return sum;
}

// The (2n + 1)^2 grid p2 with a ring of zeros around it.
void pad(std::span<const float> p2, std::int32_t n, std::vector<float>& padded)
{
    const std::size_t side = static_cast<std::size_t>(2 * n + 1), stride = side + 2;
    padded.assign(stride * stride, 0.0f);
    for (std::size_t j = 0; j < side; ++j)
        std::copy_n(p2.data() + j * side, side, padded.data() + (j + 1) * stride + 1);
}

// The learned profile is the reference reflections' pixel values averaged over a tent of one grid
// step about each grid point, at predicted positions that scatter a little: it is wider than the
// spot of any one reflection by about a quarter of a squared grid step along each direction.
// Fitted to that wider profile, weak reflections come out several per cent too strong. A first
// deconvolution, f = g - (w / 2) * laplacian(g) for a widening of variance w, takes most of that
// width out of the two-dimensional profile of the image; points outside the profile's region stay
// empty and no point becomes negative. The sum of the profile is kept by the scaling that follows.
constexpr float widening_half_variance = 0.125f;

void sharpen(std::int32_t n, std::vector<float>& p2, std::vector<float>& work)
{
    const std::int32_t side = 2 * n + 1;
    work.assign(p2.size(), 0.0f);
    const auto at = [&](std::int32_t i, std::int32_t j) {
        return i < 0 || j < 0 || i >= side || j >= side ? 0.0f : p2[static_cast<std::size_t>(i + side * j)];
    };
    for (std::int32_t j = 0; j < side; ++j)
        for (std::int32_t i = 0; i < side; ++i) {
            const float c = at(i, j);
            if (!(c > 0)) continue;
            const float laplacian = at(i + 1, j) + at(i - 1, j) + at(i, j + 1) + at(i, j - 1) - 4 * c;
            work[static_cast<std::size_t>(i + side * j)] = std::max(0.0f, c - widening_half_variance * laplacian);
        }
    p2.swap(work);
}

// The sum of `values` in their order. Apart from the long function that needs it, so that the
// sum stays in a register rather than going through memory at every value.
[[gnu::noinline]] double sum_in_order(std::span<const float> values)
{
    double sum = 0;
    for (const float v : values) sum += v;
    return sum;
}

// The spot model in grid steps across the beam: its widths and correlation.
struct spot_widths {
    float sigma1 = 0, sigma2 = 0, r = 0;
};

spot_widths spot_widths_of(const expected_profile_request& request)
{
    const float ga = (static_cast<float>(request.side / 2) + 0.5f) / request.delta_b;
    return {request.shape.sigma_alpha * ga, request.shape.sigma_beta * ga,
            std::clamp(request.shape.rho, -largest_correlation, largest_correlation)};
}

// The spot model exp(-q) at a pixel's grid position, cut at exp(-largest_exponent).
float spot_value(const spot_widths& w, const std::array<float, 2>& position)
{
    const float t1 = position[0] / w.sigma1, t2 = position[1] / w.sigma2;
    const float q = std::min(largest_exponent, (t1 * t1 - 2 * w.r * t1 * t2 + t2 * t2) / (2 * (1 - w.r * w.r)));
    return q == largest_exponent ? std::exp(-largest_exponent) : std::exp(-q);
}

void report_outside(std::size_t number, const profile_box& box, const std::array<std::int32_t, 2>& pixel)
{
    static const toolkit::fortran_format line("(' !!! EXPROF::',5I5,2X,2I5)");
    toolkit::console_line(line(static_cast<long long>(number), box.x_first, box.x_last, box.y_first, box.y_last,
                               pixel[0], pixel[1]));
}

}  // namespace

void box_geometry(const spatial_corrections& corrections, const toolkit::segment_geometry_record& segment,
                  const track_result& frame, const profile_box& box, std::vector<pixel_view>& pixels)
{
    const std::int64_t width = box.x_last >= box.x_first ? static_cast<std::int64_t>(box.x_last) - box.x_first + 1 : 0;
    const std::int64_t height = box.y_last >= box.y_first ? static_cast<std::int64_t>(box.y_last) - box.y_first + 1 : 0;
    pixels.resize(static_cast<std::size_t>(width * height));
    // A row is taken in pieces: the corrected positions first, pixel by pixel, then the vectors
    // of a whole piece in one loop the compiler runs on several pixels at a time.
    constexpr std::int64_t piece = 64;
    std::array<float, piece> xc, yc, len2, len, along1, along2, across;
    std::array<bool, piece> valid;
    const vec3 a = segment.a, b = segment.b, c = segment.c;
    std::size_t at = 0;
    for (std::int64_t row = 0; row < height; ++row) {
        const std::int32_t y = box.y_first + static_cast<std::int32_t>(row);
        for (std::int64_t from = 0; from < width; from += piece) {
            const std::size_t count = static_cast<std::size_t>(std::min(piece, width - from));
            for (std::size_t k = 0; k < count; ++k) {
                const std::int32_t x = box.x_first + static_cast<std::int32_t>(from + static_cast<std::int64_t>(k));
                const std::size_t g = correction_point(corrections, x, y);
                valid[k] = g != no_point && corrections.valid_at(g);
                xc[k] = valid[k] ? static_cast<float>(x) + corrections.x[g] : 0.0f;
                yc[k] = valid[k] ? static_cast<float>(y) + corrections.y[g] : 0.0f;
            }
#pragma omp simd
            for (std::size_t k = 0; k < count; ++k) {
                const float v0 = xc[k] * a[0] + yc[k] * b[0] + c[0];
                const float v1 = xc[k] * a[1] + yc[k] * b[1] + c[1];
                const float v2 = xc[k] * a[2] + yc[k] * b[2] + c[2];
                len2[k] = v0 * v0 + v1 * v1 + v2 * v2;
                len[k] = std::sqrt(len2[k]);
                along1[k] = frame.e1[0] * v0 + frame.e1[1] * v1 + frame.e1[2] * v2;
                along2[k] = frame.e2[0] * v0 + frame.e2[1] * v1 + frame.e2[2] * v2;
                across[k] = frame.e3w[0] * v0 + frame.e3w[1] * v1 + frame.e3w[2] * v2;
            }
            for (std::size_t k = 0; k < count; ++k, ++at) {
                pixel_view& px = pixels[at];
                if (!valid[k]) {
                    px = pixel_view{};
                } else if (!(len2[k] > 0)) {
                    px = pixel_view{xc[k], yc[k], 0, 0, 0, 0, 0};
                } else {
                    px = pixel_view{xc[k], yc[k], along1[k], along2[k], across[k], len2[k], len[k]};
                }
            }
        }
    }
}

float compute_expected_profile(const expected_profile_request& request,
                               std::span<const std::array<std::int32_t, 2>> raw, std::span<float> expected,
                               std::span<profile_coordinates> coordinates)
{
    expected_profile_workspace work;
    if (request.corrections && request.segment && request.frame)
        box_geometry(*request.corrections, *request.segment, *request.frame, request.box, work.geometry);
    return compute_expected_profile(request, raw, expected, coordinates, work);
}

float compute_expected_profile(const expected_profile_request& request,
                               std::span<const std::array<std::int32_t, 2>> raw, std::span<float> expected,
                               std::span<profile_coordinates> coordinates, expected_profile_workspace& work)
{
    const std::size_t listed = std::min({raw.size(), expected.size(), coordinates.size()});
    for (std::size_t i = 0; i < listed; ++i) {
        expected[i] = 0;
        coordinates[i][2] = 0;
    }
    if (listed < raw.size() || !request.corrections || !request.segment || !request.frame) return invalid_grid;

    // The grid: an odd side 2n + 1 and m = side^2 (2 ng + 1) points, 2m reference values.
    const std::int32_t side = request.side;
    if (side < 1 || side % 2 == 0) return invalid_grid;
    const std::int32_t n = side / 2;
    const std::int64_t section = static_cast<std::int64_t>(side) * side;
    const std::int64_t m = request.points;
    const std::int64_t ng = m / section / 2;
    if (ng < 0 || m != section * (2 * ng + 1) || request.reference.size() < 2 * static_cast<std::size_t>(m) ||
        !(request.delta_b > 0) || !(request.delta_r > 0))
        return invalid_grid;

    // Grid steps per degree and the spot shape in grid steps.
    const float ga = (static_cast<float>(n) + 0.5f) / request.delta_b;
    const float gc = (static_cast<float>(ng) + 0.5f) / request.delta_r;
    const spot_widths spot = spot_widths_of(request);
    const float sigma3 = request.shape.sigma_gamma * sqrt_two * gc;
    if (!(spot.sigma1 > 0) || !(spot.sigma2 > 0) || !(sigma3 > 0)) return invalid_width;

    const std::size_t points = static_cast<std::size_t>(m);
    std::vector<float>& p2 = work.section;
    p2.resize(static_cast<std::size_t>(section));
    collapse(request.reference.first(points), request.reference.subspan(points, points), static_cast<std::int32_t>(ng),
             request.gamma1 * gc, request.gamma2 * gc, sigma3, p2);
    const double p2_sum = sum_in_order(p2);
    const float status = static_cast<float>(p2_sum);
    sharpen(n, p2, work.sharpened);
    // The grid points that hold any of the profile: a pixel whose interpolation reaches none of
    // them gets 0 without interpolating.
    std::int32_t i_lo = n + 1, i_hi = -n - 1, j_lo = n + 1, j_hi = -n - 1;
    for (std::int32_t j = -n; j <= n; ++j)
        for (std::int32_t i = -n; i <= n; ++i)
            if (p2[static_cast<std::size_t>((i + n) + (2 * n + 1) * (j + n))] > 0) {
                i_lo = std::min(i_lo, i);
                i_hi = std::max(i_hi, i);
                j_lo = std::min(j_lo, j);
                j_hi = std::max(j_hi, j);
            }

    // Spread the two-dimensional profile over the box rectangle through the reflection frame.
    const profile_box& box = request.box;
    const std::int64_t width = box.x_last >= box.x_first ? static_cast<std::int64_t>(box.x_last) - box.x_first + 1 : 0;
    const std::int64_t height = box.y_last >= box.y_first ? static_cast<std::int64_t>(box.y_last) - box.y_first + 1 : 0;
    const std::size_t cells = static_cast<std::size_t>(width * height);
    if (work.geometry.size() != cells) return invalid_grid;
    work.value.assign(cells, 0.0f);
    work.position.resize(cells);
    pad(p2, n, work.padded);
    const float limit = static_cast<float>(n) - 1e-5f;
    const float per_length = toolkit::degrees_per_radian * ga;
    double value_sum = 0;
    // The pixel's position on the grid (steps across the beam).
    const auto on_grid = [per_length](const pixel_view& g) {
        const float to_grid = per_length / g.len;
        return std::array<float, 2>{g.along1 * to_grid, g.along2 * to_grid};
    };
    for (std::size_t at = 0; at < cells; ++at) {
        const pixel_view& g = work.geometry[at];
        if (!(g.len2 > 0)) continue;
        work.position[at] = on_grid(g);
        const auto [eps1, eps2] = work.position[at];
        if (std::fabs(eps1) < limit && std::fabs(eps2) < limit) {
            const std::int32_t i0 = toolkit::floor_int(eps1), j0 = toolkit::floor_int(eps2);
            if (i0 + 2 < i_lo || i0 - 1 > i_hi || j0 + 2 < j_lo || j0 - 1 > j_hi) continue;
            // The pixel's solid angle in squared grid steps.
            const float area = std::fabs(g.across) * ga * ga / (g.len2 * g.len2);
            work.value[at] = area * std::max(0.0f, interpolate(work.padded.data(), n, eps1, eps2));
            value_sum += work.value[at];
        }
    }

    // Scaled so that the rectangle holds the image's whole two-dimensional profile; the spot
    // model only at the listed pixels.
    const float factor = value_sum > 0 ? static_cast<float>(p2_sum / value_sum) : 0.0f;
    const float cut = std::exp(-largest_exponent);
    for (std::size_t i = 0; i < listed; ++i) {
        const std::int32_t x = raw[i][0], y = raw[i][1];
        if (x < box.x_first || x > box.x_last || y < box.y_first || y > box.y_last) {
            report_outside(i + 1, box, raw[i]);
            coordinates[i][2] = cut;
            continue;
        }
        const std::size_t cell = static_cast<std::size_t>((static_cast<std::int64_t>(y) - box.y_first) * width + (x - box.x_first));
        expected[i] = work.value[cell] * factor;
        if (request.spot_model)
            coordinates[i][2] = work.geometry[cell].len2 > 0 ? spot_value(spot, work.position[cell]) : cut;
    }
    return status;
}

void write_spot_model(const expected_profile_request& request, std::span<const std::array<std::int32_t, 2>> raw,
                      std::span<profile_coordinates> coordinates, const expected_profile_workspace& work)
{
    const spot_widths spot = spot_widths_of(request);
    const profile_box& box = request.box;
    const std::int64_t width = box.x_last >= box.x_first ? static_cast<std::int64_t>(box.x_last) - box.x_first + 1 : 0;
    const float cut = std::exp(-largest_exponent);
    const std::size_t listed = std::min(raw.size(), coordinates.size());
    for (std::size_t i = 0; i < listed; ++i) {
        const std::int32_t x = raw[i][0], y = raw[i][1];
        const std::size_t cell = static_cast<std::size_t>((static_cast<std::int64_t>(y) - box.y_first) * width + (x - box.x_first));
        const bool inside = x >= box.x_first && x <= box.x_last && y >= box.y_first && y <= box.y_last &&
                            cell < work.geometry.size() && cell < work.position.size();
        coordinates[i][2] = inside && work.geometry[cell].len2 > 0 ? spot_value(spot, work.position[cell]) : cut;
    }
}

part_intensity summation(bool profile_fitting, std::span<const float> values, std::span<const float> expected,
                         std::span<const float> background, float mean_background, std::int32_t background_pixels,
                         float gain)
{
    part_intensity out;
    const std::size_t n = std::min({values.size(), expected.size(), background.size()});
    if (background_pixels <= 0 || n < 1) return out;

    const auto used = [&](std::size_t i) { return background[i] >= 0 && expected[i] > 0; };
    double p_sum = 0, net = 0, b_sum = 0;
    std::int32_t u = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!used(i)) continue;
        p_sum += expected[i];
        net += static_cast<double>(values[i]) - background[i];
        b_sum += background[i];
        ++u;
    }
    if (u == 0) return out;

    const double g = gain;
    const double vb = static_cast<double>(mean_background) * g / background_pixels;
    double intensity = net;
    double variance = static_cast<double>(u) * u * vb + (b_sum + net) * g;
    if (profile_fitting) {
        // A pass weights the pixels as p / (I0 p + B), as their variances for an intensity I0.
        // An I0 taken from the part's own counts follows their noise: on a background of a
        // fraction of a photon a part that caught no photon got the weights of the profile's
        // core and one that caught a few the flatter weights of a sum, whose estimates differ
        // by an amount the background's noise ties to the sum, and each part came out a few
        // hundredths of a photon too strong, much of a weak reflection spread over many fine
        // slices. The first pass therefore weights for the background alone (I0 = 0), an
        // estimate linear in the counts and unbiased, and a later pass puts into I0 only what
        // the fit stands above that first estimate's noise. For the same reason B is the
        // box's mean background, not the plane's value at the pixel: where a plane fitted to
        // a few scattered counts dips, its pixels would gain weight just where their net values
        // are too high. It is never taken below one count over the background pixels, the
        // least they tell from none.
        const double weight_background = std::max(static_cast<double>(mean_background), g / background_pixels);
        double i0 = 0, weak_noise = 0;
        for (int pass = 0; pass < fitting_passes; ++pass) {
            double sw = 0, spp = 0, sr = 0, sw2p = 0, sw2b = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (!used(i)) continue;
                const double p = expected[i] / p_sum;
                const double b = weight_background;
                const double wt = p / (i0 * p + b);
                sw += wt;
                spp += p * wt;
                sr += (static_cast<double>(values[i]) - background[i]) * wt;
                sw2p += wt * wt * p;
                sw2b += wt * wt * b;
            }
            // Weights too small to carry a fit leave the previous pass standing.
            if (!(spp > 0)) break;
            intensity = sr / spp;
            // The counting variance of the weighted sum at the fitted intensity (g / Spp when
            // I0 is that intensity), and the error of the background under these weights.
            const double counting = std::max(intensity, 0.0) * sw2p + sw2b;
            variance = g * counting / (spp * spp) + vb * (sw / spp) * (sw / spp);
            if (pass == 0) weak_noise = std::sqrt(g / spp);
            const double next = std::max(0.0, intensity - weak_noise);
            if (next == i0) break;
            i0 = next;
        }
    }

    double residual = 0, spread = 0;
    const double share = intensity / u;
    for (std::size_t i = 0; i < n; ++i) {
        if (!used(i)) continue;
        const double e = intensity * expected[i] / p_sum;
        const double r = background[i] + e - values[i];
        residual += r * r;
        spread += (e - share) * (e - share);
    }
    out.profile_sum = static_cast<float>(p_sum);
    out.intensity = static_cast<float>(intensity);
    out.variance = static_cast<float>(variance);
    out.residual = static_cast<float>(residual);
    out.spread = static_cast<float>(spread);
    out.used = u;
    return out;
}

}  // namespace qem::integration

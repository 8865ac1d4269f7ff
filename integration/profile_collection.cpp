// Profile collection of the strong reflections of an image group.
#include "integration/profile_collection.hpp"

#include <algorithm>
#include <cmath>

#include "pixels/strong_pixels.hpp"
#include "toolkit/erfint.hpp"
#include "toolkit/error.hpp"
#include "toolkit/rounding.hpp"
#include "toolkit/unit_cell.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::integration {

namespace {

using toolkit::matrix3;
using toolkit::vec3;

constexpr float degrees_per_radian = toolkit::degrees_per_radian;
// A box or a background smaller than this says nothing about a profile.
constexpr std::int32_t fewest_pixels = 6;
// Pixels farther out than this (the squared Mahalanobis distance over two) are background.
constexpr float background_distance = 8.0f;
// A reflection reaches an image unless zeta times their rotation apart exceeds this many
// half-ranges along the rotation, and this many degrees more.
constexpr float reach_margin = 1.5f;
constexpr float reach_slack = 0.01f;

// Shared by the precondition checks of `image_profile` and by its test that the tracked pixel
// count is not exceeded.
const char* const assertion = " !!! ERROR !!! ASSERT VIOLATION IN \"PIX2EWALD\"";

using toolkit::nint;

// The goniostat frame of a batch and the reciprocal basis at spindle angle 0 in its components.
struct goniostat_basis {
    // `a_g` is stored column by column, element 3 * j + i being component i of basis vector j. It
    // may be used only when `gf.status` is 0, which both callers check.
    toolkit::goniostat_frame gf;
    matrix3 a_g{};
};

// Each basis vector is projected on the three axes of the goniostat frame by dot products, so
// reflections can be predicted in that frame without transforming the basis again for each one.
goniostat_basis goniostat_reciprocal(const profile_collection_setup& setup)
{
    goniostat_basis g{toolkit::goniostat_frame_of(setup.pass.rotation_axis, setup.pass.beam), {}};
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
            g.a_g[static_cast<std::size_t>(3 * j + i)] =
                toolkit::dot(toolkit::column(g.gf.frame, i), toolkit::column(setup.a, j));
    return g;
}

// Whether a reflection diffracting at spindle angle phi_r (degrees) may add to the image that
// covers lo..hi: its rocking curve lies wholly beyond the image unless zeta times their
// rotation apart, which is about their distance in the units of gamma, stays within a wide
// margin of the half-range along the rotation.
bool reaches_image(float zeta, float phi_r, float lo, float hi, float delta_gamma)
{
    // Zero when phi_r lies inside the image, else the gap to its nearer end. With zeta 0.9, phi_r
    // 10 and an image from 10.5 to 11, the product is 0.45: beyond 1.5 * 0.2 + 0.01 = 0.31 for a
    // half-range of 0.2, but within 0.46 for one of 0.3.
    const float apart = std::max({0.0f, lo - phi_r, phi_r - hi});
    return !(zeta * apart > reach_margin * delta_gamma + reach_slack);
}

// The rotation an image of the batch records: from start to end (degrees).
struct image_rotation {
    // With a negative rotation step `end` lies below `start`; `lo` and `hi` put them in order for
    // range tests, while `start` and `end` keep the direction of the sweep.
    float start = 0, end = 0;
    float lo() const { return std::min(start, end); }
    float hi() const { return std::max(start, end); }
};

// Frame 1 starts at phi1: with phi1 = 10 and a step of 0.5, frame 3 covers 11.0 to 11.5. Computing
// from the frame number instead of adding steps keeps rounding errors from building up.
image_rotation rotation_of(const batch_pass_geometry& pass, std::int32_t frame_number)
{
    const float m_f = static_cast<float>(frame_number);
    return {(m_f - 1) * pass.dphi + pass.phi1, m_f * pass.dphi + pass.phi1};
}

// `at` is the zero-based image of the batch. The bounds are tested first, so an index outside
// either list means an unusable image and not a read past the end.
bool usable_image(std::span<const std::int32_t> ier, std::span<const float> scale, std::size_t at)
{
    return at < ier.size() && at < scale.size() && ier[at] == 0 && scale[at] > 0;
}

}  // namespace

// Adds one value to the four grid points around (a, b). Both coordinates must lie in [-n, n),
// since the points one step up in each direction are written too and nothing here checks the
// range. `p` gets the weighted values and `w` the bare weights, so that p / w is later a weighted
// mean.
void spread_bilinear(float a, float b, float value, std::int32_t n, std::span<float> p, std::span<float> w)
{
    const std::int32_t side = 2 * n + 1;
    const std::int32_t i0 = toolkit::floor_int(a), j0 = toolkit::floor_int(b);
    const float fa0 = static_cast<float>(i0), fb0 = static_cast<float>(j0);
    const float fa = a - fa0, fb = b - fb0;
    // With n = 4 a row has 9 points: a = 1.25 and b = -0.5 give i0 = 1, j0 = -1 and at = 5 + 9 * 3
    // = 32. The weights are then 0.375, 0.125, 0.375 and 0.125, which add up to 1.
    const std::size_t at = static_cast<std::size_t>((i0 + n) + side * (j0 + n));
    const std::size_t up = at + static_cast<std::size_t>(side);
    const float weights[4] = {(1 - fa) * (1 - fb), fa * (1 - fb), (1 - fa) * fb, fa * fb};
    const std::size_t points[4] = {at, at + 1, up, up + 1};
    for (int q = 0; q < 4; ++q) {
        p[points[q]] += weights[q] * value;
        w[points[q]] += weights[q];
    }
}

// Splits the rotation recorded by one image, from ts to te, among 2 * ng + 1 slices of width dt
// centred on 0, weighing each stretch by its error-function integral. All lengths must be in the
// same units, those of the error function's argument.
void gamma_shares(float ts, float te, float dt, std::int32_t ng, std::span<gamma_share> slices)
{
    std::fill(slices.begin(), slices.end(), gamma_share{});
    const float recorded = toolkit::erf_difference(ts, te);
    // The slices are already cleared, so an image that records nothing measurable, or a width that
    // is not positive, leaves them all at zero.
    if (!(recorded > 0) || !(dt > 0)) return;
    for (std::int32_t k = -ng; k <= ng; ++k) {
        const float lo = (static_cast<float>(k) - 0.5f) * dt, hi = (static_cast<float>(k) + 0.5f) * dt;
        const float a = std::max(lo, ts), b = std::min(hi, te);
        // A slice that does not overlap the image keeps its zeros.
        if (!(a < b)) continue;
        const float slice = toolkit::erf_difference(lo, hi);
        if (!(slice > 0)) continue;  // a slice too far out for the error function to see
        const float o = toolkit::erf_difference(a, b);
        // The first ratio is the part of the slice that the image covers, the second the part of
        // the image's recorded fraction that falls into the slice. For ng = 1, dt = 1 and an image
        // from -1.5 to 0.5, slices -1 and 0 have a first ratio of 1, their second ratios add up to
        // 1, and slice 1 stays empty.
        slices[static_cast<std::size_t>(k + ng)] = {o / slice, o / recorded};
    }
}

// Builds the two-dimensional profile of one spot on one image: it collects the tracked pixels,
// scales the background table to the image by the border pixels, and averages the remaining signal
// on the grid. The first half of `profile` receives the values, the second a flag of 0 or 1 per
// point. Returns the number of border pixels, or 0 when the spot gives no profile.
std::int32_t image_profile(std::span<const std::int32_t> rows, const toolkit::segment_geometry_record& segment,
                           const track_result& frame, std::span<const std::int32_t> image, std::int32_t nx,
                           const integration_tables& tables, float delta, const profile_shape& shape, std::int32_t n,
                           std::span<float> profile, std::vector<profile_collection_workspace::used_pixel>& pixels)
{
    // The negated comparisons also catch NaN. |rho| < 1 keeps the divisor 1 - rho^2 of the
    // distance positive.
    if (!(shape.sigma_alpha > 0) || !(shape.sigma_beta > 0) || !(std::fabs(shape.rho) < 1) || !(delta > 0) || n < 0)
        throw fatal_error(assertion);
    const std::size_t section = static_cast<std::size_t>(2 * n + 1) * static_cast<std::size_t>(2 * n + 1);
    if (profile.size() < 2 * section) throw fatal_error(assertion);
    const std::span<float> p = profile.first(section), w = profile.subspan(section, section);
    // Cleared before any return, so a spot that is given up leaves an empty profile and not that
    // of the spot before it.
    std::fill(profile.begin(), profile.begin() + static_cast<std::ptrdiff_t>(2 * section), 0.0f);
    // Turns degrees into grid steps so that an angle of `delta` falls on the outer edge n + 0.5:
    // with n = 4 and delta = 0.9 there are 5 steps per degree, and 0.36 degrees lies at 1.8.
    const float scale = (static_cast<float>(n) + 0.5f) / delta;

    const spatial_corrections corrections = tables.corrections();
    // `rows` begins with the first and last row, followed by one pair of first and last column for
    // each row between them.
    const std::int32_t y1 = rows[0], y2 = rows[1];
    pixels.clear();
    std::int32_t nbkg = 0;
    for (std::int32_t y = y1; y <= y2; ++y) {
        const std::size_t at = 2 + 2 * static_cast<std::size_t>(y - y1);
        const std::int32_t first = rows[at], last = rows[at + 1];
        for (std::int32_t x = first; x <= last; ++x) {
            // Pixel coordinates count from 1, the frame from 0, hence the two subtractions.
            const std::size_t k = static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x - 1);
            const std::int32_t v = image[k];
            if (v < 0) continue;
            const std::size_t g = static_cast<std::size_t>(pixels::grid_point(x, y, corrections.grid.width));
            if (!corrections.valid_at(g)) continue;
            const float xc = static_cast<float>(x) + corrections.x[g], yc = static_cast<float>(y) + corrections.y[g];
            vec3 u{};
            // The ray from the crystal to the corrected pixel position, taken from the plane of
            // the segment. It is not normalized; its length is needed for both the angles and the
            // area.
            for (std::size_t i = 0; i < 3; ++i) u[i] = xc * segment.a[i] + yc * segment.b[i] + segment.c[i];
            const float len2 = toolkit::dot(u, u);
            if (!(len2 > 0)) continue;
            const float len = std::sqrt(len2);
            // A dot product with the unit ray is a sine; for the small angles across a spot it
            // serves as the angle itself, converted to degrees.
            const float alpha = degrees_per_radian * toolkit::dot(frame.e1, u) / len;
            const float beta = degrees_per_radian * toolkit::dot(frame.e2, u) / len;
            // The area one pixel covers on the profile grid, in squared grid steps. It varies with
            // distance and obliquity, and dividing by it makes pixels from different places
            // comparable.
            const float area = scale * scale * std::fabs(toolkit::dot(frame.e3w, u)) / (len2 * len2);
            if (!(area > 0)) continue;
            // `track` counted the pixels of the spot; finding more of them here means that `rows`
            // and `frame` do not belong together.
            if (static_cast<std::int32_t>(pixels.size()) >= frame.npix) throw fatal_error(assertion);
            const float a = alpha / shape.sigma_alpha, b = beta / shape.sigma_beta;
            // Half the squared distance in standard deviations, with the correlation of the two
            // widths taken into account. Without correlation, 3 sigma in both directions gives 18
            // / 2 = 9, which is background, while 3 sigma in one direction gives 4.5, which is
            // not.
            const float q = ((a - 2 * shape.rho * b) * a + b * b) / (2 * (1 - shape.rho * shape.rho));
            // The first and last pixel of each row and the whole first and last row count as
            // background whatever their distance, so the rim of the spot region contributes too.
            const bool border = x == first || x == last || y == y1 || y == y2 || q > background_distance;
            if (border) ++nbkg;
            pixels.push_back({scale * alpha, scale * beta, area, static_cast<float>(v - tables.blank[g]),
                              static_cast<float>(tables.trusted[k]), border});
        }
    }
    double area_sum = 0;
    for (const auto& px : pixels) area_sum += px.area;
    const float mean_area = pixels.empty() ? 0.0f : static_cast<float>(area_sum / static_cast<double>(pixels.size()));
    // Too few border pixels cannot fix the background level; the test comes before anything is
    // spread on the grid.
    if (nbkg < fewest_pixels || !(mean_area > 0)) return 0;

    double sv = 0, sb = 0;
    for (const auto& px : pixels)
        if (px.border) {
            sv += px.value;
            sb += px.background;
        }
    // The factor that brings the background table to the level of this image: border sums of 600
    // and 300000 give 0.002. When either sum is not positive the factor is 0 and nothing is
    // subtracted.
    const float ratio = sv > 0 && sb > 0 ? static_cast<float>(sv / sb) : 0.0f;
    // Slightly inside n, so that `spread_bilinear` finds its upper neighbours within the grid even
    // for a pixel at the very edge.
    const float limit = static_cast<float>(n) - 1e-5f;
    for (const auto& px : pixels) {
        if (!(std::fabs(px.alpha) <= limit && std::fabs(px.beta) <= limit)) continue;
        const float signal = px.value - ratio * px.background;
        // Divided by the pixel's area, the signal becomes a density per grid step, which no longer
        // depends on how large the pixel appears.
        spread_bilinear(px.alpha, px.beta, signal / px.area, n, p, w);
    }
    // About 1 / mean_area pixels fall on each grid point, and each pixel spreads a total weight of
    // 1; a point needs more than half of that. With a mean area of 0.25, four pixels are expected
    // and a weight above 2 is required.
    const float enough = 0.5f / mean_area;
    for (std::size_t e = 0; e < section; ++e) {
        if (w[e] <= enough) {
            p[e] = 0;
            w[e] = 0;
        } else {
            // The value becomes the weighted mean of the densities near the point, and the weight
            // becomes a plain flag, so later sums count images and not pixels.
            p[e] /= w[e];
            w[e] = 1;
        }
    }
    return nbkg;
}

// The images form the outer loop, so each frame is read once and one frame buffer serves the whole
// group. Each usable image then adds to the three-dimensional profiles of the reflections it
// reaches. Images and reflections that fail a test are passed over without an error.
void collect_profiles(const profile_collection_setup& setup, const image_group& group, const std::string& scratch,
                      std::span<const std::int32_t> ier, std::span<const float> scale,
                      std::span<const profile_reflection> list, learned_profiles& learned,
                      profile_collection_workspace& work)
{
    const batch_pass_geometry& pass = setup.pass;
    const profile_grid& grid = setup.grid;
    // Set before any return, so the caller can rely on one entry per reflection; -1 means that no
    // image of the group gave it a profile.
    learned.place.assign(list.size(), -1);
    learned.slots.clear();
    if (grid.n < 0 || grid.ng < 0 || list.empty() || pass.nx < 1 || pass.ny < 1 || !setup.tables || !setup.source)
        return;
    // Without a width along the rotation no image can be shared among the slices.
    if (!(setup.shape.sigma_gamma > 0) || !(setup.delta_gamma > 0)) return;
    const std::size_t m = static_cast<std::size_t>(grid.points());
    const std::size_t section = static_cast<std::size_t>(grid.section());
    const goniostat_basis basis = goniostat_reciprocal(setup);
    const toolkit::goniostat_frame& gf = basis.gf;
    const matrix3& a_g = basis.a_g;
    if (gf.status != 0) return;
    const toolkit::inverted_matrix b_inverse = toolkit::invert_matrix(setup.b);
    // Tracking works with the indices reduced by `setup.b`. Multiplying the basis by the inverse
    // of b compensates for it: a * b^-1 applied to b * hkl is a * hkl again.
    const matrix3 a_b = toolkit::mat_mul(setup.a, b_inverse.inverse);

    const std::size_t npix = static_cast<std::size_t>(pass.nx) * static_cast<std::size_t>(pass.ny);
    size_frame_buffer(work.frame, npix);
    // One pair for the row range and one pair for each detector row, the layout that
    // `image_profile` reads.
    work.rows.resize(2 * (static_cast<std::size_t>(pass.ny) + 1));
    work.profile.resize(2 * section);
    std::vector<gamma_share> slices(static_cast<std::size_t>(2 * grid.ng + 1));
    const spatial_corrections corrections = setup.tables->corrections();
    const std::vector<std::int32_t>& trusted = setup.tables->trusted;
    // The slice width in units of sqrt(2) * sigma, chosen so that the 2 * ng + 1 slices together
    // span -delta_gamma to +delta_gamma. With ng = 4, delta_gamma = 0.9 and sigma_gamma = 0.2 it
    // is about 0.707.
    const float dt = setup.delta_gamma / (1.414214f * setup.shape.sigma_gamma * (static_cast<float>(grid.ng) + 0.5f));

    for (std::int32_t j = group.first; j <= group.last; ++j) {
        const std::size_t at = static_cast<std::size_t>(j - 1);
        if (!usable_image(ier, scale, at)) continue;
        // Images count from 1 within the batch: with first_frame = 11, image 1 is frame 11.
        const std::int32_t frame_number = setup.first_frame - 1 + j;
        const std::string name = batch_frame_name(*setup.source, frame_number);
        if (name.empty()) continue;
        if (read_batch_frame(*setup.source, frame_number, name, 0, scratch, work.frame, {trusted, setup.minimum_value}) != 0)
            continue;

        const float m_f = static_cast<float>(frame_number);
        // The middle of the image's rotation. Predictions start from here, and `phi_deg` is the
        // offset from it to the diffracting position.
        const float phi_m = (m_f - 0.5f) * pass.dphi + pass.phi1;
        const image_rotation recorded = rotation_of(pass, frame_number);
        const float start = recorded.start, end = recorded.end;
        const float cos_m = std::cos(phi_m / degrees_per_radian), sin_m = std::sin(phi_m / degrees_per_radian);

        for (std::size_t r = 0; r < list.size(); ++r) {
            const profile_reflection& ref = list[r];
            if (ref.segment < 1 || static_cast<std::size_t>(ref.segment) > pass.segments.size()) continue;
            const toolkit::segment_geometry_record& seg = pass.segments[static_cast<std::size_t>(ref.segment - 1)];
            const toolkit::segment_prediction rx = toolkit::predict_reflection(ref.h, ref.k, ref.l, seg.axes, gf.frame,
                                                                               a_g, gf.s0g, pass.beam, cos_m, sin_m);
            if (rx.status != 0) continue;
            const float lo = recorded.lo(), hi = recorded.hi();
            const float phi_r = phi_m + rx.phi_deg;
            // Tested before tracking because it needs only the prediction and spares most of the
            // work for reflections far from this image.
            if (!reaches_image(rx.zeta, phi_r, lo, hi, setup.delta_gamma)) continue;
            const float phi0 = phi_r;
            matrix3 rotation{};
            // The lattice is turned to the angle at which this reflection diffracts, not to the
            // middle of the image, so the predicted spot lies where its peak falls.
            if (toolkit::rotation_matrix(pass.rotation_axis, std::cos(phi0 / degrees_per_radian),
                                         std::sin(phi0 / degrees_per_radian), rotation) != 0)
                continue;
            const matrix3 k = toolkit::mat_mul(rotation, a_b);
            const vec3 hkl = {static_cast<float>(ref.h), static_cast<float>(ref.k), static_cast<float>(ref.l)};
            const vec3 reduced = toolkit::mat_vec(setup.b, hkl);
            const track_geometry tg{
                pass.nx, pass.ny, pass.qx, pass.qy, pass.beam, k, toolkit::invert_matrix(k).inverse, setup.delta};
            // Also fills `work.rows` with the pixel ranges of this spot; `image_profile` must use
            // them before the next call overwrites them.
            const track_result t = track({nint(reduced[0]), nint(reduced[1]), nint(reduced[2])}, tg, seg, corrections,
                                         work.frame, work.rows);
            if (t.npix < fewest_pixels) continue;
            const std::int32_t xr = nint(t.xr), yr = nint(t.yr);
            // The predicted position must lie on the detector before it may index the gain table
            // below.
            if (xr < 1 || xr > pass.nx || yr < 1 || yr > pass.ny) continue;
            if (!(setup.tables->gain[static_cast<std::size_t>(pixels::grid_point(xr, yr, corrections.grid.width))] > 0))
                continue;
            if (image_profile(work.rows, seg, t, work.frame, pass.nx, *setup.tables, setup.delta, setup.shape, grid.n,
                              work.profile, work.pixels) < fewest_pixels)
                continue;

            const float zeta = toolkit::dot(t.e1, pass.rotation_axis);
            // Image limits relative to the diffracting position, scaled by zeta and shifted by the
            // tracked offset. With zeta = 0.8 and dist = 0, an image starting 0.2 degrees early
            // begins at -0.16.
            float gs = zeta * (start - phi0) + t.dist, ge = zeta * (end - phi0) + t.dist;
            // A negative zeta or a negative rotation step reverses the limits, and `gamma_shares`
            // needs them ascending.
            if (gs > ge) std::swap(gs, ge);
            const float unit = 1.414214f * setup.shape.sigma_gamma;
            gamma_shares(gs / unit, ge / unit, dt, grid.ng, slices);

            std::int32_t& place = learned.place[r];
            // A slot is created with the first image that covers a slice, so reflections without
            // data cost no memory. Later images of the group add to the same slot.
            if (place < 0) {
                if (std::none_of(slices.begin(), slices.end(), [](const gamma_share& g) { return g.coverage > 0; }))
                    continue;
                place = static_cast<std::int32_t>(learned.slots.size());
                // One slot holds m values followed by m weights, each ordered slice by slice with
                // `section` points per slice.
                learned.slots.emplace_back(2 * m, 0.0f);
            }
            float* values = learned.slots[static_cast<std::size_t>(place)].data();
            float* weights = values + m;
            const float* p = work.profile.data();
            const float* w = p + section;
            for (std::size_t s = 0; s < slices.size(); ++s) {
                const gamma_share& g = slices[s];
                if (!(g.coverage > 0)) continue;
                const float f = scale[at] * g.share;
                float* pv = values + s * section;
                float* wv = weights + s * section;
                for (std::size_t e = 0; e < section; ++e) {
                    // The values take the image's scale and its share in the slice, the weights
                    // the part of the slice it covered. Grid points without enough pixels are zero
                    // in both halves of the profile and add nothing to either sum.
                    pv[e] += f * p[e];
                    wv[e] += g.coverage * w[e];
                }
            }
        }
    }
}

// Counts for each reflection the groups with at least one usable image that it reaches. It applies
// the same rotation test as `collect_profiles` but reads no frame, so a group counted here may
// still yield no profile.
std::vector<std::int32_t> profile_reach(const profile_collection_setup& setup, std::span<const image_group> groups,
                                        std::span<const std::int32_t> ier, std::span<const float> scale,
                                        std::span<const profile_reflection> list, std::span<const float> phi)
{
    const batch_pass_geometry& pass = setup.pass;
    std::vector<std::int32_t> reach(list.size(), 0);
    // All counts stay 0 when there is no width along the rotation or when an observed angle is
    // lacking for some reflection.
    if (!(setup.shape.sigma_gamma > 0) || !(setup.delta_gamma > 0) || phi.size() < list.size()) return reach;
    const goniostat_basis basis = goniostat_reciprocal(setup);
    if (basis.gf.status != 0) return reach;
    const std::int64_t count = static_cast<std::int64_t>(list.size());
#pragma omp parallel for schedule(static)
    // Each iteration writes only its own element of `reach`, so the threads need no lock.
    for (std::int64_t r = 0; r < count; ++r) {
        const profile_reflection& ref = list[static_cast<std::size_t>(r)];
        if (ref.segment < 1 || static_cast<std::size_t>(ref.segment) > pass.segments.size()) continue;
        const toolkit::segment_geometry_record& seg = pass.segments[static_cast<std::size_t>(ref.segment - 1)];
        // The diffracting position nearest to where the reflection was observed.
        const float observed = phi[static_cast<std::size_t>(r)];
        const toolkit::segment_prediction rx = toolkit::predict_reflection(
            ref.h, ref.k, ref.l, seg.axes, basis.gf.frame, basis.a_g, basis.gf.s0g, pass.beam,
            std::cos(observed / degrees_per_radian), std::sin(observed / degrees_per_radian));
        if (rx.status != 0) continue;
        const float phi_r = observed + rx.phi_deg;
        std::int32_t n = 0;
        for (const image_group& g : groups) {
            if (g.last < g.first) continue;
            const image_rotation a = rotation_of(pass, setup.first_frame - 1 + g.first);
            const image_rotation b = rotation_of(pass, setup.first_frame - 1 + g.last);
            // The group's whole rotation is tested first: if the reflection does not reach that
            // range, it reaches none of the images inside it. Taking both ends covers sweeps in
            // either direction.
            if (!reaches_image(rx.zeta, phi_r, std::min(a.lo(), b.lo()), std::max(a.hi(), b.hi()), setup.delta_gamma))
                continue;
            for (std::int32_t j = g.first; j <= g.last; ++j) {
                const image_rotation i = rotation_of(pass, setup.first_frame - 1 + j);
                if (usable_image(ier, scale, static_cast<std::size_t>(j - 1)) &&
                    reaches_image(rx.zeta, phi_r, i.lo(), i.hi(), setup.delta_gamma)) {
                    ++n;
                    // One image is enough; a group counts once however many of its images the
                    // reflection reaches.
                    break;
                }
            }
        }
        reach[static_cast<std::size_t>(r)] = n;
    }
    return reach;
}

// Adds the slots of all groups into one dense array with 2 * points entries per reflection, values
// first and then weights, in the order of the list the groups were collected from. Reflections
// without a slot stay at zero.
void sum_learned_profiles(std::span<const learned_profiles> groups, std::size_t points, std::span<float> total)
{
    std::fill(total.begin(), total.end(), 0.0f);
    const std::size_t per = 2 * points;
    // The number of reflections follows from the size of `total`; the lower bound of 1 avoids a
    // division by zero when there are no points.
    const std::int64_t count = static_cast<std::int64_t>(total.size() / std::max<std::size_t>(per, 1));
#pragma omp parallel for schedule(static)
    // The threads divide the reflections, not the groups: no element has two writers, and the
    // groups are added in the same order for any number of threads, so the rounded sums do not
    // depend on it.
    for (std::int64_t r = 0; r < count; ++r) {
        float* to = total.data() + per * static_cast<std::size_t>(r);
        for (const learned_profiles& g : groups) {
            if (static_cast<std::size_t>(r) >= g.place.size() || g.place[static_cast<std::size_t>(r)] < 0) continue;
            const std::vector<float>& from = g.slots[static_cast<std::size_t>(g.place[static_cast<std::size_t>(r)])];
            for (std::size_t e = 0; e < per && e < from.size(); ++e) to[e] += from[e];
        }
    }
}

}  // namespace qem::integration

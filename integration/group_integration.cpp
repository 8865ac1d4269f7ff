// Integration of the reflections of a batch on the images of one image group.
#include "integration/group_integration.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "frames/cbf_writer.hpp"
#include "integration/cosmic_ray_hits.hpp"
#include "integration/expected_profile.hpp"
#include "pixels/strong_pixels.hpp"
#include "toolkit/error.hpp"
#include "toolkit/rounding.hpp"
#include "toolkit/unit_cell.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::integration {

namespace {

using toolkit::vec3;
constexpr float degrees_per_radian = toolkit::degrees_per_radian;

// A box, a border or a background of this many pixels or fewer says nothing about a reflection.
constexpr std::size_t fewest_pixels = 5;
// Marks of the shown image.
constexpr std::uint8_t box_pixel = 1, box_border = 2;
constexpr std::int32_t border_value = -10;

using toolkit::nint;

// The per-pixel arrays of one reflection part, grown to twice a box that does not fit.
void reserve_pixels(integration_workspace& w, std::size_t npix)
{
    if (w.values.size() >= npix) return;
    const std::size_t n = std::max<std::size_t>(20000, 2 * npix);
    w.corrected.resize(n);
    w.raw.resize(n);
    w.values.resize(n);
    w.expected.resize(n);
    w.background.resize(n);
    w.coordinates.resize(n);
    w.border.reserve(n);
    w.counts.resize(n);
    w.hits.resize(n);
}

// Marks the box of a reflection on the shown image: its pixels with their background, then
// the first and last pixel of every row and the whole first and last rows as border.
void mark_shown_box(std::span<const std::int32_t> rows, std::span<const std::array<std::int32_t, 2>> raw,
                    std::span<const float> background, std::int32_t nx, integration_workspace& w)
{
    const auto at = [nx](std::int32_t x, std::int32_t y) {
        return static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x - 1);
    };
    for (std::size_t p = 0; p < raw.size(); ++p) {
        const std::size_t k = at(raw[p][0], raw[p][1]);
        w.shown[k] = background[p];
        if (w.marks[k] == 0) w.marks[k] = box_pixel;
    }
    const std::int32_t y1 = rows[0], y2 = rows[1];
    for (std::int32_t y = y1; y <= y2; ++y) {
        const std::size_t r = 2 + 2 * static_cast<std::size_t>(y - y1);
        const std::int32_t first = rows[r], last = rows[r + 1];
        if (first > last) continue;
        if (y == y1 || y == y2) {
            for (std::int32_t x = first; x <= last; ++x) w.marks[at(x, y)] = box_border;
        } else {
            w.marks[at(first, y)] = box_border;
            w.marks[at(last, y)] = box_border;
        }
    }
}

// Writes SHOW_HKL.cbf (the frame with box borders at -10) and SHOW_BKG.cbf (the box pixels
// replaced by their background); write errors are not reported.
void write_shown_images(const integration_setup& setup, integration_workspace& w)
{
    const std::string header[] = {"          "};
    std::vector<std::int32_t>& img = w.frame;
    const std::size_t npix = img.size();
    for (std::size_t k = 0; k < npix; ++k)
        if (w.marks[k] == box_border) img[k] = border_value;
    frames::write_cbf_frame("SHOW_HKL.cbf", header, img, setup.pass.nx, setup.pass.ny);
    for (std::size_t k = 0; k < npix; ++k)
        if (w.marks[k] == box_pixel) img[k] = nint(w.shown[k]);
    frames::write_cbf_frame("SHOW_BKG.cbf", header, img, setup.pass.nx, setup.pass.ny);
}

// The used pixels of a box into the workspace (a value of the frame that is not negative, at a
// valid correction, seen from the reflection), the values of its border pixels into
// work.border; `highest` takes the largest value of the box. Returns the number used; more
// than `npix`, the pixels the tracking counted, is a fatal error.
std::size_t collect_box_pixels(const std::int32_t* img, std::int32_t nx, const spatial_corrections& corrections,
                               std::span<const std::int32_t> blank, const profile_box& box, float steps,
                               std::int32_t npix, std::int32_t& highest, integration_workspace& work)
{
    const std::int32_t gw = corrections.grid.width;
    work.border.clear();
    std::size_t used = 0;
    const std::size_t box_width = static_cast<std::size_t>(box.x_last - box.x_first + 1);
    for (std::int32_t y = box.y_first; y <= box.y_last; ++y) {
        const std::size_t row = 2 + 2 * static_cast<std::size_t>(y - box.y_first);
        const std::int32_t first = work.rows[row], last = work.rows[row + 1];
        if (first > last) continue;
        const pixel_view* view = work.profile.geometry.data() + static_cast<std::size_t>(y - box.y_first) * box_width;
        for (std::int32_t x = first; x <= last; ++x) {
            const std::int32_t v =
                img[static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(x - 1)];
            if (v < 0) continue;
            highest = std::max(highest, v);
            const std::size_t g = static_cast<std::size_t>(pixels::grid_point(x, y, gw));
            if (!corrections.valid_at(g)) continue;
            const pixel_view& u = view[x - box.x_first];
            if (!(u.len > 0)) continue;
            if (used >= static_cast<std::size_t>(npix)) throw fatal_error(" !!! ERROR !!! ASSERTION #1 IN COLINT");
            const float value = static_cast<float>(v - blank[g]);
            work.corrected[used] = {u.xc, u.yc};
            work.raw[used] = {x, y};
            work.values[used] = value;
            work.coordinates[used] = {u.along1 * steps / u.len, u.along2 * steps / u.len, 0};
            if (x == first || x == last || y == box.y_first || y == box.y_last) work.border.push_back(value);
            ++used;
        }
    }
    return used;
}

// Drops the pixels marked in work.hits from the first `used` pixels of the workspace, keeping
// the order of the others; returns how many are left. The expected profile of the others stays
// as it is, so the part's profile sum holds only what is left and the observation's intensity,
// the ratio of the two sums, is not lowered by the pixels left out.
std::size_t drop_hit_pixels(std::size_t used, integration_workspace& work)
{
    std::size_t kept = 0;
    for (std::size_t p = 0; p < used; ++p) {
        if (work.hits[p] != 0) continue;
        work.corrected[kept] = work.corrected[p];
        work.raw[kept] = work.raw[p];
        work.values[kept] = work.values[p];
        work.expected[kept] = work.expected[p];
        work.coordinates[kept] = work.coordinates[p];
        ++kept;
    }
    return kept;
}

// The values of the border pixels among the first `used` pixels of the workspace, as
// collect_box_pixels takes them, after pixels were dropped.
void collect_border_again(std::size_t used, std::int32_t y_first, std::int32_t y_last, integration_workspace& work)
{
    work.border.clear();
    for (std::size_t p = 0; p < used; ++p) {
        const std::int32_t x = work.raw[p][0], y = work.raw[p][1];
        const std::size_t row = 2 + 2 * static_cast<std::size_t>(y - y_first);
        if (x == work.rows[row] || x == work.rows[row + 1] || y == y_first || y == y_last)
            work.border.push_back(work.values[p]);
    }
}

// The first moments of the net signal of the strong pixels: net signal above `strong` where
// the expected profile is positive.
struct net_moments {
    float ss = 0, sx = 0, sy = 0;
};

net_moments strong_pixel_moments(float strong, std::span<const float> values, std::span<const float> background,
                                 std::span<const float> expected, std::span<const std::array<float, 2>> corrected)
{
    net_moments m;
    for (std::size_t p = 0; p < values.size(); ++p) {
        const float net = values[p] - background[p];
        if (!(net > strong) || !(expected[p] > 0)) continue;
        m.ss += net;
        m.sx += corrected[p][0] * net;
        m.sy += corrected[p][1] * net;
    }
    return m;
}

// Adds one image's part of a reflection, weighted by `f`, to its sums; the spindle moment is
// taken at the middle of frame `fr`.
void add_part(float f, std::int32_t fr, const net_moments& moments, const part_intensity& part,
              reflection_integration_sums& s)
{
    s[0] += f * moments.sx;
    s[1] += f * moments.sy;
    s[2] += f * (static_cast<float>(fr) - 0.5f) * moments.ss;
    s[3] += f * moments.ss;
    s[4] += part.profile_sum;
    s[5] += f * part.intensity;
    s[6] += f * f * part.variance;
    s[7] += f * f * part.residual;
    s[8] += f * f * part.spread;
}

// The members in bands of rows across the detector, left to right within a band: a box then
// reads the frame's rows that the boxes before it have just brought into the cache, where the
// list's order jumps about the frame. Each member's sums are its own, so the order changes none
// of them; only the boxes drawn on the shown image overlap, and there the list's order stays.
constexpr float band_rows = 32;

std::vector<std::size_t> frame_order(const integration_setup& setup, std::span<const std::int32_t> members)
{
    std::vector<std::pair<std::array<std::int32_t, 2>, std::size_t>> keyed(members.size());
    for (std::size_t j = 0; j < members.size(); ++j) {
        const std::size_t r = static_cast<std::size_t>(members[j]);
        std::array<std::int32_t, 2> key{};
        const std::span<const batch_reflection_geometry> g = setup.lattice.geometry;
        if (r < g.size() && std::fabs(g[r].y) < 1e9f && std::fabs(g[r].x) < 1e9f)
            key = {toolkit::floor_int(g[r].y / band_rows), toolkit::floor_int(g[r].x)};
        keyed[j] = {key, j};
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::size_t> order(members.size());
    for (std::size_t q = 0; q < order.size(); ++q) order[q] = keyed[q].second;
    return order;
}

}  // namespace

profile_box box_of_rows(std::span<const std::int32_t> rows, std::int32_t nx)
{
    profile_box box{nx + 1, 0, rows[0], rows[1]};
    for (std::int32_t y = box.y_first; y <= box.y_last; ++y) {
        const std::size_t row = 2 + 2 * static_cast<std::size_t>(y - box.y_first);
        const std::int32_t first = rows[row], last = rows[row + 1];
        if (first > last) continue;
        box.x_first = std::min(box.x_first, first);
        box.x_last = std::max(box.x_last, last);
    }
    return box;
}

bool integrable_on_image(const integration_setup& setup, const batch_reflection_index& ri, std::int32_t image)
{
    const std::size_t m = static_cast<std::size_t>(setup.grid.points());
    return image >= ri.first_image && image <= ri.last_image && ri.segment >= 1 &&
           static_cast<std::size_t>(ri.segment) <= setup.pass.segments.size() && ri.position >= 1 &&
           static_cast<std::size_t>(ri.position) <= setup.shapes.size() &&
           static_cast<std::size_t>(ri.position) * 2 * m <= setup.profiles.size();
}

expected_profile_request part_profile_request(const integration_setup& setup, const spatial_corrections& corrections,
                                              const toolkit::segment_geometry_record& seg, const part_track& pt,
                                              const profile_box& box, std::int16_t position)
{
    const track_result& t = pt.t;
    const float zeta = toolkit::dot(t.e1, setup.pass.rotation_axis);
    float gamma1 = t.dist + zeta * pt.start, gamma2 = t.dist + zeta * pt.end;
    if (gamma1 > gamma2) std::swap(gamma1, gamma2);
    const std::size_t p = static_cast<std::size_t>(position - 1);
    const std::size_t m = static_cast<std::size_t>(setup.grid.points());
    return {&corrections,       &seg,                &t,
            setup.delta_b,      setup.delta_r,       setup.shapes[p],
            gamma1,             gamma2,              box,
            setup.grid.side(),  setup.grid.points(), setup.profiles.subspan(p * 2 * m, 2 * m)};
}

part_track track_part(const batch_pass_geometry& pass, const toolkit::matrix3& basis, const toolkit::matrix3& reduce,
                      const toolkit::matrix3& reduce_inverse, float z, const batch_reflection_index& ri,
                      std::int32_t fr, float delta_b, const spatial_corrections& corrections,
                      std::span<const std::int32_t> frame, std::span<std::int32_t> rows)
{
    // The orientation at the reflection's diffracting angle on every image it reaches: its
    // diffracted beam, and so its box, stays where the reflection crosses the sphere.
    const toolkit::segment_geometry_record& seg = pass.segments[static_cast<std::size_t>(ri.segment - 1)];
    const float phi = pass.phi1 + pass.dphi * z;
    part_track out;
    out.end = pass.phi1 + static_cast<float>(fr) * pass.dphi - phi;
    out.start = out.end - pass.dphi;
    toolkit::matrix3 rotation{};
    toolkit::rotation_matrix(pass.rotation_axis, std::cos(phi / degrees_per_radian), std::sin(phi / degrees_per_radian),
                             rotation);
    const toolkit::matrix3 mm = toolkit::mat_mul(toolkit::mat_mul(rotation, basis), reduce_inverse);
    const vec3 reduced =
        toolkit::mat_vec(reduce, {static_cast<float>(ri.h), static_cast<float>(ri.k), static_cast<float>(ri.l)});
    const track_geometry tg{pass.nx, pass.ny, pass.qx, pass.qy, pass.beam, mm, toolkit::invert_matrix(mm).inverse,
                            delta_b};
    out.t = track({nint(reduced[0]), nint(reduced[1]), nint(reduced[2])}, tg, seg, corrections, frame, rows);
    return out;
}

void integrate_group(const integration_setup& setup, const image_group& group, const std::string& scratch,
                     std::span<const std::int32_t> ier, std::span<const float> scale,
                     std::span<reflection_peak_value> peak, std::span<reflection_integration_sums> sums,
                     integration_workspace& work)
{
    std::vector<std::int32_t> all(
        std::min({setup.lattice.index.size(), setup.lattice.geometry.size(), peak.size(), sums.size()}));
    for (std::size_t r = 0; r < all.size(); ++r) all[r] = static_cast<std::int32_t>(r);
    integrate_group(setup, group, scratch, ier, scale, all, peak, sums, work);
}

void combine_image_parts(std::span<const std::vector<reflection_peak_value>> peaks,
                         std::span<const std::vector<reflection_integration_sums>> sums,
                         std::span<reflection_peak_value> peak, std::span<reflection_integration_sums> sum)
{
    // integrate_group starts every member's sums at zero and adds one part per image, so the image's own
    // sums are its parts (a zero part adds nothing to sums that never hold -0).
    const std::int64_t count = static_cast<std::int64_t>(std::min(peak.size(), sum.size()));
#pragma omp parallel for schedule(static)
    for (std::int64_t j = 0; j < count; ++j) {
        const std::size_t u = static_cast<std::size_t>(j);
        reflection_peak_value highest = 0;
        reflection_integration_sums total{};
        for (std::size_t i = 0; i < peaks.size() && i < sums.size(); ++i) {
            if (u >= peaks[i].size() || u >= sums[i].size()) continue;
            highest = std::max(highest, peaks[i][u]);
            for (std::size_t e = 0; e < total.size(); ++e) total[e] += sums[i][u][e];
        }
        peak[u] = highest;
        sum[u] = total;
    }
}

std::vector<std::vector<std::int32_t>> group_members(std::span<const batch_reflection_index> index,
                                                     std::span<const image_group> groups)
{
    std::vector<std::vector<std::int32_t>> members(groups.size());
    if (groups.empty()) return members;
    const std::int32_t first = groups.front().first, last = groups.back().last;
    std::vector<std::int32_t> group_of(static_cast<std::size_t>(std::max(last - first + 1, 0)));
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (std::int32_t i = groups[g].first; i <= groups[g].last; ++i)
            group_of[static_cast<std::size_t>(i - first)] = static_cast<std::int32_t>(g);
    for (std::size_t r = 0; r < index.size(); ++r) {
        const std::int32_t a = std::max(static_cast<std::int32_t>(index[r].first_image), first);
        const std::int32_t b = std::min(static_cast<std::int32_t>(index[r].last_image), last);
        if (a > b) continue;
        for (std::int32_t g = group_of[static_cast<std::size_t>(a - first)];
             g <= group_of[static_cast<std::size_t>(b - first)]; ++g)
            members[static_cast<std::size_t>(g)].push_back(static_cast<std::int32_t>(r));
    }
    return members;
}

void integrate_group(const integration_setup& setup, const image_group& group, const std::string& scratch,
                     std::span<const std::int32_t> ier, std::span<const float> scale,
                     std::span<const std::int32_t> members, std::span<reflection_peak_value> peak,
                     std::span<reflection_integration_sums> sums, integration_workspace& work)
{
    const batch_pass_geometry& pass = setup.pass;
    const std::size_t nr = std::min({members.size(), peak.size(), sums.size()});
    if (nr < 1) return;
    std::fill(peak.begin(), peak.end(), 0);
    std::fill(sums.begin(), sums.end(), reflection_integration_sums{});
    const profile_grid& grid = setup.grid;
    if (grid.n < 0 || grid.ng < 0 || pass.nx < 1 || pass.ny < 1 || !setup.tables || !setup.source) return;
    if (!(toolkit::norm(pass.rotation_axis) > 0)) throw fatal_error(" !!! ERROR !!! ASSERTION IN \"COLINT\"");

    const integration_tables& tables = *setup.tables;
    const spatial_corrections corrections = tables.corrections();
    const std::int32_t gw = corrections.grid.width;
    const float steps = (static_cast<float>(grid.n) + 0.5f) * degrees_per_radian / setup.delta_b;
    const toolkit::inverted_matrix reduce_inverse = toolkit::invert_matrix(setup.reduce);

    const std::size_t npix = static_cast<std::size_t>(pass.nx) * static_cast<std::size_t>(pass.ny);
    size_frame_buffer(work.frame, npix);
    work.rows.resize(2 * (static_cast<std::size_t>(pass.ny) + 1));
    reserve_pixels(work, 0);
    const std::vector<std::size_t> order = frame_order(setup, members.first(nr));

    for (std::int32_t i = group.first; i <= group.last; ++i) {
        const std::size_t at = static_cast<std::size_t>(i - 1);
        const std::int32_t fr = setup.first_frame - 1 + i;
        if (at >= ier.size() || at >= scale.size() || ier[at] != 0 || !(scale[at] > 0)) continue;
        const std::string name = batch_frame_name(*setup.source, fr);
        if (name.empty()) continue;
        if (read_batch_frame(*setup.source, fr, name, 0, scratch, work.frame, {tables.trusted, setup.minimum_value}) !=
            0)
            continue;
        const std::int32_t* img = work.frame.data();
        const bool shown = fr == setup.show_image;
        if (shown) {
            work.shown.assign(work.frame.begin(), work.frame.end());
            work.marks.assign(npix, 0);
        }
        const bool second_lattice = !setup.second.index.empty();
        if (second_lattice) mark_second_lattice_spots(setup, i, fr, work.frame, work.overlaps);

        for (std::size_t q = 0; q < nr; ++q) {
            const std::size_t j = shown ? q : order[q];
            const std::size_t r = static_cast<std::size_t>(members[j]);
            if (r >= setup.lattice.index.size() || r >= setup.lattice.geometry.size()) continue;
            const batch_reflection_index& ri = setup.lattice.index[r];
            if (!integrable_on_image(setup, ri, i)) continue;
            const toolkit::segment_geometry_record& seg = pass.segments[static_cast<std::size_t>(ri.segment - 1)];

            const part_track pt = track_part(pass, setup.lattice.basis, setup.reduce, reduce_inverse.inverse,
                                             setup.lattice.geometry[r].z, ri, fr, setup.delta_b, corrections,
                                             work.frame, work.rows);
            const track_result& t = pt.t;
            if (t.npix <= static_cast<std::int32_t>(fewest_pixels)) continue;
            const std::int32_t xr = nint(t.xr), yr = nint(t.yr);
            if (xr < 1 || xr > pass.nx || yr < 1 || yr > pass.ny) continue;
            const float gain = tables.gain[static_cast<std::size_t>(pixels::grid_point(xr, yr, gw))];
            if (!(gain > 0)) continue;

            // The used pixels of the box, and the values of its border.
            reserve_pixels(work, static_cast<std::size_t>(t.npix));
            const profile_box box = box_of_rows(work.rows, pass.nx);
            // Every pixel's view of the reflection, for the pixels used here and for the
            // expected profile over the box's rectangle.
            box_geometry(corrections, seg, t, box, work.profile.geometry);
            std::int32_t highest = peak[j];
            std::size_t used =
                collect_box_pixels(img, pass.nx, corrections, tables.blank, box, steps, t.npix, highest, work);
            if (work.border.size() <= fewest_pixels) continue;

            const float zeta = toolkit::dot(t.e1, pass.rotation_axis);
            // The spot model only where the background fit takes a spot term.
            expected_profile_request request = part_profile_request(setup, corrections, seg, pt, box, ri.position);
            request.spot_model = false;
            const spot_model_writer spot_model = [&](std::span<profile_coordinates> c) {
                write_spot_model(request, std::span(work.raw.data(), c.size()), c, work.profile);
            };
            std::span<float> expected(work.expected.data(), used);
            std::span<profile_coordinates> coordinates(work.coordinates.data(), used);
            const float status = compute_expected_profile(request, std::span(work.raw.data(), used), expected,
                                                          coordinates, work.profile);
            if (nint(status) < 0) throw fatal_error(" !!! ERROR !!! Assert violation in \"EXPROF\"");
            if (status == 0) continue;
            // The pixels under the second lattice's spots leave the part, or the part is left out.
            if (second_lattice) {
                const float covered = covered_profile_share(std::span(work.raw.data(), used), expected,
                                                            work.overlaps.mask, pass.nx, work.hits);
                if (covered > most_covered_profile) {
                    ++work.overlaps.counts.left_out;
                    continue;
                }
                const std::size_t kept = drop_hit_pixels(used, work);
                if (kept < used) {
                    ++work.overlaps.counts.parts;
                    work.overlaps.counts.pixels += static_cast<std::int64_t>(used - kept);
                    collect_border_again(kept, box.y_first, box.y_last, work);
                    if (work.border.size() <= fewest_pixels) continue;
                    used = kept;
                    expected = expected.first(kept);
                    coordinates = coordinates.first(kept);
                }
            }

            std::span<const float> values(work.values.data(), used);
            std::span<float> background(work.background.data(), used);
            background_estimate b =
                estimate_background(gain, work.border, coordinates, values, expected, background, work.counts, spot_model);
            if (b.pixels <= static_cast<std::int32_t>(fewest_pixels)) continue;

            // A cosmic ray's pixels leave the part; the background is estimated again without
            // them, as they may have changed its choice of the spot's pixels.
            if (find_cosmic_ray_hits(values, expected, background, gain, work.hits) > 0) {
                const std::size_t kept = drop_hit_pixels(used, work);
                expected = expected.first(kept);
                coordinates = coordinates.first(kept);
                values = values.first(kept);
                background = background.first(kept);
                b = estimate_background(gain, work.border, coordinates, values, expected, background, work.counts, spot_model);
                if (b.pixels <= static_cast<std::int32_t>(fewest_pixels)) continue;
                used = kept;
            }

            const float strong = setup.signal_pixel * std::sqrt(std::max(1.0f, b.mean * gain));
            const net_moments moments = strong_pixel_moments(strong, values, background, expected, work.corrected);
            const part_intensity part =
                summation(setup.profile_fitting, values, expected, background, b.mean, b.pixels, gain);

            const float s2t = t.sin2t;
            const float f = scale[at] * s2t * std::fabs(zeta) / (1 - 0.5f * s2t * s2t);
            add_part(f, fr, moments, part, sums[j]);
            peak[j] = highest;
            if (shown) mark_shown_box(work.rows, std::span(work.raw.data(), used), background, pass.nx, work);
        }
        if (shown) write_shown_images(setup, work);
    }
}

}  // namespace qem::integration

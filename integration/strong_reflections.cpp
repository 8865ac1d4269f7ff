// Strong reflections of an image group and the per-image spot shape.
#include "integration/strong_reflections.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "integration/spot_shape.hpp"
#include "toolkit/error.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/rounding.hpp"
#include "toolkit/sorting.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::integration {

batch_image_statistics::batch_image_statistics(std::int32_t ni)
{
    const std::size_t n = static_cast<std::size_t>(std::max(ni, 0));
    ier.assign(n, -10);
    scale.assign(n, 0.0f);
    nbkg.assign(n, 0);
    novl.assign(n, 0);
    newald.assign(n, 0);
    nstrong.assign(n, 0);
    nrej.assign(n, 0);
    sigmab.assign(n, 0.0f);
    sigmar.assign(n, 0.0f);
}

namespace {

// The group's strong spots cannot be written (a full disk): the batch cannot go on.
[[noreturn]] void cannot_write(const std::string& name) { fail("CANNOT WRITE " + name); }

using toolkit::matrix3;
using toolkit::vec3;
using toolkit::column;
using toolkit::dot;
using toolkit::mat_mul;
using toolkit::mat_vec;
using toolkit::norm;

constexpr float degrees_per_radian = toolkit::degrees_per_radian;
// The smallest spot variance (pixels^2) a width estimate takes: a single pixel.
constexpr float smallest_spot_variance = 0.5f;
// Keys above this do not fit the 16-bit records of the batch.
constexpr std::int32_t largest_index = 32766;

inline float determinant(const matrix3& m)
{
    return m[0] * (m[4] * m[8] - m[7] * m[5]) - m[3] * (m[1] * m[8] - m[7] * m[2]) + m[6] * (m[1] * m[5] - m[4] * m[2]);
}
using toolkit::nint;

// The geometry of the whole call, derived once.
struct search_geometry {
    std::vector<toolkit::segment_geometry_record> segments;
    std::vector<pixels::segment_window> windows;
    matrix3 goniostat{};
    matrix3 basis{};  // U times the reciprocal basis: a*, b*, c* at spindle angle 0
    vec3 axis{};      // unit rotation axis
    vec3 s0{};
    vec3 beam{};      // S0 / |S0|
    float wavelength = 0;
};

// Derives the call's geometry; false when the detector, the goniostat or the beam is unusable.
bool derive_geometry(const toolkit::refinement_geometry& g, search_geometry& out)
{
    const toolkit::diffraction_parameters& e = g.experiment;
    out.windows.clear();
    for (const toolkit::segment_parameters& s : e.segments) out.windows.push_back({s.x1, s.x2, s.y1, s.y2});
    if (e.segments.empty()) return false;
    if (!(toolkit::laboratory_segments(e, out.segments) > 0)) return false;
    const toolkit::goniostat_frame gf = toolkit::goniostat_frame_of(e.rotation_axis, e.incident_beam);
    if (gf.status != 0) return false;
    const float s = norm(e.incident_beam);
    if (!(s > 0)) return false;
    out.goniostat = gf.frame;
    out.axis = column(gf.frame, 1);
    out.s0 = e.incident_beam;
    out.beam = {e.incident_beam[0] / s, e.incident_beam[1] / s, e.incident_beam[2] / s};
    out.wavelength = 1.0f / s;
    out.basis = mat_mul(g.orientation, toolkit::standard_basis(g.reciprocal_cell));
    return true;
}

// The first segment whose window holds pixel (x, y), 0 when none does.
std::int32_t segment_of(std::span<const pixels::segment_window> windows, std::int32_t x, std::int32_t y)
{
    for (std::size_t s = 0; s < windows.size(); ++s) {
        const pixels::segment_window& w = windows[s];
        if (w[0] <= x && x <= w[1] && w[2] <= y && y <= w[3]) return static_cast<std::int32_t>(s + 1);
    }
    return 0;
}

struct image_context {
    const strong_search_setup* setup = nullptr;
    const search_geometry* geometry = nullptr;
    matrix3 basis{};         // the reciprocal basis at the middle of the image
    float background = 0;    // b: the background table times b is this frame's background
};

struct corrected_pixel {
    float x = 0, y = 0;
};
inline corrected_pixel corrected(const spatial_corrections& c, std::int32_t x, std::int32_t y)
{
    const std::size_t g = static_cast<std::size_t>(pixels::grid_point(x, y, c.grid.width));
    return {static_cast<float>(x) + c.x[g], static_cast<float>(y) + c.y[g]};
}

// Tests one run of pixels with equal indices; appends its record and its reflecting-range
// terms when the reflection is kept.
void assess_reflection(const image_context& c, std::span<const std::array<std::int16_t, 6>> run,
                       const spatial_corrections& corrections, std::span<const std::int32_t> frame,
                       std::span<const std::int32_t> trusted, strong_search_workspace& work)
{
    const strong_search_setup& setup = *c.setup;
    const search_geometry& g = *c.geometry;
    const toolkit::diffraction_parameters& e = setup.geometry->experiment;
    const float dphi = e.oscillation_range;
    const std::int32_t h = run[0][0], k = run[0][1], l = run[0][2];
    const vec3 x = mat_vec(c.basis, {static_cast<float>(h), static_cast<float>(k), static_cast<float>(l)});

    const laue_solution middle = rotate_in_plane_onto_ewald_sphere(g.s0, x);
    if (!(std::fabs(middle.epsilon) <= 180.0f)) return;
    const rotation_solution rot = spindle_rotation_onto_ewald_sphere(g.goniostat, g.s0, x);
    if (rot.status != 0 || rot.zeta < setup.minimum_zeta) return;

    const float psi = std::clamp(rot.psi, -0.5f * dphi, 0.5f * dphi) / degrees_per_radian;
    matrix3 r{};
    if (toolkit::rotation_matrix(g.axis, std::cos(psi), std::sin(psi), r) != 0) return;
    const laue_solution reflecting = rotate_in_plane_onto_ewald_sphere(g.s0, mat_vec(r, x));
    if (!(std::fabs(reflecting.epsilon) <= 180.0f)) return;
    const vec3& s = reflecting.s;

    const toolkit::segment_geometry_record& seg = g.segments[static_cast<std::size_t>(run[0][5] - 1)];
    const float sd3 = dot(s, column(seg.axes, 2));
    if (!(seg.dist * sd3 > 0)) return;
    const float xp = seg.dist * dot(s, column(seg.axes, 0)) / (e.qx * sd3) + seg.orgx;
    const float yp = seg.dist * dot(s, column(seg.axes, 1)) / (e.qy * sd3) + seg.orgy;

    // The contributing pixels: net value above the scaled background, corrected position.
    const std::int32_t nx = e.nx;
    std::vector<std::array<float, 3>>& net = work.net;
    net.clear();
    std::int32_t maximum = 0;
    for (const std::array<std::int16_t, 6>& p : run) {
        const std::size_t at = static_cast<std::size_t>(p[4] - 1) * static_cast<std::size_t>(nx) +
                               static_cast<std::size_t>(p[3] - 1);
        const float w = static_cast<float>(frame[at]) - c.background * static_cast<float>(trusted[at]);
        if (!(w > 0)) continue;
        const corrected_pixel q = corrected(corrections, p[3], p[4]);
        net.push_back({w, q.x, q.y});
        maximum = std::max(maximum, frame[at]);
    }
    float sw = 0, swx = 0, swy = 0;
    for (const std::array<float, 3>& n : net) {
        sw += n[0];
        swx += n[0] * n[1];
        swy += n[0] * n[2];
    }
    if (!(sw > 0)) return;
    const float xc = swx / sw, yc = swy / sw;
    const float dx = xc - xp, dy = yc - yp;
    if (!(dx * dx + dy * dy <= setup.maximum_position_error * setup.maximum_position_error)) return;
    vec3 v{};
    for (std::size_t i = 0; i < 3; ++i) v[i] = xc * seg.a[i] + yc * seg.b[i] + seg.c[i];
    const float distance = norm(v);
    if (!(distance >= 0.001f)) return;

    float vx = 0, vy = 0;
    for (const std::array<float, 3>& n : net) {
        vx += n[0] * (n[1] - xc) * (n[1] - xc);
        vy += n[0] * (n[2] - yc) * (n[2] - yc);
    }
    vx /= sw;
    vy /= sw;
    if (vx <= smallest_spot_variance) vx = smallest_spot_variance;
    if (vy <= smallest_spot_variance) vy = smallest_spot_variance;
    work.widths.push_back({std::sqrt(vx) * e.qx / distance, std::sqrt(vy) * e.qy / distance});
    work.records.push_back({h, k, l, run[0][5], maximum, swx, swy, sw});
    work.delta.push_back(middle.epsilon / rot.zeta);
    work.zeta.push_back(rot.zeta);
}

// The strong pixels of the classified frame, indexed: segment by segment, row by row. At most
// `limit` records.
void index_strong_pixels(const image_context& c, const matrix3& to_indices, std::size_t limit,
                         strong_search_workspace& work)
{
    const strong_search_setup& setup = *c.setup;
    const search_geometry& g = *c.geometry;
    const std::int32_t nx = setup.geometry->experiment.nx;
    const spatial_corrections corrections = setup.tables->corrections();

    // The strong pixels are among the flagged ones, which the classification lists in
    // increasing order within each segment; ordered by segment, then by row and column.
    const pixels::pixel_classification_workspace& m = work.classification;
    std::vector<std::array<std::int32_t, 2>>& strong = work.strong;
    strong.clear();
    for (std::size_t j = 0; j < m.flag_class.size(); ++j) {
        if (m.flag_class[j] < 2) continue;
        const std::int32_t index = m.flag_index[j];
        const std::int32_t s = segment_of(g.windows, index % nx + 1, index / nx + 1);
        if (s > 0) strong.push_back({s, index});
    }
    if (!std::is_sorted(strong.begin(), strong.end())) std::sort(strong.begin(), strong.end());

    work.pixels.clear();
    for (const std::array<std::int32_t, 2>& px : strong) {
        const toolkit::segment_geometry_record& seg = g.segments[static_cast<std::size_t>(px[0] - 1)];
        const std::int32_t x = px[1] % nx + 1, y = px[1] / nx + 1;
        const corrected_pixel q = corrected(corrections, x, y);
        vec3 v{};
        for (std::size_t i = 0; i < 3; ++i) v[i] = q.x * seg.a[i] + q.y * seg.b[i] + seg.c[i];
        const float len = norm(v);
        if (!(len > 0)) continue;
        const vec3 p = {v[0] / len - g.beam[0], v[1] / len - g.beam[1], v[2] / len - g.beam[2]};
        const vec3 f = mat_vec(to_indices, p);
        if (!(std::fabs(f[0]) < largest_index && std::fabs(f[1]) < largest_index && std::fabs(f[2]) < largest_index))
            continue;
        const toolkit::miller_index hkl = {nint(f[0]), nint(f[1]), nint(f[2])};
        if (toolkit::centring_absence(setup.centring, hkl) != 0) continue;
        if (work.pixels.size() >= limit) return;
        work.pixels.push_back({static_cast<std::int16_t>(hkl[0]), static_cast<std::int16_t>(hkl[1]),
                               static_cast<std::int16_t>(hkl[2]), static_cast<std::int16_t>(x),
                               static_cast<std::int16_t>(y), static_cast<std::int16_t>(px[0])});
    }
}

// Along a long cell axis a reflection's neighbour in the rotation direction lies a few pixels
// away on the detector and reaches the Ewald sphere a few tenths of a degree later, so that
// the pixels on one side of a strong spot index as that neighbour: a faint second record on
// the image, predicted well off it, which would widen the reflecting range and put a false
// spindle position into the refinement. Of two records whose pixels touch (the strong pixels
// of one spot indexed two ways) the one farther from the sphere is dropped. `owner` holds for
// each pixel of work.pixels the record it went into, -1 for none.
void drop_split_spots(std::span<const std::int32_t> owner, strong_search_workspace& work)
{
    const std::size_t n = work.records.size();
    if (n < 2) return;
    // The pixels that went into a record, by segment, row and column, with that record.
    std::vector<std::array<std::int32_t, 4>>& at = work.owned;
    at.clear();
    for (std::size_t p = 0; p < work.pixels.size(); ++p)
        if (owner[p] >= 0) at.push_back({work.pixels[p][5], work.pixels[p][4], work.pixels[p][3], owner[p]});
    std::sort(at.begin(), at.end());
    std::vector<std::uint8_t>& dropped = work.dropped;
    dropped.assign(n, 0);
    const auto distance_from_sphere = [&work](std::size_t i) { return std::fabs(work.delta[i] * work.zeta[i]); };
    // The neighbours later in the order (row and column steps): right, and the three below.
    constexpr std::array<std::array<std::int32_t, 2>, 4> later = {{{0, 1}, {1, -1}, {1, 0}, {1, 1}}};
    constexpr std::int32_t any_record = std::numeric_limits<std::int32_t>::min();
    for (const std::array<std::int32_t, 4>& q : at) {
        for (const std::array<std::int32_t, 2>& d : later) {
            const std::array<std::int32_t, 4> key = {q[0], q[1] + d[0], q[2] + d[1], any_record};
            const auto other = std::lower_bound(at.begin(), at.end(), key);
            if (other == at.end() || (*other)[0] != key[0] || (*other)[1] != key[1] || (*other)[2] != key[2]) continue;
            if ((*other)[3] == q[3]) continue;
            const auto i = static_cast<std::size_t>(q[3]), j = static_cast<std::size_t>((*other)[3]);
            dropped[distance_from_sphere(i) > distance_from_sphere(j) ? i : j] = 1;
        }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (dropped[i]) continue;
        work.records[kept] = work.records[i];
        work.delta[kept] = work.delta[i];
        work.zeta[kept] = work.zeta[i];
        work.widths[kept] = work.widths[i];
        ++kept;
    }
    work.records.resize(kept);
    work.delta.resize(kept);
    work.zeta.resize(kept);
    work.widths.resize(kept);
}

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::int32_t find_strong_reflections(const strong_search_setup& setup, const image_group& group,
                                     const group_files& files, batch_image_statistics& statistics,
                                     strong_search_workspace& work)
{
    const std::int32_t ni = statistics.size();
    if (group.first < 1 || group.last > ni || group.first > group.last) return -1;
    for (std::int32_t j = group.first; j <= group.last; ++j) {
        statistics.ier[static_cast<std::size_t>(j - 1)] = -1;
        statistics.nbkg[static_cast<std::size_t>(j - 1)] = 0;
    }
    if (!setup.source || !setup.geometry || !setup.tables || !setup.background) return -1;
    const toolkit::diffraction_parameters& e = setup.geometry->experiment;
    if ((2 * static_cast<std::int64_t>(setup.nbx) + 1) * (2 * static_cast<std::int64_t>(setup.nby) + 1) < 2) return -1;
    // The pixel list keeps columns, rows and segment numbers in 16 bits.
    if (e.nx < 1 || e.ny < 1 || e.nx > 32767 || e.ny > 32767 || e.segments.size() > 32767) return -1;
    const std::size_t npix = static_cast<std::size_t>(e.nx) * static_cast<std::size_t>(e.ny);
    if (setup.tables->trusted.size() != npix || !(setup.tables->background_scale > 0)) return -1;
    search_geometry geometry;
    if (!derive_geometry(*setup.geometry, geometry)) return -1;

    std::unique_ptr<std::FILE, file_closer> out(toolkit::open_fresh(files.strong_spots, "wb"));
    if (!out) return -1;

    size_frame_buffer(work.frame, npix);
    work.classes.resize(npix);
    work.pixels.reserve(npix / 8);
    const spatial_corrections corrections = setup.tables->corrections();
    const float dphi = e.oscillation_range;
    image_context context{&setup, &geometry, {}, 0};

    for (std::int32_t j = group.first; j <= group.last; ++j) {
        const std::size_t at = static_cast<std::size_t>(j - 1);
        const std::int32_t m = setup.first_frame - 1 + j;
        if (std::any_of(setup.excluded.begin(), setup.excluded.end(), [m](const frame_range& r) { return r.contains(m); }))
            continue;
        const std::string name = batch_frame_name(*setup.source, m);
        if (name.empty()) {
            statistics.ier[at] = -2;
            continue;
        }
        const std::int32_t status = read_batch_frame(*setup.source, m, name, setup.seconds, files.expanded, work.frame);
        statistics.ier[at] = status;
        if (status != 0) continue;

        const pixels::pixel_classification r =
            pixels::classify_pixels(setup.nbx, setup.nby, geometry.windows, e.nx, e.ny, work.frame, setup.tables->blank,
                                    *setup.background, setup.tables->gain, setup.background_pixel, setup.signal_pixel,
                                    work.classes, work.classification, setup.minimum_value);
        statistics.nbkg[at] = r.returned;
        if (!(r.returned > 0 && r.strong > 0 && r.scale > 0)) continue;
        const auto fixed = std::find_if(setup.fixed_scale.begin(), setup.fixed_scale.end(),
                                        [m](const fixed_scale_range& f) { return f.frames.contains(m); });
        statistics.scale[at] =
            fixed != setup.fixed_scale.end() ? fixed->factor : 1.0f / (r.scale * setup.tables->background_scale);

        const float phi = (static_cast<float>(m) - 0.5f) * dphi + setup.phi1;
        matrix3 rotation{};
        if (toolkit::rotation_matrix(e.rotation_axis, std::cos(phi / degrees_per_radian),
                                     std::sin(phi / degrees_per_radian), rotation) != 0)
            continue;
        context.basis = mat_mul(rotation, geometry.basis);
        context.background = r.scale;
        matrix3 q = context.basis;
        for (float& v : q) v *= geometry.wavelength;
        if (!(determinant(q) > 0)) continue;
        index_strong_pixels(context, toolkit::invert_matrix(q).inverse, static_cast<std::size_t>(r.strong), work);
        // Sorting also what has a single record keeps the runs in key order.
        if (work.pixels.size() >= 2) toolkit::sort_by_hkl(work.pixels);

        work.records.clear();
        work.delta.clear();
        work.zeta.clear();
        work.widths.clear();
        work.owner.clear();
        for (std::size_t b = 0; b < work.pixels.size();) {
            std::size_t end = b + 1;
            while (end < work.pixels.size() && work.pixels[end][0] == work.pixels[b][0] &&
                   work.pixels[end][1] == work.pixels[b][1] && work.pixels[end][2] == work.pixels[b][2])
                ++end;
            const std::size_t before = work.records.size();
            assess_reflection(context, std::span(work.pixels).subspan(b, end - b), corrections, work.frame,
                              setup.tables->trusted, work);
            const std::int32_t record = work.records.size() > before ? static_cast<std::int32_t>(before) : -1;
            work.owner.insert(work.owner.end(), end - b, record);
            b = end;
        }
        if (work.pixels.empty()) continue;
        drop_split_spots(work.owner, work);

        const std::int32_t n = static_cast<std::int32_t>(work.records.size());
        statistics.nstrong[at] = n;
        if (n > 0) {
            float sum_x = 0, sum_y = 0;
            for (const std::array<float, 2>& w : work.widths) {
                sum_x += w[0];
                sum_y += w[1];
            }
            const float bx = degrees_per_radian * sum_x / static_cast<float>(n);
            const float by = degrees_per_radian * sum_y / static_cast<float>(n);
            statistics.sigmab[at] = std::sqrt(bx * bx + by * by);
            const reflecting_range range = mosaicity(dphi, work.delta, work.zeta);
            statistics.sigmar[at] = range.sigma;
            statistics.nrej[at] = range.rejected;
            if (std::fwrite(work.records.data(), sizeof(strong_spot_record), work.records.size(), out.get()) !=
                work.records.size()) {
                out.reset();
                std::remove(files.strong_spots.c_str());
                cannot_write(files.strong_spots);
            }
        } else {
            statistics.sigmab[at] = 0;
            statistics.sigmar[at] = 0;
            statistics.nrej[at] = 0;
        }
    }
    if (std::fclose(out.release()) != 0) {
        std::remove(files.strong_spots.c_str());
        cannot_write(files.strong_spots);
    }
    return 0;
}

}  // namespace qem::integration

// Selection of the index origin.
#include "indexing/index_origin.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "indexing/basis_math.hpp"
#include "indexing/report_lines.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/packed_solver.hpp"
#include "toolkit/sorting.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::indexing {

namespace {

constexpr int candidate_count = 125;

using toolkit::matrix3;

matrix3 multiply(const matrix3& a, const matrix3& b)
{
    matrix3 c{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            float s = 0;
            for (int k = 0; k < 3; ++k) s += a[std::size_t(i + 3 * k)] * b[std::size_t(k + 3 * j)];
            c[std::size_t(i + 3 * j)] = s;
        }
    return c;
}

// R = cos w I + (1 - cos w) e e^T + sin w [e]x, the right-handed rotation by w about e.
matrix3 rotation(const vec3& e, float w)
{
    const float c = std::cos(w), s = std::sin(w), t = 1 - c;
    return {c + t * e[0] * e[0],        t * e[1] * e[0] + s * e[2], t * e[2] * e[0] - s * e[1],
            t * e[0] * e[1] - s * e[2], c + t * e[1] * e[1],        t * e[2] * e[1] + s * e[0],
            t * e[0] * e[2] + s * e[1], t * e[1] * e[2] - s * e[0], c + t * e[2] * e[2]};
}

std::array<int, 3> offset_of(int candidate) { return {candidate % 5 - 2, (candidate / 5) % 5 - 2, candidate / 25 - 2}; }

// An indexed spot: its indices, the reciprocal basis at its spindle angle, its inverse and the
// diffracted wave vector.
struct indexed_spot {
    std::array<float, 3> hkl;
    matrix3 b, b_inverse;
    vec3 s;
    matrix3 r;       // the rotation to its spindle angle
    vec3 v, vx, vy;  // its laboratory vector and those of one pixel along x and y
};

// The indexed spots into `used`, with the sums of the beams they imply and of their bases;
// false when a spot's direction is undefined.
bool collect_indexed_spots(const index_origin_geometry& geo, const vec3& e, float s0_len,
                           const toolkit::spot_columns& spots, const toolkit::index_columns& indices,
                           std::vector<indexed_spot>& used, std::array<double, 3>& beam_sum,
                           std::array<double, 9>& basis_sum)
{
    const std::size_t m = spots.x.size();
    for (std::size_t i = 0; i < m; ++i) {
        if (indices.h[i] == 0 && indices.k[i] == 0 && indices.l[i] == 0) continue;
        const std::int32_t seg = spots.segment[i];
        QEM_CHECK(seg >= 1 && std::size_t(seg) <= geo.segments.size(), "ASSERTION #2 IN ORGHKL");
        const toolkit::segment_geometry_record& sg = geo.segments[std::size_t(seg - 1)];
        const vec3 v = add(add(scaled(sg.a, spots.x[i]), scaled(sg.b, spots.y[i])), sg.c);
        const float v_len = norm(v);
        if (!(v_len > 0)) return false;
        indexed_spot p;
        p.hkl = {float(indices.h[i]), float(indices.k[i]), float(indices.l[i])};
        p.r = rotation(e, spots.phi[i] / toolkit::degrees_per_radian);
        p.b = multiply(p.r, geo.reciprocal_basis);
        p.v = v;
        p.vx = sg.a;
        p.vy = sg.b;
        p.b_inverse = toolkit::invert_matrix(p.b).inverse;
        p.s = scaled(v, s0_len / v_len);
        const vec3 bh = mat_vec(p.b, p.hkl);
        for (int q = 0; q < 3; ++q) beam_sum[std::size_t(q)] += p.s[q] - bh[q];
        for (int q = 0; q < 9; ++q) basis_sum[std::size_t(q)] += p.b[std::size_t(q)];
        used.push_back(p);
    }
    return true;
}

// Per candidate offset, the sums over the spots of the absolute index misfits DH, DK, DL and of
// the absolute misfit R of the wave vectors.
std::array<std::array<double, 4>, candidate_count> misfit_sums(const std::vector<indexed_spot>& used,
                                                               const std::array<vec3, candidate_count>& beam)
{
    std::array<std::array<double, 4>, candidate_count> sums{};  // DH, DK, DL, R
    for (const indexed_spot& p : used) {
        for (int c = 0; c < candidate_count; ++c) {
            const std::array<int, 3> o = offset_of(c);
            const vec3 delta = sub(p.s, beam[std::size_t(c)]);
            const vec3 fitted = mat_vec(p.b_inverse, delta);
            const vec3 shifted = {p.hkl[0] + float(o[0]), p.hkl[1] + float(o[1]), p.hkl[2] + float(o[2])};
            const vec3 misfit = sub(mat_vec(p.b, shifted), delta);
            auto& s = sums[std::size_t(c)];
            for (int q = 0; q < 3; ++q) {
                s[std::size_t(q)] += std::fabs(fitted[q] - shifted[q]);
                s[3] += std::fabs(misfit[q]);
            }
        }
    }
    return sums;
}

// The reciprocal basis fitted anew to the spots with their indices shifted by `o`: with R the
// rotation to a spot's spindle angle and s its diffracted wave vector, R^T s = A (h + o) + R^T s0
// is linear in the basis A and the beam s0. `beam` is fitted with it where `fit_beam`, else held.
// The detector origin may be moved by (dx, dy) pixels first. The result is the rms misfit of
// the wave vectors (1/Angstrom), negative where the fit is singular.
struct lattice_fit {
    double rms = -1;
    vec3 beam{};
};

lattice_fit fit_basis_and_beam(const std::vector<indexed_spot>& used, const std::array<int, 3>& o, float s0_len,
                               const vec3& beam, bool fit_beam, float dx, float dy)
{
    constexpr std::size_t unknowns = 12;
    const std::size_t n = fit_beam ? 12 : 9;
    // The normal equations, packed.
    std::array<double, toolkit::packed_size(unknowns)> normal{};
    std::array<double, unknowns> right{};
    const auto wave_vector = [&](const indexed_spot& p) {
        const vec3 v = sub(p.v, add(scaled(p.vx, dx), scaled(p.vy, dy)));
        const float length = norm(v);
        return length > 0 ? scaled(v, s0_len / length) : v;
    };
    // The observation of component c of R^T s, and its derivatives by the unknowns.
    const auto equation = [&](const indexed_spot& p, const vec3& rts, int c, std::array<double, unknowns>& d,
                              double& y) {
        d.fill(0);
        const std::array<float, 3> g = {p.hkl[0] + float(o[0]), p.hkl[1] + float(o[1]), p.hkl[2] + float(o[2])};
        for (int q = 0; q < 3; ++q) d[std::size_t(3 * c + q)] = g[std::size_t(q)];
        y = rts[c];
        for (int q = 0; q < 3; ++q) {
            const double rt = p.r[std::size_t(q + 3 * c)];  // (R^T)_{c q} = R_{q c}
            if (fit_beam)
                d[std::size_t(9 + q)] = rt;
            else
                y -= rt * beam[q];
        }
    };
    const auto rotated_back = [](const indexed_spot& p, const vec3& s) {
        vec3 t{};
        for (int c = 0; c < 3; ++c)
            for (int q = 0; q < 3; ++q) t[c] += p.r[std::size_t(q + 3 * c)] * s[q];
        return t;
    };
    std::array<double, unknowns> d{};
    double y = 0;
    for (const indexed_spot& p : used) {
        const vec3 rts = rotated_back(p, wave_vector(p));
        for (int c = 0; c < 3; ++c) {
            equation(p, rts, c, d, y);
            for (std::size_t j = 0; j < n; ++j) {
                right[j] += d[j] * y;
                for (std::size_t i = 0; i <= j; ++i) normal[toolkit::packed_index(i, j)] += d[i] * d[j];
            }
        }
    }
    lattice_fit out;
    const auto order = static_cast<std::int32_t>(n);
    if (used.empty() || toolkit::solve_packed_symmetric(1e-12, order, std::span(normal).first(toolkit::packed_size(n)),
                                                        std::span(right).first(n)) < order)
        return out;
    double sum = 0;
    for (const indexed_spot& p : used) {
        const vec3 rts = rotated_back(p, wave_vector(p));
        for (int c = 0; c < 3; ++c) {
            equation(p, rts, c, d, y);
            double f = 0;
            for (std::size_t i = 0; i < n; ++i) f += d[i] * right[i];
            sum += (y - f) * (y - f);
        }
    }
    out.rms = std::sqrt(sum / double(used.size()));
    out.beam = fit_beam ? vec3{float(right[9]), float(right[10]), float(right[11])} : beam;
    return out;
}

// The explanation of the table of plausible offsets, with the given beam position.
void write_origin_table_header(toolkit::report_sink& report, const toolkit::pixel_position& given)
{
    static const toolkit::fortran_format given_line("('          given beam position (pixel):',2F9.2)");
    static const char* const header_top[] = {
        "",
        " ***** SELECTION OF THE INDEX ORIGIN OF THE REFLECTIONS *****",
        " The origin of the reflection indices determined so far is   ",
        " 0,0,0 by default which is usually correct. In certain critical",
        " cases it may happen that this automatic choice is wrong which ",
        " leads to misindexing of the reflections by a constant offset. ",
        " You may replace the default by specifying INDEX_ORIGIN= h k l ",
        " in the input file \"QEM.INP\" and rerun the VAZADU step.        ",
        " Below you find a list of possible alternatives together with a",
        " measure of their likelihood.",
        " QUALITY  small values mean a high likelihood for this offset ",
        " DELTA    is the angle between given and refined beam direction",
        " XD,YD    computed direct beam position (pixels) on detector ",
    };
    static const char* const header_bottom[] = {
        " X,Y,Z    computed coordinates of the direct beam wave vector",
        " DH,DK,DL mean absolute difference between observed and ",
        "          fitted indices",
        "",
        "  INDEX_   QUALITY  DELTA    XD       YD       X       Y       Z       DH      DK      DL",
        "  ORIGIN",
        "",
    };
    for (const char* line : header_top) report.line(line);
    report.line(given_line(given.x, given.y));
    for (const char* line : header_bottom) report.line(line);
}

// Adds `applied` to the indices of every indexed spot; returns how many there are.
std::int32_t shift_indices(const toolkit::index_columns& indices, std::size_t m, const std::array<int, 3>& applied)
{
    std::int32_t indexed = 0;
    for (std::size_t i = 0; i < m; ++i) {
        if (indices.h[i] == 0 && indices.k[i] == 0 && indices.l[i] == 0) continue;
        indices.h[i] = static_cast<std::int16_t>(indices.h[i] + applied[0]);
        indices.k[i] = static_cast<std::int16_t>(indices.k[i] + applied[1]);
        indices.l[i] = static_cast<std::int16_t>(indices.l[i] + applied[2]);
        ++indexed;
    }
    return indexed;
}

// An offset whose residual is this many times that of the best-fitting one is clearly worse.
constexpr float clearly_worse_residual = 1.25f;
// The offsets refitted: the first ones in the order of the scores.
constexpr std::size_t refitted_candidates = 12;
// On a wedge shorter than this the rotation barely tells an offset from its neighbour: refitted
// with the beam or the detector origin moved, a neighbour fits the spots of an exact beam up to
// 1.35 times better on 5 to 11 degrees, and a beam one spot spacing off shows 1.4 to 1.9 there.
// Such a wedge needs the larger ratio; below it the doubt is noted, and the beam given kept.
constexpr float short_wedge_degrees = 12.0f;
constexpr float clearly_worse_on_short_wedge = 1.5f;

// An offset with the basis refitted twice: with the beam refined at the given detector origin,
// and with the given beam at the detector origin moved so that it meets the detector where the
// offset's beam does. A wrong beam direction and a wrong beam position both move the direct beam
// of the true offset away from the given one; which of the two fits the spots tells them apart.
struct refitted_offset {
    int candidate = -1;
    double beam_rms = std::numeric_limits<double>::infinity();
    double origin_rms = std::numeric_limits<double>::infinity();
    vec3 beam{};  // the refined beam, unit vector
    double rms() const { return std::min(beam_rms, origin_rms); }
    bool beam_fits_better() const { return beam_rms < origin_rms; }
};

refitted_offset refit_offset(const std::vector<indexed_spot>& used, int candidate, const vec3& candidate_beam,
                             const vec3& s0, float s0_len, const toolkit::diffraction_parameters& x,
                             const toolkit::pixel_position& given)
{
    refitted_offset r;
    r.candidate = candidate;
    const std::array<int, 3> o = offset_of(candidate);
    const lattice_fit refined = fit_basis_and_beam(used, o, s0_len, s0, true, 0, 0);
    const float length = norm(refined.beam);
    if (refined.rms >= 0 && length > 0) {
        r.beam_rms = refined.rms;
        r.beam = scaled(refined.beam, 1.0f / length);
    }
    const toolkit::pixel_position xy =
        toolkit::direct_beam_position(x.qx, x.qy, x.distance, x.detector_axes, x.orgx, x.orgy, candidate_beam);
    if (xy.x < 9999.0f && given.x < 9999.0f) {
        const lattice_fit moved = fit_basis_and_beam(used, o, s0_len, s0, false, xy.x - given.x, xy.y - given.y);
        if (moved.rms >= 0) r.origin_rms = moved.rms;
    }
    return r;
}

// The offset that the scores would choose with the beam given along `direction`.
int best_with_beam(const vec3& direction, float s0_len, const std::array<std::array<float, 4>, candidate_count>& mean,
                   const std::array<vec3, candidate_count>& beam, float r_min)
{
    int best = 0;
    float best_quality = largest_real;
    for (int c = 0; c < candidate_count; ++c) {
        const float d = 57.29578f * norm(sub(beam[std::size_t(c)], scaled(direction, s0_len))) / s0_len;
        const float r = mean[std::size_t(c)][3] / r_min;
        const float q = r * r + 0.5f * (d / 0.2f) * (d / 0.2f);
        if (q < best_quality) {
            best_quality = q;
            best = c;
        }
    }
    return best;
}

// What the doubt about the automatic choice rests on: the scores and the spots.
struct origin_scores {
    const std::vector<std::int32_t>& order;
    const std::array<std::array<float, 4>, candidate_count>& mean;
    const std::array<vec3, candidate_count>& beam;
    float r_min;
};

// The scores favour the offset whose beam lies nearest the given one. A beam position off by
// about one spot spacing, or a beam direction off by about the angle between two reflections,
// makes that a neighbour of the true offset: every index is then off by one vector, the lattice
// still fits, and only the residuals show it. The residual of the fixed basis, or that of the
// basis refitted with the beam or the detector origin moved, names the offset that fits; where
// the selected one fits clearly worse, the warning names that INDEX_ORIGIN= and, where a refined
// beam direction fits it better than a moved origin, the INCIDENT_BEAM_DIRECTION=; else its
// direct beam position. On a wedge of `sweep` degrees too short to decide, `note` says so
// instead. Empty where the selected offset fits.
std::string better_fitting_origin(const toolkit::diffraction_parameters& x, const std::vector<indexed_spot>& used,
                                  const vec3& s0, float s0_len, const toolkit::pixel_position& given,
                                  const origin_scores& scores, int selected, const std::array<int, 3>& best_offset,
                                  float sweep, std::string& note)
{
    const auto& mean = scores.mean;
    int fitting = scores.order[0];
    for (const std::int32_t c : scores.order)
        if (mean[std::size_t(c)][3] < mean[std::size_t(fitting)][3]) fitting = c;

    std::vector<int> refit_list;
    for (std::size_t q = 0; q < refitted_candidates && q < scores.order.size(); ++q)
        refit_list.push_back(scores.order[q]);
    for (const int c : {fitting, selected})
        if (std::find(refit_list.begin(), refit_list.end(), c) == refit_list.end()) refit_list.push_back(c);
    std::vector<refitted_offset> refits;
    for (const int c : refit_list)
        refits.push_back(refit_offset(used, c, scores.beam[std::size_t(c)], s0, s0_len, x, given));
    const auto refit_of = [&refits](int c) {
        return *std::find_if(refits.begin(), refits.end(), [c](const refitted_offset& r) { return r.candidate == c; });
    };
    const refitted_offset* refitted_best = &refits.front();
    for (const refitted_offset& r : refits)
        if (r.rms() < refitted_best->rms()) refitted_best = &r;

    const double refit_selected = refit_of(selected).rms();
    int named = -1;
    double ratio = 0;
    if (refitted_best->candidate != selected && refit_selected > clearly_worse_residual * refitted_best->rms()) {
        named = refitted_best->candidate;
        ratio = refit_selected / refitted_best->rms();
    } else {
        const float r_fitting = mean[std::size_t(fitting)][3];
        const float r_selected = mean[std::size_t(selected)][3];
        if (fitting == selected || !(r_selected > clearly_worse_residual * r_fitting)) return {};
        named = fitting;
        ratio = r_selected / r_fitting;
    }

    const std::array<int, 3> o = offset_of(named);
    const std::array<int, 3> rel = {o[0] - best_offset[0], o[1] - best_offset[1], o[2] - best_offset[2]};
    if (sweep < short_wedge_degrees && !(ratio > clearly_worse_on_short_wedge)) {
        static const toolkit::fortran_format too_short(
            "(/,' INDEX_ORIGIN=',3I3,' FITS THE SPOTS',F6.2,' TIMES BETTER THAN THE SELECTED INDEX ORIGIN, BUT',/,"
            "' A WEDGE OF',F6.1,' DEGREES IS TOO SHORT TO TELL THEM APART: THE BEAM GIVEN IS KEPT.')");
        note = too_short(rel[0], rel[1], rel[2], ratio, sweep);
        return {};
    }
    const refitted_offset n = refit_of(named);
    if (n.beam_fits_better()) {
        const vec3& d = n.beam;
        const float angle = 57.29578f * std::acos(std::clamp(dot(d, s0) / s0_len, -1.0f, 1.0f));
        static const toolkit::fortran_format head(
            "(/,' !!! WARNING !!! THE INCIDENT BEAM DIRECTION GIVEN MAY BE OFF: THE SELECTED INDEX ORIGIN',/,"
            "' FITS THE SPOTS',F6.1,' TIMES WORSE THAN INDEX_ORIGIN=',3I3,' WITH THE BEAM REFINED, WHICH',/,"
            "' RUNS',F6.2,' DEGREES FROM THE BEAM GIVEN. REPEAT THE STEPS FROM \"VAZADU\" ON WITH')");
        static const toolkit::fortran_format beam_only("(' INCIDENT_BEAM_DIRECTION=',3F10.6,' IN \"QEM.INP\".')");
        static const toolkit::fortran_format with_origin(
            "(' INCIDENT_BEAM_DIRECTION=',3F10.6,' AND INDEX_ORIGIN=',3I3,' IN \"QEM.INP\".')");
        std::string text = head(ratio, rel[0], rel[1], rel[2], angle);
        text += "\n";
        // With the refined beam given, the scores may still choose another offset.
        const int rescored = best_with_beam(d, s0_len, mean, scores.beam, scores.r_min);
        const std::array<int, 3> r = offset_of(rescored);
        text += rescored == named ? beam_only(d[0], d[1], d[2])
                                  : with_origin(d[0], d[1], d[2], o[0] - r[0], o[1] - r[1], o[2] - r[2]);
        return text;
    }
    const toolkit::pixel_position xy = toolkit::direct_beam_position(x.qx, x.qy, x.distance, x.detector_axes, x.orgx,
                                                                     x.orgy, scores.beam[std::size_t(named)]);
    static const toolkit::fortran_format warning(
        "(/,' !!! WARNING !!! THE BEAM POSITION GIVEN MAY BE OFF: THE SELECTED INDEX ORIGIN',/,"
        "' FITS THE SPOTS',F6.1,' TIMES WORSE THAN INDEX_ORIGIN=',3I3,', WHOSE DIRECT BEAM',/,"
        "' LIES AT XD=',F9.2,' YD=',F9.2,' (PIXELS). REPEAT THE STEPS FROM \"VAZADU\" ON',/,"
        "' WITH INDEX_ORIGIN=',3I3,' IN \"QEM.INP\".')");
    return warning(ratio, rel[0], rel[1], rel[2], xy.x, xy.y, rel[0], rel[1], rel[2]);
}

}  // namespace

std::int32_t apply_index_origin(toolkit::report_sink& report, const std::array<std::int32_t, 3>& index_origin,
                                const index_origin_geometry& geo, vec3& s0, const toolkit::spot_columns& spots,
                                const toolkit::index_columns& indices, std::string* origin_doubt)
{
    const std::size_t m = spots.x.size();
    if (m < 1) return 0;
    const toolkit::diffraction_parameters& x = geo.experiment;
    QEM_CHECK(spots.y.size() >= m && spots.phi.size() >= m && spots.segment.size() >= m && indices.h.size() >= m &&
                  indices.k.size() >= m && indices.l.size() >= m,
              "ASSERTION #1 IN ORGHKL");
    const float s0_len2 = dot(s0, s0);
    if (!(s0_len2 > 0)) return -1;
    const float s0_len = std::sqrt(s0_len2);
    if (toolkit::invert_matrix(geo.reciprocal_basis).determinant == 0) return -1;
    vec3 e = x.rotation_axis;
    const float e_len = norm(e);
    if (e_len > 0) e = scaled(e, 1.0f / e_len);

    std::vector<indexed_spot> used;
    std::array<double, 3> beam_sum{};
    std::array<double, 9> basis_sum{};
    if (!collect_indexed_spots(geo, e, s0_len, spots, indices, used, beam_sum, basis_sum)) return -1;
    if (used.empty()) return 0;
    const double count = double(used.size());
    vec3 mean_beam;
    matrix3 mean_basis;
    for (int q = 0; q < 3; ++q) mean_beam[q] = static_cast<float>(beam_sum[std::size_t(q)] / count);
    for (int q = 0; q < 9; ++q) mean_basis[std::size_t(q)] = static_cast<float>(basis_sum[std::size_t(q)] / count);

    // The beam that each offset implies.
    auto beam_of = [&](const std::array<int, 3>& o, vec3& out) {
        const vec3 w = sub(mean_beam, mat_vec(mean_basis, {float(o[0]), float(o[1]), float(o[2])}));
        const float w_len = norm(w);
        if (!(w_len > 0)) return false;
        out = scaled(w, s0_len / w_len);
        return true;
    };
    std::array<vec3, candidate_count> beam;
    for (int c = 0; c < candidate_count; ++c)
        if (!beam_of(offset_of(c), beam[std::size_t(c)])) return -1;

    const std::array<std::array<double, 4>, candidate_count> sums = misfit_sums(used, beam);
    std::vector<float> quality(candidate_count), delta(candidate_count);
    std::array<std::array<float, 4>, candidate_count> mean{};
    float r_min = largest_real;
    for (int c = 0; c < candidate_count; ++c) {
        for (int q = 0; q < 4; ++q)
            mean[std::size_t(c)][std::size_t(q)] = static_cast<float>(sums[std::size_t(c)][std::size_t(q)] / count);
        r_min = std::min(r_min, mean[std::size_t(c)][3]);
    }
    r_min = std::max(r_min, 1.7453292e-05f);
    for (int c = 0; c < candidate_count; ++c) {
        const float d = 57.29578f * norm(sub(beam[std::size_t(c)], s0)) / s0_len;
        const float r = mean[std::size_t(c)][3] / r_min;
        delta[std::size_t(c)] = d;
        quality[std::size_t(c)] = r * r + 0.5f * (d / 0.2f) * (d / 0.2f);
    }
    std::vector<std::int32_t> order(candidate_count);
    for (int c = 0; c < candidate_count; ++c) order[std::size_t(c)] = c;
    toolkit::index_sort_by_signed_key(1.0f, quality, order);
    const int best = order[0];
    const std::array<int, 3> ob = offset_of(best);

    // The table of plausible offsets, relative to the best one.
    const toolkit::pixel_position given =
        toolkit::direct_beam_position(x.qx, x.qy, x.distance, x.detector_axes, x.orgx, x.orgy, s0);
    write_origin_table_header(report, given);
    static const toolkit::fortran_format row("(3I3,F9.1,F7.1,2F9.1,3F8.4,3F8.2)");

    int selected = -1;
    for (int q = 0; q < candidate_count; ++q) {
        const int c = order[std::size_t(q)];
        const std::array<int, 3> o = offset_of(c);
        const std::array<int, 3> rel = {o[0] - ob[0], o[1] - ob[1], o[2] - ob[2]};
        if (rel[0] == index_origin[0] && rel[1] == index_origin[1] && rel[2] == index_origin[2]) selected = c;
        if (q < 2 || quality[std::size_t(c)] <= 10 * quality[std::size_t(best)]) {
            const vec3& bc = beam[std::size_t(c)];
            const toolkit::pixel_position xy =
                toolkit::direct_beam_position(x.qx, x.qy, x.distance, x.detector_axes, x.orgx, x.orgy, bc);
            const auto& mc = mean[std::size_t(c)];
            report.line(row(rel[0], rel[1], rel[2], quality[std::size_t(c)], delta[std::size_t(c)], xy.x, xy.y, bc[0],
                            bc[1], bc[2], mc[0], mc[1], mc[2]));
        }
    }

    // The applied offset.
    const std::array<int, 3> applied = {index_origin[0] + ob[0], index_origin[1] + ob[1], index_origin[2] + ob[2]};
    vec3 new_beam;
    if (selected >= 0) {
        new_beam = beam[std::size_t(selected)];
    } else if (!beam_of(applied, new_beam)) {
        return -1;
    }
    static const toolkit::fortran_format selected_line("(/,' SELECTED:     INDEX_ORIGIN=',3I3)");
    static const toolkit::fortran_format not_optimal(
        "(/,' >>> WARNING <<< QUALITY of selected INDEX_ORIGIN',' is not optimal',/)");
    write_lines(report, selected_line(index_origin[0], index_origin[1], index_origin[2]));
    if (selected != best) write_lines(report, not_optimal());
    // Only the automatic choice is questioned: a given INDEX_ORIGIN= is warned about above.
    if (origin_doubt != nullptr && selected == best) {
        // The rotation the spots span, with the width of one frame.
        float lo = largest_real, hi = -largest_real;
        for (std::size_t i = 0; i < m; ++i) {
            if (indices.h[i] == 0 && indices.k[i] == 0 && indices.l[i] == 0) continue;
            lo = std::min(lo, spots.phi[i]);
            hi = std::max(hi, spots.phi[i]);
        }
        const float sweep = hi >= lo ? hi - lo + std::fabs(x.oscillation_range) : 0.0f;
        std::string note;
        *origin_doubt = better_fitting_origin(x, used, s0, s0_len, given, {order, mean, beam, r_min}, selected, ob,
                                              sweep, note);
        // A run that goes on with the beam given says on standard output why its indices may
        // be off by a neighbouring origin.
        if (!note.empty()) write_lines(report, note, true);
    }
    s0 = new_beam;

    return shift_indices(indices, m, applied);
}

}  // namespace qem::indexing

// Selection of the index origin.
#include "indexing/index_origin.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "indexing/basis_math.hpp"
#include "indexing/report_lines.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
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
        p.b = multiply(rotation(e, spots.phi[i] / toolkit::degrees_per_radian), geo.reciprocal_basis);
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

// The scores favour the offset whose beam lies nearest the given one. A beam position off by
// about one spot spacing makes that a neighbour of the true offset: every index is then off by
// one vector, the lattice still fits, and only the residual shows it. When the selected offset
// fits clearly worse than the best-fitting one, the warning names the INDEX_ORIGIN= of that one
// and its direct beam position; empty otherwise.
std::string better_fitting_origin(const toolkit::diffraction_parameters& x,
                                   const std::vector<std::int32_t>& order,
                                   const std::array<std::array<float, 4>, candidate_count>& mean,
                                   const std::array<vec3, candidate_count>& beam, int selected,
                                   const std::array<int, 3>& best_offset)
{
    int fitting = order[0];
    for (const std::int32_t c : order)
        if (mean[std::size_t(c)][3] < mean[std::size_t(fitting)][3]) fitting = c;
    const float r_fitting = mean[std::size_t(fitting)][3];
    const float r_selected = mean[std::size_t(selected)][3];
    if (fitting == selected || !(r_selected > clearly_worse_residual * r_fitting)) return {};

    const std::array<int, 3> o = offset_of(fitting);
    const std::array<int, 3> rel = {o[0] - best_offset[0], o[1] - best_offset[1], o[2] - best_offset[2]};
    const toolkit::pixel_position xy = toolkit::direct_beam_position(x.qx, x.qy, x.distance, x.detector_axes, x.orgx,
                                                                     x.orgy, beam[std::size_t(fitting)]);
    static const toolkit::fortran_format warning(
        "(/,' !!! WARNING !!! THE BEAM POSITION GIVEN MAY BE OFF: THE SELECTED INDEX ORIGIN',/,"
        "' FITS THE SPOTS',F6.1,' TIMES WORSE THAN INDEX_ORIGIN=',3I3,', WHOSE DIRECT BEAM',/,"
        "' LIES AT XD=',F9.2,' YD=',F9.2,' (PIXELS). REPEAT THE STEPS FROM \"VAZADU\" ON',/,"
        "' WITH INDEX_ORIGIN=',3I3,' IN \"QEM.INP\".')");
    return warning(r_selected / r_fitting, rel[0], rel[1], rel[2], xy.x, xy.y, rel[0], rel[1], rel[2]);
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
    if (origin_doubt != nullptr && selected == best)
        *origin_doubt = better_fitting_origin(x, order, mean, beam, selected, ob);
    s0 = new_beam;

    return shift_indices(indices, m, applied);
}

}  // namespace qem::indexing

// The lattice-basis search of the indexing step.
#include "indexing/lattice_basis.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "indexing/basis_math.hpp"
#include "indexing/basis_reduction.hpp"
#include "indexing/difference_vectors.hpp"
#include "indexing/orientation_search.hpp"
#include "indexing/report_lines.hpp"
#include "indexing/subtrees.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/lattice_character.hpp"
#include "toolkit/reduced_cell.hpp"

namespace qem::indexing {

namespace {

const toolkit::lattice_character_fit& character(const toolkit::lattice_character_list& list, std::int32_t number)
{
    for (const toolkit::lattice_character_fit& f : list.entries)
        if (f.character == number) return f;
    fail("ASSERTION #3 IN \"LATTBASE\"");
}

// The basis of the lattice the clusters span: the known one oriented, or one derived from
// the clusters and merged over their subtrees.
struct cluster_lattice {
    cell_basis b{};
    std::int32_t irank = 0;
    subtree_merge merge;
};

cluster_lattice lattice_of_clusters(toolkit::report_sink& report, std::int32_t orientation_search,
                                    const cell_basis& known_reduced, float sep, const lattice_search_parameters& prm,
                                    const difference_vector_clusters& dv, uniform_random& rng)
{
    cluster_lattice out;
    if (orientation_search != 0) {
        std::vector<float> randoms(3 * std::size_t(orientation_trials));
        rng.fill(randoms);
        const oriented_basis ob = orient_basis_randomly(randoms, dv.vectors, dv.frequencies, known_reduced);
        if (ob.status == -2) throw fatal_error(" !!! ERROR !!! ASSERTION #2 IN \"LATTBASE\"");
        out.b = ob.basis;
        out.irank = 3;
    } else {
        const cluster_basis cb = reduce(prm.index_magnitude, prm.index_error, sep, dv.vectors, dv.frequencies);
        if (cb.irank < 3) {
            // The differences between spot positions give no lattice: what the user can check.
            // -3: three vectors that fit no lattice; -1, -2: the plane of the first two is degenerate.
            const std::string reason = cb.irank == -3 ? std::string("THEY FIT NO LATTICE")
                                       : cb.irank < 0 ? std::string("THEY SPAN NO PLANE")
                                                      : "THEY SPAN ONLY " + std::to_string(cb.irank) +
                                                            (cb.irank == 1 ? " DIMENSION" : " DIMENSIONS");
            const std::string lines[] = {
                " !!! ERROR !!! CANNOT INDEX REFLECTIONS: NO THREE INDEPENDENT LATTICE VECTORS AMONG THE SPOT"
                " DIFFERENCES (" + reason + ")",
                "               CHECK SPOT.QEM (SPOT_RANGE=) AND THE DETECTOR GEOMETRY, X-RAY_WAVELENGTH= AND"
                " OSCILLATION_RANGE= OF QEM.INP"};
            report.fatal_lines(lines);
        }
        out.b = cb.basis;
        out.irank = cb.irank;
        out.merge = merge_subtrees(report, prm.index_error, prm.index_magnitude, prm.index_quality, sep, prm.merge_tree,
                                   dv.vectors, dv.frequencies, out.b);
    }
    return out;
}

// The basis vectors, and the clusters (the first 60) with their indices in the basis.
void write_cluster_basis(toolkit::report_sink& report, const cluster_lattice& lattice, const dual_basis& a,
                         const difference_vector_clusters& dv)
{
    const std::size_t t = std::size_t(dv.count);
    static const toolkit::fortran_format block2(
        "(/,' ***** LATTICE BASIS DERIVED FROM ',I5,' DIFFERENCE VECTOR CLUSTERS ******',/,"
        "' OBSERVED BASIS CELL VOLUME (A^3)                     ',E12.4,/,"
        "' DIMENSION OF SPACE SPANNED BY DIFFERENCE VECTOR CLUSTERS',I4,/,/,"
        "'   #  COORDINATES OF REC. BASIS VECTOR    LENGTH   1/LENGTH',/)");
    static const toolkit::fortran_format basis_row("(I5,2X,3F10.7,F11.7,F11.2)");
    write_lines(report, block2(std::int64_t(t), 1.0 / double(a.det), lattice.irank), true);
    for (std::int32_t j = 0; j < lattice.irank; ++j) {
        const vec3 bj = vector_of(lattice.b, j);
        const float len = norm(bj);
        report.both(basis_row(j + 1, bj[0], bj[1], bj[2], len, len > 0 ? 1.0 / len : 0.0));
    }

    static const toolkit::fortran_format cluster_head(
        "(/,' CLUSTER COORDINATES AND INDICES',' WITH RESPECT TO REC. LATTICE BASIS VECTORS ',/,/,"
        "'   #  COORDINATES OF VECTOR CLUSTER   FREQUENCY    ','   CLUSTER INDICES   ')");
    static const toolkit::fortran_format cluster_row("(I5,1X,3F10.7,F10.0,3F10.2)");
    write_lines(report, cluster_head(), false);
    for (std::size_t k = 0; k < std::min<std::size_t>(t, 60); ++k) {
        const vec3& c = dv.vectors[k];
        const std::array<float, 3> fr = fractional(a.basis, c);
        report.line(cluster_row(std::int64_t(k + 1), c[0], c[1], c[2], dv.frequencies[k], fr[0], fr[1], fr[2]));
    }
}

// The reduced cell of a basis: its direct axes u, its reciprocal basis and its orientation.
struct reduced_cell {
    cell_basis u{};
    dual_basis g;
    toolkit::constrained_orientation co;
};

// A Buerger basis of b, turned into the triclinic character that fits best; empty on any
// failure, which reduce_cell reports as an illegal cell.
std::optional<reduced_cell> reduced_cell_of(const cell_basis& b)
{
    reduced_cell out;
    const toolkit::reduced_basis rb = toolkit::reduce_basis(0, b);
    if (rb.status != 0) return std::nullopt;
    toolkit::matrix3 rows;
    for (int i = 0; i < 3; ++i)
        for (int q = 0; q < 3; ++q) rows[std::size_t(i + 3 * q)] = rb.basis[std::size_t(3 * i + q)];
    const toolkit::lattice_character_list chars = toolkit::niggli(rows);
    if (chars.status != 0) return std::nullopt;
    const toolkit::lattice_character_fit& c31 = character(chars, 31);
    const toolkit::lattice_character_fit& c44 = character(chars, 44);
    const toolkit::lattice_character_fit& fit = c44.quality < c31.quality ? c44 : c31;
    for (int i = 0; i < 3; ++i) {
        vec3 ui{0, 0, 0};
        for (int j = 0; j < 3; ++j)
            ui = add(ui, scaled(vector_of(rb.basis, j), float(fit.transformation[std::size_t(4 * i + j)])));
        set_vector(out.u, i, ui);
    }
    out.g = dual(out.u);
    if (!(out.g.det > 0)) return std::nullopt;
    out.co = toolkit::constrained_reciprocal_cell(toolkit::crystal_system::triclinic, out.g.basis);
    if (out.co.status != 0) return std::nullopt;
    return out;
}

reduced_cell reduce_cell(toolkit::report_sink& report, const cell_basis& b)
{
    const std::optional<reduced_cell> out = reduced_cell_of(b);
    if (!out) report.fatal("ILLEGAL REDUCED CELL");
    return *out;
}

// The reduced cell's constants and the basis vectors' indices in it.
void write_reduced_cell(toolkit::report_sink& report, const cluster_lattice& lattice, const reduced_cell& cell)
{
    const toolkit::inverted_cell direct = toolkit::invert_cell(cell.co.cell);
    if (!(direct.volume > 0) || !(direct.cell[0] > 0)) report.fatal("ILLEGAL REDUCED CELL");
    static const toolkit::fortran_format block3(
        "(/,' PARAMETERS OF THE REDUCED CELL (ANGSTROEM & DEGREES)',/,6F10.2,/,/,"
        "'   #  COORDINATES OF REC. BASIS VECTOR    REDUCED CELL INDICES',/)");
    static const toolkit::fortran_format reduced_row("(I5,2X,3F10.7,1X,3F8.2)");
    const auto& dc = direct.cell;
    const cell_basis& u = cell.u;
    write_lines(report, block3(dc[0], dc[1], dc[2], dc[3], dc[4], dc[5]), true);
    for (std::int32_t j = 0; j < lattice.irank; ++j) {
        const vec3 bj = vector_of(lattice.b, j);
        report.both(reduced_row(j + 1, bj[0], bj[1], bj[2], dot(vector_of(u, 0), bj), dot(vector_of(u, 1), bj),
                                dot(vector_of(u, 2), bj)));
    }
}

// Local indexing of the spots on the reduced basis: the spots of the largest subtree keep
// their indices, the others get 0 0 0. Returns the number of indexed spots.
std::int32_t index_largest_subtree(toolkit::report_sink& report, const lattice_search_parameters& prm,
                                   const cell_basis& basis, std::span<const vec3> x,
                                   const toolkit::index_columns& indices)
{
    const std::size_t n = x.size();
    const subtree_indexing st = index_subtrees(prm.index_error, prm.index_magnitude, prm.index_quality, basis, x);
    if (st.count < 1) report.fatal("INSUFFICIENT NUMBER OF ACCEPTED SPOTS.");
    static const toolkit::fortran_format block4(
        "(/,' ***** RESULTS FROM LOCAL INDEXING OF ',I6,' OBSERVED SPOTS *****',/,/,"
        "' MAXIMUM MAGNITUDE OF INDEX DIFFERENCES ALLOWED',I5,/,"
        "' MAXIMUM ALLOWED DEVIATION FROM INTEGRAL INDICES',F10.3,/,"
        "' MIMINUM QUALITY OF INDICES FOR EACH SPOT IN A SUBTREE',F8.2,/,"
        "' NUMBER OF SUBTREES ',I6,/,/,' SUBTREE    POPULATION',/)");
    static const toolkit::fortran_format population_row("(I6,I13)");
    write_lines(report, block4(std::int64_t(n), prm.index_magnitude, prm.index_error, prm.index_quality, st.count),
                false);
    for (std::int32_t j = 0; j < std::min(st.count, 10); ++j)
        report.line(population_row(j + 1, st.population[std::size_t(st.order[std::size_t(j)] - 1)]));

    const std::int16_t largest = st.order[0];
    std::int32_t accepted = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::array<std::int16_t, 3> h = st.hkl[i];
        if (st.subtree[i] != largest) h = {0, 0, 0};
        indices.h[i] = h[0];
        indices.k[i] = h[1];
        indices.l[i] = h[2];
        if (h[0] != 0 || h[1] != 0 || h[2] != 0) ++accepted;
    }
    static const toolkit::fortran_format accepted_line("(/,' NUMBER OF ACCEPTED SPOTS FROM LARGEST SUBTREE ',I5)");
    write_lines(report, accepted_line(accepted), false);
    return accepted;
}

}  // namespace

std::optional<vec3> reciprocal_spot_vector(const toolkit::segment_geometry_record& seg, float x, float y, float phi,
                                           float wavelength, const vec3& s0, const vec3& e)
{
    const vec3 v = add(add(scaled(seg.a, x), scaled(seg.b, y)), seg.c);
    const float len = norm(v) * wavelength;
    if (!(len > 0)) return std::nullopt;
    const vec3 p = sub(scaled(v, 1.0f / len), s0);
    const float rad = phi / toolkit::degrees_per_radian;
    const float c = std::cos(rad), s = std::sin(rad);
    // p turned by -phi about e: c p + (1 - c)(e . p) e - s (e x p).
    const vec3 ep_cross = cross(e, p);
    const float ep = dot(e, p);
    return vec3{c * p[0] + (1 - c) * ep * e[0] - s * ep_cross[0], c * p[1] + (1 - c) * ep * e[1] - s * ep_cross[1],
                c * p[2] + (1 - c) * ep * e[2] - s * ep_cross[2]};
}

namespace {

// The reciprocal vectors of spots and the passage through the Ewald sphere that recorded each.
// A lattice point passes the sphere twice a turn, once on either side of the plane of the
// rotation axis and the beam, and again at every further turn: over a wide sweep many
// reflections are recorded more than once, and each recording lies on the others in
// reciprocal space. Two spots belong to one passage when they lie on the same side of that
// plane and less than half a turn apart.
struct spot_passages {
    std::vector<vec3> x;
    std::vector<bool> side;
    std::span<const float> phi;

    bool same_passage(std::size_t i, std::size_t j) const
    {
        return side[i] == side[j] && std::fabs(phi[i] - phi[j]) < 180.0f;
    }
};

// Empty when a spot has a segment out of range or no reciprocal vector.
std::optional<spot_passages> passages_of(std::span<const toolkit::segment_geometry_record> segments, float wavelength,
                                         const vec3& s0, const vec3& axis, const toolkit::spot_columns& spots)
{
    const std::size_t n = spots.x.size();
    const vec3 across = cross(axis, s0);
    spot_passages p;
    p.x.resize(n);
    p.side.resize(n);
    p.phi = spots.phi;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t seg = spots.segment[i];
        if (seg < 1 || std::size_t(seg) > segments.size()) return std::nullopt;
        const toolkit::segment_geometry_record& r = segments[std::size_t(seg - 1)];
        const std::optional<vec3> v = reciprocal_spot_vector(r, spots.x[i], spots.y[i], spots.phi[i], wavelength, s0, axis);
        if (!v) return std::nullopt;
        p.x[i] = *v;
        p.side[i] = dot(add(add(scaled(r.a, spots.x[i]), scaled(r.b, spots.y[i])), r.c), across) >= 0;
    }
    return p;
}

}  // namespace

float median_neighbour_distance(std::span<const toolkit::segment_geometry_record> segments, float wavelength,
                                const vec3& s0, const vec3& axis, const toolkit::spot_columns& spots)
{
    const std::size_t n = spots.x.size();
    if (n < 2) return 0;
    // The neighbours of a spot are sought among the spots of its own passage, so that another
    // recording of the same reflection is not taken for a neighbour.
    const std::optional<spot_passages> p = passages_of(segments, wavelength, s0, axis, spots);
    if (!p) return 0;
    // Each spot's nearest neighbour on its own, on all threads: the squared distance is the
    // same either way round, and the minimum does not depend on the order.
    std::vector<float> nearest(n, largest_real);
    const std::ptrdiff_t spots_count = std::ptrdiff_t(n);
#pragma omp parallel for schedule(static, 64)
    for (std::ptrdiff_t s = 0; s < spots_count; ++s) {
        const std::size_t i = std::size_t(s);
        float m = largest_real;
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i || !p->same_passage(i, j)) continue;
            const vec3 d = sub(p->x[i], p->x[j]);
            m = std::min(m, dot(d, d));
        }
        nearest[i] = m;
    }
    const auto middle = nearest.begin() + std::ptrdiff_t(n / 2);
    std::nth_element(nearest.begin(), middle, nearest.end());
    return std::sqrt(*middle);
}

std::vector<std::size_t> first_recordings(std::span<const toolkit::segment_geometry_record> segments, float wavelength,
                                          const vec3& s0, const vec3& axis, const toolkit::spot_columns& spots,
                                          float tolerance, std::size_t limit)
{
    const std::size_t n = spots.x.size();
    std::vector<std::size_t> kept;
    const std::optional<spot_passages> p =
        tolerance > 0 ? passages_of(segments, wavelength, s0, axis, spots) : std::nullopt;
    if (!p) {
        for (std::size_t i = 0; i < std::min(n, limit); ++i) kept.push_back(i);
        return kept;
    }
    // The kept spots by cells of the tolerance's edge: a recording of a kept reflection lies in
    // the cell of the kept spot or in one next to it.
    const auto cell_of = [tolerance](const vec3& v) {
        std::array<std::int64_t, 3> c{};
        // Clamped, so that no tolerance however small takes a cell number out of range.
        for (int q = 0; q < 3; ++q) {
            const double f = std::floor(double(v[std::size_t(q)]) / tolerance);
            c[std::size_t(q)] = std::isfinite(f) ? std::int64_t(std::clamp(f, -1e15, 1e15)) : 0;
        }
        return c;
    };
    const auto key_of = [](std::int64_t cx, std::int64_t cy, std::int64_t cz) {
        // Cells further apart than 2^21 may share a key; the distance test tells them apart.
        constexpr std::int64_t span = std::int64_t(1) << 21;
        return ((cx & (span - 1)) << 42) | ((cy & (span - 1)) << 21) | (cz & (span - 1));
    };
    std::unordered_map<std::int64_t, std::vector<std::size_t>> cells;
    const float tolerance2 = tolerance * tolerance;
    for (std::size_t i = 0; i < n && kept.size() < limit; ++i) {
        const std::array<std::int64_t, 3> c = cell_of(p->x[i]);
        bool recorded_before = false;
        for (std::int64_t dz = -1; dz <= 1 && !recorded_before; ++dz)
            for (std::int64_t dy = -1; dy <= 1 && !recorded_before; ++dy)
                for (std::int64_t dx = -1; dx <= 1 && !recorded_before; ++dx) {
                    const auto at = cells.find(key_of(c[0] + dx, c[1] + dy, c[2] + dz));
                    if (at == cells.end()) continue;
                    for (std::size_t j : at->second) {
                        const vec3 d = sub(p->x[i], p->x[j]);
                        if (dot(d, d) < tolerance2 && !p->same_passage(i, j)) {
                            recorded_before = true;
                            break;
                        }
                    }
                }
        if (recorded_before) continue;
        kept.push_back(i);
        cells[key_of(c[0], c[1], c[2])].push_back(i);
    }
    return kept;
}

std::vector<std::size_t> lattice_search_order(std::span<const std::size_t> kept, std::size_t n, std::size_t m)
{
    // The share of the first places, as one part in this many, that further recordings must
    // take before the search is given other spots in their stead.
    constexpr std::size_t second_recordings_share = 10;
    const std::size_t first = std::min(n, m);
    const auto later =
        static_cast<std::size_t>(std::count_if(kept.begin(), kept.end(), [first](std::size_t i) { return i >= first; }));
    if (later * second_recordings_share < first) return {};
    std::vector<std::size_t> order(kept.begin(), kept.end());
    std::vector<bool> taken(n, false);
    for (std::size_t i : kept) taken[i] = true;
    for (std::size_t i = 0; i < n; ++i)
        if (!taken[i]) order.push_back(i);
    return order;
}

namespace {

// Reciprocal vectors at spindle angle 0 of the first n spots. A spot whose segment is out of
// range, or which has no reciprocal vector, stops them when `stop` is set (its kind of fault
// is then in `fault`), and is passed over otherwise.
struct spot_vectors {
    enum fault_kind { none, segment_out_of_range, no_vector };
    std::vector<vec3> x;
    fault_kind fault = none;
};

spot_vectors reciprocal_spot_vectors(std::span<const toolkit::segment_geometry_record> segments, float wavelength,
                                     const vec3& s0, const vec3& axis, const toolkit::spot_columns& spots,
                                     std::size_t n, bool stop)
{
    spot_vectors out;
    out.x.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t seg = spots.segment[i];
        if (seg < 1 || std::size_t(seg) > segments.size()) {
            if (!stop) continue;
            out.fault = spot_vectors::segment_out_of_range;
            break;
        }
        const std::optional<vec3> v = reciprocal_spot_vector(segments[std::size_t(seg - 1)], spots.x[i], spots.y[i],
                                                             spots.phi[i], wavelength, s0, axis);
        if (v) {
            out.x.push_back(*v);
        } else if (stop) {
            out.fault = spot_vectors::no_vector;
            break;
        }
    }
    return out;
}

// The difference-vector clusters of the spot vectors x, with SEPMIN= and CLUSTER_RADIUS= turned
// into reciprocal lengths by the pixel scale f.
struct spot_clusters {
    float sep = 0, radius = 0;
    difference_vector_clusters dv;
};

spot_clusters clusters_of(std::span<const vec3> x, float f, const lattice_search_parameters& prm)
{
    spot_clusters c;
    c.sep = prm.sepmin * f;
    c.radius = prm.cluster_radius * f;
    c.dv = cluster_difference_vectors(x, prm.rgrid, c.sep, c.radius, max_difference_clusters);
    return c;
}

// The orientation and reciprocal constants of a reduced cell.
lattice_basis_solution solution_of(const reduced_cell& cell, std::int32_t irank)
{
    lattice_basis_solution out;
    out.orientation = cell.co.rotation;
    out.reciprocal_cell = cell.co.cell;
    out.irank = irank;
    return out;
}

}  // namespace

lattice_basis_solution find_lattice_basis(toolkit::report_sink& report,
                                          std::span<const toolkit::segment_geometry_record> segments, float wavelength,
                                          const vec3& s0, const vec3& axis, std::int32_t orientation_search,
                                          const cell_basis& known_reduced, float f,
                                          const lattice_search_parameters& prm, const toolkit::spot_columns& spots,
                                          const toolkit::index_columns& indices, uniform_random& rng)
{
    const std::size_t n = spots.x.size();
    if (n > max_basis_spots) throw fatal_error(" !!! ERROR !!! ASSERT #1 in \"LATTBASE\"");
    QEM_CHECK(spots.y.size() >= n && spots.phi.size() >= n && spots.segment.size() >= n && indices.h.size() >= n &&
                  indices.k.size() >= n && indices.l.size() >= n,
              "ASSERTION #4 IN \"LATTBASE\"");

    const spot_vectors v = reciprocal_spot_vectors(segments, wavelength, s0, axis, spots, n, true);
    QEM_CHECK(v.fault != spot_vectors::segment_out_of_range, "ASSERTION #5 IN \"LATTBASE\"");
    if (v.fault == spot_vectors::no_vector) report.fatal("ILLEGAL DETECTOR POSITION OR PIXEL SIZE.");
    const std::vector<vec3>& x = v.x;

    const spot_clusters c = clusters_of(x, f, prm);
    const float sep = c.sep, radius = c.radius;
    const difference_vector_clusters& dv = c.dv;
    if (dv.count < 1) report.fatal("CANNOT DETERMINE DIFFERENCE VECTOR CLUSTERS");
    const std::size_t t = std::size_t(dv.count);
    const float step = prm.rgrid > 0 ? prm.rgrid : dv.automatic_step;
    static const toolkit::fortran_format block1(
        "(/,' ***** DETERMINATION OF DIFFERENCE VECTOR CLUSTERS FROM',I6,' SPOTS ******',/,"
        "' histogram step size (1/A): given RGRID=',ES12.4,' used ',ES12.4,/,"
        "' CLUSTER_RADIUS=',F6.2,' (pixel) == ',ES12.4,' (1/A) ==',ES12.4,' (histogram steps)',/,"
        "' SEPMIN=',F6.2,' (pixel) == ',ES12.4,' (1/A) ==',ES12.4,' (histogram steps)',/,"
        "' NUMBER OF DIFFERENCE VECTOR CLUSTERS DETERMINED      ',I12)");
    write_lines(report,
                block1(std::int64_t(n), prm.rgrid, step, prm.cluster_radius, radius, radius / step, prm.sepmin, sep,
                       sep / step, std::int64_t(t)),
                true);

    const cluster_lattice lattice = lattice_of_clusters(report, orientation_search, known_reduced, sep, prm, dv, rng);
    // Direct axes and volume.
    const dual_basis a = dual(lattice.b);
    if (!(a.det > 0)) report.fatal("ILLEGAL REDUCED CELL");
    write_cluster_basis(report, lattice, a, dv);

    const reduced_cell cell = reduce_cell(report, lattice.b);
    write_reduced_cell(report, lattice, cell);

    lattice_basis_solution out = solution_of(cell, lattice.irank);
    out.accepted = index_largest_subtree(report, prm, cell.g.basis, x, indices);
    out.merge = lattice.merge;
    return out;
}

std::optional<lattice_basis_solution> find_lattice_quietly(std::span<const toolkit::segment_geometry_record> segments,
                                                          float wavelength, const vec3& s0, const vec3& axis, float f,
                                                          const lattice_search_parameters& prm,
                                                          const toolkit::spot_columns& spots)
{
    const std::size_t n = std::min(spots.x.size(), max_basis_spots);
    const spot_clusters c = clusters_of(reciprocal_spot_vectors(segments, wavelength, s0, axis, spots, n, false).x, f, prm);
    if (c.dv.count < 3) return std::nullopt;
    const cluster_basis cb = reduce(prm.index_magnitude, prm.index_error, c.sep, c.dv.vectors, c.dv.frequencies);
    if (cb.irank != 3 || !(dual(cb.basis).det > 0)) return std::nullopt;
    const std::optional<reduced_cell> cell = reduced_cell_of(cb.basis);
    if (!cell) return std::nullopt;
    return solution_of(*cell, 3);
}

}  // namespace qem::indexing

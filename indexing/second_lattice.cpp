// The search for a second lattice among the spots that the solution leaves unindexed.
#include "indexing/second_lattice.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "formats/second_lattice_file.hpp"
#include "indexing/basis_math.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/reduced_cell.hpp"
#include "toolkit/text.hpp"

namespace qem::indexing {

namespace {

// Two measurements of one cell agree in their vector lengths to this share, and a rotation
// between them is orthonormal to this tolerance.
constexpr float same_length_share = 0.03f;
// It bounds each element of R^T R - 1 once the scale is removed; off the diagonal, 0.05 is a
// departure of about 2.9 degrees from a right angle.
constexpr float orthonormal_tolerance = 0.05f;

// The spots of `all` with indices 0 0 0, in list order.
vazadu_spots unindexed_spots(const vazadu_spots& all)
{
    vazadu_spots rest;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all.h[i] == 0 && all.k[i] == 0 && all.l[i] == 0)
            rest.push_back(all.x[i], all.y[i], all.phi[i], all.key[i], all.segment[i]);
    // Only positions, keys and segments were copied; the indices are reset once the list is
    // complete, so that the next indexing starts from 0 0 0.
    rest.clear_indices();
    return rest;
}

// The complement of unindexed_spots: a single non-zero index is enough, so 0 0 2 counts as
// indexed.
std::size_t indexed_count(const vazadu_spots& spots)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < spots.size(); ++i)
        if (spots.h[i] != 0 || spots.k[i] != 0 || spots.l[i] != 0) ++n;
    return n;
}

// The reduced primitive direct basis of a solution.
std::optional<cell_basis> reduced_direct_basis(const crystal_solution& s, std::int32_t centring)
{
    const toolkit::reduced_basis r = toolkit::reduce_basis(centring, reciprocal_basis(s));
    // A failed reduction becomes an empty result, so callers must decide what to do without a
    // basis.
    if (r.status != 0) return std::nullopt;
    return r.basis;
}

}  // namespace

// Returns the smallest rotation in degrees that carries the first lattice onto the second, or -1
// when no triple of vectors fits. It pairs vectors of equal length, solves for the matrix between
// each triple, and keeps those matrices that are rotations up to a common scale.
float rotation_between_lattices(const cell_basis& first, const cell_basis& second)
{
    // The lattice vectors of `first` with coefficients -1 .. 1 that are as long as each reduced
    // vector of `second`: a reduced basis is one of few such triples.
    std::vector<vec3> candidates[3];
    for (int n1 = -1; n1 <= 1; ++n1)
        for (int n2 = -1; n2 <= 1; ++n2)
            for (int n3 = -1; n3 <= 1; ++n3) {
                if (n1 == 0 && n2 == 0 && n3 == 0) continue;
                const vec3 v = add(add(scaled(vector_of(first, 0), float(n1)), scaled(vector_of(first, 1), float(n2))),
                                   scaled(vector_of(first, 2), float(n3)));
                for (int j = 0; j < 3; ++j) {
                    const float length = norm(vector_of(second, j));
                    // The tolerance is a share of the second lattice's length: for 100 Angstrom,
                    // 97 to 103 are accepted. When two axes have similar lengths, one vector can
                    // enter several lists.
                    if (std::fabs(norm(v) - length) <= same_length_share * length) candidates[j].push_back(v);
                }
            }
    float best = -1;
    for (const vec3& u1 : candidates[0])
        for (const vec3& u2 : candidates[1])
            for (const vec3& u3 : candidates[2]) {
                const cell_basis u = basis_of(u1, u2, u3);
                const dual_basis d = dual(u);
                // Drops triples that lie in a plane, which have no dual, and left-handed ones.
                if (!(d.det > 0)) continue;
                // R u_i = t_i: R = sum over i of t_i d_i^T, d the dual of u.
                double r[3][3] = {};
                for (int i = 0; i < 3; ++i)
                    for (int p = 0; p < 3; ++p)
                        for (int q = 0; q < 3; ++q)
                            r[p][q] += double(second[std::size_t(3 * i + p)]) * d.basis[std::size_t(3 * i + q)];
                // Two measurements of one cell differ a little in scale: R is taken without it.
                const double det = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) -
                                   r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
                                   r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
                // A matrix that is singular or includes a reflection cannot be a rotation.
                if (!(det > 0)) continue;
                // The determinant grows with the cube of the scale: a lattice 1 per cent larger
                // gives 1.030301, and the cube root returns 1.01.
                const double scale = std::cbrt(det);
                double worst = 0;
                for (int p = 0; p < 3; ++p)
                    for (int q = 0; q < 3; ++q) {
                        double c = 0;
                        // c is one element of R^T R. Divided by the squared scale it must be near
                        // 1 on the diagonal and near 0 elsewhere, or the triple has the right
                        // lengths but the wrong angles.
                        for (int k = 0; k < 3; ++k) c += r[k][p] * r[k][q];
                        worst = std::max(worst, std::fabs(c / (scale * scale) - (p == q ? 1.0 : 0.0)));
                    }
                if (worst > orthonormal_tolerance) continue;
                // The trace of a rotation is 1 + 2 cos(angle), so a trace of 2 means 60 degrees.
                // The clamp keeps acos from returning NaN when rounding carries the cosine past 1.
                const double cosine = std::clamp(((r[0][0] + r[1][1] + r[2][2]) / scale - 1.0) / 2.0, -1.0, 1.0);
                const auto angle = float(std::acos(cosine) * double(toolkit::degrees_per_radian));
                // Lattice symmetry lets several triples describe the same pair. A turn of 89
                // degrees about a fourfold axis is also one of 1 degree, and the smallest is
                // reported.
                if (best < 0 || angle < best) best = angle;
            }
    return best;
}

// Writes each vector of the second basis in coordinates of the first and rounds them to integers.
// Distortion is the largest distance of a coordinate from its integer, turn the largest angle in
// degrees between a vector and the lattice vector it was rounded to. Every early return hands back
// the default result.
lattice_match match_lattices(const cell_basis& first, const cell_basis& second)
{
    lattice_match out;
    const dual_basis d = dual(first);
    if (d.det == 0.0f) return out;
    double worst = 0;
    dmat nearest{};
    for (int j = 0; j < 3; ++j) {
        const std::array<float, 3> c = fractional(d.basis, vector_of(second, j));
        for (int i = 0; i < 3; ++i) {
            const double n = std::round(double(c[std::size_t(i)]));
            // Column j holds the integers of the second basis's vector j. Coordinates 1.02, -0.01,
            // 0 round to 1, 0, 0 and contribute a distortion of 0.02.
            nearest[std::size_t(i)][std::size_t(j)] = n;
            worst = std::max(worst, std::fabs(double(c[std::size_t(i)]) - n));
        }
    }
    // The determinant of integers is an integer, so this accepts only 1 and -1, where both bases
    // span the same lattice. A doubled cell gives 2 and vectors rounded into one plane give 0;
    // both are refused.
    if (std::fabs(std::fabs(det3(nearest)) - 1.0) > 0.5) return out;
    double turn = 0;
    for (int j = 0; j < 3; ++j) {
        vec3 m{0, 0, 0};
        for (int i = 0; i < 3; ++i)
            m = add(m, scaled(vector_of(first, i), float(nearest[std::size_t(i)][std::size_t(j)])));
        const vec3 v = vector_of(second, j);
        const double lengths = double(norm(v)) * double(norm(m));
        // A vector without length has no direction, and the division below would fail.
        if (!(lengths > 0)) return out;
        turn = std::max(turn, std::acos(std::clamp(double(dot(v, m)) / lengths, -1.0, 1.0)));
    }
    out.distortion = float(worst);
    out.turn = float(turn * double(toolkit::degrees_per_radian));
    return out;
}

// The spots in `all` must already carry the indices of the main solution. Those it explains are
// removed, a lattice is searched in the rest, refined, and accepted only if it indexes enough of
// them; its reduced cell is then compared with the main one. An empty result means that some step
// found too little.
std::optional<second_lattice> find_second_lattice(const vazadu_geometry& g, const crystal_solution& s,
                                                  std::int32_t centring,
                                                  const std::optional<crystal_solution>& doubled,
                                                  const lattice_search_parameters& search,
                                                  float max_error_spot, float max_error_spindle,
                                                  const vazadu_spots& all)
{
    vazadu_spots rest = unindexed_spots(all);
    // A spot that several reflections of the main lattice match within the windows stays
    // unindexed, yet it is the main crystal's: on a short wedge the spindle window spans
    // neighbouring reflections, and such spots alone form a lattice near the main one.
    if (rest.size() > 0 &&
        index_spots(g, s, centring, max_error_spot, max_error_spindle, rest, rest.size(), true).status > 0)
        rest = unindexed_spots(rest);
    // The filter applies only when this indexing succeeds; otherwise the list stays as it was.
    if (doubled && rest.size() > 0 &&
        index_spots(g, *doubled, toolkit::lattice_centring::P, max_error_spot, max_error_spindle, rest, rest.size())
                .status > 0) {
        // What the doubled lattice indexes among them lies at its added points.
        rest = unindexed_spots(rest);
    }
    // Both limits are needed: the fixed number guards short lists, the share keeps a small
    // remainder of a long list from starting a search.
    if (rest.size() < second_lattice_min_spots ||
        float(rest.size()) < second_lattice_search_share * float(all.size()))
        return std::nullopt;
    // Filled after the last filtering, so the search sees only the leftover spots.
    toolkit::spot_columns columns;
    columns.x = rest.x;
    columns.y = rest.y;
    columns.phi = rest.phi;
    columns.segment = rest.segment;
    // For a small angle in radians, angle over wavelength is a distance in reciprocal space:
    // 0.0005 at 1.25 Angstrom gives 0.0004 per pixel.
    const float pixel_scale = g.pixel_angle / g.experiment.wavelength;
    const std::optional<lattice_basis_solution> basis =
        find_lattice_quietly(g.segments, g.experiment.wavelength, g.experiment.incident_beam,
                             g.experiment.rotation_axis, pixel_scale, search, columns);
    if (!basis) return std::nullopt;

    crystal_solution second;
    second.orientation = basis->orientation;
    second.reciprocal_cell = basis->reciprocal_cell;
    // The refinement below works on indexed spots, so the rough lattice must index the list first.
    if (index_spots(g, second, toolkit::lattice_centring::P, max_error_spot, max_error_spindle, rest, rest.size())
            .status <= 0)
        return std::nullopt;
    // The cell of the difference vectors is rough: one refinement of the orientation and cell on
    // the spots it indexes, with the geometry of the main lattice held, before they are counted.
    vazadu_geometry held = g;
    const std::vector<std::string> blank_jobs(g.segments.size(), fixed("", 80));
    // Refining a copy leaves the rough solution to fall back on. The refined one replaces it only
    // if it also indexes the spots; otherwise the list is indexed again with the rough one. Either
    // way the indices in `rest` belong to `second` afterwards, which the count below relies on.
    crystal_solution refined = second;
    if (refine_solution(fixed(" ORIENTATION CELL", 80), blank_jobs, toolkit::crystal_system::triclinic,
                        toolkit::identity_reindex, rest, rest.size(), held, refined)
                .status > 0 &&
        index_spots(g, refined, toolkit::lattice_centring::P, max_error_spot, max_error_spindle, rest, rest.size())
                .status > 0)
        second = refined;
    else
        index_spots(g, second, toolkit::lattice_centring::P, max_error_spot, max_error_spindle, rest, rest.size());

    const std::size_t indexed = indexed_count(rest);
    // The share is measured against the leftover spots, not against all: the lattice has to
    // explain what the main one could not.
    if (indexed < second_lattice_min_spots || float(indexed) < second_lattice_indexed_share * float(rest.size()))
        return std::nullopt;
    // Without reduced axes of the main lattice the result is still returned, only without a
    // comparison; without those of the second there is no cell to report.
    const std::optional<cell_basis> first_axes = reduced_direct_basis(s, centring);
    const std::optional<cell_basis> second_axes = reduced_direct_basis(second, toolkit::lattice_centring::P);
    if (!second_axes) return std::nullopt;

    second_lattice out;
    const cell_basis& a = *second_axes;
    for (int i = 0; i < 3; ++i) out.cell[std::size_t(i)] = norm(vector_of(a, i));
    const auto angle = [&a](int i, int j) {
        const vec3 u = vector_of(a, i), v = vector_of(a, j);
        return float(std::acos(std::clamp(double(dot(u, v)) / (double(norm(u)) * norm(v)), -1.0, 1.0)) *
                     double(toolkit::degrees_per_radian));
    };
    // Each angle lies between the other two axes: alpha between b and c, beta between c and a,
    // gamma between a and b.
    out.cell[3] = angle(1, 2);
    out.cell[4] = angle(2, 0);
    out.cell[5] = angle(0, 1);
    out.axes = a;
    out.solution = second;
    out.indexed = indexed;
    // The total includes the spots of the main lattice, so the percentage in the warning refers to
    // the whole list.
    out.spots = all.size();
    // A negative value stands for no common cell as well as for missing main axes; the warning
    // then speaks of another cell.
    out.rotation = first_axes ? rotation_between_lattices(*first_axes, a) : -1.0f;
    if (first_axes) out.from_main = match_lattices(*first_axes, a);
    return out;
}

float indexed_shares::judged_fraction() const
{
    // `second` counts only spots that the main lattice leaves, so subtracting it takes none of the
    // main lattice's own. With 1000 spots, 600 main and 300 second, the fraction is 600/700 =
    // 0.857 rather than 0.6 when second_explained() holds. An empty denominator gives 0.
    const std::size_t judged = second_explained() ? spots - second : spots;
    return judged > 0 ? static_cast<float>(main) / static_cast<float>(judged) : 0.0f;
}

// `spots` must carry the main solution's indices. A count whose indexing fails keeps its initial
// value.
indexed_shares count_indexed_shares(const vazadu_geometry& g, const std::optional<second_lattice>& l,
                                    float max_error_spot, float max_error_spindle, const vazadu_spots& spots)
{
    indexed_shares out;
    out.spots = spots.size();
    out.main = indexed_count(spots);
    if (!l) return out;
    // Indexing overwrites the indices, so it runs on a copy. This count ignores the main lattice
    // and can include spots that both lattices index, unlike the count over `rest` below.
    vazadu_spots every = spots;
    if (index_spots(g, l->solution, toolkit::lattice_centring::P, max_error_spot, max_error_spindle, every,
                    every.size())
            .status > 0)
        out.second_of_all = indexed_count(every);
    vazadu_spots rest = unindexed_spots(spots);
    if (rest.size() == 0) return out;
    if (index_spots(g, l->solution, toolkit::lattice_centring::P, max_error_spot, max_error_spindle, rest, rest.size())
            .status > 0)
        out.second = indexed_count(rest);
    return out;
}

bool keep_second_lattice_file(const std::optional<second_lattice>& l, const toolkit::cell_basis& main_axes,
                              std::string_view version)
{
    const std::string path(formats::second_lattice_file_name);
    // Without a second lattice the file is removed, so that one from an earlier run is not taken
    // for this result.
    if (!l) return formats::remove_second_lattice_file(path);
    return formats::write_second_lattice_file(path, {main_axes, l->axes}, version);
}

std::string format_second_lattice_warning(const second_lattice& l, const indexed_shares& shares)
{
    static const toolkit::fortran_format of_all(
        "(17X,'OF THE',I7,' SPOTS FOR INDEXING THE SOLUTION INDEXES',F6.1,' PER CENT, THE SECOND LATTICE',I7,';')");
    static const toolkit::fortran_format of_rest(
        "(17X,'OF THE',I7,' LEFT BY THE SECOND LATTICE THE SOLUTION INDEXES',F6.1,' PER CENT: THAT SHARE IS JUDGED.')");
    static const toolkit::fortran_format outnumbered(
        "(17X,'THE SECOND LATTICE INDEXES AS MANY SPOTS AS THE SOLUTION: THE SHARE OF ALL SPOTS IS JUDGED.')");
    static const toolkit::fortran_format head(
        "(/,' !!! WARNING !!! A SECOND LATTICE INDEXES',I7,' OF ALL',I7,' SPOTS (',F5.1,"
        "' PER CENT),',/,17X,'AMONG THOSE THAT THE SOLUTION LEAVES UNINDEXED.')");
    static const toolkit::fortran_format cell("(17X,'ITS REDUCED CELL:',3F8.2,3F8.2)");
    static const toolkit::fortran_format turned(
        "(17X,'THE SAME CELL TURNED',F7.2,' DEGREES FROM THE MAIN LATTICE: A SPLIT CRYSTAL.')");
    // In a Fortran format a doubled apostrophe inside quoted text prints as one.
    static const toolkit::fortran_format other(
        "(17X,'A CELL OTHER THAN THE MAIN LATTICE''S: A SECOND CRYSTAL IN THE BEAM.')");
    static const toolkit::fortran_format tail(
        "(17X,'ITS SPOTS STAY UNINDEXED; VIVOVADOD LEAVES THEIR PIXELS OUT OF THE MAIN LATTICE''S REFLECTIONS THEY OVERLAP,',/,"
        "17X,'AND LEAVES OUT A REFLECTION PART THAT THEY MOSTLY COVER (THE LATTICE IS KEPT IN SECOND_LATTICE.QEM).')");
    const double share = l.spots > 0 ? 100.0 * double(l.indexed) / double(l.spots) : 0.0;
    std::string out = head(std::int64_t(l.indexed), std::int64_t(l.spots), share);
    out += "\n";
    out += cell(l.cell[0], l.cell[1], l.cell[2], l.cell[3], l.cell[4], l.cell[5]);
    out += "\n";
    // Zero also counts as the same cell; only a negative rotation selects the other text.
    out += l.rotation >= 0 ? turned(l.rotation) : other();
    out += "\n";
    out += tail();
    // With no spots counted, the lines on shares are left out, which also avoids a division by
    // zero.
    if (shares.spots > 0) {
        out += "\n";
        out += of_all(std::int64_t(shares.spots), 100.0 * double(shares.main) / double(shares.spots),
                      std::int64_t(shares.second));
        out += "\n";
        out += shares.second_explained()
                   ? of_rest(std::int64_t(shares.spots - shares.second), 100.0 * double(shares.judged_fraction()))
                   : outnumbered();
    }
    return out;
}

// Compares second_of_all with main, since both are counted over the same full list; `second` would
// leave out the spots that both lattices index. Unlike the warning, this text ends with a newline.
std::string format_outnumbering_lattice(const second_lattice& l, const indexed_shares& shares)
{
    static const toolkit::fortran_format f(
        "(' !!! ERROR !!! A SECOND LATTICE OF ANOTHER CELL INDEXES',I7,' OF THE',I7,' SPOTS FOR INDEXING,',/,"
        "' THE SOLUTION',I7,': THE SOLUTION IS A WRONG CELL. REPEAT THE STEPS FROM \"VAZADU\" ON WITH',/,"
        "' SPACE_GROUP_NUMBER= 1 AND UNIT_CELL_CONSTANTS=',3F8.2,3F7.2,' IN \"QEM.INP\".')");
    return f(std::int64_t(shares.second_of_all), std::int64_t(shares.spots), std::int64_t(shares.main), l.cell[0],
             l.cell[1], l.cell[2], l.cell[3], l.cell[4], l.cell[5]) +
           "\n";
}

}  // namespace qem::indexing

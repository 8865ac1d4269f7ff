// The doubled cells of a solution tried on the spots it leaves unindexed.
#include "indexing/doubled_cell.hpp"

#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "indexing/basis_math.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/reduced_cell.hpp"
#include "toolkit/space_group.hpp"

namespace qem::indexing {

namespace {

// Indices 0,0,0 mark a spot as unindexed, so one nonzero index is enough to count it as indexed.
bool indexed_at(const vazadu_spots& s, std::size_t i) { return s.h[i] != 0 || s.k[i] != 0 || s.l[i] != 0; }

// The reduced cell of the lattice with the reciprocal basis `basis` and the points at half of
// the sum of the basis vectors that `along` names: the vector replaces the last of those.
std::optional<crystal_solution> doubled_lattice(const cell_basis& basis, const std::array<int, 3>& along)
{
    // Sums half of each named vector and remembers the last one: along = {1,0,1} gives half = (b0
    // + b2) / 2 and last = 2.
    vec3 half{0, 0, 0};
    int last = -1;
    for (int i = 0; i < 3; ++i)
        if (along[std::size_t(i)] != 0) {
            half = add(half, scaled(vector_of(basis, i), 0.5f));
            last = i;
        }
    // With no index named there is no point to add, hence no doubled lattice.
    if (last < 0) return std::nullopt;
    // The replaced vector must be one that enters the sum. The basis volume then halves, and the
    // old vector stays in the lattice as twice the half vector minus the other named ones.
    // Replacing a vector outside the sum would leave three linearly dependent vectors.
    cell_basis d = basis;
    set_vector(d, last, half);
    // The new basis already spans the added points, so it is reduced as primitive. The reduction
    // takes a reciprocal basis and gives a direct one, which is why dual() follows below.
    const toolkit::reduced_basis r = toolkit::reduce_basis(toolkit::lattice_centring::P, d);
    if (r.status != 0) return std::nullopt;
    const toolkit::constrained_orientation c =
        toolkit::constrained_reciprocal_cell(toolkit::crystal_system::triclinic, dual(r.basis).basis);
    if (c.status != 0) return std::nullopt;
    crystal_solution out;
    out.orientation = c.rotation;
    out.reciprocal_cell = c.cell;
    return out;
}

toolkit::cell_constants direct_cell(const crystal_solution& s) { return toolkit::invert_cell(s.reciprocal_cell).cell; }

// "H", "K AND L", "H, K AND L": the indices that are half-integer.
std::string index_names(const std::array<int, 3>& along)
{
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i)
        if (along[std::size_t(i)] != 0) names.emplace_back(1, "HKL"[i]);
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The last name is joined by AND, earlier ones by a comma; with two names only AND
        // appears.
        if (i > 0) out += i + 1 == names.size() ? " AND " : ", ";
        out += names[i];
    }
    return out;
}

// The reduced cell after a label, on a line of its own.
std::string cell_line(std::string_view label, const toolkit::cell_constants& c)
{
    static const toolkit::fortran_format line("(17X,A,3F8.2,3F8.2)");
    return line(label, c[0], c[1], c[2], c[3], c[4], c[5]);
}

// How many of the unindexed spots lie at half-integer indices of which cell.
std::string half_integer_lines(const half_integer_spots& h, std::string_view leaving)
{
    static const toolkit::fortran_format count(
        "(17X,'OF THE',I7,' SPOTS FOR INDEXING THAT ',A,' LEAVES UNINDEXED',I7,' LIE AT HALF-INTEGER ',A)");
    return count(std::int64_t(h.unindexed()), leaving, std::int64_t(h.half), index_names(h.along)) + "\n" +
           cell_line("OF ITS REDUCED CELL", h.cell);
}

}  // namespace

bool half_integer_spots::doubled_indexes_them() const
{
    // Spots in `half` are among those the doubled cell indexes, so the difference is what it keeps
    // of the solution's own spots. With indexed = 1000, half = 300 and doubled_indexed = 1285, 985
    // is at least 980 and the test holds.
    return float(doubled_indexed - half) >= (1.0f - doubled_cell_lost_share) * float(indexed);
}

std::optional<crystal_solution> doubled_solution(const crystal_solution& s, std::int32_t centring,
                                                 const toolkit::vec3& half_vector)
{
    // The half vector in the primitive lattice of the solution: half-integer fractional indices.
    const toolkit::reduced_basis primitive = toolkit::reduce_basis(centring, reciprocal_basis(s));
    if (primitive.status != 0) return std::nullopt;
    std::array<int, 3> along{};
    for (int i = 0; i < 3; ++i) {
        // A direct basis vector times a reciprocal vector is a fractional index; doubled, it must
        // be within 0.1 of an integer. Index 1.48 gives 2.96 and passes as 3, while 0.4 gives 0.8
        // and is refused.
        const float twice = 2.0f * dot(vector_of(primitive.basis, i), half_vector);
        const float n = std::round(twice);
        if (std::fabs(twice - n) > 0.1f) return std::nullopt;
        // Odd means half-integer. The absolute value comes first because -3 % 2 is -1 in C++, and
        // `along` holds 0 or 1.
        along[std::size_t(i)] = std::abs(int(n)) % 2;
    }
    // Whole-number parts of the indices can be dropped, since they only add lattice vectors. If
    // all indices are whole, `along` is zero and the result is empty.
    return doubled_lattice(dual(primitive.basis).basis, along);
}

std::optional<half_integer_spots> find_half_integer_spots(const vazadu_geometry& g, const crystal_solution& s,
                                                          float max_error_spot, float max_error_spindle,
                                                          const vazadu_spots& spots, std::size_t count)
{
    // Indexing writes its indices into this copy, so the caller's spots keep theirs.
    vazadu_spots work = spots;
    if (index_spots(g, s, toolkit::lattice_centring::P, max_error_spot, max_error_spindle, work, count).status <= 0)
        return std::nullopt;
    // Records the solution's misses now, because the trials below reuse `work` and its indices.
    std::vector<bool> left(count);
    half_integer_spots out;
    out.spots = count;
    for (std::size_t i = 0; i < count; ++i) {
        left[i] = !indexed_at(work, i);
        if (!left[i]) ++out.indexed;
    }
    // Both limits must be met: 1000 spots need 50 unindexed (the share alone would ask for 20),
    // 10000 need 200.
    if (out.unindexed() < doubled_cell_min_spots ||
        float(out.unindexed()) < doubled_cell_search_share * float(count))
        return std::nullopt;
    out.cell = direct_cell(s);

    // The seven lattices with one more point per cell of the solution's, in a fixed order.
    const cell_basis basis = reciprocal_basis(s);
    // The bits of `code` name the half-integer indices: 5 gives {1,0,1}, H and L. Code 0 would add
    // no point.
    for (int code = 1; code < 8; ++code) {
        const std::array<int, 3> along{code & 1, (code >> 1) & 1, (code >> 2) & 1};
        const std::optional<crystal_solution> d = doubled_lattice(basis, along);
        if (!d) continue;
        const toolkit::spot_indexing_result r =
            index_spots(g, *d, toolkit::lattice_centring::P, max_error_spot, max_error_spindle, work, count);
        if (r.status <= 0) continue;
        std::size_t half = 0;
        // Only spots the solution missed count here; those it had already indexed enter through
        // doubled_indexed.
        for (std::size_t i = 0; i < count; ++i)
            if (left[i] && indexed_at(work, i)) ++half;
        // A tie keeps the earlier lattice, and as out.half starts at 0, a lattice that gains no
        // spot is not recorded.
        if (half <= out.half) continue;
        out.half = half;
        out.doubled_indexed = std::size_t(r.status);
        out.along = along;
        // Built from the solution's own basis, not the reduced doubled one, so that it can be
        // expressed again in the solution's lattice.
        out.half_vector = {0, 0, 0};
        for (int i = 0; i < 3; ++i)
            if (along[std::size_t(i)] != 0) out.half_vector = add(out.half_vector, scaled(vector_of(basis, i), 0.5f));
        out.doubled = *d;
        out.doubled_cell = direct_cell(*d);
    }
    // Of 400 unindexed spots, the best lattice must reach at least 200.
    if (out.half == 0 || float(out.half) < half_integer_share * float(out.unindexed())) return std::nullopt;
    return out;
}

std::string format_doubled_cell_taken(const half_integer_spots& h)
{
    static const toolkit::fortran_format head(
        "(/,' !!! WARNING !!! A PSEUDO-TRANSLATION: THE CELL OF THE LATTICE SEARCH IS HALF THE CRYSTAL''S.')");
    static const toolkit::fortran_format taken(
        "(17X,'THE CELL TWICE AS LARGE INDEXES',I7,' OF ALL',I7,' SPOTS (THE HALF CELL',I7,') AND IS TAKEN;')");
    static const toolkit::fortran_format weak(
        "(17X,'THE REFLECTIONS THAT A TRUE TRANSLATION OF HALF A CELL WOULD EXTINGUISH ARE WEAK.')");
    std::string out = head();
    out += "\n";
    out += half_integer_lines(h, "IT");
    out += "\n";
    out += taken(std::int64_t(h.doubled_indexed), std::int64_t(h.spots), std::int64_t(h.indexed));
    out += "\n";
    // Padded to the length of "OF ITS REDUCED CELL", so the constants of both cells line up in
    // columns.
    out += cell_line("ITS REDUCED CELL   ", h.doubled_cell);
    out += "\n";
    out += weak();
    return out;
}

std::string format_half_integer_spots(const half_integer_spots& h, bool cell_given)
{
    static const toolkit::fortran_format head(
        "(/,' !!! WARNING !!! SPOTS AT HALF-INTEGER INDICES: A PSEUDO-TRANSLATION, OR THE CRYSTAL''S CELL IS',"
        "' TWICE AS LARGE.')");
    static const toolkit::fortran_format given(
        "(17X,'THE CELL TWICE AS LARGE INDEXES',I7,' OF ALL',I7,' SPOTS; THE GIVEN CELL IS KEPT.')");
    static const toolkit::fortran_format refused(
        "(17X,'THE CELL TWICE AS LARGE INDEXES',I7,' OF ALL',I7,' SPOTS, THE SOLUTION',I7,': IT IS NOT TAKEN.')");
    static const toolkit::fortran_format advice(
        "(17X,'THOSE SPOTS STAY UNINDEXED, AND THE REFLECTIONS AT HALF-INTEGER INDICES ARE NOT INTEGRATED.',/,"
        "17X,'TO PROCESS IN THE LARGER CELL, GIVE IN QEM.INP SPACE_GROUP_NUMBER= 1 AND')");
    std::string out = head();
    out += "\n";
    out += half_integer_lines(h, "THE SOLUTION");
    out += "\n";
    // The two formats take different arguments: only the refusal also prints how many spots the
    // solution indexes, for comparison.
    out += cell_given ? given(std::int64_t(h.doubled_indexed), std::int64_t(h.spots))
                      : refused(std::int64_t(h.doubled_indexed), std::int64_t(h.spots), std::int64_t(h.indexed));
    out += "\n";
    out += advice();
    out += "\n";
    // Completes the advice, which ends in "AND": the label is the input keyword, followed by the
    // doubled cell's constants.
    out += cell_line("UNIT_CELL_CONSTANTS=", h.doubled_cell);
    return out;
}

}  // namespace qem::indexing

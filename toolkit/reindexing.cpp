// The algebra of reindexing matrices.
#include "toolkit/reindexing.hpp"

#include <limits>

namespace qem::toolkit {

// Integer arithmetic on 3x4 reindexing matrices that act on index columns, and the unit cell that
// goes with the new indices. Sums of products are formed in 64 bits, for the determinant in 128,
// while resulting matrices are stored in 32 bits again. inverse_reindexing relies on a determinant
// of +1 or -1, which the caller can establish with reindex_determinant beforehand.
std::int64_t reindex_determinant(const reindex_matrix& m)
{
    // Products of three 32-bit entries need up to 94 bits: exact in 128, then held to the
    // 64-bit range, which keeps every determinant of magnitude 0, 1 and more apart.
    const auto e = [&](int i, int j) { return static_cast<__int128>(reindex_entry(m, i, j)); };
    const __int128 d = e(0, 0) * (e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1)) -
                       e(0, 1) * (e(1, 0) * e(2, 2) - e(1, 2) * e(2, 0)) +
                       e(0, 2) * (e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0));
    constexpr auto top = std::numeric_limits<std::int64_t>::max(), bottom = std::numeric_limits<std::int64_t>::min();
    return d > top ? top : d < bottom ? bottom : static_cast<std::int64_t>(d);
}

std::array<std::int64_t, 3> reindexed(const reindex_matrix& m, const std::array<std::int64_t, 3>& h)
{
    std::array<std::int64_t, 3> r{};
    for (int i = 0; i < 3; ++i)
        r[static_cast<std::size_t>(i)] = reindex_entry(m, i, 0) * h[0] + reindex_entry(m, i, 1) * h[1] +
                                         reindex_entry(m, i, 2) * h[2] + reindex_entry(m, i, 3);
    return r;
}

reindex_matrix inverse_reindexing(const reindex_matrix& m)
{
    // The adjugate, which is the inverse times the determinant, and d = 1 / d for d = +1 or -1.
    const std::int64_t d = reindex_determinant(m);
    reindex_matrix r{};
    // Indices wrap around cyclically, which gives each cofactor its sign without an alternating
    // factor; row 3 means row 0 again.
    const auto e = [&](int i, int j) { return reindex_entry(m, (i + 3) % 3, (j + 3) % 3); };
    // Cofactor (i, j) is stored at row j, column i: this transposition turns the cofactors into
    // the adjugate.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[static_cast<std::size_t>(4 * j + i)] =
                static_cast<std::int32_t>((e(i + 1, j + 1) * e(i + 2, j + 2) - e(i + 1, j + 2) * e(i + 2, j + 1)) * d);
    // From h' = R h + t follows h = R^-1 h' - R^-1 t. The 3x3 part of r must be complete before
    // this loop reads it. A pure shift by 1 gives a shift by -1.
    for (int i = 0; i < 3; ++i) {
        std::int64_t t = 0;
        for (int j = 0; j < 3; ++j) t -= reindex_entry(r, i, j) * reindex_entry(m, j, 3);
        r[static_cast<std::size_t>(4 * i + 3)] = static_cast<std::int32_t>(t);
    }
    return r;
}

reindex_matrix compose_reindexing(const reindex_matrix& a, const reindex_matrix& m)
{
    reindex_matrix r{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            std::int64_t v = 0;
            for (int k = 0; k < 3; ++k) v += reindex_entry(a, i, k) * reindex_entry(m, k, j);
            r[static_cast<std::size_t>(4 * i + j)] = static_cast<std::int32_t>(v);
        }
        // A (M h + t) + s expands to A M h + A t + s, so the translation of m passes through a
        // before that of a is added.
        std::int64_t t = reindex_entry(a, i, 3);
        for (int k = 0; k < 3; ++k) t += reindex_entry(a, i, k) * reindex_entry(m, k, 3);
        r[static_cast<std::size_t>(4 * i + 3)] = static_cast<std::int32_t>(t);
    }
    return r;
}

cell_constants reindexed_cell(const cell_constants& cell, const reindex_matrix& m)
{
    // Written as a negated comparison so that a NaN axis also returns the cell unchanged.
    for (std::size_t i = 0; i < 3; ++i)
        if (!(cell[i] > 0)) return cell;
    const cell_basis b = standard_basis(cell);
    cell_basis n{};
    // Row i of the matrix mixes the old basis vectors, so (1, 1, 0) gives a + b. The translation
    // column is left out, as an index offset does not change the cell.
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t x = 0; x < 3; ++x)
            for (std::size_t j = 0; j < 3; ++j) n[3 * i + x] += static_cast<float>(m[4 * i + j]) * b[3 * j + x];
    const basis_metric r = metric(n);
    return r.status == 0 ? r.cell : cell;
}

}  // namespace qem::toolkit

// Basis matching by superposition of short lattice vectors on a target basis.
#include "toolkit/basis_match.hpp"

#include <algorithm>
#include <cmath>

#include "toolkit/best_rotation.hpp"
#include "toolkit/reflection_symmetry.hpp"

namespace qem::toolkit {

namespace {

using triple = std::array<std::int32_t, 3>;

// Pairs and triples kept between the stages of the search.
constexpr std::size_t kept_limit = 1000;

// The components v are computed in float and stored as double, the form superpose takes; length
// stays float for the comparison with the target lengths.
struct candidate {
    triple n;
    double v[3];
    float length;
};

// Refers to candidates by position, so the candidate list must not be reordered or shortened once
// pairs exist. The deviation is the root mean square per vector, in the units of the bases.
struct match {
    float deviation;
    int p, q, s;  // candidate positions (s unused for pairs)
};

// Triple product of the three rows, positive for a right-handed basis.
float det3(const cell_basis& b)
{
    return b[0] * (b[4] * b[8] - b[5] * b[7]) - b[1] * (b[3] * b[8] - b[5] * b[6]) + b[2] * (b[3] * b[7] - b[4] * b[6]);
}

// Exact in integers: with coefficients from -3 to 3 it cannot overflow, and coplanar vectors give
// exactly 0.
std::int32_t det3(const triple& a, const triple& b, const triple& c)
{
    return a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
}

// Tests whether the cross product is zero, so opposite vectors and multiples count as parallel
// too: (1,0,0) and (-2,0,0) do.
bool parallel(const triple& a, const triple& b)
{
    return a[1] * b[2] - a[2] * b[1] == 0 && a[2] * b[0] - a[0] * b[2] == 0 && a[0] * b[1] - a[1] * b[0] == 0;
}

// Adds a match to a list of at most kept_limit; when full, it replaces the worst kept one if
// its deviation is smaller.
void keep(std::vector<match>& list, const match& m)
{
    if (list.size() < kept_limit) {
        list.push_back(m);
        return;
    }
    auto worst = std::max_element(list.begin(), list.end(),
                                  [](const match& a, const match& b) { return a.deviation < b.deviation; });
    // The comparison is strict, so on a tie the match found earlier stays.
    if (m.deviation < worst->deviation) *worst = m;
}

// Superposes `count` vectors (three components each) on the first `count` target vectors
// about the origin with unit weights.
best_rotation superpose(const double* vectors, const double* target, int count)
{
    static constexpr double unit_weights[3] = {1, 1, 1};
    return best_superposition(std::span<const double>(unit_weights, count), std::span<const double>(vectors, 3 * count),
                              std::span<const double>(target, 3 * count), superposition_mode::about_origin);
}

}  // namespace

// Works in stages, each feeding the next: lattice vectors of suitable length, pairs fitted to the
// first two target vectors, pairs extended by a third vector, each triple turned by the point
// group to its best orientation, then sorting, scaling and the final cut. The bounded pair and
// triple lists limit the work of the later stages.
basis_match_list match_bases(std::int32_t centring, std::span<const rotation_record> rotations, const cell_basis& given,
                             const cell_basis& target, std::int32_t capacity)
{
    basis_match_list out;
    const float given_det = det3(given);
    // Written as a negated comparison so that a NaN determinant is refused too; count is then
    // still -1. The handedness test on the triples relies on this determinant being positive.
    if (capacity < 1 || !(given_det > 0.0f)) return out;
    out.count = 0;

    double t[9];
    for (int i = 0; i < 9; ++i) t[i] = target[i];
    float len[3];
    for (int r = 0; r < 3; ++r)
        len[r] = std::sqrt(target[3 * r] * target[3 * r] + target[3 * r + 1] * target[3 * r + 1] +
                           target[3 * r + 2] * target[3 * r + 2]);
    const float target_det = det3(target);
    // A flat target gives 0, which no triple can pass, so the result is then an empty list with
    // count 0.
    const std::int32_t sigma = target_det > 0 ? 1 : (target_det < 0 ? -1 : 0);
    // Within a third of target length r, limits excluded: for a length of 90, anything between 60
    // and 120 passes. A zero vector never does.
    auto near = [&len](float l, int r) { return std::fabs(l - len[r]) < len[r] / 3.0f; };

    // Allowed combinations of the given vectors near any of the target lengths.
    std::vector<candidate> cand;
    // Goes through 7 x 7 x 7 combinations, less the zero vector. A vector and its negative are
    // both tried, since either may be needed for the right handedness.
    for (std::int32_t i = -3; i <= 3; ++i) {
        for (std::int32_t j = -3; j <= 3; ++j) {
            for (std::int32_t k = -3; k <= 3; ++k) {
                if ((i == 0 && j == 0 && k == 0) || centring_absence(centring, {i, j, k}) != 0) continue;
                candidate c;
                c.n = {i, j, k};
                float v[3];
                for (int x = 0; x < 3; ++x) v[x] = i * given[x] + j * given[3 + x] + k * given[6 + x];
                c.length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
                for (int x = 0; x < 3; ++x) c.v[x] = v[x];
                // One list serves all three target vectors, so the loops below test again for the
                // length they need.
                if (near(c.length, 0) || near(c.length, 1) || near(c.length, 2)) cand.push_back(c);
            }
        }
    }
    const int nc = static_cast<int>(cand.size());

    // Pairs on the first two target vectors.
    std::vector<match> pairs;
    double v[9];
    for (int p = 0; p < nc; ++p) {
        if (!near(cand[p].length, 0)) continue;
        for (int q = 0; q < nc; ++q) {
            // Parallel vectors cannot span a basis with any third one.
            if (!near(cand[q].length, 1) || parallel(cand[p].n, cand[q].n)) continue;
            std::copy(cand[p].v, cand[p].v + 3, v);
            std::copy(cand[q].v, cand[q].v + 3, v + 3);
            const best_rotation b = superpose(v, t, 2);
            if (b.status == -2) continue;
            // The residual is a sum over two vectors, hence the halving: a residual of 8 gives a
            // deviation of 2. Handedness is still open here, as two vectors do not fix it.
            keep(pairs, {static_cast<float>(std::sqrt(b.residual / 2)), p, q, -1});
        }
    }
    if (pairs.empty()) return out;
    float smallest = pairs.front().deviation;
    for (const match& m : pairs) smallest = std::min(smallest, m.deviation);
    // Pairs may be worse than the best one by a fifth of the two lengths together: with lengths 50
    // and 60 and a best deviation of 1, the limit is 23.
    const float pair_limit = smallest + 0.2f * (len[0] + len[1]);

    // Triples of the same handedness as the target.
    std::vector<match> triples;
    for (const match& pr : pairs) {
        if (!(pr.deviation <= pair_limit)) continue;
        for (int s = 0; s < nc; ++s) {
            // As the given basis has a positive determinant, the sign of the integer determinant
            // is the handedness of the vectors themselves. Zero is refused as well, so the index
            // matrix can be inverted later.
            if (!near(cand[s].length, 2) || sigma * det3(cand[pr.p].n, cand[pr.q].n, cand[s].n) <= 0) continue;
            std::copy(cand[pr.p].v, cand[pr.p].v + 3, v);
            std::copy(cand[pr.q].v, cand[pr.q].v + 3, v + 3);
            std::copy(cand[s].v, cand[s].v + 3, v + 6);
            const best_rotation b = superpose(v, t, 3);
            if (b.status == -2) continue;
            keep(triples, {static_cast<float>(std::sqrt(b.residual / 3)), pr.p, pr.q, s});
        }
    }

    // Each triple in the orientation of its point-group class nearest to the target's.
    static constexpr rotation_record identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const std::span<const rotation_record> ops =
        rotations.empty() ? std::span<const rotation_record>(&identity, 1) : rotations;
    std::vector<basis_match>& sol = out.solutions;
    for (const match& tr : triples) {
        const triple* rows[3] = {&cand[tr.p].n, &cand[tr.q].n, &cand[tr.s].n};
        basis_match best;
        bool have = false;
        for (const rotation_record& r : ops) {
            index_matrix mr;
            // Row vectors times the rotation, M R, which leads to an equivalent basis.
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    mr[3 * i + j] = (*rows[i])[0] * r[j] + (*rows[i])[1] * r[3 + j] + (*rows[i])[2] * r[6 + j];
            for (int i = 0; i < 3; ++i)
                for (int x = 0; x < 3; ++x)
                    v[3 * i + x] = static_cast<double>(static_cast<float>(
                        mr[3 * i] * given[x] + mr[3 * i + 1] * given[3 + x] + mr[3 * i + 2] * given[6 + x]));
            const best_rotation b = superpose(v, t, 3);
            const float score = static_cast<float>(b.rotation[0] + b.rotation[4] + b.rotation[8]);
            // A larger trace means a smaller angle: 3 for no rotation, 1 for 90 degrees, -1 for
            // 180. On a tie the later operation wins.
            if (!have || score >= best.score) {
                best.score = score;
                best.deviation = static_cast<float>(std::sqrt(b.residual / 3));
                best.index = mr;
                have = true;
            }
        }
        // Triples related by a point-group rotation can end in the same matrix; checking before
        // the capacity test keeps duplicates from displacing other solutions.
        if (std::any_of(sol.begin(), sol.end(), [&best](const basis_match& m) { return m.index == best.index; }))
            continue;
        if (sol.size() < static_cast<std::size_t>(capacity)) {
            sol.push_back(best);
        } else {
            auto worst = std::max_element(sol.begin(), sol.end(), [](const basis_match& a, const basis_match& b) {
                return a.deviation < b.deviation;
            });
            if (best.deviation < worst->deviation) *worst = best;
        }
    }
    std::stable_sort(sol.begin(), sol.end(),
                     [](const basis_match& a, const basis_match& b) { return a.deviation < b.deviation; });

    // A length typical of the given basis; dividing by it makes deviations independent of cell
    // size. A determinant of 1000000 gives 100, so a deviation of 2 becomes 0.02. The sorted order
    // is unaffected.
    const float cube_root = std::cbrt(given_det);
    for (basis_match& m : sol) {
        // The index matrix as a column-order matrix3 for invert_matrix; inverse element (i, j) is
        // inv[3 j + i].
        matrix3 mc;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) mc[3 * j + i] = static_cast<float>(m.index[3 * i + j]);
        const inverted_matrix inv = invert_matrix(mc);
        for (int i = 0; i < 3; ++i)
            for (int x = 0; x < 3; ++x) {
                float sum = 0;
                for (int j = 0; j < 3; ++j) sum += inv.inverse[3 * j + i] * target[3 * j + x];
                m.ideal[3 * i + x] = sum;
            }
        m.deviation /= cube_root;
    }
    if (!sol.empty()) {
        // Applies to the scaled deviations: a best of 0.02 gives a cut of 0.06, while a best of
        // 0.001 gives the floor of 0.01.
        const float cut = std::max(3.0f * sol.front().deviation, 0.01f);
        std::size_t keep_count = 0;
        for (std::size_t i = 0; i < sol.size(); ++i)
            if (sol[i].deviation <= cut) keep_count = i + 1;
        sol.resize(keep_count);
    }
    out.count = static_cast<std::int32_t>(sol.size());
    return out;
}

}  // namespace qem::toolkit

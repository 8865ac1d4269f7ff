// Subtrees of local indexing, the merging of cluster subtrees and the basis of a weighted list.
#include "indexing/subtrees.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "indexing/basis_math.hpp"
#include "indexing/indexing_sorts.hpp"
#include "indexing/report_lines.hpp"
#include "toolkit/index_weight.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/reduced_cell.hpp"
#include "toolkit/threads.hpp"

namespace qem::indexing {

using toolkit::equal_axes;
using toolkit::fractional_indices;
using toolkit::index_weight;
using toolkit::integer_closeness_weight;

namespace {

// Up to this many items the link costs are computed beforehand, all in one table (32 MB).
constexpr std::size_t max_tabled_links = 4096;

// A term of the index weight's sum beyond 6.9 makes the weight 0: a distance to the nearest
// integer beyond tol (1 + sqrt 6.9), or a size beyond imax + sqrt 6.9. The screen asks 0.1 %
// more.
constexpr float weightless_term = 2.6268f;  // just above sqrt(6.9)
constexpr float screen_margin = 1.001f;

// All ones when the fractional index t surely gives its link the weight 0 (see screen_links).
inline std::int32_t surely_weightless(float t, float g, float fraction_limit, float size_limit)
{
    const float a = std::fabs(t);
    const std::int32_t small = -static_cast<std::int32_t>(a < 8388608.0f);
    const std::int32_t bits = std::bit_cast<std::int32_t>(a);
    const float kept = std::bit_cast<float>(bits & small);
    const float f = kept - static_cast<float>(static_cast<std::int32_t>(kept));  // exact below 2^23
    const std::int32_t off = small & -static_cast<std::int32_t>((f > fraction_limit) & (1.0f - f > fraction_limit));
    const float held = std::bit_cast<float>((bits & small) | (std::bit_cast<std::int32_t>(8388608.0f) & ~small));
    return off | -static_cast<std::int32_t>(g * held > size_limit);
}

// weightless[to] for every to > from: nonzero when the link from `from` to `to` surely has the
// weight 0. The fractional indices are those of the exact cost, the same operations on the
// same numbers; from 2^23 on only the size decides, which there always exceeds its limit.
void screen_links(const std::array<std::vector<float>, 3>& xs, std::size_t from, const cell_basis& axes,
                  const std::array<float, 3>& g, float fraction_limit, float size_limit, std::int32_t* weightless)
{
    const std::size_t n = xs[0].size();
    const float* x0 = xs[0].data();
    const float* x1 = xs[1].data();
    const float* x2 = xs[2].data();
    const float f0 = x0[from], f1 = x1[from], f2 = x2[from];
#pragma omp simd
    for (std::size_t to = from + 1; to < n; ++to) {
        const float d0 = x0[to] - f0, d1 = x1[to] - f1, d2 = x2[to] - f2;
        const float t0 = axes[0] * d0 + axes[1] * d1 + axes[2] * d2;
        const float t1 = axes[3] * d0 + axes[4] * d1 + axes[5] * d2;
        const float t2 = axes[6] * d0 + axes[7] * d1 + axes[8] * d2;
        weightless[to] = surely_weightless(t0, g[0], fraction_limit, size_limit) |
                         surely_weightless(t1, g[1], fraction_limit, size_limit) |
                         surely_weightless(t2, g[2], fraction_limit, size_limit);
    }
}

std::int16_t to_int16(std::int64_t v)
{
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32767, 32767));
}

// The links between the items of a list in a basis: their index weights and their costs.
struct link_model {
    std::span<const vec3> x;
    cell_basis axes;           // the dual basis
    std::array<float, 3> g{};  // per-axis factors, the shortest axis 1
    float index_error = 0;
    std::int32_t index_magnitude = 0;

    index_weight link(std::size_t to, std::size_t from) const
    {
        return integer_closeness_weight(index_magnitude, index_error, g, fractional(axes, sub(x[to], x[from])));
    }

    // The cost 10000 (1 - weight) of a link. Most pairs of a large list are far from integral
    // index differences: one component whose term of the weight's sum exceeds 6.9 on its own
    // already makes the weight 0, without the other terms, the rounding and the exponential.
    std::int32_t cost(std::size_t to, std::size_t from) const
    {
        const double imax = index_magnitude;
        const fractional_indices t = fractional(axes, sub(x[to], x[from]));
        for (int c = 0; c < 3; ++c) {
            const double tc = t[c];
            const double excess = std::fabs(tc - nint_double(tc)) - index_error;
            if (excess > 0 && (!(index_error > 0) || (excess / index_error) * (excess / index_error) > 6.9))
                return std::int32_t(10000);
            const double over = std::fabs(double(g[c]) * tc) - imax;
            if (over > 0 && over * over > 6.9) return std::int32_t(10000);
        }
        return nint_double(10000.0 *
                           (1.0 - double(integer_closeness_weight(index_magnitude, index_error, g, t).weight)));
    }
};

// The costs of all links at once on every thread, each entry computed alone; a cost is the
// same both ways (the difference only changes sign). A row of links is first screened in a
// loop that vectorises: a link is surely weightless when a component's distance to the
// nearest integer, or its size, exceeds the limit of its term by a margin far above the
// rounding of the screen.
std::vector<std::int16_t> link_cost_table(const link_model& links)
{
    const std::size_t n = links.x.size();
    const float index_error = links.index_error;
    std::vector<std::int16_t> costs(n * n);
    std::array<std::vector<float>, 3> xs;
    for (int c = 0; c < 3; ++c) {
        xs[std::size_t(c)].resize(n);
        for (std::size_t i = 0; i < n; ++i) xs[std::size_t(c)][i] = links.x[i][std::size_t(c)];
    }
    const float fraction_limit = index_error > 0 ? index_error * (1.0f + weightless_term) * screen_margin
                                                 : std::numeric_limits<float>::infinity();
    const float size_limit = (float(links.index_magnitude) + weightless_term) * screen_margin;
    const std::ptrdiff_t rows = std::ptrdiff_t(n);
    threads::first_exception failure;
#pragma omp parallel
    {
        std::vector<std::int32_t> weightless;
        bool ready = false;
        try {
            weightless.resize(n);
            ready = true;
        } catch (...) {
            failure.capture();
        }
#pragma omp for schedule(dynamic, 16)
        for (std::ptrdiff_t a = 0; a < rows; ++a) {
            if (!ready) continue;
            const std::size_t from = std::size_t(a);
            screen_links(xs, from, links.axes, links.g, fraction_limit, size_limit, weightless.data());
            costs[from * n + from] = 0;
            for (std::size_t to = from + 1; to < n; ++to)
                costs[from * n + to] = costs[to * n + from] =
                    std::int16_t(weightless[to] != 0 ? 10000 : links.cost(to, from));
        }
    }
    failure.rethrow();
    return costs;
}

// The items in their order of addition to the spanning tree and the parent of each (the
// last item, the root, has none).
struct spanning_tree {
    std::vector<std::int32_t> item, parent;
};

// Prim's spanning tree by selection and exchange; the root is the last item. The costs come
// from the table when there is one. False when no next item is found.
bool grow_spanning_tree(const link_model& links, std::span<const std::int16_t> costs, spanning_tree& tree)
{
    const std::size_t n = links.x.size();
    constexpr std::int32_t no_link = 32767;
    std::vector<std::int32_t>& item = tree.item;
    std::vector<std::int32_t>& parent = tree.parent;
    item.resize(n);
    parent.assign(n, -1);
    std::vector<std::int32_t> cost(n, no_link);
    for (std::size_t p = 0; p < n; ++p) item[p] = std::int32_t(p);
    std::size_t last = n - 1;
    for (std::size_t j = 0; j + 1 < n; ++j) {
        // The links to the item added last, and the cheapest link of all (the first of equals).
        const std::int16_t* row = costs.empty() ? nullptr : &costs[last * n];
        std::size_t best = n;
        std::int32_t best_cost = no_link;
        for (std::size_t p = j; p + 1 < n; ++p) {
            const std::size_t to = std::size_t(item[p]);
            const std::int32_t c = row != nullptr ? row[to] : links.cost(to, last);
            if (c <= cost[p]) {
                cost[p] = c;
                parent[p] = std::int32_t(last);
            }
            if (cost[p] < best_cost) {
                best_cost = cost[p];
                best = p;
            }
        }
        if (best == n) return false;
        std::swap(item[j], item[best]);
        std::swap(parent[j], parent[best]);
        std::swap(cost[j], cost[best]);
        last = std::size_t(item[j]);
    }
    return true;
}

// The local indices of every item and its subtree (1..m): indices summed along the links in
// the order of addition, a link below `index_quality` starting a new subtree.
struct local_indices {
    std::vector<std::array<std::int64_t, 3>> hkl;
    std::vector<std::int32_t> sub_of;
    std::int32_t m = 1;
};

// False on an item without parent.
bool sum_along_links(const link_model& links, const spanning_tree& tree, float index_quality, local_indices& local)
{
    const std::size_t n = links.x.size();
    local.hkl.assign(n, {0, 0, 0});
    local.sub_of.assign(n, 0);
    local.m = 1;
    local.sub_of[n - 1] = 1;
    for (std::size_t j = 0; j + 1 < n; ++j) {
        const std::size_t c = std::size_t(tree.item[j]);
        if (tree.parent[j] < 0) return false;
        const std::size_t q = std::size_t(tree.parent[j]);
        const index_weight w = links.link(c, q);
        for (int k = 0; k < 3; ++k) local.hkl[c][k] = local.hkl[q][k] + w.nearest[k];
        local.sub_of[c] = w.weight > index_quality ? local.sub_of[q] : ++local.m;
    }
    return true;
}

// Offsets: the nearest integers of the mean difference between absolute fractional and local
// indices of each subtree.
std::vector<std::array<std::int32_t, 3>> subtree_offsets(const link_model& links, const local_indices& local,
                                                         std::span<const std::int16_t> population)
{
    const std::size_t n = links.x.size();
    const std::size_t m = std::size_t(local.m);
    std::vector<std::array<double, 3>> sx(m, {0, 0, 0});
    std::vector<std::array<double, 3>> sh(m, {0, 0, 0});
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t s = std::size_t(local.sub_of[i] - 1);
        for (int k = 0; k < 3; ++k) {
            sx[s][k] += links.x[i][k];
            sh[s][k] += double(local.hkl[i][k]);
        }
    }
    std::vector<std::array<std::int32_t, 3>> offset(m, {0, 0, 0});
    for (std::size_t s = 0; s < m; ++s) {
        const double p = population[s];
        if (!(p > 0)) continue;
        for (int k = 0; k < 3; ++k) {
            const vec3 a = vector_of(links.axes, k);
            const double ax = double(a[0]) * sx[s][0] + double(a[1]) * sx[s][1] + double(a[2]) * sx[s][2];
            offset[s][k] = nint_double((ax - sh[s][k]) / p);
        }
    }
    return offset;
}

}  // namespace

subtree_indexing index_subtrees(float index_error, std::int32_t index_magnitude, float index_quality,
                                const cell_basis& basis, std::span<const vec3> x)
{
    subtree_indexing out;
    const std::size_t n = x.size();
    const dual_basis axes = dual(basis);
    if (n < 2 || n > 32767 || !(axes.det > 0)) {
        out.count = -1;
        return out;
    }
    float shortest = largest_real;
    std::array<float, 3> len;
    for (int c = 0; c < 3; ++c) {
        len[c] = norm(vector_of(basis, c));
        shortest = std::min(shortest, len[c]);
    }
    link_model links{.x = x, .axes = axes.basis, .index_error = index_error, .index_magnitude = index_magnitude};
    for (int c = 0; c < 3; ++c) links.g[c] = std::min(len[c] / shortest, float(index_magnitude));

    // The table of all costs when it is small enough.
    std::vector<std::int16_t> costs;
    if (n <= max_tabled_links) costs = link_cost_table(links);
    spanning_tree tree;
    if (!grow_spanning_tree(links, costs, tree)) {
        out.count = -2;
        return out;
    }
    local_indices local;
    if (!sum_along_links(links, tree, index_quality, local)) {
        out.count = -3;
        return out;
    }
    const std::int32_t m = local.m;
    const std::vector<std::int32_t>& sub_of = local.sub_of;

    std::vector<std::int16_t> population(std::size_t(m), 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (sub_of[i] < 1 || sub_of[i] > m) {
            out.count = -4;
            return out;
        }
        ++population[std::size_t(sub_of[i] - 1)];
    }
    std::vector<std::int16_t> order(static_cast<std::size_t>(m));
    for (std::int32_t s = 0; s < m; ++s) order[std::size_t(s)] = std::int16_t(s);
    index_sort_descending(population, order);
    const std::vector<std::array<std::int32_t, 3>> offset = subtree_offsets(links, local, population);

    out.count = m;
    out.population = std::move(population);
    out.order.resize(std::size_t(m));
    for (std::size_t s = 0; s < std::size_t(m); ++s) out.order[s] = std::int16_t(order[s] + 1);
    out.subtree.resize(n);
    out.hkl.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.subtree[i] = std::int16_t(sub_of[i]);
        const auto& o = offset[std::size_t(sub_of[i] - 1)];
        for (int k = 0; k < 3; ++k) out.hkl[i][k] = to_int16(local.hkl[i][k] + o[k]);
    }
    return out;
}

cluster_basis best_reduced_basis(std::int32_t ncyc, std::int32_t imax, float tol, float sep, std::span<const vec3> v,
                                 std::span<const float> w)
{
    cluster_basis out;
    const std::size_t n = v.size();
    QEM_CHECK(w.size() >= n, "ASSERTION #1 IN REDUCE3");
    if (!(sep > 0) || n < 2) return out;
    const float sep2 = sep * sep;
    double best = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            vec3 u = v[i], t = v[j];
            const reduced_pair_lengths len = reduce_pair(u, t);
            if (sep2 >= len.a2 || sep2 >= len.b2) continue;
            const vec3 ut = cross(u, t);
            const float ut2 = dot(ut, ut);
            if (0.25f * len.a2 * len.b2 > ut2) continue;
            const vec3 normal = scaled(ut, 1.0f / std::sqrt(ut2));
            for (std::size_t q = 0; q < n; ++q) {
                if (!(std::fabs(dot(normal, v[q])) > 0.5f * sep)) continue;
                const cell_basis triple = basis_of(u, t, v[q]);
                if (std::fabs(determinant(triple)) < 0.25f * sep2 * sep) continue;
                const toolkit::reduced_basis rb = toolkit::reduce_basis(0, triple);
                if (rb.status != 0) continue;
                // Direct axes as rows.
                dmat a;
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c) a[r][c] = rb.basis[3 * r + c];
                double score = 0;
                for (std::int32_t cycle = 0; cycle < ncyc; ++cycle) {
                    score = 0;
                    dmat p{}, hh{};  // sum w h g^T and sum w h h^T
                    for (std::size_t k = 0; k < n; ++k) {
                        fractional_indices f;
                        for (int r = 0; r < 3; ++r)
                            f[r] = static_cast<float>(a[r][0] * v[k][0] + a[r][1] * v[k][1] + a[r][2] * v[k][2]);
                        const index_weight iw = integer_closeness_weight(imax, tol, equal_axes, f);
                        const auto& h = iw.nearest;
                        if (h[0] == 0 && h[1] == 0 && h[2] == 0) continue;
                        const double om = double(iw.weight) * w[k];
                        score += om;
                        for (int r = 0; r < 3; ++r)
                            for (int c = 0; c < 3; ++c) {
                                p[r][c] += om * h[r] * v[k][c];
                                hh[r][c] += om * h[r] * h[c];
                            }
                    }
                    const double dp = det3(p);
                    if (dp == 0) score = 0;
                    if (score < 1) break;
                    // Least-squares reciprocal rows B = hh^-1 p; the direct axes are the dual
                    // of B: A = hh (p^T)^-1.
                    const dmat pi = inverse3(p, dp);
                    dmat na{};
                    for (int r = 0; r < 3; ++r)
                        for (int c = 0; c < 3; ++c)
                            for (int k = 0; k < 3; ++k) na[r][c] += hh[r][k] * pi[c][k];
                    a = na;
                }
                if (!(score > best)) continue;
                const double da = det3(a);
                if (da == 0) continue;
                const dmat ai = inverse3(a, da);
                // The reciprocal vectors are the columns of A^-1.
                const float sign = da < 0 ? -1.0f : 1.0f;
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c) out.basis[3 * r + c] = sign * static_cast<float>(ai[c][r]);
                out.irank = 3;
                best = score;
            }
        }
    }
    return out;
}

namespace {

constexpr int summary_ranks = 10;
// The subtrees listed in the report, rank 1 the largest.
constexpr std::int32_t listed_ranks = 5;

// The summary of a subtree: its nodes, its difference vectors and its mean local indices and
// coordinates.
struct subtree_summary {
    std::int32_t nodes = 0;
    double diff_vec = 0;
    std::array<double, 3> h{}, c{};
};

// The subtrees' ranks (by subtree number) and the summaries of the ten largest, rank 1 the
// largest at [1].
struct subtree_summaries {
    std::vector<std::int32_t> rank_of;
    std::array<subtree_summary, summary_ranks + 1> sm{};
};

subtree_summaries summarise_subtrees(const subtree_indexing& st, std::span<const vec3> c, std::span<const float> f)
{
    const std::size_t n = c.size();
    const std::int32_t m = st.count;
    subtree_summaries out;
    out.rank_of.assign(std::size_t(m) + 1, 0);
    for (std::int32_t r = 0; r < m; ++r) out.rank_of[std::size_t(st.order[std::size_t(r)])] = r + 1;
    for (std::size_t k = 0; k < n; ++k) {
        const std::int32_t r = out.rank_of[std::size_t(st.subtree[k])];
        if (r > summary_ranks) continue;
        subtree_summary& s = out.sm[std::size_t(r)];
        ++s.nodes;
        s.diff_vec += f[k];
        for (int q = 0; q < 3; ++q) {
            s.h[q] += st.hkl[k][q];
            s.c[q] += c[k][q];
        }
    }
    for (subtree_summary& s : out.sm)
        if (s.nodes > 1)
            for (int q = 0; q < 3; ++q) {
                s.h[q] /= s.nodes;
                s.c[q] /= s.nodes;
            }
    return out;
}

// A common basis of the large subtrees (more difference vectors than `threshold`) from the
// local index differences; false when their index differences do not span space.
bool common_basis(const subtree_indexing& st, const subtree_summaries& ss, double threshold, std::span<const vec3> c,
                  cell_basis& bp)
{
    dmat nn{}, qq{};
    for (std::size_t k = 0; k < c.size(); ++k) {
        const std::int32_t r = ss.rank_of[std::size_t(st.subtree[k])];
        if (r > summary_ranks) continue;
        const subtree_summary& s = ss.sm[std::size_t(r)];
        if (!(s.diff_vec > threshold) || s.nodes < 3) continue;
        std::array<double, 3> dh, dc;
        for (int q = 0; q < 3; ++q) {
            dh[q] = st.hkl[k][q] - s.h[q];
            dc[q] = c[k][q] - s.c[q];
        }
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                nn[i][j] += dh[i] * dh[j];
                qq[i][j] += dh[i] * dc[j];
            }
    }
    const double dn = det3(nn);
    if (!(std::fabs(dn) >= 0.1)) return false;
    const dmat ni = inverse3(nn, dn);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += ni[i][k] * qq[k][j];
            bp[3 * i + j] = static_cast<float>(s);
        }
    return true;
}

// The offset of the origin of each listed subtree from that of the largest: its fractional
// part in the common basis, as a vector and its length; at [rank].
struct origin_offsets {
    std::array<vec3, listed_ranks + 1> offset{};
    std::array<std::array<float, 3>, listed_ranks + 1> frac{};
    std::array<float, listed_ranks + 1> length{};
};

origin_offsets subtree_origin_offsets(const subtree_summaries& ss, const cell_basis& bp, const cell_basis& ap,
                                      std::int32_t listed)
{
    origin_offsets out;
    std::array<vec3, listed_ranks + 1> origin{};
    for (std::int32_t r = 1; r <= listed; ++r) {
        const subtree_summary& s = ss.sm[std::size_t(r)];
        vec3 o;
        for (int q = 0; q < 3; ++q) {
            double v = s.c[q];
            for (int i = 0; i < 3; ++i) v -= s.h[i] * bp[3 * i + q];
            o[q] = static_cast<float>(v);
        }
        origin[std::size_t(r)] = o;
    }
    for (std::int32_t r = 1; r <= listed; ++r) {
        const std::array<float, 3> u = fractional(ap, sub(origin[std::size_t(r)], origin[1]));
        vec3 sv{0, 0, 0};
        for (int i = 0; i < 3; ++i) {
            out.frac[std::size_t(r)][i] = u[i] - float(nint_double(u[i]));
            sv = add(sv, scaled(vector_of(bp, i), out.frac[std::size_t(r)][i]));
        }
        out.offset[std::size_t(r)] = sv;
        out.length[std::size_t(r)] = norm(sv);
    }
    return out;
}

// The table of the listed subtrees. A large subtree is merged unless its offset is shorter than
// sep; the last of those is remembered in `out`, as is the shortest offset of the large ones.
std::array<bool, listed_ranks + 1> write_subtree_table(toolkit::report_sink& report, const subtree_summaries& ss,
                                                       const origin_offsets& o, std::int32_t listed, double threshold,
                                                       float sep, subtree_merge& out)
{
    static const toolkit::fortran_format row("(1X,A2,I3,I9,I11,3F6.2,1X,3F10.6,F10.6)");
    static const toolkit::fortran_format not_merged(
        "(/,' !!! WARNING !!! subtree #',I2,' not merged.',' Input parameter SEPMIN= too large ?')");
    std::array<bool, listed_ranks + 1> merged{};
    std::int32_t remembered = 0;
    for (std::int32_t r = 1; r <= listed; ++r) {
        const subtree_summary& s = ss.sm[std::size_t(r)];
        if (s.nodes < 3) break;
        const std::int32_t dv = nint_double(s.diff_vec);
        const char* mark = "  ";
        if (dv > threshold) {
            if (r > 1 && (out.shortest_offset == 0 || o.length[std::size_t(r)] < out.shortest_offset))
                out.shortest_offset = o.length[std::size_t(r)];
            if (r > 1 && o.length[std::size_t(r)] < sep) {
                remembered = r;
            } else {
                mark = "* ";
                merged[std::size_t(r)] = true;
            }
        }
        const auto& t = o.frac[std::size_t(r)];
        const vec3& v = o.offset[std::size_t(r)];
        report.line(row(mark, r, s.nodes, dv, t[0], t[1], t[2], v[0], v[1], v[2], o.length[std::size_t(r)]));
    }
    if (remembered > 0) write_lines(report, not_merged(remembered));
    out.unmerged = remembered;
    return merged;
}

// Offsets of the merged subtrees, averaged where they agree (up to sign), with their weights.
void merged_offsets(const subtree_summaries& ss, const origin_offsets& o,
                    const std::array<bool, listed_ranks + 1>& merged, std::int32_t listed, float sep,
                    std::vector<vec3>& extra, std::vector<double>& extra_weight)
{
    for (std::int32_t r = 2; r <= listed; ++r) {
        if (!merged[std::size_t(r)]) continue;
        const vec3 s = o.offset[std::size_t(r)];
        const double wr = ss.sm[std::size_t(r)].diff_vec;
        float nearest = largest_real;
        std::size_t which = 0;
        float sigma = 1;
        for (std::size_t e = 0; e < extra.size(); ++e) {
            const float dm = norm(sub(s, extra[e])), dp = norm(add(s, extra[e]));
            const float d = std::min(dm, dp);
            if (d < nearest) {
                nearest = d;
                which = e;
                sigma = dm <= dp ? 1.0f : -1.0f;
            }
        }
        if (!extra.empty() && nearest < 0.2f * norm(s)) {
            const double we = extra_weight[which];
            if (wr + we > 0) {
                vec3& e = extra[which];
                for (int q = 0; q < 3; ++q) e[q] = static_cast<float>((sigma * wr * s[q] + we * e[q]) / (wr + we));
                extra_weight[which] = wr + we;
            }
        } else if (extra.empty() || nearest > sep) {
            extra.push_back(s);
            extra_weight.push_back(wr);
        }
    }
}

// The basis that best_reduced_basis picks from the offsets, each also against every axis of the common
// basis and of either sign, and the common axes themselves (weighted as the largest subtree).
cluster_basis basis_with_offsets(std::span<const vec3> extra, std::span<const double> extra_weight,
                                 const cell_basis& bp, double largest_weight, std::int32_t index_magnitude, float sep)
{
    std::vector<vec3> list;
    std::vector<float> weights;
    for (std::size_t e = 0; e < extra.size(); ++e) {
        list.push_back(extra[e]);
        weights.push_back(static_cast<float>(extra_weight[e]));
    }
    for (std::size_t e = 0; e < extra.size(); ++e) {
        for (float sign : {1.0f, -1.0f})
            for (int i = 0; i < 3; ++i) {
                list.push_back(sub(scaled(extra[e], sign), vector_of(bp, i)));
                weights.push_back(static_cast<float>(extra_weight[e]));
            }
    }
    for (int i = 0; i < 3; ++i) {
        list.push_back(vector_of(bp, i));
        weights.push_back(static_cast<float>(largest_weight));
    }
    return best_reduced_basis(3, index_magnitude, 0.2f, sep, list, weights);
}

// Whether the clusters indexed afresh with `basis` form one large subtree: no other subtree
// would be marked for merging.
bool indexes_as_one(float index_error, std::int32_t index_magnitude, float index_quality, float merge_tree,
                    std::span<const vec3> c, std::span<const float> f, const cell_basis& basis)
{
    const subtree_indexing st = index_subtrees(index_error, index_magnitude, index_quality, basis, c);
    if (st.count < 1) return false;
    const subtree_summaries ss = summarise_subtrees(st, c, f);
    const double threshold = double(merge_tree) * ss.sm[1].diff_vec;
    for (std::int32_t r = 2; r <= std::min(st.count, summary_ranks); ++r) {
        const subtree_summary& s = ss.sm[std::size_t(r)];
        if (s.nodes >= 3 && s.diff_vec > threshold) return false;
    }
    return true;
}

// The number of lattice points, modulo the common basis, at which the large subtrees have their
// origins: the largest at 0 and the distinct offsets of the merged ones.
std::int32_t occupied_classes(const origin_offsets& o, const std::array<bool, listed_ranks + 1>& merged,
                              std::int32_t listed)
{
    std::vector<std::array<float, 3>> seen{{0, 0, 0}};
    for (std::int32_t r = 2; r <= listed; ++r) {
        if (!merged[std::size_t(r)]) continue;
        const auto& t = o.frac[std::size_t(r)];
        const bool known = std::any_of(seen.begin(), seen.end(), [&t](const std::array<float, 3>& u) {
            for (int i = 0; i < 3; ++i) {
                const float d = t[i] - u[i];
                if (std::fabs(d - float(nint_double(d))) > 0.1f) return false;
            }
            return true;
        });
        if (!known) seen.push_back(t);
    }
    return std::int32_t(seen.size());
}

}  // namespace

subtree_merge merge_subtrees(toolkit::report_sink& report, float index_error, std::int32_t index_magnitude,
                             float index_quality, float sep, float merge_tree, std::span<const vec3> c,
                             std::span<const float> f, cell_basis& basis)
{
    subtree_merge out;
    const std::size_t n = c.size();
    QEM_CHECK(f.size() >= n, "ASSERTION #2 IN \"MERGTREE\"");
    if (determinant(basis) == 0) return out;
    const subtree_indexing st = index_subtrees(index_error, index_magnitude, index_quality, basis, c);
    QEM_CHECK(st.count >= 1 && std::size_t(st.count) <= n, "ASSERTION #1 IN \"MERGTREE\"");
    const std::int32_t m = st.count;

    const subtree_summaries ss = summarise_subtrees(st, c, f);
    const subtree_summary& largest = ss.sm[1];
    if (largest.nodes < 3 || !(largest.diff_vec > 0)) return out;
    const double threshold = double(merge_tree) * largest.diff_vec;

    cell_basis bp;
    if (!common_basis(st, ss, threshold, c, bp)) return out;
    const dual_basis ap = dual(bp);
    if (ap.det == 0) return out;

    const std::int32_t listed = std::min(m, listed_ranks);
    const origin_offsets offsets = subtree_origin_offsets(ss, bp, ap.basis, listed);

    static const toolkit::fortran_format header(
        "(/,' ***** RESULTS FROM LOCAL INDEXING OF ',I6,' DIFFERENCE VECTOR CLUSTERS *****',/,"
        "' MAXIMUM MAGNITUDE OF INDEX DIFFERENCES ALLOWED',I5,/,"
        "' MAXIMUM ALLOWED DEVIATION FROM INTEGRAL INDICES',F10.3,/,"
        "' MIMINUM QUALITY OF INDICES FOR EACH CLUSTER IN A SUBTREE',F8.2,/,"
        "' NUMBER OF CLUSTER SUBTREES ',I6,/,' MERGE_TREE= ',F8.2,/,"
        "' merged subtrees are marked by *',/,"
        "' NODES              number of nodes belonging to subtree',/,"
        "' DIFF_VEC           number of difference vectors in subtree',/,"
        "' ORIGIN_INDICES     fractional indices of tree origin',/,"
        "' ORIGIN_COORDINATES reciprocal space coordinates of tree origin',/,"
        "' LENGTH             length of tree origin vector (1/A)',/,/,"
        "' SUBTREE  NODES   DIFF_VEC   ORIGIN_INDICES','        ORIGIN_COORDINATES         LENGTH')");
    write_lines(report, header(std::int32_t(n), index_magnitude, index_error, index_quality, m, merge_tree));
    const std::array<bool, listed_ranks + 1> merged =
        write_subtree_table(report, ss, offsets, listed, threshold, sep, out);

    std::vector<vec3> extra;
    std::vector<double> extra_weight;
    merged_offsets(ss, offsets, merged, listed, sep, extra, extra_weight);
    if (extra.empty()) return out;

    const cluster_basis nb = basis_with_offsets(extra, extra_weight, bp, largest.diff_vec, index_magnitude, sep);
    if (nb.irank == 3) {
        basis = nb.basis;
        out.augmented = true;
        // The new basis must add no lattice points but those where large subtrees lie, and then
        // join the clusters as one; a finer lattice joins anything.
        const double added = std::fabs(double(determinant(bp)) / double(determinant(basis)));
        out.complete = std::fabs(added - occupied_classes(offsets, merged, listed)) < 0.1 &&
                       indexes_as_one(index_error, index_magnitude, index_quality, merge_tree, c, f, basis);
    }
    return out;
}

}  // namespace qem::indexing

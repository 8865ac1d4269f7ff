// Peak search, spanning-tree indexing and duplicate removal of the brass-plate calibration.
#include "detector/brass_plate_search.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "detector/rirera_report.hpp"
#include "toolkit/error.hpp"
#include "toolkit/index_weight.hpp"
#include "toolkit/sorting.hpp"

namespace qem::detector {

namespace {

// The candidate list of the peak search: appended while short; once full it is kept in
// decreasing weight and a stronger candidate takes the place of the weakest.
class candidate_list {
public:
    // The capacity must be at least 1, since with 0 the first store would ask an empty list for
    // its last entry. find_image_peaks turns such a capacity away beforehand.
    explicit candidate_list(std::int32_t capacity) : capacity_(static_cast<std::size_t>(capacity)) {}

    void store(const spot_position& p, float w)
    {
        if (weights_.size() < capacity_) {
            positions_.push_back(p);
            weights_.push_back(w);
            // Sorted once, at the moment the list fills up. From then on the last entry is the
            // weakest, which the rest of this method relies on.
            if (weights_.size() == capacity_) toolkit::sort_descending_with_triples(weights_, positions_);
            return;
        }
        // A newcomer that only equals the weakest entry is dropped, so the peak found earlier
        // stays.
        if (!(w > weights_.back())) return;
        // All but the last entry are in order, so the newcomer only moves up past the weaker
        // entries: the whole list sorted anew would come out the same.
        std::size_t k = weights_.size() - 1;
        // The weakest entry is overwritten as the others move down: 9, 7, 4 with a newcomer of 8
        // becomes 9, 8, 7. Positions must move along with their weights.
        while (k > 0 && weights_[k - 1] < w) {
            weights_[k] = weights_[k - 1];
            positions_[k] = positions_[k - 1];
            --k;
        }
        weights_[k] = w;
        positions_[k] = p;
    }

    // The list in decreasing weight.
    void finish()
    {
        // A full list is already in order; only one that never filled up still needs sorting.
        if (weights_.size() >= 2 && weights_.size() < capacity_)
            toolkit::sort_descending_with_triples(weights_, positions_);
    }

    // Handed out by reference so that find_image_peaks can thin both vectors in step and then move
    // them out.
    std::vector<spot_position>& positions() { return positions_; }
    std::vector<float>& weights() { return weights_; }

private:
    std::size_t capacity_;
    std::vector<spot_position> positions_;
    std::vector<float> weights_;
};

}  // namespace

peak_list find_image_peaks(const peak_search_parameters& p, std::span<const std::int32_t> image, std::int32_t nx,
                           std::int32_t ny, std::int32_t nz)
{
    peak_list out;
    // Because the half-widths are not negative here, the size tests also reject an image dimension
    // of 0 or less, so the products below are of positive numbers.
    if (p.hx < 0 || p.hy < 0 || p.hz < 0 || 2 * p.hx >= nx || 2 * p.hy >= ny || 2 * p.hz >= nz || p.capacity < 1)
        return out;
    const std::size_t sx = static_cast<std::size_t>(nx), plane = sx * static_cast<std::size_t>(ny);
    if (image.size() < plane * static_cast<std::size_t>(nz)) return out;

    candidate_list list(p.capacity);
    const std::int32_t t = p.threshold;
    // The three loops keep a half-width away from the borders so that the box never leaves the
    // stack. With nx = 100 and hx = 3, x runs from 4 to 97, and a hole centred nearer the edge is
    // not found.
    for (std::int32_t z = p.hz + 1; z <= nz - p.hz; ++z) {
        for (std::int32_t y = p.hy + 1; y <= ny - p.hy; ++y) {
            const std::size_t row = static_cast<std::size_t>(z - 1) * plane + static_cast<std::size_t>(y - 1) * sx;
            for (std::int32_t x = p.hx + 1; x <= nx - p.hx; ++x) {
                const std::int32_t v = image[row + static_cast<std::size_t>(x - 1)];
                if (v <= t) continue;
                bool peak = true;
                double s = 0, sxw = 0, syw = 0, szw = 0;
                for (std::int32_t dz = -p.hz; dz <= p.hz && peak; ++dz) {
                    for (std::int32_t dy = -p.hy; dy <= p.hy && peak; ++dy) {
                        // Points at the middle of a box row, so dx may be negative. The offsets
                        // are signed because dz and dy can be negative too.
                        const std::int32_t* box = image.data() + static_cast<std::ptrdiff_t>(row) +
                                                  static_cast<std::ptrdiff_t>(dz) * static_cast<std::ptrdiff_t>(plane) +
                                                  static_cast<std::ptrdiff_t>(dy) * nx + (x - 1);
                        for (std::int32_t dx = -p.hx; dx <= p.hx; ++dx) {
                            const std::int32_t u = box[dx];
                            if (u > v) {
                                peak = false;
                                break;
                            }
                            if (u > t) {
                                // Converted before subtracting, so that a large value and a
                                // negative threshold cannot overflow an integer. The centre value
                                // itself lies above the threshold, so s is greater than 0 when the
                                // centroid is formed.
                                const double w = static_cast<double>(u) - t;
                                s += w;
                                sxw += dx * w;
                                syw += dy * w;
                                szw += dz * w;
                            }
                        }
                    }
                }
                if (!peak) continue;
                // The centroid is an offset from the centre pixel: an excess of 10 at the centre
                // and 5 at dx = 1 moves x by 5/15, about 0.33.
                list.store({static_cast<float>(x + sxw / s), static_cast<float>(y + syw / s),
                            static_cast<float>(z + szw / s)},
                           static_cast<float>(s));
            }
        }
    }
    list.finish();

    // Close candidates are one hole seen twice (a flat top gives several): the stronger stays.
    std::vector<spot_position>& pos = list.positions();
    std::vector<float>& w = list.weights();
    const float d2 = p.distance * p.distance;
    std::size_t kept = 0;
    // Compacts in place: kept never exceeds k, so no entry is overwritten before it has been
    // looked at.
    for (std::size_t k = 0; k < w.size(); ++k) {
        // Keeping the stronger of two close peaks depends on this order, so a list out of order
        // ends the run.
        if (k > 0 && w[k] > w[k - 1]) throw fatal_error(" ASSERT VIOLATION IN \"CORTEX\"");
        bool far = true;
        // Compares with kept peaks only; a dropped one drops no others. With distance 5 and peaks
        // at x = 0, 4 and 8 in falling weight, the second goes but the third stays, being 8 from
        // the first.
        for (std::size_t q = 0; q < kept && far; ++q) {
            const float dx = pos[k][0] - pos[q][0], dy = pos[k][1] - pos[q][1], dz = pos[k][2] - pos[q][2];
            far = dx * dx + dy * dy + dz * dz >= d2;
        }
        if (!far) continue;
        pos[kept] = pos[k];
        w[kept] = w[k];
        ++kept;
    }
    pos.resize(kept);
    w.resize(kept);
    out.count = static_cast<std::int32_t>(kept);
    out.positions = std::move(pos);
    out.weights = std::move(w);
    return out;
}

// Two passes: the first grows the tree, computing edges as needed instead of storing all pairs,
// and the second walks it to hand out indices. node, parent and link are ordered by tree position,
// but i and j by spot, so the two kinds of subscript must not be mixed.
grid_indexing index_hole_grid(std::span<const spot_position> relative, const index_matrix& m, float tol,
                              std::int32_t limit, std::int32_t i0, std::int32_t j0)
{
    grid_indexing g;
    const std::size_t n = relative.size();
    if (n < 2 || n > static_cast<std::size_t>(max_indexed_spots)) return g;

    struct edge {
        float h, k, e;
    };
    // Lattice coordinates of the step from spot a to spot b and their weight. Beyond the step
    // limit by more than sqrt(6.9) the weight is 0 without evaluating it.
    const float far = static_cast<float>(limit) + 2.63f;
    const auto edge_of = [&](std::int32_t a, std::int32_t b) {
        const float dx = relative[b][0] - relative[a][0], dy = relative[b][1] - relative[a][1];
        edge r{m.m1 * dx + m.m3 * dy, m.m2 * dx + m.m4 * dy, 0.0f};
        if (std::fabs(r.h) > far || std::fabs(r.k) > far) return r;
        r.e = toolkit::integer_closeness_weight(limit, tol, toolkit::equal_axes, {r.h, r.k, 0.0f}).weight;
        return r;
    };

    g.node.resize(n);
    g.parent.assign(n, -1);
    std::vector<std::int32_t>& cost = g.link;  // the costs while the tree grows
    // Costs are 10000 (1 - e), so this start value lies above any cost with e of 0 or more and
    // gives way at the first comparison.
    cost.assign(n, 32767);
    for (std::size_t k = 0; k < n; ++k) g.node[k] = static_cast<std::int32_t>(k);

    const std::size_t last = n - 1;  // the root's position
    std::int32_t current = static_cast<std::int32_t>(last);
    // Positions below i are in the tree and those from i up to last are still outside. Only the
    // spot that joined last can offer a cheaper edge, so one sweep per step is enough.
    for (std::size_t i = 0; i < last; ++i) {
        std::size_t best = i;
        for (std::size_t p = i; p < last; ++p) {
            const std::int32_t w = nint(10000.0f * (1.0f - edge_of(current, g.node[p]).e));
            if (w <= cost[p]) {
                cost[p] = w;
                g.parent[p] = current;
            }
            // best starts at i, and p = i is updated first, so cost[best] is already current at
            // each comparison.
            if (cost[p] < cost[best]) best = p;
        }
        // The three arrays describe the same position and must be swapped together; otherwise a
        // spot would get another's parent.
        std::swap(g.node[best], g.node[i]);
        std::swap(g.parent[best], g.parent[i]);
        std::swap(cost[best], cost[i]);
        current = g.node[i];
    }

    g.i.assign(n, 0);
    g.j.assign(n, 0);
    g.i[last] = i0;
    g.j[last] = j0;
    // Runs in the order of joining, so a parent always has its indices before its children need
    // them. Any other order could read the zeros set above.
    for (std::size_t p = 0; p < last; ++p) {
        const std::int32_t from = g.parent[p], to = g.node[p];
        const edge r = edge_of(from, to);
        // A step of (0.97, -1.04) adds (1, -1). A wrongly rounded step shifts every spot further
        // down that branch too.
        g.i[to] = g.i[from] + nint(r.h);
        g.j[to] = g.j[from] + nint(r.k);
        // Replaces the growth costs by the link quality. The root has no edge, so its entry keeps
        // 32767.
        g.link[p] = nint(10000.0f * r.e);
    }
    g.status = 0;
    return g;
}

bool assign_index_cells(std::span<const std::int32_t> i, std::span<const std::int32_t> j,
                        std::span<const float> weights, std::int64_t cell_limit, index_cells& cells)
{
    // Cleared before the limit is tested, so after a false return the caller finds empty cells,
    // not the earlier contents.
    cells = index_cells{};
    if (i.empty()) return true;
    const auto [i_lo, i_hi] = std::minmax_element(i.begin(), i.end());
    const auto [j_lo, j_hi] = std::minmax_element(j.begin(), j.end());
    // Taken in 64 bits, since the span of two 32-bit indices may not fit in 32.
    const std::int64_t ni = std::int64_t(*i_hi) - *i_lo + 1, nj = std::int64_t(*j_hi) - *j_lo + 1;
    if (ni * nj > cell_limit) return false;
    cells.i_min = *i_lo;
    cells.j_min = *j_lo;
    cells.ni = static_cast<std::int32_t>(ni);
    cells.nj = static_cast<std::int32_t>(nj);
    cells.spot.assign(static_cast<std::size_t>(ni * nj), -1);
    for (std::size_t k = 0; k < i.size(); ++k) {
        // With i_min = -2, j_min = -1 and ni = 5, the pair (1, 0) lands in cell 3 + 1 * 5 = 8.
        std::int32_t& cell = cells.spot[static_cast<std::size_t>((i[k] - cells.i_min) + (j[k] - cells.j_min) * ni)];
        if (cell < 0) {
            cell = static_cast<std::int32_t>(k);
            continue;
        }
        // Counts every spot after the first in a cell, whichever one wins: three spots on one hole
        // make 2 duplicates.
        ++cells.duplicates;
        if (weights[k] > weights[static_cast<std::size_t>(cell)]) cell = static_cast<std::int32_t>(k);
    }
    return true;
}

}  // namespace qem::detector

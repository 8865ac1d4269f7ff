// Difference-vector histogram, its peak search and the clusters.
#include "indexing/difference_vectors.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "indexing/basis_math.hpp"
#include "indexing/indexing_sorts.hpp"
#include "toolkit/error.hpp"
#include "toolkit/hashing.hpp"
#include "toolkit/sorting.hpp"
#include "toolkit/threads.hpp"

namespace qem::indexing {

using toolkit::sort_descending_with_triples;

namespace {

constexpr std::int32_t max_count = 32767;

// The slot of `key` (from 0), or -1 for a failed probe.
std::int32_t probe(const histogram_table& t, std::int32_t key)
{
    return toolkit::hash(t.keys, t.slots, key) - 1;
}

// nint of a difference in steps, halves away from zero, for a lane whose mask `inside` is all
// ones (|d| <= 511, so d - trunc(d) is exact); 0 for any other lane, a NaN included.
inline std::int32_t nearest_cell(float d, std::int32_t inside)
{
    const float kept = std::bit_cast<float>(std::bit_cast<std::int32_t>(d) & inside);
    const std::int32_t t = static_cast<std::int32_t>(kept);
    const float r = kept - static_cast<float>(t);
    return t + static_cast<std::int32_t>(r >= 0.5f) - static_cast<std::int32_t>(r <= -0.5f);
}

// The cells of the differences x_i - x_j in steps and their keys, a whole row of pairs at
// once: the coordinates lie side by side and the loop has no branches, so that it vectorises.
// A pair is not entered (key 0) when a component lies beyond 511 steps or the difference is
// not longer than sep steps.
class pair_keys {
public:
    pair_keys(std::span<const vec3> x, float step, float sep) : step_(step), sep_(sep)
    {
        for (auto& c : coordinates_) c.resize(x.size());
        for (std::size_t j = 0; j < x.size(); ++j)
            for (int c = 0; c < 3; ++c) coordinates_[std::size_t(c)][j] = x[j][std::size_t(c)];
    }

    std::size_t size() const { return coordinates_[0].size(); }

    // The keys of the pairs (i, j) for every j, and with_blocks the numbers of their 8 x 8 x 8
    // blocks (block_map::index).
    template <bool with_blocks = false>
    void row(std::size_t i, std::int32_t* keys, std::int32_t* blocks = nullptr) const
    {
        const std::size_t n = size();
        const float* x0 = coordinates_[0].data();
        const float* x1 = coordinates_[1].data();
        const float* x2 = coordinates_[2].data();
        const float xi0 = x0[i], xi1 = x1[i], xi2 = x2[i];
        const float step = step_, sep = sep_;
        constexpr float w = static_cast<float>(grid_half_width);
        constexpr std::int32_t h = grid_half_width;
#pragma omp simd
        for (std::size_t j = 0; j < n; ++j) {
            const float d0 = (xi0 - x0[j]) / step;
            const float d1 = (xi1 - x1[j]) / step;
            const float d2 = (xi2 - x2[j]) / step;
            const float a0 = std::fabs(d0), a1 = std::fabs(d1), a2 = std::fabs(d2);
            // The length of a pair beyond the grid does not count: such a component is taken as
            // 0, so that no square can overflow. A NaN difference is not beyond the grid and not
            // short: it enters at cell 0.
            const std::int32_t keep0 = -static_cast<std::int32_t>(!(a0 > w));
            const std::int32_t keep1 = -static_cast<std::int32_t>(!(a1 > w));
            const std::int32_t keep2 = -static_cast<std::int32_t>(!(a2 > w));
            const float b0 = std::bit_cast<float>(std::bit_cast<std::int32_t>(a0) & keep0);
            const float b1 = std::bit_cast<float>(std::bit_cast<std::int32_t>(a1) & keep1);
            const float b2 = std::bit_cast<float>(std::bit_cast<std::int32_t>(a2) & keep2);
            const std::int32_t entered =
                keep0 & keep1 & keep2 & -static_cast<std::int32_t>(!(std::sqrt(b0 * b0 + b1 * b1 + b2 * b2) <= sep));
            const std::int32_t c0 = nearest_cell(d0, -static_cast<std::int32_t>(a0 <= w)) + h;
            const std::int32_t c1 = nearest_cell(d1, -static_cast<std::int32_t>(a1 <= w)) + h;
            const std::int32_t c2 = nearest_cell(d2, -static_cast<std::int32_t>(a2 <= w)) + h;
            keys[j] = (c0 + grid_width * c1 + grid_plane * c2 + 1) & entered;
            if constexpr (with_blocks) blocks[j] = (c0 >> 3) + 128 * (c1 >> 3) + 16384 * (c2 >> 3);
        }
    }

private:
    std::array<std::vector<float>, 3> coordinates_;
    float step_, sep_;
};

// Which blocks of 8 x 8 x 8 cells hold a claimed cell: most differences lie far from every
// cluster and are passed over after one look into this small map.
class block_map {
public:
    block_map() : bits_(std::size_t(1) << 15, 0) {}
    void set(const std::array<std::int32_t, 3>& c)
    {
        const std::size_t b = index(c);
        bits_[b >> 6] |= std::uint64_t(1) << (b & 63);
    }
    bool test(std::int32_t block) const
    {
        const std::size_t b = std::size_t(block);
        return (bits_[b >> 6] >> (b & 63)) & 1;
    }

private:
    static std::size_t index(const std::array<std::int32_t, 3>& c)
    {
        return std::size_t((c[0] + grid_half_width) >> 3) + 128 * std::size_t((c[1] + grid_half_width) >> 3) +
               16384 * std::size_t((c[2] + grid_half_width) >> 3);
    }
    std::vector<std::uint64_t> bits_;
};

// A cell table filled from empty by insertions only. The rebuild of an empty table gives free
// entry s to slot s, and a key inserted at slot s takes that entry, so entry and slot keep
// the same position throughout: key and value can live side by side, and a probe costs one
// memory access. The probe is that of toolkit/hashing.hpp (start at key mod P, steps 1, 3,
// 5, ...), so the positions are those of the hashed table.
struct packed_cell {
    std::int32_t key;    // 0: free
    std::int32_t value;  // count, or the number of the cluster that claims the cell
};

class cell_map {
public:
    explicit cell_map(std::size_t size)
        : cells_(size, packed_cell{0, 0}), size_(std::uint32_t(size)), inverse_(~std::uint64_t(0) / size_ + 1)
    {
    }

    // key mod P by multiplication (D. Lemire, O. Kaser, N. Kurz, "Faster remainder by direct
    // computation", Softw. Pract. Exper. 49 (2019) 953-970): exact for 32-bit operands.
    std::uint32_t home(std::int32_t key) const
    {
        const std::uint64_t low = inverse_ * static_cast<std::uint32_t>(key);
        return static_cast<std::uint32_t>((static_cast<unsigned __int128>(low) * size_) >> 64);
    }

    // The slot that holds key, or the first free slot of its probe path starting at its home
    // slot; -1 when the probe runs out of steps.
    std::int32_t probe(std::int32_t key, std::uint32_t home) const
    {
        std::uint64_t s = home;
        for (std::uint64_t step = 1;; step += 2) {
            const std::int32_t k = cells_[s].key;
            if (k == key || k == 0) return std::int32_t(s);
            if (step >= size_) return -1;
            s += step;
            if (s >= size_) s -= size_;
        }
    }
    std::int32_t probe(std::int32_t key) const { return probe(key, home(key)); }
    void clear()
    {
        std::fill(cells_.begin(), cells_.end(), packed_cell{0, 0});
        cells = 0;
    }
    void prefetch(std::uint32_t home) const { __builtin_prefetch(&cells_[home]); }

    packed_cell& operator[](std::int32_t s) { return cells_[std::size_t(s)]; }
    const packed_cell& operator[](std::int32_t s) const { return cells_[std::size_t(s)]; }
    std::size_t size() const { return cells_.size(); }

    std::int32_t cells = 0;  // occupied slots

private:
    std::vector<packed_cell> cells_;
    std::uint64_t size_;
    std::uint64_t inverse_;
};

// The keys of one row of pairs and their home slots.
struct row_buffer {
    explicit row_buffer(std::size_t n) : keys(n), homes(n) {}
    std::vector<std::int32_t> keys;
    std::vector<std::uint32_t> homes;
};

// The keys of row i (every j, the pair i, i skipped unless with_self), then each looked up in
// turn, with the cells of later keys fetched ahead: found(slot, j) for a key the map holds,
// absent(key) for one it lacks. Returns the number of failed probes.
template <class Found, class Absent>
int scan_row(const pair_keys& key_of, const cell_map& map, std::size_t i, bool with_self, row_buffer& row,
             Found found, Absent absent)
{
    const std::size_t n = key_of.size();
    key_of.row(i, row.keys.data());
    if (!with_self) row.keys[i] = 0;
    for (std::size_t j = 0; j < n; ++j) row.homes[j] = row.keys[j] != 0 ? map.home(row.keys[j]) : 0;
    constexpr std::size_t ahead = 32;
    for (std::size_t j = 0; j < std::min(ahead, n); ++j)
        if (row.keys[j] != 0) map.prefetch(row.homes[j]);
    int bad = 0;
    for (std::size_t j = 0; j < n; ++j) {
        if (j + ahead < n && row.keys[j + ahead] != 0) map.prefetch(row.homes[j + ahead]);
        const std::int32_t key = row.keys[j];
        if (key == 0) continue;
        const std::int32_t s = map.probe(key, row.homes[j]);
        if (s < 0) {
            ++bad;
            continue;
        }
        if (map[s].key == key)
            found(s, j);
        else
            absent(key);
    }
    return bad;
}

// The cells that one block of rows meets and the map does not yet hold, in the order of their
// first occurrence, with their counts in the block.
class block_cells {
public:
    explicit block_cells(std::size_t pairs)
    {
        std::size_t capacity = 1024;
        while (capacity < 2 * pairs) capacity *= 2;
        slot_.assign(capacity, -1);
        mask_ = capacity - 1;
        keys.reserve(pairs);
        counts.reserve(pairs);
        used_.reserve(pairs);
    }

    void add(std::int32_t key)
    {
        std::size_t h = (static_cast<std::uint32_t>(key) * 2654435761u) & mask_;
        for (;;) {
            const std::int32_t v = slot_[h];
            if (v < 0) {
                slot_[h] = static_cast<std::int32_t>(keys.size());
                keys.push_back(key);
                counts.push_back(1);
                used_.push_back(h);
                return;
            }
            if (keys[std::size_t(v)] == key) {
                ++counts[std::size_t(v)];
                return;
            }
            h = (h + 1) & mask_;
        }
    }

    void clear()
    {
        for (std::size_t h : used_) slot_[h] = -1;
        keys.clear();
        counts.clear();
        used_.clear();
    }

    std::vector<std::int32_t> keys;
    std::vector<std::int32_t> counts;

private:
    std::vector<std::int32_t> slot_;
    std::vector<std::size_t> used_;
    std::size_t mask_ = 0;
};

void count_up(std::int32_t& c)
{
    if constexpr (threads::threaded_build()) {
        std::atomic_ref<std::int32_t>(c).fetch_add(1, std::memory_order_relaxed);
    } else {
        ++c;
    }
}

float distance2(const std::array<float, 3>& u, const std::array<float, 3>& v)
{
    const float a = u[0] - v[0], b = u[1] - v[1], c = u[2] - v[2];
    return a * a + b * b + c * c;
}

// min(|u - v|, |u + v|).
float distance_either_sign(const vec3& u, const vec3& v)
{
    return std::min(norm(sub(u, v)), norm(add(u, v)));
}

}  // namespace

histogram_table make_histogram_table(std::int32_t size)
{
    histogram_table t;
    t.keys.assign(std::size_t(size), 0);
    t.counts.assign(std::size_t(size), 0);
    // What the rebuild of an empty table gives: slot s names the free entry s.
    t.slots.resize(std::size_t(size));
#pragma omp parallel for schedule(static)
    for (std::int32_t s = 0; s < size; ++s) t.slots[std::size_t(s)] = -(s + 1);
    return t;
}

// The cells must be entered in the order in which the pairs meet them first: a new key takes
// the free entry named by the first free slot of its probe path, and the entry positions
// decide the order of equal counts later. The rows are therefore processed in rounds of
// consecutive blocks: during a round the map is only read (the cells it holds are counted at
// once); the cells it lacks are collected per block in first-occurrence order and entered
// after the round, block by block. Once the map is full, the remaining rows only count.
// Integer counts do not depend on the order of addition, so the table is the same for every
// grouping of the rows, whatever the number of threads.
namespace {

// The cells of the histogram in a map of `entries` slots, each with its count (not yet
// saturated). Needs at least two vectors.
cell_map count_cells(std::size_t entries, std::span<const vec3> x, float step, float sep_steps)
{
    const std::size_t n = x.size();
    const pair_keys key_of(x, step, sep_steps);
    cell_map map(entries);

    const std::size_t rows_per_block = std::max<std::size_t>(1, 65536 / (n - 1));
    const std::size_t blocks_per_round = std::size_t(std::max(1, threads::max_threads()));
    const std::size_t block_pairs = rows_per_block * (n - 1);
    int bad = 0;
    std::size_t row = 0;
    {
        std::vector<block_cells> blocks;
        blocks.reserve(blocks_per_round);
        for (std::size_t b = 0; b < blocks_per_round; ++b) blocks.emplace_back(block_pairs);
        std::vector<row_buffer> row_keys(blocks_per_round, row_buffer(n));

        while (row < n && map.cells < histogram_cell_limit) {
            const std::size_t remaining = (n - row + rows_per_block - 1) / rows_per_block;
            const std::ptrdiff_t nb = std::ptrdiff_t(std::min(blocks_per_round, remaining));
            const std::size_t first = row;
#pragma omp parallel for schedule(static, 1) reduction(+ : bad)
            for (std::ptrdiff_t b = 0; b < nb; ++b) {
                block_cells& cells = blocks[std::size_t(b)];
                cells.clear();
                const std::size_t i0 = first + std::size_t(b) * rows_per_block;
                const std::size_t i1 = std::min(n, i0 + rows_per_block);
                for (std::size_t i = i0; i < i1; ++i)
                    bad += scan_row(
                        key_of, map, i, false, row_keys[std::size_t(b)],
                        [&](std::int32_t s, std::size_t) { count_up(map[s].value); },
                        [&](std::int32_t key) { cells.add(key); });
            }
            for (std::ptrdiff_t b = 0; b < nb; ++b) {
                const block_cells& cells = blocks[std::size_t(b)];
                const std::size_t count = cells.keys.size();
                for (std::size_t c = 0; c < std::min<std::size_t>(16, count); ++c) map.prefetch(map.home(cells.keys[c]));
                for (std::size_t c = 0; c < count; ++c) {
                    if (c + 16 < count) map.prefetch(map.home(cells.keys[c + 16]));
                    const std::int32_t key = cells.keys[c];
                    const std::int32_t s = map.probe(key);
                    if (s < 0) {
                        ++bad;
                        continue;
                    }
                    if (map[s].key == key) {
                        map[s].value += cells.counts[c];
                    } else if (map.cells < histogram_cell_limit) {
                        map[s] = {key, cells.counts[c]};
                        ++map.cells;
                    }
                }
            }
            row = std::min(n, first + std::size_t(nb) * rows_per_block);
        }
    }

    if (row < n) {
        const std::ptrdiff_t i_end = std::ptrdiff_t(n);
        threads::first_exception failure;
#pragma omp parallel reduction(+ : bad)
        {
            std::optional<row_buffer> keys;
            try {
                keys.emplace(n);
            } catch (...) {
                failure.capture();
            }
#pragma omp for schedule(static)
            for (std::ptrdiff_t i = std::ptrdiff_t(row); i < i_end; ++i)
                if (keys)
                    bad += scan_row(
                        key_of, map, std::size_t(i), false, *keys,
                        [&](std::int32_t s, std::size_t) { count_up(map[s].value); },
                        [](std::int32_t) {});
        }
        failure.rethrow();
    }
    // With the map at most half full the quadratic probe of a prime table always ends.
    QEM_CHECK(bad == 0, "ASSERTION #2 IN DIFVEC");
    return map;
}

}  // namespace

void fill_histogram(histogram_table& table, std::span<const vec3> x, float step, float sep_steps)
{
    const std::size_t entries = table.keys.size();
    QEM_CHECK(table.cells == 0 && table.counts.size() == entries && table.slots.size() == entries,
              "ASSERTION #1 IN DIFVEC");
    const std::ptrdiff_t all = std::ptrdiff_t(entries);
    int used = 0;
#pragma omp parallel for schedule(static) reduction(+ : used)
    for (std::ptrdiff_t s = 0; s < all; ++s)
        if (table.keys[std::size_t(s)] != 0 || table.slots[std::size_t(s)] != -std::int32_t(s + 1)) ++used;
    QEM_CHECK(used == 0, "ASSERTION #1 IN DIFVEC");
    if (x.size() < 2) return;
    const cell_map map = count_cells(entries, x, step, sep_steps);
#pragma omp parallel for schedule(static)
    for (std::ptrdiff_t s = 0; s < all; ++s) {
        const packed_cell& c = map[std::int32_t(s)];
        table.keys[std::size_t(s)] = c.key;
        table.counts[std::size_t(s)] = static_cast<std::int16_t>(std::min(c.value, max_count));
        table.slots[std::size_t(s)] = c.key != 0 ? std::int32_t(s + 1) : -std::int32_t(s + 1);
    }
    table.cells = map.cells;
}


namespace {

// The peak search of find_histogram_peaks over the keys and counts of a table, whatever holds their
// positions: entry_of(key) is the entry of a key, -1 for a key the table lacks, -2 for a
// failed probe.
template <class EntryOf>
std::int32_t find_peaks(std::span<const std::int32_t> keys, std::span<std::int16_t> counts, EntryOf entry_of,
                        std::int32_t r, std::int32_t max_peaks, std::vector<histogram_peak>& peaks)
{
    peaks.clear();
    if (max_peaks < 1) return 0;
    const std::size_t entries = keys.size();
    for (std::size_t e = 0; e < entries; ++e) {
        const std::int32_t key = keys[e];
        const std::int32_t own = counts[e];
        if (key <= 0 || own <= 0) continue;
        const std::int32_t X = (key - 1) % grid_width + 1;
        const std::int32_t Y = ((key - 1) % grid_plane) / grid_width + 1;
        const std::int32_t Z = (key - 1) / grid_plane + 1;
        if (X - r < 1 || X + r > grid_width || Y - r < 1 || Y + r > grid_width || Z - r < 1 || Z + r > grid_width)
            continue;
        std::int64_t weight = 0, mx = 0, my = 0, mz = 0;
        bool abandoned = false;
        for (std::int32_t dz = -r; dz <= r && !abandoned; ++dz) {
            for (std::int32_t dy = -r; dy <= r && !abandoned; ++dy) {
                for (std::int32_t dx = -r; dx <= r; ++dx) {
                    const std::int32_t nk = key + dx + grid_width * dy + grid_plane * dz;
                    const std::int32_t at = entry_of(nk);
                    if (at == -2) return -2;
                    if (at < 0) continue;
                    std::int16_t& count = counts[std::size_t(at)];
                    const std::int32_t c = std::abs(std::int32_t(count));
                    if (c == 0) continue;
                    if (c > own) {
                        abandoned = true;
                        break;
                    }
                    // Marked once for good: an absorbed cell stays absorbed when a later
                    // candidate outcounts it again.
                    if (c < own) count = static_cast<std::int16_t>(-c);
                    weight += c;
                    mx += std::int64_t(dx) * c;
                    my += std::int64_t(dy) * c;
                    mz += std::int64_t(dz) * c;
                }
            }
        }
        if (abandoned) continue;
        histogram_peak p;
        const double w = double(weight);
        p.position = {static_cast<float>(X + double(mx) / w), static_cast<float>(Y + double(my) / w),
                      static_cast<float>(Z + double(mz) / w)};
        p.weight = static_cast<float>(w);
        peaks.push_back(p);
        if (std::int32_t(peaks.size()) >= max_peaks) break;
    }
    return 0;
}

}  // namespace

std::int32_t find_histogram_peaks(histogram_table& t, std::int32_t r, std::int32_t max_peaks,
                                  std::vector<histogram_peak>& peaks)
{
    const auto entry_of = [&t](std::int32_t key) -> std::int32_t {
        const std::int32_t s = probe(t, key);
        if (s < 0) return -2;
        const std::int32_t v = t.slots[std::size_t(s)];
        return v > 0 ? v - 1 : -1;
    };
    return find_peaks(t.keys, t.counts, entry_of, r, max_peaks, peaks);
}

namespace {

// The mean distance of the spots: per row in double, the rows added in order.
double mean_spot_distance(std::span<const vec3> x)
{
    const std::size_t n = x.size();
    std::vector<double> row_sum(n, 0.0);
    const std::ptrdiff_t rows = std::ptrdiff_t(n);
#pragma omp parallel for schedule(dynamic, 16)
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        double s = 0;
        for (std::size_t j = std::size_t(i) + 1; j < n; ++j) s += norm(sub(x[std::size_t(i)], x[j]));
        row_sum[std::size_t(i)] = s;
    }
    double total = 0;
    for (double s : row_sum) total += s;
    return 2.0 * total / (double(n) * double(n - 1));
}

// The peaks of the difference-vector histogram. The histogram as fill_histogram gives it,
// sorted by decreasing count; the cells then take the first entries, and the map that counted
// them is refilled with their entries. The histogram is needed up to the peak search only.
// Returns 0, -1 when the map cannot be refilled, -2 when the peak search fails.
std::int32_t histogram_peaks(std::span<const vec3> x, float step, float s, std::int32_t r, std::int32_t peak_limit,
                             std::vector<histogram_peak>& peaks)
{
    cell_map map = count_cells(std::size_t(histogram_table_size), x, step, s);
    const std::int32_t cells = map.cells;
    const std::size_t entries = static_cast<std::size_t>(histogram_table_size);
    std::vector<std::int32_t> keys(entries);
    std::vector<std::int16_t> counts(entries);
#pragma omp parallel for schedule(static)
    for (std::int32_t e = 0; e < histogram_table_size; ++e) {
        keys[std::size_t(e)] = map[e].key;
        counts[std::size_t(e)] = static_cast<std::int16_t>(std::min(map[e].value, max_count));
    }
    sort_descending_short_keys(counts, keys);
    map.clear();
    for (std::int32_t e = 0; e < std::min<std::int32_t>(16, cells); ++e) map.prefetch(map.home(keys[std::size_t(e)]));
    for (std::int32_t e = 0; e < cells; ++e) {
        if (e + 16 < cells) map.prefetch(map.home(keys[std::size_t(e + 16)]));
        const std::int32_t slot = map.probe(keys[std::size_t(e)]);
        if (slot < 0) return -1;
        map[slot] = {keys[std::size_t(e)], e};
    }
    map.cells = cells;
    const auto entry_of = [&map](std::int32_t key) -> std::int32_t {
        const std::int32_t slot = map.probe(key);
        if (slot < 0) return -2;
        return map[slot].key == key ? map[slot].value : -1;
    };
    return find_peaks(keys, counts, entry_of, r, peak_limit, peaks) < 0 ? -2 : 0;
}

// The peak positions by decreasing weight, each at least s grid steps from every stronger
// one kept; false when the weights come out of order.
bool separated_peaks(std::span<const histogram_peak> peaks, float s, std::vector<std::array<float, 3>>& kept)
{
    std::vector<float> weights(peaks.size());
    std::vector<std::array<float, 3>> positions(peaks.size());
    for (std::size_t k = 0; k < peaks.size(); ++k) {
        weights[k] = peaks[k].weight;
        positions[k] = peaks[k].position;
    }
    sort_descending_with_triples(weights, positions);
    std::vector<std::size_t> chosen;
    for (std::size_t k = 0; k < peaks.size(); ++k) {
        if (k > 0 && weights[k] > weights[k - 1]) return false;
        bool near = false;
        for (std::size_t q : chosen)
            if (distance2(positions[q], positions[k]) < s * s) near = true;
        if (!near) chosen.push_back(k);
    }
    for (std::size_t k : chosen) kept.push_back(positions[k]);
    return true;
}

// The cluster centres in 1/Angstrom; of two opposite peaks only the stronger is kept.
std::vector<vec3> cluster_centres(std::span<const std::array<float, 3>> positions, float step, float box)
{
    std::vector<vec3> centres;
    for (const std::array<float, 3>& p : positions) {
        const vec3 v = {(p[0] - 512.0f) * step, (p[1] - 512.0f) * step, (p[2] - 512.0f) * step};
        bool near = false;
        for (const vec3& u : centres)
            if (distance_either_sign(u, v) <= box) near = true;
        if (!near) centres.push_back(v);
    }
    return centres;
}

// Every cell within r steps of a cluster centre (per axis) belongs to it, unless a stronger
// cluster claimed it first; the claims stop when the table holds as many cells as the
// histogram may.
void claim_cells(std::span<const vec3> centres, float step, std::int32_t r, cell_map& claims, block_map& blocks)
{
    bool full = false;
    for (std::size_t k = 0; k < centres.size() && !full; ++k) {
        std::int32_t lo[3], hi[3];
        for (int c = 0; c < 3; ++c) {
            const std::int32_t m = nint_double(centres[k][c] / step);
            lo[c] = std::max(m - r, -grid_half_width);
            hi[c] = std::min(m + r, grid_half_width);
        }
        for (std::int32_t kz = lo[2]; kz <= hi[2] && !full; ++kz) {
            for (std::int32_t ky = lo[1]; ky <= hi[1] && !full; ++ky) {
                for (std::int32_t kx = lo[0]; kx <= hi[0]; ++kx) {
                    if (claims.cells >= histogram_cell_limit) {
                        full = true;
                        break;
                    }
                    const std::int32_t key = cell_key(kx, ky, kz);
                    const std::int32_t slot = claims.probe(key);
                    QEM_CHECK(slot >= 0, "ASSERTION #3 IN DIFVEC");
                    if (claims[slot].key == key) continue;
                    claims[slot] = {key, std::int32_t(k + 1)};
                    ++claims.cells;
                    blocks.set({kx, ky, kz});
                }
            }
        }
    }
}

// The sums of the actual difference vectors of each of the nc clusters and their number (4
// per cluster), over all ordered pairs (a spot with itself included). Fixed blocks of rows
// keep partial sums in double, added in block order.
std::vector<double> cluster_sums(std::span<const vec3> x, float step, const cell_map& claims, const block_map& blocks,
                                 std::size_t nc)
{
    const std::size_t n = x.size();
    constexpr std::size_t rows_per_block = 16;
    const std::size_t nblocks = (n + rows_per_block - 1) / rows_per_block;
    std::vector<double> partial(nblocks * nc * 4, 0.0);
    {
        const pair_keys key_of(x, step, -1.0f);
        const std::ptrdiff_t nb = std::ptrdiff_t(nblocks);
        int bad = 0;
        threads::first_exception failure;
#pragma omp parallel reduction(+ : bad)
        {
            std::vector<std::int32_t> keys, cells;
            bool ready = false;
            try {
                keys.resize(n);
                cells.resize(n);
                ready = true;
            } catch (...) {
                failure.capture();
            }
#pragma omp for schedule(dynamic, 1)
            for (std::ptrdiff_t b = 0; b < nb; ++b) {
                if (!ready) continue;
                double* sums = &partial[std::size_t(b) * nc * 4];
                const std::size_t i0 = std::size_t(b) * rows_per_block, i1 = std::min(n, i0 + rows_per_block);
                for (std::size_t i = i0; i < i1; ++i) {
                    key_of.row<true>(i, keys.data(), cells.data());
                    for (std::size_t j = 0; j < n; ++j) {
                        const std::int32_t key = keys[j];
                        if (key == 0 || !blocks.test(cells[j])) continue;
                        const std::int32_t slot = claims.probe(key);
                        if (slot < 0) {
                            ++bad;
                            continue;
                        }
                        if (claims[slot].key != key) continue;
                        double* sum = sums + std::size_t(claims[slot].value - 1) * 4;
                        for (int q = 0; q < 3; ++q) sum[q] += double((x[i][q] - x[j][q]) / step * step);
                        sum[3] += 1.0;
                    }
                }
            }
        }
        failure.rethrow();
        QEM_CHECK(bad == 0, "ASSERTION #4 IN DIFVEC");
    }
    std::vector<double> sums(nc * 4, 0.0);
    for (std::size_t b = 0; b < nblocks; ++b)
        for (std::size_t q = 0; q < nc * 4; ++q) sums[q] += partial[b * nc * 4 + q];
    return sums;
}

// The clusters' mean vectors by decreasing frequency, each further than 2 box from every
// more frequent one of either sign.
void distinct_mean_vectors(std::span<const double> sums, std::size_t nc, float box, difference_vector_clusters& out)
{
    std::vector<float> freq;
    std::vector<std::array<float, 3>> mean;
    for (std::size_t k = 0; k < nc; ++k) {
        const double f = sums[4 * k + 3];
        if (!(f >= 1.0)) continue;
        freq.push_back(static_cast<float>(f));
        mean.push_back({static_cast<float>(sums[4 * k] / f), static_cast<float>(sums[4 * k + 1] / f),
                        static_cast<float>(sums[4 * k + 2] / f)});
    }
    sort_descending_with_triples(freq, mean);
    for (std::size_t k = 0; k < freq.size(); ++k) {
        bool near = false;
        for (const vec3& u : out.vectors)
            if (distance_either_sign(u, mean[k]) <= 2.0f * box) near = true;
        if (near) continue;
        out.vectors.push_back(mean[k]);
        out.frequencies.push_back(freq[k]);
    }
}

}  // namespace

difference_vector_clusters cluster_difference_vectors(std::span<const vec3> x, float rgrid, float sep, float radius,
                                                      std::int32_t max_clusters)
{
    difference_vector_clusters out;
    const std::size_t n = x.size();
    if (n < 2 || max_clusters < 1 || radius < 0) return out;

    const double mean = mean_spot_distance(x);
    if (!(mean > 0.0)) return out;
    out.automatic_step = static_cast<float>(mean / grid_half_width);
    const float step = rgrid > 0 ? rgrid : out.automatic_step;
    const std::int32_t r = nint_double(radius / step);
    const float s = sep / step;
    // A radius the grid cannot hold ends the search before the histogram is built; nothing
    // of the histogram would be used.
    out.count = -1;
    if (r < 0 || 2 * r >= grid_width) return out;

    const std::int32_t peak_limit = std::min(max_clusters, histogram_cell_limit);
    std::vector<histogram_peak> peaks;
    peaks.reserve(std::size_t(peak_limit));
    out.count = histogram_peaks(x, step, s, r, peak_limit, peaks);
    if (out.count < 0) return out;

    std::vector<std::array<float, 3>> positions;
    if (!separated_peaks(peaks, s, positions)) {
        out.count = -3;
        return out;
    }
    if (positions.empty()) return out;

    const float box = float(r) * step;
    const std::vector<vec3> centres = cluster_centres(positions, step, box);

    // A table twice as large as the claims can be keeps every probe short and in the cache;
    // a prime size lets the probe reach a free slot while it is less than half full.
    const std::int64_t box_cells = std::int64_t(2 * r + 1) * (2 * r + 1) * (2 * r + 1);
    const std::int64_t most_claims =
        std::min<std::int64_t>(histogram_cell_limit, std::int64_t(centres.size()) * box_cells);
    cell_map claims(static_cast<std::size_t>(toolkit::prime(std::int32_t(2 * most_claims + 1))));
    block_map blocks;
    claim_cells(centres, step, r, claims, blocks);

    const std::size_t nc = centres.size();
    const std::vector<double> sums = cluster_sums(x, step, claims, blocks, nc);
    out.count = 0;
    distinct_mean_vectors(sums, nc, box, out);
    out.count = std::int32_t(out.vectors.size());
    return out;
}

}  // namespace qem::indexing

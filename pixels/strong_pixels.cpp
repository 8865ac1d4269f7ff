// Strong-pixel classification of one frame.
//
// One pass over the rows does all the work that touches every pixel: as a row enters the
// window it is classified as trusted or not, summed for the background scale, and its usable
// values (value minus dark current) are kept in a ring of the rows that the window spans. The
// window sums come from per-column sums of those rows (count n, sum S, sum of squares Q),
// updated by the row that enters and the row that leaves, and summed along the row for each
// centre. The Poisson decision then runs over the short list of flagged pixels only.
#include "pixels/strong_pixels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "toolkit/error.hpp"
#include "toolkit/vector_clones.hpp"

namespace qem::pixels {

namespace {

// Rounds to the nearest integer, halves away from zero, as a float so that vector loops can use
// it: below 2^23 the fraction is split off exactly (so 0.49999997 does not round up), and above
// it every float is an integer already. The result is exact, so comparing two of them gives the
// same answer as comparing the integers, and no conversion can overflow.
//
// The vector loops of this file select with 0/1 factors rather than with conditions on
// computed values, and join tests as integers: the compiler does not move a floating-point
// operation that sits under a condition into a vector lane, since it might trap. Every lane
// computes with values that cannot trap.
[[gnu::always_inline]] inline float nint_float(float v)
{
    const float a = std::fabs(v);
    const float small = a < 8388608.0f ? 1.0f : 0.0f;
    const float as = a * small;
    const float whole = static_cast<float>(static_cast<std::int32_t>(as));
    const float rounded = whole + (as - whole >= 0.5f ? 1.0f : 0.0f);
    const float r = rounded * small + a * (1.0f - small);
    return r * (v < 0.0f ? -1.0f : 1.0f);
}

// The variance test of a window centre as the classification defines it: the window's
// sample variance against f times the variance that counting statistics allow (gain times
// mean), in single precision after the exact integer sums. Q n - S^2 is formed in 128 bits,
// which is the 64-bit value wherever that does not overflow.
bool window_test(float g, std::int64_t n, std::int64_t s, std::int64_t q, float f)
{
    const __int128 spread = static_cast<__int128>(q) * n - static_cast<__int128>(s) * s;
    const float expected = (g * static_cast<float>(s) / static_cast<float>(n)) * f;
    const float observed = static_cast<float>(spread) / static_cast<float>((n - 1) * n);
    return expected < observed;
}

// Eight 32-bit lanes as GCC's generic vectors: one AVX2 register, or two SSE2 registers in the
// baseline build. The loops over whole rows that mix byte and 32-bit data are written with them,
// since the compiler vectorises such loops poorly by itself. A comparison gives all ones in
// the lanes where it holds. The helpers that pass lanes by value are inlined and local to this
// file, so the calling convention for vectors, which differs between the two builds, never
// applies to them.
#pragma GCC diagnostic ignored "-Wpsabi"
using lanes_i32 = std::int32_t __attribute__((vector_size(32)));
using lanes_u32 = std::uint32_t __attribute__((vector_size(32)));
using lanes_f32 = float __attribute__((vector_size(32)));
using lanes_i8 = std::int8_t __attribute__((vector_size(8)));
constexpr std::size_t lane_count = 8;

template <typename V, typename T>
[[gnu::always_inline]] inline V load_lanes(const T* p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename V, typename T>
[[gnu::always_inline]] inline void store_lanes(T* p, const V& v)
{
    std::memcpy(p, &v, sizeof v);
}

// All ones in the lanes whose byte of the eight at p is zero.
[[gnu::always_inline]] inline lanes_i32 zero_byte_lanes(const std::int8_t* p)
{
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint32_t lo = static_cast<std::uint32_t>(word), hi = static_cast<std::uint32_t>(word >> 32);
    const lanes_u32 halves = {lo, lo, lo, lo, hi, hi, hi, hi};
    const lanes_u32 shifts = {0, 8, 16, 24, 0, 8, 16, 24};
    return ((halves >> shifts) & 0xffu) == 0;
}

// Stores the low byte of each lane (the byte that comes first on this little-endian target).
[[gnu::always_inline]] inline void store_low_bytes(std::int8_t* p, const lanes_i32& v)
{
    using lanes_bytes = std::int8_t __attribute__((vector_size(32)));
    const lanes_bytes b = reinterpret_cast<lanes_bytes>(v);
    store_lanes(p, lanes_i8(__builtin_shufflevector(b, b, 0, 4, 8, 12, 16, 20, 24, 28)));
}

[[gnu::always_inline]] inline lanes_i32 max_lanes(const lanes_i32& a, const lanes_i32& b) { return a > b ? a : b; }

template <typename V>
[[gnu::always_inline]] inline auto sum_lanes(const V& v)
{
    std::int64_t s = 0;
    for (std::size_t i = 0; i < lane_count; ++i) s += v[i];
    return s;
}

// Expands one row of a grid table to the pixels of a segment (`columns` holds the grid column
// of each pixel).
QEM_VECTOR_CLONES void expand_grid_row(const std::int32_t* src, const std::int32_t* columns, std::size_t n,
                                       std::int32_t* out)
{
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) out[i] = src[columns[i]];
}

QEM_VECTOR_CLONES void expand_grid_row(const float* src, const std::int32_t* columns, std::size_t n, float* out)
{
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) out[i] = src[columns[i]];
}

// The values of one row of a grid table, expanded to the pixels x1..x2 of a segment. The row
// is rebuilt only when the grid row changes, that is every fourth pixel row.
template <typename T>
class expanded_row {
public:
    const T* get(std::span<const T> table, std::int32_t grid_row, std::int32_t grid_width,
                 std::span<const std::int32_t> column_grid, std::vector<T>& buffer)
    {
        if (grid_row != grid_row_) {
            expand_grid_row(table.data() + static_cast<std::int64_t>(grid_row) * grid_width, column_grid.data(),
                            column_grid.size(), buffer.data());
            grid_row_ = grid_row;
        }
        return buffer.data();
    }

private:
    std::int32_t grid_row_ = -1;
};

// What both window passes read, and the sums they build.
struct frame_pass {
    const std::int32_t* image;
    const std::int8_t* kept;                 // of the background table: 0 kept, -3 not
    const std::int32_t* background;          // the table itself
    const std::int64_t* background_row_sum;  // of the kept entries
    std::span<const std::int32_t> dark;
    std::span<const float> gain;
    std::int32_t nx, ny, gw, nbx, nby;
    std::int64_t wx, wy;
    float f;
    std::int32_t lowest_value;  // trusted: value >= lowest_value (never below 0), entry kept
    std::int8_t* cls;
    pixel_classification_workspace* work;
    std::size_t flags = 0;                           // entries of the flag lists in use
    std::int64_t image_sum = 0, background_sum = 0;  // over the trusted pixels
    // The dark current summed over the same pixels as image_sum, so that the scale compares
    // values above the dark level with a table that lies above it; kept only where any point
    // of the dark table is not 0.
    bool has_dark = false;
    std::int64_t dark_sum = 0;
};

// The dark current at pixel (x, y), counted from 1.
std::int32_t dark_at(const frame_pass& p, std::int32_t x, std::int32_t y)
{
    return p.dark[static_cast<std::size_t>(grid_point(x, y, p.gw))];
}

// Classes of one whole row (trusted 0, untrusted -3), its contribution to the sums of the
// background scale, and its largest trusted value. The table's sum over the row's kept
// entries is corrected for the pixels whose own value is too low, which are few.
QEM_VECTOR_CLONES void prepare_row(frame_pass& p, std::int32_t y)
{
    const std::int64_t start = static_cast<std::int64_t>(y - 1) * p.nx;
    const std::int32_t* v = p.image + start;
    const std::int8_t* kept = p.kept + start;
    std::int8_t* c = p.cls + start;
    const std::int32_t lv = p.lowest_value;
    const std::size_t n = static_cast<std::size_t>(p.nx);
    // The trusted values are not negative; their sum is taken in 16-bit halves, which cannot
    // overflow the lanes within a block of 2^15 steps.
    std::int64_t image_sum = 0, too_low = 0;
    lanes_i32 maximum = {};
    const lanes_i32 lowest = lanes_i32{} + lv;
    std::size_t x = 0;
    while (x + lane_count <= n) {
        lanes_i32 low_half = {}, high_half = {}, low_count = {};
        const std::size_t block_end = std::min(n - lane_count + 1, x + lane_count * 32768);
        for (; x < block_end; x += lane_count) {
            const lanes_i32 value = load_lanes<lanes_i32>(v + x);
            const lanes_i32 entry_kept = zero_byte_lanes(kept + x);
            const lanes_i32 low = value < lowest;
            const lanes_i32 keep = entry_kept & ~low;
            store_low_bytes(c + x, ~keep & pixel_class::untrusted);
            const lanes_i32 trusted = value & keep;
            low_half += trusted & 0xffff;
            high_half += trusted >> 16;
            maximum = max_lanes(maximum, trusted);
            low_count -= entry_kept & low;
        }
        image_sum += sum_lanes(low_half) + 65536 * sum_lanes(high_half);
        too_low += sum_lanes(low_count);
    }
    std::int32_t row_maximum = 0;
    for (std::size_t i = 0; i < lane_count; ++i) row_maximum = std::max(row_maximum, maximum[i]);
    for (; x < n; ++x) {
        const bool keep = kept[x] == 0 && v[x] >= lv;
        c[x] = keep ? pixel_class::background : pixel_class::untrusted;
        image_sum += keep ? v[x] : 0;
        row_maximum = std::max(row_maximum, keep ? v[x] : 0);
        too_low += kept[x] == 0 && v[x] < lv ? 1 : 0;
    }
    std::int64_t background_sum = p.background_row_sum[y - 1];
    if (too_low != 0) {
        const std::int32_t* b = p.background + start;
        for (std::size_t i = 0; i < n; ++i)
            if (kept[i] == 0 && v[i] < lv) background_sum -= b[i];
    }
    if (p.has_dark) {
        std::int64_t dark_sum = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (kept[i] == 0 && v[i] >= lv) dark_sum += dark_at(p, static_cast<std::int32_t>(i) + 1, y);
        p.dark_sum += dark_sum;
    }
    p.image_sum += image_sum;
    p.background_sum += background_sum;
    p.work->row_maximum[static_cast<std::size_t>(y - 1)] = row_maximum;
    p.work->prepared[static_cast<std::size_t>(y - 1)] = 1;
}

void ensure_prepared(frame_pass& p, std::int32_t y)
{
    if (!p.work->prepared[static_cast<std::size_t>(y - 1)]) prepare_row(p, y);
}

// Room for `count` more entries in the flag lists, which only grow, so that the passes can
// write entries ahead of deciding whether to keep them.
void reserve_flags(frame_pass& p, std::size_t count)
{
    pixel_classification_workspace& w = *p.work;
    const std::size_t need = p.flags + count;
    if (need <= w.flag_index.size()) return;
    const std::size_t size = std::max({need, 2 * w.flag_index.size(), std::size_t{65536}});
    w.flag_index.resize(size);
    w.flag_value.resize(size);
    w.flag_excess.resize(size);
    w.flag_gain.resize(size);
}

// Puts the pixels that a failed pass flagged from entry `first` on back into the background.
void drop_flags(frame_pass& p, std::size_t first)
{
    for (std::size_t j = first; j < p.flags; ++j) p.cls[p.work->flag_index[j]] = pixel_class::background;
    p.flags = first;
}

// The window pass of one segment in 64-bit integer sums, for any pixel values.
void window_pass_general(frame_pass& p, const segment_window& seg)
{
    pixel_classification_workspace& work = *p.work;
    const std::int32_t x1 = seg[0], x2 = seg[1], y1 = seg[2], y2 = seg[3];
    const std::size_t w = static_cast<std::size_t>(x2 - x1 + 1);
    const std::span<const std::int32_t> cgrid(work.column_grid.data() + (x1 - 1), w);
    work.col_n.assign(w, 0);
    work.col_s.assign(w, 0);
    work.col_q.assign(w, 0);
    work.prefix_n.resize(w + 1);
    work.prefix_s.resize(w + 1);
    work.prefix_q.resize(w + 1);
    work.dark_row_a.resize(w);
    work.dark_row_b.resize(w);
    work.dark_row_c.resize(w);
    work.gain_row.resize(w);
    std::int64_t* cn = work.col_n.data();
    std::int64_t* cs = work.col_s.data();
    std::int64_t* cq = work.col_q.data();
    expanded_row<std::int32_t> entering, leaving, centre_dark;
    expanded_row<float> centre_gain;
    const std::int32_t nbx = p.nbx;
    const std::int32_t lv = p.lowest_value;

    // Adds (sign 1) or removes (sign -1) the usable pixels of row yr.
    const auto add_row = [&](std::int32_t yr, const std::int32_t* dr, std::int64_t sign) {
        const std::int64_t start = static_cast<std::int64_t>(yr - 1) * p.nx + (x1 - 1);
        const std::int32_t* row = p.image + start;
        const std::int8_t* kept = p.kept + start;
        for (std::size_t i = 0; i < w; ++i) {
            const std::int32_t v = row[i];
            const std::int64_t d = static_cast<std::int64_t>(v) - dr[i];
            const bool usable = v >= lv && kept[i] == 0 && d >= 0;
            cn[i] += usable ? sign : 0;
            cs[i] += usable ? sign * d : 0;
            cq[i] += usable ? sign * d * d : 0;
        }
    };

    for (std::int32_t y = y1; y <= y2; ++y) {
        ensure_prepared(p, y);
        add_row(y, entering.get(p.dark, (y - 2) / 4, p.gw, cgrid, work.dark_row_a), 1);
        if (y - p.wy >= y1) {
            const std::int32_t yl = static_cast<std::int32_t>(y - p.wy);
            add_row(yl, leaving.get(p.dark, (yl - 2) / 4, p.gw, cgrid, work.dark_row_b), -1);
        }
        if (y < y1 + p.nby) continue;

        const std::int32_t cy = y - p.nby;
        std::int64_t* pn = work.prefix_n.data();
        std::int64_t* ps = work.prefix_s.data();
        std::int64_t* pq = work.prefix_q.data();
        pn[0] = ps[0] = pq[0] = 0;
        for (std::size_t i = 0; i < w; ++i) {
            pn[i + 1] = pn[i] + cn[i];
            ps[i + 1] = ps[i] + cs[i];
            pq[i + 1] = pq[i] + cq[i];
        }
        const std::int32_t gy = (cy - 2) / 4;
        const std::int32_t* dc = centre_dark.get(p.dark, gy, p.gw, cgrid, work.dark_row_c);
        const float* gc = centre_gain.get(p.gain, gy, p.gw, cgrid, work.gain_row);
        const std::int64_t row_start = static_cast<std::int64_t>(cy - 1) * p.nx + (x1 - 1);
        const std::int64_t centres = static_cast<std::int64_t>(w) - nbx;
        for (std::int64_t ci = 0; ci < centres; ++ci) {
            const std::int64_t k = row_start + ci;
            const std::int32_t v = p.image[k];
            const std::int64_t d = static_cast<std::int64_t>(v) - dc[ci];
            if (v < lv || p.kept[k] != 0 || d <= 0) continue;
            const std::int64_t lo = ci > nbx ? ci - nbx : 0;
            const std::int64_t hi = ci + nbx + 1;
            const std::int64_t n = pn[hi] - pn[lo];
            if (n < 3 || !(gc[ci] > 0.0f)) continue;
            // A pixel that an overlapping segment has flagged already is listed once.
            if (p.cls[k] != pixel_class::background) continue;
            if (!window_test(gc[ci], n, ps[hi] - ps[lo], pq[hi] - pq[lo], p.f)) continue;
            p.cls[k] = pixel_class::signal;
            reserve_flags(p, 1);
            work.flag_index[p.flags] = static_cast<std::int32_t>(k);
            work.flag_value[p.flags] = v;
            work.flag_excess[p.flags] = static_cast<float>(d);
            work.flag_gain[p.flags] = gc[ci];
            ++p.flags;
        }
    }
}

// The codes of the variance pre-test (see window_pass_fast) for eight windows: 0 not flagged,
// 2 flagged, 1 to be decided by the test itself. The lanes past the end of a row compute with
// the zeros and copies there, which cannot trap.
[[gnu::always_inline]] inline lanes_i32 window_codes(const lanes_u32& n, const lanes_u32& s, const lanes_u32& q,
                                                     const lanes_i32& centre, const lanes_f32& g, float f)
{
    const lanes_i32 ni = reinterpret_cast<lanes_i32>(n);
    const lanes_f32 nf = __builtin_convertvector(ni, lanes_f32);
    const lanes_f32 sf = __builtin_convertvector(reinterpret_cast<lanes_i32>(s), lanes_f32);
    const lanes_f32 qf = __builtin_convertvector(reinterpret_cast<lanes_i32>(q), lanes_f32);
    const lanes_i32 gain_valid = g > 0.0f;
    const lanes_f32 gf = reinterpret_cast<lanes_f32>(reinterpret_cast<lanes_i32>(g * f) & gain_valid);
    const lanes_f32 nq = nf * qf, s2 = sf * sf;
    const lanes_f32 variance = nq - s2;
    const lanes_f32 limit = (nf - 1.0f) * sf * gf;
    const lanes_f32 magnitude = reinterpret_cast<lanes_f32>(reinterpret_cast<lanes_i32>(limit) & 0x7fffffff);
    const lanes_f32 bound = 2.0e-6f * (nq + s2) + 2.0e-5f * magnitude;
    const lanes_i32 sure = variance > limit + bound;
    const lanes_i32 maybe = variance >= limit - bound;
    // Below 46341, Q <= S^2 < 2^31 converts exactly; larger sums go to the test itself.
    const lanes_i32 large = sf >= 46341.0f;
    const lanes_i32 eligible = (centre > 0) & (ni >= 3) & gain_valid;
    const lanes_i32 code = -sure - maybe;  // a sure window is a possible one too
    return ((code & ~large) | (large & 1)) & eligible;
}

// The sum of Span consecutive column sums for eight windows.
template <int Span>
[[gnu::always_inline]] inline lanes_u32 window_sums(const std::uint32_t* c)
{
    lanes_u32 sum = load_lanes<lanes_u32>(c);
#pragma GCC unroll 16
    for (int j = 1; j < Span; ++j) sum += load_lanes<lanes_u32>(c + j);
    return sum;
}

// Pre-test codes of a row of centres for windows of Span columns: each window sum is the sum of
// Span column sums, read straight from the column arrays (which start nbx columns before the
// segment, with zeros there and past the end).
template <int Span>
[[gnu::always_inline]] inline void codes_by_columns(const std::uint32_t* cn, const std::uint32_t* cs,
                                                    const std::uint32_t* cq, const std::int32_t* centre,
                                                    const float* gain, float f, std::size_t centres,
                                                    std::uint8_t* codes)
{
    for (std::size_t i = 0; i < centres; i += lane_count) {
        const lanes_i32 code =
            window_codes(window_sums<Span>(cn + i), window_sums<Span>(cs + i), window_sums<Span>(cq + i),
                         load_lanes<lanes_i32>(centre + i), load_lanes<lanes_f32>(gain + i), f);
        store_low_bytes(reinterpret_cast<std::int8_t*>(codes + i), code);
    }
}

// The same for wider windows, through prefix sums along the row, so that the cost per centre
// does not grow with the window.
[[gnu::always_inline]] inline void codes_by_prefix(const std::uint32_t* cn, const std::uint32_t* cs,
                                                   const std::uint32_t* cq, std::size_t span, std::size_t columns,
                                                   const std::int32_t* centre, const float* gain, float f,
                                                   std::size_t centres, std::uint8_t* codes,
                                                   pixel_classification_workspace& work)
{
    work.fast_pn.resize(columns + 1 + lane_count);
    work.fast_ps.resize(columns + 1 + lane_count);
    work.fast_pq.resize(columns + 1 + lane_count);
    std::uint32_t* pn = work.fast_pn.data();
    std::uint32_t* ps = work.fast_ps.data();
    std::uint32_t* pq = work.fast_pq.data();
    pn[0] = ps[0] = pq[0] = 0;
    std::uint32_t an = 0, as = 0, aq = 0;
    for (std::size_t i = 0; i < columns; ++i) {
        an += cn[i];
        as += cs[i];
        aq += cq[i];
        pn[i + 1] = an;
        ps[i + 1] = as;
        pq[i + 1] = aq;
    }
    for (std::size_t i = 0; i < centres; i += lane_count) {
        const auto window = [&](const std::uint32_t* pre) {
            return load_lanes<lanes_u32>(pre + i + span) - load_lanes<lanes_u32>(pre + i);
        };
        const lanes_i32 code = window_codes(window(pn), window(ps), window(pq), load_lanes<lanes_i32>(centre + i),
                                            load_lanes<lanes_f32>(gain + i), f);
        store_low_bytes(reinterpret_cast<std::int8_t*>(codes + i), code);
    }
}

// The codes of a row of centres. The column arrays, the centre values and the gains are read
// up to eight entries past their ends, rounded to whole groups of eight.
QEM_VECTOR_CLONES void row_codes(const std::uint32_t* cn, const std::uint32_t* cs, const std::uint32_t* cq,
                                 std::size_t span, std::size_t columns, const std::int32_t* centre, const float* gain,
                                 float f, std::size_t centres, std::uint8_t* codes,
                                 pixel_classification_workspace& work)
{
    switch (span) {
    case 1: codes_by_columns<1>(cn, cs, cq, centre, gain, f, centres, codes); break;
    case 3: codes_by_columns<3>(cn, cs, cq, centre, gain, f, centres, codes); break;
    case 5: codes_by_columns<5>(cn, cs, cq, centre, gain, f, centres, codes); break;
    case 7: codes_by_columns<7>(cn, cs, cq, centre, gain, f, centres, codes); break;
    case 9: codes_by_columns<9>(cn, cs, cq, centre, gain, f, centres, codes); break;
    case 11: codes_by_columns<11>(cn, cs, cq, centre, gain, f, centres, codes); break;
    default: codes_by_prefix(cn, cs, cq, span, columns, centre, gain, f, centres, codes, work);
    }
}

// Adds the row that enters the window and removes the one that leaves it, column by column;
// the entering row's usable values are stored for the centre test and for when it leaves
// (-1 for a pixel that is not usable). A pixel is usable when it is trusted and its value is
// not below the dark current.
QEM_VECTOR_CLONES void update_columns(const std::int32_t* row, const std::int8_t* kept, const std::int32_t* dr,
                                      const std::int32_t* leaving, std::int32_t* entering, std::int32_t lv,
                                      std::size_t w, std::uint32_t* cn, std::uint32_t* cs, std::uint32_t* cq)
{
    const lanes_i32 lowest = lanes_i32{} + lv;
    // Eight columns from the given places; the tail of the row goes through copies padded with
    // unusable pixels.
    const auto columns = [&](const std::int32_t* r, const std::int8_t* k, const std::int32_t* d,
                             const std::int32_t* out_row, std::int32_t* in_row, std::uint32_t* n, std::uint32_t* s,
                             std::uint32_t* q) {
        const lanes_i32 value = load_lanes<lanes_i32>(r), dark = load_lanes<lanes_i32>(d);
        const lanes_i32 entry_kept = zero_byte_lanes(k);
        const lanes_i32 keep = entry_kept & (value >= max_lanes(lowest, dark));
        const lanes_u32 da = reinterpret_cast<lanes_u32>((value - dark) & keep);
        store_lanes(in_row, reinterpret_cast<lanes_i32>(da) | ~keep);
        const lanes_i32 old = load_lanes<lanes_i32>(out_row);
        const lanes_i32 stay = old >= 0;
        const lanes_u32 dl = reinterpret_cast<lanes_u32>(old & stay);
        store_lanes(n, load_lanes<lanes_u32>(n) + reinterpret_cast<lanes_u32>(stay - keep));
        store_lanes(s, load_lanes<lanes_u32>(s) + da - dl);
        store_lanes(q, load_lanes<lanes_u32>(q) + da * da - dl * dl);
    };
    std::size_t i = 0;
    for (; i + lane_count <= w; i += lane_count)
        columns(row + i, kept + i, dr + i, leaving + i, entering + i, cn + i, cs + i, cq + i);
    if (i == w) return;
    const std::size_t r = w - i;
    std::int32_t tr[lane_count], td[lane_count], tl[lane_count], te[lane_count];
    std::int8_t tk[lane_count];
    std::uint32_t tn[lane_count], ts[lane_count], tq[lane_count];
    for (std::size_t j = 0; j < lane_count; ++j) {
        const bool in = j < r;
        tr[j] = in ? row[i + j] : -1;
        tk[j] = in ? kept[i + j] : pixel_class::untrusted;
        td[j] = in ? dr[i + j] : 0;
        tl[j] = in ? leaving[i + j] : -1;
        tn[j] = in ? cn[i + j] : 0;
        ts[j] = in ? cs[i + j] : 0;
        tq[j] = in ? cq[i + j] : 0;
    }
    columns(tr, tk, td, tl, te, tn, ts, tq);
    for (std::size_t j = 0; j < r; ++j) {
        entering[i + j] = te[j];
        cn[i + j] = tn[j];
        cs[i + j] = ts[j];
        cq[i + j] = tq[j];
    }
}

// The window pass of one segment for a dark current that is not negative and rows whose
// values keep every window sum below 2^31. Count and sum are exact in 32 bits, and so is the
// sum of squares of a window whose sum is below 2^16 (the values are not negative), although
// the column sums of squares wrap. A vectorised pre-test in single precision, with a bound on
// its rounding far wider than the rounding of the test itself, settles nearly every window;
// the rest are decided by the test itself, the windows of large sums with their sum of
// squares taken from the rows of the window.
// Returns false, before it has looked at the row, when a row holds a value too large for
// these sums; the caller then drops the segment's flags and takes the general pass.
bool window_pass_fast(frame_pass& p, const segment_window& seg)
{
    pixel_classification_workspace& work = *p.work;
    const std::int32_t x1 = seg[0], x2 = seg[1], y1 = seg[2], y2 = seg[3];
    const std::size_t w = static_cast<std::size_t>(x2 - x1 + 1);
    const std::size_t nbx = static_cast<std::size_t>(p.nbx);
    const std::size_t span = 2 * nbx + 1;
    const std::int64_t window_pixels = p.wx * p.wy;
    const std::span<const std::int32_t> cgrid(work.column_grid.data() + (x1 - 1), w);
    // Column sums start nbx columns before the segment, with zeros there, so that the window
    // of centre i is columns [i, i + span).
    work.fast_n.assign(w + nbx + lane_count, 0);
    work.fast_s.assign(w + nbx + lane_count, 0);
    work.fast_q.assign(w + nbx + lane_count, 0);
    const std::size_t ring_rows = static_cast<std::size_t>(p.wy) + 1;
    work.usable_rows.resize(ring_rows * w + lane_count);
    work.no_row.assign(w, -1);
    work.dark_row_a.resize(w);
    work.gain_row.resize(w + lane_count);
    work.codes.assign(w + lane_count, 0);
    const std::uint32_t* wn = work.fast_n.data();
    const std::uint32_t* ws = work.fast_s.data();
    const std::uint32_t* wq = work.fast_q.data();
    const std::uint8_t* codes = work.codes.data();
    expanded_row<std::int32_t> entering;
    expanded_row<float> centre_gain;
    const auto ring_row = [&](std::int32_t y) {
        return work.usable_rows.data() + (static_cast<std::size_t>(y - y1) % ring_rows) * w;
    };
    const std::size_t centres = w > nbx ? w - nbx : 0;
    // Exact column sums of squares, for windows of large sums: the row of centres each is for.
    work.exact_q.resize(w + nbx);
    work.exact_row.assign(w + nbx, 0);
    std::uint64_t* exact_q = work.exact_q.data();
    std::int32_t* exact_row = work.exact_row.data();
    std::vector<const std::int32_t*>& window_rows = work.window_rows;
    std::int32_t rows_for = 0;

    for (std::int32_t y = y1; y <= y2; ++y) {
        ensure_prepared(p, y);
        if (static_cast<std::int64_t>(work.row_maximum[static_cast<std::size_t>(y - 1)]) * window_pixels >=
            (std::int64_t{1} << 31))
            return false;
        const std::int64_t start = static_cast<std::int64_t>(y - 1) * p.nx + (x1 - 1);
        const std::int32_t* dr = entering.get(p.dark, (y - 2) / 4, p.gw, cgrid, work.dark_row_a);
        const std::int32_t* leaving =
            y - p.wy >= y1 ? ring_row(static_cast<std::int32_t>(y - p.wy)) : work.no_row.data();
        update_columns(p.image + start, p.kept + start, dr, leaving, ring_row(y), p.lowest_value, w,
                       work.fast_n.data() + nbx, work.fast_s.data() + nbx, work.fast_q.data() + nbx);
        if (y < y1 + p.nby || centres == 0) continue;

        const std::int32_t cy = y - p.nby;
        const std::int32_t gy = (cy - 2) / 4;
        const float* gc = centre_gain.get(p.gain, gy, p.gw, cgrid, work.gain_row);
        const std::int32_t* centre = ring_row(cy);
        row_codes(wn, ws, wq, span, w + nbx, centre, gc, p.f, centres, work.codes.data(), work);

        // The test itself for the window of centre i.
        const auto test = [&](std::size_t i) {
            std::int64_t n = 0, s = 0;
            std::uint32_t q32 = 0;
            for (std::size_t j = i; j < i + span; ++j) {
                n += wn[j];
                s += ws[j];
                q32 += wq[j];
            }
            std::int64_t q = q32;
            if (s >= 65536) {
                // The exact sum of squares from columns summed over the window's rows, each
                // column once per row of centres, as neighbouring windows share them.
                if (rows_for != y) {
                    window_rows.clear();
                    for (std::int32_t yr = std::max<std::int32_t>(y1, static_cast<std::int32_t>(y - p.wy + 1)); yr <= y;
                         ++yr)
                        window_rows.push_back(ring_row(yr));
                    rows_for = y;
                }
                q = 0;
                for (std::size_t j = i; j < i + span; ++j) {
                    if (exact_row[j] != y) {
                        std::uint64_t column = 0;
                        if (j >= nbx && j - nbx < w)
                            for (const std::int32_t* r : window_rows) {
                                const std::int64_t d = r[j - nbx];
                                column += d >= 0 ? static_cast<std::uint64_t>(d * d) : 0;
                            }
                        exact_q[j] = column;
                        exact_row[j] = y;
                    }
                    q += static_cast<std::int64_t>(exact_q[j]);
                }
            }
            return window_test(gc[i], n, s, q, p.f);
        };

        // 2: flagged for certain; 1: decided by the test itself. Each centre of a group of
        // eight with a code is written to the lists, and kept by advancing their end.
        const std::int32_t row_start = static_cast<std::int32_t>(static_cast<std::int64_t>(cy - 1) * p.nx + (x1 - 1));
        const std::int32_t* centre_values = p.image + row_start;
        std::int8_t* centre_classes = p.cls + row_start;
        for (std::size_t i0 = 0; i0 < centres; i0 += 8) {
            std::uint64_t word;
            std::memcpy(&word, codes + i0, 8);
            if (word == 0) continue;
            reserve_flags(p, 8);
            std::int32_t* fi = work.flag_index.data();
            std::int32_t* fv = work.flag_value.data();
            float* fe = work.flag_excess.data();
            float* fg = work.flag_gain.data();
            std::size_t m = p.flags;
            const std::size_t end = std::min(i0 + 8, centres);
            for (std::size_t i = i0; i < end; ++i) {
                const std::uint8_t code = codes[i];
                bool take = code == 2;
                if (code == 1) take = test(i);
                // A pixel that an overlapping segment has flagged already is listed once.
                const std::int8_t c = centre_classes[i];
                take = take && c == pixel_class::background;
                centre_classes[i] = take ? pixel_class::signal : c;
                fi[m] = row_start + static_cast<std::int32_t>(i);
                fv[m] = centre_values[i];
                fe[m] = static_cast<float>(centre[i]);
                fg[m] = gc[i];
                m += take ? 1 : 0;
            }
            p.flags = m;
        }
    }
    return true;
}

// The Poisson decision of the flagged pixels. The first loop does the arithmetic in vector
// lanes: the expected value e' and the observed value o' (both divided by the gain), the
// normal-approximation limit, the significance and its class; lanes without a usable expected
// value or gain compute with harmless stand-ins. The second picks the limit from the table and
// decides; a pixel above its limit is strong or signal.
QEM_VECTOR_CLONES void decide_values(std::size_t m, const std::int32_t* background, const float* excess,
                                     const float* gain, float scale, float t, float cut, std::int32_t* entry,
                                     float* rounded_limit, float* rounded_observed, std::int8_t* strong_class)
{
#pragma omp simd
    for (std::size_t j = 0; j < m; ++j) {
        const float g = gain[j];
        const float e = static_cast<float>(background[j]) * scale;
        // Tests are joined as integers: two floating-point ones would be joined into a branch.
        const float good = static_cast<float>((e >= 0.0f ? 1 : 0) & (g > 0.0f ? 1 : 0));
        const float gs = g * good + (1.0f - good);
        const float ep = e * good / gs;
        const float op = (excess[j] * good + (1.0f - good)) / gs;
        // i = max(1, nint(10 e')); entries beyond 300 take the approximation.
        const float tenth = nint_float(10.0f * ep);
        const float in_table = tenth <= 300.0f ? 1.0f : 0.0f;
        const float i = (tenth + (tenth < 0.5f ? 1.0f : 0.0f)) * in_table + 301.0f * (1.0f - in_table);
        const float approximation = nint_float(ep + t * std::sqrt(ep));
        const float diff = op - ep;
        const float significance = diff / std::sqrt(op + (op > 0.0f ? 0.0f : 1.0f));
        const float is_strong =
            static_cast<float>((diff > 0.0f ? 1 : 0) & (op > 0.0f ? 1 : 0) & (significance > cut ? 1 : 0));
        // nint(min(127, 10 s)), for s > 0 where it is used.
        const float scaled = 10.0f * significance;
        const float capped = scaled > 127.0f ? 1.0f : 0.0f;
        const float inside = static_cast<float>((scaled > 0.0f ? 1 : 0) & (scaled > 127.0f ? 0 : 1));
        const float code = nint_float(scaled * inside + 127.0f * capped);
        // entry: 1..300 for a tabled limit, 301 for the approximation, 0 for an untrusted pixel.
        entry[j] = static_cast<std::int32_t>(i * good);
        rounded_limit[j] = approximation;
        rounded_observed[j] = nint_float(op);
        strong_class[j] = static_cast<std::int8_t>(static_cast<std::int32_t>(code * is_strong - (1.0f - is_strong)));
    }
}

void decide(std::size_t m, const std::int32_t* background, const float* excess, const float* gain,
            const std::array<std::int16_t, 300>& table, float scale, float t, float cut, std::int8_t* out,
            pixel_classification_workspace& work, pixel_classification& result)
{
    work.decision_entry.resize(m);
    work.decision_limit.resize(m);
    work.decision_observed.resize(m);
    decide_values(m, background, excess, gain, scale, t, cut, work.decision_entry.data(), work.decision_limit.data(),
                  work.decision_observed.data(), out);
    // Limits as floats, for means 0.1 .. 30.0 at entries 1 .. 300.
    std::array<float, 302> limits{};
    for (std::size_t i = 1; i <= 300; ++i) limits[i] = static_cast<float>(std::max<std::int16_t>(1, table[i - 1]));
    std::int32_t returned = 0, strong = 0;
    for (std::size_t j = 0; j < m; ++j) {
        const std::int32_t i = work.decision_entry[j];
        if (i == 0) {
            out[j] = pixel_class::untrusted;
            continue;
        }
        const float limit = i <= 300 ? limits[static_cast<std::size_t>(i)] : work.decision_limit[j];
        if (work.decision_observed[j] <= limit) {
            out[j] = pixel_class::background;
            ++returned;
        } else if (out[j] < 0) {
            out[j] = pixel_class::signal;
        } else {
            ++strong;
        }
    }
    result.returned = returned;
    result.strong = strong;
}

// Which entries of one row of the table are kept, and their sum.
QEM_VECTOR_CLONES std::int64_t summarise_row(const std::int32_t* b, std::int32_t n, std::int32_t lowest,
                                             std::int8_t* kept)
{
    std::int64_t sum = 0;
#pragma omp simd reduction(+ : sum)
    for (std::int32_t x = 0; x < n; ++x) {
        const std::int32_t keep = -(b[x] >= lowest ? 1 : 0);
        kept[x] = static_cast<std::int8_t>(~keep & pixel_class::untrusted);
        sum += b[x] & keep;
    }
    return sum;
}

}  // namespace

void summarise_background(std::span<const std::int32_t> background, std::int32_t nx, std::int32_t ny,
                          bool negative_untrusted, background_summary& out)
{
    const std::int64_t npix = static_cast<std::int64_t>(std::max(nx, 0)) * std::max(ny, 0);
    QEM_CHECK(static_cast<std::int64_t>(background.size()) >= npix, "PROGRAMMING ERROR IN \"MARKPIX2\"");
    out.table = background;
    out.nx = nx;
    out.ny = ny;
    out.kept.resize(static_cast<std::size_t>(npix));
    out.row_sum.resize(static_cast<std::size_t>(std::max(ny, 0)));
    const std::int32_t lowest = negative_untrusted ? 0 : std::numeric_limits<std::int32_t>::min();
    // Rows are independent: on the threads of the current count.
#pragma omp parallel for schedule(static)
    for (std::int32_t y = 0; y < ny; ++y) {
        const std::int64_t start = static_cast<std::int64_t>(y) * nx;
        out.row_sum[static_cast<std::size_t>(y)] =
            summarise_row(background.data() + start, nx, lowest, out.kept.data() + start);
    }
}

std::array<std::int16_t, 300> background_limits(float t)
{
    const float q = std::min(0.9999999f, (1.0f + std::erf(t / 1.4142135f)) * 0.5f);
    const double qd = q;
    std::array<std::int16_t, 300> limits{};
    for (int i = 1; i <= 300; ++i) {
        const double lambda = i / 10.0;
        const double p = std::exp(-lambda);
        if (p > qd) {
            limits[i - 1] = 0;
            continue;
        }
        int n = 0;
        double term = p, sum = p;
        do {
            ++n;
            term = term * lambda / n;
            sum += term;
        } while (!(sum > qd) && n != 127);
        limits[i - 1] = static_cast<std::int16_t>(n);
    }
    return limits;
}

pixel_classification classify_pixels(std::int32_t nbx, std::int32_t nby, std::span<const segment_window> segments,
                                     std::int32_t nx, std::int32_t ny, std::span<const std::int32_t> image,
                                     std::span<const std::int32_t> dark, std::span<const std::int32_t> background,
                                     std::span<const float> gain, float t, float cut, std::span<std::int8_t> classes)
{
    pixel_classification_workspace work;
    return classify_pixels(nbx, nby, segments, nx, ny, image, dark, background, gain, t, cut, classes, work);
}

pixel_classification classify_pixels(std::int32_t nbx, std::int32_t nby, std::span<const segment_window> segments,
                                     std::int32_t nx, std::int32_t ny, std::span<const std::int32_t> image,
                                     std::span<const std::int32_t> dark, std::span<const std::int32_t> background,
                                     std::span<const float> gain, float t, float cut, std::span<std::int8_t> classes,
                                     pixel_classification_workspace& work, const trust_rule& rule)
{
    summarise_background(background, nx, ny, rule.negative_background, work.summary);
    return classify_pixels(nbx, nby, segments, nx, ny, image, dark, work.summary, gain, t, cut, classes, work,
                           rule.minimum_value);
}

pixel_classification classify_pixels(std::int32_t nbx, std::int32_t nby, std::span<const segment_window> segments,
                                     std::int32_t nx, std::int32_t ny, std::span<const std::int32_t> image,
                                     std::span<const std::int32_t> dark, const background_summary& background,
                                     std::span<const float> gain, float t, float cut, std::span<std::int8_t> classes,
                                     pixel_classification_workspace& work, std::int32_t minimum_value)
{
    pixel_classification result;
    work.flag_class.clear();
    if (nx < 1 || ny < 1) return result;
    const std::int64_t npix = static_cast<std::int64_t>(nx) * ny;
    const std::int32_t gw = grid_extent(nx);
    const std::int64_t grid_points = static_cast<std::int64_t>(gw) * grid_extent(ny);
    QEM_CHECK(static_cast<std::int64_t>(image.size()) >= npix && background.nx == nx && background.ny == ny &&
                  static_cast<std::int64_t>(background.table.size()) >= npix &&
                  static_cast<std::int64_t>(classes.size()) >= npix &&
                  static_cast<std::int64_t>(dark.size()) >= grid_points &&
                  static_cast<std::int64_t>(gain.size()) >= grid_points,
              "PROGRAMMING ERROR IN \"MARKPIX2\"");

    const std::int64_t wx = 2 * static_cast<std::int64_t>(nbx) + 1;
    const std::int64_t wy = 2 * static_cast<std::int64_t>(nby) + 1;
    const bool window_fits = wx >= 1 && wy >= 1 && wx <= nx && wy <= ny;
    frame_pass p{image.data(),
                 background.kept.data(),
                 background.table.data(),
                 background.row_sum.data(),
                 dark,
                 gain,
                 nx,
                 ny,
                 gw,
                 nbx,
                 nby,
                 wx,
                 wy,
                 window_fits ? 1.0f + t * std::sqrt(4.0f / static_cast<float>(wx * wy - 1)) : 1.0f,
                 std::max(0, minimum_value),
                 classes.data(),
                 &work};
    p.has_dark = std::any_of(dark.begin(), dark.begin() + grid_points, [](std::int32_t d) { return d != 0; });
    work.prepared.assign(static_cast<std::size_t>(ny), 0);
    work.row_maximum.resize(static_cast<std::size_t>(ny));

    if (window_fits) {
        work.column_grid.resize(static_cast<std::size_t>(nx));
        for (std::int32_t x = 1; x <= nx; ++x) work.column_grid[static_cast<std::size_t>(x - 1)] = (x - 2) / 4;
        // The fast pass needs a dark current that is not negative, so that value minus dark
        // cannot overflow; it checks the size of the values row by row itself.
        const std::int32_t minimum_dark = *std::min_element(dark.begin(), dark.begin() + grid_points);
        for (const segment_window& seg : segments) {
            // Bounds outside the frame cannot be scanned; the part inside it is.
            const segment_window inside = {std::max(seg[0], 1), std::min(seg[1], nx), std::max(seg[2], 1),
                                           std::min(seg[3], ny)};
            if (inside[0] > inside[1] || inside[2] > inside[3]) continue;
            const std::size_t before = p.flags;
            if (minimum_dark >= 0 && window_pass_fast(p, inside)) continue;
            drop_flags(p, before);
            window_pass_general(p, inside);
        }
    }
    for (std::int32_t y = 1; y <= ny; ++y) ensure_prepared(p, y);
    if (!window_fits) return result;

    // The values and table entries of the flagged pixels, and the scale from the pixels that
    // are still background.
    // The table is read at the flagged pixels only; they lie in increasing order, and are
    // fetched ahead so that the reads overlap.
    const std::size_t m = p.flags;
    work.flag_background.resize(m);
    std::int64_t image_sum = p.image_sum - p.dark_sum, background_sum = p.background_sum;
    constexpr std::size_t ahead = 16;
    for (std::size_t j = 0; j < m; ++j) {
        if (j + ahead < m) __builtin_prefetch(p.background + work.flag_index[j + ahead]);
        const std::int32_t k = work.flag_index[j];
        const std::int32_t b = p.background[k];
        work.flag_background[j] = b;
        image_sum -= work.flag_value[j];
        if (p.has_dark) image_sum += dark_at(p, k % nx + 1, k / nx + 1);
        background_sum -= b;
    }
    if (background_sum > 0) result.scale = static_cast<float>(image_sum) / static_cast<float>(background_sum);

    work.flag_class.resize(m);
    decide(m, work.flag_background.data(), work.flag_excess.data(), work.flag_gain.data(), background_limits(t),
           result.scale, t, cut, work.flag_class.data(), work, result);
    for (std::size_t j = 0; j < m; ++j) {
        if (j + ahead < m) __builtin_prefetch(p.cls + work.flag_index[j + ahead], 1);
        p.cls[work.flag_index[j]] = work.flag_class[j];
    }
    return result;
}

}  // namespace qem::pixels

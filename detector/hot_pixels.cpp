// Hot pixels of the background frames.
#include "detector/hot_pixels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "toolkit/fortran_format.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::detector {

namespace {

// The first, cheap test of every pixel is the noise test against the highest valid neighbour
// in single precision, with 19 in place of 20 so that rounding never drops a pixel that the
// full test would take.
constexpr float first_noise_square = (noise_factor - 1.0) * (noise_factor - 1.0);
constexpr std::int32_t no_neighbour = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t no_low = std::numeric_limits<std::int32_t>::max();

// The full test of a pixel that passed the first one, over its valid neighbours only.
bool stands_out(const std::int32_t* above, const std::int32_t* row, const std::int32_t* below, std::size_t x,
                std::int32_t minimum_valid)
{
    const std::int32_t around[8] = {above[x - 1], above[x], above[x + 1], row[x - 1],
                                    row[x + 1],   below[x - 1], below[x], below[x + 1]};
    std::int32_t high = 0, low = 0;
    int valid = 0;
    for (const std::int32_t u : around) {
        if (u < minimum_valid) continue;
        high = valid == 0 ? u : std::max(high, u);
        low = valid == 0 ? u : std::min(low, u);
        ++valid;
    }
    if (valid < minimum_neighbours) return false;
    const double excess = static_cast<double>(row[x]) - static_cast<double>(high);
    const double spread = static_cast<double>(high) - static_cast<double>(low);
    const double noise = std::sqrt(std::max(static_cast<double>(high), 0.0) + 1.0);
    return excess > spread_factor * spread && excess > noise_factor * noise;
}

// A cluster of hot pixels: pixels 8-connected to each other that all stand far above the ring
// of their neighbours, so that none of them stands above all eight of its own.
constexpr int largest_cluster = 3;

struct cluster {
    std::int64_t x[largest_cluster], y[largest_cluster];
    int size = 0;
    bool contains(std::int64_t cx, std::int64_t cy) const
    {
        for (int k = 0; k < size; ++k)
            if (x[k] == cx && y[k] == cy) return true;
        return false;
    }
};

// Grows a cluster from (x, y), the highest valid pixel of its neighbourhood, by the highest
// valid neighbour of the cluster, and tests each cluster of 2 to largest_cluster pixels as a
// single pixel is tested, its lowest pixel against the highest and the lowest of the valid
// pixels around it. Appends the pixels of the first cluster that passes, when (x, y) is its
// highest pixel (the first in the frame among equal ones), so that it is found once. A
// reflection spreads over a core of 2 x 2 pixels or more, which never is such a cluster.
void add_hot_cluster(std::span<const std::int32_t> frame, std::span<const std::int8_t> mask, std::int64_t nx,
                     std::int64_t ny, std::int32_t minimum_valid, std::int64_t x, std::int64_t y,
                     std::vector<std::uint32_t>& hits)
{
    const auto value = [&](std::int64_t cx, std::int64_t cy) {
        return cx < 0 || cx >= nx || cy < 0 || cy >= ny ? no_neighbour : frame[static_cast<std::size_t>(cy * nx + cx)];
    };
    cluster c;
    c.x[0] = x;
    c.y[0] = y;
    c.size = 1;
    while (c.size < largest_cluster) {
        // The highest valid neighbour of the cluster joins it; then the ring is what is left.
        std::int32_t best = no_neighbour;
        std::int64_t bx = 0, by = 0;
        for (int k = 0; k < c.size; ++k)
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dx = -1; dx <= 1; ++dx) {
                    const std::int64_t cx = c.x[k] + dx, cy = c.y[k] + dy;
                    const std::int32_t v = value(cx, cy);
                    if (v < minimum_valid || v <= best || c.contains(cx, cy)) continue;
                    best = v;
                    bx = cx;
                    by = cy;
                }
        if (best == no_neighbour) return;
        c.x[c.size] = bx;
        c.y[c.size] = by;
        ++c.size;

        std::int32_t lowest_inside = std::numeric_limits<std::int32_t>::max(), high = 0, low = 0;
        int valid = 0;
        for (int k = 0; k < c.size; ++k) lowest_inside = std::min(lowest_inside, value(c.x[k], c.y[k]));
        for (int k = 0; k < c.size; ++k)
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dx = -1; dx <= 1; ++dx) {
                    const std::int64_t cx = c.x[k] + dx, cy = c.y[k] + dy;
                    const std::int32_t u = value(cx, cy);
                    if (u < minimum_valid || c.contains(cx, cy)) continue;
                    high = valid == 0 ? u : std::max(high, u);
                    low = valid == 0 ? u : std::min(low, u);
                    ++valid;
                }
        if (valid < minimum_neighbours) return;
        const double excess = static_cast<double>(lowest_inside) - static_cast<double>(high);
        const double spread = static_cast<double>(high) - static_cast<double>(low);
        const double noise = std::sqrt(std::max(static_cast<double>(high), 0.0) + 1.0);
        if (!(excess > spread_factor * spread && excess > noise_factor * noise)) continue;
        const std::int32_t top = value(x, y);
        for (int k = 1; k < c.size; ++k) {
            const std::int32_t v = value(c.x[k], c.y[k]);
            if (v > top || (v == top && c.y[k] * nx + c.x[k] < y * nx + x)) return;
        }
        for (int k = 0; k < c.size; ++k) {
            const std::size_t i = static_cast<std::size_t>(c.y[k] * nx + c.x[k]);
            if (mask[i] == 0) hits.push_back(static_cast<std::uint32_t>(i));
        }
        return;
    }
}

}  // namespace

void find_standing_out_pixels(std::span<const std::int32_t> frame, std::span<const std::int8_t> mask, std::int32_t nx,
                              std::int32_t ny, std::int32_t minimum_valid, std::vector<std::uint32_t>& hits)
{
    if (nx < 3 || ny < 3) return;
    const std::size_t w = static_cast<std::size_t>(nx);
    // Per column, the highest valid value above and below the row, and of all three rows: the
    // highest valid neighbour of pixel x is the highest of columns x - 1 and x + 1 and of the
    // pixels above and below it. A value below the minimum valid one counts as no value.
    // The lowest valid value of the three rows per column, for the first test of a cluster.
    std::vector<std::int32_t> vertical(w), column(w), vertical_low(w), column_low(w);
    std::vector<std::int32_t> column_valid(w);
    std::vector<std::uint8_t> candidate(w), cluster_candidate(w);
    std::int32_t* const v = vertical.data();
    std::int32_t* const c = column.data();
    std::int32_t* const vl = vertical_low.data();
    std::int32_t* const cl = column_low.data();
    std::uint8_t* const flag = candidate.data();
    std::uint8_t* const cluster_flag = cluster_candidate.data();
    std::int32_t* const cn = column_valid.data();
    const std::int32_t m = minimum_valid;
    const std::size_t first_hit = hits.size();
    for (std::size_t y = 1; y + 1 < static_cast<std::size_t>(ny); ++y) {
        const std::int32_t* above = frame.data() + (y - 1) * w;
        const std::int32_t* row = above + w;
        const std::int32_t* below = row + w;
#pragma omp simd
        for (std::size_t x = 0; x < w; ++x) {
            const std::int32_t a = above[x], b = below[x], r = row[x];
            const std::int32_t va = a >= m ? a : no_neighbour, vb = b >= m ? b : no_neighbour;
            const std::int32_t vr = r >= m ? r : no_neighbour;
            const std::int32_t vab = va > vb ? va : vb;
            v[x] = vab;
            c[x] = vab > vr ? vab : vr;
            const std::int32_t la = a >= m ? a : no_low, lb = b >= m ? b : no_low, lr = r >= m ? r : no_low;
            const std::int32_t lab = la < lb ? la : lb;
            vl[x] = lab;
            cl[x] = lab < lr ? lab : lr;
            cn[x] = (a >= m) + (b >= m) + (r >= m);
        }
        // Single precision errs by far less than the margin of 1 in 20 for any 32-bit values.
        // A pixel of a cluster is at least 20 times the noise above the highest pixel around the
        // cluster, and so above the lowest of its own neighbours when one of them lies around
        // it; when the cluster holds every valid neighbour (the others below the minimum valid
        // value), the cluster is tried without that test.
        int any = 0;
#pragma omp simd reduction(| : any)
        for (std::size_t x = 1; x < w - 1; ++x) {
            const std::int32_t high = std::max(std::max(c[x - 1], c[x + 1]), v[x]);
            const float excess = static_cast<float>(row[x]) - static_cast<float>(high);
            const float level = static_cast<float>(std::max(high, 0)) + 1.0f;
            const int passed = (row[x] > high) & (high != no_neighbour) & (excess * excess > first_noise_square * level);
            flag[x] = static_cast<std::uint8_t>(passed);
            const std::int32_t lowest = std::min(std::min(cl[x - 1], cl[x + 1]), vl[x]);
            const float rise = static_cast<float>(row[x]) - static_cast<float>(lowest);
            const float base = static_cast<float>(std::max(lowest, 0)) + 1.0f;
            // The valid neighbours of a valid pixel, fewer than a cluster's other pixels.
            const int few = cn[x - 1] + cn[x] + cn[x + 1] - 1 < largest_cluster;
            const int clustered =
                (row[x] >= high) & (high != no_neighbour) &
                (((lowest != no_low) & (rise > 0.0f) & (rise * rise > first_noise_square * base)) | few);
            cluster_flag[x] = static_cast<std::uint8_t>(clustered);
            any |= passed | clustered;
        }
        if (!any) continue;
        const std::int8_t* trust = mask.data() + y * w;
        for (std::size_t x = 1; x + 1 < w; ++x) {
            if (row[x] < m) continue;
            // A pixel that passes the first test but not the full one, as a pixel of 500 beside
            // one of 150 on a background of 1, may still be the top of a cluster.
            if (flag[x] && stands_out(above, row, below, x, m)) {
                if (trust[x] == 0) hits.push_back(static_cast<std::uint32_t>(y * w + x));
            } else if (cluster_flag[x]) {
                add_hot_cluster(frame, mask, nx, ny, m, static_cast<std::int64_t>(x), static_cast<std::int64_t>(y), hits);
            }
        }
    }
    // A cluster may hold pixels of the rows before; the hits of the frame in increasing order.
    std::sort(hits.begin() + static_cast<std::ptrdiff_t>(first_hit), hits.end());
    hits.erase(std::unique(hits.begin() + static_cast<std::ptrdiff_t>(first_hit), hits.end()), hits.end());
}

std::int32_t hot_frames_required(std::int32_t read) { return std::max(2, read - read / 2); }

std::vector<hot_pixel> hot_pixels_of(std::vector<std::uint32_t>& hits, std::int32_t frames_read)
{
    std::sort(hits.begin(), hits.end());
    const std::int32_t required = hot_frames_required(frames_read);
    std::vector<hot_pixel> hot;
    for (std::size_t i = 0; i < hits.size();) {
        std::size_t j = i;
        while (j < hits.size() && hits[j] == hits[i]) ++j;
        const std::int32_t n = static_cast<std::int32_t>(j - i);
        if (n >= required) hot.push_back({hits[i], n});
        i = j;
    }
    return hot;
}

void report_hot_pixels(toolkit::report_sink& report, std::span<const hot_pixel> hot, std::int32_t nx,
                       std::int32_t frames_read)
{
    if (hot.empty()) return;
    report.both("");
    report.warning(std::to_string(hot.size()) +
                   " HOT PIXELS ARE UNTRUSTED: THEY STAND FAR ABOVE THEIR NEIGHBOURS ON MOST BACKGROUND FRAMES");
    static const toolkit::fortran_format head("(' HOT PIXEL       X       Y  FRAMES (OF',I7,')')");
    static const toolkit::fortran_format line("(10X,2I8,I8)");
    report.line(head(frames_read));
    const std::size_t w = static_cast<std::size_t>(nx);
    const std::size_t listed = std::min(hot.size(), listed_hot_pixels);
    for (std::size_t i = 0; i < listed; ++i) {
        const std::uint32_t k = hot[i].index;
        report.line(line(static_cast<long long>(k % w + 1), static_cast<long long>(k / w + 1), hot[i].frames));
    }
    if (listed < hot.size()) {
        static const toolkit::fortran_format more("(' ... AND',I9,' MORE HOT PIXELS, NOT LISTED')");
        report.line(more(static_cast<long long>(hot.size() - listed)));
    }
}

}  // namespace qem::detector

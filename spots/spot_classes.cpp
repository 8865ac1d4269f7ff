// Classes of used strong pixels in key order, and their measurement.
#include "spots/spot_classes.hpp"

#include <algorithm>
#include <cmath>

#include "toolkit/threads.hpp"

namespace qem::spots {

namespace {

// Union-find over positions. A parent never lies after its child, so a class's root is its
// first position, the pixel that comes first in key order.
std::int32_t find_root(std::int32_t* parent, std::int32_t p)
{
    while (parent[p] != p) {
        parent[p] = parent[parent[p]];
        p = parent[p];
    }
    return p;
}

void unite(std::int32_t* parent, std::int32_t a, std::int32_t b)
{
    a = find_root(parent, a);
    b = find_root(parent, b);
    if (a < b)
        parent[b] = a;
    else if (b < a)
        parent[a] = b;
}

// Unites the pixels of listed frame k with the same pixels of listed frame k - 1 when that is
// the frame just before it.
void unite_with_previous_frame(const used_pixels& px, std::size_t k, std::int32_t* parent)
{
    if (k == 0 || px.frame[k - 1] != px.frame[k] - 1) return;
    const std::int32_t* idx = px.index.data();
    std::int64_t a = px.start[k - 1];
    const std::int64_t a_end = px.start[k];
    const std::int64_t b_end = px.start[k + 1];
    for (std::int64_t b = px.start[k]; b < b_end && a < a_end; ++b) {
        while (a < a_end && idx[a] < idx[b]) ++a;
        if (a < a_end && idx[a] == idx[b]) unite(parent, static_cast<std::int32_t>(a), static_cast<std::int32_t>(b));
    }
}

// Unites the pixels of listed frame k with their left and upper neighbours in the same
// segment. The pixel above is found by a second walk along the frame's sorted list.
void unite_within_frame(const used_pixels& px, std::size_t k, std::int32_t nx, const segment_rows& segments,
                        std::int32_t* parent)
{
    const std::int32_t* idx = px.index.data();
    const std::int64_t first = px.start[k], end = px.start[k + 1];
    std::int64_t up = first;
    for (std::int64_t p = first; p < end; ++p) {
        const std::int32_t i = idx[p] - 1;  // from 0
        const std::int32_t y = i / nx, x = i - y * nx;
        const std::int16_t* row = segments.row(y);
        // A pixel of the first column has no left neighbour: the pixel before it in storage
        // order ends the previous row.
        if (p > first && idx[p - 1] == idx[p] - 1 && x != 0 && row[x] == row[x - 1])
            unite(parent, static_cast<std::int32_t>(p - 1), static_cast<std::int32_t>(p));
        if (y > 0) {
            const std::int32_t above = idx[p] - nx;
            while (idx[up] < above) ++up;  // stops at p at the latest
            if (idx[up] == above && row[x] == segments.row(y - 1)[x])
                unite(parent, static_cast<std::int32_t>(up), static_cast<std::int32_t>(p));
        }
    }
}

// The first listed frame of each of up to `runs` runs of about equal numbers of pixels, and
// the end of the last.
std::vector<std::size_t> frame_runs(const used_pixels& px, std::int32_t runs)
{
    const std::size_t frames = px.frames();
    std::vector<std::size_t> bounds{0};
    const std::int64_t total = px.size();
    const std::int64_t n = std::max<std::int64_t>(1, runs);
    for (std::size_t k = 1; k < frames; ++k) {
        const std::int64_t wanted = total * static_cast<std::int64_t>(bounds.size()) / n;
        if (static_cast<std::int64_t>(bounds.size()) < n && px.start[k] >= wanted && k > bounds.back())
            bounds.push_back(k);
    }
    bounds.push_back(frames);
    if (frames == 0) bounds = {0, 0};
    return bounds;
}

}  // namespace

std::vector<std::int16_t> segment_map(std::int32_t nx, std::int32_t ny,
                                      std::span<const pixels::segment_window> segments)
{
    std::vector<std::int16_t> map(static_cast<std::size_t>(nx) * static_cast<std::size_t>(std::max(ny, 0)), 0);
    for (std::int32_t y = 1; y <= ny; ++y) {
        std::int16_t* row = map.data() + static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(nx);
        for (std::size_t s = 0; s < segments.size(); ++s) {
            const pixels::segment_window& w = segments[s];
            if (y < w[2] || y > w[3]) continue;
            const std::int32_t x1 = std::max(w[0], 1), x2 = std::min(w[1], nx);
            if (x1 <= x2) std::fill(row + (x1 - 1), row + x2, static_cast<std::int16_t>(s + 1));
        }
    }
    return map;
}

segment_rows::segment_rows(std::int32_t nx, std::int32_t ny, std::span<const pixels::segment_window> segments)
    : nx_(static_cast<std::size_t>(std::max(nx, 0))), kind_(static_cast<std::size_t>(std::max(ny, 0)), 0)
{
    // A row's kind is the list of the segments that cross it.
    std::vector<std::vector<std::size_t>> crossing;
    std::vector<std::size_t> here;
    for (std::int32_t y = 1; y <= ny; ++y) {
        here.clear();
        for (std::size_t s = 0; s < segments.size(); ++s)
            if (segments[s][2] <= y && y <= segments[s][3]) here.push_back(s);
        const auto known = std::find(crossing.begin(), crossing.end(), here);
        kind_[static_cast<std::size_t>(y - 1)] = static_cast<std::int32_t>(known - crossing.begin());
        if (known != crossing.end()) continue;
        crossing.push_back(here);
        kinds_.resize(kinds_.size() + nx_, 0);
        std::int16_t* row = kinds_.data() + kinds_.size() - nx_;
        for (const std::size_t s : here) {
            const std::int32_t x1 = std::max(segments[s][0], 1), x2 = std::min(segments[s][1], nx);
            if (x1 <= x2) std::fill(row + (x1 - 1), row + x2, static_cast<std::int16_t>(s + 1));
        }
    }
}

std::int64_t label_classes(const used_pixels& px, std::int32_t nx, const segment_rows& segments, std::int32_t runs,
                           std::int32_t threads, std::vector<std::int32_t>& root)
{
    const std::int64_t n = px.size();
    std::vector<std::int32_t> parent(static_cast<std::size_t>(n));
    root.resize(static_cast<std::size_t>(n));
    const std::vector<std::size_t> bounds = frame_runs(px, runs);
    const std::int32_t run_count = static_cast<std::int32_t>(bounds.size() - 1);
    std::int32_t* par = parent.data();
    threads::thread_count_scope scope(threads);

    // Each run on its own: its unions stay inside its positions. Its parents are then made
    // to point straight at their roots, which lie inside the run as well.
#pragma omp parallel for schedule(dynamic, 1)
    for (std::int32_t r = 0; r < run_count; ++r) {
        const std::size_t k0 = bounds[static_cast<std::size_t>(r)], k1 = bounds[static_cast<std::size_t>(r) + 1];
        const std::int64_t p0 = px.start[k0], p1 = px.start[k1];
        for (std::int64_t p = p0; p < p1; ++p) par[p] = static_cast<std::int32_t>(p);
        for (std::size_t k = k0; k < k1; ++k) {
            unite_within_frame(px, k, nx, segments, par);
            if (k > k0) unite_with_previous_frame(px, k, par);
        }
        for (std::int64_t p = p0; p < p1; ++p) par[p] = par[par[p]];
    }

    // Where two runs meet, their first and last frames.
    for (std::int32_t r = 1; r < run_count; ++r)
        unite_with_previous_frame(px, bounds[static_cast<std::size_t>(r)], par);

    std::int64_t classes = 0;
    std::int32_t* out = root.data();
#pragma omp parallel for schedule(static) reduction(+ : classes)
    for (std::int64_t p = 0; p < n; ++p) {
        std::int32_t q = par[p];
        while (par[q] != q) q = par[q];
        out[p] = q;
        classes += q == p ? 1 : 0;
    }
    return classes;
}

void measure_classes(const used_pixels& px, std::span<const std::int32_t> root, std::int32_t nx,
                     std::int32_t minimum_pixels, float maximum_offset, std::vector<measured_spot>& spots)
{
    spots.clear();
    struct sums {
        float w = 0.0f, x = 0.0f, y = 0.0f, f = 0.0f, wmax = -1.0f;
        std::int32_t xmax = 0, ymax = 0;
        std::int64_t pixels = 0;
    };
    // Classes numbered in the order of their roots, so that their sums stay in key order.
    const std::int64_t n = px.size();
    std::vector<std::int32_t> number(static_cast<std::size_t>(n));
    std::vector<sums> classes;
    for (std::size_t k = 0; k < px.frames(); ++k) {
        const auto f = static_cast<float>(px.frame[k]);
        for (std::int64_t p = px.start[k]; p < px.start[k + 1]; ++p) {
            const std::int32_t r = root[static_cast<std::size_t>(p)];
            if (r == p) {
                number[static_cast<std::size_t>(p)] = static_cast<std::int32_t>(classes.size());
                classes.emplace_back();
            }
            sums& c = classes[static_cast<std::size_t>(number[static_cast<std::size_t>(r)])];
            const std::int32_t i = px.index[static_cast<std::size_t>(p)] - 1;
            const std::int32_t x = i % nx + 1, y = i / nx + 1;
            const auto w = static_cast<float>(px.value[static_cast<std::size_t>(p)]);
            c.w += w;
            c.x += static_cast<float>(x) * w;
            c.y += static_cast<float>(y) * w;
            c.f += f * w;
            if (w > c.wmax) {
                c.wmax = w;
                c.xmax = x;
                c.ymax = y;
            }
            ++c.pixels;
        }
    }
    for (const sums& c : classes) {
        if (c.pixels < minimum_pixels) continue;
        const float xc = c.x / c.w, yc = c.y / c.w, fz = c.f / c.w;
        const float offset =
            std::max(std::fabs(xc - static_cast<float>(c.xmax)), std::fabs(yc - static_cast<float>(c.ymax)));
        if (!(offset > maximum_offset)) spots.push_back({xc, yc, fz, c.w});
    }
}

}  // namespace qem::spots

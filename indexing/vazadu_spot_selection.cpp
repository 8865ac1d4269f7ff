// Selection and resolution ordering of the spots to be indexed.
#include "indexing/vazadu_spot_selection.hpp"

#include <array>
#include <cmath>
#include <utility>

namespace qem::indexing {

namespace {

// The spindle angle of frame coordinate z.
float spindle_angle(const vazadu_geometry& g, float z) { return g.phi0 + z * g.experiment.oscillation_range; }

bool in_spot_range(float z, std::span<const frame_range> ranges)
{
    for (const frame_range& r : ranges)
        if (z + 0.5f >= static_cast<float>(r.first) && static_cast<float>(r.last) >= z - 0.5f) return true;
    return false;
}

}  // namespace

spot_selection select_indexing_spots(const formats::spot_list& list, const vazadu_arguments& args,
                                     const vazadu_geometry& g)
{
    spot_selection out;
    out.read = list.size();
    out.spots.reserve(list.size());
    const float nx = static_cast<float>(args.geometry.nx), ny = static_cast<float>(args.geometry.ny);
    const float low = args.include_resolution[0], high = args.include_resolution[1];
    for (const formats::spot& s : list) {
        // Offsets from the detector centre are scaled by its size, so r is 1 at the middle of an
        // edge and about 1.41 in a corner. With nx = 1000, x = 1000 on the centre line gives u =
        // 0.5, v = 0 and r = 1.
        const float u = (s.x - 0.5f * nx) / nx, v = (s.y - 0.5f * ny) / ny;
        const float r = 2.0f * std::sqrt(u * u + v * v);
        // Written as a negated test so that a NaN radius is rejected too.
        if (!(args.trusted_inner <= r && r <= args.trusted_outer)) continue;
        if (!in_spot_range(s.z, args.spot_ranges)) continue;

        // Segments are numbered from 1, and the number must not exceed the size of `g.segments`.
        const toolkit::segment_geometry_record& seg = g.segments[static_cast<std::size_t>(s.segment - 1)];
        float lab[3];
        for (int i = 0; i < 3; ++i) lab[i] = s.x * seg.a[i] + s.y * seg.b[i] + seg.c[i];
        // Including the wavelength makes `lab / length` a vector of length 1/wavelength, the scale
        // of the incident wave vector subtracted below. A distance of 100 at wavelength 2 gives
        // 200, hence a vector of length 0.5.
        const float length = std::sqrt(lab[0] * lab[0] + lab[1] * lab[1] + lab[2] * lab[2]) * g.experiment.wavelength;
        if (!(length > 0)) continue;
        float p[3];
        for (int i = 0; i < 3; ++i) p[i] = lab[i] / length - g.experiment.incident_beam[i];
        const float dstar = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);

        // `dstar` is 1/d, so the products compare spacings without dividing. With limits 32 and 2,
        // d = 32 is dropped and d = 2 is kept; a high limit of 0 cuts nothing.
        if (dstar * low <= 1.0f || dstar * high > 1.0f) continue;
        bool excluded = false;
        for (const resolution_limits& e : args.exclude_resolution)
            if (dstar * e.first > 1.0f && dstar * e.second < 1.0f) excluded = true;
        if (excluded) continue;

        // The key is a whole number, 1600 for d = 2, so spots of nearly equal resolution can share
        // one.
        out.spots.push_back(s.x, s.y, spindle_angle(g, s.z), static_cast<float>(std::lround(3200.0f * dstar)),
                            static_cast<std::int16_t>(s.segment));
    }
    return out;
}

vazadu_spots all_spots(const formats::spot_list& list, const vazadu_geometry& g)
{
    vazadu_spots out;
    out.reserve(list.size());
    for (const formats::spot& s : list)
        out.push_back(s.x, s.y, spindle_angle(g, s.z), s.intensity, static_cast<std::int16_t>(s.segment));
    return out;
}

// The h, k and l columns stay where they are, so sort before indexing or index again afterwards.
void sort_by_resolution(vazadu_spots& s)
{
    const std::size_t n = s.size();
    // The upper bound goes with the 32 stack entries: the part partitioned next is at most half
    // the interval, so 2000000000 spots need no more than about 31 waiting intervals.
    if (n < 2 || n > 2000000000u) return;
    const auto exchange = [&s](std::size_t i, std::size_t j) {
        std::swap(s.key[i], s.key[j]);
        std::swap(s.x[i], s.x[j]);
        std::swap(s.y[i], s.y[j]);
        std::swap(s.phi[i], s.phi[j]);
        std::swap(s.segment[i], s.segment[j]);
    };
    // Intervals are held 1-based as signed values so that j may run below the interval.
    std::array<std::pair<long, long>, 32> stack{};
    int top = 0;
    long low = 1, high = static_cast<long>(n);
    for (;;) {
        if (high - low < 1) {
            if (top == 0) break;
            --top;
            low = stack[static_cast<std::size_t>(top)].first;
            high = stack[static_cast<std::size_t>(top)].second;
            continue;
        }
        const float pivot = s.key[static_cast<std::size_t>((low + high) / 2 - 1)];
        long i = low, j = high;
        // Both scans stop at keys equal to the pivot, which keeps them inside the interval and
        // splits runs of equal keys evenly: four equal keys end with i = 3 and j = 2.
        while (i <= j) {
            while (s.key[static_cast<std::size_t>(i - 1)] < pivot) ++i;
            while (s.key[static_cast<std::size_t>(j - 1)] > pivot) --j;
            if (i <= j) {
                exchange(static_cast<std::size_t>(i - 1), static_cast<std::size_t>(j - 1));
                ++i;
                --j;
            }
        }
        // The larger part waits on the stack; the smaller one is partitioned next.
        if (j - low > high - i) {
            if (j - low >= 1) stack[static_cast<std::size_t>(top++)] = {low, j};
            low = i;
        } else {
            if (high - i >= 1) stack[static_cast<std::size_t>(top++)] = {i, high};
            high = j;
        }
    }
}

double spindle_spread(std::span<const float> phi)
{
    double mean = 0, m2 = 0;
    std::size_t count = 0;
    for (const float v : phi) {
        ++count;
        // Running update in one pass, without a difference of large sums of squares. `d` uses the
        // old mean and the next factor the new one: for 1 and 3, d = 2, the mean becomes 2, m2 = 2
        // * 1 = 2 and the spread is 1.
        const double d = v - mean;
        mean += d / static_cast<double>(count);
        m2 += d * (v - mean);
    }
    return count > 0 ? std::sqrt(m2 / static_cast<double>(count)) : 0.0;
}

}  // namespace qem::indexing

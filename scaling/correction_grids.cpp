// Ranges, grid points and interpolation weights of the correction factors.
#include "scaling/correction_grids.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <string_view>

#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/rounding.hpp"

namespace qem::scaling {

namespace {

// Turns the observations of each data set into interpolation grids for its correction factors. The
// ranges found by data_set_ranges_of must stand in problem.sets before choose_grid_points weighs
// them against the usable counts to get the number of points per axis. lay_out_grid_coordinates
// then puts the coordinates of those points into one shared array and records where each axis of a
// set begins. Once that layout is in problem.grids, make_type_table assigns consecutive factor
// addresses per selected group. grid_weights_at joins the two, mapping the position of an
// observation to a few factor addresses and their weights.
[[noreturn]] void stop(const scaling_problem& problem, const std::string& text)
{
    if (problem.report) problem.report->fatal(text);
    fail(text);
}

// A plain case-sensitive substring test, so a stem such as MODULA also matches longer spellings of
// the word.
bool names(std::string_view corrections, std::string_view word)
{
    return corrections.find(word) != std::string_view::npos;
}

using toolkit::nint;

// The surface points relative to the centre of the detector, in units of the half ranges: the
// centre, four points at r = sqrt(3/13) on the diagonals and eight at r = sqrt(9/13) between
// them, so that the thirteen points share the area of the ellipse about equally.
struct surface_offset {
    float u, v;
};

// The table is built on the first call and shared afterwards. The squared radii are midpoints in
// area: the centre owns r^2 up to 1/13, the inner ring 1/13 to 5/13 (middle 3/13) and the outer
// ring 5/13 to 1 (middle 9/13).
const std::array<surface_offset, 13>& surface_offsets()
{
    static const std::array<surface_offset, 13> table = [] {
        // Zero initialisation already places entry 0 at the centre, so the loops fill just 1 to 4
        // and 5 to 12.
        std::array<surface_offset, 13> t{};
        const float inner = 0.48038447f, outer = 0.8320503f;
        const double degree = std::numbers::pi / 180.0;
        for (int i = 0; i < 4; ++i) {
            const double phi = (45.0 + 90.0 * i) * degree;
            t[static_cast<std::size_t>(1 + i)] = {inner * static_cast<float>(std::cos(phi)),
                                                  inner * static_cast<float>(std::sin(phi))};
        }
        for (int i = 0; i < 8; ++i) {
            // Angles 22.5, 67.5 and so on up to 337.5 degrees, two in each quadrant on either side
            // of the inner point.
            const double phi = (22.5 + 45.0 * i) * degree;
            t[static_cast<std::size_t>(5 + i)] = {outer * static_cast<float>(std::cos(phi)),
                                                  outer * static_cast<float>(std::sin(phi))};
        }
        return t;
    }();
    return table;
}

// The nearest points of one axis, sorted by squared distance; a later candidate displaces an
// earlier one only when strictly nearer.
struct nearest_points {
    int count = 0;
    std::array<std::int32_t, 3> index{};
    std::array<float, 3> d2{};
    std::array<float, 3> weight{};

    // One step of an insertion sort into a list of at most `capacity` entries. With capacity 2 and
    // stored distances 1 and 4, offering 2 replaces the 4, while offering 5 changes nothing. Equal
    // distances are passed over, so the order of the offers decides ties. A NaN distance sorts
    // behind what is stored and enters just while there is room.
    void offer(int capacity, std::int32_t i, float d)
    {
        int at = 0;
        while (at < count && !(d2[static_cast<std::size_t>(at)] > d)) ++at;
        if (at >= capacity) return;
        // In a full list the shift starts at the last slot, so the farthest entry is overwritten
        // and nothing is written beyond the capacity.
        const int last = std::min(count, capacity - 1);
        for (int j = last; j > at; --j) {
            index[static_cast<std::size_t>(j)] = index[static_cast<std::size_t>(j - 1)];
            d2[static_cast<std::size_t>(j)] = d2[static_cast<std::size_t>(j - 1)];
        }
        index[static_cast<std::size_t>(at)] = i;
        d2[static_cast<std::size_t>(at)] = d;
        count = std::min(count + 1, capacity);
    }

    // Squared distances 1 and 4 give raw weights 1 and 0.25, normalised to 0.8 and 0.2. Needs d2
    // sorted, because d2[0] is taken as the nearest.
    void weigh()
    {
        float sum = 0.0f;
        for (int j = 0; j < count; ++j) {
            const std::size_t s = static_cast<std::size_t>(j);
            // A zero distance gets 1 directly, which avoids 0/0; the points behind it then get 0 /
            // d2 = 0. Two points at distance zero share the weight equally.
            weight[s] = d2[s] <= 0.0f ? 1.0f : d2[0] / d2[s];
            sum += weight[s];
        }
        if (sum > 1e-6f)
            for (int j = 0; j < count; ++j) weight[static_cast<std::size_t>(j)] /= sum;
    }
};

// The returned indices count from `offset`, not from the start of the coordinates. On an axis with
// one point the capacity is 1, and that point takes the whole weight at any finite distance.
nearest_points nearest_on_line(std::span<const float> coordinates, std::int32_t offset, std::int32_t n, float at)
{
    nearest_points p;
    const int capacity = std::min<std::int32_t>(2, n);
    const float* c = coordinates.data() + offset;
    const auto d2 = [&](std::int32_t i) {
        const float d = std::fabs(c[i] - at);
        return d * d;
    };
    // The bin centres ascend, so the rounded distances fall towards `at` and rise after it: the
    // two nearest lie next to where `at` falls. A point further left can still win a tie, and
    // ties go to the lower index, so the window reaches left over equal distances; what it
    // finds is what a scan of every point finds, in a few steps wherever `at` lies.
    std::int32_t from = 0, to = n;
    // Short axes are scanned in full, as is an axis whose ends do not ascend or a position that is
    // not finite, since the binary search needs ordered values.
    if (n > 8 && c[0] <= c[n - 1] && std::isfinite(at)) {
        // `pos` is the first centre not below `at`, and 0 or n when `at` lies outside the axis.
        // With n = 20 and pos = 10 the candidates are 7 to 12; with pos = 20 they are 17 to 19.
        const std::int32_t pos = static_cast<std::int32_t>(std::lower_bound(c, c + n, at) - c);
        from = std::max(pos - 3, 0);
        to = std::min(pos + 3, n);
        while (from > 0 && !(d2(from - 1) > d2(from))) --from;
    }
    // Offering in ascending order is what gives ties to the lower index.
    for (std::int32_t i = from; i < to; ++i) p.offer(capacity, i, d2(i));
    p.weigh();
    return p;
}

// The surface points have no order to search by, so each is offered in turn. Their coordinates are
// stored as x, y pairs, hence the stride of 2, while the returned index counts points.
nearest_points nearest_on_surface(std::span<const float> coordinates, std::int32_t offset, std::int32_t n, float x,
                                  float y)
{
    nearest_points p;
    const int capacity = std::min<std::int32_t>(3, n);
    for (std::int32_t i = 0; i < n; ++i) {
        const float dx = coordinates[static_cast<std::size_t>(offset + 2 * i)] - x;
        const float dy = coordinates[static_cast<std::size_t>(offset + 2 * i + 1)] - y;
        const float d = std::sqrt(dx * dx + dy * dy);
        p.offer(capacity, i, d * d);
    }
    p.weigh();
    return p;
}

}  // namespace

std::vector<data_set_ranges> data_set_ranges_of(const observation_arrays& obs, const observation_tables& tables)
{
    const std::int32_t n = tables.lists;
    const std::int32_t m = obs.companion_words;
    // The loop below reads companion words 0, 1 and 2 of an observation, so a shorter record would
    // run into the next one.
    QEM_CHECK(n == 0 || m >= 3, "ASSERT VIOLATION IN \"DATVAR\"");
    std::vector<data_set_ranges> ranges(static_cast<std::size_t>(n));
    // A list without counted observations keeps 0 here, which leads to the bound -0.9 at the end.
    std::vector<float> largest(static_cast<std::size_t>(n), 0.0f);
    for (std::size_t u = 0; u < tables.unique.size(); ++u) {
        // A negative fourth word marks a systematically absent reflection, which must not widen
        // the ranges.
        if (tables.unique[u][3] < 0) continue;
        const float ss = tables.ss[u];
        for (std::int32_t k = 0; k < n; ++k) {
            // Each unique reflection owns 2n words of `runs`: n counts, then n first positions.
            // With n = 3 and u = 2 the counts are words 12 to 14 and the first positions 15 to 17.
            const std::size_t row = 2 * static_cast<std::size_t>(n) * u;
            const std::int32_t count = tables.runs[row + static_cast<std::size_t>(k)];
            if (count <= 0) continue;
            const std::int32_t first = tables.runs[row + static_cast<std::size_t>(n + k)];
            data_set_ranges& r = ranges[static_cast<std::size_t>(k)];
            float& best = largest[static_cast<std::size_t>(k)];
            r.ss_min = std::min(r.ss_min, ss);
            r.ss_max = std::max(r.ss_max, ss);
            for (std::int32_t o = first; o < first + count; ++o) {
                const std::size_t p = static_cast<std::size_t>(o);
                // An observation whose sigma is not positive adds nothing to the largest ratio but
                // still widens the x, y, z ranges below.
                const float sigma = obs.sigmas[p];
                // In double precision, rounded once to single: the single-precision quotient
                // where it exists, the largest real where a tiny sigma would overflow it.
                const double ratio = sigma > 0.0f ? std::fabs(double(obs.intensities[p]) / sigma) : 0.0;
                best = std::max(best, static_cast<float>(std::min(ratio, double(std::numeric_limits<float>::max()))));
                for (std::size_t c = 0; c < 3; ++c) {
                    const float v = obs.companions[p * static_cast<std::size_t>(m) + c];
                    r.lower[c] = std::min(r.lower[c], v);
                    r.upper[c] = std::max(r.upper[c], v);
                }
            }
        }
    }
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        // A largest ratio of 30 gives -0.9 / 900 = -0.001. The bound keeps b * (I/sigma)^2 from
        // falling below -0.9 for the observations of the set, apart from rounding.
        const float best = largest[k];
        // Beyond I/sigma = 1e19 the bound is 0 to single precision (and best^2 would overflow).
        ranges[k].b_lower = best > 1e19f ? 0.0f : best > 1.0f ? -0.9f / (best * best) : -0.9f;
    }
    return ranges;
}

grid_points choose_grid_points(const scaling_problem& problem)
{
    // Both would otherwise make infinite or arbitrary grids; the input reader refuses them too,
    // but the engine has other callers.
    if (!(problem.minref > 0)) stop(problem, "ILLEGAL REFLECTIONS/CORRECTION_FACTOR=");
    // The negated comparison refuses NaN as well as zero and negative values.
    if (!(problem.batchsize > 0.0f)) stop(problem, "ILLEGAL BATCHSIZE=");

    grid_points grid;
    grid.points.resize(problem.sets.size());
    std::int64_t ngrid = 0;
    for (std::size_t k = 0; k < problem.sets.size(); ++k) {
        const data_set& set = problem.sets[k];
        const data_set_ranges& r = set.ranges;
        // The number of factors the data can support: 5000 usable reflections at minref 50 give f
        // = 100. The bin counts below are derived from it.
        const float f = static_cast<float>(problem.usable[k]) / static_cast<float>(problem.minref);
        const std::int64_t whole = static_cast<std::int64_t>(f);
        const bool merged = set.kind < 2;
        // Merged sets, and sets with data for fewer than two factors, keep one point on the axes
        // that test this flag.
        const bool fitted = !merged && whole >= 2;

        std::int32_t nx = 1, ny = 1;
        const float dx = r.upper[0] - r.lower[0], dy = r.upper[1] - r.lower[1];
        // Both extents must exceed 1 because each divides the other below.
        if (fitted && names(set.corrections, "MODULA") && dx > 1.0f && dy > 1.0f) {
            // The two counts multiply to about f and follow the shape of the detector area. With f
            // = 100, dx = 200 and dy = 50, nx = sqrt(400) = 20 and ny = sqrt(25) = 5.
            nx = std::max(1, nint(std::sqrt(f * dx / dy)));
            ny = std::max(1, nint(std::sqrt(f * dy / dx)));
        }

        std::int32_t nbatch = 1;
        if (fitted) {
            if (set.nbatch >= 1) {
                // The given number of bins, even beyond the number of images, up to the bound that
                // keeps the solver's sums (of every factor, in every block of reflections) finite.
                nbatch = std::min(set.nbatch, max_image_bins);
                if (set.nbatch > max_image_bins && problem.report) {
                    static const toolkit::fortran_format too_many(
                        "('NBATCH=',I11,' EXCEEDS THE LARGEST NUMBER OF IMAGE BINS; NBATCH=',I6,' IS USED')");
                    problem.report->warning(too_many(set.nbatch, nbatch));
                }
            } else {
                // Images 1 to 180 with batchsize 5 make 36 bins. A known oscillation range of 0.5
                // turns this into 18, batchsize then being measured in the unit of that range.
                float n = (1.0f + r.upper[2] - r.lower[2]) / problem.batchsize;
                if (set.oscillation_range > 0.0f) n *= set.oscillation_range;
                // sqrt(f) caps the image bins so that data remain for the resolution bins: with f
                // = 100 at most 10 are chosen.
                nbatch = std::max(1, nint(std::min(n, std::sqrt(f))));
            }
        }

        // DECAY does not depend on `fitted`, so a merged set can also get several resolution
        // points. The images have taken their share first: f = 100 and nbatch = 10 leave 10
        // points. The clamp holds the count within 1 to 20.
        std::int32_t ndecay = 1;
        if (names(set.corrections, "DECAY"))
            ndecay = static_cast<std::int32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(f / nbatch), 1, 20));

        const std::int32_t nabs = fitted && names(set.corrections, "ABSORP") ? 13 : 1;

        // The order must agree with the axis indices by which the layout and the type table read
        // these counts.
        grid.points[k] = {nx, ny, nbatch, ndecay, nabs};
        // A surface point needs two coordinates, hence 2 * nabs: 20, 5, 10, 10 and 13 points take
        // 45 + 26 = 71 places.
        ngrid += std::int64_t{nx} + ny + nbatch + ndecay + 2 * nabs;
    }
    // The sum is kept in 64 bits so that this test sees the true total before it is narrowed.
    QEM_CHECK(ngrid <= INT32_MAX, "ASSERT VIOLATION IN \"SETGRID1\"");
    grid.ngrid = static_cast<std::int32_t>(ngrid);
    return grid;
}

grid_layout lay_out_grid_coordinates(const scaling_problem& problem,
                                     const std::vector<std::array<std::int32_t, axis::count>>& points,
                                     std::int32_t ngrid)
{
    const char* const assertion = "ASSERT VIOLATION IN \"SETGRID2\"";
    grid_layout grid;
    grid.points = points;
    grid.offsets.resize(points.size());
    grid.coordinates.assign(static_cast<std::size_t>(std::max(ngrid, 0)), 0.0f);
    std::int64_t offset = 0;
    // The outer loop runs over the axes, so the same axis of successive data sets lies side by
    // side. The surface axis is left to the second pass because its points are pairs.
    for (int a = 0; a < axis::surface; ++a) {
        for (std::size_t k = 0; k < points.size(); ++k) {
            const std::int32_t nb = points[k][static_cast<std::size_t>(a)];
            grid.offsets[k][static_cast<std::size_t>(a)] = static_cast<std::int32_t>(offset);
            // Tested before any coordinate is written, since `coordinates` holds just ngrid
            // values.
            if (nb < 1 || offset + nb > ngrid) stop(problem, assertion);
            const data_set_ranges& r = problem.sets[k].ranges;
            // The resolution axis takes its range from 1/d^2; the other straight axes use their
            // own index into the x, y, z ranges.
            const float lo = a == axis::resolution ? r.ss_min : r.lower[static_cast<std::size_t>(a)];
            const float hi = a == axis::resolution ? r.ss_max : r.upper[static_cast<std::size_t>(a)];
            // Points stand at bin centres: a range of 0 to 100 in 4 bins has w = 25 and centres
            // 12.5, 37.5, 62.5 and 87.5. A single bin stands at the middle of the range.
            const float w = (hi - lo) / static_cast<float>(nb);
            for (std::int32_t i = 0; i < nb; ++i)
                grid.coordinates[static_cast<std::size_t>(offset + i)] = lo + (static_cast<float>(i) + 0.5f) * w;
            offset += nb;
        }
    }
    for (std::size_t k = 0; k < points.size(); ++k) {
        const std::int32_t nb = points[k][axis::surface];
        grid.offsets[k][axis::surface] = static_cast<std::int32_t>(offset);
        if (nb < 1 || offset + 2 * std::int64_t{nb} > ngrid) stop(problem, assertion);
        float* xy = grid.coordinates.data() + offset;
        if (nb == 13) {
            const data_set_ranges& r = problem.sets[k].ranges;
            // Centre and half ranges stretch the unit pattern into an ellipse that touches the
            // edges of the x, y range. For x from 0 to 200 the first outer point lies at 100 + 100
            // * 0.769 = 176.9.
            const float cx = (r.lower[0] + r.upper[0]) / 2, cy = (r.lower[1] + r.upper[1]) / 2;
            const float hx = (r.upper[0] - r.lower[0]) / 2, hy = (r.upper[1] - r.lower[1]) / 2;
            for (std::size_t i = 0; i < 13; ++i) {
                xy[2 * i] = cx + hx * surface_offsets()[i].u;
                xy[2 * i + 1] = cy + hy * surface_offsets()[i].v;
            }
        }
        // A single surface point stands at (0, 0); other counts are never chosen and keep zeros.
        offset += 2 * nb;
    }
    return grid;
}

// Passing on the ngrid of the first step matters: it is the exact space that the second step
// fills.
grid_layout lay_out_grids(const scaling_problem& problem)
{
    const grid_points g = choose_grid_points(problem);
    return lay_out_grid_coordinates(problem, g.points, g.ngrid);
}

type_table make_type_table(const scaling_problem& problem, factor_type type)
{
    const std::size_t t = static_cast<std::size_t>(type);
    const std::size_t fast = static_cast<std::size_t>(fast_axis[t]), slow = static_cast<std::size_t>(slow_axis[t]);
    type_table table;
    table.sets.resize(problem.sets.size());
    std::int32_t total = 0;
    // Going group by group, not set by set, is what makes the factors of a group consecutive even
    // when its data sets are scattered.
    for (const selected_group& q : problem.selected) {
        table.group_first.push_back(total);
        for (std::size_t k = 0; k < problem.sets.size(); ++k) {
            // A set whose group is not selected keeps factor_offset -1, which grid_weights_at
            // takes as having no factors.
            if (problem.sets[k].group != q.group) continue;
            type_entry& e = table.sets[k];
            e.fast_points = problem.grids.points[k][fast];
            e.slow_points = problem.grids.points[k][slow];
            // Must be taken before `total` grows. Sets of 10 x 13 and 4 x 13 points in turn get
            // offsets 0 and 130, and the total becomes 182.
            e.factor_offset = total;
            e.fast_offset = problem.grids.offsets[k][fast];
            e.slow_offset = problem.grids.offsets[k][slow];
            total += e.fast_points * e.slow_points;
        }
        // A selected group without data sets gets the count 0, so both group lists stay parallel
        // to problem.selected.
        table.group_count.push_back(total - table.group_first.back());
    }
    table.factor_count = total;
    return table;
}

grid_weights grid_weights_at(factor_type type, const type_entry& set, std::span<const float> coordinates, float x,
                             float y, float z, float ss)
{
    grid_weights out;
    if (set.factor_offset < 0) return out;
    const std::int32_t nf = set.fast_points, ns = set.slow_points;
    // The fast axis is detector x for modulation and the image z for the other types.
    const nearest_points fast =
        nearest_on_line(coordinates, set.fast_offset, nf, type == factor_type::modulation ? x : z);
    // The slow axis is the detector surface for absorption, 1/d^2 for decay and detector y for
    // modulation.
    const nearest_points slow =
        type == factor_type::absorption
            ? nearest_on_surface(coordinates, set.slow_offset, ns, x, y)
            : nearest_on_line(coordinates, set.slow_offset, ns, type == factor_type::decay ? ss : y);
    float sum = 0.0f;
    for (int s = 0; s < slow.count; ++s) {
        for (int f = 0; f < fast.count; ++f) {
            const std::size_t i = static_cast<std::size_t>(out.count++);
            // Row by row addressing with the fast axis running fastest: offset 130, nf = 10, slow
            // index 2 and fast index 3 give 130 + 20 + 3 = 153. It has to match the layout counted
            // in make_type_table.
            out.address[i] = set.factor_offset + slow.index[static_cast<std::size_t>(s)] * nf +
                             fast.index[static_cast<std::size_t>(f)];
            // Axis weights of 0.8 and 0.2 on both axes give 0.64, 0.16, 0.16 and 0.04.
            out.weight[i] = fast.weight[static_cast<std::size_t>(f)] * slow.weight[static_cast<std::size_t>(s)];
            sum += out.weight[i];
        }
    }
    // The products already add up to 1 but for rounding, which this division takes out; the test
    // avoids dividing by zero when there are no pairs.
    if (sum > 1e-6f)
        for (int i = 0; i < out.count; ++i) out.weight[static_cast<std::size_t>(i)] /= sum;
    return out;
}

}  // namespace qem::scaling

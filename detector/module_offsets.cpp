// Bands of rows or columns with a background of their own, and large regions that the trust
// test removes.
#include "detector/module_offsets.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string_view>

#include "toolkit/fortran_format.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/sorting.hpp"
#include "toolkit/threads.hpp"

namespace qem::detector {

namespace {

// Finds bands of detector lines whose background level differs from the rest, finds the largest
// connected region of removed pixels, and words a warning for each. Every line is reduced to a
// median ratio, the profile of medians is cut at its steps, and the pieces between cuts are judged
// against the median of all lines. Rows are judged first; where they give bands, the columns are
// judged on a copy with those bands scaled to the common level. The region search is a flood fill
// that does not depend on the bands.
constexpr std::int32_t window_lines = 12;
constexpr std::int32_t blurred_lines = 3;
constexpr double min_step = 0.10;     // relative, between the windows on either side of a cut
constexpr double min_offset = 0.15;   // relative, of a band against all lines
constexpr std::int32_t min_band_lines = 32;

// The median ratio of each line (-1 where too few pixels have one): rows when `rows`, else
// columns. Each line is a selection of its own, so the lines are shared among the threads; the
// columns are gathered a block at a time, row by row, so that the image is read along its rows.
std::vector<double> line_medians(std::span<const std::int32_t> ratios, std::int32_t nx, std::int32_t ny, bool rows)
{
    const std::int32_t lines = rows ? ny : nx, along = rows ? nx : ny;
    constexpr std::int32_t block = 32;
    const std::int32_t per_block = rows ? 1 : block;
    // Rounds up, so that a last short block is kept: 100 columns give (100 + 31) / 32 = 4 blocks,
    // the last with 100 - 96 = 4 columns.
    const std::int32_t blocks = (lines + per_block - 1) / per_block;
    std::vector<double> m(static_cast<std::size_t>(lines), -1.0);
    // Room for a whole line in each of every thread's lists, so that no thread allocates.
    std::vector<std::vector<std::int32_t>> lists(static_cast<std::size_t>(threads::max_threads() * per_block));
    for (std::vector<std::int32_t>& v : lists) v.reserve(static_cast<std::size_t>(along));
#pragma omp parallel for schedule(static)
    for (std::int32_t b = 0; b < blocks; ++b) {
        const std::int32_t first = b * per_block, count = std::min(per_block, lines - first);
        // A thread owns per_block consecutive lists: for columns, thread 2 works in lists 64 to
        // 95. No two threads share a list, so no lock is needed.
        std::vector<std::int32_t>* own = lists.data() + static_cast<std::size_t>(threads::thread_index() * per_block);
        // Clearing keeps the capacity reserved above, and the lists serve block after block.
        for (std::int32_t j = 0; j < count; ++j) own[j].clear();
        if (rows) {
            const std::int32_t* line = ratios.data() + static_cast<std::size_t>(first) * static_cast<std::size_t>(nx);
            for (std::int32_t a = 0; a < along; ++a)
                if (line[a] >= 0) own[0].push_back(line[a]);
        } else {
            for (std::int32_t a = 0; a < along; ++a) {
                const std::int32_t* row = ratios.data() + static_cast<std::size_t>(a) * static_cast<std::size_t>(nx) +
                                          static_cast<std::size_t>(first);
                for (std::int32_t j = 0; j < count; ++j)
                    if (row[j] >= 0) own[j].push_back(row[j]);
            }
        }
        for (std::int32_t j = 0; j < count; ++j) {
            std::vector<std::int32_t>& v = own[j];
            if (4 * static_cast<std::int64_t>(v.size()) >= along && !v.empty())
                m[static_cast<std::size_t>(first + j)] = toolkit::quantile(v, 0.5, toolkit::quantile_rank::of_count) / 10000.0;
        }
    }
    return m;
}

// The median of the valid values of m[from, to).
double median_of(const std::vector<double>& m, std::int32_t from, std::int32_t to, std::vector<double>& work)
{
    work.clear();
    // The window is clipped to the lines that exist: for l = 5 the lines before it, [-10, 2),
    // become [0, 2). A window wholly outside, or without a positive median, leaves `work` empty
    // and gives -1.
    for (std::int32_t l = std::max(0, from); l < std::min(static_cast<std::int32_t>(m.size()), to); ++l)
        if (m[static_cast<std::size_t>(l)] > 0.0) work.push_back(m[static_cast<std::size_t>(l)]);
    return work.empty() ? -1.0 : toolkit::quantile(work, 0.5, toolkit::quantile_rank::of_count);
}

// Appends the bands of one direction to `out`: medians of the lines, step at each line, cuts at
// the largest steps, then the level of each piece between cuts. `out` is left as it was when no
// line has a positive median.
void bands_of_lines(std::span<const std::int32_t> ratios, std::span<const std::uint8_t> removed, std::int32_t nx,
                    std::int32_t ny, bool rows, std::vector<offset_band>& out)
{
    const std::vector<double> m = line_medians(ratios, nx, ny, rows);
    const std::int32_t lines = static_cast<std::int32_t>(m.size());
    std::vector<double> work;
    const double reference = median_of(m, 0, lines, work);
    if (!(reference > 0.0)) return;

    // The step before each line; a cut where it is largest within a window.
    std::vector<double> step(static_cast<std::size_t>(lines), 0.0);
    // One work list per thread, since median_of overwrites the list it is given.
    std::vector<std::vector<double>> windows(static_cast<std::size_t>(threads::max_threads()));
    for (std::vector<double>& v : windows) v.reserve(static_cast<std::size_t>(window_lines));
#pragma omp parallel for schedule(static)
    for (std::int32_t l = 1; l < lines; ++l) {
        std::vector<double>& own = windows[static_cast<std::size_t>(threads::thread_index())];
        const double before = median_of(m, l - blurred_lines - window_lines, l - blurred_lines, own);
        const double after = median_of(m, l + blurred_lines, l + blurred_lines + window_lines, own);
        // The logarithm makes a rise and a fall by the same factor count alike. A line with no
        // valid median on one side keeps step 0 and cannot become a cut, which holds for the first
        // and last three lines.
        if (before > 0.0 && after > 0.0) step[static_cast<std::size_t>(l)] = std::fabs(std::log(after / before));
    }
    std::vector<std::int32_t> cuts{0};
    const std::int32_t reach = blurred_lines + window_lines;
    for (std::int32_t l = 1; l < lines; ++l) {
        const double s = step[static_cast<std::size_t>(l)];
        // log1p(0.10) is 0.0953: a change from 1.00 to 1.12 has step 0.113 and passes, one from
        // 1.00 to 0.92 has 0.083 and does not.
        if (!(s > std::log1p(min_step))) continue;
        bool largest = true;
        for (std::int32_t k = std::max(1, l - reach); k <= std::min(lines - 1, l + reach) && largest; ++k)
            largest = step[static_cast<std::size_t>(k)] < s || (step[static_cast<std::size_t>(k)] == s && k >= l);
        if (!largest) continue;
        // The cut itself: where the lines about it part best into the levels on either side.
        const double before = median_of(m, l - blurred_lines - window_lines, l - blurred_lines, work);
        const double after = median_of(m, l + blurred_lines, l + blurred_lines + window_lines, work);
        std::int32_t best = l;
        double best_error = HUGE_VAL;
        for (std::int32_t c = std::max(1, l - reach + 1); c <= std::min(lines - 1, l + reach); ++c) {
            double error = 0;
            for (std::int32_t k = std::max(0, l - reach); k < std::min(lines, l + reach); ++k)
                if (m[static_cast<std::size_t>(k)] > 0.0) error += std::fabs(m[static_cast<std::size_t>(k)] - (k < c ? before : after));
            if (error < best_error) {
                best_error = error;
                best = c;
            }
        }
        // The refined line can fall on or before the previous cut; it is then dropped, which keeps
        // the cuts strictly rising and every piece non-empty.
        if (best > cuts.back()) cuts.push_back(best);
    }
    // Closes the last piece; without any step the whole detector is one piece.
    cuts.push_back(lines);

    // 1024 lines ask for bands of at least 64, and 400 lines for 32, because 400 / 16 = 25 is
    // below the fixed minimum.
    const std::int32_t min_lines = std::max(min_band_lines, lines / 16);
    for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
        const std::int32_t a = cuts[c], b = cuts[c + 1];
        if (b - a < min_lines) continue;
        // The blurred lines at both ends mix two levels and are left out; at least 26 of the
        // minimum 32 lines remain.
        const double level = median_of(m, a + blurred_lines, b - blurred_lines, work);
        if (!(level > 0.0) || std::fabs(level / reference - 1.0) <= min_offset) continue;
        std::int64_t pixels = 0, gone = 0;
        const std::int32_t along = rows ? nx : ny;
        for (std::int32_t l = a; l < b; ++l)
            for (std::int32_t k = 0; k < along; ++k) {
                const std::size_t i = rows ? static_cast<std::size_t>(l) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(k)
                                           : static_cast<std::size_t>(k) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(l);
                // A pixel with neither a ratio nor a removal mark enters neither count. A removed
                // pixel counts even where its ratio is negative.
                if (ratios[i] < 0 && removed[i] == 0) continue;
                ++pixels;
                gone += removed[i] != 0 ? 1 : 0;
            }
        offset_band band;
        band.rows = rows;
        band.first = a + 1;
        band.last = b;
        band.level = static_cast<float>(level);
        band.reference = static_cast<float>(reference);
        band.untrusted = pixels > 0 ? static_cast<float>(static_cast<double>(gone) / static_cast<double>(pixels)) : 0.0f;
        out.push_back(band);
    }
}

}  // namespace

std::vector<offset_band> find_offset_bands(std::span<const std::int32_t> ratios, std::span<const std::uint8_t> removed,
                                           std::int32_t nx, std::int32_t ny)
{
    std::vector<offset_band> bands;
    const std::size_t n = static_cast<std::size_t>(std::max(0, nx)) * static_cast<std::size_t>(std::max(0, ny));
    // Both images are indexed up to n without further tests, so a short one ends the search here
    // with no bands.
    if (n == 0 || ratios.size() < n || removed.size() < n) return bands;
    bands_of_lines(ratios, removed, nx, ny, true, bands);
    if (bands.empty()) {
        bands_of_lines(ratios, removed, nx, ny, false, bands);
        return bands;
    }
    // The columns are cut with the bands of rows brought to the level of all rows: the mean at
    // a resolution mixes the bands that its circle crosses, which the columns through the beam
    // would otherwise show as a band of their own.
    std::vector<std::int32_t> levelled(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(n));
    for (const offset_band& b : bands) {
        // A band at 1.5 against a reference of 1.0 is scaled by 2/3, so that a ratio of 15000
        // becomes 10000. The level is not 0, since bands_of_lines keeps only positive ones.
        const double scale = static_cast<double>(b.reference) / static_cast<double>(b.level);
        // Half-open range of pixels of the band's rows: with nx = 100, rows 11 to 20 are pixels
        // 1000 to 1999.
        const std::int64_t first = static_cast<std::int64_t>(b.first - 1) * nx, last = static_cast<std::int64_t>(b.last) * nx;
#pragma omp parallel for schedule(static)
        for (std::int64_t k = first; k < last; ++k) {
            std::int32_t& v = levelled[static_cast<std::size_t>(k)];
            // Negative values mark pixels without a ratio and must stay negative, or the medians
            // would take them in.
            if (v >= 0) v = static_cast<std::int32_t>(std::lround(v * scale));
        }
    }
    bands_of_lines(levelled, removed, nx, ny, false, bands);
    return bands;
}

void report_offset_bands(toolkit::report_sink& report, std::span<const offset_band> bands)
{
    if (bands.empty()) return;
    static const toolkit::fortran_format band_line(
        "(1X,A7,I6,' TO',I6,': BACKGROUND x',F6.2,' OF THE MEAN AT ITS RESOLUTION,',F6.1,' % UNTRUSTED')");
    report.warning("A DETECTOR MODULE'S BACKGROUND SITS FAR FROM THE OTHERS': ITS PIXELS CARRY AN OFFSET OF THEIR OWN");
    for (const offset_band& b : bands)
        report.both(band_line(std::string_view(b.rows ? "ROWS" : "COLUMNS"), b.first, b.last, b.level / b.reference, 100.0f * b.untrusted));
    report.both(" GIVE A FRAME RECORDED WITHOUT X-RAYS BY DARK_CURRENT_IMAGE= IN QEM.INP AND REPEAT FROM INIT.");
    report.both("");
}

removed_region largest_removed_region(std::span<const std::uint8_t> removed, std::int32_t nx, std::int32_t ny)
{
    removed_region best;
    const std::size_t n = static_cast<std::size_t>(std::max(0, nx)) * static_cast<std::size_t>(std::max(0, ny));
    if (n == 0 || removed.size() < n) return best;
    std::vector<std::uint8_t> seen(n, 0);
    // An explicit stack instead of recursion, because a region may hold as many pixels as the
    // detector.
    std::vector<std::size_t> stack;
    const std::size_t w = static_cast<std::size_t>(nx);
    for (std::size_t start = 0; start < n; ++start) {
        if (removed[start] == 0 || seen[start] != 0) continue;
        removed_region r;
        r.x1 = r.x2 = static_cast<std::int32_t>(start % w) + 1;
        r.y1 = r.y2 = static_cast<std::int32_t>(start / w) + 1;
        // Pixels are marked when they are put on the stack, not when taken off; otherwise one
        // could be stacked by several neighbours and counted more than once.
        seen[start] = 1;
        stack.assign(1, start);
        while (!stack.empty()) {
            const std::size_t i = stack.back();
            stack.pop_back();
            ++r.pixels;
            const std::size_t x = i % w, y = i / w;
            r.x1 = std::min(r.x1, static_cast<std::int32_t>(x) + 1);
            r.x2 = std::max(r.x2, static_cast<std::int32_t>(x) + 1);
            r.y1 = std::min(r.y1, static_cast<std::int32_t>(y) + 1);
            r.y2 = std::max(r.y2, static_cast<std::int32_t>(y) + 1);
            const auto visit = [&](std::size_t j) {
                if (removed[j] != 0 && seen[j] == 0) {
                    seen[j] = 1;
                    stack.push_back(j);
                }
            };
            // The tests on x keep the fill from running over the end of a row into the next one;
            // those on y and n keep it inside the image.
            if (x > 0) visit(i - 1);
            if (x + 1 < w) visit(i + 1);
            if (y > 0) visit(i - w);
            if (i + w < n) visit(i + w);
        }
        // Of regions of equal size the first in scan order is kept. With nothing removed, `best`
        // stays at 0 pixels.
        if (r.pixels > best.pixels) best = r;
    }
    return best;
}

void report_large_removed_region(toolkit::report_sink& report, const removed_region& region, std::int64_t candidates)
{
    // The first test also guards the percentage below against division by zero. Of 1000000
    // candidates a region of 50000 is not named, one of 50001 is.
    if (candidates <= 0 || !(static_cast<double>(region.pixels) > large_removed_share * static_cast<double>(candidates)))
        return;
    static const toolkit::fortran_format region_line(
        "(' PIXELS X',I6,' TO',I6,', Y',I6,' TO',I6,':',I10,' PIXELS,',F6.1,' % OF THOSE JUDGED')");
    report.warning("VALUE_RANGE_FOR_TRUSTED_DETECTOR_PIXELS= REMOVES A LARGE CONNECTED REGION OF THE DETECTOR");
    report.both(region_line(region.x1, region.x2, region.y1, region.y2, region.pixels,
                            100.0 * static_cast<double>(region.pixels) / static_cast<double>(candidates)));
    report.both(" A SHADE IS RIGHTLY REMOVED; AN UNSHADED REGION POINTS TO AN OFFSET THAT IS NOT TAKEN OFF");
    report.both(" (DARK_CURRENT_IMAGE=) OR TO A VALUE RANGE TOO NARROW FOR THE DETECTOR.");
    report.both("");
}

}  // namespace qem::detector

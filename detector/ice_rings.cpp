// The recognition of ice rings in the radial profile of the background.
#include "detector/ice_rings.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <string>

#include "control/run_utilities.hpp"
#include "detector/background_frame_sums.hpp"
#include "detector/init.hpp"
#include "frames/frame_image.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/sorting.hpp"

namespace qem::detector {

namespace {

// Hexagonal ice (a = 4.500, c = 7.338 Angstrom): the rings that are strong enough to be seen.
constexpr float spacings[] = {3.897f, 3.669f, 3.441f, 2.671f, 2.249f, 2.072f, 1.948f, 1.918f, 1.883f,
                              1.721f, 1.524f, 1.473f, 1.444f, 1.372f, 1.299f, 1.261f, 1.224f};

constexpr std::int32_t spot_ratio = 4;  // a pixel this many times its shell's mean ...
constexpr double spot_in_noise = 5.0;   // ... and this many times its counting noise above it
constexpr std::int64_t min_shell_pixels = 30;
constexpr double clip_width = 0.012;        // 1/Angstrom: peaks narrower than twice this are clipped
constexpr double flank_width = 0.02;        // 1/Angstrom, on each side of a peak
constexpr double max_ring_width = 0.015;    // 1/Angstrom, full width at half the rise
constexpr double sharpness_offset = 0.008;  // 1/Angstrom
constexpr double min_sharpness = 0.5;
constexpr double spacing_tolerance = 0.004;  // relative, plus one shell
constexpr double min_rise = 0.05;            // of the smooth background
constexpr double min_rise_in_noise = 10.0;   // summed over the shells above half the peak
constexpr double edge_in_noise = 3.0;        // the ring ends where its rise falls below this noise
constexpr double min_edge = 0.01;            // or this fraction of the background
constexpr double valley_depth = 0.02;        // a ring ends in a valley the rise climbs out of by this ...
constexpr double valley_in_noise = 6.0;      // ... or by this many times the noise

// The relative rise of every shell over the smooth background. The smooth background is the
// profile with its narrow peaks clipped: for half-widths p from clip_width down to one shell,
// every shell is lowered to the mean of the shells p away on either side when that is lower.
// A peak narrower than about 2 clip_width goes entirely, a broad ring loses little more than
// its top. `valid` marks the shells that take part; the others are bridged linearly for the
// clipping and their rise is 0.
struct relative_profile {
    std::vector<char> valid;
    std::vector<double> rise;
    double noise = 0;                 // robust E.S.D. of the rise of one shell
    std::vector<double> shell_noise;  // the E.S.D. of each shell's rise from its counts
};

relative_profile relative_rise(const background_profile& p)
{
    const std::size_t n = std::min(p.mean.size(), p.count.size());
    relative_profile r;
    r.valid.assign(n, 0);
    r.rise.assign(n, 0.0);
    std::vector<std::size_t> valid_shells;
    for (std::size_t k = 1; k < n; ++k)
        if (p.count[k] >= min_shell_pixels && p.mean[k] > 0.0) {
            r.valid[k] = 1;
            valid_shells.push_back(k);
        }
    if (valid_shells.size() < 3) return r;

    // The shells between the first and the last valid one, gaps bridged.
    const std::size_t first = valid_shells.front(), last = valid_shells.back();
    std::vector<double> smooth(n, 0.0);
    for (std::size_t i = 0; i + 1 < valid_shells.size(); ++i) {
        const std::size_t a = valid_shells[i], b = valid_shells[i + 1];
        for (std::size_t k = a; k < b; ++k)
            smooth[k] = p.mean[a] + (p.mean[b] - p.mean[a]) * static_cast<double>(k - a) / static_cast<double>(b - a);
    }
    smooth[last] = p.mean[last];

    const std::size_t half = static_cast<std::size_t>(std::max(1.0, std::ceil(clip_width / p.q_step)));
    std::vector<double> next = smooth;
    for (std::size_t w = half; w >= 1; --w) {
        for (std::size_t k = first + w; k + w <= last; ++k)
            next[k] = std::min(smooth[k], 0.5 * (smooth[k - w] + smooth[k + w]));
        std::swap(smooth, next);
        next = smooth;
    }
    for (std::size_t k : valid_shells) r.rise[k] = smooth[k] > 0.0 ? p.mean[k] / smooth[k] - 1.0 : 0.0;

    // The noise from the differences of neighbouring shells, which a ring hardly touches; and
    // that of each shell, as counting noise goes with 1 / sqrt(pixels x mean), scaled to the
    // differences.
    std::vector<double> steps, scaled;
    std::vector<double> counting(n, 0.0);
    for (std::size_t k : valid_shells) counting[k] = 1.0 / std::sqrt(static_cast<double>(p.count[k]) * p.mean[k]);
    for (std::size_t k = 1; k < n; ++k)
        if (r.valid[k] && r.valid[k - 1]) {
            const double step = std::fabs(r.rise[k] - r.rise[k - 1]);
            steps.push_back(step);
            scaled.push_back(step / std::hypot(counting[k], counting[k - 1]));
        }
    r.noise = steps.empty() ? 0.0 : toolkit::robust_sigma(steps) / std::sqrt(2.0);
    const double scale = scaled.empty() ? 0.0 : toolkit::robust_sigma(scaled);
    r.shell_noise.assign(n, 0.0);
    for (std::size_t k : valid_shells) r.shell_noise[k] = scale * counting[k];
    return r;
}

// The peak near one spacing, or none: its shell, the level of the higher flank and the rise.
struct peak {
    std::size_t shell = 0;
    double base = 0, rise = 0;
};

bool find_peak(const relative_profile& r, double q_step, float d, peak& out)
{
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(r.rise.size());
    const double q = 1.0 / static_cast<double>(d);
    const double tolerance = spacing_tolerance * q + q_step;
    const std::ptrdiff_t lo =
        std::max<std::ptrdiff_t>(1, static_cast<std::ptrdiff_t>(std::ceil((q - tolerance) / q_step)));
    const std::ptrdiff_t hi = std::min(n - 1, static_cast<std::ptrdiff_t>(std::floor((q + tolerance) / q_step)));
    std::ptrdiff_t best = -1;
    for (std::ptrdiff_t k = lo; k <= hi; ++k)
        if (r.valid[static_cast<std::size_t>(k)] &&
            (best < 0 || r.rise[static_cast<std::size_t>(k)] > r.rise[static_cast<std::size_t>(best)]))
            best = k;
    if (best < 0) return false;
    const auto rise = [&r](std::ptrdiff_t k) { return r.rise[static_cast<std::size_t>(k)]; };
    const auto valid = [&r, n](std::ptrdiff_t k) { return k >= 0 && k < n && r.valid[static_cast<std::size_t>(k)]; };
    // The flank of a stronger ring beside the spacing is no peak of its own.
    if ((valid(best - 1) && rise(best - 1) > rise(best)) || (valid(best + 1) && rise(best + 1) > rise(best)))
        return false;

    const std::ptrdiff_t flank = static_cast<std::ptrdiff_t>(std::ceil(flank_width / q_step));
    // The level of each flank: its lower quartile, which neither the noise nor a neighbouring
    // ring in the flank moves much.
    std::vector<double> side;
    const auto level = [&](std::ptrdiff_t from, std::ptrdiff_t to, double& out) {
        side.clear();
        for (std::ptrdiff_t k = from; k <= to; ++k)
            if (valid(k)) side.push_back(rise(k));
        if (side.empty()) return false;
        out = toolkit::quantile(side, 0.25, toolkit::quantile_rank::of_count);
        return true;
    };
    double min_left = 0, min_right = 0;
    const bool left = level(best - flank, best - 1, min_left), right = level(best + 1, best + flank, min_right);
    if (!left && !right) return false;
    out.shell = static_cast<std::size_t>(best);
    out.base = left && right ? std::max(min_left, min_right) : (left ? min_left : min_right);
    out.rise = rise(best) - out.base;
    return true;
}

// The first shell from the peak, walking by `step` within the flanks, whose rise over `base`
// is at most `level`: the shell beyond the last valid one when the walk leaves the valid
// shells, with `stop_in_valley` the lowest shell of a valley when the rise climbs again
// towards a neighbouring ring;
// -1 when the walk reaches the end of the flank.
std::ptrdiff_t walk(const relative_profile& r, double q_step, const peak& pk, double base, double level,
                    std::ptrdiff_t step, bool stop_in_valley)
{
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(r.rise.size());
    const std::ptrdiff_t flank = static_cast<std::ptrdiff_t>(std::ceil(flank_width / q_step));
    const double climb = stop_in_valley ? std::max(valley_depth, valley_in_noise * r.noise) : HUGE_VAL;
    std::ptrdiff_t k = static_cast<std::ptrdiff_t>(pk.shell), lowest = k;
    for (std::ptrdiff_t i = 1; i <= flank; ++i) {
        k += step;
        if (k < 0 || k >= n || !r.valid[static_cast<std::size_t>(k)]) return k;
        const double rise = r.rise[static_cast<std::size_t>(k)];
        if (rise - base <= level) return k;
        if (rise < r.rise[static_cast<std::size_t>(lowest)]) lowest = k;
        if (rise > r.rise[static_cast<std::size_t>(lowest)] + climb) return lowest;
    }
    return -1;
}

// Where the rise falls to `level` between shell `inside` (above it) and shell `outside`, in
// shells; the outside shell itself when it is not valid or not below the level (a valley).
double crossing(const relative_profile& r, const peak& pk, double level, std::ptrdiff_t inside, std::ptrdiff_t outside)
{
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(r.rise.size());
    if (outside < 0 || outside >= n || !r.valid[static_cast<std::size_t>(outside)]) return static_cast<double>(outside);
    const double a = r.rise[static_cast<std::size_t>(inside)] - pk.base;
    const double b = r.rise[static_cast<std::size_t>(outside)] - pk.base;
    if (!(b <= level && a > level)) return static_cast<double>(outside);
    return static_cast<double>(inside) + (a - level) / (a - b) * static_cast<double>(outside - inside);
}

// The lower of the rises at sharpness_offset on either side of a shell, each the mean of the
// valid shells among the three around that offset. Where the valid shells end before it (the
// edge of the detector), the outermost valid shell at least half the offset away stands for
// that side; a side without either does not count, and with neither the shell's own rise.
double side_rise(const relative_profile& r, double q_step, std::size_t shell)
{
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(r.rise.size());
    const std::ptrdiff_t offset =
        std::max<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(std::lround(sharpness_offset / q_step)));
    const auto valid = [&r, n](std::ptrdiff_t k) { return k >= 0 && k < n && r.valid[static_cast<std::size_t>(k)]; };
    const std::ptrdiff_t centre = static_cast<std::ptrdiff_t>(shell);
    double lowest = r.rise[shell];
    for (const std::ptrdiff_t sign : {-1, 1}) {
        double sum = 0;
        int count = 0;
        for (std::ptrdiff_t j = -1; j <= 1; ++j)
            if (valid(centre + sign * offset + j)) {
                sum += r.rise[static_cast<std::size_t>(centre + sign * offset + j)];
                ++count;
            }
        for (std::ptrdiff_t t = offset - 2; count == 0 && 2 * t >= offset; --t)
            if (valid(centre + sign * t)) {
                sum = r.rise[static_cast<std::size_t>(centre + sign * t)];
                count = 1;
            }
        if (count > 0) lowest = std::min(lowest, sum / count);
    }
    return lowest;
}

// The noise of the shells within two flanks of a peak, as that of the whole profile but
// without the shells that stand clearly above the smooth background (the rings): near the edge
// of the detector the shells hold fewer pixels and scatter more.
double local_noise(const relative_profile& r, double q_step, std::size_t shell)
{
    const std::size_t reach = static_cast<std::size_t>(std::ceil(2.0 * flank_width / q_step));
    const std::size_t lo = shell > reach ? shell - reach : 1, hi = std::min(r.rise.size() - 1, shell + reach);
    const double clear = std::max(min_rise, min_rise_in_noise * r.noise);
    std::vector<double> steps;
    for (std::size_t k = lo; k <= hi; ++k)
        if (r.valid[k] && r.valid[k - 1] && r.rise[k] < clear && r.rise[k - 1] < clear)
            steps.push_back(std::fabs(r.rise[k] - r.rise[k - 1]));
    return steps.size() < 5 ? 0.0 : toolkit::robust_sigma(steps) / std::sqrt(2.0);
}

}  // namespace

std::span<const float> ice_spacings() { return spacings; }

std::vector<std::int32_t> ring_background(frames::data_plugin& plugin, std::string_view name_template,
                                          std::int32_t first, std::int32_t last, std::span<const std::int32_t> table,
                                          std::int32_t nx, std::int32_t ny, std::string_view scratch,
                                          pooled_frames* pooled)
{
    // The template with its format, or (as the run driver may hand it on) the name alone.
    std::string name_pattern, frame_format;
    if (!split_name_template(name_template, name_pattern, frame_format)) {
        const std::size_t a = name_template.find_first_not_of(' ');
        if (a == std::string_view::npos) return {};
        name_pattern = std::string(name_template.substr(a, name_template.find(' ', a) - a));
        frame_format.assign(frames::format_name_length, ' ');
    }
    if (nx < 1 || ny < 1 || last < first) return {};
    if (table.size() < static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny)) return {};
    background_frame_sums sums(first, last, pooled != nullptr, nx, ny);
    read_frames_not_taken(plugin, name_pattern, frame_format, scratch, sums);
    background_sums r = sums.finish();
    mark_untrusted_in_sums(table, r);
    if (pooled) *pooled = std::move(r.pooled);
    return std::move(r.background);
}

void mark_untrusted_in_sums(std::span<const std::int32_t> table, background_sums& sums)
{
    const bool pooled = sums.pooled.frames > 0 && sums.pooled.sum.size() == sums.background.size();
    for (std::size_t k = 0; k < sums.background.size() && k < table.size(); ++k)
        if (table[k] < 0) {
            sums.background[k] = frames::untrusted_pixel;
            if (pooled) sums.pooled.sum[k] = frames::untrusted_pixel;
        }
}

background_profile ring_profile(const pixel_resolution_map& map, const resolution_window& window,
                                std::vector<std::int32_t>& frames_background)
{
    // Set whole by the ABS table before it is read.
    const std::size_t n = frames_background.size();
    const std::unique_ptr<std::int32_t[]> ratio_table(new std::int32_t[n]);
    const std::span<std::int32_t> ratios(ratio_table.get(), n);
    make_abs_table(map, window, frames_background, ratios);
    // Values are 1000 times counts per frame, so the counting noise of a mean m is sqrt(1000 m).
    const std::int64_t pixels = static_cast<std::int64_t>(frames_background.size());
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < pixels; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        const std::int32_t v = frames_background[k], ratio = ratios[k];
        if (v <= 0 || ratio <= spot_ratio * 10000) continue;
        const double mean = static_cast<double>(v) * 10000.0 / static_cast<double>(ratio);
        if (static_cast<double>(v) - mean > spot_in_noise * std::sqrt(1000.0 * mean))
            frames_background[k] = frames::untrusted_pixel;
    }
    return fine_shell_profile(map, window, frames_background);
}

std::vector<ice_ring> find_ice_rings(const background_profile& profile)
{
    std::vector<ice_ring> rings;
    if (!(profile.q_step > 0.0) || profile.mean.size() < 3) return rings;
    const relative_profile r = relative_rise(profile);
    const double q_step = profile.q_step;
    std::vector<std::size_t> found;
    for (const float d : spacings) {
        peak pk;
        if (!find_peak(r, q_step, d, pk)) continue;
        if (pk.rise < min_rise) continue;
        // Two spacings within a shell or two of each other find the same peak once.
        if (std::find(found.begin(), found.end(), pk.shell) != found.end()) continue;

        const double half = 0.5 * pk.rise;
        const std::ptrdiff_t lo_half = walk(r, q_step, pk, pk.base, half, -1, false),
                             hi_half = walk(r, q_step, pk, pk.base, half, +1, false);
        if (lo_half < 0 || hi_half < 0) continue;  // broader than the flanks
        const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(pk.shell);
        const double width =
            (crossing(r, pk, half, hi_half - 1, hi_half) - crossing(r, pk, half, lo_half + 1, lo_half)) * q_step;
        if (width > max_ring_width) continue;
        // Sharpness: at sharpness_offset from the peak, on at least one side, the rise over the
        // smooth background has fallen to less than half; on the flat top of a broad ring it
        // has not.
        const double total = pk.rise + pk.base;
        if (!(total - side_rise(r, q_step, pk.shell) >= min_sharpness * total)) continue;

        // The rise of the shells above half the peak, against their noise: a ring spreads over
        // several shells, a burst of noise or a left-over reflection over one or two.
        const double near = std::max(r.noise, local_noise(r, q_step, pk.shell));
        double rise_sum = 0, variance = 0;
        for (std::ptrdiff_t j = lo_half + 1; j < hi_half; ++j) {
            const double e = std::max(near, r.shell_noise[static_cast<std::size_t>(j)]);
            rise_sum += r.rise[static_cast<std::size_t>(j)] - pk.base;
            variance += e * e;
        }
        if (!(rise_sum >= min_rise_in_noise * std::sqrt(variance))) continue;

        // The range: the shells above the edge level over the smooth background, ending in a
        // valley towards a neighbouring ring, one more on each side.
        const double edge = std::max(min_edge, edge_in_noise * r.noise);
        std::ptrdiff_t lo = walk(r, q_step, pk, 0.0, edge, -1, true);
        std::ptrdiff_t hi = walk(r, q_step, pk, 0.0, edge, +1, true);
        const std::ptrdiff_t flank = static_cast<std::ptrdiff_t>(std::ceil(flank_width / q_step));
        if (lo < 0) lo = k - flank;
        if (hi < 0) hi = k + flank;
        const double q_low = std::max(0.5, static_cast<double>(lo) - 0.5) * q_step;
        const double q_high = (static_cast<double>(hi) + 0.5) * q_step;
        found.push_back(pk.shell);
        ice_ring ring;
        ring.d = d;
        ring.d_low = static_cast<float>(1.0 / q_low);
        ring.d_high = static_cast<float>(1.0 / q_high);
        ring.height = static_cast<float>(pk.rise + pk.base);
        ring.peak_shell = pk.shell;
        ring.level = profile.mean[pk.shell] / (1.0 + r.rise[pk.shell]);
        rings.push_back(ring);
    }
    return rings;
}

void report_ice_rings(toolkit::report_sink& report, std::span<const ice_ring> rings)
{
    if (rings.empty()) return;
    static const toolkit::fortran_format exclude(
        "(' EXCLUDE_RESOLUTION_RANGE= ',2F10.3,'   ! ICE RING AT',F7.3,' ANGSTROM, BACKGROUND x',F6.2)");
    report.warning("ICE RINGS IN THE BACKGROUND");
    report.both(" REFLECTIONS ON A RING GET TOO LOW A BACKGROUND AND TOO HIGH AN INTENSITY. TO REMOVE");
    report.both(" THE RINGS, ADD THESE LINES TO QEM.INP AND REPEAT ZARUZO, VIVOVADOD AND VODIDAZ:");
    for (const ice_ring& r : rings) report.both(exclude(r.d_low, r.d_high, r.d, 1.0f + r.height));
    report.both("");
}

std::vector<ice_ring> rings_that_raise_most_pixels(std::span<const ice_ring> rings, const background_profile& profile,
                                                   std::span<const std::int32_t> frames_background)
{
    std::vector<ice_ring> kept;
    if (rings.empty() || profile.pixel_shell.size() != frames_background.size()) return kept;
    // The ring whose peak shell, or a neighbour of it, each shell is; rings further apart than
    // three shells, as the spacings looked for are.
    std::vector<int> ring_of(profile.mean.size() + 2, -1);
    for (std::size_t j = 0; j < rings.size(); ++j)
        for (std::size_t k = rings[j].peak_shell > 0 ? rings[j].peak_shell - 1 : 0;
             k <= rings[j].peak_shell + 1 && k < ring_of.size(); ++k)
            ring_of[k] = static_cast<int>(j);
    std::vector<std::vector<std::int32_t>> values(rings.size());
    for (std::size_t i = 0; i < frames_background.size(); ++i) {
        const std::int32_t shell = profile.pixel_shell[i], v = frames_background[i];
        if (shell <= 0 || v < 0 || static_cast<std::size_t>(shell) >= ring_of.size()) continue;
        const int j = ring_of[static_cast<std::size_t>(shell)];
        if (j >= 0) values[static_cast<std::size_t>(j)].push_back(v);
    }
    for (std::size_t j = 0; j < rings.size(); ++j) {
        std::vector<std::int32_t>& v = values[j];
        if (v.empty()) continue;
        const std::int32_t middle = toolkit::quantile(v, 0.5, toolkit::quantile_rank::of_count);
        const double peak_mean = rings[j].peak_shell < profile.mean.size() ? profile.mean[rings[j].peak_shell] : 0.0;
        if (static_cast<double>(middle) >= 0.5 * (rings[j].level + peak_mean)) kept.push_back(rings[j]);
    }
    return kept;
}

namespace {

constexpr double min_azimuth_share = 2.0 / 3.0;
constexpr double min_sector_rise = 0.5;  // of the profile's rise over its higher flank

// The peak's mean (the three shells about `peak`) and its higher flank's lower quartile in one
// series of shell values (the profile or one sector, -1 or less where unknown); false where
// the peak or a flank has no value.
bool peak_over_flanks(const std::function<double(std::ptrdiff_t)>& value, std::ptrdiff_t n, std::ptrdiff_t peak,
                      std::ptrdiff_t lo, std::ptrdiff_t hi, std::ptrdiff_t flank, double& peak_mean, double& flank_level)
{
    double sum = 0;
    int count = 0;
    for (std::ptrdiff_t k = std::max<std::ptrdiff_t>(1, peak - 1); k <= std::min(n - 1, peak + 1); ++k)
        if (value(k) >= 0.0) {
            sum += value(k);
            ++count;
        }
    if (count == 0) return false;
    peak_mean = sum / count;
    std::vector<double> side;
    flank_level = -1;
    for (const auto& [from, to] : {std::pair{lo - flank, lo - 1}, std::pair{hi + 1, hi + flank}}) {
        side.clear();
        for (std::ptrdiff_t k = std::max<std::ptrdiff_t>(1, from); k <= std::min(n - 1, to); ++k)
            if (value(k) >= 0.0) side.push_back(value(k));
        if (side.empty()) return false;
        flank_level = std::max(flank_level, toolkit::quantile(side, 0.25, toolkit::quantile_rank::of_count));
    }
    return flank_level > 0.0;
}

}  // namespace

std::vector<ice_ring> rings_at_every_azimuth(std::span<const ice_ring> rings, const background_profile& profile)
{
    const std::size_t sectors = static_cast<std::size_t>(profile_sectors);
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(profile.mean.size());
    if (profile.sector_mean.size() != profile.mean.size() * sectors || !(profile.q_step > 0.0))
        return {rings.begin(), rings.end()};
    const std::ptrdiff_t flank = static_cast<std::ptrdiff_t>(std::ceil(flank_width / profile.q_step));
    std::vector<ice_ring> kept;
    for (const ice_ring& ring : rings) {
        const std::ptrdiff_t peak = static_cast<std::ptrdiff_t>(ring.peak_shell);
        const std::ptrdiff_t lo = static_cast<std::ptrdiff_t>(std::floor(1.0 / (ring.d_low * profile.q_step)));
        const std::ptrdiff_t hi = static_cast<std::ptrdiff_t>(std::ceil(1.0 / (ring.d_high * profile.q_step)));
        double peak_mean = 0, flank_level = 0;
        const auto of_profile = [&profile](std::ptrdiff_t k) {
            const std::size_t i = static_cast<std::size_t>(k);
            return profile.count[i] > 0 ? profile.mean[i] : -1.0;
        };
        if (!peak_over_flanks(of_profile, n, peak, lo, hi, flank, peak_mean, flank_level)) continue;
        // The excess in pixel values: sectors on modules with offsets of their own sit at
        // other levels, and a ring adds the same to each.
        const double rise = peak_mean - flank_level;
        if (!(rise > 0.0)) continue;
        std::size_t judged = 0, raised = 0;
        for (std::size_t j = 0; j < sectors; ++j) {
            const auto of_sector = [&profile, j, sectors](std::ptrdiff_t k) {
                return profile.sector_mean[static_cast<std::size_t>(k) * sectors + j];
            };
            double sector_peak = 0, sector_flank = 0;
            if (!peak_over_flanks(of_sector, n, peak, lo, hi, flank, sector_peak, sector_flank)) continue;
            ++judged;
            if (sector_peak - sector_flank >= min_sector_rise * rise) ++raised;
        }
        if (judged > 0 && static_cast<double>(raised) >= min_azimuth_share * static_cast<double>(judged))
            kept.push_back(ring);
    }
    return kept;
}

}  // namespace qem::detector

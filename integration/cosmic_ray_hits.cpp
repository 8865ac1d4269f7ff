// Cosmic-ray hits among the pixels of one reflection part.
#include "integration/cosmic_ray_hits.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace qem::integration {

namespace {

// A hit covers one to three pixels in a row; that many of the brightest pixels are suspects.
constexpr std::size_t suspects = 3;
// With fewer pixels left to fit, the profile says too little about the suspects.
constexpr std::size_t fewest_fitted = 8;
// Nor when they hold less than this share of the profile: a profile that puts nearly all of
// itself on the suspects cannot be checked against the rest.
constexpr double least_fitted_share = 0.3;
constexpr int fitting_passes = 2;
// A profile whose peak holds less than this many times the mean share of a pixel singles out no
// peak, and so says nothing about how bright the spot's brightest pixel may be.
constexpr double least_peakedness = 2;

struct part_pixels {
    std::span<const float> values, expected, background;
    double gain = 1;
    double profile_sum = 0;  // of the expected profile over the used pixels
    double inverse_sum = 0;  // 1 / profile_sum

    bool used(std::size_t i) const { return background[i] >= 0 && expected[i] > 0; }
    double net(std::size_t i) const { return static_cast<double>(values[i]) - background[i]; }
    double share(std::size_t i) const { return expected[i] * inverse_sum; }
};

// Up to three pixels left out of a fit.
struct left_out {
    std::array<std::size_t, suspects> pixel{};
    std::size_t count = 0;

    bool holds(std::size_t i) const
    {
        for (std::size_t k = 0; k < count; ++k)
            if (pixel[k] == i) return true;
        return false;
    }
};

// The intensity of the whole profile from the used pixels not left out: net = I * share,
// weighted by the inverse of each pixel's expected counts (at least one photon). None when too
// few pixels, or too little of the profile, are left to stand on.
std::optional<double> fit_intensity(const part_pixels& px, const left_out& out)
{
    const std::size_t n = px.values.size();
    double net_sum = 0, share_sum = 0;
    std::size_t fitted = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!px.used(i) || out.holds(i)) continue;
        net_sum += px.net(i);
        share_sum += px.share(i);
        ++fitted;
    }
    if (fitted < fewest_fitted || !(share_sum >= least_fitted_share)) return std::nullopt;
    double intensity = net_sum / share_sum;
    for (int pass = 0; pass < fitting_passes; ++pass) {
        const double i0 = std::max(intensity, 0.0);
        double spp = 0, sr = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!px.used(i) || out.holds(i)) continue;
            const double p = px.share(i);
            const double wt = p / (px.gain * (px.background[i] + i0 * p) + px.gain * px.gain);
            spp += p * wt;
            sr += px.net(i) * wt;
        }
        if (!(spp > 0)) break;
        intensity = sr / spp;
    }
    return intensity;
}

// The suspects of `from` that stand out against the fit without the pixels of `fit_without`.
left_out standing_out(const part_pixels& px, const left_out& from, const left_out& fit_without, double peak_share,
                      const cosmic_ray_limits& limits)
{
    left_out found;
    const std::optional<double> intensity = fit_intensity(px, fit_without);
    if (!intensity) return found;
    const double peak = std::max(*intensity, 0.0) * peak_share;
    for (std::size_t k = 0; k < from.count; ++k) {
        const std::size_t i = from.pixel[k];
        const double sd = std::sqrt(px.gain * (std::max<double>(px.background[i], 0) + peak) + px.gain * px.gain);
        if (px.net(i) > limits.spread * peak + limits.significance * sd) found.pixel[found.count++] = i;
    }
    return found;
}

}  // namespace

std::size_t find_cosmic_ray_hits(std::span<const float> values, std::span<const float> expected,
                                 std::span<const float> background, float gain, std::span<std::uint8_t> hit,
                                 const cosmic_ray_limits& limits)
{
    const std::size_t n = std::min({values.size(), expected.size(), background.size(), hit.size()});
    std::fill(hit.begin(), hit.begin() + static_cast<std::ptrdiff_t>(n), std::uint8_t{0});
    if (!(gain > 0)) return 0;
    part_pixels px{values.first(n), expected.first(n), background.first(n), gain, 0, 0};

    // The suspects: the used pixels of largest net value, brightest first.
    left_out suspect;
    double largest_expected = 0;
    std::size_t used = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!px.used(i)) continue;
        ++used;
        px.profile_sum += expected[i];
        largest_expected = std::max(largest_expected, static_cast<double>(expected[i]));
        const double net = px.net(i);
        if (!(net > 0)) continue;
        std::size_t at = suspect.count;
        while (at > 0 && px.net(suspect.pixel[at - 1]) < net) --at;
        if (at >= suspects) continue;
        if (suspect.count < suspects) ++suspect.count;
        for (std::size_t k = suspect.count - 1; k > at; --k) suspect.pixel[k] = suspect.pixel[k - 1];
        suspect.pixel[at] = i;
    }
    if (suspect.count == 0 || !(px.profile_sum > 0)) return 0;
    px.inverse_sum = 1 / px.profile_sum;
    const double peak_share = largest_expected / px.profile_sum;
    if (peak_share * static_cast<double>(used) < least_peakedness) return 0;

    // Whatever the fit, a hit stands out of its own background's noise; most parts have no
    // pixel that does and need no fit.
    const auto above_noise = [&](std::size_t i) {
        return px.net(i) > limits.significance * std::sqrt(px.gain * std::max<double>(px.background[i], 0) + px.gain * px.gain);
    };
    const auto suspects_end = suspect.pixel.begin() + static_cast<std::ptrdiff_t>(suspect.count);
    if (std::none_of(suspect.pixel.begin(), suspects_end, above_noise)) return 0;

    // Every suspect left out of the fit, then only those that stood out: a real spot's core
    // taken for hits while all of it was left out is brought back by the rest of the core.
    left_out found = standing_out(px, suspect, suspect, peak_share, limits);
    if (found.count > 0 && found.count < suspect.count) found = standing_out(px, found, found, peak_share, limits);
    for (std::size_t k = 0; k < found.count; ++k) hit[found.pixel[k]] = 1;
    return found.count;
}

}  // namespace qem::integration

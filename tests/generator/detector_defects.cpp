// Hot and dead pixels, cosmic-ray hits and the beamstop's shadow on the synthetic frames.
#include "tests/generator/detector_defects.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "tests/generator/random_numbers.hpp"

namespace qem::generator {

namespace {

// Places the artefacts once per data set, then imprints them on single frames. place_defects
// claims pixels in a fixed order (beamstop shadow, scattered hot pixels, hot pair, dead pixels),
// and a map of taken pixels keeps a later kind off the earlier ones. The shade functions scale
// expected photons, the background first, because shade_spots reads the shaded background.
// apply_defects then works on finished pixel values, and defect_truth_lines writes the placement
// out as text. Random numbers are requested by seed, a tag per kind and counters, not taken from a
// running stream.
constexpr std::uint64_t hot_tag = 0x484F54, dead_tag = 0x44454144, hit_tag = 0x434F534D;

// Turns 1-based pixel coordinates into the linear index, x fastest: with nx = 100, pixel (3, 2)
// gives 1 * 100 + 2 = 102. Nothing is range-checked here, so callers test the coordinates first; x
// = 0 would land on the last pixel of the row before.
std::size_t index_of(const simulation_options& o, int x, int y)
{
    return static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(o.nx) + static_cast<std::size_t>(x - 1);
}

// The shadow is the union of a disc about (bx, by) and a half-strip that starts there and runs on
// without end in the arm's direction. A radius of zero switches off the arm as well.
bool on_beamstop(const simulation_options& o, double bx, double by, int x, int y)
{
    if (o.beamstop_radius <= 0) return false;
    const double dx = x - bx, dy = y - by;
    if (dx * dx + dy * dy <= o.beamstop_radius * o.beamstop_radius) return true;
    // Along the arm and across it.
    const double a = o.beamstop_angle * 3.14159265358979323846 / 180;
    // Rotates the offset into the arm's own frame. At 90 degrees, the offset (2, 30) gives along =
    // 30 and across = -2, which an arm at least 4 pixels wide covers.
    const double along = dx * std::cos(a) + dy * std::sin(a), across = -dx * std::sin(a) + dy * std::cos(a);
    return o.beamstop_arm > 0 && along >= 0 && std::fabs(across) <= 0.5 * o.beamstop_arm;
}

}  // namespace

// `reflections` and `profiles` must run parallel, and active[f] must hold indices into both for
// 0-based frame f.
detector_defects place_defects(const experiment& e, std::span<const predicted_reflection> reflections,
                               std::span<const spot_profile> profiles, const std::vector<std::vector<int>>& active)
{
    const simulation_options& o = e.options;
    detector_defects d;
    d.beam_x = o.orgx;
    d.beam_y = o.orgy;
    double bx = 0, by = 0;
    // The beam is projected onto the plane of segment 0 without regard to its pixel window, so the
    // result may lie off the detector. Without an intersection, orgx and orgy stand.
    if (!e.segments.empty() && e.project(0, e.s0, bx, by)) {
        d.beam_x = bx;
        d.beam_y = by;
    }
    const std::size_t pixels = static_cast<std::size_t>(o.nx) * static_cast<std::size_t>(o.ny);
    std::vector<unsigned char> taken(pixels, 0);
    // The bounds are tested first and out-of-range coordinates simply give false, so callers may
    // probe beyond the edges.
    auto usable = [&](int x, int y) {
        return x >= 1 && x <= o.nx && y >= 1 && y <= o.ny && e.segment_of(x, y) >= 0 && !e.in_gap(x, y);
    };

    if (o.beamstop_radius > 0)
        for (int y = 1; y <= o.ny; ++y)
            for (int x = 1; x <= o.nx; ++x)
                if (usable(x, y) && on_beamstop(o, d.beam_x, d.beam_y, x, y)) {
                    d.shaded.push_back(index_of(o, x, y));
                    taken[index_of(o, x, y)] = 1;
                }

    // Hot pixels at least 20 pixels from the beam and from each other's column and row
    // neighbours; drawn until placed (the detector is far larger than their number).
    for (std::int64_t draw = 0; static_cast<int>(d.hot.size()) < o.hot_pixel_count && draw < 1000000; ++draw) {
        // The attempt number is the counter, so a rejected position leads to fresh numbers. If the
        // detector offers too little room, the loop ends after a million attempts with fewer hot
        // pixels than requested.
        const int x = 1 + static_cast<int>(hashed_uniform(o.seed, hot_tag, draw, 0) * o.nx);
        const int y = 1 + static_cast<int>(hashed_uniform(o.seed, hot_tag, draw, 1) * o.ny);
        if (!usable(std::min(x, o.nx), std::min(y, o.ny))) continue;
        if (std::hypot(x - d.beam_x, y - d.beam_y) < 20) continue;
        bool near = false;
        // Scans the 5 x 5 block about the candidate. Shaded pixels count as taken too, so hot
        // pixels also keep clear of the shadow's rim; neighbours off the detector are skipped.
        for (int j = -2; j <= 2 && !near; ++j)
            for (int i = -2; i <= 2 && !near; ++i)
                if (x + i >= 1 && x + i <= o.nx && y + j >= 1 && y + j <= o.ny && taken[index_of(o, x + i, y + j)])
                    near = true;
        if (near) continue;
        taken[index_of(o, x, y)] = 1;
        d.hot.push_back({x, y});
    }

    // A pair of hot pixels along x, the first 2 pixels beside the centre of the strongest
    // reflection that is recorded whole, a frame or more from either end of the sweep, on at
    // most 10 frames (not one near the rotation axis, recorded over many), whose brightest
    // pixel stays below a tenth of the overload, its spot wholly on trusted pixels at least 20
    // pixels from the beam and from the detector's edges.
    if (o.hot_pair) {
        // Minus one means that nothing has qualified yet, so even a reflection with a total of
        // zero can be chosen. On equal totals the earlier reflection stays.
        double strongest = -1;
        int px = 0, py = 0;
        for (std::size_t n = 0; n < reflections.size(); ++n) {
            const predicted_reflection& r = reflections[n];
            const int x = static_cast<int>(std::lround(r.x)) + 2, y = static_cast<int>(std::lround(r.y));
            const spot_profile& p = profiles[n];
            // Frames are 0-based: in a sweep of 100, the range must lie in 1..98. Frames 3 to 12
            // make ten and pass, 3 to 13 do not. Since first_frame is clamped to 0, the first test
            // also rejects spots that begin before the sweep. The brightness test ignores the
            // split of the intensity over several frames.
            if (!p.inside || r.total() <= strongest || p.first_frame < 1 || p.last_frame > o.frames - 2 ||
                p.last_frame - p.first_frame >= 10 ||
                r.total() * p.peak * o.gain >= 0.1 * o.overload ||
                std::hypot(r.x - d.beam_x, r.y - d.beam_y) < 20 || r.x < 20 || r.y < 20 || r.x > o.nx - 20 ||
                r.y > o.ny - 20)
                continue;
            // p.inside knows about gaps and edges but not about the shadow or the hot pixels
            // placed above, hence the look at `taken`.
            if (!usable(x, y) || !usable(x + 1, y) || taken[index_of(o, x, y)] || taken[index_of(o, x + 1, y)]) continue;
            strongest = r.total();
            px = x;
            py = y;
        }
        // Without a qualifying reflection no pair is placed, and no error is raised.
        if (strongest >= 0)
            for (int x : {px, px + 1}) {
                taken[index_of(o, x, py)] = 1;
                d.hot.push_back({x, py});
            }
    }

    if (o.dead_pixels > 0)
        for (int y = 1; y <= o.ny; ++y)
            for (int x = 1; x <= o.nx; ++x) {
                // Each free pixel is decided on its own from its index, so dead_pixels acts as a
                // probability: 0.001 over a million free pixels gives about 1000, not exactly
                // 1000.
                const std::size_t i = index_of(o, x, y);
                if (!taken[i] && usable(x, y) && hashed_uniform(o.seed, dead_tag, static_cast<std::int64_t>(i)) < o.dead_pixels)
                    d.dead.push_back(i);
            }

    // One hit on a chosen fraction of the frames, near the centre of a reflection whose
    // rotation profile peaks on that frame.
    d.hit_of_frame.assign(static_cast<std::size_t>(o.frames), -1);
    if (o.cosmic_rays > 0)
        for (int f = 0; f < o.frames; ++f) {
            // A frame that passes this draw can still end up without a hit when no reflection
            // peaks on it, so the fraction reached may fall below cosmic_rays.
            if (hashed_uniform(o.seed, hit_tag, f, 0) >= o.cosmic_rays) continue;
            std::vector<int> candidates;
            for (int n : active[static_cast<std::size_t>(f)]) {
                const predicted_reflection& r = reflections[static_cast<std::size_t>(n)];
                const spot_profile& p = profiles[static_cast<std::size_t>(n)];
                // Gives the 0-based frame that holds the peak: from angle 0 in steps of 0.5, phi =
                // 10.3 gives floor(20.6) = 20.
                const int peak_frame = static_cast<int>(std::floor((r.phi - o.starting_angle) / o.oscillation));
                if (peak_frame == f && p.inside) candidates.push_back(n);
            }
            if (candidates.empty()) continue;
            // The cap keeps the index valid even if the product rounds up to the number of
            // candidates.
            const std::size_t pick = std::min(candidates.size() - 1,
                                              static_cast<std::size_t>(hashed_uniform(o.seed, hit_tag, f, 1) * candidates.size()));
            const predicted_reflection& r = reflections[static_cast<std::size_t>(candidates[pick])];
            cosmic_ray h;
            h.frame = f;
            // floor(u * 3) - 1 yields an offset of -1, 0 or 1 from the spot's central pixel; u =
            // 0.5 gives 0.
            h.x = static_cast<int>(std::lround(r.x)) + static_cast<int>(std::floor(hashed_uniform(o.seed, hit_tag, f, 2) * 3)) - 1;
            h.y = static_cast<int>(std::lround(r.y)) + static_cast<int>(std::floor(hashed_uniform(o.seed, hit_tag, f, 3) * 3)) - 1;
            h.length = 1 + static_cast<int>(std::floor(hashed_uniform(o.seed, hit_tag, f, 4) * 3));
            static const int steps[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
            const int s = std::min(3, static_cast<int>(hashed_uniform(o.seed, hit_tag, f, 5) * 4));
            h.dx = steps[s][0];
            h.dy = steps[s][1];
            h.factor = 10 + 90 * hashed_uniform(o.seed, hit_tag, f, 6);
            // The size is read before the push, so it is the index the new hit is about to get.
            d.hit_of_frame[static_cast<std::size_t>(f)] = static_cast<int>(d.hits.size());
            d.hits.push_back(h);
        }
    return d;
}

// Multiplies in place, so it must run once per array; a second call would thin the shadow again.
void shade_background(const detector_defects& d, std::span<double> background)
{
    for (std::size_t i : d.shaded) background[i] *= beamstop_transmission;
}

// On entry `expected` holds the shaded background plus unshaded spots, and only the excess is
// scaled. A background of 100 shaded to 2 under a spot of 50 comes in as 52 and leaves as 2 + 50 *
// 0.02 = 3.
void shade_spots(const detector_defects& d, std::span<const double> shaded_background, std::span<double> expected)
{
    for (std::size_t i : d.shaded)
        expected[i] = shaded_background[i] + (expected[i] - shaded_background[i]) * beamstop_transmission;
}

// Must run after the pixel values are made, as it overwrites and raises them. With a null `hit`
// the hit is left out of the image too, not just unreported.
void apply_defects(const experiment& e, const detector_defects& d, int index, std::span<const double> expected,
                   std::span<std::int32_t> image, cosmic_ray* hit)
{
    const simulation_options& o = e.options;
    const std::int32_t top = static_cast<std::int32_t>(e.saturation);
    for (std::size_t i : d.dead) image[i] = -2;
    for (const hot_pixel& h : d.hot) image[index_of(o, h.x, h.y)] = std::min<std::int32_t>(o.hot_pixel_value, top);
    const int k = d.hit_of_frame.empty() ? -1 : d.hit_of_frame[static_cast<std::size_t>(index)];
    if (k < 0 || !hit) return;
    *hit = d.hits[static_cast<std::size_t>(k)];
    double local = 20;  // photons: a hit stands out even beside the faintest spot
    for (int y = std::max(1, hit->y - 5); y <= std::min(o.ny, hit->y + 5); ++y)
        for (int x = std::max(1, hit->x - 5); x <= std::min(o.nx, hit->x + 5); ++x)
            local = std::max(local, expected[index_of(o, x, y)]);
    // A factor of 50 on 200 photons at gain 1.5 adds 15000. Capping before the cast keeps the
    // number within 32 bits.
    const double value = std::min(static_cast<double>(top), std::round(hit->factor * local * o.gain));
    hit->value = static_cast<std::int32_t>(value);
    for (int n = 0; n < hit->length; ++n) {
        const int x = hit->x + n * hit->dx, y = hit->y + n * hit->dy;
        if (x < 1 || x > o.nx || y < 1 || y > o.ny) continue;
        std::int32_t& p = image[index_of(o, x, y)];
        // Negative values are markers (gaps -1, dead pixels -2) and must survive the hit.
        if (p < 0) continue;
        // The sum is formed in 64 bits, since two values near a high saturation could overflow 32.
        // hit->value keeps the amount added, even where the pixel is cut at the top.
        p = static_cast<std::int32_t>(std::min<std::int64_t>(top, static_cast<std::int64_t>(p) + hit->value));
    }
}

// Hit values are read from d.hits, whereas apply_defects stores them through its `hit` pointer.
// They have to be carried into d.hits before this call, or the lines show 0.
std::string defect_truth_lines(const experiment& e, const detector_defects& d)
{
    const simulation_options& o = e.options;
    std::string s;
    for (const hot_pixel& h : d.hot) s += "HOT_PIXEL= " + std::to_string(h.x) + " " + std::to_string(h.y) + "\n";
    if (o.dead_pixels > 0) s += "DEAD_PIXELS= " + std::to_string(d.dead.size()) + "\n";
    char line[160];
    if (o.beamstop_radius > 0) {
        std::snprintf(line, sizeof line, "BEAMSTOP= %.2f %.2f %.2f %.2f %.1f\n", d.beam_x, d.beam_y, o.beamstop_radius,
                      o.beamstop_arm, o.beamstop_angle);
        s += line;
    }
    for (const cosmic_ray& h : d.hits) {
        std::snprintf(line, sizeof line, "COSMIC_RAY= %d %d %d %d %d %d %d\n", o.starting_frame + h.frame, h.x, h.y,
                      h.length, h.dx, h.dy, h.value);
        s += line;
    }
    return s;
}

}  // namespace qem::generator

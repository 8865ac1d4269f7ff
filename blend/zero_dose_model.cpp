#include "blend/zero_dose_model.hpp"

#include <algorithm>
#include <cmath>

#include "blend/decay_fit.hpp"

namespace qem::blend {

bool zero_dose_inputs::split_friedel(std::int32_t set) const
{
    // outidx counts outputs from 1, so it must be at least 1 here.
    const std::int32_t o = run.inputs[static_cast<std::size_t>(set)].outidx - 1;
    return std::abs(run.outputs[static_cast<std::size_t>(o)].outcode) == 2;
}

std::string zero_dose_inputs::crystal_name(std::int32_t c) const
{
    std::string name;
    // The loop runs on after a match, so a later set replaces the name; a number that no set
    // carries gives an empty string.
    for (const auto& s : run.inputs)
        if (s.crystal == c) name = s.cryname;
    return name;
}

std::int32_t zero_dose_inputs::shell(std::int32_t u) const
{
    const float inv_d = std::sqrt(tables.ss[static_cast<std::size_t>(u)]);
    // limit / d <= 1 means limit <= d. With ss = 0.0625, 1/d is 0.25 and d is 4: a limit of 5
    // gives 1.25 and fails, a limit of 3 gives 0.75 and is taken.
    for (std::int32_t k = 0; k < run.nshell; ++k)
        if (run.shells[static_cast<std::size_t>(k)] * inv_d <= 1.0f) return k;
    return -1;
}

std::string text_field(std::string_view text, std::size_t width)
{
    std::string s(text.substr(0, width));
    s.resize(width, ' ');
    return s;
}

void gather_kept(const zero_dose_inputs& in, const blend_observations& data, std::int32_t u,
                 std::span<const std::uint8_t> take, std::span<const float> offset, std::span<const float> rate,
                 std::vector<kept_observation>& out)
{
    out.clear();
    const auto& obs = data.obs;
    for (std::int32_t s = 0; s < in.sets(); ++s) {
        if (!take[static_cast<std::size_t>(s)]) continue;
        const std::int32_t n = in.count(u, s), p0 = in.first(u, s);
        for (std::int32_t p = p0; p < p0 + n; ++p) {
            const auto j = static_cast<std::size_t>(p);
            const float g = data.factor[j];
            const float i = obs.intensities[j] * g, sigma = obs.sigmas[j] * g;
            const log_intensity l = log_intensity_estimate(i, sigma);
            // The negated test also drops a NaN deviation, which would otherwise spoil the weight
            // 1/sigma_y^2 in group_points::add.
            if (!(l.sigma_y > 0.0f)) continue;
            const float zd = obs.companions[j * static_cast<std::size_t>(obs.companion_words) + 2];
            const auto sk = static_cast<std::size_t>(s);
            out.push_back({p, s, l.y, l.sigma_y, offset[sk] + rate[sk] * (zd - in.first_image(s)), i, sigma});
        }
    }
}

void group_points::clear()
{
    counts.clear();
    w.clear();
    x.clear();
    y.clear();
    intensity.clear();
    sigma.clear();
}

void group_points::add(const kept_observation& o)
{
    w.push_back(1.0f / (o.sigma_y * o.sigma_y));
    x.push_back(o.x);
    y.push_back(o.y);
    intensity.push_back(o.intensity);
    sigma.push_back(o.sigma);
}

std::span<const kept_observation> next_set(std::span<const kept_observation> kept, std::size_t& lo)
{
    const std::size_t from = lo;
    while (lo < kept.size() && kept[lo].set == kept[from].set) ++lo;
    return kept.subspan(from, lo - from);
}

group_fit fit_groups(const group_points& g, float alpha, std::vector<float>& a, std::vector<float>& sigma_a,
                     std::vector<float>& f)
{
    group_fit r;
    a.assign(g.counts.size(), 0.0f);
    sigma_a.assign(g.counts.size(), 0.0f);
    r.fit = fit_common_slope(g.counts, g.w, g.x, g.y, a, sigma_a);
    // Without a degree of freedom the slope cannot be tested, and f keeps whatever it held before.
    if (r.fit.nu < 1) return r;
    f.resize(g.w.size());
    r.test = test_decay_slope(alpha, r.fit.b, r.fit.r, r.fit.nu, g.counts, g.x, g.intensity, g.sigma, f);
    return r;
}

bool spans_three_images(std::span<const kept_observation> points, float rate)
{
    if (points.size() < 2) return false;
    float lo = points[0].x, hi = points[0].x;
    for (const auto& p : points) {
        lo = std::min(lo, p.x);
        hi = std::max(hi, p.x);
    }
    // Offsets cancel in the difference. At a rate of 0.5, x from 2.0 to 3.5 spans exactly 1.5 and
    // is still refused.
    return hi - lo > 3.0f * rate;
}

bool spans_three_images(std::span<const float> x, float rate)
{
    if (x.size() < 2) return false;
    const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
    return *hi - *lo > 3.0f * rate;
}

}  // namespace qem::blend

// Synthetic data sets for the scaling between data sets: one set of true intensities measured
// by several sets, each on its own scale K * exp(B * SS) (set k holds J / (K_k exp(B_k SS))),
// with noise, optional SS limits per set and optional corrupted SS intervals.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "scaling/observation_lists.hpp"
#include "scaling/scaling_problem.hpp"

namespace qem::scaling::testing {

struct set_spec {
    float k = 1, b = 0;                   // the scale of the set relative to the truth
    float ss_lo = 0.0f, ss_hi = 1.0f;     // the set measures reflections with ss_lo <= SS <= ss_hi
    float noise = 0.05f;                  // relative error of one observation
    float corrupt_factor = 1.0f;          // intensities within the corrupted intervals times this
    std::vector<std::array<float, 2>> corrupt;  // SS intervals [lo, hi)
    bool independent = false;             // the set measures intensities of its own drawing
};

// A set on the scale K * exp(B * SS), measuring lo <= SS <= hi.
inline set_spec scaled(float k, float b, float lo = 0.0f, float hi = 1.0f, float noise = 0.05f)
{
    set_spec s;
    s.k = k;
    s.b = b;
    s.ss_lo = lo;
    s.ss_hi = hi;
    s.noise = noise;
    return s;
}

struct inter_set_data {
    observation_arrays obs;
    observation_tables tables;
    scaling_problem problem;
    std::vector<std::array<float, 2>> model;
    std::vector<std::uint8_t> rejected;
    std::vector<float> g;

    // Reflections h, k, l in 0..20 (not all 0) with a* = b* = c* = 0.03 and SS <= 0.36, two
    // observations of each in every set that measures it. The same seed gives the same data.
    inter_set_data(const std::vector<set_spec>& specs, unsigned seed)
    {
        std::mt19937 rng(seed);
        // Box-Muller on the generator's raw output, so the data do not depend on the library.
        const auto uniform = [&rng] { return (static_cast<double>(rng()) + 0.5) / 4294967296.0; };
        const auto gauss = [&] {
            return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
        };
        struct truth {
            hkl_record key;
            float ss, j;
        };
        std::vector<truth> reflections;
        for (std::int16_t h = 0; h <= 20; ++h)
            for (std::int16_t k = 0; k <= 20; ++k)
                for (std::int16_t l = 0; l <= 20; ++l) {
                    const int r2 = h * h + k * k + l * l;
                    if (r2 == 0 || r2 > 400) continue;
                    const float ss = 0.0009f * float(r2);
                    const float j = float(1000.0 * std::exp(-10.0 * ss) * (0.2 - std::log(uniform())));
                    reflections.push_back({{h, k, l, 1}, ss, j});
                }

        obs.companion_words = 0;
        std::vector<std::int32_t> starts;
        for (const set_spec& s : specs) {
            starts.push_back(std::int32_t(obs.keys.size()));
            data_set set;
            set.name = "SET" + std::to_string(problem.sets.size() + 1) + ".HKL   ";
            for (const truth& t : reflections) {
                if (t.ss < s.ss_lo || t.ss > s.ss_hi) continue;
                set.ranges.ss_min = std::min(set.ranges.ss_min, t.ss);
                set.ranges.ss_max = std::max(set.ranges.ss_max, t.ss);
                float f = 1.0f / (s.k * std::exp(s.b * t.ss));
                for (const auto& c : s.corrupt)
                    if (t.ss >= c[0] && t.ss < c[1]) f *= s.corrupt_factor;
                for (std::int16_t sign = 1; sign <= 2; ++sign) {
                    const float j = s.independent ? float(1000.0 * std::exp(-10.0 * t.ss) * (0.2 - std::log(uniform()))) : t.j;
                    const float sigma = s.noise * j + 1.0f;
                    obs.keys.push_back({t.key[0], t.key[1], t.key[2], sign});
                    obs.intensities.push_back(float(j + sigma * gauss()) * f);
                    obs.sigmas.push_back(sigma * std::fabs(f));
                }
            }
            obs.keys.push_back({end_record_h, 0, 0, 0});
            obs.intensities.push_back(0);
            obs.sigmas.push_back(-1);
            problem.sets.push_back(set);
        }
        const toolkit::cell_basis basis = {0.03f, 0, 0, 0, 0.03f, 0, 0, 0, 0.03f};
        tables =
            build_observation_tables({}, basis, obs.keys, starts, census_of_lists(obs.keys, starts).unique_reflections);
        problem.obs = &obs;
        problem.tables = &tables;
        problem.groups.push_back({"OUT.HKL", 1, false});
        problem.reference_set = 0;
        model.assign(specs.size(), {1.0f, 0.0f});
        rejected.assign(obs.keys.size(), 0);
        g.assign(obs.keys.size(), 1.0f);
    }
    // Gives the second of two sets that measure the same reflections the observations of the first.
    void make_identical()
    {
        const std::size_t half = obs.keys.size() / 2;
        for (std::size_t p = 0; p < half; ++p) {
            obs.intensities[half + p] = obs.intensities[p];
            obs.sigmas[half + p] = obs.sigmas[p];
        }
    }
    inter_set_data(const inter_set_data&) = delete;
    inter_set_data& operator=(const inter_set_data&) = delete;
};

}  // namespace qem::scaling::testing

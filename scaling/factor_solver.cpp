// Correction-factor solver. Each cycle estimates, for every class of equivalent observations,
// the mean intensity J under the current factors and sums per grid point what the restrained
// least-squares update of its factor needs; the restraint 400 (G - 1)^2 keeps factors that few
// observations reach near 1.
#include "scaling/factor_solver.hpp"
#include "scaling/error_model.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "scaling/correction_grids.hpp"
#include "toolkit/error.hpp"

namespace qem::scaling {

namespace {

// At most six cycles; convergence counts from the third on.
constexpr int max_cycles = 6, min_cycles = 3;
constexpr double converged_change = 0.001;  // rms relative change of every group's factors
constexpr float restraint = 400.0f;         // weight of (G - 1)^2 against the observations
constexpr float min_freedom = 2.0f;         // degrees of freedom that a factor needs to move

struct kept_observation {
    grid_weights weights;
    float intensity = 0, sigma = 0;  // corrected intensity and its model sigma
    std::int16_t half = 0;           // the fourth key component
};

struct solver {
    const scaling_problem& problem;
    factor_type type;
    type_table table;
    std::vector<std::vector<std::int32_t>> group_sets;  // data sets of each selected group
    std::span<const std::array<float, 2>> error_model;
    std::span<const std::uint8_t> rejected;
    std::span<float> g;
    std::vector<float> factors;

    grid_weights weights_of(std::int32_t o, std::size_t k, float ss) const
    {
        const std::size_t m = static_cast<std::size_t>(problem.obs->companion_words);
        const float* c = problem.obs->companions.data() + static_cast<std::size_t>(o) * m;
        return grid_weights_at(type, table.sets[k], problem.grids.coordinates, c[0], c[1], c[2], ss);
    }

    // Adds the sums of one class (one selected group, one Friedel half or both) to `sums`.
    void add_class(const std::vector<kept_observation>& kept, int selector, float* sums) const
    {
        float num = 0.0f, den = 0.0f;
        std::int32_t n = 0;
        for (const kept_observation& ob : kept) {
            if (selector * ob.half < 0) continue;
            float g1 = 0.0f, g2 = 0.0f;
            for (int i = 0; i < ob.weights.count; ++i) {
                const float gp = factors[static_cast<std::size_t>(ob.weights.address[static_cast<std::size_t>(i)])];
                const float w = ob.weights.weight[static_cast<std::size_t>(i)];
                g1 += w * gp;
                g2 += w * gp * gp;
            }
            const float var = ob.sigma * ob.sigma;
            num += g1 * ob.intensity / var;
            den += g2 / var;
            ++n;
        }
        if (n < 2 || !(den > 0.0f)) return;
        const float j = num / den;
        const float freedom = 1.0f - 1.0f / static_cast<float>(n);
        for (const kept_observation& ob : kept) {
            if (selector * ob.half < 0) continue;
            const float var = ob.sigma * ob.sigma;
            for (int i = 0; i < ob.weights.count; ++i) {
                const std::size_t p = static_cast<std::size_t>(ob.weights.address[static_cast<std::size_t>(i)]);
                const float w = ob.weights.weight[static_cast<std::size_t>(i)];
                const float gp = factors[p];
                const float model = j * gp / ob.sigma;
                const float residual = (ob.intensity - gp * j) / ob.sigma;
                sums[4 * p] += j * ob.intensity * gp * w / var;
                sums[4 * p + 1] += model * model * w;
                sums[4 * p + 2] += residual * residual * w;
                sums[4 * p + 3] += freedom * w;
            }
        }
    }

    // The sums of block b, added into its slice.
    void block_sums(std::size_t b, float* sums) const
    {
        const observation_arrays& obs = *problem.obs;
        const observation_tables& tables = *problem.tables;
        std::vector<kept_observation> kept;
        kept.reserve(static_cast<std::size_t>(std::max(problem.max_observations, 0)));
        for (std::int32_t u = problem.block_first[b]; u <= problem.block_last[b]; ++u) {
            if (tables.unique[static_cast<std::size_t>(u)][3] < 0) continue;
            const float ss = tables.ss[static_cast<std::size_t>(u)];
            for (std::size_t q = 0; q < group_sets.size(); ++q) {
                kept.clear();
                for (std::int32_t k : group_sets[q]) {
                    const std::size_t ks = static_cast<std::size_t>(k);
                    const std::int32_t first = problem.run_first(u, k);
                    for (std::int32_t o = first; o < first + problem.run_count(u, k); ++o) {
                        const std::size_t p = static_cast<std::size_t>(o);
                        if (rejected[p] == 1) continue;
                        const float intensity = obs.intensities[p] * g[p];
                        const float sigma = obs.sigmas[p] * g[p];
                        const float model = model_sigma(intensity, sigma, error_model[ks][0], error_model[ks][1]);
                        if (!(model > 0.0f) || !(intensity > problem.snrc * sigma)) continue;
                        kept_observation ob{weights_of(o, ks, ss), intensity, model, obs.keys[p][3]};
                        if (ob.weights.count > 0) kept.push_back(ob);
                    }
                }
                if (problem.selected[q].strict) {
                    add_class(kept, -1, sums);
                    add_class(kept, +1, sums);
                } else {
                    add_class(kept, 0, sums);
                }
            }
        }
    }

    // Divides g of every observation of block b by its interpolated factor.
    void block_apply(std::size_t b) const
    {
        const observation_tables& tables = *problem.tables;
        for (std::int32_t u = problem.block_first[b]; u <= problem.block_last[b]; ++u) {
            const float ss = tables.ss[static_cast<std::size_t>(u)];
            for (std::size_t k = 0; k < table.sets.size(); ++k) {
                if (table.sets[k].factor_offset < 0) continue;
                const std::int32_t kk = static_cast<std::int32_t>(k);
                const std::int32_t first = problem.run_first(u, kk);
                for (std::int32_t o = first; o < first + problem.run_count(u, kk); ++o) {
                    const grid_weights w = weights_of(o, k, ss);
                    float factor = 0.0f;
                    for (int i = 0; i < w.count; ++i)
                        factor += w.weight[static_cast<std::size_t>(i)] *
                                  factors[static_cast<std::size_t>(w.address[static_cast<std::size_t>(i)])];
                    if (factor > 0.0f) g[static_cast<std::size_t>(o)] /= factor;
                }
            }
        }
    }
};

// Runs body(b) for every block, in parallel; the first exception of a block (in block order)
// is rethrown after the loop.
template <class Body>
void for_blocks(std::size_t blocks, const Body& body)
{
    std::vector<std::exception_ptr> errors(blocks);
    const std::int64_t n = static_cast<std::int64_t>(blocks);
#pragma omp parallel for schedule(static)
    for (std::int64_t b = 0; b < n; ++b) {
        try {
            body(static_cast<std::size_t>(b));
        } catch (...) {
            errors[static_cast<std::size_t>(b)] = std::current_exception();
        }
    }
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace

factor_fit fit_correction_factors(const scaling_problem& problem, factor_type type,
                                  std::span<const std::array<float, 2>> error_model,
                                  std::span<const std::uint8_t> rejected, std::span<float> g)
{
    const std::size_t positions = problem.obs->keys.size();
    QEM_CHECK(error_model.size() >= problem.sets.size() && rejected.size() >= positions && g.size() >= positions,
              "ASSERT VIOLATION IN \"CORFAC\"");
    solver s{problem, type, make_type_table(problem, type), {}, error_model, rejected, g, {}};
    const std::size_t groups = problem.selected.size();
    const std::size_t nft = static_cast<std::size_t>(s.table.factor_count);
    s.factors.assign(nft, 1.0f);
    factor_fit fit;
    fit.chi2.assign(groups, 0.0f);
    fit.dof.assign(groups, 0.0f);
    if (groups == 0) return fit;
    s.group_sets.resize(groups);
    for (std::size_t k = 0; k < problem.sets.size(); ++k) {
        if (s.table.sets[k].factor_offset < 0) continue;
        for (std::size_t q = 0; q < groups; ++q)
            if (problem.selected[q].group == problem.sets[k].group)
                s.group_sets[q].push_back(static_cast<std::int32_t>(k));
    }

    const std::size_t blocks = problem.block_first.size();
    const std::size_t stride = 4 * nft;
    std::vector<float> sums(std::max<std::size_t>(blocks, 1) * stride);
    std::vector<double> change(groups);
    for (int cycle = 1; cycle <= max_cycles; ++cycle) {
        std::fill(sums.begin(), sums.end(), 0.0f);
        for_blocks(blocks, [&](std::size_t b) { s.block_sums(b, sums.data() + b * stride); });
        for (std::size_t b = 1; b < blocks; ++b)
            for (std::size_t i = 0; i < stride; ++i) sums[i] += sums[b * stride + i];

        for (std::size_t q = 0; q < groups; ++q) {
            double d = 0, t3 = 0, t4 = 0;
            std::int32_t moved = 0;
            const std::size_t first = static_cast<std::size_t>(s.table.group_first[q]);
            const std::size_t last = first + static_cast<std::size_t>(s.table.group_count[q]);
            for (std::size_t p = first; p < last; ++p) {
                const float* sp = sums.data() + 4 * p;
                if (!(sp[3] >= min_freedom)) continue;
                float& gp = s.factors[p];
                const float r = (sp[0] + restraint * gp) / (sp[1] + restraint * gp * gp);
                // A ratio that is not positive (possible with negative intensities when SNRC is
                // not positive) would flip the sign of the factor: such a factor stays as it is.
                if (!(r > 0.0f) || !std::isfinite(r)) continue;
                gp *= r;
                d += static_cast<double>(r - 1.0f) * static_cast<double>(r - 1.0f);
                t3 += sp[2];
                t4 += sp[3];
                ++moved;
            }
            change[q] = moved > 1 ? std::sqrt(d / moved) : std::sqrt(d);
            fit.chi2[q] = static_cast<float>(t4 > 0.5 ? t3 / t4 : t3);
            fit.dof[q] = static_cast<float>(t4);
        }
        fit.cycles = cycle;
        bool converged = cycle >= min_cycles;
        for (double c : change) converged = converged && c <= converged_change;
        if (converged) break;
    }

    for_blocks(blocks, [&](std::size_t b) { s.block_apply(b); });
    fit.factors = std::move(s.factors);
    return fit;
}

}  // namespace qem::scaling

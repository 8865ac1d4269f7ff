// Correction-factor solver. Each cycle estimates, for every class of equivalent observations,
// the mean intensity J under the current factors and sums per grid point what the restrained
// least-squares update of its factor needs. The restraint 400 (G / P - 1)^2 keeps a factor that
// few observations reach near P: 1 for MODULATION and ABSORPTION; for DECAY the scale and B
// factor of its image bin (decay_surface.hpp), fitted in cycles of their own first, so that the
// weak outer shells of a decaying crystal follow the decay that the stronger shells show.
#include "scaling/factor_solver.hpp"
#include "scaling/decay_surface.hpp"
#include "scaling/error_model.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "scaling/correction_grids.hpp"
#include "toolkit/error.hpp"
#include "toolkit/packed_solver.hpp"
#include "toolkit/threads.hpp"

namespace qem::scaling {

namespace {

// At most six cycles; convergence counts from the third on.
constexpr int max_cycles = 6, min_cycles = 3;
// The scale and B of the DECAY image bins: at most twelve cycles, converged from the second on.
constexpr int max_surface_cycles = 12, min_surface_cycles = 2;
constexpr double converged_change = 0.001;  // rms relative change of every group's factors
constexpr float restraint = 400.0f;         // weight of (G - 1)^2 against the observations
constexpr float min_freedom = 2.0f;         // degrees of freedom that a factor needs to move

// Runs body(b) for every block, in parallel, one contiguous run of blocks per thread; the first
// exception of a block (in block order) is rethrown after the loop.
template <class Body>
void for_blocks(std::size_t blocks, const Body& body)
{
    threads::parallel_for(blocks, body, threads::schedule::blocks);
}

// B at the end of the least-squares line through the B of the fitted bins (by bin number),
// each with the B of the same bin in `earlier` added (a surface applied before), where it is
// smaller; NaN when no bin was fitted.
double least_damaged_b(const std::vector<bin_decay>& bins, std::span<const bin_decay> earlier)
{
    double n = 0, si = 0, sb = 0, sii = 0, sib = 0;
    for (std::size_t i = 0; i < bins.size(); ++i) {
        if (!bins[i].fitted) continue;
        const double x = static_cast<double>(i), b = bins[i].b_factor + (i < earlier.size() ? earlier[i].b_factor : 0.0);
        n += 1;
        si += x;
        sb += b;
        sii += x * x;
        sib += x * b;
    }
    if (n == 0) return std::nan("");
    const double det = n * sii - si * si;
    if (!(det > 0)) return sb / n;
    const double slope = (n * sib - si * sb) / det, intercept = (sb - slope * si) / n;
    const double last = static_cast<double>(bins.size() - 1);
    return std::min(intercept, intercept + slope * last);
}

// The bins of data set k in `earlier`, none when it holds none.
std::span<const bin_decay> earlier_of(std::span<const std::vector<bin_decay>> earlier, std::int32_t k)
{
    const std::size_t ks = static_cast<std::size_t>(k);
    return ks < earlier.size() ? std::span<const bin_decay>(earlier[ks]) : std::span<const bin_decay>();
}

bool is_fixed(const std::vector<bool>& fixed_b, std::int32_t k)
{
    return static_cast<std::size_t>(k) < fixed_b.size() && fixed_b[static_cast<std::size_t>(k)];
}

// Takes unknown i out of the normal equations (n unknowns): its step is 0.
void fix_unknown(std::vector<double>& matrix, std::vector<double>& gradient, std::size_t n, std::size_t i)
{
    for (std::size_t j = 0; j < n; ++j) {
        matrix[i * n + j] = 0;
        matrix[j * n + i] = 0;
    }
    matrix[i * n + i] = 1;
    gradient[i] = 0;
}

// The Gauss-Newton step of the normal equations `matrix` x = `gradient` (n unknowns, the
// scale and B of image bins in pairs). The scale and the B that all bins share are left to
// the class means: a penalty on the sum of each kind fixes them, and a small ridge keeps the
// unknowns that no observation reaches at 0. A direction the elimination cannot tell from
// rounding is dropped: its step is 0.
std::vector<double> solve_surface_step(const std::vector<double>& matrix, const std::vector<double>& gradient,
                                       std::size_t n)
{
    std::array<double, 2> diagonal{0, 0};
    std::array<std::size_t, 2> count{0, 0};
    for (std::size_t i = 0; i < n; ++i)
        if (matrix[i * n + i] > 0) {
            diagonal[i % 2] += matrix[i * n + i];
            ++count[i % 2];
        }
    std::array<double, 2> mean{1.0, 1.0};
    for (std::size_t kind = 0; kind < 2; ++kind)
        if (count[kind] > 0) mean[kind] = diagonal[kind] / static_cast<double>(count[kind]);
    std::vector<double> packed(toolkit::packed_size(n));
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i <= j; ++i) {
            double v = matrix[i * n + j];
            if (i % 2 == j % 2) v += mean[j % 2] / static_cast<double>(n);
            if (i == j) v += 1e-9 * mean[j % 2] + (v > 0 ? 1e-9 * v : 1e-3 * mean[j % 2]);
            packed[toolkit::packed_index(i, j)] = v;
        }
    // Pivots below this fraction of the largest diagonal are lost in rounding.
    constexpr double pivot_tolerance = 1e-15;
    std::vector<double> x = gradient;
    toolkit::solve_packed_symmetric(pivot_tolerance, static_cast<std::int32_t>(n), packed, x);
    for (double& v : x)
        if (!std::isfinite(v)) v = 0;
    return x;
}

struct kept_observation {
    grid_weights weights;
    float intensity = 0, sigma = 0;  // corrected intensity and its model sigma
    std::int16_t half = 0;           // the fourth key component
    std::int32_t set = 0;
};

// The normal equations of the scale and B of one group's image bins in one block: the
// Gauss-Newton matrix (dense, `parameters` squared) and the gradient.
struct surface_sums {
    std::vector<double> matrix, gradient;
    std::vector<double> support;  // per image bin: sum w J I / sigma^2, positive where its data allow a factor
    double chi2 = 0, freedom = 0;  // sum of the squared residuals and their degrees of freedom
};

// Scratch of one block's surface sums: the part of each derivative along the class mean, and
// the parameters that the class touched.
struct surface_scratch {
    std::vector<double> along;
    std::vector<char> marked;
    std::vector<std::int32_t> touched;
};

// The most scale and B parameters of one group for which the normal equations are formed (a
// dense matrix per thread); larger grids fit each image bin on its own.
constexpr std::size_t max_surface_parameters = 400;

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

    // Calls visit(group, kept, selector) for every class of equivalent observations of block b
    // that serves the fit: the usable observations of one unique reflection in one selected
    // group, or in one Friedel half of it.
    template <class Visit>
    void for_classes(std::size_t b, const Visit& visit) const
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
                        kept_observation ob{weights_of(o, ks, ss), intensity, model, obs.keys[p][3], k};
                        if (ob.weights.count > 0) kept.push_back(ob);
                    }
                }
                if (problem.selected[q].strict) {
                    visit(q, kept, -1);
                    visit(q, kept, +1);
                } else {
                    visit(q, kept, 0);
                }
            }
        }
    }

    // The sums of block b, added into its slice.
    void block_sums(std::size_t b, float* sums) const
    {
        for_classes(b, [&](std::size_t, const std::vector<kept_observation>& kept, int selector) {
            add_class(kept, selector, sums);
        });
    }

    // The sums of all blocks under the current factors, combined into the first slice.
    void cycle_sums(std::vector<float>& sums, std::size_t stride) const
    {
        const std::size_t blocks = problem.block_first.size();
        std::fill(sums.begin(), sums.end(), 0.0f);
        for_blocks(blocks, [&](std::size_t b) { block_sums(b, sums.data() + b * stride); });
        for (std::size_t b = 1; b < blocks; ++b)
            for (std::size_t i = 0; i < stride; ++i) sums[i] += sums[b * stride + i];
    }

    // Whether a DECAY grid of the selected groups has more than one image bin: with one, its
    // scale and B are those of the class means.
    bool has_image_bins() const
    {
        for (const type_entry& e : table.sets)
            if (e.factor_offset >= 0 && e.fast_points > 1) return true;
        return false;
    }

    // The scale and B parameters of the image bins: per data set of a selected group the index
    // of u of its bin 0 within its group (u_i at first + 2 i, B_i at first + 2 i + 1), -1 for
    // the others; per selected group their number.
    std::vector<std::int32_t> surface_first;
    std::vector<std::size_t> surface_count;

    void number_surface_parameters()
    {
        surface_first.assign(table.sets.size(), -1);
        surface_count.assign(group_sets.size(), 0);
        for (std::size_t q = 0; q < group_sets.size(); ++q)
            for (std::int32_t k : group_sets[q]) {
                surface_first[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(surface_count[q]);
                surface_count[q] += 2 * static_cast<std::size_t>(table.sets[static_cast<std::size_t>(k)].fast_points);
            }
    }

    bool surface_fits_normal_equations() const
    {
        for (std::size_t n : surface_count)
            if (n > max_surface_parameters) return false;
        return true;
    }

    // Adds one class to the normal equations of its group's scale and B. With G_o the factor of
    // observation o, J the class mean and r_o = (I_o - G_o J) / sigma_o, the derivatives
    // d_o = J (dG_o / dtheta) / sigma_o enter less their part along the class mean, which
    // follows every change of the factors; without that each cycle would go only part of the way.
    void add_surface_class(std::size_t q, const std::vector<kept_observation>& kept, int selector, surface_sums& out,
                           surface_scratch& scratch) const
    {
        double num = 0, den = 0;
        std::int32_t n = 0;
        for (const kept_observation& ob : kept) {
            if (selector * ob.half < 0) continue;
            double gi = 0;
            for (int i = 0; i < ob.weights.count; ++i)
                gi += ob.weights.weight[static_cast<std::size_t>(i)] *
                      factors[static_cast<std::size_t>(ob.weights.address[static_cast<std::size_t>(i)])];
            const double var = static_cast<double>(ob.sigma) * ob.sigma;
            num += gi * ob.intensity / var;
            den += gi * gi / var;
            ++n;
        }
        if (n < 2 || !(den > 0)) return;
        const double j = num / den;
        const std::size_t np = surface_count[q];
        const std::vector<float>& c = problem.grids.coordinates;
        double a2 = 0;
        std::vector<double>& along = scratch.along;
        std::vector<std::int32_t>& touched = scratch.touched;
        touched.clear();
        for (const kept_observation& ob : kept) {
            if (selector * ob.half < 0) continue;
            const type_entry& e = table.sets[static_cast<std::size_t>(ob.set)];
            const std::int32_t first = surface_first[static_cast<std::size_t>(ob.set)];
            std::array<std::int32_t, 12> index{};
            std::array<double, 12> value{};
            int entries = 0;
            double gi = 0;
            auto add = [&](std::int32_t at, double v) {
                for (int m = 0; m < entries; ++m)
                    if (index[static_cast<std::size_t>(m)] == at) {
                        value[static_cast<std::size_t>(m)] += v;
                        return;
                    }
                index[static_cast<std::size_t>(entries)] = at;
                value[static_cast<std::size_t>(entries++)] = v;
            };
            for (int i = 0; i < ob.weights.count; ++i) {
                const std::int32_t address = ob.weights.address[static_cast<std::size_t>(i)];
                const std::int32_t local = address - e.factor_offset;
                const std::int32_t bin = local % e.fast_points, row = local / e.fast_points;
                const double sj = c[static_cast<std::size_t>(e.slow_offset + row)];
                const double wf = ob.weights.weight[static_cast<std::size_t>(i)] * factors[static_cast<std::size_t>(address)];
                gi += wf;
                add(first + 2 * bin, wf);
                // On a grid of one resolution point B cannot be told from the scale: it stays.
                if (e.slow_points > 1) add(first + 2 * bin + 1, -0.5 * sj * wf);
            }
            const double r = (ob.intensity - gi * j) / ob.sigma, a = gi / ob.sigma;
            a2 += a * a;
            out.chi2 += r * r;
            out.freedom += 1.0 - 1.0 / n;
            for (int m = 0; m < entries; ++m)
                if (index[static_cast<std::size_t>(m)] % 2 == 0)
                    out.support[static_cast<std::size_t>(index[static_cast<std::size_t>(m)]) / 2] +=
                        value[static_cast<std::size_t>(m)] * j * ob.intensity / (static_cast<double>(ob.sigma) * ob.sigma);
            for (int m = 0; m < entries; ++m) value[static_cast<std::size_t>(m)] *= j / ob.sigma;
            for (int m = 0; m < entries; ++m) {
                const std::size_t pm = static_cast<std::size_t>(index[static_cast<std::size_t>(m)]);
                const double vm = value[static_cast<std::size_t>(m)];
                out.gradient[pm] += vm * r;
                if (!scratch.marked[pm]) {
                    scratch.marked[pm] = 1;
                    touched.push_back(static_cast<std::int32_t>(pm));
                }
                along[pm] += a * vm;
                for (int l = 0; l < entries; ++l)
                    out.matrix[pm * np + static_cast<std::size_t>(index[static_cast<std::size_t>(l)])] +=
                        vm * value[static_cast<std::size_t>(l)];
            }
        }
        for (std::int32_t t1 : touched)
            for (std::int32_t t2 : touched)
                out.matrix[static_cast<std::size_t>(t1) * np + static_cast<std::size_t>(t2)] -=
                    along[static_cast<std::size_t>(t1)] * along[static_cast<std::size_t>(t2)] / a2;
        for (std::int32_t t : touched) {
            along[static_cast<std::size_t>(t)] = 0;
            scratch.marked[static_cast<std::size_t>(t)] = 0;
        }
    }

    // One Gauss-Newton step of the scale and B of every group's image bins; a bin that no
    // class reaches is marked not fitted. The B of the data sets marked in `fixed_b` stays. The
    // normal equations of the step are left in `last` when it is given.
    void surface_newton_step(std::vector<std::vector<bin_decay>>& bins, const std::vector<bool>& fixed_b,
                             std::vector<surface_sums>* last) const
    {
        const std::size_t blocks = problem.block_first.size(), groups = group_sets.size();
        std::size_t largest = 0;
        for (std::size_t n : surface_count) largest = std::max(largest, n);
        auto sized = [&](surface_sums& x, std::size_t q) {
            x.matrix.assign(surface_count[q] * surface_count[q], 0.0);
            x.gradient.assign(surface_count[q], 0.0);
            x.support.assign(surface_count[q] / 2, 0.0);
            x.chi2 = 0;
            x.freedom = 0;
        };
        // The blocks go in batches of one per thread, so that only as many matrices as threads
        // are held; each block's sums are added to the totals in block order, as the grid
        // sums are.
        std::vector<surface_sums> totals(groups);
        for (std::size_t q = 0; q < groups; ++q) sized(totals[q], q);
        const std::size_t batch = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(threads::max_threads(), 1)), 1,
                                                          std::max<std::size_t>(blocks, 1));
        std::vector<std::vector<surface_sums>> slots(batch, std::vector<surface_sums>(groups));
        for (std::size_t first = 0; first < blocks; first += batch) {
            const std::size_t n = std::min(batch, blocks - first);
            for_blocks(n, [&](std::size_t i) {
                for (std::size_t q = 0; q < groups; ++q) sized(slots[i][q], q);
                surface_scratch scratch{std::vector<double>(largest, 0.0), std::vector<char>(largest, 0), {}};
                for_classes(first + i, [&](std::size_t q, const std::vector<kept_observation>& kept, int selector) {
                    add_surface_class(q, kept, selector, slots[i][q], scratch);
                });
            });
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t q = 0; q < groups; ++q) {
                    const surface_sums& x = slots[i][q];
                    for (std::size_t j = 0; j < x.matrix.size(); ++j) totals[q].matrix[j] += x.matrix[j];
                    for (std::size_t j = 0; j < x.gradient.size(); ++j) totals[q].gradient[j] += x.gradient[j];
                    for (std::size_t j = 0; j < x.support.size(); ++j) totals[q].support[j] += x.support[j];
                    totals[q].chi2 += x.chi2;
                    totals[q].freedom += x.freedom;
                }
        }
        for (std::size_t q = 0; q < groups; ++q) {
            const surface_sums& total = totals[q];
            const std::size_t np = surface_count[q];
            std::vector<double> matrix = total.matrix, gradient = total.gradient;
            for (std::int32_t k : group_sets[q]) {
                if (!is_fixed(fixed_b, k)) continue;
                const std::size_t first = static_cast<std::size_t>(surface_first[static_cast<std::size_t>(k)]);
                for (std::size_t i = 0; i < bins[static_cast<std::size_t>(k)].size(); ++i)
                    fix_unknown(matrix, gradient, np, first + 2 * i + 1);
            }
            std::vector<double> step = solve_surface_step(matrix, gradient, np);
            // The step is cut so that no scale changes by more than e and no B by more than 20.
            double cut = 1;
            for (std::size_t i = 0; i < np; ++i)
                cut = std::max(cut, std::fabs(step[i]) / (i % 2 == 0 ? 1.0 : 20.0));
            for (std::int32_t k : group_sets[q]) {
                std::vector<bin_decay>& set_bins = bins[static_cast<std::size_t>(k)];
                const std::size_t first = static_cast<std::size_t>(surface_first[static_cast<std::size_t>(k)]);
                for (std::size_t i = 0; i < set_bins.size(); ++i) {
                    const std::size_t pu = first + 2 * i;
                    // Data that would want a factor that is not positive (negative intensities,
                    // with SNRC not positive) leave the bin to its neighbours.
                    set_bins[i].fitted = total.matrix[pu * np + pu] > 0 && total.support[pu / 2] > 0;
                    if (!set_bins[i].fitted) continue;
                    set_bins[i].log_scale += step[pu] / cut;
                    if (!is_fixed(fixed_b, k)) set_bins[i].b_factor += step[pu + 1] / cut;
                }
            }
        }
        if (last) *last = std::move(totals);
    }

    // The change of B over the sweep of every data set (the least-squares line through the B of
    // its fitted image bins, `earlier` added to them, from its first bin to its last) and its
    // standard deviation from the normal equations `sums` of the last step, scaled by their
    // chi^2 per degree of freedom; NaN where it cannot be told.
    void b_trends(const std::vector<std::vector<bin_decay>>& bins, std::span<const std::vector<bin_decay>> earlier,
                  const std::vector<surface_sums>& sums, factor_fit& fit) const
    {
        fit.b_trend.assign(problem.sets.size(), std::nanf(""));
        fit.b_trend_esd.assign(problem.sets.size(), std::nanf(""));
        for (std::size_t q = 0; q < group_sets.size() && q < sums.size(); ++q) {
            const std::size_t np = surface_count[q];
            const surface_sums& total = sums[q];
            if (!(total.freedom > 0) || total.matrix.size() != np * np) continue;
            const double chi2 = total.chi2 / total.freedom;
            for (std::int32_t k : group_sets[q]) {
                const std::vector<bin_decay>& set_bins = bins[static_cast<std::size_t>(k)];
                const std::size_t first = static_cast<std::size_t>(surface_first[static_cast<std::size_t>(k)]);
                double n = 0, mean = 0;
                for (std::size_t i = 0; i < set_bins.size(); ++i)
                    if (set_bins[i].fitted) {
                        n += 1;
                        mean += static_cast<double>(i);
                    }
                if (n < 2) continue;
                mean /= n;
                double sxx = 0;
                for (std::size_t i = 0; i < set_bins.size(); ++i)
                    if (set_bins[i].fitted) sxx += (static_cast<double>(i) - mean) * (static_cast<double>(i) - mean);
                // The trend is a linear combination c of the bins' B.
                std::vector<double> c(np, 0.0);
                double trend = 0;
                const double span = static_cast<double>(set_bins.size() - 1);
                for (std::size_t i = 0; i < set_bins.size(); ++i) {
                    if (!set_bins[i].fitted) continue;
                    const double ci = (static_cast<double>(i) - mean) / sxx * span;
                    double b = set_bins[i].b_factor;
                    const std::size_t ks = static_cast<std::size_t>(k);
                    if (ks < earlier.size() && i < earlier[ks].size()) b += earlier[ks][i].b_factor;
                    trend += ci * b;
                    c[first + 2 * i + 1] = ci;
                }
                const std::vector<double> y = solve_surface_step(total.matrix, c, np);
                double variance = 0;
                for (std::size_t i = 0; i < np; ++i) variance += c[i] * y[i];
                if (!(variance > 0) || !std::isfinite(variance)) continue;
                fit.b_trend[static_cast<std::size_t>(k)] = static_cast<float>(trend);
                fit.b_trend_esd[static_cast<std::size_t>(k)] = static_cast<float>(std::sqrt(variance * chi2));
            }
        }
    }

    // Fits the scale and B of every image bin on its own from the grid sums `sums` (for grids
    // too large for the normal equations).
    void surface_bin_fits(const std::vector<float>& sums, std::vector<std::vector<bin_decay>>& bins,
                          const std::vector<bool>& fixed_b) const
    {
        std::vector<point_quadratic> points;
        std::vector<float> ss;
        for (std::size_t q = 0; q < group_sets.size(); ++q)
            for (std::int32_t k : group_sets[q]) {
                const type_entry& e = table.sets[static_cast<std::size_t>(k)];
                std::vector<bin_decay>& set_bins = bins[static_cast<std::size_t>(k)];
                const std::size_t nf = static_cast<std::size_t>(e.fast_points), ns = static_cast<std::size_t>(e.slow_points);
                ss.assign(problem.grids.coordinates.begin() + e.slow_offset,
                          problem.grids.coordinates.begin() + e.slow_offset + static_cast<std::ptrdiff_t>(ns));
                for (std::size_t i = 0; i < nf; ++i) {
                    points.assign(ns, {});
                    for (std::size_t j = 0; j < ns; ++j) {
                        const std::size_t p = static_cast<std::size_t>(e.factor_offset) + j * nf + i;
                        const float* sp = sums.data() + 4 * p;
                        const double gp = factors[p];
                        if (!(sp[3] >= min_freedom) || !(gp > 0)) continue;
                        points[j] = {sp[0] / gp, sp[1] / (gp * gp)};
                    }
                    set_bins[i].fitted = fit_bin_decay(points, ss, set_bins[i], !is_fixed(fixed_b, k));
                }
            }
    }

    // Puts the bins of each group on the mean scale of its fitted bins and the B of its least
    // damaged frames (the class means take up any scale and B that all bins share), gives the
    // bins without a fit those of their neighbours, and sets the factors to the surface.
    // Returns the largest over the groups of the rms relative change of the factors.
    double set_surface(std::vector<std::vector<bin_decay>>& bins, std::span<const std::vector<bin_decay>> earlier)
    {
        double largest = 0;
        for (std::size_t q = 0; q < group_sets.size(); ++q) {
            double mean_u = 0;
            std::int32_t fitted = 0;
            for (std::int32_t k : group_sets[q])
                for (const bin_decay& b : bins[static_cast<std::size_t>(k)])
                    if (b.fitted) {
                        mean_u += b.log_scale;
                        ++fitted;
                    }
            if (fitted > 0) mean_u /= fitted;
            // The B of the group is counted from its least damaged frames: those at the end of
            // a line through the B of each data set's bins where it is smaller, the smallest of
            // the data sets. A single bin's B would carry its noise into every factor.
            double start_b = 0;
            bool any = false;
            for (std::int32_t k : group_sets[q]) {
                const double b = least_damaged_b(bins[static_cast<std::size_t>(k)], earlier_of(earlier, k));
                if (!std::isfinite(b)) continue;
                start_b = any ? std::min(start_b, b) : b;
                any = true;
            }
            double d = 0;
            std::int32_t count = 0;
            for (std::int32_t k : group_sets[q]) {
                const type_entry& e = table.sets[static_cast<std::size_t>(k)];
                std::vector<bin_decay>& set_bins = bins[static_cast<std::size_t>(k)];
                for (bin_decay& b : set_bins)
                    if (b.fitted) {
                        b.log_scale -= mean_u;
                        b.b_factor -= start_b;
                    }
                fill_unfitted_bins(set_bins);
                const std::size_t nf = static_cast<std::size_t>(e.fast_points), ns = static_cast<std::size_t>(e.slow_points);
                for (std::size_t j = 0; j < ns; ++j) {
                    const double sj = problem.grids.coordinates[static_cast<std::size_t>(e.slow_offset) + j];
                    for (std::size_t i = 0; i < nf; ++i) {
                        const std::size_t p = static_cast<std::size_t>(e.factor_offset) + j * nf + i;
                        const double exponent = std::clamp(set_bins[i].log_scale - 0.5 * set_bins[i].b_factor * sj, -9.0, 9.0);
                        const float next = static_cast<float>(std::exp(exponent));
                        const double r = next / factors[p] - 1.0;
                        d += r * r;
                        ++count;
                        factors[p] = next;
                    }
                }
            }
            largest = std::max(largest, count > 0 ? std::sqrt(d / count) : 0.0);
        }
        return largest;
    }

    // Divides g of every observation of block b by its interpolated factor, or multiplies it
    // by the factor when `restore` is set.
    void block_apply(std::size_t b, bool restore = false) const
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
                    if (factor > 0.0f) {
                        if (restore)
                            g[static_cast<std::size_t>(o)] *= factor;
                        else
                            g[static_cast<std::size_t>(o)] /= factor;
                    }
                }
            }
        }
    }
};

}  // namespace

factor_fit fit_correction_factors(const scaling_problem& problem, factor_type type,
                                  std::span<const std::array<float, 2>> error_model,
                                  std::span<const std::uint8_t> rejected, std::span<float> g,
                                  const decay_options& decay)
{
    const std::size_t positions = problem.obs->keys.size();
    QEM_CHECK(error_model.size() >= problem.sets.size() && rejected.size() >= positions && g.size() >= positions,
              "ASSERT VIOLATION IN \"CORFAC\"");
    solver s{problem, type, make_type_table(problem, type), {}, error_model, rejected, g, {}, {}, {}};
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

    // DECAY: the scale and B of every image bin first; the grid then corrects what they leave,
    // each factor restrained towards their surface.
    std::vector<float> surface(nft, 1.0f);
    if (type == factor_type::decay && s.has_image_bins()) {
        std::vector<std::vector<bin_decay>> bins(problem.sets.size());
        for (std::size_t k = 0; k < problem.sets.size(); ++k)
            if (s.table.sets[k].factor_offset >= 0)
                bins[k].resize(static_cast<std::size_t>(s.table.sets[k].fast_points));
        s.number_surface_parameters();
        const bool normal_equations = s.surface_fits_normal_equations();
        std::vector<surface_sums> last;
        for (int cycle = 1; cycle <= max_surface_cycles; ++cycle) {
            if (normal_equations) {
                s.surface_newton_step(bins, decay.fixed_b, &last);
            } else {
                s.cycle_sums(sums, stride);
                s.surface_bin_fits(sums, bins, decay.fixed_b);
            }
            const double change = s.set_surface(bins, decay.earlier);
            fit.surface_cycles = cycle;
            if (cycle >= min_surface_cycles && change <= converged_change) break;
        }
        if (normal_equations) s.b_trends(bins, decay.earlier, last, fit);
        fit.bins = bins;
        surface = s.factors;
    }

    std::vector<double> change(groups);
    for (int cycle = 1; cycle <= max_cycles; ++cycle) {
        s.cycle_sums(sums, stride);
        for (std::size_t q = 0; q < groups; ++q) {
            double d = 0, t3 = 0, t4 = 0;
            std::int32_t moved = 0;
            const std::size_t first = static_cast<std::size_t>(s.table.group_first[q]);
            const std::size_t last = first + static_cast<std::size_t>(s.table.group_count[q]);
            for (std::size_t p = first; p < last; ++p) {
                const float* sp = sums.data() + 4 * p;
                if (!(sp[3] >= min_freedom)) continue;
                float& gp = s.factors[p];
                // The minimum of b G^2 - 2 a G + 400 (G / P - 1)^2, as a ratio to the current G.
                const float rel = gp / surface[p];
                const float r = (sp[0] + restraint * rel) / (sp[1] + restraint * rel * rel);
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
        fit.change = *std::max_element(change.begin(), change.end());
        fit.converged = cycle >= min_cycles && fit.change <= converged_change;
        if (fit.converged) break;
    }

    for_blocks(blocks, [&](std::size_t b) { s.block_apply(b); });
    fit.factors = std::move(s.factors);
    return fit;
}

void restore_correction_factors(const scaling_problem& problem, factor_type type, std::span<const float> factors,
                                std::span<float> g)
{
    solver s{problem, type, make_type_table(problem, type), {}, {}, {}, g, {}, {}, {}};
    QEM_CHECK(factors.size() == static_cast<std::size_t>(s.table.factor_count) && g.size() >= problem.obs->keys.size(),
              "ASSERT VIOLATION IN \"CORFAC\"");
    s.factors.assign(factors.begin(), factors.end());
    for_blocks(problem.block_first.size(), [&](std::size_t b) { s.block_apply(b, true); });
}

}  // namespace qem::scaling

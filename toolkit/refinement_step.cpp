// One least-squares iteration of the geometry refinement. The predictions run in parallel,
// each writing only its own record; every sum is formed in a fixed order.
#include "toolkit/refinement_step.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "toolkit/packed_solver.hpp"

namespace qem::toolkit {

namespace {

// The 16 global entries are slots 1 to 16. A segment has 6 entries, slots 14 to 19, and the upper
// triangle of its 6 x 6 system holds 6 * 7 / 2 = 21 numbers.
constexpr std::size_t global_entries = 16;
constexpr std::size_t segment_entries = 6;
constexpr std::size_t segment_packed = 21;

// Plain substring search. The callers pass the word with a leading space, so a keyword at the very
// start of a job text does not match.
bool names(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// In the segment and position modes the spindle residuals get weight 0 and stay out of the
// objective and the normal equations, though their rms is still reported.
bool uses_spindle(refinement_mode m) { return m == refinement_mode::none || m == refinement_mode::global; }

// The numbers of the mapped entries must run 1 .. n in entry order; returns n, or -1.
int mapped_count(std::span<const std::int32_t> map)
{
    // Zeros are skipped wherever they stand: 1, 2, 0, 0, 3 gives 3, while 2, 1 gives -1. An empty
    // or all-zero map gives 0.
    int n = 0;
    for (std::int32_t v : map) {
        if (v == 0) continue;
        if (v != n + 1) return -1;
        ++n;
    }
    return n;
}

// Scales the system to a unit diagonal damped to 1.001, solves it and returns the unscaled
// solution in `y` (n entries).
void solve_scaled(int n, std::span<double> a, std::span<double> b, double* y)
{
    // The fixed size limits n to 16. The diagonal is read here in full, before the next loop
    // overwrites it.
    double d[global_entries];
    for (int i = 0; i < n; ++i) {
        const double diag = a[packed_index(i, i)];
        // A parameter without a positive diagonal gets scale 0. Its off-diagonal elements and
        // right-hand side then vanish, so its shift comes out as 0 instead of dividing by zero.
        d[i] = diag > 0 ? 1.0 / std::sqrt(diag) : 0.0;
    }
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < j; ++i) a[packed_index(i, j)] *= d[i] * d[j];
        // The damping shortens the step slightly. For one unknown with a = 4 and b = 8, d is 0.5,
        // the scaled b is 4, the solution is 4 / 1.001 = 3.996 and the shift 1.998 instead of 2.
        a[packed_index(j, j)] = 1.001;
        b[j] *= d[j];
    }
    solve_packed_symmetric(1e-5, n, a, b);
    // The solver leaves its solution in b, still in scaled units; the factor d brings each shift
    // back to the units of its own parameter.
    for (int i = 0; i < n; ++i) y[i] = d[i] * b[i];
}

// Adds w * g g^T and -w * r * g to one packed system of n parameters.
inline void accumulate(int n, double w, double r, const double* g, double* packed, double* rhs)
{
    // The residual is calculated minus observed, so the minus sign makes the solution a shift that
    // reduces it: w = 1, r = 2, g = 1 give a = 1, b = -2 and a shift of -2. Only rows 0 to j of
    // column j are stored, one after the other.
    for (int j = 0; j < n; ++j) {
        const double wg = w * g[j];
        rhs[j] -= wg * r;
        double* col = packed + packed_index(0, j);
        for (int i = 0; i <= j; ++i) col[i] += wg * g[i];
    }
}

double squared(const dvec3& v) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; }

// The prediction and derivatives of every observation on every thread. Static chunks of 64:
// the cost of a prediction grows with its number of frames, which varies along the list, so
// the chunks are dealt out in turn.
void predict_observations(const refinement_problem& problem, refinement_workspace& work, const refinement_state& state,
                          const model_directions& dir)
{
    // The record count serves as the number of observations throughout, so records, flags and the
    // observation arrays must agree in length.
    const std::ptrdiff_t nobs_signed = std::ptrdiff_t(work.records.size());
    derivative_record* records = work.records.data();
    std::uint8_t* flags = work.flags.data();
#pragma omp parallel for schedule(static, 64)
    for (std::ptrdiff_t i = 0; i < nobs_signed; ++i)
        predict_observation(std::size_t(i), problem, state, dir, records[i], flags[i]);
}

// Residual statistics per segment and in total, in observation order: the totals of the
// squared residuals in x, y and phi.
std::array<double, 3> residual_statistics(const refinement_problem& problem, const refinement_workspace& work,
                                          refinement_state& current)
{
    // The rms fields first collect plain sums of squares and become root mean squares only in the
    // last loop. They are cleared because the state may carry the values of the state it was
    // copied from.
    for (segment_state& s : current.segments) s.rms_x = s.rms_y = s.rms_phi = s.count = 0;
    double sx = 0, sy = 0, sphi = 0;
    for (std::size_t i = 0; i < work.records.size(); ++i) {
        if (!work.flags[i]) continue;
        const derivative_record& r = work.records[i];
        // Converting one factor first makes the product double; float times float could be rounded
        // to single precision before it is summed.
        const double x2 = double(r.x[0]) * r.x[0], y2 = double(r.y[0]) * r.y[0], p2 = double(r.phi[0]) * r.phi[0];
        // Segment numbers start at 1, the vector at 0. The number is not checked, so it must lie
        // within 1 to the number of segments.
        segment_state& s = current.segments[std::size_t(problem.obs.segment[i] - 1)];
        s.rms_x += x2;
        s.rms_y += y2;
        s.rms_phi += p2;
        s.count += 1;
        sx += x2;
        sy += y2;
        sphi += p2;
    }
    for (segment_state& s : current.segments) {
        // A segment without participating observations reports zeros, which avoids 0 / 0.
        if (s.count < 1) {
            s.rms_x = s.rms_y = s.rms_phi = 0;
            continue;
        }
        s.rms_x = std::sqrt(s.rms_x / s.count);
        s.rms_y = std::sqrt(s.rms_y / s.count);
        s.rms_phi = std::sqrt(s.rms_phi / s.count);
    }
    return {sx, sy, sphi};
}

// The weights of the observables, set on the first step of a cycle to the inverse of their
// sums; the state's objective and how far the weighted sums lie from 1.
void weigh_residuals(const refinement_problem& problem, refinement_workspace& work, const std::array<double, 3>& sums,
                     refinement_state& current)
{
    const double sx = sums[0], sy = sums[1], sphi = sums[2];
    std::array<double, 3>& w = work.weights;
    const bool spindle = uses_spindle(problem.mode);
    // Only weights that are all still -1 are set. Later steps of the cycle keep them, so their
    // objectives can be compared. With sx = 4 the weight is 0.25 and the x term 1; if sx then
    // falls to 3, the term is 0.75 and its deviation 0.25.
    if (w[0] < 0 && w[1] < 0 && w[2] < 0) {
        // A sum of zero gives weight 0, which takes the observable out of the normal equations
        // instead of giving it an infinite weight.
        w[0] = sx > 0 ? 1 / sx : 0;
        w[1] = sy > 0 ? 1 / sy : 0;
        w[2] = spindle && sphi > 0 ? 1 / sphi : 0;
    }
    // Observables of weight 0 are passed over, since they would otherwise always show a deviation
    // of 1.
    double dev = 0;
    for (int c = 0; c < 3; ++c)
        if (w[c] > 0) dev = std::max(dev, std::fabs(w[c] * sums[c] - 1));
    current.weight_dev = dev;
    current.objective = w[0] * sx + w[1] * sy + (spindle ? w[2] * sphi : 0.0);
    // Replaces the -1 that marks a failed step; refinement_iteration later stores the real step
    // size here.
    current.shift = 0;
}

// The normal equations of the global parameters the job names (slots 1 .. 16 mapped to the
// unknowns), summed in fixed blocks of observations and the blocks added in order.
void global_normal_equations(const refinement_problem& problem, refinement_workspace& work, std::int32_t ncell)
{
    const std::size_t nobs = work.records.size();
    // Rounded up, so 2500 observations make blocks of 1024, 1024 and 452.
    const std::size_t blocks = (nobs + normal_equation_block - 1) / normal_equation_block;
    const std::ptrdiff_t blocks_signed = std::ptrdiff_t(blocks);
    const std::array<double, 3>& w = work.weights;
    const bool spindle = uses_spindle(problem.mode);
    // The map is used twice: first as marks of 1 on the refined slots, then, in the numbering loop
    // below, as the number of each slot's unknown.
    std::fill(work.map.begin(), work.map.end(), 0);
    auto set = [&](int first, int count) {
        for (int s = first; s < first + count; ++s) work.map[std::size_t(s - 1)] = 1;
    };
    if (names(problem.job, " AXIS")) set(slot::axis, 2);
    if (names(problem.job, " BEAM")) set(slot::beam, 2);
    if (names(problem.job, " ORIENTATION")) set(slot::orientation, 3);
    set(slot::cell, ncell);
    if (names(problem.job, " POSITION")) set(slot::position, 3);
    // `slots` leads from unknown to slot and the map from slot to unknown. A job naming AXIS and
    // ORIENTATION with no cell parameters has slots 1, 2, 5, 6, 7, and the map reads 1, 2, 0, 0,
    // 3, 4, 5, then zeros.
    int n = 0;
    int slots[global_entries];
    for (std::size_t s = 0; s < global_entries; ++s)
        if (work.map[s]) {
            slots[n] = int(s) + 1;
            work.map[s] = ++n;
        }

    const std::size_t packed = packed_size(std::size_t(n));
    // The stride follows the actual n, at most 16, so it fits the space reserved per block: n = 5
    // takes 15 + 5 = 20 of 152 numbers.
    const std::size_t stride = packed + std::size_t(n);
    const int observables = spindle ? 3 : 2;
    double* sums_base = work.block_sums.data();
    const std::uint8_t* flags = work.flags.data();
    const derivative_record* records = work.records.data();
#pragma omp parallel for schedule(static)
    for (std::ptrdiff_t b = 0; b < blocks_signed; ++b) {
        double* acc = sums_base + std::size_t(b) * stride;
        // Each block owns its slice, so threads never write to the same sums. The slice still
        // holds the previous iteration's sums and must be cleared.
        std::fill(acc, acc + stride, 0.0);
        const std::size_t end = std::min(nobs, std::size_t(b + 1) * normal_equation_block);
        double g[global_entries];
        for (std::size_t i = std::size_t(b) * normal_equation_block; i < end; ++i) {
            if (!flags[i]) continue;
            const derivative_record& r = records[i];
            const std::array<float, 20>* groups[3] = {&r.x, &r.y, &r.phi};
            for (int c = 0; c < observables; ++c) {
                if (w[c] == 0) continue;
                const std::array<float, 20>& gr = *groups[c];
                // Derivatives are addressed by slot number directly, because element 0 of the
                // group is the residual.
                for (int m = 0; m < n; ++m) g[m] = gr[std::size_t(slots[m])];
                accumulate(n, w[c], gr[0], g, acc, acc + packed);
            }
        }
    }
    std::fill(work.normal.begin(), work.normal.end(), 0.0);
    std::fill(work.rhs.begin(), work.rhs.end(), 0.0);
    // This loop stays serial and in block order, since the rounding of floating-point sums depends
    // on the order of addition.
    for (std::size_t b = 0; b < blocks; ++b) {
        const double* acc = sums_base + b * stride;
        for (std::size_t j = 0; j < packed; ++j) work.normal[j] += acc[j];
        for (int j = 0; j < n; ++j) work.rhs[std::size_t(j)] += acc[packed + std::size_t(j)];
    }
}

// The normal equations of the positions and orientations of the segments with enough
// observations, one small system per segment, summed as the global ones.
void segment_normal_equations(const refinement_problem& problem, refinement_workspace& work,
                              const refinement_state& current)
{
    const std::size_t nobs = work.records.size();
    const std::size_t nseg = current.segments.size();
    const std::size_t blocks = (nobs + normal_equation_block - 1) / normal_equation_block;
    const std::ptrdiff_t blocks_signed = std::ptrdiff_t(blocks);
    const std::array<double, 3>& w = work.weights;
    std::fill(work.map.begin(), work.map.end(), 0);
    for (std::size_t s = 0; s < nseg; ++s) {
        // The count comes from residual_statistics, which must have run on this state first. A
        // segment below the limit keeps a zero map and is not moved.
        if (current.segments[s].count < problem.min_segment_observations) continue;
        const std::string_view text = s < problem.segment_jobs.size() ? problem.segment_jobs[s] : std::string_view();
        std::int32_t* m = work.map.data() + segment_entries * s;
        // Numbering restarts for each segment because each has its own system. ORIENTATION alone
        // gives 0, 0, 0, 1, 2, 3; with POSITION the entries run 1 to 6.
        int next_number = 0;
        if (names(text, " POSITION"))
            for (int j = 0; j < 3; ++j) m[j] = ++next_number;
        if (names(text, " ORIENTATION"))
            for (int j = 3; j < 6; ++j) m[j] = ++next_number;
    }
    // Within a block all packed matrices come first, then all right-hand sides. With two segments
    // the stride is 54: the second matrix starts at 21 and the second right-hand side at 42 + 6 =
    // 48.
    const std::size_t stride = nseg * (segment_packed + segment_entries);
    double* sums_base = work.block_sums.data();
    const std::uint8_t* flags = work.flags.data();
    const derivative_record* records = work.records.data();
    const std::int32_t* map = work.map.data();
#pragma omp parallel for schedule(static)
    for (std::ptrdiff_t b = 0; b < blocks_signed; ++b) {
        double* acc = sums_base + std::size_t(b) * stride;
        std::fill(acc, acc + stride, 0.0);
        const std::size_t end = std::min(nobs, std::size_t(b + 1) * normal_equation_block);
        double g[segment_entries];
        for (std::size_t i = std::size_t(b) * normal_equation_block; i < end; ++i) {
            if (!flags[i]) continue;
            const std::size_t s = std::size_t(problem.obs.segment[i] - 1);
            const std::int32_t* m = map + segment_entries * s;
            double* packed = acc + s * segment_packed;
            double* rhs = acc + nseg * segment_packed + s * segment_entries;
            const derivative_record& r = records[i];
            // Only x and y enter here; the spindle residual has no part in the segment systems.
            for (const std::array<float, 20>* gr : {&r.x, &r.y}) {
                const double wc = gr == &r.x ? w[0] : w[1];
                if (wc == 0) continue;
                int n = 0;
                // Entry e belongs to slot 14 + e. Unmapped entries are squeezed out, so with three
                // unknowns the system fills the first 6 of its 21 places.
                for (std::size_t e = 0; e < segment_entries; ++e)
                    if (m[e]) g[n++] = (*gr)[slot::position + e];
                if (n) accumulate(n, wc, (*gr)[0], g, packed, rhs);
            }
        }
    }
    std::fill(work.normal.begin(), work.normal.end(), 0.0);
    std::fill(work.rhs.begin(), work.rhs.end(), 0.0);
    for (std::size_t b = 0; b < blocks; ++b) {
        const double* acc = sums_base + b * stride;
        for (std::size_t j = 0; j < nseg * segment_packed; ++j) work.normal[j] += acc[j];
        for (std::size_t j = 0; j < nseg * segment_entries; ++j) work.rhs[j] += acc[nseg * segment_packed + j];
    }
}

}  // namespace

// The mode given here must match the problem's mode, because it fixes the sizes of the map, the
// matrices and the block sums.
refinement_workspace make_refinement_workspace(std::size_t observations, std::size_t segments, refinement_mode mode)
{
    refinement_workspace w;
    // Every observation starts as taking part. Nothing in the iteration sets a flag back to 1, so
    // a cleared one stays out of later iterations that use this workspace.
    w.flags.assign(observations, 1);
    w.records.resize(observations);
    const bool seg = mode == refinement_mode::segment;
    const std::size_t entries = seg ? segment_entries * segments : global_entries;
    const std::size_t packed = seg ? segment_packed * segments : packed_size(global_entries);
    w.map.assign(entries, 0);
    w.normal.assign(packed, 0.0);
    w.rhs.assign(entries, 0.0);
    const std::size_t blocks = (observations + normal_equation_block - 1) / normal_equation_block;
    // Room for the largest system in every block: 136 + 16 = 152 numbers in the global layout, 27
    // per segment in the other.
    w.block_sums.assign(blocks * (packed + entries), 0.0);
    return w;
}

void refinement_iteration(const refinement_problem& problem, refinement_workspace& work, refinement_state& current,
                          refinement_state& next)
{
    // These values remain if the frame cannot be built; `next` is then left untouched.
    current.objective = current.shift = current.weight_dev = -1;
    model_directions& dir = work.directions;
    const std::int32_t ncell = model_directions_of(problem.job, problem.crystal_system, current, dir);
    if (ncell < 0) return;

    predict_observations(problem, work, current, dir);
    weigh_residuals(problem, work, residual_statistics(problem, work, current), current);
    // Copied after the statistics and weights, so that whatever the step does not move carries
    // over. The copied objective and statistics describe `current` until `next` is itself
    // iterated.
    next = current;
    if (problem.mode != refinement_mode::segment) {
        global_normal_equations(problem, work, ncell);
        current.shift = apply_global_shifts(work.map, ncell, dir, current, next, work.normal, work.rhs);
        return;
    }
    segment_normal_equations(problem, work, current);
    current.shift = apply_segment_shifts(work.map, current, next, work.normal, work.rhs);
}

namespace {

// The covariance of the global parameters at `state`, from the normal equations of unit
// weights per standard deviation divided by the degrees of freedom.
struct global_covariance {
    int n = 0;                   // mapped unknowns; 0 when there are none
    bool determined = false;     // false when a direction is not determined at all
    std::vector<double> matrix;  // n x n
    std::int32_t ncell = 0;
};

// The state is taken by value, so its statistics can be overwritten. The workspace is not:
// records, flags, weights, map and normal equations are replaced, and the callers read the new map
// afterwards.
global_covariance covariance_at(const refinement_problem& problem, refinement_workspace& work, refinement_state state)
{
    global_covariance c;
    model_directions& dir = work.directions;
    c.ncell = model_directions_of(problem.job, problem.crystal_system, state, dir);
    if (c.ncell < 0) return c;
    predict_observations(problem, work, state, dir);
    // Resetting forces weights for this very state, which makes each weighted sum of squares 1.
    // The scaling of the matrix below relies on that.
    work.weights = {-1, -1, -1};
    weigh_residuals(problem, work, residual_statistics(problem, work, state), state);
    global_normal_equations(problem, work, c.ncell);
    c.n = std::max(mapped_count(work.map), 0);
    if (c.n == 0) return c;
    const std::size_t n = std::size_t(c.n);
    std::size_t used = 0;
    for (const std::uint8_t f : work.flags) used += f ? 1 : 0;
    const int observables = uses_spindle(problem.mode) ? 3 : 2;
    // For 100 participating observations with 3 observables and 10 unknowns this is 290. Without a
    // positive value the function returns with n set and `determined` false, which the callers
    // treat as undetermined.
    const double freedom = double(used) * observables - c.n;
    if (!(freedom > 0)) return c;

    // The inverse on a unit diagonal, column by column.
    std::vector<double> a(work.normal.begin(), work.normal.begin() + std::ptrdiff_t(packed_size(n)));
    std::vector<double> d(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double diag = a[packed_index(i, i)];
        // A zero diagonal means that no weighted residual depends on this parameter.
        if (!(diag > 0)) return c;
        d[i] = 1.0 / std::sqrt(diag);
    }
    // Unlike in solve_scaled, the diagonal is not damped, as damping would hide a poorly
    // determined direction by limiting its variance.
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i <= j; ++i) a[packed_index(i, j)] *= d[i] * d[j];
    c.matrix.assign(n * n, 0.0);
    // The right-hand sides are the columns of the unit matrix, so the solutions are the columns of
    // the inverse.
    for (std::size_t j = 0; j < n; ++j) c.matrix[j * n + j] = 1;
    if (solve_packed_symmetric(1e-9, c.n, c.n, a, c.matrix) < c.n) return c;
    // Undoes the scaling and multiplies by the residual variance per degree of freedom. With all
    // weights positive the weighted sum equals the number of observables, so the example above
    // gives 3 / 290 = 0.0103.
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) c.matrix[j * n + i] *= d[i] * d[j] * observables / freedom;
    c.determined = true;
    return c;
}

}  // namespace

double cell_deviation(const refinement_problem& problem, refinement_workspace& work, refinement_state state)
{
    if (problem.mode != refinement_mode::global) return 0;
    const global_covariance c = covariance_at(problem, work, state);
    // Also covers a degenerate frame, where the count is negative.
    if (c.ncell <= 0 || c.n <= 0) return 0;
    if (!c.determined) return 1;
    double largest = 0;
    for (int i = 0; i < c.ncell; ++i) {
        const std::int32_t m = work.map[std::size_t(slot::cell - 1 + i)];
        if (m <= 0) continue;
        const std::size_t k = std::size_t(m - 1);
        // The diagonal element is the variance: 4e-6 gives a deviation of 0.002. Rounding may
        // leave it slightly negative, hence the floor at 0 before the root.
        largest = std::max(largest, std::sqrt(std::max(c.matrix[k * std::size_t(c.n) + k], 0.0)));
    }
    return std::min(largest, 1.0);
}

distance_determination distance_deviation(const refinement_problem& problem, refinement_workspace& work,
                                          refinement_state state, const dvec3& normal)
{
    distance_determination out;
    if (problem.mode != refinement_mode::global) return out;
    const global_covariance c = covariance_at(problem, work, state);
    std::int32_t m[3];
    // The map is read only when there are unknowns, because covariance_at may return before
    // rebuilding it and leave the numbers of an earlier call.
    for (int i = 0; i < 3; ++i) m[i] = c.n > 0 ? work.map[std::size_t(slot::position - 1 + i)] : 0;
    if (m[0] <= 0 || m[1] <= 0 || m[2] <= 0) return out;
    out.refined = true;
    if (!c.determined) {
        out.sd = std::numeric_limits<double>::infinity();
        return out;
    }
    // The distance is the origin's component along the detector normal; its variance is
    // taken with every other parameter free, so that its correlation with the cell (strong on
    // a short sweep) widens it.
    const std::size_t n = std::size_t(c.n);
    // Sums normal(i) * C(i, j) * normal(j) over the three origin slots. For a normal of (0, 0, 1)
    // only the variance of origin z remains. The normal must have unit length, or the deviation is
    // scaled by its length.
    double variance = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            variance += normal[std::size_t(i)] * normal[std::size_t(j)] *
                        c.matrix[std::size_t(m[j] - 1) * n + std::size_t(m[i] - 1)];
    out.sd = std::sqrt(std::max(variance, 0.0));
    return out;
}

// `next` must already be a copy of `current`, since the segments are not written here. When -1 is
// returned, part of the step may already stand in `next`.
double apply_global_shifts(std::span<const std::int32_t> map, std::int32_t cell_count, const model_directions& d,
                           const refinement_state& current, refinement_state& next, std::span<double> normal,
                           std::span<double> rhs)
{
    const int n = mapped_count(map);
    if (n < 0) return -1;
    double y[global_entries] = {};
    solve_scaled(n, normal, rhs, y);
    // Slots that are not mapped keep a shift of 0, so the code below can treat all 16 alike.
    double x[global_entries + 1] = {};  // by slot, from 1
    for (std::size_t s = 0; s < map.size() && s < global_entries; ++s)
        if (map[s] > 0) x[s + 1] = y[map[s] - 1];

    dvec3 axis;
    for (int i = 0; i < 3; ++i) axis[i] = current.axis[i] + x[1] * d.daxis[0][i] + x[2] * d.daxis[1][i];
    const double la = std::sqrt(squared(axis));
    if (la <= std::numeric_limits<double>::epsilon()) return -1;
    dvec3 change;
    for (int i = 0; i < 3; ++i) {
        // The shifted axis is brought back to unit length, as the two directions give only a
        // linear step.
        next.axis[i] = axis[i] / la;
        change[i] = next.axis[i] - current.axis[i];
    }
    const double r_axis = squared(change) / squared(current.axis);

    dvec3 beam;
    for (int i = 0; i < 3; ++i) beam[i] = current.beam[i] + x[3] * d.ds0[0][i] + x[4] * d.ds0[1][i];
    const double lb2 = squared(beam);
    if (lb2 <= 0) return -1;
    // Restores the old length of the beam, so the step changes its direction but not the
    // wavelength. A beam (0, 0, 1) shifted by 0.1 sideways has squared length 1.01 and is scaled
    // by 0.995.
    const double keep = std::sqrt(squared(current.beam) / lb2);
    for (int i = 0; i < 3; ++i) {
        next.beam[i] = beam[i] * keep;
        change[i] = next.beam[i] - current.beam[i];
    }
    const double r_beam = squared(change) / squared(current.beam);

    dmatrix3 rot;
    if (small_rotation({x[5], x[6], x[7]}, rot) != 0) return -1;
    // The cell strain is applied to the old basis first and the rotation to the result. daa holds
    // slots 5 to 13, so the cell directions start at index 3; the orientation slots before them
    // are applied as a true rotation instead.
    dmatrix3 strained = current.recip;
    for (int c = 0; c < cell_count; ++c)
        for (int i = 0; i < 9; ++i) strained[i] += x[8 + c] * d.daa[3 + std::size_t(c)][i];
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 3; ++i)
            next.recip[3 * c + i] = rot[i] * strained[3 * c] + rot[3 + i] * strained[3 * c + 1] + rot[6 + i] * strained[3 * c + 2];
    // Takes the largest squared change among the three basis vectors, each relative to its own
    // squared length, so long and short axes count alike.
    double r_cell = 0;
    for (int c = 0; c < 3; ++c) {
        const dvec3 old{current.recip[3 * c], current.recip[3 * c + 1], current.recip[3 * c + 2]};
        const double lo = squared(old);
        if (lo <= 0) return -1;
        const dvec3 dv{next.recip[3 * c] - old[0], next.recip[3 * c + 1] - old[1], next.recip[3 * c + 2] - old[2]};
        r_cell = std::max(r_cell, squared(dv) / lo);
    }

    for (int i = 0; i < 3; ++i) next.origin[i] = current.origin[i] + x[14 + i];
    // This term is in square mm, while the others are relative. An origin shift of (0.03, 0.04, 0)
    // contributes 0.05 to the returned step, which is the largest of the four.
    const double r_pos = x[14] * x[14] + x[15] * x[15] + x[16] * x[16];
    return std::sqrt(std::max({r_axis, r_beam, r_cell, r_pos}));
}

// Expects `next` to be a copy of `current`: segments without unknowns are skipped and keep the
// copied geometry. If none is refined, the step is 0.
double apply_segment_shifts(std::span<const std::int32_t> map, const refinement_state& current, refinement_state& next,
                            std::span<double> normal, std::span<double> rhs)
{
    double largest = 0;
    const std::size_t nseg = current.segments.size();
    for (std::size_t s = 0; s < nseg; ++s) {
        const std::span<const std::int32_t> m = map.subspan(segment_entries * s, segment_entries);
        const int n = mapped_count(m);
        // Stops at the first segment that fails, when earlier ones may already be moved in `next`.
        if (n < 0) return -1;
        if (n == 0) continue;
        double y[segment_entries] = {};
        solve_scaled(n, normal.subspan(segment_packed * s, segment_packed), rhs.subspan(segment_entries * s, segment_entries), y);
        double sh[segment_entries] = {};
        for (std::size_t e = 0; e < segment_entries; ++e)
            if (m[e] > 0) sh[e] = y[m[e] - 1];

        const segment_state& old = current.segments[s];
        segment_state& nw = next.segments[s];
        for (int i = 0; i < 3; ++i) nw.offset[i] = old.offset[i] + sh[i];
        // The vector from the crystal to the segment's position (0, 0). The shift is measured
        // against its length, so 0.1 mm at 200 mm counts as 0.0005.
        const dvec3 corner{current.origin[0] + old.offset[0], current.origin[1] + old.offset[1],
                           current.origin[2] + old.offset[2]};
        const double l2 = squared(corner);
        if (l2 <= 0) return -1;
        largest = std::max(largest, (sh[0] * sh[0] + sh[1] * sh[1] + sh[2] * sh[2]) / l2);

        dmatrix3 rot;
        if (small_rotation({sh[3], sh[4], sh[5]}, rot) != 0) return -1;
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 3; ++i)
                nw.axes[3 * c + i] = rot[i] * old.axes[3 * c] + rot[3 + i] * old.axes[3 * c + 1] + rot[6 + i] * old.axes[3 * c + 2];
        // The squared rotation competes directly with the squared relative shift; the root of the
        // largest over all segments is the step size.
        largest = std::max(largest, sh[3] * sh[3] + sh[4] * sh[4] + sh[5] * sh[5]);
    }
    return std::sqrt(largest);
}

}  // namespace qem::toolkit

/*
 * Shifts the starting doses of the data sets of a crystal so that, in a weighted least-squares
 * sense, the decay lines of one reflection in the different sets extrapolate to the same value at
 * zero dose. The sets are first grouped by crystal, and a crystal that takes part gets its own
 * block in one shared normal matrix and one shared right-hand side. Two passes over the kept
 * reflections follow: the first settles the acceptance levels, the second adds the accepted
 * reflections to the blocks. The blocks are then solved one by one, and the shifts are added to
 * dosefit[set][0].
 */
#include "blend/dose_start.hpp"

#include <algorithm>
#include <vector>

#include "blend/decay_fit.hpp"
#include "blend/dose_refinement.hpp"
#include "toolkit/packed_solver.hpp"

namespace qem::blend {
namespace {

using toolkit::packed_index;

// The sets of one crystal that takes part, and where its equations lie.
struct crystal_block {
    std::vector<std::int32_t> members;  // sets, increasing
    std::int32_t fixed = 0;             // of them with a fixed STARTING_DOSE
    // Start of this crystal's packed matrix in normal and of its right-hand side in rhs; a set's
    // index in members is its row in both.
    std::size_t normal_at = 0, rhs_at = 0;
    std::int32_t accepted = 0;  // reflections with an accepted common decay
};

// Reports and changes nothing: the caller then skips the crystal before its doses are touched.
void cannot_refine(toolkit::report_sink& lp, const std::string& name)
{
    lp.line("");
    lp.line(" !!! ERROR !!! UNABLE TO REFINE \"STARTING_DOSE=\" PARAMETERS FOR");
    lp.line("               CRYSTAL_NAME= " + name);
    lp.line("               THE UNREFINED PARAMETERS WILL BE USED INSTEAD.");
    lp.line("");
}

}  // namespace

void refine_starting_doses(toolkit::report_sink& lp, const zero_dose_inputs& in, const blend_observations& data,
                           std::span<dose_pair> dosefit)
{
    const std::int32_t n = in.sets(), ncrystal = in.run.ncrystal;
    if (ncrystal < 1 || n < 2) return;
    // Indexed by crystal number from 1; entry 0 stays empty and drops out with the small crystals
    // below.
    std::vector<crystal_block> crystals(static_cast<std::size_t>(ncrystal + 1));
    for (std::int32_t s = 0; s < n; ++s) {
        const std::int32_t c = in.crystal(s);
        if (c < 1 || c > ncrystal) continue;
        crystals[static_cast<std::size_t>(c)].members.push_back(s);
        if (in.run.inputs[static_cast<std::size_t>(s)].dosefix[0] != 0) ++crystals[static_cast<std::size_t>(c)].fixed;
    }
    std::size_t normal_size = 0, rhs_size = 0;
    std::vector<std::uint8_t> take(static_cast<std::size_t>(n), 0);
    for (auto& cb : crystals) {
        const auto nc = cb.members.size();
        // A single set has no partner to be compared with, and fixed sets have nothing to refine.
        // Empty members mark the crystal as left out for the later loops.
        if (nc < 2 || static_cast<std::size_t>(cb.fixed) == nc) {
            cb.members.clear();
            continue;
        }
        cb.normal_at = normal_size;
        cb.rhs_at = rhs_size;
        normal_size += toolkit::packed_size(nc);
        rhs_size += nc;
        for (const std::int32_t s : cb.members) take[static_cast<std::size_t>(s)] = 1;
    }
    if (rhs_size < 2) return;
    std::vector<double> normal(normal_size, 0.0), rhs(rhs_size, 0.0);

    // The offsets passed on are zero, not the current starting doses; those enter when ag is
    // formed from the fitted intercepts.
    std::vector<float> offset(static_cast<std::size_t>(n), 0.0f), rate(static_cast<std::size_t>(n));
    for (std::int32_t s = 0; s < n; ++s) rate[static_cast<std::size_t>(s)] = dosefit[static_cast<std::size_t>(s)][1];
    const float alpha = in.run.zero_dose_level;

    group_points g;
    std::vector<std::int32_t> group_pos;  // position within the crystal of each group's set
    std::vector<float> a, sa, f, wg, ag;
    // As in the correction itself: the probabilities of all slopes of a crystal first, then the
    // normal equations from the slopes that pass at the level they set.
    family_levels levels(static_cast<std::size_t>(ncrystal + 1), alpha);
    for_each_kept_in_two_passes(in, data, levels, take, offset, rate, [&](std::int32_t, auto kept) {
        for (std::int32_t c = 1; c <= ncrystal; ++c) {
            crystal_block& cb = crystals[static_cast<std::size_t>(c)];
            if (cb.members.empty()) continue;
            g.clear();
            group_pos.clear();
            for (std::size_t lo = 0; lo < kept.size();) {
                // next_set moves lo past the points it returns, so the continue below cannot stall
                // the loop.
                const std::span<const kept_observation> points = next_set(kept, lo);
                const std::int32_t s = points.front().set;
                if (in.crystal(s) != c || !spans_three_images(points, rate[static_cast<std::size_t>(s)])) continue;
                for (const auto& p : points) g.add(p);
                g.counts.push_back(static_cast<std::int32_t>(points.size()));
                // The search succeeds: members holds all sets of a crystal that takes part.
                const auto it = std::find(cb.members.begin(), cb.members.end(), s);
                group_pos.push_back(static_cast<std::int32_t>(it - cb.members.begin()));
            }
            const auto groups = static_cast<std::int32_t>(g.counts.size());
            // One common slope and an intercept per group use groups + 1 parameters, and at least
            // one degree of freedom must remain: two groups with 6 points leave 6 - 2 - 1 = 3.
            if (groups < 2 || g.total() - groups - 1 < 1) continue;
            const group_fit r = fit_groups(g, levels.level(static_cast<std::size_t>(c)), a, sa, f);
            if (!levels.settled()) {
                if (r.fit.nu >= 1) levels.note(static_cast<std::size_t>(c), r.test.p);
                continue;
            }
            if (r.test.flag != decay_accepted) continue;
            const line_fit& fit = r.fit;
            ++cb.accepted;

            wg.resize(static_cast<std::size_t>(groups));
            ag.resize(static_cast<std::size_t>(groups));
            double wsum = 0.0, asum = 0.0;
            for (std::int32_t q = 0; q < groups; ++q) {
                const auto qs = static_cast<std::size_t>(q);
                const float sd =
                    dosefit[static_cast<std::size_t>(cb.members[static_cast<std::size_t>(group_pos[qs])])][0];
                // The uncertainty of the slope, carried over the starting dose, adds to that of
                // the intercept.
                const float t = sd * fit.sigma_b;
                wg[qs] = 1.0f / (sa[qs] * sa[qs] + t * t);
                // The intercept taken back to zero dose; it would agree between the sets if their
                // starting doses were right.
                ag[qs] = a[qs] - fit.b * sd;
                wsum += wg[qs];
                asum += static_cast<double>(wg[qs]) * ag[qs];
            }
            // The common intercept at its least-squares value, which eliminates it from the
            // equations. This leaves b * b * (W - w w^T / wsum) as matrix. With weights 1, b =
            // -0.1 and ag = 1.0 and 0.8, abar is 0.9, the right-hand side -0.01 and 0.01, the
            // diagonal 0.005 and the off-diagonal element -0.005.
            const double abar = asum / wsum, b = fit.b;
            for (std::int32_t q = 0; q < groups; ++q) {
                const auto qs = static_cast<std::size_t>(q);
                const auto kq = static_cast<std::size_t>(group_pos[qs]);
                rhs[cb.rhs_at + kq] += b * wg[qs] * (ag[qs] - abar);
                for (std::int32_t h = 0; h <= q; ++h) {
                    const auto kh = static_cast<std::size_t>(group_pos[static_cast<std::size_t>(h)]);
                    const double term = b * b * wg[qs] * wg[static_cast<std::size_t>(h)] / wsum;
                    // Groups need not come in the order of members, so the indices are sorted to
                    // stay in the stored upper triangle.
                    normal[cb.normal_at + packed_index(std::min(kh, kq), std::max(kh, kq))] -= term;
                }
                normal[cb.normal_at + packed_index(kq, kq)] += b * b * wg[qs];
            }
        }
    });

    for (std::int32_t c = 1; c <= ncrystal; ++c) {
        crystal_block& cb = crystals[static_cast<std::size_t>(c)];
        const auto nc = static_cast<std::int32_t>(cb.members.size());
        if (nc < 2) continue;
        std::vector<std::int32_t> fixed(static_cast<std::size_t>(nc)), held(static_cast<std::size_t>(nc), 0);
        for (std::int32_t k = 0; k < nc; ++k)
            fixed[static_cast<std::size_t>(k)] =
                in.run.inputs[static_cast<std::size_t>(cb.members[static_cast<std::size_t>(k)])].dosefix[0] != 0;
        // A single fixed set is not held; its shift is subtracted from the others afterwards.
        if (cb.fixed >= 2) held = fixed;
        if (cb.accepted < nc) {
            cannot_refine(lp, in.crystal_name(c));
            continue;
        }
        // A common offset leaves the equations unchanged, which costs one rank unless held sets
        // pin it. Four sets give 3 with none or one fixed, and 2 with two fixed.
        const std::int32_t r_e = std::min(nc - 1, nc - cb.fixed);
        if (r_e < 1) continue;
        const std::span<double> nm(normal.data() + cb.normal_at, toolkit::packed_size(static_cast<std::size_t>(nc)));
        const std::span<double> shift(rhs.data() + cb.rhs_at, static_cast<std::size_t>(nc));
        // Overwrites both blocks; shift then holds the solution in place of the right-hand side.
        if (solve_normal_equations(r_e, nc, held, nm, shift) != solvneq_ok) {
            cannot_refine(lp, in.crystal_name(c));
            continue;
        }
        // The data fix the starting doses only up to a common offset: with no fixed set none
        // decreases, with one fixed set that one stays where it is.
        double reference = 0.0;
        // With two or more fixed sets the reference stays 0, as the held sets already define the
        // offset. Shifts of -1 and 1 with none fixed become 0 and 2.
        if (cb.fixed == 0) {
            reference = *std::min_element(shift.begin(), shift.end());
        } else if (cb.fixed == 1) {
            for (std::int32_t k = 0; k < nc; ++k)
                if (fixed[static_cast<std::size_t>(k)]) reference = shift[static_cast<std::size_t>(k)];
        }
        for (std::int32_t k = 0; k < nc; ++k)
            if (!fixed[static_cast<std::size_t>(k)])
                dosefit[static_cast<std::size_t>(cb.members[static_cast<std::size_t>(k)])][0] +=
                    static_cast<float>(shift[static_cast<std::size_t>(k)] - reference);
    }
}

}  // namespace qem::blend

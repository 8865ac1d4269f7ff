// The indexing of each input set: REIDX_ISET= and the cell it gives, and the search for the set
// that was indexed in another setting of its lattice than the others.
#include "blend/index_settings.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "scaling/observation_lists.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/reflection_symmetry.hpp"

namespace qem::blend {

namespace {

using toolkit::fortran_format;
using toolkit::miller_index;
using toolkit::reindex_entry;

// Fewer reflections in common than this tell nothing about the indexing of a set.
constexpr std::int32_t min_common_reflections = 50;
// Another indexing is named when it correlates at least this well with the other sets and by
// this much better than the set as indexed.
constexpr double min_fitting_correlation = 0.5;
constexpr double min_correlation_gain = 0.2;
// Relative tolerance on the metric tensor for a rotation that the lattice allows.
constexpr double metric_tolerance = 0.03;

miller_index transformed(const reindex_matrix& m, const miller_index& h)
{
    const std::array<std::int64_t, 3> r = toolkit::reindexed(m, {h[0], h[1], h[2]});
    return {static_cast<std::int32_t>(r[0]), static_cast<std::int32_t>(r[1]), static_cast<std::int32_t>(r[2])};
}

// "(K,H,-L)": the new indices in the old ones.
std::string operator_text(const reindex_matrix& m)
{
    static const char names[] = {'H', 'K', 'L'};
    std::string text = "(";
    for (int i = 0; i < 3; ++i) {
        if (i > 0) text += ',';
        std::string row;
        for (int j = 0; j < 3; ++j) {
            const std::int64_t v = reindex_entry(m, i, j);
            if (v == 0) continue;
            if (v < 0) row += '-';
            else if (!row.empty()) row += '+';
            if (std::llabs(v) != 1) row += std::to_string(std::llabs(v));
            row += names[j];
        }
        if (const std::int64_t t = reindex_entry(m, i, 3); t != 0) row += (t > 0 ? "+" : "") + std::to_string(t);
        text += row.empty() ? "0" : row;
    }
    return text + ")";
}

std::int64_t packed(const miller_index& h)
{
    return (std::int64_t{h[0]} + 32768) + 65536 * ((std::int64_t{h[1]} + 32768) + 65536 * (std::int64_t{h[2]} + 32768));
}

// The unique reflection of h under the output's symmetry, Friedel mates together.
std::int64_t unique_packed(const miller_index& h, std::span<const toolkit::symmetry_operator_record> operators)
{
    const toolkit::unique_reflection_key k = toolkit::unique_reflection_of(h, operators);
    return packed({k.h, k.k, k.l});
}

// The mean observed intensity of every unique reflection of one set.
struct set_means {
    std::vector<miller_index> hkl;
    std::vector<double> mean;
};

set_means means_of_set(const reading_result& reading, std::size_t set)
{
    set_means m;
    const scaling::observation_arrays& obs = reading.data.obs;
    const auto end = static_cast<std::size_t>(reading.nobs);
    double sum = 0.0;
    int count = 0;
    for (auto p = static_cast<std::size_t>(reading.start[set]); p < end; ++p) {
        const toolkit::hkl_record& k = obs.keys[p];
        if (k[0] == scaling::end_record_h) break;
        const miller_index h{k[0], k[1], k[2]};
        if (count > 0 && h != m.hkl.back()) {
            m.mean.push_back(sum / count);
            sum = 0.0;
            count = 0;
        }
        if (count == 0) m.hkl.push_back(h);
        sum += obs.intensities[p];
        ++count;
    }
    if (count > 0) m.mean.push_back(sum / count);
    return m;
}

// Sums of one pair of sets for their sample correlation.
struct pair_sums {
    double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    void add(double x, double y)
    {
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
    }
    double correlation() const
    {
        const double d = (n * sxx - sx * sx) * (n * syy - sy * sy);
        return d > 0 ? (n * sxy - sx * sy) / std::sqrt(d) : 0.0;
    }
};

// How one set in one indexing agrees with the sets already placed: the mean of the pairwise
// correlations, each weighted by its reflections in common.
struct agreement {
    double correlation = 0.0;
    std::int32_t common = 0;
};

using placed_set = std::unordered_map<std::int64_t, double>;

agreement agreement_with(const set_means& m, const reindex_matrix& a, std::span<const placed_set> placed,
                         std::span<const toolkit::symmetry_operator_record> operators)
{
    std::vector<std::int64_t> keys(m.hkl.size());
    for (std::size_t r = 0; r < m.hkl.size(); ++r) keys[r] = unique_packed(transformed(a, m.hkl[r]), operators);
    agreement g;
    double weighted = 0.0;
    for (const placed_set& other : placed) {
        pair_sums s;
        for (std::size_t r = 0; r < keys.size(); ++r)
            if (const auto it = other.find(keys[r]); it != other.end()) s.add(m.mean[r], it->second);
        if (s.n < min_common_reflections) continue;
        weighted += s.n * s.correlation();
        g.common += static_cast<std::int32_t>(s.n);
    }
    if (g.common > 0) g.correlation = weighted / g.common;
    return g;
}

placed_set place(const set_means& m, const reindex_matrix& a, std::span<const toolkit::symmetry_operator_record> operators)
{
    placed_set p;
    for (std::size_t r = 0; r < m.hkl.size(); ++r) p.emplace(unique_packed(transformed(a, m.hkl[r]), operators), m.mean[r]);
    return p;
}

std::string rtrimmed(std::string_view s) { return std::string(s.substr(0, s.find_last_not_of(' ') + 1)); }

void report_mismatch(toolkit::report_sink& lp, const blend_setup& run, const setting_mismatch& m,
                     const reindex_matrix& in_output_indices, bool named)
{
    static const fortran_format cc_line("(' CORRELATION WITH THE OTHER DATA SETS',F7.3,' AS INDEXED,',F7.3,' AS ',A,"
                                        "',',I8,' REFLECTIONS IN COMMON')");
    const std::string name = rtrimmed(run.inputs[static_cast<std::size_t>(m.set - 1)].inname);
    lp.both("");
    lp.warning("DATA SET " + std::to_string(m.set) + " FITS THE OTHER DATA SETS ONLY IN ANOTHER INDEXING OF ITS LATTICE");
    lp.both(cc_line(m.as_indexed, m.reindexed, std::string_view(operator_text(in_output_indices)), m.common));
    if (named) {
        lp.both(" ITS DATA ARE MERGED AS INDEXED; TO MERGE THEM IN THE INDEXING OF THE OTHERS, GIVE IT AS");
        lp.both(" INPUT_FILE= " + name);
        lp.both(" " + reidx_iset_text(m.reidx_iset));
    } else {
        lp.both(" ITS DATA ARE MERGED AS INDEXED; " + operator_text(in_output_indices) +
                " APPLIES TO ITS INDICES AFTER REIDX=: INPUT_FILE= " + name);
    }
    lp.both("");
}

}  // namespace

std::string reidx_iset_text(const reindex_matrix& m)
{
    std::string text = "REIDX_ISET=";
    for (std::int32_t v : m) text += " " + std::to_string(v);
    return text;
}

std::vector<reindex_matrix> alternative_indexings(const toolkit::cell_constants& cell,
                                                  std::span<const toolkit::symmetry_operator_record> operators)
{
    // The metric tensor of the direct cell.
    const toolkit::cell_basis b = toolkit::standard_basis(cell);
    double g[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            g[i][j] = 0.0;
            for (int x = 0; x < 3; ++x) g[i][j] += double{b[static_cast<std::size_t>(3 * i + x)]} * b[static_cast<std::size_t>(3 * j + x)];
        }
    // A reflection on no symmetry element of any lattice: its images tell the cosets apart.
    const miller_index probe{1, 2, 3};
    const std::int64_t own = unique_packed(probe, operators);
    struct candidate {
        reindex_matrix m;
        int score;  // the +1 entries: the plainer the matrix, the more
    };
    std::vector<std::pair<std::int64_t, candidate>> cosets;
    reindex_matrix m{};
    for (int code = 0; code < 19683; ++code) {
        int c = code;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                m[static_cast<std::size_t>(4 * i + j)] = c % 3 - 1;
                c /= 3;
            }
        if (reindex_determinant(m) != 1) continue;
        bool keeps = true;
        for (int i = 0; i < 3 && keeps; ++i)
            for (int j = 0; j < 3 && keeps; ++j) {
                double v = 0.0;
                for (int k = 0; k < 3; ++k)
                    for (int l = 0; l < 3; ++l)
                        v += static_cast<double>(reindex_entry(m, i, k) * reindex_entry(m, j, l)) * g[k][l];
                keeps = std::fabs(v - g[i][j]) <= metric_tolerance * std::sqrt(g[i][i] * g[j][j]);
            }
        if (!keeps) continue;
        const std::int64_t key = unique_packed(transformed(m, probe), operators);
        if (key == own) continue;
        const int score = static_cast<int>(std::count(m.begin(), m.end(), 1));
        auto it = std::find_if(cosets.begin(), cosets.end(), [&](const auto& e) { return e.first == key; });
        if (it == cosets.end()) cosets.push_back({key, {m, score}});
        else if (score > it->second.score) it->second = {m, score};
    }
    std::stable_sort(cosets.begin(), cosets.end(),
                     [](const auto& x, const auto& y) { return x.second.score > y.second.score; });
    std::vector<reindex_matrix> result;
    for (const auto& e : cosets) result.push_back(e.second.m);
    return result;
}

std::vector<setting_mismatch> check_index_settings(toolkit::report_sink& lp, const blend_setup& run,
                                                   const reading_result& reading)
{
    std::vector<setting_mismatch> found;
    const std::vector<reindex_matrix> others = alternative_indexings(run.cell, run.operators);
    const std::size_t n = reading.sets.size();
    if (others.empty() || n < 2 || reading.start.size() != n) return found;

    // The set all others are scaled to sets the indexing; the others follow in input order.
    std::vector<std::size_t> order{static_cast<std::size_t>(run.iref - 1)};
    for (std::size_t k = 0; k < n; ++k)
        if (k != order.front()) order.push_back(k);
    std::vector<placed_set> placed;
    for (std::size_t k : order) {
        const set_means m = means_of_set(reading, k);
        const agreement own = agreement_with(m, identity_reindex, placed, run.operators);
        reindex_matrix applied = identity_reindex;
        if (own.common >= min_common_reflections) {
            agreement best;
            for (const reindex_matrix& a : others) {
                const agreement g = agreement_with(m, a, placed, run.operators);
                if (g.common >= min_common_reflections && g.correlation > best.correlation) {
                    best = g;
                    applied = a;
                }
            }
            if (best.correlation >= min_fitting_correlation && best.correlation - own.correlation >= min_correlation_gain) {
                const blend_input_set& in = run.inputs[k];
                const bool reference = run.outputs[static_cast<std::size_t>(in.outidx - 1)].outname.empty();
                const reindex_matrix& global = reference ? identity_reindex : run.reidx;
                setting_mismatch s;
                s.set = static_cast<std::int32_t>(k + 1);
                s.as_indexed = own.correlation;
                s.reindexed = best.correlation;
                s.common = best.common;
                // The set's own indices: its REIDX_ISET= and REIDX= act first, the other
                // indexing on the output's indices after them.
                const bool invertible = std::llabs(reindex_determinant(global)) == 1;
                if (invertible)
                    s.reidx_iset =
                        compose_reindexing(toolkit::inverse_reindexing(global),
                                           compose_reindexing(applied, compose_reindexing(global, in.reidxset)));
                report_mismatch(lp, run, s, applied, invertible);
                found.push_back(s);
            } else {
                applied = identity_reindex;
            }
        }
        placed.push_back(place(m, applied, run.operators));
    }
    return found;
}

}  // namespace qem::blend

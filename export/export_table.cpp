// Reading, merging and ordering the reflections of an export run.
#include "export/export_table.hpp"

#include <cmath>
#include <memory>

#include "formats/geometry_file.hpp"
#include "formats/reflection_records.hpp"
#include "toolkit/error.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/partition_sort.hpp"
#include "toolkit/space_group.hpp"

namespace qem::exporter {

namespace {

using formats::reflection_file_type;
using toolkit::miller_index;

// Reads a reflection file into parallel arrays, reduces every reflection to its unique equivalent,
// merges the equivalents and lists the unique reflections by resolution. set_up_symmetry comes
// first, as its operators and reciprocal basis serve all later steps. read_reflections goes
// through the file twice, to count and then to store. merge_reflections sorts the rows and
// compacts them in place, and find_unique_reflections relies on that sorted order and on the d2
// values filled in there.
constexpr std::int32_t max_key_index = 32767;

// The range is symmetric, leaving out -32768, so that the negative of an accepted index fits 16
// bits too.
bool fits_key(std::int64_t v) { return v >= -max_key_index && v <= max_key_index; }

struct entry {
    miller_index hkl;
    float i, sigma;
};

// The entries that one accepted line gives, before the sigma test: at most two.
int entries_of_line(const reading_options& o, std::int32_t phase, const formats::leading_numbers& n, entry out[2])
{
    // For ANOMAL data without separate mates at least one sigma must be positive, or the mean
    // below divides by zero; reading_pass drops the other records beforehand.
    const miller_index h = n.hkl;
    const miller_index minus = {-h[0], -h[1], -h[2]};
    const auto& v = n.values;
    // A UNIQUE record holds values from which both mates are derived, and the reflection's phase
    // type enters that derivation.
    if (o.type == reflection_file_type::unique && o.friedel == 1) {
        const formats::friedel_pair p = formats::friedel_pair_of(phase, v[0], v[1], v[2], v[3]);
        out[0] = {h, p.i_plus, p.sigma_plus};
        out[1] = {minus, p.i_minus, p.sigma_minus};
        return 2;
    }
    if (o.type == reflection_file_type::anomal && o.friedel == 1) {
        // A mate that was not measured is handed over with its sigma as it stands; the caller's
        // sigma test removes it.
        out[0] = {h, v[0], v[1]};
        out[1] = {minus, v[2], v[3]};
        return 2;
    }
    if (o.type == reflection_file_type::anomal) {
        // Mean weighted by 1/sigma^2 over the mates with a positive sigma. For 100 +- 10 and 110
        // +- 5 the weights are 0.01 and 0.04, which gives 5.4/0.05 = 108 with sigma 1/sqrt(0.05) =
        // 4.47.
        double w = 0, s = 0;
        for (int k = 0; k < 2; ++k) {
            const float sig = v[static_cast<std::size_t>(2 * k + 1)];
            if (sig > 0) {
                const float wk = 1.0f / (sig * sig);
                w += wk;
                s += v[static_cast<std::size_t>(2 * k)] * wk;
            }
        }
        out[0] = {h, static_cast<float>(s / w), static_cast<float>(1.0 / std::sqrt(w))};
        return 1;
    }
    out[0] = {h, v[0], v[1]};
    return 1;
}

// One pass over the file: counts the entries (store == false) or stores them.
reading_status reading_pass(std::FILE* f, const export_symmetry& sym, const reading_options& o, bool store,
                            export_reflection_table& t, std::int32_t& records, std::int32_t& entries,
                            dropped_records& dropped)
{
    // Cleared in each pass, so that the storing pass does not add its counts to those of the
    // counting pass.
    dropped = {};
    const int pairs = formats::intensity_pairs(o.type);
    const std::size_t capacity = t.hkls.size();
    std::string line;
    records = 0;
    entries = 0;
    // A QEM_ASCII file must close with its end-of-data line, and running out of lines before it
    // means the file is incomplete. The other types may simply end.
    const bool needs_end = o.type == reflection_file_type::qem_ascii;
    for (;;) {
        const formats::record_status st = formats::read_text_record(f, line);
        if (st == formats::record_status::end_of_file) {
            if (needs_end) return reading_status::incomplete;
            break;
        }
        if (st == formats::record_status::error) return reading_status::cannot_read;
        const formats::line_kind kind = formats::classify_leading_line(line);
        if (kind == formats::line_kind::end_of_data) break;
        if (kind == formats::line_kind::comment) continue;
        formats::leading_numbers n;
        if (formats::read_record_numbers(line, o.type, n) != formats::number_status::ok)
            // The partial last line of a file cut short is named as what it is.
            return needs_end && !formats::rest_has_end_of_data(f) ? reading_status::incomplete : reading_status::cannot_read;
        // Tested before the record is counted, so that a line that only marks the end is not taken
        // for a reflection.
        if (formats::ends_data(o.type, n.hkl[0])) break;
        // Keys hold 16-bit indices; larger ones are refused, never wrapped.
        for (std::int32_t x : n.hkl)
            if (!fits_key(x)) return reading_status::cannot_read;
        // Counts the dropped records too, while `entries` counts what goes into the table; one
        // record can give two entries.
        ++records;
        // A positive SIGMA too small or too large to weight an observation, or an absurd
        // intensity beside it, counts as missing. Both pairs of a UNIQUE record form each mate:
        // there the record gives nothing.
        int positive = 0;
        bool unusable = false;
        for (int k = 0; k < pairs; ++k) {
            float& sigma = n.values[static_cast<std::size_t>(2 * k + 1)];
            if (sigma > 0 && !formats::usable_observation(n.values[static_cast<std::size_t>(2 * k)], sigma)) {
                unusable = true;
                // A negative sigma makes the pair look unmeasured, so that the weighting in
                // entries_of_line passes over it and the other mate can still be used.
                sigma = -1.0f;
            }
            if (sigma > 0) ++positive;
        }
        // A dropped record is counted once, under the first reason that applies: sigma, systematic
        // absence, resolution, and last no usable entry.
        if (positive == 0 || (unusable && o.type == reflection_file_type::unique)) {
            ++(unusable ? dropped.unusable : dropped.no_sigma);
            continue;
        }
        const std::int32_t phase = toolkit::reflection_phase_type(sym.operators, n.hkl);
        if (phase < 0) {
            ++dropped.absent;
            continue;
        }
        const float d2 = inverse_d2(sym, n.hkl[0], n.hkl[1], n.hkl[2]);
        // Reflections exactly at either limit are kept.
        if (d2 < o.d2low || d2 > o.d2high) {
            ++dropped.resolution;
            continue;
        }
        entry e[2];
        const int ne = entries_of_line(o, phase, n, e);
        const std::int32_t entries_before = entries;
        for (int k = 0; k < ne; ++k) {
            // Each entry is tested by itself, so one mate can be stored without the other.
            if (!formats::usable_observation(e[k].i, e[k].sigma)) continue;
            const toolkit::unique_reflection_key key = toolkit::unique_reflection_of(e[k].hkl, sym.operators);
            // The indices are tested again after the reduction because symmetry operators can add
            // them: in a hexagonal group h = k = 20000 passes the first test, but an equivalent
            // index -(h+k) = -40000 would not fit the key.
            if (!fits_key(key.h) || !fits_key(key.k) || !fits_key(key.l)) return reading_status::cannot_read;
            if (store) {
                const std::size_t at = static_cast<std::size_t>(entries);
                // Guards the arrays sized by the first pass, should the second pass meet more
                // entries than were counted.
                QEM_CHECK(at < capacity, "ASSERT VIOLATION IN \"QEMEXPORT\"");
                t.hkls[at] = {static_cast<std::int16_t>(key.h), static_cast<std::int16_t>(key.k),
                              static_cast<std::int16_t>(key.l), static_cast<std::int16_t>(key.s)};
                t.iobs[at] = e[k].i;
                t.sigi[at] = e[k].sigma;
            }
            ++entries;
        }
        // Mates derived from the record's values that no measurement gives.
        if (entries == entries_before) ++dropped.unusable;
    }
    // A file whose records were all dropped counts as empty too.
    return entries == 0 ? reading_status::empty : reading_status::ok;
}

// Reduces the fourth key element to the side of the Friedel pair, whatever its size; 0 goes with
// the positive side.
std::int16_t friedel_sign(std::int16_t s) { return s < 0 ? -1 : 1; }

}  // namespace

std::optional<export_symmetry> set_up_symmetry(std::int32_t sg, const toolkit::cell_constants& cell)
{
    if (sg < 1 || sg > 230) return std::nullopt;
    // Lengths beyond those of the geometry files would underflow the reciprocal cell.
    if (!formats::cell_problem(cell).empty()) return std::nullopt;
    // Gives no value for an unusable group or cell, so callers must test the result before use.
    toolkit::space_group_lookup g = toolkit::look_up_space_group(toolkit::xsymy_mode::operators, cell, sg);
    if (g.system < 1 || g.count < 1) return std::nullopt;
    const toolkit::inverted_cell rc = toolkit::invert_cell(cell);
    if (!(rc.volume > 0)) return std::nullopt;
    export_symmetry s;
    s.space_group = sg;
    s.cell = cell;
    s.operators = std::move(g.operators);
    // Built from `s.operators`, since `g.operators` has just been moved from.
    s.inverse = toolkit::inverse_operators(s.operators);
    s.reciprocal = toolkit::standard_basis(rc.cell);
    return s;
}

float inverse_d2(const export_symmetry& sym, std::int32_t h, std::int32_t k, std::int32_t l)
{
    // The basis holds the three reciprocal axes one after the other, so (x, y, z) is h a* + k b* +
    // l c* and its squared length is 1/d^2. For a cubic cell of 50 A the reflection 3 4 0 gives
    // 0.06^2 + 0.08^2 = 0.01, so d = 10 A.
    const auto& b = sym.reciprocal;
    const float fh = static_cast<float>(h), fk = static_cast<float>(k), fl = static_cast<float>(l);
    const float x = b[0] * fh + b[3] * fk + b[6] * fl;
    const float y = b[1] * fh + b[4] * fk + b[7] * fl;
    const float z = b[2] * fh + b[5] * fk + b[8] * fl;
    return x * x + y * y + z * z;
}

reading_result read_reflections(const std::string& name, const export_symmetry& sym, const reading_options& options,
                                export_reflection_table& table)
{
    reading_result r;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(toolkit::open_regular_file(name, "r"), &std::fclose);
    if (name.empty() || !f) {
        r.status = reading_status::cannot_read;
        return r;
    }
    std::int32_t n = 0;
    // The counting pass does not write to the table, so an unreadable, incomplete or empty file
    // leaves the caller's table as it was.
    r.status = reading_pass(f.get(), sym, options, false, table, r.records, n, r.dropped);
    if (r.status != reading_status::ok) return r;
    // Every array is allocated once, with exactly the entries that the first pass counted.
    const std::size_t cap = static_cast<std::size_t>(n);
    table.hkls.assign(cap, hkl_key{});
    table.iobs.assign(cap, 0.0f);
    table.sigi.assign(cap, 0.0f);
    table.d2.assign(cap, 0.0f);
    table.f.assign(cap, 0.0f);
    table.sigf.assign(cap, -1.0f);
    // The first pass has read up to the end of the data; the second must start at the first line
    // again.
    std::rewind(f.get());
    std::int32_t stored = 0;
    r.status = reading_pass(f.get(), sym, options, true, table, r.records, stored, r.dropped);
    // Rows from `nrec` on hold nothing valid, so later steps go by `nrec` and not by the array
    // sizes.
    table.nrec = stored;
    return r;
}

std::int32_t merge_reflections(const export_symmetry& sym, std::int32_t friedel, std::int32_t merge, float cutoff,
                               export_reflection_table& t)
{
    // Needs a positive sigma in every row, which reading_pass sees to, since the weights divide by
    // its square. Returns the number of observations in the groups rejected by the cutoff.
    const std::size_t n = static_cast<std::size_t>(t.nrec);
    // The grouping below compares neighbours only, so equivalents must stand next to each other.
    // `d2` is not sorted along because it is filled only afterwards.
    sort_by_hkl_key(std::span(t.hkls).first(n), std::span(t.iobs).first(n), std::span(t.sigi).first(n));
    // With mates kept apart the sign splits a reflection into two groups; otherwise all signs
    // count as equal and the mates fall into one group.
    auto sign_of = [friedel](const hkl_key& k) -> std::int16_t { return friedel == 1 ? friedel_sign(k[3]) : 1; };
    std::int32_t ignored = 0;
    std::size_t out = 0;
    for (std::size_t g = 0; g < n;) {
        std::size_t e = g + 1;
        while (e < n && t.hkls[e][0] == t.hkls[g][0] && t.hkls[e][1] == t.hkls[g][1] && t.hkls[e][2] == t.hkls[g][2] &&
               sign_of(t.hkls[e]) == sign_of(t.hkls[g]))
            ++e;
        double w = 0, s = 0;
        for (std::size_t i = g; i < e; ++i) {
            const float wi = 1.0f / (t.sigi[i] * t.sigi[i]);
            w += wi;
            s += t.iobs[i] * wi;
        }
        const float mean = static_cast<float>(s / w);
        const float sigma = static_cast<float>(1.0 / std::sqrt(w));
        // A group is kept or dropped as a whole by its mean, even when it is not merged. With a
        // cutoff of -3 and sigma 2 the limit is -6: a mean of -5 stays, one of -7 goes.
        if (mean > cutoff * sigma) {
            const hkl_key& k = t.hkls[g];
            const float d2 = inverse_d2(sym, k[0], k[1], k[2]);
            if (merge == 1) {
                // The merged row takes the sign of the group's first row, reduced to -1 or 1.
                // Writing to `out` is harmless to unread rows, as each group yields at most as
                // many rows as it had.
                t.hkls[out] = {k[0], k[1], k[2], friedel_sign(k[3])};
                t.iobs[out] = mean;
                t.sigi[out] = sigma;
                t.d2[out] = d2;
                ++out;
            } else {
                // The write position never passes the read position.
                for (std::size_t i = g; i < e; ++i, ++out) {
                    t.hkls[out] = t.hkls[i];
                    t.iobs[out] = t.iobs[i];
                    t.sigi[out] = t.sigi[i];
                    t.d2[out] = d2;
                }
            }
        } else {
            ignored += static_cast<std::int32_t>(e - g);
        }
        g = e;
    }
    t.nrec = static_cast<std::int32_t>(out);
    return ignored;
}

void find_unique_reflections(const export_symmetry& sym, export_reflection_table& t)
{
    // Rows with the same h k l become one unique reflection, covering the rows `first` to `last`,
    // whatever their sign; the two mates therefore share an entry.
    t.first.clear();
    t.last.clear();
    t.centric.clear();
    for (std::int32_t r = 0; r < t.nrec; ++r) {
        const hkl_key& k = t.hkls[static_cast<std::size_t>(r)];
        if (r > 0) {
            const hkl_key& p = t.hkls[static_cast<std::size_t>(r - 1)];
            if (k[0] == p[0] && k[1] == p[1] && k[2] == p[2]) {
                t.last.back() = r;
                continue;
            }
        }
        const std::int32_t phase = toolkit::reflection_phase_type(sym.operators, {k[0], k[1], k[2]});
        // Absent reflections were dropped while reading, so a negative type here means that table
        // and symmetry do not belong together.
        QEM_CHECK(phase >= 0, "ASSERT VIOLATION IN \"QEMEXPORT\"");
        t.first.push_back(r);
        t.last.push_back(r);
        t.centric.push_back(phase > 0 ? 1 : 0);
    }
    t.nuni = static_cast<std::int32_t>(t.first.size());
    // `order` starts as 0, 1, 2, ... and is then sorted by the d2 of each reflection's first row,
    // so that it runs from low to high resolution while `first`, `last` and `centric` stay in
    // index order.
    t.order.resize(t.first.size());
    for (std::size_t u = 0; u < t.order.size(); ++u) t.order[u] = static_cast<std::int32_t>(u);
    index_sort_by_mapped_values(t.d2, t.first, t.order);
    t.test.assign(t.first.size(), 0);
    t.ntest = 0;
    t.nsusp = 0;
}

void sort_by_hkl_key(std::span<hkl_key> keys, std::span<float> r1, std::span<float> r2)
{
    // The length is taken from `keys` alone, so `r1` and `r2` must be at least as long. Keys are
    // handed to the sort by value, so one it holds does not change when rows are swapped.
    toolkit::partition_sort(
        static_cast<std::int64_t>(keys.size()), [&](std::int64_t i) { return keys[static_cast<std::size_t>(i)]; },
        [](const hkl_key& a, const hkl_key& b) { return a < b; },
        [&](std::int64_t i, std::int64_t j) {
            const auto a = static_cast<std::size_t>(i), b = static_cast<std::size_t>(j);
            std::swap(keys[a], keys[b]);
            std::swap(r1[a], r1[b]);
            std::swap(r2[a], r2[b]);
        });
}

void sort_by_indices(std::span<std::array<std::int16_t, 3>> keys, std::span<float> r1)
{
    // As sort_by_hkl_key, for keys without a sign and with a single array carried along.
    toolkit::partition_sort(
        static_cast<std::int64_t>(keys.size()), [&](std::int64_t i) { return keys[static_cast<std::size_t>(i)]; },
        [](const std::array<std::int16_t, 3>& a, const std::array<std::int16_t, 3>& b) { return a < b; },
        [&](std::int64_t i, std::int64_t j) {
            const auto a = static_cast<std::size_t>(i), b = static_cast<std::size_t>(j);
            std::swap(keys[a], keys[b]);
            std::swap(r1[a], r1[b]);
        });
}

void index_sort_by_mapped_values(std::span<const float> values, std::span<const std::int32_t> map,
                                 std::span<std::int32_t> index)
{
    // Only `index` is rearranged; entry i is ranked by values[map[index[i]]]. With map = {0, 2, 3}
    // and values 0.04, 0.01 and 0.09 at those places, an index of {0, 1, 2} becomes {1, 0, 2}.
    // Every index must lie within `map`, and every mapped place within `values`.
    toolkit::partition_sort(
        static_cast<std::int64_t>(index.size()),
        [&](std::int64_t i) {
            return values[static_cast<std::size_t>(map[static_cast<std::size_t>(index[static_cast<std::size_t>(i)])])];
        },
        [](float a, float b) { return a < b; },
        [&](std::int64_t i, std::int64_t j) { std::swap(index[static_cast<std::size_t>(i)], index[static_cast<std::size_t>(j)]); });
}

}  // namespace qem::exporter

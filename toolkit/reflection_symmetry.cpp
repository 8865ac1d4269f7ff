// Unique representatives, absences, centric phases and inverse operators of Miller indices.
#include "toolkit/reflection_symmetry.hpp"

#include <string>

#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"

namespace qem::toolkit {

namespace {

// Applies the 3x4 integer records of an operator list to reflections: image gives the transformed
// indices and phase the shift in twelfths of a turn. unique_reflection_of picks a representative
// and a signed operator number, and observed_indices undoes this through the table that
// inverse_operators builds, so key, table and operator list must belong together, in the same
// order. The absence and phase tests instead compare images with the reflection itself.
// merge_sorted_lists_step uses no operators and keeps its state in the caller's arrays between
// calls.
constexpr int max_operators = 192;

// Indices as 64-bit values, so that no intermediate overflows before the final narrowing.
struct hkl64 {
    std::int64_t h, k, l;
};

// The row vector runs down the columns of the 3x3 part, hence steps of 4; elements 3, 7 and 11 are
// the translations, which only phase reads.
hkl64 image(const symmetry_operator_record& op, std::int64_t h, std::int64_t k, std::int64_t l)
{
    return {h * op[0] + k * op[4] + l * op[8], h * op[1] + k * op[5] + l * op[9], h * op[2] + k * op[6] + l * op[10]};
}

std::int64_t phase(const symmetry_operator_record& op, std::int64_t h, std::int64_t k, std::int64_t l)
{
    return h * op[3] + k * op[7] + l * op[11];
}

unique_reflection_key narrow(const hkl64& v, std::int32_t s)
{
    return {static_cast<std::int32_t>(v.h), static_cast<std::int32_t>(v.k), static_cast<std::int32_t>(v.l), s};
}

}  // namespace

unique_reflection_key unique_reflection_of(const miller_index& hkl, std::span<const symmetry_operator_record> operators)
{
    // The best candidate so far; a candidate rarely survives the comparison of h, so the full
    // lexicographic test runs only on ties.
    std::int64_t bh = hkl[0], bk = hkl[1], bl = hkl[2];
    // The search starts from the observed indices under number 1, which is also the result when no
    // candidate beats them.
    std::int32_t bs = 1;
    // Takes a candidate only if it is larger in (h, k, l, s). For (-1, 2, 3) under the identity
    // alone, the mate (1, -2, -3) with s = -1 wins on h; for (1, 2, 3) the start value stays.
    auto offer = [&](std::int64_t h, std::int64_t k, std::int64_t l, std::int32_t s) {
        if (h < bh) return;
        if (h == bh) {
            if (k < bk) return;
            if (k == bk) {
                if (l < bl) return;
                if (l == bl && s <= bs) return;
            }
        }
        bh = h;
        bk = k;
        bl = l;
        bs = s;
    };
    std::int32_t e = 0;
    for (const symmetry_operator_record& op : operators) {
        ++e;
        const hkl64 v = image(op, hkl[0], hkl[1], hkl[2]);
        // Where an image and a negated image have the same indices, the positive number wins,
        // since e is above -e for every operator.
        offer(-v.h, -v.k, -v.l, -e);
        offer(v.h, v.k, v.l, e);
    }
    return narrow({bh, bk, bl}, bs);
}

unique_reflection_key unique_reflection_without_friedel(const miller_index& hkl,
                                                        std::span<const symmetry_operator_record> operators)
{
    unique_reflection_key key{hkl[0], hkl[1], hkl[2], 1};
    for (std::size_t i = 1; i < operators.size(); ++i) {
        const unique_reflection_key c =
            narrow(image(operators[i], hkl[0], hkl[1], hkl[2]), static_cast<std::int32_t>(i + 1));
        // The key compares s last, so among equal images the operator with the highest number is
        // kept.
        if (c > key) key = c;
    }
    return key;
}

miller_index observed_indices(std::span<const symmetry_operator_record> operators,
                              std::span<const std::int32_t> inverse, const unique_reflection_key& key)
{
    const std::int64_t n = static_cast<std::int64_t>(operators.size());
    // Widened before the sign change, because the most negative 32-bit value has no positive
    // counterpart in 32 bits.
    const std::int64_t s = key.s < 0 ? -static_cast<std::int64_t>(key.s) : key.s;
    const char* message = "ASSERT VIOLATION IN \"RESTHKL\"";
    if (s < 1 || s > n || s > static_cast<std::int64_t>(inverse.size())) fail(message);
    // The table entry is tested as well, because inverse_operators leaves zeros where it found no
    // inverse.
    const std::int32_t v = inverse[s - 1];
    if (v < 1 || v > n) fail(message);
    // A key with s < 0 holds -(h R), so the sign is taken off first; multiplying h R by the
    // inverse matrix then gives h back. Translations play no part in this.
    const std::int64_t sign = key.s < 0 ? -1 : 1;
    const hkl64 r = image(operators[v - 1], sign * key.h, sign * key.k, sign * key.l);
    return {static_cast<std::int32_t>(r.h), static_cast<std::int32_t>(r.k), static_cast<std::int32_t>(r.l)};
}

std::vector<std::int32_t> inverse_operators(std::span<const symmetry_operator_record> operators)
{
    const std::size_t n = operators.size();
    std::vector<std::int32_t> inverse(n, 0);
    // A list of unsupported length returns with zeros throughout, which observed_indices rejects.
    if (n < 1 || n > max_operators) return inverse;
    for (std::size_t i = 0; i < n; ++i) {
        const symmetry_operator_record& a = operators[i];
        for (std::size_t k = 0; k < n; ++k) {
            const symmetry_operator_record& b = operators[k];
            bool ok = true;
            for (int r = 0; r < 3 && ok; ++r) {
                // Row r of R_i R_k against the unit matrix, and row r of R_i T_k + T_i.
                for (int c = 0; c < 3 && ok; ++c) {
                    const std::int32_t v = a[4 * r] * b[c] + a[4 * r + 1] * b[4 + c] + a[4 * r + 2] * b[8 + c];
                    ok = v == (r == c ? 1 : 0);
                }
                // Translations count in twelfths, so a multiple of 12 is a whole cell. A twofold
                // screw axis with T3 = 6 and R33 = 1, applied twice, gives 6 + 6 = 12 and is
                // therefore its own inverse.
                const std::int32_t t = a[4 * r] * b[3] + a[4 * r + 1] * b[7] + a[4 * r + 2] * b[11] + a[4 * r + 3];
                ok = ok && t % 12 == 0;
            }
            if (ok) {
                inverse[i] = static_cast<std::int32_t>(k + 1);
                break;
            }
        }
        // One missing inverse ends the search; the entries behind it keep the zeros they were
        // created with.
        if (inverse[i] == 0) break;
    }
    return inverse;
}

std::int32_t symmetry_multiplicity(const miller_index& hkl, std::span<const symmetry_operator_record> operators)
{
    std::int32_t count = 0;
    for (const symmetry_operator_record& op : operators) {
        const hkl64 v = image(op, hkl[0], hkl[1], hkl[2]);
        if (v.h != hkl[0] || v.k != hkl[1] || v.l != hkl[2]) continue;
        // An operator that maps the reflection onto itself but shifts its phase by a fraction of a
        // turn forces a zero amplitude. With T3 = 6, (0, 0, 3) gives 18 % 12 = 6 and is absent,
        // while (0, 0, 2) gives 12 % 12 = 0 and is counted.
        if (phase(op, hkl[0], hkl[1], hkl[2]) % 12 != 0) return -1;
        ++count;
    }
    return count;
}

std::int32_t reflection_phase_type(std::span<const symmetry_operator_record> operators, const miller_index& hkl)
{
    std::int32_t result = 0;
    for (const symmetry_operator_record& op : operators) {
        const hkl64 v = image(op, hkl[0], hkl[1], hkl[2]);
        // The remainder keeps the sign of the phase sum, so m lies between -11 and 11.
        const std::int32_t m = static_cast<std::int32_t>(phase(op, hkl[0], hkl[1], hkl[2]) % 12);
        // Tested for every operator, also after a centric match, since a later operator can still
        // show that the reflection is absent.
        if (v.h == hkl[0] && v.k == hkl[1] && v.l == hkl[2] && m != 0) return -1;
        if (v.h == -std::int64_t(hkl[0]) && v.k == -std::int64_t(hkl[1]) && v.l == -std::int64_t(hkl[2])) {
            // An operator that turns h into -h fixes the phase at half its shift: m twelfths are
            // 30 m degrees, half of that 15 m. So m = 6 gives 90, m = -3 gives -45 and then 135,
            // and m = 0 becomes 180, because 0 is kept for acentric reflections.
            result = 15 * m;
            if (result <= 0) result += 180;
        }
    }
    return result;
}

std::int32_t centring_absence(std::int32_t centring, const miller_index& hkl)
{
    const std::int64_t h = hkl[0], k = hkl[1], l = hkl[2];
    switch (centring) {
    case 1: return static_cast<std::int32_t>((h + k) % 2);
    case 2: return static_cast<std::int32_t>((h + l) % 2);
    case 3: return static_cast<std::int32_t>((k + l) % 2);
    case 4: return static_cast<std::int32_t>((h + k + l) % 2);
    // The sum may be negative: (1, 0, 0) gives -1, so callers have to test for nonzero, not for
    // positive. (1, 0, 1) gives 0 and is allowed.
    case 5: return static_cast<std::int32_t>((-h + k + l) % 3);
    // Both h + k and h + l must be even, which makes k + l even too. (1, 1, 2) passes the first
    // test and fails the second with 3 % 2 = 1.
    case 6: {
        const std::int64_t r = (h + k) % 2;
        return static_cast<std::int32_t>(r != 0 ? r : (h + l) % 2);
    }
    default: return 0;
    }
}

void write_symmetry_operators(report_sink& out, std::int32_t sg, std::span<const symmetry_operator_record> operators)
{
    const long long n = static_cast<long long>(operators.size());
    std::string line = " *****";
    put_i(line, n, 3);
    line += " EQUIVALENT POSITIONS IN SPACE GROUP #";
    put_i(line, sg, 3);
    line += " *****";
    out.line(line);
    out.line("");
    out.line("    If x',y',z' is an equivalent position to x,y,z, then");
    out.line("        x'=x*ML(1)+y*ML( 2)+z*ML( 3)+ML( 4)/12.0");
    out.line("        y'=x*ML(5)+y*ML( 6)+z*ML( 7)+ML( 8)/12.0");
    out.line("        z'=x*ML(9)+y*ML(10)+z*ML(11)+ML(12)/12.0");
    out.line("");
    out.line("    #    1  2  3  4    5  6  7  8    9 10 11 12 ");
    // The header is already written here, so an empty list or a number out of range still leaves
    // the headings in the report.
    if (n < 1 || sg < 1 || sg > 230) return;
    for (long long i = 0; i < n; ++i) {
        line.clear();
        put_i(line, i + 1, 5);
        for (int group = 0; group < 3; ++group) {
            put_x(line, 2);
            for (int j = 0; j < 4; ++j) put_i(line, operators[i][4 * group + j], 3);
        }
        out.line(line);
    }
}

miller_index merge_sorted_lists_step(std::span<const hkl_record> records, const miller_index& current,
                                     std::span<std::int32_t> counts, std::span<std::int32_t> starts,
                                     std::span<std::int32_t> positions)
{
    const std::size_t m = positions.size();
    QEM_CHECK(counts.size() >= m && starts.size() >= m, "ASSERTION #1 IN SYMSET");
    const std::int64_t size = static_cast<std::int64_t>(records.size());
    // The end marker serves as the start value, so lists that have run out do not lower the
    // minimum.
    miller_index next = {32767, 32767, 32767};
    for (std::size_t i = 0; i < m; ++i) {
        std::int64_t p = positions[i];
        QEM_CHECK(p >= 0 && p <= size, "ASSERTION #2 IN SYMSET");
        starts[i] = positions[i];
        std::int32_t c = 0;
        // The end test on h is needed besides the comparison: a caller that passes the returned
        // end triple as current would otherwise match the end record and step over it.
        while (p < size && records[p][0] != 32767 && records[p][0] == current[0] && records[p][1] == current[1] &&
               records[p][2] == current[2]) {
            ++p;
            ++c;
        }
        counts[i] = c;
        positions[i] = static_cast<std::int32_t>(p);
        // The record after the run is this list's candidate; the smallest candidate is the current
        // value for the next call.
        if (p < size) {
            const miller_index following = {records[p][0], records[p][1], records[p][2]};
            if (following < next) next = following;
        }
    }
    return next;
}

}  // namespace qem::toolkit

// Fit of the 44 lattice characters (International Tables for Crystallography Vol. A,
// Table 9.2.5.1) to a reduced basis. tools/gen_reduction_oracle.py checks the table below
// against lattices reduced by cctbx.
#include "toolkit/lattice_character.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qem::toolkit {

namespace {

// The place of an entry in the table links three arrays: entry e here, p[e] in penalties() and
// out.entries[e] in niggli(). A change of order has to be made in all three.
struct character_entry {
    std::int32_t character;
    const char* bravais;
    // Element (r, x) is tcb[3 * r + x]: the share of a', b' or c' (x = 0, 1, 2) in conventional
    // vector r.
    std::int32_t tcb[9];  // row by row: conventional vector i in terms of a', b', c'
};

// The entries in their fixed order (it differs from the character numbers in entries 4 and
// 5, 14 to 16 and 33 to 42).
// clang-format off
const character_entry character_table[lattice_character_count] = {
    { 1, "cF", { 1, -1,  1,   1,  1, -1,  -1,  1,  1}},
    { 2, "hR", { 1, -1,  0,  -1,  0,  1,  -1, -1, -1}},
    { 3, "cP", { 1,  0,  0,   0,  1,  0,   0,  0,  1}},
    { 5, "cI", { 1,  0,  1,   1,  1,  0,   0,  1,  1}},
    { 4, "hR", { 1, -1,  0,  -1,  0,  1,  -1, -1, -1}},
    { 6, "tI", { 0,  1,  1,   1,  0,  1,   1,  1,  0}},
    { 7, "tI", { 1,  0,  1,   1,  1,  0,   0,  1,  1}},
    { 8, "oI", {-1, -1,  0,  -1,  0, -1,   0, -1, -1}},
    { 9, "hR", { 1,  0,  0,  -1,  1,  0,  -1, -1,  3}},
    {10, "mC", { 1,  1,  0,   1, -1,  0,   0,  0, -1}},
    {11, "tP", { 1,  0,  0,   0,  1,  0,   0,  0,  1}},
    {12, "hP", { 1,  0,  0,   0,  1,  0,   0,  0,  1}},
    {13, "oC", { 1,  1,  0,  -1,  1,  0,   0,  0,  1}},
    {15, "tI", { 1,  0,  0,   0,  1,  0,   1,  1,  2}},
    {16, "oF", {-1, -1,  0,   1, -1,  0,   1,  1,  2}},
    {14, "mC", { 1,  1,  0,  -1,  1,  0,   0,  0,  1}},
    {17, "mC", { 1, -1,  0,  -1, -1,  0,  -1,  0, -1}},
    {18, "tI", { 0, -1,  1,   1, -1, -1,   1,  0,  0}},
    {19, "oI", {-1,  0,  0,   0, -1,  1,  -1,  1,  1}},
    {20, "mC", { 0,  1,  1,   0,  1, -1,  -1,  0,  0}},
    {21, "tP", { 0,  1,  0,   0,  0,  1,   1,  0,  0}},
    {22, "hP", { 0,  1,  0,   0,  0,  1,   1,  0,  0}},
    {23, "oC", { 0,  1,  1,   0, -1,  1,   1,  0,  0}},
    {24, "hR", { 1,  2,  1,   0, -1,  1,   1,  0,  0}},
    {25, "mC", { 0,  1,  1,   0, -1,  1,   1,  0,  0}},
    {26, "oF", { 1,  0,  0,  -1,  2,  0,  -1,  0,  2}},
    {27, "mC", {-1,  2,  0,  -1,  0,  0,   0, -1,  1}},
    {28, "mC", {-1,  0,  0,  -1,  0,  2,   0,  1,  0}},
    {29, "mC", { 1,  0,  0,   1, -2,  0,   0,  0, -1}},
    {30, "mC", { 0,  1,  0,   0,  1, -2,  -1,  0,  0}},
    {31, "aP", { 1,  0,  0,   0,  1,  0,   0,  0,  1}},
    {32, "oP", { 1,  0,  0,   0,  1,  0,   0,  0,  1}},
    {40, "oC", { 0, -1,  0,   0,  1,  2,  -1,  0,  0}},
    {35, "mP", { 0, -1,  0,  -1,  0,  0,   0,  0, -1}},
    {36, "oC", { 1,  0,  0,  -1,  0, -2,   0,  1,  0}},
    {33, "mP", { 1,  0,  0,   0,  1,  0,   0,  0,  1}},
    {38, "oC", {-1,  0,  0,   1,  2,  0,   0,  0, -1}},
    {34, "mP", {-1,  0,  0,   0,  0, -1,   0, -1,  0}},
    {42, "oI", {-1,  0,  0,   0, -1,  0,   1,  1,  2}},
    {41, "mC", { 0, -1, -2,   0, -1,  0,  -1,  0,  0}},
    {37, "mC", { 1,  0,  2,   1,  0,  0,   0,  1,  0}},
    {39, "mC", {-1, -2,  0,  -1,  0,  0,   0,  0, -1}},
    {43, "mI", { 1,  1,  0,   1,  1,  2,   0, -1,  0}},
    {44, "aP", { 1,  0,  0,   0,  1,  0,   0,  0,  1}},
};
// clang-format on

float pos(float x) { return x > 0.0f ? x : 0.0f; }

// The penalty of every entry for the metric A = a'.a', B = b'.b', C = c'.c', D = b'.c',
// E = a'.c', F = a'.b' (squared-length units; 0 when the character's conditions hold).
void penalties(float A, float B, float C, float D, float E, float F, float* p)
{
    using std::fabs;
    // The size limits of the reduction apply to both signs of D, E and F, so they use absolute
    // values. The sign itself is tested separately in p1 and p2.
    const float ad = fabs(D), ae = fabs(E), af = fabs(F);
    // The reduction conditions, and the bases of the positive (type I) and non-positive
    // (type II) forms.
    const float r = pos(A - B) + pos(B - C) + pos(2 * ad - B) + pos(2 * ae - A) + pos(2 * af - A);
    const float p1 = r + pos(-D) + pos(-E) + pos(-F);
    // Type II wants them non-positive, and also 2(|D| + |E| + |F|) no larger than A + B.
    const float p2 = r + pos(D) + pos(E) + pos(F) + pos(2 * (ad + ae + af) - A - B);
    // Zero when 2|D + E + F| equals A + B, the limiting case of the type II condition above.
    const float s = fabs(2 * fabs(D + E + F) - A - B);
    // Zero when 2|E| + |F| is at least A and |D| is at most |E|.
    const float q = pos(A - 2 * ae - af) + pos(ad - ae);
    const float h = pos(F - 2 * D);
    const float ab = fabs(A - B), bc = fabs(B - C), de = fabs(D - E), ef = fabs(E - F);

    // For A = B = C = 2 and D = E = F = 1, p1 is 0 and p[0] is 0. The same metric gives p2 = 3 + 2
    // = 5 and so p[2] = 6. The less special p[1] is 0 as well, since a metric that meets a strict
    // character also meets the looser ones it specialises.
    p[0] = p1 + ab + bc + de + ef + fabs(D - A / 2);                          //  1 cF
    p[1] = p1 + ab + bc + de + ef;                                            //  2 hR
    p[2] = p2 + ab + bc + de + ef + ad;                                       //  3 cP
    p[3] = p2 + ab + bc + de + ef + fabs(D + A / 3);                          //  5 cI
    p[4] = p2 + ab + bc + de + ef;                                            //  4 hR
    p[5] = p2 + ab + s + q + bc + pos(ae - af) + de;                          //  6 tI
    p[6] = p2 + ab + s + q + bc + pos(ae - af) + ef;                          //  7 tI
    // Entries 6 and 7 add one equality each to this sum, so neither can score better than
    // character 8.
    p[7] = p2 + ab + s + q + bc + pos(ae - af);                               //  8 oI
    p[8] = p1 + fabs(E - A / 2) + fabs(F - A / 2) + h + ab + fabs(D - A / 2); //  9 hR
    p[9] = p1 + ab + de;                                                      // 10 mC
    p[10] = p2 + ab + ad + ae + af;                                           // 11 tP
    p[11] = p2 + ab + ad + ae + fabs(F + A / 2);                              // 12 hP
    p[12] = p2 + ab + ad + ae;                                                // 13 oC
    p[13] = p2 + ab + af + fabs(E + A / 2) + fabs(D + A / 2);                 // 15 tI
    p[14] = p2 + ab + s + q + de;                                             // 16 oF
    p[15] = p2 + ab + de;                                                     // 14 mC
    p[16] = p2 + ab + s + q;                                                  // 17 mC
    p[17] = p1 + fabs(E - A / 2) + fabs(F - A / 2) + h + bc + fabs(D - A / 4); // 18 tI
    p[18] = p1 + fabs(E - A / 2) + fabs(F - A / 2) + h + bc;                  // 19 oI
    p[19] = p1 + bc + ef;                                                     // 20 mC
    p[20] = p2 + bc + ad + ae + af;                                           // 21 tP
    p[21] = p2 + bc + ae + af + fabs(D + B / 2);                              // 22 hP
    p[22] = p2 + bc + ae + af;                                                // 23 oC
    p[23] = p2 + bc + ef + fabs(E + A / 3) + s;                               // 24 hR
    p[24] = p2 + bc + ef;                                                     // 25 mC
    p[25] = p1 + fabs(E - A / 2) + fabs(F - A / 2) + h + fabs(D - A / 4);     // 26 oF
    // Characters 19, 18, 26 and 9 start from these same terms and add further equalities.
    p[26] = p1 + fabs(E - A / 2) + fabs(F - A / 2) + h;                       // 27 mC
    p[27] = p1 + fabs(D - F / 2) + fabs(E - A / 2);                           // 28 mC
    p[28] = p1 + fabs(D - E / 2) + fabs(F - A / 2);                           // 29 mC
    p[29] = p1 + fabs(D - B / 2) + fabs(E - F / 2);                           // 30 mC
    p[30] = p1;                                                               // 31 aP
    p[31] = p2 + ad + ae + af;                                                // 32 oP
    p[32] = p2 + ae + af + fabs(D + B / 2);                                   // 40 oC
    p[33] = p2 + ae + af;                                                     // 35 mP
    p[34] = p2 + ad + af + fabs(E + A / 2);                                   // 36 oC
    p[35] = p2 + ad + af;                                                     // 33 mP
    p[36] = p2 + ad + ae + fabs(F + A / 2);                                   // 38 oC
    p[37] = p2 + ad + ae;                                                     // 34 mP
    p[38] = p2 + af + fabs(D + B / 2) + fabs(E + A / 2);                      // 42 oI
    p[39] = p2 + af + fabs(D + B / 2);                                        // 41 mC
    p[40] = p2 + af + fabs(E + A / 2);                                        // 37 mC
    p[41] = p2 + ae + fabs(F + A / 2);                                        // 39 mC
    p[42] = p2 + s + fabs(fabs(2 * D + F) - B) + pos(A - 2 * ae - af);        // 43 mI
    p[43] = p2;                                                               // 44 aP
}

using coefficients = std::array<std::int32_t, 3>;

// A lattice vector kept in two forms: integer coefficients `n` on the given basis for exact tests,
// and Cartesian components for lengths and dot products.
struct candidate {
    coefficients n;
    float x, y, z;
    float length2;
};

float dot(const candidate& u, const candidate& v) { return u.x * v.x + u.y * v.y + u.z * v.z; }

// True when the integer cross product vanishes. With coefficients of -1, 0 and 1 that means b is a
// or -a.
bool parallel(const coefficients& a, const coefficients& b)
{
    return a[1] * b[2] - a[2] * b[1] == 0 && a[2] * b[0] - a[0] * b[2] == 0 && a[0] * b[1] - a[1] * b[0] == 0;
}

// Integer arithmetic makes the test for 1 exact. A value of -1 would reverse the handedness, and 2
// would span only a sublattice of twice the volume.
std::int32_t determinant(const coefficients& a, const coefficients& b, const coefficients& c)
{
    return a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
}

}  // namespace

// The numbers and types are filled in first, then every acceptable triple a', b', c' is scored
// against all 44 characters at once. Each character keeps its best triple as a transformation,
// from which its quality and conventional cell are worked out at the end.
lattice_character_list niggli(const matrix3& axes)
{
    lattice_character_list out;
    for (int e = 0; e < lattice_character_count; ++e) {
        out.entries[e].character = character_table[e].character;
        out.entries[e].bravais = character_table[e].bravais;
    }
    // Larger than any penalty expected from a real basis, so the first triple scored is taken. An
    // entry still holding it at the end was never reached.
    constexpr float unset = std::numeric_limits<float>::max();
    float best[lattice_character_count];
    std::fill(best, best + lattice_character_count, unset);

    // Vector i is (axes[i], axes[i + 3], axes[i + 6]).
    const float v[3][3] = {{axes[0], axes[3], axes[6]}, {axes[1], axes[4], axes[7]}, {axes[2], axes[5], axes[8]}};
    const float det = v[0][0] * (v[1][1] * v[2][2] - v[1][2] * v[2][1]) - v[0][1] * (v[1][0] * v[2][2] - v[1][2] * v[2][0]) +
                      v[0][2] * (v[1][0] * v[2][1] - v[1][1] * v[2][0]);
    // The negated test also turns away a NaN determinant. The defaults of `out` already hold
    // status -1 and quality 999, so it can be returned as it is.
    if (!(det > 0.0f)) return out;

    float len2[3];
    for (int i = 0; i < 3; ++i) len2[i] = v[i][0] * v[i][0] + v[i][1] * v[i][1] + v[i][2] * v[i][2];
    const float t = std::min({len2[0], len2[1], len2[2]});
    const float u = std::max({len2[0], len2[1], len2[2]});
    // Dividing the product by the smallest and the largest leaves the middle squared length: 4, 9
    // and 16 give 576 / 64 = 9.
    const float q = len2[0] * len2[1] * len2[2] / (t * u);

    // The 26 combinations with coefficients -1 .. 1 not longer than 1.2 u, by increasing
    // squared length; stable, so equal lengths keep the order of enumeration.
    candidate cand[26];
    int count = 0;
    for (std::int32_t k = -1; k <= 1; ++k) {
        for (std::int32_t l = -1; l <= 1; ++l) {
            for (std::int32_t m = -1; m <= 1; ++m) {
                // The zero vector is left out of the 27 combinations, which leaves at most 26 and
                // matches the size of `cand`.
                if (k == 0 && l == 0 && m == 0) continue;
                candidate c;
                c.n = {k, l, m};
                c.x = k * v[0][0] + l * v[1][0] + m * v[2][0];
                c.y = k * v[0][1] + l * v[1][1] + m * v[2][1];
                c.z = k * v[0][2] + l * v[1][2] + m * v[2][2];
                c.length2 = c.x * c.x + c.y * c.y + c.z * c.z;
                // This is also the upper bound applied to c' below. The bounds for a' and b' are
                // no higher, so no usable vector is lost here.
                if (c.length2 <= 1.2f * u) cand[count++] = c;
            }
        }
    }
    // The order matters for the result and not just for speed: on equal penalties the later triple
    // wins, so the order of candidates decides which transformation is reported.
    std::stable_sort(cand, cand + count, [](const candidate& a, const candidate& b) { return a.length2 < b.length2; });

    float p[lattice_character_count];
    for (int i = 0; i < count; ++i) {
        const candidate& a = cand[i];
        // Written as a negated comparison so that a NaN length is skipped too.
        if (!(std::fabs(a.length2 - t) <= 0.2f * t)) continue;
        for (int j = 0; j < count; ++j) {
            const candidate& b = cand[j];
            // When the reduced lengths are similar, one vector can pass for both a' and b'. A
            // parallel pair has determinant 0 with any c', so it is dropped before the innermost
            // loop.
            if (!(std::fabs(b.length2 - q) <= 0.2f * q) || parallel(a.n, b.n)) continue;
            for (int k = 0; k < count; ++k) {
                const candidate& c = cand[k];
                // Determinant 1 means the triple spans the same lattice as the given basis with
                // the same handedness.
                if (!(std::fabs(c.length2 - u) <= 0.2f * u) || determinant(a.n, b.n, c.n) != 1) continue;
                // The order of the arguments follows the metric: D is b'.c', E is a'.c' and F is
                // a'.b'. Swapping two of them would test the wrong conditions.
                penalties(dot(a, a), dot(b, b), dot(c, c), dot(b, c), dot(a, c), dot(a, b), p);
                const coefficients* rows[3] = {&a.n, &b.n, &c.n};
                for (int e = 0; e < lattice_character_count; ++e) {
                    // Each character is decided separately, so different entries may end up with
                    // different triples. A NaN penalty fails the comparison and never replaces a
                    // stored result.
                    if (!(p[e] <= best[e])) continue;
                    best[e] = p[e];
                    // TCB x T, T with rows the coefficient triples of a', b', c'.
                    symmetry_operator_record& m = out.entries[e].transformation;
                    for (int r = 0; r < 3; ++r) {
                        for (int s = 0; s < 3; ++s) {
                            std::int32_t sum = 0;
                            // Row r of the table combines a', b' and c', and their coefficient
                            // triples turn that into the given vectors. If the triple is the given
                            // basis itself, the first cF row {1, -1, 1} is stored unchanged.
                            for (int x = 0; x < 3; ++x) sum += character_table[e].tcb[3 * r + x] * (*rows[x])[s];
                            m[4 * r + s] = sum;
                        }
                        // Each row has four places; the fourth stays zero because a change of
                        // basis has no translation part.
                        m[4 * r + 3] = 0;
                    }
                }
            }
        }
    }

    // Quality 999 wherever 100 * penalty / (0.2 t) would reach it; testing first keeps the
    // arithmetic clear of overflow for the entries never reached.
    const float limit = worst_character_quality * 0.2f * t / 100.0f;
    for (int e = 0; e < lattice_character_count; ++e) {
        lattice_character_fit& fit = out.entries[e];
        // The inner minimum keeps rounding just below the limit from giving more than 999.
        fit.quality = best[e] >= limit ? worst_character_quality
                                        : std::min(worst_character_quality, 100.0f * best[e] / (0.2f * t));
        cell_basis conventional;
        for (int r = 0; r < 3; ++r) {
            for (int x = 0; x < 3; ++x) {
                float sum = 0.0f;
                for (int s = 0; s < 3; ++s) sum += static_cast<float>(fit.transformation[4 * r + s]) * v[s][x];
                // Here each vector lies in three consecutive elements, unlike `axes`, where its
                // components are three elements apart.
                conventional[3 * r + x] = sum;
            }
        }
        const basis_metric bm = metric(conventional);
        // A basis that metric() does not accept keeps a zero cell, while its quality and
        // transformation stay as found.
        fit.cell = bm.status == 0 ? bm.cell : cell_constants{};
    }
    // Reports only that the determinant was positive; single entries may still have quality 999.
    out.status = 0;
    return out;
}

}  // namespace qem::toolkit

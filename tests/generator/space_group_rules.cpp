// Reflection conditions and point groups of the generator's space-group table. The conditions
// are the integral (centring) and serial (screw-axis) conditions of International Tables for
// Crystallography Vol. A; the groups without improper operations have no zonal conditions.
#include "tests/generator/space_group_rules.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "toolkit/error.hpp"

namespace qem::generator {

namespace {

using pg = point_group;

// Rows stand in ascending number, and supported_space_groups passes that order on without sorting,
// so a new row must go in at its place. The last column holds the divisors for h00, 0k0 and 00l: P
// 41 21 2 has {2, 2, 4}, so 00l needs l = 4n. Left- and right-handed partners such as P 41 and P
// 43 carry the same rules, because absences cannot tell them apart.
constexpr space_group_rules table[] = {
    {1, "P 1", 'P', pg::pg1, {0, 0, 0}},
    {3, "P 1 2 1", 'P', pg::pg2, {0, 0, 0}},
    {4, "P 1 21 1", 'P', pg::pg2, {0, 2, 0}},
    {5, "C 1 2 1", 'C', pg::pg2, {0, 0, 0}},
    {16, "P 2 2 2", 'P', pg::pg222, {0, 0, 0}},
    {17, "P 2 2 21", 'P', pg::pg222, {0, 0, 2}},
    {18, "P 21 21 2", 'P', pg::pg222, {2, 2, 0}},
    {19, "P 21 21 21", 'P', pg::pg222, {2, 2, 2}},
    {20, "C 2 2 21", 'C', pg::pg222, {0, 0, 2}},
    {21, "C 2 2 2", 'C', pg::pg222, {0, 0, 0}},
    {22, "F 2 2 2", 'F', pg::pg222, {0, 0, 0}},
    {23, "I 2 2 2", 'I', pg::pg222, {0, 0, 0}},
    {24, "I 21 21 21", 'I', pg::pg222, {2, 2, 2}},
    {75, "P 4", 'P', pg::pg4, {0, 0, 0}},
    {76, "P 41", 'P', pg::pg4, {0, 0, 4}},
    {77, "P 42", 'P', pg::pg4, {0, 0, 2}},
    {78, "P 43", 'P', pg::pg4, {0, 0, 4}},
    {79, "I 4", 'I', pg::pg4, {0, 0, 0}},
    {80, "I 41", 'I', pg::pg4, {0, 0, 4}},
    {89, "P 4 2 2", 'P', pg::pg422, {0, 0, 0}},
    {90, "P 4 21 2", 'P', pg::pg422, {2, 2, 0}},
    {91, "P 41 2 2", 'P', pg::pg422, {0, 0, 4}},
    {92, "P 41 21 2", 'P', pg::pg422, {2, 2, 4}},
    {93, "P 42 2 2", 'P', pg::pg422, {0, 0, 2}},
    {94, "P 42 21 2", 'P', pg::pg422, {2, 2, 2}},
    {95, "P 43 2 2", 'P', pg::pg422, {0, 0, 4}},
    {96, "P 43 21 2", 'P', pg::pg422, {2, 2, 4}},
    {97, "I 4 2 2", 'I', pg::pg422, {0, 0, 0}},
    {98, "I 41 2 2", 'I', pg::pg422, {0, 0, 4}},
    {143, "P 3", 'P', pg::pg3, {0, 0, 0}},
    {144, "P 31", 'P', pg::pg3, {0, 0, 3}},
    {145, "P 32", 'P', pg::pg3, {0, 0, 3}},
    {146, "R 3", 'R', pg::pg3, {0, 0, 0}},
    {149, "P 3 1 2", 'P', pg::pg312, {0, 0, 0}},
    {150, "P 3 2 1", 'P', pg::pg321, {0, 0, 0}},
    {151, "P 31 1 2", 'P', pg::pg312, {0, 0, 3}},
    {152, "P 31 2 1", 'P', pg::pg321, {0, 0, 3}},
    {153, "P 32 1 2", 'P', pg::pg312, {0, 0, 3}},
    {154, "P 32 2 1", 'P', pg::pg321, {0, 0, 3}},
    {155, "R 3 2", 'R', pg::pg321, {0, 0, 0}},
    {168, "P 6", 'P', pg::pg6, {0, 0, 0}},
    {169, "P 61", 'P', pg::pg6, {0, 0, 6}},
    {170, "P 65", 'P', pg::pg6, {0, 0, 6}},
    {171, "P 62", 'P', pg::pg6, {0, 0, 3}},
    {172, "P 64", 'P', pg::pg6, {0, 0, 3}},
    {173, "P 63", 'P', pg::pg6, {0, 0, 2}},
    {177, "P 6 2 2", 'P', pg::pg622, {0, 0, 0}},
    {178, "P 61 2 2", 'P', pg::pg622, {0, 0, 6}},
    {179, "P 65 2 2", 'P', pg::pg622, {0, 0, 6}},
    {180, "P 62 2 2", 'P', pg::pg622, {0, 0, 3}},
    {181, "P 64 2 2", 'P', pg::pg622, {0, 0, 3}},
    {182, "P 63 2 2", 'P', pg::pg622, {0, 0, 2}},
    {195, "P 2 3", 'P', pg::pg23, {0, 0, 0}},
    {196, "F 2 3", 'F', pg::pg23, {0, 0, 0}},
    {197, "I 2 3", 'I', pg::pg23, {0, 0, 0}},
    {198, "P 21 3", 'P', pg::pg23, {2, 2, 2}},
    {199, "I 21 3", 'I', pg::pg23, {2, 2, 2}},
    {207, "P 4 3 2", 'P', pg::pg432, {0, 0, 0}},
    {208, "P 42 3 2", 'P', pg::pg432, {2, 2, 2}},
    {209, "F 4 3 2", 'F', pg::pg432, {0, 0, 0}},
    {210, "F 41 3 2", 'F', pg::pg432, {4, 4, 4}},
    {211, "I 4 3 2", 'I', pg::pg432, {0, 0, 0}},
    {212, "P 43 3 2", 'P', pg::pg432, {4, 4, 4}},
    {213, "P 41 3 2", 'P', pg::pg432, {4, 4, 4}},
    {214, "I 41 3 2", 'I', pg::pg432, {4, 4, 4}},
};

using imat = std::array<int, 9>;

constexpr imat identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr imat two_z{-1, 0, 0, 0, -1, 0, 0, 0, 1};
constexpr imat two_y{-1, 0, 0, 0, 1, 0, 0, 0, -1};
constexpr imat two_x{1, 0, 0, 0, -1, 0, 0, 0, -1};
constexpr imat four_z{0, -1, 0, 1, 0, 0, 0, 0, 1};         // -y, x, z
// A three-fold has integer entries here only because a and b meet at 120 degrees; cell_fits_group
// demands that angle for the groups using this matrix.
constexpr imat three_z{0, -1, 0, 1, -1, 0, 0, 0, 1};       // -y, x-y, z (hexagonal axes)
constexpr imat six_z{1, -1, 0, 1, 0, 0, 0, 0, 1};          // x-y, x, z
constexpr imat two_ab{0, 1, 0, 1, 0, 0, 0, 0, -1};         // y, x, -z: 2-fold along a+b
constexpr imat two_a_minus_b{0, -1, 0, -1, 0, 0, 0, 0, -1};  // -y, -x, -z: 2-fold along a-b
constexpr imat three_111{0, 0, 1, 1, 0, 0, 0, 1, 0};       // z, x, y

// Row-major product a b: applied to a column x, b acts first and then a.
imat multiply(const imat& a, const imat& b)
{
    imat p{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) p[3 * r + c] = a[3 * r] * b[c] + a[3 * r + 1] * b[3 + c] + a[3 * r + 2] * b[6 + c];
    return p;
}

// The closure of the generators under multiplication, identity first.
std::vector<imat> closure(std::initializer_list<imat> generators)
{
    std::vector<imat> group{identity};
    // The list grows while it is walked, so the loop uses an index and rereads size(); iterators
    // would be invalidated by push_back. It ends when no product is new, which requires generators
    // of a finite group. With four_z alone the list becomes identity, four_z, two_z and the
    // inverse of four_z; the next product is identity again, giving four elements.
    for (std::size_t i = 0; i < group.size(); ++i)
        for (const imat& g : generators) {
            const imat p = multiply(group[i], g);
            if (std::find(group.begin(), group.end(), p) == group.end()) group.push_back(p);
        }
    return group;
}

// Row vector times matrix: the index of the reflection equivalent to h under rotation r.
miller_index apply(const miller_index& h, const imat& r)
{
    // The index multiplies from the left because h.(R x) = (h R).x when R acts on coordinates.
    // With three_z, (1, 2, 3) becomes (2, -3, 3).
    return {h[0] * r[0] + h[1] * r[3] + h[2] * r[6], h[0] * r[1] + h[1] * r[4] + h[2] * r[7],
            h[0] * r[2] + h[1] * r[5] + h[2] * r[8]};
}

// In C++ the remainder takes the sign of the dividend, so -4 % 3 is -1; adding n and reducing
// again gives 2. n must be positive.
int positive_mod(int v, int n) { return ((v % n) + n) % n; }

}  // namespace

// The reference points into the static table, so it stays valid for the whole run and callers need
// not copy the row.
const space_group_rules& get_space_group(int number)
{
    for (const space_group_rules& sg : table)
        if (sg.number == number) return sg;
    fail("SPACE GROUP NUMBER " + std::to_string(number) +
         " IS NOT IN THE GENERATOR'S TABLE (GROUPS WITHOUT INVERSION OR MIRRORS, 1..214)");
}

std::vector<int> supported_space_groups()
{
    std::vector<int> n;
    for (const space_group_rules& sg : table) n.push_back(sg.number);
    return n;
}

std::vector<std::array<int, 9>> point_group_rotations(point_group g)
{
    // There is no default case: an enumerator added without a case here would fall through to the
    // return below and be treated as having no symmetry but the identity.
    switch (g) {
    case pg::pg1: return closure({});
    case pg::pg2: return closure({two_y});
    case pg::pg222: return closure({two_z, two_y});
    case pg::pg4: return closure({four_z});
    case pg::pg422: return closure({four_z, two_x});
    case pg::pg3: return closure({three_z});
    // The direction of the two-fold is all that separates 312 from 321: (1, 0, 2) goes to (0, -1,
    // -2) here and to (0, 1, -2) under two_ab. Swapping the two would merge the wrong reflections.
    case pg::pg312: return closure({three_z, two_a_minus_b});
    case pg::pg321: return closure({three_z, two_ab});
    case pg::pg6: return closure({six_z});
    case pg::pg622: return closure({six_z, two_ab});
    case pg::pg23: return closure({two_z, two_y, three_111});
    case pg::pg432: return closure({four_z, two_y, three_111});
    }
    return {identity};
}

bool is_systematically_absent(const space_group_rules& sg, const miller_index& hkl)
{
    const int h = hkl[0], k = hkl[1], l = hkl[2];
    switch (sg.lattice) {
    case 'C':
        if (positive_mod(h + k, 2) != 0) return true;
        break;
    case 'I':
        if (positive_mod(h + k + l, 2) != 0) return true;
        break;
    case 'F':
        // Two sums are enough: if h+k and h+l are both even, k+l is even too. (1, 1, 0) is absent
        // because h+l = 1.
        if (positive_mod(h + k, 2) != 0 || positive_mod(h + l, 2) != 0) return true;
        break;
    case 'R':
        if (positive_mod(-h + k + l, 3) != 0) return true;
        break;
    default: break;
    }
    // Serial conditions: the row along one axis, the other two indices zero.
    for (int axis = 0; axis < 3; ++axis) {
        const int n = sg.axial[static_cast<std::size_t>(axis)];
        // Besides skipping axes without a condition, this keeps a zero divisor out of
        // positive_mod.
        if (n < 2) continue;
        const int a = hkl[static_cast<std::size_t>(axis)];
        const int o1 = hkl[static_cast<std::size_t>((axis + 1) % 3)];
        const int o2 = hkl[static_cast<std::size_t>((axis + 2) % 3)];
        // The rule touches only the axial row itself: with a divisor of 2 along a, (3, 0, 0) is
        // absent but (3, 0, 1) is not. 000 passes since 0 is a multiple of every n.
        if (o1 == 0 && o2 == 0 && positive_mod(a, n) != 0) return true;
    }
    return false;
}

// Since the rotations form a complete group, every member of an equivalent set reaches the same
// maximum, so the result can serve as a key for merging. In 222, (-1, 2, -3) and its mates all
// give (1, 2, 3).
miller_index reflection_symmetry::canonical(const miller_index& h) const
{
    miller_index best = h;
    for (const imat& r : rotations) {
        const miller_index e = apply(h, r);
        const miller_index f{-e[0], -e[1], -e[2]};
        if (e > best) best = e;
        if (f > best) best = f;
    }
    return best;
}

// At least 1, as the identity always counts; (0, 0, 5) in point group 4 gives 4. Lattice centring
// does not enter, because only the point-group rotations are tested.
int reflection_symmetry::epsilon(const miller_index& h) const
{
    int n = 0;
    for (const imat& r : rotations)
        if (apply(h, r) == h) ++n;
    return n;
}

// In point group 2 the two-fold along b sends (h, 0, l) to (-h, 0, -l), so that zone is centric.
// 000 equals its own negative and is reported centric in every group.
bool reflection_symmetry::centric(const miller_index& h) const
{
    const miller_index minus{-h[0], -h[1], -h[2]};
    for (const imat& r : rotations)
        if (apply(h, r) == minus) return true;
    return false;
}

bool cell_fits_group(const space_group_rules& sg, const std::array<double, 6>& cell)
{
    // The tolerance scales with the longer edge: at 100 Angstrom, lengths may differ by 0.001.
    const auto same_length = [](double x, double y) { return std::fabs(x - y) <= 1e-5 * std::max(x, y); };
    const auto angle_is = [](double x, double v) { return std::fabs(x - v) <= 1e-3; };
    const double a = cell[0], b = cell[1], c = cell[2], al = cell[3], be = cell[4], ga = cell[5];
    switch (sg.group) {
    case pg::pg1: return true;
    // The unique axis is b, matching two_y, so beta is left free.
    case pg::pg2: return angle_is(al, 90) && angle_is(ga, 90);
    case pg::pg222: return angle_is(al, 90) && angle_is(be, 90) && angle_is(ga, 90);
    case pg::pg4:
    case pg::pg422: return same_length(a, b) && angle_is(al, 90) && angle_is(be, 90) && angle_is(ga, 90);
    case pg::pg3:
    case pg::pg312:
    case pg::pg321:
    case pg::pg6:
    // R groups land here as well through their point group, so a rhombohedral cell with a = b = c
    // and equal angles is rejected unless given on hexagonal axes.
    case pg::pg622: return same_length(a, b) && angle_is(al, 90) && angle_is(be, 90) && angle_is(ga, 120);
    case pg::pg23:
    case pg::pg432:
        return same_length(a, b) && same_length(a, c) && angle_is(al, 90) && angle_is(be, 90) && angle_is(ga, 90);
    }
    return false;
}

}  // namespace qem::generator

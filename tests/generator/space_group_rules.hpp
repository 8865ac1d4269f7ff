// Space groups of the synthetic-data generator: the lattice centring and screw-axis reflection
// conditions (systematic absences) and the rotations of the point group, for the 65 space groups
// without inversion centres or mirror planes, which are the ones macromolecular crystals take.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qem::generator {

using miller_index = std::array<int, 3>;

enum class point_group { pg1, pg2, pg222, pg4, pg422, pg3, pg312, pg321, pg6, pg622, pg23, pg432 };

struct space_group_rules {
    int number = 1;
    std::string_view symbol;
    char lattice = 'P';  // P, C (h+k even), I (h+k+l even), F (unmixed parity), R (-h+k+l = 3n, hexagonal axes)
    point_group group = point_group::pg1;
    // Screw axes along a, b, c: reflections h00 (0k0, 00l) are present only for index
    // multiples of these numbers (0 or 1: no condition).
    std::array<int, 3> axial{0, 0, 0};
};

// The rules of space group `number`; a number outside the table is a fatal error.
const space_group_rules& get_space_group(int number);

// All numbers of the table, ascending.
std::vector<int> supported_space_groups();

// The point-group rotations (direct space, fractional coordinates, row-major integer
// matrices R acting as x' = R x), identity first.
std::vector<std::array<int, 9>> point_group_rotations(point_group g);

// True when the reflection is systematically absent (000 is never absent).
bool is_systematically_absent(const space_group_rules& sg, const miller_index& h);

// Intensity symmetry of one space group: equivalent reflections h R and Friedel mates.
struct reflection_symmetry {
    std::vector<std::array<int, 9>> rotations;

    explicit reflection_symmetry(const space_group_rules& sg) : rotations(point_group_rotations(sg.group)) {}

    // One member of the set of reflections equivalent to h under the Laue group (the rotations
    // and the inversion): the largest in lexicographic order of (h, k, l).
    miller_index canonical(const miller_index& h) const;
    // Number of rotations that leave h unchanged (the statistical weight in Wilson's
    // distribution).
    int epsilon(const miller_index& h) const;
    // True when a rotation turns h into -h (the intensity follows the centric distribution).
    bool centric(const miller_index& h) const;
};

// Whether a cell a b c alpha beta gamma (Angstrom, degrees) has the metric the point group
// requires (hexagonal axes for the trigonal and hexagonal groups). Lengths agree to a relative
// 1e-5 and angles to 1e-3 degrees.
bool cell_fits_group(const space_group_rules& sg, const std::array<double, 6>& cell);

}  // namespace qem::generator

// Unit cells: cell constants, bases and their reciprocals, the metric constraints of the
// crystal systems, and 3x3 inversion. All arithmetic is single precision.
#pragma once

#include <array>
#include <cstdint>

namespace qem::toolkit {

// Degrees per radian used by every angle conversion of the toolkit.
inline constexpr float degrees_per_radian = 57.29578f;

// a, b, c (Angstrom, or 1/Angstrom for a reciprocal cell), alpha, beta, gamma (degrees).
using cell_constants = std::array<float, 6>;
// Three vectors one after the other: a (x, y, z), b (x, y, z), c (x, y, z).
using cell_basis = std::array<float, 9>;
// A general 3x3 matrix in column order: (1,1), (2,1), (3,1), (1,2), ...
using matrix3 = std::array<float, 9>;

// Crystal-system codes: they select the metric constraints imposed on a cell.
namespace crystal_system {
inline constexpr std::int32_t none = 0;           // unusable
inline constexpr std::int32_t triclinic = 1;
inline constexpr std::int32_t monoclinic_c = 2;   // unique axis c
inline constexpr std::int32_t monoclinic_b = 3;   // unique axis b
inline constexpr std::int32_t orthorhombic = 4;
inline constexpr std::int32_t tetragonal = 5;
inline constexpr std::int32_t rhombohedral = 6;   // trigonal, rhombohedral axes
inline constexpr std::int32_t hexagonal = 7;      // trigonal or hexagonal, hexagonal axes
inline constexpr std::int32_t cubic = 8;
}  // namespace crystal_system

struct inverted_cell {
    cell_constants cell;  // all -1 when the input cell is invalid
    float volume;         // -1 when the input cell is invalid
};

struct inverted_matrix {
    matrix3 inverse;  // the undivided adjugate when the determinant is 0
    float determinant;
};

struct basis_metric {
    cell_constants cell;  // partly filled (rest 0) when status is -1
    std::int32_t status;  // 0, or -1 for a degenerate basis
};

struct constrained_orientation {
    matrix3 rotation;     // column order; carries the standard_basis basis of `cell` onto the input vectors
    cell_constants cell;  // the constrained constants
    std::int32_t status;  // 0, or -1
};

// Reciprocal constants and volume of a cell (or direct constants and reciprocal volume of a
// reciprocal cell). An angle outside [1, 179], a length <= 0 or a non-positive metric
// determinant gives -1 everywhere.
inverted_cell invert_cell(const cell_constants& cell);

// Inverse by the adjugate and the determinant expanded along the first row.
inverted_matrix invert_matrix(const matrix3& m);

// The basis of the cell in the standard orientation: c along z, a in the x-z plane, b with
// positive y.
cell_basis standard_basis(const cell_constants& cell);

// Cell constants of a basis.
basis_metric metric(const cell_basis& basis);

// The constants with the constraints of the crystal system imposed; codes outside 2 to 8
// leave them unchanged.
cell_constants constrain_cell(std::int32_t crystal_system_code, const cell_constants& cell);

// Constrained reciprocal constants of a reciprocal basis and the rotation that carries the
// standard_basis basis of those constants onto the given vectors.
constrained_orientation constrained_reciprocal_cell(std::int32_t crystal_system_code,
                                                    const cell_basis& reciprocal_basis);

}  // namespace qem::toolkit

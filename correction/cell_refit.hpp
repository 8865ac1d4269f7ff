// The refit of the unit cell under the constraints of its crystal system, and of the
// orientation of that cell, from the reflections the correction step accepts.
#pragma once

#include <array>
#include <cstdint>

#include "toolkit/geometry.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::correction {

// The rotation of the data set: where frame coordinate z lies in spindle angle.
struct rotation_datum {
    std::int32_t starting_frame = 1;
    float starting_angle = 0;     // degrees
    float oscillation_range = 0;  // degrees per frame
    toolkit::vec3 axis{};         // unit rotation axis
};

class cell_refit {
public:
    // Crystal-system codes below 2 are refitted as triclinic (and so is any code above 8,
    // which no space group gives).
    cell_refit(std::int32_t crystal_system_code, const rotation_datum& rotation);

    // One accepted reflection: its indices, its d*^2 from the header cell, the incident and
    // diffracted beam wave vectors (length 1/lambda) and its calculated frame coordinate.
    void add(std::int32_t h, std::int32_t k, std::int32_t l, double dstar2, const toolkit::vec3& s0,
             const toolkit::vec3& s1, float zcal);

    // Fits the constrained cell and its orientation. On success (status 0) `cell` and
    // `cell_axes` (row i = axis i, laboratory frame) are replaced; a negative status (-1, or the
    // status of the best rotation) leaves them as they are.
    std::int32_t solve(toolkit::cell_constants& cell, std::array<float, 9>& cell_axes) const;

private:
    std::int32_t system_;  // 1 to 8
    rotation_datum rotation_;
    // The normal equations of the free metric parameters: the lower triangle packed by rows
    // (N11, N21, N22, N31, ...) and the right-hand side.
    std::array<double, 21> normal_{};
    std::array<double, 6> rhs_{};
    // H = sum of h h^T and C = sum of h x^T, row-major (row = index component).
    std::array<double, 9> hh_{};
    std::array<double, 9> hx_{};
};

}  // namespace qem::correction

// latsym: the lattice of a crystal given by a space group and cell constants, its reduced
// cell, the fit of the 44 lattice characters with their reindexing transformations, and the
// bases of the lattice that agree with an alternative (test) description. Report LATSYM.LP.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "toolkit/basis_match.hpp"
#include "toolkit/lattice_character.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::celltools {

// The values of LATSYM.INP; a space group of 0 or less stands for a primitive lattice without
// a crystal-system check, a test space group below 1 for no test.
struct latsym_input {
    std::int32_t space_group = 0;
    toolkit::cell_constants cell{};
    std::int32_t test_space_group = 0;
    toolkit::cell_constants test_cell{};
};

// The tolerances within which a character's cell counts as consistent with its crystal system.
inline constexpr float latsym_axis_error = 0.03f;   // relative
inline constexpr float latsym_angle_error = 3.0f;   // degrees

// Reads LATSYM.INP from `f`: lines of at most 511 characters, the four keywords each at most
// once per line and every "=" belonging to one of them; a later line replaces earlier values.
// Throws qem::fatal_error with the lines for standard output: the line and the ILLEGAL KEYWORD
// message when a value list runs out or an "=" is unexplained, the CANNOT OPEN OR READ message
// when a value is not a number or the file cannot be read.
latsym_input read_latsym_input(std::FILE* f);

struct latsym_character {
    toolkit::lattice_character_fit fit;  // conventional cell and quality from the reduced basis
    // Rows (with zero translations) mapping the given cell's indices, times `idxv`, to those of
    // the character's conventional cell.
    toolkit::symmetry_operator_record reidx{};
    toolkit::cell_constants constrained{};  // the conventional cell with its system's constraints
    bool marked = false;
};

struct latsym_analysis {
    std::int32_t idxv = 1;               // lattice points per given cell
    toolkit::cell_basis reduced{};       // the reduced basis, direct vectors one after the other
    toolkit::cell_constants reduced_cell{};
    std::array<latsym_character, toolkit::lattice_character_count> entries;  // in the fixed table order
    std::array<std::int32_t, toolkit::lattice_character_count> order{};     // entries by quality, from 0
};

// Reduction and character fit of the given lattice. Throws qem::fatal_error (not yet
// reported) with " !!! ERROR !!! ILLEGAL SPACE GROUP OR UNIT CELL." or the SYMMETRY message.
latsym_analysis analyse_latsym_lattice(const latsym_input& in, float axis_error, float angle_error);

struct latsym_test {
    bool tested = false;  // false: no test space group, or an invalid test cell
    std::vector<toolkit::basis_match> solutions;  // best first; `ideal` the reciprocal basis
};

// The bases of the analysed lattice that fit the test description. Throws qem::fatal_error
// with the ILLEGAL, SYMMETRY or CANNOT EXPLAIN message.
latsym_test test_latsym_description(const latsym_input& in, const latsym_analysis& lattice);

// Writes the whole report. An error of the analysis is written as the last line of the report
// only, and thrown as an already reported qem::fatal_error.
void write_latsym_report(toolkit::report_sink& report, float axis_error, float angle_error, const latsym_input& in);

// The program in the working directory: LATSYM.INP to LATSYM.LP. Returns the exit status.
int latsym_program();

}  // namespace qem::celltools

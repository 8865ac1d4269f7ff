// The lattice and space-group determination of the correction step: the lattice characters of
// the integrated cell, the candidate space groups tested on the intensities, or the settings of
// the user's cell, and the reindexing of the data into the chosen one.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "correction/candidate_evaluation.hpp"
#include "correction/observation_records.hpp"
#include "toolkit/lattice_character.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::correction {

struct symmetry_inputs {
    std::array<float, 2> test_resolution_range{};  // largest d, then smallest (Angstrom)
    float max_cell_axis_error = 0;                 // relative
    float max_cell_angle_error = 0;                // degrees
    std::int32_t min_rfl_rmeas = 0;
    float max_fac_rmeas = 0;
    std::span<const correct_observation_record> observations;  // end records included
    // The integrated data: space group (not positive: unknown), cell and axes as rows a, b, c.
    std::int32_t header_space_group = 0;
    toolkit::cell_constants header_cell{};
    toolkit::cell_basis header_axes{};
    // The user's SPACE_GROUP_NUMBER= (not positive: not given), UNIT_CELL_CONSTANTS=, the three
    // UNIT_CELL_?-AXIS= (zero when not given) and REIDX= (zero when not given).
    std::int32_t space_group = 0;
    toolkit::cell_constants cell{};
    toolkit::cell_basis axes{};
    reindexing_matrix reidx{};
    int threads = 1;
};

struct symmetry_result {
    std::int32_t space_group = 0;
    toolkit::cell_constants cell{};
    toolkit::cell_basis axes{};  // rows a, b, c: (REIDX / IDXV) times the integration axes
    reindexing_matrix reidx{};
    std::int32_t idxv = 1;
    // The user's group with the setting chosen for it, which the data contradict (the warning
    // of contradicts_the_data has been given).
    bool contradicted = false;
};

// One entry of the lattice-character table, in the order niggli delivers them.
struct lattice_character_entry {
    toolkit::lattice_character_fit fit;
    toolkit::cell_constants constrained{};  // the cell with the constraints of its family
    reindexing_matrix reidx{};
    bool marked = false;
};

// The lattice characters of the integrated lattice and the numbers they are derived with.
struct lattice_analysis {
    std::int32_t centring = 0;
    std::int32_t idxv = 1;
    std::array<lattice_character_entry, toolkit::lattice_character_count> entries;
    std::array<int, toolkit::lattice_character_count> ranking{};  // entries by increasing quality
    toolkit::matrix3 reduced{};        // B2, rows the reduced basis, column order
    toolkit::matrix3 t0_inverse{};     // inverse of the integer T0 with A = T0 B2, column order
};

// The lattice characters of the integration lattice, their REIDX, constrained cells and marks.
// Throws fatal_error (after writing the error to the report) on an unusable cell or basis.
lattice_analysis analyse_lattice(const symmetry_inputs& in, toolkit::report_sink& report);

// The candidate table: Bravais type and space group of each of the 24 rows.
struct candidate_row {
    std::string_view bravais;
    std::int32_t space_group;
};
inline constexpr std::array<candidate_row, 24> candidate_rows{{
    {"aP", 1},   {"mP", 3},   {"mC", 5},   {"oP", 16},  {"oC", 21},  {"oF", 22},  {"oI", 23},  {"tP", 75},
    {"tP", 89},  {"tI", 79},  {"tI", 97},  {"hP", 143}, {"hP", 149}, {"hP", 150}, {"hP", 168}, {"hP", 177},
    {"hR", 146}, {"hR", 155}, {"cP", 195}, {"cP", 207}, {"cF", 196}, {"cF", 209}, {"cI", 197}, {"cI", 211},
}};

// The automatic choice among evaluated candidates: of those with COMPARED above MIN_RFL_Rmeas=
// and Rmeas within MAX_FAC_Rmeas= times the lowest such Rmeas (at most 100), the one with the
// fewest unique reflections, the last of equals; -1 when none passes. Candidates whose
// evaluation did not complete never pass. `records` bounds UNIQUE from above.
int choose_candidate(std::span<const candidate_result> results, std::int32_t min_rfl_rmeas, float max_fac_rmeas,
                     std::int32_t records);

// The choice among the settings of the user's cell. Excluded are the settings whose evaluation
// did not complete, with a reference those more than 0.1 below the best correlation (of those
// with more than two pairs), then those more than 2 (percent) above the lowest Rmeas of the
// rest. Without the user's axes the first setting left is chosen, with them the one left with
// the largest orientation value (the first of equals). An excluded setting is chosen only
// when every setting is excluded, and then it is setting 0.
int choose_setting(std::span<const candidate_result> results, std::span<const float> orientation, bool with_reference,
                   bool axes_unknown, std::int32_t min_rfl_rmeas, std::vector<bool>& excluded);

// Whether the data contradict the user's space group: the chosen setting, measured on more than
// MIN_RFL_Rmeas= reflections, has an Rmeas above MAX_FAC_Rmeas= times that of the lattice in
// space group 1 (the factor by which the automatic choice calls a symmetry violated) and more
// than 2 (percent) above it. Space group 1 takes part from `min_p1_compared` reflections on.
inline constexpr std::int32_t min_p1_compared = 20;
// Whether enough reflections were compared for that test: more than MIN_RFL_Rmeas= in the
// chosen setting and `min_p1_compared` in space group 1.
bool checkable(const candidate_result& chosen, const candidate_result& p1, std::int32_t min_rfl_rmeas);
bool contradicts_the_data(const candidate_result& chosen, const candidate_result& p1, std::int32_t min_rfl_rmeas,
                          float max_fac_rmeas);

// Determines the space group, cell and reindexing of the data and writes the report sections
// of the determination. Every fatal error is written to the report and standard output and
// thrown as fatal_error with exit status 1.
symmetry_result symmetry(const symmetry_inputs& in, toolkit::report_sink& report);

}  // namespace qem::correction

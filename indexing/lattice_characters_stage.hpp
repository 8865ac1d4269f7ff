// After the refinement in space group 1: which Bravais lattices the refined lattice is
// compatible with (the 44 lattice characters fitted to its reduced cell), and, when the input
// gives a space group, the re-indexing and refinement of the solution in that space group with
// the warnings about equivalent bases; last the table of the largest oscillation range.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "indexing/vazadu.hpp"
#include "indexing/vazadu_solution.hpp"
#include "toolkit/basis_match.hpp"
#include "toolkit/lattice_character.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::indexing {

struct lattice_character_row {
    std::int32_t character = 0;  // number in International Tables Volume A
    std::string_view bravais;    // two letters
    float quality = 0;           // quality of fit, small is good
    toolkit::cell_constants cell{};  // the conventional cell it implies
    bool marked = false;         // consistent with the observed lattice
};

struct lattice_character_table {
    // By increasing quality of fit; equal qualities keep the order of the fit's list.
    std::vector<lattice_character_row> rows;
    // 0; -1 the reduced basis could not be fitted, -2 a Bravais symbol of an unknown letter.
    std::int32_t status = 0;
};

// The crystal system whose metric the conventional cell of a Bravais type must show: a 1,
// m 3, o 4, t 5, c 8, h 6 (rhombohedral) when gamma lies within 2 degrees of alpha and of
// beta, else 7; 0 for any other first letter.
std::int32_t bravais_crystal_system(std::string_view bravais, const toolkit::cell_constants& cell);

// Orders and marks the fitted characters. A character is consistent with the lattice when its
// conventional cell deviates from the ideal cell of its crystal system by at most
// max_axis_error times each axis and max_angle_error degrees in each angle. Marked are the
// best character and the run of consistent ones that follows it, cut at a quality of 100, and
// any other consistent character no worse than the last of that run.
lattice_character_table mark_lattice_characters(const toolkit::lattice_character_list& fit, float max_axis_error,
                                                float max_angle_error);

// The explanation, the list of characters and the table of space groups per Bravais type.
std::string format_lattice_characters(const lattice_character_table& table, float max_axis_error,
                                      float max_angle_error);

// Degrees of spindle rotation per Angstrom of resolution at which neighbouring reflections
// begin to overlap in angle: 57.2958 / (the largest extent of a direct axis perpendicular to
// the rotation axis); 0 when no axis has such an extent.
float perpendicular_width(const crystal_solution& s, const toolkit::vec3& rotation_axis);
std::string format_oscillation_table(float width);

// The reindexing operator of a basis match: indices on the observed basis become indices on
// the matched basis.
toolkit::reindex_matrix reindex_of_match(const toolkit::basis_match& m);

// The dual (reciprocal) basis of three direct vectors given one after the other.
toolkit::matrix3 dual_basis(const toolkit::cell_basis& direct);

// What the final indexing and the acceptance test take from the stage.
struct final_solution {
    std::int32_t space_group = 1;
    std::int32_t centring = 0;
    float indexed_fraction = 0;
    float rms_position = 0;  // pixels
};

// The space-group-1 figures: spots indexed by the last indexing, and the spot-position
// standard deviation of the last refinement.
struct space_group_one_figures {
    std::int32_t indexed = 0;
    float rms_position = 0;
};

// Runs the stage on the refined space-group-1 solution `s` and the `spots` selected for
// indexing (with their space-group-1 indices). With a given space group, `s`, the geometry and
// the spot indices end in that space group. Every failure ends the step through the report.
final_solution lattice_character_stage(toolkit::report_sink& report, const vazadu_arguments& args,
                                       const given_cell& given, std::string_view refine_list, vazadu_geometry& g,
                                       crystal_solution& s, vazadu_spots& spots, const space_group_one_figures& sg1);

}  // namespace qem::indexing

// The sections of VAZADU.LP that the step driver writes: the input parameters, the spots used,
// the refined values with their segment blocks and warnings, the indexing summaries, the times
// and the advice after a rejected solution. Each section goes to VAZADU.LP, and where the
// report asks for it the same text follows on standard output.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "indexing/vazadu.hpp"
#include "indexing/vazadu_solution.hpp"
#include "toolkit/refinement.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/spot_indexing.hpp"

namespace qem::indexing {

inline constexpr std::string_view vazadu_report_name = "VAZADU.LP";

// Writes the lines of `text` (separated by '\n') to the report, and to standard output as well
// when `console` is set.
void put_block(toolkit::report_sink& report, std::string_view text, bool console);

// " !!! ERROR IN REFINE !!! RETURN CODE IS IER=" with the status of the refinement.
[[noreturn]] void refinement_failed(toolkit::report_sink& report, std::int32_t status);

// Header, segment blocks, geometry and indexing parameters and the excluded resolution
// ranges, with the values as given.
std::string format_input_parameters(const vazadu_arguments& args, std::string_view date);

// The given space group and cell (with the basis vectors when they are used), or the line
// saying that neither is known.
std::string format_given_cell(const given_cell& given);

// The numbers of spots stored for indexing and read, and the spot ranges.
std::string format_spot_count(std::size_t stored, std::size_t counted, std::span<const frame_range> spot_ranges);

std::string_view subtree_heading();

// Refined values of one refinement: the spots used, the refined-parameter list, the standard
// deviations, the solution and the refined geometry.
std::string format_refined_values(const toolkit::refinement_result& r, std::string_view job,
                                  const vazadu_geometry& g, const crystal_solution& s);

// One block per segment with that refinement's word list and statistics.
std::string format_segment_blocks(const toolkit::refinement_result& r, std::span<const std::string> segment_jobs,
                                  const vazadu_geometry& g);

// The warning after a refinement whose last correction shift exceeds 0.001 (empty otherwise).
std::string format_convergence_warning(float shift);

std::string format_indexing_summary(std::int32_t space_group, const toolkit::spot_indexing_result& r,
                                    std::size_t selected);

// Headings of the space-group-1 solution and of the given-space-group stage.
std::string_view reduced_cell_solution_heading();      // space group given: the P1 solution
std::string_view start_of_integration_heading();      // the solution handed to integration
std::string_view given_solution_heading(bool basis_vectors_given);

// The first line of a rejected solution followed by the advice block.
std::string format_acceptance_failure(std::string_view first_line);
// The error of a cell that the spots for indexing do not fix: the largest relative standard
// deviation of its constants and the one accepted (shares, not per cent), the rotation the spots
// cover and the rotation advised (degrees), and the SPOT_RANGE= that covers it.
std::string format_undetermined_cell(float deviation, float accepted, float sweep, float advised,
                                     std::int32_t first_frame, std::int32_t last_frame);

// The lattice search with a smaller spot separation and cluster radius (pixels) than the
// defaults, for rows of spots `spacing` pixels apart; `again` when it is repeated.
std::string format_lowered_search(float sepmin, float cluster_radius, float spacing, bool again);
// The indexing windows cut below the given MAXIMUM_ERROR_OF_SPOT_POSITION= (pixels) and
// MAXIMUM_ERROR_OF_SPINDLE_POSITION= (degrees) to half the spot separation `sepmin`: the
// values used and the values given.
std::string format_cut_indexing_windows(float sepmin, float position, float spindle, float given_position,
                                        float given_spindle);
// The end of a run whose lattice basis the cluster subtrees cast doubt on: subtrees left
// unmerged, or the basis augmented; the separation and radius used, the spacing of the rows
// of spots (0: unknown) and the values to try there.
std::string format_doubtful_basis(bool augmented, float sepmin, float cluster_radius, float spacing,
                                  float suggested_sepmin, float suggested_radius);
std::string insufficient_fraction_line(float min_fraction);

}  // namespace qem::indexing

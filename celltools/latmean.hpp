// latmean: the weighted mean of the unit-cell constants of several data sets, from
// LATMEAN.INP to LATMEAN.LP and standard output.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <vector>

#include "toolkit/report_sink.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::celltools {

struct weighted_cell {
    toolkit::cell_constants cell{};
    float weight = 1.0f;  // 1 unless WEIGHT= gives it (a positive number)
};

struct mean_cell {
    toolkit::cell_constants cell{};  // angles averaged like the lengths
    double weight = 0;               // the total weight
};

inline constexpr std::size_t latmean_max_cells = 20000;

// Reads the cells of LATMEAN.INP from `f`: every line echoed to standard output, every line
// with an "=" written to the report, one UNIT_CELL_CONSTANTS= per such line with an optional
// WEIGHT=. An error line goes to the report and standard output and is thrown as an already
// reported qem::fatal_error.
std::vector<weighted_cell> read_latmean_cells(toolkit::report_sink& report, std::FILE* f);

// The weighted mean; `cells` must not be empty.
mean_cell average_cells(std::span<const weighted_cell> cells);

// The list of cells to the report, and the mean to the report and standard output.
void write_latmean_cells(toolkit::report_sink& report, std::span<const weighted_cell> cells, const mean_cell& mean);

// The program in the working directory. Returns the exit status.
int latmean_program();

}  // namespace qem::celltools

// The reference data set of the correction step (REFERENCE_DATA_SET=): read, limited to the
// resolution range of the new data, and appended to the observations as the second data set.
#pragma once

#include <cstdint>
#include <string_view>

#include "correction/observation_records.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::correction {

// Appends the accepted reference reflections and their end record to `observations` (after the
// end record of data set 1). `reference` is the value of
// REFERENCE_DATA_SET=, whose first word names the file; `dstar2_min`, `dstar2_max` the range of
// d*^2 of the accepted reflections of VIVOVADOD.HKL, both ends included. The d*^2 of a
// reference reflection is |h a* + k b* + l c*|^2, summed in double precision over the standard_basis
// basis of the invert_cell reciprocal of `cell`. Returns the number of records appended (the end
// record included; 0 when no file is named or it cannot be opened). Fatal errors are reported
// and end the step with exit status 1.
std::int32_t read_reference_data_set(toolkit::report_sink& report, observation_records& observations,
                                     std::string_view reference, const toolkit::cell_constants& cell, double dstar2_min,
                                     double dstar2_max);

}  // namespace qem::correction

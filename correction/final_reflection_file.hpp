// The final reflection file QEM_ASCII.HKL of the correction step: a format line, the keyword
// header of the experiment, one record per observation of the data set with its scaled
// intensity and final standard deviation, and the end line.
//
// Records (91 characters, format 3I6,2ES11.3,2F8.1,F9.1,1X,F9.5,2I4,F8.2): the measured h, k,
// l; I*g; sigma*g (negative for a rejected observation, -g where the error model has no
// value); XCAL, YCAL, ZCAL; RLP; PEAK and CORR rounded half away from zero, CORR at least -99;
// PSI, 9999.00 when above 999. They follow the unique reflections in the order of the
// observation tables and, within one, the sorted order of the data set's observations; the
// observations of other data sets (the reference data) are never written.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "correction/companion_record.hpp"
#include "formats/qem_ascii_header.hpp"
#include "scaling/observation_lists.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/space_group_table.hpp"

namespace qem::correction {

inline constexpr std::string_view final_reflection_file_name = "QEM_ASCII.HKL";

struct final_file_counts {
    std::int32_t records = 0;
    std::int32_t rejected = 0;  // records with sigma*g <= 0
};

// Writes QEM_ASCII.HKL in the working directory from the observations of data set 1 (list 0
// of `tables`) and then its summary to the report only. The header holds the keys of
// `header` (MERGE=FALSE; FRIEDEL'S_LAW=FALSE only where `header` says so, else TRUE), and the
// second value of the INCLUDE_RESOLUTION_RANGE= line is the highest resolution of the data
// set: 1/sqrt of the largest 1/d^2 among the unique reflections that it observes, systematic
// absences left out (0, no limit, when there is none). `g` and `final_sigma` hold one value
// per position of `obs`, whose companion records must have companion::words words. The file
// is written under a temporary name and renamed when complete, so an error never leaves a
// partial file under the final name. Errors are written to the report and standard output and
// end the step (fatal_error): no observation of data set 1 to write; a key whose operator
// number does not belong to `operators` ("ASSERT VIOLATION IN \"RESTHKL\""); a file that
// cannot be created, written or renamed ("CANNOT WRITE \"QEM_ASCII.HKL\"").
final_file_counts write_final_reflection_file(toolkit::report_sink& report, const formats::qem_ascii_header& header,
                                              std::span<const toolkit::symmetry_operator_record> operators,
                                              const scaling::observation_arrays& obs,
                                              const scaling::observation_tables& tables, std::span<const float> g,
                                              std::span<const float> final_sigma);

}  // namespace qem::correction

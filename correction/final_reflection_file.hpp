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

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "correction/companion_record.hpp"
#include "scaling/observation_lists.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/space_group_table.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::correction {

inline constexpr std::string_view final_reflection_file_name = "QEM_ASCII.HKL";


// The header values, in the order of the header lines.
struct final_file_header {
    bool friedels_law_false = false;  // FRIEDEL'S_LAW=FALSE was given
    std::string date;                 // DD-Mon-YYYY
    std::string version;              // trailing blanks are not written
    std::string profile_fitting = " TRUE ";  // six characters
    std::string name_template;        // trailing blanks are not written
    std::int32_t data_range_first = 0, data_range_last = 0;
    toolkit::vec3 rotation_axis{};
    float oscillation_range = 0;      // degrees per frame
    float starting_angle = 0;         // degrees
    std::int32_t starting_frame = 1;
    float low_resolution_limit = 0;   // the first value of INCLUDE_RESOLUTION_RANGE=, Angstrom
    std::int32_t space_group = 1;
    toolkit::cell_constants cell{};
    std::array<float, 9> cell_axes{};  // a, then b, then c
    float reflecting_range_esd = 0;
    float beam_divergence_esd = 0;
    float wavelength = 0;
    toolkit::vec3 incident_beam{};     // of any length; written divided by its length
    float fraction_of_polarization = 0;
    std::array<float, 3> polarization_plane_normal{};
    float air = 0, silicon = 0, sensor_thickness = 0;
    std::string detector;              // written in 50 characters
    std::int32_t overload = 0;
    std::int32_t nx = 0, ny = 0;
    float qx = 0, qy = 0;              // mm
    float orgx = 0, orgy = 0;          // pixels
    float distance = 0;                // mm
    std::array<float, 6> detector_axes{};  // x axis, then y axis
    std::array<float, 2> variance_model{};  // a, b of v(I) = a (v0(I) + b I^2)
};

struct final_file_counts {
    std::int32_t records = 0;
    std::int32_t rejected = 0;  // records with sigma*g <= 0
};

// Writes QEM_ASCII.HKL in the working directory from the observations of data set 1 (list 0
// of `tables`) and then its summary to the report only. The second value of the
// INCLUDE_RESOLUTION_RANGE= line is the highest resolution of the data set: 1/sqrt of the
// largest 1/d^2 among the unique reflections that it observes, systematic absences left out
// (0, no limit, when there is none). `g` and `final_sigma` hold one value
// per position of `obs`, whose companion records must have companion::words words. The file
// is written under a temporary name and renamed when complete, so an error never leaves a
// partial file under the final name. Errors are written to the report and standard output and
// end the step (fatal_error): no observation of data set 1 to write; a key whose operator
// number does not belong to `operators` ("ASSERT VIOLATION IN \"RESTHKL\""); a file that
// cannot be created, written or renamed ("CANNOT WRITE \"QEM_ASCII.HKL\"").
final_file_counts write_final_reflection_file(toolkit::report_sink& report, const final_file_header& header,
                                              std::span<const toolkit::symmetry_operator_record> operators,
                                              const scaling::observation_arrays& obs,
                                              const scaling::observation_tables& tables, std::span<const float> g,
                                              std::span<const float> final_sigma);

}  // namespace qem::correction

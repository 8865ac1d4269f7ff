// The correction step VODIDAZ: from the integrated reflections of VIVOVADOD.HKL to the
// corrected, scaled reflection file QEM_ASCII.HKL, with its report VODIDAZ.LP.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "control/job_parameter_set.hpp"
#include "toolkit/diffraction_parameters.hpp"

namespace qem::correction {

// The values of QEM.INP that the step uses, as the run control holds them after completion.
// Text values keep their fixed widths.
struct correct_arguments {
    std::int32_t threads = 1;
    std::string version = std::string(40, ' ');            // version and build date
    std::string reference_data_set = std::string(512, ' ');
    std::string fit_b_factor_to_reference_data_set = "FALSE ";  // or "TRUE  "
    std::int32_t data_range_first = 0, data_range_last = 0;
    std::vector<control::frame_pair> exclude_data_range;
    std::array<std::int32_t, 2> nbatch{-1, -1};
    float batchsize = 5.0f;
    std::int32_t reflections_per_correction_factor = 50;
    float snrc = 0.1f;
    float maximum_error_of_spot_position = 3.0f;     // pixels
    float maximum_error_of_spindle_position = 2.0f;  // frames
    float minimum_i_over_sigma = 3.0f;
    float wfac1 = 1.0f;
    float minpk = 75.0f;
    std::int32_t overload = 0;
    float minimum_zeta = 0.05f;
    float air = 0;
    float silicon = 0;
    float sensor_thickness = 0;
    float fraction_of_polarization = 0.5f;
    std::array<float, 3> polarization_plane_normal{};
    std::array<float, 2> test_resolution_range{10.0f, 5.0f};
    float max_cell_axis_error = 0.03f;
    float max_cell_angle_error = 2.0f;
    std::int32_t min_rfl_rmeas = 50;
    float max_fac_rmeas = 2.0f;
    std::int32_t space_group_number = 0;
    std::array<float, 6> unit_cell_constants{};
    std::array<float, 9> cell_axes{};  // a, then b, then c
    std::array<std::int32_t, 12> reidx{};
    std::array<float, 3> rotation_axis{};
    float detector_distance = 0;
    std::string refine = std::string(80, ' ');  // REFINE(VODIDAZ)=
    bool friedels_law_false = false;            // FRIEDEL'S_LAW=FALSE was given
    std::array<float, 2> include_resolution_range{20.0f, 0.0f};
    std::vector<control::resolution_range> exclude_resolution_range;
    std::string patch_shutter_problem = "FALSE";  // or " TRUE"
    bool strict_absorption_correction = false;
    std::string corrections = std::string(80, ' ');
    float reject_alien = 20.0f;
    std::int32_t segment_count = 1;
    std::vector<std::string> refine_segment;  // one text of 80 characters per segment
    std::int32_t minimum_number_of_reflections_per_segment = 50;
    // The detector, beam and origin of QEM.INP, which a geometry file of another data set contradicts.
    toolkit::diffraction_parameters given_geometry;
    float minimum_fraction_of_indexed_spots = 0.5f;  // MINIMUM_FRACTION_OF_INDEXED_SPOTS=
};

correct_arguments correct_arguments_from(const control::job_parameter_set& set, std::int32_t threads,
                                         const std::string& full_version);

// Runs the step in the working directory. A fatal error has been written to the report and
// standard output when its fatal_error leaves.
void correct(const correct_arguments& args);

}  // namespace qem::correction

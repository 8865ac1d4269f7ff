// The reflection reader of the correction step: the records of VIVOVADOD.HKL selected
// (FILTER.HKL, frame ranges, overloads, resolution, closeness to the rotation axis), re-corrected
// for air, sensor absorption and polarisation, widened for the uncertainty of the rotation angle
// and kept as the step's observations, followed by the reference data set.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "correction/correct.hpp"
#include "correction/observation_records.hpp"
#include "formats/vivovadod_hkl.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::correction {

inline constexpr std::string_view filter_file_name = "FILTER.HKL";

// What became of the data records, as the summary reports it.
struct reflection_input_counts {
    std::int32_t read = 0;                // records on VIVOVADOD.HKL
    std::int32_t corrupted = 0;           // lines that were not a record
    std::int32_t unusable = 0;            // records with impossible indices, positions or values
    std::int32_t filtered = 0;            // matched by FILTER.HKL
    std::int32_t outside_frames = 0;      // incomplete, or outside the frame ranges
    std::int32_t overloaded = 0;
    std::int32_t strong = 0;              // overloaded, or I >= 10 sigma, within the frame ranges
    std::int64_t highest_pixel = 0;       // the largest pixel value of those records
    std::int32_t outside_resolution = 0;  // or too close to the rotation axis
    std::int32_t accepted = 0;
};

struct reflection_input_result {
    observation_records observations;         // end records included
    std::int32_t refinement_reflections = 0;  // accepted, well predicted and strong
    std::int32_t filter_entries = 0;          // boxes read from FILTER.HKL
    std::int32_t refit_status = -1;           // 0 when the cell and axes were refitted
    double dstar2_min = 0, dstar2_max = 0;    // of the accepted reflections, header cell
    reflection_input_counts counts;
};

// The physical re-correction of one accepted record: the multiplier of IOBS and SIGMA, that of
// RLP, and false when the record cannot be corrected (its beam is parallel to the segment, or
// the polarisation factor vanishes).
struct record_factors {
    float intensity = 1;     // air * sensor * polarisation
    float polarization = 1;  // the factor of RLP
};
struct beam_corrections {
    float air = 0;                         // 1/mm
    float silicon = 0;                     // 1/mm
    float sensor_thickness = 0;            // mm
    float fraction_of_polarization = 0.5f;
    toolkit::vec3 polarization_plane_normal{};
};
bool correction_factors(const beam_corrections& c, const toolkit::vec3& s0, const toolkit::vec3& s1,
                        const toolkit::segment_geometry_record& segment, record_factors& out);

// SIGMA widened by the uncertainty of the rotation angle (0.05 degrees) for a reflection whose
// diffraction vector moves through the Ewald sphere with `zeta`.
float rotation_widened_sigma(float iobs, float sigma, float zeta);

// Reads VIVOVADOD.HKL and FILTER.HKL of the working directory into the observations. The header's incident beam becomes the mean beam of the accepted
// reflections, and its cell and cell axes their refit when that succeeds. Fatal errors are
// reported and end the step.
reflection_input_result read_integrate(toolkit::report_sink& report, const correct_arguments& args,
                                       std::span<const toolkit::segment_geometry_record> segments,
                                       formats::vivovadod_hkl_header& header);

}  // namespace qem::correction

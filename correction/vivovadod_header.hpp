// The keyword header of VIVOVADOD.HKL as the correction step reads it: the experiment under
// which the reflections were integrated.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "toolkit/geometry.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::correction {

// A real the header has not given.
inline constexpr float header_unset = 3.4028235e38f;

inline constexpr std::size_t header_line_length = 512;

// The largest frame number that the frame columns of the reflection files hold (ZD in F9.1).
inline constexpr std::int32_t largest_frame_number = 9999999;

struct vivovadod_header {
    std::string name_template = std::string(header_line_length, ' ');
    std::int32_t starting_frame = -10000;
    float starting_angle = header_unset;
    float oscillation_range = header_unset;
    toolkit::vec3 rotation_axis{header_unset, header_unset, header_unset};  // unit vector once read
    float wavelength = header_unset;
    toolkit::vec3 incident_beam{header_unset, header_unset, header_unset};  // as read
    std::int32_t space_group = -1;
    toolkit::cell_constants cell{-1, -1, -1, -1, -1, -1};
    // Row i is cell axis i (a, b, c), column j its laboratory component j: a x, a y, a z, b x, ...
    std::array<float, 9> cell_axes = unset9();
    float beam_divergence_esd = -1;
    float reflecting_range_esd = -1;
    std::string profile_fitting = " TRUE ";  // or " FALSE"
    float cut = 2.0f;
    std::array<float, 2> variance_model{4.0f, 0.0001f};
    std::string detector = std::string(80, ' ');
    std::int32_t nx = 0, ny = 0;
    float qx = 0, qy = 0;
    float orgx = header_unset, orgy = header_unset;
    float distance = header_unset;  // mm, signed
    // Detector x axis, y axis and normal; an orthonormal right-handed frame once read.
    toolkit::matrix3 detector_axes = unset9();
    // The segment descriptions (window, frame in the detector frame, origin offsets and
    // distance); the laboratory fields are left to det2lab.
    std::vector<toolkit::segment_geometry_record> segments;
    std::int32_t items_per_record = 0;

    static std::array<float, 9> unset9()
    {
        std::array<float, 9> a;
        a.fill(header_unset);
        return a;
    }
};

// Reads the header of the open VIVOVADOD.HKL `f` for a detector of `segment_count` segments,
// checks it and returns it; on return the file stands after the "!END_OF_HEADER" line. A bad
// header is written to the report and standard output and ends the step (fatal_error).
vivovadod_header rdheader(std::FILE* f, toolkit::report_sink& report, std::int32_t segment_count);

}  // namespace qem::correction

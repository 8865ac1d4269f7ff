// labcoord: the laboratory coordinates (mm) of pixel positions typed on standard input, from
// the detector geometry of a job's main input file. Report LABCOORD.LP.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "toolkit/diffraction_parameters.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::celltools {

// What labcoord takes from the input file: the detector and its segments (in the shared
// geometry type) and the beam and rotation values that it only echoes.
struct labcoord_input {
    // Detector axes as given (columns x, y; the normal is built later), segments as given
    // (axes of the detector frame, normals built later). Crystal fields are unused.
    toolkit::diffraction_parameters geometry;
    toolkit::vec3 polarization_plane_normal{};
    float fraction_of_polarization = 0.5f;
};

// The values that hold for keywords absent from the file.
labcoord_input default_labcoord_input();

inline constexpr std::size_t labcoord_max_segments = 10000;

// Reads the detector, beam and rotation keywords of a main input file from `f` (lines cut to
// 131 characters; every other keyword ignored); the k-th occurrence of a segment keyword
// belongs to the k-th SEGMENT=. Throws qem::fatal_error with the lines for standard output.
labcoord_input read_labcoord_input(std::FILE* f);

// Completes the detector frame and every segment frame to right-handed orthonormal frames
// whose y axes keep their direction, and sets up the one segment of a detector without
// SEGMENT=. Throws qem::fatal_error on axes that are too short or parallel.
void complete_labcoord_frames(labcoord_input& in);

// The report header: the detector, its segments and the echoed values.
void write_labcoord_header(toolkit::report_sink& report, const labcoord_input& in);

// The laboratory geometry of every segment. Throws qem::fatal_error for a pixel size that is
// not positive or a segment plane through the crystal.
std::vector<toolkit::segment_geometry_record> labcoord_geometry(const labcoord_input& in);

// The point loop: entries of pixel x, pixel y and segment number from `points` until a segment
// number out of range or the end of the input; each point to the report and standard output.
// Throws qem::fatal_error on an entry that cannot be read.
void labcoord_points(toolkit::report_sink& report, std::span<const toolkit::segment_geometry_record> segments,
                     std::FILE* points);

// The program in the working directory: QEM.INP (or nQEM.INP) and the points of `points`.
// Returns the exit status.
int labcoord_program(std::FILE* points);

}  // namespace qem::celltools

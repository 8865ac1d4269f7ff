// The one type for the geometry of an experiment (rotation, beam, crystal lattice and
// orientation, detector and its segments), and its detector turned into the laboratory segments
// of the geometry arithmetic. Its file form XPARM.QEM is in formats/geometry_file.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "toolkit/geometry.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::toolkit {

// One detector segment: its pixel window and its frame within the detector.
struct segment_parameters {
    std::int32_t x1 = 1, x2 = 1, y1 = 1, y2 = 1;  // inclusive pixel columns and rows
    float orgx = 0, orgy = 0;                     // segment origin offset, pixels
    float distance = 0;                           // offset along the segment normal, mm
    // Columns: the unit x axis, y axis and normal of the segment in the detector frame
    // (components along the detector x, y axes and normal). The geometry file holds the two
    // axes; read from it, the normal is their cross product.
    matrix3 axes = identity_matrix3;

    bool operator==(const segment_parameters&) const = default;
};

// The geometry of one experiment: the rotation, the beam, the crystal where it is known, and the
// detector with its segments. The indexing step writes it to XPARM.QEM and the later steps read
// it back; before that, the completed input offers the same values as given.
struct diffraction_parameters {
    std::int32_t starting_frame = 1;  // the frame whose start lies at the starting angle
    float starting_angle = 0;         // degrees
    float oscillation_range = 0;      // degrees per frame
    vec3 rotation_axis{};             // laboratory frame; a unit vector in the geometry files
    float wavelength = 0;             // Angstrom
    // Along the beam: S0 (1/Angstrom, length 1/wavelength) in the geometry files, the
    // direction as given in the input.
    vec3 incident_beam{};
    std::int32_t space_group_number = 0;  // 0 or less: not known (an input without one)
    cell_constants cell{};                // a, b, c (Angstrom), alpha, beta, gamma (degrees)
    cell_basis cell_axes{};               // a, b, c axes (Angstrom) one after the other, laboratory frame
    std::int32_t nx = 0, ny = 0;          // detector size, pixels
    float qx = 0, qy = 0;                 // pixel size, mm
    float orgx = 0, orgy = 0;             // foot of the perpendicular from the crystal, pixels
    float distance = 0;                   // signed, along the detector normal, mm
    matrix3 detector_axes = identity_matrix3;  // columns: unit x axis, y axis, normal (laboratory frame)
    std::vector<segment_parameters> segments;  // at least one

    bool operator==(const diffraction_parameters&) const = default;
};

// A segment as the geometry arithmetic takes it (its derived laboratory fields not yet
// filled), and back.
segment_geometry_record segment_record(const segment_parameters& s);
segment_parameters segment_description(const segment_geometry_record& r);

// The detector's segments as the geometry arithmetic takes them: each segment's description
// turned into a record and its laboratory fields filled by det2lab from the detector's pixel
// size, origin, distance and axes. Returns det2lab's value: the angle (radians) one pixel
// subtends at the farthest segment, or -1 when the pixel size is not positive or a segment's
// plane passes through the crystal (the records are then only partly filled).
float laboratory_segments(const diffraction_parameters& p, std::vector<segment_geometry_record>& out);

// The same for records that carry their own segment descriptions (refined ones, say): their
// laboratory fields filled by det2lab from the detector of `p`, whose own segments are not
// looked at.
float place_segments(const diffraction_parameters& p, std::span<segment_geometry_record> records);

}  // namespace qem::toolkit

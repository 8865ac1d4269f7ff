// Detector and goniostat geometry: the pixel-to-laboratory map of every detector segment,
// the goniostat frame, rotation matrices and the prediction of one reflection.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "toolkit/unit_cell.hpp"

namespace qem::toolkit {

// A laboratory vector (single precision). Frames and matrices are `matrix3`: nine values in
// column order; in a frame the columns are the unit axes expressed in the laboratory frame.
using vec3 = std::array<float, 3>;
// Double-precision vector and matrix (column order) of the refinement arithmetic.
using dvec3 = std::array<double, 3>;
using dmatrix3 = std::array<double, 9>;

inline constexpr matrix3 identity_matrix3 = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// One detector segment. The first block is the description from the input (pixel window
// and the segment's frame and offsets in the detector frame); the second block is derived
// by det2lab and turns a corrected pixel position (x, y) of the segment into the laboratory
// vector x*a + y*b + c (mm) from the crystal to that pixel.
struct segment_geometry_record {
    std::int32_t x1 = 1, x2 = 0, y1 = 1, y2 = 0;  // inclusive pixel columns and rows
    matrix3 eds = identity_matrix3;                // segment x-axis, y-axis, normal in the detector frame
    float orgxs = 0, orgys = 0;                    // offset of the segment origin, pixels
    float fs = 0;                                  // offset along the segment normal, mm

    matrix3 axes{};           // segment x-axis, y-axis, normal in the laboratory frame
    float orgx = 0, orgy = 0;  // foot of the perpendicular from the crystal, pixels
    float dist = 0;           // signed crystal-to-plane distance along the normal, mm
    vec3 a{}, b{}, c{};       // mm
};

// Fills the derived block of every segment from the detector's pixel size (mm), origin
// (pixels), distance (mm) and frame `ed`. Returns the angle (radians) one pixel subtends at
// the farthest segment, or -1 for a non-positive pixel size (nothing written) or a segment
// whose plane passes through the crystal (the segments up to it written).
float det2lab(float qx, float qy, float orgx, float orgy, float distance, const matrix3& ed,
              std::span<segment_geometry_record> segments);

// The matrix with columns A, B, C of a detector without segments:
// QX*ex, QY*ey, F*en - ORGX*QX*ex - ORGY*QY*ey.
matrix3 pixel_to_laboratory_matrix(float qx, float qy, float orgx, float orgy, float distance, const matrix3& ed);

// Goniostat frame: e2 the unit rotation axis, e3 the unit component of the beam
// perpendicular to it, e1 = e2 x e3; s0g is the beam in that frame (first component 0).
struct goniostat_frame {
    matrix3 frame{};
    vec3 s0g{};               // meaningless when status is -1
    std::int32_t status = 0;  // 0, or -1 when the axis is zero or parallel to the beam
};
goniostat_frame goniostat_frame_of(const vec3& rotation_axis, const vec3& s0);

// R = cos w I + sin w [n]x + (1 - cos w) n n^T, n = u/|u|: the right-handed rotation by w
// about u. Returns 0, or -1 for u = 0 (r not written).
std::int32_t rotation_matrix(const vec3& u, float cos_w, float sin_w, matrix3& r);

// The rotation whose axis is v/|v| and whose sine is |v| (less than 90 degrees), in double
// precision. Returns 0, or -1 when |v| >= 1 (r not written).
std::int32_t small_rotation(const dvec3& v, dmatrix3& r);

// Completes e to a right-handed orthonormal frame: column 2 keeps its direction, column 3
// is made perpendicular to it in their plane, column 1 = column 2 x column 3. Returns 0,
// or -1 for a short or parallel pair (column 3 then already changed).
std::int32_t orthonormalise_frame(matrix3& e);

struct pixel_position {
    float x, y;  // pixels
};
// Where the direct beam meets the detector; 9999.9 for both coordinates when the beam is
// parallel to the detector plane or the pixel size is not positive.
pixel_position direct_beam_position(float qx, float qy, float distance, const matrix3& ed, float orgx, float orgy,
                                    const vec3& s0);
inline constexpr float no_beam_position = 9999.9f;

struct segment_prediction {
    float phi_deg = 0;      // right-handed spindle rotation from the reference position, degrees
    float zeta = 0;         // |cos| between the rotation axis and S x S0
    float inv_lorentz = 0;  // inverse Lorentz factor
    vec3 s{};               // diffracted beam, laboratory frame (1/Angstrom)
    vec3 sd{};              // the diffracted beam in the segment axes
    std::int32_t status = -1;
};
// Predicts the spindle rotation and the diffracted beam of reflection (h, k, l).
// `recip` holds a*, b*, c* as columns in the goniostat frame at the reference spindle
// position, which is given by cos_phi0, sin_phi0. Of the two diffracting positions the one on
// the side of the point at the reference position is returned. Status -1 when the point
// cannot diffract or the diffracted beam runs parallel to the segment plane (outputs then
// written all the same). The detector position follows from sd as
// x = orgx + dist*sd1/(qx*sd3), y = orgy + dist*sd2/(qy*sd3) of the segment.
segment_prediction predict_reflection(std::int32_t h, std::int32_t k, std::int32_t l, const matrix3& segment_axes,
                                      const matrix3& goniostat, const matrix3& recip, const vec3& s0g, const vec3& s0,
                                      float cos_phi0, float sin_phi0);

struct reflection_frame {
    vec3 e1{}, e2{};        // unit S x S0 and the direction of S x e1
    float sin2theta = 0;    // |S x S0| itself when status is -1
    std::int32_t status = -1;
};
// The frame of a diffracted beam S; status -1 (e1, e2 unnormalised) when S is parallel to S0.
reflection_frame reflection_frame_of(const vec3& s0, const vec3& s);

// Record-length unit of direct-access files: 1 (bytes).
inline std::int32_t diracc() { return 1; }

}  // namespace qem::toolkit

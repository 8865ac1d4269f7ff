// The observation model of the geometry refinement: the state being refined, the goniostat
// frame and parameter directions of a state (model_directions_of), and the prediction of one indexed
// observation with its residuals and their derivatives in all parameter slots (predict_observation).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/geometry.hpp"
#include "toolkit/reindexing.hpp"

namespace qem::toolkit {

// 1 global groups (AXIS, BEAM, ORIENTATION, CELL, with POSITION if named), 2 single segments,
// 3 detector origin and distance only, 0 nothing (the statistics of the given geometry).
enum class refinement_mode : std::int32_t { none = 0, global = 1, segment = 2, position = 3 };

// Indexed observations as parallel arrays of one length.
struct refinement_observations {
    std::span<const std::int16_t> h, k, l;
    std::span<const std::int16_t> segment;  // 1 .. number of segments
    std::span<const float> x, y;            // observed centroid, pixels
    std::span<const float> phi;             // observed spindle angle, degrees
};

// Everything that stays fixed during one refinement call.
struct refinement_problem {
    refinement_observations obs;
    float qx = 0, qy = 0;  // mm per pixel
    reindex_matrix reidx = identity_reindex;  // applied to every observation
    float sigma = 0;       // standard deviation of the Gaussian rotation profile, degrees
    float phi0 = 0;        // spindle angle at frame coordinate 0, degrees
    float delta_phi = 0;   // oscillation range per frame, degrees
    std::int32_t first_frame = 0, last_frame = -1;  // frames recorded; none when last < first
    std::int32_t crystal_system = 0;
    std::string job;                        // 80 characters
    std::vector<std::string> segment_jobs;  // one per segment
    std::int32_t min_segment_observations = 0;
    refinement_mode mode = refinement_mode::none;
};

struct segment_state {
    dmatrix3 axes{};  // x-axis, y-axis and normal of the segment, laboratory frame
    dvec3 offset{};   // from detector position (0, 0) to segment position (0, 0), mm
    // Statistics of the segment's observations in this state.
    double rms_x = 0, rms_y = 0;  // mm
    double rms_phi = 0;           // degrees
    double count = 0;
};

// The geometry being refined, in double precision. The vector from the crystal to the
// corrected position (x, y) of segment s is origin + offset(s) + x QX sx + y QY sy.
struct refinement_state {
    dvec3 axis{};    // unit rotation axis
    dvec3 beam{};    // incident beam S0, 1/Angstrom
    dmatrix3 recip{};  // a*, b*, c* as columns, laboratory frame, at spindle angle 0
    dvec3 origin{};  // crystal to detector position (0, 0), mm
    std::vector<segment_state> segments;
    double objective = 0;   // weighted sum of squared residuals
    double shift = 0;       // size of the step computed from this state; -1 when it failed
    double weight_dev = 0;  // largest deviation of a weighted residual sum from 1
};

// Parameter slots, numbered 1 to 19 as the columns of a derivative record.
namespace slot {
inline constexpr int axis = 1;          // 1, 2: along e3 and e1
inline constexpr int beam = 3;          // 3, 4: along e1 and u = unit(e1 x beam)
inline constexpr int orientation = 5;   // 5, 6, 7: small rotations about laboratory x, y, z
inline constexpr int cell = 8;          // 8 .. 13: the cell directions D1 .. D6
inline constexpr int position = 14;     // 14, 15, 16: origin or segment offset along x, y, z
inline constexpr int segment_rotation = 17;  // 17, 18, 19: segment axes about x, y, z
inline constexpr int count = 19;
}  // namespace slot

// Frame and parameter directions of one state.
struct model_directions {
    dmatrix3 eg{};                      // goniostat frame e1, e2, e3
    dvec3 s0g{};                        // the beam in the goniostat frame
    std::array<dvec3, 2> ds0{};         // beam directions of slots 3, 4
    std::array<double, 4> ds0g2{};      // d S0G(2) / d slot 1 .. 4
    std::array<double, 4> ds0g3{};      // d S0G(3) / d slot 1 .. 4
    std::array<dvec3, 2> daxis{};       // axis directions of slots 1, 2
    std::array<dmatrix3, 9> daa{};      // d recip / d slot 5 .. 13
    std::array<dmatrix3, 4> deg{};      // d EG / d slot 1 .. 4
    std::int32_t cell_count = 0;
};

// Residuals and derivatives of one observation. Element 0 of each group is the residual,
// calculated minus observed (x and y in mm, spindle angle in degrees); element s is its
// derivative with respect to slot s. All zero for an observation that takes no part.
struct derivative_record {
    std::array<float, 20> x{}, y{}, phi{};
};

// Number of refined cell parameters of a crystal-system code (0 outside 1 .. 8).
std::int32_t cell_parameter_count(std::int32_t crystal_system);

// Frame and directions of `state`; the cell directions only when the job text names CELL.
// Returns the cell parameter count, or -1 when the axis or the beam is degenerate.
std::int32_t model_directions_of(std::string_view job, std::int32_t crystal_system, const refinement_state& state,
                                 model_directions& directions);

// Predicts observation i from `state`: writes its record and clears its flag when it cannot
// be predicted. Touches nothing else, so observations may be predicted concurrently.
void predict_observation(std::size_t i, const refinement_problem& problem, const refinement_state& state,
                         const model_directions& directions, derivative_record& record, std::uint8_t& flag);

}  // namespace qem::toolkit

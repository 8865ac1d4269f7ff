// The geometry refinement of a batch on its strong reflections, which re-indexes them, and
// the lines that report the refined geometry in the batch report.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/refinement.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::integration {

// One strong reflection of a batch as the batch processor holds it: segment (1-based), the
// indices, the centroid (corrected pixels) and spindle angle (degrees), and a tag that is first
// the overload flag and later the number of the profile position.
struct batch_strong_reflection {
    std::int16_t segment, h, k, l;
    float x, y, phi;
    std::int16_t tag;
};

// What the refinement of a batch reads besides the strong reflections and the job geometry.
struct batch_refinement_setup {
    std::string_view refine;           // REFINE(VIVOVADOD)= (80 characters); blank: no refinement
    std::int32_t crystal_system = 0;   // of the space group: the cell constraints
    std::int32_t centring = 0;         // lattice-centring code of the space group
    float sigma_r = 0;                 // the batch's reflecting-range standard deviation, degrees
    float phi1 = 0;                    // spindle angle at frame coordinate 0, degrees
    float max_position_error = 0;      // MAXIMUM_ERROR_OF_SPOT_POSITION= (pixels)
    float max_angle_error = 0;         // MAXIMUM_ERROR_OF_SPINDLE_POSITION= (degrees)
    // The indexed strong reflections a cycle needs: a geometry fitted to fewer follows their
    // noise, and every later batch of the task would start from it.
    std::int32_t fewest_reflections = 0;
};

// Why the last cycle failed, for the report.
enum class refinement_failure {
    none,
    too_few_strong,     // fewer indexed strong reflections than a cycle needs
    too_few_fitting,    // too few of them fit the geometry (the refinement's status 0)
    none_reindexed,     // the refined geometry indexes none of them (the re-indexing's status 0)
    input,              // the refinement or the re-indexing refused the input (a negative status)
};

// The outcome of the last call of the refinement cycles.
struct batch_refinement_result {
    // > 0: the number of reflections accepted by the refinement, or indexed by the
    // re-indexing that ended the last cycle; <= 0: the failure code of the call that failed.
    std::int32_t status = 0;
    float shift = 0;         // last correction shift of the refinement
    float rms_position = 0;  // standard deviation of spot position, pixels
    float rms_phi = 0;       // standard deviation of spindle position, degrees
    refinement_failure failure = refinement_failure::none;
    std::int32_t indexed = 0;  // the indexed strong reflections of the last cycle
};

// Up to two cycles of refinement (50 iterations at most, 50 reflections at least for a
// segment, indices used as they are) followed by re-indexing of the strong reflections with the
// refined geometry. After each complete cycle the refined rotation axis, beam, orientation,
// reciprocal cell, detector origin and distance are written back into `geometry` and the next
// cycle starts from them; a cycle that fails leaves `geometry` as the previous cycle left it
// and the strong reflections with the indices that belong to it (a failed re-indexing does not
// leave them unindexed). A cycle with fewer than setup.fewest_reflections indexed strong
// reflections does not run and fails as too few. The segments of `geometry` are read only. Nothing runs, and nullopt
// is returned, when setup.refine is blank.
std::optional<batch_refinement_result> refine_batch_geometry(const batch_refinement_setup& setup,
                                                             std::span<batch_strong_reflection> strong,
                                                             toolkit::refinement_geometry& geometry);

// What the report of the refinement shows besides the current geometry.
struct batch_refinement_report_input {
    std::string_view refine;               // REFINE(VIVOVADOD)=
    std::int32_t strong_count = 0;         // NS, the strong reflections of the batch
    float sigma_r = 0;                     // degrees
    toolkit::cell_basis initial_axes{};    // the cell axes a, b, c of XPARM.QEM (Angstrom)
    std::array<float, 3> axis_weights{};   // 1/L of each of those axes, L its squared length
    std::int32_t fewest_reflections = 0;   // the setup's, for the warning of too few
};

// The report lines of the refinement, without line ends, for the task report (and for the
// first task the same lines to standard output): the warning for a failed refinement with its
// cause (the return code only where the refinement refused its input), or the refined values of `geometry` and, when the last shift exceeded 0.001, the convergence
// warning. None when input.refine is blank.
std::vector<std::string> batch_refinement_report(const batch_refinement_report_input& input,
                                                 const batch_refinement_result& result,
                                                 const toolkit::refinement_geometry& geometry);

}  // namespace qem::integration

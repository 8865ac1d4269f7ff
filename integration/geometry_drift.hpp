// How far the refined geometry of the batches moves the predicted reflections away from where
// the indexing's geometry (XPARM.QEM) puts them, in units of each batch's own spot size, or of
// its refinement's position errors where these are larger (electron diffraction's spindle
// positions are known to a few reflecting-range e.s.d.s at best). The
// refined values themselves are no measure: on the flat Ewald sphere of electron diffraction the
// detector origin trades against the beam direction by tens of pixels with little change of a
// prediction. A batch whose reflections move by many spot sizes was integrated on a geometry
// that the indexing did not give.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "formats/integration_task_files.hpp"
#include "toolkit/diffraction_parameters.hpp"

namespace qem::integration {

struct batch_drift {
    std::int32_t first_frame = 0, last_frame = 0;
    std::int32_t reflections = 0;  // predicted with both geometries
    // Upper quartiles of the shifts: on the detector in beam-divergence e.s.d.s (pixels at the
    // spot's distance), along the rotation in reflecting-range e.s.d.s over zeta; either unit
    // the batch's refined error instead where that is larger.
    float detector = 0;
    float rotation = 0;
};

// The standard deviations of spot and spindle positions that a batch's refinement reports
// (pixels, degrees); 0 where the batch was not refined.
struct refined_errors {
    float position = 0, spindle = 0;
};

// What one line of a task report says of its batches: the title of a batch (with the batch's
// first frame), or the spot or spindle position error its refinement reports (`value`: 0
// unless the line gives a finite positive number).
struct refinement_report_line {
    enum kind_t { other, batch_title, spot_error, spindle_error };
    kind_t kind = other;
    std::int32_t first_frame = 0;
    float value = 0;
};
refinement_report_line read_refinement_report_line(const std::string& line);

// The errors of every refined batch in the lines of a task report, keyed by the batch's first
// frame, in report order.
std::vector<std::pair<std::int32_t, refined_errors>> refined_errors_in(std::span<const std::string> report_lines);

// The batch's reflections predicted with its refined geometry and with `indexing` (its cell axes
// and detector, with the segments of `indexing` for both). A batch without a spot shape or
// without a reflection predicted by both has no reflections and no drift.
batch_drift measure_batch_drift(const toolkit::diffraction_parameters& indexing, const formats::task_batch& batch,
                                const refined_errors& errors = {});

// A batch drifts far when a quarter of its reflections move on the detector or along the
// rotation by more than this many of those units, a spot's full width: as far as a crystal
// turned by a degree moves them. The right geometry leaves less than one and a half, and a
// detector origin 20 pixels off that the beam direction of XPARM.QEM makes up for about two.
inline constexpr float far_drift = 2.5f;

// The warning for the batches (in sweep order, `errors` beside them or empty) that drift far:
// its lines after the " !!! WARNING !!! " of the first one; none when no batch does.
std::vector<std::string> geometry_drift_warning(const toolkit::diffraction_parameters& indexing,
                                                std::span<const formats::task_batch* const> batches,
                                                std::span<const refined_errors> errors);

}  // namespace qem::integration

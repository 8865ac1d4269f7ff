// The drift of the batches' refined geometry from the indexing's, measured on the predictions.
#include "integration/geometry_drift.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "toolkit/fortran_format.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/unit_cell.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::integration {

namespace {

using toolkit::matrix3;
using toolkit::vec3;
using toolkit::degrees_per_radian;

// One geometry as the prediction of single reflections takes it.
struct reflection_predictor {
    // Built in the initializer list, because the constructor body projects the basis on the axes
    // of this frame.
    toolkit::goniostat_frame gf;
    matrix3 recip_g{};  // reciprocal basis at spindle angle 0, goniostat frame (columns)
    vec3 s0{};
    float qx = 0, qy = 0;
    std::vector<toolkit::segment_geometry_record> segments;
    // Stays false when the frame could not be set up or no segment came out; predict_spot then
    // refuses every reflection before it touches `segments`.
    bool usable = false;

    // `p` gives the rotation, the beam and the detector; `basis` the reciprocal basis at spindle
    // angle 0 in the laboratory (columns a*, b*, c*).
    reflection_predictor(const toolkit::diffraction_parameters& p, const matrix3& basis)
        : gf(toolkit::goniostat_frame_of(p.rotation_axis, p.incident_beam)), s0(p.incident_beam), qx(p.qx), qy(p.qy)
    {
        // Component i of basis vector j is its projection on axis i of the goniostat frame.
        // Storage runs column by column, so the third component of b* (j = 1, i = 2) lands at
        // element 5.
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i)
                recip_g[static_cast<std::size_t>(3 * j + i)] =
                    toolkit::dot(toolkit::column(gf.frame, i), toolkit::column(basis, j));
        usable = gf.status == 0 && toolkit::laboratory_segments(p, segments) > 0;
    }
};

// `ok` starts false, so each early return of predict_spot hands back a spot that the caller skips.
struct predicted_spot {
    bool ok = false;
    float phi = 0;      // degrees
    float x = 0, y = 0;  // pixels
    float zeta = 0;
    float path = 0;  // crystal to spot, mm
};

// The crystal is turned to `phi_near`, predict_reflection gives the rotation still missing from
// there, and the diffracted beam is then projected on the plane of the reflection's own segment.
predicted_spot predict_spot(const reflection_predictor& p, const formats::integrate_reflection_record& r, float phi_near)
{
    predicted_spot out;
    // Segments count from 1. The test for less than 1 must come first, since the cast would turn a
    // negative number into a huge one and segment 0 would wrap in the index below.
    if (!p.usable || r.segment < 1 || static_cast<std::size_t>(r.segment) > p.segments.size()) return out;
    const toolkit::segment_geometry_record& seg = p.segments[static_cast<std::size_t>(r.segment - 1)];
    const float w = phi_near / degrees_per_radian;
    const toolkit::segment_prediction rx =
        toolkit::predict_reflection(r.h, r.k, r.l, seg.axes, p.gf.frame, p.recip_g, p.gf.s0g, p.s0, std::cos(w), std::sin(w));
    // Both pixel coordinates divide by the third component of the beam, so zero ends here. A NaN
    // passes this test and is stopped by the finiteness tests at the end.
    if (rx.status != 0 || !(rx.sd[2] != 0)) return out;
    out.phi = phi_near + rx.phi_deg;
    // Similar triangles, then millimetres to pixels: at a distance of 1000, a beam of (0.01, 0, 1)
    // with qx = 0.05 lies 10 mm, or 200 pixels, from orgx.
    out.x = seg.orgx + seg.dist * rx.sd[0] / (p.qx * rx.sd[2]);
    out.y = seg.orgy + seg.dist * rx.sd[1] / (p.qy * rx.sd[2]);
    out.zeta = rx.zeta;
    vec3 v{};
    // Back from pixels to a laboratory vector: a and b are the steps per pixel, c the offset of
    // the segment.
    for (std::size_t i = 0; i < 3; ++i) v[i] = out.x * seg.a[i] + out.y * seg.b[i] + seg.c[i];
    out.path = toolkit::norm(v);
    out.ok = std::isfinite(out.x) && std::isfinite(out.y) && std::isfinite(out.phi);
    return out;
}

// The reciprocal basis dual to the cell axes: columns a*, b*, c* with a*·a = 1 and so on.
matrix3 dual_basis(const toolkit::cell_basis& axes)
{
    const toolkit::inverted_matrix inverse = toolkit::invert_matrix(axes);
    matrix3 out{};
    // The transposed inverse: the rows of the inverse have product 1 with their own cell axis and
    // 0 with the other two, and they become the columns here.
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) out[3 * j + i] = inverse.inverse[3 * i + j];
    return out;
}

// The shift that a quarter of the reflections exceed: a turned orientation moves the
// high-resolution reflections most.
float upper_quartile(std::vector<float>& v)
{
    if (v.empty()) return 0;
    // For one value this is element 0, for eight it is element 6, so it is inside the vector
    // whenever that is not empty. nth_element reorders the caller's vector, so the shifts no
    // longer match the order of the reflections afterwards.
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(3 * v.size() / 4);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

}  // namespace

refinement_report_line read_refinement_report_line(const std::string& l)
{
    // The batch report's title and the two lines of its refinement report.
    constexpr std::string_view title = "                     PROCESSING OF IMAGES ";
    constexpr std::string_view spot_line = " STANDARD DEVIATION OF SPOT    POSITION (PIXELS) ";
    constexpr std::string_view spindle_line = " STANDARD DEVIATION OF SPINDLE POSITION (DEGREES)";
    refinement_report_line out;
    long first = 0;
    // rfind from position 0 matches only at the start of the line. A title without a readable
    // number falls through and comes back as `other`.
    if (l.rfind(title, 0) == 0 && std::sscanf(l.c_str() + title.size(), "%ld", &first) == 1) {
        out.kind = refinement_report_line::batch_title;
        out.first_frame = static_cast<std::int32_t>(first);
        return out;
    }
    for (const auto& [prefix, kind] : {std::pair{spot_line, refinement_report_line::spot_error},
                                       std::pair{spindle_line, refinement_report_line::spindle_error}}) {
        if (l.rfind(prefix, 0) != 0) continue;
        out.kind = kind;
        char* end = nullptr;
        const float v = std::strtof(l.c_str() + prefix.size(), &end);
        // strtof leaves `end` at the start when there is no number. The kind is set even then,
        // with the value left at 0.
        if (end != l.c_str() + prefix.size() && std::isfinite(v) && v > 0) out.value = v;
        break;
    }
    return out;
}

std::vector<std::pair<std::int32_t, refined_errors>> refined_errors_in(std::span<const std::string> report_lines)
{
    std::vector<std::pair<std::int32_t, refined_errors>> out;
    for (const std::string& l : report_lines) {
        const refinement_report_line r = read_refinement_report_line(l);
        // A title opens a new entry and the error lines after it fill that entry. Errors before
        // the first title are dropped, and a later line of the same kind replaces the earlier
        // value.
        if (r.kind == refinement_report_line::batch_title)
            out.push_back({r.first_frame, {}});
        else if (!out.empty() && r.value > 0)
            (r.kind == refinement_report_line::spot_error ? out.back().second.position : out.back().second.spindle) =
                r.value;
    }
    return out;
}

batch_drift measure_batch_drift(const toolkit::diffraction_parameters& indexing, const formats::task_batch& batch,
                                const refined_errors& errors)
{
    batch_drift d;
    d.first_frame = batch.first_frame;
    // One scale per frame: first frame 11 with 5 scales ends at frame 15.
    d.last_frame = batch.first_frame + static_cast<std::int32_t>(batch.scales.size()) - 1;
    // sigma_b goes to radians because it is multiplied by a path length below; sigma_r stays in
    // degrees, as the spindle angles are.
    const float sigma_b = batch.profiles.sigma_b / degrees_per_radian, sigma_r = batch.profiles.sigma_r;
    // Written as negations so that a NaN also ends here, with zero reflections, which the warning
    // passes over.
    if (!(sigma_b > 0) || !(sigma_r > 0) || !(indexing.oscillation_range > 0)) return d;

    const reflection_predictor from_indexing(indexing, dual_basis(indexing.cell_axes));
    // The batch's refined rotation, beam and detector on the detector's segments of the indexing.
    toolkit::diffraction_parameters refined = indexing;
    const toolkit::diffraction_parameters& e = batch.geometry.experiment;
    refined.rotation_axis = e.rotation_axis;
    refined.incident_beam = e.incident_beam;
    refined.orgx = e.orgx;
    refined.orgy = e.orgy;
    refined.distance = e.distance;
    refined.detector_axes = e.detector_axes;
    const reflection_predictor from_batch(
        refined, toolkit::mat_mul(batch.geometry.orientation, toolkit::standard_basis(batch.geometry.reciprocal_cell)));

    // The spindle angle at z = 0, from which z counts in frames. With starting frame 11 at 0
    // degrees and 0.5 degrees per frame it is -5, and z = 10 gives 0 again.
    const float phi1 =
        indexing.starting_angle + static_cast<float>(1 - std::int64_t{indexing.starting_frame}) * indexing.oscillation_range;
    const float pixel = 0.5f * (indexing.qx + indexing.qy);
    std::vector<float> detector, rotation;
    detector.reserve(batch.reflections.size());
    rotation.reserve(batch.reflections.size());
    for (const formats::integrate_reflection_record& r : batch.reflections) {
        const predicted_spot b = predict_spot(from_batch, r, phi1 + r.z * indexing.oscillation_range);
        if (!b.ok) continue;
        // Starting from the angle the batch's geometry found, rather than from r.z, keeps the
        // second prediction near the same crossing.
        const predicted_spot i = predict_spot(from_indexing, r, b.phi);
        if (!i.ok || !(b.path > 0)) continue;
        // The beam divergence e.s.d. in pixels and the reflecting range e.s.d. as a spindle
        // rotation, or the refinement's errors where larger.
        const float spot = std::max(sigma_b * b.path / pixel, errors.position);
        // A reflection with small zeta needs more rotation to cross: 0.1 degrees at zeta = 0.5
        // becomes 0.2. The floor avoids a division by zero, and the huge unit it gives makes such
        // a shift count for almost nothing.
        const float turn = std::max(sigma_r / std::max(b.zeta, 1e-6f), errors.spindle);
        detector.push_back(std::hypot(b.x - i.x, b.y - i.y) / spot);
        rotation.push_back(std::fabs(b.phi - i.phi) / turn);
    }
    d.reflections = static_cast<std::int32_t>(detector.size());
    d.detector = upper_quartile(detector);
    d.rotation = upper_quartile(rotation);
    return d;
}

std::vector<std::string> geometry_drift_warning(const toolkit::diffraction_parameters& indexing,
                                                std::span<const formats::task_batch* const> batches,
                                                std::span<const refined_errors> errors)
{
    std::vector<batch_drift> far;
    for (std::size_t n = 0; n < batches.size(); ++n) {
        // Errors are matched to batches by position. Without an entry both are 0, and the spot
        // shape alone sets the units.
        const batch_drift d =
            measure_batch_drift(indexing, *batches[n], n < errors.size() ? errors[n] : refined_errors{});
        // Either shift is enough, and one of exactly far_drift does not count.
        if (d.reflections > 0 && (d.detector > far_drift || d.rotation > far_drift)) far.push_back(d);
    }
    if (far.empty()) return {};
    static const toolkit::fortran_format head(
        "('THE REFINED GEOMETRY OF',I6,' OF',I6,' BATCHES DRIFTS FAR FROM THAT OF XPARM.QEM:')");
    static const toolkit::fortran_format line("(5X,'IMAGES',I8,' ...',I8,F14.1,F20.1)");
    static const toolkit::fortran_format more("(5X,'AND',I6,' MORE')");
    constexpr std::size_t most_named = 10;
    std::vector<std::string> out;
    out.push_back(head(static_cast<std::int64_t>(far.size()), static_cast<std::int64_t>(batches.size())));
    out.push_back(" THEIR REFLECTIONS MOVE FROM WHERE XPARM.QEM PREDICTS THEM BY (SPOT E.S.D.S, OR THE BATCH'S");
    out.push_back(" OWN POSITION ERRORS WHERE THESE ARE LARGER)");
    out.push_back("                              ON THE DETECTOR  ALONG THE ROTATION");
    // Batches are named in the order given, not by size of drift: 13 far ones give ten lines and
    // then "AND 3 MORE".
    for (std::size_t i = 0; i < std::min(far.size(), most_named); ++i)
        out.push_back(line(far[i].first_frame, far[i].last_frame, far[i].detector, far[i].rotation));
    if (far.size() > most_named) out.push_back(more(static_cast<std::int64_t>(far.size() - most_named)));
    out.push_back(" THE CELL, ORIENTATION OR GEOMETRY OF XPARM.QEM DID NOT HOLD OVER THE SWEEP. CHECK THE");
    out.push_back(" INDEXING (INDEX FROM A LONGER SPOT_RANGE=) AND THE GEOMETRY IN QEM.INP, AND REPEAT");
    out.push_back(" VAZADU AND VIVOVADOD.");
    return out;
}

}  // namespace qem::integration

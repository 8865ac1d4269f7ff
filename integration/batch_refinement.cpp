// The geometry refinement of a batch: refinement and re-indexing cycles on the strong
// reflections, and the report of the refined geometry.
#include "integration/batch_refinement.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "toolkit/best_rotation.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/spot_indexing.hpp"
#include "toolkit/text.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::integration {

namespace {

// Each cycle refines the geometry and then indexes the reflections anew with it, so the second
// refinement works on the indices the first cycle assigned. A cycle's geometry is handed over as
// soon as it is complete, so a failure in the second keeps what the first achieved.
constexpr std::int32_t cycle_count = 2;
constexpr std::int32_t iteration_limit = 50;
constexpr std::int32_t min_segment_reflections = 50;
// A last correction shift above this is reported as not converged.
constexpr float converged_shift = 0.001f;

// The strong reflections as the refinement and the indexing take them: parallel columns.
struct strong_columns {
    // Row i of every column belongs to strong[i]. The order and length must stay as they are,
    // because the indices are written back by position. Indices 0, 0, 0 mark a reflection that is
    // not indexed.
    std::vector<std::int16_t> segment, h, k, l;
    std::vector<float> x, y, phi;

    explicit strong_columns(std::span<const batch_strong_reflection> strong)
    {
        for (const batch_strong_reflection& r : strong) {
            segment.push_back(r.segment);
            h.push_back(r.h);
            k.push_back(r.k);
            l.push_back(r.l);
            x.push_back(r.x);
            y.push_back(r.y);
            phi.push_back(r.phi);
        }
    }
};

// What a complete cycle hands on to the job geometry; the segments and the crystal's
// description from the geometry file stay as they are.
void take_refined(const toolkit::refinement_geometry& from, toolkit::refinement_geometry& to)
{
    // The fields are copied one by one so that whatever else the working copy holds stays out of
    // the job geometry. A parameter that the refinement newly varies has to be added here, or its
    // refined value is lost after the batch.
    to.experiment.rotation_axis = from.experiment.rotation_axis;
    to.experiment.incident_beam = from.experiment.incident_beam;
    to.orientation = from.orientation;
    to.reciprocal_cell = from.reciprocal_cell;
    to.experiment.orgx = from.experiment.orgx;
    to.experiment.orgy = from.experiment.orgy;
    to.experiment.distance = from.experiment.distance;
    to.experiment.detector_axes = from.experiment.detector_axes;
}

// Writes the new indices into c.h, c.k and c.l in place, so a caller that may have to go back must
// save them first. phi1 and sigma_r also go into the refinement settings, which keeps both steps
// on the same spindle origin and the same spread.
toolkit::spot_indexing_result reindex(const batch_refinement_setup& setup, const toolkit::refinement_geometry& g,
                                      std::span<const toolkit::segment_geometry_record> segments, strong_columns& c)
{
    toolkit::spot_indexing_setup s;
    s.experiment = g.experiment;
    s.phi0 = setup.phi1;
    s.orientation = g.orientation;
    s.reciprocal_cell = g.reciprocal_cell;
    s.centring = setup.centring;
    s.mosaicity = setup.sigma_r;
    s.max_position_error = setup.max_position_error;
    s.max_angle_error = setup.max_angle_error;
    return toolkit::index_spot_list(s, segments, {c.x, c.y, c.phi, c.segment}, {c.h, c.k, c.l});
}

// The laboratory reciprocal basis at spindle angle 0 (columns a*, b*, c*).
toolkit::matrix3 reciprocal_basis(const toolkit::refinement_geometry& g)
{
    const toolkit::cell_basis b = toolkit::standard_basis(g.reciprocal_cell);
    toolkit::matrix3 m{};
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t i = 0; i < 3; ++i) {
            float v = 0;
            // Both matrices are stored column by column: orientation[i + 3 j] is row i, column j,
            // and b[3 c + j] is component j of reciprocal axis c. The x component of b*, m[3], is
            // thus o[0] b[3] + o[3] b[4] + o[6] b[5].
            for (std::size_t j = 0; j < 3; ++j) v += g.orientation[i + 3 * j] * b[3 * c + j];
            m[3 * c + i] = v;
        }
    return m;
}

// The direct axes a, b, c one after the other: the rows of the inverse of the reciprocal basis.
toolkit::cell_basis direct_axes(const toolkit::refinement_geometry& g)
{
    const toolkit::matrix3 inverse = toolkit::invert_matrix(reciprocal_basis(g)).inverse;
    toolkit::cell_basis rows{};
    // The inverse is stored by columns too, so its row i is gathered with a stride of three: a is
    // inverse[0], inverse[3], inverse[6]. The result holds one axis after the other, the layout in
    // which rotation_off compares it with the initial axes.
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t x = 0; x < 3; ++x) rows[3 * i + x] = inverse[3 * x + i];
    return rows;
}

// The rotation that carries the initial cell axes onto the current ones, as its axis times its
// angle in degrees; 0 when the weights admit no superposition.
std::array<double, 3> rotation_off(const batch_refinement_report_input& input, const toolkit::cell_basis& current)
{
    std::array<double, 3> w{};
    std::array<double, 9> x{}, y{};
    for (std::size_t i = 0; i < 3; ++i) w[i] = input.axis_weights[i];
    for (std::size_t i = 0; i < 9; ++i) {
        x[i] = input.initial_axes[i];
        y[i] = current[i];
    }
    // The axes are vectors from a common origin, so the fit is made about that origin and admits
    // no shift.
    const toolkit::best_rotation b = toolkit::best_superposition(w, x, y, toolkit::superposition_mode::about_origin);
    if (b.status == -2) return {0, 0, 0};
    const toolkit::dmatrix3& r = b.rotation;  // r[i + 3 j] is R(i+1, j+1)
    // The antisymmetric part of a rotation matrix is the unit axis times the sine of the angle.
    // For 10 degrees about z, r[1] = 0.1736 and r[3] = -0.1736, so v = (0, 0, 0.1736); the scale
    // below, 10 / 0.1736, turns this into (0, 0, 10).
    std::array<double, 3> v = {0.5 * (r[5] - r[7]), 0.5 * (r[6] - r[2]), 0.5 * (r[1] - r[3])};
    // |v| is the sine of the angle; below 0.01 it is the angle itself to the printed digits.
    const double s = std::min(1.0, toolkit::norm(v));
    // The branch for small s also avoids 0 / 0 when the crystal has not turned at all.
    const double scale = s > 0.01 ? std::asin(s) * toolkit::degrees_per_radian / s : toolkit::degrees_per_radian;
    for (double& c : v) c *= scale;
    return v;
}

}  // namespace

// Returns nothing, and touches nothing, when no refinement is asked for. Otherwise `geometry`
// changes only after a cycle whose refinement and re-indexing both succeed, and `strong` leaves
// with the indices that go with the geometry kept. A status of 0 or less in the result tells that
// a cycle failed, with the cause in `failure`.
std::optional<batch_refinement_result> refine_batch_geometry(const batch_refinement_setup& setup,
                                                             std::span<batch_strong_reflection> strong,
                                                             toolkit::refinement_geometry& geometry)
{
    if (is_blank(setup.refine)) return std::nullopt;

    strong_columns columns(strong);
    std::vector<toolkit::segment_geometry_record> segments;
    // Built once from the incoming geometry; the same records then serve the refinement and the
    // re-indexing of both cycles.
    toolkit::laboratory_segments(geometry.experiment, segments);
    // One blank entry of 80 characters per segment, so the list matches the segments in length.
    const std::vector<std::string> segment_jobs(segments.size(), std::string(80, ' '));

    toolkit::refinement_settings settings;
    settings.iteration_limit = iteration_limit;
    settings.min_segment_observations = min_segment_reflections;
    settings.crystal_system = setup.crystal_system;
    settings.qx = geometry.experiment.qx;
    settings.qy = geometry.experiment.qy;
    settings.reidx = toolkit::identity_reindex;
    settings.sigma = setup.sigma_r;
    settings.phi0 = setup.phi1;
    settings.delta_phi = geometry.experiment.oscillation_range;

    // The refinement changes this copy, never the caller's geometry, so a failed cycle needs no
    // undoing there. The copy is carried from one cycle into the next.
    toolkit::refinement_geometry work = geometry;
    batch_refinement_result out;
    for (std::int32_t cycle = 0; cycle < cycle_count; ++cycle) {
        // Counted anew in each cycle, since the re-indexing may have changed which reflections
        // carry indices.
        out.indexed = 0;
        for (std::size_t i = 0; i < columns.h.size(); ++i)
            if (columns.h[i] != 0 || columns.k[i] != 0 || columns.l[i] != 0) ++out.indexed;
        // The limit itself is enough: with 25 as the fewest, 25 indexed reflections are refined
        // and 24 end the loop. The status is set to 0 here because in the second cycle it still
        // holds the positive value of the first.
        if (out.indexed < setup.fewest_reflections) {
            out.status = 0;
            out.failure = refinement_failure::too_few_strong;
            break;
        }
        // Made inside the loop so that the second cycle presents the indices the first re-indexing
        // wrote.
        const toolkit::refinement_observations obs{columns.h, columns.k, columns.l, columns.segment,
                                                   columns.x, columns.y, columns.phi};
        const toolkit::refinement_result r = toolkit::refine(setup.refine, segment_jobs, settings, obs, work, segments);
        out.status = r.status;
        // The re-indexing does not replace the shift, so the convergence warning of the report
        // judges the last refinement that ran.
        out.shift = r.shift;
        out.rms_position = r.rms_position;
        out.rms_phi = r.rms_phi;
        if (r.status <= 0) {
            out.failure = r.status == 0 ? refinement_failure::too_few_fitting : refinement_failure::input;
            break;
        }

        // The re-indexing clears every index first; a failure must not leave the reflections
        // without the indices that belong to the geometry kept.
        const std::vector<std::int16_t> h = columns.h, k = columns.k, l = columns.l;
        const toolkit::spot_indexing_result ix = reindex(setup, work, segments, columns);
        // From here on the status and the deviations are those of the re-indexing. After a
        // complete cycle the report prints this status as the number of reflections accepted.
        out.status = ix.status;
        // The x and y deviations are joined into one distance in pixels: 0.6 and 0.8 give 1.0.
        out.rms_position = std::sqrt(ix.rms[0] * ix.rms[0] + ix.rms[1] * ix.rms[1]);
        out.rms_phi = ix.rms[2];
        if (ix.status <= 0) {
            out.failure = ix.status == 0 ? refinement_failure::none_reindexed : refinement_failure::input;
            columns.h = h;
            columns.k = k;
            columns.l = l;
            break;
        }
        // Comes after the re-indexing has succeeded, so that geometry and indices always change
        // together.
        take_refined(work, geometry);
    }
    // Reached from every way out of the loop. After a failure the columns hold the indices of the
    // last complete cycle, or those the reflections came with when there was none.
    for (std::size_t i = 0; i < strong.size(); ++i) {
        strong[i].h = columns.h[i];
        strong[i].k = columns.k[i];
        strong[i].l = columns.l[i];
    }
    return out;
}

// Gives no lines when no refinement was asked for, a warning that names the cause when the status
// is 0 or negative, and the full parameter list otherwise.
std::vector<std::string> batch_refinement_report(const batch_refinement_report_input& input,
                                                 const batch_refinement_result& result,
                                                 const toolkit::refinement_geometry& geometry)
{
    if (is_blank(input.refine)) return {};
    if (result.status <= 0) {
        static const toolkit::fortran_format failed(
            "(/,' !!! WARNING !!! UNABLE TO CARRY OUT REFINEMENT. RETURN CODE  IER=',I8,/,"
            "' QEM WILL CONTINUE WITH ORIGINAL DIFFRACTION PARAMETER VALUES.',/)");
        static const toolkit::fortran_format too_few(
            "(/,' !!! WARNING !!! UNABLE TO CARRY OUT REFINEMENT: THE BATCH HAS',I6,' INDEXED STRONG REFLECTIONS,',"
            "' FEWER THAN THE',I4,' NEEDED.',/,' QEM WILL CONTINUE WITH ORIGINAL DIFFRACTION PARAMETER VALUES.',/)");
        static const toolkit::fortran_format cause(
            "(/,' !!! WARNING !!! UNABLE TO CARRY OUT REFINEMENT: ',A,/,"
            "' QEM WILL CONTINUE WITH ORIGINAL DIFFRACTION PARAMETER VALUES.',/)");
        // Without a default label the compiler can point out an enumerator that is not handled.
        // The causes that merely break out are told apart by the return code below.
        switch (result.failure) {
        case refinement_failure::too_few_strong:
            return split_lines(too_few(result.indexed, input.fewest_reflections));
        case refinement_failure::none_reindexed:
            return split_lines(cause("THE REFINED GEOMETRY INDEXES NO STRONG REFLECTION."));
        case refinement_failure::too_few_fitting:
        case refinement_failure::none:
        case refinement_failure::input:
            break;
        }
        // A return code of 0 says only that too few reflections were left.
        if (result.status == 0) return split_lines(cause("TOO FEW STRONG REFLECTIONS FIT THE GEOMETRY."));
        // Only negative codes get here; they are printed as they are.
        return split_lines(failed(result.status));
    }

    // The edit descriptors take the arguments of the call below strictly in order, so a change to
    // one needs the same change to the other.
    static const toolkit::fortran_format refined(
        "(/,I6,' OUT OF',I7,' REFLECTIONS ACCEPTED FOR REFINEMENT',/,' REFINED PARAMETERS:  ',A,/,"
        "' STANDARD DEVIATION OF SPOT    POSITION (PIXELS) ',F8.2,/,"
        "' STANDARD DEVIATION OF SPINDLE POSITION (DEGREES)',F8.2,/,' SPACE GROUP NUMBER   ',I4,/,"
        "' UNIT CELL PARAMETERS ',3F10.3,3F8.3,/,' REC. CELL PARAMETERS ',3F10.6,3F8.3,/,"
        "' COORDINATES OF UNIT CELL A-AXIS',3F10.3,/,' COORDINATES OF UNIT CELL B-AXIS',3F10.3,/,"
        "' COORDINATES OF UNIT CELL C-AXIS',3F10.3,/,' CRYSTAL ROTATION OFF FROM INITIAL ORIENTATION',3F10.3,/,"
        "' shown as x,y,z components of rotation axis X angle (degrees)',/,"
        "' CRYSTAL MOSAICITY (DEGREES)',F10.3,/,' LAB COORDINATES OF ROTATION AXIS',3F10.6,/,"
        "' DIRECT BEAM COORDINATES (REC. ANGSTROEM) ',3F10.6,/,"
        "' DETECTOR COORDINATES (PIXELS) OF DIRECT BEAM ',2F10.2,/,"
        "' DETECTOR ORIGIN (PIXELS) AT                  ',2F10.2,/,"
        "' CRYSTAL TO DETECTOR DISTANCE (mm)   ',F10.2,/,' LAB COORDINATES OF DETECTOR X-AXIS',3F10.6,/,"
        "' LAB COORDINATES OF DETECTOR Y-AXIS',3F10.6,/)");
    static const toolkit::fortran_format not_converged(
        "(/,' !!! WARNING !!! REFINEMENT DID NOT CONVERGE',/,16X,' LAST CORRECTION SHIFT WAS ',ES9.1,"
        "' (should be <',ES9.1,')')");

    const toolkit::diffraction_parameters& e = geometry.experiment;
    const toolkit::cell_constants& rc = geometry.reciprocal_cell;
    // The refinement hands on only the reciprocal cell, so the direct cell is derived from it and
    // the two printed cells agree.
    const toolkit::cell_constants cell = toolkit::invert_cell(rc).cell;
    const toolkit::cell_basis a = direct_axes(geometry);
    // Measured from the task's initial axes, so it is the total rotation so far and not the change
    // made by this batch.
    const std::array<double, 3> rot = rotation_off(input, a);
    const toolkit::pixel_position beam =
        toolkit::direct_beam_position(e.qx, e.qy, e.distance, e.detector_axes, e.orgx, e.orgy, e.incident_beam);
    const toolkit::matrix3& ed = e.detector_axes;
    // At most the first 55 characters are printed, without trailing blanks.
    const std::string_view words = rtrim(input.refine.substr(0, std::min<std::size_t>(input.refine.size(), 55)));

    std::string text = refined(result.status, input.strong_count, words, result.rms_position, result.rms_phi,
                               e.space_group_number, cell[0], cell[1], cell[2], cell[3], cell[4], cell[5], rc[0],
                               rc[1], rc[2], rc[3], rc[4], rc[5], a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7],
                               a[8], rot[0], rot[1], rot[2], input.sigma_r, e.rotation_axis[0], e.rotation_axis[1],
                               e.rotation_axis[2], e.incident_beam[0], e.incident_beam[1], e.incident_beam[2],
                               beam.x, beam.y, e.orgx, e.orgy, e.distance, ed[0], ed[1], ed[2], ed[3], ed[4], ed[5]);
    // A shift of exactly the limit passes; 0.002 adds the warning below the parameters.
    if (result.shift > converged_shift) {
        text += '\n';
        not_converged.append(text, result.shift, static_cast<double>(converged_shift));
    }
    return split_lines(text);
}

}  // namespace qem::integration

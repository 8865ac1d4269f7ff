// The refinement driver: checks the input, builds the state, runs re-weighted least-squares
// cycles, keeps the best state of each cycle and writes the refined values back.
#include "toolkit/refinement.hpp"

#include <algorithm>
#include <cmath>

#include "toolkit/error.hpp"
#include "toolkit/refinement_step.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::toolkit {

namespace {

// Upper bound of the re-weighting cycles; run_cycles usually leaves earlier, when the weights have
// settled.
constexpr int max_cycles = 10;

// A plain substring search: the word counts wherever it stands in the text, also inside a longer
// word.
bool names(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Cuts or pads with blanks to exactly 80 characters.
std::string text80(std::string_view s)
{
    std::string t(s.substr(0, std::min<std::size_t>(s.size(), 80)));
    t.resize(80, ' ');
    return t;
}

// The order of the tests decides for jobs with several words: "CELL POSITION" is global, "POSITION
// SEGMENT" is position, and "SEGMENT" alone is segment.
refinement_mode choose_mode(std::string_view job)
{
    if (names(job, "AXIS") || names(job, "BEAM") || names(job, "ORIENTATION") || names(job, "CELL"))
        return refinement_mode::global;
    if (names(job, "SEGMENT") && !names(job, "POSITION")) return refinement_mode::segment;
    if (names(job, "POSITION")) return refinement_mode::position;
    return refinement_mode::none;
}

// The state of the given geometry, in laboratory coordinates (mm); `axis` is the unit rotation
// axis.
refinement_state initial_state(const refinement_settings& st, const refinement_geometry& geo,
                               std::span<const segment_geometry_record> segments, const dvec3& axis, const dvec3& beam)
{
    refinement_state cur;
    for (int i = 0; i < 3; ++i) {
        cur.axis[i] = axis[i];
        cur.beam[i] = beam[i];
    }
    // The reciprocal basis is built in the crystal's own frame from the cell, then turned into the
    // laboratory by the orientation matrix, which is stored column after column: element (i, m) is
    // at i + 3 * m.
    const cell_basis b = standard_basis(geo.reciprocal_cell);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 3; ++i) {
            double v = 0;
            for (int m = 0; m < 3; ++m) v += double(geo.orientation[i + 3 * m]) * b[3 * c + m];
            cur.recip[3 * c + i] = v;
        }
    const matrix3& ed = geo.experiment.detector_axes;
    const dvec3 ex = column_double(ed, 0), ey = column_double(ed, 1), en = column_double(ed, 2);
    // Laboratory position of the detector's pixel origin. With ORGX 1000 and pixels of 0.1 mm the
    // component along the X-axis is -100 mm. write_back undoes this by projection on the same
    // axes, so both must change together.
    for (int i = 0; i < 3; ++i)
        cur.origin[i] = -double(geo.experiment.orgx) * st.qx * ex[i] - double(geo.experiment.orgy) * st.qy * ey[i] +
                        double(geo.experiment.distance) * en[i];
    const std::size_t nseg = segments.size();
    cur.segments.resize(nseg);
    for (std::size_t s = 0; s < nseg; ++s) {
        segment_state& ss = cur.segments[s];
        // `eds` holds the segment axes in terms of the detector axes; the product with the
        // detector matrix gives them in the laboratory.
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 3; ++i) {
                double v = 0;
                for (int m = 0; m < 3; ++m) v += double(ed[i + 3 * m]) * segments[s].eds[3 * c + m];
                ss.axes[3 * c + i] = v;
            }
        // The segment's counterpart of the detector origin, built on the segment's own laboratory
        // axes. It is an offset only: the detector origin is not included.
        for (int i = 0; i < 3; ++i)
            ss.offset[i] = -double(st.qx) * segments[s].orgxs * ss.axes[i] -
                           double(st.qy) * segments[s].orgys * ss.axes[3 + i] + double(segments[s].fs) * ss.axes[6 + i];
    }
    return cur;
}

refinement_problem make_problem(std::string_view job, std::span<const std::string> segment_jobs,
                                const refinement_settings& st, const refinement_observations& obs, refinement_mode mode,
                                std::size_t nseg)
{
    refinement_problem problem;
    problem.obs = obs;
    problem.qx = st.qx;
    problem.qy = st.qy;
    problem.reidx = st.reidx;
    problem.sigma = st.sigma;
    problem.phi0 = st.phi0;
    problem.delta_phi = st.delta_phi;
    problem.first_frame = st.first_frame;
    problem.last_frame = st.last_frame;
    problem.crystal_system = st.crystal_system;
    problem.job = std::string(job);
    // One text for each segment even when the caller gives fewer, so that write_back_segments can
    // index the list by segment.
    problem.segment_jobs.resize(nseg);
    for (std::size_t s = 0; s < nseg; ++s)
        problem.segment_jobs[s] = text80(s < segment_jobs.size() ? segment_jobs[s] : "");
    problem.min_segment_observations = st.min_segment_observations;
    problem.mode = mode;
    return problem;
}

// Observations without indices or on no segment take no part.
void flag_observations(const refinement_observations& obs, std::size_t nseg, refinement_workspace& work)
{
    // Segment numbers count from 1: with 3 segments, the numbers 0 and 4 are both outside. The
    // flag is 1 for an observation that takes part and 0 otherwise.
    for (std::size_t i = 0; i < obs.h.size(); ++i) {
        const bool zero = obs.h[i] == 0 && obs.k[i] == 0 && obs.l[i] == 0;
        const bool outside = obs.segment[i] < 1 || std::size_t(obs.segment[i]) > nseg;
        work.flags[i] = zero || outside ? 0 : 1;
    }
}

// The re-weighted least-squares cycles from `cur`; each keeps the best state of its steps.
// False when the kept state rests on fewer than 20 observations.
bool run_cycles(const refinement_problem& problem, refinement_workspace& work, std::int32_t iteration_limit,
                refinement_state& cur, refinement_state& kept)
{
    const refinement_mode mode = problem.mode;
    // Starting as a copy gives `next` its full set of segments before the first step writes to it.
    refinement_state next = cur;
    kept = cur;
    for (int cycle = 1; cycle <= max_cycles; ++cycle) {
        // Each cycle begins with the same weights of -1, whatever the previous cycle left in the
        // workspace.
        work.weights = {-1, -1, -1};
        // Objectives are compared within one cycle only: the first step of a new cycle replaces
        // `kept` even if its objective is higher.
        bool have_kept = false;
        int kept_it = 0;
        for (int it = 1;; ++it) {
            refinement_iteration(problem, work, cur, next);
            // The first step is kept even when it failed, so `kept` always belongs to this cycle;
            // later steps must have succeeded and be no worse than the best so far.
            if (!have_kept || (cur.objective <= kept.objective && cur.shift >= 0)) {
                kept = cur;
                kept_it = it;
                have_kept = true;
            }
            const double shift = cur.shift;
            // A failed step leaves a partly updated state behind: it is not taken up.
            if (shift >= 0) std::swap(cur, next);
            // At least three steps are made if the limit allows. After that the cycle ends when
            // the shift falls below 2e-4 or the best state is too old: with the best at step 5,
            // step 9 still leads to step 10, and step 10 ends the cycle. Mode none makes a single
            // step, which evaluates the given state.
            const bool go_on = shift >= 0 && mode != refinement_mode::none &&
                               (it < 3 || (shift >= 2e-4 && it <= kept_it + 4)) && it + 1 <= iteration_limit;
            if (!go_on) break;
        }
        // A negative shift here means that the first step of the cycle failed, since no later
        // failed step can be kept; `cur` was not advanced either, so another cycle would start
        // from the same state.
        if (kept.shift < 0) break;
        double used = 0;
        for (const segment_state& s : kept.segments) used += s.count;
        if (used < 20) return false;
        // The weights have settled, or the last cycle is done. Otherwise the next cycle goes on
        // from `cur`, the state proposed by the last successful step, not from `kept`.
        if (kept.weight_dev < 2e-4 || cycle == max_cycles) break;
    }
    return true;
}

// The refined segment frames of the segments with enough observations, as their jobs ask.
void write_back_segments(const refinement_problem& problem, const refinement_settings& st, const refinement_state& kept,
                         const matrix3& ed, std::span<segment_geometry_record> segments, refinement_result& out)
{
    const dvec3 ex = column_double(ed, 0), ey = column_double(ed, 1), en = column_double(ed, 2);
    for (std::size_t s = 0; s < segments.size(); ++s) {
        const segment_state& ss = kept.segments[s];
        // The count is held as a double in the state. It is reported before the test below, so
        // segments left unchanged show their number too.
        const std::int32_t n = std::int32_t(std::lround(ss.count));
        out.segment_count[s] = n;
        if (n < st.min_segment_observations) continue;
        const std::string& text = problem.segment_jobs[s];
        const dvec3 sx = {ss.axes[0], ss.axes[1], ss.axes[2]}, sy = {ss.axes[3], ss.axes[4], ss.axes[5]},
                    sn = {ss.axes[6], ss.axes[7], ss.axes[8]};
        // The reverse of initial_state: projecting each laboratory axis on the detector axes gives
        // its components in the detector frame. This relies on detector axes that are orthogonal
        // and of unit length.
        if (names(text, "ORIENTATION"))
            for (int c = 0; c < 3; ++c) {
                const dvec3 v = {ss.axes[3 * c], ss.axes[3 * c + 1], ss.axes[3 * c + 2]};
                segments[s].eds[3 * c] = float(dot(ex, v));
                segments[s].eds[3 * c + 1] = float(dot(ey, v));
                segments[s].eds[3 * c + 2] = float(dot(en, v));
            }
        // The offset is projected on the refined segment axes; the signs and pixel sizes mirror
        // those in initial_state.
        if (names(text, "POSITION")) {
            segments[s].orgxs = float(-dot(sx, ss.offset) / st.qx);
            segments[s].orgys = float(-dot(sy, ss.offset) / st.qy);
            segments[s].fs = float(dot(sn, ss.offset));
        }
    }
}

// Writes the kept state back to what the job names; false when the refined basis gives no
// cell of the crystal system.
bool write_back(const refinement_problem& problem, const refinement_settings& st, const refinement_state& kept,
                refinement_geometry& geo, std::span<segment_geometry_record> segments, refinement_result& out)
{
    const std::string_view job = problem.job;
    const refinement_mode mode = problem.mode;
    if (names(job, "AXIS"))
        for (int i = 0; i < 3; ++i) geo.experiment.rotation_axis[i] = float(kept.axis[i]);
    if (names(job, "BEAM"))
        for (int i = 0; i < 3; ++i) geo.experiment.incident_beam[i] = float(kept.beam[i]);
    // The nine refined components are free of the cell's symmetry; the constrained cell brings
    // them back to the crystal system and splits them into a rotation and a cell, each taken over
    // only if the job names it.
    cell_basis basis;
    for (int i = 0; i < 9; ++i) basis[i] = float(kept.recip[i]);
    const constrained_orientation co = constrained_reciprocal_cell(st.crystal_system, basis);
    if (co.status != 0) return false;
    if (names(job, "ORIENTATION")) geo.orientation = co.rotation;
    if (names(job, "CELL")) geo.reciprocal_cell = co.cell;
    const matrix3& ed = geo.experiment.detector_axes;
    // Global jobs that also name POSITION store the detector origin here as well. The projections
    // reverse initial_state: -100 mm along the X-axis with 0.1 mm pixels gives ORGX 1000.
    if (mode != refinement_mode::segment && names(job, "POSITION")) {
        const dvec3 ex = column_double(ed, 0), ey = column_double(ed, 1), en = column_double(ed, 2);
        geo.experiment.orgx = float(-dot(ex, kept.origin) / st.qx);
        geo.experiment.orgy = float(-dot(ey, kept.origin) / st.qy);
        geo.experiment.distance = float(dot(en, kept.origin));
    }
    // Segment frames change in this mode only; in the other modes the caller's records stay as
    // they were.
    if (mode == refinement_mode::segment) write_back_segments(problem, st, kept, ed, segments, out);
    return true;
}

// The r.m.s. residuals of every segment and of all (positions in pixels, spindle in degrees);
// the status is the number of observations used.
void summarise_residuals(const refinement_settings& st, const refinement_state& kept, refinement_result& out)
{
    // Segments are combined through their sums of squares, so each weighs by its observations:
    // spindle residuals of 0.1 for 100 and 0.2 for 300 observations give sqrt((1 + 12) / 400) =
    // 0.18, not 0.15.
    std::int32_t total = 0;
    double sum_pos = 0, sum_phi = 0;
    for (std::size_t s = 0; s < kept.segments.size(); ++s) {
        const segment_state& ss = kept.segments[s];
        const std::int32_t n = std::int32_t(std::lround(ss.count));
        out.segment_count[s] = n;
        // Empty segments keep the zeros that refine_with_padded_job assigned.
        if (n <= 0) continue;
        // From mm to pixels: 0.05 mm with 0.1 mm pixels is 0.5.
        const double rx = ss.rms_x / st.qx, ry = ss.rms_y / st.qy;
        out.segment_rms[s] = {float(rx), float(ry), float(ss.rms_phi)};
        sum_pos += (rx * rx + ry * ry) * n;
        sum_phi += ss.rms_phi * ss.rms_phi * n;
        total += n;
    }
    out.status = total;
    out.shift = float(kept.shift);
    if (total > 0) {
        out.rms_position = float(std::sqrt(sum_pos / total));
        out.rms_phi = float(std::sqrt(sum_phi / total));
    }
}
}  // namespace

refinement_result refine(std::string_view job, std::span<const std::string> segment_jobs,
                         const refinement_settings& settings, const refinement_observations& observations,
                         refinement_geometry& geometry, std::span<segment_geometry_record> segments)
{
    std::size_t end = job.find_last_not_of(' ');
    // The padded text must live until the call below returns, since it is passed on as a view.
    const std::string copy = text80(end == std::string_view::npos ? std::string_view() : job.substr(0, end + 1));
    return refine_with_padded_job(copy, segment_jobs, settings, observations, geometry, segments);
}

// The status is -1 for unusable settings, -2 for a zero rotation axis or a frame width not above
// 0, -3 for a cell refused before or after refinement, -4 for a zero beam, and 0 when there are
// too few observations or no iterations. Otherwise it is the number of observations used. The
// cheap tests come first, so none of the early returns touches the geometry.
refinement_result refine_with_padded_job(std::string_view job, std::span<const std::string> segment_jobs,
                                         const refinement_settings& st, const refinement_observations& obs,
                                         refinement_geometry& geo, std::span<segment_geometry_record> segments)
{
    const std::size_t nobs = obs.h.size();
    QEM_CHECK(obs.k.size() == nobs && obs.l.size() == nobs && obs.segment.size() == nobs && obs.x.size() == nobs &&
                  obs.y.size() == nobs && obs.phi.size() == nobs,
              "ASSERTION #1 IN REFINE1");
    const std::size_t nseg = segments.size();
    refinement_result out;
    // Sized before the first return, so the caller can index both lists by segment whatever the
    // status.
    out.segment_rms.assign(nseg, {0, 0, 0});
    out.segment_count.assign(nseg, 0);
    out.status = -1;
    // The negated comparisons also refuse a NaN pixel size.
    if (!(st.qx > 0) || !(st.qy > 0) || nseg < 1 || reindex_determinant(st.reidx) == 0) return out;

    const refinement_mode mode = choose_mode(job);
    const std::int32_t ncell = names(job, "CELL") ? cell_parameter_count(st.crystal_system) : 0;
    out.status = 0;
    // At least ten observations more than the cell parameters to be refined: with 6 parameters, 15
    // observations are refused and 16 accepted.
    if (nobs < std::size_t(ncell + 10) || st.iteration_limit < 1) return out;

    const dvec3 axis_in = {geo.experiment.rotation_axis[0], geo.experiment.rotation_axis[1],
                           geo.experiment.rotation_axis[2]};
    const double axis_len = std::sqrt(dot(axis_in, axis_in));
    if (!(axis_len > 0) || !(st.delta_phi > 0)) {
        out.status = -2;
        return out;
    }
    const dvec3 beam_in = {geo.experiment.incident_beam[0], geo.experiment.incident_beam[1], geo.experiment.incident_beam[2]};
    if (!(dot(beam_in, beam_in) > 0)) {
        out.status = -4;
        return out;
    }
    if (invert_cell(geo.reciprocal_cell).volume < 0) {  // the cell test of invert_cell
        out.status = -3;
        return out;
    }
    // Only the axis is scaled to unit length; the beam vector enters the state with the length it
    // was given.
    const dvec3 axis = {axis_in[0] / axis_len, axis_in[1] / axis_len, axis_in[2] / axis_len};
    refinement_state cur = initial_state(st, geo, segments, axis, beam_in);

    const refinement_problem problem = make_problem(job, segment_jobs, st, obs, mode, nseg);
    refinement_workspace work = make_refinement_workspace(nobs, nseg, mode);
    // Must come before the cycles, which work with these flags.
    flag_observations(obs, nseg, work);
    refinement_state kept;
    // Too few observations in the kept state: the function returns before write_back, so the
    // geometry stays as given.
    if (!run_cycles(problem, work, st.iteration_limit, cur, kept)) {
        out.status = 0;
        return out;
    }
    if (!write_back(problem, st, kept, geo, segments, out)) {
        out.status = -3;
        return out;
    }
    summarise_residuals(st, kept, out);
    // Both deviations are extra work done only on request, and they refer to the kept state, not
    // to the last one tried.
    if (st.cell_deviation) out.cell_deviation = float(cell_deviation(problem, work, kept));
    if (st.distance_deviation) {
        const distance_determination d =
            distance_deviation(problem, work, kept, column_double(geo.experiment.detector_axes, 2));
        // The cap keeps a huge deviation within the range of a float, whose largest value is about
        // 3.4e38.
        if (d.refined) out.distance_sd = float(std::min(d.sd, 1e30));
    }
    return out;
}

}  // namespace qem::toolkit

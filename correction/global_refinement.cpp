// Global refinement: the runs of the refinement engine with the re-indexing between them, the
// standard errors of the cell from disjoint subsets, the report and the refined geometry file.
#include "correction/global_refinement.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "correction/orientation.hpp"
#include "formats/geometry_file.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/refinement.hpp"
#include "toolkit/space_group.hpp"
#include "toolkit/spot_indexing.hpp"
#include "toolkit/text.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::correction {

namespace {

using toolkit::fortran_format;
using toolkit::report_sink;
using toolkit::column;
using toolkit::cross;
using toolkit::dot;
using toolkit::vec3;

constexpr std::int32_t iteration_limit = 50;
constexpr float converged_shift = 0.001f;
// Below this spread of the spindle angles the rotation axis is not determined by the data.
constexpr double min_axis_spread = 5.0;
constexpr std::string_view illegal_cell = "ILLEGAL SPACE GROUP NUMBER OR UNIT CELL";
// Beyond these moves of the detector from the geometry the data were integrated with, a
// refinement that fits says so: it has most likely corrected a misreported distance or beam
// position, which the user should know of. The origin's move is a length in the detector
// plane: an origin off by more than the spot-position limit put the predictions of the
// integration beyond that limit, where the spots may have been indexed off by a lattice vector.
constexpr float far_origin_shift = 2.0f;      // times MAXIMUM_ERROR_OF_SPOT_POSITION=
constexpr float far_distance_change = 0.05f;  // of the starting distance
// A refined geometry fits far worse than the reference when one of its standard deviations
// exceeds twice that of the reference by more than a tenth of its limit
// (MAXIMUM_ERROR_OF_SPOT_POSITION=, MAXIMUM_ERROR_OF_SPINDLE_POSITION=). A geometry whose
// constraints describe the crystal cannot get there; a wrong cell or group, or a re-indexing
// on a wrong model, can.
constexpr float worse_factor = 2.0f;
constexpr float worse_margin = 0.1f;
// One geometry for all images fits the spots about as well as the batches' own geometries did,
// unless the beam or the crystal moved during the sweep: then it fits the average position,
// several times worse, while each batch followed the move. The margin, a fraction of
// MAXIMUM_ERROR_OF_SPOT_POSITION=, keeps a fit a few tenths of a pixel worse than that of
// very sharp spots from counting as a move.
constexpr float moved_factor = 3.0f;
constexpr float moved_margin = 0.1f;
// A distance the spots fix no better than this fraction of it (its correlation with the cell
// counted, strong on a short sweep) would pass an error of that size on to the cell; unless
// they move it by more than a few of its standard deviations, the given distance is kept.
constexpr float undetermined_distance = 0.0005f;
constexpr float significant_distance_shift = 3.0f;  // standard deviations


// Cuts the letters of `word` out of " word" at its first occurrence; the blank stays.
void cut_word(std::string& text, std::string_view word)
{
    const std::size_t at = text.find(" " + std::string(word));
    if (at == std::string::npos) return;
    text.erase(at + 1, word.size());
    text.resize(80, ' ');
}

double spindle_spread(std::span<const refinement_entry> list)
{
    if (list.empty()) return 0;
    double mean = 0;
    for (const refinement_entry& e : list) mean += e.phi;
    mean /= static_cast<double>(list.size());
    double var = 0;
    for (const refinement_entry& e : list) var += (e.phi - mean) * (e.phi - mean);
    return std::sqrt(var / static_cast<double>(list.size()));
}

// The refinement list as the engine and the indexing take it: parallel columns.
struct list_columns {
    std::vector<std::int16_t> h, k, l, segment;
    std::vector<float> x, y, phi;

    explicit list_columns(std::span<const refinement_entry> list)
    {
        for (const refinement_entry& e : list) {
            h.push_back(e.h);
            k.push_back(e.k);
            l.push_back(e.l);
            segment.push_back(e.segment);
            x.push_back(e.xobs);
            y.push_back(e.yobs);
            phi.push_back(e.phi);
        }
    }
    toolkit::refinement_observations all() const { return {h, k, l, segment, x, y, phi}; }
    toolkit::refinement_observations part(std::size_t first, std::size_t n) const
    {
        const auto s16 = [&](const std::vector<std::int16_t>& v) { return std::span<const std::int16_t>(v).subspan(first, n); };
        const auto sf = [&](const std::vector<float>& v) { return std::span<const float>(v).subspan(first, n); };
        return {s16(h), s16(k), s16(l), s16(segment), sf(x), sf(y), sf(phi)};
    }
};

// What one engine run works on: the geometry with its segments as the engine takes them.
struct working_geometry {
    toolkit::refinement_geometry g;
    std::vector<toolkit::segment_geometry_record> segments;
};

working_geometry working_from(const global_geometry& in, const toolkit::cell_constants& reciprocal_cell)
{
    working_geometry w;
    w.g.experiment = in.experiment;
    w.g.orientation = in.orientation;
    w.g.reciprocal_cell = reciprocal_cell;
    toolkit::laboratory_segments(in.experiment, w.segments);
    return w;
}

// Standard errors of the cell constants and of the distance from the spread of refinements of
// disjoint subsets of the list (each of consecutive entries, from a copy of `w`) about `cell`
// and the distance of `w`; -1 unless two subsets or more succeed.
struct subset_errors {
    toolkit::cell_constants cell{-1, -1, -1, -1, -1, -1};
    float distance = -1;  // mm
};

subset_errors subset_spread(std::string_view words, std::span<const std::string> segment_words,
                            const toolkit::refinement_settings& settings, const list_columns& columns,
                            const working_geometry& w, const toolkit::cell_constants& cell)
{
    subset_errors out;
    const std::size_t n = columns.h.size();
    const std::size_t subsets = std::max<std::size_t>(2, std::min<std::size_t>(5, n / 100));
    const std::size_t m = n / subsets;
    std::array<double, 6> sums{};
    double distance_sum = 0;
    std::int32_t accepted = 0;
    for (std::size_t j = 0; j < subsets; ++j) {
        working_geometry copy = w;
        const toolkit::refinement_result sub =
            toolkit::refine_with_padded_job(words, segment_words, settings, columns.part(j * m, m), copy.g, copy.segments);
        if (sub.status <= 0) continue;
        const toolkit::inverted_cell c = toolkit::invert_cell(copy.g.reciprocal_cell);
        if (c.volume <= 0) continue;
        for (std::size_t i = 0; i < 6; ++i) sums[i] += (double(c.cell[i]) - cell[i]) * (double(c.cell[i]) - cell[i]);
        const double d = double(copy.g.experiment.distance) - w.g.experiment.distance;
        distance_sum += d * d;
        ++accepted;
    }
    if (accepted < 2) return out;
    const double pairs = double(accepted) * (accepted - 1);
    for (std::size_t i = 0; i < 6; ++i) out.cell[i] = static_cast<float>(std::sqrt(sums[i] / pairs));
    out.distance = static_cast<float>(std::sqrt(distance_sum / pairs));
    return out;
}

// The direct axes of orientation U and a reciprocal cell.
toolkit::cell_basis direct_axes(const toolkit::matrix3& u, const toolkit::cell_constants& reciprocal_cell)
{
    return reciprocal_basis(oriented_reciprocal_basis(u, reciprocal_cell));
}

void title(report_sink& r)
{
    const std::string stars = " " + std::string(78, '*');
    r.line("");
    r.line("");
    r.line(stars);
    r.line("  REFINEMENT OF DIFFRACTION PARAMETERS USING ALL IMAGES");
    r.line(stars);
    r.line("");
}

// The warnings of a refinement that is not taken up go to standard output too: the run goes
// on, without the geometry file the user may be waiting for.
void failure_lines(report_sink& r, std::int32_t status)
{
    r.both("");
    if (status < 0) {
        r.both(" !!! WARNING !!! ERROR IN REFINEMENT. NO RESULTS OBTAINED.");
    } else {
        r.both(" !!! WARNING !!! REFINEMENT RESULTS NOT ACCEPTED BECAUSE OF INSUFFICIENT");
        r.both(" NUMBER OF REFLECTIONS.");
    }
    r.both("");
}

void restored_line(report_sink& r)
{
    r.both(" THE STARTING VALUES OF THE DIFFRACTION PARAMETERS ARE KEPT.");
    r.both("");
}

struct results_view {
    std::int32_t status;
    std::string_view words;
    const toolkit::refinement_result& run;
    const toolkit::cell_constants& cell;
    const toolkit::cell_constants& esd;
    const working_geometry& w;
    const toolkit::cell_basis& axes;
    float mosaicity;
};

void results_block(report_sink& r, const results_view& v)
{
    static const fortran_format used("(' REFINED VALUES OF DIFFRACTION PARAMETERS DERIVED FROM',I10,' INDEXED SPOTS')");
    static const fortran_format parameters("(' REFINED PARAMETERS:  ',A)");
    static const fortran_format spot_sd("(' STANDARD DEVIATION OF SPOT    POSITION (PIXELS) ',F8.2)");
    static const fortran_format spindle_sd("(' STANDARD DEVIATION OF SPINDLE POSITION (DEGREES)',F8.2)");
    static const fortran_format group("(' SPACE GROUP NUMBER   ',I4)");
    static const fortran_format cell("(' UNIT CELL PARAMETERS ',3F10.3,3F8.3)");
    static const fortran_format esd("(' E.S.D. OF CELL PARAMETERS ',6ES8.1)");
    static const fortran_format rec("(' REC. CELL PARAMETERS ',3F10.6,3F8.3)");
    static const fortran_format a_axis("(' COORDINATES OF UNIT CELL A-AXIS',3F10.3)");
    static const fortran_format b_axis("(' COORDINATES OF UNIT CELL B-AXIS',3F10.3)");
    static const fortran_format c_axis("(' COORDINATES OF UNIT CELL C-AXIS',3F10.3)");
    static const fortran_format mosaicity("(' CRYSTAL MOSAICITY (DEGREES)',F10.3)");
    static const fortran_format axis("(' LAB COORDINATES OF ROTATION AXIS',3F10.6)");
    static const fortran_format beam("(' DIRECT BEAM COORDINATES (REC. ANGSTROEM) ',3F10.6)");
    static const fortran_format beam_pixel("(' DETECTOR COORDINATES (PIXELS) OF DIRECT BEAM ',2F10.2)");
    static const fortran_format origin("(' DETECTOR ORIGIN (PIXELS) AT                  ',2F10.2)");
    static const fortran_format distance("(' CRYSTAL TO DETECTOR DISTANCE (mm)   ',F10.2)");
    static const fortran_format x_axis("(' LAB COORDINATES OF DETECTOR X-AXIS',3F10.6)");
    static const fortran_format y_axis("(' LAB COORDINATES OF DETECTOR Y-AXIS',3F10.6)");

    const toolkit::diffraction_parameters& e = v.w.g.experiment;
    const toolkit::cell_constants& c = v.cell;
    const toolkit::cell_constants& s = v.esd;
    const toolkit::cell_constants& rc = v.w.g.reciprocal_cell;
    const toolkit::pixel_position p =
        toolkit::direct_beam_position(e.qx, e.qy, e.distance, e.detector_axes, e.orgx, e.orgy, e.incident_beam);
    const toolkit::matrix3& d = e.detector_axes;
    r.line("");
    r.line(used(v.status));
    r.line(parameters(rtrim(v.words)));
    r.line(spot_sd(v.run.rms_position));
    r.line(spindle_sd(v.run.rms_phi));
    r.line(group(e.space_group_number));
    r.line(cell(c[0], c[1], c[2], c[3], c[4], c[5]));
    r.line(esd(s[0], s[1], s[2], s[3], s[4], s[5]));
    r.line(rec(rc[0], rc[1], rc[2], rc[3], rc[4], rc[5]));
    r.line(a_axis(v.axes[0], v.axes[1], v.axes[2]));
    r.line(b_axis(v.axes[3], v.axes[4], v.axes[5]));
    r.line(c_axis(v.axes[6], v.axes[7], v.axes[8]));
    r.line(mosaicity(v.mosaicity));
    r.line(axis(e.rotation_axis[0], e.rotation_axis[1], e.rotation_axis[2]));
    r.line(beam(e.incident_beam[0], e.incident_beam[1], e.incident_beam[2]));
    r.line(beam_pixel(p.x, p.y));
    r.line(origin(e.orgx, e.orgy));
    r.line(distance(e.distance));
    r.line(x_axis(d[0], d[1], d[2]));
    r.line(y_axis(d[3], d[4], d[5]));
    r.line("");
}

void segment_blocks(report_sink& r, const toolkit::refinement_result& run, const working_geometry& w,
                    std::span<const std::string> words)
{
    static const fortran_format head("(' REFINED PARAMETERS FOR SEGMENT #',I5,' :: ',A)");
    static const fortran_format count("('  NUMBER OF REFLECTIONS RECORDED BY SEGMENT ',I10)");
    static const fortran_format spot_sd("('  STANDARD DEVIATION OF SPOT    POSITION (PIXELS) ',2F8.2)");
    static const fortran_format spindle_sd("('  STANDARD DEVIATION OF SPINDLE POSITION (DEGREES)',F8.2)");
    static const fortran_format origin("('  SEGMENT ORIGIN (PIXELS) AT       ',2F10.2)");
    static const fortran_format distance("('  SEGMENT DISTANCE TO DETECTOR ORIGIN (mm) ',F10.2)");
    static const fortran_format x_axis("('  DETECTOR SYSTEM COORDINATES OF SEGMENT X-AXIS',3F10.6)");
    static const fortran_format y_axis("('  DETECTOR SYSTEM COORDINATES OF SEGMENT Y-AXIS',3F10.6)");
    if (w.segments.size() < 2) return;
    for (std::size_t i = 0; i < w.segments.size(); ++i) {
        const toolkit::segment_geometry_record& s = w.segments[i];
        const std::string_view text = i < words.size() ? rtrim(words[i]) : std::string_view();
        r.line(head(static_cast<std::int32_t>(i + 1), text));
        r.line(count(run.segment_count[i]));
        r.line(spot_sd(run.segment_rms[i][0], run.segment_rms[i][1]));
        r.line(spindle_sd(run.segment_rms[i][2]));
        r.line(origin(s.orgxs, s.orgys));
        r.line(distance(s.fs));
        r.line(x_axis(s.eds[0], s.eds[1], s.eds[2]));
        r.line(y_axis(s.eds[3], s.eds[4], s.eds[5]));
    }
}

void quality_warnings(report_sink& r, const toolkit::refinement_result& run, float limit)
{
    static const fortran_format shift("(16X,' LAST CORRECTION SHIFT WAS ',ES9.1,' (should be <',ES9.1,')')");
    if (run.shift > converged_shift) {
        r.both("");
        r.both(" !!! WARNING !!! REFINEMENT DID NOT CONVERGE");
        r.both(shift(run.shift, converged_shift));
    }
    if (run.rms_position > limit) {
        r.both(" !!! WARNING !!! REFINEMENT OF DIFFRACTION PARAMETERS WAS UNSUCCESSFUL.");
        r.both(" (a) Crystal slippage or shaky goniometer.");
        r.both(" (b) Spindle backlash or loss of steps of the motor drive.");
        r.both(" (c) Incident beam might have moved. Was the beam realigned ?");
        r.both(" (d) The assumed lattice symmetry might be incorrect.");
        r.both("");
    }
}

bool moved_during_sweep(float all_images, float batches, float limit)
{
    return batches >= 0 && all_images > moved_factor * batches + moved_margin * limit;
}

void moved_during_sweep_lines(report_sink& r, float all_images, float batches)
{
    static const fortran_format figures("(17X,'ALL IMAGES',F8.2,'   BATCHES OF THE INTEGRATION',F8.2)");
    r.both("");
    r.both(" !!! WARNING !!! THE BEAM OR THE CRYSTAL MOVED DURING THE SWEEP: THE REFINEMENT USING");
    r.both("                 ALL IMAGES FITS THE SPOTS FAR WORSE THAN THE INTEGRATION'S BATCHES DID.");
    r.both("                 STANDARD DEVIATION OF SPOT POSITION (PIXELS):");
    r.both(figures(all_images, batches));
    r.both("                 THE INTEGRATION FOLLOWED THE MOVE BATCH BY BATCH; THE REFINED GEOMETRY");
    r.both("                 IS AN AVERAGE OVER THE SWEEP, ITS CELL AND ORIGIN MAY BE OFF.");
    r.both("");
}

void detector_lines(report_sink& r, const toolkit::diffraction_parameters& start,
                    const toolkit::diffraction_parameters& refined)
{
    static const fortran_format distance("(17X,'DISTANCE (mm)     ',F10.2,' REFINED TO',F10.2)");
    static const fortran_format origin("(17X,'ORIGIN (PIXELS)',2F8.2,' REFINED TO',2F8.2)");
    r.both(distance(start.distance, refined.distance));
    r.both(origin(start.orgx, start.orgy, refined.orgx, refined.orgy));
}

bool distance_undetermined(float sd, float start, float refined)
{
    return sd > undetermined_distance * std::fabs(start) && std::fabs(refined - start) < significant_distance_shift * sd;
}

void kept_distance_lines(report_sink& r, float refined, float sd, float given)
{
    static const fortran_format figures("(17X,'REFINED TO (mm)',F10.2,'   E.S.D.',F8.3)");
    static const fortran_format kept("(17X,'THE GIVEN DETECTOR_DISTANCE=',F10.3,' IS KEPT; THE OTHER PARAMETERS')");
    r.both("");
    r.both(" !!! WARNING !!! THE SPOTS DO NOT DETERMINE THE DETECTOR DISTANCE.");
    r.both(figures(refined, sd));
    r.both(kept(given));
    r.both("                 ARE REFINED WITH IT.");
    r.both("");
}

float origin_move(const toolkit::diffraction_parameters& start, const toolkit::diffraction_parameters& refined)
{
    return std::hypot(refined.orgx - start.orgx, refined.orgy - start.orgy);
}

bool moved_far(const toolkit::diffraction_parameters& start, const toolkit::diffraction_parameters& refined,
               float max_position_error)
{
    const float change = std::fabs(refined.distance - start.distance);
    return origin_move(start, refined) > far_origin_shift * max_position_error ||
           change > far_distance_change * std::fabs(start.distance);
}

// Integrating again with the refined geometry keeps the indices of the first indexing, and with
// them an offset that a wrong beam position gave them; indexing again from the refined detector
// position does not.
void moved_far_lines(report_sink& r, const toolkit::diffraction_parameters& start,
                     const toolkit::diffraction_parameters& refined)
{
    static const fortran_format moved("(17X,'THE ORIGIN MOVED BY',F8.2,' PIXELS.')");
    static const fortran_format values("(17X,'ORGX=',F9.2,'  ORGY=',F9.2,'  DETECTOR_DISTANCE=',F9.3)");
    r.both("");
    r.both(" !!! WARNING !!! THE REFINED DETECTOR POSITION IS FAR FROM THE STARTING ONE.");
    detector_lines(r, start, refined);
    r.both(moved(origin_move(start, refined)));
    r.both("                 THE DISTANCE OR BEAM POSITION OF THE INPUT MIGHT BE WRONG. SPOTS INDEXED");
    r.both("                 FROM A WRONG BEAM POSITION CAN CARRY INDICES OFF BY A LATTICE VECTOR,");
    r.both("                 WHICH INTEGRATING AGAIN DOES NOT REPAIR. GIVE IN QEM.INP");
    r.both(values(refined.orgx, refined.orgy, refined.distance));
    r.both("                 AND RUN AGAIN WITH JOB= VAZADU ZARUZO VIVOVADOD VODIDAZ.");
    r.both("");
}

bool far_worse(float refined, float reference, float limit)
{
    return refined > worse_factor * reference + worse_margin * limit;
}

void worse_fit_lines(report_sink& r, const toolkit::refinement_result& refined,
                     const toolkit::refinement_result& reference, bool integration, bool contradicted)
{
    static const fortran_format spot("(17X,'SPOT    POSITION (PIXELS) ',F8.2,' REFINED TO',F8.2)");
    static const fortran_format spindle("(17X,'SPINDLE POSITION (DEGREES)',F8.2,' REFINED TO',F8.2)");
    r.both("");
    r.both(" !!! WARNING !!! REFINED GEOMETRY NOT ACCEPTED: IT FITS THE SPOTS FAR WORSE");
    r.both(integration ? "                 THAN THE GEOMETRY OF THE INTEGRATION. STANDARD DEVIATIONS OF"
                       : "                 THAN THE STARTING GEOMETRY. STANDARD DEVIATIONS OF");
    r.both(spot(reference.rms_position, refined.rms_position));
    r.both(spindle(reference.rms_phi, refined.rms_phi));
    r.both("                 THE CONSTRAINTS OF THE SPACE GROUP AND UNIT CELL USED MIGHT NOT");
    r.both("                 DESCRIBE THE CRYSTAL.");
    if (contradicted) r.both("                 THE DATA CONTRADICT THE GIVEN SPACE GROUP (SEE ABOVE).");
    r.both("");
}

void assumption_lines(report_sink& r, std::int32_t space_group, const toolkit::cell_constants& c)
{
    static const fortran_format group("(' SPACE_GROUP_NUMBER=',I5)");
    static const fortran_format cell("(' UNIT_CELL_CONSTANTS=',3F9.2,3F8.3)");
    r.both("");
    r.both(" THE DATA COLLECTION STATISTICS REPORTED BELOW ASSUMES:");
    r.both(group(space_group));
    r.both(cell(c[0], c[1], c[2], c[3], c[4], c[5]));
    r.both("");
}

// Checks and normalises the starting geometry in place; an unusable one ends the step.
void normalise(report_sink& r, toolkit::diffraction_parameters& e)
{
    const float beam_length = std::sqrt(dot(e.incident_beam, e.incident_beam)) * e.wavelength;
    if (!(beam_length > 0)) r.fatal("UNDEFINED DIRECT BEAM DIRECTION");
    for (float& c : e.incident_beam) c /= beam_length;

    const vec3 x = column(e.detector_axes, 0), y = column(e.detector_axes, 1);
    const vec3 xy = cross(x, y);
    const float yy = dot(y, y), yxy = dot(y, xy);
    vec3 n{};
    for (std::size_t i = 0; i < 3; ++i) n[i] = yy * xy[i] - yxy * y[i];
    const float n_length = std::sqrt(dot(n, n)), y_length = std::sqrt(yy);
    if (!(n_length >= 1e-6f) || !(y_length >= 1e-6f)) r.fatal("UNDEFINED DETECTOR ORIENTATION MATRIX");
    vec3 yu{}, nu{};
    for (std::size_t i = 0; i < 3; ++i) {
        yu[i] = y[i] / y_length;
        nu[i] = n[i] / n_length;
    }
    const vec3 xu = cross(yu, nu);
    for (std::size_t i = 0; i < 3; ++i) {
        e.detector_axes[i] = xu[i];
        e.detector_axes[3 + i] = yu[i];
        e.detector_axes[6 + i] = nu[i];
    }

    const float axis_length = std::sqrt(dot(e.rotation_axis, e.rotation_axis));
    if (axis_length == 0) r.fatal("UNDEFINED ROTATION AXIS");
    for (float& c : e.rotation_axis) c /= axis_length;
}

// How a geometry fits the reflections with the indices it gives them: the engine run without
// a parameter to refine and under no cell constraint. Status 0 or below when it cannot be
// scored.
toolkit::refinement_result reference_fit(report_sink& r, const reference_geometry& reference,
                                         toolkit::refinement_settings settings)
{
    global_geometry g = reference.geometry;
    normalise(r, g.experiment);
    const toolkit::inverted_cell rc = toolkit::invert_cell(g.experiment.cell);
    if (rc.volume <= 0) return {};
    settings.crystal_system = toolkit::crystal_system::triclinic;
    const list_columns columns(reference.list);
    working_geometry w = working_from(g, rc.cell);
    return toolkit::refine_with_padded_job(std::string(80, ' '), {}, settings, columns.all(), w.g, w.segments);
}

}  // namespace

global_refinement_outcome run_global_refinement(report_sink& report, const global_refinement_setup& setup,
                                                std::span<refinement_entry> list, global_geometry& geometry,
                                                const reference_geometry* reference)
{
    global_refinement_outcome out;
    // A geometry file of an earlier run is replaced only by this run's accepted refinement.
    toolkit::diffraction_parameters& e = geometry.experiment;
    normalise(report, e);
    const float phi0 = e.starting_angle - static_cast<float>(e.starting_frame - 1) * e.oscillation_range;
    const toolkit::space_group_lookup group =
        toolkit::look_up_space_group(toolkit::xsymy_mode::summary, e.cell, e.space_group_number);
    if (group.system <= 0 || group.count <= 0) report.fatal(std::string(illegal_cell));
    const toolkit::inverted_cell start_rc = toolkit::invert_cell(e.cell);
    if (start_rc.volume <= 0) report.fatal(std::string(illegal_cell));

    // What a refinement that comes to nothing gives back.
    const global_geometry start = geometry;
    const std::vector<refinement_entry> start_list(list.begin(), list.end());
    const auto restore = [&] {
        geometry = start;
        std::copy(start_list.begin(), start_list.end(), list.begin());
        out.restored = true;
    };

    std::string words = fixed(setup.refine, 80);
    if (words.find(" AXIS") != std::string::npos && spindle_spread(list) < min_axis_spread) cut_word(words, "AXIS");
    cut_word(words, "SEGMENT");
    std::string reported = words;
    const std::size_t nseg = e.segments.size();
    std::vector<std::string> segment_words(nseg, std::string(80, ' '));

    toolkit::refinement_settings settings;
    settings.iteration_limit = iteration_limit;
    settings.min_segment_observations = setup.min_segment_reflections;
    settings.crystal_system = group.system;
    settings.qx = e.qx;
    settings.qy = e.qy;
    settings.reidx = toolkit::identity_reindex;
    settings.sigma = setup.mosaicity;
    settings.phi0 = phi0;
    settings.delta_phi = e.oscillation_range;
    settings.first_frame = setup.first_frame;
    settings.last_frame = setup.last_frame;

    list_columns columns(list);
    working_geometry w = working_from(geometry, start_rc.cell);
    toolkit::refinement_result run =
        toolkit::refine_with_padded_job(words, segment_words, settings, columns.all(), w.g, w.segments);
    if (run.status > 0) {
        toolkit::spot_indexing_setup s;
        s.experiment = w.g.experiment;
        s.phi0 = phi0;
        s.orientation = w.g.orientation;
        s.reciprocal_cell = w.g.reciprocal_cell;
        s.centring = group.centring;
        s.mosaicity = setup.mosaicity;
        s.max_position_error = setup.max_position_error;
        s.max_angle_error = setup.max_angle_error;
        toolkit::index_spot_list(s, w.segments, {columns.x, columns.y, columns.phi, columns.segment},
                                 {columns.h, columns.k, columns.l});
        toolkit::refinement_settings judged = settings;
        judged.distance_deviation = true;
        run = toolkit::refine_with_padded_job(words, segment_words, judged, columns.all(), w.g, w.segments);
    }
    std::int32_t status = run.status;
    toolkit::cell_constants cell{-1, -1, -1, -1, -1, -1};
    const auto take_cell = [&] {
        const toolkit::inverted_cell refined = toolkit::invert_cell(w.g.reciprocal_cell);
        cell = refined.cell;
        // An invalid refined cell is no result: nothing downstream could use it.
        if (refined.volume <= 0) status = -3;
    };
    if (status > 0) take_cell();
    const bool cell_words = words.find("CELL") != std::string::npos;
    subset_errors spread;
    if (status > 0 && cell_words) spread = subset_spread(words, segment_words, settings, columns, w, cell);
    // The subsets' spread shows what the normal equations miss when the residuals are
    // correlated, as those of the spindle angles of a short sweep are.
    const float distance_sd = std::max(run.distance_sd, spread.distance);
    if (status > 0 && words.find(" POSITION") != std::string::npos &&
        distance_undetermined(distance_sd, e.distance, w.g.experiment.distance)) {
        // The origin stays as refined; the distance goes back to the given one.
        working_geometry held = w;
        held.g.experiment.distance = e.distance;
        std::string without = words;
        cut_word(without, "POSITION");
        const toolkit::refinement_result again =
            toolkit::refine_with_padded_job(without, segment_words, settings, columns.all(), held.g, held.segments);
        if (again.status > 0) {
            out.distance_kept = true;
            out.undetermined_distance = w.g.experiment.distance;
            out.undetermined_distance_sd = distance_sd;
            w = held;
            run = again;
            words = without;
            reported = words;
            status = run.status;
            take_cell();
            if (status > 0 && cell_words) spread = subset_spread(words, segment_words, settings, columns, w, cell);
        }
    }
    if (status > 0 && cell_words) out.cell_esd = spread.cell;
    if (status > 0 && setup.refine.find(" SEGMENT") != std::string_view::npos) {
        for (std::size_t i = 0; i < nseg; ++i) segment_words[i] = fixed(i < setup.segment_refine.size() ? setup.segment_refine[i] : "", 80);
        run = toolkit::refine_with_padded_job(fixed(" SEGMENT", 80), segment_words, settings, columns.all(), w.g,
                                              w.segments);
        if (run.status > 0) reported = std::string(rtrim(words)) + " SEGMENT";
        status = run.status;
    }
    out.status = status;
    out.shift = run.shift;
    out.rms_position = run.rms_position;
    out.rms_phi = run.rms_phi;

    title(report);
    if (status <= 0) {
        failure_lines(report, status);
        restore();
        restored_line(report);
        return out;
    }

    // The refined geometry goes back to the caller, the indices of the last re-indexing with it.
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i].h = columns.h[i];
        list[i].k = columns.k[i];
        list[i].l = columns.l[i];
    }
    toolkit::diffraction_parameters refined = w.g.experiment;
    refined.segments.clear();
    for (const toolkit::segment_geometry_record& s : w.segments) refined.segments.push_back(toolkit::segment_description(s));
    refined.cell = cell;
    refined.cell_axes = direct_axes(w.g.orientation, w.g.reciprocal_cell);
    results_block(report, {status, reported, run, cell, out.cell_esd, w, refined.cell_axes, setup.mosaicity});
    segment_blocks(report, run, w, segment_words);
    if (out.distance_kept)
        kept_distance_lines(report, out.undetermined_distance, out.undetermined_distance_sd, e.distance);
    quality_warnings(report, run, setup.max_position_error);
    if (moved_during_sweep(run.rms_position, setup.integration_spot_error, setup.max_position_error)) {
        moved_during_sweep_lines(report, run.rms_position, setup.integration_spot_error);
        out.moved_during_sweep = true;
    }

    // Judged by its fit: converged within the spot-position limit, and describing the data as
    // well as the reference does. The space group's agreement with the intensities plays no
    // part: constraints that the data contradict may still be those of the lattice.
    out.accepted = run.shift <= converged_shift && run.rms_position <= setup.max_position_error;
    if (out.accepted) {
        const reference_geometry own{start, start_list};
        const toolkit::refinement_result before = reference_fit(report, reference ? *reference : own, settings);
        if (before.status > 0) {
            out.reference_rms_position = before.rms_position;
            out.reference_rms_phi = before.rms_phi;
            if (far_worse(run.rms_position, before.rms_position, setup.max_position_error) ||
                far_worse(run.rms_phi, before.rms_phi, setup.max_angle_error)) {
                worse_fit_lines(report, run, before, reference != nullptr, setup.setting_contradicted);
                out.accepted = false;
                out.worse_than_reference = true;
            }
        }
    }
    if (out.accepted && moved_far(start.experiment, refined, setup.max_position_error)) {
        moved_far_lines(report, start.experiment, refined);
        out.moved_far = true;
    }
    // The axes that go on are those of the cell as it will be used from now on.
    refined.cell_axes = direct_axes(w.g.orientation, toolkit::invert_cell(cell).cell);
    geometry.experiment = refined;
    geometry.orientation = w.g.orientation;
    if (out.accepted) {
        out.written = formats::write_geometry_file(setup.geometry_path, refined, setup.version);
        if (!out.written) report.error("CANNOT WRITE GXPARM.QEM;QEM CONTINUES.");
    } else {
        restore();
        restored_line(report);
    }
    assumption_lines(report, geometry.experiment.space_group_number, geometry.experiment.cell);
    return out;
}

}  // namespace qem::correction

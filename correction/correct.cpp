// The VODIDAZ step driver: set-up, report, header, echo, then the stages in their order.
#include "correction/correct.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "correction/absence_check.hpp"
#include "correction/companion_record.hpp"
#include "correction/correct_state.hpp"
#include "correction/distortion_check.hpp"
#include "correction/final_reflection_file.hpp"
#include "correction/global_refinement.hpp"
#include "correction/orientation.hpp"
#include "correction/reflection_input.hpp"
#include "correction/region_residuals.hpp"
#include "correction/shutter_statistics.hpp"
#include "correction/signal_judgement.hpp"
#include "correction/space_group_determination.hpp"
#include "control/input_geometry.hpp"
#include "formats/geometry_contradictions.hpp"
#include "formats/geometry_file.hpp"
#include "formats/vivovadod_hkl.hpp"
#include "scaling/alien_rejection.hpp"
#include "scaling/correction_grids.hpp"
#include "scaling/merged_reflections.hpp"
#include "scaling/quality_statistics.hpp"
#include "scaling/scaling_driver.hpp"
#include "scaling/standard_error_table.hpp"
#include "scaling/wilson_statistics.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/space_group.hpp"
#include "toolkit/text.hpp"
#include "toolkit/threads.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::correction {

namespace {

using toolkit::fortran_format;
using toolkit::report_sink;

// The report stays open from open_report until finish closes it, so each stage in between can
// write its part to s.report.
constexpr std::string_view report_name = "VODIDAZ.LP";
// The merged reflections, written for the Wilson statistics and read back.
constexpr std::string_view merged_scratch_name = "VODIDAZ.tmp";

// This is a plain substring search, so blanks around the word in a padded keyword list do not
// matter, and a longer word that contains the sought one counts as a match too. Case must agree.
bool has_word(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

// The header of VIVOVADOD.HKL, the segment geometry and the values that replace header ones.
void read_geometry(correct_state& s)
{
    // Fills s.header and s.segments, on which the later stages build, so it has to run before
    // echo_input and before any entry of later_stages. A file that cannot be opened, a header that
    // is refused or an impossible detector plane ends the run here, before any reflection is read.
    std::FILE* f = toolkit::open_regular_file(std::string(formats::vivovadod_hkl_name), "r");
    if (!f) s.report.fatal("CANNOT READ \"VIVOVADOD.HKL\"");
    try {
        s.header = formats::read_vivovadod_hkl_header(f, s.report, s.args.segment_count);
    } catch (...) {
        // The handle is a bare FILE pointer, so an exception from the header reader would leak it
        // without this close. The exception then goes on unchanged to the caller.
        std::fclose(f);
        throw;
    }
    std::fclose(f);

    toolkit::diffraction_parameters& g = s.header.geometry;
    // The header has checked the frames and the pixel size; a segment whose plane passes
    // through the crystal is left as the one geometry det2lab refuses.
    if (toolkit::laboratory_segments(g, s.segments) < 0)
        s.report.fatal("MISSING PARAMETERS OR DISALLOWED VALUES ON \"VIVOVADOD.HKL\"");
    // The header's axis and distance survive only when the REFINE list of this step names AXIS or
    // POSITION, where they serve as starting values for the refinement. Otherwise the input values
    // take their place, and echo_input, which runs afterwards, prints the values actually in use.
    if (!has_word(s.args.refine, "AXIS")) g.rotation_axis = s.args.rotation_axis;
    if (!has_word(s.args.refine, "POSITION")) g.distance = s.args.detector_distance;
}

// Prints the values the step will work with, mixing two sources: s.args for what the user gave and
// s.header for what the integration recorded. It must come after read_geometry, which replaces
// some header values, and before refine_globally, which overwrites the header's geometry, cell and
// space group with the results of this step.
void echo_input(correct_state& s)
{
    // The formats are static, so each format string is interpreted once, on the first call, and
    // not again for every printed line.
    static const fortran_format space_group("(' SPACE_GROUP_NUMBER=',I5,' as used in the VIVOVADOD step')");
    static const fortran_format cell("(' UNIT_CELL_CONSTANTS=',3F10.3,3F8.3,' as used by VIVOVADOD')");
    static const fortran_format friedel("(\" FRIEDEL'S_LAW=\",A5)");
    static const fortran_format profile_fitting("(' PROFILE_FITTING=',A6)");
    static const fortran_format overload("(' OVERLOAD=',I10,'     MINPK=',F10.5,'    WFAC1=',F6.1)");
    static const fortran_format include_resolution("(' INCLUDE_RESOLUTION_RANGE=',2F10.3)");
    static const fortran_format name_template("(' NAME_TEMPLATE_OF_DATA_FRAMES=',A)");
    static const fortran_format data_range("(' DATA_RANGE=',2I8)");
    static const fortran_format rotation_axis("(' ROTATION_AXIS=',3F10.6)");
    static const fortran_format oscillation("(' OSCILLATION_RANGE=',F10.6)");
    static const fortran_format starting("(' STARTING_ANGLE=',F10.3,'     STARTING_FRAME=',I8)");
    static const fortran_format wavelength("(' X-RAY_WAVELENGTH=',F10.6)");
    static const fortran_format beam("(' INCIDENT_BEAM_DIRECTION=',3F10.6)");
    static const fortran_format polarization("(' FRACTION_OF_POLARIZATION=',F8.3)");
    static const fortran_format plane_normal("(' POLARIZATION_PLANE_NORMAL=',3F10.6)");
    static const fortran_format air("(' AIR=',F10.5)");
    static const fortran_format detector("(' DETECTOR=',A)");
    static const fortran_format sensor("(' SILICON=',F10.6,' SENSOR_THICKNESS=',F10.6)");
    static const fortran_format segments("(' NUMBER OF DETECTOR SEGMENTS',I4)");
    static const fortran_format size("(' NX=',I6,'  NY=',I6,'    QX=',F10.6,'  QY=',F10.6)");
    static const fortran_format origin("(' ORGX=',F10.2,'  ORGY=',F10.2)");
    static const fortran_format distance("(' DETECTOR_DISTANCE=',F10.3)");
    static const fortran_format x_axis("(' DIRECTION_OF_DETECTOR_X-AXIS=',3F10.5)");
    static const fortran_format y_axis("(' DIRECTION_OF_DETECTOR_Y-AXIS=',3F10.5)");
    static const fortran_format divergence("(' BEAM_DIVERGENCE_E.S.D.=',F8.3)");
    static const fortran_format reflecting_range("(' REFLECTING_RANGE_E.S.D.=',F8.3)");
    static const fortran_format zeta("(' MINIMUM_ZETA=',F10.3)");
    static const fortran_format spot_error("(' MAXIMUM_ERROR_OF_SPOT_POSITION=',F6.1)");
    static const fortran_format spindle_error("(' MAXIMUM_ERROR_OF_SPINDLE_POSITION=',F6.1)");
    static const fortran_format i_over_sigma("(' MINIMUM_I/SIGMA=',F6.1)");
    static const fortran_format per_factor("(' REFLECTIONS/CORRECTION_FACTOR=',I8)");
    static const fortran_format snrc("(' SNRC=',F6.2,' I/sigma for use in scaling factor determination')");
    static const fortran_format strict("(' STRICT_ABSORPTION_CORRECTION=',A6)");
    static const fortran_format corrections("(' CORRECTIONS=',A50)");
    static const fortran_format test_range(
        "(' TEST_RESOLUTION_RANGE=',2F10.3,4X,' MIN_RFL_Rmeas=',I6,4X,' MAX_FAC_Rmeas=',F8.2)");
    static const fortran_format reference("(' REFERENCE_DATA_SET=',A50)");
    static const fortran_format fit_b("(' FIT_B-FACTOR_TO_REFERENCE_DATA_SET=',A6)");
    static const fortran_format exclude_resolution("(' EXCLUDE_RESOLUTION_RANGE=',2F10.3)");
    static const fortran_format exclude_frames("(' EXCLUDE_DATA_RANGE=',2I6)");

    const correct_arguments& a = s.args;
    const formats::vivovadod_hkl_header& h = s.header;
    report_sink& r = s.report;
    const auto& c = h.geometry.cell;
    // Six numbers in one array: elements 0 to 2 are the direction of the detector's X axis, 3 to 5
    // that of its Y axis.
    const auto& e = h.geometry.detector_axes;
    r.both(space_group(h.geometry.space_group_number));
    r.both(cell(c[0], c[1], c[2], c[3], c[4], c[5]));
    // The words carry blanks so that their length equals the width of the A field. A Fortran A
    // edit descriptor puts a shorter text at the right end of its field, so "TRUE" without the
    // blank would print shifted by one column under A5.
    r.both(friedel(a.friedels_law_false ? "FALSE" : "TRUE "));
    r.both(profile_fitting(h.profile_fitting ? " TRUE " : " FALSE"));
    r.both(overload(a.overload, a.minpk, a.wfac1));
    r.both(include_resolution(a.include_resolution_range[0], a.include_resolution_range[1]));
    r.both(name_template(rtrim(h.name_template)));
    r.both(data_range(a.data_range_first, a.data_range_last));
    r.both(rotation_axis(h.geometry.rotation_axis[0], h.geometry.rotation_axis[1], h.geometry.rotation_axis[2]));
    r.both(oscillation(h.geometry.oscillation_range));
    r.both(starting(h.geometry.starting_angle, h.geometry.starting_frame));
    r.both(wavelength(h.geometry.wavelength));
    r.both(beam(h.geometry.incident_beam[0], h.geometry.incident_beam[1], h.geometry.incident_beam[2]));
    r.both(polarization(a.fraction_of_polarization));
    const auto& n = a.polarization_plane_normal;
    r.both(plane_normal(n[0], n[1], n[2]));
    r.both(air(a.air));
    r.both(detector(rtrim(h.detector)));
    r.both(sensor(a.silicon, a.sensor_thickness));
    r.both(segments(a.segment_count));
    r.both(size(h.geometry.nx, h.geometry.ny, h.geometry.qx, h.geometry.qy));
    r.both(origin(h.geometry.orgx, h.geometry.orgy));
    r.both(distance(h.geometry.distance));
    r.both(x_axis(e[0], e[1], e[2]));
    r.both(y_axis(e[3], e[4], e[5]));
    r.both(divergence(h.beam_divergence_esd));
    r.both(reflecting_range(h.reflecting_range_esd));
    r.both(zeta(a.minimum_zeta));
    r.both(spot_error(a.maximum_error_of_spot_position));
    r.both(spindle_error(a.maximum_error_of_spindle_position));
    r.both(i_over_sigma(a.minimum_i_over_sigma));
    r.both(per_factor(a.reflections_per_correction_factor));
    r.both(snrc(a.snrc));
    r.both(strict(a.strict_absorption_correction ? "TRUE  " : "FALSE "));
    r.both(corrections(a.corrections));
    r.both(test_range(a.test_resolution_range[0], a.test_resolution_range[1], a.min_rfl_rmeas, a.max_fac_rmeas));
    // The name is set to a length of 512 characters in correct_arguments_from, but the A50 format
    // prints just the first 50 of them.
    r.both(reference(a.reference_data_set));
    r.both(fit_b(a.fit_b_factor_to_reference_data_set));
    // One line is printed for each excluded range; with no exclusion, nothing is printed for these
    // two keywords.
    for (const control::resolution_range& x : a.exclude_resolution_range) r.both(exclude_resolution(x.first, x.second));
    for (const control::frame_pair& x : a.exclude_data_range) r.both(exclude_frames(x.first, x.last));
}

// Needs the segments and the header that read_geometry has filled. The observations it stores
// serve the space group determination and the distortion check, and are released at the end of
// load.
void read_reflections(correct_state& s) { s.reflections = read_integrate(s.report, s.args, s.segments, s.header); }

void read_removal_list(correct_state& s)
{
    // REMOVE.HKL names reflections of the space group the user gave; without one it is ignored.
    if (s.args.space_group_number <= 0) return;
    // The operators come from the user's cell and space group number, not from s.space_group,
    // because this stage runs before choose_space_group has settled the setting.
    const toolkit::space_group_lookup g = toolkit::look_up_space_group(
        toolkit::xsymy_mode::operators, s.args.unit_cell_constants, s.args.space_group_number);
    s.removed = removal_set::read(g.operators, s.report);
}


// Settles the space group, cell, axes and reindexing that the rest of the step uses. Both
// candidate settings are handed over: the one the header carries from the integration and the one
// the user gave with its reindexing matrix. The result goes into s and not into s.header, so the
// header still describes the integration until refine_globally replaces its geometry.
void choose_space_group(correct_state& s)
{
    const correct_arguments& a = s.args;
    symmetry_inputs in;
    in.test_resolution_range = a.test_resolution_range;
    in.max_cell_axis_error = a.max_cell_axis_error;
    in.max_cell_angle_error = a.max_cell_angle_error;
    in.min_rfl_rmeas = a.min_rfl_rmeas;
    in.max_fac_rmeas = a.max_fac_rmeas;
    in.observations = s.reflections.observations;
    in.header_space_group = s.header.geometry.space_group_number;
    in.header_cell = s.header.geometry.cell;
    in.header_axes = s.header.geometry.cell_axes;
    in.space_group = a.space_group_number;
    in.cell = a.unit_cell_constants;
    in.axes = a.cell_axes;
    in.reidx = a.reidx;
    in.threads = a.threads;
    const symmetry_result chosen = symmetry(in, s.report);
    s.space_group = chosen.space_group;
    s.cell = chosen.cell;
    s.cell_axes = chosen.axes;
    // The reindexing is kept as a matrix and a separate divisor. The two belong together and are
    // used as a pair by test_reindexing and load.
    s.reindex.matrix = chosen.reidx;
    s.reindex.divisor = chosen.idxv;
    s.setting_contradicted = chosen.contradicted;

    // The operators of the chosen setting replace whatever the removal list was read with; load,
    // sorting, the statistics and the final file all take these. They are printed only when the
    // lookup returned some and the number is one of the 230 space group types.
    s.operators = toolkit::look_up_space_group(toolkit::xsymy_mode::operators, s.cell, s.space_group).operators;
    if (!s.operators.empty() && s.space_group >= 1 && s.space_group <= 230)
        toolkit::write_symmetry_operators(s.report, s.space_group, s.operators);
}

// Records the answer once, after choose_space_group has set the matrix and divisor, because
// recompute_psi needs it several stages later to decide whether the PSI values still hold.
void test_reindexing(correct_state& s) { s.reindexed = s.reindex.changes_indices(); }

// Turns the records of the input stage into the arrays of s.data, reindexed, without the removed
// reflections and within the error and I/sigma limits. Data set 1 is the integrated data; starts
// and counts hold one entry for each data set. The frame and angle values in the limits are still
// those of the header, since the refinement has not run yet.
void load(correct_state& s)
{
    const correct_arguments& a = s.args;
    const loading_limits limits{
        a.minimum_i_over_sigma,           a.maximum_error_of_spot_position, a.maximum_error_of_spindle_position,
        s.header.geometry.starting_frame, s.header.geometry.starting_angle, s.header.geometry.oscillation_range};
    // The test stays empty when no reflection is listed for removal. The lambda holds a reference
    // to s, so it may be used only while s lives, which covers the call of load_observations
    // below.
    removal_test removed;
    if (s.removed.size() > 0)
        removed = [&s](std::int32_t h, std::int32_t k, std::int32_t l) {
            return s.removed.contains({h, k, l}, s.operators, s.report);
        };
    s.data = load_observations(s.report, s.reflections.observations, s.reflections.refinement_reflections, s.reindex,
                               removed, limits);
    // Nothing is left to scale when REMOVE.HKL lists every reflection.
    if (!s.data.counts.empty() && s.data.counts[0] == 0 && s.removed.size() > 0)
        s.report.fatal("EVERY ACCEPTED REFLECTION IS LISTED IN \"REMOVE.HKL\": NONE IS LEFT TO SCALE");
    // The arrays hold them now.
    s.reflections.observations = observation_records();
}

// Has to run before load, which empties s.reflections.observations once it has copied them into
// arrays.
void check_distortion(correct_state& s)
{
    check_geometry_distortion(s.header.geometry.nx, s.header.geometry.ny, s.report, s.reflections.observations);
}

// Derives the starting orientation from the chosen cell and its axes. A cell that cannot be
// inverted ends the run, but a failed orientation is only recorded in s.orientation_status:
// refine_globally then warns and skips its work, recompute_axes keeps the axes, and recompute_psi
// takes its reciprocal basis from those axes.
void orient(correct_state& s)
{
    // The tables and the refinement need the reciprocal cell; placeholders would pass unnoticed.
    if (toolkit::invert_cell(s.cell).volume < 0) s.report.fatal("ILLEGAL SPACE GROUP NUMBER OR UNIT CELL");
    const starting_orientation o = orient_crystal(s.cell, s.cell_axes);
    s.orientation = o.u;
    s.orientation_status = o.status;
}

// Refines the experiment's geometry, cell and orientation against the reflections load set aside
// for it, then makes the result the geometry of all later stages. Both refinement lists are
// emptied on either way out, as no later stage reads them.
void refine_globally(correct_state& s)
{
    static const fortran_format code("('                 IER=',I3,' INCOMPLETE SET OF STARTING VALUES.')");
    report_sink& r = s.report;
    if (s.orientation_status != 0) {
        r.line("");
        r.line(" !!! WARNING !!! SKIPPING GLOBAL PARAMETER REFINEMENT.");
        r.line(code(s.orientation_status));
        r.line("                 THE CELL AXES OF THE CHOSEN SETTING ARE KEPT.");
        r.line("");
        s.data.refinement = {};
        s.data.refinement_as_integrated = {};
        return;
    }
    formats::vivovadod_hkl_header& h = s.header;
    global_geometry g;
    // This is a reference into g, not a copy. The refinement changes g, so after
    // run_global_refinement e reads the refined values, and these are what is stored in the header
    // at the end.
    toolkit::diffraction_parameters& e = g.experiment;
    e = h.geometry;
    // The geometry starts as the header's, but group, cell and axes are overwritten with the
    // chosen setting, because the indices in s.data.refinement are already reindexed to it.
    e.space_group_number = s.space_group;
    e.cell = s.cell;
    e.cell_axes = s.cell_axes;
    g.orientation = s.orientation;

    const correct_arguments& a = s.args;
    global_refinement_setup setup;
    setup.version = a.version;
    setup.max_position_error = a.maximum_error_of_spot_position;
    setup.max_angle_error = a.maximum_error_of_spindle_position;
    setup.mosaicity = h.reflecting_range_esd;
    setup.refine = a.refine;
    setup.segment_refine = a.refine_segment;
    setup.min_segment_reflections = a.minimum_number_of_reflections_per_segment;
    setup.first_frame = a.data_range_first, setup.last_frame = a.data_range_last;
    setup.setting_contradicted = s.setting_contradicted;
    setup.integration_spot_error = s.data.integration_spot_error;
    // The refinement is judged against the integration's own geometry, with the indices of
    // VIVOVADOD.HKL and no constraint of the chosen group.
    reference_geometry integration;
    // A copy of the header's geometry has to be taken here, before h.geometry is replaced by the
    // refined one further down.
    integration.geometry.experiment = h.geometry;
    integration.list = s.data.refinement_as_integrated;
    // The comparison needs both an invertible cell and an orientation for the integration's own
    // setting. If either fails, the refinement still runs, but gets a null pointer in place of the
    // reference geometry.
    bool usable = toolkit::invert_cell(h.geometry.cell).volume > 0;
    if (usable) {
        const starting_orientation own = orient_crystal(h.geometry.cell, h.geometry.cell_axes);
        integration.geometry.orientation = own.u;
        usable = own.status == 0;
    }
    const global_refinement_outcome outcome =
        run_global_refinement(r, setup, s.data.refinement, g, usable ? &integration : nullptr);
    // Spots of one part of a segment that the geometry puts systematically off, jumping at an
    // edge, point to a plane of the detector that its description leaves out.
    if (outcome.status > 0) {
        // The residuals are taken with the refined geometry, and the windows come from the same
        // refined segments, so spots and segment borders refer to one description of the detector.
        // This has to be done before s.data.refinement is emptied.
        const region_split split = find_region_apart(
            refined_spot_residuals(g, s.data.refinement, a.maximum_error_of_spot_position), windows_of(e.segments));
        report_region_apart(r, split, e.segments);
    }
    s.data.refinement = {};
    s.data.refinement_as_integrated = {};

    // The refined geometry is the step's from here on; its segments are taken up again.
    h.geometry = e;
    // The laboratory segments are derived from the geometry, so they must be computed again
    // whenever it changes; otherwise they would still describe the detector as it was before the
    // refinement.
    toolkit::laboratory_segments(h.geometry, s.segments);
    s.cell = e.cell;
    s.orientation = g.orientation;
}

// Runs after the refinement so that the axes agree with the refined cell and orientation;
// recompute_psi and write_final_file both use the result.
void recompute_axes(correct_state& s)
{
    // Without an orientation the axes of the chosen setting stand.
    if (s.orientation_status == 0) s.cell_axes = refined_cell_axes(s.cell, s.orientation);
}

// PSI depends on how the crystal axes are named, so a change of indices makes the stored angles
// refer to the wrong setting. This function collects the refined geometry and passes it to the
// overload that does the work, for the observations of data set 1 only.
void recompute_psi(correct_state& s)
{
    // Without reindexing the PSI of VIVOVADOD.HKL stands.
    if (!s.reindexed) return;
    const formats::vivovadod_hkl_header& h = s.header;
    psi_geometry g;
    g.rotation_axis = h.geometry.rotation_axis;
    g.incident_beam = h.geometry.incident_beam;
    g.wavelength = h.geometry.wavelength;
    // With a valid orientation the basis comes from the refined cell and orientation. Without one
    // it is computed as the dual of the axes of the chosen setting, so that PSI can be renewed
    // even when the refinement was skipped.
    g.reciprocal = s.orientation_status == 0 ? laboratory_reciprocal_basis(s.cell, s.orientation).vectors
                                             : reciprocal_basis(s.cell_axes);
    g.axes = s.cell_axes;
    // The spindle angle at frame coordinate 0, so that an angle follows as phi0 + z * range. For a
    // starting frame 5 at 10 degrees with 0.5 degrees per frame, phi0 = 10 - 4 * 0.5 = 8, and z =
    // 4, the start of frame 5, gives back 10.
    g.phi0 =
        h.geometry.starting_angle - static_cast<float>(h.geometry.starting_frame - 1) * h.geometry.oscillation_range;
    g.oscillation_range = h.geometry.oscillation_range;
    recompute_psi(g, s.data.obs, s.data.starts[0], s.data.counts[0]);
}

// Sorts the observations and builds the tables that lead from each unique reflection to its runs
// of observations. The tables hold positions in the sorted arrays, so the observations must not be
// reordered after this stage.
void sort_and_tabulate(correct_state& s)
{
    sort_observations(s.report, s.data, s.operators);
    const scaling::list_census census = scaling::census_of_lists(s.data.obs.keys, s.data.starts);
    s.max_observations = census.max_observations;
    // The basis is built from the reciprocal cell, which is why the cell is inverted first; orient
    // has already stopped the run for a cell that cannot be inverted.
    const toolkit::cell_basis b = toolkit::standard_basis(toolkit::invert_cell(s.cell).cell);
    s.tables =
        scaling::build_observation_tables(s.operators, b, s.data.obs.keys, s.data.starts, census.unique_reflections);
    // Until the scaling has run every observation keeps its intensity and standard deviation.
    s.g.assign(s.data.obs.keys.size(), 1.0f);
    // These are starting values: scale replaces s.g and s.final_sigma, and report_error_model
    // replaces the variance model, which until then is the one of the integration step.
    s.final_sigma = s.data.obs.sigmas;
    s.variance_model = s.header.variance_model;
}

// Works after sorting, on the arrays in place, and before scale, so that the scaling sees whatever
// correct_shutter changes in the intensities and standard deviations.
void shutter_statistics(correct_state& s)
{
    // Data set 1, the reflections of VIVOVADOD.HKL, only; a reference data set is never patched.
    scaling::observation_arrays& obs = s.data.obs;
    const auto n = static_cast<std::size_t>(s.data.counts[0]);
    std::vector<float> zcal(n);
    // The companion values lie in one flat array with 7 words for each observation and zcal at
    // word 2, so observation 3 has its frame coordinate at 3 * 7 + 2 = 23. Counting from 0 relies
    // on data set 1 standing first in the arrays.
    for (std::size_t i = 0; i < n; ++i) zcal[i] = obs.companions[i * companion::words + companion::zcal];
    correct_shutter(s.args.patch_shutter_problem, s.report, zcal, std::span<float>(obs.intensities).first(n),
                    std::span<float>(obs.sigmas).first(n));
}

// Describes the data sets to the scaling and takes back one scale factor and one standard
// deviation for each observation. The problem holds plain pointers to the report, the observations
// and the tables in s, which must therefore stay in place until scale_data_sets returns.
void scale(correct_state& s)
{
    const correct_arguments& a = s.args;
    scaling::scaling_problem p;
    p.print_correlations = true;
    p.report = &s.report;
    p.snrc = a.snrc;
    p.wfac1 = a.wfac1;
    p.save_images = true;
    p.batchsize = a.batchsize;
    p.minref = a.reflections_per_correction_factor;
    p.max_observations = s.max_observations;
    // The data set of VIVOVADOD.HKL goes to QEM_ASCII.HKL; a reference data set has a group of
    // its own without a name, so it takes no factors and keeps its standard deviations.
    p.groups = {{std::string(final_reflection_file_name), a.friedels_law_false ? -2 : -1, a.strict_absorption_correction},
                {"", 1, false}};
    // The ranges are kept in s because quality_statistics and reject_aliens need the same
    // resolution limits.
    s.set_ranges = scaling::data_set_ranges_of(s.data.obs, s.tables);
    const std::vector<scaling::data_set_ranges>& ranges = s.set_ranges;
    // Set 0 is the integrated data and every later one a reference data set. The split into groups
    // 0 and 1 is repeated in quality_statistics and groups_of; the three must agree, or factors
    // and output names would go to the wrong data.
    for (std::size_t k = 0; k < s.data.starts.size(); ++k) {
        scaling::data_set d;
        d.ranges = ranges[k];
        if (k == 0) {
            d.name = "VIVOVADOD.HKL";
            d.group = 0;
            d.kind = 6;
            d.corrections = a.corrections;
            d.oscillation_range = s.header.geometry.oscillation_range;
        } else {
            d.name = a.reference_data_set.substr(0, 50);
            d.group = 1;
            d.kind = 1;
            // A reference data set asks for no correction; its list is blank but has the same 80
            // characters as the list of set 0.
            d.corrections = std::string(80, ' ');
            d.oscillation_range = 0;
        }
        // There is one entry for the integrated data and one for reference data, so any set after
        // the second would share the second entry.
        d.nbatch = a.nbatch[std::min<std::size_t>(k, 1)];
        p.sets.push_back(d);
    }
    // Index of the set that fixes the overall scale and B-factor: the integrated data themselves
    // when the keyword says FALSE, otherwise the last set. With no reference data set the last set
    // is set 0, so both cases give the same.
    p.reference_set = has_word(a.fit_b_factor_to_reference_data_set, "FALSE") ? 0 : p.set_count() - 1;
    p.obs = &s.data.obs;
    p.tables = &s.tables;
    scaling::scaling_results r = scaling::scale_data_sets(p);
    // The factors and standard deviations are moved out of the result and replace the starting
    // values of sort_and_tabulate. From here on s.data.obs.sigmas and s.final_sigma differ: the
    // former holds the input values, the latter those after scaling.
    s.g = std::move(r.g);
    s.final_sigma = std::move(r.sigma);
    s.scaling_error_model = r.error_model[0];
}

void report_error_model(correct_state& s)
{
    static const fortran_format values("(ES10.3,ES11.3,F8.2)");
    // The model of the integration step combined with the one the scaling fitted on top of it.
    const float ah = s.header.variance_model[0], bh = s.header.variance_model[1];
    const float as = s.scaling_error_model[0], bs = s.scaling_error_model[1];
    const float a = ah * as;
    // The scaling's model acts on variances the integration has already changed: as * (ah * (v0 +
    // bh * I^2) + bs * I^2) = ah * as * (v0 + (bh + bs / ah) * I^2). With ah = 2, bh = 0.001, as =
    // 1.5 and bs = 0.002 this gives a = 3 and b = 0.002. It requires ah to differ from 0.
    const float b = bh + bs / ah;
    // The lower bound on a * b keeps the root and the division defined when b is 0 or negative,
    // and limits ISa to about 316. For a = 3 and b = 0.002 the product is 0.006 and ISa is 12.9.
    const float isa = 1 / std::sqrt(std::max(a * b, 0.00001f));
    // The combined model goes into the header of the final file, and ISa is one of the figures
    // judge_signal uses, so this stage must come before both.
    s.variance_model = {a, b};
    s.isa = isa;
    report_sink& r = s.report;
    const std::string stars = " " + std::string(78, '*');
    for (std::string_view l : {std::string_view(""), std::string_view(stars),
                               std::string_view("    CORRECTION PARAMETERS FOR THE STANDARD ERROR OF REFLECTION INTENSITIES"),
                               std::string_view(stars), std::string_view(""),
                               std::string_view(" The variance v0(I) of the intensity I obtained from counting statistics is"),
                               std::string_view(" replaced by v(I)=a*(v0(I)+b*I^2). The model parameters a, b are chosen to"),
                               std::string_view(" minimize the discrepancies between v(I) and the variance estimated from"),
                               std::string_view(" sample statistics of symmetry related reflections. This model implicates"),
                               std::string_view(" an asymptotic limit ISa=1/SQRT(a*b) for the highest I/Sigma(I) that the"),
                               std::string_view(" experimental setup can produce (Acta Cryst. D66 (2010) 733-740)."),
                               std::string_view(""), std::string_view("     a        b          ISa")})
        r.both(l);
    r.both(values(a, b, isa));
    r.both("");
}

// Uses the factors and standard deviations of the scaling, and runs before the aliens are marked,
// so its tables still include them. The result is kept in s.quality for judge_signal.
void quality_statistics(correct_state& s)
{
    const correct_arguments& a = s.args;
    const std::vector<scaling::output_group> groups = {
        {std::string(final_reflection_file_name), a.friedels_law_false ? -2 : -1, a.strict_absorption_correction},
        {"", 1, false}};
    std::vector<std::int32_t> list_groups;
    for (std::size_t k = 0; k < s.data.starts.size(); ++k) list_groups.push_back(k == 0 ? 0 : 1);
    scaling::report_standard_errors(s.report, groups, list_groups, s.tables, s.data.obs, s.g, s.final_sigma);

    scaling::quality_statistics_setup setup;
    setup.anomalous = a.friedels_law_false;
    setup.operators = s.operators;
    setup.reciprocal_basis = toolkit::standard_basis(toolkit::invert_cell(s.cell).cell);
    setup.first_image = a.data_range_first;
    setup.last_image = a.data_range_last;
    setup.subsets =
        scaling::image_subset_count(a.data_range_first, a.data_range_last, s.header.geometry.oscillation_range);
    // The limits are those of data set 1; with no ranges at hand both are set to 0 instead of
    // reading an empty vector.
    setup.ss_min = s.set_ranges.empty() ? 0 : s.set_ranges[0].ss_min;
    setup.ss_max = s.set_ranges.empty() ? 0 : s.set_ranges[0].ss_max;
    // The generator is created anew from the default seed, so the random halves do not depend on
    // anything drawn earlier in the step.
    scaling::half_set_generator random(scaling::default_half_set_seed);
    s.quality = scaling::report_quality_statistics(s.report, setup, s.tables, s.data.obs, s.g, s.final_sigma, random);
}

// The absences of the user's space group against the merged intensities of the data set.
void check_given_absences(correct_state& s)
{
    // Without a space group from the user there is nothing to contradict, and without a list there
    // are no intensities to merge.
    if (s.args.space_group_number <= 0 || s.tables.lists < 1) return;
    std::vector<merged_intensity> merged;
    const scaling::observation_tables& t = s.tables;
    const std::size_t lists = std::size_t(t.lists);
    for (std::size_t u = 0; u < t.unique.size(); ++u) {
        // Each unique reflection has 2 * lists entries in runs: first the counts of all lists,
        // then their starting positions. With two lists, reflection 3 begins at 12, so list 0 has
        // its count at 12 and its start at 14. Only list 0, the integrated data, is merged here.
        const std::int32_t n = t.runs[2 * lists * u], first = t.runs[2 * lists * u + lists];
        double sw = 0, swi = 0;
        for (std::int32_t p = first; p < first + n; ++p) {
            const std::size_t q = std::size_t(p);
            // An observation with a factor or standard deviation that is not positive takes no
            // part in the mean; a standard deviation of 0 would otherwise give an infinite weight.
            if (s.g[q] <= 0.0f || s.final_sigma[q] <= 0.0f) continue;
            // Intensity and standard deviation are both multiplied by the factor before averaging
            // with weights 1/e^2. Scaled values of 100 with e = 10 and 130 with e = 20 have
            // weights 0.01 and 0.0025, giving a mean of 1.325 / 0.0125 = 106 with a standard
            // deviation of 1 / sqrt(0.0125) = 8.9.
            const double e = double(s.final_sigma[q]) * s.g[q];
            sw += 1 / (e * e);
            swi += double(s.data.obs.intensities[q]) * s.g[q] / (e * e);
        }
        // A zero sum of weights means that every observation of this reflection was skipped; the
        // division below would have no meaning, so the reflection is left out.
        if (!(sw > 0)) continue;
        merged.push_back({{t.unique[u][0], t.unique[u][1], t.unique[u][2]}, t.ss[u], float(swi / sw), float(1 / std::sqrt(sw))});
    }
    const std::vector<std::string> lines = absence_contradictions(s.space_group, s.cell, merged);
    if (lines.empty()) return;
    s.report.both("");
    for (const std::string& l : lines) s.report.both(l);
    s.report.both("");
}

// The output names and groups of the data sets, as the merged file and the aliens take them.
struct set_groups {
    // Names are indexed by group, whereas groups has one entry for each data set and gives its
    // index into names.
    std::vector<std::string> names;
    std::vector<std::int32_t> groups;
};
set_groups groups_of(const correct_state& s)
{
    set_groups g{{std::string(final_reflection_file_name), ""}, {}};
    for (std::size_t k = 0; k < s.data.starts.size(); ++k) g.groups.push_back(k == 0 ? 0 : 1);
    return g;
}

// Merges the scaled data into the scratch file, lets the Wilson statistics read it back and
// removes it. It runs before reject_aliens, so reflections marked there still count in the figures
// printed here.
void wilson_statistics(correct_state& s)
{
    report_sink& r = s.report;
    const std::string stars = " " + std::string(78, '*');
    r.line("");
    r.line("");
    r.line(stars);
    r.line("    WILSON STATISTICS OF DATA SET  \"QEM_ASCII.HKL\"");
    r.line(stars);
    const set_groups g = groups_of(s);
    const std::string scratch(merged_scratch_name);
    const scaling::merged_file_summary merged = scaling::write_merged_reflections(
        r, scratch, g.names, g.groups, 0, s.tables, s.data.obs.intensities, s.final_sigma, s.g);
    // Without one usable merged reflection there is nothing to write either.
    if (merged.lines <= 0) r.fatal("NO REFLECTION TO WRITE ON \"QEM_ASCII.HKL\"");
    const scaling::wilson_outcome w = scaling::wilson(&r, scratch, s.space_group, s.cell, merged.ss_min, merged.ss_max);
    // The scratch file is removed before the status is examined, so it disappears whether or not
    // the statistics succeeded. With an error code the removal does not throw, and a failure to
    // delete does not stop the step.
    std::error_code ec;
    std::filesystem::remove(scratch, ec);
    if (w.status == scaling::wilson_status::unreadable) r.fatal("CANNOT COMPUTE WILSON STATISTICS");
}

// Marks the aliens in the arrays of s so that write_final_file sees them as invalid; it must
// therefore stand between the scaling and the final file. The resolution limits are given for each
// data set, in the order of groups.
void reject_aliens(correct_state& s)
{
    static const fortran_format count("(' NUMBER OF UNIQUE ALIEN REFLECTIONS WITH A Z-SCORE ABOVE LIMIT  ',I8)");
    static const fortran_format limit("(' (ALIENS ABOVE LIMIT (REJECT_ALIEN=',F10.1,') ARE MARKED INVALID)')");
    const set_groups g = groups_of(s);
    std::vector<float> ss_min, ss_max;
    for (const scaling::data_set_ranges& r : s.set_ranges) {
        ss_min.push_back(r.ss_min);
        ss_max.push_back(r.ss_max);
    }
    const std::int32_t aliens =
        scaling::mark_alien_reflections(s.args.reject_alien, s.operators, g.names, g.groups, ss_min, ss_max, s.tables,
                                        s.g, s.data.obs.intensities, s.final_sigma);
    s.report.line("");
    s.report.line(count(aliens));
    s.report.line(limit(s.args.reject_alien));
}

// Collects the header of the final file from three places: the user's input, the geometry in
// s.header and the results in s. The observations are then written with the factors and standard
// deviations as the scaling and the alien rejection left them.
void write_final_file(correct_state& s)
{
    const formats::vivovadod_hkl_header& h = s.header;
    const correct_arguments& a = s.args;
    formats::qem_ascii_header f;
    f.friedels_law = a.friedels_law_false ? formats::header_flag::false_value : formats::header_flag::true_value;
    f.date = s.date;
    f.version = a.version;
    f.profile_fitting = h.profile_fitting ? " TRUE " : " FALSE";
    f.name_template = h.name_template;
    f.data_range_first = a.data_range_first;
    f.data_range_last = a.data_range_last;
    toolkit::diffraction_parameters& g = f.geometry;
    g.rotation_axis = h.geometry.rotation_axis;
    g.oscillation_range = h.geometry.oscillation_range;
    g.starting_angle = h.geometry.starting_angle;
    g.starting_frame = h.geometry.starting_frame;
    f.resolution_range[0] = a.include_resolution_range[0];
    // Group, cell and axes are taken from s, not from h.geometry, because the header still holds
    // the integration's setting when the refinement was skipped.
    g.space_group_number = s.space_group;
    g.cell = s.cell;
    g.cell_axes = s.cell_axes;
    f.reflecting_range_esd = h.reflecting_range_esd;
    f.beam_divergence_esd = h.beam_divergence_esd;
    g.wavelength = h.geometry.wavelength;
    g.incident_beam = h.geometry.incident_beam;
    f.fraction_of_polarization = a.fraction_of_polarization;
    f.polarization_plane_normal = a.polarization_plane_normal;
    f.air = a.air;
    f.silicon = a.silicon;
    f.sensor_thickness = a.sensor_thickness;
    f.detector = h.detector;  // all 80 characters: A50 writes the first 50
    f.overload = a.overload;
    g.nx = h.geometry.nx;
    g.ny = h.geometry.ny;
    g.qx = h.geometry.qx;
    g.qy = h.geometry.qy;
    g.orgx = h.geometry.orgx;
    g.orgy = h.geometry.orgy;
    g.distance = h.geometry.distance;
    g.detector_axes = h.geometry.detector_axes;
    f.variance_model = s.variance_model;
    write_final_reflection_file(s.report, f, s.operators, s.data.obs, s.tables, s.g, s.final_sigma);
}

// Data that hold no signal, with the causes the files of the earlier steps show, or a signal
// whose symmetry mates disagree.
void judge_signal(correct_state& s)
{
    // Works on ISa and the quality statistics and only writes warnings, which is why it can follow
    // the final file: the data are kept whatever the verdict.
    const signal_figures figures = signal_figures_of(s.isa, s.quality);
    if (!looks_like_noise(figures)) {
        warn_of_disagreement(s.report, figures);
        return;
    }
    signal_context context;
    context.minimum_indexed_fraction = s.args.minimum_fraction_of_indexed_spots;
    // A missing VAZADU.LP is no error; the warning is then written without the indexing figures.
    // The file is read in pieces until fread returns 0, at its end or on a read error.
    if (std::FILE* f = toolkit::open_regular_file("VAZADU.LP", "r")) {
        std::string text;
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
        std::fclose(f);
        context.indexing = last_indexing_fraction(text);
    }
    const formats::geometry_file_result xparm = formats::read_geometry_file("XPARM.QEM");
    // The comparison with the user's geometry is made only when XPARM.QEM could be read; otherwise
    // the list of contradictions stays empty.
    if (xparm) context.geometry_lines = formats::geometry_contradictions(xparm.parameters, s.args.given_geometry, true);
    warn_of_noise(s.report, figures, context);
}

// Must be the last stage, because it closes the report. The times count from the values that
// correct took before the report was opened, and the elapsed milliseconds are turned into seconds.
void finish(correct_state& s)
{
    s.report.timing(toolkit::cpu_seconds() - s.cpu_start,
                    toolkit::elapsed_ms(s.wall_start, toolkit::wall_clock_ms()) / 1000.0);
    s.report.close();
}

// The stages after the echo, in their order; a stage may end the step early by setting
// `finished`.
struct stage {
    std::string_view name;
    // Every stage has the same signature and passes its results on through the state alone, so a
    // new stage needs just a function and an entry in the table.
    void (*run)(correct_state&);
};
// The order carries dependencies: the distortion check needs the records that load releases, PSI
// needs the refined axes, sorting must precede the tables used by scaling and all statistics, and
// the final file needs the combined error model and the marked aliens. Check these before moving
// an entry.
constexpr stage later_stages[] = {
    {"REFLECTION INPUT", read_reflections},
    {"REMOVAL LIST", read_removal_list},
    {"SPACE GROUP DETERMINATION", choose_space_group},
    {"REINDEXING TEST", test_reindexing},
    {"SPOT-POSITION DISTORTION CHECK", check_distortion},
    {"OBSERVATION LOADING", load},
    {"STARTING ORIENTATION", orient},
    {"GLOBAL REFINEMENT", refine_globally},
    {"CELL AXES FROM THE REFINED ORIENTATION", recompute_axes},
    {"PSI OF REINDEXED DATA", recompute_psi},
    {"SORTING OF OBSERVATIONS", sort_and_tabulate},
    {"SHUTTER STATISTICS", shutter_statistics},
    {"SCALING", scale},
    {"ERROR MODEL", report_error_model},
    {"QUALITY STATISTICS", quality_statistics},
    {"ABSENCES OF THE GIVEN SPACE GROUP", check_given_absences},
    {"WILSON STATISTICS", wilson_statistics},
    {"ALIEN REJECTION", reject_aliens},
    {"FINAL REFLECTION FILE", write_final_file},
    {"SIGNAL JUDGEMENT", judge_signal},
    {"END", finish},
};

// The report, the step's first file. A process that may open no more files is told so; any
// other failure names the report.
report_sink open_report()
{
    // EMFILE means that the process has used up its file handles, ENFILE that the whole system
    // has. The test relies on errno still holding the value of the failed open, so nothing that
    // may change it should be put before it in the handler.
    try {
        return report_sink(std::string(report_name));
    } catch (const fatal_error&) {
        if (errno == EMFILE || errno == ENFILE) fail("CANNOT ALLOCATE DEVICE UNIT NUMBERS");
        throw;
    }
}

}  // namespace

// Copies the run control's parameters into the form this step uses, bringing texts to fixed
// lengths and the cell axes into the order of the step. Nothing is read from files here.
correct_arguments correct_arguments_from(const control::job_parameter_set& set, std::int32_t threads,
                                         const std::string& full_version)
{
    correct_arguments a;
    a.threads = threads;
    a.version = fixed(full_version, 40);
    a.reference_data_set = fixed(set.reference_data_set, 512);
    a.fit_b_factor_to_reference_data_set = set.fit_b_factor_to_reference_data_set;
    a.data_range_first = set.data_range_first;
    a.data_range_last = set.data_range_last;
    a.exclude_data_range = set.exclude_data_range;
    a.nbatch = set.nbatch;
    a.batchsize = set.batchsize;
    a.reflections_per_correction_factor = set.reflections_per_correction_factor;
    a.snrc = set.snrc;
    a.maximum_error_of_spot_position = set.maximum_error_of_spot_position;
    a.maximum_error_of_spindle_position = set.maximum_error_of_spindle_position;
    a.minimum_i_over_sigma = set.minimum_i_over_sigma;
    a.wfac1 = set.wfac1;
    a.minpk = set.minpk;
    a.overload = set.overload;
    a.minimum_zeta = set.minimum_zeta;
    a.air = set.air;
    a.silicon = set.silicon;
    a.sensor_thickness = set.sensor_thickness;
    a.fraction_of_polarization = set.fraction_of_polarization;
    a.polarization_plane_normal = set.polarization_plane_normal;
    a.test_resolution_range = set.test_resolution_range;
    a.max_cell_axis_error = set.max_cell_axis_error;
    a.max_cell_angle_error = set.max_cell_angle_error;
    a.min_rfl_rmeas = set.min_rfl_rmeas;
    a.max_fac_rmeas = set.max_fac_rmeas;
    a.space_group_number = set.space_group_number;
    a.unit_cell_constants = set.unit_cell_constants;
    // The run control holds the axes by components (a x, b x, c x, a y, ...).
    for (std::size_t axis = 0; axis < 3; ++axis)
        for (std::size_t j = 0; j < 3; ++j) a.cell_axes[3 * axis + j] = set.cell_axes[3 * j + axis];
    a.reidx = set.reidx;
    a.rotation_axis = set.rotation_axis;
    a.detector_distance = set.detector_distance;
    a.refine = fixed(set.refine_vodidaz, 80);
    a.friedels_law_false = set.friedels_law == control::logical_true;
    a.include_resolution_range = set.include_resolution_range;
    a.exclude_resolution_range = set.exclude_resolution_range;
    a.patch_shutter_problem = set.patch_shutter_problem;
    a.strict_absorption_correction = set.strict_absorption_correction[0] == control::logical_true;
    a.corrections = fixed(set.corrections, 80);
    a.reject_alien = set.reject_alien;
    a.segment_count = static_cast<std::int32_t>(set.segments.size());
    // A detector described without segments counts as a single one. In that case refine_segment
    // stays empty although the count is 1.
    if (a.segment_count < 1) a.segment_count = 1;
    for (const control::segment_description& d : set.segments) a.refine_segment.push_back(fixed(d.refine, 80));
    a.minimum_number_of_reflections_per_segment = set.minimum_number_of_reflections_per_segment;
    a.given_geometry = control::input_geometry(set);
    a.minimum_fraction_of_indexed_spots = set.minimum_fraction_of_indexed_spots;
    return a;
}

// Runs the whole step. Setting up the report, the header and the echo comes first, then the stages
// of the table one after another on a single state object; an exception from any of them ends the
// step and reaches the caller.
void correct(const correct_arguments& args)
{
    threads::set_thread_count(args.threads);
    // The date is taken once, so the banner of the report and the header of the final file show
    // the same text. The clocks are read before the report is opened, so the times printed by
    // finish include the set-up.
    const std::string date = toolkit::date_text();
    const double cpu_start = toolkit::cpu_seconds();
    const std::int32_t wall_start = toolkit::wall_clock_ms();

    // QEM_ASCII.HKL of an earlier run stays until this run's file is complete and replaces it.
    std::error_code ec;
    correct_state s(args, open_report());
    s.cpu_start = cpu_start;
    s.wall_start = wall_start;
    s.date = date;
    s.report.both("");
    s.report.banner("VODIDAZ", args.version, date, true);
    s.report.both("");
    s.report.both(" INPUT PARAMETER VALUES");
    s.report.both(" ----------------------");

    // The header and the echo stand outside the try block below because the scratch file does not
    // exist yet at this point: wilson_statistics is the stage that writes it.
    read_geometry(s);
    echo_input(s);

    try {
        for (const stage& st : later_stages) {
            st.run(s);
            if (s.finished) break;
        }
    } catch (...) {
        // The scratch file belongs to this run alone.
        std::filesystem::remove(std::string(merged_scratch_name), ec);
        // The removal before this reports failure through ec and does not throw, so the exception
        // passed on is the one that stopped the stage.
        throw;
    }
}

}  // namespace qem::correction

// The VODIDAZ step driver: set-up, report, header, echo, then the stages in their order.
#include "correction/correct.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "control/run_utilities.hpp"
#include "correction/correct_state.hpp"
#include "correction/observation_scratch.hpp"
#include "correction/reflection_input.hpp"
#include "correction/vivovadod_header.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"
#include "toolkit/threads.hpp"

namespace qem::correction {

namespace {

using toolkit::fortran_format;
using toolkit::report_sink;

constexpr std::string_view report_name = "VODIDAZ.LP";
constexpr std::string_view integrated_name = "VIVOVADOD.HKL";
constexpr std::string_view final_name = "QEM_ASCII.HKL";

bool has_word(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

// A seed for the random halves of the statistics, from the time of day and the process time.
std::uint64_t clock_seed()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::uint64_t t = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
    const std::uint64_t cpu = static_cast<std::uint64_t>(toolkit::cpu_seconds() * 1e6);
    return t * 6364136223846793005ULL + cpu + 1442695040888963407ULL;
}

// The header of VIVOVADOD.HKL, the segment geometry and the values that replace header ones.
void read_geometry(correct_state& s)
{
    std::FILE* f = toolkit::open_regular_file(std::string(integrated_name), "r");
    if (!f) s.report.fatal("CANNOT READ \"VIVOVADOD.HKL\"");
    try {
        s.header = rdheader(f, s.report, s.args.segment_count);
    } catch (...) {
        std::fclose(f);
        throw;
    }
    std::fclose(f);

    vivovadod_header& h = s.header;
    s.segments = h.segments;
    // The header has checked the frames and the pixel size; a segment whose plane passes
    // through the crystal is left as the one geometry det2lab refuses.
    if (toolkit::det2lab(h.qx, h.qy, h.orgx, h.orgy, h.distance, h.detector_axes, s.segments) < 0)
        s.report.fatal("MISSING PARAMETERS OR DISALLOWED VALUES ON \"VIVOVADOD.HKL\"");
    if (!has_word(s.args.refine, "AXIS")) h.rotation_axis = s.args.rotation_axis;
    if (!has_word(s.args.refine, "POSITION")) h.distance = s.args.detector_distance;
}

void echo_input(correct_state& s)
{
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
    const vivovadod_header& h = s.header;
    report_sink& r = s.report;
    const auto& c = h.cell;
    const auto& e = h.detector_axes;
    r.both(space_group(h.space_group));
    r.both(cell(c[0], c[1], c[2], c[3], c[4], c[5]));
    r.both(friedel(a.friedels_law_false ? "FALSE" : "TRUE "));
    r.both(profile_fitting(h.profile_fitting));
    r.both(overload(a.overload, a.minpk, a.wfac1));
    r.both(include_resolution(a.include_resolution_range[0], a.include_resolution_range[1]));
    r.both(name_template(rtrim(h.name_template)));
    r.both(data_range(a.data_range_first, a.data_range_last));
    r.both(rotation_axis(h.rotation_axis[0], h.rotation_axis[1], h.rotation_axis[2]));
    r.both(oscillation(h.oscillation_range));
    r.both(starting(h.starting_angle, h.starting_frame));
    r.both(wavelength(h.wavelength));
    r.both(beam(h.incident_beam[0], h.incident_beam[1], h.incident_beam[2]));
    r.both(polarization(a.fraction_of_polarization));
    const auto& n = a.polarization_plane_normal;
    r.both(plane_normal(n[0], n[1], n[2]));
    r.both(air(a.air));
    r.both(detector(rtrim(h.detector)));
    r.both(sensor(a.silicon, a.sensor_thickness));
    r.both(segments(a.segment_count));
    r.both(size(h.nx, h.ny, h.qx, h.qy));
    r.both(origin(h.orgx, h.orgy));
    r.both(distance(h.distance));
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
    r.both(reference(a.reference_data_set));
    r.both(fit_b(a.fit_b_factor_to_reference_data_set));
    for (const control::resolution_range& x : a.exclude_resolution_range) r.both(exclude_resolution(x.first, x.second));
    for (const control::frame_pair& x : a.exclude_data_range) r.both(exclude_frames(x.first, x.last));
}

void read_reflections(correct_state& s)
{
    s.reflections = read_integrate(s.report, s.args, s.segments, s.header, std::string(observation_scratch_name));
}

// A stage that this build does not carry out yet: the step cannot produce its results without
// it, so it ends here rather than skip the stage silently.
[[noreturn]] void not_built(correct_state& s, std::string_view stage)
{
    s.report.fatal("THE " + std::string(stage) + " OF VODIDAZ IS NOT AVAILABLE IN THIS BUILD OF QEM");
}

void finish(correct_state& s)
{
    s.report.timing(toolkit::cpu_seconds() - s.cpu_start,
                    toolkit::elapsed_ms(s.wall_start, toolkit::wctime()) / 1000.0);
    s.report.close();
}

// The stages after the echo, in their order. A stage without a routine is not built yet.
struct stage {
    std::string_view name;
    void (*run)(correct_state&);
};
constexpr stage later_stages[] = {
    {"REFLECTION INPUT", read_reflections},
    {"REMOVAL LIST", nullptr},
    {"SPACE GROUP DETERMINATION", nullptr},
    {"REINDEXING TEST", nullptr},
    {"SPOT-POSITION DISTORTION CHECK", nullptr},
    {"OBSERVATION LOADING", nullptr},
    {"STARTING ORIENTATION", nullptr},
    {"GLOBAL REFINEMENT", nullptr},
    {"REFINED CELL AXES", nullptr},
    {"PSI OF REINDEXED DATA", nullptr},
    {"SORTING OF OBSERVATIONS", nullptr},
    {"SCALING", nullptr},
    {"ERROR MODEL", nullptr},
    {"QUALITY STATISTICS", nullptr},
    {"WILSON STATISTICS", nullptr},
    {"ALIEN REJECTION", nullptr},
    {"FINAL REFLECTION FILE", nullptr},
    {"END", finish},
};

}  // namespace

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
    if (a.segment_count < 1) a.segment_count = 1;
    for (const control::segment_description& d : set.segments) a.refine_segment.push_back(fixed(d.refine, 80));
    a.minimum_number_of_reflections_per_segment = set.minimum_number_of_reflections_per_segment;
    return a;
}

void correct(const correct_arguments& args)
{
    threads::set_thread_count(args.threads);
    const std::string date = toolkit::datum();
    const double cpu_start = toolkit::cpu_seconds();
    const std::int32_t wall_start = toolkit::wctime();
    const std::uint64_t seed = clock_seed();
    if (control::freelun(4).back() == 0) fail("CANNOT ALLOCATE DEVICE UNIT NUMBERS");

    // Whatever the outcome, a reflection file of an earlier run must not stand beside this
    // run's report as if it were its result.
    std::error_code ec;
    std::filesystem::remove(std::string(final_name), ec);

    correct_state s(args, report_sink(std::string(report_name)));
    s.cpu_start = cpu_start;
    s.wall_start = wall_start;
    s.random_seed = seed;
    s.report.both("");
    s.report.banner("VODIDAZ", args.version, date, true);
    s.report.both("");
    s.report.both(" INPUT PARAMETER VALUES");
    s.report.both(" ----------------------");

    read_geometry(s);
    echo_input(s);

    try {
        for (const stage& st : later_stages) {
            if (!st.run) not_built(s, st.name);
            st.run(s);
            if (s.finished) break;
        }
    } catch (...) {
        // The scratch file belongs to this run alone.
        std::filesystem::remove(std::string(observation_scratch_name), ec);
        throw;
    }
}

}  // namespace qem::correction

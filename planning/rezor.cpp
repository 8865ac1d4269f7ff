// The REZOR step driver: the geometry and the detector tables read and checked, the shells of
// the plan, the old data set, the report head, the simulation and the closing lines.
#include "planning/rezor.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

#include "control/completion.hpp"
#include "formats/correction_grid.hpp"
#include "formats/geometry_file.hpp"
#include "formats/resolution_limits.hpp"
#include "frames/frame_reader.hpp"
#include "planning/old_data_table.hpp"
#include "planning/strategy_simulation.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/diffraction_parameters.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/space_group.hpp"
#include "toolkit/text.hpp"
#include "toolkit/threads.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::planning {

namespace {

using toolkit::fortran_format;
using toolkit::report_sink;
using toolkit::vec3;

// Removes the scratch file of the table lookups however the step ends.
struct scratch_file_guard {
    // The name is a string_view, so a std::string is built to give remove its terminated C string.
    // The result is ignored, because after a normal run the file is already gone.
    ~scratch_file_guard() { std::remove(std::string(rezor_scratch_name).c_str()); }
};

using toolkit::cross;
using toolkit::dot;
using toolkit::norm;

// The detector or segment axes (x, y, normal columns) made orthonormal with y keeping its
// direction; false when y or x cross y is shorter than 1e-6.
bool orthonormal_keeping_y(toolkit::matrix3& axes)
{
    // The matrix holds three vectors one after the other: elements 0-2 are x, 3-5 are y and 6-8
    // the normal.
    const vec3 x{axes[0], axes[1], axes[2]}, y{axes[3], axes[4], axes[5]};
    // The comparisons are negated so that a NaN in the axes is refused too. The cross product also
    // catches an x that is parallel to y, from which no normal could be formed.
    if (!(norm(y) >= 0.000001f) || !(norm(cross(x, y)) >= 0.000001f)) return false;
    return control::orthonormalise_axes(axes);
}

// The goniostat frame of the simulation and the incident beam.
struct beam_frame {
    // e1, e2 and e3 are orthonormal: e1 lies along the rotation axis and e2 along the part of the
    // beam perpendicular to it. s0 is the beam vector of length 1/wavelength, not a unit vector.
    vec3 e1{}, e2{}, e3{}, s0{};
    // Components of s0 along e1 and e2. It has none along e3, so s0 = s1 e1 + s2 e2.
    float s1 = 0, s2 = 0;
};

// Builds the frame by one Gram-Schmidt step on the beam. It returns false, with f partly filled,
// for a zero axis, beam or wavelength and for a beam parallel to the axis.
bool make_beam_frame(const toolkit::diffraction_parameters& p, beam_frame& f)
{
    const float axis = norm(p.rotation_axis);
    // The wavelength goes into the divisor so that s0 comes out with length 1/wavelength. For a
    // beam (0,0,1) and wavelength 2 the divisor is 2 and s0 is (0,0,0.5).
    const float beam = norm(p.incident_beam) * p.wavelength;
    if (!(axis > 0) || !(beam > 0) || !(p.wavelength > 0)) return false;
    for (int i = 0; i < 3; ++i) {
        f.e1[i] = p.rotation_axis[i] / axis;
        f.s0[i] = p.incident_beam[i] / beam;
    }
    f.s1 = dot(f.s0, f.e1);
    vec3 perp;
    for (int i = 0; i < 3; ++i) perp[i] = f.s0[i] - f.s1 * f.e1[i];
    const float lp = norm(perp);
    // A beam along the rotation axis leaves no perpendicular part to define e2, and s2, by which
    // record_image divides, would vanish.
    if (!(lp >= 0.000001f)) return false;
    for (int i = 0; i < 3; ++i) f.e2[i] = perp[i] / lp;
    f.e3 = cross(f.e1, f.e2);
    // Equal to lp apart from rounding, hence positive.
    f.s2 = dot(f.s0, f.e2);
    return true;
}

// The header of REZOR.LP after the banner: the input values and the segments (both to the
// report and standard output), then the equivalent positions (report only).
struct header_values {
    // The pointers are borrowed: the parameters, the Friedel line and the beam frame must outlive
    // the call to write_header.
    const toolkit::diffraction_parameters* p;
    std::int32_t space_group;
    const std::string* friedel_line;
    const beam_frame* beam;
    float dlim;
    std::int32_t old_unique;
    std::int64_t trusted;
};

// Formats every fixed line first and then prints them in array order, so the order of the entries
// in lines is the layout of the report. The statics are parsed once, on the first call.
void write_header(report_sink& report, const header_values& v,
                  std::span<const toolkit::symmetry_operator_record> operators)
{
    static const fortran_format sg("(' SPACE_GROUP_NUMBER=',I5)");
    static const fortran_format cell("(' UNIT_CELL_CONSTANTS=',3F9.2,3F8.3)");
    static const fortran_format axis("(' COORDINATES OF UNIT CELL ',A,'-AXIS',3F10.3)");
    static const fortran_format rotation("(' ROTATION_AXIS=',3F10.6)");
    static const fortran_format start("(' STARTING_ANGLE=',F10.3,'     STARTING_FRAME=',I8)");
    static const fortran_format wavelength("(' X-RAY_WAVELENGTH=',F10.6)");
    static const fortran_format beam("(' INCIDENT_BEAM_DIRECTION=',3F10.6)");
    static const fortran_format limit("(' HIGH RESOLUTION LIMIT OF REFLECTIONS',F10.2)");
    static const fortran_format old("(' NUMBER OF UNIQUE REFLECTIONS IN REFERENCE_DATA_SET ',I8)");
    static const fortran_format trusted("(' NUMBER OF TRUSTED PIXELS ON DETECTOR SURFACE ',I8)");
    static const fortran_format size("(' NX=',I6,'  NY=',I6,'    QX=',F10.6,'  QY=',F10.6)");
    static const fortran_format origin("(' ORGX=',F10.2,'  ORGY=',F10.2)");
    static const fortran_format distance("(' DETECTOR_DISTANCE=',F10.3)");
    static const fortran_format detector_axis("(' DIRECTION_OF_DETECTOR_',A,'-AXIS=',3F10.5)");
    static const fortran_format segment("(' PARAMETERS FOR SEGMENT #',I5)");
    static const fortran_format segment_origin("('  SEGMENT ORIGIN (PIXELS) AT       ',2F10.2)");
    static const fortran_format segment_distance("('  SEGMENT DISTANCE TO DETECTOR ORIGIN (mm) ',F10.2)");
    static const fortran_format segment_axis("('  DETECTOR SYSTEM COORDINATES OF SEGMENT ',A,'-AXIS',3F10.6)");

    const toolkit::diffraction_parameters& p = *v.p;
    const auto& c = p.cell;
    const auto& a = p.cell_axes;
    // The axis and beam are printed from the beam frame, not as read: the rotation axis has unit
    // length and the beam length 1/wavelength.
    const auto& e1 = v.beam->e1;
    const auto& s0 = v.beam->s0;
    const auto& d = p.detector_axes;
    const std::string lines[] = {
        "",
        " INPUT PARAMETER VALUES",
        " ----------------------",
        sg(v.space_group),
        cell(c[0], c[1], c[2], c[3], c[4], c[5]),
        axis("A", a[0], a[1], a[2]),
        axis("B", a[3], a[4], a[5]),
        axis("C", a[6], a[7], a[8]),
        *v.friedel_line,
        rotation(e1[0], e1[1], e1[2]),
        start(p.starting_angle, p.starting_frame),
        wavelength(p.wavelength),
        beam(s0[0], s0[1], s0[2]),
        limit(v.dlim),
        old(v.old_unique),
        trusted(v.trusted),
        size(p.nx, p.ny, p.qx, p.qy),
        origin(p.orgx, p.orgy),
        distance(p.distance),
        detector_axis("X", d[0], d[1], d[2]),
        detector_axis("Y", d[3], d[4], d[5]),
    };
    for (const std::string& l : lines) report.both(l);
    // A detector of a single segment gets no segment lines; otherwise the segments are numbered
    // from 1.
    if (p.segments.size() > 1) {
        for (std::size_t k = 0; k < p.segments.size(); ++k) {
            const toolkit::segment_parameters& s = p.segments[k];
            const toolkit::matrix3& e = s.axes;
            report.both(segment(static_cast<long long>(k + 1)));
            report.both(segment_origin(s.orgx, s.orgy));
            report.both(segment_distance(s.distance));
            report.both(segment_axis("X", e[0], e[1], e[2]));
            report.both(segment_axis("Y", e[3], e[4], e[5]));
        }
    }
    toolkit::write_symmetry_operators(report, v.space_group, operators);
    report.line("");
}

// Checks each input before anything is derived from it, and leaves the simulation to the end. A
// refusal anywhere leaves by exception, so the closing timing line appears only after a complete
// run.
void run(report_sink& report, const rezor_arguments& args, frames::data_plugin& plugin, double cpu_start,
         std::int32_t wall_start)
{
    // Geometry.
    formats::geometry_file_result xparm = formats::read_geometry_file("XPARM.QEM");
    // The refusal text is made from the read result; the second argument is the message for a file
    // that cannot be opened.
    if (!xparm) report.fatal(formats::geometry_file_refusal(xparm, "CANNOT OPEN \"XPARM.QEM\""));
    toolkit::diffraction_parameters& p = xparm.parameters;
    if (!(p.qx > 0) || !(p.qy > 0)) report.fatal("ILLEGAL PARAMETER VALUES \"QX\" OR \"QY\"");
    if (p.nx < 2 || p.ny < 2) report.fatal("ILLEGAL PARAMETER VALUES FOR NX=, NY=");
    // A space group number of 0 is treated as 1, for the lookup as well as for the report.
    const std::int32_t space_group = p.space_group_number == 0 ? 1 : p.space_group_number;

    // The reciprocal basis of the cell axes, which must be right-handed.
    const vec3 a{p.cell_axes[0], p.cell_axes[1], p.cell_axes[2]}, b{p.cell_axes[3], p.cell_axes[4], p.cell_axes[5]},
        c{p.cell_axes[6], p.cell_axes[7], p.cell_axes[8]};
    // The signed cell volume a.(b x c): negative for a left-handed basis, zero for coplanar axes.
    // The negated test refuses both, and NaN.
    const float volume = dot(a, cross(b, c));
    if (!(volume > 0)) report.fatal("ILLEGAL CELL PARAMETERS");
    toolkit::cell_basis reciprocal;
    // a* = (b x c)/V and its cyclic partners, without a factor 2 pi, so that a*.a = 1. An
    // orthogonal cell of 50, 60, 70 has V = 210000 and b x c of length 4200, giving |a*| = 0.02.
    const vec3 r[3] = {cross(b, c), cross(c, a), cross(a, b)};
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) reciprocal[static_cast<std::size_t>(3 * j + i)] = r[j][i] / volume;

    // The operators found here serve the old data set, the report header and the simulation alike,
    // so that all three use the same symmetry.
    const toolkit::space_group_lookup group =
        toolkit::look_up_space_group(toolkit::xsymy_mode::operators, p.cell, space_group);
    if (group.system < 1 || group.operators.empty()) report.fatal("ILLEGAL SPACE GROUP NUMBER");

    beam_frame beam;
    if (!make_beam_frame(p, beam)) report.fatal("ILLEGAL ROTATION AXIS OR DIRECT BEAM");

    // The detector and segment axes made orthonormal; the report shows them so.
    bool axes_ok = orthonormal_keeping_y(p.detector_axes);
    // Stops at the first segment that fails. This must precede laboratory_segments, which takes
    // its axes from p.
    for (std::size_t k = 0; k < p.segments.size() && axes_ok; ++k) axes_ok = orthonormal_keeping_y(p.segments[k].axes);
    std::vector<toolkit::segment_geometry_record> segments;
    if (!axes_ok || !(toolkit::laboratory_segments(p, segments) > 0)) report.fatal("ILLEGAL DETECTOR ORIENTATION");

    // The tables: spatial corrections in pixels and the trusted pixels of BKGPIX.cbf.
    const formats::correction_grid grid = formats::make_correction_grid(p.nx, p.ny);
    std::vector<std::int32_t> xtable, ytable, background;
    // Reads one table of w by h values. The calls share one scratch name, so they have to run one
    // after the other.
    const auto load = [&plugin](std::string_view name, std::int32_t w, std::int32_t h, std::vector<std::int32_t>& out) {
        return frames::read_table(plugin, 0, name, rezor_scratch_name, w, h, out) == frames::frame_status::ok;
    };
    // Both correction tables have the size of the correction grid, whereas BKGPIX.cbf has one
    // value per detector pixel.
    if (!load(formats::x_corrections_name, grid.width, grid.height, xtable) ||
        !load(formats::y_corrections_name, grid.width, grid.height, ytable))
        report.fatal("CANNOT READ \"X,Y-CORRECTIONS.cbf\"");
    if (!load("BKGPIX.cbf", p.nx, p.ny, background)) report.fatal("CANNOT READ \"BKGPIX.cbf\"");
    // Removed as soon as the last table is read; the guard in rezor covers the exits before this
    // point.
    std::remove(std::string(rezor_scratch_name).c_str());
    std::vector<float> xcorr(xtable.size()), ycorr(ytable.size());
    // One index runs over both tables, which relies on their having been read with the same width
    // and height.
    for (std::size_t i = 0; i < xtable.size(); ++i) {
        xcorr[i] = formats::correction_in_pixels(xtable[i]);
        ycorr[i] = formats::correction_in_pixels(ytable[i]);
    }
    // The resolution range that the trusted pixels can record. Only its d_min is used, as the
    // floor for the shell limits.
    const formats::resolution_limits recorded =
        formats::trusted_resolution_range(p.nx, p.ny, segments, beam.s0, xcorr, ycorr, background);
    std::int64_t trusted = 0;
    for (std::int32_t v : background) trusted += v != frames::untrusted_pixel;

    // Shells finer than the detector records are cut off. Limits 10, 5, 2 with a d_min of 3 become
    // 10, 5, 3, and s2max becomes 1/9.
    const shell_list shells = make_shell_list(args.resolution_shells, recorded.d_min);

    // The old data set, when one is named.
    old_data_set old;
    // Without a name, old keeps its empty table and the simulation receives a null pointer. It
    // then counts everything as new and does not clip indices to the packed range.
    if (!is_blank(args.reference_data_set)) {
        old_data_request request;
        request.name = std::string(trim(args.reference_data_set));
        request.anomalous = args.anomalous;
        request.operators = group.operators;
        request.reciprocal = reciprocal;
        // The same limit on squared length as the simulation uses, so it has to come from the
        // finished shell list.
        request.s2max = shells.s2max;
        old = read_old_data_set(report, request);
    }

    // Each triple is first value, last value, step. Equal first and last values are allowed and
    // give one value; a step of zero or less is refused. The defaults 0, 180, 10 and 30, 180, 30
    // give 19 starts and 6 ranges, hence 114 scenarios.
    const auto& sa = args.starting_angles;
    if (sa[1] < sa[0] || !(sa[2] > 0)) report.fatal("ILLEGAL PARAMETERS FOR STARTING PHI-VALUES");
    const auto& tr = args.total_ranges;
    if (tr[1] < tr[0] || !(tr[2] > 0)) report.fatal("ILLEGAL PARAMETERS FOR OSCILLATION RANGES");

    // Both texts are 21 characters long and are cut to 20, so the line has the same width in
    // either case.
    const std::string friedel_line = std::string(args.anomalous ? " FRIEDEL'S_LAW=FALSE " : " FRIEDEL'S_LAW=TRUE  ").substr(0, 20);
    // Written only after all the checks above, so a refused input leaves no header in the report.
    write_header(report, {&p, space_group, &friedel_line, &beam, shells.dlim, old.unique, trusted}, group.operators);

    // The shells and the old table are passed as pointers to locals of this function, which stay
    // alive until simulate_strategy returns.
    const strategy_inputs in{.anomalous = args.anomalous,
                             .minimum_zeta = args.minimum_zeta,
                             .starting_angles = sa,
                             .total_ranges = tr,
                             .reciprocal = reciprocal,
                             .e1 = beam.e1,
                             .e2 = beam.e2,
                             .e3 = beam.e3,
                             .s0 = beam.s0,
                             .s1 = beam.s1,
                             .s2 = beam.s2,
                             .wavelength = p.wavelength,
                             .segments = segments,
                             .qx = p.qx,
                             .qy = p.qy,
                             .nx = p.nx,
                             .background = background,
                             .operators = group.operators,
                             .shells = &shells,
                             .old = old.table ? &*old.table : nullptr};
    // Has to be in force before simulate_strategy, which sizes its per-thread tallies from the
    // thread limit.
    const threads::thread_count_scope simulation_threads(args.threads);
    const strategy_counts counts = simulate_strategy(in);
    write_strategy_tables(report, {space_group, p.cell, friedel_line, p.starting_angle, p.starting_frame}, shells,
                          counts);

    // Both clocks were started in rezor before the report was opened, so the times cover the whole
    // step. The wall time is converted from milliseconds to seconds.
    report.timing(toolkit::cpu_seconds() - cpu_start,
                  toolkit::elapsed_ms(wall_start, toolkit::wall_clock_ms()) / 1000.0);
}

}  // namespace

// Opens the report, runs the step and makes sure that a fatal error reaches the report before it
// is passed on to the caller.
void rezor(const rezor_arguments& args, frames::data_plugin& plugin)
{
    report_sink report;  // standard output only until REZOR.LP is open
    const std::string date = toolkit::date_text();
    const double cpu_start = toolkit::cpu_seconds();
    const std::int32_t wall_start = toolkit::wall_clock_ms();
    // Declared before the first try block, so that its destructor also runs when an exception
    // leaves the function.
    scratch_file_guard scratch;
    try {
        report = report_sink(std::string(rezor_report_name));
    } catch (const fatal_error&) {
        // A process that may open no more files is told so; any other failure names the report.
        if (errno == EMFILE || errno == ENFILE) report.fatal("CANNOT ALLOCATE DEVICE UNIT NUMBERS");
        report.fatal("CANNOT OPEN PRINTER");
    }
    report.both("");
    report.both(toolkit::banner_line("REZOR", args.version, date));
    report.both("");
    try {
        run(report, args, plugin, cpu_start, wall_start);
    } catch (fatal_error& e) {
        // Failures met below the step (the old-data table, the simulation) carry their lines
        // unwritten; they belong in the report as well.
        if (!e.reported()) {
            for (const std::string& l : e.lines()) report.both(l);
            report.flush();
            e.mark_reported();
        }
        // Rethrows the same object. Because it was caught by reference, the caller sees the
        // reported mark.
        throw;
    }
    report.close();
}

}  // namespace qem::planning

// labcoord: detector geometry from the main input file, the report header and the point loop.
#include "celltools/labcoord.hpp"

#include <array>
#include <span>
#include <string>
#include <unistd.h>

#include "control/keyword_line.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/physical_values.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::celltools {

using namespace qem::control;  // the keyword-line helper

namespace {

namespace tk = qem::toolkit;
using tk::fortran_format;

constexpr int input_buffer = 132;
constexpr std::size_t echo_width = 80;
// The messages are free-format lines: one blank before the text, which begins with one itself.
const std::string cannot_read = "  !!! ERROR !!! CANNOT READ \"QEM.INP\" nor \"nQEM.INP\"";
const std::string illegal_value = "  !!! ERROR !!! ILLEGAL (OBSOLETE ?) KEYWORD OR PARAMETER VALUE";
const std::string too_many = "  !!! ERROR !!! TOO MANY \"SEGMENT\" PARAMETERS";
const std::string incorrect = "  !!! ERROR !!! INCORRECT DETECTOR SPECIFICATION";
const std::string vanishing = "  !!! ERROR !!! VANISHING CRYSTAL TO SEGMENT DISTANCE ";
const std::string unreadable_entry = "  !!! ERROR !!! CANNOT READ PIXEL COORDINATES AND SEGMENT NUMBER";
const std::string prompt = "  type pixel coordinates and segment number";

// The matrix is stored column after column, so column j starts at element 3 * j; vector_at relies
// on the same layout.
void set_column(tk::matrix3& m, int j, const tk::vec3& v)
{
    for (std::size_t i = 0; i < 3; ++i) m[std::size_t(3 * j) + i] = v[i];
}

// The right-handed orthonormal frame of two given axes: the y axis keeps its direction and the
// x axis is replaced by the part of the given one orthogonal to it.
tk::matrix3 orthonormal_frame(const tk::matrix3& given)
{
    // Column 0 stays zero on entry to orthonormalise_frame, because y and z = x cross y already
    // fix the frame. For y = (0,1,0) and a slightly skew x = (1,0.1,0), z is (0,0,1) and the new x
    // is (1,0,0). Parallel axes, or axes left at zero, make the cross product vanish and end in
    // the error.
    const tk::vec3 x = tk::column(given, 0), y = tk::column(given, 1);
    tk::matrix3 e{};
    set_column(e, 1, y);
    set_column(e, 2, tk::cross(x, y));
    if (tk::orthonormalise_frame(e) != 0) throw fatal_error(incorrect);
    return e;
}

// These wrap single numbers and matrix columns as spans, so that every keyword goes through the
// same read_values call. The spans point into the caller's object and values are stored there
// directly.
std::span<float> one(float& v) { return {&v, 1}; }
std::span<std::int32_t> one(std::int32_t& v) { return {&v, 1}; }
std::span<float> vector_at(tk::matrix3& m, int column) { return {m.data() + 3 * column, 3}; }

}  // namespace

labcoord_input default_labcoord_input()
{
    labcoord_input in;
    tk::diffraction_parameters& g = in.geometry;
    g.orgx = -9999.9f;
    g.orgy = -9999.9f;
    g.wavelength = -1.0f;
    // With zero axes a file that lacks either detector axis cannot get through orthonormal_frame,
    // so a missing keyword is reported instead of being replaced by a default direction.
    g.detector_axes = {};
    return in;
}

labcoord_input read_labcoord_input(std::FILE* f)
{
    labcoord_input in = default_labcoord_input();
    tk::diffraction_parameters& g = in.geometry;
    // Occurrences of SEGMENT_ORGX=, SEGMENT_ORGY=, SEGMENT_DISTANCE= and the two segment axes.
    std::array<std::size_t, 5> occurrences{};
    keyword_line line;
    for (;;) {
        const line_status st = read_keyword_line(f, input_buffer, true, line);
        if (st == line_status::end_of_file) break;
        if (st == line_status::error) throw fatal_error(cannot_read);
        // Every key below ends in an equals sign, so a line without one has nothing to offer.
        if (line.equals == 0) continue;

        // Values are taken from directly behind the key. On failure the message quotes the first
        // 80 characters of the line, so that the user can find it in the file.
        const auto read_at = [&line](int p, std::string_view key, auto values) {
            if (read_values(line.range(p + int(key.size()), line.end), values) != value_status::ok)
                throw fatal_error(std::vector<std::string>{line.buf.substr(0, echo_width), illegal_value});
        };
        // Positions count from 1 and 0 means not found. The blank that starts each key matters: it
        // keeps " ORGX=" from matching inside " SEGMENT_ORGX=". A keyword repeated on a later line
        // overwrites the earlier value.
        const auto take = [&](std::string_view key, auto values) {
            if (const int p = find_keyword(line, key, 1, line.end)) read_at(p, key, values);
        };
        take(" ROTATION_AXIS=", std::span<float>(g.rotation_axis));
        take(" OSCILLATION_RANGE=", one(g.oscillation_range));
        take(" X-RAY_WAVELENGTH=", one(g.wavelength));
        take(" INCIDENT_BEAM_DIRECTION=", std::span<float>(g.incident_beam));
        take(" FRACTION_OF_POLARIZATION=", one(in.fraction_of_polarization));
        take(" POLARIZATION_PLANE_NORMAL=", std::span<float>(in.polarization_plane_normal));
        take(" NX=", one(g.nx));
        take(" NY=", one(g.ny));
        take(" QX=", one(g.qx));
        take(" QY=", one(g.qy));
        take(" DIRECTION_OF_DETECTOR_X-AXIS=", vector_at(g.detector_axes, 0));
        take(" DIRECTION_OF_DETECTOR_Y-AXIS=", vector_at(g.detector_axes, 1));
        take(" ORGX=", one(g.orgx));
        take(" ORGY=", one(g.orgy));
        take(" DETECTOR_DISTANCE=", one(g.distance));

        // Every SEGMENT= of the line opens a segment, unless at most one character follows it.
        static constexpr std::string_view segment_key = " SEGMENT=";
        // The key has 9 characters, so one found at position 1 has its values from position 10 on,
        // and the search for a further segment resumes there. This loop must run before the
        // segment keywords are looked up, since they may stand on the same line as the SEGMENT=
        // they belong to.
        for (int from = 1;;) {
            const int p = find_keyword(line, segment_key, from, line.end);
            if (p == 0) break;
            const int q = p + int(segment_key.size());
            if (q >= line.end) break;
            // Tested before the segment is appended, so the list never exceeds the limit.
            if (g.segments.size() >= labcoord_max_segments)
                throw fatal_error(std::vector<std::string>{
                    too_many, "                MAXIMUM NUMBER IS " + std::to_string(labcoord_max_segments)});
            tk::segment_parameters& s = g.segments.emplace_back();
            // As with the detector, zero axes make complete_labcoord_frames refuse a segment whose
            // directions were not given.
            s.axes = {};
            // The four numbers come in the order x1, x2, y1, y2 and are read into one array
            // because read_values fills a contiguous span.
            std::array<std::int32_t, 4> window{};
            read_at(p, segment_key, std::span<std::int32_t>(window));
            s.x1 = window[0];
            s.x2 = window[1];
            s.y1 = window[2];
            s.y2 = window[3];
            from = q;
        }

        // The k-th occurrence of a segment keyword belongs to the k-th segment.
        const auto take_segment = [&](std::size_t which, std::string_view key, auto member) {
            const int p = find_keyword(line, key, 1, line.end);
            if (p == 0) return;
            // The new count must equal the number of segments opened so far. If two segments are
            // open and SEGMENT_ORGX= turns up for the first time, 1 differs from 2 and the run
            // stops, as the value would land in the wrong segment. A keyword ahead of any SEGMENT=
            // gives 1 against 0, so back() is never called on an empty list.
            if (++occurrences[which] != g.segments.size()) throw fatal_error(incorrect);
            read_at(p, key, member(g.segments.back()));
        };
        take_segment(0, " DIRECTION_OF_SEGMENT_X-AXIS=", [](tk::segment_parameters& s) { return vector_at(s.axes, 0); });
        take_segment(1, " DIRECTION_OF_SEGMENT_Y-AXIS=", [](tk::segment_parameters& s) { return vector_at(s.axes, 1); });
        take_segment(2, " SEGMENT_ORGX=", [](tk::segment_parameters& s) { return one(s.orgx); });
        take_segment(3, " SEGMENT_ORGY=", [](tk::segment_parameters& s) { return one(s.orgy); });
        take_segment(4, " SEGMENT_DISTANCE=", [](tk::segment_parameters& s) { return one(s.distance); });
    }
    // What the geometry files refuse would trap in the arithmetic of the coordinates.
    const std::string problem = toolkit::physical_problem(g);
    // Checked only after the last line, because the keywords may come in any order and the values
    // are complete only then.
    if (!problem.empty()) throw fatal_error("  !!! ERROR !!! ILLEGAL VALUE IN QEM.INP: " + problem);
    return in;
}

// Has to run between reading and labcoord_geometry: the reader leaves the normals unset, and may
// leave the segment list empty.
void complete_labcoord_frames(labcoord_input& in)
{
    tk::diffraction_parameters& g = in.geometry;
    g.detector_axes = orthonormal_frame(g.detector_axes);
    for (tk::segment_parameters& s : g.segments) s.axes = orthonormal_frame(s.axes);
    // The substitute segment covers pixels 1..nx by 1..ny with no shift and no rotation against
    // the detector. It is added after the loop above because its identity axes need no completion.
    // Segment number 1 is then the only one that labcoord_points accepts.
    if (g.segments.empty()) {
        tk::segment_parameters& s = g.segments.emplace_back();
        s.x1 = 1;
        s.x2 = g.nx;
        s.y1 = 1;
        s.y2 = g.ny;
        s.orgx = s.orgy = s.distance = 0;
        s.axes = tk::identity_matrix3;
    }
}

// Expects completed frames, so the axes printed are the orthonormal ones used in the calculation,
// which can differ from those typed in the file.
void write_labcoord_header(tk::report_sink& report, const labcoord_input& in)
{
    static const fortran_format size_line("(' NX=',I6,'  NY=',I6,'    QX=',F10.6,'  QY=',F10.6)");
    static const fortran_format count_line("(' NUMBER OF DETECTOR SEGMENTS',I4)");
    static const fortran_format window_line("(' #',I5,'  SEGMENT=',4I5,'  ! x1,x2,y1,y2 (pixel units)')");
    static const fortran_format origin_line("('    SEGMENT_ORGX=',F10.2,'   SEGMENT_ORGY=',F10.2)");
    static const fortran_format distance_line("('    SEGMENT_DISTANCE=',F9.2)");
    static const fortran_format segment_axis_line("(A,3F10.6)");
    static const fortran_format detector_axis_line("(A,3F10.5)");
    static const fortran_format detector_origin_line("(' ORGX=',F10.2,'  ORGY=',F10.2,'    DETECTOR_DISTANCE=',F10.3)");
    static const fortran_format rotation_line("(' ROTATION_AXIS=',3F10.6,'    OSCILLATION_RANGE=',F10.4)");
    static const fortran_format beam_line("(' INCIDENT_BEAM_DIRECTION=  ',3F10.6,'  X-RAY_WAVELENGTH=',F15.6)");
    static const fortran_format polarization_line(
        "(' POLARIZATION_PLANE_NORMAL=',3F10.6,'  FRACTION_OF_POLARIZATION=',F8.3)");
    const tk::diffraction_parameters& g = in.geometry;
    report.line("");
    report.line(" ***** LABCOORD *****          ");
    report.line("");
    report.line(" INPUT PARAMETER VALUES");
    report.line(" ----------------------");
    report.line(size_line(g.nx, g.ny, g.qx, g.qy));
    report.line(count_line(g.segments.size()));
    // The format is a parameter because segment axes are printed with six decimals and detector
    // axes with five.
    const auto axis = [](const char* label, const tk::matrix3& m, int j, const fortran_format& f) {
        const tk::vec3 v = tk::column(m, j);
        return f(label, v[0], v[1], v[2]);
    };
    for (std::size_t k = 0; k < g.segments.size(); ++k) {
        const tk::segment_parameters& s = g.segments[k];
        // The printed number starts at 1 and is the one to type in the point loop.
        report.line(window_line(k + 1, s.x1, s.x2, s.y1, s.y2));
        report.line(origin_line(s.orgx, s.orgy));
        report.line(distance_line(s.distance));
        report.line(axis("    DIRECTION_OF_SEGMENT_X-AXIS=", s.axes, 0, segment_axis_line));
        report.line(axis("    DIRECTION_OF_SEGMENT_Y-AXIS=", s.axes, 1, segment_axis_line));
    }
    report.line("");
    report.line(axis(" DIRECTION_OF_DETECTOR_X-AXIS=", g.detector_axes, 0, detector_axis_line));
    report.line(axis(" DIRECTION_OF_DETECTOR_Y-AXIS=", g.detector_axes, 1, detector_axis_line));
    report.line(detector_origin_line(g.orgx, g.orgy, g.distance));
    const tk::vec3& r = g.rotation_axis;
    const tk::vec3& b = g.incident_beam;
    const tk::vec3& p = in.polarization_plane_normal;
    report.line(rotation_line(r[0], r[1], r[2], g.oscillation_range));
    report.line(beam_line(b[0], b[1], b[2], g.wavelength));
    report.line(polarization_line(p[0], p[1], p[2], in.fraction_of_polarization));
}

std::vector<tk::segment_geometry_record> labcoord_geometry(const labcoord_input& in)
{
    std::vector<tk::segment_geometry_record> records;
    // Any result that is not above zero ends the run, so callers only ever receive a usable set of
    // records.
    if (!(tk::laboratory_segments(in.geometry, records) > 0)) throw fatal_error(vanishing);
    return records;
}

void labcoord_points(tk::report_sink& report, std::span<const tk::segment_geometry_record> segments,
                     std::FILE* points)
{
    static const fortran_format point_line("(F8.2,F8.2,I6,' Lab coordinates (mm): ',3F10.2)");
    free_format_stream in(points);
    for (;;) {
        report.console("");
        report.console(prompt);
        // Flushed before the read waits for typing, so that the prompt and earlier results are not
        // held back in a buffer.
        report.flush();
        float x = 0, y = 0;
        std::int32_t k = 0;
        value_status st = in.read(x);
        // Each read runs only if the one before succeeded, so st holds the first failure of the
        // entry and a half-typed entry is never evaluated.
        if (st == value_status::ok) st = in.read(y);
        if (st == value_status::ok) st = in.read(k);
        // The end of the input ends the run as a segment number out of range does.
        if (st == value_status::ran_out) return;
        if (st == value_status::unreadable) throw fatal_error(unreadable_entry);
        // k < 1 is tested first, since a negative k converted to size_t would become a huge
        // number. Typing 0 is thus a normal way to finish.
        if (k < 1 || std::size_t(k) > segments.size()) return;
        const tk::segment_geometry_record& s = segments[std::size_t(k - 1)];
        tk::vec3 v;
        // a and b are the steps in mm for one pixel in x and y, and c is the point at pixel (0,0).
        // With a = (0.1,0,0), b = (0,0.1,0) and c = (-50,-50,100), pixel (600,500) lies at
        // (10,0,100). The pixel is not compared with the segment's window, so a position outside
        // it is extrapolated in the same plane.
        for (std::size_t i = 0; i < 3; ++i) v[i] = x * s.a[i] + y * s.b[i] + s.c[i];
        report.both("");
        report.both(point_line(x, y, k, v[0], v[1], v[2]));
    }
}

int labcoord_program(std::FILE* points)
{
    tk::report_sink report("LABCOORD.LP");
    // The second name is used only when QEM.INP does not exist. A QEM.INP that exists but cannot
    // be opened stops the run instead of falling back.
    const char* name = ::access("QEM.INP", F_OK) == 0 ? "QEM.INP" : "nQEM.INP";
    labcoord_input in;
    {
        const input_file f = open_input_file(name);
        if (!f) throw fatal_error(cannot_read);
        in = read_labcoord_input(f.get());
    }
    complete_labcoord_frames(in);
    write_labcoord_header(report, in);
    // The header is flushed before the geometry is computed, so the parameters are already in the
    // report if labcoord_geometry throws.
    report.flush();
    const std::vector<tk::segment_geometry_record> segments = labcoord_geometry(in);
    labcoord_points(report, segments, points);
    report.close();
    return 0;
}

}  // namespace qem::celltools

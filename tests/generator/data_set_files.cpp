// Frame headers, QEM.INP and truth file of a synthetic data set, and the writing of frames.
#include "tests/generator/data_set_files.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <zlib.h>

#include "frames/cbf_writer.hpp"
#include "frames/frame_image.hpp"
#include "toolkit/atomic_file.hpp"
#include "toolkit/error.hpp"

namespace qem::generator {

// Builds the text of frame headers, QEM.INP and the truth file, and puts frames and text files on
// disk. Most numbers in QEM.INP and the truth file pass through real_text or vector_text, so they
// read back exactly, while frame headers use fixed printf formats. qem_inp_text and truth_text
// assemble their files from smaller pieces that also stand alone for other generators. The
// builders only return strings; write_frame and write_text_file do the output, the first reporting
// a status and the second ending in a fatal error.
std::string real_text(double v)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
    // Whole numbers come out of to_chars bare, so 90 becomes "90.0", while 0.1 and 1e+30 already
    // qualify. The "n" in the search set keeps "inf" and "nan" from getting a suffix.
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

// There is no space before or after the three numbers, so callers add their own separators: (1, 0,
// 0) gives "1.0 0.0 0.0".
std::string vector_text(const vec3& v) { return real_text(v[0]) + " " + real_text(v[1]) + " " + real_text(v[2]); }

namespace {

std::string format(const char* fmt, double a)
{
    // snprintf cuts a longer result to 127 characters instead of running past the buffer. The
    // format string must hold exactly one conversion for a double, or two in the overload below.
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, a);
    return buf;
}

std::string format(const char* fmt, double a, double b)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

// The tolerance is absolute, so the vector should have unit length, as the caller ensures with
// unit(). The opposite direction, (-1, 0, 0), does not count as along x.
bool along_x(const vec3& v) { return std::fabs(v[1]) < 1e-12 && std::fabs(v[2]) < 1e-12 && v[0] > 0; }

void add_segments(std::string& s, const experiment& e, bool qem_inp)
{
    // A single segment is left out of QEM.INP, where the detector's own axes, origin and distance
    // stand for it. The truth file lists it all the same, so its readers find a SEGMENT= line for
    // every segment.
    if (e.segments.size() < 2 && qem_inp) return;
    for (const detector_segment& g : e.segments) {
        const std::string window = std::to_string(g.x1) + " " + std::to_string(g.x2) + " " + std::to_string(g.y1) +
                                   " " + std::to_string(g.y2);
        if (qem_inp) {
            s += "SEGMENT= " + window + "\n";
            s += "  DIRECTION_OF_SEGMENT_X-AXIS= " + vector_text(g.axis_x) + "\n";
            s += "  DIRECTION_OF_SEGMENT_Y-AXIS= " + vector_text(g.axis_y) + "\n";
            s += "  SEGMENT_ORGX= " + real_text(g.orgxs) + "  SEGMENT_ORGY= " + real_text(g.orgys) + "\n";
            s += "  SEGMENT_DISTANCE= " + real_text(g.fs) + "\n";
        } else {
            // The truth file needs one line per segment, with the values in the fixed order
            // window, origin, distance, x axis, y axis.
            s += "SEGMENT= " + window + " " + real_text(g.orgxs) + " " + real_text(g.orgys) + " " + real_text(g.fs) + " " +
                 vector_text(g.axis_x) + " " + vector_text(g.axis_y) + "\n";
        }
    }
}

bool gzip_file(const std::string& plain, const std::string& packed)
{
    std::ifstream in(plain, std::ios::binary);
    if (!in) return false;
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Zeroed fields make zlib use its own allocation functions; deflateInit2 reads them, so they
    // must be set before the call.
    z_stream z{};
    // 15 + 16: a gzip wrapper (no file name, modification time 0) around the deflate stream.
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // deflateBound is valid only after deflateInit2, as it depends on the chosen settings and
    // wrapper. Room for the worst case lets one deflate call with Z_FINISH take all the input and
    // end the stream.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    // zlib's input pointer is usually declared non-const, hence the cast; deflate only reads
    // through it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    const std::size_t n = out.size() - z.avail_out;
    deflateEnd(&z);
    // Any other result means an incomplete stream. Returning before the output file is opened
    // keeps such data from reaching the packed name.
    if (rc != Z_STREAM_END) return false;
    toolkit::atomic_output_file f(packed);
    return f.ok() && f.write(out.data(), n) && f.commit();
}

}  // namespace

std::string frame_name(const simulation_options& o, int frame)
{
    std::string name = o.name_template;
    const std::size_t first = name.find('?');
    std::size_t last = name.find_first_not_of('?', first);
    // A run that reaches the end of the template has no character after it, so its end is the
    // string's length.
    if (last == std::string::npos) last = name.size();
    std::string digits = std::to_string(frame);
    digits.insert(0, (last - first) - digits.size(), '0');
    name.replace(first, last - first, digits);
    return name;
}

std::vector<std::string> frame_header_lines(const experiment& e, int index)
{
    const simulation_options& o = e.options;
    // Multiplying by the index instead of adding up steps keeps rounding errors from growing along
    // the data set. With a start of 10 and steps of 0.1, index 5 begins at 10.5.
    const double start = o.starting_angle + index * o.oscillation;
    // The header's beam position is where the direct beam meets the (first) detector plane,
    // counted in pixels from the outer corner of the first pixel.
    double bx = o.orgx, by = o.orgy;
    e.project(0, e.s0, bx, by);
    // Lengths are converted from millimetres: qx = 0.172 is printed as 172e-6 m and a distance of
    // 200 as 0.20000 m. Subtracting 0.5 moves the beam position from coordinates with the first
    // pixel's centre at 1 to ones with its outer edge at 0, so 1.0 becomes 0.5.
    std::vector<std::string> h = {
        "# Detector: QEM synthetic pixel-array detector, S/N 00-0000",
        "# 2025-01-01T00:00:00.000",
        format("# Pixel_size %ge-6 m", o.qx * 1000) + format(" x %ge-6 m", o.qy * 1000),
        "# Sensor_thickness 0.000000 m",
        format("# Exposure_time %.7f s", o.exposure),
        format("# Exposure_period %.7f s", o.exposure),
        "# Tau = 0 s",
        "# Count_cutoff " + std::to_string(o.overload) + " counts",
        "# Threshold_setting: 6199 eV",
        "# N_excluded_pixels = 0",
        format("# Wavelength %.5f A", o.wavelength),
        format("# Detector_distance %.5f m", o.distance / 1000),
        format("# Beam_xy (%.2f, %.2f) pixels", bx - 0.5, by - 0.5),
        "# Flux 0.000000",
        "# Filter_transmission 1.0000",
        format("# Start_angle %.4f deg.", start),
        format("# Angle_increment %.4f deg.", o.oscillation),
        "# Detector_2theta 0.0000 deg.",
        format("# Polarization %.3f", o.polarization),
        "# Alpha 0.0000 deg.",
        "# Kappa 0.0000 deg.",
        format("# Phi %.4f deg.", start),
        format("# Phi_increment %.4f deg.", o.oscillation),
        "# Chi 0.0000 deg.",
    };
    // Other axes get no line, so the header then says nothing of the axis; ROTATION_AXIS= in
    // QEM.INP and the truth file gives it in every case.
    if (along_x(unit(o.rotation_axis))) h.push_back("# Oscillation_axis X");
    h.push_back("# N_oscillations 1");
    return h;
}

std::int32_t write_frame(const experiment& e, const std::string& name, std::span<const std::int32_t> image,
                         int index)
{
    const std::vector<std::string> lines = frame_header_lines(e, index);
    // The convention of pixel-array detector frames, so that other programs read the geometry.
    const std::int32_t st = frames::write_cbf_frame(name, lines, image, e.options.nx, e.options.ny, "GENERIC_MINI");
    // A failed CBF write is returned with its own status, and no compression is tried.
    if (st != frames::frame_status::ok || !e.options.gzip) return st;
    const bool ok = gzip_file(name, name + ".gz");
    // The plain frame is only the input of the compression and goes whether or not that worked. It
    // must stay until gzip_file has read it.
    std::remove(name.c_str());
    return ok ? frames::frame_status::ok : frames::frame_status::unwritable;
}

std::string qem_inp_rotation_lines(const experiment& e)
{
    const simulation_options& o = e.options;
    std::string s;
    s += "STARTING_FRAME= " + std::to_string(o.starting_frame) + "\n";
    s += "STARTING_ANGLE= " + real_text(o.starting_angle) + "\n";
    s += "OSCILLATION_RANGE= " + real_text(o.oscillation) + "\n";
    // Vectors are written as the options hold them, without being scaled to unit length.
    s += "ROTATION_AXIS= " + vector_text(o.rotation_axis) + "\n";
    s += "X-RAY_WAVELENGTH= " + real_text(o.wavelength) + "\n";
    s += "INCIDENT_BEAM_DIRECTION= " + vector_text(o.beam) + "\n";
    s += "FRACTION_OF_POLARIZATION= " + real_text(o.polarization) + "\n";
    s += "POLARIZATION_PLANE_NORMAL= " + vector_text(o.polarization_normal) + "\n";
    return s;
}

std::string qem_inp_space_group_lines(const experiment& e)
{
    std::string s = "SPACE_GROUP_NUMBER= " + std::to_string(e.options.space_group) + "\n";
    s += "UNIT_CELL_CONSTANTS=";
    // The cell is rounded to four decimals here, so 78.12346 reads 78.1235. The truth file keeps
    // the full value, and a comparison of the two must allow for that.
    for (double c : e.cell) s += " " + format("%.4f", c);
    return s + "\n";
}

std::string qem_inp_detector_lines(const experiment& e)
{
    const simulation_options& o = e.options;
    std::string s = "DETECTOR= PILATUS\n";
    s += "NX= " + std::to_string(o.nx) + "  NY= " + std::to_string(o.ny) + "  QX= " + real_text(o.qx) +
         "  QY= " + real_text(o.qy) + "\n";
    // The same option supplies Count_cutoff in the frame headers, OVERLOAD= in the truth file and
    // the limit in truth_records, so all of them agree.
    return s + "OVERLOAD= " + std::to_string(o.overload) + "\n";
}

std::string qem_inp_detector_position_lines(const experiment& e)
{
    const simulation_options& o = e.options;
    std::string s;
    s += "DIRECTION_OF_DETECTOR_X-AXIS= " + vector_text(o.detector_x) + "\n";
    s += "DIRECTION_OF_DETECTOR_Y-AXIS= " + vector_text(o.detector_y) + "\n";
    s += "ORGX= " + real_text(o.orgx) + "  ORGY= " + real_text(o.orgy) + "\n";
    s += "DETECTOR_DISTANCE= " + real_text(o.distance) + "\n";
    add_segments(s, e, true);
    return s;
}

std::string qem_inp_text(const experiment& e)
{
    const simulation_options& o = e.options;
    // The ranges include both ends: starting at frame 1, 90 frames end at 90.
    const int last = o.starting_frame + o.frames - 1;
    // Enough frames to cover 5 degrees, at least one and at most all. Steps of 0.1 give 50 frames,
    // 0.3 gives 16.67 and so 17, and 10 gives 1. The 1e-9 stops a quotient that rounding left just
    // above a whole number from adding a frame.
    const int background_frames = std::min(o.frames, std::max(1, static_cast<int>(std::ceil(5.0 / o.oscillation - 1e-9))));
    std::string s;
    s += "! QEM.INP of a synthetic rotation data set (seed " + std::to_string(o.seed) + "); the true values are in " +
         o.truth_name + ".\n";
    s += "! JOB= is left out, so all steps run.\n";
    s += "NAME_TEMPLATE_OF_DATA_FRAMES= " + o.name_template + " CBF\n";
    s += "DATA_RANGE= " + std::to_string(o.starting_frame) + " " + std::to_string(last) + "\n";
    s += "BACKGROUND_RANGE= " + std::to_string(o.starting_frame) + " " +
         std::to_string(o.starting_frame + background_frames - 1) + "\n";
    s += "SPOT_RANGE= " + std::to_string(o.starting_frame) + " " + std::to_string(last) + "\n";
    s += qem_inp_rotation_lines(e);
    s += "AIR= 0.0   ! the simulation has no air absorption\n";
    // Without this option QEM.INP names neither space group nor cell, and whatever reads it has to
    // do without them; the truth file still states both.
    if (o.state_space_group) s += qem_inp_space_group_lines(e);
    s += qem_inp_detector_lines(e);
    s += "SENSOR_THICKNESS= 0.0   ! no parallax in the simulated detector\n";
    s += qem_inp_detector_position_lines(e);
    s += "TRUSTED_REGION= 0.0 1.42\n";
    s += "VALUE_RANGE_FOR_TRUSTED_DETECTOR_PIXELS= 6000 30000\n";
    return s;
}

std::string truth_geometry_lines(const experiment& e)
{
    const simulation_options& o = e.options;
    std::string s;
    s += "SEED= " + std::to_string(o.seed) + "\n";
    s += "SPACE_GROUP_NUMBER= " + std::to_string(o.space_group) + "\n";
    s += "UNIT_CELL_CONSTANTS=";
    for (double c : e.cell) s += " " + real_text(c);
    s += "\n";
    // The cell axes are the columns of axes0; taking rows would give a different set of vectors.
    s += "UNIT_CELL_A-AXIS= " + vector_text(column(e.axes0, 0)) + "\n";
    s += "UNIT_CELL_B-AXIS= " + vector_text(column(e.axes0, 1)) + "\n";
    s += "UNIT_CELL_C-AXIS= " + vector_text(column(e.axes0, 2)) + "\n";
    s += "X-RAY_WAVELENGTH= " + real_text(o.wavelength) + "\n";
    s += "INCIDENT_BEAM_DIRECTION= " + vector_text(o.beam) + "\n";
    s += "ROTATION_AXIS= " + vector_text(o.rotation_axis) + "\n";
    s += "STARTING_ANGLE= " + real_text(o.starting_angle) + "\n";
    s += "OSCILLATION_RANGE= " + real_text(o.oscillation) + "\n";
    s += "STARTING_FRAME= " + std::to_string(o.starting_frame) + "\n";
    s += "NUMBER_OF_FRAMES= " + std::to_string(o.frames) + "\n";
    s += "NX= " + std::to_string(o.nx) + " NY= " + std::to_string(o.ny) + " QX= " + real_text(o.qx) +
         " QY= " + real_text(o.qy) + "\n";
    s += "ORGX= " + real_text(o.orgx) + "\n";
    s += "ORGY= " + real_text(o.orgy) + "\n";
    s += "DETECTOR_DISTANCE= " + real_text(o.distance) + "\n";
    s += "DIRECTION_OF_DETECTOR_X-AXIS= " + vector_text(o.detector_x) + "\n";
    s += "DIRECTION_OF_DETECTOR_Y-AXIS= " + vector_text(o.detector_y) + "\n";
    add_segments(s, e, false);
    s += "FRACTION_OF_POLARIZATION= " + real_text(o.polarization) + "\n";
    s += "POLARIZATION_PLANE_NORMAL= " + vector_text(o.polarization_normal) + "\n";
    s += "BEAM_DIVERGENCE_E.S.D.= " + real_text(o.divergence) + "\n";
    s += "REFLECTING_RANGE_E.S.D.= " + real_text(o.mosaicity) + "\n";
    // The drift axis and the resolution limit are read from the experiment, not from its options.
    // The axis is listed even when the drift rate is 0.
    s += "DRIFT_AXIS= " + vector_text(e.drift_axis) + "\n";
    s += "DRIFT_RATE= " + real_text(o.drift) + "\n";
    s += "RESOLUTION_LIMIT= " + real_text(e.d_min) + "\n";
    s += "WILSON_B= " + real_text(o.wilson_b) + "\n";
    s += "MEAN_INTENSITY= " + real_text(o.mean_intensity) + "\n";
    return s;
}

std::string truth_drift_lines(const experiment& e)
{
    const simulation_options& o = e.options;
    std::string s;
    if (o.drift != 0)
        for (int i = 0; i < o.frames; ++i) {
            // The drift is taken at the middle of the frame: from angle 0 in steps of 0.5, i = 3
            // gives 1.75. The spindle rotation itself is not applied, so the axes remain those at
            // spindle angle 0.
            const mat3 a = e.drift_at(o.starting_angle + (i + 0.5) * o.oscillation) * e.axes0;
            s += "FRAME_CELL_AXES= " + std::to_string(o.starting_frame + i) + " " + vector_text(column(a, 0)) + " " +
                 vector_text(column(a, 1)) + " " + vector_text(column(a, 2)) + "\n";
        }
    return s;
}

// Entry i of records must belong to entry i of reflections, and records must be at least as long,
// since it is indexed without a check.
std::string truth_text(const experiment& e, std::span<const predicted_reflection> reflections,
                       std::span<const truth_record> records, const std::string& defect_lines)
{
    const simulation_options& o = e.options;
    std::string s;
    s += "# Truth of a synthetic rotation data set; the format is described in tests/generator/data_set_files.hpp.\n";
    s += truth_geometry_lines(e);
    s += "BACKGROUND= " + real_text(o.background) + "\n";
    s += "SOLVENT_RING= " + real_text(o.solvent_ring) + "\n";
    s += "GAIN= " + real_text(o.gain) + "\n";
    s += "DARK_OFFSET= " + std::to_string(o.dark) + "\n";
    // Left out at zero, so a missing line means no read noise. The optional items below follow the
    // same pattern.
    if (o.read_noise > 0) s += "READ_NOISE= " + real_text(o.read_noise) + "\n";
    if (!o.module_offsets.empty()) {
        s += "MODULE_OFFSETS=";
        for (int m : o.module_offsets) s += " " + std::to_string(m);
        s += "\n";
    }
    s += "OVERLOAD= " + std::to_string(o.overload) + "\n";
    s += "SATURATION= " + std::to_string(e.saturation) + "\n";
    s += std::string("NOISE= ") + (o.noise ? "TRUE" : "FALSE") + "\n";
    s += "MODULES= " + std::to_string(o.modules[0]) + " " + std::to_string(o.modules[1]) + " " +
         std::to_string(o.modules[2]) + " " + std::to_string(o.modules[3]) + "\n";
    // Either setting brings out both lines, so a reader never finds half of the pair: scale 1 with
    // B 0.5 gives DECAY_SCALE= 1.0 and DECAY_B= 0.5.
    if (o.decay_scale != 1 || o.decay_b != 0) {
        s += "DECAY_SCALE= " + real_text(o.decay_scale) + "\n";
        s += "DECAY_B= " + real_text(o.decay_b) + "\n";
    }
    if (o.pseudo_translation != vec3{0, 0, 0}) {
        s += "PSEUDO_TRANSLATION= " + vector_text(o.pseudo_translation) + "\n";
        s += "PSEUDO_WEAKNESS= " + real_text(o.pseudo_weakness) + "\n";
    }
    if (o.ice_rings > 0)
        for (const ice_ring& r : hexagonal_ice_rings) s += "ICE_RING= " + real_text(r.d) + "\n";
    // Defect and drift lines have to come before NUMBER_OF_REFLECTIONS=, which closes the keyed
    // part of the file; after it a reader expects columns.
    s += defect_lines;
    s += truth_drift_lines(e);
    s += "NUMBER_OF_REFLECTIONS= " + std::to_string(reflections.size()) + "\n";
    s += "#    h    k    l     intensity            lp         total      recorded          x          y"
         "           z          phi     zeta seg full ovl\n";
    // With every value inside its column a line takes 143 characters, newline included. Widths are
    // minimums, and the spaces between columns keep wider values apart. A new column must be added
    // to the heading above too.
    char line[256];
    for (std::size_t i = 0; i < reflections.size(); ++i) {
        const predicted_reflection& r = reflections[i];
        const truth_record& t = records[i];
        // Segments are counted from 0 in memory and from 1 in the file.
        std::snprintf(line, sizeof line,
                      "%5d %5d %5d %13.6e %13.6e %13.6e %13.6e %10.4f %10.4f %11.5f %12.6f %8.5f %3d %4d %3d\n",
                      r.hkl[0], r.hkl[1], r.hkl[2], r.intensity, r.lp, r.total(), t.recorded, r.x, r.y, r.z, r.phi,
                      r.zeta, r.segment + 1, t.full ? 1 : 0, t.overloaded ? 1 : 0);
        s += line;
    }
    return s;
}

void write_text_file(const std::string& name, const std::string& text)
{
    toolkit::atomic_output_file f(name);
    // The tests run in order and stop at the first failure, so commit is reached only after the
    // whole text was written.
    if (!f.ok() || !f.write(text) || !f.commit()) fail("CANNOT WRITE " + name);
}

}  // namespace qem::generator

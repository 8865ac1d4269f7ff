// Reading and checking the keyword header of VIVOVADOD.HKL.
#include "correction/vivovadod_header.hpp"

#include <cmath>
#include <string_view>

#include "control/input_reader.hpp"
#include "frames/frame_file.hpp"
#include "toolkit/error.hpp"
#include "toolkit/text.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::correction {

namespace {

using control::input_line;

// Turns the text header of the reflection file into one checked record of the experiment. rdheader
// fetches the lines one by one and hands those holding an "=" to header_reader, which tries a
// fixed table of keywords on each and stores the values it finds. The record starts out with
// marker values that stand for "not given", so finish can tell at the end what is missing; it also
// normalises the axes. Segment keywords depend on the SEGMENT= lines read before them, so the
// order of the lines matters. Errors go to the report's fatal calls, and the code after them
// relies on their ending the step.
enum class header_key {
    name_template, starting_frame, starting_angle, oscillation_range, rotation_axis, wavelength,
    incident_beam, space_group, cell, a_axis, b_axis, c_axis, beam_divergence, reflecting_range,
    profile_fitting, minpk, cut, variance_model, image_gap, detector, nx, ny, qx, qy, orgx, orgy,
    distance, detector_x, detector_y, segment, segment_orgx, segment_orgy, segment_distance,
    segment_x, segment_y, items
};

// The leading blank keeps a short keyword from matching the tail of a longer one: " ORGX=" does
// not occur in " SEGMENT_ORGX=". The closing "=" is part of the text, so the value begins right
// after it.
struct keyword {
    std::string_view text;  // with the blank that must precede it
    header_key key;
};

// In the order in which a line is searched: a SEGMENT= line opens its segment before the
// segment keywords on the same line are taken.
constexpr keyword keywords[] = {
    {" NAME_TEMPLATE_OF_DATA_FRAMES=", header_key::name_template},
    {" STARTING_FRAME=", header_key::starting_frame},
    {" STARTING_ANGLE=", header_key::starting_angle},
    {" OSCILLATION_RANGE=", header_key::oscillation_range},
    {" ROTATION_AXIS=", header_key::rotation_axis},
    {" X-RAY_WAVELENGTH=", header_key::wavelength},
    {" INCIDENT_BEAM_DIRECTION=", header_key::incident_beam},
    {" SPACE_GROUP_NUMBER=", header_key::space_group},
    {" UNIT_CELL_CONSTANTS=", header_key::cell},
    {" UNIT_CELL_A-AXIS=", header_key::a_axis},
    {" UNIT_CELL_B-AXIS=", header_key::b_axis},
    {" UNIT_CELL_C-AXIS=", header_key::c_axis},
    {" BEAM_DIVERGENCE_E.S.D.=", header_key::beam_divergence},
    {" REFLECTING_RANGE_E.S.D.=", header_key::reflecting_range},
    {" PROFILE_FITTING=", header_key::profile_fitting},
    {" MINPK=", header_key::minpk},
    {" CUT=", header_key::cut},
    {" VARIANCE_MODEL=", header_key::variance_model},
    {" MAXIMUM_IMAGE_GAP_FOR_ADDING_PARTIALS=", header_key::image_gap},
    {" DETECTOR=", header_key::detector},
    {" NX=", header_key::nx},
    {" NY=", header_key::ny},
    {" QX=", header_key::qx},
    {" QY=", header_key::qy},
    {" ORGX=", header_key::orgx},
    {" ORGY=", header_key::orgy},
    {" DETECTOR_DISTANCE=", header_key::distance},
    {" DIRECTION_OF_DETECTOR_X-AXIS=", header_key::detector_x},
    {" DIRECTION_OF_DETECTOR_Y-AXIS=", header_key::detector_y},
    {" SEGMENT=", header_key::segment},
    {" SEGMENT_ORGX=", header_key::segment_orgx},
    {" SEGMENT_ORGY=", header_key::segment_orgy},
    {" SEGMENT_DISTANCE=", header_key::segment_distance},
    {" DIRECTION_OF_SEGMENT_X-AXIS=", header_key::segment_x},
    {" DIRECTION_OF_SEGMENT_Y-AXIS=", header_key::segment_y},
    {" NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD=", header_key::items},
};

// The first three messages belong to the reading of lines: a failed read, a line or detector size
// that is not acceptable, and a value or "=" that could not be taken. The last belongs to the
// checks of finish.
constexpr std::string_view cannot_read = "CANNOT READ \"VIVOVADOD.HKL\"";
constexpr std::string_view illegal_header = "ILLEGAL HEADER OF FILE \"VIVOVADOD.HKL\"";
constexpr std::string_view corrupted_header = "CORRUPTED HEADER OF \"VIVOVADOD.HKL\"";
constexpr std::string_view missing_parameters = "MISSING PARAMETERS OR DISALLOWED VALUES ON \"VIVOVADOD.HKL\"";

// Exact comparison is enough here, because the marker is only ever copied into a field and never
// calculated.
bool is_set(float v) { return v != header_unset; }

// The range from..from+count must lie within the array. It exists for the detector axes, whose
// last three elements are still unset when they are checked.
template <std::size_t N>
bool all_set(const std::array<float, N>& v, std::size_t from = 0, std::size_t count = N)
{
    for (std::size_t i = from; i < from + count; ++i)
        if (!is_set(v[i])) return false;
    return true;
}

// Makes the frame x, y, n of `e` (x, y given) orthonormal and right-handed, keeping the
// direction of y; false when x and y are (nearly) parallel or y is (nearly) zero.
bool orthonormal_frame(toolkit::matrix3& e)
{
    // The normal is calculated from the two given axes and overwrites elements 6 to 8, whatever
    // they held, before the whole frame is normalised.
    const toolkit::vec3 n = toolkit::cross(toolkit::column(e, 0), toolkit::column(e, 1));
    e[6] = n[0];
    e[7] = n[1];
    e[8] = n[2];
    return toolkit::unorm(e) == 0;
}

// The first blank-delimited word of positions from..to.
std::string_view first_word(const input_line& line, int from, int to)
{
    // Without a word the result is empty, which the PROFILE_FITTING= case takes as TRUE.
    const control::word_span w = control::getstr(line.buf, from, to);
    if (!w.found()) return {};
    return line.range(w.first, w.last);
}

// Used once per header: take_line for every line in file order, then finish. The count of SEGMENT=
// lines carries over from line to line.
class header_reader {
public:
    // segment_count must be at least 1, since finish may fill the first segment itself. The zeroed
    // axes make a segment whose axes are never given fail the frame check in finish.
    header_reader(toolkit::report_sink& report, std::int32_t segment_count) : report_(report), s_(segment_count)
    {
        h_.segments.resize(static_cast<std::size_t>(segment_count));
        for (toolkit::segment_geometry_record& g : h_.segments) {
            g.x1 = g.x2 = g.y1 = g.y2 = 0;
            g.eds.fill(0);
        }
    }

    // Takes the keywords of one significant header line; false when an "=" is left over.
    bool take_line(const input_line& line)
    {
        // The number of "=" signs serves as a check sum: each keyword taken removes one, so an
        // unknown keyword, an empty value or a keyword repeated on the line leaves a remainder.
        // "!NX=512 NY=512 FOO=1" starts at 3, ends at 1 and is refused.
        int equals = line.equals;
        for (const keyword& k : keywords) {
            // Positions in a line count from 1, which leaves 0 free to mean that the keyword is
            // not there.
            const int pos = control::find_keyword(line, k.text);
            if (pos == 0) continue;
            // First position after the "=": " NX=" found at 1 has four characters, so its value
            // starts at 5.
            const int from = pos + static_cast<int>(k.text.size());
            if (from > line.end) continue;  // an empty value is not counted
            if (!take(k.key, line, from)) report_.fatal_free_format(corrupted_header);
            if (consumed_) --equals;
        }
        return equals == 0;
    }

    vivovadod_header finish();

private:
    // The offset lets several keywords share one array: the a, b and c axes go to elements 0, 3
    // and 6 of cell_axes. The caller must keep at + count within N.
    template <std::size_t N>
    bool reals(const input_line& line, int from, std::array<float, N>& out, std::size_t at, int count)
    {
        return control::read_reals(line, from, line.end, out.data() + at, count);
    }
    bool real(const input_line& line, int from, float& out) { return control::read_reals(line, from, line.end, &out, 1); }
    bool integer(const input_line& line, int from, std::int32_t& out)
    {
        return control::read_ints(line, from, line.end, &out, 1);
    }

    // NX= and NY=: a size that no frame can have makes the header illegal; the distortion
    // maps and the segment tables are sized by it.
    bool detector_size(const input_line& line, int from, std::int32_t& out)
    {
        if (!integer(line, from, out)) return false;
        // Only the upper limit is tested here; zero and negative sizes are left to finish, which
        // also catches a size never given.
        if (out > frames::largest_frame_size) report_.fatal_free_format(illegal_header);
        return true;
    }

    // The segment a segment keyword belongs to, or null when its values are to be ignored.
    toolkit::segment_geometry_record* current_segment()
    {
        // At least one SEGMENT= line must have been counted, or the index would be negative; both
        // callers see to that. With s_ = 1, a second SEGMENT= line gives null and the first
        // segment keeps its values.
        return segment_lines_ <= s_ ? &h_.segments[static_cast<std::size_t>(segment_lines_ - 1)] : nullptr;
    }

    bool take(header_key key, const input_line& line, int from);

    toolkit::report_sink& report_;
    std::int32_t s_;
    vivovadod_header h_;
    // Counts surplus SEGMENT= lines too, so that finish can compare it with s_. Zero at the end
    // means that the header describes no segments.
    int segment_lines_ = 0;
    // Second result of take: whether the keyword's "=" may be struck off the count in take_line.
    bool consumed_ = false;
};

// Returns false when the value cannot be read, which take_line turns into a fatal error. A segment
// keyword that comes too early returns true but clears consumed_, so that the line is refused
// through its left-over "=".
bool header_reader::take(header_key key, const input_line& line, int from)
{
    consumed_ = true;
    float ignored = 0;
    std::array<float, 4> scratch{};
    switch (key) {
    case header_key::name_template: {
        std::string_view t = trim(line.range(from, line.end));
        if (t.empty()) return false;
        h_.name_template = fixed(t, header_line_length);
        return true;
    }
    case header_key::starting_frame: return integer(line, from, h_.starting_frame);
    case header_key::starting_angle: return real(line, from, h_.starting_angle);
    case header_key::oscillation_range: return real(line, from, h_.oscillation_range);
    case header_key::rotation_axis: return reals(line, from, h_.rotation_axis, 0, 3);
    case header_key::wavelength: return real(line, from, h_.wavelength);
    case header_key::incident_beam: return reals(line, from, h_.incident_beam, 0, 3);
    case header_key::space_group: return integer(line, from, h_.space_group);
    case header_key::cell: return reals(line, from, h_.cell, 0, 6);
    case header_key::a_axis: return reals(line, from, h_.cell_axes, 0, 3);
    case header_key::b_axis: return reals(line, from, h_.cell_axes, 3, 3);
    case header_key::c_axis: return reals(line, from, h_.cell_axes, 6, 3);
    case header_key::beam_divergence: return real(line, from, h_.beam_divergence_esd);
    case header_key::reflecting_range: return real(line, from, h_.reflecting_range_esd);
    case header_key::profile_fitting:
        // Any first word without FALSE in it counts as TRUE. Both texts are six characters long.
        h_.profile_fitting = first_word(line, from, line.end).find("FALSE") != std::string_view::npos ? " FALSE" : " TRUE ";
        return true;
    // These values must be readable as numbers for the line to be accepted, but they are not kept.
    case header_key::minpk:
    case header_key::image_gap: return real(line, from, ignored);
    case header_key::cut: return real(line, from, h_.cut);
    case header_key::variance_model: return reals(line, from, h_.variance_model, 0, 2);
    case header_key::detector: h_.detector = fixed(first_word(line, from, line.end), 80); return true;
    case header_key::nx: return detector_size(line, from, h_.nx);
    case header_key::ny: return detector_size(line, from, h_.ny);
    case header_key::qx: return real(line, from, h_.qx);
    case header_key::qy: return real(line, from, h_.qy);
    case header_key::orgx: return real(line, from, h_.orgx);
    case header_key::orgy: return real(line, from, h_.orgy);
    case header_key::distance: return real(line, from, h_.distance);
    case header_key::detector_x: return reals(line, from, h_.detector_axes, 0, 3);
    case header_key::detector_y: return reals(line, from, h_.detector_axes, 3, 3);
    case header_key::segment: {
        // Counted before current_segment is called, so that the values below go to the segment
        // this line opens.
        ++segment_lines_;
        std::array<std::int32_t, 4> b{};
        if (!control::read_ints(line, from, line.end, b.data(), 4)) return false;
        if (toolkit::segment_geometry_record* g = current_segment()) {
            g->x1 = b[0];
            g->x2 = b[1];
            g->y1 = b[2];
            g->y2 = b[3];
        }
        return true;
    }
    case header_key::segment_orgx:
    case header_key::segment_orgy:
    case header_key::segment_distance:
    case header_key::segment_x:
    case header_key::segment_y: {
        // Before the first SEGMENT= line the keyword is left unconsumed, so its "=" is left over.
        if (segment_lines_ < 1) {
            consumed_ = false;
            return true;
        }
        toolkit::segment_geometry_record* g = current_segment();
        if (key == header_key::segment_x || key == header_key::segment_y) {
            // Read into scratch even when there is no segment to store to, so a surplus segment
            // still needs readable values.
            if (!reals(line, from, scratch, 0, 3)) return false;
            if (g) {
                // The x axis takes elements 0 to 2 and the y axis 3 to 5; finish derives the rest.
                const std::size_t at = key == header_key::segment_x ? 0 : 3;
                for (std::size_t i = 0; i < 3; ++i) g->eds[at + i] = scratch[i];
            }
            return true;
        }
        float v = 0;
        if (!real(line, from, v)) return false;
        // The conditional yields the field itself, so the assignment writes to orgxs, orgys or fs.
        if (g) (key == header_key::segment_orgx ? g->orgxs : key == header_key::segment_orgy ? g->orgys : g->fs) = v;
        return true;
    }
    case header_key::items: return integer(line, from, h_.items_per_record);
    }
    return false;
}

// Needs all header lines to have been taken. Checks come before the steps that use the values,
// such as nx and ny for the default segment window.
vivovadod_header header_reader::finish()
{
    auto missing = [&] { report_.fatal(missing_parameters); };
    vivovadod_header& h = h_;
    // The form !(v > 0) also refuses a NaN, which v <= 0 would let through. The same form below
    // catches the -1 defaults of the e.s.d. values and the cell.
    if (h.nx < 1 || h.ny < 1 || !(h.qx > 0) || !(h.qy > 0)) missing();
    // Frame numbers beyond the largest that the reflection files' frame columns hold are
    // disallowed.
    if (!is_set(h.wavelength) || !is_set(h.starting_angle) || !is_set(h.oscillation_range) || h.starting_frame < 0 ||
        h.starting_frame > largest_frame_number || h.space_group < 0)
        missing();
    if (!is_set(h.orgx) || !is_set(h.orgy) || !is_set(h.distance)) missing();
    if (!(h.beam_divergence_esd > 0) || !(h.reflecting_range_esd > 0)) missing();
    // A detector with several segments needs exactly one SEGMENT= line for each. With a single
    // segment the line may be absent, and surplus lines are ignored.
    if (s_ != 1 && segment_lines_ != s_) missing();
    for (float c : h.cell)
        if (!(c > 0)) missing();
    if (!all_set(h.rotation_axis) || !all_set(h.incident_beam) || !all_set(h.cell_axes) || !all_set(h.detector_axes, 0, 6))
        missing();
    if (!orthonormal_frame(h.detector_axes)) missing();
    // Reached only with s_ = 1, given the test above. The one segment then covers the whole
    // detector, 1 to 512 for nx = 512, and its frame coincides with the detector's.
    if (segment_lines_ == 0) {
        toolkit::segment_geometry_record& g = h.segments[0];
        g.x1 = 1;
        g.x2 = h.nx;
        g.y1 = 1;
        g.y2 = h.ny;
        g.orgxs = g.orgys = g.fs = 0;
        g.eds = toolkit::identity_matrix3;
    } else {
        for (toolkit::segment_geometry_record& g : h.segments)
            if (!orthonormal_frame(g.eds)) missing();
    }
    // A zero axis is refused before the division; (0, 0, 2) becomes (0, 0, 1).
    const float axis_length = toolkit::norm(h.rotation_axis);
    if (!(axis_length > 0)) missing();
    for (float& c : h.rotation_axis) c /= axis_length;
    // The variance model divides by a later on: a non-positive a is as unusable as a missing one.
    if (!(h.variance_model[0] > 0)) missing();
    return h;
}

}  // namespace

vivovadod_header rdheader(std::FILE* f, toolkit::report_sink& report, std::int32_t segment_count)
{
    // Tested before the reader is built, because its constructor sizes the segment table with this
    // number.
    if (segment_count < 1) report.fatal_free_format(corrupted_header);
    header_reader reader(report, segment_count);
    // The first line has to be the one naming the file, wherever the caller left the file
    // position.
    std::rewind(f);

    input_line line;
    auto next_line = [&] {
        const control::read_status st = control::read_input_line(f, line);
        if (st != control::read_status::ok) report.fatal_free_format(cannot_read);
        // Only the first 512 characters of a line are interpreted.
        const std::size_t keep = 1 + header_line_length;
        // Character 0 of the buffer is not part of the line, so 1 + 512 characters are kept. The
        // tail is blanked instead of cut, which leaves the buffer's length unchanged.
        line.buf.replace(keep, line.buf.size() - keep, line.buf.size() - keep, ' ');
    };
    auto contains = [&](std::string_view s) { return line.buf.find(s) != std::string::npos; };

    next_line();
    if (!contains("!OUTPUT_FILE=VIVOVADOD.HKL")) report.fatal_free_format(illegal_header);
    // Left only at the end marker or through a fatal error; a file that ends early fails in
    // next_line.
    for (;;) {
        next_line();
        if (contains("!END_OF_HEADER")) break;
        if (!contains("!")) report.fatal_free_format(illegal_header);
        // Skipped before the "=" signs are counted, since BUILT= is not in the keyword table and
        // would be left over.
        if (contains("BUILT=")) continue;  // the writer's version line
        // Gives a keyword directly behind the "!" the blank that its table entry asks for:
        // "!NX=512" becomes " NX=512".
        line.buf[1] = ' ';                 // the leading "!" of a header line
        control::scan_input_line(line);
        if (line.equals == 0) continue;
        if (!reader.take_line(line)) report.fatal_free_format(corrupted_header);
    }
    return reader.finish();
}

}  // namespace qem::correction

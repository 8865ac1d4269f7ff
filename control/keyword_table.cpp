// The keywords of QEM.INP: one constant table in the order in which the reader handles them
// on a line, with the handlers of the keywords that need more than a generic value form.
#include <cmath>
#include <cstdio>
#include <string>

#include "control/keyword_handlers.hpp"
#include "frames/generic_data_plugin.hpp"
#include "toolkit/error.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::control {

using namespace kw;

namespace {

// The blanks at both ends let job() look for a name with a blank on either side, so that only a
// whole name matches: " INIT " is found, " INI " is not. A new step must keep single blanks around
// it, because job() also cuts this list at the blanks for JOB=ALL.
constexpr std::string_view step_names = " RIRERA INIT ZUZOVIR VAZADU ZARUZO REZOR VIVOVADOD VODIDAZ ";
// Searched with the same padding by name_template: " MAR " finds its own entry and not the start
// of MAR345.
constexpr std::string_view format_names = " GENERIC CBF SMV RAXIS TIFF MAR345 MAR CCP4 STOE HARVARD ";

// Appends `name` to a list held as names separated by single blanks from position 2.
bool append_to_list(std::string& list, std::string_view name)
{
    // The padding of the fixed-length field is ignored, so the new name goes right behind the last
    // one. In an empty list `at` is 0, the blank takes position 1 and the name starts at position
    // 2.
    std::string_view used = rtrim(list);
    std::size_t at = used.size();
    // The blank and the name must fit whole, otherwise the list stays as it was. With " AB" in a
    // field of 10, a name of 4 letters needs 3 + 1 + 4 = 8 and fits, one of 7 needs 11 and does
    // not.
    if (at + 1 + name.size() > list.size()) return false;
    // As many characters are replaced as are put in, so the field keeps its length.
    list.replace(at, 1 + name.size(), " " + std::string(name));
    return true;
}

// Number form that also records that the input gives the value.
template <auto Member, auto Given>
bool given_number(keyword_context& c, int pos)
{
    number<Member>(c, pos);
    // Set after the read, so that the flag stands for a value that number() has accepted.
    c.set.*Given = true;
    return true;
}

// The same with a closed range check.
template <auto Member, auto Given, auto Lo, auto Hi>
bool given_number_in(keyword_context& c, int pos)
{
    // The range is tested inside number_in, before the flag is set.
    number_in<Member, Lo, Hi>(c, pos);
    c.set.*Given = true;
    return true;
}

// Reads words until the line ends or a word holds an "=", which belongs to the next keyword. The
// count and the list grow together, one name at a time, so that the count always matches the names
// held.
bool cluster_nodes(keyword_context& c, int pos)
{
    // The count serves as the mark of an earlier CLUSTER_NODES=; a second one is refused rather
    // than added to the first.
    if (c.set.cluster_node_count > 0) c.echoed_error(" !!! ERROR !!! PARAMETER VALUE ALREADY DEFINED");
    int p = pos;
    for (;;) {
        word_span w = locate_word(c.line.buf, p, c.line.end);
        if (!w.found()) break;
        std::string_view name = c.line.range(w.first, w.last);
        if (name.find('=') != std::string_view::npos) break;
        if (!is_host_name(name)) c.illegal();
        // A node list longer than its field cannot be kept whole: refuse it.
        if (!append_to_list(c.set.cluster_nodes, name)) c.illegal();
        ++c.set.cluster_node_count;
        p = w.last + 1;
    }
    return true;
}

// Collects the steps in the order in which the input names them, each held once in the
// fixed-length job field.
bool job(keyword_context& c, int pos)
{
    // A field that is no longer blank means that JOB= was given before, perhaps on another line.
    if (!is_blank(c.set.job)) c.echoed_error(" !!! ERROR !!! PARAMETER VALUE ALREADY DEFINED");
    int p = pos;
    for (;;) {
        word_span w = locate_word(c.line.buf, p, c.line.end);
        if (!w.found()) break;
        const std::string_view word = c.line.range(w.first, w.last);
        // The next keyword ends the list; any other word must name a step, for a typing slip
        // would otherwise run other steps than those meant.
        if (word.find('=') != std::string_view::npos) break;
        // ALL names every step, as leaving JOB= out does.
        const std::string_view names = word == "ALL" ? trim(step_names) : word;
        // Walks the blank-separated names: a single pass for an ordinary word, one pass per step
        // for ALL. The trimmed list starts with a name and has single blanks, so no empty name is
        // cut out. When find meets no further blank, min turns npos into the length and the loop
        // ends after the last name.
        for (std::size_t a = 0; a < names.size();) {
            const std::size_t b = std::min(names.find(' ', a), names.size());
            std::string padded = " " + std::string(names.substr(a, b - a)) + " ";
            if (step_names.find(padded) == std::string_view::npos) c.unknown_step(word);
            // The extra blank lets a name that ends at the very end of the field match its padded
            // form. A step named twice, as in "INIT INIT" or "ALL INIT", is entered once.
            if ((c.set.job + " ").find(padded) == std::string::npos) append_to_list(c.set.job, trim(padded));
            a = b + 1;
        }
        p = w.last + 1;
    }
    return true;
}

// The first word is the template and must be there; the second is optional and names the format.
bool name_template(keyword_context& c, int pos)
{
    word_span w = locate_word(c.line.buf, pos, c.line.end);
    if (!w.found()) c.illegal();
    c.set.name_template = fixed(c.line.range(w.first, w.last), text512);
    word_span f = locate_word(c.line.buf, w.last + 1, c.line.end);
    if (f.found()) {
        std::string padded = " " + std::string(c.line.range(f.first, f.last)) + " ";
        // A second word that is no known format is passed over without a message, since it may be
        // the next keyword on the line. The format name then keeps what it had.
        if (format_names.find(padded) != std::string_view::npos) c.set.format_name = fixed(trim(padded), 10);
    }
    return true;
}

// The library name goes to the plugin description of the context, not to the parameter set.
// Without a word the handler returns false and the name stays unchanged.
bool lib(keyword_context& c, int pos)
{
    word_span w = locate_word(c.line.buf, pos, c.line.end);
    if (!w.found()) return false;
    c.plugin.library = std::string(c.line.range(w.first, w.last));
    return true;
}

// First and last frame, both included, as spot_frame_count loops over them. Frame 0 is accepted as
// the first, and a range of one frame, such as "5 5", is valid.
bool data_range(keyword_context& c, int pos)
{
    std::int32_t v[2];
    bool ok = read_values(c, pos, v, 2);
    if (ok) {
        c.set.data_range_first = v[0];
        c.set.data_range_last = v[1];
    }
    // The test of `ok` must come first, for after a failed read the array may hold no values. The
    // set already has the new range when the order of the two numbers is tested.
    if (!ok || v[0] < 0 || v[1] < v[0]) c.illegal();
    return true;
}

// Each occurrence adds one pair, both ends included. The order of the two numbers is not tested;
// spot_frame_count finds no frame within a pair whose first number is the larger.
bool exclude_data_range(keyword_context& c, int pos)
{
    // The capacity is tested before the values are read, so a full list is reported even when the
    // numbers on the line are bad.
    if (static_cast<int>(c.set.exclude_data_range.size()) >= c.set.capacity.exclude_data_range)
        c.error({" !!! ERROR !!! TOO MANY PARAMETERS"});
    frame_pair e;
    std::int32_t v[2];
    if (!read_values(c, pos, v, 2)) c.illegal();
    e.first = v[0];
    e.last = v[1];
    c.set.exclude_data_range.push_back(e);
    return true;
}

// Two frame numbers and a real factor, for instance "1 50 1.2". The form is mixed, so it takes two
// reads, one for each type.
bool data_range_fixed_scale_factor(keyword_context& c, int pos)
{
    if (static_cast<int>(c.set.data_range_fixed_scale_factor.size()) >= c.set.capacity.data_range_fixed_scale_factor)
        c.error({" !!! ERROR !!! TOO MANY PARAMETERS"});
    std::int32_t v[2];
    int next = 0;
    float f = 0.0f;
    // The integers are read with read_ints itself and not with read_values, whose check of what
    // follows would meet the factor. `next` carries the position behind the second integer to the
    // read of the real, and only there is the rest of the line checked.
    if (!read_ints(c.line, pos, c.line.end, v, 2, &next) || !read_values(c, next, &f, 1)) c.illegal();
    c.set.data_range_fixed_scale_factor.push_back({v[0], v[1], f});
    // Zero and negative factors are refused; the negated form would catch a NaN as well.
    if (!(f > 0.0f)) c.illegal();
    return true;
}

// The cell axes are held column by column: component x of a, b, c, then y, then z.
template <int Axis>
bool cell_axis(keyword_context& c, int pos)
{
    // Reads into a local array first, because the three components do not lie side by side in the
    // set and cannot be read in place.
    float v[3];
    if (!read_values(c, pos, v, 3)) c.illegal();
    // For the b-axis (Axis = 1) the elements 1, 4 and 7 are written. The three axis keywords thus
    // fill separate elements and may come in either order or on different lines.
    for (int k = 0; k < 3; ++k) c.set.cell_axes[static_cast<std::size_t>(3 * k + Axis)] = v[k];
    return true;
}

// A fraction, as the polarization correction takes it; beyond 1 (a percentage, say) the
// correction would fall back to an unpolarised beam without a word.
bool fraction_of_polarization(keyword_context& c, int pos)
{
    float& f = c.set.fraction_of_polarization;
    if (!read_values(c, pos, &f, 1)) c.illegal();
    // Both ends are allowed: 0 and 1 pass, 99 is refused. The message adds a line of its own, so
    // that a user who gave a percentage sees what is expected.
    if (!(f >= 0.0f && f <= 1.0f))
        c.error({c.line.echo(), " !!! ERROR !!! ILLEGAL (OBSOLETE ?) KEYWORD OR PARAMETER VALUE",
                 "               FRACTION_OF_POLARIZATION= IS A FRACTION FROM 0 TO 1"});
    return true;
}

bool oscillation_range(keyword_context& c, int pos)
{
    float v = 0.0f;
    if (!read_values(c, pos, &v, 1)) c.illegal();
    // The lower limit lies a little below 0.0001, so that the smallest step itself passes despite
    // the rounding of single precision. 180 is still accepted.
    if (v > 180.0f || v < 9.9e-5f)
        c.error({" !!! ERROR !!! Parameter value of OSCILLATION_RANGE=", "               MUST BE A POSITIVE MULTIPLE OF 0.0001"});
    // Stored as a multiple of 0.0001 (rounded half away from zero), in single precision.
    float q = v / 0.0001f;
    // For 0.30004 q is about 3000.4, which rounds to 3000 and is stored as 0.3. The smallest
    // accepted input gives 1 and so never becomes 0, which frames_per_batch could not divide by.
    c.set.oscillation_range = static_cast<float>(std::lround(q)) * 0.0001f;
    return true;
}

bool minimum_valid_pixel_value(keyword_context& c, int pos)
{
    if (!read_values(c, pos, &c.set.minimum_valid_pixel_value, 1)) c.illegal();
    // Zero is a valid minimum; the test runs on the value already stored in the set.
    if (c.set.minimum_valid_pixel_value < 0) c.error({" !!! ERROR !!! INVALID MINIMUM PIXEL VALUE (< 0)"});
    return true;
}

// Shared by DEFAULT_REFINE_SEGMENT= and REFINE_SEGMENT=. The order here is the order in the stored
// text, whatever order the user wrote.
constexpr std::string_view refine_segment_words[] = {"POSITION", "ORIENTATION"};

bool default_refine_segment(keyword_context& c, int pos)
{
    c.set.default_refine_segment = word_set(c, pos, refine_segment_words, text80);
    return true;
}

// Opens a new segment, to which the segment keywords that follow refer through segments.back(). It
// must therefore be handled before them, and a later SEGMENT= closes the description of this one.
bool segment(keyword_context& c, int pos)
{
    auto& segs = c.set.segments;
    if (static_cast<int>(segs.size()) >= c.set.capacity.segment)
        c.error({" !!! ERROR !!! TOO MANY \"SEGMENT\" PARAMETERS",
                 "               MAXIMUM NUMBER IS " + std::to_string(c.set.capacity.segment)});
    // Everything except the window keeps its defaults until the keywords of this segment set it.
    // The segment is appended only after the window has been read.
    segment_description s;
    if (!read_values(c, pos, s.window.data(), 4)) c.illegal();
    segs.push_back(s);
    return true;
}

[[noreturn]] void incorrect_detector(const keyword_context& c)
{
    c.error({" !!! ERROR !!! INCORRECT DETECTOR SPECIFICATION"});
}

// Applies to the segment opened last. Unlike the five keywords counted by next_segment, it may be
// left out for some segments.
bool refine_segment(keyword_context& c, int pos)
{
    auto n = static_cast<std::int32_t>(c.set.segments.size());
    // last_refined holds the number of the segment that had the previous REFINE_SEGMENT=. Unless a
    // segment was added since, this would be a second one for the same segment and is refused.
    // After segments 1 and 3, last_refined is 3 and the next one needs a fourth segment.
    if (n <= c.set.segment_read.last_refined) incorrect_detector(c);
    c.set.segment_read.last_refined = n;
    c.set.segments.back().refine = word_set(c, pos, refine_segment_words, text80);
    return true;
}

// The five per-segment keywords each count their own occurrences, which must follow the
// segments one for one.
template <std::int32_t job_parameter_set::segment_counters::*Counter>
segment_description& next_segment(keyword_context& c)
{
    // Each keyword has its own counter, chosen at compile time, so the five may follow a SEGMENT=
    // in whatever order.
    std::int32_t& k = c.set.segment_read.*Counter;
    ++k;
    // After the second SEGMENT= the count must go from 1 to 2. Had the keyword been left out for
    // the first segment, it would be 1 against 2; given twice for the second, 3 against 2. Both
    // stop here, so that a value cannot land in the wrong segment.
    if (k != static_cast<std::int32_t>(c.set.segments.size())) incorrect_detector(c);
    return c.set.segments.back();
}

// The two axes of a segment share one array: Offset 0 writes elements 0 to 2 for x, Offset 3
// writes elements 3 to 5 for y. Each has its own counter, since each is a keyword of its own.
template <std::int32_t job_parameter_set::segment_counters::*Counter, int Offset>
bool segment_axis(keyword_context& c, int pos)
{
    // The count is checked before the values are read, so a misplaced keyword is reported as a
    // detector error even if its numbers are bad too.
    segment_description& s = next_segment<Counter>(c);
    if (!read_values(c, pos, s.axes.data() + Offset, 3)) c.illegal();
    return true;
}

// Counter and Field must name the same quantity. They are separate arguments, and the compiler
// does not notice a pair that does not belong together.
template <std::int32_t job_parameter_set::segment_counters::*Counter, float segment_description::*Field>
bool segment_value(keyword_context& c, int pos)
{
    segment_description& s = next_segment<Counter>(c);
    if (!read_values(c, pos, &(s.*Field), 1)) c.illegal();
    return true;
}


// --- Detector calibration, trusted region, spot finding and indexing -------------------------

bool stoe_calibration_parameters(keyword_context& c, int pos)
{
    int p = pos;
    for (std::size_t k = 0; k < 8; ++k) {
        word_span w = locate_word(c.line.buf, p, c.line.end);
        // Reads straight into the set, word by word; fewer than eight words or a word that is no
        // real ends in the message below. found() is tested first, because the span of a missing
        // word must not be used.
        if (!w.found() || !parse_real_token(c.line.range(w.first, w.last), c.set.stoe_calibration_parameters[k]))
            c.error({" !!! ERROR !!! CANNOT READ 'STOE_CALIBRATION_PARAMETERS='", "               (8 blank separated real's)"});
        p = w.last + 1;
    }
    return true;
}

bool background_range(keyword_context& c, int pos)
{
    std::int32_t v[2];
    if (!read_values(c, pos, v, 2)) c.illegal();
    c.set.background_range_first = v[0];
    c.set.background_range_last = v[1];
    // The same rule as for DATA_RANGE=: the first frame may be 0, and both numbers may be equal.
    if (v[0] < 0 || v[1] < v[0]) c.illegal();
    return true;
}

bool trusted_region(keyword_context& c, int pos)
{
    auto& t = c.set.trusted_region;
    if (!read_values(c, pos, t.data(), 2)) c.illegal();
    // The inner limit may be 0, but the outer one must be larger, so equal limits, which would
    // leave no region, are refused.
    if (!(t[0] >= 0.0f && t[0] < t[1])) c.illegal();
    return true;
}

// Appends one entry of N reals to a repeatable shape, within its capacity.
template <std::size_t N>
std::array<float, N>& next_shape(keyword_context& c, std::vector<std::array<float, N>>& list, std::int32_t capacity,
                                 const char* name, int pos)
{
    if (static_cast<std::int32_t>(list.size()) >= capacity)
        c.error({std::string(" !!! ERROR !!! TOO MANY \"") + name + "\" PARAMETERS"});
    std::array<float, N> v{};
    if (!read_values(c, pos, v.data(), static_cast<int>(N))) c.illegal();
    list.push_back(v);
    // The reference points into the vector and holds only until the next entry is appended;
    // callers use it at once.
    return list.back();
}

bool untrusted_ellipse(keyword_context& c, int pos)
{
    auto& e = next_shape(c, c.set.untrusted_ellipse, c.set.capacity.untrusted_ellipse, "UNTRUSTED_ELLIPSE", pos);
    // Elements 0 and 1 are the limits in one direction, 2 and 3 those in the other. Each pair must
    // be in rising order and at least 0.1 apart, so that the ellipse has a width and a height: "10
    // 20 5 5" is refused. The entry is already in the list when this is tested.
    if (!(e[1] - e[0] >= 0.1f && e[3] - e[2] >= 0.1f)) c.illegal();
    return true;
}

bool untrusted_rectangle(keyword_context& c, int pos)
{
    next_shape(c, c.set.untrusted_rectangle, c.set.capacity.untrusted_rectangle, "UNTRUSTED_RECTANGLE", pos);
    return true;
}

bool untrusted_quadrilateral(keyword_context& c, int pos)
{
    next_shape(c, c.set.untrusted_quadrilateral, c.set.capacity.untrusted_quadrilateral, "UNTRUSTED_QUADRILATERAL",
               pos);
    return true;
}

bool spot_range(keyword_context& c, int pos)
{
    if (static_cast<std::int32_t>(c.set.spot_range.size()) >= c.set.capacity.spot_range)
        c.error({" !!! ERROR !!! TOO MANY \"SPOT_RANGE=\" PARAMETERS",
                 "               MAXIMUM NUMBER IS " + std::to_string(c.set.capacity.spot_range)});
    std::int32_t v[2];
    if (!read_values(c, pos, v, 2)) c.illegal();
    c.set.spot_range.push_back({v[0], v[1]});
    // Unlike DATA_RANGE=, the first frame must be at least 1. A single frame, such as "3 3", is
    // valid.
    if (v[0] < 1 || v[1] < v[0]) c.illegal();
    return true;
}

bool value_range_for_trusted_pixels(keyword_context& c, int pos)
{
    auto& v = c.set.value_range_for_trusted_detector_pixels;
    if (!read_values(c, pos, v.data(), 2)) c.illegal();
    // Both limits must lie above 1 and differ: "6000 30000" passes, "1 30000" does not.
    if (!(1.0f < v[0] && v[0] < v[1])) c.illegal();
    return true;
}

// Three reals from, to, step; values missing on the line keep their previous contents and
// are checked all the same.
template <std::array<float, 3> job_parameter_set::*Field>
bool rotation_ranges(keyword_context& c, int pos)
{
    auto& v = c.set.*Field;
    // The template serves two keywords; Field decides which name the messages show.
    const char* name = Field == &job_parameter_set::starting_angles_of_spindle_rotation
                           ? "               STARTING_ANGLES_OF_SPINDLE_ROTATION="
                           : "               TOTAL_SPINDLE_ROTATION_RANGES=";
    // The words are read one at a time and not through read_values, because fewer than three are
    // allowed. With "0 90" the first two elements change and the step stays as it was.
    int p = pos;
    for (std::size_t k = 0; k < 3; ++k) {
        word_span w = locate_word(c.line.buf, p, c.line.end);
        if (!w.found()) break;
        std::string_view tok = c.line.range(w.first, w.last);
        // This test must come before the parse, which would otherwise report the next keyword as
        // an illegal value.
        if (tok.find('=') != std::string_view::npos) break;  // the next keyword
        float x = 0.0f;
        if (!parse_real_token(tok, x)) c.error({" !!! ERROR !!! ILLEGAL OR MISSING PARAMETER VALUES:", name});
        v[k] = x;
        p = w.last + 1;
    }
    // Runs on the whole triple, new and kept values together: a new start above the kept end is
    // refused although the word itself was read well. Equal start and end are allowed, the step
    // must be positive.
    if (v[0] > v[1] || !(v[2] > 0.0f)) c.error({" !!! ERROR !!! ILLEGAL OR MISSING PARAMETER VALUES:", name});
    // A total rotation range is a length of rotation: the shortest must be positive.
    if (Field == &job_parameter_set::total_spindle_rotation_ranges && !(v[0] > 0.0f))
        c.error({" !!! ERROR !!! ILLEGAL OR MISSING PARAMETER VALUES:", name});
    return true;
}

// Also the word list of REFINE(VODIDAZ)= in the table, so a word added here is accepted by both
// keywords.
constexpr std::string_view refine_vazadu_words[] = {"AXIS", "BEAM", "ORIENTATION", "CELL", "POSITION", "SEGMENT"};

// --- Integration ---------------------------------------------------------------------------

constexpr std::string_view refine_vivovadod_words[] = {"POSITION", "AXIS", "BEAM", "ORIENTATION", "CELL"};

template <std::int32_t job_parameter_set::*Field>
bool profile_grid_points(keyword_context& c, int pos)
{
    std::int32_t n = 0;
    if (!read_values(c, pos, &n, 1)) c.illegal();
    // Only odd numbers have a middle point with equally many points on both sides, which the
    // stored half-width needs.
    if (n < 1 || n > 21 || n % 2 == 0) c.echoed_error(" !!! ERROR !!! 0<ODD NUMBER<22 OF GRID POINTS REQUIRED");
    // What is kept is the number of points on each side of the middle one: 9 gives 4, 21 gives 10
    // and 1 gives 0. Code that needs the full number must take 2 * n + 1.
    c.set.*Field = (n - 1) / 2;
    return true;
}

template <float job_parameter_set::*Field>
bool spot_width(keyword_context& c, int pos)
{
    if (!read_values(c, pos, &(c.set.*Field), 1)) c.illegal();
    // Exactly 2.0 passes; only smaller values are refused.
    if (c.set.*Field < 2.0f) c.echoed_error(" !!! ERROR !!! SPOT WIDTH MUST BE > 2.0 E.S.D.");
    return true;
}

// The first word after the "=" when there is one.
std::string_view first_word(const keyword_context& c, int pos)
{
    // The view points into the line buffer and is valid as long as the line is not changed. An
    // empty view stands for no word, so the callers can search it without a test of their own.
    word_span w = locate_word(c.line.buf, pos, c.line.end);
    return w.found() ? c.line.range(w.first, w.last) : std::string_view();
}

bool profile_fitting(keyword_context& c, int pos)
{
    // This keyword can only switch the fitting off. TRUE, another word or no word leaves the
    // setting as it was, so TRUE does not undo an earlier FALSE.
    if (first_word(c, pos).find("FALSE") != std::string_view::npos) c.set.profile_fitting = logical_false;
    return true;
}

bool background_pixel(keyword_context& c, int pos)
{
    if (!read_values(c, pos, &c.set.background_pixel, 1)) c.illegal();
    // Only a warning: the value stays in the set and the input is accepted. The limits 0 and 4
    // themselves give no warning.
    if (c.set.background_pixel < 0.0f || c.set.background_pixel > 4.0f) {
        toolkit::console_line("");
        toolkit::console_line(" !!! WARNING !!! Typically BACKGROUND_PIXEL=2");
        toolkit::console_line(" for X-ray data");
    }
    return true;
}

bool exclude_resolution_range(keyword_context& c, int pos)
{
    if (static_cast<std::int32_t>(c.set.exclude_resolution_range.size()) >= c.set.capacity.exclude_resolution_range)
        c.error({" !!! ERROR !!! TOO MANY \"EXCLUDE_RESOLUTION_RANGE=\" PARAMETERS",
                 "               MAXIMUM NUMBER IS " + std::to_string(c.set.capacity.exclude_resolution_range)});
    float v[2];
    if (!read_values(c, pos, v, 2)) c.illegal();
    c.set.exclude_resolution_range.push_back({v[0], v[1]});
    // The larger number comes first, as in "3.93 3.87". The second may be 0 or equal to the first,
    // but not negative.
    if (!(v[1] >= 0.0f && v[1] <= v[0])) c.illegal();
    return true;
}

bool minimum_zeta(keyword_context& c, int pos)
{
    if (!read_values(c, pos, &c.set.minimum_zeta, 1)) c.illegal();
    // The bound keeps zero, negative and vanishingly small values out of the set's use.
    if (!(c.set.minimum_zeta > 1.1920929e-7f)) c.illegal();
    return true;
}

// --- Correction and scaling ----------------------------------------------------------------

bool fit_b_factor(keyword_context& c, int pos)
{
    // Switches on only; FALSE or a missing word leaves the setting alone. The search is for the
    // letters within the word, so ".TRUE." counts too.
    if (first_word(c, pos).find("TRUE") != std::string_view::npos) c.set.fit_b_factor_to_reference_data_set = "TRUE  ";
    return true;
}

// Reads as many shell limits as the line gives, from the largest to the smallest, and sets the
// count at the end.
bool resolution_shells(keyword_context& c, int pos)
{
    auto illegal_card = [&c] { c.error({" !!! ERROR !!! ILLEGAL RESOLUTION SHELL CARD"}); };
    // A count above 0 means that an earlier card was read; a second one is refused, since its
    // values would overwrite the first ones.
    if (c.set.resolution_shell_count > 0) illegal_card();
    int p = pos;
    int n = 0;
    for (;;) {
        word_span w = locate_word(c.line.buf, p, c.line.end);
        if (!w.found()) break;
        float x = 0.0f;
        // The first word that is not a number ends the list without an error, which lets another
        // keyword follow on the line.
        if (!parse_real_token(c.line.range(w.first, w.last), x)) break;
        // Each limit must be positive and smaller than the one before: "10 6 4" passes, "10 6 6"
        // is refused. For n = 0 there is no predecessor, and the test of n keeps the index from
        // going to -1.
        if (!(x > 0.0f) || (n > 0 && !(x < c.set.resolution_shells[static_cast<std::size_t>(n - 1)]))) illegal_card();
        // Must stand before the store below, which would otherwise write past the end of the
        // array.
        if (n >= resolution_shell_capacity) c.error({" !!! ERROR !!! TOO MANY RESOLUTION SHELLS"});
        c.set.resolution_shells[static_cast<std::size_t>(n++)] = x;
        p = w.last + 1;
    }
    // A card without a single number is refused. Hence a count of 0 in the set means that no card
    // was read, which the test at the top relies on.
    if (n == 0) illegal_card();
    c.set.resolution_shell_count = n;
    return true;
}

// Two resolutions, the first positive and larger than the second.
template <std::array<float, 2> job_parameter_set::*Field>
bool resolution_limits(keyword_context& c, int pos)
{
    auto& v = c.set.*Field;
    if (!read_values(c, pos, v.data(), 2)) c.illegal();
    // "50 0" passes and "0 50" does not; equal limits are refused as well.
    if (!(v[0] > 0.0f && v[0] > v[1])) c.illegal();
    return true;
}

bool patch_shutter_problem(keyword_context& c, int pos)
{
    if (first_word(c, pos).find("TRUE") != std::string_view::npos) c.set.patch_shutter_problem = " TRUE";
    return true;
}

bool reflections_per_correction_factor(keyword_context& c, int pos)
{
    std::int32_t v = 0;
    if (!read_values(c, pos, &v, 1)) c.illegal();
    // Zero or a negative number is no error: it leaves the value already in the set.
    if (v > 0) c.set.reflections_per_correction_factor = v;
    return true;
}

// Keeps the words as free text with a blank in front, so that the first word can be found by its
// blank-prefixed form like the others.
bool corrections(keyword_context& c, int pos)
{
    std::string_view v = c.line.range(pos, c.line.end);
    std::size_t a = v.find_first_not_of(' ');
    v = a == std::string_view::npos ? std::string_view() : v.substr(a);
    std::string text = fixed(" " + std::string(v), text80);
    std::size_t eq = text.find('=');
    // The text is blanked from the first "=" to the end and keeps its length of text80. The name
    // in front of that "=" stays in the text: "DECAY NBATCH=5" becomes " DECAY NBATCH".
    if (eq != std::string::npos) text.replace(eq, std::string::npos, text80 - eq, ' ');
    c.set.corrections = text;
    return true;
}

bool friedels_law(keyword_context& c, int pos)
{
    std::string_view w = first_word(c, pos);
    if (w.find("FALSE") != std::string_view::npos)
        c.set.friedels_law = logical_true;
    else if (w.find("TRUE") != std::string_view::npos)
        c.set.friedels_law = logical_false;
    else
        c.illegal();
    return true;
}

bool strict_absorption_correction(keyword_context& c, int pos)
{
    // Only the first element of the array is switched on, and no word switches it off.
    if (first_word(c, pos).find("TRUE") != std::string_view::npos) c.set.strict_absorption_correction[0] = logical_true;
    return true;
}

using SC = job_parameter_set::segment_counters;
constexpr auto once = occurrence::once_per_line;
constexpr auto repeat = occurrence::repeatable;

// The blank in front of each key keeps " DATA_RANGE=" from matching inside " EXCLUDE_DATA_RANGE=",
// and the "=" keeps " SEGMENT=" apart from " SEGMENT_ORGX=". The order matters: SEGMENT= stands
// before the keywords that fill a segment, so that a line holding both opens the segment first.
// The keywords of the two detector axes write elements 0 to 2 and 3 to 5 of one array, and NBATCH=
// sets only the first element of its field.
const keyword_entry table[] = {
    // Job control, frames and experiment.
    {" CLUSTER_NODES=", once, cluster_nodes},
    {" JOB=", once, job},
    {" MAXIMUM_NUMBER_OF_PROCESSORS=", once, number_in<&P::maximum_number_of_processors, 1, 99>},
    {" MAXIMUM_NUMBER_OF_JOBS=", once, number_in<&P::maximum_number_of_jobs, 1, 99>},
    {" SECONDS=", once, number_at_least<&P::seconds, 0>},
    {" NUMBER_OF_IMAGES_IN_CACHE=", once, number<&P::number_of_images_in_cache>},
    {" NAME_TEMPLATE_OF_DATA_FRAMES=", once, name_template},
    {" LIB=", once, lib},
    {" DATA_RANGE=", once, data_range},
    {" EXCLUDE_DATA_RANGE=", repeat, exclude_data_range},
    {" DATA_RANGE_FIXED_SCALE_FACTOR=", repeat, data_range_fixed_scale_factor},
    {" TEST=", once, number<&P::test>},
    {" SPACE_GROUP_NUMBER=", once, number<&P::space_group_number>},
    {" UNIT_CELL_CONSTANTS=", once, number<&P::unit_cell_constants>},
    {" UNIT_CELL_A-AXIS=", once, cell_axis<0>},
    {" UNIT_CELL_B-AXIS=", once, cell_axis<1>},
    {" UNIT_CELL_C-AXIS=", once, cell_axis<2>},
    {" ROTATION_AXIS=", once, number<&P::rotation_axis>},
    {" OSCILLATION_RANGE=", once, oscillation_range},
    {" STARTING_ANGLE=", once, number<&P::starting_angle>},
    {" STARTING_FRAME=", once, number<&P::starting_frame>},
    {" X-RAY_WAVELENGTH=", once, number<&P::x_ray_wavelength>},
    {" INCIDENT_BEAM_DIRECTION=", once, number<&P::incident_beam_direction>},
    {" FRACTION_OF_POLARIZATION=", once, fraction_of_polarization},
    {" POLARIZATION_PLANE_NORMAL=", once, number<&P::polarization_plane_normal>},
    {" AIR=", once, number<&P::air>},

    // Detector and its segments.
    {" DETECTOR=", once, word<&P::detector, text80>},
    {" NX=", once, number<&P::nx>},
    {" NY=", once, number<&P::ny>},
    {" QX=", once, number<&P::qx>},
    {" QY=", once, number<&P::qy>},
    {" MINIMUM_VALID_PIXEL_VALUE=", once, minimum_valid_pixel_value},
    {" OVERLOAD=", once, number<&P::overload>},
    {" SILICON=", once, number<&P::silicon>},
    {" SENSOR_THICKNESS=", once, number<&P::sensor_thickness>},
    {" DIRECTION_OF_DETECTOR_X-AXIS=", once, number<&P::detector_axes, 0, 3>},
    {" DIRECTION_OF_DETECTOR_Y-AXIS=", once, number<&P::detector_axes, 3, 3>},
    {" ORGX=", once, number<&P::orgx>},
    {" ORGY=", once, number<&P::orgy>},
    {" DETECTOR_DISTANCE=", once, number<&P::detector_distance>},
    {" DEFAULT_REFINE_SEGMENT=", once, default_refine_segment},
    {" MINIMUM_NUMBER_OF_REFLECTIONS/SEGMENT=", once, number_at_least<&P::minimum_number_of_reflections_per_segment, 10>},
    {" SEGMENT=", once, segment},
    {" REFINE_SEGMENT=", once, refine_segment},
    {" DIRECTION_OF_SEGMENT_X-AXIS=", once, segment_axis<&SC::x_axis, 0>},
    {" DIRECTION_OF_SEGMENT_Y-AXIS=", once, segment_axis<&SC::y_axis, 3>},
    {" SEGMENT_ORGX=", once, segment_value<&SC::orgx, &segment_description::orgx>},
    {" SEGMENT_ORGY=", once, segment_value<&SC::orgy, &segment_description::orgy>},
    {" SEGMENT_DISTANCE=", once, segment_value<&SC::distance, &segment_description::distance>},

    // Detector calibration, trusted region, spot finding, indexing and strategy.
    {" X-GEO_CORR=", once, rest_of_line<&P::x_geo_corr, text512>},
    {" Y-GEO_CORR=", once, rest_of_line<&P::y_geo_corr, text512>},
    {" BRASS_PLATE_IMAGE=", once, rest_of_line<&P::brass_plate_image, text512>},
    {" HOLE_DISTANCE=", once, number<&P::hole_distance>},
    {" MXHOLE=", once, number<&P::mxhole>},
    {" MNHOLE=", once, number<&P::mnhole>},
    {" ROFF=", once, number<&P::roff>},
    {" TOFF=", once, number<&P::toff>},
    {" STOE_CALIBRATION_PARAMETERS=", once, stoe_calibration_parameters},
    {" BACKGROUND_RANGE=", once, background_range},
    {" DARK_CURRENT_IMAGE=", once, rest_of_line<&P::dark_current_image, text512>},
    {" GAIN=", once, number<&P::gain>},
    {" OFFSET=", once, number<&P::offset>},
    {" TRUSTED_REGION=", once, trusted_region},
    {" UNTRUSTED_ELLIPSE=", repeat, untrusted_ellipse},
    {" UNTRUSTED_RECTANGLE=", repeat, untrusted_rectangle},
    {" UNTRUSTED_QUADRILATERAL=", repeat, untrusted_quadrilateral},
    {" NBX=", once, number<&P::nbx>},
    {" NBY=", once, number<&P::nby>},
    {" SPOT_RANGE=", repeat, spot_range},
    {" MINIMUM_NUMBER_OF_PIXELS_IN_A_SPOT=", once, number<&P::minimum_number_of_pixels_in_a_spot>},
    {" SPOT_MAXIMUM-CENTROID=", once, number_above<&P::spot_maximum_centroid, 0.0f>},
    {" MAXIMUM_NUMBER_OF_STRONG_PIXELS=", once, number_at_least<&P::maximum_number_of_strong_pixels, 1>},
    {" REFINE(VAZADU)=", once, words_of<&P::refine_vazadu, refine_vazadu_words>},
    {" INDEX_ERROR=", once, number<&P::index_error>},
    {" INDEX_MAGNITUDE=", once, number<&P::index_magnitude>},
    {" INDEX_QUALITY=", once, number<&P::index_quality>},
    {" RGRID=", once, number<&P::rgrid>},
    {" SEPMIN=", once, given_number<&P::sepmin, &P::sepmin_given>},
    {" CLUSTER_RADIUS=", once, given_number<&P::cluster_radius, &P::cluster_radius_given>},
    {" MERGE_TREE=", once, number<&P::merge_tree>},
    {" MINIMUM_FRACTION_OF_INDEXED_SPOTS=", once, number_above<&P::minimum_fraction_of_indexed_spots, 0.0f>},
    {" INDEX_ORIGIN=", once, number<&P::index_origin>},
    {" VALUE_RANGE_FOR_TRUSTED_DETECTOR_PIXELS=", once, value_range_for_trusted_pixels},
    {" STARTING_ANGLES_OF_SPINDLE_ROTATION=", once, rotation_ranges<&P::starting_angles_of_spindle_rotation>},
    {" TOTAL_SPINDLE_ROTATION_RANGES=", once, rotation_ranges<&P::total_spindle_rotation_ranges>},

    // Integration.
    {" REFINE(VIVOVADOD)=", once, words_of<&P::refine_vivovadod, refine_vivovadod_words>},
    {" DELPHI=", once, given_number_in<&P::delphi, &P::delphi_given, 0.01f, 180.0f>},
    {" BEAM_DIVERGENCE=", once, number<&P::beam_divergence>},
    {" BEAM_DIVERGENCE_E.S.D.=", once, number<&P::beam_divergence_esd>},
    {" REFLECTING_RANGE=", once, number<&P::reflecting_range>},
    {" REFLECTING_RANGE_E.S.D.=", once, number<&P::reflecting_range_esd>},
    {" NUMBER_OF_PROFILE_GRID_POINTS_ALONG_ALPHA/BETA=", once, profile_grid_points<&P::profile_grid_alpha_beta>},
    {" NUMBER_OF_PROFILE_GRID_POINTS_ALONG_GAMMA=", once, profile_grid_points<&P::profile_grid_gamma>},
    {" RELRAD=", once, spot_width<&P::relrad>},
    {" RELBET=", once, spot_width<&P::relbet>},
    {" MINPK=", once, number<&P::minpk>},
    {" CUT=", once, number<&P::cut>},
    {" PROFILE_FITTING=", once, profile_fitting},
    {" SIGNAL_PIXEL=", once, number<&P::signal_pixel>},
    {" BACKGROUND_PIXEL=", once, background_pixel},
    {" EXCLUDE_RESOLUTION_RANGE=", repeat, exclude_resolution_range},
    {" MAXIMUM_IMAGE_GAP_FOR_ADDING_PARTIALS=", once, number<&P::maximum_image_gap_for_adding_partials>},
    {" MINIMUM_ZETA=", once, minimum_zeta},
    {" SHOW_IMAGE_NUMBER=", once, number<&P::show_image_number>},

    // Correction and scaling.
    {" REFERENCE_DATA_SET=", once, rest_of_line<&P::reference_data_set, text512>},
    {" FIT_B-FACTOR_TO_REFERENCE_DATA_SET=", once, fit_b_factor},
    {" REFINE(VODIDAZ)=", once, words_of<&P::refine_vodidaz, refine_vazadu_words>},
    {" RESOLUTION_SHELLS=", once, resolution_shells},
    {" INCLUDE_RESOLUTION_RANGE=", once, resolution_limits<&P::include_resolution_range>},
    {" MAXIMUM_ERROR_OF_SPOT_POSITION=", once, number_above<&P::maximum_error_of_spot_position, 0.0f>},
    {" MAXIMUM_ERROR_OF_SPINDLE_POSITION=", once, number_above<&P::maximum_error_of_spindle_position, 0.0f>},
    {" TEST_RESOLUTION_RANGE=", once, resolution_limits<&P::test_resolution_range>},
    {" MAX_CELL_AXIS_ERROR=", once, number<&P::max_cell_axis_error>},
    {" MAX_CELL_ANGLE_ERROR=", once, number<&P::max_cell_angle_error>},
    {" MIN_RFL_Rmeas=", once, number<&P::min_rfl_rmeas>},
    {" MAX_FAC_Rmeas=", once, number<&P::max_fac_rmeas>},
    {" REIDX=", once, number<&P::reidx>},
    {" PATCH_SHUTTER_PROBLEM=", once, patch_shutter_problem},
    {" REFLECTIONS/CORRECTION_FACTOR=", once, reflections_per_correction_factor},
    {" NBATCH=", once, number<&P::nbatch, 0, 1>},
    {" BATCHSIZE=", once, number_in<&P::batchsize, 0.1f, 180.0f>},
    {" SNRC=", once, number<&P::snrc>},
    {" MINIMUM_I/SIGMA=", once, number<&P::minimum_i_over_sigma>},
    {" WFAC1=", once, number<&P::wfac1>},
    {" CORRECTIONS=", once, corrections},
    {" FRIEDEL'S_LAW=", once, friedels_law},
    {" STRICT_ABSORPTION_CORRECTION=", once, strict_absorption_correction},
    {" REJECT_ALIEN=", once, number<&P::reject_alien>},
};

}  // namespace

// The span refers to the constant table itself, which lives as long as the program, and takes its
// length from the array, so a new entry needs no count to be changed.
std::span<const keyword_entry> qem_inp_keywords() { return table; }

}  // namespace qem::control

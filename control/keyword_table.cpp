// The keywords of QEM.INP: one constant table in the order in which the reader handles them
// on a line, with the handlers of the keywords that need more than a generic value form.
#include <cmath>
#include <string>

#include "control/keyword_handlers.hpp"
#include "frames/generic_data_plugin.hpp"
#include "toolkit/error.hpp"

namespace qem::control {

using namespace kw;

namespace {

constexpr std::string_view step_names = " RIRERA INIT ZUZOVIR VAZADU ZARUZO REZOR VIVOVADOD VODIDAZ ";
constexpr std::string_view format_names = " GENERIC CBF SMV RAXIS TIFF MAR345 MAR CCP4 STOE HARVARD ";

// Appends `name` to a list held as names separated by single blanks from position 2.
bool append_to_list(std::string& list, std::string_view name)
{
    std::string_view used = rtrim(list);
    std::size_t at = used.size();
    if (at + 1 + name.size() > list.size()) return false;
    list.replace(at, 1 + name.size(), " " + std::string(name));
    return true;
}

bool cluster_nodes(keyword_context& c, int pos)
{
    if (c.set.cluster_node_count > 0) c.echoed_error(" !!! ERROR !!! PARAMETER VALUE ALREADY DEFINED");
    int p = pos;
    for (;;) {
        word_span w = getstr(c.line.buf, p, c.line.end);
        if (!w.found()) break;
        std::string_view name = c.line.range(w.first, w.last);
        if (name.find('=') != std::string_view::npos) break;
        // A node list longer than its field cannot be kept whole: refuse it.
        if (!append_to_list(c.set.cluster_nodes, name)) c.illegal();
        ++c.set.cluster_node_count;
        p = w.last + 1;
    }
    return true;
}

bool job(keyword_context& c, int pos)
{
    if (!is_blank(c.set.job)) c.echoed_error(" !!! ERROR !!! PARAMETER VALUE ALREADY DEFINED");
    int p = pos;
    for (;;) {
        word_span w = getstr(c.line.buf, p, c.line.end);
        if (!w.found()) break;
        std::string padded = " " + std::string(c.line.range(w.first, w.last)) + " ";
        if (step_names.find(padded) == std::string_view::npos) break;
        if ((c.set.job + " ").find(padded) == std::string::npos) append_to_list(c.set.job, trim(padded));
        p = w.last + 1;
    }
    return true;
}

bool name_template(keyword_context& c, int pos)
{
    word_span w = getstr(c.line.buf, pos, c.line.end);
    if (!w.found()) c.illegal();
    c.set.name_template = fixed(c.line.range(w.first, w.last), text512);
    word_span f = getstr(c.line.buf, w.last + 1, c.line.end);
    if (f.found()) {
        std::string padded = " " + std::string(c.line.range(f.first, f.last)) + " ";
        if (format_names.find(padded) != std::string_view::npos) c.set.format_name = fixed(trim(padded), 10);
    }
    return true;
}

bool lib(keyword_context& c, int pos)
{
    word_span w = getstr(c.line.buf, pos, c.line.end);
    if (!w.found()) return false;
    c.plugin.library = std::string(c.line.range(w.first, w.last));
    return true;
}

bool data_range(keyword_context& c, int pos)
{
    std::int32_t v[2];
    bool ok = read_ints(c.line, pos, c.line.end, v, 2);
    if (ok) {
        c.set.data_range_first = v[0];
        c.set.data_range_last = v[1];
    }
    if (!ok || v[0] < 0 || v[1] < v[0]) c.illegal();
    return true;
}

bool exclude_data_range(keyword_context& c, int pos)
{
    if (static_cast<int>(c.set.exclude_data_range.size()) >= c.set.capacity.exclude_data_range)
        c.error({" !!! ERROR !!! TOO MANY PARAMETERS"});
    frame_pair e;
    std::int32_t v[2];
    if (!read_ints(c.line, pos, c.line.end, v, 2)) c.illegal();
    e.first = v[0];
    e.last = v[1];
    c.set.exclude_data_range.push_back(e);
    return true;
}

bool data_range_fixed_scale_factor(keyword_context& c, int pos)
{
    if (static_cast<int>(c.set.data_range_fixed_scale_factor.size()) >= c.set.capacity.data_range_fixed_scale_factor)
        c.error({" !!! ERROR !!! TOO MANY PARAMETERS"});
    std::int32_t v[2];
    int next = 0;
    float f = 0.0f;
    if (!read_ints(c.line, pos, c.line.end, v, 2, &next) || !read_reals(c.line, next, c.line.end, &f, 1)) c.illegal();
    c.set.data_range_fixed_scale_factor.push_back({v[0], v[1], f});
    if (!(f > 0.0f)) c.illegal();
    return true;
}

// The cell axes are held column by column: component x of a, b, c, then y, then z.
template <int Axis>
bool cell_axis(keyword_context& c, int pos)
{
    float v[3];
    if (!read_reals(c.line, pos, c.line.end, v, 3)) c.illegal();
    for (int k = 0; k < 3; ++k) c.set.cell_axes[static_cast<std::size_t>(3 * k + Axis)] = v[k];
    return true;
}

bool oscillation_range(keyword_context& c, int pos)
{
    float v = 0.0f;
    if (!read_reals(c.line, pos, c.line.end, &v, 1)) c.illegal();
    if (v > 180.0f || v < 9.9e-5f)
        c.error({" !!! ERROR !!! Parameter value of OSCILLATION_RANGE=", "               MUST BE A POSITIVE MULTIPLE OF 0.0001"});
    // Stored as a multiple of 0.0001 (rounded half away from zero), in single precision.
    float q = v / 0.0001f;
    c.set.oscillation_range = static_cast<float>(std::lround(q)) * 0.0001f;
    return true;
}

bool minimum_valid_pixel_value(keyword_context& c, int pos)
{
    if (!read_ints(c.line, pos, c.line.end, &c.set.minimum_valid_pixel_value, 1)) c.illegal();
    if (c.set.minimum_valid_pixel_value < 0) c.error({" !!! ERROR !!! INVALID MINIMUM PIXEL VALUE (< 0)"});
    return true;
}

constexpr std::string_view refine_segment_words[] = {"POSITION", "ORIENTATION"};

bool default_refine_segment(keyword_context& c, int pos)
{
    c.set.default_refine_segment = word_set(c, pos, refine_segment_words, text80);
    return true;
}

bool segment(keyword_context& c, int pos)
{
    auto& segs = c.set.segments;
    if (static_cast<int>(segs.size()) >= c.set.capacity.segment)
        c.error({" !!! ERROR !!! TOO MANY \"SEGMENT\" PARAMETERS",
                 "               MAXIMUM NUMBER IS " + std::to_string(c.set.capacity.segment)});
    segment_description s;
    if (!read_ints(c.line, pos, c.line.end, s.window.data(), 4)) c.illegal();
    segs.push_back(s);
    return true;
}

[[noreturn]] void incorrect_detector(const keyword_context& c)
{
    c.error({" !!! ERROR !!! INCORRECT DETECTOR SPECIFICATION"});
}

bool refine_segment(keyword_context& c, int pos)
{
    auto n = static_cast<std::int32_t>(c.set.segments.size());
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
    std::int32_t& k = c.set.segment_read.*Counter;
    ++k;
    if (k != static_cast<std::int32_t>(c.set.segments.size())) incorrect_detector(c);
    return c.set.segments.back();
}

template <std::int32_t job_parameter_set::segment_counters::*Counter, int Offset>
bool segment_axis(keyword_context& c, int pos)
{
    segment_description& s = next_segment<Counter>(c);
    if (!read_reals(c.line, pos, c.line.end, s.axes.data() + Offset, 3)) c.illegal();
    return true;
}

template <std::int32_t job_parameter_set::segment_counters::*Counter, float segment_description::*Field>
bool segment_value(keyword_context& c, int pos)
{
    segment_description& s = next_segment<Counter>(c);
    if (!read_reals(c.line, pos, c.line.end, &(s.*Field), 1)) c.illegal();
    return true;
}

using SC = job_parameter_set::segment_counters;
constexpr auto once = occurrence::once_per_line;
constexpr auto repeat = occurrence::repeatable;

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
    {" FRACTION_OF_POLARIZATION=", once, number<&P::fraction_of_polarization>},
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
};

}  // namespace

std::span<const keyword_entry> qem_inp_keywords() { return table; }

}  // namespace qem::control

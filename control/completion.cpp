// Completion of the job parameters after reading.
#include "control/completion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "control/input_geometry.hpp"
#include "control/job_planning.hpp"
#include "control/run_utilities.hpp"
#include "frames/frame_lookup.hpp"
#include "frames/frame_reader.hpp"
#include "frames/generic_data_plugin.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/physical_values.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/space_group.hpp"
#include "toolkit/unit_cell.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::control {

namespace {

[[noreturn]] void error_lines(std::vector<std::string> lines) { throw fatal_error(std::move(lines)); }

// f = c0 + sum c_k / E^k with E = 12398.424 / lambda (eV), in double precision.
double absorption_polynomial(float lambda, const double* c, int n)
{
    const float e = 12398.424f / lambda;
    const double ed = e;
    double f = c[0];
    double p = 1.0;
    for (int k = 1; k < n; ++k) {
        p *= ed;
        f += c[k] / p;
    }
    return f;
}

using v3 = std::array<double, 3>;
using toolkit::cross;
using toolkit::dot;

// Reads the header of the first readable frame among the first eleven of DATA_RANGE=.
void read_first_header(job_parameter_set& set, frames::data_plugin& plugin, bool frames_needed)
{
    if (set.data_range_first < 1 || set.data_range_last < set.data_range_first) fail("UNDEFINED DATA_RANGE=");
    const std::string_view tmpl = std::string_view(set.name_template);
    if (build_frame_name(set.data_range_last, tmpl, &plugin).empty()) fail("INVALID \"NAME_TEMPLATE_OF_DATA_FRAMES=\"");
    std::string found, last_name;
    const std::int32_t stop = std::min(set.data_range_first + 10, set.data_range_last);
    for (std::int32_t n = set.data_range_first; n <= stop; ++n) {
        last_name = build_frame_name(n, tmpl, &plugin);
        if (last_name.empty()) fail("INVALID \"NAME_TEMPLATE_OF_DATA_FRAMES=\"");
        if (frames::locate_frame_file(plugin, 0, last_name, "QEM.tmp", found) == 0) break;
        found.clear();
    }
    if (found.empty()) {
        if (frames_needed) error_lines({"", " !!! ERROR !!! Data image does not exist: " + last_name});
        fail("Specify values for NX=,NY=,QX=,QY=");
    }
    if (plugin.library) set.format_name = fixed("GENERIC", 10);
    std::string format = set.format_name;
    frames::frame_header h;
    const std::int32_t st = frames::read_any_frame(plugin, set.test >= 2 ? 1 : 0, found, {}, format, h);
    std::remove("QEM.tmp");
    if (st == -1) error_lines({"", " !!! ERROR !!! Cannot access file: " + found});
    if (st == -4) error_lines({"", " !!! ERROR !!! Format variant not implemented: " + found});
    if (st != 0) error_lines({"", " !!! ERROR !!! Unknown image format: " + found});
    if (is_blank(set.format_name)) set.format_name = fixed(format, 10);
    set.name_template = fixed(std::string(rtrim(set.name_template)) + " " + fixed(format, 10), text512);
    const std::int32_t nx0 = set.nx, ny0 = set.ny;
    if (set.nx < 1) set.nx = h.nx;
    if (set.ny < 1) set.ny = h.ny;
    if (set.qx <= 0.0f) set.qx = h.qx;
    if (set.qy <= 0.0f) set.qy = h.qy;

    if (set.nx < 1 || set.ny < 1)
        error_lines({" !!! ERROR !!! CANNOT DETERMINE NUMBER OF DETECTOR PIXELS",
                     "               PLEASE SPECIFY VALUES FOR NX= and NY="});
    if ((nx0 >= 1 && h.nx > 0 && nx0 != h.nx) || (ny0 >= 1 && h.ny > 0 && ny0 != h.ny))
        fail("INCORRECT SPECIFICATION OF NX= or NY=");
    if (set.qx <= 0.0f || set.qy <= 0.0f)
        error_lines({" !!! ERROR !!! CANNOT DETERMINE SIZE OF DETECTOR PIXELS",
                     "               PLEASE SPECIFY VALUES FOR QX= and QY="});
    if (set.oscillation_range < 9.9e-5f)
        error_lines({" !!! ERROR !!! Parameter value of OSCILLATION_RANGE=",
                     "               MUST BE A POSITIVE MULTIPLE OF 0.0001"});
    const long long limit = 2147483647LL / (2LL * set.nx * set.ny);
    if (set.number_of_images_in_cache > 0 && set.number_of_images_in_cache > limit) {
        // The numbers in their usual columns, or wider where they need it.
        const auto width = [](long long v) { return std::max(static_cast<int>(std::to_string(v).size()), 1); };
        std::string l1 = " !!! ERROR !!! Cannot allocate sufficient memory for caching ";
        toolkit::put_i(l1, set.number_of_images_in_cache, std::max(6, width(set.number_of_images_in_cache)));
        std::string l2 = "  or use a value <";
        toolkit::put_i(l2, limit, std::max(5, width(limit)));
        error_lines({"", l1 + " images.",
                     "     Uncomment the input parameter NUMBER_OF_IMAGES_IN_CACHE=", l2 + " and restart"});
    }
}

// The values that go into the geometry files are held to the limits that their reader applies:
// no step may write a file that the next cannot read back.
void check_physical_values(const job_parameter_set& set)
{
    toolkit::diffraction_parameters p = input_geometry(set);
    if (set.space_group_number <= 0) p.cell = {};  // dropped without a space group
    const std::string problem = toolkit::physical_problem(p);
    if (!problem.empty()) fail("ILLEGAL VALUE IN QEM.INP: " + problem);
}

void check_segments(const job_parameter_set& set)
{
    if (set.nx <= 0 || set.ny <= 0) return;
    for (const auto& g : set.segments) {
        const auto& w = g.window;
        if (!(1 <= w[0] && w[0] <= w[1] && w[1] <= set.nx && 1 <= w[2] && w[2] <= w[3] && w[3] <= set.ny))
            fail("INVALID SEGMENT PIXEL RANGE");
    }
    for (std::size_t j = 1; j < set.segments.size(); ++j)
        for (std::size_t i = 0; i < j; ++i) {
            const auto& a = set.segments[i].window;
            const auto& b = set.segments[j].window;
            if (std::max(a[0], b[0]) <= std::min(a[1], b[1]) && std::max(a[2], b[2]) <= std::min(a[3], b[3]))
                error_lines({" !!! Pixel address overlap for detector segments " + std::to_string(i + 1) + " " +
                                 std::to_string(j + 1),
                             " !!! ERROR !!! INVALID SEGMENT PIXEL RANGE"});
        }
}

void complete_cell(job_parameter_set& set)
{
    if (set.space_group_number < 1) {
        set.unit_cell_constants = {};
        set.reidx = {};
        return;
    }
    // The basis rows a, b, c from the column-by-column storage.
    toolkit::cell_basis basis{};
    for (int axis = 0; axis < 3; ++axis)
        for (int k = 0; k < 3; ++k)
            basis[static_cast<std::size_t>(3 * axis + k)] = set.cell_axes[static_cast<std::size_t>(3 * k + axis)];
    const v3 a{basis[0], basis[1], basis[2]}, b{basis[3], basis[4], basis[5]}, c{basis[6], basis[7], basis[8]};
    const toolkit::basis_metric m = toolkit::metric(basis);
    toolkit::cell_constants cell{};
    for (int k = 0; k < 6; ++k) cell[static_cast<std::size_t>(k)] = set.unit_cell_constants[static_cast<std::size_t>(k)];
    if (m.status == 0 && dot(a, cross(b, c)) > 0.001) {
        cell = m.cell;
    } else if (toolkit::invert_cell(cell).volume < 0.0f) {
        fail("UNDEFINED UNIT CELL CONSTANTS OR BASIS VECTORS");
    }
    cell = toolkit::constrain_cell(toolkit::crystal_system_from_number(set.space_group_number, cell), cell);
    for (int k = 0; k < 6; ++k) set.unit_cell_constants[static_cast<std::size_t>(k)] = cell[static_cast<std::size_t>(k)];
}

// " ALL " in a refinement list stands for every parameter group.
void expand_all(std::string& text, std::string_view expansion)
{
    if ((text + " ").find(" ALL ") != std::string::npos) text = fixed(expansion, text80);
}

void drop_segment_word(std::string& text)
{
    std::size_t at = text.find(" SEGMENT");
    if (at != std::string::npos) text.replace(at, std::min<std::size_t>(9, text.size() - at), std::min<std::size_t>(9, text.size() - at), ' ');
}

}  // namespace

float air_absorption(float lambda)
{
    static const double c[14] = {76.556865299381,         -10644892.19603524,     641480701019.7292,
                                 -2.187526335453236e16,   4.8847083617199076e20,  -7.187659896386673e24,
                                 7.366850940837521e28,    -5.343816800615522e32,  2.751421941810173e36,
                                 -9.956354586582406e39,   2.466346961417453e43,   -3.9669763964045066e46,
                                 3.7177550326943964e49,   -1.5345271477584667e52};
    if (lambda <= 0.0f) return 0.0f;
    return static_cast<float>(absorption_polynomial(lambda, c, 14) * static_cast<double>(1.6216459e-6f));
}

float silicon(float lambda)
{
    static const double c[12] = {197.62520098879835,     -16614594.318533115,   564361564384.7299,
                                 -7643536388565457.0,    1.3644896952731433e20, -1.1552779955361507e24,
                                 6.54437868680841e27,    -2.5301610208172046e31, 6.549053315358436e34,
                                 -1.0820707197640958e38, 1.028487477708895e41,  -4.266360229417953e43};
    if (lambda <= 0.0f) return 0.0f;
    return static_cast<float>(absorption_polynomial(lambda, c, 12) * static_cast<double>(0.00233f));
}

bool orthonormalise_axes(axes3& axes)
{
    const v3 x{axes[0], axes[1], axes[2]}, y{axes[3], axes[4], axes[5]};
    const v3 n = cross(x, y);
    const double yy = dot(y, y), yn = dot(y, n);
    const v3 z{n[0] * yy - y[0] * yn, n[1] * yy - y[1] * yn, n[2] * yy - y[2] * yn};
    const double lz = std::sqrt(dot(z, z)), ly = std::sqrt(yy);
    if (lz < 1e-6 || ly < 1e-6) return false;
    const v3 yu{y[0] / ly, y[1] / ly, y[2] / ly}, zu{z[0] / lz, z[1] / lz, z[2] / lz};
    const v3 xu = cross(yu, zu);
    for (int k = 0; k < 3; ++k) {
        axes[static_cast<std::size_t>(k)] = static_cast<float>(xu[static_cast<std::size_t>(k)]);
        axes[static_cast<std::size_t>(3 + k)] = static_cast<float>(yu[static_cast<std::size_t>(k)]);
        axes[static_cast<std::size_t>(6 + k)] = static_cast<float>(zu[static_cast<std::size_t>(k)]);
    }
    return true;
}

void complete_input(job_parameter_set& set, frames::data_plugin& plugin)
{
    // Every segment keyword must have been given once for each segment.
    const auto nseg = static_cast<std::int32_t>(set.segments.size());
    const auto& k = set.segment_read;
    if (k.x_axis != nseg || k.y_axis != nseg || k.orgx != nseg || k.orgy != nseg || k.distance != nseg)
        fail("INCOMPLETE DETECTOR SEGMENT DESCRIPTION");

    // All steps by default; a run that waits for frames is never split into jobs.
    if (is_blank(set.job)) set.job = fixed(all_steps, text80);
    if (set.seconds > 0) set.maximum_number_of_jobs = 1;

    // The library must exist; it is resolved once to an absolute path of a regular file,
    // and exactly that file is loaded later (and named in the job files).
    if (plugin.library) {
        std::error_code ec;
        std::filesystem::path p = std::filesystem::absolute(*plugin.library, ec);
        if (!ec) p = std::filesystem::weakly_canonical(p, ec);
        if (ec || !std::filesystem::is_regular_file(p, ec))
            fail("generic library is specified but file does not exist");
        plugin.library = p.string();
    }

    // The image shown by default is the first one of DATA_RANGE=.
    if (set.show_image_number == 0) set.show_image_number = set.data_range_first;

    // The first frame's header, when frames are read or the detector size is missing.
    const bool case_a = job_includes(set, "INIT") || job_includes(set, "ZUZOVIR") || job_includes(set, "VIVOVADOD");
    const bool case_b = (job_includes(set, "RIRERA") || job_includes(set, "VAZADU")) &&
                        (set.nx < 1 || set.ny < 1 || set.qx <= 0.0f || set.qy <= 0.0f);
    if (case_a || case_b) read_first_header(set, plugin, case_a);

    // An overload value and a wavelength are required; the absorption coefficients of air
    // and silicon default to their values at that wavelength.
    if (set.overload < 1) fail("UNDEFINED VALUE OF PARAMETER \"OVERLOAD=\"");
    if (!(set.x_ray_wavelength > 0.0f)) fail("PLEASE SPECIFY VALUE for X-RAY_WAVELENGTH=");
    check_physical_values(set);
    if (set.air < 0.0f) set.air = air_absorption(set.x_ray_wavelength);
    if (set.silicon < 0.0f) set.silicon = silicon(set.x_ray_wavelength);

    // About 5 degrees of background frames, at most 100 and at least one. Without an
    // oscillation range (no frame header read) only the first frame is taken.
    if (set.background_range_first < 1 || set.background_range_last < set.background_range_first) {
        set.background_range_first = set.data_range_first;
        std::int32_t n = 1;
        if (set.oscillation_range > 0.0f) {
            n = std::min(set.data_range_last - set.data_range_first + 1, nint(5.0f / set.oscillation_range));
            n = std::min(n, 100);
        }
        set.background_range_last = set.background_range_first + std::max(n, 1) - 1;
    }

    // NBX= and NBY= default to 3; the spot search covers the data range, or the
    // background range when the run waits for frames.
    if (set.nbx < 2) set.nbx = 3;
    if (set.nby < 2) set.nby = 3;
    if (set.spot_range.empty()) {
        if (set.seconds < 1)
            set.spot_range.push_back({set.data_range_first, set.data_range_last});
        else
            set.spot_range.push_back({set.background_range_first, set.background_range_last});
    }

    // Orthonormal detector and segment axes, one default segment.
    if (!orthonormalise_axes(set.detector_axes)) fail("INCORRECT DETECTOR SPECIFICATION");
    if (set.segments.empty()) {
        segment_description s;
        s.window = {1, set.nx, 1, set.ny};
        s.refine = fixed("", text80);
        s.axes = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        set.segments.push_back(s);
    } else {
        for (auto& s : set.segments)
            if (!orthonormalise_axes(s.axes)) fail("INCORRECT DETECTOR SPECIFICATION");
    }

    // Segment windows inside the detector and without overlap, the unit cell, no reference
    // data set without a space group, and the starting frame.
    check_segments(set);
    complete_cell(set);
    if (!is_blank(set.reference_data_set) && set.space_group_number < 1) {
        toolkit::console_line(" !!! WARNING !!! REFERENCE DATA SET IGNORED FOR UNSPECIFIED SPACE GROUP");
        set.reference_data_set = fixed("", text512);
    }
    if (set.starting_frame == -32768) set.starting_frame = set.data_range_first;

    // One resolution shell from the upper INCLUDE_RESOLUTION_RANGE= limit when none is
    // given; default starting angles and total ranges of the spindle rotation.
    if (set.resolution_shell_count == 0 && set.include_resolution_range[1] > 0.0f) {
        set.resolution_shell_count = 1;
        set.resolution_shells[0] = set.include_resolution_range[1];
    }
    if (set.starting_angles_of_spindle_rotation[2] <= 0.0f) set.starting_angles_of_spindle_rotation = {0, 180, 10};
    if (set.total_spindle_rotation_ranges[2] <= 0.0f) set.total_spindle_rotation_ranges = {30, 180, 30};

    // The refinement and correction lists: ALL expanded, SEGMENT dropped for a single
    // segment, DEFAULT replaced; no strict absorption correction without Friedel's law.
    const std::string_view every_group = " POSITION BEAM AXIS ORIENTATION CELL ";
    expand_all(set.refine_vazadu, every_group);
    expand_all(set.refine_vivovadod, every_group);
    expand_all(set.refine_vodidaz, every_group);
    expand_all(set.corrections, " DECAY MODULATION ABSORPTION ");
    if (set.segments.size() == 1) {
        drop_segment_word(set.refine_vazadu);
        drop_segment_word(set.refine_vivovadod);
        drop_segment_word(set.refine_vodidaz);
        set.default_refine_segment = fixed("", text80);
        set.segments[0].refine = fixed("", text80);
    }
    for (auto& s : set.segments)
        if (s.refine.find(" DEFAULT") != std::string::npos) s.refine = set.default_refine_segment;
    if (set.friedels_law != logical_true) set.strict_absorption_correction = {logical_false, logical_false};
}

}  // namespace qem::control

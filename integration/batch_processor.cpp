// The batch processor of an integration task.
#include "integration/batch_processor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>

#include "control/job_parameter_set.hpp"
#include "integration/batch_refinement.hpp"
#include "integration/batch_reflections.hpp"
#include "integration/group_integration.hpp"
#include "integration/image_groups.hpp"
#include "integration/profile_collection.hpp"
#include "integration/profile_moments.hpp"
#include "integration/reference_profiles.hpp"
#include "integration/strong_reflection_merge.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/reduced_cell.hpp"
#include "toolkit/space_group.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/text.hpp"
#include "toolkit/threads.hpp"
#include "toolkit/unit_cell.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::integration {

namespace {

using toolkit::matrix3;
using toolkit::vec3;
using toolkit::fortran_format;

constexpr std::size_t profile_positions_count = 9;
constexpr std::int32_t last_position = 9;
constexpr float smallest_spot_shape = 0.00001f;
// The learned profiles that the groups' copies hold of the reflections of one profile
// position come on average to at most this many reals.
constexpr std::int64_t profile_copy_budget = 100000000;

std::string two_digits(std::int32_t n)
{
    std::string s;
    toolkit::put_i(s, n, 2, 2);
    return s;
}

// The lines of one batch: to the task report, and for task 1 to standard output as well.
struct batch_report {
    integration_task& task;

    void line(std::string_view text) const { task.files->line(text); }
    // To the report, then (task 1) to standard output.
    void both(std::string_view text) const
    {
        line(text);
        if (task.task == 1) toolkit::console_line(text);
    }
    // To standard output first (task 1), then to the report.
    void console_first(std::string_view text) const
    {
        if (task.task == 1) toolkit::console_line(text);
        line(text);
    }
    [[noreturn]] void fatal(const std::string& text) const
    {
        line(text);
        toolkit::console_line(text);
        throw fatal_error(text, 1, true);
    }
    // A message of several lines: to standard output first, then to the report.
    [[noreturn]] void fatal_lines(const std::vector<std::string>& lines) const
    {
        for (const std::string& l : lines) toolkit::console_line(l);
        for (const std::string& l : lines) line(l);
        throw fatal_error(lines, 1, true);
    }
};

// A line of one value per item of `values`.
template <class T>
std::string values_row(const fortran_format& f, const std::vector<T>& values)
{
    std::vector<toolkit::format_item> items;
    for (const T v : values) {
        if constexpr (std::is_integral_v<T>)
            items.emplace_back(static_cast<long long>(v));
        else
            items.emplace_back(static_cast<double>(v));
    }
    return f.write(items);
}

const char* const procbat_error = " !!! ERROR !!! \"PROCBAT\": ";

[[noreturn]] void memory_failure(const batch_report& report)
{
    const std::string indent(14, ' ');
    report.fatal_lines({" !!! ERROR !!! CANNOT ALLOCATE MEMORY",
                        indent + " YOU COULD RERUN THIS STEP WITH SMALLER VALUES FOR THE PARAMETERS",
                        indent + " NUMBER_OF_PROFILE_GRID_POINTS_ALONG_ALPHA/BETA=",
                        indent + " NUMBER_OF_PROFILE_GRID_POINTS_ALONG_GAMMA="});
}

// The header of the batch report; `notes` (to the task report only) and `console_notes` (to
// standard output as well) say how the batch came to its size.
void write_header(const batch_report& report, std::int32_t first_frame, std::int32_t ni, std::int32_t groups,
                  std::int32_t processors, std::span<const std::string> notes,
                  std::span<const std::string> console_notes)
{
    static const fortran_format title("(20X,' PROCESSING OF IMAGES ',I8,' ...',I8)");
    static const fortran_format using_line("(' USING ',I4,' OUT OF ',I4,' PROCESSORS')");
    const std::string stars = " " + std::string(78, '*');
    report.both("");
    report.both("");
    report.both(stars);
    report.both(title(first_frame, first_frame + ni - 1));
    report.both(stars);
    report.both("");
    report.both(using_line(groups, processors));
    report.both("");
    for (const std::string& l : notes) report.line(l);
    for (const std::string& l : console_notes) report.both(l);
    if (!notes.empty() || !console_notes.empty()) report.both("");
    for (const char* l : {" *** DEFINITION OF SYMBOLS ***", " IER     = ERROR CODE AFTER ACCESSING DATA IMAGE ",
                          "              0: NO ERROR", "             -1: CANNOT OPEN OR READ IMAGE FILE",
                          "             -3: WRONG DATA FORMAT", " SCALE   = SCALING FACTOR FOR THIS DATA IMAGE",
                          " NBKG    = NUMBER OF BACKGROUND PIXELS ON DATA IMAGE",
                          " NOVL    = NUMBER OF OVERLOADED REFLECTIONS ON DATA IMAGE",
                          " NEWALD  = NUMBER OF REFLECTIONS CLOSE TO THE EWALD SPHERE",
                          " NSTRONG = NUMBER OF STRONG REFLECTIONS ON DATA IMAGE",
                          " NREJ    = NUMBER OF UNEXPECTED REFLECTIONS", " SIGMAB  = BEAM_DIVERGENCE_E.S.D.=SIGMAB ",
                          " SIGMAR  = REFLECTING_RANGE_E.S.D.=SIGMAR (MOSAICITY)"})
        report.both(l);
    report.both("");
    report.both(" IMAGE IER    SCALE     NBKG NOVL NEWALD NSTRONG  NREJ   SIGMAB   SIGMAR");
}

// The table of the batch's images. The images that could not be read are named by the join,
// whichever task read them.
void write_image_table(const batch_report& report, const batch_image_statistics& s, std::int32_t first_frame)
{
    static const fortran_format row("(I6,I4,F9.3,I9,I5,I7,I8,I6,2F9.5)");
    for (std::int32_t i = 0; i < s.size(); ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        report.both(row(first_frame + i, s.ier[k], s.scale[k], s.nbkg[k], s.novl[k], s.newald[k], s.nstrong[k],
                               s.nrej[k], s.sigmab[k], s.sigmar[k]));
    }
}

// The spot-shape table of the batch and the printout of its average profile.
void write_spot_shape_table(const batch_report& report, const integration_task& task, std::int32_t kept,
                            const reference_profile_store& store, const profile_analysis& analysis,
                            const profile_grid& grid)
{
    static const fortran_format from_line("(' FROM ',I7,' REFLECTION PROFILES AT 9 POSITIONS ON THE DETECTOR SURFACE.')");
    static const fortran_format numbers("(' POSITION NUMBER     ',9(I4,3X))");
    static const fortran_format x_line("(' X-COORDINATE (pixel)',9F7.1)");
    static const fortran_format y_line("(' Y-COORDINATE (pixel)',9F7.1)");
    static const fortran_format count_line("(' NUMBER              ',9I7)");
    static const fortran_format sigmab_line("(' SIGMAB (degree)     ',9F7.3)");
    static const fortran_format sigmar_line("(' SIGMAR (degree)     ',9F7.3)");
    static const fortran_format average("(' ***** AVERAGE THREE-DIMENSIONAL PROFILE OF',I7,' STRONG REFLECTIONS *****')");
    std::vector<std::int32_t> position_numbers, counts;
    std::vector<float> xs, ys, sb, sr;
    for (std::size_t k = 0; k < profile_positions_count; ++k) {
        position_numbers.push_back(static_cast<std::int32_t>(k + 1));
        xs.push_back(task.position_x[k]);
        ys.push_back(task.position_y[k]);
        counts.push_back(static_cast<std::int32_t>(std::lround(store.occupancy[k])));
        const profile_shape& p = analysis.shapes[k];
        sb.push_back(std::sqrt(p.sigma_alpha * p.sigma_alpha + p.sigma_beta * p.sigma_beta));
        sr.push_back(p.sigma_gamma);
    }
    report.console_first("");
    report.console_first(" STANDARD DEVIATIONS OF BEAM DIVERGENCE AND REFLECTING RANGE OBTAINED");
    report.console_first(from_line(kept));
    report.console_first(values_row(numbers, position_numbers));
    report.console_first(values_row(x_line, xs));
    report.console_first(values_row(y_line, ys));
    report.console_first(values_row(count_line, counts));
    report.console_first(values_row(sigmab_line, sb));
    report.console_first(values_row(sigmar_line, sr));
    report.console_first("");
    report.line("");
    report.line(average(kept));
    const std::size_t m = static_cast<std::size_t>(grid.points());
    const std::span<const float> slot = std::span<const float>(store.profiles).subspan(profile_positions_count * 2 * m, m);
    for (const std::string& l : format_profiles(grid.n, grid.points(), slot)) report.line(l);
}

vec3 unit(const vec3& v)
{
    const float n = toolkit::norm(v);
    return n > 0 ? vec3{v[0] / n, v[1] / n, v[2] / n} : v;
}

}  // namespace

// The strong-reflection pass of one batch: its groups and their files, what the search reads,
// and what it leaves for the batch: the image statistics, each group's status and failure.
struct strong_pass {
    std::int32_t first_frame = 0, ni = 0;
    std::vector<image_group> groups;
    std::vector<group_files> files;
    std::vector<frame_range> excluded;
    std::vector<fixed_scale_range> fixed;
    strong_search_setup setup;
    batch_image_statistics statistics;
    std::vector<std::int32_t> status;
    std::vector<std::exception_ptr> failed;
    bool done = false;  // the pass has run
};

namespace {

// The strong pass of the batch of `ni` images from `first_frame`, on the task's geometry as it
// stands when the pass runs.
std::shared_ptr<strong_pass> prepare_strong_pass(integration_task& task, std::int32_t first_frame, std::int32_t ni)
{
    const control::job_parameter_set& in = *task.parameters;
    const toolkit::diffraction_parameters& e = task.geometry.experiment;
    auto p = std::make_shared<strong_pass>();
    p->first_frame = first_frame;
    p->ni = ni;
    // Short groups handed out one at a time keep every thread busy to the end of a pass, and
    // as they do not depend on the thread count neither do the sums of their partial results.
    p->groups = image_groups(ni, image_group_count(ni));
    for (std::int32_t g = 1; g <= static_cast<std::int32_t>(p->groups.size()); ++g)
        p->files.push_back(group_scratch_files(task.task, g));
    for (const auto& r : in.exclude_data_range) p->excluded.push_back({r.first, r.last});
    for (const auto& r : in.data_range_fixed_scale_factor) p->fixed.push_back({{r.first, r.last}, r.factor});
    p->setup = {.source = task.source,
                .seconds = in.seconds,
                .minimum_value = in.minimum_valid_pixel_value,
                .nbx = in.nbx,
                .nby = in.nby,
                .background_pixel = in.background_pixel,
                .signal_pixel = in.signal_pixel,
                .maximum_position_error = in.maximum_error_of_spot_position,
                .minimum_zeta = in.minimum_zeta,
                .centring = task.centring,
                .geometry = &task.geometry,
                .phi1 = e.starting_angle + static_cast<float>(1 - std::int64_t{e.starting_frame}) * e.oscillation_range,
                .tables = task.tables,
                .background = task.background,
                .excluded = p->excluded,
                .fixed_scale = p->fixed,
                .first_frame = first_frame};
    p->statistics = batch_image_statistics(ni);
    p->status.assign(p->groups.size(), -999);
    p->failed.resize(p->groups.size());
    return p;
}

// Group g of a strong pass; `expanded` is the scratch name of the thread that runs it. A failure
// is kept for the batch to report.
void run_strong_group(strong_pass& p, std::size_t g, const std::string& expanded, strong_search_workspace& work)
{
    try {
        p.status[g] =
            find_strong_reflections(p.setup, p.groups[g], {p.files[g].strong_spots, expanded}, p.statistics, work);
    } catch (...) {
        p.failed[g] = std::current_exception();
    }
}

}  // namespace

learning_limits profile_learning_limits(std::span<const std::int32_t> position, std::span<const std::int32_t> reach,
                                        std::int64_t points, std::int64_t budget)
{
    std::array<std::int64_t, profile_positions_count> count{}, copies{};
    for (std::size_t r = 0; r < position.size(); ++r) {
        const std::int32_t p = position[r];
        if (p < 1 || p > last_position) continue;
        ++count[static_cast<std::size_t>(p - 1)];
        if (r < reach.size()) copies[static_cast<std::size_t>(p - 1)] += std::max(reach[r], 0);
    }
    learning_limits limits{};
    for (std::size_t k = 0; k < profile_positions_count; ++k)
        // budget div (2 points times the mean copies of a reflection), in whole numbers.
        limits[k] = copies[k] > 0 && points > 0 ? budget * count[k] / (2 * points * copies[k]) : count[k];
    return limits;
}

std::vector<std::size_t> thin_learning_list(std::span<const std::int32_t> position, const learning_limits& limit,
                                            std::mt19937& generator)
{
    std::array<std::int64_t, profile_positions_count> per_position{};
    for (const std::int32_t p : position)
        if (p >= 1 && p <= last_position) ++per_position[static_cast<std::size_t>(p - 1)];
    std::array<float, profile_positions_count> keep{};
    for (std::size_t k = 0; k < profile_positions_count; ++k)
        keep[k] = per_position[k] > limit[k] ? static_cast<float>(limit[k]) / static_cast<float>(per_position[k]) : 1.0f;
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<std::size_t> kept;
    for (std::size_t r = 0; r < position.size(); ++r) {
        const float u = uniform(generator);
        const std::int32_t p = position[r];
        if (p >= 1 && p <= last_position && u <= keep[static_cast<std::size_t>(p - 1)]) kept.push_back(r);
    }
    return kept;
}

bool too_many_unread_images(std::int64_t read, std::int64_t unread)
{
    return unread > most_unread_images && unread > read;
}

group_files group_scratch_files(std::int32_t task, std::int32_t group)
{
    const std::string suffix = two_digits(task) + two_digits(group) + ".tmp";
    return {"SCRATCH1_" + suffix, "SCRATCH2_" + suffix};
}

namespace {

// The work buffer of the calling thread.
std::size_t own_buffer() { return static_cast<std::size_t>(threads::thread_index()); }

// What every stage of one batch reads: the task, the batch's images and its strong pass.
struct batch_stages {
    integration_task& task;
    const control::job_parameter_set& in;
    const batch_report& report;
    const toolkit::diffraction_parameters& e;
    std::int32_t first_frame = 0, ni = 0;
    profile_grid grid;
    std::size_t m = 0;  // points of one profile
    strong_pass& strong;
    std::size_t buffers = 0;  // work buffers, one per thread
    float phi1 = 0, dphi = 0;

    std::int32_t group_count() const { return static_cast<std::int32_t>(strong.groups.size()); }
};

// The weights of the initial cell's axes and the wavelength; a singular cell or a beam of no
// length is fatal.
struct batch_entry {
    std::array<float, 3> axis_weight{};
    float wavelength = 0;
};

batch_entry check_entry(const batch_report& report, const integration_task& task,
                        const toolkit::diffraction_parameters& e)
{
    batch_entry entry;
    for (std::size_t a = 0; a < 3; ++a) {
        const vec3 v = {task.initial_axes[3 * a], task.initial_axes[3 * a + 1], task.initial_axes[3 * a + 2]};
        const float l = toolkit::dot(v, v);
        if (!(l > 0)) report.fatal(std::string(procbat_error) + "SINGULAR UNIT CELL");
        entry.axis_weight[a] = 1.0f / l;
    }
    if (!(toolkit::norm(e.incident_beam) > 0)) report.fatal(std::string(procbat_error) + "UNDEFINED DIRECT BEAM");
    entry.wavelength = 1.0f / toolkit::norm(e.incident_beam);
    return entry;
}

// Runs the strong pass unless it ran ahead with the previous batch, on as many threads as it
// has groups (at most the task's processors), and stops the batch on a group that failed.
void finish_strong_search(const batch_report& report, integration_task& task, strong_pass& strong)
{
    if (!strong.done) {
        const std::int32_t groups = static_cast<std::int32_t>(strong.groups.size());
        const std::int32_t used = std::min(groups, std::max(task.processors, 1));
        const threads::thread_count_scope threads(used);
        if (task.strong_work.size() < static_cast<std::size_t>(used)) task.strong_work.resize(static_cast<std::size_t>(used));
        for_each_group(groups, [&](std::int32_t g) {
            run_strong_group(strong, static_cast<std::size_t>(g), strong.files[own_buffer()].expanded,
                             task.strong_work[own_buffer()]);
        });
        strong.done = true;
    }
    for (const std::exception_ptr& x : strong.failed)
        if (x) std::rethrow_exception(x);
    bool failed = false;
    static const fortran_format failure("(' !!! ERROR !!! IN \"STRONGHKL\":  IER=',I5,' in BUNCH=',I5)");
    for (std::size_t k = 0; k < strong.groups.size(); ++k)
        if (strong.status[k] != 0) {
            report.both(failure(strong.status[k], static_cast<std::int32_t>(k + 1)));
            failed = true;
        }
    if (failed) report.fatal(std::string(procbat_error) + "UNSUCCESSFUL CALL STRONGHKL");
}

// Counts the batch's images that were read and those that could not be, and ends the task when
// the unreadable ones are too many: a data range that names mostly missing frames.
void count_unread_images(const batch_report& report, integration_task& task, const strong_pass& strong)
{
    const batch_image_statistics& statistics = strong.statistics;
    for (std::int32_t i = 0; i < statistics.size(); ++i) {
        const std::int32_t frame = strong.first_frame + i;
        if (statistics.ier[static_cast<std::size_t>(i)] == 0)
            ++task.images_read;
        else if (std::none_of(strong.excluded.begin(), strong.excluded.end(),
                              [frame](const frame_range& r) { return r.contains(frame); }))
            ++task.images_unread;
    }
    if (!too_many_unread_images(task.images_read, task.images_unread)) return;
    const std::string last = batch_frame_name(*task.source, strong.first_frame + strong.ni - 1);
    report.fatal_lines({" !!! ERROR !!! " + std::to_string(task.images_unread) +
                            " IMAGES OF DATA_RANGE= CANNOT BE READ, MORE THAN THE " + std::to_string(task.images_read) +
                            " READ.",
                        "               THE LAST ONE TRIED: " + std::string(rtrim(last)),
                        "               PLEASE CORRECT DATA_RANGE= OR NAME_TEMPLATE_OF_DATA_FRAMES=,",
                        "               OR LEAVE OUT MISSING IMAGES BY EXCLUDE_DATA_RANGE="});
}

// A batch in which an image meets more than four reflections for each of its trusted pixels
// cannot be integrated: the spots cover one another everywhere many times over. Such a crystal
// (a cell far too large for the detector's pixels) ends the task before its reflections take
// their memory. A reflection counts on every image its box reaches, so a crystal whose spots
// can still be told apart may come near one for each pixel.
constexpr std::int64_t most_reflections_per_pixel = 4;

void check_spots_separable(const batch_report& report, const integration_tables& tables,
                           const batch_image_statistics& statistics, std::int32_t first_frame)
{
    const auto most = std::max_element(statistics.newald.begin(), statistics.newald.end());
    if (most == statistics.newald.end() || *most <= most_reflections_per_pixel * std::int64_t{tables.ntrust}) return;
    const std::int32_t image = first_frame + static_cast<std::int32_t>(most - statistics.newald.begin());
    report.fatal_lines({" !!! ERROR !!! THE SPOTS OF THIS CRYSTAL CANNOT BE SEPARATED ON THE DETECTOR:",
                        "               IMAGE " + std::to_string(image) + " MEETS " + std::to_string(*most) +
                            " REFLECTIONS, MORE THAN FOUR FOR EACH OF ITS " + std::to_string(tables.ntrust) +
                            " TRUSTED PIXELS.",
                        "               PLEASE CHECK UNIT_CELL_CONSTANTS= AND THE CELL AXES OF XPARM.QEM"});
}

// The spot shape of the batch: the widths of the images weighted by their strong reflections,
// unless the input fixes them, and the half-widths of the integration box.
struct batch_spot_shape {
    float sigma_b = 0, sigma_r = 0;
    float delta_b = 0, delta_r = 0;
    bool any_good = false;  // an image was read and scaled
};

batch_spot_shape spot_shape(const control::job_parameter_set& in, const batch_image_statistics& statistics,
                            std::int32_t ni)
{
    batch_spot_shape s;
    float w = 0;
    for (std::size_t k = 0; k < static_cast<std::size_t>(ni); ++k) {
        if (statistics.ier[k] != 0 || !(statistics.scale[k] > 0)) continue;
        s.any_good = true;
        const float n = static_cast<float>(statistics.nstrong[k]);
        w += n;
        s.sigma_b += n * statistics.sigmab[k];
        s.sigma_r += n * statistics.sigmar[k];
    }
    if (w > 1) {
        s.sigma_b /= w;
        s.sigma_r /= w;
    }
    if (in.beam_divergence_esd > 0) s.sigma_b = in.beam_divergence_esd;
    if (in.reflecting_range_esd > 0) s.sigma_r = in.reflecting_range_esd;
    s.delta_b = in.beam_divergence > 0 ? 0.5f * in.beam_divergence : in.relrad * s.sigma_b;
    s.delta_r = in.reflecting_range > 0 ? 0.5f * in.reflecting_range : in.relbet * s.sigma_r;
    return s;
}

void check_spot_shape_found(const batch_report& report, const batch_spot_shape& shape)
{
    if (!(shape.sigma_r < smallest_spot_shape || shape.sigma_b < smallest_spot_shape)) return;
    const std::string indent(14, ' ');
    report.fatal_lines({" !!! ERROR !!! AUTOMATIC DETERMINATION OF SPOT SIZE PARAMETERS HAS FAILED.",
                        indent + " You may want to exclude empty frames from processing.",
                        indent + " If your frames show few reflections, you could increase",
                        indent + " the size of batches from their default to DELPHI=10 .",
                        indent + " Alternatively, you may restart the VIVOVADOD step",
                        indent + " after specifying appropriate values in QEM.INP for:",
                        indent + " REFLECTING_RANGE=    REFLECTING_RANGE_E.S.D.=",
                        indent + " BEAM_DIVERGENCE=     BEAM_DIVERGENCE_E.S.D.= "});
}

// The strong reflections of every group merged into one list, their spindle angles in degrees.
std::vector<batch_strong_reflection> strong_reflections_of_batch(const batch_report& report, const integration_task& task,
                                                                 strong_pass& strong)
{
    const control::job_parameter_set& in = *task.parameters;
    const toolkit::diffraction_parameters& e = task.geometry.experiment;
    batch_image_statistics& statistics = strong.statistics;
    std::vector<strong_merge_group> merge;
    for (std::size_t k = 0; k < strong.groups.size(); ++k)
        merge.push_back({strong.files[k].strong_spots, strong.groups[k]});
    const std::int32_t ns = merge_strong_reflections(merge, statistics.scale, statistics.nstrong, in.overload,
                                                     static_cast<std::int32_t>(e.segments.size()), statistics.novl);
    std::vector<strong_reflection_record> merged;
    if (!read_strong_reflections(strong.files.front().strong_spots, std::max(ns, 0), merged))
        report.fatal(std::string(procbat_error) + "CANNOT ACCESS SCRATCH FILE");
    std::remove(strong.files.front().strong_spots.c_str());
    std::vector<batch_strong_reflection> list;
    list.reserve(merged.size());
    for (const strong_reflection_record& r : merged)
        list.push_back({static_cast<std::int16_t>(r.segment), static_cast<std::int16_t>(r.h),
                        static_cast<std::int16_t>(r.k), static_cast<std::int16_t>(r.l), r.x, r.y,
                        (r.z + static_cast<float>(strong.first_frame) - 1.5f) * e.oscillation_range + strong.setup.phi1,
                        static_cast<std::int16_t>(r.maximum > in.overload ? 1 : 0)});
    return list;
}

std::int32_t indexed_count(std::span<const batch_strong_reflection> strong)
{
    return static_cast<std::int32_t>(std::count_if(strong.begin(), strong.end(), [](const batch_strong_reflection& r) {
        return r.h != 0 || r.k != 0 || r.l != 0;
    }));
}

// The strong reflections of the next batch of the plan, which grows, where the plan lets it,
// until it holds enough of them; what the batch report says of its size.
struct batch_search {
    std::shared_ptr<strong_pass> pass;
    std::vector<batch_strong_reflection> strong;
    batch_spot_shape shape;
    std::vector<std::string> lines;  // of the batch's growth or of too few strong reflections
};

batch_search search_batch(const batch_report& report, integration_task& task, const batch_plan& plan)
{
    const control::job_parameter_set& in = *task.parameters;
    const std::int32_t first_frame = plan.first();
    std::int32_t ni = plan.planned();
    batch_search b;
    b.pass = std::move(task.ahead);
    if (!b.pass || b.pass->first_frame != first_frame || b.pass->ni != ni) b.pass = prepare_strong_pass(task, first_frame, ni);
    static const fortran_format grows(
        "(' THE IMAGES',I8,' ...',I8,' HOLD',I6,' INDEXED STRONG REFLECTIONS, FEWER THAN THE',I4,"
        "' A BATCH NEEDS:',/,' THE BATCH GROWS TO THE IMAGES',I8,' ...',I8)");
    for (;;) {
        finish_strong_search(report, task, *b.pass);
        b.shape = spot_shape(in, b.pass->statistics, ni);
        if (!b.shape.any_good) return b;
        b.strong = strong_reflections_of_batch(report, task, *b.pass);
        const std::int32_t indexed = indexed_count(b.strong);
        if (indexed >= enough_strong_reflections || !plan.may_grow() || ni >= plan.left()) break;
        const std::int32_t grown = grown_batch_size(ni, indexed, enough_strong_reflections, plan.left());
        for (const std::string& l : split_lines(grows(first_frame, first_frame + ni - 1, indexed,
                                                      enough_strong_reflections, first_frame, first_frame + grown - 1)))
            b.lines.push_back(l);
        ni = grown;
        b.pass = prepare_strong_pass(task, first_frame, ni);
    }
    const std::int32_t indexed = indexed_count(b.strong);
    if (indexed >= enough_strong_reflections) return b;
    static const fortran_format too_few(
        "(' !!! WARNING !!! THE IMAGES',I8,' ...',I8,' HOLD',I6,' INDEXED STRONG REFLECTIONS, FEWER THAN THE',I4,"
        "' A BATCH NEEDS.')");
    static const fortran_format serving("(17X,'DELPHI=',F7.1,' WOULD SERVE.')");
    b.lines.push_back(too_few(first_frame, first_frame + ni - 1, indexed, enough_strong_reflections));
    if (!plan.may_grow())
        b.lines.push_back(serving(serving_delphi(ni, indexed, enough_strong_reflections,
                                                 task.geometry.experiment.oscillation_range)));
    return b;
}

// The refined geometry of the batch as the prediction and the passes over the pixels read it.
// The pass and the prediction refer to the segments, so the whole is built in place only.
struct batch_geometry {
    std::vector<toolkit::segment_geometry_record> segments;  // with their laboratory fields
    matrix3 basis{};                                         // reciprocal basis at spindle angle 0 (columns)
    matrix3 reduce{};                                        // the basis's indices on its reduced basis
    matrix3 scaled_basis{};                                  // the basis times the wavelength
    batch_pass_geometry pass;
    prediction_geometry prediction;

    batch_geometry(const batch_stages& s, const toolkit::refinement_geometry& geometry, std::int32_t centring,
                   float wavelength)
    {
        const toolkit::diffraction_parameters& e = s.e;
        toolkit::laboratory_segments(e, segments);
        basis = toolkit::mat_mul(geometry.orientation, toolkit::standard_basis(geometry.reciprocal_cell));
        const toolkit::reduced_basis reduced = toolkit::reduce_basis(centring, basis);
        for (std::size_t i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                const vec3 t = {reduced.basis[3 * i], reduced.basis[3 * i + 1], reduced.basis[3 * i + 2]};
                reduce[static_cast<std::size_t>(3 * j) + i] = toolkit::dot(t, toolkit::column(basis, j));
            }
        scaled_basis = basis;
        for (float& v : scaled_basis) v *= wavelength;
        pass = {e.nx, e.ny, e.qx, e.qy, segments, unit(e.incident_beam), unit(e.rotation_axis), s.phi1, s.dphi};
        prediction = {
            .phi1 = s.phi1,
            .dphi = s.dphi,
            .rotation_axis = e.rotation_axis,
            .s0 = e.incident_beam,
            .reciprocal_basis = {toolkit::column(basis, 0), toolkit::column(basis, 1), toolkit::column(basis, 2)},
            .nx = e.nx,
            .ny = e.ny,
            .qx = e.qx,
            .qy = e.qy,
            .segments = segments};
    }
    batch_geometry(const batch_geometry&) = delete;
    batch_geometry& operator=(const batch_geometry&) = delete;
};

// The second lattice's reflections of the batch, B2 = B T with the batch's refined basis B, all
// lattice points of its primitive basis; the lists are kept in `index` and `predicted`.
lattice_reflections predict_second_lattice(const batch_request& main, const batch_geometry& bg,
                                                  const matrix3& transform, const integration_tables& tables,
                                                  const profile_positions& positions,
                                                  std::vector<batch_reflection_index>& index,
                                                  std::vector<batch_reflection_geometry>& predicted)
{
    const matrix3 basis = toolkit::mat_mul(bg.basis, transform);
    prediction_geometry geometry = bg.prediction;
    geometry.reciprocal_basis = {toolkit::column(basis, 0), toolkit::column(basis, 1), toolkit::column(basis, 2)};
    batch_request request = main;
    request.centring = toolkit::lattice_centring::P;
    std::vector<std::int32_t> per_image(static_cast<std::size_t>(std::max(request.nimages, 0)));
    const std::int32_t n =
        predict_batch_reflections(request, geometry, tables.corrections(), tables.trusted, positions, {}, {}, per_image);
    lattice_reflections out;
    if (n <= 0) return out;
    index.resize(static_cast<std::size_t>(n));
    predicted.resize(static_cast<std::size_t>(n));
    if (predict_batch_reflections(request, geometry, tables.corrections(), tables.trusted, positions, index, predicted,
                                  per_image) < 0)
        return out;
    out.basis = toolkit::mat_mul(bg.scaled_basis, transform);
    out.index = index;
    out.geometry = predicted;
    return out;
}

// The strong reflections that can teach the profiles (indexed, not overloaded), each with the
// profile position nearest to it.
struct learning_list {
    std::vector<profile_reflection> reflections;
    std::vector<float> x, y, phi;
    std::vector<std::int32_t> position;
};

learning_list learning_reflections(std::span<const batch_strong_reflection> strong, const profile_positions& positions)
{
    learning_list list;
    for (const batch_strong_reflection& r : strong) {
        if ((r.h == 0 && r.k == 0 && r.l == 0) || r.tag != 0) continue;
        const std::int32_t p = nearest_position(positions, r.x, r.y);
        list.reflections.push_back({r.segment, r.h, r.k, r.l});
        list.x.push_back(r.x);
        list.y.push_back(r.y);
        list.phi.push_back(r.phi);
        list.position.push_back(p);
    }
    return list;
}

// Keeps the reflections `chosen` (in increasing order) and their detector positions.
void keep_chosen(learning_list& list, std::span<const std::size_t> chosen)
{
    const std::size_t kept = chosen.size();
    for (std::size_t r = 0; r < kept; ++r) {
        list.reflections[r] = list.reflections[chosen[r]];
        list.x[r] = list.x[chosen[r]];
        list.y[r] = list.y[chosen[r]];
    }
    list.reflections.resize(kept);
    list.x.resize(kept);
    list.y.resize(kept);
}

// The profiles that every group learns of the kept reflections, summed; `reach` holds the
// groups each reflection of the whole list reaches. Too large a list is fatal.
std::vector<float> learn_profiles(const batch_stages& s, const profile_collection_setup& c,
                                  std::span<const profile_reflection> learn, std::span<const std::size_t> chosen,
                                  std::span<const std::int32_t> reach)
{
    const std::vector<image_group>& groups = s.strong.groups;
    const batch_image_statistics& statistics = s.strong.statistics;
    const std::size_t kept = chosen.size();
    const std::int64_t slice =
        static_cast<std::int64_t>(std::max<std::size_t>(kept, 1)) * 2 * static_cast<std::int64_t>(s.m);
    // The summed list and, at most, the copies of the groups the kept reflections reach.
    std::int64_t copied = 0;
    for (const std::size_t r : chosen) copied += std::max(reach[r], 0);
    constexpr std::int64_t most_values = std::numeric_limits<std::int32_t>::max();
    if (slice > most_values || copied * 2 * static_cast<std::int64_t>(s.m) > most_values) memory_failure(s.report);
    // Each group keeps the profiles of the reflections that reach its images.
    std::vector<learned_profiles> copies(groups.size());
    std::vector<float> learned_sum;
    {
        std::vector<profile_collection_workspace>& work = s.task.profile_work;
        if (work.size() < s.buffers) work.resize(s.buffers);
        // One frame buffer per thread serves the three passes in turn.
        for (std::size_t k = 0; k < s.buffers; ++k) work[k].frame.swap(s.task.strong_work[k].frame);
        try {
            for_each_group(s.group_count(), [&](std::int32_t g) {
                const std::size_t k = static_cast<std::size_t>(g);
                collect_profiles(c, groups[k], s.strong.files[own_buffer()].expanded, statistics.ier, statistics.scale,
                                 learn, copies[k], work[own_buffer()]);
            });
            learned_sum.resize(static_cast<std::size_t>(slice));
        } catch (const std::bad_alloc&) {
            memory_failure(s.report);
        }
    }
    sum_learned_profiles(copies, s.m, learned_sum);
    return learned_sum;
}

// The reference profiles of the batch, learned from the strong reflections by profile position
// on the refined geometry, the list thinned to what memory allows; their analysis goes to the
// report.
profile_analysis learn_reference_profiles(const batch_stages& s, const batch_geometry& bg,
                                          const profile_positions& positions, const batch_spot_shape& shape,
                                          const profile_shape& sigma,
                                          std::span<const batch_strong_reflection> strong_list,
                                          reference_profile_store& store)
{
    integration_task& task = s.task;
    const control::job_parameter_set& in = s.in;
    const profile_grid& grid = s.grid;
    const std::size_t m = s.m;
    const float delta_b = shape.delta_b, delta_r = shape.delta_r;
    learning_list learn = learning_reflections(strong_list, positions);
    const profile_collection_setup c{.source = task.source,
                                     .b = bg.reduce,
                                     .a = bg.scaled_basis,
                                     .pass = bg.pass,
                                     .shape = sigma,
                                     .delta = delta_b,
                                     .delta_gamma = delta_r,
                                     .tables = task.tables,
                                     .minimum_value = in.minimum_valid_pixel_value,
                                     .grid = grid,
                                     .first_frame = s.first_frame};
    // Each group keeps the profiles of only the reflections that reach its images, so the
    // list is thinned by the copies its reflections will take, not by the number of groups.
    const std::vector<std::int32_t> reach = profile_reach(c, s.strong.groups, s.strong.statistics.ier,
                                                          s.strong.statistics.scale, learn.reflections, learn.phi);
    const std::vector<std::size_t> chosen = thin_learning_list(
        learn.position,
        profile_learning_limits(learn.position, reach, static_cast<std::int64_t>(m), profile_copy_budget),
        task.thinning);
    const std::size_t kept = chosen.size();
    keep_chosen(learn, chosen);

    std::vector<float> learned_sum = learn_profiles(s, c, learn.reflections, chosen, reach);
    // A batch without a kept reflection still has a slice of one profile; build_reference_profiles takes
    // only the profiles of the kept ones (none), and analyse_reference_profiles falls back to the model.
    store = build_reference_profiles(grid.points(), positions, learn.x, learn.y,
                                     std::span<const float>(learned_sum).first(2 * m * kept), in.cut / 100.0f);
    learned_sum.clear();
    const profile_analysis analysis =
        analyse_reference_profiles({grid.n, delta_b, delta_r}, sigma, in.cut / 100.0f, store);
    for (const std::string& l : analysis.warnings) s.report.line(l);
    write_spot_shape_table(s.report, task, static_cast<std::int32_t>(kept), store, analysis, grid);
    return analysis;
}

// What each image of the batch gives the reflections of its group that meet it.
struct image_parts {
    std::vector<std::vector<std::int32_t>> members;  // per group, the reflections meeting its images
    std::vector<std::vector<reflection_peak_value>> peaks;
    std::vector<std::vector<reflection_integration_sums>> sums;
};

// Each group integrates the reflections whose images meet its own, image by image: the images
// are handed out one at a time, twice as many pieces of work as groups, so that the threads
// finish closer together. The next batch's strong pass (of `next_ni` images) runs ahead on the
// same threads and is left with the task.
image_parts integrate_images(const batch_stages& s, const integration_setup& is,
                             std::span<const batch_reflection_index> index, std::int32_t next_ni)
{
    integration_task& task = s.task;
    const std::vector<image_group>& groups = s.strong.groups;
    const std::vector<group_files>& files = s.strong.files;
    const batch_image_statistics& statistics = s.strong.statistics;
    image_parts parts;
    parts.members = group_members(index, groups);
    std::vector<image_group> images;
    std::vector<std::size_t> group_of;
    for (std::size_t k = 0; k < groups.size(); ++k)
        for (std::int32_t i = groups[k].first; i <= groups[k].last; ++i) {
            images.push_back({i, i});
            group_of.push_back(k);
        }
    parts.peaks.resize(images.size());
    parts.sums.resize(images.size());
    std::vector<integration_workspace>& work = task.integration_work;
    if (work.size() < s.buffers) work.resize(s.buffers);
    for (std::size_t k = 0; k < s.buffers; ++k) work[k].frame.swap(task.profile_work[k].frame);
    // The next batch's strong groups go first, as they take longer than an image here.
    std::shared_ptr<strong_pass> next;
    if (next_ni > 0) next = prepare_strong_pass(task, s.first_frame + s.ni, next_ni);
    const std::int32_t ahead = next ? static_cast<std::int32_t>(next->groups.size()) : 0;
    for_each_group(ahead + static_cast<std::int32_t>(images.size()), [&](std::int32_t g) {
        if (g < ahead) {
            // The thread's one frame buffer serves the strong group as well.
            strong_search_workspace& search = task.strong_work[own_buffer()];
            search.frame.swap(work[own_buffer()].frame);
            run_strong_group(*next, static_cast<std::size_t>(g), files[own_buffer()].expanded, search);
            search.frame.swap(work[own_buffer()].frame);
            return;
        }
        const std::size_t t = static_cast<std::size_t>(g - ahead);
        const std::vector<std::int32_t>& in_group = parts.members[group_of[t]];
        parts.peaks[t].resize(in_group.size());
        parts.sums[t].resize(in_group.size());
        integrate_group(is, images[t], files[own_buffer()].expanded, statistics.ier, statistics.scale, in_group,
                        parts.peaks[t], parts.sums[t], work[own_buffer()]);
    });
    if (next) next->done = true;
    task.ahead = std::move(next);
    for (std::size_t k = 0; k < s.buffers; ++k) task.strong_work[k].frame.swap(work[k].frame);
    return parts;
}

// The groups' parts of every reflection, combined group after group in their order, as the
// batch's records.
std::vector<integrate_reflection_record> combine_parts(std::span<const image_group> groups, image_parts& parts,
                                                       std::span<const batch_reflection_index> index,
                                                       std::span<const batch_reflection_geometry> predicted)
{
    std::vector<reflection_peak_value> peak(index.size(), 0);
    std::vector<reflection_integration_sums> sum(index.size(), reflection_integration_sums{});
    std::vector<reflection_peak_value> group_peak;
    std::vector<reflection_integration_sums> group_sum;
    for (std::size_t k = 0, t = 0; k < groups.size(); ++k) {
        const std::vector<std::int32_t>& in_group = parts.members[k];
        const std::size_t n_images = static_cast<std::size_t>(groups[k].last - groups[k].first + 1);
        group_peak.resize(in_group.size());
        group_sum.resize(in_group.size());
        combine_image_parts(std::span(parts.peaks).subspan(t, n_images), std::span(parts.sums).subspan(t, n_images),
                            group_peak, group_sum);
        t += n_images;
        const std::int64_t count = static_cast<std::int64_t>(in_group.size());
#pragma omp parallel for schedule(static)
        for (std::int64_t j = 0; j < count; ++j) {
            const std::size_t u = static_cast<std::size_t>(j), r = static_cast<std::size_t>(in_group[u]);
            peak[r] = std::max(peak[r], group_peak[u]);
            for (std::size_t i = 0; i < sum[r].size(); ++i) sum[r][i] += group_sum[u][i];
        }
    }
    parts.peaks.clear();
    parts.sums.clear();
    std::vector<integrate_reflection_record> records;
    records.reserve(index.size());
    for (std::size_t r = 0; r < index.size(); ++r)
        records.push_back(reflection_record(index[r], predicted[r], peak[r], sum[r]));
    return records;
}

// Hands the batch's scales, geometry, reflections and profiles to the task's files.
void append_batch(const batch_stages& s, const toolkit::refinement_geometry& geometry, const batch_spot_shape& shape,
                  const reference_profile_store& store, std::vector<integrate_reflection_record>&& records)
{
    task_batch batch;
    batch.first_frame = s.first_frame;
    batch.scales = s.strong.statistics.scale;
    batch.ier = s.strong.statistics.ier;
    batch.geometry = geometry_record(geometry);
    batch.reflections = std::move(records);
    batch.profiles.profiles.assign(store.profiles.begin(),
                                   store.profiles.begin() +
                                       static_cast<std::ptrdiff_t>(profile_positions_count * 2 * s.m));
    for (std::size_t k = 0; k < profile_positions_count; ++k) {
        batch.profiles.occupancy[k] = store.occupancy[k];
        batch.profiles.x[k] = s.task.position_x[k];
        batch.profiles.y[k] = s.task.position_y[k];
    }
    batch.profiles.delta_b = shape.delta_b;
    batch.profiles.delta_r = shape.delta_r;
    batch.profiles.sigma_b = shape.sigma_b;
    batch.profiles.sigma_r = shape.sigma_r;
    s.task.files->append_batch(batch);
}

}  // namespace

void process_batch(integration_task& task, batch_plan& plan, bool look_ahead)
{
    const control::job_parameter_set& in = *task.parameters;
    const batch_report report{task};
    toolkit::refinement_geometry& geometry = task.geometry;
    const toolkit::diffraction_parameters& e = geometry.experiment;
    const batch_entry entry = check_entry(report, task, e);

    const profile_grid grid{in.profile_grid_alpha_beta, in.profile_grid_gamma};
    const std::size_t m = static_cast<std::size_t>(grid.points());
    // The strong reflections of every group, unless they were found alongside the integration
    // of the batch before, and as many more images as the batch needs to hold enough of them.
    batch_search search = search_batch(report, task, plan);
    std::shared_ptr<strong_pass> strong = search.pass;
    const std::int32_t first_frame = strong->first_frame, ni = strong->ni;
    const bool replanned = plan.take(ni);
    const std::int32_t next_ni = look_ahead ? plan.planned() : 0;
    const std::int32_t g_count = static_cast<std::int32_t>(strong->groups.size());
    const std::int32_t thread_count = std::min(g_count, std::max(task.processors, 1));
    std::vector<std::string> replanning;
    if (replanned && !plan.done()) {
        static const fortran_format follow("(' THE BATCHES THAT FOLLOW TAKE',I6,' IMAGES (',F7.1,' DEGREES) EACH.')");
        replanning.push_back(follow(plan.per_batch(), static_cast<float>(plan.per_batch()) * e.oscillation_range));
    }
    write_header(report, first_frame, ni, thread_count, task.processors, search.lines, replanning);

    const threads::thread_count_scope threads(thread_count);
    // The work buffers and the scratch names of expanded frames belong to the threads, not to
    // the groups.
    const batch_stages s{.task = task,
                         .in = in,
                         .report = report,
                         .e = e,
                         .first_frame = first_frame,
                         .ni = ni,
                         .grid = grid,
                         .m = m,
                         .strong = *strong,
                         .buffers = static_cast<std::size_t>(thread_count),
                         .phi1 = strong->setup.phi1,
                         .dphi = e.oscillation_range};
    if (task.strong_work.size() < s.buffers) task.strong_work.resize(s.buffers);
    count_unread_images(report, task, *strong);
    batch_image_statistics& statistics = strong->statistics;

    const batch_spot_shape shape = search.shape;
    const float delta_b = shape.delta_b, delta_r = shape.delta_r;
    const profile_shape sigma{shape.sigma_b, shape.sigma_b, 0, shape.sigma_r};

    reference_profile_store store;
    store.points = grid.points();
    store.profiles.assign((profile_positions_count + 1) * 2 * m, 0.0f);
    store.occupancy.assign(profile_positions_count + 1, 0.0f);
    std::vector<integrate_reflection_record> records;

    if (!shape.any_good) {
        write_image_table(report, statistics, first_frame);
    } else {
        check_spot_shape_found(report, shape);
        std::vector<batch_strong_reflection>& strong_list = search.strong;
        const batch_refinement_setup rs{in.refine_vivovadod,
                                        task.crystal_system,
                                        task.centring,
                                        shape.sigma_r,
                                        s.phi1,
                                        in.maximum_error_of_spot_position,
                                        in.maximum_error_of_spindle_position,
                                        enough_strong_reflections};
        const std::optional<batch_refinement_result> refined = refine_batch_geometry(rs, strong_list, geometry);
        const batch_geometry bg(s, geometry, task.centring, entry.wavelength);

        // The reflections of the batch: first their number and the count per image.
        const profile_positions positions{task.position_x, task.position_y, task.wx, task.wy};
        const batch_request request{task.high_resolution, in.minimum_zeta, task.centring, first_frame, ni, delta_r};
        const std::int32_t nref = predict_batch_reflections(request, bg.prediction, task.tables->corrections(),
                                                            task.tables->trusted, positions, {}, {}, statistics.newald);
        if (nref < 0) report.fatal(std::string(procbat_error) + "UNSUCCESSFUL 1. CALL RFLBAS");
        check_spots_separable(report, *task.tables, statistics, first_frame);

        write_image_table(report, statistics, first_frame);
        if (refined) {
            const batch_refinement_report_input ri{in.refine_vivovadod, static_cast<std::int32_t>(strong_list.size()),
                                                   shape.sigma_r, task.initial_axes, entry.axis_weight,
                                                   enough_strong_reflections};
            for (const std::string& l : batch_refinement_report(ri, *refined, geometry)) report.both(l);
        }

        const profile_analysis analysis = learn_reference_profiles(s, bg, positions, shape, sigma, strong_list, store);

        // Integration of every reflection on every image.
        std::vector<batch_reflection_index> index(static_cast<std::size_t>(nref));
        std::vector<batch_reflection_geometry> predicted(static_cast<std::size_t>(nref));
        std::vector<std::int32_t> again(static_cast<std::size_t>(ni));
        if (predict_batch_reflections(request, bg.prediction, task.tables->corrections(), task.tables->trusted,
                                      positions, index, predicted, again) < 0)
            report.fatal(std::string(procbat_error) + "UNSUCCESSFUL 2. CALL RFLBAS");
        const integration_setup is{
            .source = task.source,
            .first_frame = first_frame,
            .show_image = in.show_image_number,
            .minimum_value = in.minimum_valid_pixel_value,
            .tables = task.tables,
            .pass = bg.pass,
            .delta_b = delta_b,
            .delta_r = delta_r,
            .grid = grid,
            .shapes = std::span<const profile_shape>(analysis.shapes.data(), profile_positions_count),
            .profiles = std::span<const float>(store.profiles).first(profile_positions_count * 2 * m),
            .profile_fitting = in.profile_fitting != 0,
            .signal_pixel = in.signal_pixel,
            .reduce = bg.reduce,
            .lattice = {.basis = bg.scaled_basis, .index = index, .geometry = predicted},
            .second = {}};
        // The second lattice's reflections, whose spots the main lattice's parts leave out.
        std::vector<batch_reflection_index> second_index;
        std::vector<batch_reflection_geometry> second_predicted;
        integration_setup with_second = is;
        if (task.second_lattice) {
            with_second.second = predict_second_lattice(request, bg, *task.second_lattice, *task.tables, positions,
                                                        second_index, second_predicted);
            for (integration_workspace& w : task.integration_work) w.overlaps.counts = {};
        }
        image_parts parts = integrate_images(s, with_second, index, next_ni);
        records = combine_parts(strong->groups, parts, index, predicted);
        if (task.second_lattice) {
            overlap_counts counts;
            for (const integration_workspace& w : task.integration_work) {
                counts.parts += w.overlaps.counts.parts;
                counts.pixels += w.overlaps.counts.pixels;
                counts.left_out += w.overlaps.counts.left_out;
            }
            report.line("");
            report.line(format_overlap_counts(counts));
        }

        static const fortran_format integrated("(I7,' REFLECTION INTENSITIES INTEGRATED')");
        report.console_first("");
        report.console_first(integrated(static_cast<std::int32_t>(records.size())));
    }
    append_batch(s, geometry, shape, store, std::move(records));
}

}  // namespace qem::integration

// The integration job routine.
#include "integration/integration_job.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "control/job_parameter_set.hpp"
#include "formats/geometry_file.hpp"
#include "formats/resolution_limits.hpp"
#include "frames/frame_cache.hpp"
#include "integration/batch_processor.hpp"
#include "integration/batch_reflections.hpp"
#include "integration/integration_tables.hpp"
#include "integration/second_lattice_overlaps.hpp"
#include "integration/task_files.hpp"
#include "pixels/strong_pixels.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/diffraction_parameters.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/program_boundary.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/space_group.hpp"
#include "toolkit/text.hpp"
#include "toolkit/threads.hpp"
#include "toolkit/unit_cell.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::integration {

namespace {

using toolkit::fortran_format;
using toolkit::matrix3;
using toolkit::vec3;

// The report of the task before and after its files exist.
struct job_report {
    // While this is null, line() drops its text and nothing but the console output remains.
    formats::task_file_writer* files = nullptr;
    bool echo = false;  // task 1 copies its listing to standard output

    void line(std::string_view text) const
    {
        if (files) files->line(text);
    }
    void both(std::string_view text) const
    {
        line(text);
        if (echo) toolkit::console_line(text);
    }
    // The console gets the text whatever echo says, so a failing task other than 1 is also seen
    // there. It never returns, so code after a failed check can rely on the checked value.
    [[noreturn]] void fatal(const std::string& text) const
    {
        line(text);
        toolkit::console_line(text);
        throw fatal_error(text, 1, true);
    }
    [[noreturn]] void fatal_lines(const std::vector<std::string>& lines) const
    {
        for (const std::string& l : lines) line(l);
        for (const std::string& l : lines) toolkit::console_line(l);
        throw fatal_error(lines, 1, true);
    }
};

using toolkit::cross;

// Makes (x, y, n) right-handed and orthonormal with y along the y axis given and n the part of
// `normal` perpendicular to it; false when y or that part is shorter than 1e-6.
bool orthonormal_frame(const vec3& y_in, const vec3& normal, vec3& x, vec3& y, vec3& n)
{
    const float yy = toolkit::dot(y_in, y_in), yn = toolkit::dot(y_in, normal);
    vec3 np{};
    // The part of normal perpendicular to y_in is kept multiplied by yy, so that nothing is
    // divided before the lengths are tested. With y_in = (0,2,0) and normal = (0,1,1), yy = 4 and
    // yn = 2 give np = (0,0,4), hence n = (0,0,1) and x = (1,0,0).
    for (std::size_t i = 0; i < 3; ++i) np[i] = yy * normal[i] - yn * y_in[i];
    const float ly = std::sqrt(yy), ln = toolkit::norm(np);
    if (ln < 1e-6f || ly < 1e-6f) return false;
    for (std::size_t i = 0; i < 3; ++i) {
        y[i] = y_in[i] / ly;
        n[i] = np[i] / ln;
    }
    x = cross(y, n);
    return true;
}

// Matrices are stored column by column: element (i, j) is at 3 * j + i, and the index arithmetic
// in integrate relies on the same layout.
void set_column(matrix3& m, int j, const vec3& v)
{
    for (std::size_t i = 0; i < 3; ++i) m[static_cast<std::size_t>(3 * j) + i] = v[i];
}

void write_listing(const job_report& r, const control::job_parameter_set& in, const integration_job& job,
                   const toolkit::diffraction_parameters& p)
{
    static const fortran_format cache("(' NUMBER_OF_IMAGES_IN_CACHE=',I5)");
    static const fortran_format values("(' MINIMUM_VALID_PIXEL_VALUE=',I6,'    OVERLOAD=',I10)");
    static const fortran_format pixels("(' BACKGROUND_PIXEL=',F8.2,5X,' SIGNAL_PIXEL=',F8.2)");
    static const fortran_format spot("(' MAXIMUM_ERROR_OF_SPOT_POSITION=',F6.1)");
    static const fortran_format spindle("(' MAXIMUM_ERROR_OF_SPINDLE_POSITION=',F6.1)");
    static const fortran_format minpk("(' MINPK=',F10.5)");
    static const fortran_format cut("(' CUT=',F6.2)");
    static const fortran_format group("(' SPACE_GROUP_NUMBER=',I5)");
    static const fortran_format cell("(' UNIT_CELL_CONSTANTS=',3F9.2,3F8.3)");
    static const fortran_format axis("(' ROTATION_AXIS=',3F9.5)");
    static const fortran_format oscillation("(' OSCILLATION_RANGE=',F10.6,' DEGREES')");
    static const fortran_format start("(' STARTING_ANGLE=',F8.3,' STARTING_FRAME=',I8)");
    static const fortran_format wavelength("(' X-RAY_WAVELENGTH=',F10.5,' ANGSTROM')");
    static const fortran_format beam("(' INCIDENT_BEAM_DIRECTION=',3F10.6)");
    static const fortran_format nseg("(' NUMBER OF DETECTOR SEGMENTS',I4)");
    static const fortran_format size("(' NX=',I6,' NY=',I6,' QX=',F8.5,' QY=',F8.5)");
    static const fortran_format origin("(' ORGX=',F10.2,'  ORGY=',F10.2)");
    static const fortran_format distance("(' DETECTOR_DISTANCE=',F10.3)");
    static const fortran_format x_axis("(' DIRECTION_OF_DETECTOR_X-AXIS=',3F10.5)");
    static const fortran_format y_axis("(' DIRECTION_OF_DETECTOR_Y-AXIS=',3F10.5)");
    static const fortran_format segment("(' SEGMENT=',4I5,'  ! x1,x2,y1,y2 (pixel units)')");
    static const fortran_format segment_origin("('    SEGMENT_ORGX=',F10.2,'   SEGMENT_ORGY=',F10.2)");
    static const fortran_format segment_distance("('    SEGMENT_DISTANCE=',F9.2)");
    static const fortran_format segment_x("('    DIRECTION_OF_SEGMENT_X-AXIS=',3F10.6)");
    static const fortran_format segment_y("('    DIRECTION_OF_SEGMENT_Y-AXIS=',3F10.6)");
    static const fortran_format excluded("(' EXCLUDE_DATA_RANGE=',2I6)");
    static const fortran_format fixed("(' DATA_RANGE_FIXED_SCALE_FACTOR=',2I6,E15.5)");
    // The axes are stored one after the other: elements 0 to 2 are the x axis, 3 to 5 the y axis.
    // The same holds for the axes of each segment below.
    const auto& a = p.detector_axes;
    r.both(cache(job.cache_images));
    r.both(values(in.minimum_valid_pixel_value, in.overload));
    r.both(pixels(in.background_pixel, in.signal_pixel));
    r.both(spot(in.maximum_error_of_spot_position));
    r.both(spindle(in.maximum_error_of_spindle_position));
    r.both(minpk(in.minpk));
    r.both(cut(in.cut));
    r.both(in.profile_fitting != 0 ? " PROFILE_FITTING= TRUE " : " PROFILE_FITTING= FALSE");
    r.both(group(p.space_group_number));
    r.both(cell(p.cell[0], p.cell[1], p.cell[2], p.cell[3], p.cell[4], p.cell[5]));
    r.both(axis(p.rotation_axis[0], p.rotation_axis[1], p.rotation_axis[2]));
    r.both(oscillation(p.oscillation_range));
    r.both(start(p.starting_angle, p.starting_frame));
    r.both(wavelength(p.wavelength));
    r.both(beam(p.incident_beam[0], p.incident_beam[1], p.incident_beam[2]));
    r.both(nseg(static_cast<std::int32_t>(p.segments.size())));
    r.both(size(p.nx, p.ny, p.qx, p.qy));
    r.both(origin(p.orgx, p.orgy));
    r.both(distance(p.distance));
    r.both(x_axis(a[0], a[1], a[2]));
    r.both(y_axis(a[3], a[4], a[5]));
    for (const toolkit::segment_parameters& s : p.segments) {
        r.both(segment(s.x1, s.x2, s.y1, s.y2));
        r.both(segment_origin(s.orgx, s.orgy));
        r.both(segment_distance(s.distance));
        r.both(segment_x(s.axes[0], s.axes[1], s.axes[2]));
        r.both(segment_y(s.axes[3], s.axes[4], s.axes[5]));
    }
    for (const auto& e : in.exclude_data_range) r.both(excluded(e.first, e.last));
    for (const auto& f : in.data_range_fixed_scale_factor) r.both(fixed(f.first, f.last, f.factor));
}

}  // namespace

// The first word is the name and the second, if there is one, the format. Blank text gives an
// empty name, which integrate refuses.
frame_template split_frame_template(std::string_view text)
{
    frame_template t;
    const std::string_view s = qem::trim(text);
    const std::size_t end = s.find(' ');
    t.name = std::string(s.substr(0, end));
    if (end != std::string_view::npos) {
        const std::string_view rest = qem::trim(s.substr(end));
        const std::string_view word = rest.substr(0, rest.find(' '));
        // A second word of one character or of more than ten is ignored, and the format then keeps
        // its initial value. Anything after the second word is ignored as well.
        if (word.size() >= 2 && word.size() <= 10) t.format = std::string(word);
    }
    // The format always leaves here exactly ten characters long, padded with blanks.
    t.format.resize(10, ' ');
    return t;
}

// Splits the images into consecutive shares whose sizes differ by at most one. Each task works out
// its own share from the same numbers, so the tasks need no communication to cover the range
// without gap or overlap.
image_share task_share(std::int32_t first, std::int32_t images, std::int32_t task, std::int32_t tasks)
{
    if (tasks < 1 || images < 0) return {first, 0};
    // q is the smaller share and t the number of tasks that get it; the longer shares come last.
    // With first = 1, 10 images and 4 tasks, q = 2 and t = 4 * 3 - 10 = 2, which gives 1-2, 3-4,
    // 5-7 and 8-10. With fewer images than tasks, q is 0 and the first t tasks get nothing.
    const std::int32_t q = images / tasks, t = tasks * (q + 1) - images;
    if (task <= t) return {first + (task - 1) * q, q};
    return {first + q * t + (q + 1) * (task - t - 1), q + 1};
}

// Runs one task from its input to its finished files. The geometry is read, checked and normalised
// first, then the detector tables and the limits that depend on them are set up, and at last
// process_batch is called until the plan is done. Each refusal ends the task with a fatal_error.
void integrate(const control::job_parameter_set& in, const integration_job& job, frames::data_plugin& plugin)
{
    // The task files do not exist yet, so this refusal and the next go straight to the console
    // instead of through job_report.
    if (job.processors < 1) {
        toolkit::console_line(" !!! ERROR !!! ILLEGAL NUMBER OF PROCESSORS");
        throw fatal_error(" !!! ERROR !!! ILLEGAL NUMBER OF PROCESSORS", 1, true);
    }
    // The task number names the files: only 1..J of at most 99 tasks.
    if (job.tasks < 1 || job.tasks > 99 || job.task < 1 || job.task > job.tasks) {
        toolkit::console_line(" !!! ERROR !!! ILLEGAL TASK NUMBER");
        throw fatal_error(" !!! ERROR !!! ILLEGAL TASK NUMBER", 1, true);
    }
    // Both clocks start before any file is opened, so the times given to files.finish include the
    // reading of the geometry and the tables.
    const double cpu_start = toolkit::cpu_seconds();
    const std::int32_t wall_start = toolkit::wall_clock_ms();

    formats::task_file_writer files(job.task);
    job_report report{&files, job.task == 1};

    // The geometry as XPARM.QEM gives it, every line group checked.
    const formats::geometry_file_result xparm = formats::read_geometry_file("XPARM.QEM");
    if (!xparm) report.fatal(" !!! ERROR !!! " + formats::geometry_file_refusal(xparm, "CANNOT READ XPARM.QEM"));
    toolkit::diffraction_parameters p = xparm.parameters;
    for (toolkit::segment_parameters& s : p.segments) {
        const vec3 x = toolkit::column(s.axes, 0), y = toolkit::column(s.axes, 1);
        vec3 ox{}, oy{}, on{};
        // The y axis keeps its direction and x is rebuilt perpendicular to it in the plane of the
        // two. Parallel or vanishing axes span no plane, so their cross product is too short and
        // the geometry is refused.
        if (!orthonormal_frame(y, cross(x, y), ox, oy, on)) report.fatal(" !!! ERROR !!! CANNOT READ XPARM.QEM");
        set_column(s.axes, 0, ox);
        set_column(s.axes, 1, oy);
        set_column(s.axes, 2, on);
    }
    const frame_template tmpl = split_frame_template(in.name_template);
    if (tmpl.name.empty()) report.fatal(" !!! ERROR !!! ILLEGAL IMAGE-NAME CONSTRUCT");
    // Listed before the steps below rescale the beam, rebuild the detector axes and replace a
    // space group number of 0, so those values appear as read. The segment axes have already been
    // made orthonormal.
    if (job.task == 1) write_listing(report, in, job, p);

    // The geometry all batches start from.
    integration_task task;
    const float c = toolkit::norm(p.incident_beam) * p.wavelength;
    // Written as a negated comparison so that a NaN is refused along with zero and negative
    // values; the checks below use the same form.
    if (!(c > 0)) report.fatal(" !!! ERROR !!! ILLEGAL WAVELENGTH");
    // Leaves the beam with length 1 / wavelength. A beam (0,0,1) at wavelength 0.5 has c = 0.5 and
    // becomes (0,0,2), of length 2 = 1 / 0.5.
    for (float& v : p.incident_beam) v /= c;
    if (!(p.oscillation_range > 0)) report.fatal(" !!! ERROR !!! OSCILLATION RANGE MUST BE POSITIVE");
    {
        vec3 x{}, y{}, n{};
        // Only the y axis and the normal of the detector are taken from the input; x is recomputed
        // from them, so the frame is right-handed whatever x axis was given.
        if (!orthonormal_frame(toolkit::column(p.detector_axes, 1), toolkit::column(p.detector_axes, 2), x, y, n) ||
            !(p.qx > 0) || !(p.qy > 0))
            report.fatal(" !!! ERROR !!! WRONG DETECTOR PARAMETERS");
        set_column(p.detector_axes, 0, x);
        set_column(p.detector_axes, 1, y);
        set_column(p.detector_axes, 2, n);
    }
    // A space group number of 0 is treated as 1 (P1), so the lookup below has a group to work
    // with.
    if (p.space_group_number == 0) p.space_group_number = 1;
    const toolkit::space_group_lookup sg =
        toolkit::look_up_space_group(toolkit::xsymy_mode::summary, p.cell, p.space_group_number);
    if (sg.system < 1) report.fatal(" !!! ERROR !!! ILLEGAL SPACE GROUP NUMBER");
    const toolkit::inverted_cell reciprocal = toolkit::invert_cell(p.cell);
    if (!(reciprocal.volume > 0)) report.fatal(" !!! ERROR !!! UNIT CELL VOLUME MUST BE POSITIVE");
    // U carries the standard reciprocal basis onto the reciprocal basis dual to the cell axes.
    const toolkit::cell_basis standard = toolkit::standard_basis(reciprocal.cell);
    // With the cell axes as the columns of A and the standard basis as the columns of S, mm
    // becomes A times S transposed, summed over the three axes a.
    matrix3 mm{};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
            float v = 0;
            for (std::size_t a = 0; a < 3; ++a) v += p.cell_axes[3 * a + i] * standard[3 * a + j];
            mm[3 * j + i] = v;
        }
    const toolkit::inverted_matrix inverse = toolkit::invert_matrix(mm);
    matrix3 u{};
    // The swapped indices transpose the inverse. U is therefore the inverse transpose of A S^T,
    // and U S is the inverse transpose of A: the basis dual to the cell axes.
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) u[3 * j + i] = inverse.inverse[3 * i + j];
    // p has to be in its final form here: unit detector axes, beam of length 1 / wavelength, space
    // group number not 0. It is only read from here on.
    task.geometry = {p, u, reciprocal.cell};
    task.initial_axes = p.cell_axes;
    task.space_group = p.space_group_number;
    task.crystal_system = sg.system;
    task.centring = sg.centring;
    // A second lattice that the indexing named for this XPARM.QEM: its spots are left out of
    // the reflections they overlap.
    const second_lattice_use second = second_lattice_of(
        formats::read_second_lattice_file(std::string(formats::second_lattice_file_name)), p.cell_axes);
    task.second_lattice = second.transform;
    // Every task looks up the second lattice for itself, but task 1 alone reports it.
    if (job.task == 1)
        for (const std::string& l : second.lines) report.both(l);

    // The tables, the segment geometry, the resolution the detector records.
    const group_files scratch = group_scratch_files(job.task, 1);
    integration_tables tables;
    // A failure is kept as a message and not raised at once, so that task 1 can still print the
    // table summary before the task ends.
    const std::string table_message = load_detector_tables(plugin, scratch.expanded, p.nx, p.ny, tables);
    std::vector<toolkit::segment_geometry_record> segments;
    if (!(toolkit::laboratory_segments(p, segments) > 0)) report.fatal(" !!! ERROR !!! WRONG DETECTOR PARAMETERS");
    // These initial limits stay in place when the tables could not be loaded. They then serve only
    // the summary, since the task stops right after it.
    formats::resolution_limits limits{0, 1};
    if (table_message.empty())
        limits = formats::trusted_resolution_range(p.nx, p.ny, segments, p.incident_beam, tables.x_correction,
                                                   tables.y_correction, tables.trusted);
    if (job.task == 1) {
        static const fortran_format summary(
            "(' RESOLUTION RANGE RECORDED BY DETECTOR (ANGSTROM)',2F10.3/' NUMBER OF TRUSTED DETECTOR PIXELS ',I10/"
            "' MEAN CONTENTS OF TRUSTED PIXELS IN BACKGROUND TABLE ',F10.3/' MEAN VALUE OF NON-XRAY BACKGROUND (OFFSET)=',"
            "F8.2/' NUMBER OF X-RAY COUNTS EQUIVALENT TO PIXEL CONTENTS IN A DATA',' IMAGE'/"
            "' (PIXEL VALUE - OFFSET)/GAIN ,    WITH GAIN=',F8.2/)");
        // The slashes of the format break the summary into several lines, and both() takes one
        // line at a time.
        for (const std::string& l : split_lines(summary(limits.d_max, limits.d_min, tables.ntrust, tables.bkgmean,
                                                         tables.offset, tables.gainmean)))
            report.both(l);
    }
    // The failure of the table loading ends the task here, its message cut to at most 50
    // characters. Past this point the tables and limits can be used.
    if (!table_message.empty()) report.fatal(table_message.substr(0, 50));
    // Every batch looks through the lattice points within the detector's resolution: a cell
    // with too many of them cannot be integrated on this detector.
    const double d_limit = std::max(static_cast<double>(limits.d_min), 1.0 / (toolkit::norm(p.incident_beam) * 1.9999));
    // d_limit is at least wavelength / 1.9999, because the beam has length 1 / wavelength. This
    // lies just above half the wavelength, the smallest spacing that can diffract: about 0.50003
    // at wavelength 1. A detector that reaches further cannot raise the count of points.
    const double points = lattice_points_within(reciprocal.volume, d_limit);
    if (!(points < most_lattice_points)) {
        static const fortran_format count("(15X,ES8.2,' LATTICE POINTS LIE WITHIN THE RESOLUTION OF',F7.2,' ANGSTROM,')");
        static const fortran_format most("(15X,'MORE THAN THE',ES9.2,' THAT THE PREDICTION OF A BATCH LOOKS THROUGH.')");
        report.fatal_lines({" !!! ERROR !!! THE UNIT CELL IS TOO LARGE FOR THE RESOLUTION THAT THE DETECTOR RECORDS:",
                            count(points, d_limit), most(most_lattice_points),
                            "               PLEASE CHECK UNIT_CELL_CONSTANTS= AND THE CELL AXES OF XPARM.QEM"});
    }
    pixels::background_summary background;
    pixels::summarise_background(tables.trusted, p.nx, p.ny, true, background);

    // The nine profile positions.
    const float cx = static_cast<float>(p.nx / 2), cy = static_cast<float>(p.ny / 2);
    // Position 1 is the centre of the detector, with nx / 2 rounded down to a whole pixel.
    task.position_x = {cx};
    task.position_y = {cy};
    // Positions 2 to 9 lie on an ellipse around the centre in steps of about 45 degrees, its
    // half-axes proportional to nx and ny. With nx = 1000, position 2 is at x = 500 + 372.678 =
    // 872.678 and at the centre's y.
    for (int k = 2; k <= 9; ++k) {
        const float theta = static_cast<float>(k - 2) * 0.78539f;
        task.position_x.push_back(cx + 0.372678f * static_cast<float>(p.nx) * std::cos(theta));
        task.position_y.push_back(cy + 0.372678f * static_cast<float>(p.ny) * std::sin(theta));
    }
    // Twice the square of a sixth of the detector's width, in square pixels: nx = 1200 gives 2 *
    // 200 * 200 = 80000. wy is the same for the height.
    task.wx = 2 * (static_cast<float>(p.nx) / 6) * (static_cast<float>(p.nx) / 6);
    task.wy = 2 * (static_cast<float>(p.ny) / 6) * (static_cast<float>(p.ny) / 6);

    // The task's share of the images, in batches.
    const image_share share =
        task_share(in.data_range_first, in.data_range_last - in.data_range_first + 1, job.task, job.tasks);
    // Reached when the data range is empty or reversed, and for the first tasks when there are
    // more tasks than images.
    if (share.count < 1) report.fatal(" !!! ERROR !!! NO IMAGES FOR PROCESSING");
    batch_plan plan(share.first, share.count, job.images_per_batch, job.batches_may_grow);

    // One cache serves all batches of the task. The frame source holds its address, so it is
    // opened before the first batch and closed after the last.
    frames::frame_cache cache;
    frames::open_cache(cache, p.nx * p.ny, job.cache_images);
    frame_source source{&plugin, tmpl.name, tmpl.format, &cache, p.nx, p.ny};
    task.task = job.task;
    task.processors = job.processors;
    // The task points to the caller's input and to local objects of this function. They outlive
    // every use because all batches run inside the loop below.
    task.parameters = &in;
    task.source = &source;
    task.tables = &tables;
    task.background = &background;
    task.high_resolution = limits.d_min;
    task.files = &files;

    files.start_records(plan.batches_at_start());
    // A task that fails leaves no record files behind: no join can use them, and they grow with
    // every batch. Its report stays for the user to read.
    struct record_cleanup {
        const formats::task_file_names& names;
        // Stays false until the very end of integrate, so an exception from any batch makes the
        // destructor delete both record files.
        bool done = false;
        ~record_cleanup()
        {
            if (done) return;
            std::remove(names.bin1.c_str());
            std::remove(names.bin2.c_str());
        }
    } records{files.names()};
    // The group scratch files go whatever happens to the batches.
    struct scratch_cleanup {
        // The group count covers both ways of grouping: image_groups makes up to one group per
        // processor, image_group_count at most most_image_groups. Files that were never created do
        // no harm, as the result of std::remove is ignored. Unlike the record files, these are
        // removed after a success too.
        std::int32_t task, groups;
        ~scratch_cleanup()
        {
            for (std::int32_t g = 1; g <= groups; ++g) std::remove(group_scratch_files(task, g).strong_spots.c_str());
            for (std::int32_t g = 1; g <= groups; ++g) std::remove(group_scratch_files(task, g).expanded.c_str());
        }
    } cleanup{job.task, std::max(job.processors, most_image_groups)};
    // Nothing in this loop advances the plan. process_batch is handed the plan and has to move it
    // on, or the loop would not end.
    while (!plan.done()) {
        // Memory that runs short for a batch ends the task by naming the batch.
        static const fortran_format batch_images("('THE BATCH OF IMAGES',I9,' ...',I9)");
        // The label is built from the planned range before the batch runs, while the plan still
        // points to that batch.
        toolkit::naming_memory_shortage(batch_images(plan.first(), plan.first() + plan.planned() - 1),
                                        [&] { process_batch(task, plan, job.look_ahead); });
    }
    frames::close_cache(cache);
    threads::set_thread_count(1);
    // The wall clock counts milliseconds; files.finish gets both times in seconds.
    const double wall = static_cast<double>(toolkit::elapsed_ms(wall_start, toolkit::wall_clock_ms())) / 1000.0;
    files.finish(static_cast<float>(toolkit::cpu_seconds() - cpu_start), static_cast<float>(wall));
    // Set after files.finish, so the record files are also deleted when finishing them throws.
    records.done = true;
}

}  // namespace qem::integration

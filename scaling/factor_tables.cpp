// Report section and images of the correction factors of one factor type.
#include "scaling/factor_tables.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "frames/cbf_writer.hpp"
#include "scaling/correction_grids.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/text.hpp"

namespace qem::scaling {

namespace {

using toolkit::fortran_format;

// Every header line is passed through fixed() with this width; the report gets the grid lines as
// they were formatted.
constexpr std::size_t header_width = 80;
// Counts the whole image header, including the two lines that come before the grid lines.
constexpr std::int32_t max_header_lines = 100;

struct type_texts {
    const char* title;         // report title
    const char* image_title;   // second header line of the image
    const char* prefix;        // image file name
};

// Rows are looked up by the numeric value of factor_type, so their order must follow the
// enumerators: a new type needs its row at the matching position.
const type_texts texts[factor_type_count] = {
    {"           CORRECTION FACTORS AS FUNCTION OF IMAGE NUMBER & RESOLUTION",
     " REC. CORRECTION FACTORS AS FUNCTION OF IMAGE NUMBER & RESOLUTION", "DECAY"},
    {"  CORRECTION FACTORS AS FUNCTION OF X (fast) & Y(slow) IN THE DETECTOR PLANE",
     " REC. CORRECTION FACTORS AS FUNCTION OF X (fast) & Y(slow) IN THE DETECTOR PLANE", "MODPIX"},
    {"   CORRECTION FACTORS AS FUNCTION OF IMAGE NUMBER & DETECTOR SURFACE POSITION",
     " REC. CORRECTION FACTORS AS FUNCTION OF IMAGE NUMBER & DETECTOR_SURFACE_POSITION", "ABSORP"},
};

// Numbers the file by the position of the data set among all sets, not within its group, so names
// stay distinct across groups: k = 4 gives DECAY_005.cbf. The number is dropped only for the one
// special set name, and only when a single group is selected.
std::string image_name(factor_type type, const scaling_problem& problem, std::size_t k)
{
    std::string name = texts[static_cast<std::size_t>(type)].prefix;
    if (trim(problem.sets[k].name) == "VIVOVADOD.HKL" && problem.selected.size() == 1) return name + ".cbf";
    std::string number = std::to_string(k + 1);
    // The size test also keeps the unsigned subtraction from wrapping; numbers of four or more
    // digits stay whole.
    if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
    return name + "_" + number + ".cbf";
}

// The header lines after the title: the X line, then the Y line or the surface points. These
// go into the report as well.
std::vector<std::string> grid_lines(factor_type type, const scaling_problem& problem, std::size_t k,
                                    const type_entry& e)
{
    static const fortran_format x_line("(' XMIN=',F8.1,' XMAX=',F8.1,' NXBIN=',I5)");
    static const fortran_format ss_line("(' YMIN=',F8.5,' YMAX=',F8.5,' NYBIN=',I5)");
    static const fortran_format y_line("(' YMIN=',F8.1,' YMAX=',F8.1,' NYBIN=',I5)");
    static const fortran_format surface_line("(' DETECTOR_SURFACE_POSITION=',2I8)");
    const data_set_ranges& r = problem.sets[k].ranges;
    std::vector<std::string> lines;
    // DECAY and ABSORP share the third range component as their X axis, while MODPIX uses the
    // first two. The ss limits get five decimals because one decimal, as in the other Y line,
    // would blur such a small range.
    switch (type) {
    case factor_type::decay:
        lines.push_back(x_line(r.lower[2], r.upper[2], e.fast_points));
        lines.push_back(ss_line(r.ss_min, r.ss_max, e.slow_points));
        break;
    case factor_type::modulation:
        lines.push_back(x_line(r.lower[0], r.upper[0], e.fast_points));
        lines.push_back(y_line(r.lower[1], r.upper[1], e.slow_points));
        break;
    case factor_type::absorption:
        lines.push_back(x_line(r.lower[2], r.upper[2], e.fast_points));
        for (std::int32_t i = 0; i < e.slow_points; ++i) {
            // The coordinates lie as consecutive pairs from slow_offset on, so point 3 is read at
            // slow_offset + 6 and + 7. They are rounded because the format takes integers.
            const float* xy = problem.grids.coordinates.data() + e.slow_offset + 2 * i;
            lines.push_back(surface_line(std::lround(xy[0]), std::lround(xy[1])));
        }
        break;
    }
    return lines;
}

// Pixel of a factor: 1.0 shows as 1000, large factors saturate at 32767.
std::int32_t pixel(float f)
{
    // Clamping comes before rounding so that the result fits 32 bits: 0.8534 gives 853, while 40.0
    // would give 40000 and is stored as 32767.
    const float v = std::max(std::min(1000.0f * f, 32767.0f), -2147483648.0f);
    return static_cast<std::int32_t>(std::lround(v));
}

}  // namespace

// Writes one report section per selected group and, when images are wanted, one image for each
// data set of that group that has factors of this type. chi2 and dof are indexed by position in
// problem.selected, not by group number; factors must follow the layout of make_type_table.
void write_factor_images(const scaling_problem& problem, factor_type type, std::span<const float> factors,
                         std::span<const float> chi2, std::span<const float> dof, std::int32_t cycles)
{
    static const fortran_format total_line("(' TOTAL NUMBER OF CORRECTION FACTORS DEFINED ',I8)");
    static const fortran_format dof_line("(' DEGREES OF FREEDOM OF CHI^2 FIT          ',F10.1)");
    static const fortran_format chi2_line("(' CHI^2-VALUE OF FIT OF CORRECTION FACTORS ',F10.3)");
    static const fortran_format cycles_line("(' NUMBER OF CYCLES CARRIED OUT               ',I8)");
    static const fortran_format image_line("(' CORRECTION FACTORS for visual inspection by QEM-Viewer ',A20)");
    static const fortran_format used_line(
        "(' NUMBER OF REFLECTIONS USED FOR DETERMINING CORRECTION',' FACTORS ',I10)");

    toolkit::report_sink& report = *problem.report;
    const type_table table = make_type_table(problem, type);
    // The loops below index these spans without further tests, so the sizes are checked before the
    // first report line.
    QEM_CHECK(factors.size() >= static_cast<std::size_t>(table.factor_count) && chi2.size() >= problem.selected.size() &&
                  dof.size() >= problem.selected.size(),
              "ASSERT VIOLATION IN \"LPCORFAC\"");
    const type_texts& text = texts[static_cast<std::size_t>(type)];
    const std::string rule = " " + std::string(78, '*');
    report.line("");
    report.line(rule);
    report.line(text.title);
    report.line(rule);

    for (std::size_t q = 0; q < problem.selected.size(); ++q) {
        const selected_group& sel = problem.selected[q];
        report.line("");
        report.line(" RECIPROCAL CORRECTION FACTORS FOR INPUT DATA SETS MERGED TO");
        report.line(" OUTPUT FILE: " + problem.groups[static_cast<std::size_t>(sel.group)].name);
        report.line("");
        report.line(sel.strict ? " THE CALCULATIONS ASSUME         FRIEDEL'S_LAW=FALSE"
                               : " THE CALCULATIONS ASSUME         FRIEDEL'S_LAW= TRUE");
        report.line(total_line(table.group_count[q]));
        report.line(dof_line(dof[q]));
        report.line(chi2_line(chi2[q]));
        report.line(cycles_line(cycles));
        report.line("");
        // The fit statistics above are reported even when no images are saved.
        if (!problem.save_images) continue;

        for (std::size_t k = 0; k < problem.sets.size(); ++k) {
            const type_entry& e = table.sets[k];
            // A negative offset marks a set without factors of this type; it must be skipped
            // before the offset is cast to an unsigned index.
            if (e.factor_offset < 0 || problem.sets[k].group != sel.group) continue;
            const std::string name = image_name(type, problem, k);
            report.line(image_line(fixed(name, 20)));
            // Two fixed lines and the X line leave room for 97 surface points within the limit of
            // 100. Only ABSORP needs the test, as the other types always add two grid lines.
            if (type == factor_type::absorption && e.slow_points > max_header_lines - 3)
                report.fatal("ARRAY OUT OF BOUNDS SUBROUTINE \"LPCORFAC\"");

            std::vector<std::string> header{fixed(" INPUT_FILE=" + problem.sets[k].name, header_width),
                                            fixed(text.image_title, header_width)};
            // Each grid line goes to both report and header, which keeps the two descriptions
            // identical.
            for (std::string& l : grid_lines(type, problem, k, e)) {
                report.line(l);
                header.push_back(fixed(l, header_width));
            }
            report.line(used_line(problem.usable[k]));
            report.line("");

            const std::int32_t nx = e.fast_points, ny = e.slow_points;
            // Both sizes are widened before multiplying, so the product is not formed in 32 bits.
            std::vector<std::int32_t> image(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
            // The factors of a set are contiguous from its offset, so pixel i is simply
            // factor_offset + i and the image keeps the order of the table.
            for (std::size_t i = 0; i < image.size(); ++i)
                image[i] = pixel(factors[static_cast<std::size_t>(e.factor_offset) + i]);
            // A failed write only gives a warning, and the loop goes on with the remaining sets
            // and groups.
            if (frames::write_cbf_frame(name, header, image, nx, ny) != 0) report.warning("CANNOT WRITE IMAGE " + name);
        }
    }
}

}  // namespace qem::scaling

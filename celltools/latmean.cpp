// latmean: reading the cells, their weighted mean and the report.
#include "celltools/latmean.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "control/keyword_line.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/physical_values.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::celltools {

using namespace qem::control;  // the keyword-line helper

namespace {

namespace tk = qem::toolkit;
using tk::fortran_format;

constexpr int input_buffer = 132;
// Trailing blanks of a line are cut only down to this column.
constexpr int short_line = 78;
const char* const input_name = "LATMEAN.INP";
const char* const report_name = "LATMEAN.LP";
// The messages are free-format lines: one blank before the text, which begins with one itself.
const std::string cannot_write = "  !!! ERROR !!! CANNOT OPEN OR WRITE \"LATMEAN.LP\"";
const std::string cannot_read = "  !!! ERROR !!! CANNOT OPEN OR READ \"LATMEAN.INP\"";
const std::string illegal_keyword = "  !!! ERROR !!! ILLEGAL KEYWORD OR PARAMETER VALUE";
const std::string illegal_cell = "  !!! ERROR !!! ILLEGAL CELL CONSTANTS";
const std::string too_many = "  !!! ERROR !!! TOO MANY CELL CONSTANTS";
const std::string no_cells = "  !!! ERROR !!! NO UNIT_CELL_CONSTANTS= IN \"LATMEAN.INP\"";

const fortran_format& short_echo()
{
    static const fortran_format f("(1X,A78)");
    return f;
}

[[noreturn]] void fail(tk::report_sink& report, const std::string& text)
{
    const std::string lines[] = {text};
    report.fatal_lines(lines);
}

// The end of the significant part of a line whose comment is already blanked: before the
// "!", with trailing blanks dropped only as long as the end lies beyond the short-line column.
int significant_end(const keyword_line& line)
{
    int end = line.comment ? line.comment - 1 : line.length();
    for (;;) {
        if (line.at(end) != ' ') break;
        --end;
        if (end <= short_line) break;
    }
    return end;
}

}  // namespace

std::vector<weighted_cell> read_latmean_cells(tk::report_sink& report, std::FILE* f)
{
    static const fortran_format long_echo("(A132)");
    static constexpr std::string_view cell_key = "UNIT_CELL_CONSTANTS=";
    static constexpr std::string_view weight_key = "WEIGHT=";
    std::vector<weighted_cell> cells;
    keyword_line line;
    for (;;) {
        const line_status st = read_keyword_line(f, input_buffer, false, line);
        if (st == line_status::end_of_file) break;
        if (st == line_status::error) fail(report, cannot_read);
        report.console(short_echo()(line.buf));
        if (line.comment) {
            if (line.comment - 1 < 2) continue;
            std::fill(line.buf.begin() + (line.comment - 1), line.buf.end(), ' ');
        }
        const int end = significant_end(line);
        const std::string_view significant = line.range(1, end);
        const int equals = int(std::count(significant.begin(), significant.end(), '='));
        if (equals == 0) continue;
        report.line(end <= short_line ? short_echo()(line.buf) : long_echo(line.buf));

        const int p = find_keyword(line, cell_key, 1, line.length());
        if (p == 0 || p + int(cell_key.size()) > end) fail(report, illegal_keyword);
        if (cells.size() >= latmean_max_cells) fail(report, too_many);
        weighted_cell& c = cells.emplace_back();
        // Too few numbers are as illegal as a word in place of one.
        if (read_values(line.range(p + int(cell_key.size()), end), std::span<float>(c.cell)) != value_status::ok)
            fail(report, illegal_cell);
        // A cell without volume (zeros, impossible angles) would only falsify the mean; one beyond
        // the lengths of the geometry files would overflow its sums.
        const std::string problem = toolkit::cell_problem(c.cell);
        if (!problem.empty()) fail(report, "  !!! ERROR !!! ILLEGAL VALUE: " + problem);
        if (!(tk::invert_cell(c.cell).volume > 0)) fail(report, illegal_cell);
        int unexplained = equals - 1;

        const int q = find_keyword(line, weight_key, 1, line.length());
        if (q != 0 && q + int(weight_key.size()) <= end) {
            --unexplained;
            float w = 0;
            // A weight that is missing, no number, NaN or infinite is refused: it would falsify
            // the mean. Zero or a negative weight leaves the cell at weight 1.
            if (read_values(line.range(q + int(weight_key.size()), end), std::span<float>(&w, 1)) != value_status::ok ||
                !std::isfinite(w))
                fail(report, illegal_keyword);
            if (w > 0) c.weight = w;
        }
        if (unexplained > 0) fail(report, illegal_keyword);
    }
    return cells;
}

mean_cell average_cells(std::span<const weighted_cell> cells)
{
    mean_cell m;
    std::array<double, 6> sum{};
    for (const weighted_cell& c : cells) {
        m.weight += c.weight;
        for (std::size_t i = 0; i < 6; ++i) sum[i] += double(c.cell[i]) * c.weight;
    }
    for (std::size_t i = 0; i < 6; ++i) m.cell[i] = float(sum[i] / m.weight);
    return m;
}

void write_latmean_cells(tk::report_sink& report, std::span<const weighted_cell> cells, const mean_cell& mean)
{
    static const fortran_format cell_line("(6F10.3,F12.1)");
    report.line("");
    report.line("");
    report.line("      A         B         C       ALPHA     BETA      GAMMA     WEIGHT");
    for (const weighted_cell& w : cells) {
        const tk::cell_constants& c = w.cell;
        report.line(cell_line(c[0], c[1], c[2], c[3], c[4], c[5], w.weight));
    }
    const tk::cell_constants& c = mean.cell;
    report.both(std::string(72, '-'));
    report.both(cell_line(c[0], c[1], c[2], c[3], c[4], c[5], mean.weight));
}

int latmean_program()
{
    tk::report_sink report;
    try {
        report = tk::report_sink(report_name);
    } catch (const fatal_error&) {
        throw fatal_error(cannot_write);
    }
    const input_file f = open_input_file(input_name);
    if (!f) fail(report, cannot_read);
    for (const char* text : {"", " ========== CONTROL CRDS ==========", ""}) report.both(text);
    const std::vector<weighted_cell> cells = read_latmean_cells(report, f.get());
    if (cells.empty()) fail(report, no_cells);
    write_latmean_cells(report, cells, average_cells(cells));
    report.close();
    return 0;
}

}  // namespace qem::celltools

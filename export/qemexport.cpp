// The run driver of the export program: parameters, header, symmetry, reading and merging,
// the summary, then the test set, the amplitudes and the output file.
#include "export/qemexport.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "control/version.hpp"
#include "export/export_input.hpp"
#include "export/export_table.hpp"
#include "export/french_wilson.hpp"
#include "export/package_writers.hpp"
#include "export/qem_ascii_header.hpp"
#include "export/test_set.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/program_boundary.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/text.hpp"

namespace qem::exporter {

namespace {

// Messages that the program writes to standard error only (the boundary prints them there).
[[noreturn]] void stop(const std::string& text) { throw fatal_error(" !!! ERROR !!! " + text); }

// The counts come from two stages: the records and dropped records from read_reflections, the
// ignored and accepted ones from merge_reflections. The caller therefore runs it after the merge,
// when table.nrec holds the accepted number.
void write_summary(toolkit::report_sink& report, const export_symmetry& sym, std::int32_t friedel, std::int32_t merge,
                   float cutoff, const reading_result& read, std::int32_t ignored, std::int32_t accepted)
{
    static const toolkit::fortran_format sg_line("(' SPACE_GROUP_NUMBER=',I5)");
    static const toolkit::fortran_format cell_line("(' UNIT_CELL_CONSTANTS=',3F9.2,3F8.3)");
    static const toolkit::fortran_format flag_line("(A,A5)");
    static const toolkit::fortran_format records_line("(' NUMBER OF REFLECTION RECORDS ON INPUT FILE    ',I8)");
    static const toolkit::fortran_format ignored_line("(' NUMBER OF IGNORED REFLECTIONS (I<',F5.1,'*SIGMA) ',I8)");
    static const toolkit::fortran_format accepted_line("(' NUMBER OF REFLECTIONS ACCEPTED FROM INPUT FILE',I8)");
    const auto& c = sym.cell;
    report.both("");
    report.both("");
    report.both(sg_line(sym.space_group));
    report.both(cell_line(c[0], c[1], c[2], c[3], c[4], c[5]));
    // The two codes have opposite senses: friedel 1 means FALSE, but merge 1 means TRUE. Each word
    // is padded to five characters to fill the A5 field. Neither value is still -1 here, because
    // qemexport has set a default or stopped.
    report.both(flag_line(" FRIEDEL'S_LAW=", friedel == 1 ? "FALSE" : "TRUE "));
    report.both(flag_line(" MERGE=", merge == 1 ? "TRUE " : "FALSE"));
    report.both(records_line(read.records));
    // Each record that gives nothing, under its reason.
    static const toolkit::fortran_format without_sigma("(' NUMBER OF RECORDS WITHOUT A POSITIVE SIGMA    ',I8)");
    static const toolkit::fortran_format unusable("(' NUMBER OF RECORDS WITH AN UNUSABLE I OR SIGMA ',I8)");
    static const toolkit::fortran_format absent("(' NUMBER OF SYSTEMATICALLY ABSENT RECORDS       ',I8)");
    static const toolkit::fortran_format outside("(' NUMBER OF RECORDS OUTSIDE RESOLUTION RANGE    ',I8)");
    const dropped_records& d = read.dropped;
    // A reason that dropped no records prints no line, so a run that dropped nothing shows just
    // the input, ignored and accepted counts.
    if (d.no_sigma > 0) report.both(without_sigma(d.no_sigma));
    if (d.unusable > 0) report.both(unusable(d.unusable));
    if (d.absent > 0) report.both(absent(d.absent));
    if (d.resolution > 0) report.both(outside(d.resolution));
    report.both(ignored_line(cutoff, ignored));
    report.both(accepted_line(accepted));
    report.both("");
}

// The output file and F2MTZ.INP may replace neither the reflection files read, nor the input
// file, nor the report, nor each other, nor anything but a regular file.
void check_written_files(toolkit::report_sink& report, const export_parameters& p)
{
    // The names are compared by their first word, the same word that is used later to open the
    // files. The rest of the text may hold a type or package word.
    const std::vector<std::string> inputs{std::string(input_file_name), std::string(report_file_name),
                                          std::string(first_word(p.input_text)), std::string(first_word(p.inherit_text))};
    std::vector<std::string> outputs{std::string(first_word(p.output_text))};
    if (is_ccp4(p.output_package)) outputs.emplace_back(f2mtz_file_name);
    if (const auto conflict = toolkit::check_outputs(outputs, inputs)) report.fatal(toolkit::conflict_text(*conflict));
}

}  // namespace

// One export_parameters and one export_reflection_table carry the values through the run. The
// order matters: symmetry needs the space group and cell completed from the header, merging needs
// the symmetry, and the test flags are set on unique reflections, so they follow
// find_unique_reflections. The output is written last, from the finished table.
void qemexport()
{
    // Version and date are taken once, so the console banner and the report banner agree even when
    // the run starts at midnight.
    const std::string version(rtrim(control::full_version()));
    const std::string date = toolkit::date_text();
    toolkit::console_line("");
    toolkit::console_line(toolkit::banner_line("QEMEXPORT", version, date));
    toolkit::report_sink report;
    try {
        // The sink is declared outside the try block because the whole run uses it. When its file
        // cannot be opened there is no report to write to, so the failure goes out through stop.
        report = toolkit::report_sink(std::string(report_file_name));
    } catch (const fatal_error&) {
        stop("CANNOT OPEN \"QEMEXPORT.LP\"");
    }
    report.line("");
    report.banner("QEMEXPORT", version, date, false);

    export_parameters p = read_export_input(std::string(input_file_name), report);
    // This comes before any reflection file is read and long before conform writes, so a name
    // conflict ends the run with the output files untouched.
    check_written_files(report, p);

    // The header of a QEM_ASCII file supplies what QEMEXPORT.INP left open; its space group
    // comes with its own cell.
    float wavelength = -1.0f;
    using formats::reflection_file_type;
    if (p.input_type == reflection_file_type::qem_ascii) {
        const qem_ascii_header h = read_export_input_header(p.input_text);
        if (h.status != 0) stop("WRONG TYPE OF INPUT FILE SPECIFIED");
        // A value of -1 means that QEMEXPORT.INP gave none. A given value wins: FRIEDEL'S_LAW=TRUE
        // stays 0 even if the header says FALSE. If the header has no flag either, -1 remains and
        // is dealt with after the symmetry is set up.
        if (p.friedel == -1) p.friedel = h.friedel;
        if (p.merge == -1) p.merge = h.merge;
        // Space group and cell are taken as a pair, so a cell given without a space group is
        // replaced by the header's cell.
        if (p.space_group < 1) {
            p.space_group = h.space_group;
            p.cell = h.cell;
        }
        wavelength = h.wavelength;
    }
    const std::optional<export_symmetry> sym = set_up_symmetry(p.space_group, p.cell);
    // The later uses of *sym rely on report.fatal ending the run here.
    if (!sym) report.fatal("ILLEGAL SPACE GROUP OR CELL CONSTANTS");
    // These defaults must wait until the header has had its turn. Merging falls back to TRUE,
    // while Friedel's law has no fallback and must be stated in one of the two places.
    if (p.merge == -1) p.merge = 1;
    if (p.friedel == -1) stop("UNSPECIFIED VALUE FOR 'FRIEDEL'S_LAW='");

    const std::string name(first_word(p.input_text));
    // A type outside these four ends the run in either case. The file is opened just to choose the
    // message: an unreadable file is reported as such, a readable one as the wrong type.
    if (p.input_type != reflection_file_type::qem_ascii && p.input_type != reflection_file_type::normal &&
        p.input_type != reflection_file_type::unique && p.input_type != reflection_file_type::anomal) {
        if (std::FILE* f = toolkit::open_regular_file(name, "r"))
            std::fclose(f);
        else
            stop_unreadable(report, p.input_text);
        stop("WRONG TYPE OF INPUT FILE SPECIFIED");
    }
    export_reflection_table table;
    // The limits d2low and d2high are in 1/d^2, so a range of 50 to 2.0 arrives here as 0.0004 to
    // 0.25.
    const reading_options options{p.input_type, p.friedel, p.d2low, p.d2high};
    const reading_result read = read_reflections(name, *sym, options, table);
    if (read.status == reading_status::cannot_read) stop_unreadable(report, p.input_text);
    if (read.status == reading_status::empty) stop("REFLECTION INPUT FILE IS EMPTY");
    // A missing end line is treated as a cut-off file. The run stops before merging, so no output
    // is made from partial data.
    if (read.status == reading_status::incomplete) report.fatal("INCOMPLETE FILE " + name + " (NO !END_OF_DATA LINE)");

    const std::int32_t ignored = merge_reflections(*sym, p.friedel, p.merge, p.cutoff, table);
    write_summary(report, *sym, p.friedel, p.merge, p.cutoff, read, ignored, table.nrec);
    find_unique_reflections(*sym, table);

    define_test_set(report, *sym, p, table);
    // This is called even with WILSON_STATISTICS=FALSE; p.wilson passes the choice on.
    french_wilson_amplitudes(report, *sym, p.wilson, table);
    conform(report, p, wavelength, *sym, table);
    report.close();
}

int main_qemexport(int argc, char** argv, std::string_view compiler_text, std::string_view options_text)
{
    return toolkit::companion_main(argc, argv, compiler_text, options_text, qemexport);
}

}  // namespace qem::exporter

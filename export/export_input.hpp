// The keyworded input file QEMEXPORT.INP of the export program: its keywords, their checks
// and the run parameters they give.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/reflection_records.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::exporter {

inline constexpr std::string_view input_file_name = "QEMEXPORT.INP";
inline constexpr std::string_view report_file_name = "QEMEXPORT.LP";

// The packages that OUTPUT_FILE= can name.
enum class package { none, ccp4, ccp4_f, ccp4_i, ccp4_i_f, cns, shelx, xtalview };

inline bool is_ccp4(package p)
{
    return p == package::ccp4 || p == package::ccp4_f || p == package::ccp4_i || p == package::ccp4_i_f;
}

// The package of a package word: each of CCP4, CCP4_F, CCP4_I, CCP4_I+F, CNS, SHELX, XtalView
// that the word contains replaces the one found before (so CCP4_F+I names CCP4_F).
package package_of_word(std::string_view word);

enum class test_file_type { none, cns, shelx };

// Friedel flag: 0 Friedel's law holds, 1 Friedel mates are kept apart, -1 not given.
// Merge and Wilson flags: 1 TRUE, 0 FALSE, -1 not given.
struct export_parameters {
    std::string input_text;  // INPUT_FILE= value text (its first word is the file name)
    formats::reflection_file_type input_type = formats::reflection_file_type::qem_ascii;
    std::string output_text;  // OUTPUT_FILE= value text
    package output_package = package::none;
    std::string inherit_text;  // INHERIT_TEST_REFLECTIONS_FROM_FILE= value text
    test_file_type inherit_type = test_file_type::none;
    float inherit_fraction = 1.0f;
    float generate_fraction = 0.0f;
    float d2low = 1.0e-10f, d2high = 1.0e10f;  // accepted 1/d^2 (1/A^2), both inclusive
    std::int32_t space_group = -1;
    toolkit::cell_constants cell{};
    std::int32_t friedel = -1;
    std::int32_t merge = -1;
    std::int32_t wilson = 1;
    float cutoff = -3.0f;
};

// The first blank-delimited word of a value text.
std::string_view first_word(std::string_view text);

// Applies one line of QEMEXPORT.INP to `p`: echoes it (standard output always, the report
// when it holds an "=") and reads its keywords. Errors are reported and thrown.
void apply_input_line(std::string_view text, export_parameters& p, toolkit::report_sink& report);

// The checks and settings that follow the last line.
void finish_input(export_parameters& p, toolkit::report_sink& report);

// The message of an input file that cannot be opened or read, to standard output only: two
// empty lines and " !!! ERROR !!! CANNOT OPEN OR READ  FILE " with the whole value text.
[[noreturn]] void stop_unreadable(toolkit::report_sink& report, std::string_view value_text);

// Reads `path` (QEMEXPORT.INP in the program) whole: the control-card section of the report,
// every line, and the end-of-file checks.
export_parameters read_export_input(const std::string& path, toolkit::report_sink& report);

}  // namespace qem::exporter

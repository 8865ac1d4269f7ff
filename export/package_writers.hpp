// The output files of the export program for the refinement packages: CNS, SHELX (HKLF 4),
// XtalView, and the CCP4 text file with F2MTZ.INP, the input of the converter to MTZ.
#pragma once

#include <string>

#include "export/export_input.hpp"
#include "export/export_table.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::exporter {

inline constexpr std::string_view f2mtz_file_name = "F2MTZ.INP";

// The text of the output file (the records written to the working and the test set are
// counted), for one package.
struct package_file {
    std::string text;
    std::int32_t working = 0, test = 0;
    std::string refusal;  // when not empty: why the file cannot be written (text is incomplete)
};
package_file cns_file(const export_symmetry& sym, std::int32_t friedel, const export_reflection_table& t);
package_file shelx_file(const export_symmetry& sym, const export_reflection_table& t, float& scale);
package_file xtalview_file(const export_reflection_table& t);
package_file ccp4_file(package variant, std::int32_t friedel, const export_reflection_table& t);

// F2MTZ.INP for a CCP4 variant.
std::string f2mtz_input(package variant, std::int32_t friedel, bool with_test, std::string_view output_name,
                        const export_symmetry& sym);

// Writes the output file named by OUTPUT_FILE= (and F2MTZ.INP for CCP4) and reports the counts.
void conform(toolkit::report_sink& report, const export_parameters& p, float wavelength, const export_symmetry& sym,
             const export_reflection_table& table);

}  // namespace qem::exporter

// Test-set flags of the unique reflections: inherited from the test set of an earlier CNS or
// SHELX file, and generated evenly over resolution beyond the inherited set's highest
// resolution.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "export/export_input.hpp"
#include "export/export_table.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::exporter {

// The test reflections of an earlier file, in the asymmetric unit and within the run's
// resolution range, and the largest 1/d^2 of all its non-absent test reflections.
struct inherited_test_set {
    std::vector<std::array<std::int16_t, 3>> hkl;
    std::vector<float> d2;
    float d2max = 0;
};

// Reads the test reflections of `name` (a CNS file: TEST=1; a SHELX file: batch -1). An
// unreadable file or line ends the run with the message naming `value_text`.
inherited_test_set read_inherited_test_set(toolkit::report_sink& report, const export_symmetry& sym,
                                           const std::string& name, std::string_view value_text, test_file_type type,
                                           float d2low, float d2high);

// Fills TEST and NTEST and reports the counts.
void define_test_set(toolkit::report_sink& report, const export_symmetry& sym, const export_parameters& p,
                     export_reflection_table& table);

}  // namespace qem::exporter

// Small input files of the scaling program's tests: QEM_ASCII headers and a parser run on a
// QEMBLEND.INP text in a temporary directory.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blend/blend_input.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"

namespace qem::blend::testing {

// A QEM_ASCII header with its five items, and one data line.
inline std::string qem_ascii_file(const std::string& first_line_flags = "MERGE=FALSE  FRIEDEL'S_LAW=TRUE",
                                  const std::string& sg = "19", const std::string& extra = "")
{
    return "!FORMAT=QEM_ASCII   " + first_line_flags + "\n" +
           "!SPACE_GROUP_NUMBER=   " + sg + "\n"
           "!UNIT_CELL_CONSTANTS=    50.0 60.0 70.0  90.0 90.0 90.0\n"
           "!NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD=5\n"
           "!ITEM_H=1\n!ITEM_K=2\n!ITEM_L=3\n!ITEM_IOBS=4\n!ITEM_SIGMA(IOBS)=5\n"
           "!INCLUDE_RESOLUTION_RANGE= 40.0 2.0\n" +
           extra + "!END_OF_HEADER\n     1     2     3  100.0  10.0\n!END_OF_DATA\n";
}

struct parse_result {
    std::optional<blend_setup> setup;
    std::vector<std::string> error;  // the lines of the fatal error
    std::string report;              // QEMBLEND.LP
};

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Runs the pre-scan and the parser on `inp` in `dir` (the working directory of the test, so
// that the input files named in `inp` are found). `ncap` < 0: the capacity of the pre-scan.
inline parse_result parse_input(const qem::testing::temp_dir& dir, const std::string& inp, std::int32_t ncap = -1)
{
    dir.write("QEMBLEND.INP", inp);
    parse_result r;
    {
        toolkit::report_sink lp((dir / "QEMBLEND.LP").string());
        const std::unique_ptr<std::FILE, file_closer> f(std::fopen((dir / "QEMBLEND.INP").c_str(), "rb"));
        try {
            const std::int32_t cap = ncap < 0 ? prescan_capacity(f.get(), lp) : ncap;
            r.setup = pqemblend(f.get(), lp, cap);
        } catch (const fatal_error& e) {
            r.error = e.lines();
        }
    }
    r.report = dir.read("QEMBLEND.LP");
    return r;
}

}  // namespace qem::blend::testing

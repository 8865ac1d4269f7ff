// No reflection in TEST_RESOLUTION_RANGE=: the warning says where the data's resolutions lie and
// what a cell that far off points to, on a generated reflection file whose header states a cell
// ten times too small (a wavelength given in nm in place of Angstrom) or whose input asks for
// a range beyond the data.
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace {

using qem::testing::built_program;
using qem::testing::run_program;

// The numbers after `keyword` on its header line replaced by `factor` times themselves (the
// angles of a cell line stay).
void scale_header_line(std::string& text, const std::string& keyword, double factor, int count)
{
    const std::size_t at = text.find(keyword);
    ASSERT_NE(at, std::string::npos) << keyword;
    const std::size_t end = text.find('\n', at);
    std::istringstream in(text.substr(at + keyword.size(), end - at - keyword.size()));
    std::ostringstream out;
    out << keyword << std::fixed << std::setprecision(4);
    double v = 0;
    for (int i = 0; in >> v; ++i) out << " " << (i < count ? v * factor : v);
    text.replace(at, end - at, out.str());
}

TEST(EmptyTestRange, TheWarningSaysWhyNoReflectionCouldBeCompared)
{
    const std::string head = " !!! WARNING !!! NO REFLECTIONS TO COMPUTE Rmeas.\n"
                             "                 INCORRECT CHOICE OF TEST_RESOLUTION_RANGE= ?\n";
    struct {
        const char* what;
        double cell_factor;   // applied to the header's cell lengths and axes
        const char* input;    // added to QEM.INP
        std::vector<std::string> expected;  // after the two lines of old; none: no warning
    } cases[] = {
        {"a cell ten times too small, the default range", 0.1, "",
         {"                 TEST_RESOLUTION_RANGE=   10.00    5.00 (THE DEFAULT) IS EMPTY,",
          "                 EVERY REFLECTION LIES AT A HIGHER RESOLUTION THAN THE RANGE. A CELL SHRUNK BY A WRONG",
          "                 X-RAY_WAVELENGTH= (ANGSTROM), QX=, QY= OR DETECTOR_DISTANCE= (MM) DOES THIS;"}},
        {"a cell ten times too large", 10, "",
         {"                 TEST_RESOLUTION_RANGE=   10.00    5.00 (THE DEFAULT) IS EMPTY,",
          "                 EVERY REFLECTION LIES AT A LOWER RESOLUTION THAN THE RANGE. A CELL BLOWN UP BY A WRONG"}},
        {"a range beyond the data", 1, "TEST_RESOLUTION_RANGE= 0.9 0.5\n",
         {"                 TEST_RESOLUTION_RANGE=    0.90    0.50 IS EMPTY,",
          "                 EVERY REFLECTION LIES AT A LOWER RESOLUTION THAN THE RANGE. A CELL BLOWN UP BY A WRONG"}},
        {"the right cell", 1, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const qem::testing::temp_dir dir;
        const auto sim = run_program(dir.path(), built_program("qem_simulate_hkl"),
                                     "frames=20 oscillation=1 qem_inp=yes seed=3");
        ASSERT_EQ(sim.status, 0) << sim.output;
        std::string hkl = dir.read("VIVOVADOD.HKL");
        scale_header_line(hkl, "!UNIT_CELL_CONSTANTS=", c.cell_factor, 3);
        for (const char* axis : {"!UNIT_CELL_A-AXIS=", "!UNIT_CELL_B-AXIS=", "!UNIT_CELL_C-AXIS="})
            scale_header_line(hkl, axis, c.cell_factor, 3);
        dir.write("VIVOVADOD.HKL", hkl);
        dir.write("QEM.INP", dir.read("QEM.INP") + c.input);
        const auto run = run_program(dir.path(), built_program("qem_par"));
        const std::size_t at = run.output.find(head);
        if (c.expected.empty()) {
            EXPECT_EQ(at, std::string::npos) << run.output;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << run.output;
        const std::string after = run.output.substr(at + head.size());
        EXPECT_EQ(after.rfind(c.expected[0] + "\n", 0), 0u) << after;
        EXPECT_NE(after.find("                 WHILE THE"), std::string::npos) << after;
        for (const std::string& line : c.expected) EXPECT_NE(after.find(line + "\n"), std::string::npos) << line << "\n" << after;
    }
}

}  // namespace

// Input geometry that no refinement can start from, on a spot list derived from a simulated
// crystal: VAZADU names the mistake before its lattice search, on standard output and in
// VAZADU.LP, and says nothing of the geometry the generator used.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "indexing/tests/vazadu_test_support.hpp"

namespace {

using namespace qem::indexing::testing;

// The value of `keyword` (from its "=" to the next keyword or the line end) replaced by
// `value`; an empty value removes the keyword.
std::string with_value(std::string text, const std::string& keyword, const std::string& value)
{
    const std::size_t at = text.find(keyword + "=");
    EXPECT_NE(at, std::string::npos) << keyword;
    if (at == std::string::npos) return text;
    std::size_t end = at + keyword.size() + 1;
    const std::size_t line_end = text.find('\n', end);
    // The value runs to the next word that holds "=".
    for (std::size_t p = end; p < line_end;) {
        while (p < line_end && text[p] == ' ') ++p;
        std::size_t q = p;
        while (q < line_end && text[q] != ' ') ++q;
        if (text.substr(p, q - p).find('=') != std::string::npos) break;
        end = q;
        p = q;
    }
    text.replace(at, end - at, value.empty() ? std::string() : keyword + "= " + value);
    return text;
}

struct geometry_case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> changes;  // keyword, new value ("" removes it)
    std::string warning;  // the first warning line; empty: none
};

const std::string warning = " !!! WARNING !!! ";

TEST(VazaduInputGeometry, MistakesThatNoRefinementMendsAreNamedFirst)
{
    const geometry_case cases[] = {
        {"negative distance", {{"DETECTOR_DISTANCE", "-120"}},
         warning + "DETECTOR_DISTANCE= IS NEGATIVE: THE DETECTOR WOULD STAND BEHIND THE CRYSTAL."},
        {"rotation axis along the beam", {{"ROTATION_AXIS", "0 0 1"}},
         warning + "ROTATION_AXIS= RUNS ALONG INCIDENT_BEAM_DIRECTION=: A ROTATION ABOUT THE BEAM TAKES NO"},
        {"reversed beam", {{"INCIDENT_BEAM_DIRECTION", "0 0 -1"}},
         warning + "THE DIRECT BEAM RUNS AWAY FROM THE DETECTOR: DIRECTION_OF_DETECTOR_X-AXIS= x"},
        {"flipped detector x axis", {{"DIRECTION_OF_DETECTOR_X-AXIS", "-1 0 0"}},
         warning + "THE DIRECT BEAM RUNS AWAY FROM THE DETECTOR: DIRECTION_OF_DETECTOR_X-AXIS= x"},
        {"swapped detector axes", {{"DIRECTION_OF_DETECTOR_X-AXIS", "0 1 0"}, {"DIRECTION_OF_DETECTOR_Y-AXIS", "1 0 0"}},
         warning + "THE DIRECT BEAM RUNS AWAY FROM THE DETECTOR: DIRECTION_OF_DETECTOR_X-AXIS= x"},
        {"origin left out", {{"ORGX", ""}, {"ORGY", ""}},
         warning + "ORGX= OR ORGY= IS NOT GIVEN IN QEM.INP: THE DIRECT BEAM POSITION IS UNKNOWN."},
        {"the generator's geometry", {}, ""},
    };
    std::string input;
    derived_spots d;
    {
        const qem::testing::temp_dir dir;
        if (!simulate(dir, "seed=11 space_group=19 cell=\"42.6 51.8 63.9 90 90 90\" misset=\"12 -34 57\" "
                           "frames=20 oscillation=0.5"))
            GTEST_SKIP() << "the data generator is not built";
        d = derive_spots(read_truth(dir / "TRUTH.TXT"), 60.0, 0.15, 0.05, 0.01, 99);
        input = read_text(dir / "QEM.INP");
    }
    for (const geometry_case& c : cases) {
        SCOPED_TRACE(c.what);
        const qem::testing::temp_dir dir(true);
        ASSERT_TRUE(qem::formats::write_spot_file("SPOT.QEM", d.spots, 1, qem::formats::spot_form::found));
        std::string inp = input;
        for (const auto& [keyword, value] : c.changes) inp = with_value(inp, keyword, value);
        dir.write("QEM.INP", inp + "JOB= VAZADU\n");

        ::testing::internal::CaptureStdout();
        const step_run r = run_vazadu(2);
        const std::string output = ::testing::internal::GetCapturedStdout();
        const std::string report = read_text(dir / "VAZADU.LP");
        if (c.warning.empty()) {
            EXPECT_EQ(output.find("!!! WARNING !!!"), std::string::npos) << output;
            EXPECT_TRUE(r.ok) << (r.message.empty() ? "" : r.message.front());
            continue;
        }
        EXPECT_NE(output.find("\n" + c.warning + "\n"), std::string::npos) << output;
        EXPECT_NE(report.find("\n" + c.warning + "\n"), std::string::npos);
        // Named before any error of the lattice search or the refinements.
        EXPECT_LT(output.find(c.warning), output.find(" !!! ERROR"));
    }
}

}  // namespace

namespace {

// A lattice basis in doubt names the geometry as a cause besides the spot separation, firmly
// where the separation was lowered already to the rows of spots that a wrong oscillation range
// makes.
TEST(VazaduInputGeometry, ADoubtfulBasisNamesTheGeometryAsACause)
{
    const std::string check = " CHECK ORGX= AND ORGY= (PIXELS, NOT MM), OSCILLATION_RANGE=, ROTATION_AXIS= AND THE";
    struct {
        const char* what;
        const char* options;  // of the data generator
        std::vector<std::pair<std::string, std::string>> changes;
        const char* extra;    // added to QEM.INP
        std::string cause;
    } cases[] = {
        {"oscillation range ten times too small",
         "seed=11 space_group=19 cell=\"42.6 51.8 63.9 90 90 90\" misset=\"12 -34 57\" frames=20 oscillation=0.5",
         {{"OSCILLATION_RANGE", "0.05"}}, "",
         " SMALLER VALUES WERE TRIED ALREADY: THE GEOMETRY IS PROBABLY WRONG RATHER THAN THE SEPARATION."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const qem::testing::temp_dir dir(true);
        if (!simulate(dir, c.options)) GTEST_SKIP() << "the data generator is not built";
        const derived_spots d = derive_spots(read_truth(dir / "TRUTH.TXT"), 60.0, 0.15, 0.05, 0.01, 99);
        ASSERT_TRUE(qem::formats::write_spot_file("SPOT.QEM", d.spots, 1, qem::formats::spot_form::found));
        std::string inp = read_text(dir / "QEM.INP");
        for (const auto& [keyword, value] : c.changes) inp = with_value(inp, keyword, value);
        dir.write("QEM.INP", inp + "JOB= VAZADU\n" + c.extra);
        ::testing::internal::CaptureStdout();
        const step_run r = run_vazadu(2);
        ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(r.ok);
        ASSERT_FALSE(r.message.empty());
        EXPECT_EQ(r.message.front(), " !!! ERROR !!! THE LATTICE BASIS MAY BE WRONG");
        const auto has = [&r](const std::string& l) {
            return std::find(r.message.begin(), r.message.end(), l) != r.message.end();
        };
        EXPECT_TRUE(has(c.cause)) << c.cause;
        EXPECT_TRUE(has(check));
        EXPECT_TRUE(has(" XPARM.QEM AND SPOT.QEM HAVE BEEN WRITTEN WITH THIS SOLUTION.")) << [&r] {
            std::string m;
            for (const std::string& l : r.message) m += l + "\n";
            return m;
        }();
    }
}

}  // namespace

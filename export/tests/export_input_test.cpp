// QEMEXPORT.INP: keywords, value checks, package words and the settings of the end of file.
#include "export/export_input.hpp"

#include <gtest/gtest.h>

#include "toolkit/error.hpp"

namespace qem::exporter {
namespace {

// Applies the lines (separated by '\n') and the end-of-file rules; the error text or "".
std::string apply_lines(const std::string& text, export_parameters& p, bool finish = true)
{
    // This sink has no report file. Its console echo is captured and thrown away, so that only the
    // error text reaches the tests.
    toolkit::report_sink report;
    ::testing::internal::CaptureStdout();
    std::string error;
    try {
        std::size_t pos = 0;
        // The comparison includes the end of the text, so an empty text, or one that ends in a
        // newline as `files` does, still applies one last empty line.
        while (pos <= text.size()) {
            const std::size_t end = text.find('\n', pos);
            apply_input_line(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos), p, report);
            if (end == std::string::npos) break;
            pos = end + 1;
        }
        if (finish) finish_input(p, report);
    } catch (const fatal_error& e) {
        // The last non-empty line of the error is taken as its text. When the second line contains
        // "CAN BE", it explains the first, and the first is returned instead.
        for (const std::string& l : e.lines())
            if (!l.empty()) error = l;
        if (e.lines().size() > 1 && e.lines()[1].find("CAN BE") != std::string::npos) error = e.lines()[0];
    }
    ::testing::internal::GetCapturedStdout();
    return error;
}

// The smallest valid input. It has no type word, which leaves the type at its default, and it ends
// with a newline so that a test can append further lines.
const std::string files = "INPUT_FILE=in.hkl\nOUTPUT_FILE=out.hkl SHELX\n";

TEST(ExportInput, InputTypeAndFileWords)
{
    export_parameters p;
    EXPECT_EQ(apply_lines(files, p), "");
    EXPECT_EQ(p.input_type, formats::reflection_file_type::qem_ascii);
    EXPECT_EQ(first_word(p.input_text), "in.hkl");
    // Parameters keep their values between calls, so each case needs a fresh set.
    p = {};
    EXPECT_EQ(apply_lines("INPUT_FILE= data.hkl ANOMAL\nOUTPUT_FILE=o CNS", p), "");
    EXPECT_EQ(p.input_type, formats::reflection_file_type::anomal);
    p = {};
    // Two keywords on one line: the second must not be mistaken for the type word of the first.
    EXPECT_EQ(apply_lines("INPUT_FILE=data.hkl OUTPUT_FILE=out.hkl CNS", p), "");
    EXPECT_EQ(p.input_type, formats::reflection_file_type::qem_ascii);
    EXPECT_EQ(first_word(p.input_text), "data.hkl");
    EXPECT_EQ(p.output_package, package::cns);
    p = {};
    EXPECT_EQ(apply_lines("INPUT_FILE=data.hkl DIRECT", p), " !!! ERROR !!! FILE TYPE MUST BE: QEM_ASCII, NORMAL, ANOMAL, UNIQUE, OLDHKL");
    p = {};
    // The input reader accepts OLDHKL, although qemexport later stops on this type.
    EXPECT_EQ(apply_lines("INPUT_FILE=data.hkl OLDHKL\nOUTPUT_FILE=o CNS", p), "");
    EXPECT_EQ(p.input_type, formats::reflection_file_type::oldhkl);
}

TEST(ExportInput, PackageWords)
{
    // The name may sit inside a longer word, as in MYCNS, but case counts, so "xtalview" finds
    // nothing. CCP4_I+F also contains CCP4_I and CCP4, so the longest name has to win.
    const std::pair<std::string, package> words[] = {
        {"CCP4_I+F", package::ccp4_i_f}, {"CCP4_F+I", package::ccp4_f}, {"MYCNS", package::cns},
        {"CCP4", package::ccp4},         {"CCP4_I", package::ccp4_i},   {"XtalView", package::xtalview},
        {"SHELX", package::shelx},       {"xtalview", package::none},
    };
    for (const auto& [w, pk] : words) EXPECT_EQ(package_of_word(w), pk) << w;
    export_parameters p;
    EXPECT_EQ(apply_lines("INPUT_FILE=a\nOUTPUT_FILE=out.hkl", p), " !!! ERROR !!! NAME OF SOFTWARE PACKAGE EXPECTED");
    p = {};
    // An unknown package is reported in the same way as a missing one.
    EXPECT_EQ(apply_lines("INPUT_FILE=a\nOUTPUT_FILE=out.hkl PHENIX", p), " !!! ERROR !!! NAME OF SOFTWARE PACKAGE EXPECTED");
    p = {};
    EXPECT_EQ(apply_lines(files + "INHERIT_TEST_REFLECTIONS_FROM_FILE= old.hkl", p),
              " !!! ERROR !!! NAME OF SOFTWARE PACKAGE EXPECTED");
    p = {};
    EXPECT_EQ(apply_lines(files + "INHERIT_TEST_REFLECTIONS_FROM_FILE= ", p),
              " !!! ERROR !!! NAME OF FILE CONTAINING TEST-REFLECTIONS EXPECTED");
}

// Most of these lines stand without both file names, so an accepted value would show up as a
// missing INPUT_FILE=. The expected text therefore also proves that the value check comes first.
TEST(ExportInput, ValueChecks)
{
    struct line_case {
        std::string line, error;
    };
    const std::string illegal = " !!! ERROR !!! ILLEGAL KEYWORD OR PARAMETER VALUE";
    const std::string resolution = " !!! ERROR !!! ILLEGAL RESOLUTION RANGE FOR ACCEPTING DATA";
    // The range must run from low to high resolution, so "2.0 50" is refused, as is a single
    // number. Other cases cover a keyword given twice on a line, one in lower case, and
    // RESOLUTION_RANGE= without its INCLUDE_ prefix.
    const line_case cases[] = {
        {"INCLUDE_RESOLUTION_RANGE=2.0 50", resolution},
        {"INCLUDE_RESOLUTION_RANGE=50", resolution},
        {"GENERATE_FRACTION_OF_TEST_REFLECTIONS=1.5", illegal},
        {"UNIT_CELL_CONSTANTS=78 78 37 90 90 190", illegal},
        {"FRIEDEL'S_LAW=TRUEX", illegal},
        {"SPACE_GROUP_NUMBER= 19 SPACE_GROUP_NUMBER= 4", illegal},
        {"SPACE_GROUP_NUMBER= 231", " !!! ERROR !!! ILLEGAL SPACE GROUP OR CELL CONSTANTS"},
        {"SPACE_GROUP_NUMBER= P1", " !!! ERROR !!! ILLEGAL SPACE GROUP OR CELL CONSTANTS"},
        {"space_group_number=19", illegal},
        {"RESOLUTION_RANGE=50 2", illegal},
        {"MERGE=YES", illegal},
        {"NEGATIVE_INTENSITY_CUTOFF=low", illegal},
        {"INPUT_FILE=", " !!! ERROR !!! MISSING PARAMETER VALUE FOR \"INPUT_FILE=\""},
        {"INPUT_FILE=a", " !!! ERROR !!! MISSING PARAMETER VALUE FOR \"OUTPUT_FILE=\""},
        {"OUTPUT_FILE=a CNS", " !!! ERROR !!! MISSING PARAMETER VALUE FOR \"INPUT_FILE=\""},
    };
    for (const line_case& c : cases) {
        export_parameters p;
        EXPECT_EQ(apply_lines(c.line, p), c.error) << c.line;
    }
}

TEST(ExportInput, ValuesAndEndOfFileRules)
{
    export_parameters p;
    // MERGE=TRUEX is accepted here, while FRIEDEL'S_LAW=TRUEX is refused in ValueChecks. The
    // commented MERGE=FALSE must have no effect, or p.merge would not stay 1.
    ASSERT_EQ(apply_lines(files + "INCLUDE_RESOLUTION_RANGE=50 2.0\nMERGE=TRUEX  FRIEDEL'S_LAW=TRUE ! was FALSE\n"
                            "! MERGE=FALSE\nWILSON_STATISTICS=FALSE NEGATIVE_INTENSITY_CUTOFF=-1.5\n"
                            "INHERIT_FRACTION_OF_TEST_REFLECTIONS=0.5",
                    p),
              "");
    // The limits are stored as 1/d^2: 1/50^2 = 0.0004 and 1/2.0^2 = 0.25.
    EXPECT_FLOAT_EQ(p.d2low, 0.0004f);
    EXPECT_FLOAT_EQ(p.d2high, 0.25f);
    EXPECT_EQ(p.merge, 1);
    EXPECT_EQ(p.friedel, 0);
    EXPECT_EQ(p.wilson, 0);
    EXPECT_FLOAT_EQ(p.cutoff, -1.5f);
    EXPECT_EQ(p.inherit_fraction, 0.0f);  // nothing to inherit from

    // CCP4 and XtalView always merge; XtalView drops the test set.
    p = {};
    ASSERT_EQ(apply_lines("INPUT_FILE=a\nOUTPUT_FILE=o.hkl CCP4_F\nMERGE=FALSE", p), "");
    EXPECT_EQ(p.merge, 1);
    p = {};
    // Both sources of test flags are requested, so the zeros below come from the XtalView rule and
    // not from missing input.
    ASSERT_EQ(apply_lines("INPUT_FILE=a\nOUTPUT_FILE=o.hkl XtalView\nMERGE=FALSE\nINHERIT_TEST_REFLECTIONS_FROM_FILE=t.cns CNS\n"
                    "GENERATE_FRACTION_OF_TEST_REFLECTIONS=0.1",
                    p),
              "");
    EXPECT_EQ(p.merge, 1);
    EXPECT_TRUE(p.inherit_text.empty());
    EXPECT_EQ(p.inherit_fraction, 0.0f);
    EXPECT_EQ(p.generate_fraction, 0.0f);
    p = {};
    // XSHELX is recognised by the name inside it. With a file named but no fraction given, the
    // whole test set is inherited.
    ASSERT_EQ(apply_lines(files + "INHERIT_TEST_REFLECTIONS_FROM_FILE=t.hkl XSHELX", p), "");
    EXPECT_EQ(p.inherit_type, test_file_type::shelx);
    EXPECT_EQ(p.inherit_fraction, 1.0f);
}

TEST(ExportInput, EchoWithoutComment)
{
    export_parameters p;
    toolkit::report_sink report;
    ::testing::internal::CaptureStdout();
    apply_input_line("FRIEDEL'S_LAW=TRUE ! was FALSE", p, report);
    apply_input_line("! MERGE=TRUE", p, report);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The exact text is compared, so neither "was FALSE" nor the fully commented MERGE=TRUE may
    // appear in the echo. The capture ends before the check, which lets a failure message reach
    // the console.
    EXPECT_EQ(out, " FRIEDEL'S_LAW=TRUE\n FRIEDEL'S_LAW=TRUE\n\n");
}

}  // namespace
}  // namespace qem::exporter

// Reading the generator's settings, and the settings it refuses.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/generator/experiment.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"

namespace qem::generator {
namespace {

// Follows option words through parse_options into a simulation_options, and from there into
// make_experiment. The first test checks accepted values, read from a file that names another file
// and from words after it. The two refusal tests walk through tables that pair an option string
// with a fragment of the error text it must raise. The first table has to fail while parsing; the
// second goes through both calls, and either may throw. A row that raises nothing is recorded as a
// failure and the loop goes on to the next.
TEST(GeneratorOptions, FilesAndCommandLineCombineInOrder)
{
    qem::testing::temp_dir dir;
    dir.write("inner.opt", "mosaicity= 0.3   # nested file\n");
    dir.write("main.opt",
              "# a comment line\n"
              "cell= 79.1 79.1 37.9 90 90 90  space_group= 96 ! two keys on a line\n"
              "beam= 0.01,0,1\n"
              "nx= 100\n"
              "@" + (dir / "inner.opt").string() + "\n");
    // The order matters: the file sets nx to 100 and a later word sets it to 300. size=large
    // stands last to show that it does not undo the nx=300 before it, while ny, which no word
    // sets, comes from the preset.
    const std::vector<std::string> words{"options=" + (dir / "main.opt").string(), "nx=300", "pixel=0.1 0.12",
                                         "gzip=yes", "size=large"};
    const simulation_options o = parse_options(words);
    EXPECT_EQ(o.space_group, 96);
    EXPECT_DOUBLE_EQ(o.cell[2], 37.9);
    EXPECT_DOUBLE_EQ(o.beam[0], 0.01);
    EXPECT_DOUBLE_EQ(o.mosaicity, 0.3);
    EXPECT_EQ(o.nx, 300);           // the later word wins
    EXPECT_EQ(o.ny, 2527);          // the preset, although named last
    EXPECT_DOUBLE_EQ(o.qy, 0.12);
    EXPECT_TRUE(o.gzip);
    // Neither the files nor the words set a saturation, so it must follow the overload value. A
    // given one stands as it is: the next line expects 5000, not 1000 + 75.
    EXPECT_EQ(o.saturation, o.overload + 75);
    EXPECT_EQ(parse_options(std::vector<std::string>{"overload=1000", "saturation=5000"}).saturation, 5000);
}

TEST(GeneratorOptions, RefusesWhatItCannotRead)
{
    const char* cases[][2] = {
        {"colour=blue", "UNKNOWN OPTION colour="},
        {"nx=12x", "ILLEGAL VALUE OF OPTION nx="},
        {"cell=1 2 3", "ILLEGAL VALUE OF OPTION cell="},
        {"gzip=maybe", "ILLEGAL VALUE OF OPTION gzip="},
        {"size=medium", "ILLEGAL VALUE OF OPTION size="},
        {"seed=-4", "ILLEGAL VALUE OF OPTION seed="},
        {"modules=1 2 3 -4", "ILLEGAL VALUE OF OPTION modules="},
        {"a_axis=1 0 0", "GO TOGETHER"},
        {"a_axis=10,0,0 b_axis=0,10,0 c_axis=0,0,10 misset=1,2,3", "EITHER THE CELL AXES"},
        {"@/nonexistent/options.opt", "CANNOT OPEN OPTION FILE"},
        {"12", "OPTION WITHOUT KEY"},
    };
    for (const auto& c : cases) {
        try {
            parse_options(std::vector<std::string>{c[0]});
            ADD_FAILURE() << c[0] << " accepted";
        } catch (const fatal_error& e) {
            EXPECT_NE(std::string(e.what()).find(c[1]), std::string::npos) << c[0] << ": " << e.what();
            EXPECT_EQ(e.exit_code(), 1);
        }
    }
}

TEST(GeneratorOptions, RefusesImpossibleDataSets)
{
    // Some rows carry extra options so that the intended check is the one reached. Group 1 puts no
    // condition on the cell, which leaves the angles 10, 10 and 100 to fail because 10 + 10 is
    // less than 100. The three axes given have a triple product of -1000, hence left-handed. Two
    // question marks give 100 different numbers, too few for 120 frames.
    const char* cases[][2] = {
        {"space_group=2", "SPACE GROUP NUMBER 2"},
        {"space_group=96", "METRIC OF SPACE GROUP 96"},
        {"cell=10 10 10 90 90 200", "CELL ANGLES"},
        {"cell=10 10 10 10 10 100 space_group=1", "DO NOT MAKE A CELL"},
        {"a_axis=10,0,0 b_axis=0,0,10 c_axis=0,10,0 space_group=1", "RIGHT-HANDED"},
        {"oscillation=0", "oscillation="},
        {"frames=0", "frames="},
        {"template=frame.cbf", "HAS NO ?"},
        {"template=f_??.cbf frames=120", "TOO FEW ?"},
        {"template=../f_?????.cbf", "MUST NOT NAME DIRECTORIES"},
        {"detector_y=0.1 1 0", "PERPENDICULAR"},
        {"rotation_axis=0 0 1", "ALONG THE BEAM"},
        {"overload=100 saturation=100", "MUST EXCEED"},
        {"second_lattice=5 second_strength=0", "second_strength="},
        {"second_lattice=5 second_axis=0 0 0", "second_axis="},
        {"pseudo_translation=0 0 0.5 pseudo_weakness=0", "pseudo_weakness="},
        {"segment2=1 5", "SEGMENT 2"},
        {"nx=40000", "1..32767"},
        {"gain=0", "gain="},
        {"distance=0", "distance="},
        {"polarization_normal=0 0 1", "POLARIZATION PLANE NORMAL"},
    };
    for (const auto& c : cases) {
        try {
            make_experiment(parse_options(std::vector<std::string>{c[0]}));
            ADD_FAILURE() << c[0] << " accepted";
        } catch (const fatal_error& e) {
            EXPECT_NE(std::string(e.what()).find(c[1]), std::string::npos) << c[0] << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace qem::generator

// Small wedges of one crystal, indexed with no cell given: a few degrees barely tell one index
// origin from its neighbour, and a short spindle window takes in neighbouring reflections, so
// spots of the one crystal are left unindexed. With the exact beam neither a second crystal nor
// a beam off is named; a beam one spot spacing off on the same wedge is still named, or, where
// the wedge cannot decide, said to be in doubt and kept. A wrong cell that takes half the spots,
// leaving the true lattice the rest, is refused with the true cell.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace {

using qem::testing::built_program;
using qem::testing::run_program;

const std::string second_crystal = " !!! WARNING !!! A SECOND LATTICE INDEXES";
const std::string beam_direction_off = " !!! WARNING !!! THE INCIDENT BEAM DIRECTION GIVEN MAY BE OFF";
const std::string beam_position_off = " !!! WARNING !!! THE BEAM POSITION GIVEN MAY BE OFF";
const std::string too_short = "IS TOO SHORT TO TELL THEM APART: THE BEAM GIVEN IS KEPT.";

TEST(SmallWedgePipeline, OneCrystalWithTheExactBeamDrawsNoWarningAndABeamOffOrAWrongCellIsNamed)
{
    struct wedge {
        const char* options;
        bool origin_in_doubt;  // a neighbouring index origin fits the spots a little better
        bool wrong_cell;       // the basis search takes a cell of 0.4 times the true volume
    };
    // A wedge whose unindexed spots once formed a "second crystal", and one whose exact beam
    // was once called off.
    const wedge wedges[] = {{"misset=-0.3,-95.8,-87.3 frames=7 starting_angle=66.9", false, false},
                            {"misset=50.2,-171.0,-81.0 frames=6 starting_angle=50.2", true, false},
                            {"misset=-21.0,152.9,-116.1 frames=6 starting_angle=13.3", false, true}};
    for (const wedge& w : wedges) {
        SCOPED_TRACE(w.options);
        const qem::testing::temp_dir dir;
        const auto sim = run_program(
            dir.path(), built_program("qem_simulate"),
            std::string("seed=7 space_group=78 cell=50,50,80,90,90,90 oscillation=1.0 resolution=2.0 ") + w.options);
        ASSERT_EQ(sim.status, 0) << sim.output;
        const std::string inp = dir.read("QEM.INP");
        dir.write("QEM.INP", "JOB= RIRERA INIT ZUZOVIR VAZADU\n" + inp + "MAXIMUM_NUMBER_OF_PROCESSORS= 2\n");
        const auto run = run_program(dir.path(), built_program("qem_par"));
        if (w.wrong_cell) {
            // The true cell, 50 50 80 Angstrom, to within the short wedge's error.
            const std::string error = " !!! ERROR !!! A SECOND LATTICE OF ANOTHER CELL INDEXES";
            EXPECT_NE(run.status, 0);
            const std::size_t at = run.output.find(error);
            ASSERT_NE(at, std::string::npos) << run.output;
            const std::string given = "UNIT_CELL_CONSTANTS=";
            const std::size_t cell = run.output.find(given, at);
            ASSERT_NE(cell, std::string::npos) << run.output;
            std::istringstream in(run.output.substr(cell + given.size()));
            double a = 0, b = 0, c = 0;
            in >> a >> b >> c;
            EXPECT_NEAR(a, 50, 0.5);
            EXPECT_NEAR(b, 50, 0.5);
            EXPECT_NEAR(c, 80, 0.5);
            continue;
        }
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output.find("!!! ERROR"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find(second_crystal), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find(beam_direction_off), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find(beam_position_off), std::string::npos) << run.output;
        // The doubt is said where the run goes on with it: in VAZADU.LP and on standard output.
        const std::string lp = dir.read("VAZADU.LP");
        EXPECT_EQ(lp.find(too_short) != std::string::npos, w.origin_in_doubt) << lp;
        EXPECT_EQ(run.output.find(too_short) != std::string::npos, w.origin_in_doubt) << run.output;
        if (!w.origin_in_doubt) continue;

        // The same spots with the beam given 12 pixels (more than a spot spacing) off in y.
        const std::string origin_line = "ORGX= 259.3  ORGY= 253.8";
        std::string moved = inp;
        const std::size_t at = moved.find(origin_line);
        ASSERT_NE(at, std::string::npos);
        moved.replace(at, origin_line.size(), "ORGX= 259.3  ORGY= 265.8");
        dir.write("QEM.INP", "JOB= VAZADU\n" + moved);
        const auto off = run_program(dir.path(), built_program("qem_par"));
        ASSERT_EQ(off.status, 0) << off.output;
        EXPECT_NE(off.output.find(beam_position_off), std::string::npos) << off.output;

        // 12 pixels off in x, the neighbouring origin fits too little better for this wedge to
        // decide: standard output says so, and the beam given stays the detector origin.
        moved = inp;
        moved.replace(at, origin_line.size(), "ORGX= 271.3  ORGY= 253.8");
        dir.write("QEM.INP", "JOB= VAZADU\n" + moved);
        const auto along_x = run_program(dir.path(), built_program("qem_par"));
        ASSERT_EQ(along_x.status, 0) << along_x.output;
        EXPECT_NE(along_x.output.find(too_short), std::string::npos) << along_x.output;
        EXPECT_EQ(along_x.output.find(beam_position_off), std::string::npos) << along_x.output;
        EXPECT_EQ(along_x.output.find(beam_direction_off), std::string::npos) << along_x.output;
        EXPECT_NE(dir.read("XPARM.QEM").find("     271.299988     253.800003"), std::string::npos);
    }
}

}  // namespace

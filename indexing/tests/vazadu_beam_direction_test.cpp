// A beam 1.5 degrees off the detector normal with INCIDENT_BEAM_DIRECTION= left at 0 0 1: the
// automatic index origin is off by a lattice vector. The step names the direction that the
// spots fit and no second lattice among the mispredicted spots; with the direction it names, or
// with the true one, every spot is indexed right and nothing is said.
#include "formats/geometry_file.hpp"
#include "indexing/tests/vazadu_test_support.hpp"

#include <cstdio>
#include <sstream>

namespace {

using namespace qem::indexing::testing;

const char* const tilted_beam_options =
    "seed=31 space_group=19 cell=\"40.8 52.6 67.9 90 90 90\" distance=80 frames=48 oscillation=1 "
    "beam=\"0.020993 -0.015994 0.999652\"";
const v3 true_beam = {0.020993, -0.015994, 0.999652};

const char* const beam_warning = " !!! WARNING !!! THE INCIDENT BEAM DIRECTION GIVEN MAY BE OFF";

// QEM.INP with its INCIDENT_BEAM_DIRECTION= line replaced by one of `beam`.
std::string with_beam(const std::string& inp, const std::string& beam)
{
    const std::size_t at = inp.find("INCIDENT_BEAM_DIRECTION=");
    EXPECT_NE(at, std::string::npos);
    const std::size_t end = inp.find('\n', at);
    return inp.substr(0, at) + "INCIDENT_BEAM_DIRECTION= " + beam + inp.substr(end);
}

// The direction that the beam warning names, or 0 0 0.
v3 named_direction(const std::string& report)
{
    v3 d{0, 0, 0};
    const std::size_t w = report.find(beam_warning);
    if (w == std::string::npos) return d;
    const std::string key = " INCIDENT_BEAM_DIRECTION=";
    const std::size_t at = report.find(key, w);
    if (at == std::string::npos) return d;
    std::istringstream(report.substr(at + key.size())) >> d[0] >> d[1] >> d[2];
    return d;
}

TEST(VazaduBeamDirection, ABeamLeftAtItsDefaultIsNamedWithTheDirectionTheSpotsFit)
{
    qem::testing::temp_dir dir(true);
    if (!simulate(dir, tilted_beam_options)) GTEST_SKIP() << "the generator is not built";
    const truth t = read_truth(dir / "TRUTH.TXT");
    const derived_spots d = derive_spots(t, 150.0, 0.15, 0.05, 0.05, 3);
    const std::string inp = read_text(dir / "QEM.INP") + "JOB= VAZADU\n";

    // The default first, then the direction it advises, then the true one.
    std::string advised;
    for (const char* given : {"0 0 1", "advised", "true"}) {
        SCOPED_TRACE(given);
        const std::string beam = std::string(given) == "true" ? "0.020993 -0.015994 0.999652"
                                 : std::string(given) == "advised" ? advised
                                                                   : given;
        ASSERT_FALSE(beam.empty());
        std::ofstream("QEM.INP") << with_beam(inp, beam);
        ASSERT_TRUE(qem::formats::write_spot_file("SPOT.QEM", d.spots, 1, qem::formats::spot_form::found));
        const step_run r = run_vazadu();
        const std::string report = read_text(dir / "VAZADU.LP");
        ASSERT_TRUE(r.ok) << (r.message.empty() ? "" : r.message.front()) << "\n" << report;
        // A misindexed lattice is no second crystal, and the beam position is right.
        EXPECT_EQ(report.find("SECOND LATTICE"), std::string::npos) << report;
        EXPECT_EQ(report.find("THE BEAM POSITION GIVEN MAY BE OFF"), std::string::npos) << report;

        const bool wrong = std::string(given) == "0 0 1";
        EXPECT_EQ(report.find(beam_warning) != std::string::npos, wrong) << report;
        if (wrong) {
            const v3 n = named_direction(report);
            EXPECT_LT(angle_deg(n, true_beam), 0.02) << report;
            char text[80];
            std::snprintf(text, sizeof text, "%.6f %.6f %.6f", n[0], n[1], n[2]);
            advised = text;
            continue;
        }
        const auto xparm = qem::formats::read_geometry_file("XPARM.QEM");
        ASSERT_TRUE(xparm);
        const solution_check c = check_solution(xparm.parameters, t);
        EXPECT_LT(c.max_transform_error, 0.01) << report;
        const indexing_count n = count_correct(read_text(dir / "SPOT.QEM"), d, t, c);
        EXPECT_GE(double(n.correct), 0.95 * double(n.true_spots)) << report;
    }
}

}  // namespace

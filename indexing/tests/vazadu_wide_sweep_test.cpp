// The VAZADU step on sweeps wider than half a turn, where many of the strongest low-resolution
// spots are recordings of one reflection at both of its passages through the Ewald sphere.
#include "formats/geometry_file.hpp"
#include "indexing/lattice_basis.hpp"
#include "indexing/tests/simulated_crystal.hpp"
#include "indexing/tests/vazadu_test_support.hpp"

#include <cstdio>
#include <memory>
#include <set>

namespace {

using namespace qem::indexing::testing;

// A tetragonal crystal of 79.1 x 79.1 x 37.9 Angstrom on 1-degree frames: a* and b* are 7.35
// pixels long on the detector, just above the default SEPMIN= of 7.
const char* const tetragonal_turn = "size=small frames=330 oscillation=1.0 seed=11 space_group=96 "
                                    "cell=\"79.1 79.1 37.9 90 90 90\" misset=\"23 -41 65\"";

// The simulation and the spot list derived from its truth, made once for all windows.
struct sweep {
    qem::testing::temp_dir dir;
    bool made = false;
    truth t;
    derived_spots spots;
    std::string inp;
};

const sweep& tetragonal_sweep()
{
    static const std::unique_ptr<sweep> s = [] {
        auto p = std::make_unique<sweep>();
        p->made = simulate(p->dir, tetragonal_turn);
        if (p->made) {
            p->t = read_truth(p->dir / "TRUTH.TXT");
            p->spots = derive_spots(p->t, 100.0, 0.15, 0.05, 0.01, 76);
            p->inp = read_text(p->dir / "QEM.INP");
        }
        return p;
    }();
    return *s;
}

const qem::toolkit::cell_constants tetragonal_cell = {79.1f, 79.1f, 37.9f, 90, 90, 90};

// The step on the spots of frames 1 to `last`; every spot of the list is indexed at its end.
struct window_run {
    step_run run;
    std::string report;
    solution_check check;
    indexing_count count;

    double correct_fraction() const
    {
        return count.true_spots > 0 ? double(count.correct) / double(count.true_spots) : 0.0;
    }
};

window_run run_window(const sweep& s, int last)
{
    qem::testing::temp_dir dir(true);
    EXPECT_TRUE(qem::formats::write_spot_file("SPOT.QEM", s.spots.spots, 1, qem::formats::spot_form::found));
    std::string inp;
    std::istringstream lines(s.inp);
    for (std::string l; std::getline(lines, l);)
        inp += (l.rfind("SPOT_RANGE=", 0) == 0 ? "SPOT_RANGE= 1 " + std::to_string(last) : l) + "\n";
    dir.write("QEM.INP", inp + "JOB= VAZADU\n");
    window_run w;
    w.run = run_vazadu();
    w.report = read_text(dir / "VAZADU.LP");
    if (!w.run.ok) return w;
    const auto xparm = qem::formats::read_geometry_file("XPARM.QEM");
    EXPECT_TRUE(xparm);
    if (!xparm) return w;
    w.check = check_solution(xparm.parameters, s.t);
    w.count = count_correct(read_text(dir / "SPOT.QEM"), s.spots, s.t, w.check);
    return w;
}

class VazaduWideSweep : public ::testing::TestWithParam<int> {};

// Windows from frame 1 of 260 to 330 degrees: the spots of the lattice search, the lowest
// resolution first, hold more and more second recordings and reach a lower resolution; the
// clusters of their differences must still span the lattice, and the step indexes the spots
// as it does from the first half turn.
TEST_P(VazaduWideSweep, IndexesAsItsFirstHalfTurnDoes)
{
    const sweep& s = tetragonal_sweep();
    if (!s.made) GTEST_SKIP() << "the data generator is not built";
    static const window_run half = run_window(s, 180);
    ASSERT_TRUE(half.run.ok) << half.report;
    ASSERT_GT(half.correct_fraction(), 0.9);

    const window_run w = run_window(s, GetParam());
    ASSERT_TRUE(w.run.ok) << (w.run.message.empty() ? "" : w.run.message.front()) << "\n" << w.report;
    EXPECT_LT(w.check.max_transform_error, 0.01);
    EXPECT_LT(w.check.cell_length_error, 0.002);
    EXPECT_LT(w.check.cell_angle_error, 0.1);
    EXPECT_GE(w.correct_fraction(), half.correct_fraction() - 0.01)
        << w.count.correct << " of " << w.count.true_spots << " true spots indexed correctly, from the half turn "
        << half.count.correct;
}

INSTANTIATE_TEST_SUITE_P(Windows, VazaduWideSweep, ::testing::Values(260, 270, 300, 330),
                         [](const ::testing::TestParamInfo<int>& i) { return "Frames1To" + std::to_string(i.param); });

// The lattice search keeps one recording of each reflection of a whole turn: of the spots of a
// simulated turn, in resolution order, a spot is kept exactly when no spot before it comes from
// the same reflection, so the kept spots are the first recordings of as many reflections.
TEST(FirstRecordings, KeepOneRecordingOfEachReflectionOfAWholeTurn)
{
    experiment_options o;
    o.phi_range = 360;
    o.false_fraction = 0;
    o.max_spots = 4000;
    experiment e = make_experiment(tetragonal_cell, 0, random_rotation(11), o);
    const std::size_t n = e.x.size();
    ASSERT_GT(n, 2000u);
    const float tolerance = 3.0f * e.pixel_scale;
    const std::size_t limit = n / 2;
    const std::vector<std::size_t> kept =
        qem::indexing::first_recordings(e.segments, e.wavelength, e.s0, e.axis, e.columns(), tolerance, limit);

    std::vector<std::size_t> expected;
    std::set<std::array<std::int32_t, 3>> seen;
    std::size_t second_recordings = 0;
    for (std::size_t i = 0; i < n && expected.size() < limit; ++i)
        if (seen.insert(e.true_hkl[i]).second)
            expected.push_back(i);
        else
            ++second_recordings;
    EXPECT_GT(second_recordings, limit / 4) << "a whole turn records most reflections twice";
    EXPECT_EQ(kept, expected);
}

// Spots of one passage are never one reflection, however close; and without a tolerance
// nothing is thinned out.
TEST(FirstRecordings, KeepSpotsOfOnePassageAndEveryOrderWithoutTolerance)
{
    experiment_options o;
    o.phi_range = 60;
    o.false_fraction = 0;
    experiment e = make_experiment(tetragonal_cell, 0, random_rotation(11), o);
    const std::size_t n = e.x.size();
    ASSERT_GT(n, 100u);
    std::vector<std::size_t> first(50);
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = i;
    EXPECT_EQ(qem::indexing::first_recordings(e.segments, e.wavelength, e.s0, e.axis, e.columns(), 0.0f, 50), first);

    // A copy of the first spot a tenth of a pixel and a degree away is a spot of the same passage.
    e.x.insert(e.x.begin() + 1, e.x[0] + 0.1f);
    e.y.insert(e.y.begin() + 1, e.y[0]);
    e.phi.insert(e.phi.begin() + 1, e.phi[0] + 1.0f);
    e.segment.insert(e.segment.begin() + 1, e.segment[0]);
    const std::vector<std::size_t> kept = qem::indexing::first_recordings(e.segments, e.wavelength, e.s0, e.axis,
                                                                          e.columns(), 3.0f * e.pixel_scale, 2);
    EXPECT_EQ(kept, (std::vector<std::size_t>{0, 1}));
    // The same copy a whole turn later is the reflection's next recording.
    e.phi[1] += 360.0f;
    EXPECT_EQ(qem::indexing::first_recordings(e.segments, e.wavelength, e.s0, e.axis, e.columns(),
                                              3.0f * e.pixel_scale, 2),
              (std::vector<std::size_t>{0, 2}));
}

}  // namespace

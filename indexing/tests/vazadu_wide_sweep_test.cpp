// The VAZADU step on sweeps wider than half a turn, where many of the strongest low-resolution
// spots are recordings of one reflection at both of its passages through the Ewald sphere.
#include "formats/geometry_file.hpp"
#include "indexing/lattice_basis.hpp"
#include "indexing/tests/simulated_crystal.hpp"
#include "indexing/tests/vazadu_test_support.hpp"

#include <algorithm>
#include <set>
#include <sstream>

namespace {

using namespace qem::indexing::testing;

const qem::toolkit::cell_constants tetragonal_cell = {79.1f, 79.1f, 37.9f, 90, 90, 90};

// The spot list of a turn, its QEM.INP and the truth the step's files are checked against.
struct sweep {
    experiment e;  // the simulated turn, its spots by increasing resolution
    truth t;       // crystal and geometry; one reflection for each true spot
    derived_spots spots;
    std::string inp;
};

// The tetragonal crystal turned through 330 degrees on 1-degree frames from frame 1 (the frame
// coordinate is the spindle angle), 100 mm from a detector of 512 x 512 pixels of 0.172 mm: a*
// and b* are 7.35 pixels long on the detector, just above the default SEPMIN= of 7. The spots
// are those to 5 Angstrom, rough by 0.15 pixels and 0.05 degrees, with 1 % false spots; they
// are computed from the diffraction condition, without frames.
sweep tetragonal_turn()
{
    experiment e;
    e.nx = e.ny = 512;
    e.qx = e.qy = 0.172f;
    e.orgx = 259.3f, e.orgy = 253.8f, e.distance = 100.0f;
    set_detector(e);
    set_crystal(e, tetragonal_cell, 0, random_rotation(2));
    const experiment_options o{.seed = 11,
                               .sigma_xy = 0.15f,
                               .sigma_phi = 0.05f,
                               .false_fraction = 0.01f,
                               .phi_range = 330,
                               .dstar_max = 0.2f,
                               .max_spots = 1000000};
    simulate_spots(e, o);

    sweep s;
    truth& t = s.t;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto a = qem::indexing::vector_of(e.direct, int(i));
        t.axes[i] = {a[0], a[1], a[2]};
    }
    const double volume = dot(t.axes[0], cross(t.axes[1], t.axes[2]));
    for (std::size_t i = 0; i < 3; ++i) {
        const v3 c = cross(t.axes[(i + 1) % 3], t.axes[(i + 2) % 3]);
        t.reciprocal[i] = {c[0] / volume, c[1] / volume, c[2] / volume};
    }
    t.keys = {{"DIRECTION_OF_DETECTOR_X-AXIS=", {e.ed[0], e.ed[1], e.ed[2]}},
              {"DIRECTION_OF_DETECTOR_Y-AXIS=", {e.ed[3], e.ed[4], e.ed[5]}},
              {"INCIDENT_BEAM_DIRECTION=", {e.s0[0], e.s0[1], e.s0[2]}},
              {"ORGX=", {e.orgx}},
              {"ORGY=", {e.orgy}},
              {"DETECTOR_DISTANCE=", {e.distance}},
              {"QX=", {e.qx}},
              {"QY=", {e.qy}}};
    t.frames = int(o.phi_range);
    for (std::size_t i = 0; i < e.x.size(); ++i) {
        qem::formats::spot p;
        p.x = e.x[i];
        p.y = e.y[i];
        p.z = e.phi[i];
        p.intensity = 1000;  // the step takes its spots by resolution
        s.spots.spots.push_back(p);
        s.spots.origin.push_back(e.is_false[i] ? -1 : int(t.reflections.size()));
        if (!e.is_false[i]) t.reflections.push_back({e.true_hkl[i]});
    }

    s.e = e;
    std::ostringstream inp;
    inp << "STARTING_FRAME= 1\nSTARTING_ANGLE= 0.0\nOSCILLATION_RANGE= 1.0\n"
        << "ROTATION_AXIS= " << e.axis[0] << ' ' << e.axis[1] << ' ' << e.axis[2] << '\n'
        << "X-RAY_WAVELENGTH= " << e.wavelength << '\n'
        << "INCIDENT_BEAM_DIRECTION= " << e.s0[0] << ' ' << e.s0[1] << ' ' << e.s0[2] << '\n'
        << "DETECTOR= PILATUS\nNX= " << e.nx << " NY= " << e.ny << " QX= " << e.qx << " QY= " << e.qy << '\n'
        << "OVERLOAD= 1048500\n"
        << "DIRECTION_OF_DETECTOR_X-AXIS= " << e.ed[0] << ' ' << e.ed[1] << ' ' << e.ed[2] << '\n'
        << "DIRECTION_OF_DETECTOR_Y-AXIS= " << e.ed[3] << ' ' << e.ed[4] << ' ' << e.ed[5] << '\n'
        << "ORGX= " << e.orgx << " ORGY= " << e.orgy << "\nDETECTOR_DISTANCE= " << e.distance << '\n'
        << "TRUSTED_REGION= 0.0 1.42\n";
    s.inp = inp.str();
    return s;
}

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
    dir.write("QEM.INP", s.inp + "SPOT_RANGE= 1 " + std::to_string(last) + "\nJOB= VAZADU\n");
    window_run w;
    // One thread: more threads shorten the run but take more processor time in all, and the
    // files do not depend on their number.
    w.run = run_vazadu(1);
    w.report = read_text(dir / "VAZADU.LP");
    if (!w.run.ok) return w;
    const auto xparm = qem::formats::read_geometry_file("XPARM.QEM");
    EXPECT_TRUE(xparm);
    if (!xparm) return w;
    w.check = check_solution(xparm.parameters, s.t);
    w.count = count_correct(read_text(dir / "SPOT.QEM"), s.spots, s.t, w.check);
    return w;
}

// Windows from frame 1 of 260 and 330 degrees: the spots of the lattice search, the lowest
// resolution first, hold more and more second recordings and reach a lower resolution; the
// clusters of their differences must still span the lattice, and the step indexes the spots
// as it does from the first half turn.
TEST(VazaduWideSweep, IndexesAsItsFirstHalfTurnDoes)
{
    const sweep s = tetragonal_turn();
    const window_run half = run_window(s, 180);
    ASSERT_TRUE(half.run.ok) << half.report;
    ASSERT_GT(half.correct_fraction(), 0.9);

    for (const int last : {260, 330}) {
        SCOPED_TRACE("frames 1 to " + std::to_string(last));
        const window_run w = run_window(s, last);
        EXPECT_TRUE(w.run.ok) << (w.run.message.empty() ? "" : w.run.message.front()) << "\n" << w.report;
        if (!w.run.ok) continue;
        EXPECT_LT(w.check.max_transform_error, 0.01);
        EXPECT_LT(w.check.cell_length_error, 0.002);
        EXPECT_LT(w.check.cell_angle_error, 0.1);
        EXPECT_GE(w.correct_fraction(), half.correct_fraction() - 0.01)
            << w.count.correct << " of " << w.count.true_spots << " true spots indexed correctly, from the half turn "
            << half.count.correct;
    }
}

// The order the lattice search is given: the kept spots first and the others after them in
// their order, once the further recordings would take a tenth of the first places; else the
// spots stay as they are. Cases on either side of that line, one recording apart; the
// reordered spots are each spot once.
TEST(LatticeSearchOrder, SwitchesToTheFirstRecordingsAtATenthOfThePlaces)
{
    struct order_case {
        const char* what;
        std::size_t n, m, later;  // spots, places, kept spots beyond the first m
        bool reordered;
    } cases[] = {
        {"1000 places, 99 later recordings", 2000, 1000, 99, false},
        {"1000 places, 100 later recordings", 2000, 1000, 100, true},
        {"25 places, 2 later recordings", 40, 25, 2, false},
        {"25 places, 3 later recordings", 40, 25, 3, true},
        {"more places than spots, none later", 30, 50, 0, false},
        {"half the places to later recordings", 60, 20, 10, true},
    };
    for (const order_case& t : cases) {
        SCOPED_TRACE(t.what);
        // Every other spot of the first places passed over, as far as the later ones fill in.
        const std::size_t first = std::min(t.n, t.m);
        std::vector<std::size_t> kept;
        std::size_t passed = 0;
        for (std::size_t i = 0; i < first; ++i)
            if (passed < t.later && i % 2 == 1)
                ++passed;
            else
                kept.push_back(i);
        ASSERT_EQ(passed, t.later);
        for (std::size_t i = first; i < first + t.later; ++i) kept.push_back(i);
        const std::vector<std::size_t> order = qem::indexing::lattice_search_order(kept, t.n, t.m);
        if (!t.reordered) {
            EXPECT_TRUE(order.empty());
            continue;
        }
        ASSERT_EQ(order.size(), t.n);
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), order.begin()));
        std::vector<std::size_t> rest(order.begin() + std::ptrdiff_t(kept.size()), order.end());
        EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end()));
        // The refinements that follow take the first k spots for growing k: from the last
        // kept spot's place on, those are the first k spots of the resolution order, as a set.
        for (std::size_t k = kept.back() + 1; k <= t.n; ++k) {
            std::vector<std::size_t> prefix(order.begin(), order.begin() + std::ptrdiff_t(k));
            std::sort(prefix.begin(), prefix.end());
            bool first_spots = true;
            for (std::size_t i = 0; i < k; ++i) first_spots = first_spots && prefix[i] == i;
            ASSERT_TRUE(first_spots) << "the first " << k << " places";
        }
    }
}

// Windows of the turn from frame 1 as the step sees them (its spots to the last frame, its
// tolerance at the default input): up to half a turn every window keeps the resolution order;
// further on the search switches to the first recordings at one frame, and the windows that
// end on either side of that frame index the same lattice, and the spots, as well as each other.
TEST(VazaduWideSweep, TheWindowsAcrossTheSwitchIndexTheSameLattice)
{
    const sweep s = tetragonal_turn();
    const experiment& e = s.e;
    const float tolerance = 3.0f * e.pixel_scale;
    int switched = 0;
    for (int last = 150; last <= 300 && switched == 0; last += 1) {
        experiment w = e;
        w.x.clear(), w.y.clear(), w.phi.clear(), w.segment.clear();
        for (std::size_t i = 0; i < e.x.size(); ++i)
            if (e.phi[i] >= 0.5f && e.phi[i] <= float(last) + 0.5f) {  // the frames of SPOT_RANGE= 1 last
                w.x.push_back(e.x[i]);
                w.y.push_back(e.y[i]);
                w.phi.push_back(e.phi[i]);
                w.segment.push_back(e.segment[i]);
            }
        const std::size_t n = w.x.size();
        const std::size_t m = std::min(n, qem::indexing::max_basis_spots);
        const std::vector<std::size_t> kept =
            qem::indexing::first_recordings(w.segments, w.wavelength, w.s0, w.axis, w.columns(), tolerance, m);
        const bool reordered = !qem::indexing::lattice_search_order(kept, n, m).empty();
        if (last <= 180) {
            EXPECT_FALSE(reordered) << "frames 1 to " << last;
        } else if (reordered) {
            switched = last;
        }
    }
    ASSERT_GT(switched, 180) << "no window of the turn switches";
    // The step orders spots of one resolution its own way: a frame before and after the
    // switch too, so that two of the windows lie on either side of it in the step as well.
    std::vector<window_run> runs;
    for (const int last : {switched - 1, switched, switched + 1}) runs.push_back(run_window(s, last));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const window_run& w = runs[i];
        SCOPED_TRACE("frames 1 to " + std::to_string(switched - 1 + int(i)));
        ASSERT_TRUE(w.run.ok) << w.report;
        EXPECT_LT(w.check.max_transform_error, 0.01);
        EXPECT_LT(w.check.cell_length_error, 0.002);
        EXPECT_LT(w.check.cell_angle_error, 0.1);
        EXPECT_GT(w.correct_fraction(), 0.9);
        EXPECT_NEAR(w.correct_fraction(), runs.front().correct_fraction(), 0.01);
    }
}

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

// A short sweep of electron diffraction: the nearly flat Ewald sphere records a thin slab of
// reciprocal space, and the spots of a few degrees do not fix the cell. The step refuses such a
// cell with the rotation that would fix it and still writes its files; the short wedges of
// X-ray data, and electron diffraction over enough rotation, are taken without a word.
#include "formats/geometry_file.hpp"
#include "indexing/tests/vazadu_test_support.hpp"

#include <filesystem>
#include <sstream>

namespace {

using namespace qem::indexing::testing;

const char* const electron_crystal =
    "seed=9423 space_group=19 cell=5.91,8.69,14.22,90,90,90 wavelength=0.0251 distance=1300 oscillation=0.5 "
    "resolution=0.8 mosaicity=0.1 mean_intensity=400 wilson_b=6";

// The last frame of the SPOT_RANGE= that the refusal advises; -1 where it advises none.
int advised_last_frame(const std::vector<std::string>& lines)
{
    for (const std::string& l : lines) {
        const std::size_t p = l.find("SPOT_RANGE=");
        if (p == std::string::npos) continue;
        std::istringstream s(l.substr(p + 11));
        int first = 0, last = -1;
        s >> first >> last;
        return last;
    }
    return -1;
}

TEST(VazaduShortWedge, ACellThatTheSpotsDoNotFixIsRefusedWithTheRotationThatWould)
{
    const struct {
        const char* name;
        std::string options;
        bool refused;
    } cases[] = {
        {"electron diffraction, 5 degrees", std::string(electron_crystal) + " frames=10", true},
        {"electron diffraction, 30 degrees", std::string(electron_crystal) + " frames=60", false},
        {"protein, 2 frames of 1 degree",
         "seed=7 space_group=78 cell=50,50,80,90,90,90 frames=2 oscillation=1.0 resolution=2.0", false},
        {"small molecule, 10 degrees",
         "seed=4711 space_group=1 cell=6.213,8.392,9.917,84.1,77.2,69.3 misset=-41.7,18.3,-126.4 wavelength=0.6 "
         "nx=1024 ny=1024 pixel=0.075,0.075 distance=56 orgx=508.7 orgy=516.2 frames=20 oscillation=0.5 "
         "starting_angle=30 resolution=0.8 mosaicity=0.2",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qem::testing::temp_dir dir(true);
        ASSERT_TRUE(simulate(dir, c.options));
        const truth t = read_truth(dir / "TRUTH.TXT");
        const derived_spots d = derive_spots(t, 60.0, 0.15, 0.05, 0.0, 99);
        ASSERT_TRUE(qem::formats::write_spot_file("SPOT.QEM", d.spots, 1, qem::formats::spot_form::found));
        append_text(dir / "QEM.INP", "JOB= VAZADU\n");
        const step_run r = run_vazadu();
        const std::string report = read_text(dir / "VAZADU.LP");
        EXPECT_EQ(report.find("DO NOT FIX THE CELL") != std::string::npos, c.refused) << report;
        // The files to go on from by hand are there either way.
        EXPECT_TRUE(qem::formats::read_geometry_file("XPARM.QEM"));
        if (!c.refused) {
            EXPECT_TRUE(r.ok) << (r.message.empty() ? "" : r.message.front());
            continue;
        }
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.exit_code, 1);
        // The rotation advised lies beyond the wedge and within what fixes the cell here.
        const int last = advised_last_frame(r.message);
        EXPECT_GT(last, 10);
        EXPECT_LE(last, 60);
    }
}

}  // namespace

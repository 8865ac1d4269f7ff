// The reflections of a batch against the generator's truth list, the centring absences against
// gemmi's centring translations, the invalid inputs, the capacity rules and thread counts; the
// inversion of a smooth spatial distortion and the profile-position weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <tuple>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "formats/geometry_file.hpp"
#include "integration/batch_reflections.hpp"
#include "integration/tests/generated_batch.hpp"
#include "toolkit/threads.hpp"

namespace {

namespace qt = qem::testing;
namespace integration = qem::integration;
namespace toolkit = qem::toolkit;
namespace formats = qem::formats;
using qem::integration::batch_request;

// Ends with the space group key, to which generated_set appends the number. The mosaicity of 0.15,
// the 0.5 degree per frame, the 20 frames and the limit of 2.0 are repeated as plain numbers in
// the requests and checks below and must be changed together with them.
const std::string simulation =
    "nx=256 ny=240 pixel=0.172,0.172 distance=70 orgx=130.3 orgy=118.6 frames=20 oscillation=0.5 resolution=2.0 "
    "mosaicity=0.15 segment2=170,5 seed=5 space_group=";

// A generated data set with its true geometry written to XPARM.QEM and read back.
struct generated_set {
    qt::temp_dir dir;
    qt::generated_truth truth;
    toolkit::diffraction_parameters parameters;
    // Turns true only after every step has worked. A constructor cannot use the ASSERT macros of
    // GoogleTest, which return from the function, so each test checks this flag first.
    bool ok = false;

    explicit generated_set(int space_group)
    {
        const std::string simulator = qt::built_program("qem_simulate");
        // Without the simulator the set stays unusable and the tests fail at their check of `ok`.
        if (!std::filesystem::exists(simulator)) return;
        const qt::run_result sim = qt::run_program(dir.path(), simulator, simulation + std::to_string(space_group));
        EXPECT_EQ(sim.status, 0) << sim.output;
        truth = qt::read_generated_truth(dir / "TRUTH.TXT");
        const std::string xparm = (dir / "XPARM.QEM").string();
        // The prediction gets its parameters through the writer and the reader of the geometry
        // file, so the tolerances of the tests also cover what that passage does to the values.
        EXPECT_TRUE(formats::write_geometry_file(xparm, qt::true_parameters(truth), "TRUTH"));
        formats::geometry_file_result read = formats::read_geometry_file(xparm);
        EXPECT_TRUE(read) << static_cast<int>(read.status);
        parameters = read.parameters;
        ok = sim.status == 0 && static_cast<bool>(read);
    }
};

batch_request whole_sweep(std::int32_t centring)
{
    // In order: the resolution limit, the smallest zeta, the centring code, the first image, the
    // number of images and the half-width of the rotation profile in degrees. The half-width is
    // five times the mosaicity of the simulation, the same five as in truth_range.
    return {2.0f, 0.02f, centring, 1, 20, 5 * 0.15f};
}

double resolution(const integration::prediction_geometry& g, const integration::batch_reflection_index& r)
{
    // Adds up h, k and l times the reciprocal axes in double; the inverse length of that vector is
    // the lattice spacing, in the unit of the resolution limit.
    double x[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i)
        x[i] = r.h * static_cast<double>(g.reciprocal_basis[0][static_cast<std::size_t>(i)]) +
               r.k * static_cast<double>(g.reciprocal_basis[1][static_cast<std::size_t>(i)]) +
               r.l * static_cast<double>(g.reciprocal_basis[2][static_cast<std::size_t>(i)]);
    return 1.0 / std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
}

// The frames a truth reflection reaches: its rotation profile to 5 E.S.D. overlapping the frame.
std::pair<int, int> truth_range(const qt::truth_spot& s, double mosaicity, double dphi, int frames)
{
    // Half the width of the profile, in frames; a small zeta makes it wide. With a mosaicity of
    // 0.15, 0.5 degree per frame and zeta 1 it is 1.5 frames.
    const double w = 5 * mosaicity / std::fabs(s.zeta) / dphi;
    int first = 0, last = -1;
    // Frame n covers z from n - 1 to n, and the strict comparison leaves out a profile that only
    // touches its edge. A spot at z = 3.2 with w = 1.5 reaches from 1.7 to 4.7, which gives frames
    // 2 to 5. If no frame is reached, the result is 0 and -1, an empty range.
    for (int n = 1; n <= frames; ++n)
        if (std::max(n - 1.0, s.z - w) < std::min(static_cast<double>(n), s.z + w)) {
            if (first == 0) first = n;
            last = n;
        }
    return {first, last};
}

}  // namespace

TEST(BatchReflections, ListEqualsTheGeneratorsTruthPerCentring)
{
    // P1, I222 and F222: the generator leaves out exactly the centring absences.
    const std::pair<int, std::int32_t> cases[] = {{1, 0}, {23, 4}, {22, 6}};
    for (const auto& [space_group, centring] : cases) {
        SCOPED_TRACE(space_group);
        generated_set set(space_group);
        ASSERT_TRUE(set.ok);
        const qt::batch_inputs in(set.parameters);
        // The detector is divided in two by the segment2 entry of the simulation, so the segment
        // numbers compared below are put to the test.
        ASSERT_EQ(in.segments.size(), 2u);
        const qt::batch_list b = qt::predict_batch(whole_sweep(centring), in);
        ASSERT_GT(b.count, 100);

        // Looks up the truth by indices. The pointers refer to the list inside `set`, which must
        // stay unchanged while they are in use.
        std::map<std::array<int, 3>, const qt::truth_spot*> truth;
        for (const qt::truth_spot& s : set.truth.spots) truth[s.hkl] = &s;
        ASSERT_GT(truth.size(), 100u);
        std::set<std::array<int, 3>> found;
        std::vector<std::int32_t> per_image(20, 0);
        for (std::size_t j = 0; j < b.index.size(); ++j) {
            const integration::batch_reflection_index& r = b.index[j];
            const integration::batch_reflection_geometry& g = b.geometry[j];
            const std::array<int, 3> hkl = {r.h, r.k, r.l};
            // Strictly ascending in h, then k, then l, which also rules out a reflection listed
            // twice.
            if (j > 0) {
                const integration::batch_reflection_index& p = b.index[j - 1];
                EXPECT_LT(std::make_tuple(p.h, p.k, p.l), std::make_tuple(r.h, r.k, r.l));
            }
            // Counted before the lookup, so the reflections missing from the truth list are
            // included, as they are in the table of the prediction. Images count from 1 and the
            // table from 0.
            for (int i = r.first_image; i <= r.last_image; ++i) ++per_image[static_cast<std::size_t>(i - 1)];
            const auto t = truth.find(hkl);
            if (t == truth.end()) {
                // Only lattice points just beyond the limiting sphere come in addition.
                const double d = resolution(in.geometry, r);
                EXPECT_LT(d, 2.0) << r.h << " " << r.k << " " << r.l;
                EXPECT_GT(d, 1.9) << r.h << " " << r.k << " " << r.l;
                continue;
            }
            found.insert(hkl);
            const qt::truth_spot& s = *t->second;
            EXPECT_NEAR(g.x, s.x, 0.01) << r.h << " " << r.k << " " << r.l;
            EXPECT_NEAR(g.y, s.y, 0.01) << r.h << " " << r.k << " " << r.l;
            EXPECT_NEAR(g.z, s.z, 0.001) << r.h << " " << r.k << " " << r.l;
            EXPECT_EQ(r.segment, s.segment);
            const auto [first, last] = truth_range(s, 0.15, 0.5, 20);
            EXPECT_EQ(r.first_image, first) << r.h << " " << r.k << " " << r.l;
            EXPECT_EQ(r.last_image, last) << r.h << " " << r.k << " " << r.l;
            EXPECT_GE(r.position, 1);
            EXPECT_LE(r.position, 9);
            // The diffracted beam has the length of the incident one.
            const float s2 = g.s[0] * g.s[0] + g.s[1] * g.s[1] + g.s[2] * g.s[2];
            EXPECT_NEAR(s2, 1.0f, 1e-4f);
            EXPECT_GT(g.inverse_lp, 0.0f);
        }
        // The generator takes a segment's window to the outer pixel edges, the prediction to
        // the centres of its first and last pixels: reflections in that half-pixel rim may go.
        std::size_t rim = 0;
        // Every truth spot must be found or lie in the rim. Segment numbers start at 1, and the
        // spot is tested against the window of its own segment.
        for (const auto& [hkl, s] : truth) {
            if (found.count(hkl)) continue;
            const toolkit::segment_parameters& w = set.parameters.segments[static_cast<std::size_t>(s->segment - 1)];
            if (s->x < w.x1 || s->x > w.x2 || s->y < w.y1 || s->y > w.y2) {
                ++rim;
                continue;
            }
                ADD_FAILURE() << "missing " << hkl[0] << " " << hkl[1] << " " << hkl[2] << " x " << s->x << " y " << s->y
                              << " z " << s->z << " zeta " << s->zeta << " segment " << s->segment;
        }
        EXPECT_EQ(found.size() + rim, truth.size());
        // Fewer than one spot in forty may be excused by the rim, so a larger loss along the edges
        // cannot pass as such.
        EXPECT_LT(rim, truth.size() / 40);
        EXPECT_EQ(per_image, b.per_image);
    }
}

TEST(BatchReflections, CentringAbsencesAgreeWithGemmiTranslations)
{
    // For each centring code, the translations read from the data file in units of 1/24 of the
    // cell edges.
    std::map<int, std::vector<std::array<int, 3>>> translations;
    std::ifstream in(std::string(QEM_TEST_DATA) + "/centring_oracle.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        int code = 0;
        std::string letter;
        std::array<int, 3> t{};
        // A line holds the code, a letter that is not used further and the three components of one
        // translation; a code with several translations has several lines.
        s >> code >> letter >> t[0] >> t[1] >> t[2];
        translations[code].push_back(t);
    }
    // Also catches a file that could not be opened, which would leave the map empty and the loop
    // below with nothing to test.
    ASSERT_EQ(translations.size(), 7u);

    generated_set set(1);
    ASSERT_TRUE(set.ok);
    const qt::batch_inputs inputs(set.parameters);
    // The list without centring is the common starting point. Each expected list is filtered from
    // it and keeps its order, so the comparison of the vectors checks the order as well.
    const qt::batch_list all = qt::predict_batch(whole_sweep(0), inputs);
    for (const auto& [code, ts] : translations) {
        SCOPED_TRACE(code);
        std::vector<std::array<int, 3>> expected;
        for (const integration::batch_reflection_index& r : all.index) {
            bool absent = false;
            // A reflection is absent if any translation gives it a phase that is not a whole turn.
            // For a translation of (12, 12, 12), the indices 1, 0, 0 give 12 and are absent, while
            // 1, 1, 0 give 24 and stay. Negative sums work too, since only a remainder of zero
            // counts.
            for (const std::array<int, 3>& t : ts) absent = absent || (r.h * t[0] + r.k * t[1] + r.l * t[2]) % 24 != 0;
            if (!absent) expected.push_back({r.h, r.k, r.l});
        }
        const qt::batch_list b = qt::predict_batch(whole_sweep(code), inputs);
        std::vector<std::array<int, 3>> listed;
        for (const integration::batch_reflection_index& r : b.index) listed.push_back({r.h, r.k, r.l});
        EXPECT_EQ(listed, expected);
        // A real centring has to remove something; otherwise two equal, unfiltered lists would
        // pass.
        if (code != 0) {
            EXPECT_LT(listed.size(), all.index.size());
        }
    }
}

TEST(BatchReflections, CapacityThreadsAndInvalidInput)
{
    generated_set set(1);
    ASSERT_TRUE(set.ok);
    qt::batch_inputs in(set.parameters);
    const batch_request q = whole_sweep(0);
    const qt::batch_list full = qt::predict_batch(q, in);
    ASSERT_GT(full.count, 10);

    // A capacity below the count stores the first entries and still counts all.
    std::vector<integration::batch_reflection_index> index(7);
    std::vector<integration::batch_reflection_geometry> geometry(7);
    std::vector<std::int32_t> per_image(20);
    // The return value and the counts per image cover the whole list although only seven entries
    // can be stored. A caller can therefore compare the count with its capacity.
    EXPECT_EQ(integration::predict_batch_reflections(q, in.geometry, in.corrections, in.trusted, in.positions, index,
                                                     geometry, per_image),
              full.count);
    EXPECT_EQ(per_image, full.per_image);
    for (std::size_t j = 0; j < 7; ++j) {
        EXPECT_EQ(index[j].h, full.index[j].h);
        EXPECT_EQ(index[j].l, full.index[j].l);
        EXPECT_EQ(geometry[j].z, full.geometry[j].z);
    }

    // Any thread count gives the same list, bit for bit.
    for (int threads : {1, 3}) {
        qem::threads::thread_count_scope scope(threads);
        const qt::batch_list b = qt::predict_batch(q, in);
        // Asserted, not merely expected, because the loop reads both lists at the same position.
        ASSERT_EQ(b.count, full.count);
        for (std::size_t j = 0; j < b.index.size(); ++j) {
            // Compares the bytes of the records and is stricter than == on the floats, which takes
            // 0 and -0 as equal.
            EXPECT_EQ(std::memcmp(&b.index[j], &full.index[j], sizeof b.index[j]), 0);
            EXPECT_EQ(std::memcmp(&b.geometry[j], &full.geometry[j], sizeof b.geometry[j]), 0);
        }
    }

    // A batch of a later stretch lists only reflections that reach it, images counted from it.
    const qt::batch_list late = qt::predict_batch({2.0f, 0.02f, 0, 11, 5, 0.75f}, in);
    ASSERT_GT(late.count, 0);
    for (std::size_t j = 0; j < late.index.size(); ++j) {
        EXPECT_GE(late.index[j].first_image, 1);
        EXPECT_LE(late.index[j].last_image, 5);
        // The widest profile belongs to the smallest admitted zeta: 5 * 0.15 / 0.02 / 0.5 = 75
        // frames to each side. Frame 11 begins at z = 10, so a reflection that reaches it has z +
        // 75 above 10.
        EXPECT_GT(late.geometry[j].z + 5 * 0.15f / 0.02f / 0.5f, 10.0f);
    }

    // Invalid inputs give -1 and nothing else.
    struct bad_case {
        const char* what;
        batch_request q;
        // Kept beside the request because the rotation per image belongs to the geometry, which
        // the loop changes for each case.
        float dphi;
    };
    // Each case spoils one value and keeps the others valid. For the full turn, 720 images of 0.5
    // degree make exactly 360 degrees, which is already refused.
    const bad_case bad[] = {
        {"dphi 0", q, 0.0f},
        {"negative delta_r", {2.0f, 0.02f, 0, 1, 20, -0.1f}, 0.5f},
        {"zeta_min 0", {2.0f, 0.0f, 0, 1, 20, 0.75f}, 0.5f},
        {"360 degrees", {2.0f, 0.02f, 0, 1, 720, 0.75f}, 0.5f},
        {"no images", {2.0f, 0.02f, 0, 1, 0, 0.75f}, 0.5f},
    };
    for (const bad_case& c : bad) {
        in.geometry.dphi = c.dphi;
        // Filled with 5 so that clearing the counts can be seen. The table must hold as many
        // entries as the request has images, 720 in one case, and the minimum of 20 keeps it from
        // being empty when there are none.
        std::vector<std::int32_t> counts(static_cast<std::size_t>(std::max(c.q.nimages, 20)), 5);
        EXPECT_EQ(integration::predict_batch_reflections(c.q, in.geometry, in.corrections, in.trusted, in.positions, {},
                                                         {}, counts),
                  -1)
            << c.what;
        if (c.q.nimages > 0) {
            EXPECT_EQ(counts[0], 0) << c.what;
        }
    }
    // The loop leaves the value of its last case behind. From here on each fault is undone before
    // the next, so that every -1 has a single cause.
    in.geometry.dphi = 0.5f;
    in.geometry.rotation_axis = {0, 0, 2};  // along the beam
    EXPECT_EQ(integration::predict_batch_reflections(q, in.geometry, in.corrections, in.trusted, in.positions, {}, {},
                                                     per_image),
              -1);
    in.geometry.rotation_axis = set.parameters.rotation_axis;
    std::swap(in.geometry.reciprocal_basis[0], in.geometry.reciprocal_basis[1]);  // left-handed basis
    EXPECT_EQ(integration::predict_batch_reflections(q, in.geometry, in.corrections, in.trusted, in.positions, {}, {},
                                                     per_image),
              -1);
    std::swap(in.geometry.reciprocal_basis[0], in.geometry.reciprocal_basis[1]);
    // A cell whose indices at the limit exceed the 16-bit records.
    const auto basis = in.geometry.reciprocal_basis;
    // Reciprocal axes shorter by 10000 make the indices at the limit larger by the same factor: an
    // index of 10 becomes 100000, far beyond 32767.
    for (toolkit::vec3& v : in.geometry.reciprocal_basis)
        for (float& c : v) c *= 1e-4f;
    EXPECT_EQ(integration::predict_batch_reflections(q, in.geometry, in.corrections, in.trusted, in.positions, {}, {},
                                                     per_image),
              -1);
    // Put back from the copy, as multiplying by 10000 would not restore the floats exactly.
    in.geometry.reciprocal_basis = basis;
    // Ten entries in place of one for each of the 256 * 240 pixels.
    const std::vector<std::int32_t> short_table(10, 0);
    EXPECT_EQ(integration::predict_batch_reflections(q, in.geometry, in.corrections, short_table, in.positions, {}, {},
                                                     per_image),
              -1);
}

TEST(BatchReflections, UntrustedPixelsAndInvalidCorrectionsDropReflections)
{
    generated_set set(1);
    ASSERT_TRUE(set.ok);
    qt::batch_inputs in(set.parameters);
    const batch_request q = whole_sweep(0);
    const qt::batch_list full = qt::predict_batch(q, in);
    ASSERT_GT(full.count, 10);
    // Any listed reflection would serve; the test spoils the correction and then the pixel at its
    // predicted position. The reference points into `full`, which has to outlive its use.
    const integration::batch_reflection_geometry& target = full.geometry[full.geometry.size() / 2];
    const std::int32_t ix = static_cast<std::int32_t>(std::lround(target.x)),
                       iy = static_cast<std::int32_t>(std::lround(target.y));
    const std::size_t g = in.corrections.grid.index_of(ix, iy);

    // An invalid point (the stored 10000 after division by 10) drops the reflections there,
    // in x or in y; it never shifts them by 1000 pixels.
    for (std::vector<float>* table : {&in.xc, &in.yc}) {
        (*table)[g] = 1000.0f;
        const qt::batch_list b = qt::predict_batch(q, in);
        // A point of the correction grid can serve several pixels, so more than one reflection may
        // go. The test asks only that some are lost and that none of the remaining ones lies on
        // the point.
        EXPECT_LT(b.count, full.count);
        for (const integration::batch_reflection_geometry& r : b.geometry)
            EXPECT_NE(in.corrections.grid.index_of(static_cast<std::int32_t>(std::lround(r.x)),
                                                   static_cast<std::int32_t>(std::lround(r.y))),
                      g);
        (*table)[g] = 0.0f;
    }
    // An untrusted pixel (-3) drops a reflection predicted on it; other negative marks do not.
    const std::size_t at = static_cast<std::size_t>(iy - 1) * static_cast<std::size_t>(in.geometry.nx) + static_cast<std::size_t>(ix - 1);
    // Pixels count from 1 and the table runs along x first: with 256 pixels in a row, pixel (3, 2)
    // would be entry 1 * 256 + 2 = 258.
    in.trusted[at] = -1;
    EXPECT_EQ(qt::predict_batch(q, in).count, full.count);
    in.trusted[at] = -3;
    EXPECT_LT(qt::predict_batch(q, in).count, full.count);
}

TEST(Pixcor, InvertsASmoothDistortion)
{
    const std::int32_t nx = 300, ny = 260;
    const formats::correction_grid grid = formats::make_correction_grid(nx, ny);
    std::vector<float> xc(grid.size()), yc(grid.size());
    // A smooth distortion of up to 2.5 pixels, stored in tenths of a pixel as the tables are.
    const auto dx = [](double x, double y) { return 2.5 * std::sin(x / 70.0) * std::cos(y / 90.0); };
    const auto dy = [](double x, double y) { return -1.8 * std::cos(x / 60.0 + y / 110.0); };
    for (std::int32_t r = 0; r < grid.height; ++r)
        for (std::int32_t c = 0; c < grid.width; ++c) {
            // The distortion is taken at the middle of the pixels a grid point stands for, so one
            // table value represents all of them.
            const double x = 0.5 * (grid.first_x(c) + grid.last_x(c)), y = 0.5 * (grid.first_y(r) + grid.last_y(r));
            const std::size_t g = static_cast<std::size_t>(r) * static_cast<std::size_t>(grid.width) + static_cast<std::size_t>(c);
            // Rounded to a tenth as in the stored tables: 1.234 becomes 12 tenths, or 1.2.
            xc[g] = static_cast<float>(std::lround(10 * dx(x, y))) / 10.0f;
            yc[g] = static_cast<float>(std::lround(10 * dy(x, y))) / 10.0f;
        }
    const integration::spatial_corrections corr{grid, xc, yc};
    int tested = 0;
    // The uneven steps place the points at changing fractions of a pixel and at changing places
    // within the grid.
    for (float y = 10.3f; y < 250; y += 7.9f)
        for (float x = 10.1f; x < 290; x += 6.7f) {
            const std::size_t g = grid.index_of(static_cast<std::int32_t>(std::lround(x)), static_cast<std::int32_t>(std::lround(y)));
            // The table belongs to raw positions, so raw plus correction gives the corrected point
            // directly. The way back has to find the raw position whose own correction leads to
            // that point.
            const integration::raw_position raw = integration::raw_from_corrected(corr, x + xc[g], y + yc[g]);
            // The corrected position of the result is the point asked for.
            const std::size_t h = grid.index_of(static_cast<std::int32_t>(std::lround(raw.x)),
                                                static_cast<std::int32_t>(std::lround(raw.y)));
            EXPECT_LT(raw.err, 0.05f);
            EXPECT_NEAR(raw.x + xc[h], x + xc[g], 0.05f);
            EXPECT_NEAR(raw.y + yc[h], y + yc[g], 0.05f);
            // And it is the raw position, up to the distortion's change across a grid point.
            EXPECT_NEAR(raw.x, x, 0.4f);
            EXPECT_NEAR(raw.y, y, 0.4f);
            // If the result falls on the same grid point, the same correction was added and taken
            // off, and the start must come back closely. On a neighbouring point another
            // correction applies, hence the wider limit above.
            if (h == g) {
                EXPECT_NEAR(raw.x, x, 0.05f);
                EXPECT_NEAR(raw.y, y, 0.05f);
                ++tested;
            }
        }
    // Of the 1302 points of the two loops, more than 900 must have taken the strict comparison.
    EXPECT_GT(tested, 900);

    // A point without a valid correction, in either table, is unusable.
    for (std::vector<float>* table : {&xc, &yc}) {
        const std::size_t g = grid.index_of(150, 130);
        // The valid entry is put back at the end of each turn, so the second one tests an invalid
        // y correction alone.
        const float kept = (*table)[g];
        (*table)[g] = 1000.0f;
        EXPECT_EQ(integration::raw_from_corrected(corr, 150.2f, 130.1f).err, integration::invalid_correction_mismatch);
        (*table)[g] = kept;
    }
}

TEST(Poswgt, NearestAndWeights)
{
    // Position 1 is at (100, 100), position 2 at (200, 100) and position 3 at (100, 300); the
    // results count from 1, the weights from 0.
    const std::vector<float> px = {100, 200, 100}, py = {100, 100, 300};
    const integration::profile_positions p{px, py, 2000.0f, 4000.0f};
    std::vector<float> w(3);
    // The middle between positions 1 and 2 ties and goes to position 1.
    EXPECT_EQ(integration::nearest_position_weights(p, 150, 100, w), 1);
    // Equal distances give equal weights, although only one of the two positions can be returned
    // as the nearest. The weights are scaled to a sum of 1.
    EXPECT_FLOAT_EQ(w[0], w[1]);
    EXPECT_NEAR(w[0] + w[1] + w[2], 1.0f, 1e-6f);
    EXPECT_EQ(integration::nearest_position(p, 150, 100), 1);
    // One pixel past the middle decides it: 51 pixels to position 1 against 49 to position 2.
    EXPECT_EQ(integration::nearest_position(p, 151, 100), 2);
    EXPECT_EQ(integration::nearest_position_weights(p, 100, 290, w), 3);
    // Far away: the exponent is limited to 20, the nearest keeps almost all.
    EXPECT_EQ(integration::nearest_position_weights(p, 100, 10000, w), 3);
    EXPECT_NEAR(w[2], 1.0f, 1e-6f);
    // exp(-20) is about 2e-9. The tolerance of 1e-12 is far smaller, so a weight that had dropped
    // to zero would fail here.
    EXPECT_NEAR(w[0] / w[2], std::exp(-20.0f), 1e-12f);
    // Without any positions the answer is still 1, so the caller gets a usable number.
    EXPECT_EQ(integration::nearest_position({}, 5, 5), 1);
}

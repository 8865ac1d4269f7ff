// The synthetic VIVOVADOD.HKL read back by the rules of the correction step's reader: its
// layout, its noise against the stated error model, the physical re-corrections, symmetry,
// the companion files and reproducibility.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <numeric>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/generator/reflection_file_set.hpp"
#include "tests/generator/tests/reflection_file_support.hpp"
#include "tests/generator/tests/test_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"

namespace qem::generator::testing {
namespace {

using index3 = std::array<int, 3>;

// The cases of the parameterised tests are named by their `name`.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& i)
{
    // GoogleTest accepts just letters, digits and underscores in these names and wants them unique
    // within a suite, so a new case has to be named to suit.
    return i.param.name;
}

// One run of the generator held in memory: the file texts, and the reflection file and the truth
// parsed back from those texts. Entry i of hkl.records and entry i of truth.observations describe
// the same observation, so tests compare the two sizes or rely on that pairing when they index
// both with one i.
struct generated {
    reflection_file_set set;
    hkl_file hkl;
    reflection_truth truth;
    const std::string& file(const std::string& name) const { return get_file_text(set, name); }
};

// Takes options as separate "key=value" words and does in memory what a run of the generator does.
// Bad options leave it as an exception, which the refusal test at the end of the file depends on.
generated generate(const std::vector<std::string>& words)
{
    // The settings are kept because the name of the truth file is itself a setting and is needed
    // again to find that text in the set.
    const reflection_file_settings s = parse_reflection_file_settings(words);
    generated g;
    g.set = make_reflection_files(make_experiment(s.data_set), s.file);
    g.hkl = read_hkl(g.file("VIVOVADOD.HKL"));
    g.truth = read_reflection_truth(g.file(s.data_set.truth_name));
    return g;
}

// Keyword values of a QEM.INP text (test_support reads them from a file).
std::multimap<std::string, std::vector<std::string>> qem_inp_keywords(const std::string& text)
{
    // read_keywords takes a path, so the text makes a detour through a scratch directory. The map
    // is returned by value and does not depend on that file afterwards.
    qem::testing::temp_dir dir;
    dir.write("QEM.INP", text);
    return read_keywords((dir / "QEM.INP").string());
}

// A missing keyword or too few values give NaN instead of an exception. NaN compares unequal to
// everything, so an equality check on the result fails and points at the missing entry. A value
// that does not start with a number makes std::stod throw.
double qem_inp_number(const std::multimap<std::string, std::vector<std::string>>& k, const std::string& key,
                      std::size_t i = 0)
{
    const auto it = k.find(key);
    return it == k.end() || i >= it->second.size() ? std::nan("") : std::stod(it->second[i]);
}

struct mean_sd {
    double mean = 0, sd = 0;
    std::size_t n = 0;
};

mean_sd statistics(const std::vector<double>& v)
{
    // The mean is found first and the squares are summed about it in a second pass. The divisor is
    // n - 1, the sample form: {1, 2, 3} gives mean 2, sum of squares 2 and sd 1.
    mean_sd m;
    m.n = v.size();
    // An empty input keeps mean, sd and n at 0 and avoids dividing by zero. Callers therefore
    // check n before they trust a mean near 0.
    if (v.empty()) return m;
    m.mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    double ss = 0;
    for (double x : v) ss += (x - m.mean) * (x - m.mean);
    m.sd = std::sqrt(ss / static_cast<double>(v.size() - 1));
    return m;
}

// --- Laue classes, stated independently of the generator's rotation tables --------------------

using index_map = index3 (*)(const index3&);

// Generators of the reciprocal-space Laue groups, the inversion added in laue_class.
std::vector<index_map> laue_generators(int space_group)
{
    // Two twofold axes are enough: their product is the third, (h, -k, -l). With the inversion, a
    // general reflection such as (1, 2, 3) gets all 8 sign combinations.
    if (space_group == 19)  // mmm
        return {[](const index3& h) { return index3{-h[0], -h[1], h[2]}; },
                [](const index3& h) { return index3{-h[0], h[1], -h[2]}; }};
    // The fourfold axis along l and a twofold axis across it. With the inversion, (1, 2, 3) has 16
    // equivalents, and the largest of them is (2, 1, 3).
    if (space_group == 96)  // 4/mmm
        return {[](const index3& h) { return index3{-h[1], h[0], h[2]}; },
                [](const index3& h) { return index3{h[0], -h[1], -h[2]}; }};
    // The first map is the threefold axis: (1, 2, 3) goes to (2, -3, 3), then (-3, 1, 3), then
    // back. The second is a twofold axis and turns (1, 2, 3) into (1, -3, -3). With the inversion
    // there are 12 equivalents, the largest being (3, -1, -3).
    if (space_group == 152)  // -3m1, hexagonal axes: hkl ~ k i l ~ h i -l with i = -h-k
        return {[](const index3& h) { return index3{h[1], -h[0] - h[1], h[2]}; },
                [](const index3& h) { return index3{h[0], -h[0] - h[1], -h[2]}; }};
    // Any other space group has no generators here, so its classes hold just h and -h. A new
    // symmetry case needs its generators added above, or equivalents would be counted as separate
    // classes.
    return {};
}

// The largest member, in the order of (h, k, l), of the Laue class of h.
index3 laue_class(const index3& h, int space_group)
{
    // The orbit is closed by applying every generator to every member found so far, including
    // members appended during the loop. It ends because an index already present is not added
    // again and the group is finite.
    const std::vector<index_map> g = laue_generators(space_group);
    std::vector<index3> orbit{h, {-h[0], -h[1], -h[2]}};
    // The loop uses an index and reads the size afresh each time, because push_back below
    // lengthens the vector and may move its storage, which would invalidate iterators.
    for (std::size_t i = 0; i < orbit.size(); ++i)
        for (index_map m : g) {
            // The image is a copy, so it stays valid when the vector grows. Testing its inverse
            // along with it keeps the orbit closed under inversion without a separate generator.
            const index3 e = m(orbit[i]);
            for (const index3& n : {e, index3{-e[0], -e[1], -e[2]}})
                if (std::find(orbit.begin(), orbit.end(), n) == orbit.end()) orbit.push_back(n);
        }
    // std::array compares member by member, h first. Every member of a class builds the same orbit
    // and so gets the same representative, which makes the result usable as a map key.
    return *std::max_element(orbit.begin(), orbit.end());
}

// --- layout -----------------------------------------------------------------------------------

struct form_case {
    // Doubles as the test's name suffix, through case_name.
    const char* name;
    const char* form;
    // The item count the header must state. It cannot be derived from form, since the fixed form
    // "128" carries 19 items.
    int items;
    // The options of the data set without record_form=, which the test appends itself so that the
    // same words can also produce the reference.
    std::vector<std::string> words;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name on failure;
// without it the raw bytes of the struct would be shown.
void PrintTo(const form_case& c, std::ostream* os) { *os << c.name; }

class GeneratorReflectionForms : public ::testing::TestWithParam<form_case> {};

// The header holds every keyword the correction step requires, each where its reader finds it;
// every data line reads in the stated form and carries what the 21-item form of the same data
// set carries, to the precision of its fields.
TEST_P(GeneratorReflectionForms, RecordsReadInTheirForm)
{
    const form_case& c = GetParam();
    std::vector<std::string> words = c.words;
    words.push_back(std::string("record_form=") + c.form);
    const generated g = generate(words);
    // The same words with the form left at its default. The comparisons of psi and iseg below take
    // this set as the one that carries all items, so they depend on that default being the 21-item
    // form.
    const generated reference = generate(c.words);

    // rfind with start position 0 can match only at the beginning of the line, so this is a prefix
    // test.
    EXPECT_EQ(g.hkl.header.front().rfind("!OUTPUT_FILE=VIVOVADOD.HKL    DATE=", 0), 0u);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list. The same holds for bad_records below.
    EXPECT_TRUE(g.hkl.problems.empty()) << g.hkl.problems.front();
    for (const char* key :
         {"NAME_TEMPLATE_OF_DATA_FRAMES", "STARTING_FRAME", "STARTING_ANGLE", "OSCILLATION_RANGE", "ROTATION_AXIS",
          "X-RAY_WAVELENGTH", "INCIDENT_BEAM_DIRECTION", "SPACE_GROUP_NUMBER", "UNIT_CELL_CONSTANTS", "UNIT_CELL_A-AXIS",
          "UNIT_CELL_B-AXIS", "UNIT_CELL_C-AXIS", "BEAM_DIVERGENCE_E.S.D.", "REFLECTING_RANGE_E.S.D.", "PROFILE_FITTING",
          "MINPK", "CUT", "VARIANCE_MODEL", "DETECTOR", "NX", "NY", "QX", "QY", "ORGX", "ORGY", "DETECTOR_DISTANCE",
          "DIRECTION_OF_DETECTOR_X-AXIS", "DIRECTION_OF_DETECTOR_Y-AXIS", "NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD"})
        EXPECT_EQ(g.hkl.keywords.count(key), 1u) << key;
    EXPECT_EQ(g.hkl.number("NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD"), c.items);
    EXPECT_EQ(g.hkl.keywords.find("PROFILE_FITTING")->second.front(), "TRUE");
    EXPECT_DOUBLE_EQ(g.hkl.number("VARIANCE_MODEL", 0), g.truth.number("VARIANCE_MODEL", 0));
    EXPECT_DOUBLE_EQ(g.hkl.number("VARIANCE_MODEL", 1), g.truth.number("VARIANCE_MODEL", 1));
    // The truth lists a detector of one segment too, but the header is expected to leave it out:
    // one segment in the truth means no SEGMENT lines, two mean two.
    const std::size_t segments = g.truth.items.count("SEGMENT");
    EXPECT_EQ(g.hkl.keywords.count("SEGMENT"), segments > 1 ? segments : 0u);
    EXPECT_EQ(g.hkl.keywords.count("SEGMENT_DISTANCE"), segments > 1 ? segments : 0u);

    EXPECT_TRUE(g.hkl.ended);
    EXPECT_TRUE(g.hkl.bad_records.empty()) << g.hkl.bad_records.front();
    // The sizes are asserted, not just expected, because the loop below indexes all three lists
    // with one i.
    ASSERT_EQ(g.hkl.records.size(), g.truth.observations.size());
    ASSERT_EQ(g.hkl.records.size(), reference.hkl.records.size());
    ASSERT_GT(g.hkl.records.size(), 500u);
    const bool fixed = std::string(c.form) == "128";
    for (const std::string& line : g.hkl.lines)
        if (fixed) {
            ASSERT_EQ(line.size(), 128u) << line;
            // find returns the first match, so this fixes the mark in column 128 and also rules
            // out an earlier one.
            ASSERT_EQ(line.find('&'), 127u) << line;
        } else {
            ASSERT_EQ(line.find('&'), std::string::npos) << line;
        }
    for (std::size_t i = 0; i < g.hkl.records.size(); ++i) {
        const hkl_record& r = g.hkl.records[i];
        const hkl_record& q = reference.hkl.records[i];
        ASSERT_EQ(r.hkl, q.hkl);
        ASSERT_EQ(r.hkl, g.truth.observations[i].hkl);
        // The fixed form keeps fewer digits. The tolerance is an absolute part for small values
        // plus a relative part for large ones: an IOBS of 200 may differ by 0.1005. The absolute
        // value is needed because noise can make IOBS negative. In the other forms the tolerance
        // is 0, which demands equality.
        const double iobs_tolerance = fixed ? 5e-4 + 5e-4 * std::fabs(q.iobs) : 0;
        EXPECT_NEAR(r.iobs, q.iobs, iobs_tolerance) << i;
        EXPECT_NEAR(r.sigma, q.sigma, fixed ? 5e-4 + 5e-4 * q.sigma : 0) << i;
        EXPECT_EQ(r.xcal, q.xcal);
        EXPECT_EQ(r.zcal, q.zcal);
        EXPECT_EQ(r.zobs, q.zobs);
        // Half a unit of the fifth decimal, the rounding error of the fixed form.
        EXPECT_NEAR(r.rlp, q.rlp, fixed ? 5e-6 : 0);
        EXPECT_EQ(r.peak, fixed ? std::round(q.peak) : q.peak);
        EXPECT_EQ(r.corr, q.corr);
        EXPECT_EQ(r.maxc, q.maxc);
        EXPECT_EQ(r.alf1, q.alf1);
        EXPECT_EQ(r.bet1, q.bet1);
        // The last two items are dropped in turn: 20 items keep psi, 19 do not. A missing psi has
        // to read as 0, and a missing segment number as segment 1.
        EXPECT_EQ(r.psi, c.items >= 20 ? q.psi : 0.0);
        EXPECT_EQ(r.iseg, c.items == 21 ? q.iseg : 1);
        EXPECT_GE(r.iseg, 1);
        EXPECT_LE(r.iseg, static_cast<int>(segments));
        EXPECT_GE(r.corr, 0);
        EXPECT_LE(r.corr, 100);
        EXPECT_GT(r.sigma, 0);
    }
}

// The two-segment detector is paired with the 21-item form because only that form carries the
// segment number. The generator refuses two segments with record_form=19, as the refusal test
// shows.
INSTANTIATE_TEST_SUITE_P(
    Forms, GeneratorReflectionForms,
    ::testing::Values(form_case{"items21_two_segments", "21", 21, {"segment2=300,12", "frames=40"}},
                      form_case{"items20", "20", 20, {"frames=40"}}, form_case{"items19", "19", 19, {"frames=40"}},
                      form_case{"fixed128", "128", 19, {"frames=40"}}),
    case_name<form_case>);

// --- intensities ------------------------------------------------------------------------------

struct noise_case {
    const char* name;
    std::vector<std::string> words;
};

void PrintTo(const noise_case& c, std::ostream* os) { *os << c.name; }

class GeneratorReflectionNoise : public ::testing::TestWithParam<noise_case> {};

// SIGMA is the counting error of the expected photons and the background; the deviations of
// IOBS from the truth's expectation, in units of the model E.S.D. sqrt(a (SIGMA^2 + b E^2)),
// are standard normal apart from the outliers, which lie 6 to 10 of them away.
TEST_P(GeneratorReflectionNoise, DeviationsFollowTheErrorModel)
{
    const generated g = generate(GetParam().words);
    const double a = g.truth.number("ERROR_MODEL", 0), b = g.truth.number("ERROR_MODEL", 1);
    const double background = g.truth.number("BACKGROUND_COUNTS");
    ASSERT_EQ(g.hkl.records.size(), g.truth.observations.size());
    // Deviations of the ordinary records only. Outliers are judged one by one, since a few of them
    // at 6 or more units would spoil the standard deviation.
    std::vector<double> z;
    std::size_t outliers = 0, weak = 0;
    double strongest = 0;
    for (std::size_t i = 0; i < g.hkl.records.size(); ++i) {
        const hkl_record& r = g.hkl.records[i];
        const truth_observation& t = g.truth.observations[i];
        const double e = t.expected;
        // Dividing by RLP turns the intensity into photons, whose variance is their own number
        // plus the background, which grows as |zeta| falls. Multiplying by RLP returns to the
        // intensity scale. With e = 100, RLP = 0.5 and a background term of 25, the error is 0.5 *
        // sqrt(200 + 25) = 7.5.
        const double counting = r.rlp * std::sqrt(e / r.rlp + background / std::fabs(t.zeta));
        ASSERT_NEAR(r.sigma, counting, 1e-3 * counting) << i;
        // The model error uses the expected intensity e, not the noisy IOBS, so the deviation is
        // measured against a fixed scale. With a = 2.5, b = 0.003, SIGMA = 10 and e = 1000 the
        // unit is sqrt(2.5 * (100 + 3000)), about 88.
        const double deviation = (r.iobs - e) / std::sqrt(a * (r.sigma * r.sigma + b * e * e));
        if (t.outlier) {
            ++outliers;
            // The limits are 0.1 wider than the 6 to 10 of the generator, which leaves room for
            // the rounding of the written values.
            EXPECT_GT(std::fabs(deviation), 5.9) << i;
            EXPECT_LT(std::fabs(deviation), 10.1) << i;
        } else {
            z.push_back(deviation);
        }
        if (e / r.sigma < 2) ++weak;
        strongest = std::max(strongest, e / r.sigma);
    }
    const mean_sd m = statistics(z);
    ASSERT_GT(m.n, 5000u);
    // Four standard errors of a mean of unit normals: 0.04 for 10000 records. The 0.04 allowed for
    // the sd is likewise four standard errors, 1 / sqrt(2 n), at the smallest n accepted above.
    EXPECT_NEAR(m.mean, 0, 4 / std::sqrt(static_cast<double>(m.n)));
    EXPECT_NEAR(m.sd, 1, 0.04);
    const double n = static_cast<double>(g.hkl.records.size()), f = g.truth.number("OUTLIER_FRACTION");
    // The count scatters roughly as a Poisson number, so four times its square root is allowed;
    // the extra 1 keeps the bound usable when few are expected. For f = 0.02 and n = 10000 that is
    // 200 within about 58.
    EXPECT_NEAR(static_cast<double>(outliers), f * n, 4 * std::sqrt(f * n) + 1);
    // Counting statistics from about 1 to 100 in I/sigma, as in measured data.
    EXPECT_GT(static_cast<double>(weak), 0.01 * n);
    EXPECT_GT(strongest, 80);
}

INSTANTIATE_TEST_SUITE_P(
    Models, GeneratorReflectionNoise,
    ::testing::Values(noise_case{"defaults", {"frames=40", "oscillation=1"}},
                      noise_case{"large_b_many_outliers",
                                 {"frames=40", "oscillation=1", "error_model=2.5,0.003", "outliers=0.02", "seed=5"}}),
    case_name<noise_case>);

// Unit vector from two angles in degrees: bet is measured from the z axis, alf about it from x
// towards y. (0, 90) gives x, (90, 90) gives y, and bet = 0 gives z whatever alf is.
vec3 direction(double alf, double bet)
{
    const double a = alf * pi / 180, b = bet * pi / 180;
    return {std::sin(b) * std::cos(a), std::sin(b) * std::sin(a), std::cos(b)};
}

// The unit normal and signed distance (mm) of each detector segment's plane, from the header.
struct segment_plane {
    vec3 normal{};
    double distance = 0;
};

// Keeps the direction of y; x keeps only its part perpendicular to y (the reader's rule).
void orthonormal_frame(vec3& x, vec3& y, vec3& n)
{
    // All three arguments are overwritten. For x = (1, 0.1, 0) and y = (0, 1, 0) the normal is (0,
    // 0, 1) and x becomes (1, 0, 0). The two input axes must not be parallel, or the normal has no
    // direction.
    n = cross(x, y);
    // The cross product is already perpendicular to y, so this only takes out what rounding left
    // along y. The factor dot(y, y) is there because y has not been normalised yet.
    n = dot(y, y) * n - dot(y, n) * y;
    y = unit(y);
    n = unit(n);
    // Has to come last: it yields a unit vector only because y and n are by now perpendicular and
    // of length 1.
    x = cross(y, n);
}

// Expects at least three numeric words; the elements are indexed without a check.
vec3 header_vector(const std::vector<std::string>& w) { return {std::stod(w[0]), std::stod(w[1]), std::stod(w[2])}; }

std::vector<segment_plane> segment_planes(const hkl_file& f)
{
    vec3 x = header_vector(f.keywords.find("DIRECTION_OF_DETECTOR_X-AXIS")->second);
    vec3 y = header_vector(f.keywords.find("DIRECTION_OF_DETECTOR_Y-AXIS")->second);
    vec3 n{};
    // The axes must be made orthonormal before origin is formed, because the pixel offsets below
    // are multiplied by x and y as unit vectors.
    orthonormal_frame(x, y, n);
    // The laboratory position of pixel coordinate (0, 0), counted from the crystal: back from the
    // detector origin by ORGX and ORGY pixels, out by the distance along the normal. An ORGX of
    // 1000 with a QX of 0.1 mm puts it 100 mm back along x.
    const vec3 origin = (-f.number("ORGX") * f.number("QX")) * x + (-f.number("ORGY") * f.number("QY")) * y +
                        f.number("DETECTOR_DISTANCE") * n;
    // Without SEGMENT lines the whole detector is one plane, so segment number 1 still finds an
    // entry. Its distance equals DETECTOR_DISTANCE, since x and y are perpendicular to n.
    if (f.keywords.count("SEGMENT") == 0) return {{n, dot(origin, n)}};
    std::vector<segment_plane> planes;
    // A multimap keeps equal keys in the order of insertion, so the three iterators advanced
    // together pick the values of one segment. This needs each of these keywords to occur once per
    // SEGMENT.
    auto sx = f.keywords.equal_range("DIRECTION_OF_SEGMENT_X-AXIS").first;
    auto sy = f.keywords.equal_range("DIRECTION_OF_SEGMENT_Y-AXIS").first;
    auto fs = f.keywords.equal_range("SEGMENT_DISTANCE").first;
    for (std::size_t s = 0; s < f.keywords.count("SEGMENT"); ++s, ++sx, ++sy, ++fs) {
        const vec3 ax = header_vector(sx->second), ay = header_vector(sy->second);
        // Segment axes are given in the detector's own frame, so their components are applied to
        // x, y and n to obtain laboratory directions before they are made orthonormal.
        vec3 lx = ax[0] * x + ax[1] * y + ax[2] * n, ly = ay[0] * x + ay[1] * y + ay[2] * n, ln{};
        orthonormal_frame(lx, ly, ln);
        // The segment's origin lies SEGMENT_DISTANCE along its normal from the detector origin,
        // shifted within its plane.
        planes.push_back({ln, dot(origin, ln) + std::stod(fs->second[0])});
    }
    return planes;
}

// 1/d^2 of h from the header's cell axes.
double resolution_s(const hkl_file& f, const index3& h)
{
    const vec3 a = header_vector(f.keywords.find("UNIT_CELL_A-AXIS")->second);
    const vec3 b = header_vector(f.keywords.find("UNIT_CELL_B-AXIS")->second);
    const vec3 c = header_vector(f.keywords.find("UNIT_CELL_C-AXIS")->second);
    // The cell volume, which scales the cross products to reciprocal axes. In a rectangular cell
    // with a = 10, the index (2, 0, 0) gives a vector of length 0.2, hence 1/d^2 = 0.04 and d = 5.
    const double v = dot(a, cross(b, c));
    const vec3 p = (h[0] / v) * cross(b, c) + (h[1] / v) * cross(c, a) + (h[2] / v) * cross(a, b);
    return dot(p, p);
}

// With the physical effects on and no noise, the correction step's re-corrections of IOBS (air,
// sensor, polarization, from the record's beam directions and QEM.INP) give back
// PEAK/100 * J * D * M * A, the smooth factors following their documented formulas; RLP is
// 1/(L P) of an unpolarized beam.
TEST(GeneratorReflectionFile, ReaderRecorrectionsGiveBackTheSmoothFactors)
{
    // Noise and outliers are off so that IOBS can be compared record by record, while every effect
    // is switched on at a strength that would show if its correction were left out.
    const generated g = generate({"noise=no", "outliers=0", "partials=0.2", "segment2=300,12", "frames=40",
                                  "oscillation=0.5", "air=0.002", "silicon=3.9", "sensor_thickness=0.45",
                                  "polarization=0.95", "polarization_normal=0.1,1,0", "decay=-0.3,6",
                                  "modulation=0.3", "absorption=0.4", "qem_inp=yes"});
    const auto inp = qem_inp_keywords(g.file("QEM.INP"));
    ASSERT_EQ(inp.find("JOB")->second, std::vector<std::string>{"VODIDAZ"});
    const double air = qem_inp_number(inp, "AIR"), mu = qem_inp_number(inp, "SILICON");
    const double thickness = qem_inp_number(inp, "SENSOR_THICKNESS"), p = qem_inp_number(inp, "FRACTION_OF_POLARIZATION");
    const vec3 normal{qem_inp_number(inp, "POLARIZATION_PLANE_NORMAL", 0),
                      qem_inp_number(inp, "POLARIZATION_PLANE_NORMAL", 1),
                      qem_inp_number(inp, "POLARIZATION_PLANE_NORMAL", 2)};
    const double lambda = qem_inp_number(inp, "X-RAY_WAVELENGTH");
    EXPECT_EQ(lambda, g.hkl.number("X-RAY_WAVELENGTH"));
    EXPECT_EQ(qem_inp_number(inp, "OVERLOAD"), g.truth.number("OVERLOAD"));
    const vec3 axis = unit(header_vector(g.hkl.keywords.find("ROTATION_AXIS")->second));
    const std::vector<segment_plane> planes = segment_planes(g.hkl);
    ASSERT_EQ(planes.size(), 2u);

    const double first = g.hkl.number("STARTING_FRAME"), phi0 = g.hkl.number("STARTING_ANGLE");
    const double osc = g.hkl.number("OSCILLATION_RANGE"), frames = g.truth.number("NUMBER_OF_FRAMES");
    const double nx = g.hkl.number("NX"), ny = g.hkl.number("NY");
    const double scale_change = g.truth.number("DECAY", 0), b_end = g.truth.number("DECAY", 1);
    const double mod = g.truth.number("MODULATION"), absorb = g.truth.number("ABSORPTION");
    ASSERT_EQ(qem_inp_number(inp, "DATA_RANGE", 0), first);
    ASSERT_EQ(qem_inp_number(inp, "DATA_RANGE", 1), first + frames - 1);

    double largest_effect = 0;
    std::set<int> partial_peaks;
    for (std::size_t i = 0; i < g.hkl.records.size(); ++i) {
        const hkl_record& r = g.hkl.records[i];
        const truth_observation& t = g.truth.observations[i];
        const vec3 s0 = (1 / lambda) * direction(r.alf0, r.bet0), s1 = (1 / lambda) * direction(r.alf1, r.bet1);
        // Segment numbers start at 1. at() throws for a number without a plane instead of reading
        // past the end.
        const segment_plane& plane = planes.at(static_cast<std::size_t>(r.iseg - 1));

        const double c = std::fabs(dot(s1, plane.normal));
        // The extra path of an oblique ray relative to one at normal incidence, 1/cos - 1. It is 0
        // at normal incidence, which makes both corrections below equal to 1, and 1 at 60 degrees.
        const double eta = norm(s1) / c - 1;
        // Restores what the longer way through air took away. With air = 0.002, a distance of 200
        // mm and eta = 1 the factor is exp(0.4), about 1.49. The absolute value removes the sign
        // of the plane's distance.
        const double a_air = std::exp(std::fabs(air * plane.distance * eta));
        const double e = std::exp(-mu * thickness);
        // Equals the fraction absorbed at normal incidence divided by that on the oblique path.
        // Slanted rays leave more in the sensor and are scaled down: for mu * thickness = 1.755
        // and eta = 1 it is 0.827 / 0.970 = 0.853. The product must not be 0, because 1 - e is a
        // divisor.
        const double f_sensor = 1 / (1 + e * (1 - std::exp(-mu * thickness * eta)) / (1 - e));
        // The cosine of the scattering angle, as s0 and s1 have equal length. From it follows p0,
        // the polarization factor of an unpolarized beam.
        const double c2 = dot(s0, s1) / dot(s0, s0);
        const double p0 = (1 + c2 * c2) / 2;
        // The part of the stated normal perpendicular to the beam, up to a scale that unit()
        // removes. The option's normal, 0.1,1,0, therefore need be neither of length 1 nor exactly
        // perpendicular.
        const vec3 v = dot(s0, s0) * normal - dot(s0, normal) * s0;
        const vec3 en = unit(v), ep = cross(unit(s0), en);
        // For p = 0.5 the two terms combine to half the squared sine of the scattering angle, so
        // ppol equals p0 and the correction vanishes. IOBS already contains 1/p0 through RLP,
        // which is why the correction is the ratio p0 / ppol.
        const double ppol = 1 - (p * dot(s1, ep) * dot(s1, ep) + (1 - p) * dot(s1, en) * dot(s1, en)) / dot(s0, s0);
        const double corrected = a_air * f_sensor * (p0 / ppol) * r.iobs;
        largest_effect = std::max(largest_effect, std::fabs(a_air * f_sensor * p0 / ppol - 1));

        // The smooth factors by their formulas, from the written position.
        const double ts = (r.zcal - (first - 1)) / frames;
        const double s = resolution_s(g.hkl, r.hkl);
        // A linear scale change times a resolution-dependent falloff that grows with ts. For DECAY
        // of -0.3 and 6, at ts = 1 and s = 0.25, it is 0.7 * exp(-0.75), about 0.33.
        const double decay = (1 + scale_change * ts) * std::exp(-2 * b_end * ts * s / 4);
        // Maps the detector onto -1 to 1. Pixel centres are whole numbers, so the edges lie at 0.5
        // and nx + 0.5.
        const double u = 2 * (r.xcal - 0.5) / nx - 1, w = 2 * (r.ycal - 0.5) / ny - 1;
        // Each term averages to 0 over the square, the 1/3 being the mean of u * u, so the
        // modulation averages to 1. At the centre it is 1 + 0.1 * mod, or 1.03 for mod = 0.3.
        const double modulation = 1 + mod * (0.6 * u - 0.4 * w + 0.5 * u * w - 0.3 * (u * u - 1.0 / 3));
        // STARTING_ANGLE belongs to the start of the first frame, where zcal is first - 1, hence
        // the + 1.
        const double phi = (phi0 + (r.zcal - first + 1) * osc) * pi / 180;
        const double absorption =
            1 + absorb * (0.5 * std::cos(phi) + 0.3 * u * std::sin(phi) + 0.2 * w * std::cos(2 * phi));
        ASSERT_NEAR(t.decay, decay, 2e-3) << i;
        ASSERT_NEAR(t.modulation, modulation, 1e-3) << i;
        ASSERT_NEAR(t.absorption, absorption, 2e-3) << i;
        ASSERT_NEAR(t.s, s, 1e-4 * s) << i;

        // PEAK is a percentage, so a partial record is expected to keep only that share of its
        // intensity.
        const double truth = r.peak / 100 * t.intensity * t.decay * t.modulation * t.absorption;
        ASSERT_NEAR(corrected, truth, 2e-3 * truth + 1e-6) << i << " segment " << r.iseg;
        if (r.peak < 100) partial_peaks.insert(static_cast<int>(r.peak));

        // The Lorentz factor grows as the diffracted ray nears the plane of beam and axis. At a
        // scattering angle of 30 degrees, with the axis perpendicular to both beams, it is 2 and
        // p0 is 0.875, so RLP is about 0.571.
        const double lorentz = 1 / std::fabs(dot(axis, cross(unit(s1), unit(s0))));
        ASSERT_NEAR(r.rlp, 1 / (lorentz * p0), 6e-4) << i;
    }
    // Shows that the corrections were not all close to 1, in which case the comparison above would
    // prove little.
    EXPECT_GT(largest_effect, 0.05);
    // Partial records: whole PEAK values below the correction step's MINPK= of 75.
    ASSERT_GT(partial_peaks.size(), 20u);
    EXPECT_GE(*partial_peaks.begin(), 20);
    EXPECT_LE(*partial_peaks.rbegin(), 74);
}

// PEAK below 75 and MAXC above OVERLOAD= mark exactly the records the truth calls partial and
// overloaded, in the chosen fractions; a record's MAXC is otherwise a tenth of its photons.
TEST(GeneratorReflectionFile, IncompleteAndOverloadedRecordsAreThoseOfTheTruth)
{
    const generated g = generate({"frames=40", "oscillation=1", "partials=0.1", "overloads=0.05", "overload=5000"});
    const double overload = g.truth.number("OVERLOAD");
    std::size_t partial = 0, overloaded = 0, strong = 0;
    for (std::size_t i = 0; i < g.hkl.records.size(); ++i) {
        const hkl_record& r = g.hkl.records[i];
        const truth_observation& t = g.truth.observations[i];
        // The thresholds differ on purpose of the comparison: every record the truth holds
        // incomplete must be written below 75, and every complete one at 75 or more.
        ASSERT_EQ(r.peak < 75, t.peak < 100) << i;
        ASSERT_EQ(r.maxc > overload, t.overloaded) << i;
        partial += r.peak < 75;
        overloaded += t.overloaded;
        const double photons = t.expected / r.rlp;
        // A record above the limit may have been raised there by the overloads= option, so its
        // MAXC need not follow its photons. Below the limit, 1 covers the rounding to a whole
        // number and the rest the rounding of RLP: 20000 photons at RLP 0.5 give 2000 within
        // 1.024.
        if (r.maxc <= overload) {
            // RLP is written to 5 decimals.
            ASSERT_NEAR(static_cast<double>(r.maxc), 0.1 * photons, 1 + 0.1 * photons * 6e-6 / r.rlp) << i;
        }
        strong += 0.1 * photons > overload;
    }
    const double n = static_cast<double>(g.hkl.records.size());
    ASSERT_GT(strong, 0u);  // some records overload by their strength alone
    EXPECT_NEAR(static_cast<double>(partial), 0.1 * n, 4 * std::sqrt(0.1 * n));
    // The chosen 5 percent come on top of the records overloaded by strength. With n = 10000 and
    // 100 strong records, 500 to 700 overloads are accepted.
    EXPECT_GE(static_cast<double>(overloaded), static_cast<double>(strong) + 0.04 * n);
    EXPECT_LE(static_cast<double>(overloaded), static_cast<double>(strong) + 0.06 * n);
}

struct symmetry_case {
    const char* name;
    // Selects the generators in laue_class and has to agree with the space group the words
    // produce; the words that leave space_group= out rely on the generator's default being 19.
    int space_group;
    std::vector<std::string> words;
};

void PrintTo(const symmetry_case& c, std::ostream* os) { *os << c.name; }

class GeneratorReflectionSymmetry : public ::testing::TestWithParam<symmetry_case> {};

// Reflections equivalent under the Laue group share one true intensity, different classes
// have different ones, and the truth's unique list holds one line per class.
TEST_P(GeneratorReflectionSymmetry, EquivalentsShareTheirTrueIntensity)
{
    const symmetry_case& c = GetParam();
    const generated g = generate(c.words);
    std::map<index3, double> intensity;
    std::map<index3, std::set<index3>> members;
    for (const truth_observation& t : g.truth.observations) {
        const index3 k = laue_class(t.hkl, c.space_group);
        // emplace leaves an existing entry alone, so the first observation of a class sets the
        // value and later ones are compared with it exactly.
        const auto [it, fresh] = intensity.emplace(k, t.intensity);
        if (!fresh) {
            ASSERT_EQ(it->second, t.intensity) << t.hkl[0] << " " << t.hkl[1] << " " << t.hkl[2];
        }
        members[k].insert(t.hkl);
    }
    std::size_t shared = 0;
    // Counts classes seen under more than one index. Repeated measurements of one index do not
    // count, so the minimum below ensures that symmetry itself was put to the test.
    for (const auto& [k, m] : members) shared += m.size() > 1;
    ASSERT_GT(shared, 200u);
    // A set merges equal values, so equal sizes mean that no two classes have the same intensity.
    std::set<double> distinct;
    for (const auto& [k, j] : intensity) distinct.insert(j);
    EXPECT_EQ(distinct.size(), intensity.size());

    std::map<index3, int> observations;
    for (const truth_observation& t : g.truth.observations) ++observations[laue_class(t.hkl, c.space_group)];
    ASSERT_EQ(g.truth.unique.size(), intensity.size());
    for (const truth_unique& u : g.truth.unique) {
        // The truth has to list the same representative that laue_class picks. Otherwise the
        // lookups below would miss, and at() would throw.
        ASSERT_EQ(laue_class(u.hkl, c.space_group), u.hkl);
        ASSERT_EQ(intensity.at(u.hkl), u.intensity);
        ASSERT_EQ(u.observations, observations.at(u.hkl));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Groups, GeneratorReflectionSymmetry,
    ::testing::Values(symmetry_case{"p212121", 19, {"frames=60", "oscillation=1"}},
                      symmetry_case{"p43212", 96, {"space_group=96", "cell=79.1,79.1,37.9,90,90,90", "frames=45",
                                                   "oscillation=1"}},
                      symmetry_case{"p3121", 152, {"space_group=152", "cell=61,61,95,90,90,120", "misset=20,30,40",
                                                   "frames=30", "oscillation=1"}}),
    case_name<symmetry_case>);

// --- companion files --------------------------------------------------------------------------

// A FILTER.HKL entry removes a record of VIVOVADOD.HKL with its indices whose written
// calculated position lies strictly inside its box; REMOVE.HKL removes every observation of
// the unique reflections it lists. Both remove exactly the records the truth marks.
TEST(GeneratorReflectionFile, FilterAndRemoveListsHitTheRecordsOfTheTruth)
{
    // filter=25,10 asks for 25 boxes that hit a record and 10 that do not, which accounts for the
    // 35 lines expected.
    const generated g = generate({"frames=60", "oscillation=0.5", "filter=25,10", "remove=15", "qem_inp=yes"});
    struct box {
        index3 hkl;
        // The centre in x, y and z, followed by the half-widths in the same order. A centre of 500
        // with half-width 3 takes 497 to 503, both ends excluded.
        double v[6];
        int hits = 0;
    };
    std::vector<box> boxes;
    for (const std::string& line : text_lines(g.file("FILTER.HKL"))) {
        std::istringstream s(line);
        box b{};
        s >> b.hkl[0] >> b.hkl[1] >> b.hkl[2];
        for (double& v : b.v) s >> v;
        ASSERT_TRUE(static_cast<bool>(s)) << line;
        boxes.push_back(b);
    }
    ASSERT_EQ(boxes.size(), 35u);
    std::set<index3> removed_classes;
    for (const std::string& line : text_lines(g.file("REMOVE.HKL"))) {
        std::istringstream s(line);
        index3 h{};
        s >> h[0] >> h[1] >> h[2];
        ASSERT_TRUE(static_cast<bool>(s)) << line;
        // Reduced to the class because an entry stands for all its equivalents. 19 is the default
        // space group of this run, which the last check confirms from QEM.INP.
        removed_classes.insert(laue_class(h, 19));
    }
    EXPECT_EQ(removed_classes.size(), 15u);

    std::size_t filtered = 0, removed = 0;
    for (std::size_t i = 0; i < g.hkl.records.size(); ++i) {
        const hkl_record& r = g.hkl.records[i];
        bool inside = false;
        // No break after a hit: boxes may overlap, and each must have its own hits counted.
        for (box& b : boxes)
            if (b.hkl == r.hkl && std::fabs(r.xcal - b.v[0]) < b.v[3] && std::fabs(r.ycal - b.v[1]) < b.v[4] &&
                std::fabs(r.zcal - b.v[2]) < b.v[5]) {
                inside = true;
                ++b.hits;
            }
        ASSERT_EQ(inside, g.truth.observations[i].filtered) << i;
        const bool listed = removed_classes.count(laue_class(r.hkl, 19)) > 0;
        ASSERT_EQ(listed, g.truth.observations[i].removed) << i;
        filtered += inside;
        removed += listed;
    }
    const auto hit_boxes = std::count_if(boxes.begin(), boxes.end(), [](const box& b) { return b.hits > 0; });
    EXPECT_EQ(hit_boxes, 25);
    // With the count of 25 above, this shows that the boxes meant to hit come first in the file
    // and the misses after them.
    EXPECT_TRUE(std::all_of(boxes.begin() + 25, boxes.end(), [](const box& b) { return b.hits == 0; }));
    EXPECT_GE(filtered, 25u);
    EXPECT_GE(removed, 15u);
    // REMOVE.HKL is read only when QEM.INP states the space group.
    const auto inp = qem_inp_keywords(g.file("QEM.INP"));
    EXPECT_EQ(qem_inp_number(inp, "SPACE_GROUP_NUMBER"), 19);
}

struct reference_case {
    const char* name;  // the type
};

void PrintTo(const reference_case& c, std::ostream* os) { *os << c.name; }

class GeneratorReferenceData : public ::testing::TestWithParam<reference_case> {};

// The correction step tells the reference type from line 1: "!FORMAT=QEM_ASCII", else a
// non-blank character in columns 71 to 80 (ANOMAL), else NORMAL. Read as its type says, the
// file holds K exp(-B s/2) J of every unique reflection with the stated E.S.D.s.
TEST_P(GeneratorReferenceData, TypeIsRecognisedAndValuesFollowTheTruth)
{
    // The name serves as the value of reference= as well, so it must be both a legal option value
    // and a legal test name.
    const std::string type = GetParam().name;
    const generated g = generate({"frames=60", "oscillation=0.5", "reference=" + type, "reference_name=REF.HKL",
                                  "reference_scale=1.7,-3", "qem_inp=yes"});
    EXPECT_EQ(qem_inp_keywords(g.file("QEM.INP")).find("REFERENCE_DATA_SET")->second, std::vector<std::string>{"REF.HKL"});
    const std::vector<std::string> lines = text_lines(g.file("REF.HKL"));
    ASSERT_FALSE(lines.empty());
    // Padding keeps substr(70, 10), the columns 71 to 80, from throwing on a short first line.
    const std::string first = lines.front() + std::string(200, ' ');
    // The format mark is tested first, because that header line ends before column 71 and would
    // otherwise be taken for NORMAL.
    const std::string found = lines.front().find("!FORMAT=QEM_ASCII") != std::string::npos ? "QEM_ASCII"
                              : first.substr(70, 10).find_first_not_of(' ') != std::string::npos ? "ANOMAL"
                                                                                                   : "NORMAL";
    ASSERT_EQ(found, type);

    std::size_t line = 0;
    if (found == "QEM_ASCII") {
        EXPECT_EQ(lines.front(), "!FORMAT=QEM_ASCII    MERGE=FALSE    FRIEDEL'S_LAW=TRUE ");
        while (line < lines.size() && lines[line].find("!END_OF_HEADER") == std::string::npos) ++line;
        // Steps over the end-of-header line itself to the first record.
        ++line;
    }
    const double k = g.truth.number("REFERENCE_SCALE", 0), bref = g.truth.number("REFERENCE_SCALE", 1);
    std::vector<double> z;
    std::size_t u = 0;
    for (; line < lines.size(); ++line) {
        if (lines[line].find("!END_OF_DATA") != std::string::npos) break;
        std::istringstream s(lines[line]);
        index3 h{};
        double i = 0, sigma = 0;
        s >> h[0] >> h[1] >> h[2] >> i >> sigma;
        if (found == "ANOMAL") {
            // The inverse-variance mean of the two Friedel parities.
            double i2 = 0, sigma2 = 0;
            s >> i2 >> sigma2;
            // The more precise value weighs more: 100 with sigma 2 and 110 with sigma 1 have
            // weights 0.25 and 1, giving 108 with sigma 0.894.
            const double w1 = 1 / (sigma * sigma), w2 = 1 / (sigma2 * sigma2);
            i = (w1 * i + w2 * i2) / (w1 + w2);
            sigma = 1 / std::sqrt(w1 + w2);
        }
        ASSERT_TRUE(static_cast<bool>(s)) << lines[line];
        ASSERT_NE(h[0], 10000);
        ASSERT_LT(u, g.truth.unique.size());
        // The records must come in the order of the truth's unique list. The check after the loop
        // then shows that none is missing at the end.
        const truth_unique& t = g.truth.unique[u++];
        ASSERT_EQ(h, t.hkl);
        // The exponent holds the factor 2 of an intensity. For a scale of 1.7, B = -3 and s = 0.25
        // the multiplier is 1.7 * exp(0.375), about 2.47; a negative B strengthens high
        // resolution.
        ASSERT_NEAR(t.reference, k * std::exp(-2 * bref * t.s / 4) * t.intensity, 1e-6 * t.reference);
        ASSERT_NEAR(sigma, t.reference_sigma, 1e-3 * t.reference_sigma);
        z.push_back((i - t.reference) / t.reference_sigma);
    }
    EXPECT_EQ(u, g.truth.unique.size());
    const mean_sd m = statistics(z);
    ASSERT_GT(m.n, 2000u);
    EXPECT_NEAR(m.mean, 0, 4 / std::sqrt(static_cast<double>(m.n)));
    // Close to four standard errors of the sd at the minimum of 2000 values.
    EXPECT_NEAR(m.sd, 1, 0.06);
}

INSTANTIATE_TEST_SUITE_P(Types, GeneratorReferenceData,
                         ::testing::Values(reference_case{"NORMAL"}, reference_case{"ANOMAL"},
                                           reference_case{"QEM_ASCII"}),
                         case_name<reference_case>);

// --- the program ------------------------------------------------------------------------------

// The program writes the same files for the same seed, and others for another seed.
TEST(GeneratorReflectionFile, SameSeedWritesTheSameFiles)
{
    qem::testing::temp_dir dir;
    const std::string program = qem::testing::built_program("qem_simulate_hkl");
    const std::string words = "frames=20 filter=3 remove=2 reference=ANOMAL qem_inp=yes outliers=0.01 ";
    // Runs a and b share the seed and c has another; the directory keeps the results apart.
    for (const char* run : {"dir=a seed=7", "dir=b seed=7", "dir=c seed=8"}) {
        const auto r = qem::testing::run_program(dir.path(), program, words + run);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    const std::vector<std::string> names{"VIVOVADOD.HKL", "VIVOVADOD_TRUTH.TXT", "FILTER.HKL", "REMOVE.HKL",
                                         "REFERENCE.HKL", "QEM.INP"};
    std::size_t present = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "a")) {
        ++present;
        EXPECT_NE(std::find(names.begin(), names.end(), entry.path().filename().string()), names.end()) << entry.path();
    }
    // With the name check in the loop, the equal count means that the directory holds exactly the
    // listed files.
    EXPECT_EQ(present, names.size());
    for (const std::string& name : names) {
        const std::string a = file_bytes((dir / "a" / name).string());
        // Without this, two empty results would pass as equal.
        ASSERT_FALSE(a.empty()) << name;
        EXPECT_EQ(a, file_bytes((dir / "b" / name).string())) << name;
        // Requires every listed file, QEM.INP included, to change with the seed.
        EXPECT_NE(a, file_bytes((dir / "c" / name).string())) << name;
    }
}

TEST(GeneratorReflectionFile, RefusesSettingsItCannotWrite)
{
    // Each entry pairs the options, separated by blanks, with a piece of the message expected.
    // Matching a piece leaves the rest of the wording free.
    const char* cases[][2] = {
        {"record_form=22", "ILLEGAL VALUE OF OPTION record_form="},
        {"modulation=0.8", "modulation="},
        {"decay=-1.5,0", "decay="},
        {"error_model=0,0.001", "error_model="},
        {"reference=MERGED", "ILLEGAL VALUE OF OPTION reference="},
        {"reference_name=../ref.hkl", "PLAIN FILE NAME"},
        {"reference_name=QEM.INP", "MUST NOT NAME QEM.INP"},
        {"filter=-1", "ILLEGAL VALUE OF OPTION filter="},
        {"partials=1.5", "partials="},
        {"colour=blue", "UNKNOWN OPTION colour="},
        {"segment2=300,12 record_form=19", "NEED A DETECTOR OF ONE SEGMENT"},
        {"remove=100000", "remove="},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words;
        std::istringstream s(c[0]);
        for (std::string w; s >> w;) words.push_back(w);
        try {
            // Calls the whole chain, so a setting may be refused while it is parsed or later, when
            // the files are made. The failure line after it is reached only when nothing was
            // thrown.
            generate(words);
            ADD_FAILURE() << c[0] << " accepted";
        } catch (const fatal_error& e) {
            EXPECT_NE(std::string(e.what()).find(c[1]), std::string::npos) << c[0] << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace qem::generator::testing

// Lattice characters, candidate space groups and settings of the user's cell, and the choice
// among them.
#include "correction/space_group_determination.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <vector>

#include "correction/observation_records.hpp"
#include "toolkit/basis_match.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/lattice_character.hpp"
#include "toolkit/reduced_cell.hpp"
#include "toolkit/space_group.hpp"

namespace qem::correction {

namespace {

using toolkit::cell_basis;
using toolkit::cell_constants;
using toolkit::fortran_format;
using toolkit::report_sink;

// Matrices here are row-major 3x3 (element i, j at 3 i + j), so that a basis with the vectors
// as rows is its own cell_basis. toolkit::invert_matrix works on either order alike.
using rm3 = std::array<float, 9>;

constexpr char illegal[] = "ILLEGAL SPACE GROUP OR UNIT CELL.";
constexpr char internal[] = "SUBROUTINE \"SYMMETRY\"";
constexpr char unreadable[] = "CANNOT READ \"VODIDAZ.tmp\"";

// Points per cell for the centring codes P, C, B, A, I, R, F.
constexpr std::array<std::int32_t, 7> idet{1, 2, 2, 2, 2, 3, 4};

// With bases stored as rows, multiply(m, b) gives the basis whose row i is the combination of the
// rows of b with the coefficients in row i of m. The order of the arguments therefore matters in
// every call. Sums are formed in double and rounded to float once per element.
rm3 multiply(const rm3& a, const rm3& b)
{
    rm3 c{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += double(a[3 * i + k]) * b[3 * k + j];
            c[3 * i + j] = float(s);
        }
    return c;
}

rm3 transpose(const rm3& a)
{
    rm3 t{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) t[3 * j + i] = a[3 * i + j];
    return t;
}

// The transformation has three rows of four numbers. Only the first three of each row are taken;
// the fourth, at positions 3, 7 and 11, is left out.
rm3 part_of(const std::array<std::int32_t, 12>& t)
{
    rm3 m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[3 * i + j] = float(t[4 * i + j]);
    return m;
}

// With v equal to IDXV the division by IDXV gives the identity, so the indices and axes of the
// integration are kept. The fourth number of each row, the index offset, is 0.
reindexing_matrix scaled_identity(std::int32_t v)
{
    return {v, 0, 0, 0, 0, v, 0, 0, 0, 0, v, 0};
}

std::int32_t nearest(double v) { return std::int32_t(std::lround(v)); }

// The kept test reflections and where the lists lie, with the resolutions of all reflections
// of the data set, which say why none was kept.
struct test_data {
    // Parallel arrays, one element per kept record. The end records are kept in them as
    // separators, so that positions in `lists` can point past them.
    test_reflections refl;
    test_lists lists;
    // Counted before the test range is applied, and only over the data set's own reflections with
    // positive sigma.
    std::int32_t measured = 0;
    // Spacings in Angstrom, so the lowest resolution is the largest number: d_lowest >= d_highest.
    // Both stay 0 while `measured` is 0.
    float d_lowest = 0, d_highest = 0;
};

// 1/d^2 of a reflection in the integration cell.
float s2_of(const correct_observation_record& r, const rm3& ainv)
{
    const float h = r.h, k = r.k, l = r.l;
    float v[3];
    // The integration axes are the rows of the matrix that was inverted, so the reciprocal vectors
    // are the columns of ainv, and the reflection's vector is ainv times (h, k, l).
    for (int x = 0; x < 3; ++x) v[x] = ainv[3 * x] * h + ainv[3 * x + 1] * k + ainv[3 * x + 2] * l;
    return v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
}

// Copies the usable records into the test arrays and then finds the list boundaries from the end
// records that were copied along. The first list is the data set itself, the second the reference
// data set. warn_too_few_compared calls this again with wider ranges, so it must depend on nothing
// but its arguments.
test_data read_test_reflections(const symmetry_inputs& in, const rm3& ainv, report_sink& report)
{
    test_data t;
    const float dmax = in.test_resolution_range[0], dmin = in.test_resolution_range[1];
    bool in_data_set = true;  // before the end record of the data set's own reflections
    for (const correct_observation_record& r : in.observations) {
        float s2 = 0;
        if (r.is_end()) in_data_set = false;
        if (!r.is_end()) {
            s2 = s2_of(r, ainv);
            // Drops the reflection 0 0 0, whose spacing would be infinite, and records without a
            // positive sigma. Setting sigma to 0 is how warn_too_few_compared hides weak
            // reflections from this loop.
            if (s2 <= 0 || !(r.sigma > 0)) continue;
            const float d = 1.0f / std::sqrt(s2);
            if (in_data_set) {
                t.d_lowest = t.measured == 0 ? d : std::max(t.d_lowest, d);
                t.d_highest = t.measured == 0 ? d : std::min(t.d_highest, d);
                ++t.measured;
            }
            // The range is applied after the statistics above, so that d_lowest and d_highest
            // still describe the whole data set when nothing lies within the range.
            if (d < dmin || d > dmax) continue;
        }
        t.refl.hkl.push_back({r.h, r.k, r.l});
        t.refl.iobs.push_back(r.iobs);
        t.refl.sigma.push_back(r.sigma);
        t.refl.s2.push_back(s2);
        // The frame coordinate means something only for the data set's own reflections; reference
        // and end records get 0.
        t.refl.z.push_back(in_data_set && !r.is_end() ? r.zcal : 0.0f);
    }
    const std::int32_t kept = std::int32_t(t.refl.hkl.size());
    std::int32_t p1 = -1, ends = 0;
    for (std::int32_t p = 0; p < kept && ends < 2; ++p)
        if (t.refl.hkl[std::size_t(p)][0] == correct_observation_record::end_h) {
            if (ends == 0) p1 = p;
            ++ends;
        }
    // Without a first end record the lists cannot be separated. The code below uses p1 as a length
    // and a position, so it relies on fatal not returning.
    if (p1 < 0) report.fatal(unreadable);
    for (std::int32_t p = 0; p < p1; ++p) t.lists.smax = std::max(t.lists.smax, t.refl.s2[std::size_t(p)]);
    t.lists.starts = {0, p1 + 1};
    // With 1000 own reflections and 200 of the reference kept, the end records lie at 1000 and
    // 1201 and kept is 1202. The second list then starts at 1001 and has 1202 - 1000 - 2 = 200
    // elements. Without a second end record and without reference reflections the difference is
    // -1, which the max turns into 0.
    t.lists.lengths = {p1, std::max(0, kept - p1 - 2)};
    // The reference list takes part only when the user gave a space group, because it serves to
    // choose among settings of that group. It also needs at least one reflection and its own end
    // record.
    t.lists.count = (in.space_group > 0 && t.lists.lengths[1] > 0) ? ends : 1;
    // Includes the end records: 1001 or 1202 in the example above. choose_candidate starts from
    // this number as an upper bound for the count of unique reflections.
    t.lists.records = t.lists.count == 1 ? p1 + 1 : kept;
    return t;
}

void write_specifications(const symmetry_inputs& in, const test_lists& lists, report_sink& report)
{
    static const fortran_format sg_line("(' SPACE_GROUP_NUMBER=',I5,' (0: unknown symmetry and unit cell)')");
    static const fortran_format cell_line("(' UNIT_CELL_CONSTANTS=',3F9.2,3F8.3)");
    static const fortran_format axis_line("(' UNIT_CELL_',A,'-AXIS=',3F10.3,' (0 0 0 : unknown)')");
    static const fortran_format reidx_line("(' REIDX=',12I3,' (all 0 : not specified)')");
    static const fortran_format range_line(
        "(' TEST_RESOLUTION_RANGE=',2F8.2,' (Angstrom) for space group determination')");
    static const fortran_format count_line("(' NUMBER OF ACCEPTED REFLECTIONS FOR CALCULATING Rmeas ',I16)");
    static const fortran_format ref_line("(' NUMBER OF ACCEPTED UNIQUE REFLECTIONS FROM REFERENCE DATA SET',I8)");
    report.line("");
    report.line("");
    report.line(" " + std::string(78, '*'));
    report.line(std::string(21, ' ') + " AUTOMATIC SPACE GROUP ASSIGNMENT");
    report.line(" " + std::string(78, '*'));
    report.line("");
    for (const char* text : {
             " The program looks for the possible symmetries of the crystal lattice and computes",
             " a redundancy independent R-factor for all enantiomorphous point groups that are",
             " compatible with the observed lattice symmetry. It selects the group that explains",
             " the data at an acceptable Rmeas with a minimum number of unique reflections.",
             " Screw axes are not tested: orthorhombic cell axes are given in increasing length,",
             " although P222(1) and P2(1)2(1)2 may require another assignment of the axes.",
             " The decision can be overridden by giving the space group number and the unit cell",
             " constants in QEM.INP and repeating the VODIDAZ step. The alternative settings of",
             " polar or rhombohedral cells (like P4, P6, R3) are resolved by a reference data set,",
             " by a reindexing transformation, or by the three basis vectors of a previous data",
             " set taken in the same orientation.",
             "",
             " =====> Specifications provided by the user in QEM.INP:",
         })
        report.line(text);
    report.line(sg_line(in.space_group));
    const cell_constants& c = in.cell;
    report.line(cell_line(c[0], c[1], c[2], c[3], c[4], c[5]));
    const char* names[] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i)
        report.line(axis_line(names[i], in.axes[3 * i], in.axes[3 * i + 1], in.axes[3 * i + 2]));
    const reindexing_matrix& r = in.reidx;
    report.line(reidx_line(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11]));
    report.line(range_line(in.test_resolution_range[0], in.test_resolution_range[1]));
    report.line(count_line(lists.lengths[0]));
    report.line(ref_line(lists.lengths[1]));
    report.line("");
}

void warn_lines(report_sink& report, std::initializer_list<const char*> lines)
{
    report.both("");
    for (const char* l : lines) report.both(l);
    report.both("");
}

// Why no reflection lies within the test range: where the data's resolutions lie, and what a
// cell far too small or too large for them points to.
std::vector<std::string> empty_test_range_lines(const symmetry_inputs& in, const test_data& t)
{
    static const fortran_format range_line("('                 TEST_RESOLUTION_RANGE=',2F8.2,A)");
    static const fortran_format data_line(
        "('                 WHILE THE',I9,' OBSERVATIONS OF THE DATA SET LIE AT',F9.2,' TO',F9.2,' ANGSTROM.')");
    const float dmax = in.test_resolution_range[0], dmin = in.test_resolution_range[1];
    const bool by_default = dmax == 10.0f && dmin == 5.0f;
    std::vector<std::string> lines;
    // With nothing measured the resolutions were never set, so no range of the data can be given.
    if (t.measured == 0) {
        lines.emplace_back("                 THE DATA SET HOLDS NO REFLECTION WITH A POSITIVE SIGMA.");
        return lines;
    }
    lines.push_back(range_line(dmax, dmin, std::string_view(by_default ? " (THE DEFAULT) IS EMPTY," : " IS EMPTY,")));
    lines.push_back(data_line(t.measured, t.d_lowest, t.d_highest));
    // The larger spacing is compared with the high-resolution limit and the smaller one with the
    // low-resolution limit. For the range 10 to 5, data from 4.2 to 1.8 Angstrom satisfy 4.2 < 5
    // and lie wholly beyond it. If neither test holds, the data reach across a limit or around the
    // range, and no wrong cell can be inferred.
    if (!(t.d_lowest < dmin || t.d_highest > dmax)) return lines;
    lines.emplace_back(t.d_lowest < dmin
                           ? "                 EVERY REFLECTION LIES AT A HIGHER RESOLUTION THAN THE RANGE. A CELL SHRUNK BY A WRONG"
                           : "                 EVERY REFLECTION LIES AT A LOWER RESOLUTION THAN THE RANGE. A CELL BLOWN UP BY A WRONG");
    lines.emplace_back("                 X-RAY_WAVELENGTH= (ANGSTROM), QX=, QY= OR DETECTOR_DISTANCE= (MM) DOES THIS;");
    lines.emplace_back("                 ELSE GIVE A TEST_RESOLUTION_RANGE= WITHIN THE DATA.");
    return lines;
}

void write_input_warnings(const symmetry_inputs& in, const test_data& test, report_sink& report)
{
    const test_lists& lists = test.lists;
    if (toolkit::reindex_determinant(in.reidx) < 0)
        warn_lines(report, {" !!! WARNING !!! THE SPECIFIED REINDEXING TRANSFORMATION INVOLVES A",
                            " CHANGE OF HAND WITH RESPECT TO THE ORIGINAL INDICES."});
    if (toolkit::has_index_offset(in.reidx))
        warn_lines(report, {" !!! WARNING !!! THE SPECIFIED REINDEXING TRANSFORMATION INVOLVES AN",
                            " INDEX OFFSET WITH RESPECT TO THE ORIGINAL INDICES."});
    // Only the data set's own list counts here; a reference list does not replace it. symmetry
    // relies on this message and stays silent about too few comparisons when this list is empty.
    if (lists.lengths[0] == 0) {
        report.both("");
        report.both(" !!! WARNING !!! NO REFLECTIONS TO COMPUTE Rmeas.");
        report.both("                 INCORRECT CHOICE OF TEST_RESOLUTION_RANGE= ?");
        for (const std::string& l : empty_test_range_lines(in, test)) report.both(l);
        report.both("");
    }
}

void write_lattice_characters(const symmetry_inputs& in, const lattice_analysis& lat, report_sink& report)
{
    static const fortran_format axis_error("(' MAX_CELL_AXIS_ERROR=',F6.2)");
    static const fortran_format angle_error("(' MAX_CELL_ANGLE_ERROR=',F14.1,' (Degrees)')");
    static const fortran_format entry_line("(1X,A1,I4,8X,A2,F13.1,F10.1,2F7.1,3F6.1,2X,12I3)");
    report.line("");
    report.line(" " + std::string(11, '*') + " DETERMINATION OF LATTICE CHARACTER AND BRAVAIS LATTICE " +
                std::string(11, '*'));
    report.line("");
    for (const char* text : {
             " The character of a lattice is defined by the metrical parameters of its reduced",
             " cell as described in the INTERNATIONAL TABLES FOR CRYSTALLOGRAPHY, Volume A, p. 746",
             " (KLUWER ACADEMIC PUBLISHERS, DORDRECHT/BOSTON/LONDON, 1989). Note that more than one",
             " lattice character may have the same BRAVAIS LATTICE.",
             "",
             " A lattice character is marked \"*\" to indicate a lattice consistent with the",
             " observed locations of the diffraction spots: it has a low QUALITY OF FIT and its",
             " cell constants agree with those of its Bravais lattice within",
         })
        report.line(text);
    report.line(axis_error(in.max_cell_axis_error));
    report.line(angle_error(in.max_cell_angle_error));
    for (const char* text : {
             "",
             " The reflection indices transform to the lattice of a character as",
             "    H'=(REIDX(1)*H+REIDX( 2)*K+REIDX( 3)*L)/IDXV+REIDX( 4)",
             "    K'=(REIDX(5)*H+REIDX( 6)*K+REIDX( 7)*L)/IDXV+REIDX( 8)",
             "    L'=(REIDX(9)*H+REIDX(10)*K+REIDX(11)*L)/IDXV+REIDX(12)",
             " where IDXV is",
             " 1 for a primitive,",
             " 2 for a face or body centred,",
             " 3 for a rhombohedral,",
             " 4 for a lattice centred on all faces.",
             " IDXV is set by QEM and cannot be input by the user.",
             "",
             "  LATTICE-  BRAVAIS-   QUALITY  UNIT CELL CONSTANTS (ANGSTROEM & DEGREES)    REINDEXING TRANSFORMATION",
             " CHARACTER  LATTICE     OF FIT      a      b      c   alpha  beta gamma",
             "",
         })
        report.line(text);
    // The rows follow the ranking, best fit first, while `entries` itself stays in the order of
    // the lattice characters.
    for (int k : lat.ranking) {
        const lattice_character_entry& e = lat.entries[std::size_t(k)];
        const cell_constants& c = e.fit.cell;
        const reindexing_matrix& r = e.reidx;
        report.line(entry_line(e.marked ? "*" : " ", e.fit.character, e.fit.bravais, e.fit.quality, c[0], c[1],
                               c[2], c[3], c[4], c[5], r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9],
                               r[10], r[11]));
    }
}

void write_bravais_table(report_sink& report)
{
    for (std::string_view text : toolkit::bravais_space_group_table) report.line(text);
}

// One space group tried on one lattice. `entry` is an index into lattice_analysis::entries, from
// which the cell and REIDX are taken, so a candidate has meaning only together with the analysis
// it was made from.
struct candidate {
    std::int32_t space_group = 0;
    int entry = 0;
    candidate_result result;
};

// Runs the evaluations of a loop of candidates on all threads. Nothing leaves the parallel
// region: a failure is a status of its candidate, reported by the caller.
template <typename Inputs>
void evaluate_all(std::vector<candidate_result>& results, const Inputs& inputs, std::int32_t idxv,
                  const test_data& test, int threads)
{
    // The caller sizes `results`, and that size is the number of evaluations. Each iteration
    // writes only its own element, so the outcome does not depend on the number of threads.
    // `inputs` is called from several threads at once and must only read what it captures.
    const int count = int(results.size());
#pragma omp parallel for schedule(static) num_threads(std::max(1, threads))
    for (int i = 0; i < count; ++i) {
        // An exception that left the body of an OpenMP loop would terminate the program, hence the
        // catch of everything within the iteration.
        try {
            const auto& [sg, cell, reidx] = inputs(i);
            results[std::size_t(i)] = evaluate_candidate(sg, cell, reidx, idxv, test.lists, test.refl);
        } catch (...) {
            results[std::size_t(i)].status = candidate_status::aborted;
        }
    }
    (void)threads;
}

// The failures that end the determination, in candidate order.
void check_evaluations(const std::vector<candidate_result>& results, report_sink& report)
{
    // Runs after the parallel loop, so the failure reported is the first in candidate order,
    // whichever thread met it first. Other statuses than these three are no reason to stop:
    // choose_candidate and choose_setting pass over results that were not evaluated.
    for (const candidate_result& r : results) {
        if (r.status == candidate_status::non_integral_index || r.status == candidate_status::aborted)
            report.fatal("IN \"SYMMETRY2\"");
        if (r.status == candidate_status::inconsistent_tables) report.fatal("ASSERT VIOLATION IN \"SETCTRL\"");
    }
}

struct evaluation_inputs {
    std::int32_t space_group;
    cell_constants cell;
    reindexing_matrix reidx;
};

// Pairs each distinct marked lattice with every row of candidate_rows for its Bravais type and
// evaluates all pairs. The list depends on the lattice analysis alone and not on the test
// reflections; compared_down_to needs this, since its callers match candidates by position across
// several calls.
std::vector<candidate> automatic_candidates(const symmetry_inputs& in, const lattice_analysis& lat,
                                            const test_data& test, report_sink& report)
{
    // Distinct lattices: a marked entry of the same Bravais type and REIDX as an earlier one
    // replaces it when it fits better.
    std::vector<int> lattices;
    for (int k = 0; k < toolkit::lattice_character_count; ++k) {
        const lattice_character_entry& e = lat.entries[std::size_t(k)];
        if (!e.marked) continue;
        bool found = false;
        for (int& item : lattices) {
            const lattice_character_entry& o = lat.entries[std::size_t(item)];
            // Two characters with the same type and REIDX would run the same groups on the same
            // axes and list them twice.
            if (o.fit.bravais == e.fit.bravais && o.reidx == e.reidx) {
                found = true;
                // The better fit takes over the earlier entry's place in the list, so the order is
                // kept; on equal quality the earlier one stays.
                if (e.fit.quality < o.fit.quality) item = k;
                break;
            }
        }
        if (!found) lattices.push_back(k);
    }
    std::vector<candidate> candidates;
    for (int item : lattices) {
        // Body-centred monoclinic lattices use the rows listed under mC. Only the lookup is
        // changed: the entry keeps its own Bravais symbol, which write_candidates prints.
        const std::string_view type = lat.entries[std::size_t(item)].fit.bravais == "mI"
                                          ? std::string_view("mC")
                                          : lat.entries[std::size_t(item)].fit.bravais;
        for (const candidate_row& row : candidate_rows)
            if (row.bravais == type) candidates.push_back({row.space_group, item, {}});
    }
    std::vector<candidate_result> results(candidates.size());
    evaluate_all(
        results,
        [&](int i) {
            const candidate& c = candidates[std::size_t(i)];
            const lattice_character_entry& e = lat.entries[std::size_t(c.entry)];
            // The constrained cell is used rather than the fitted one, so that the cell meets the
            // conditions of the crystal system exactly.
            return evaluation_inputs{c.space_group, e.constrained, e.reidx};
        },
        lat.idxv, test, in.threads);
    check_evaluations(results, report);
    for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i].result = results[i];
    return candidates;
}

// `choice` is the position in `candidates` that gets the asterisk, or negative when none was
// acceptable. No row is marked then, and the warning names the fallback that symmetry has already
// put into the result.
void write_candidates(const symmetry_inputs& in, const lattice_analysis& lat, const std::vector<candidate>& candidates,
                      int choice, report_sink& report)
{
    static const fortran_format range_line("(' TEST_RESOLUTION_RANGE=',2F8.2,' Angstrom (defined in QEM.INP).')");
    static const fortran_format min_line("(22X,'MIN_RFL_Rmeas=',I5)");
    static const fortran_format fac_line("(21X,' MAX_FAC_Rmeas=',F8.0)");
    static const fortran_format row("(3X,A1,I4,3X,3F7.1,3F6.1,I8,F8.1,I9,I6,1X,A2)");
    report.line("");
    report.line(" " + std::string(21, '*') + " SYMMETRY OF REFLECTION INTENSITIES " + std::string(21, '*'));
    report.line("");
    report.line(" The analysis is based on strong reflections within a");
    report.line(range_line(in.test_resolution_range[0], in.test_resolution_range[1]));
    for (const char* text : {
             " All enantiomorphous space groups listed above without screw axes that conform",
             " with the observed lattice symmetry are tested. The test is quantified by the",
             " redundancy independent R-factor Rmeas as defined in Nature Struct. Biol. 4",
             " (1997) 269-275. It is computed after a scale and a B-factor per image bin",
             " have been fitted to the symmetry-related reflections of each space group,",
             " so that a change of the intensities with the image number, as radiation",
             " damage gives, is not taken for a violation of the symmetry. A minimum",
             " number of symmetry related reflections is required; it is set in QEM.INP",
             " as the parameter",
         })
        report.line(text);
    report.line(min_line(in.min_rfl_rmeas));
    report.line(" The decision uses the constant");
    report.line(fac_line(in.max_fac_rmeas));
    for (const char* text : {
             " an upper limit for an acceptable Rmeas as a multiple of the lowest Rmeas found",
             " for all tested space groups; above it the symmetry is considered violated.",
             " QEM will select (*) that space group that requires a minimum number of unique",
             " reflections to account for the observed intensities at an acceptable Rmeas.",
             "",
             " UNIQUE   = number of unique reflections",
             " Rmeas    = redundancy independent R-factor (intensities)",
             " COMPARED = number of reflections used for calculating Rmeas",
             "",
             " SPACE-GROUP         UNIT CELL CONSTANTS            UNIQUE   Rmeas  COMPARED  LATTICE-",
             "   NUMBER      a      b      c   alpha beta gamma                            CHARACTER",
             "",
         })
        report.line(text);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const candidate& c = candidates[i];
        const lattice_character_entry& e = lat.entries[std::size_t(c.entry)];
        const cell_constants& k = e.constrained;
        report.line(row(int(i) == choice ? "*" : " ", c.space_group, k[0], k[1], k[2], k[3], k[4], k[5],
                        c.result.unique, c.result.rmeas, c.result.compared, e.fit.character, e.fit.bravais));
    }
    report.line("");
    if (choice < 0) {
        report.line("");
        report.line(" !!! WARNING !!! NONE OF THE SPACE GROUPS ABOVE IS ACCEPTABLE.");
        report.line(" QEM WILL CONTINUE WITH THE SPACE GROUP USED IN THE VIVOVADOD STEP.");
        report.line("");
    }
}

// Where the intensities as integrated would have chosen otherwise: what they would have chosen,
// with the Rmeas of both choices, so that the effect of the fitted scales can be judged.
void write_unscaled_choice(const std::vector<candidate>& candidates, int choice, int unscaled_choice,
                           report_sink& report)
{
    static const fortran_format group_line("(' SPACE GROUP NUMBER',I4,' (Rmeas',F6.1,' % AS INTEGRATED,',F6.1,' % AFTER THE FIT)')");
    // Both figures come from the same evaluation, so the line shows what the fitted scales did to
    // this one group. It must not be called with a negative index; both uses below check for that.
    auto group = [&](int i) {
        const candidate& c = candidates[std::size_t(i)];
        return group_line(c.space_group, c.result.rmeas_as_integrated, c.result.rmeas);
    };
    report.line(" THE INTENSITIES AS INTEGRATED, WITHOUT THE SCALE AND B-FACTOR PER IMAGE BIN,");
    if (unscaled_choice >= 0) {
        report.line(" WOULD HAVE SELECTED");
        report.line(group(unscaled_choice));
    } else {
        report.line(" WOULD HAVE ACCEPTED NONE OF THE SPACE GROUPS ABOVE");
    }
    if (choice >= 0) {
        report.line(" INSTEAD OF");
        report.line(group(choice));
    }
    report.line(" THE INTENSITIES CHANGE WITH THE IMAGE NUMBER (RADIATION DAMAGE?).");
    report.line("");
}

// How many reflections each candidate compares when the test range reaches down to `dmin`.
std::vector<std::int32_t> compared_down_to(const symmetry_inputs& in, const lattice_analysis& lat, float dmin,
                                           const rm3& ainv, report_sink& report)
{
    // Works on a copy in which only the high-resolution limit differs. The lattice analysis is
    // passed on unchanged, so every call returns the same candidates in the same order, and
    // element i can be compared between calls with different limits.
    symmetry_inputs wider = in;
    wider.test_resolution_range[1] = dmin;
    const test_data t = read_test_reflections(wider, ainv, report);
    std::vector<std::int32_t> compared;
    for (const candidate& c : automatic_candidates(wider, lat, t, report))
        compared.push_back(c.result.status == candidate_status::evaluated ? c.result.compared : 0);
    return compared;
}

// Where no candidate compares enough reflections to be judged, the test range must reach
// further: from its low-resolution limit down to the highest resolution at which every
// candidate that the whole data set lets be judged compares more than MIN_RFL_Rmeas=. The
// low-resolution limit stays, since low-resolution spots are the likeliest to be overloaded or
// shaded. Only strong reflections are counted here: beyond the crystal's diffraction limit
// the noise pairs up as well and would take the range out to the corners of the detector.
// The range named thus holds at least as many comparisons once the weak reflections join
// them. Says so on standard output, with the range or with the news that the data set holds
// too few strong reflections for any range.
void warn_too_few_compared(const symmetry_inputs& in, const lattice_analysis& lat, const test_data& test,
                           const std::vector<candidate>& candidates, const rm3& ainv, report_sink& report)
{
    constexpr float strong_i_over_sigma = 3.0f;
    std::int32_t most = 0;
    for (const candidate& c : candidates) {
        if (c.result.status != candidate_status::evaluated) continue;
        // One candidate with enough comparisons shows that the range was sufficient, so the
        // failure to choose had another cause and this warning would mislead.
        if (c.result.compared > in.min_rfl_rmeas) return;
        most = std::max(most, c.result.compared);
    }
    const float dmax = in.test_resolution_range[0], dmin = in.test_resolution_range[1];
    // The data set with its weak reflections left out (a sigma of 0 keeps a record out of the
    // test), and the resolutions the range could be widened to, from low to high resolution.
    std::vector<correct_observation_record> strong(in.observations.begin(), in.observations.end());
    std::vector<float> limits;
    bool in_data_set = true;
    for (correct_observation_record& r : strong) {
        if (r.is_end()) in_data_set = false;
        // Only the data set's own records are thinned out and searched for limits; those after its
        // end record stay as they are.
        if (!in_data_set) break;
        // The sigma is cleared in the copy alone. A reflection with intensity 290 and sigma 100
        // has a ratio of 2.9 and is dropped; 300 over 100 is kept.
        if (!(r.iobs >= strong_i_over_sigma * r.sigma)) r.sigma = 0;
        const float s2 = s2_of(r, ainv);
        if (s2 <= 0 || !(r.sigma > 0)) continue;
        const float d = 1.0f / std::sqrt(s2);
        // Spacings at or above dmin are within the present limit and could not widen the range.
        if (d < dmin) limits.push_back(d);
    }
    // Descending spacings run from low to high resolution, so limits.back() is the widest range
    // possible. Sorting must come before unique, which removes only neighbouring duplicates.
    std::sort(limits.begin(), limits.end(), std::greater<float>());
    limits.erase(std::unique(limits.begin(), limits.end()), limits.end());
    symmetry_inputs of_strong = in;
    of_strong.observations = strong;

    float enough = 0;
    if (!limits.empty()) {
        // The widest range shows which candidates can be judged at all. One that stays short even
        // here is left out of `judged`; otherwise it would make every limit fail.
        const std::vector<std::int32_t> whole = compared_down_to(of_strong, lat, limits.back(), ainv, report);
        std::vector<std::size_t> judged;
        for (std::size_t i = 0; i < whole.size(); ++i)
            if (whole[i] > in.min_rfl_rmeas) judged.push_back(i);
        if (!judged.empty()) {
            // Compared counts only grow as the range widens: the first limit that suffices is
            // found by bisection.
            std::size_t lo = 0, hi = limits.size() - 1;
            // limits[hi] suffices throughout: at the start because `judged` was taken from that
            // very range, later because hi moves only to limits that passed. With five limits of
            // which the third is the first to suffice, mid = 2 passes and hi becomes 2, then mid =
            // 0 + 1 fails and lo becomes 2, which ends the search. Each step evaluates every
            // candidate anew, so the number of steps matters.
            while (lo < hi) {
                const std::size_t mid = (lo + hi) / 2;
                const std::vector<std::int32_t> c = compared_down_to(of_strong, lat, limits[mid], ainv, report);
                const bool all = std::all_of(judged.begin(), judged.end(),
                                             [&](std::size_t i) { return c[i] > in.min_rfl_rmeas; });
                if (all)
                    hi = mid;
                else
                    lo = mid + 1;
            }
            enough = limits[lo];
        }
    }
    static const fortran_format compared_line(
        "(17X,'AT MOST',I6,' REFLECTIONS COMPARED IN TEST_RESOLUTION_RANGE=',2F8.2,',')");
    static const fortran_format needed_line("(17X,'NEEDED: MORE THAN MIN_RFL_Rmeas=',I6,'.')");
    static const fortran_format enough_line("(17X,'TEST_RESOLUTION_RANGE=',2F8.2,' WOULD HOLD ENOUGH OF THEM.')");
    static const fortran_format whole_line(
        "(17X,'EVEN THE WHOLE DATA SET, DOWN TO',F8.2,' ANGSTROM, HOLDS TOO FEW STRONG ONES.')");
    report.both("");
    report.both(" !!! WARNING !!! TOO FEW REFLECTIONS IN TEST_RESOLUTION_RANGE= TO JUDGE ANY SPACE GROUP:");
    report.both(compared_line(most, dmax, dmin));
    report.both(needed_line(in.min_rfl_rmeas));
    // `enough` is still 0 when no strong reflection lies beyond dmin or no candidate reaches the
    // number needed. Otherwise a limit of 4.137 is written as 4.13; rounding to 4.14 would exclude
    // the reflection that sets the limit.
    if (enough > 0) {
        // Written rounded down, so that the range as given holds the reflection at the limit.
        report.both(enough_line(dmax, std::floor(enough * 100.0f) / 100.0f));
    } else {
        report.both(whole_line(test.d_highest));
    }
    report.both("                 QEM CONTINUES WITH THE SPACE GROUP USED IN THE VIVOVADOD STEP.");
    report.both("");
}

// The user's group stands even when the intensities speak against it, but not silently: the
// data in the chosen setting against those in space group 1, with a warning when they
// contradict the group and another when too few reflections could be compared to tell.
// True when they contradict it.
bool check_users_group(const symmetry_inputs& in, const lattice_analysis& lat, const test_data& test,
                       const candidate_result& chosen, report_sink& report)
{
    static const fortran_format chosen_line("(17X,'Rmeas OF THE SELECTED SETTING',F8.1,' %')");
    static const fortran_format p1_line("(17X,'Rmeas IN SPACE GROUP 1       ',F8.1,' %')");
    static const fortran_format compared_line("(17X,'REFLECTIONS COMPARED IN THE SELECTED SETTING',I8,', IN SPACE GROUP 1',I8)");
    static const fortran_format needed_line("(17X,'NEEDED: MORE THAN MIN_RFL_Rmeas=',I6,', AND',I4,' IN SPACE GROUP 1.')");
    // Space group 1 is evaluated with the integration's own cell and indices on the same test
    // reflections. Its Rmeas shows how well the data agree without the symmetry in question, and
    // so serves as the yardstick for the chosen setting.
    std::vector<candidate_result> p1(1);
    evaluate_all(
        p1, [&](int) { return evaluation_inputs{1, in.header_cell, scaled_identity(lat.idxv)}; }, lat.idxv, test, 1);
    const bool evaluated =
        chosen.status == candidate_status::evaluated && p1[0].status == candidate_status::evaluated;
    // The two reasons are kept apart: a setting that could not be evaluated has no counts worth
    // printing, while one with too few comparisons is reported with its counts and the numbers
    // needed.
    if (!evaluated || !checkable(chosen, p1[0], in.min_rfl_rmeas)) {
        report.both("");
        report.both(" !!! WARNING !!! THE GIVEN SPACE GROUP COULD NOT BE CHECKED AGAINST THE DATA:");
        if (evaluated) {
            report.both("                 TOO FEW SYMMETRY-RELATED REFLECTIONS.");
            report.both(compared_line(chosen.compared, p1[0].compared));
            report.both(needed_line(in.min_rfl_rmeas, min_p1_compared));
        } else {
            report.both("                 ITS SETTING GIVES THE REFLECTIONS NO INDICES OF THE GROUP.");
        }
        report.both("                 QEM CONTINUES WITH THE GIVEN SPACE GROUP AND UNIT CELL.");
        report.both("");
        // Data that cannot be checked do not count as a contradiction.
        return false;
    }
    const bool contradicted = contradicts_the_data(chosen, p1[0], in.min_rfl_rmeas, in.max_fac_rmeas);
    if (contradicted) {
        report.both("");
        report.both(" !!! WARNING !!! THE DATA CONTRADICT THE GIVEN SPACE GROUP.");
        report.both(chosen_line(chosen.rmeas));
        report.both(p1_line(p1[0].rmeas));
        report.both("                 QEM CONTINUES WITH THE GIVEN SPACE GROUP AND UNIT CELL.");
        report.both("");
    }
    // The result only informs the caller. The space group and cell given by the user are used
    // either way.
    return contradicted;
}

// One way of laying the user's cell onto the observed lattice. `index`, `esd` and `score` come
// from match_bases, `reidx` is derived from `index`, and `result` is filled in once all settings
// have been evaluated.
struct solution {
    toolkit::index_matrix index{};
    float esd = 0;
    float score = -1;
    reindexing_matrix reidx{};
    candidate_result result;
};

// The setting of the user's cell that explains the data best, and whether the data contradict
// the user's group.
struct users_setting {
    reindexing_matrix reidx{};
    bool contradicted = false;
};

// Used when the user gives a group and cell but no REIDX. The user's reciprocal basis is matched
// with the reduced lattice, each match is turned into a REIDX and evaluated against the test
// reflections, and choose_setting picks one. The chosen setting is then checked against space
// group 1.
users_setting settings_of_users_cell(const symmetry_inputs& in, const lattice_analysis& lat, const test_data& test,
                                     report_sink& report)
{
    const toolkit::inverted_cell user = toolkit::invert_cell(in.cell);
    const toolkit::space_group_lookup sg =
        toolkit::look_up_space_group(toolkit::xsymy_mode::rotations, in.cell, in.space_group);
    // Ends the step before any matching when the group is not found for this cell or the cell has
    // practically no volume.
    if (sg.system < 1 || user.volume < 0.001f) report.fatal(illegal);

    cell_basis reference{};
    bool axes_unknown = false;
    const toolkit::inverted_matrix axes = toolkit::invert_matrix(in.axes);
    // Axes left at 0 0 0 give determinant 0 and count as unknown, like others below this bound.
    // Known axes fix the orientation as well as the shape of the cell.
    if (axes.determinant >= 0.01f) {
        reference = transpose(axes.inverse);
    } else {
        // Only the shape of the cell is known here, so the orientation of this basis is arbitrary.
        // axes_unknown tells choose_setting to disregard the scores, which would measure agreement
        // with that arbitrary orientation.
        reference = toolkit::standard_basis(user.cell);
        axes_unknown = true;
    }
    // The reduced basis holds its direct vectors as rows, so the columns of its inverse are the
    // reciprocal vectors; match_bases takes them as rows, like the reference.
    const cell_basis reduced_reciprocal = transpose(toolkit::invert_matrix(lat.reduced).inverse);
    const toolkit::basis_match_list found =
        toolkit::match_bases(sg.centring, sg.rotations, reference, reduced_reciprocal, 16);
    if (found.count < 0) report.fatal(internal);
    // The cell matches the lattice in no way, so there is nothing to choose from. Ending here also
    // keeps the indexing by `choice` below from meeting an empty list.
    if (found.count == 0) report.fatal("CANNOT INTERPRETE LATTICE BY THE GIVEN UNIT CELL");

    std::vector<solution> solutions;
    for (const toolkit::basis_match& m : found.solutions) {
        solution s;
        s.index = m.index;
        s.esd = m.deviation;
        s.score = m.score;
        // match_bases relates the reciprocal bases, M G* = R*, so the setting's axes are M^T R.
        rm3 mt{};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) mt[3 * i + j] = float(m.index[3 * j + i]);
        // analyse_lattice has A = T0 R for the integration axes A, so R = T0^-1 A and the
        // setting's axes M^T R are (M^T T0^-1) A. The product formed here therefore holds the
        // coefficients of the new axes in the axes of the integration.
        const rm3 r = multiply(mt, lat.t0_inverse);
        // T0 is an integer matrix with determinant IDXV, so its inverse consists of multiples of
        // 1/IDXV, and the scaled coefficients are integers up to rounding errors. The offsets in
        // the fourth column stay 0.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) s.reidx[std::size_t(4 * i + j)] = nearest(double(lat.idxv) * r[3 * i + j]);
        solutions.push_back(s);
    }
    std::vector<candidate_result> results(solutions.size());
    evaluate_all(
        results,
        [&](int i) { return evaluation_inputs{in.space_group, in.cell, solutions[std::size_t(i)].reidx}; },
        lat.idxv, test, in.threads);
    check_evaluations(results, report);
    std::vector<float> scores;
    for (const solution& s : solutions) scores.push_back(s.score);
    std::vector<bool> excluded;
    // The third argument is true only when a reference list was accepted by read_test_reflections;
    // without one the correlations play no part in the choice.
    const int choice = choose_setting(results, scores, test.lists.count > 1, axes_unknown, in.min_rfl_rmeas, excluded);
    for (std::size_t i = 0; i < solutions.size(); ++i) solutions[i].result = results[i];

    static const fortran_format row("(2X,A1,F7.2,I9,F7.1,I8,F8.2,12I3)");
    for (const char* text : {
             "",
             " Several solutions exist for the given space group that explain the data. The",
             " selected solution (marked \"*\") correlates best with the given reference data set.",
             " The independent settings of the cell are obtained by applying the REINDEXING",
             " TRANSFORMATION to the indices H,K,L as read from VIVOVADOD.HKL.",
             "",
             " CORRELATION = correlation factor with the reference data set",
             " NPAIR       = number of unique reflection pairs correlated ",
             " Rmeas=Rrim  = redundancy independent R-factor (intensities)",
             "               For definition see:",
             "               Nature Struct. Biol. 4 (1997) 269-275",
             "               J. Appl. Cryst. 30 (1997) 203-205",
             " COMPARED    = number of reflections used for calculating Rmeas",
             " ESD         = Agreement with given unit cell geometry",
             "",
             " CORRELATION  NPAIR  Rmeas  COMPARED  ESD       REINDEX TRANSFORMATION",
             "",
         })
        report.line(text);
    for (std::size_t i = 0; i < solutions.size(); ++i) {
        const solution& s = solutions[i];
        const reindexing_matrix& r = s.reidx;
        report.line(row(int(i) == choice ? "*" : " ", s.result.correlation, s.result.npair, s.result.rmeas,
                        s.result.compared, s.esd, r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10],
                        r[11]));
    }
    // choose_setting returns 0 when it has excluded everything, never a negative number, so the
    // index is valid for any list that is not empty.
    const solution& chosen = solutions[std::size_t(choice)];
    // Without a reference data set there are no pairs, and the test on npair keeps the warning
    // from appearing for a correlation that was not measured.
    if (chosen.result.npair > 1 && chosen.result.correlation < 0.6f) {
        report.both("");
        report.both("");
        report.both(" !!! WARNING !!! CORRELATION FACTOR WITH THE REFERENCE DATA SET");
        for (const char* text : {" IS DANGEROUSLY SMALL. THIS COULD BE DUE TO CELL",
                                 " PARAMETERS USED IN THE REFERENCE DATA SET THAT",
                                 " ARE INCOMPATIBLE WITH THOSE SPECIFIED IN QEM.INP"})
            report.both(std::string(16, ' ') + text);
        report.both("");
    }
    return {chosen.reidx, check_users_group(in, lat, test, chosen.result, report)};
}

// The axes of a reindexing: row i is the sum over j of REIDX(i, j) / IDXV times integration axis j.
cell_basis axes_of(const reindexing_matrix& reidx, std::int32_t idxv, const cell_basis& integration)
{
    // For IDXV = 2, integration axes a = (80, 0, 0) and b = (0, 60, 0), and the row 1 1 0 0, the
    // new axis is (a + b)/2 = (40, 30, 0), of length 50. The fourth number of the row shifts
    // indices and has no effect on the axes.
    cell_basis axes{};
    for (int i = 0; i < 3; ++i)
        for (int x = 0; x < 3; ++x) {
            double s = 0;
            for (int j = 0; j < 3; ++j) s += double(reidx[std::size_t(4 * i + j)]) / idxv * integration[std::size_t(3 * j + x)];
            axes[std::size_t(3 * i + x)] = float(s);
        }
    return axes;
}

// Whether axes have the cell constants within the tolerances of the lattice characters.
bool axes_fit_cell(const cell_basis& axes, const cell_constants& cell, const symmetry_inputs& in)
{
    const toolkit::basis_metric m = toolkit::metric(axes);
    if (m.status != 0) return false;
    // The tolerance of the lengths is a fraction of the user's value: an error of 0.03 allows 3
    // Angstrom on an axis of 100. The tolerance of the angles below is absolute, in degrees. The
    // negated comparisons also refuse values that are not numbers.
    for (std::size_t i = 0; i < 3; ++i)
        if (!(std::abs(m.cell[i] - cell[i]) <= cell[i] * in.max_cell_axis_error)) return false;
    for (std::size_t i = 3; i < 6; ++i)
        if (!(std::abs(m.cell[i] - cell[i]) <= in.max_cell_angle_error)) return false;
    return true;
}

// The cell of the axes of REIDX= and the user's cell are the same cell, measured differently,
// while their volumes agree within this factor; a sub- or supercell (a factor IDXV missing on a
// centred lattice, a doubled axis) differs by a factor 1.5 at least.
constexpr double same_cell_volume_factor = 1.3;

// REIDX= against UNIT_CELL_CONSTANTS=, on any lattice: axes with the user's cell within the
// tolerances of the lattice characters pass silently; axes of the same volume, as a literature
// cell a few per cent off gives, are warned about and used; axes of another volume would
// reindex the data onto another lattice (on a centred one, REIDX= written without IDXV divides
// every index by IDXV and truncates it), and the step ends, naming the REIDX= that keeps the
// setting and, on a centred lattice, IDXV and the REIDX= that gives the given cell.
void check_given_reindexing(const symmetry_inputs& in, const lattice_analysis& lat, report_sink& report)
{
    const cell_basis axes = axes_of(in.reidx, lat.idxv, in.header_axes);
    if (axes_fit_cell(axes, in.cell, in)) return;
    static const fortran_format given_cell("(17X,'THE AXES (REIDX/IDXV)*A OF REIDX= HAVE THE CELL',3F9.2,3F8.3)");
    static const fortran_format users_cell("(17X,'UNIT_CELL_CONSTANTS=                           ',3F9.2,3F8.3)");
    static const fortran_format divisor("(17X,'IDXV IS',I2,' FOR THE CENTRED LATTICE OF THE INTEGRATION (SPACE GROUP',I4,'):')");
    static const fortran_format keeps("(17X,'REIDX=',12I3,' KEEPS THE SETTING OF THE INTEGRATION.')");
    static const fortran_format gives("(17X,'REIDX=',12I3,' GIVES THE AXES OF THE GIVEN CELL.')");
    const toolkit::basis_metric m = toolkit::metric(axes);
    const cell_constants& c = m.cell;
    const cell_constants& u = in.cell;
    // A reindexing with a change of hand gives a negative determinant; the comparison of volumes
    // needs its magnitude.
    const double volume = std::fabs(double(toolkit::invert_matrix(axes).determinant));
    const double users_volume = toolkit::invert_cell(u).volume;
    // The larger of the two ratios is tested, so a cell too small and one too large are treated
    // alike. Axes that are all 2 per cent too long give 1.02 cubed = 1.06 and pass as the same
    // cell; one doubled axis gives 2 and does not.
    const bool same_cell = m.status == 0 && users_volume > 0 && volume > 0 &&
                           std::max(volume / users_volume, users_volume / volume) <= same_cell_volume_factor;
    if (same_cell) {
        report.both("");
        report.both(" !!! WARNING !!! REIDX= DOES NOT FIT THE GIVEN UNIT_CELL_CONSTANTS=.");
        report.both(given_cell(c[0], c[1], c[2], c[3], c[4], c[5]));
        report.both(users_cell(u[0], u[1], u[2], u[3], u[4], u[5]));
        report.both("                 THE DATA ARE REINDEXED BY REIDX= AS GIVEN.");
        report.both("");
        return;
    }
    std::vector<std::string> lines{
        " !!! ERROR !!! REIDX= DOES NOT FIT THE GIVEN UNIT_CELL_CONSTANTS=.",
        given_cell(c[0], c[1], c[2], c[3], c[4], c[5]),
        users_cell(u[0], u[1], u[2], u[3], u[4], u[5]),
    };
    if (lat.idxv > 1) {
        lines.push_back(divisor(lat.idxv, in.header_space_group));
        lines.emplace_back("                 THE FIRST THREE NUMBERS OF EACH ROW OF REIDX= ARE IDXV TIMES THE");
        lines.emplace_back("                 COEFFICIENTS OF A NEW AXIS IN THE AXES OF THE INTEGRATION.");
    }
    const reindexing_matrix same = scaled_identity(lat.idxv);
    reindexing_matrix scaled = in.reidx;
    // Tries the assumption that the user wrote the coefficients without IDXV. The offsets are left
    // alone because they are added after the division.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) scaled[std::size_t(4 * i + j)] *= lat.idxv;
    // The proposal is made only if it really produces the given cell. It is dropped when it equals
    // the identity setting, which the line below names anyway, or when IDXV is 1 and it merely
    // repeats the input. For IDXV = 2, the plain identity 1 0 0 0 0 1 0 0 0 0 1 0 halves every
    // axis, and its scaled form is that identity setting.
    if (scaled != same && scaled != in.reidx && axes_fit_cell(axes_of(scaled, lat.idxv, in.header_axes), in.cell, in)) {
        const reindexing_matrix& r = scaled;
        lines.push_back(gives(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11]));
    }
    const reindexing_matrix& r = same;
    lines.push_back(keeps(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11]));
    report.fatal_lines(lines);
}

void write_result(const symmetry_result& r, report_sink& report)
{
    static const fortran_format sg_line("(' SPACE_GROUP_NUMBER=',I5)");
    static const fortran_format cell_line("(' UNIT_CELL_CONSTANTS=',3F9.2,3F8.3)");
    static const fortran_format axis_line("(' UNIT_CELL_',A,'-AXIS=',3F10.3)");
    static const fortran_format row_line("(1X,A,\"' = (\",I3,'*H +',I3,'*K +',I3,'*L)/',I2,' +',I3)");
    report.line("");
    report.line(" " + std::string(12, '*') + " SELECTED SPACE GROUP AND UNIT CELL FOR THIS DATA SET " +
                std::string(12, '*'));
    report.line("");
    report.line(sg_line(r.space_group));
    const cell_constants& c = r.cell;
    report.line(cell_line(c[0], c[1], c[2], c[3], c[4], c[5]));
    const char* names[] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i) report.line(axis_line(names[i], r.axes[3 * i], r.axes[3 * i + 1], r.axes[3 * i + 2]));
    report.line(" REFLECTIONS H,K,L FROM \"VIVOVADOD.HKL\" WILL BE REINDEXED BY");
    const char* indices[] = {"H", "K", "L"};
    // The offset is printed last, after IDXV, since it is added outside the division: the fourth
    // number of each row follows idxv in the argument list.
    for (int i = 0; i < 3; ++i)
        report.line(row_line(indices[i], r.reidx[4 * i], r.reidx[4 * i + 1], r.reidx[4 * i + 2], r.idxv,
                             r.reidx[4 * i + 3]));
    report.line("");
}

}  // namespace

// Finds the lowest Rmeas first, derives the acceptable limit from it, and then takes the candidate
// with the fewest unique reflections below that limit. Suppose Rmeas and unique counts of 4.0 and
// 9000, 4.4 and 5000, 5.1 and 2600, 30.0 and 2000, with a factor of 2: the limit is 8, the last is
// refused, and the third wins with 2600. Returns -1 when no candidate qualifies.
int choose_candidate(std::span<const candidate_result> results, std::int32_t min_rfl_rmeas, float max_fac_rmeas,
                     std::int32_t records)
{
    // A candidate whose lookup failed measured nothing and takes no part at all.
    auto counts = [&](const candidate_result& r) {
        return r.status == candidate_status::evaluated && r.compared > min_rfl_rmeas;
    };
    float rmin = 100;
    for (const candidate_result& r : results)
        if (counts(r)) rmin = std::min(rmin, r.rmeas);
    const float limit = rmin * max_fac_rmeas;
    int choice = -1;
    // One above the number of records, so the first acceptable candidate is not held back by the
    // bound.
    std::int32_t bound = records + 1;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const candidate_result& r = results[i];
        // The comparison with the bound admits equality, so of several acceptable candidates with
        // the same number of unique reflections the last in the list is chosen. The order of
        // candidate_rows and of the lattices therefore matters.
        if (counts(r) && r.rmeas <= limit && r.unique <= bound) {
            choice = int(i);
            bound = r.unique;
        }
    }
    return choice;
}

bool checkable(const candidate_result& chosen, const candidate_result& p1, std::int32_t min_rfl_rmeas)
{
    // The chosen setting must exceed its minimum, while space group 1 need only reach its own.
    // Space group 1 relates fewer reflections to each other, and so is held to the separate bound
    // min_p1_compared.
    return chosen.compared > min_rfl_rmeas && p1.compared >= min_p1_compared;
}

bool contradicts_the_data(const candidate_result& chosen, const candidate_result& p1, std::int32_t min_rfl_rmeas,
                          float max_fac_rmeas)
{
    if (chosen.status != candidate_status::evaluated || p1.status != candidate_status::evaluated) return false;
    // Too few comparisons give no verdict, and no verdict is returned as no contradiction.
    if (!checkable(chosen, p1, min_rfl_rmeas)) return false;
    // Rmeas is in percent: the margin is added.
    return chosen.rmeas > max_fac_rmeas * p1.rmeas && chosen.rmeas > p1.rmeas + 2.0f;
}

// Narrows the settings in three steps and picks from what is left: those not evaluated go first,
// then those that correlate worse with the reference, then those with a clearly higher Rmeas.
// `excluded` is reset here and returned with one flag per setting.
int choose_setting(std::span<const candidate_result> results, std::span<const float> orientation, bool with_reference,
                   bool axes_unknown, std::int32_t min_rfl_rmeas, std::vector<bool>& excluded)
{
    const std::size_t n = results.size();
    excluded.assign(n, false);
    // A setting the space group cannot be looked up in measures nothing.
    for (std::size_t i = 0; i < n; ++i)
        if (results[i].status != candidate_status::evaluated) excluded[i] = true;
    if (with_reference) {
        // Only correlations from more than two pairs may set the mark. With 0.95, 0.91 and 0.12
        // the limit is 0.85 and the third setting goes, while the first two remain to be separated
        // by Rmeas and orientation.
        float cmax = 0;
        for (const candidate_result& r : results)
            if (r.npair > 2) cmax = std::max(cmax, r.correlation);
        for (std::size_t i = 0; i < n; ++i)
            if (results[i].correlation < cmax - 0.1f) excluded[i] = true;
    }
    // Rmeas is in percent: the margin is added, not multiplied.
    float rmin = 1000;
    for (std::size_t i = 0; i < n; ++i)
        if (!excluded[i] && results[i].compared > min_rfl_rmeas) rmin = std::min(rmin, results[i].rmeas);
    // Settings with too few comparisons neither lower rmin nor are excluded by it, since their
    // Rmeas says little. With a lowest Rmeas of 5.2, a setting at 7.5 is excluded and one at 7.0
    // stays.
    for (std::size_t i = 0; i < n; ++i)
        if (!excluded[i] && results[i].compared > min_rfl_rmeas && results[i].rmeas > rmin + 2.0f) excluded[i] = true;

    int choice = -1;
    for (std::size_t i = 0; i < n; ++i) {
        if (excluded[i]) continue;
        // With known axes the highest orientation score wins, and of equal scores the first. With
        // unknown axes the first remaining setting is taken in the order of the list, and the
        // break below ends the search there.
        if (choice < 0 || (!axes_unknown && orientation[i] > orientation[std::size_t(choice)])) choice = int(i);
        if (axes_unknown) break;
    }
    // When every setting was excluded the first one is returned, so that the caller has a setting
    // to go on with.
    return choice < 0 ? 0 : choice;
}

// Reduces the integration lattice, fits all lattice characters to the reduced basis, expresses
// each as a REIDX relative to the integration axes, and marks those whose cells agree with their
// Bravais type. The marks select what automatic_candidates tries; idxv, reduced and t0_inverse
// serve settings_of_users_cell.
lattice_analysis analyse_lattice(const symmetry_inputs& in, report_sink& report)
{
    lattice_analysis lat;
    const rm3 a = in.header_axes;
    const toolkit::inverted_matrix inv = toolkit::invert_matrix(a);
    if (inv.determinant <= 0) report.fatal(illegal);
    const rm3& ainv = inv.inverse;

    // Without a space group from the integration the default centring of lattice_analysis stays in
    // force, and idxv follows from it.
    if (in.header_space_group > 0) {
        const toolkit::space_group_lookup sg =
            toolkit::look_up_space_group(toolkit::xsymy_mode::rotations, in.header_cell, in.header_space_group);
        if (sg.system < 1) report.fatal(illegal);
        lat.centring = sg.centring;
    }
    lat.idxv = idet[std::size_t(lat.centring)];

    const toolkit::reduced_basis reduced = toolkit::reduce_basis(lat.centring, transpose(ainv));
    if (reduced.status != 0) report.fatal(illegal);
    const toolkit::lattice_character_list first = toolkit::niggli(transpose(reduced.basis));
    if (first.status != 0) report.fatal(illegal);
    // Of the two triclinic characters, the one that fits better fixes the reduced basis.
    const toolkit::lattice_character_fit& t31 = first.entries[30];
    const toolkit::lattice_character_fit& t44 = first.entries[43];
    // Entries 30 and 43 are characters 31 and 44. The list is computed a second time from the new
    // basis below, so that all transformations refer to b2, the basis that is stored and used from
    // here on.
    const rm3 b2 = multiply(part_of(t44.quality < t31.quality ? t44.transformation : t31.transformation),
                            reduced.basis);
    const toolkit::lattice_character_list list = toolkit::niggli(transpose(b2));
    if (list.status != 0) report.fatal(illegal);
    const toolkit::inverted_matrix b2inv = toolkit::invert_matrix(b2);
    if (b2inv.determinant <= 0) report.fatal(illegal);
    lat.reduced = b2;

    // Solves A = T0 B2 for T0. Both bases describe the same lattice, so the coefficients are
    // integers, and rounding removes the numerical error before the inverse is taken.
    rm3 t0 = multiply(a, b2inv.inverse);
    for (float& v : t0) v = float(nearest(v));
    const toolkit::inverted_matrix t0inv = toolkit::invert_matrix(t0);
    // The determinant of T0 is the ratio of the integration cell's volume to that of the primitive
    // cell, which is the number of lattice points per cell. A C-centred cell must give 2; any
    // other value means that reduction and centring do not belong together.
    if (nearest(t0inv.determinant) != lat.idxv) report.fatal(internal);
    lat.t0_inverse = t0inv.inverse;

    for (int k = 0; k < toolkit::lattice_character_count; ++k) {
        lattice_character_entry& e = lat.entries[std::size_t(k)];
        e.fit = list.entries[std::size_t(k)];
        const rm3 ck = multiply(part_of(e.fit.transformation), b2);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                double s = 0;
                // The axes of the character are C = X A, so X = C A^-1. Multiplied by idxv the
                // coefficients must be whole numbers, as the indices are later divided by idxv
                // again.
                for (int x = 0; x < 3; ++x) s += double(ck[3 * i + x]) * ainv[3 * x + j];
                s *= lat.idxv;
                const std::int32_t r = nearest(s);
                // A larger deviation than rounding can explain means that the character's axes are
                // not vectors of this lattice, and a rounded REIDX would reindex wrongly.
                if (std::abs(s - r) > 1e-4) report.fatal(internal);
                e.reidx[std::size_t(4 * i + j)] = r;
            }
        const cell_constants& c = e.fit.cell;
        std::int32_t system = 0;
        switch (e.fit.bravais.empty() ? ' ' : e.fit.bravais[0]) {
        case 'a': system = toolkit::crystal_system::triclinic; break;
        case 'm': system = toolkit::crystal_system::monoclinic_b; break;
        case 'o': system = toolkit::crystal_system::orthorhombic; break;
        case 't': system = toolkit::crystal_system::tetragonal; break;
        case 'c': system = toolkit::crystal_system::cubic; break;
        case 'h':
            // The letter h covers two cell shapes. With hexagonal axes gamma is 120 and differs by
            // 30 degrees from alpha and beta; with rhombohedral axes all three angles are equal,
            // and 2 degrees are allowed for measurement error.
            system = std::max(std::abs(c[5] - c[3]), std::abs(c[5] - c[4])) < 2.0f
                         ? toolkit::crystal_system::rhombohedral
                         : toolkit::crystal_system::hexagonal;
            break;
        default: report.fatal(illegal);
        }
        // The fitted cell is forced to the conditions of the crystal system, and the mark then
        // depends on how far this moved it. Lengths may move by a fraction of the constrained
        // value, angles by a number of degrees.
        e.constrained = toolkit::constrain_cell(system, c);
        bool ok = true;
        for (int i = 0; i < 3; ++i)
            ok = ok && std::abs(e.constrained[std::size_t(i)] - c[std::size_t(i)]) <=
                           e.constrained[std::size_t(i)] * in.max_cell_axis_error;
        for (int i = 3; i < 6; ++i)
            ok = ok && std::abs(e.constrained[std::size_t(i)] - c[std::size_t(i)]) <= in.max_cell_angle_error;
        e.marked = ok;
    }

    for (int k = 0; k < toolkit::lattice_character_count; ++k) lat.ranking[std::size_t(k)] = k;
    // The stable sort keeps characters of equal quality in their original order, so the ranking is
    // reproducible.
    std::stable_sort(lat.ranking.begin(), lat.ranking.end(), [&](int x, int y) {
        return lat.entries[std::size_t(x)].fit.quality < lat.entries[std::size_t(y)].fit.quality;
    });
    // The best fit is always a candidate; the threshold is the quality of the last of the
    // unbroken run of marks from the top, but never above 100.
    lat.entries[std::size_t(lat.ranking[0])].marked = true;
    // Take the ranked qualities 0.0, 1.2, 3.5, 40 and 60, with all marked but the fourth. The run
    // ends at 40, the threshold is 3.5, and the entry at 60 loses its mark although its cell
    // agrees. A fitting cell behind a worse lattice that does not fit is thus not tried.
    float threshold = 0;
    for (int k : lat.ranking) {
        if (!lat.entries[std::size_t(k)].marked) break;
        threshold = lat.entries[std::size_t(k)].fit.quality;
    }
    threshold = std::min(threshold, 100.0f);
    for (lattice_character_entry& e : lat.entries)
        if (e.fit.quality > threshold) e.marked = false;
    return lat;
}

// Runs the determination in order: test reflections, lattice analysis, then one of three ways to a
// setting. Without a user's group the candidates are judged; with a group but no REIDX the
// settings of the cell are searched; with both the given REIDX is checked and used. Every way
// fills space_group, cell and reidx, from which the axes are derived at the end.
symmetry_result symmetry(const symmetry_inputs& in, report_sink& report)
{
    const toolkit::inverted_matrix inv = toolkit::invert_matrix(in.header_axes);
    if (inv.determinant <= 0) report.fatal(illegal);
    const test_data test = read_test_reflections(in, inv.inverse, report);
    write_specifications(in, test.lists, report);
    write_input_warnings(in, test, report);

    const lattice_analysis lat = analyse_lattice(in, report);
    write_lattice_characters(in, lat, report);
    write_bravais_table(report);

    symmetry_result out;
    out.idxv = lat.idxv;
    if (in.space_group <= 0) {
        const std::vector<candidate> candidates = automatic_candidates(in, lat, test, report);
        std::vector<candidate_result> results;
        for (const candidate& c : candidates) results.push_back(c.result);
        const int choice = choose_candidate(results, in.min_rfl_rmeas, in.max_fac_rmeas, test.lists.records);
        if (choice >= 0) {
            const candidate& c = candidates[std::size_t(choice)];
            out.space_group = c.space_group;
            out.cell = lat.entries[std::size_t(c.entry)].constrained;
            out.reidx = lat.entries[std::size_t(c.entry)].reidx;
        } else {
            // No candidate was acceptable: the group, cell and indices of the integration are
            // carried over, with space group 1 if the integration had none.
            out.space_group = in.header_space_group > 0 ? in.header_space_group : 1;
            out.cell = in.header_cell;
            out.reidx = scaled_identity(lat.idxv);
        }
        write_candidates(in, lat, candidates, choice, report);
        // The same choice is made again on a copy with the Rmeas of the unscaled intensities in
        // place of the fitted ones. It never changes the result and is reported only when it
        // differs.
        std::vector<candidate_result> as_integrated = results;
        for (candidate_result& r : as_integrated) r.rmeas = r.rmeas_as_integrated;
        const int unscaled_choice = choose_candidate(as_integrated, in.min_rfl_rmeas, in.max_fac_rmeas, test.lists.records);
        if (unscaled_choice != choice) write_unscaled_choice(candidates, choice, unscaled_choice, report);
        // An empty test list was already explained by write_input_warnings, so only a list that
        // holds reflections but relates too few of them comes here.
        if (choice < 0 && test.lists.lengths[0] > 0)
            warn_too_few_compared(in, lat, test, candidates, inv.inverse, report);
    } else {
        out.space_group = in.space_group;
        out.cell = in.cell;
        out.reidx = in.reidx;
        // Twelve zeros mean that REIDX was not specified; a single number other than 0, even an
        // offset, makes it count as given.
        if (std::all_of(in.reidx.begin(), in.reidx.end(), [](std::int32_t v) { return v == 0; })) {
            const users_setting setting = settings_of_users_cell(in, lat, test, report);
            out.reidx = setting.reidx;
            out.contradicted = setting.contradicted;
        } else {
            check_given_reindexing(in, lat, report);
            // The user's setting is taken as it stands, but the intensities are asked all the same.
            std::vector<candidate_result> given(1);
            evaluate_all(
                given, [&](int) { return evaluation_inputs{in.space_group, in.cell, in.reidx}; }, lat.idxv, test, 1);
            out.contradicted = check_users_group(in, lat, test, given[0], report);
        }
    }
    // The axes come from the measured axes of the integration, while the cell constants may be the
    // constrained or the user's ones. The two can therefore differ slightly in the result.
    out.axes = axes_of(out.reidx, out.idxv, in.header_axes);
    write_result(out, report);
    return out;
}

}  // namespace qem::correction

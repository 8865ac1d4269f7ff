// latsym: reduction of the given lattice, the lattice-character table and the test of an
// alternative description.
#include "celltools/latsym.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "control/keyword_line.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/physical_values.hpp"
#include "toolkit/reduced_cell.hpp"
#include "toolkit/sorting.hpp"
#include "toolkit/space_group.hpp"
#include "toolkit/text.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::celltools {

using namespace qem::control;  // the keyword-line helper

namespace {

namespace tk = qem::toolkit;
using tk::fortran_format;
using tk::matrix3;

// One more than the 511 characters an input line may have.
constexpr int input_buffer = 512;
const char* const input_name = "LATSYM.INP";
const char* const report_name = "LATSYM.LP";
// Used both when the file cannot be opened and when reading it fails part way.
const std::string cannot_read = " !!! ERROR !!! CANNOT OPEN OR READ \"LATSYM.INP\"";
const std::string illegal_keyword = " !!! ERROR !!! ILLEGAL KEYWORD OR PARAMETER VALUE";
const std::string illegal_cell = " !!! ERROR !!! ILLEGAL SPACE GROUP OR UNIT CELL.";
const std::string symmetry_failure = " !!! ERROR !!! SUBROUTINE \"SYMMETRY\"";
const std::string unexplained_test = " !!! ERROR !!! CANNOT EXPLAIN TEST LATTICE SYMMETRY";

// Lattice points per cell by centring code P, C, B, A, I, R, F.
constexpr std::int32_t lattice_points[] = {1, 2, 2, 2, 2, 3, 4};

// Matrices below are column-order (element (i, j) at [i + 3 j]); a direct basis holds its
// vectors as rows, a reciprocal basis as columns.
float element(const matrix3& m, int i, int j) { return m[std::size_t(i + 3 * j)]; }

// Changes between vectors as rows and vectors as columns. In column-order storage a basis with its
// vectors as rows has each vector scattered over the array, at elements 0, 3, 6 for the first;
// transposed, the vectors lie one after the other, as metric() is given them.
matrix3 transpose(const matrix3& m)
{
    matrix3 t{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) t[std::size_t(i + 3 * j)] = element(m, j, i);
    return t;
}

// The rotation part of a reindexing record: row i is elements 4 i .. 4 i + 2.
matrix3 rotation_part(const tk::symmetry_operator_record& r)
{
    // The fourth element of each row, the translation, is left out, so the result can be
    // multiplied with a basis whose vectors are rows.
    matrix3 m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[std::size_t(i + 3 * j)] = float(r[std::size_t(4 * i + j)]);
    return m;
}

// The first letter of the Bravais type gives the system, except that "h" covers two cell shapes,
// told apart by the angles. With 90, 90, 120 gamma differs from the others by 30 degrees, so the
// cell is hexagonal; with 85.0, 85.5, 84.8 the largest difference is 0.7, below 2, so it is
// rhombohedral. An empty or unknown type gives none, which the analysis refuses.
std::int32_t crystal_system_of(const tk::lattice_character_fit& fit)
{
    const tk::cell_constants& c = fit.cell;
    switch (fit.bravais.empty() ? ' ' : fit.bravais[0]) {
    case 'a': return tk::crystal_system::triclinic;
    case 'm': return tk::crystal_system::monoclinic_b;
    case 'o': return tk::crystal_system::orthorhombic;
    case 't': return tk::crystal_system::tetragonal;
    case 'h':
        return std::max(std::fabs(c[5] - c[3]), std::fabs(c[5] - c[4])) >= 2.0f ? tk::crystal_system::hexagonal
                                                                               : tk::crystal_system::rhombohedral;
    case 'c': return tk::crystal_system::cubic;
    default: return tk::crystal_system::none;
    }
}

// Axes are compared relative to the constrained length, angles in plain degrees. With an axis
// error of 0.03 and a constrained axis of 100, a deviation of 2 passes and one of 4 fails. The
// comparisons are written as negated "<=" so that a NaN counts as outside.
bool within_tolerances(const tk::cell_constants& constrained, const tk::cell_constants& cell, float axis_error,
                       float angle_error)
{
    for (std::size_t i = 0; i < 3; ++i)
        if (!(std::fabs(constrained[i] - cell[i]) <= axis_error * constrained[i])) return false;
    for (std::size_t i = 3; i < 6; ++i)
        if (!(std::fabs(constrained[i] - cell[i]) <= angle_error)) return false;
    return true;
}

// The reindexing of one character: its conventional vectors in the given cell's basis, times
// the number of lattice points, which must be integral.
tk::symmetry_operator_record reindexing(const matrix3& conventional, const matrix3& given_reciprocal, std::int32_t n)
{
    // Starts at zero, and the loops leave elements 3, 7 and 11 alone, so the translations stay
    // zero.
    tk::symmetry_operator_record r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // The product of a direct row with a reciprocal column is the coefficient of the
            // conventional vector along one axis of the given cell.
            double s = 0;
            for (int x = 0; x < 3; ++x) s += double(element(conventional, i, x)) * element(given_reciprocal, x, j);
            s *= n;
            const long v = std::lround(s);
            // A centred lattice has vectors with fractional coefficients, which the factor n
            // clears: for n = 2 a coefficient of 0.5 becomes 1 and is stored. A coefficient of
            // 0.25 becomes 0.5, which is 0.5 away from the nearest integer, so the bases do not
            // belong to the same lattice and the run ends.
            if (std::fabs(s - double(v)) > 1e-4) throw fatal_error(symmetry_failure);
            r[std::size_t(4 * i + j)] = std::int32_t(v);
        }
    return r;
}

// Echoes the values as read, before the analysis starts, so that the report of a failed run still
// shows what it was given.
void write_banner(tk::report_sink& report, const latsym_input& in)
{
    static const fortran_format number_line("(A,I5)");
    static const fortran_format cell_line("(A,3F9.2,3F8.3)");
    const std::string stars(30, '*');
    report.line("");
    report.line(" " + stars + " LATSYM " + stars);
    report.line(" Crystal symmetry analysis and test for alternative description");
    report.line("");
    report.line(" INPUT PARAMETER VALUES");
    report.line(" ----------------------");
    const tk::cell_constants& c = in.cell;
    const tk::cell_constants& t = in.test_cell;
    report.line(number_line(" SPACE_GROUP_NUMBER=", in.space_group));
    report.line(cell_line(" UNIT_CELL_CONSTANTS=", c[0], c[1], c[2], c[3], c[4], c[5]));
    report.line(number_line(" TEST_SPACE_GROUP_NUMBER=", in.test_space_group));
    report.line(cell_line(" TEST_UNIT_CELL_CONSTANTS=", t[0], t[1], t[2], t[3], t[4], t[5]));
    report.line("");
}

// The tolerances printed in the text are the ones the marks were made with, so the caller must
// pass the values it gave to the analysis.
void write_characters(tk::report_sink& report, float axis_error, float angle_error, const latsym_analysis& lat)
{
    static const fortran_format axis_line("(' MAX_CELL_AXIS_ERROR=',F6.2)");
    static const fortran_format angle_line("(' MAX_CELL_ANGLE_ERROR=',F6.1,' (Degrees)')");
    static const fortran_format entry_line("(1X,A1,I4,8X,A2,F13.1,F10.1,2F7.1,3F6.1,2X,12I3)");
    for (const char* text : {
             "",
             " CRYSTAL SYMMETRY ANALYSIS: DETERMINATION OF LATTICE CHARACTER AND BRAVAIS LATTICE",
             " --------------------------",
             " The CHARACTER OF A LATTICE is defined by the metrical parameters of its",
             " reduced cell as described in the INTERNATIONAL TABLES FOR CRYSTALLOGRAPHY",
             " Volume A, p. 746",
             " Note that more than one lattice character may have the same BRAVAIS LATTICE.",
             "",
             " A lattice character is marked \"*\" to indicate a lattice consistent with the",
             " reduced cell of the given lattice. These marked lattices must have low",
             " values for the QUALITY OF FIT and their implicated UNIT CELL CONSTANTS",
             " should not violate the ideal values by more than",
         })
        report.line(text);
    report.line(axis_line(axis_error));
    report.line(angle_line(angle_error));
    for (const char* text : {
             "",
             " The REINDEXING TRANSFORMATION REIDX() consists of 12 integers that relate",
             " original indices H,K,L to the indices H',K',L' with respect to the new cell.",
             "    H'=(REIDX(1)*H+REIDX( 2)*K+REIDX( 3)*L)/IDXV+REIDX( 4)",
             "    K'=(REIDX(5)*H+REIDX( 6)*K+REIDX( 7)*L)/IDXV+REIDX( 8)",
             "    L'=(REIDX(9)*H+REIDX(10)*K+REIDX(11)*L)/IDXV+REIDX(12)",
             " The value of the integer IDXV depends on the lattice type of the crystal; IDXV is",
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
    // The entries themselves stay in table order; the order array, holding indices from 0, brings
    // the best fit to the top of the printed list.
    for (std::int32_t k : lat.order) {
        const latsym_character& e = lat.entries[std::size_t(k)];
        const tk::cell_constants& c = e.fit.cell;
        const tk::symmetry_operator_record& r = e.reidx;
        report.line(entry_line(e.marked ? "*" : " ", e.fit.character, e.fit.bravais, e.fit.quality, c[0], c[1], c[2],
                               c[3], c[4], c[5], r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10],
                               r[11]));
    }
}

// The toolkit's table of Bravais types and space groups, below a heading of this report's own.
void write_bravais_table(tk::report_sink& report)
{
    report.line("");
    report.line(" LATTICE SYMMETRY IMPLICATED BY SPACE GROUP SYMMETRY ");
    report.line("");
    report.line(" BRAVAIS-            POSSIBLE SPACE-GROUPS FOR PROTEIN CRYSTALS");
    // The first four rows of the shared table are skipped, as the lines above take their place;
    // the table must have at least that many.
    const std::span<const std::string_view> rows(tk::bravais_space_group_table);
    for (std::string_view text : rows.subspan(4)) report.line(text);
}

// Ends a run whose report is already open. The lines are written and flushed before the throw, so
// they are in the file however the exception is handled further up, and the new error carries the
// flag for already reported lines so that they need not be printed again.
[[noreturn]] void report_failure(tk::report_sink& report, const fatal_error& e)
{
    for (const std::string& l : e.lines()) report.both(l);
    report.flush();
    throw fatal_error(e.lines(), 1, true);
}

}  // namespace

// Each "=" on a line must be claimed by one of the four keywords. The values go straight into the
// result, so a later line overwrites an earlier one and a keyword that does not occur keeps its
// zeros.
latsym_input read_latsym_input(std::FILE* f)
{
    latsym_input in;
    keyword_line line;
    for (;;) {
        const line_status st = read_keyword_line(f, input_buffer, true, line);
        if (st == line_status::end_of_file) break;
        if (st == line_status::error) throw fatal_error(cannot_read);
        if (line.equals == 0) continue;
        // Counts down as keywords are found. A line that has SPACE_GROUP_NUMBER= twice starts at
        // 2, the keyword is looked up once, and the 1 left over makes the line illegal.
        int unexplained = line.equals;
        // Built only when needed: the offending line without its trailing blanks, then the
        // message.
        const auto illegal = [&line] {
            return fatal_error(std::vector<std::string>{std::string(rtrim(line.buf)), illegal_keyword});
        };
        // The length of the span tells how many numbers are wanted, one or six. The range handed
        // over runs to the end of the line, past any further keyword.
        const auto take = [&](std::string_view key, auto values) {
            const int p = find_keyword(line, key, 1, line.end);
            if (p == 0) return;
            --unexplained;
            switch (read_values(line.range(p + int(key.size()), line.end), values)) {
            case value_status::ok: return;
            case value_status::ran_out: throw illegal();
            case value_status::unreadable: throw illegal();  // a word or nan where a number belongs
            }
        };
        // The leading blank belongs to the key: without it, SPACE_GROUP_NUMBER= would also be
        // found inside TEST_SPACE_GROUP_NUMBER=, and likewise for the cell constants.
        take(" SPACE_GROUP_NUMBER=", std::span<std::int32_t>(&in.space_group, 1));
        take(" UNIT_CELL_CONSTANTS=", std::span<float>(in.cell));
        take(" TEST_SPACE_GROUP_NUMBER=", std::span<std::int32_t>(&in.test_space_group, 1));
        take(" TEST_UNIT_CELL_CONSTANTS=", std::span<float>(in.test_cell));
        if (unexplained != 0) throw illegal();
    }
    // A cell beyond the lengths of the geometry files is refused before its reciprocal underflows.
    for (const tk::cell_constants* c : {&in.cell, &in.test_cell}) {
        // Checked after the last line, so only the final values count. The address of the cell
        // decides whether the message names the TEST_ keyword.
        const std::string problem = toolkit::cell_problem(*c);
        if (!problem.empty())
            throw fatal_error(" !!! ERROR !!! ILLEGAL VALUE: " + std::string(c == &in.test_cell ? "TEST_" : "") + problem);
    }
    return in;
}

// Goes from the given cell to a reduced basis, fits the lattice characters to that basis, and then
// ranks and marks them. Two bases run through the whole function: r0, the reciprocal basis of the
// given cell, and b1, the reduced direct basis with its vectors as rows. Failures are thrown, so a
// returned analysis is complete.
latsym_analysis analyse_latsym_lattice(const latsym_input& in, float axis_error, float angle_error)
{
    latsym_analysis lat;
    const tk::inverted_cell reciprocal = tk::invert_cell(in.cell);
    // Written this way round so that a NaN volume is refused along with zero.
    if (!(reciprocal.volume > 0)) throw fatal_error(illegal_cell);
    const matrix3 r0 = tk::standard_basis(reciprocal.cell);
    const matrix3 d0 = tk::invert_matrix(r0).inverse;

    // Without a space group the code stays 0, a primitive lattice, and the cell is not checked
    // against a crystal system.
    std::int32_t centring = 0;
    if (in.space_group > 0) {
        const tk::space_group_lookup sg = tk::look_up_space_group(tk::xsymy_mode::rotations, in.cell, in.space_group);
        if (sg.system < 1) throw fatal_error(illegal_cell);
        centring = sg.centring;
    }
    // The centring code is used directly as an index and must lie in 0 to 6; code 1 (C) gives 2
    // points, code 6 (F) gives 4.
    const std::int32_t n = lattice_points[centring];
    lat.idxv = n;

    const tk::reduced_basis buerger = tk::reduce_basis(centring, r0);
    if (buerger.status != 0) throw fatal_error(illegal_cell);
    // Turned to vectors as rows, so that an integer matrix multiplied from the left forms new
    // lattice vectors from them.
    const matrix3 bred = transpose(buerger.basis);
    const tk::lattice_character_list first = tk::niggli(bred);
    if (first.status != 0) throw fatal_error(illegal_cell);
    // Of the two triclinic characters the better one (character 44 only when strictly
    // better) fixes the reduced basis on which the table is made.
    const tk::lattice_character_fit& c31 = first.entries[30];
    const tk::lattice_character_fit& c44 = first.entries[43];
    // A tie keeps character 31. The second fit below is made on this new basis, and the entries of
    // the first one are not used again.
    const matrix3 b1 = tk::mat_mul(rotation_part(c44.quality < c31.quality ? c44.transformation : c31.transformation), bred);
    const tk::lattice_character_list list = tk::niggli(b1);
    if (list.status != 0) throw fatal_error(illegal_cell);
    // A positive determinant is required, so the reduced basis must be right-handed and not
    // degenerate.
    const tk::inverted_matrix b1_inverse = tk::invert_matrix(b1);
    if (!(b1_inverse.determinant > 0)) throw fatal_error(illegal_cell);
    const matrix3& a1 = b1_inverse.inverse;
    lat.reduced = transpose(b1);
    lat.reduced_cell = tk::metric(lat.reduced).cell;

    // Expresses the vectors of the given cell in the reduced basis. They are lattice vectors, so
    // the elements must be whole numbers, and rounding removes the noise of the float arithmetic.
    matrix3 t0 = tk::mat_mul(d0, a1);
    for (float& v : t0) v = float(std::lround(v));
    // The determinant is the ratio of the two cell volumes, which must equal the lattice points
    // per given cell: 2 for a body-centred cell, 1 for a primitive one. Anything else means that
    // the reduction lost or gained lattice points.
    if (std::lround(tk::invert_matrix(t0).determinant) != n) throw fatal_error(symmetry_failure);

    for (std::size_t k = 0; k < lat.entries.size(); ++k) {
        latsym_character& e = lat.entries[k];
        e.fit = list.entries[k];
        // The transformation leads from the reduced basis to the conventional cell; multiplied
        // with b1 it gives that cell's direct vectors, which r0 then relates to the given cell.
        e.reidx = reindexing(tk::mat_mul(rotation_part(e.fit.transformation), b1), r0, n);
        const std::int32_t system = crystal_system_of(e.fit);
        if (system == tk::crystal_system::none) throw fatal_error(illegal_cell);
        e.constrained = tk::constrain_cell(system, e.fit.cell);
        e.marked = within_tolerances(e.constrained, e.fit.cell, axis_error, angle_error);
    }

    // The qualities are copied into an array of their own as sort keys, and order starts as 0, 1,
    // 2 and so on. The sort rearranges order, not the entries.
    std::array<float, toolkit::lattice_character_count> quality{};
    for (std::size_t k = 0; k < quality.size(); ++k) {
        quality[k] = lat.entries[k].fit.quality;
        lat.order[k] = std::int32_t(k);
    }
    tk::index_sort_by_signed_key(1.0f, quality, lat.order);
    // The best fit is always a candidate. The threshold is the quality of the last of the
    // unbroken run of marks from the top, at most 100; nothing above it stays marked.
    lat.entries[std::size_t(lat.order[0])].marked = true;
    // If the sorted qualities are 0, 1.2, 3.5 and 60 and all but the third are marked, the run
    // ends at 1.2 and the entry at 60 loses its mark.
    float threshold = 0;
    for (std::int32_t k : lat.order) {
        if (!lat.entries[std::size_t(k)].marked) break;
        threshold = lat.entries[std::size_t(k)].fit.quality;
    }
    // With a best quality of 150 the threshold becomes 100, and then the first entry loses its
    // mark as well.
    threshold = std::min(threshold, 100.0f);
    for (latsym_character& e : lat.entries)
        if (e.fit.quality > threshold) e.marked = false;
    return lat;
}

// No test space group and a test cell without volume both return an untested result, which is not
// an error; an unknown space group or a failed match is thrown.
latsym_test test_latsym_description(const latsym_input& in, const latsym_analysis& lattice)
{
    latsym_test out;
    if (in.test_space_group < 1) return out;
    const tk::inverted_cell reciprocal = tk::invert_cell(in.test_cell);
    if (!(reciprocal.volume > 0)) return out;
    const tk::cell_basis rt = tk::standard_basis(reciprocal.cell);
    const tk::space_group_lookup sg =
        tk::look_up_space_group(tk::xsymy_mode::rotations, in.test_cell, in.test_space_group);
    if (sg.system < 1) throw fatal_error(illegal_cell);
    // The reciprocal basis of the reduced cell, vectors one after the other.
    const tk::cell_basis a1 = tk::invert_matrix(transpose(lattice.reduced)).inverse;
    tk::basis_match_list found = tk::match_bases(sg.centring, sg.rotations, rt, a1, 16);
    // A negative count is a failure of the matching itself, zero means that it ran and found no
    // basis that fits.
    if (found.count < 0) throw fatal_error(symmetry_failure);
    if (found.count == 0) throw fatal_error(unexplained_test);
    // Set only once a match exists, so the report can rely on it to decide whether to print the
    // section.
    out.tested = true;
    out.solutions = std::move(found.solutions);
    return out;
}

// Each part is written as soon as its results exist. When the test of the alternative description
// fails, the character table and the Bravais table are therefore already in the report, above the
// error lines.
void write_latsym_report(tk::report_sink& report, float axis_error, float angle_error, const latsym_input& in)
{
    write_banner(report, in);
    latsym_analysis lat;
    try {
        lat = analyse_latsym_lattice(in, axis_error, angle_error);
    } catch (const fatal_error& e) {
        report_failure(report, e);
    }
    write_characters(report, axis_error, angle_error, lat);
    write_bravais_table(report);

    latsym_test test;
    try {
        test = test_latsym_description(in, lat);
    } catch (const fatal_error& e) {
        report_failure(report, e);
    }
    // Without a test the report ends after the Bravais table.
    if (!test.tested) return;

    static const fortran_format testing_line("(' testing ',F7.2,2F9.2,3F8.3)");
    static const fortran_format solution_line("(I5,2X,3F9.2,3F8.3)");
    const tk::cell_constants& t = in.test_cell;
    report.line("");
    report.line(" TESTING COMPATIBILITY WITH ALTERNATIVE DESCRIPTION");
    report.line(" " + std::string(50, '-'));
    report.line(testing_line(t[0], t[1], t[2], t[3], t[4], t[5]));
    report.line(" fit #");
    for (std::size_t k = 0; k < test.solutions.size(); ++k) {
        // The ideal basis is reciprocal, so its inverse holds the direct vectors as rows; the
        // transpose lines them up for metric(), which gives the cell constants.
        const tk::inverted_matrix direct = tk::invert_matrix(test.solutions[k].ideal);
        // This check lies outside the try blocks and so reports its own failure.
        if (!(direct.determinant > 0)) report_failure(report, fatal_error(illegal_cell));
        const tk::cell_constants c = tk::metric(transpose(direct.inverse)).cell;
        // Solutions are numbered from 1 and keep the order in which the matching returned them.
        report.line(solution_line(std::int32_t(k + 1), c[0], c[1], c[2], c[3], c[4], c[5]));
    }
}

int latsym_program()
{
    const input_file f = open_input_file(input_name);
    if (!f) throw fatal_error(cannot_read);
    const latsym_input in = read_latsym_input(f.get());
    tk::report_sink report(report_name);
    write_latsym_report(report, latsym_axis_error, latsym_angle_error, in);
    report.close();
    return 0;
}

}  // namespace qem::celltools

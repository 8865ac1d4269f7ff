// Lattice characters of the refined lattice, the solution in a given space group, and the
// table of the largest oscillation range.
#include "indexing/lattice_characters_stage.hpp"

#include <algorithm>
#include <cmath>

#include "indexing/vazadu_report.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/lattice_character.hpp"
#include "toolkit/reduced_cell.hpp"
#include "toolkit/sorting.hpp"
#include "toolkit/text.hpp"

namespace qem::indexing {

namespace {

using toolkit::fortran_format;

// Plain substring search. The callers put a blank in front of the keyword, as in " CELL", so that
// it is found only at the start of a word of the list; the end of the word is not checked, and "
// CELL" is also found in " CELLX".
bool names(std::string_view list, std::string_view word) { return list.find(word) != std::string_view::npos; }

// The last sentence breaks off at "by more than" because format_lattice_characters completes it
// with the two tolerance lines that must follow directly.
constexpr std::string_view character_header[] = {
    "",
    " *********** DETERMINATION OF LATTICE CHARACTER AND BRAVAIS LATTICE ***********",
    "",
    " The CHARACTER OF A LATTICE is defined by the metrical parameters of its",
    " reduced cell as described in the INTERNATIONAL TABLES FOR CRYSTALLOGRAPHY",
    " Volume A, p. 746 (KLUWER ACADEMIC PUBLISHERS, DORDRECHT/BOSTON/LONDON, 1989).",
    " Note that more than one lattice character may have the same BRAVAIS LATTICE.",
    "",
    " !!! WARNING !!! For unknown crystals an augmented lattice basis may have been",
    "                 constructed that could obscure the recognition of the correct",
    "                 unit cell. See: \"merged subtrees\" in this file (VAZADU.LP).",
    "",
    " A lattice character is marked \"*\" to indicate a lattice consistent with the",
    " observed locations of the diffraction spots. These marked lattices must have",
    " low values for the QUALITY OF FIT and their implicated UNIT CELL CONSTANTS",
    " should not violate the ideal values by more than",
};


// Puts a line feed between lines and none after the last one, so a caller that goes on with other
// text has to add its own line feed first.
void append_lines(std::string& out, std::span<const std::string_view> lines)
{
    for (std::string_view l : lines) {
        if (!out.empty()) out += '\n';
        out += l;
    }
}

// The block after which the step ends when the given cell matches no basis of the lattice.
[[noreturn]] void given_cell_too_inaccurate(toolkit::report_sink& report)
{
    const std::string lines[] = {
        "",
        " !!! ERROR !!! GIVEN CELL CONSTANTS TOO INACCURATE.",
        " YOU MAY BE LUCKY TO FIND BETTER CELL PARAMETERS FOR YOUR  BRAVAIS-LATTICE ",
        " IN THE TABLE PRINTED ABOVE. CHANGE THE CELL CONSTANTS IN \"QEM.INP\"",
        " AND REPEAT THE \"VAZADU\"-STEP.",
    };
    // The function is declared noreturn, so fatal_lines must leave by an exception or by ending
    // the program. The callers rely on this and use the match list afterwards without a further
    // test.
    report.fatal_lines(lines);
}

// Expects the three vectors one after the other, x y z of the a-axis first. Callers that hold a
// column-order matrix convert it with direct_axes_rows beforehand. The slashes at both ends of the
// format give an empty line before and after the block.
std::string format_axes_block(const toolkit::cell_basis& rows)
{
    static const fortran_format f(
        "(/,' UNIT_CELL_A-AXIS=',3F10.3,/,' UNIT_CELL_B-AXIS=',3F10.3,/,' UNIT_CELL_C-AXIS=',3F10.3,/)");
    return f(rows[0], rows[1], rows[2], rows[3], rows[4], rows[5], rows[6], rows[7], rows[8]);
}

// The refined values, the segment blocks (several segments only) and the convergence warning
// of one refinement; the values to the report only, the warning also to standard output when
// `warn_console` is set.
void report_refinement(toolkit::report_sink& report, const toolkit::refinement_result& r, std::string_view job,
                       std::span<const std::string> segment_jobs, const vazadu_geometry& g, const crystal_solution& s,
                       bool warn_console)
{
    // The values are written without looking at r.status, so a failed refinement still leaves its
    // numbers in the report; the callers test the status after this call.
    put_block(report, format_refined_values(r, job, g, s), false);
    if (g.segments.size() > 1) put_block(report, format_segment_blocks(r, segment_jobs, g), false);
    const std::string warning = format_convergence_warning(r.shift);
    if (!warning.empty()) put_block(report, warning, warn_console);
}

// The matches of which no earlier one is the same setting turned by a rotation of the space
// group (M' = M R): equally good members of one class can otherwise come back twice.
std::vector<toolkit::basis_match> distinct_settings(const std::vector<toolkit::basis_match>& matches,
                                                    std::span<const toolkit::rotation_record> rotations)
{
    // The first match is always kept, and each later one is compared with the kept ones only. That
    // is enough because the rotations form a group: a setting equivalent to a dropped match is
    // equivalent to the kept match that caused the drop.
    std::vector<toolkit::basis_match> out;
    for (const toolkit::basis_match& m : matches) {
        bool seen = false;
        for (const toolkit::basis_match& kept : out) {
            for (const toolkit::rotation_record& r : rotations) {
                toolkit::index_matrix mr;
                for (int i = 0; i < 3; ++i)
                    for (int j = 0; j < 3; ++j) {
                        // Element (i, j) of M R for the kept match. The arithmetic is in integers,
                        // so the comparison with m.index below is exact and needs no tolerance.
                        std::int32_t v = 0;
                        for (int k = 0; k < 3; ++k)
                            v += kept.index[static_cast<std::size_t>(3 * i + k)] * r[static_cast<std::size_t>(3 * k + j)];
                        mr[static_cast<std::size_t>(3 * i + j)] = v;
                    }
                if (mr == m.index) seen = true;
            }
            // Catches a plain repetition even if the rotation list is empty or does not contain
            // the identity.
            if (m.index == kept.index) seen = true;
        }
        if (!seen) out.push_back(m);
    }
    return out;
}

// Warns when the final lattice allows further bases that match the final cell, and lists them.
void check_uniqueness(toolkit::report_sink& report, const given_cell& given, const crystal_solution& s)
{
    // Uses the constants and orientation as they stand after the last refinement, so this check
    // has to come after it. The final lattice is matched against its own reduced basis, and
    // further distinct matches mean that the same lattice can be described by other axes.
    const toolkit::matrix3 a = reciprocal_basis(s);
    const toolkit::reduced_basis reduced = toolkit::reduce_basis(given.centring, a);
    const toolkit::matrix3 observed = dual_basis(reduced.basis);
    const toolkit::basis_match_list m = toolkit::match_bases(given.centring, given.rotations, a, observed, 16);
    if (m.count <= 0) given_cell_too_inaccurate(report);
    const std::vector<toolkit::basis_match> distinct = distinct_settings(m.solutions, given.rotations);
    // A single setting leaves no choice, and nothing is printed.
    if (distinct.size() == 1) return;
    std::string out;
    constexpr std::string_view warning[] = {
        "",
        " !!! WARNING !!! SOLUTION MAY NOT BE UNIQUE.",
        " OTHER POSSIBLE SOLUTIONS CAN BE TRIED IN THE \"VODIDAZ\" STEP",
        " BY SPECIFYING ALTERNATIVE SETS OF UNIT CELL BASIS VECTORS:",
    };
    append_lines(out, warning);
    // Starts at 1 because the first setting is not an alternative: with three distinct settings
    // two blocks are printed. The matched bases are reciprocal, hence the inversion before the
    // direct axes are formatted.
    for (std::size_t j = 1; j < distinct.size(); ++j) {
        out += '\n';
        out += format_axes_block(direct_axes_rows(toolkit::invert_matrix(distinct[j].ideal).inverse));
    }
    put_block(report, out, true);
}

// Re-indexes the space-group-1 solution in the given space group, refines it, indexes the
// spots and optionally refines the segments.
final_solution given_space_group_solution(toolkit::report_sink& report, const vazadu_arguments& args,
                                          const given_cell& given, std::string_view refine_list, vazadu_geometry& g,
                                          crystal_solution& s, vazadu_spots& spots)
{
    const std::size_t n = spots.size();
    put_block(report, given_solution_heading(given.origin_flag == 1), false);

    // At this point s must still hold the space-group-1 solution, because the match relates the
    // given cell to that basis. The assignments to s further down overwrite it.
    const toolkit::basis_match_list m =
        toolkit::match_bases(given.centring, given.rotations, given.reciprocal_basis, reciprocal_basis(s), 16);
    // Zero means that the search ran but nothing fitted, which the user can cure with better cell
    // constants. A negative count is a failure of the search itself and gets its own message.
    if (m.count == 0) given_cell_too_inaccurate(report);
    if (m.count < 0) report.fatal("DIMENSION OF DIFFERENCE VECTOR SET < 3.");

    // With basis vectors given, the equivalent basis whose orientation is closest to them.
    std::size_t chosen = 0;
    // The comparison is strict, so the earliest of equally good matches wins. Without given basis
    // vectors the first match is taken.
    if (given.origin_flag == 1)
        for (std::size_t j = 1; j < m.solutions.size(); ++j)
            if (m.solutions[j].score > m.solutions[chosen].score) chosen = j;
    // The index transformation and the ideal basis below must come from the same match, otherwise
    // the transformed indices would not belong to the new axes.
    const toolkit::reindex_matrix reindex = reindex_of_match(m.solutions[chosen]);

    const toolkit::constrained_orientation o =
        toolkit::constrained_reciprocal_cell(given.crystal_system, m.solutions[chosen].ideal);
    if (o.status != 0) report.fatal("ILLEGAL SPACE GROUP OR UNIT CELL.");
    s.orientation = o.rotation;
    s.reciprocal_cell = o.cell;
    s.space_group = given.space_group;
    // Chooses the starting values. If basis vectors are given and the orientation is not refined,
    // both orientation and cell are taken from those vectors, even when " CELL" is in the list.
    // Otherwise the matched orientation stays, and the given cell constants replace the matched
    // ones unless the cell is to be refined.
    if (!names(refine_list, " ORIENTATION") && given.origin_flag == 1) {
        const toolkit::constrained_orientation fixed_basis =
            toolkit::constrained_reciprocal_cell(given.crystal_system, given.reciprocal_basis);
        s.orientation = fixed_basis.rotation;
        s.reciprocal_cell = fixed_basis.cell;
    } else if (!names(refine_list, " CELL")) {
        s.reciprocal_cell = given.reciprocal_cell;
    }

    // The first refinement gets one blank job per segment, so segment parameters are left to the
    // second refinement, when the spots have indices in the given space group.
    const std::vector<std::string> blank_jobs(g.segments.size(), fixed("", 80));
    // The spots still carry indices of the space-group-1 basis here, which is why this call needs
    // the reindexing matrix.
    const toolkit::refinement_result first =
        refine_solution(refine_list, blank_jobs, given.crystal_system, reindex, spots, n, g, s);
    // Reported before the status test, so that the values of a failed refinement can be read in
    // the report.
    report_refinement(report, first, refine_list, blank_jobs, g, s, true);
    if (first.status <= 0) refinement_failed(report, first.status);

    // Gives the spots new indices on the axes of the given cell. A positive status is the number
    // of indexed spots and is used as such for the indexed fraction below; zero or less ends the
    // step.
    const toolkit::spot_indexing_result indexed =
        index_spots(g, s, given.centring, args.max_error_spot, args.max_error_spindle, spots, n);
    put_block(report, format_indexing_summary(given.space_group, indexed, n), false);
    if (indexed.status <= 0) report.fatal("CANNOT INDEX REFLECTIONS");

    std::string job(refine_list);
    std::vector<std::string> segment_jobs = blank_jobs;
    // The test is on the user's full list in args.refine, not on refine_list. With " SEGMENT"
    // present the job is replaced, not extended, so the last refinement does not repeat the
    // keywords of the first.
    if (names(args.refine, " SEGMENT")) {
        job = fixed(" SEGMENT", 80);
        segment_jobs = g.segment_refine;
    }
    // The identity is required here: index_spots has already set indices on the new axes, and
    // applying the reindexing matrix again would transform them twice.
    const toolkit::refinement_result last =
        refine_solution(job, segment_jobs, given.crystal_system, toolkit::identity_reindex, spots, n, g, s);
    put_block(report, start_of_integration_heading(), false);
    // The convergence warning of this refinement goes to the report alone, unlike that of the
    // first.
    report_refinement(report, last, job, segment_jobs, g, s, false);
    if (last.status <= 0) refinement_failed(report, last.status);

    final_solution out;
    out.space_group = given.space_group;
    out.centring = given.centring;
    // For example 2400 indexed spots of 3000 give 0.8. The test on n avoids a division by zero.
    out.indexed_fraction = n > 0 ? static_cast<float>(indexed.status) / static_cast<float>(n) : 0.0f;
    out.rms_position = last.rms_position;

    // Comes last because it needs the final s. It can still end the step if the refined lattice no
    // longer matches the given cell.
    check_uniqueness(report, given, s);
    return out;
}

}  // namespace

// Only the first letter of the Bravais type counts, so the centring letter has no influence. A
// result of 0 stands for an empty or unknown type, which mark_lattice_characters turns into status
// -2.
std::int32_t bravais_crystal_system(std::string_view bravais, const toolkit::cell_constants& cell)
{
    if (bravais.empty()) return 0;
    switch (bravais[0]) {
    case 'a': return toolkit::crystal_system::triclinic;
    case 'm': return toolkit::crystal_system::monoclinic_b;
    case 'o': return toolkit::crystal_system::orthorhombic;
    case 't': return toolkit::crystal_system::tetragonal;
    case 'c': return toolkit::crystal_system::cubic;
    case 'h':
        // The letter h covers two systems, told apart by the angles. With 90, 90, 120 degrees
        // gamma differs by 30 from the others and the cell is hexagonal; with 61, 60.5, 60 the
        // largest difference is 1 and it is rhombohedral.
        return std::max(std::fabs(cell[5] - cell[3]), std::fabs(cell[5] - cell[4])) < 2.0f
                   ? toolkit::crystal_system::rhombohedral
                   : toolkit::crystal_system::hexagonal;
    default: return 0;
    }
}

// Works in two passes: each character is first judged alone against its ideal cell, then the marks
// are corrected along the rows sorted by quality of fit. On failure the table has a negative
// status and no rows.
lattice_character_table mark_lattice_characters(const toolkit::lattice_character_list& fit, float max_axis_error,
                                                float max_angle_error)
{
    lattice_character_table table;
    if (fit.status != 0) {
        table.status = -1;
        return table;
    }
    constexpr int n = toolkit::lattice_character_count;
    std::vector<lattice_character_row> rows(n);
    std::vector<float> quality(n);
    for (int j = 0; j < n; ++j) {
        const toolkit::lattice_character_fit& c = fit.entries[static_cast<std::size_t>(j)];
        lattice_character_row& r = rows[static_cast<std::size_t>(j)];
        r.character = c.character;
        r.bravais = c.bravais;
        r.quality = c.quality;
        r.cell = c.cell;
        quality[static_cast<std::size_t>(j)] = c.quality;
        const std::int32_t system = bravais_crystal_system(c.bravais, c.cell);
        if (system == 0) {
            table.status = -2;
            return table;
        }
        // The cell with the constraints of its crystal system imposed; the distance of the
        // observed cell from it decides about the mark.
        const toolkit::cell_constants ideal = toolkit::constrain_cell(system, c.cell);
        bool consistent = true;
        // The axis tolerance is relative, the angle tolerance below is in degrees. With 0.03 an
        // axis of 78 may differ from its ideal value by 2.34, so an ideal value of 79 is accepted.
        // A difference equal to the tolerance still passes.
        for (int i = 0; i < 3; ++i)
            if (std::fabs(c.cell[i] - ideal[i]) > max_axis_error * c.cell[i]) consistent = false;
        for (int i = 3; i < 6; ++i)
            if (std::fabs(c.cell[i] - ideal[i]) > max_angle_error) consistent = false;
        r.marked = consistent;
    }

    std::vector<std::int32_t> order(n);
    for (int j = 0; j < n; ++j) order[static_cast<std::size_t>(j)] = j;
    // Sorts indices and leaves rows and quality in place, so both stay addressable by the same
    // number. The threshold below needs the best fit, the lowest value, in front.
    toolkit::index_sort_by_signed_key(1.0f, quality, order);

    table.rows.reserve(n);
    for (const std::int32_t j : order) table.rows.push_back(rows[static_cast<std::size_t>(j)]);
    // The best fit is marked even if it misses the tolerances, so the run of marked rows below has
    // at least one member.
    table.rows.front().marked = true;
    float t = table.rows.front().quality;
    // Takes the quality of the last row before the first unmarked one. Qualities 0, 2.1, 5, 60
    // with the third row unmarked give t = 2.1, and the fourth row then loses its mark although
    // its cell was within the tolerances.
    for (const lattice_character_row& r : table.rows) {
        if (!r.marked) break;
        t = r.quality;
    }
    // Caps the threshold: a run of marked rows with 0, 3 and 120 gives 100, and the row with 120
    // is unmarked. The cap holds for the first row too.
    t = std::min(t, 100.0f);
    for (lattice_character_row& r : table.rows)
        if (r.quality > t) r.marked = false;
    return table;
}

std::string format_lattice_characters(const lattice_character_table& table, float max_axis_error,
                                      float max_angle_error)
{
    static const fortran_format axis_line("(' MAXIMUM_ALLOWED_CELL_AXIS_RELATIVE_ERROR=',F6.2)");
    static const fortran_format angle_line("(' MAXIMUM_ALLOWED_CELL_ANGLE_ERROR=',F14.1,' (Degrees)')");
    static const fortran_format row("(1X,A1,I4,8X,A2,F13.1,F10.1,2F7.1,3F6.1)");
    static const fortran_format explanation(
        "(/,' For protein crystals the possible space group numbers',' corresponding  to',/,"
        "' each Bravais-type are given below for your',' convenience. Note, that',/,"
        "' reflection integration is based only',' on orientation and metric of the',/,"
        "' lattice. It does not',' require knowledge of the correct space group!',/,"
        "' Thus, if no',' such information is provided by the user in QEM.INP,',/,"
        "' reflections are integrated assuming a triclinic reduced cell',' lattice;',/,"
        "' the space group is assigned automatically or by the',' user in the last',/,"
        "' step (VODIDAZ) when integrated intensities',' are available.',/)");
    std::string out;
    append_lines(out, character_header);
    // Needed because append_lines ends without a line feed; the same holds for the other line
    // feeds added between the parts.
    out += '\n';
    axis_line.append(out, max_axis_error);
    out += '\n';
    angle_line.append(out, max_angle_error);
    constexpr std::string_view column_heads[] = {
        "",
        "  LATTICE-  BRAVAIS-   QUALITY  UNIT CELL CONSTANTS (ANGSTROEM & DEGREES)",
        " CHARACTER  LATTICE     OF FIT      a      b      c   alpha  beta gamma",
        "",
    };
    append_lines(out, column_heads);
    // Prints the rows in the order of the table, best fit first, as mark_lattice_characters left
    // them.
    for (const lattice_character_row& r : table.rows) {
        out += '\n';
        const std::string_view mark = r.marked ? "*" : " ";
        row.append(out, mark, r.character, r.bravais, r.quality, r.cell[0], r.cell[1], r.cell[2], r.cell[3], r.cell[4],
                   r.cell[5]);
    }
    out += '\n';
    explanation.append(out);
    append_lines(out, toolkit::bravais_space_group_table);
    return out;
}

// Returns degrees of rotation per Angstrom of resolution: 57.2958 (degrees per radian) divided by
// the longest extent of a cell axis perpendicular to e. An axis of 100 at right angles to the
// spindle gives 0.573. The vector e must have unit length, since its projection is used without
// normalizing.
float perpendicular_width(const crystal_solution& s, const toolkit::vec3& e)
{
    const toolkit::cell_constants cell = toolkit::invert_cell(s.reciprocal_cell).cell;
    const toolkit::cell_basis axes = direct_axes_rows(direct_axes(s).inverse);
    float q = 0;
    for (int i = 0; i < 3; ++i) {
        const float* a = &axes[static_cast<std::size_t>(3 * i)];
        const float norm = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        // Only the direction is taken from the axis vector; its length comes from the cell
        // constants. The component along e is removed by Pythagoras below.
        const float along = norm > 0 ? cell[static_cast<std::size_t>(i)] * (a[0] * e[0] + a[1] * e[1] + a[2] * e[2]) / norm : 0.0f;
        const float length = cell[static_cast<std::size_t>(i)];
        q = std::max(q, length * length - along * along);
    }
    // Zero when no axis has a component perpendicular to e, which avoids a division by zero; the
    // table then shows zeros.
    return q > 0 ? 57.2958f / std::sqrt(q) : 0.0f;
}

std::string format_oscillation_table(float width)
{
    static const fortran_format head(
        "(/,' Maximum oscillation range to prevent angular overlap',' at high resolution limit',/,"
        "' assuming zero (!) mosaicity.',/,' Maximum oscillation range  High resolution limit',/,"
        "'         (degrees)               (Angstrom)')");
    static const fortran_format row("(F18.2,F24.2)");
    std::string out = head();
    // The allowed range is proportional to the resolution limit. A width of 0.573 gives 2.29,
    // 1.72, 1.15 and 0.57 degrees for 4, 3, 2 and 1 Angstrom.
    for (const float d : {4.0f, 3.0f, 2.0f, 1.0f}) {
        out += '\n';
        row.append(out, width * d, d);
    }
    return out;
}

toolkit::reindex_matrix reindex_of_match(const toolkit::basis_match& m)
{
    // Row i of the match gives matched vector i in terms of the reference vectors, so a lattice
    // vector with indices h on the observed basis has indices M^T h on the matched one.
    toolkit::reindex_matrix r{};
    // Writes the transpose of M in rows of four; the fourth element of each row stays 0 from the
    // initialization, so no constant is added to an index. With M rows (1 1 0), (0 1 0), (0 0 1)
    // the indices 1 2 3 become 1 3 3.
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) r[static_cast<std::size_t>(4 * j + i)] = m.index[static_cast<std::size_t>(3 * i + j)];
    return r;
}

// Works in both directions, since the dual of the dual is the basis itself. Orthogonal vectors of
// lengths 10, 20 and 40 give 0.1, 0.05 and 0.025. The three vectors must be linearly independent
// for the inverse to exist.
toolkit::matrix3 dual_basis(const toolkit::cell_basis& direct)
{
    // With the direct vectors as the rows of D, the columns of D^-1 are the dual vectors.
    toolkit::matrix3 rows{};
    // The matrix is stored by columns and the input by vectors, so this transposition makes vector
    // i row i of D.
    for (int i = 0; i < 3; ++i)
        for (int x = 0; x < 3; ++x) rows[static_cast<std::size_t>(3 * x + i)] = direct[static_cast<std::size_t>(3 * i + x)];
    return toolkit::invert_matrix(rows).inverse;
}

final_solution lattice_character_stage(toolkit::report_sink& report, const vazadu_arguments& args,
                                       const given_cell& given, std::string_view refine_list, vazadu_geometry& g,
                                       crystal_solution& s, vazadu_spots& spots, const space_group_one_figures& sg1)
{
    // Taken before anything else because given_space_group_solution changes s. The oscillation
    // table at the end therefore describes the cell with which the stage was entered.
    const float width = perpendicular_width(s, g.experiment.rotation_axis);

    // The characters are also derived from the incoming lattice, so the table is in the report
    // before a given cell can fail to match; the error text refers to the table printed above it.
    const toolkit::lattice_character_list fit = toolkit::niggli(direct_axes(s).inverse);
    const lattice_character_table table =
        mark_lattice_characters(fit, args.max_cell_axis_error, args.max_cell_angle_error);
    if (table.status != 0) report.fatal("ILLEGAL REDUCED CELL");
    put_block(report, format_lattice_characters(table, args.max_cell_axis_error, args.max_cell_angle_error), false);

    final_solution out;
    if (given.space_group > 0) {
        out = given_space_group_solution(report, args, given, refine_list, g, s, spots);
    } else {
        // Without a given space group the lattice is left as it came in: s and the spots are not
        // touched, and the figures are those of the space-group-1 run.
        out.space_group = 1;
        out.centring = toolkit::lattice_centring::P;
        out.indexed_fraction =
            spots.size() > 0 ? static_cast<float>(sg1.indexed) / static_cast<float>(spots.size()) : 0.0f;
        out.rms_position = sg1.rms_position;
    }

    put_block(report, format_oscillation_table(width), false);
    return out;
}

}  // namespace qem::indexing

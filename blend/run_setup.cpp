// The set-up after the last line of QEMBLEND.INP: it completes the tables from the input file
// headers and checks what only the whole input can tell.
#include <cmath>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "blend/blend_input.hpp"
#include "blend/index_settings.hpp"
#include "blend/input_header.hpp"
#include "formats/geometry_file.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/reflection_symmetry.hpp"
#include "toolkit/space_group.hpp"

namespace qem::blend {

namespace {

using toolkit::fortran_format;
using toolkit::report_sink;

// Puts the shared prefix before a one-line message; messages with a layout of their own go through
// stop_exact, which adds nothing.
[[noreturn]] void stop_free(report_sink& lp, std::string_view text)
{
    const std::string l = "  !!! ERROR !!! " + std::string(text);
    lp.fatal_lines(std::span<const std::string>(&l, 1));
}

[[noreturn]] void stop_exact(report_sink& lp, const std::vector<std::string>& lines) { lp.fatal_lines(lines); }

// For a blank or empty string find_last_not_of gives npos, and npos + 1 wraps to 0, so the result
// is empty and not an error.
std::string rtrimmed(std::string_view s) { return std::string(s.substr(0, s.find_last_not_of(' ') + 1)); }

bool differs_from_identity(const reindex_matrix& m) { return m != identity_reindex; }

// Fills, per output, the number of its inputs and whether one of them has Friedel's law or merged
// data. The three vectors need one entry per output, and outidx must lie between 1 and their size.
void read_headers(report_sink& lp, blend_setup& run, std::vector<int>& sets, std::vector<bool>& any_friedel,
                  std::vector<bool>& any_merged)
{
    for (blend_input_set& s : run.inputs) {
        const input_header h = read_input_header(s.inname, s.intype);
        if (h.status != 0) stop_exact(lp, {" !!! ERROR !!! CANNOT OPEN OR READ " + rtrimmed(s.inname)});
        if (s.intype == formats::reflection_file_type::qem_ascii) {
            // A negative first limit marks a range that was not given; the header's range then
            // replaces both limits.
            if (s.resrange[0] < 0) s.resrange = h.keys.resolution_range;
            // The first QEM_ASCII header with a usable number supplies space group and cell
            // together, and later headers no longer pass the test. With a reindexing the header's
            // cell would belong to the old indices, so nothing is taken over and set_up_symmetry
            // stops the run if the input gave no space group.
            if (run.space_group < 1 && !differs_from_identity(run.reidx)) {
                run.space_group = h.keys.geometry.space_group_number;
                run.cell = h.keys.geometry.cell;
            }
        }
        s.mergein = static_cast<std::int8_t>(h.merge);
        s.friedelin = static_cast<std::int8_t>(h.friedel);
        const auto j = static_cast<std::size_t>(s.outidx - 1);
        ++sets[j];
        if (h.friedel == 1) any_friedel[j] = true;
        if (h.merge == 1) any_merged[j] = true;
    }
}

// The same file under two names (A.HKL and ./A.HKL, a link to it) would be scaled against
// itself.
void refuse_repeated_inputs(report_sink& lp, const blend_setup& run)
{
    for (std::size_t j = 1; j < run.inputs.size(); ++j)
        for (std::size_t i = 0; i < j; ++i) {
            // With the error code equivalent() does not throw when a path cannot be examined; such
            // a pair counts as different files.
            std::error_code ec;
            const std::string a = rtrimmed(run.inputs[i].inname), b = rtrimmed(run.inputs[j].inname);
            if (a == b || (std::filesystem::equivalent(a, b, ec) && !ec))
                stop_exact(lp, {"", " !!! ERROR !!! THE SAME FILE IS GIVEN TWICE AS INPUT_FILE=: " + a +
                                        (a == b ? std::string() : " AND " + b)});
        }
}

// The size of outcode is 1 when Friedel's law holds and 2 when it does not; its sign is positive
// for merged and negative for unmerged output. What was not given follows the inputs, where one
// set with the property is enough. With friedel_given 1 and merge_given -1, a single merged input
// gives +2; with merge_given 0 the code is -2.
void set_output_codes(blend_setup& run, const std::vector<bool>& any_friedel, const std::vector<bool>& any_merged)
{
    for (std::size_t j = 0; j < run.outputs.size(); ++j) {
        blend_output_set& o = run.outputs[j];
        const std::int32_t f = o.friedel_given == 0 ? 1 : o.friedel_given == 1 ? 2 : any_friedel[j] ? 1 : 2;
        const bool merged = o.merge_given == -1 ? any_merged[j] : o.merge_given == 1;
        o.outcode = merged ? f : -f;
        if (f == 1) o.strictabs = false;
    }
}

void set_up_symmetry(report_sink& lp, blend_setup& run)
{
    const auto fail = [&] { stop_free(lp, "ILLEGAL SPACE GROUP OR CELL CONSTANTS"); };
    // Both values may have come from a header in read_headers, so they are checked here and not
    // while the input is parsed. The lookup below depends on the cell as well as on the number.
    if (run.space_group < 1 || run.space_group > 230 || !valid_cell(run.cell)) fail();
    toolkit::space_group_lookup g =
        toolkit::look_up_space_group(toolkit::xsymy_mode::operators, run.cell, run.space_group);
    if (g.system < 1 || g.count < 1) fail();
    run.operators = std::move(g.operators);
    static const fortran_format sg_line("(' SPACE_GROUP_NUMBER=',I5)");
    static const fortran_format cell_line("(' UNIT_CELL_CONSTANTS=',3F9.2,3F8.3)");
    const auto& c = run.cell;
    lp.both("");
    lp.both(" THE DATA COLLECTION STATISTICS REPORTED BELOW ASSUMES:");
    lp.both(sg_line(run.space_group));
    lp.both(cell_line(c[0], c[1], c[2], c[3], c[4], c[5]));
    lp.both("");
    toolkit::write_symmetry_operators(lp, run.space_group, run.operators);
    lp.both("");
}

void report_reindexing(report_sink& lp, const reindex_matrix& m)
{
    if (!differs_from_identity(m)) return;
    static const fortran_format row("(A,I3,'*H +',I3,'*K +',I3,'*L +',I3)");
    lp.both("");
    lp.both(" REFLECTIONS WILL BE REINDEXED SUCH THAT");
    const char* const names[] = {" NEW-H =", " NEW-K =", " NEW-L ="};
    for (int r = 0; r < 3; ++r) {
        // The matrix is stored as three rows of four numbers: the factors of H, K and L, then the
        // constant offset. Row 2 thus starts at element 8.
        const int b = 4 * r;
        lp.both(row(std::string_view(names[r]), m[b], m[b + 1], m[b + 2], m[b + 3]));
    }
    lp.both("");
    if (toolkit::has_index_offset(m)) {
        lp.both("");
        lp.both(" !!! WARNING !!! THE SPECIFIED REINDEXING TRANSFORMATION INVOLVES AN");
        lp.both(" INDEX OFFSET WITH RESPECT TO THE ORIGINAL INDICES.");
        lp.both("");
    }
    // Tested after the matrix is printed, so the report shows what was refused. A negative
    // determinant, such as -1 for -H,K,L, only gives a warning.
    const std::int64_t d = reindex_determinant(m);
    if (d == 0) stop_free(lp, "REINDEXING TRANSFORMATION IS SINGULAR");
    if (d < 0) {
        lp.both("");
        lp.both(" !!! WARNING !!! THE SPECIFIED REINDEXING TRANSFORMATION INVOLVES A");
        lp.both(" CHANGE OF HAND WITH RESPECT TO THE ORIGINAL INDICES.");
        lp.both("");
    }
}

// A set's own reindexing must map the lattice onto itself: a determinant other than +1 or -1
// would leave parts of the lattice empty or fold reflections together.
void check_set_reindexing(report_sink& lp, const blend_setup& run)
{
    for (const blend_input_set& s : run.inputs) {
        const std::int64_t d = reindex_determinant(s.reidxset);
        if (d == 1 || d == -1) continue;
        stop_exact(lp, {"", " !!! ERROR !!! REIDX_ISET= OF INPUT_FILE= " + rtrimmed(s.inname) + " HAS THE DETERMINANT " +
                                std::to_string(d) + ", NOT +1 OR -1", ""});
    }
}

void check_resolution(report_sink& lp, blend_setup& run, float& dmaxall, float& dminall)
{
    // The last shell sets the finest resolution in use. Without shells the limit is so small that
    // it leaves practical ranges as they are.
    const float dlim = run.nshell > 0 ? run.shells[static_cast<std::size_t>(run.nshell - 1)] : 1.0e-6f;
    for (blend_input_set& s : run.inputs) {
        const float h = std::max(s.resrange[1], dlim);
        // The limits are d-spacings, the larger one first. With a last shell at 2.5, the range 40
        // to 2.0 becomes 40 to 2.5, while 2.4 to 2.0 has nothing left and stops the run.
        if (s.resrange[0] <= h) {
            static const fortran_format range_line("(' SPECIFIED RESOLUTION RANGE ',2F9.2,' OUTSIDE RESOLUTION SHELLS')");
            lp.line("");
            lp.line(" !!! ERROR !!! INPUT FILE" + s.inname);
            lp.line(range_line(s.resrange[0], s.resrange[1]));
            // The exception carries only the bare message, so the details must reach the report
            // before it is thrown.
            lp.flush();
            // The run stops with a bare message on standard error.
            throw fatal_error(" !!! ERROR !!!");
        }
        s.resrange[1] = h;
        dminall = std::min(dminall, h);
        dmaxall = std::max(dmaxall, s.resrange[0]);
    }
}

// Adds the reference as one more input with an output slot of its own. Its codes are set directly
// because the header pass and set_output_codes are already done; its range spans those of all
// other sets.
void append_reference(blend_setup& run, float dmaxall, float dminall)
{
    if (run.reference_name.empty()) return;
    // Counted from 1: the place the new set takes when it is pushed at the end of this function.
    run.iref = static_cast<std::int32_t>(run.inputs.size()) + 1;
    blend_output_set o;
    o.outcode = 1;
    run.outputs.push_back(o);
    blend_input_set s;
    s.inname = run.reference_name;
    s.intype = run.reference_type;
    s.dosepar = {0.0f, 0.0f};
    s.resrange = {dmaxall, dminall};
    s.nbatch = 1;
    // Read after the push above, so it is the 1-based number of the new slot.
    s.outidx = static_cast<std::int32_t>(run.outputs.size());
    s.corrections.clear();
    // The reference data are used as merged data that obey Friedel's law, like its output slot.
    s.mergein = 1;
    s.friedelin = 1;
    run.inputs.push_back(std::move(s));
}

// Sets with the same crystal name share a number, given in order of first appearance; 0 means no
// name. The names A, none, B, A give 1, 0, 2, 1.
void number_crystals(report_sink& lp, blend_setup& run)
{
    run.ncrystal = 0;
    for (std::size_t i = 0; i < run.inputs.size(); ++i) {
        blend_input_set& s = run.inputs[i];
        s.crystal = 0;
        if (s.cryname.empty()) continue;
        if (s.intype != formats::reflection_file_type::qem_ascii)
            stop_exact(lp, {"", " !!! ERROR !!! TYPE OF INPUT DATA SET", " " + rtrimmed(s.inname),
                            " MUST BE  QEM_ASCII  FOR 0-DOSE CORRECTION OF THE DATA", ""});
        // The search needs no bound: it ends at i at the latest, where the set meets its own name.
        // Ending there means that the name is new.
        std::size_t k = 0;
        while (run.inputs[k].cryname != s.cryname) ++k;
        s.crystal = k == i ? ++run.ncrystal : run.inputs[k].crystal;
    }
}

}  // namespace

bool valid_cell(const toolkit::cell_constants& cell)
{
    // Beyond the lengths the geometry files allow the reciprocal cell underflows.
    if (!formats::cell_problem(cell).empty()) return false;
    // Written as a negated comparison so that a NaN is refused too; the angle test below does the
    // same.
    for (int i = 0; i < 3; ++i)
        if (!(cell[static_cast<std::size_t>(i)] > 0)) return false;
    float cosines[3];
    for (int i = 0; i < 3; ++i) {
        const float a = cell[static_cast<std::size_t>(3 + i)];
        if (!(a >= 1.0f && a <= 179.0f)) return false;
        cosines[i] = std::cos(a / toolkit::degrees_per_radian);
    }
    // The squared volume of a cell with unit edges and these angles. It is 1 for three right
    // angles, but about -0.68 for 60, 60 and 150 degrees, which cannot close to a cell.
    const float v = 1 - cosines[0] * cosines[0] - cosines[1] * cosines[1] - cosines[2] * cosines[2] +
                    2 * cosines[0] * cosines[1] * cosines[2];
    return v > 0;
}

void complete_setup(report_sink& lp, blend_setup& run)
{
    if (run.inputs.empty() || run.outputs.empty()) stop_free(lp, "NOTHING TO SCALE TOGETHER");

    const std::size_t nout = run.outputs.size();
    std::vector<int> sets(nout, 0);
    std::vector<bool> any_friedel(nout, false), any_merged(nout, false);
    // Comes first because the headers may supply the space group, the cell and the resolution
    // ranges that the later steps check.
    read_headers(lp, run, sets, any_friedel, any_merged);
    refuse_repeated_inputs(lp, run);
    for (std::size_t j = 0; j < nout; ++j)
        if (sets[j] == 0)
            stop_exact(lp, {"", " !!! ERROR !!! NO INPUT FILES FOR OUTPUT_FILE= " + rtrimmed(run.outputs[j].outname)});
    // Must precede append_reference: the two flag vectors cover only the outputs counted in nout,
    // and the extra slot would index past their end.
    set_output_codes(run, any_friedel, any_merged);

    set_up_symmetry(lp, run);
    report_reindexing(lp, run.reidx);
    check_set_reindexing(lp, run);

    for (blend_input_set& s : run.inputs)
        if (s.corrections.find("ALL") != std::string::npos) s.corrections = " DECAY MODULATION ABSORPTION ";

    float dmaxall = 0.0f, dminall = 1000000.0f;
    // The start values lie outside practical ranges, so the first set replaces both of them.
    check_resolution(lp, run, dmaxall, dminall);
    append_reference(run, dmaxall, dminall);

    lp.both("");
    // Printed only now because append_reference may have moved iref to the set it added.
    lp.both(" ALL DATA SETS WILL BE SCALED TO " + rtrimmed(run.inputs[static_cast<std::size_t>(run.iref - 1)].inname));
    lp.both("");

    for (const blend_input_set& s : run.inputs)
        for (const blend_output_set& o : run.outputs)
            if (s.inname == o.outname) stop_free(lp, "OUTPUT FILE HAS SAME NAME AS INPUT FILE");

    number_crystals(lp, run);
}

}  // namespace qem::blend

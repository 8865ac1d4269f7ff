// The VAZADU step driver: geometry checks, the given cell, spot selection, lattice basis and
// index origin, the refinements in space group 1, the lattice-character stage, the final
// indexing of every spot, the output files and the acceptance of the solution.
#include "indexing/vazadu.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "formats/geometry_file.hpp"
#include "formats/second_lattice_file.hpp"
#include "formats/spot_file.hpp"
#include "indexing/doubled_cell.hpp"
#include "indexing/index_origin.hpp"
#include "indexing/lattice_basis.hpp"
#include "indexing/lattice_characters_stage.hpp"
#include "indexing/random.hpp"
#include "indexing/second_lattice.hpp"
#include "indexing/vazadu_report.hpp"
#include "indexing/vazadu_solution.hpp"
#include "indexing/vazadu_spot_selection.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"
#include "toolkit/reduced_cell.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/space_group.hpp"
#include "toolkit/text.hpp"
#include "toolkit/vector_math.hpp"

namespace qem::indexing {

namespace {

using toolkit::diffraction_parameters;
using toolkit::report_sink;
using formats::write_geometry_file;

constexpr std::string_view spot_file = "SPOT.QEM";
constexpr std::string_view xparm_file = "XPARM.QEM";
constexpr std::size_t min_indexing_spots = 25;

// The input geometry as working copies, checked; S0 and the unit rotation axis derived.
vazadu_geometry prepare_geometry(report_sink& report, const vazadu_arguments& a)
{
    vazadu_geometry g;
    g.experiment = a.geometry;
    toolkit::diffraction_parameters& x = g.experiment;
    const toolkit::vec3& beam_in = a.geometry.incident_beam;
    const float beam = std::sqrt(beam_in[0] * beam_in[0] + beam_in[1] * beam_in[1] + beam_in[2] * beam_in[2]);
    const float s = beam * x.wavelength;
    if (!(s > 0)) report.fatal("UNDEFINED INCIDENT BEAM OR ROTATION AXIS.");
    for (int i = 0; i < 3; ++i) x.incident_beam[i] = beam_in[i] / s;
    const toolkit::vec3& axis_in = a.geometry.rotation_axis;
    const float axis = std::sqrt(axis_in[0] * axis_in[0] + axis_in[1] * axis_in[1] + axis_in[2] * axis_in[2]);
    if (!(axis > 0)) report.fatal("UNDEFINED INCIDENT BEAM OR ROTATION AXIS.");
    for (int i = 0; i < 3; ++i) x.rotation_axis[i] = axis_in[i] / axis;
    if (!(x.oscillation_range > 0)) report.fatal("OSCILLATION RANGE MUST BE POSITIVE");

    if (toolkit::orthonormalise_frame(x.detector_axes) != 0) report.fatal("ILLEGAL DETECTOR POSITION OR PIXEL SIZE.");
    for (std::size_t j = 0; j < x.segments.size(); ++j) {
        g.segments.push_back(toolkit::segment_record(x.segments[j]));
        g.segment_refine.push_back(fixed(j < a.segment_refine.size() ? a.segment_refine[j] : std::string(), 80));
    }
    x.segments.clear();  // from here on the records are the segments
    if (g.segments.empty() || !(update_segment_geometry(g) > 0))
        report.fatal("ILLEGAL DETECTOR POSITION OR PIXEL SIZE.");

    g.phi0 = x.starting_angle + static_cast<float>(1 - x.starting_frame) * x.oscillation_range;
    g.mosaicity = a.reflecting_range_esd > 0 ? a.reflecting_range_esd : 0.2f;
    g.min_reflections_per_segment = a.min_reflections_per_segment;
    return g;
}

// Input geometry from which no refinement can start, named before the lattice search: the
// refinement of such a geometry fails with nothing but its return code. The run goes on, so a
// geometry that works in spite of these signs is not stopped.
constexpr float undefined_origin = -9999.0f;            // ORGX= and ORGY= not given stay below this
constexpr float min_axis_beam_angle_sine = 0.0872f;     // sin 5 degrees

void warn_about_input_geometry(report_sink& report, const vazadu_arguments& a)
{
    using toolkit::cross;
    using toolkit::dot;
    using toolkit::norm;
    const toolkit::diffraction_parameters& x = a.geometry;
    const auto warn = [&report](std::initializer_list<std::string_view> lines) {
        report.both("");
        bool first = true;
        for (std::string_view l : lines) {
            if (first)
                report.warning(l);
            else
                report.both(std::string(17, ' ') + std::string(l));
            first = false;
        }
    };
    if (x.orgx <= undefined_origin || x.orgy <= undefined_origin)
        warn({"ORGX= OR ORGY= IS NOT GIVEN IN QEM.INP: THE DIRECT BEAM POSITION IS UNKNOWN.",
              "GIVE BOTH (PIXELS) FROM THE FRAME HEADER OR THE BEAM CENTRE OF THE DETECTOR."});
    const toolkit::vec3 beam = x.incident_beam, axis = x.rotation_axis;
    const float beam_length = norm(beam), axis_length = norm(axis);
    if (beam_length > 0 && axis_length > 0) {
        const toolkit::vec3 c = cross(axis, beam);
        if (norm(c) < min_axis_beam_angle_sine * beam_length * axis_length)
            warn({"ROTATION_AXIS= RUNS ALONG INCIDENT_BEAM_DIRECTION=: A ROTATION ABOUT THE BEAM TAKES NO",
                  "REFLECTION THROUGH THE EWALD SPHERE; THE SPINDLE IS USUALLY ABOUT PERPENDICULAR TO THE BEAM."});
    }
    const toolkit::vec3 dx{x.detector_axes[0], x.detector_axes[1], x.detector_axes[2]};
    const toolkit::vec3 dy{x.detector_axes[3], x.detector_axes[4], x.detector_axes[5]};
    const toolkit::vec3 normal = cross(dx, dy);
    if (beam_length > 0 && x.distance * dot(beam, normal) <= 0) {
        if (x.distance < 0)
            warn({"DETECTOR_DISTANCE= IS NEGATIVE: THE DETECTOR WOULD STAND BEHIND THE CRYSTAL.",
                  "THE DISTANCE IS POSITIVE ALONG DIRECTION_OF_DETECTOR_X-AXIS= x DIRECTION_OF_DETECTOR_Y-AXIS=."});
        else
            warn({"THE DIRECT BEAM RUNS AWAY FROM THE DETECTOR: DIRECTION_OF_DETECTOR_X-AXIS= x",
                  "DIRECTION_OF_DETECTOR_Y-AXIS= POINTS AGAINST INCIDENT_BEAM_DIRECTION=. ONE DETECTOR AXIS IS",
                  "FLIPPED, THE TWO ARE SWAPPED, OR THE BEAM IS REVERSED."});
    }
}

// The given space group and cell, written to the report; the state of "unknown" without one.
given_cell prepare_given_cell(report_sink& report, const vazadu_arguments& a)
{
    given_cell g;
    if (a.geometry.space_group_number <= 0) {
        put_block(report, format_given_cell(g), true);
        return g;
    }
    g.space_group = a.geometry.space_group_number;
    g.cell = a.geometry.cell;
    g.reciprocal_cell = toolkit::invert_cell(a.geometry.cell).cell;
    // The given axes a, b, c as the rows of a column-order matrix.
    toolkit::matrix3 given_axes{};
    for (std::size_t axis = 0; axis < 3; ++axis)
        for (std::size_t k = 0; k < 3; ++k) given_axes[3 * k + axis] = a.geometry.cell_axes[3 * axis + k];
    const toolkit::inverted_matrix axes = toolkit::invert_matrix(given_axes);
    if (axes.determinant > 0.5f) {
        g.reciprocal_basis = axes.inverse;
        g.direct_axes = given_axes;
        g.origin_flag = 1;
    } else {
        // A missing or left-handed set of axes: the basis of the cell constants.
        g.reciprocal_basis = toolkit::standard_basis(g.reciprocal_cell);
        g.direct_axes = toolkit::invert_matrix(g.reciprocal_basis).inverse;
        g.origin_flag = -1;
    }
    put_block(report, format_given_cell(g), true);

    const toolkit::space_group_lookup lookup =
        toolkit::look_up_space_group(toolkit::xsymy_mode::rotations, a.geometry.cell, a.geometry.space_group_number);
    if (lookup.system <= 0 || !(toolkit::invert_matrix(g.reciprocal_basis).determinant > 0))
        report.fatal("ILLEGAL SPACE GROUP OR UNIT CELL.");
    g.crystal_system = lookup.system;
    g.centring = lookup.centring;
    g.rotations = lookup.rotations;

    const toolkit::reduced_basis reduced = toolkit::reduce_basis(g.centring, g.reciprocal_basis);
    g.reduced_reciprocal_basis = dual_basis(reduced.basis);
    if (reduced.status != 0 ||
        toolkit::constrained_reciprocal_cell(toolkit::crystal_system::triclinic, g.reduced_reciprocal_basis).status !=
            0)
        report.fatal("ILLEGAL SPACE GROUP OR UNIT CELL.");
    return g;
}

// The first occurrence of `word` (with its leading blank) cut out, the blank kept; the text
// stays 80 characters long.
std::string cut_word(const std::string& list, std::string_view word)
{
    const std::size_t p = list.find(word);
    if (p == std::string::npos) return list;
    return fixed(list.substr(0, p + 1) + list.substr(p + word.size()), 80);
}

// The cell and basis checks after a refinement in space group 1.
void check_reduced_cell(report_sink& report, const crystal_solution& s)
{
    if (!(toolkit::invert_cell(s.reciprocal_cell).volume > 0) ||
        !(toolkit::invert_matrix(reciprocal_basis(s)).determinant > 0))
        report.fatal("ILLEGAL REDUCED CELL");
}

void report_convergence(report_sink& report, float shift)
{
    const std::string w = format_convergence_warning(shift);
    if (!w.empty()) put_block(report, w, true);
}

// Reads SPOT.QEM as the list rules say (segment check, end at the first spot weaker than 1).
formats::spot_list read_spots(report_sink& report, std::int32_t segment_count)
{
    formats::spot_list list;
    if (!formats::read_spot_file(std::string(spot_file), segment_count, list)) report.fatal("CANNOT READ SPOT.QEM");
    return list;
}

// The refined experiment with the crystal of the solution and the refined segments.
diffraction_parameters final_parameters(const vazadu_geometry& g, const crystal_solution& s)
{
    diffraction_parameters p = g.experiment;
    p.space_group_number = s.space_group;
    p.cell = toolkit::invert_cell(s.reciprocal_cell).cell;
    p.cell_axes = direct_axes_rows(direct_axes(s).inverse);
    p.segments.clear();
    for (const toolkit::segment_geometry_record& r : g.segments) p.segments.push_back(toolkit::segment_description(r));
    return p;
}

// Rows of spots closer than the spot separation of the lattice search hide lattice vectors
// from it: its basis then spans only part of the lattice, which the cluster subtrees show as
// subtrees left unmerged or merged into an augmented basis that still leaves clusters apart.
// An augmented basis that joins every large subtree has found the vectors the search missed.
// The shortest offset is the spacing of the rows; a separation of 0.65 of it and a radius of
// half the separation resolve them.
constexpr float separation_per_spacing = 0.65f;
constexpr int lattice_search_attempts = 3;

float row_spacing(const subtree_merge& m, float pixel_scale)
{
    return m.shortest_offset > 0 && pixel_scale > 0 ? m.shortest_offset / pixel_scale : 0.0f;
}

// The search again with the defaults lowered to the rows of spots; empty when the input gives
// both values or nothing would become smaller.
std::optional<lattice_search_parameters> lowered_search(const lattice_search_parameters& p, const vazadu_arguments& a,
                                                        float spacing)
{
    if (!(spacing > 0)) return std::nullopt;
    lattice_search_parameters q = p;
    if (!a.sepmin_given) q.sepmin = std::min(p.sepmin, separation_per_spacing * spacing);
    if (!a.cluster_radius_given) q.cluster_radius = std::min(p.cluster_radius, 0.5f * q.sepmin);
    if (!(q.sepmin < p.sepmin || q.cluster_radius < p.cluster_radius)) return std::nullopt;
    return q;
}

// The limits of the spot indexing. A position limit of more than half the spot separation
// would let rows of spots that close match two lattice points at once and reject them as
// overlaps; it is cut to that half, and the angle limit in the same proportion.
struct indexing_limits {
    float position, spindle;
};

indexing_limits limits_for(const vazadu_arguments& a, float sepmin)
{
    const float half = 0.5f * sepmin;
    if (!(half < a.max_error_spot)) return {a.max_error_spot, a.max_error_spindle};
    return {half, a.max_error_spindle * (half / a.max_error_spot)};
}

// The lattice search as the input sets it.
lattice_search_parameters search_parameters_of(const vazadu_arguments& args)
{
    lattice_search_parameters search;
    search.rgrid = args.rgrid;
    search.sepmin = args.sepmin;
    search.cluster_radius = args.cluster_radius;
    search.index_magnitude = args.index_magnitude;
    search.index_error = args.index_error;
    search.index_quality = args.index_quality;
    search.merge_tree = args.merge_tree;
    return search;
}

// The spot separation and cluster radius lowered to the spacing of the rows of the spots
// `first`, where their nearest neighbours are closer than the separation: the search could not
// resolve such rows. A given cell needs that as much: the separation also bounds the windows
// of the spot indexing.
void follow_rows_of_spots(report_sink& report, const vazadu_arguments& args, const vazadu_geometry& g,
                          float pixel_scale, const toolkit::spot_columns& first, lattice_search_parameters& search)
{
    const float spacing = median_neighbour_distance(g.segments, g.experiment.wavelength, g.experiment.incident_beam,
                                                    g.experiment.rotation_axis, first) /
                          pixel_scale;
    const std::optional<lattice_search_parameters> lowered =
        spacing < search.sepmin ? lowered_search(search, args, spacing) : std::nullopt;
    if (lowered) {
        search = *lowered;
        put_block(report, format_lowered_search(search.sepmin, search.cluster_radius, spacing, false), true);
    }
}

// The lattice basis of the spots `first`. Where the cluster subtrees show rows closer than the
// spot separation, the search runs again with its defaults lowered to the rows; `search` ends
// as the parameters of the last search.
lattice_basis_solution search_lattice_basis(report_sink& report, const vazadu_arguments& args, const vazadu_geometry& g,
                                            const given_cell& given, float pixel_scale,
                                            const toolkit::spot_columns& first, const toolkit::index_columns& first_hkl,
                                            lattice_search_parameters& search)
{
    uniform_random rng;
    const auto search_basis = [&] {
        return find_lattice_basis(report, g.segments, g.experiment.wavelength, g.experiment.incident_beam,
                                  g.experiment.rotation_axis, given.origin_flag, given.reduced_reciprocal_basis,
                                  pixel_scale, search, first, first_hkl, rng);
    };
    lattice_basis_solution basis = search_basis();
    for (int attempt = 1; attempt < lattice_search_attempts && basis_in_doubt(basis.merge); ++attempt) {
        const float spacing = row_spacing(basis.merge, pixel_scale);
        const std::optional<lattice_search_parameters> lowered = lowered_search(search, args, spacing);
        if (!lowered) break;
        search = *lowered;
        put_block(report, format_lowered_search(search.sepmin, search.cluster_radius, spacing, true), true);
        basis = search_basis();
    }
    return basis;
}

// The first `m` spots.
toolkit::spot_columns leading_columns(const vazadu_spots& spots, std::size_t m)
{
    toolkit::spot_columns c;
    c.x = std::span<const float>(spots.x.data(), m);
    c.y = std::span<const float>(spots.y.data(), m);
    c.phi = std::span<const float>(spots.phi.data(), m);
    c.segment = std::span<const std::int16_t>(spots.segment.data(), m);
    return c;
}

// Over more than about half a turn, and over every further turn, many of the strongest
// low-resolution spots are recordings of one reflection at its passages through the Ewald
// sphere. They add nothing to the lattice search but take the places of other reflections:
// its spots then reach a lower resolution, the histogram of their differences a finer step,
// and the boxes of its clusters, of a fixed size in reciprocal space, so many cells that the
// table holds the boxes of only the few strongest clusters, which may span no more than a
// plane. The first `m` places go to the first recording of each reflection, in resolution
// order (spots closer than `tolerance`, 1/Angstrom, of different passages are one
// reflection); the other spots follow in their order, for the refinements.
void put_first_recordings_first(const vazadu_geometry& g, float tolerance, std::size_t m, vazadu_spots& spots)
{
    const std::size_t n = spots.size();
    const toolkit::spot_columns all = leading_columns(spots, n);
    const std::vector<std::size_t> kept = first_recordings(g.segments, g.experiment.wavelength,
                                                           g.experiment.incident_beam, g.experiment.rotation_axis, all,
                                                           tolerance, m);
    const std::vector<std::size_t> order = lattice_search_order(kept, n, m);
    if (order.empty()) return;
    const auto permute = [&order](auto& column) {
        auto old = column;
        for (std::size_t i = 0; i < order.size(); ++i) column[i] = old[order[i]];
    };
    permute(spots.x);
    permute(spots.y);
    permute(spots.phi);
    permute(spots.key);
    permute(spots.segment);
    permute(spots.h);
    permute(spots.k);
    permute(spots.l);
}

// The refined-parameter list of the global refinements: no rotation axis from a narrow sweep,
// and never the segments.
std::string global_refinement_list(const vazadu_arguments& args, const vazadu_spots& selected)
{
    std::string job = fixed(args.refine, 80);
    if (job.find(" AXIS") != std::string::npos && spindle_spread(selected.phi) < 5.0) job = cut_word(job, " AXIS");
    job = cut_word(job, " SEGMENT");
    return job;
}

// The refinement on the spots of the largest subtree. The subtree takes every spot near a
// lattice point of its basis; the spots of a second lattice close to the main one (a split
// crystal) come with it, and the refinement of both drifts between the two lattices, with a
// fit of the spindle positions far outside the indexing windows. The spots within the windows
// of the basis solution are then refined on their own, and that refinement is kept where it
// fits them better and holds a good share of the subtree's spots: a wrong basis (a given cell
// far from the crystal's) also fits its subtree badly, but few spots lie within its windows.
constexpr float min_share_within_windows = 0.4f;

toolkit::refinement_result refine_subtree(const std::string& job, const std::vector<std::string>& blank_jobs,
                                          const indexing_limits& limits, std::size_t m, vazadu_spots& spots,
                                          vazadu_geometry& g, crystal_solution& s)
{
    const vazadu_geometry start_geometry = g;
    const crystal_solution start = s;
    const toolkit::refinement_result all = refine_solution(job, blank_jobs, toolkit::crystal_system::triclinic,
                                                           toolkit::identity_reindex, spots, m, g, s);
    if (all.status <= 0 || !(all.rms_phi > limits.spindle)) return all;
    const vazadu_geometry all_geometry = g;
    const crystal_solution all_solution = s;
    g = start_geometry;
    s = start;
    if (index_spots(g, s, toolkit::lattice_centring::P, limits.position, limits.spindle, spots, m).status > 0) {
        const toolkit::refinement_result within = refine_solution(
            job, blank_jobs, toolkit::crystal_system::triclinic, toolkit::identity_reindex, spots, m, g, s);
        if (within.status > 0 && within.rms_phi < all.rms_phi &&
            float(within.status) >= min_share_within_windows * float(all.status))
            return within;
    }
    g = all_geometry;
    s = all_solution;
    return all;
}

// The last indexing and refinement of the space-group-1 expansion.
struct space_group_one_expansion {
    toolkit::spot_indexing_result indexing;
    toolkit::refinement_result refinement;
};

// Indexing and refinement in space group 1 on a doubling number of spots, from the first
// `m` to all `n` selected spots.
space_group_one_expansion expand_space_group_one(report_sink& report, const std::string& job,
                                                 const std::vector<std::string>& blank_jobs,
                                                 const indexing_limits& limits, std::size_t m, std::size_t n,
                                                 vazadu_spots& selected, vazadu_geometry& g, crystal_solution& s)
{
    std::size_t k = m;
    space_group_one_expansion e;
    for (;;) {
        e.indexing = index_spots(g, s, toolkit::lattice_centring::P, limits.position, limits.spindle, selected, k);
        if (e.indexing.status <= 0) report.fatal("CANNOT INDEX REFLECTIONS");
        e.refinement = refine_solution(job, blank_jobs, toolkit::crystal_system::triclinic, toolkit::identity_reindex,
                                       selected, k, g, s, true);
        if (k >= n || e.refinement.status <= 0) break;
        k = std::min(2 * k, n);
    }
    return e;
}

// The report of the space-group-1 solution.
space_group_one_figures report_space_group_one(report_sink& report, const std::string& job, const given_cell& given,
                                               std::size_t n, const space_group_one_expansion& e,
                                               const vazadu_geometry& g, const crystal_solution& s)
{
    put_block(report, format_indexing_summary(1, e.indexing, n), false);
    put_block(report, given.space_group > 0 ? reduced_cell_solution_heading() : start_of_integration_heading(), false);
    if (e.refinement.status <= 0) refinement_failed(report, e.refinement.status);
    check_reduced_cell(report, s);
    put_block(report, format_refined_values(e.refinement, job, g, s), false);
    report_convergence(report, e.refinement.shift);

    space_group_one_figures figures;
    figures.indexed = e.indexing.status;
    figures.rms_position = e.refinement.rms_position;
    return figures;
}

// Where many spots stay unindexed at half-integer indices of the space-group-1 solution, the
// cell twice as large is taken when it indexes them and the others within the same limits,
// and no cell is given; it is refined as the solution was. Else the spots are named. What is
// returned is the finding where the cell is not taken: its half vector tells the spots that
// no second lattice may claim.
std::optional<half_integer_spots> try_doubled_cell(report_sink& report, const std::string& job,
                                                   const std::vector<std::string>& blank_jobs,
                                                   const indexing_limits& limits, const given_cell& given,
                                                   std::size_t m, std::size_t n, vazadu_spots& selected,
                                                   vazadu_geometry& g, crystal_solution& s,
                                                   space_group_one_expansion& expansion)
{
    if (expansion.refinement.status <= 0) return std::nullopt;
    const std::optional<half_integer_spots> halves =
        find_half_integer_spots(g, s, limits.position, limits.spindle, selected, n);
    if (!halves) return std::nullopt;
    const bool cell_given = given.space_group > 0;
    if (!cell_given && halves->doubled_indexes_them()) {
        const vazadu_geometry start_geometry = g;
        const crystal_solution start = s;
        s = halves->doubled;
        s.space_group = 1;
        const space_group_one_expansion doubled =
            expand_space_group_one(report, job, blank_jobs, limits, m, n, selected, g, s);
        if (doubled.refinement.status > 0) {
            put_block(report, format_doubled_cell_taken(*halves), true);
            expansion = doubled;
            return std::nullopt;
        }
        g = start_geometry;
        s = start;
        expansion = expand_space_group_one(report, job, blank_jobs, limits, m, n, selected, g, s);
    }
    put_block(report, format_half_integer_spots(*halves, cell_given), true);
    return halves;
}

// Every spot of SPOT.QEM indexed with the final solution, and the file rewritten with the
// spots' frame numbers and indices; the second lattice among the spots left unindexed, if
// any. Spots at half-integer indices of a cell that was not doubled (`halves`) belong to the
// crystal of the solution, not to a second one.
std::optional<second_lattice> write_indexed_spots(report_sink& report, std::int32_t nseg, std::int32_t centring,
                                                  const indexing_limits& limits,
                                                  const lattice_search_parameters& search, const vazadu_geometry& g,
                                                  const crystal_solution& s,
                                                  const std::optional<half_integer_spots>& halves)
{
    formats::spot_list out = read_spots(report, nseg);
    vazadu_spots all = all_spots(out, g);
    const toolkit::spot_indexing_result final_indexing =
        index_spots(g, s, centring, limits.position, limits.spindle, all, all.size());
    if (final_indexing.status <= 0) report.fatal("CANNOT INDEX REFLECTIONS");
    const std::optional<crystal_solution> doubled =
        halves ? doubled_solution(s, centring, halves->half_vector) : std::nullopt;
    const std::optional<second_lattice> second =
        find_second_lattice(g, s, centring, doubled, search, limits.position, limits.spindle, all);

    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i].z = (all.phi[i] - g.phi0) / g.experiment.oscillation_range;
        out[i].hkl = {all.h[i], all.k[i], all.l[i]};
    }
    if (!formats::write_spot_file(std::string(spot_file), out, nseg, formats::spot_form::indexed))
        report.fatal("CANNOT WRITE SPOT.QEM");
    return second;
}

// A cell constant of the space-group-1 solution with a larger relative standard deviation is not
// fixed by the spots. X-ray data see a deep cap of the Ewald sphere on every frame, and their
// deviation is an honest error: protein wedges of 1 degree stay below 0.03 %, weak fine-sliced
// protein frames over 15 degrees near 0.2 % with a cell 0.3 % off, which integration refines.
// Electron diffraction sees a nearly flat slab that only the rotation deepens, and its deviation
// understates the error some tenfold: 0.4 to 0.7 % over 5 degrees with cells 2 to 6 % off.
constexpr float max_cell_deviation = 0.01f;
constexpr float max_flat_cell_deviation = 0.0015f;
// The sphere is flat over the spots where the sine of their largest Bragg angle is below this.
constexpr float flat_sphere_sine = 0.035f;

// The error on a cell that the spots do not fix, with the rotation that would fix it; empty for a
// cell they fix.
std::string undetermined_cell(const vazadu_arguments& args, const vazadu_geometry& g, float deviation,
                              const vazadu_spots& spots, std::size_t count)
{
    if (count == 0) return {};
    // The spots' key is 3200 times their d*.
    const float largest_key = *std::max_element(spots.key.begin(), spots.key.begin() + std::ptrdiff_t(count));
    const float sine = 0.5f * g.experiment.wavelength * largest_key / 3200.0f;
    const float accepted = sine < flat_sphere_sine ? max_flat_cell_deviation : max_cell_deviation;
    if (!(deviation > accepted)) return {};
    const auto [lo, hi] = std::minmax_element(spots.phi.begin(), spots.phi.begin() + std::ptrdiff_t(count));
    const float step = args.geometry.oscillation_range;
    const float sweep = std::max(*hi - *lo, step);
    // The deviation falls about as the rotation to the power 3/2; a quarter more for safety.
    const float advised = std::min(360.0f, 1.25f * sweep * std::pow(deviation / accepted, 2.0f / 3.0f));
    const std::int32_t first = args.spot_ranges.empty() ? 1 : args.spot_ranges.front().first;
    const std::int32_t frames = step > 0 ? static_cast<std::int32_t>(std::min(99999.0f, std::ceil(advised / step))) : 1;
    return format_undetermined_cell(deviation, accepted, sweep, advised, first, std::min(first + frames - 1, 999999));
}

// Why the solution is not accepted; empty when it is. A basis in doubt is no solution, however
// well it fits the spots it indexes; nor is one that a second lattice of another cell outnumbers.
std::string refusal_of(const vazadu_arguments& args, const lattice_basis_solution& basis,
                       const lattice_search_parameters& search, float pixel_scale, const final_solution& final,
                       const indexed_shares& shares, const second_lattice* second, const std::string& cell_doubt)
{
    std::string text;
    if (basis_in_doubt(basis.merge)) {
        const float spacing = row_spacing(basis.merge, pixel_scale);
        const float suggested = separation_per_spacing * spacing;
        text = format_doubtful_basis(basis.merge.augmented, search.sepmin, search.cluster_radius, spacing, suggested,
                                     0.5f * suggested);
        // Spots mapped with a wrong geometry give the same picture, which no spot separation
        // mends; a separation already lowered, or one below the advised value, points to it.
        text += search.sepmin < args.sepmin || !(suggested < search.sepmin)
                    ? " SMALLER VALUES WERE TRIED ALREADY: THE GEOMETRY IS PROBABLY WRONG RATHER THAN THE SEPARATION.\n"
                    : " IF SMALLER VALUES GIVE THIS ERROR AGAIN, THE GEOMETRY IS WRONG RATHER THAN THE SEPARATION.\n";
        text += " CHECK ORGX= AND ORGY= (PIXELS, NOT MM), OSCILLATION_RANGE=, ROTATION_AXIS= AND THE\n"
                " DIRECTIONS OF THE DETECTOR AXES IN QEM.INP.\n";
    } else if (final.rms_position > args.max_error_spot) {
        text = format_acceptance_failure(" !!! ERROR !!! SOLUTION IS INACCURATE");
    } else if (second != nullptr && second->rotation < 0 && shares.second_outnumbers()) {
        text = format_outnumbering_lattice(*second, shares);
    } else if (args.min_fraction_indexed >= (shares.second_explained() ? shares.judged_fraction()
                                                                          : final.indexed_fraction)) {
        text = format_acceptance_failure(insufficient_fraction_line(args.min_fraction_indexed));
    } else {
        text = cell_doubt;
    }
    return text;
}

// The fatal end of a run whose solution is not accepted.
[[noreturn]] void refuse_solution(report_sink& report, const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = text.find('\n', pos);
        lines.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    report.fatal_lines(lines);
}

void run(report_sink& report, const vazadu_arguments& args, const std::string& date, double cpu_start,
         std::int32_t wall_start)
{
    const std::int32_t nseg = static_cast<std::int32_t>(args.geometry.segments.size());
    put_block(report, format_input_parameters(args, date), true);
    warn_about_input_geometry(report, args);
    vazadu_geometry g = prepare_geometry(report, args);
    const given_cell given = prepare_given_cell(report, args);

    // Spots for indexing, the lowest resolution first.
    const formats::spot_list list = read_spots(report, nseg);
    spot_selection selection = select_indexing_spots(list, args, g);
    vazadu_spots& selected = selection.spots;
    const std::size_t n = selected.size();
    put_block(report, format_spot_count(n, selection.read, args.spot_ranges), true);
    if (n < min_indexing_spots) report.fatal("INSUFFICIENT NUMBER OF ACCEPTED SPOTS.");
    sort_by_resolution(selected);

    // Lattice basis and index origin of the strongest low-resolution spots, one recording of
    // each reflection.
    const std::size_t m = std::min(n, max_basis_spots);
    lattice_search_parameters search = search_parameters_of(args);
    const float pixel_scale = g.pixel_angle / g.experiment.wavelength;
    follow_rows_of_spots(report, args, g, pixel_scale, leading_columns(selected, m), search);
    put_first_recordings_first(g, limits_for(args, search.sepmin).position * pixel_scale, m, selected);
    const toolkit::spot_columns first = leading_columns(selected, m);
    toolkit::index_columns first_hkl;
    first_hkl.h = std::span<std::int16_t>(selected.h.data(), m);
    first_hkl.k = std::span<std::int16_t>(selected.k.data(), m);
    first_hkl.l = std::span<std::int16_t>(selected.l.data(), m);

    const lattice_basis_solution basis =
        search_lattice_basis(report, args, g, given, pixel_scale, first, first_hkl, search);

    crystal_solution s;
    s.orientation = basis.orientation;
    s.reciprocal_cell = basis.reciprocal_cell;
    s.space_group = 1;
    std::int32_t indexed = basis.accepted;
    std::string origin_doubt;
    if (basis.accepted > 1) {
        index_origin_geometry og;
        og.experiment = g.experiment;
        og.reciprocal_basis = reciprocal_basis(s);
        og.segments = g.segments;
        indexed = apply_index_origin(report, args.index_origin, og, g.experiment.incident_beam, first, first_hkl,
                                     &origin_doubt);
    }
    if (indexed <= 0) report.fatal("INSUFFICIENT NUMBER OF ACCEPTED SPOTS.");

    const std::string job = global_refinement_list(args, selected);
    const std::vector<std::string> blank_jobs(g.segments.size(), fixed("", 80));

    // Refinement on the spots of the largest subtree.
    const indexing_limits limits = limits_for(args, search.sepmin);
    const toolkit::refinement_result subtree =
        refine_subtree(job, blank_jobs, limits, m, selected, g, s);
    put_block(report, subtree_heading(), true);
    if (subtree.status <= 0) refinement_failed(report, subtree.status);
    check_reduced_cell(report, s);
    put_block(report, format_refined_values(subtree, job, g, s), true);
    if (nseg > 1) put_block(report, format_segment_blocks(subtree, blank_jobs, g), true);
    report_convergence(report, subtree.shift);

    if (limits.position < args.max_error_spot)
        put_block(report,
                  format_cut_indexing_windows(search.sepmin, limits.position, limits.spindle, args.max_error_spot,
                                              args.max_error_spindle),
                  false);
    space_group_one_expansion expansion = expand_space_group_one(report, job, blank_jobs, limits, m, n, selected, g, s);
    const std::optional<half_integer_spots> halves =
        try_doubled_cell(report, job, blank_jobs, limits, given, m, n, selected, g, s, expansion);
    const space_group_one_figures figures = report_space_group_one(report, job, given, n, expansion, g, s);
    const std::string cell_doubt = undetermined_cell(args, g, expansion.refinement.cell_deviation, selected, n);

    // Lattice characters and the given space group.
    vazadu_arguments limited = args;
    limited.max_error_spot = limits.position;
    limited.max_error_spindle = limits.spindle;
    const final_solution final = lattice_character_stage(report, limited, given, job, g, s, selected, figures);

    const std::optional<second_lattice> second = write_indexed_spots(report, nseg, final.centring, limits, search, g, s, halves);
    // Where the index origin is in doubt, the spots that a lattice close to the main one indexes
    // among those left over are the main crystal's, mispredicted: no second crystal is named. The
    // rest of the run takes them as before, kept apart from the solution's spots.
    const bool mispredicted = second && !origin_doubt.empty() && second->is_main_lattice_distorted();
    // A split crystal otherwise shows as nothing but many spots too far from their positions.
    // The spots for indexing that the second lattice indexes are explained by it: the share of
    // the solution among the others is judged.
    const indexed_shares shares = count_indexed_shares(g, second, limits.position, limits.spindle, selected);
    if (second && !mispredicted) put_block(report, format_second_lattice_warning(*second, shares), true);
    const diffraction_parameters geometry = final_parameters(g, s);
    if (!write_geometry_file(std::string(xparm_file), geometry, args.version)) report.fatal("CANNOT WRITE XPARM.QEM");
    // The integration leaves out what the second lattice's spots cover of the main lattice's.
    if (!keep_second_lattice_file(second, geometry.cell_axes, args.version))
        report.fatal(second ? "CANNOT WRITE " + std::string(formats::second_lattice_file_name)
                            : "CANNOT REMOVE " + std::string(formats::second_lattice_file_name) + " OF AN EARLIER RUN");

    // A doubt about the index origin matters to a solution that the steps go on with.
    const std::string refusal = refusal_of(args, basis, search, pixel_scale, final, shares,
                                           second && !mispredicted ? &*second : nullptr, cell_doubt);
    if (refusal.empty() && !origin_doubt.empty()) put_block(report, origin_doubt, true);
    report.timing(toolkit::cpu_seconds() - cpu_start,
                  toolkit::elapsed_ms(wall_start, toolkit::wall_clock_ms()) / 1000.0);

    // Both files stay for processing by hand.
    if (!refusal.empty()) refuse_solution(report, refusal);
}

}  // namespace

void vazadu(const vazadu_arguments& args)
{
    const std::string date = toolkit::date_text();
    const double cpu_start = toolkit::cpu_seconds();
    const std::int32_t wall_start = toolkit::wall_clock_ms();

    report_sink report;  // standard output only until VAZADU.LP is open
    try {
        report = report_sink(std::string(vazadu_report_name));
    } catch (const fatal_error&) {
        report.fatal("CANNOT OPEN PRINTER");
    }
    try {
        run(report, args, date, cpu_start, wall_start);
    } catch (fatal_error& e) {
        // A consistency check of a callee has not reached the report yet.
        if (!e.reported()) {
            for (const std::string& l : e.lines()) report.both(l);
            e.mark_reported();
        }
        report.close();
        throw;
    }
    report.close();
}

}  // namespace qem::indexing

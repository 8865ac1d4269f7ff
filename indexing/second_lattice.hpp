// A second lattice among the spots that the solution leaves unindexed: a split or twinned
// crystal, or a second crystal in the beam. The step names it, so that the user knows why so
// many spots stay unindexed and which observations the second lattice may spoil.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "indexing/lattice_basis.hpp"
#include "indexing/vazadu_solution.hpp"

namespace qem::indexing {

// The search starts where at least this share of the spots stays unindexed, and at least
// this many of them; a lattice is named where it indexes at least the share of the spots it
// was searched among, and at least the count.
inline constexpr float second_lattice_search_share = 0.10f;
inline constexpr std::size_t second_lattice_min_spots = 100;
inline constexpr float second_lattice_indexed_share = 0.5f;

// A second lattice against the main one, both as reduced direct bases: the nearest integer
// coefficients of its vectors in the main basis, where they form a basis of the main lattice's
// points (determinant +1 or -1), give the largest distance of a coefficient from its integer and
// the largest angle (degrees) between one of its vectors and the main lattice's vector of those
// integers; both are negative where no such basis is near.
struct lattice_match {
    float distortion = -1;
    float turn = -1;
};

struct second_lattice {
    toolkit::cell_constants cell{};  // reduced cell, Angstrom and degrees
    std::size_t indexed = 0;         // spots it indexes among the ones left over
    std::size_t spots = 0;           // all spots of the list
    float rotation = -1;             // degrees from the main lattice; < 0 where their cells differ
    toolkit::cell_basis axes{};      // its reduced direct basis, laboratory frame at spindle angle 0
    crystal_solution solution{};     // its orientation and cell, primitive
    lattice_match from_main{};       // how near it is to the main lattice

    // Spots of the main crystal that a wrong geometry or a wrong index origin mispredicts are
    // indexed by nearly the main lattice, a little distorted and turned. Where the main lattice
    // is known to be misindexed, such a lattice is no second crystal; a split crystal is the same
    // cell turned further.
    bool is_main_lattice_distorted() const
    {
        return from_main.distortion >= 0 && from_main.distortion <= max_distortion_of_misindexed_lattice &&
               from_main.turn < min_turn_of_split_crystal;
    }
    // The misindexed lattices of a beam 1.5 degrees off come within 0.03 to 0.07 of the main one,
    // their vectors turned by 1.8 to 2.7 degrees; the same cell turned by 5 degrees differs by 0.1.
    static constexpr float max_distortion_of_misindexed_lattice = 0.15f;
    static constexpr float min_turn_of_split_crystal = 3.5f;  // degrees
};

// The spots for indexing as the acceptance of the solution counts them: all of them, those the
// solution indexes, and those it leaves unindexed that a named second lattice indexes.
struct indexed_shares {
    std::size_t spots = 0;
    std::size_t main = 0;
    std::size_t second = 0;
    std::size_t second_of_all = 0;  // those of all spots that the second lattice indexes

    // The second lattice's spots are explained, where the solution indexes more spots than it
    // does, among the leftovers and among all: the share of the solution among the others is
    // judged. Else (a solution that the second lattice matches or outnumbers may be the wrong
    // one of the two, as where a wrong cell takes half the spots of a short wedge and leaves the
    // true lattice the rest) the share of all.
    bool second_explained() const { return second > 0 && main > second && main > second_of_all; }
    // The second lattice indexes more of all spots than the solution does.
    bool second_outnumbers() const { return second_of_all > main; }
    float judged_fraction() const;
};

indexed_shares count_indexed_shares(const vazadu_geometry& g, const std::optional<second_lattice>& l,
                                    float max_error_spot, float max_error_spindle, const vazadu_spots& spots);

// The smallest rotation (degrees) that takes the primitive direct lattice of `first` onto that
// of `second` (both reduced direct bases, three vectors one after the other), within the
// tolerances of two measurements of one cell; negative where no rotation does, that is where
// the two cells differ.
float rotation_between_lattices(const toolkit::cell_basis& first, const toolkit::cell_basis& second);

// How near the lattice of the basis `second` is to that of `first`.
lattice_match match_lattices(const toolkit::cell_basis& first, const toolkit::cell_basis& second);

// The lattice among the spots of `all` that the main solution `s` (lattice centring
// `centring`) leaves unindexed (h k l 0 0 0), searched with `search` and indexed within the
// windows given; empty where too few are left over or no lattice indexes enough of them. The
// spots that `doubled`, the solution's lattice with the points of a pseudo-translation added,
// indexes are the main crystal's and are not searched.
std::optional<second_lattice> find_second_lattice(const vazadu_geometry& g, const crystal_solution& s,
                                                  std::int32_t centring,
                                                  const std::optional<crystal_solution>& doubled,
                                                  const lattice_search_parameters& search,
                                                  float max_error_spot, float max_error_spindle,
                                                  const vazadu_spots& all);

// SECOND_LATTICE.QEM for the integration beside XPARM.QEM of the cell axes `main_axes`, when
// a lattice was named; else a file of an earlier run is removed, so that the integration never
// takes a lattice this run did not find. False when the file cannot be written or removed.
bool keep_second_lattice_file(const std::optional<second_lattice>& l, const toolkit::cell_basis& main_axes,
                              std::string_view version);

// The warning that names the lattice: its cell, its share of the spots and its rotation, and
// the solution's share of the spots for indexing, of all and of those the lattice leaves.
std::string format_second_lattice_warning(const second_lattice& l, const indexed_shares& shares);

// The error for a solution that a second lattice of another cell outnumbers among all spots: the
// solution is a wrong cell, and the steps are repeated with the second lattice's cell given.
std::string format_outnumbering_lattice(const second_lattice& l, const indexed_shares& shares);

}  // namespace qem::indexing

// The lattice basis from the strongest spots: reciprocal spot vectors, the clusters of their
// differences, a basis of the lattice the clusters span (or the orientation of a known cell),
// the reduced cell, and the local indexing of the spots by subtrees.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "indexing/random.hpp"
#include "indexing/subtrees.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/spot_indexing.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::indexing {

// Limits of the search.
inline constexpr std::size_t max_basis_spots = 3000;
inline constexpr std::int32_t max_difference_clusters = 400;
inline constexpr std::int32_t orientation_trials = 200000;

// The keyword values of the search (QEM.INP), with their defaults.
struct lattice_search_parameters {
    float rgrid = -1;             // histogram step, 1/Angstrom; <= 0: automatic
    float sepmin = 7.0f;          // smallest difference vector, pixels
    float cluster_radius = 3.5f;  // pixels
    std::int32_t index_magnitude = 8;
    float index_error = 0.05f;
    float index_quality = 0.8f;
    float merge_tree = 0.2f;
};

struct lattice_basis_solution {
    // The reduced cell: U (orthonormal, column order) applied to the standard_basis basis of the
    // reciprocal constants gives the reduced reciprocal basis at spindle angle 0.
    toolkit::matrix3 orientation{};
    toolkit::cell_constants reciprocal_cell{};  // a*, b*, c* (1/Angstrom), alpha*, beta*, gamma*
    std::int32_t irank = 0;                     // 3
    std::int32_t accepted = 0;                  // spots of the largest subtree with indices not 0 0 0
    subtree_merge merge;                        // of the cluster subtrees (none for a known cell)
};

// The reciprocal-lattice vector of a spot turned back to spindle angle 0: the laboratory
// vector v = x A + y B + C of its segment gives p = v / (|v| lambda) - s0, which is rotated by
// -phi (degrees) about the unit axis e. Empty when |v| lambda <= 0.
std::optional<toolkit::vec3> reciprocal_spot_vector(const toolkit::segment_geometry_record& segment, float x, float y,
                                                    float phi, float wavelength, const toolkit::vec3& s0,
                                                    const toolkit::vec3& axis);

// The median over the spots of the distance (1/Angstrom) from a spot's reciprocal vector to its
// nearest neighbour's: the spacing of the rows of spots where they are densest. Neighbours are
// the spots on the same side of the plane of the rotation axis and the beam and less than half
// a turn away, so that a reflection recorded at another passage through the Ewald sphere is not
// its own neighbour. 0 for fewer than two spots or when a spot has no reciprocal vector.
float median_neighbour_distance(std::span<const toolkit::segment_geometry_record> segments, float wavelength,
                                const toolkit::vec3& s0, const toolkit::vec3& axis, const toolkit::spot_columns& spots);

// The positions of the first `limit` spots, in their order, that are no further recording of a
// reflection kept before: a spot is passed over when its reciprocal vector lies closer than
// `tolerance` (1/Angstrom) to that of a kept spot of another passage through the Ewald sphere
// (the other side of the plane of axis and beam, or half a turn and more away). Spots of one
// passage are never taken for recordings of one reflection. With a tolerance <= 0, or when a
// spot has a segment out of range or no reciprocal vector, the first `limit` positions.
std::vector<std::size_t> first_recordings(std::span<const toolkit::segment_geometry_record> segments, float wavelength,
                                          const toolkit::vec3& s0, const toolkit::vec3& axis,
                                          const toolkit::spot_columns& spots, float tolerance, std::size_t limit);

// The order in which the lattice search and the refinements take `n` spots, given the first
// recordings `kept` (positions, as first_recordings gives them for the first `m` places): the
// kept spots first, the others after them in their order. Empty, for the spots to stay in their
// order, unless further recordings would cede at least a tenth of the first `m` places: within
// half a turn only a few high-resolution reflections have a second passage, and a narrow sweep
// is then searched on the spots it has always been searched on.
std::vector<std::size_t> lattice_search_order(std::span<const std::size_t> kept, std::size_t n, std::size_t m);

// The whole lattice-basis search over n <= 3000 spots (segment numbers 1 .. segments.size()).
// pixel_scale is the angular pixel size divided by the wavelength (1/Angstrom per pixel); it
// turns SEPMIN= and CLUSTER_RADIUS= into reciprocal lengths. With orientation_search nonzero
// the known reduced reciprocal basis is oriented by random trials drawn from `rng` instead of
// deriving a basis from the clusters. Writes its report blocks (the ones marked so also to
// standard output) and sets h, k, l of every spot: local indices for the spots of the largest
// subtree, 0 0 0 for all others. Every failure writes its error line and throws fatal_error.
lattice_basis_solution find_lattice_basis(toolkit::report_sink& report,
                                          std::span<const toolkit::segment_geometry_record> segments, float wavelength,
                                          const toolkit::vec3& s0, const toolkit::vec3& axis,
                                          std::int32_t orientation_search, const toolkit::cell_basis& known_reduced,
                                          float pixel_scale, const lattice_search_parameters& parameters,
                                          const toolkit::spot_columns& spots, const toolkit::index_columns& indices,
                                          uniform_random& rng);

// The reduced cell of the lattice that the difference-vector clusters of the first 3000 spots
// span, found without a report and without the subtree merging, for a second look at spots
// that another lattice leaves over: empty wherever the full search would stop with an error.
// Spots with a segment out of range or without a reciprocal vector are passed over.
std::optional<lattice_basis_solution> find_lattice_quietly(std::span<const toolkit::segment_geometry_record> segments,
                                                          float wavelength, const toolkit::vec3& s0,
                                                          const toolkit::vec3& axis, float pixel_scale,
                                                          const lattice_search_parameters& parameters,
                                                          const toolkit::spot_columns& spots);

}  // namespace qem::indexing

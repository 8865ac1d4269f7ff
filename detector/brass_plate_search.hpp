// The spots of a brass-plate calibration image and the grid indices of their holes: the peak
// search, the indexing along a minimum spanning tree of the spots, and the removal of spots
// that were given the same hole.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qem::detector {

// x, y (pixels) and the image index of a peak; the indexing uses x and y only.
using spot_position = std::array<float, 3>;

struct peak_search_parameters {
    std::int32_t capacity = 0;         // the most peaks to keep
    float distance = 0.0f;             // a peak closer than this to a stronger kept one is dropped
    std::int32_t threshold = 0;        // only values above it count
    std::int32_t hx = 0, hy = 0, hz = 0;  // half-widths of the box around a peak
};

struct peak_list {
    std::int32_t count = -1;  // -1: unusable arguments
    std::vector<spot_position> positions;  // count entries, strongest first
    std::vector<float> weights;
};

// Peaks of a stack of nz images of nx x ny values (x fastest, then y, then the image): a value
// above the threshold that no value of its box exceeds (equal neighbours do not disqualify)
// gives its box's weighted centroid of the values above the threshold, with the sum of their
// excesses as weight. The list holds the strongest `capacity` candidates; afterwards the
// candidates are walked from the strongest and kept when at least `distance` from every one
// kept before. Count -1 for negative half-widths, boxes as wide as the image, or a capacity
// below 1. Positions count pixels and images from 1.
peak_list find_image_peaks(const peak_search_parameters& p, std::span<const std::int32_t> image, std::int32_t nx,
                           std::int32_t ny, std::int32_t nz);

// Maps a position difference (dx, dy) to lattice coordinates h' = m1 dx + m3 dy,
// k' = m2 dx + m4 dy.
struct index_matrix {
    float m1 = 0, m2 = 0, m3 = 0, m4 = 0;
};

inline constexpr std::int32_t max_indexed_spots = 32767;

struct grid_indexing {
    std::int32_t status = -1;  // 0, or -1 for fewer than 2 or more than 32767 spots
    // By tree position (the root, the last spot, at the last position): the spot there, its
    // parent spot (-1 for the root), and the link quality 10000 e of the edge to the parent.
    std::vector<std::int32_t> node, parent, link;
    std::vector<std::int32_t> i, j;  // grid indices, by spot
};

// Indexes the spots along the minimum spanning tree grown from the last spot (Prim's method)
// with the edge cost 10000 (1 - e), e the weight of the lattice coordinates of the edge as
// toolkit::integer_closeness_weight gives it for (h', k', 0) with tolerance `tol` and step limit `limit`: a
// neighbouring hole, one step along a grid line or a diagonal, costs nearly nothing. The root
// gets (i0, j0); every other spot its parent's indices plus the nearest integers of the edge's
// lattice coordinates. On equal costs the later tree spot becomes the parent, and the first
// position of the smallest cost joins the tree next.
grid_indexing index_hole_grid(std::span<const spot_position> relative, const index_matrix& m, float tol,
                              std::int32_t limit, std::int32_t i0, std::int32_t j0);

// The cells of the index ranges, each holding the spot that keeps it.
struct index_cells {
    std::int32_t i_min = 0, j_min = 0, ni = 0, nj = 0;
    std::vector<std::int32_t> spot;  // ni * nj, row by row with I fastest; -1 for an empty cell
    std::int32_t duplicates = 0;
};

// Gives every index pair to one spot: a later spot with the same indices counts one duplicate
// and takes the cell only when it is heavier (on equal weights the earlier spot stays).
// False, and nothing done, when the index ranges span more than `cell_limit` cells (the
// calibration passes the number of image pixels: a plate with holes at least a pixel apart
// never needs more); indices so scattered come from a failed indexing.
bool assign_index_cells(std::span<const std::int32_t> i, std::span<const std::int32_t> j,
                        std::span<const float> weights, std::int64_t cell_limit, index_cells& cells);

}  // namespace qem::detector

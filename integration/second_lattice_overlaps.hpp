// The spots of a second lattice (a split crystal, or a second crystal in the beam) over the
// reflections of the main lattice. The integration predicts the second lattice's reflections
// with the batch's geometry, marks on each image the pixels where their expected profiles lie,
// and leaves those pixels out of the background and intensity of every main-lattice part: the
// part's profile sum then covers only the pixels kept, so its intensity stays unbiased. A part
// whose own profile lies mostly under such spots is left out whole.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/second_lattice_file.hpp"
#include "integration/background_estimation.hpp"
#include "integration/batch_reflections.hpp"
#include "integration/expected_profile.hpp"
#include "integration/lattice_reflections.hpp"
#include "toolkit/geometry.hpp"

namespace qem::integration {

struct integration_setup;

// What the second lattice's spots took from the main lattice's reflection parts.
struct overlap_counts {
    std::int64_t parts = 0;     // parts that lost pixels and were kept
    std::int64_t pixels = 0;    // the pixels they lost
    std::int64_t left_out = 0;  // parts left out whole
};

// The pixels of a second-lattice spot on an image: where its expected profile exceeds this share
// of its largest value there. Its faint rim spoils little, while leaving the rim out too would
// cost the main lattice many observations (the join's MINPK= rejects a part that keeps too
// little of its profile).
inline constexpr float second_spot_share = 0.1f;

// A part of which more than this share of the expected profile lies under the second lattice's
// spots is left out: what is left of it says too little, and partly of the wrong spot.
inline constexpr float most_covered_profile = 0.5f;

// The buffers of one thread, kept from image to image.
struct overlap_workspace {
    std::vector<std::uint8_t> mask;    // one per frame pixel: 1 under a spot of the second lattice
    std::vector<std::size_t> marked;   // the pixels set in mask
    std::vector<std::int32_t> rows;
    std::vector<std::array<std::int32_t, 2>> raw;
    std::vector<float> expected;
    std::vector<profile_coordinates> coordinates;
    expected_profile_workspace profile;
    overlap_counts counts;
};

// Marks in w.mask the pixels of image `image` (frame `fr`, values `frame`) where a reflection of
// setup.second expects its spot, from the reference profile of its profile position (above
// second_spot_share of the largest value on the image), and lists them in w.marked. The mask is cleared of the marks of the image before.
void mark_second_lattice_spots(const integration_setup& setup, std::int32_t image, std::int32_t fr,
                               std::span<const std::int32_t> frame, overlap_workspace& w);

// Sets covered[p] to 1 for the pixels (raw positions, x then y, on a frame `nx` wide) under
// `mask`, else 0, and returns the share of the expected profile (positive values) they hold; 0
// where the profile sums to nothing.
float covered_profile_share(std::span<const std::array<std::int32_t, 2>> raw, std::span<const float> expected,
                            std::span<const std::uint8_t> mask, std::int32_t nx, std::span<std::uint8_t> covered);

// The matrix T with B2 = B T for the second lattice's reciprocal basis B2, B the main lattice's
// (columns): constant in the crystal, so that B2 follows every batch's refined B.
toolkit::matrix3 second_lattice_transform(const formats::second_lattice_axes& l);

// What an integration task takes from SECOND_LATTICE.QEM, and its report lines: none where
// there is no such file. A file that cannot be read, whose main lattice is not XPARM.QEM's, or
// whose second lattice is not one the indexing can name beside it (formats::judge_second_lattice)
// is ignored with a line that says why. A left-handed basis is taken as its opposite vectors.
struct second_lattice_use {
    std::optional<toolkit::matrix3> transform;
    std::vector<std::string> lines;
};
second_lattice_use second_lattice_of(const formats::second_lattice_file_result& file,
                                     const toolkit::cell_basis& xparm_axes);

// The batch's line on what the second lattice's spots took.
std::string format_overlap_counts(const overlap_counts& c);

}  // namespace qem::integration

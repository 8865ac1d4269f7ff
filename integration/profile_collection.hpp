// The learned profiles of the strong reflections of a batch: each reflection followed through
// the images of a group, its pixels mapped into its own angular coordinates (alpha, beta across
// the diffracted beam, gamma along the rotation), the local background removed, and the
// result accumulated on the profile grid together with the coverage of each grid point.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "integration/batch_frames.hpp"
#include "integration/image_groups.hpp"
#include "integration/integration_tables.hpp"
#include "integration/reflection_tracking.hpp"
#include "toolkit/geometry.hpp"

namespace qem::integration {

// The half-sizes of the profile grid: 2n + 1 points along alpha and beta, 2 ng + 1 along gamma.
struct profile_grid {
    std::int32_t n = 0, ng = 0;
    std::int32_t side() const { return 2 * n + 1; }
    std::int32_t section() const { return side() * side(); }            // points of one gamma slice
    std::int32_t points() const { return section() * (2 * ng + 1); }   // m, alpha fastest, then beta, gamma
};

// The Gaussian spot shape: standard deviations across the beam (degrees), their correlation,
// and the standard deviation along the rotation (degrees).
struct profile_shape {
    float sigma_alpha = 0, sigma_beta = 0, rho = 0, sigma_gamma = 0;
};

// One reflection of the learning list.
struct profile_reflection {
    std::int16_t segment = 1, h = 0, k = 0, l = 0;
};

// The detector and the rotation of a batch, as the passes over its pixels read them.
struct batch_pass_geometry {
    std::int32_t nx = 0, ny = 0;
    float qx = 0, qy = 0;
    std::span<const toolkit::segment_geometry_record> segments;  // with their laboratory fields
    toolkit::vec3 beam{};           // unit incident-beam direction
    toolkit::vec3 rotation_axis{};  // unit rotation axis
    float phi1 = 0, dphi = 0;       // spindle angle at frame coordinate 0, oscillation range
};

// What every group of a batch reads during the profile collection.
struct profile_collection_setup {
    const frame_source* source = nullptr;
    // Re-expresses the list's indices for the tracking (nearest integers of b * hkl), and the
    // reciprocal basis at spindle angle 0 (columns, units of 1 / wavelength) of the list's indices.
    toolkit::matrix3 b = toolkit::identity_matrix3;
    toolkit::matrix3 a{};
    batch_pass_geometry pass;
    profile_shape shape;
    float delta = 0;                // half-range across the beam, the tracking cone (degrees)
    float delta_gamma = 0;          // half-range along the rotation (degrees)
    const integration_tables* tables = nullptr;
    std::int32_t minimum_value = 0;  // MINIMUM_VALID_PIXEL_VALUE=
    profile_grid grid;
    std::int32_t first_frame = 1;    // frame number of the batch's first image
};

// The buffers of one group, kept from call to call.
struct profile_collection_workspace {
    std::vector<std::int32_t> frame;
    std::vector<std::int32_t> rows;           // the box of track
    std::vector<float> profile;               // the two-dimensional profile: values, then coverage
    struct used_pixel {
        float alpha = 0, beta = 0, area = 0, value = 0, background = 0;
        bool border = false;
    };
    std::vector<used_pixel> pixels;
};

// Spreads `value` at grid coordinates (a, b) (grid steps, |a|, |b| < n) over the four grid
// points around it with bilinear weights: `p` receives weight * value, `w` the weight; both
// hold (2n + 1)^2 points, alpha fastest.
void spread_bilinear(float a, float b, float value, std::int32_t n, std::span<float> p, std::span<float> w);

// How one image's recording of a reflection is shared among the gamma slices. The image
// records the reflection from ts to te (Gaussian units, the rocking curve's centre at 0);
// slice k covers (k - 0.5) dt to (k + 0.5) dt. For every slice the image reaches: `coverage`,
// the share of the slice the image records, and `share`, the share of the image's recording
// that falls in the slice. Slices not reached, and every slice when the image records nothing,
// get 0 and 0.
struct gamma_share {
    float coverage = 0, share = 0;
};
void gamma_shares(float ts, float te, float dt, std::int32_t ng, std::span<gamma_share> slices);

// The two-dimensional profile of one reflection on one image, from the pixels of its box
// (`rows` as track fills them): `profile` receives grid.section() values and as many coverage
// flags. Returns the number of background pixels, 0 when the profile is not usable (then the
// profile is zero). An inconsistent shape or range is a fatal error.
std::int32_t image_profile(std::span<const std::int32_t> rows, const toolkit::segment_geometry_record& segment,
                           const track_result& frame, std::span<const std::int32_t> image, std::int32_t nx,
                           const integration_tables& tables, float delta, const profile_shape& shape, std::int32_t n,
                           std::span<float> profile, std::vector<profile_collection_workspace::used_pixel>& pixels);

// The profiles one group learned: only the listed reflections that reached one of its images
// hold values, 2 * points each (the values, then the coverage weights), each in a slot of its
// own so that the store grows by one reflection at a time.
struct learned_profiles {
    std::vector<std::int32_t> place;        // per listed reflection: its slot, or -1
    std::vector<std::vector<float>> slots;  // 2 * points values each
};

// Collects the profiles of `list` on the images of `group` into `learned` (emptied first): for
// each listed reflection that reaches an image, grid.points() values and then as many coverage
// weights. Images whose IER is not 0 or whose scale is not positive contribute nothing. Frames
// come through the cache; `scratch` is this group's name for expanded frames. A reflection with
// a gamma range of zero width adds nothing.
void collect_profiles(const profile_collection_setup& setup, const image_group& group, const std::string& scratch,
                      std::span<const std::int32_t> ier, std::span<const float> scale,
                      std::span<const profile_reflection> list, learned_profiles& learned,
                      profile_collection_workspace& work);

// For each listed reflection, observed at spindle angle `phi` (degrees, one per reflection),
// the number of `groups` that hold a usable image its rocking curve reaches, at the diffracting
// position nearest to the observation, by the test collect_profiles makes before tracking it there. Every
// group that learns a reflection's profile there is among those counted, so 2 * points times the
// sum of the counts bounds the values that the groups' copies hold (unless a batch spans both
// diffracting positions of a reflection). Known before collect_profiles runs and the same at every
// thread count.
std::vector<std::int32_t> profile_reach(const profile_collection_setup& setup, std::span<const image_group> groups,
                                        std::span<const std::int32_t> ier, std::span<const float> scale,
                                        std::span<const profile_reflection> list, std::span<const float> phi);

// Adds the profiles of every group into `total` (2 * points per listed reflection, cleared
// first), group after group in their order for every reflection, whatever the thread count.
void sum_learned_profiles(std::span<const learned_profiles> groups, std::size_t points, std::span<float> total);

}  // namespace qem::integration

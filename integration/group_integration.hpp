// The integration of every predicted reflection of a batch on the images of one image group:
// per image and reflection its box, expected profile, background and intensity, added with the
// image's scale and Lorentz-polarization weight to nine sums per reflection; and the control
// images SHOW_HKL.cbf and SHOW_BKG.cbf of the image the input names.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "integration/background_estimation.hpp"
#include "integration/batch_frames.hpp"
#include "integration/batch_reflections.hpp"
#include "integration/expected_profile.hpp"
#include "integration/image_groups.hpp"
#include "integration/integration_tables.hpp"
#include "integration/lattice_reflections.hpp"
#include "integration/profile_collection.hpp"
#include "integration/reflection_tracking.hpp"
#include "integration/second_lattice_overlaps.hpp"
#include "toolkit/geometry.hpp"

namespace qem::integration {

// What the integration gathers of one reflection over the images of a group, each image's part
// weighted by f = SCALE sin 2theta |zeta| / (1 - sin^2 2theta / 2): f Sx, f Sy, f (frame - 0.5) Ss,
// f Ss (Ss the net signal of the part's strong pixels, Sx, Sy its first moments in corrected
// pixels), the expected profile summed over the used pixels (unweighted), f I, f^2 sigma^2,
// f^2 times the residual sum and f^2 times the profile-spread sum.
using reflection_integration_sums = std::array<float, 9>;
// The largest non-negative pixel value in the reflection's boxes where it was integrated.
using reflection_peak_value = std::int32_t;

// What every group of a batch reads during the integration.
struct integration_setup {
    const frame_source* source = nullptr;
    std::int32_t first_frame = 1;      // frame number of the batch's first image
    std::int32_t show_image = 0;       // SHOW_IMAGE_NUMBER=
    std::int32_t minimum_value = 0;    // MINIMUM_VALID_PIXEL_VALUE=
    const integration_tables* tables = nullptr;
    batch_pass_geometry pass;
    float delta_b = 0, delta_r = 0;    // half-widths of the integration box and profile grid (degrees)
    profile_grid grid;
    std::span<const profile_shape> shapes;  // per profile position
    std::span<const float> profiles;        // per profile position 2m values: the reference profiles
    bool profile_fitting = true;            // PROFILE_FITTING=
    float signal_pixel = 0;                 // SIGNAL_PIXEL=
    toolkit::matrix3 reduce = toolkit::identity_matrix3;  // list indices -> indices of the reduced cell
    lattice_reflections lattice;            // the reflections integrated
    lattice_reflections second;             // empty without a second lattice
};

// The buffers of one group, kept from call to call and grown when a box needs more.
struct integration_workspace {
    std::vector<std::int32_t> frame, rows;
    std::vector<float> shown;                  // the backgrounds written into SHOW_BKG.cbf
    std::vector<std::uint8_t> marks;           // 1 a box pixel, 2 a box border pixel of the shown image
    std::vector<std::array<float, 2>> corrected;
    std::vector<std::array<std::int32_t, 2>> raw;
    std::vector<float> values, expected, background, border;
    std::vector<profile_coordinates> coordinates;
    std::vector<std::int32_t> counts;
    std::vector<std::uint8_t> hits;            // 1 a pixel a cosmic ray raised
    expected_profile_workspace profile;        // the box's pixels and the expected profile's buffers
    overlap_workspace overlaps;                // the second lattice's spots on the image
};

// A reflection tracked on one image: its box with the orientation at its diffracting angle, and
// the image's rotation range from that angle (degrees).
struct part_track {
    track_result t;
    float start = 0, end = 0;
};

// Tracks reflection `ri` (diffracting at frame coordinate `z`) on frame `fr` into `rows`, with
// the reciprocal basis `basis` at spindle angle 0 (columns, units of 1 / wavelength) whose
// indices `reduce` re-expresses for the tracking (`reduce_inverse` its inverse).
part_track track_part(const batch_pass_geometry& pass, const toolkit::matrix3& basis, const toolkit::matrix3& reduce,
                      const toolkit::matrix3& reduce_inverse, float z, const batch_reflection_index& ri,
                      std::int32_t fr, float delta_b, const spatial_corrections& corrections,
                      std::span<const std::int32_t> frame, std::span<std::int32_t> rows);

// Whether reflection `ri` reaches image `image` (counted from 1 at the batch's first image) on a
// segment of the pass and at a profile position that the setup holds.
bool integrable_on_image(const integration_setup& setup, const batch_reflection_index& ri, std::int32_t image);

// The expected profile's request of a tracked part (of profile position `position`, 1..n) on
// its box; it refers to `corrections`, `seg` and pt.t.
expected_profile_request part_profile_request(const integration_setup& setup, const spatial_corrections& corrections,
                                              const toolkit::segment_geometry_record& seg, const part_track& pt,
                                              const profile_box& box, std::int16_t position);

// The rectangle of a box's rows (`rows` as the tracking leaves it: the first and last row, then
// the first and last pixel of every row), its x range over the rows that hold pixels.
profile_box box_of_rows(std::span<const std::int32_t> rows, std::int32_t nx);

// Integrates the reflections on the images of `group` into this group's `peak` and `sums`
// (one per reflection, cleared first). Images whose IER is not 0 or whose scale is not positive
// are not read. A zero rotation axis, more box pixels than the tracking counted, and an expected
// profile that reports an inconsistent grid are fatal errors.
void integrate_group(const integration_setup& setup, const image_group& group, const std::string& scratch,
                     std::span<const std::int32_t> ier, std::span<const float> scale,
                     std::span<reflection_peak_value> peak, std::span<reflection_integration_sums> sums,
                     integration_workspace& work);

// As integrate_group, for the reflections `members` of the batch's lists only (indices in increasing
// order): `peak` and `sums` hold one entry per member.
void integrate_group(const integration_setup& setup, const image_group& group, const std::string& scratch,
                     std::span<const std::int32_t> ier, std::span<const float> scale,
                     std::span<const std::int32_t> members, std::span<reflection_peak_value> peak,
                     std::span<reflection_integration_sums> sums, integration_workspace& work);

// The sums and peaks of a group's members from the parts that integrate_group gave for each of the
// group's images alone (`peaks` and `sums` one per image, in image order, each over the group's
// members): bit for bit those of one integrate_group over the whole group.
void combine_image_parts(std::span<const std::vector<reflection_peak_value>> peaks,
                         std::span<const std::vector<reflection_integration_sums>> sums,
                         std::span<reflection_peak_value> peak, std::span<reflection_integration_sums> sum);

// The members of every group: the reflections whose image range meets the group's images, in
// list order. The groups cover their images in order without gaps.
std::vector<std::vector<std::int32_t>> group_members(std::span<const batch_reflection_index> index,
                                                     std::span<const image_group> groups);

}  // namespace qem::integration

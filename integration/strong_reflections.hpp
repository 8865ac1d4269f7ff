// The strong reflections of the images of one image group: the strong pixels of every frame,
// indexed with the current orientation and gathered into reflections, the reflections whose
// centroid lies near its predicted position written to the group's scratch file, with the
// image's scale factor and its beam-divergence and reflecting-range estimates.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "integration/batch_frames.hpp"
#include "integration/image_groups.hpp"
#include "integration/integration_tables.hpp"
#include "pixels/strong_pixels.hpp"
#include "toolkit/refinement.hpp"

namespace qem::integration {

// One strong reflection on one image, as the group's scratch file holds it (32 bytes); the
// image is given by the record's place in the file.
struct strong_spot_record {
    std::int32_t h = 0, k = 0, l = 0;
    std::int32_t segment = 1;        // 1-based
    std::int32_t maximum = 0;        // largest raw value of the contributing pixels
    float wx = 0, wy = 0, w = 0;     // sums of w x', w y' and w over them (corrected pixels)
};
static_assert(sizeof(strong_spot_record) == 32);

// The per-image statistics of a batch, one entry per image (index 0 for image 1): the columns
// of the batch report.
struct batch_image_statistics {
    std::vector<std::int32_t> ier;     // frame status; -1 unreadable or excluded, -2 no name
    std::vector<float> scale;          // scale factor
    std::vector<std::int32_t> nbkg;    // window-flagged pixels put back into the background
    std::vector<std::int32_t> novl;    // overloaded strong reflections
    std::vector<std::int32_t> newald;  // predicted reflections close to the Ewald sphere
    std::vector<std::int32_t> nstrong; // strong reflections written
    std::vector<std::int32_t> nrej;    // strong reflections rejected by the reflecting-range estimate
    std::vector<float> sigmab, sigmar; // degrees

    // NI images, IER -10 and everything else 0, as every batch starts.
    explicit batch_image_statistics(std::int32_t ni = 0);
    std::int32_t size() const { return static_cast<std::int32_t>(ier.size()); }
};

// A frame range; with a factor when the range has a fixed scale.
struct frame_range {
    std::int32_t first = 0, last = -1;
    bool contains(std::int32_t m) const { return first <= m && m <= last; }
};
struct fixed_scale_range {
    frame_range frames;
    float factor = 1;
};

// What every group of a batch reads and nobody writes during the strong-reflection pass.
struct strong_search_setup {
    const frame_source* source = nullptr;
    std::int32_t seconds = 0;            // SECONDS=
    std::int32_t minimum_value = 0;      // MINIMUM_VALID_PIXEL_VALUE=
    std::int32_t nbx = 0, nby = 0;       // NBX=, NBY=
    float background_pixel = 0;          // BACKGROUND_PIXEL=
    float signal_pixel = 0;              // SIGNAL_PIXEL=
    float maximum_position_error = 0;    // MAXIMUM_ERROR_OF_SPOT_POSITION= (pixels)
    float minimum_zeta = 0;              // MINIMUM_ZETA=
    std::int32_t centring = 0;           // lattice-centring code of the space group
    // The geometry of the batch: phi1 is the spindle angle at frame coordinate 0.
    const toolkit::refinement_geometry* geometry = nullptr;
    float phi1 = 0;
    // The detector tables and the summary of the trusted-pixel table (its negative entries
    // untrusted) that the classification reads.
    const integration_tables* tables = nullptr;
    const pixels::background_summary* background = nullptr;
    std::span<const frame_range> excluded;          // EXCLUDE_DATA_RANGE=
    std::span<const fixed_scale_range> fixed_scale;  // DATA_RANGE_FIXED_SCALE_FACTOR=, in input order
    std::int32_t first_frame = 1;                   // frame number of the batch's first image
};

// The files of one group: its strong-spot scratch file and its scratch name for expanded frames.
struct group_files {
    std::string strong_spots;  // SCRATCH1_nngg.tmp
    std::string expanded;      // SCRATCH2_nngg.tmp
};

// The per-image work buffers of a group, kept from call to call.
struct strong_search_workspace {
    std::vector<std::int32_t> frame;
    pixels::pixel_class_map classes;
    pixels::pixel_classification_workspace classification;
    std::vector<std::array<std::int32_t, 2>> strong;  // segment and frame index of the strong pixels
    std::vector<std::array<std::int16_t, 6>> pixels;  // h, k, l, x, y, segment
    std::vector<std::array<float, 3>> net;            // net value, x', y' of a reflection's pixels
    std::vector<strong_spot_record> records;
    std::vector<float> delta, zeta;
    std::vector<std::array<float, 2>> widths;  // spot widths along x and y (radians)
    std::vector<std::int32_t> owner;                // record of each pixel, -1 for none
    std::vector<std::array<std::int32_t, 4>> owned;  // segment, y, x and record of the recorded pixels
    std::vector<std::uint8_t> dropped;
};

// Processes the images `group` of the batch and writes their strong reflections to
// files.strong_spots, created anew, in image order and within an image in increasing (h, k, l).
// Writes only the statistics of the group's images. Returns the group status: 0 when every
// image was processed, -1 when an entry test failed (a classification window of one pixel, an
// empty detector or group, an unusable detector or goniostat geometry, no beam, a scratch file
// that cannot be created). Prints nothing; an allocation failure throws, and so does a scratch
// file that cannot be written (a full disk), as a fatal_error that names it.
std::int32_t find_strong_reflections(const strong_search_setup& setup, const image_group& group,
                                     const group_files& files, batch_image_statistics& statistics,
                                     strong_search_workspace& work);

}  // namespace qem::integration

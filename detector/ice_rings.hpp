// Ice rings in the background: narrow peaks of the mean background per resolution shell at the
// spacings of hexagonal ice, standing above the smooth background of water, air and the sample.
// The background of a reflection box on a ring leaves the ring's pixels out as not background,
// so the background of the reflections on a ring is too low and their intensities too high;
// the step that finds the rings advises EXCLUDE_RESOLUTION_RANGE= lines that remove them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detector/background_frame_sums.hpp"
#include "detector/resolution_map.hpp"
#include "detector/zaruzo_tables.hpp"
#include "toolkit/geometry.hpp"

namespace qem::frames {
struct data_plugin;
}
namespace qem::toolkit {
class report_sink;
}

namespace qem::detector {

// The mean background in shells of equal width in 1/d: shell k (index k) covers
// (k - 1/2) q_step <= 1/d < (k + 1/2) q_step. A shell with fewer pixels than a few dozen, or
// none, takes no part.
struct background_profile {
    double q_step = 0;                // 1/Angstrom
    std::vector<double> mean;         // mean background of each shell
    std::vector<std::int64_t> count;  // pixels of each shell
    std::vector<std::int32_t> pixel_shell;  // the shell of each pixel (x fastest), 0 where none
    // The mean of each sector about the beam in each shell, at k * profile_sectors + sector;
    // -1 where the sector holds too few pixels of the shell. Empty where not known.
    std::vector<double> sector_mean;
};

// A ring found: the ice spacing it was found at and the range of the profile where it stands
// above the smooth background (down to 1 % of it, or to the valley before a neighbouring ring),
// widened by one shell on each side.
struct ice_ring {
    float d = 0;      // ice spacing (Angstrom)
    float d_low = 0;  // the range, d_low > d_high (Angstrom)
    float d_high = 0;
    float height = 0;  // peak over the smooth background, as a fraction of it
    std::size_t peak_shell = 0;  // the profile's shell of the peak
    double level = 0;            // the smooth background there
};

// The background of the frames first .. last of `name_template` (NAME_TEMPLATE_OF_DATA_FRAMES=:
// the name and the format; at most 15 frames, spread over the range) whose profile shows the
// rings: the frames are summed in three groups, and
// each pixel gets 1000 times the median of the groups' means per frame, so that a reflection
// recorded in one group does not count (with fewer than three frames read, the mean). -3 where
// `table` (nx*ny) is negative or a frame read is negative; empty when no frame can be read. The
// frames are looked up without waiting, through `scratch` when compressed. With `pooled` given,
// it receives the plain sums of up to 30 frames spread over the range, those of the groups
// among them (-3 where the result is, or where any of them is negative), for the shade test.
std::vector<std::int32_t> ring_background(frames::data_plugin& plugin, std::string_view name_template,
                                          std::int32_t first, std::int32_t last, std::span<const std::int32_t> table,
                                          std::int32_t nx, std::int32_t ny, std::string_view scratch,
                                          pooled_frames* pooled = nullptr);

// The pixels where `table` is negative marked -3 in the background and the pooled sums of the
// frames: the sums that INIT handed on become what ring_background returns for that table.
void mark_untrusted_in_sums(std::span<const std::int32_t> table, background_sums& sums);

// The profile of `frames_background` (ring_background) in the finer shells (fine_shell_profile),
// without the reflections: a first pass gives each pixel its ratio to the mean of its shell,
// and pixels more than 4 times the mean and clearly above it by their counting noise are left
// out of the second pass (such pixels are marked -3 in `frames_background`). A ring is as
// bright all around, so its pixels keep a ratio near 1 in their shell.
background_profile ring_profile(const pixel_resolution_map& map, const resolution_window& window,
                                std::vector<std::int32_t>& frames_background);

// The spacings of hexagonal ice (Angstrom) that are looked for, from the lowest resolution.
std::span<const float> ice_spacings();

// The rings of the profile, from the lowest resolution. A ring is a peak of the shells within
// 0.4 % (and a shell) of an ice spacing that rises at least 5 % over the smooth background (the
// profile with its narrow peaks clipped) and over the level of the shells within 0.02
// 1/Angstrom on either side, is at most 0.015 1/Angstrom wide at half that rise, has fallen to
// less than half its rise 0.008 1/Angstrom away on at least one side, and whose shells above
// half the rise stand ten times their noise above that level: the broad ring of water or
// solvent, slow changes of the background, noise and the scatter of the few pixels of the
// shells at the corners of the detector are not taken for ice. A weak ring beside strong ones
// may go unnamed.
std::vector<ice_ring> find_ice_rings(const background_profile& profile);

// The rings of `rings` that raise most pixels of their shells: the median of the values of
// `frames_background` in the peak shell and its two neighbours (profile.pixel_shell) must reach
// half-way from the smooth background to the peak's mean. Ice is as bright all round; where
// the reflections in the background raise a shell's mean (a long cell axis, dense spots on few
// sectors), most of its pixels stay at the background.
std::vector<ice_ring> rings_that_raise_most_pixels(std::span<const ice_ring> rings, const background_profile& profile,
                                                   std::span<const std::int32_t> frames_background);

// The rings of `rings` that stand out at every azimuth: in at least two thirds of the sectors
// about the beam that hold the three shells about the peak and both flanks (the shells beyond
// the ring's range out to 0.02 1/Angstrom), the mean of those three shells stands above the
// higher flank's lower quartile by half the excess of the profile's peak over its own higher
// flank, in pixel values (a ring adds as much to sectors that offsets of their own put at other
// levels). Ice is as bright all round; a step of the background between regions of the detector
// (modules with offsets of their own) falls at another resolution in every sector, where one
// flank is raised and the peak is not. Without sector means every ring is kept.
std::vector<ice_ring> rings_at_every_azimuth(std::span<const ice_ring> rings, const background_profile& profile);

// The warning, with one EXCLUDE_RESOLUTION_RANGE= line per ring to be added to QEM.INP, to the
// report and standard output; nothing when there are no rings.
void report_ice_rings(toolkit::report_sink& report, std::span<const ice_ring> rings);

}  // namespace qem::detector

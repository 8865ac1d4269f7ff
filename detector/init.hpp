// The INIT step: the background-frame list and its division among parallel processes, the
// report INIT.LP, the trusted-pixel mask, and the calls that write BLANK.cbf, GAIN.cbf and
// BKGINIT.cbf.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control/job_parameter_set.hpp"
#include "detector/gain_background.hpp"
#include "detector/init_pixels.hpp"

namespace qem::frames {
struct data_plugin;
}

namespace qem::detector {

// The values of the job parameters that INIT uses.
struct init_arguments {
    std::string version;                         // the full version text of the run
    std::int32_t threads = 1;                    // T
    std::int32_t minimum_valid_pixel_value = 0;  // MINIMUM_VALID_PIXEL_VALUE=
    std::string dark_current_image;              // DARK_CURRENT_IMAGE=, blank when not given
    std::string name_template;                   // the frame-name template, a blank, the format word
    std::int32_t background_first = 0, background_last = 0;  // BACKGROUND_RANGE=
    std::int32_t seconds = 0;                    // SECONDS=
    float gain = -1.0f;                          // GAIN=, not positive when not given
    float offset = 0.0f;                         // OFFSET=
    std::int32_t test = 0;                       // TEST=
    float r1 = 0.0f, r2 = 1.05f;                 // TRUSTED_REGION=
    std::int32_t nx = 0, ny = 0;
    float qx = 0.0f, qy = 0.0f;                  // QX=, QY= (mm)
    float wavelength = 0.0f;                     // X-RAY_WAVELENGTH= (Angstrom)
    // DETECTOR_DISTANCE=, STARTING_FRAME=, STARTING_ANGLE=, OSCILLATION_RANGE=: compared with
    // what the frame header states.
    float distance = 0.0f;
    std::int32_t starting_frame = 1;
    float starting_angle = 0.0f, oscillation_range = 0.0f;
    std::int32_t nbx = 3, nby = 3;
    std::vector<std::array<float, 4>> ellipses;        // UNTRUSTED_ELLIPSE=: X1, X2, Y1, Y2
    std::vector<std::array<float, 4>> rectangles;      // UNTRUSTED_RECTANGLE=: X1, X2, Y1, Y2
    std::vector<std::array<float, 8>> quadrilaterals;  // UNTRUSTED_QUADRILATERAL=: four corners
    std::vector<control::frame_pair> exclusions;       // EXCLUDE_DATA_RANGE=
    std::vector<segment_window> segments;              // one window 1, NX, 1, NY without SEGMENT=
};

// The frame numbers first .. last, ascending, without those inside an exclusion pair (both
// ends inclusive).
std::vector<std::int32_t> background_frame_numbers(std::int32_t first, std::int32_t last,
                                                   std::span<const control::frame_pair> exclusions);

// P = max(1, min(T, n)).
std::int32_t process_count(std::int32_t threads, std::size_t n);

// Positions 1 .. n among P processes in consecutive runs: with q = (n - 1) div P and
// r = n - P q, processes 1 .. r take q + 1 positions, the others q.
std::vector<process_range> divide_positions(std::int32_t n, std::int32_t processes);

// "SCRATCH_" + p with 4 digits + ".tmp", p counted from 1.
std::string scratch_name(std::int32_t p);

// Splits the completed template text into the template proper and the format word, which
// must be 2 to 10 characters (returned blank-filled to 10). False when it cannot be split so.
bool split_name_template(std::string_view text, std::string& name_template, std::string& format);

// `init`: the whole step. Returns normally or throws fatal_error after the error line has gone
// to INIT.LP (once it is open) and standard output.
void init(const init_arguments& args, frames::data_plugin& plugin);

}  // namespace qem::detector

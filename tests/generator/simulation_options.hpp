// The settings of one synthetic data set: crystal, experiment, detector and pixel values, read
// from key=value words (command line) and option files. Defaults make the small data set.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tests/generator/option_words.hpp"
#include "tests/generator/vector3.hpp"

namespace qem::generator {

struct simulation_options {
    // Output.
    std::string directory;                        // empty: the working directory
    std::string name_template = "frame_?????.cbf";
    std::string truth_name = "TRUTH.TXT";
    bool gzip = false;                            // frames written as <name>.gz
    bool noise = true;                            // false: expected counts rounded, no Poisson noise
    std::uint64_t seed = 1;

    // Crystal. The orientation is either `misset` (rotations about lab x, then y, then z of the
    // cell in its standard setting, a along x and b in the x-y plane) or the three cell axes
    // in the laboratory frame at spindle angle 0.
    std::array<double, 6> cell{42.6, 51.8, 63.9, 90, 90, 90};
    int space_group = 19;
    bool state_space_group = false;               // QEM.INP gives space group and cell
    vec3 misset{12.0, -34.0, 57.0};               // degrees
    bool axes_given = false;
    vec3 a_axis{}, b_axis{}, c_axis{};            // Angstrom
    double resolution = 0;                        // d_min, Angstrom; 0: the detector corners
    double wilson_b = 20;                         // Angstrom^2
    double mean_intensity = 5000;                 // <I> at d -> infinity, epsilon 1

    // Experiment.
    double wavelength = 1.0;                      // Angstrom
    vec3 beam{0, 0, 1};                           // source to crystal
    vec3 rotation_axis{1, 0, 0};
    double starting_angle = 0;                    // degrees
    double oscillation = 0.2;                     // degrees per frame
    int frames = 30;
    int starting_frame = 1;
    double polarization = 0.99;                   // fraction polarized in the plane normal to the normal below
    vec3 polarization_normal{0, 1, 0};
    double divergence = 0.06;                     // beam divergence E.S.D., degrees
    double mosaicity = 0.15;                      // reflecting range E.S.D., degrees
    double drift = 0;                             // orientation drift, degrees per frame
    vec3 drift_axis{0, 1, 0};                     // in the laboratory frame at spindle angle 0
    double exposure = 0.1;                        // seconds, for the frame headers
    // Radiation damage: the photons of the reflections on frame i are the zero-dose photons times
    // s(t) exp(-B(t) / (2 d^2)), t = i / (frames - 1) running from 0 on the first frame to 1 on
    // the last, s falling linearly from 1 to decay_scale and B rising linearly from 0 to decay_b.
    double decay_scale = 1;
    double decay_b = 0;                           // Angstrom^2
    // A split crystal: a second lattice of the same crystal turned by second_lattice_turn degrees
    // about second_lattice_axis (laboratory frame at spindle angle 0), its reflections at
    // second_lattice_strength of the main lattice's and without a background of their own, so
    // that the frames are an exact sum of the two; its truth goes to second_truth_name.
    double second_lattice_turn = 0;               // 0: no second lattice
    vec3 second_lattice_axis{0, 1, 0};
    double second_lattice_strength = 0.35;
    std::string second_truth_name = "TRUTH2.TXT";
    // A translational pseudo-symmetry: a part of the cell repeats nearly at the fractional
    // translation t, so the reflections h whose h.t is not a whole number (those a true
    // translation t would extinguish) are pseudo_weakness times weaker than the others.
    vec3 pseudo_translation{0, 0, 0};            // 0 0 0: none
    double pseudo_weakness = 10;

    // Detector.
    int nx = 512, ny = 512;
    double qx = 0.172, qy = 0.172;                // mm
    double distance = 100;                        // mm
    double orgx = 259.3, orgy = 253.8;            // pixels
    vec3 detector_x{1, 0, 0}, detector_y{0, 1, 0};
    // Module width and height and the gaps between modules (pixels); a zero width or height
    // means one module across the detector in that direction.
    std::array<int, 4> modules{0, 0, 0, 0};
    // Second segment: the rows from segment2_row to NY, turned by segment2_tilt degrees about
    // the detector x axis around the boundary line, then shifted by segment2_shift (SEGMENT_ORGX,
    // SEGMENT_ORGY in pixels, SEGMENT_DISTANCE in mm). 0: one segment.
    int segment2_row = 0;
    double segment2_tilt = 0;
    vec3 segment2_shift{0, 0, 0};

    // Pixel values.
    double background = 10;                       // photons per pixel per degree at the beam foot
    double solvent_ring = 0;                      // height of a ring at 3.7 Angstrom, relative
    double gain = 1;                              // pixel value per photon
    int dark = 0;                                 // offset added to every pixel value
    double read_noise = 0;                        // sigma of Gaussian read noise (pixel values)
    std::vector<int> module_offsets;              // further offsets of equal bands of rows, top first
    std::string dark_frame_name = "DARK.cbf";     // the frame without X-rays, written with a pedestal
    int overload = 1048500;
    int saturation = 0;                           // clip level; 0: overload + 75

    // Defects of real detectors and experiments (none by default).
    double ice_rings = 0;                         // peak of the strongest ice ring, times the background
    int hot_pixel_count = 0;                      // pixels reading hot_pixel_value on every frame
    int hot_pixel_value = 50000;
    bool hot_pair = false;                        // two adjacent hot pixels 2 pixels beside the strongest reflection
    double dead_pixels = 0;                       // fraction of the pixels reading -2
    double cosmic_rays = 0;                       // fraction of the frames with one hit
    double beamstop_radius = 0;                   // pixels, around the direct beam
    double beamstop_arm = 0;                      // width of its arm to the detector edge (pixels)
    double beamstop_angle = 90;                   // direction of the arm from detector +x towards +y (degrees)
};

// Settings from key=value words: "@file" or "options=file" reads further words from a file
// (one or more key=value per line, "#" or "!" comments; a value may hold blanks up to the next
// key). "size=large" selects the benchmark preset before all other words. Values of vector
// keys are separated by blanks or commas. An unknown key or an unreadable value is a fatal error.
simulation_options parse_options(std::span<const std::string> words);

// The same from words already read (read_option_words); words whose keys are not settings of
// the data set go to `others`, in their order, instead of being an error, when it is given.
simulation_options parse_options(std::span<const option_word> words, std::vector<option_word>* others);

// The text of the option keys with a one-line explanation each, for the usage message.
std::string option_help();

}  // namespace qem::generator

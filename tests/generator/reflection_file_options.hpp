// The settings of a synthetic VIVOVADOD.HKL: the data set of the frame simulator (crystal,
// geometry, detector, segments) and the intensity model, record form and companion files of
// the reflection file. The model is described in tests/generator/REFLECTION_FILES.md.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "tests/generator/simulation_options.hpp"

namespace qem::generator {

// The layout of the data records: 21, 20 (no ISEG) or 19 (no PSI, no ISEG) blank-separated
// items, or the 128-column fixed form ending in "&".
enum class record_form { items21, items20, items19, fixed128 };

// Type of the reference data set written beside VIVOVADOD.HKL.
enum class reference_type { none, normal, anomal, qem_ascii };

struct reflection_file_options {
    record_form form = record_form::items21;

    // Smooth multiplicative factors; zero amplitudes make them 1.
    double decay_scale = -0.2;  // relative change of the overall scale from start to end of the sweep
    double decay_b = 4;         // B reached at the end of the sweep, Angstrom^2
    double modulation = 0.1;    // amplitude of the detector surface, |value| <= 0.5
    double absorption = 0.1;    // amplitude of the rotation and detector term, |value| <= 0.9

    // Physical effects that the correction step re-corrects; off by default (the polarization
    // is that of the data set's options, which this program defaults to 0.5, unpolarized).
    double air = 0;               // 1/mm
    double silicon = 0;           // sensor absorption coefficient, 1/mm
    double sensor_thickness = 0;  // mm

    // Counting statistics and errors.
    double background_counts = 400;      // background photons under a reflection at |zeta| = 1
    double error_a = 1.2, error_b = 4e-4;  // variance of the noise a*(sigma0^2 + b*I^2)
    double variance_a = 4, variance_b = 1e-4;  // VARIANCE_MODEL= of the header
    double partial_fraction = 0.02;      // records with PEAK below 75
    double overload_fraction = 0.01;     // records with MAXC above OVERLOAD
    double outlier_fraction = 0.002;
    double position_error_xy = 0.3;      // pixels, E.S.D. of XOBS, YOBS
    double position_error_z = 0.1;       // frames, E.S.D. of ZOBS

    // Companion files.
    int filter_hits = 0, filter_misses = 0;  // FILTER.HKL boxes that remove a record / match none
    int remove = 0;                          // unique reflections listed in REMOVE.HKL
    reference_type reference = reference_type::none;
    std::string reference_name = "REFERENCE.HKL";
    double reference_k = 2, reference_b = 5;  // I_ref = K exp(-B s / 2) J
    double reference_noise = 0.03;            // relative error of the reference intensities
    bool qem_inp = false;                     // QEM.INP for the correction step
};

struct reflection_file_settings {
    simulation_options data_set;
    reflection_file_options file;
};

// Settings from key=value words and option files as for the frame simulator, whose keys are
// all accepted; this program's defaults differ in truth=VIVOVADOD_TRUTH.TXT, polarization=0.5
// (unpolarized) and mean_intensity=1000 (photons, for I/sigma from about 1 to 100). An unknown
// key, an unreadable value or a value out of range is a fatal error.
reflection_file_settings parse_reflection_file_settings(std::span<const std::string> words);

// The keys of the reflection file with a one-line explanation each, for the usage message.
std::string reflection_file_option_help();

}  // namespace qem::generator

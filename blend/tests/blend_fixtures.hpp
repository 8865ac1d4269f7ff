// Small input files of the scaling program's tests: QEM_ASCII headers and a parser run on a
// QEMBLEND.INP text in a temporary directory.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <random>
#include <vector>

#include "blend/blend_input.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"

namespace qem::blend::testing {

// A QEM_ASCII header with its five items, and one data line.
inline std::string qem_ascii_file(const std::string& first_line_flags = "MERGE=FALSE  FRIEDEL'S_LAW=TRUE",
                                  const std::string& sg = "19", const std::string& extra = "")
{
    return "!FORMAT=QEM_ASCII   " + first_line_flags + "\n" +
           "!SPACE_GROUP_NUMBER=   " + sg + "\n"
           "!UNIT_CELL_CONSTANTS=    50.0 60.0 70.0  90.0 90.0 90.0\n"
           "!NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD=5\n"
           "!ITEM_H=1\n!ITEM_K=2\n!ITEM_L=3\n!ITEM_IOBS=4\n!ITEM_SIGMA(IOBS)=5\n"
           "!INCLUDE_RESOLUTION_RANGE= 40.0 2.0\n" +
           extra + "!END_OF_HEADER\n     1     2     3  100.0  10.0\n!END_OF_DATA\n";
}

struct parse_result {
    std::optional<blend_setup> setup;
    std::vector<std::string> error;  // the lines of the fatal error
    std::string report;              // QEMBLEND.LP
};

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Runs the pre-scan and the parser on `inp` in `dir` (the working directory of the test, so
// that the input files named in `inp` are found). `ncap` < 0: the capacity of the pre-scan.
inline parse_result parse_input(const qem::testing::temp_dir& dir, const std::string& inp, std::int32_t ncap = -1)
{
    dir.write("QEMBLEND.INP", inp);
    parse_result r;
    {
        toolkit::report_sink lp((dir / "QEMBLEND.LP").string());
        const std::unique_ptr<std::FILE, file_closer> f(std::fopen((dir / "QEMBLEND.INP").c_str(), "rb"));
        try {
            const std::int32_t cap = ncap < 0 ? prescan_capacity(f.get(), lp) : ncap;
            r.setup = read_blend_input(f.get(), lp, cap);
        } catch (const fatal_error& e) {
            r.error = e.lines();
        }
    }
    r.report = dir.read("QEMBLEND.LP");
    return r;
}


// Simulated unmerged data of one crystal in P222 (50, 60, 70 A) to 2.5 A: every reflection
// of the asymmetric unit measured `repeats` times at random symmetry- and Friedel-equivalent
// indices, on the scale 1 / (K exp(B SS)) with SS = 1/d^2, with counting noise. The true
// intensities are the same for every set of one `truth_seed`.
struct simulated_set {
    float k = 1.0f, b = 0.0f;  // the factor K exp(B SS) that scaling must find for the set
    std::uint32_t seed = 1;
    int repeats = 2;
    float d_min = 2.5f;
};

using hkl_key = std::array<int, 3>;

// Uniform on [0, 1) from 24 bits, the same on every platform.
inline double uniform01(std::mt19937& g) { return static_cast<double>(g() >> 8) * 0x1p-24; }

inline double inverse_d_squared(const hkl_key& h)
{
    return (h[0] / 50.0) * (h[0] / 50.0) + (h[1] / 60.0) * (h[1] / 60.0) + (h[2] / 70.0) * (h[2] / 70.0);
}

inline std::map<hkl_key, double> simulated_truth(float d_min = 2.5f, std::uint32_t truth_seed = 7)
{
    std::mt19937 g(truth_seed);
    std::map<hkl_key, double> truth;
    const double limit = 1.0 / (static_cast<double>(d_min) * d_min);
    for (int h = 0; h <= 20; ++h)
        for (int k = 0; k <= 24; ++k)
            for (int l = 0; l <= 28; ++l) {
                const hkl_key key{h, k, l};
                const double ss = inverse_d_squared(key);
                if (ss == 0 || ss > limit) continue;
                // P222 has no absences; Wilson-like falloff with an overall B of 20 A^2.
                truth[key] = -std::log(1.0 - uniform01(g)) * 2000.0 * std::exp(-5.0 * ss) + 1.0;
            }
    return truth;
}

inline std::string simulated_qem_ascii(const simulated_set& s, const std::map<hkl_key, double>& truth)
{
    std::mt19937 g(s.seed);
    std::string text =
        "!FORMAT=QEM_ASCII    MERGE=FALSE    FRIEDEL'S_LAW=TRUE\n"
        "!SPACE_GROUP_NUMBER=   16\n"
        "!UNIT_CELL_CONSTANTS=    50.00 60.00 70.00 90.000 90.000 90.000\n"
        "!X-RAY_WAVELENGTH=  1.00000\n"
        "!VARIANCE_MODEL=  1.000E+00  1.000E-04\n"
        "!NUMBER_OF_ITEMS_IN_EACH_DATA_RECORD=9\n"
        "!ITEM_H=1\n!ITEM_K=2\n!ITEM_L=3\n!ITEM_IOBS=4\n!ITEM_SIGMA(IOBS)=5\n"
        "!ITEM_XD=6\n!ITEM_YD=7\n!ITEM_ZD=8\n!ITEM_PSI=9\n"
        "!INCLUDE_RESOLUTION_RANGE= 40.0 2.5\n"
        "!END_OF_HEADER\n";
    char line[128];
    int serial = 0;
    for (const auto& [key, intensity] : truth) {
        const double scaled = intensity / (s.k * std::exp(s.b * inverse_d_squared(key)));
        for (int r = 0; r < s.repeats; ++r) {
            const double sigma = std::sqrt(scaled + 4.0);
            // Box-Muller from two uniform draws.
            const double z = std::sqrt(-2.0 * std::log(1.0 - uniform01(g))) * std::cos(6.283185307179586 * uniform01(g));
            const int sign_h = g() & 1 ? -1 : 1, sign_k = g() & 1 ? -1 : 1, sign_l = g() & 1 ? -1 : 1;
            // Unique detector positions tell every observation apart in the outputs.
            ++serial;
            std::snprintf(line, sizeof line, "%6d%6d%6d%11.3e%11.3e%8.1f%8.1f%8.1f%8.2f\n", sign_h * key[0],
                          sign_k * key[1], sign_l * key[2], scaled + z * sigma, sigma, 10.0 + serial % 2000,
                          10.0 + serial / 2000, 1.0 + serial % 90, 0.0);
            text += line;
        }
    }
    text += "!END_OF_DATA\n";
    return text;
}

}  // namespace qem::blend::testing

// Test support for the generator: frames read back with CBFlib (an implementation independent
// of ours), gzip expansion, and a reader of the truth file and QEM.INP written by qem_simulate.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qem::generator::testing {

struct cbf_frame {
    bool ok = false;
    std::string error;
    int nx = 0, ny = 0;
    std::vector<std::int32_t> pixels;  // x fastest
    std::string header;                // the header-contents text
    std::int32_t at(int x, int y) const { return pixels[static_cast<std::size_t>((y - 1) * nx + (x - 1))]; }
};

// Reads a CBF file with CBFlib; a name ending in ".gz" is expanded with zlib first.
cbf_frame read_cbf(const std::string& path);

// The bytes of a file, expanded with zlib when it is gzip-compressed.
std::string file_bytes(const std::string& path);

// The number after `key` in a header text ("# Start_angle 2.8000 deg." -> 2.8), NaN if absent.
double header_number(const std::string& header, const std::string& key);

struct truth_row {
    std::array<int, 3> hkl{};
    double intensity = 0, lp = 0, total = 0, recorded = 0, x = 0, y = 0, z = 0, phi = 0, zeta = 0;
    int segment = 0;
    bool full = false, overloaded = false;
};

struct truth_file {
    std::multimap<std::string, std::vector<double>> items;  // KEY= values, numeric
    std::vector<truth_row> rows;
    std::vector<double> item(const std::string& key) const;  // the first item, empty if none
};

truth_file read_truth(const std::string& path);

// Keyword values of a QEM.INP: each keyword (without "=") with the words after it up to the
// next keyword on the line; repeated keywords keep their order.
std::multimap<std::string, std::vector<std::string>> read_keywords(const std::string& path);

}  // namespace qem::generator::testing

// warpmap: synthetic spatial-distortion tables of a pixel-array detector, a linear distortion
// about an origin that keeps lengths along one direction and scales the perpendicular one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qem::frametools {

struct warpmap_parameters {
    float eps = 0.7f;   // scale factor of the compressed direction
    float phi = 10.0f;  // degrees from x towards y of the direction that keeps its length
    std::int32_t nx = 2463;
    std::int32_t ny = 2527;
    // The origin defaults follow the default frame size; giving NX= or NY= does not move them.
    float xorg = static_cast<float>(2463 / 2) + 0.5f;
    float yorg = static_cast<float>(2527 / 2) + 0.5f;
    float qx = 0.172f;  // pixel sizes, mm
    float qy = 0.172f;
};

// Reads WARPMAP.INP from `f` (null: the file could not be opened) over the defaults. A value
// that cannot be read or an "=" of no keyword echoes the line and throws fatal_error; so do
// frame or pixel sizes with which no table can be built, an EPS= not above 0, and a distortion
// whose displacements no 32-bit table value holds.
warpmap_parameters read_warpmap_input(std::FILE* f);

// One table, for axis 'X' or 'Y': the displacement of every pixel along that axis, in
// hundredths of a pixel.
std::vector<std::int32_t> warpmap_table(const warpmap_parameters& p, char axis);

// Both tables in one allocation of 2*NX*NY values, the X table first: the displacement of every
// pixel along x, then along y, in hundredths of a pixel.
std::vector<std::int32_t> warpmap_tables(const warpmap_parameters& p);

// The header line of a table: " X-correction:: eps=..." for axis 'X', " Y-..." for 'Y'.
std::string warpmap_header(char axis, const warpmap_parameters& p);

// The program: WARPMAP.INP in the working directory to X-warpmap.cbf and Y-warpmap.cbf.
int warpmap_program();

}  // namespace qem::frametools

// The sampling grid of the detector tables (spatial corrections, dark current, gain): one point
// per 4 x 4 pixels, the rule that maps a pixel to its point, and the two spatial correction
// tables X-CORRECTIONS.cbf and Y-CORRECTIONS.cbf with their reading and writing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/atomic_file.hpp"

namespace qem::formats {

// W = (NX - 2) div 4 + 1 by H = (NY - 2) div 4 + 1 points, div truncating toward zero, stored
// row by row with the column fastest: point (c, r), both from 0, is element r*W + c.
// Pixel (x, y), both from 1, uses point ((x - 2) div 4, (y - 2) div 4) without interpolation:
// pixels 1 to 5 share column 0, pixels 4c+2 to 4c+5 use column c, and the last column takes
// the pixels from 4(W-1)+2 to NX (one to four of them).
struct correction_grid {
    std::int32_t nx = 0, ny = 0;          // detector size, pixels
    std::int32_t width = 0, height = 0;   // W, H points

    std::size_t size() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height); }

    // Column and row of pixel x (1..nx) and y (1..ny).
    std::int32_t column_of(std::int32_t x) const { return (x - 2) / 4; }
    std::int32_t row_of(std::int32_t y) const { return (y - 2) / 4; }
    std::size_t index_of(std::int32_t x, std::int32_t y) const
    {
        return static_cast<std::size_t>(row_of(y)) * static_cast<std::size_t>(width) +
               static_cast<std::size_t>(column_of(x));
    }

    // The first and last pixel column of grid column c, and the same for rows.
    std::int32_t first_x(std::int32_t c) const { return c == 0 ? 1 : 4 * c + 2; }
    std::int32_t last_x(std::int32_t c) const { return 4 * c + 5 < nx ? 4 * c + 5 : nx; }
    std::int32_t first_y(std::int32_t r) const { return r == 0 ? 1 : 4 * r + 2; }
    std::int32_t last_y(std::int32_t r) const { return 4 * r + 5 < ny ? 4 * r + 5 : ny; }
};

// The grid of an nx x ny detector; an empty grid (0 x 0 points) when nx or ny is below 1.
correction_grid make_correction_grid(std::int32_t nx, std::int32_t ny);

// Spatial corrections are signed 32-bit values in tenths of a pixel, added to the raw pixel
// position: the corrected x of raw pixel (x, y) is x + X/10 with X the value of its point.
// 10000 in both tables marks a point without a valid correction; INIT treats a point whose
// X value is 1001 or more as untrusted.
inline constexpr std::int32_t no_valid_correction = 10000;
inline constexpr std::int32_t untrusted_correction = 1001;
inline float correction_in_pixels(std::int32_t value) { return static_cast<float>(value) / 10.0f; }

inline constexpr std::string_view x_corrections_name = "X-CORRECTIONS.cbf";
inline constexpr std::string_view y_corrections_name = "Y-CORRECTIONS.cbf";

// The X and the Y table of one detector, grid.size() values each.
struct spatial_correction_tables {
    correction_grid grid;
    std::vector<std::int32_t> x, y;
};

// Both tables of the grid, 0 everywhere: the corrections of a detector without distortion.
spatial_correction_tables make_zero_tables(const correction_grid& grid);

// Names of a pair of tables that belong together.
struct table_pair_names {
    std::string_view x = x_corrections_name;
    std::string_view y = y_corrections_name;
};

enum class table_write_failure { none, x_table, y_table };

// A pair of tables written under temporary names now and put in place later, for a step that
// tests its result between the two: destroyed without a successful commit, it removes the
// temporary files and leaves the earlier pair as it was.
class staged_correction_tables {
public:
    explicit staged_correction_tables(const table_pair_names& names = {});
    // Writes both tables as W x H CBF images without caller header lines under their
    // temporary names. Returns the table that could not be written.
    table_write_failure write(const spatial_correction_tables& tables);
    // Renames both into place; should the second rename fail, the first new table is removed
    // again, so a new X table never stands beside an old Y table.
    table_write_failure commit();

private:
    std::string x_final_, y_final_;
    toolkit::atomic_output_file x_out_, y_out_;
};

// Writes the two tables and puts them in place only when both are complete (a staged pair
// committed at once), so a failure leaves the earlier pair as it was. Returns the table that
// could not be written.
table_write_failure write_correction_tables(const spatial_correction_tables& tables, const table_pair_names& names = {});

// Reads one table of the grid (a CBF image written by this system) into `values`, resized to
// grid.size(). Returns the Frame status of the read, or -3 (sizes out of range) when the file
// is not W x H points: a table of another detector is never taken, nor read partly.
std::int32_t read_grid_table(std::string_view name, const correction_grid& grid, std::vector<std::int32_t>& values);

// Reads both spatial correction tables of the grid. Returns the status of the first failing
// read (its name in `failed`), or 0.
std::int32_t read_correction_tables(const correction_grid& grid, spatial_correction_tables& tables,
                                    std::string* failed = nullptr, const table_pair_names& names = {});

}  // namespace qem::formats

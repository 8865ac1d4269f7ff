// The correction grid and the spatial correction tables on disk.
#include "formats/correction_grid.hpp"

#include <cstdio>

#include "frames/cbf_reader.hpp"
#include "frames/cbf_writer.hpp"
#include "frames/frame_image.hpp"

namespace qem::formats {

// Computes the size of the sampling grid and moves the pair of spatial correction tables between
// memory and disk. Writing has two stages: a staged pair takes X and then Y, and a later commit
// puts them in place in the same order. Reading also goes X first, checks each table's size
// against the grid and stops at the first failure.
correction_grid make_correction_grid(std::int32_t nx, std::int32_t ny)
{
    correction_grid g;
    if (nx < 1 || ny < 1) return g;
    g.nx = nx;
    g.ny = ny;
    // With nx = 5 this is 3 / 4 + 1 = 1 column, with nx = 6 it is 4 / 4 + 1 = 2, as pixel 6 is the
    // first of column 1.
    g.width = (nx - 2) / 4 + 1;  // C++ division truncates toward zero: nx = 1 gives 1
    g.height = (ny - 2) / 4 + 1;
    return g;
}

spatial_correction_tables make_zero_tables(const correction_grid& grid)
{
    spatial_correction_tables t;
    t.grid = grid;
    t.x.assign(grid.size(), 0);
    t.y.assign(grid.size(), 0);
    return t;
}

// Members are initialised in the order of their declaration, so the final names must stay declared
// before the output files built from them.
staged_correction_tables::staged_correction_tables(const table_pair_names& names)
    : x_final_(names.x), y_final_(names.y), x_out_(x_final_), y_out_(y_final_)
{
}

table_write_failure staged_correction_tables::write(const spatial_correction_tables& tables)
{
    const std::int32_t w = tables.grid.width, h = tables.grid.height;
    if (frames::write_cbf_frame_to(x_out_, x_final_, {}, tables.x, w, h) != frames::frame_status::ok)
        return table_write_failure::x_table;
    if (frames::write_cbf_frame_to(y_out_, y_final_, {}, tables.y, w, h) != frames::frame_status::ok)
        return table_write_failure::y_table;
    return table_write_failure::none;
}

table_write_failure staged_correction_tables::commit()
{
    if (!x_out_.commit()) return table_write_failure::x_table;
    if (!y_out_.commit()) {
        // The new X table must not stay beside the old Y table.
        std::remove(x_final_.c_str());
        return table_write_failure::y_table;
    }
    return table_write_failure::none;
}

table_write_failure write_correction_tables(const spatial_correction_tables& tables, const table_pair_names& names)
{
    staged_correction_tables staged(names);
    const table_write_failure failure = staged.write(tables);
    // The commit is reached only when both tables are written; otherwise the staged pair goes out
    // of scope uncommitted.
    return failure != table_write_failure::none ? failure : staged.commit();
}

std::int32_t read_grid_table(std::string_view name, const correction_grid& grid, std::vector<std::int32_t>& values)
{
    values.assign(grid.size(), 0);
    frames::frame_header header;
    const std::int32_t status = frames::read_cbf_frame(0, name, values, header);
    if (status != frames::frame_status::ok) return status;
    // A larger file leaves `values` untouched (header only), a smaller one fills it partly:
    // both are tables of another detector.
    if (header.nx != grid.width || header.ny != grid.height) {
        // Zeros replace whatever was read, so no value of the foreign table remains.
        values.assign(grid.size(), 0);
        return frames::frame_status::not_this_format;
    }
    return frames::frame_status::ok;
}

std::int32_t read_correction_tables(const correction_grid& grid, spatial_correction_tables& tables,
                                    std::string* failed, const table_pair_names& names)
{
    tables.grid = grid;
    std::int32_t status = read_grid_table(names.x, grid, tables.x);
    // After a failed X table the Y table is not read, and tables.y keeps its earlier content.
    if (status != frames::frame_status::ok) {
        if (failed) *failed = names.x;
        return status;
    }
    status = read_grid_table(names.y, grid, tables.y);
    if (status != frames::frame_status::ok && failed) *failed = names.y;
    return status;
}

}  // namespace qem::formats

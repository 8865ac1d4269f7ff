// Loading and conversion of the detector tables of an integration task.
#include "integration/integration_tables.hpp"

#include <limits>

#include "frames/frame_reader.hpp"
#include "integration/batch_frames.hpp"
#include "toolkit/text.hpp"

namespace qem::integration {

namespace {

// Folds the frame status into a bool, so the loader needs only the message for the table that
// failed. The table is read at exactly the width and height passed in.
bool read_cbf_table(frames::data_plugin& plugin, std::string_view name, std::string_view scratch,
                    std::int32_t width, std::int32_t height, std::vector<std::int32_t>& values)
{
    return frames::read_table(plugin, 0, name, scratch, width, height, values) == frames::frame_status::ok;
}

}  // namespace

std::string load_detector_tables(frames::data_plugin& plugin, std::string_view scratch, std::int32_t nx,
                                 std::int32_t ny, integration_tables& t)
{
    // The summary goes back to 0 before the first return, so a load that stops early does not show
    // the values of an earlier load through the same object.
    t.ntrust = 0;
    t.bkgmean = t.offset = t.gainmean = t.background_scale = 0;
    const std::string x_message = " !!! ERROR !!! CANNOT READ \"X-CORRECTIONS.cbf\"";
    // A detector size that cannot size the tables has no tables to read.
    if (nx < 1 || ny < 1 ||
        static_cast<std::int64_t>(nx) * ny > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()))
        return x_message;
    // The correction tables and the dark current share this coarser grid; `points` is the length
    // of each of them.
    t.grid = formats::make_correction_grid(nx, ny);
    const std::int32_t gw = t.grid.width, gh = t.grid.height;
    const std::size_t points = t.grid.size();

    std::vector<std::int32_t> stored;
    // `stored` is one integer buffer used for each table that needs conversion; its values must be
    // converted before the next read overwrites them.
    if (!read_cbf_table(plugin, formats::x_corrections_name, scratch, gw, gh, stored)) return x_message;
    t.x_correction.resize(points);
    // Stored in tenths of a pixel: 15 becomes 1.5. A stored value above 9990 comes out above 999
    // and so fails `spatial_corrections::valid_at`.
    for (std::size_t i = 0; i < points; ++i) t.x_correction[i] = static_cast<float>(stored[i]) / 10.0f;

    if (!read_cbf_table(plugin, formats::y_corrections_name, scratch, gw, gh, stored))
        return " !!! ERROR !!! CANNOT READ \"Y-CORRECTIONS.cbf\"";
    t.y_correction.resize(points);
    for (std::size_t i = 0; i < points; ++i) t.y_correction[i] = static_cast<float>(stored[i]) / 10.0f;

    // Kept as integers without conversion, since the dark current is subtracted directly from
    // integer pixel values.
    if (!read_cbf_table(plugin, "BLANK.cbf", scratch, gw, gh, t.blank)) return " !!! ERROR !!! CANNOT READ \"BLANK.cbf\"";

    if (!read_cbf_table(plugin, "GAIN.cbf", scratch, gw, gh, stored)) return " !!! ERROR !!! CANNOT READ \"GAIN.cbf\"";
    t.gain.resize(points);
    double gain_sum = 0;
    std::int64_t valid_gain = 0;
    for (std::size_t i = 0; i < points; ++i) {
        const std::int32_t v = stored[i];
        // Only positive entries are gains: 1500 becomes 1.5 and enters the mean. Zero and negative
        // entries keep their value, so a later test for gain > 0 tells valid points from invalid
        // ones.
        if (v > 0) {
            t.gain[i] = static_cast<float>(v) / 1000.0f;
            gain_sum += t.gain[i];
            ++valid_gain;
        } else {
            t.gain[i] = static_cast<float>(v);
        }
    }
    // Without a positive entry the mean below would divide by zero.
    if (gain_sum <= 0 || valid_gain <= 0) return " !!! ERROR !!! BAD TABLE \"GAIN.cbf\"";
    t.gainmean = static_cast<float>(gain_sum / static_cast<double>(valid_gain));

    // A frame-sized table that the passes read box by box, as they read the frames.
    size_frame_buffer(t.trusted, static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
    // This table has one value per detector pixel, hence nx and ny here and not the grid's width
    // and height.
    if (!read_cbf_table(plugin, "BKGPIX.cbf", scratch, nx, ny, t.trusted))
        return " !!! ERROR !!! CANNOT READ \"BKGPIX.cbf\"";
    double background_sum = 0, offset_sum = 0;
    std::int64_t trusted = 0;
    for (std::int32_t y = 1; y <= ny; ++y) {
        const std::int32_t* row = t.trusted.data() + static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(nx);
        // The dark current is looked up through the grid, so the pixels of one grid cell share a
        // value and each trusted pixel adds its cell's value once.
        const std::int32_t* blank_row = t.blank.data() + static_cast<std::size_t>(t.grid.row_of(y)) * gw;
        for (std::int32_t x = 1; x <= nx; ++x) {
            const std::int32_t v = row[x - 1];
            // Zero still counts as trusted; only negative entries are left out.
            if (v < 0) continue;
            ++trusted;
            background_sum += v;
            offset_sum += blank_row[t.grid.column_of(x)];
        }
    }
    t.ntrust = static_cast<std::int32_t>(trusted);
    if (trusted < 2) return " !!! ERROR !!! BAD BACKGROUND TABLE \"BKGPIX.pck\"";
    t.background_scale = 1000;
    // The table holds thousandths: 100 trusted pixels with a sum of 500000 give a mean of 5.0.
    t.bkgmean = static_cast<float>(background_sum / (static_cast<double>(trusted) * 1000.0));
    t.offset = static_cast<float>(offset_sum / static_cast<double>(trusted));
    return {};
}

}  // namespace qem::integration

// The dark-current table: block medians of a dark frame, or a constant, written as BLANK.cbf.
#include "detector/dark_current.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "detector/init_pixels.hpp"
#include "formats/correction_grid.hpp"
#include "frames/cbf_writer.hpp"
#include "frames/frame_image.hpp"
#include "frames/frame_lookup.hpp"
#include "frames/frame_reader.hpp"
#include "toolkit/error.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/sorting.hpp"
#include "toolkit/text.hpp"

namespace qem::detector {

namespace {

// The words of a text, after leading blanks.
std::string_view first_word(std::string_view text, std::size_t& end)
{
    // Returns a view into text, which must outlive it, and sets end just past the word so that the
    // caller can go on from there. Only blanks separate words. A text without a word gives an
    // empty view and end at its full length.
    const std::size_t a = text.find_first_not_of(' ');
    if (a == std::string_view::npos) {
        end = text.size();
        return {};
    }
    std::size_t b = text.find(' ', a);
    if (b == std::string_view::npos) b = text.size();
    end = b;
    return text.substr(a, b - a);
}

}  // namespace

dark_image_name split_dark_image(std::string_view text)
{
    dark_image_name n;
    std::size_t end = 0;
    n.file = std::string(first_word(text, end));
    std::size_t end2 = 0;
    // end never exceeds the length of text, so the substring is valid even when there is no second
    // word. Words after the second are ignored.
    const std::string_view second = first_word(text.substr(end), end2);
    // A second word of one character, or one longer than a format name, counts as no format at
    // all.
    n.format = fixed(second.size() >= 2 && second.size() <= frames::format_name_length ? second : "",
                     frames::format_name_length);
    return n;
}

// Gives each table point the median of the 4 x 4 pixels around it, so a few hot pixels in a block
// do not shift its level. The frame must hold at least nx * ny values.
std::vector<std::int32_t> dark_current_from_frame(const std::vector<std::int32_t>& frame, std::int32_t nx,
                                                  std::int32_t ny, dark_current_statistics& stats)
{
    const formats::correction_grid grid = formats::make_correction_grid(nx, ny);
    QEM_CHECK(frame.size() >= static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny),
              "ASSERTION FAILED IN THE DARK-CURRENT TABLE");
    std::vector<std::int32_t> table(grid.size(), 0);
    stats = {};
    // Such a grid has no full block to evaluate. The zero table goes back with stats.points = 0,
    // which makes blank() fall back to the constant.
    if (grid.width < 2 || grid.height < 2) return table;

    double sum = 0.0, sum2 = 0.0;
    std::array<std::int32_t, 16> block{};
    const std::size_t w = static_cast<std::size_t>(grid.width);
    for (std::int32_t r = 0; r <= grid.height - 2; ++r) {
        for (std::int32_t c = 0; c <= grid.width - 2; ++c) {
            // j counts the usable pixels of the block; negative values are left out and the rest
            // are packed to the front.
            std::size_t j = 0;
            // The block of point (r, c) covers x from 4c + 2 to 4c + 5 and the same range in y:
            // the first point takes pixels 2 to 5.
            for (std::int32_t y = 4 * r + 2; y <= 4 * r + 5; ++y) {
                const std::int32_t* row = &frame[pixel_index(4 * c + 2, y, nx)];
                for (std::int32_t i = 0; i < 4; ++i)
                    if (row[i] >= 0) block[j++] = row[i];
            }
            std::int32_t level = 0;
            // A block with fewer than two usable pixels keeps level 0 and so stays out of the
            // statistics.
            if (j > 1) {
                // The rank of the median, counted from 1, and the lower of the middle two for an
                // even count: 16 values give 8, 5 values give 3.
                const std::int64_t k = (static_cast<std::int64_t>(j) - 1) / 2 + 1;
                toolkit::median(std::span<std::int32_t>(block.data(), j), k);
                level = block[static_cast<std::size_t>(k - 1)];
            }
            table[static_cast<std::size_t>(r) * w + static_cast<std::size_t>(c)] = level;
            // Only positive levels enter the mean and deviation; a median of 0 still stands in the
            // table.
            if (level > 0) {
                ++stats.points;
                sum += level;
                sum2 += static_cast<double>(level) * level;
            }
        }
        // The loops stop one short of the last column and row, so the last column repeats its left
        // neighbour.
        table[static_cast<std::size_t>(r) * w + w - 1] = table[static_cast<std::size_t>(r) * w + w - 2];
    }
    const std::size_t last = static_cast<std::size_t>(grid.height - 1) * w;
    // The last row copies the one above. This has to follow the loop, when that row's last column
    // is filled, so that the corner gets its value too.
    std::copy_n(table.begin() + static_cast<std::ptrdiff_t>(last - w), w, table.begin() + static_cast<std::ptrdiff_t>(last));

    if (stats.points > 0) {
        const double m = static_cast<double>(stats.points);
        stats.mean = sum / m;
        // For nearly equal levels rounding can bring this difference slightly below 0, so the
        // square root is taken only of a positive value.
        const double variance = sum2 / m - stats.mean * stats.mean;
        stats.deviation = variance > 0.0 ? std::sqrt(variance) : variance;
    }
    return table;
}

// Tries the dark image first and uses the constant offset if that yields nothing. An empty table
// is the signal between the two parts: each failure on the image path leaves it empty.
std::vector<std::int32_t> blank(toolkit::report_sink& report, frames::data_plugin& plugin, std::int32_t nx,
                                std::int32_t ny, std::int32_t debug, float offset, std::string_view scratch,
                                std::string_view dark_image)
{
    const formats::correction_grid grid = formats::make_correction_grid(nx, ny);
    std::vector<std::int32_t> table;

    if (!is_blank(dark_image)) {
        report.both("");
        report.both("");
        report.both(" DETERMINATION OF THE DARK CURRENT LOOK-UP TABLE \"BLANK.cbf\"");
        report.both(" " + std::string(59, '-'));
        report.both("");

        const dark_image_name name = split_dark_image(dark_image);
        std::string format = name.format;
        std::string found;
        std::int32_t status = frames::locate_frame_file(plugin, 0, name.file, scratch, found);
        bool size_differs = false;
        std::vector<std::int32_t> frame;
        if (status == 0) {
            frame.assign(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny), 0);
            frames::frame_header header;
            status = frames::read_any_frame(plugin, debug, found, frame, format, header);
            // A frame of another size would be read only in part, or not at all: refuse it.
            if (status == 0 && (header.nx != nx || header.ny != ny)) {
                // Setting a failing status sends a frame of the wrong size down the same path as
                // an unreadable one, while size_differs adds the reason to the warning.
                size_differs = true;
                status = frames::frame_status::not_this_format;
            }
        }
        if (status == 0) {
            dark_current_statistics stats;
            table = dark_current_from_frame(frame, nx, ny, stats);
            if (stats.points > 0) {
                report.both(" FILE NAME OF MEASURED NON-XRAY BACKGROUND IMAGE " + name.file);
                report.both(" FILE TYPE OF NON-XRAY BACKGROUND IMAGE " + fixed(format, frames::format_name_length));
                std::string l = " MEAN VALUE AND STANDARD DEVIATION OF BACKGROUND ";
                toolkit::put_f(l, stats.mean, 10, 2);
                toolkit::put_f(l, stats.deviation, 10, 2);
                report.both(l);
                l = " DETERMINED FROM ";
                // Measured against the whole grid, though the copied last row and column are never
                // counted, so even a perfect frame stays below 100: a 100 x 100 grid reaches 99 *
                // 99 / 10000, or 98.0%.
                const float percent =
                    100.0f * static_cast<float>(stats.points) / static_cast<float>(grid.size());
                toolkit::put_f(l, percent, 8, 1);
                l += "% OF DETECTOR PIXELS";
                report.both(l);
            } else {
                // Without a single positive level the frame says nothing about the dark current,
                // so the table is emptied and the constant takes over.
                table.clear();
            }
        } else {
            // Only a warning, because the step can go on with the constant.
            report.warning("CANNOT READ DARK_CURRENT_IMAGE= " + name.file +
                           (size_differs ? " (ITS SIZE IS NOT NX= BY NY=)" : ""));
        }
    }

    if (table.empty()) {
        // The table holds integers, so the offset is rounded: 9.6 fills every point with 10.
        const std::int32_t level = nearest_int(offset);
        table.assign(grid.size(), level);
        report.both("");
        std::string l = " LOOK-UP TABLE \"BLANK.cbf\" FOR DARK CURRENT IS SET CONSTANT TO   OFFSET=";
        toolkit::put_i(l, level, 8);
        report.both(l);
    }

    // Both ways of making the table end here. Unlike an unreadable dark image, a failed write ends
    // the step, since there is no other way to deliver the file.
    if (frames::write_cbf_frame("BLANK.cbf", {}, table, grid.width, grid.height) != 0) {
        report.error("CANNOT WRITE \"BLANK.cbf\"");
        throw fatal_error(" !!! ERROR !!! CANNOT WRITE \"BLANK.cbf\"", 1, true);
    }
    return table;
}

}  // namespace qem::detector

// Reading QEM.INP: the counting pre-pass and the keyword pass, both through one line reader.
#include "control/parser.hpp"

#include <cstdio>
#include <memory>

#include "control/completion.hpp"
#include "control/input_reader.hpp"
#include "control/keywords.hpp"
#include "frames/generic_data_plugin.hpp"
#include "toolkit/error.hpp"
#include "toolkit/file_access.hpp"

namespace qem::control {

namespace {

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// An input file far larger than any keyword file is not one.
constexpr long max_input_bytes = 16L << 20;

// Opens a keyword input file: a regular file (not a FIFO or a device, which would block or
// never end) of a bounded size.
file_ptr open_input(const std::string& path)
{
    file_ptr f(toolkit::open_regular_file(path, "r"));
    if (f && (std::fseek(f.get(), 0, SEEK_END) != 0 || std::ftell(f.get()) > max_input_bytes ||
              std::fseek(f.get(), 0, SEEK_SET) != 0))
        f.reset();
    return f;
}

// The next line, or an error once the reading has gone past the bound (a file that grows).
read_status next_line(std::FILE* f, input_line& line)
{
    const read_status st = read_input_line(f, line);
    if (st == read_status::ok && std::ftell(f) > max_input_bytes) return read_status::error;
    return st;
}

// Occurrences of `key` counted as the reader would handle them: each must leave at least two
// characters of value before the end of the significant part; counting stops at the first
// occurrence that does not.
std::int32_t count_occurrences(const input_line& line, std::string_view key)
{
    std::int32_t n = 0;
    std::string_view sig = line.significant();
    std::size_t from = 0;
    for (;;) {
        std::size_t at = sig.find(key, from);
        if (at == std::string_view::npos) break;
        int value_pos = static_cast<int>(at + key.size()) + 1;
        if (value_pos >= line.end) break;
        ++n;
        from = static_cast<std::size_t>(value_pos - 1);
    }
    return n;
}

}  // namespace

std::int32_t count_repeatable_keywords(const std::string& path, keyword_counts& counts)
{
    counts = keyword_counts{};
    file_ptr f = open_input(path);
    if (!f) return -1;
    input_line line;
    for (;;) {
        read_status st = next_line(f.get(), line);
        if (st == read_status::error) return -1;
        if (st == read_status::end_of_file) break;
        if (line.end < 1 || line.equals == 0) continue;
        counts.exclude_resolution_range += count_occurrences(line, " EXCLUDE_RESOLUTION_RANGE=");
        counts.untrusted_ellipse += count_occurrences(line, " UNTRUSTED_ELLIPSE=");
        counts.untrusted_rectangle += count_occurrences(line, " UNTRUSTED_RECTANGLE=");
        counts.untrusted_quadrilateral += count_occurrences(line, "UNTRUSTED_QUADRILATERAL=");
        counts.data_range_fixed_scale_factor += count_occurrences(line, " DATA_RANGE_FIXED_SCALE_FACTOR=");
        counts.segment += count_occurrences(line, " SEGMENT=");
        counts.spot_range += count_occurrences(line, " SPOT_RANGE=");
        counts.exclude_data_range += count_occurrences(line, " EXCLUDE_DATA_RANGE=");
    }
    return 0;
}

void read_keywords(const std::string& path, job_parameter_set& set, frames::data_plugin& plugin)
{
    file_ptr f = open_input(path);
    if (!f) fail("CANNOT READ QEM.INP");
    input_line line;
    auto table = qem_inp_keywords();
    given_values history;
    for (;;) {
        read_status st = next_line(f.get(), line);
        if (st == read_status::error) fail("CANNOT READ QEM.INP");
        if (st == read_status::end_of_file) break;
        ++history.line;
        if (line.equals == 0) continue;
        keyword_context ctx{line, set, plugin, &history};
        handle_line(ctx, table);
    }
}

void parser(const std::string& path, const keyword_counts& capacity, job_parameter_set& set,
            frames::data_plugin& plugin)
{
    set = job_parameter_set{};
    set.capacity = capacity;
    try {
        read_keywords(path, set, plugin);
        complete_input(set, plugin);
    } catch (fatal_error&) {
        // Every input error ends the run; the data plug-in is closed first.
        if (plugin.library) {
            std::int32_t err = 0;
            frames::generic_close(plugin, err);
        }
        throw;
    }
}

}  // namespace qem::control

// Reading an old data set into the table of its unique reflections.
#include "planning/old_data_table.hpp"

#include <cstdio>
#include <memory>
#include <string_view>

#include "control/input_reader.hpp"
#include "toolkit/error.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/hashing.hpp"
#include "formats/reflection_file_header.hpp"
#include "formats/reflection_records.hpp"
#include "toolkit/text.hpp"

namespace qem::planning {

namespace {

[[noreturn]] void programming_error() { fail("PROGRAMMING ERROR IN REZOR"); }

// The reader takes the first 132 characters of every line.
constexpr std::size_t line_width = 132;

struct file_closer {
    // unique_ptr calls its deleter only for a non-null pointer, so a failed open never reaches
    // fclose.
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using input_file = std::unique_ptr<std::FILE, file_closer>;

// The next line cut to the reader's width; false at the end of the file or on a read error.
bool next_line(std::FILE* f, std::string& line)
{
    return formats::read_text_line(f, line_width, line) == formats::line_status::ok;
}

// The caller treats the two failures differently: a line with too few values is skipped, while an
// unreadable one ends the reading.
enum class values_read { ok, too_few, unreadable };

// H, K, L and SIGMA of a data line: its first five free-format values.
values_read read_values(std::string_view line, toolkit::miller_index& hkl, float& sigma)
{
    std::string_view items[5];
    const std::size_t n = formats::free_tokens(line, items);
    if (n < 5) return values_read::too_few;
    // The intensity is parsed only to prove that the fourth value is a number; its value is then
    // dropped.
    float intensity = 0;
    for (std::size_t k = 0; k < 3; ++k)
        if (!control::parse_int_token(items[k], hkl[k])) return values_read::unreadable;
    if (!control::parse_real_token(items[3], intensity) || !control::parse_real_token(items[4], sigma))
        return values_read::unreadable;
    return values_read::ok;
}

}  // namespace

std::int32_t pack_key(const toolkit::miller_index& hkl)
{
    for (std::int32_t v : hkl)
        if (v < -packed_index_limit || v > packed_index_limit) return 0;
    // The k term counts 0 to 1022 and the l term 1 to 1023, both below 1024, so neither spills
    // into the next field. Indices 0 0 0 give 535822336 + 523264 + 512 = 536346112; the smallest
    // key is 1 and the largest 1072692223, which still fits a signed 32-bit integer.
    return 1048576 * (hkl[0] + 511) + 1024 * (hkl[1] + 511) + (hkl[2] + 512);
}

old_data_table::old_data_table(std::int32_t slots, std::int32_t capacity)
    : keys_(static_cast<std::size_t>(slots), 0), slots_(static_cast<std::size_t>(slots)), capacity_(capacity)
{
    // With 7 slots the capacity may be at most 3. That slots is prime is not tested here and stays
    // the caller's duty.
    QEM_CHECK(slots > 2 && capacity >= 0 && capacity <= (slots - 1) / 2, "PROGRAMMING ERROR IN REZOR");
    // Slot j (from 1) starts free with key cell j reserved for it.
    for (std::int32_t j = 0; j < slots; ++j) slots_[static_cast<std::size_t>(j)] = -(j + 1);
}

bool old_data_table::insert(std::int32_t key)
{
    // The position found counts from 1, with 0 for a failed probe, hence the - 1 when indexing.
    const std::int32_t at = toolkit::hash(keys_, slots_, key);
    if (at == 0) programming_error();
    std::int32_t& slot = slots_[static_cast<std::size_t>(at - 1)];
    if (slot > 0) return false;
    // Flipping the sign marks the slot as taken and yields its reserved key cell: -5 becomes 5,
    // and the key goes to keys_[4]. A slot that is already positive means the key is present, so a
    // duplicate changes nothing.
    slot = -slot;
    keys_[static_cast<std::size_t>(slot - 1)] = key;
    ++count_;
    return true;
}

bool old_data_table::contains(std::int32_t key) const
{
    // This is the same probe as in insert, but a free slot is left negative, so a lookup never
    // claims it.
    const std::int32_t at = toolkit::hash(keys_, slots_, key);
    if (at == 0) programming_error();
    return slots_[static_cast<std::size_t>(at - 1)] > 0;
}

old_data_set read_old_data_set(toolkit::report_sink& report, const old_data_request& request)
{
    old_data_set out;
    // A named data set that is not there, or empty, is warned about and the run goes on.
    const auto missing = [&] {
        report.both("");
        report.warning("EMPTY OR NON-EXISTING REFERENCE DATA SET");
        report.both("");
        return out;
    };
    input_file file(toolkit::open_regular_file(request.name, "rb"));
    if (!file) return missing();
    const formats::reflection_file_header header = formats::read_reflection_file_header(file.get(), line_width);
    // An empty or unreadable file, or one that ends inside its header, holds no old data.
    if (header.status == formats::header_status::cannot_read) return missing();
    if (header.status == formats::header_status::not_qem_ascii) report.fatal("OLD DATA MUST HAVE QEM_ASCII FORMAT");
    // Any other header failure returns without a table and without a warning.
    if (header.status != formats::header_status::ok) return out;
    if (const auto value = header.value("FRIEDEL'S_LAW=")) {
        if (trim(*value).empty()) report.fatal("OLD DATA MUST HAVE QEM_ASCII FORMAT");
        // Only an anomalous request needs Friedel mates kept apart in the file; otherwise both
        // mates are reduced to one representative below.
        if (request.anomalous && header.flag("FRIEDEL'S_LAW=") != formats::header_flag::false_value)
            report.fatal("OLD DATA MUST HAVE FRIEDEL'S_LAW=FALSE");
    }

    // The table is created only after the header checks, which also avoids its cost for rejected
    // files: at the default size the two arrays take about 160 MB.
    old_data_table& table = out.table.emplace(request.slots, request.capacity);
    const toolkit::cell_basis& r = request.reciprocal;
    std::string line;
    while (next_line(file.get(), line) && line.find("!END_OF_DATA") == std::string::npos) {
        toolkit::miller_index hkl{};
        float sigma = 0;
        const values_read v = read_values(line, hkl, sigma);
        if (v == values_read::unreadable) break;
        // Writing the test as !(sigma > 0) also drops a NaN, which sigma <= 0 would let through.
        if (v == values_read::too_few || !(sigma > 0)) continue;
        const float h = static_cast<float>(hkl[0]), k = static_cast<float>(hkl[1]), l = static_cast<float>(hkl[2]);
        float p2 = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            // x is one Cartesian component of h a* + k b* + l c*, so p2 adds up to 1/d^2. For a
            // cubic cell of 100 Angstrom, 10 0 0 gives x = 0.1 and p2 = 0.01, that is d = 10
            // Angstrom.
            const float x = h * r[i] + k * r[3 + i] + l * r[6 + i];
            p2 += x * x;
        }
        if (p2 <= 0.000001f || p2 > request.s2max) continue;
        // Reduction comes before packing so that symmetry equivalents share one key and are
        // counted once; the packing limit therefore applies to the representative, not to the
        // indices as read.
        const toolkit::unique_reflection_key u =
            request.anomalous ? toolkit::unique_reflection_without_friedel(hkl, request.operators)
                              : toolkit::unique_reflection_of(hkl, request.operators);
        const std::int32_t key = pack_key({u.h, u.k, u.l});
        if (key == 0) {
            ++out.beyond_packing;
            continue;
        }
        // The result can be ignored because count() grows only for a new key.
        table.insert(key);
        if (table.full()) {
            out.truncated = true;
            report.both("");
            report.warning("CANNOT HANDLE MORE THAN " + toolkit::fmt_i(table.capacity(), 8) + " OLD REFLECTIONS ");
            report.both("                PROCESSING CONTINUED");
            report.both("");
            break;
        }
    }
    out.unique = table.count();
    // This runs after every way out of the loop, so skipped representatives are reported even when
    // reading stopped early.
    if (out.beyond_packing > 0) {
        report.both("");
        report.warning(toolkit::fmt_i(out.beyond_packing, 8) + " OLD REFLECTIONS WITH INDICES BEYOND +-511 IGNORED");
        report.both("");
    }
    return out;
}

}  // namespace qem::planning

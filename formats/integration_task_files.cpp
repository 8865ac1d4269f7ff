// Writer and reader of the task files of one integration task.
#include "formats/integration_task_files.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <limits>
#include <span>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

#include "formats/framed_records.hpp"
#include "toolkit/error.hpp"
#include "toolkit/file_access.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::formats {

// Writes the outcome of one integration task to a text report and two framed binary files, and
// reads it back for the join. The writer is a small state machine: the report opens on
// construction, the record count goes out first, batches follow, and closing comes last, with
// checks refusing calls out of turn. The reader takes the report, then bin1, whose batch list and
// reflection counts steer and cross-check the reading of bin2. Both directions walk one shared
// field list, so the order of the reals is defined in a single place.
static_assert(offsetof(integrate_reflection_record, segment) == 6);
// Records are copied to and from the file as raw bytes, so these offsets are part of the file
// format. Four int16 fill bytes 0-7, nine reals fill 8-43 and the nine sums 44-79, which leaves no
// room for padding.
static_assert(offsetof(integrate_reflection_record, x) == 8);
static_assert(offsetof(integrate_reflection_record, sums) == 44);

namespace {

// The framing adds a byte count before and after every record.
constexpr std::int64_t frame_bytes = 8;

// The fields of the two real-valued records in their order on file: `apply` gets each as a
// span of floats (of const floats for a const record).
template <class G, class F>
requires std::same_as<std::remove_const_t<G>, batch_geometry_record>
void for_each_field(G& g, F&& apply)
{
    // The sizes add up to 3 + 3 + 9 + 6 + 1 + 1 + 1 + 9 = 33, the batch_geometry_reals with which
    // read_bin2 sizes its buffer. Changing the list means changing that constant too, since
    // scatter does not check its length.
    apply(std::span(g.experiment.rotation_axis));
    apply(std::span(g.experiment.incident_beam));
    apply(std::span(g.orientation));
    apply(std::span(g.reciprocal_cell));
    apply(std::span(&g.experiment.orgx, 1));
    apply(std::span(&g.experiment.orgy, 1));
    apply(std::span(&g.experiment.distance, 1));
    apply(std::span(g.experiment.detector_axes));
}

template <class P, class F>
requires std::same_as<std::remove_const_t<P>, batch_profile_record>
void for_each_field(P& p, F&& apply)
{
    // This span is as long as the vector is at the moment, so a reader must resize the vector
    // before scattering into it. The fields after it add the fixed 9 + 9 + 9 + 4 = 31 reals.
    apply(std::span(p.profiles));
    apply(std::span(p.occupancy));
    apply(std::span(p.x));
    apply(std::span(p.y));
    apply(std::span(&p.delta_b, 1));
    apply(std::span(&p.delta_r, 1));
    apply(std::span(&p.sigma_b, 1));
    apply(std::span(&p.sigma_r, 1));
}

template <class R>
void gather(const R& record, std::vector<float>& out)
{
    // Clearing first lets a caller use one buffer for the geometry and then the profiles.
    out.clear();
    for_each_field(record, [&](std::span<const float> f) { out.insert(out.end(), f.begin(), f.end()); });
}

// The inverse of gather; `values` holds exactly as many reals as the fields of `record`.
template <class R>
void scatter(std::span<const float> values, R& record)
{
    std::size_t at = 0;
    for_each_field(record, [&](std::span<float> f) {
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(at), f.size(), f.begin());
        at += f.size();
    });
}

// The file bytes of a reflection record are its little-endian fields; on a big-endian machine
// every field is turned round (the same operation in both directions).
void to_file_order([[maybe_unused]] unsigned char* bytes)
{
    // On a little-endian machine this compiles to nothing. Otherwise the four int16 in bytes 0-7
    // are swapped in pairs and each later group of four is reversed, so bytes a b c d become d c b
    // a.
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < 8; i += 2) std::swap(bytes[i], bytes[i + 1]);
        for (std::size_t i = 8; i < integrate_reflection_bytes; i += 4) {
            std::swap(bytes[i], bytes[i + 3]);
            std::swap(bytes[i + 1], bytes[i + 2]);
        }
    }
}

// Counts are stored as int32, so append_batch asks this before it narrows a size.
bool fits_int32(std::size_t n) { return n <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()); }

}  // namespace

// Writer, reader, value check and removal all get their names here, so they agree on them; only
// tasks 1 to 99 are accepted.
task_file_names task_files(std::int32_t task)
{
    QEM_CHECK(task >= 1 && task <= max_task_number, "ASSERTION FAILED IN TASK_FILES");
    return {task_file("LP_", task), task_file("bin1_", task), task_file("bin2_", task)};
}

// ---------------------------------------------------------------------------------------------
// Writer

task_file_writer::task_file_writer(std::int32_t task) : names_(task_files(task))
{
    report_.reset(toolkit::open_fresh(names_.report, "w"));
    if (!report_) fail("CANNOT WRITE FILE " + names_.report);
}

void task_file_writer::line(std::string_view text)
{
    QEM_CHECK(report_ != nullptr, "ASSERTION FAILED IN TASK_FILE_WRITER");
    // The cut comes before the newline is added, so a full line takes one character more in the
    // file. Empty text skips fwrite, as its pointer may be null, and still gives a blank line.
    text = text.substr(0, std::min(text.size(), toolkit::max_report_line));
    if ((!text.empty() && std::fwrite(text.data(), 1, text.size(), report_.get()) != text.size()) ||
        std::fputc('\n', report_.get()) == EOF)
        fail("CANNOT WRITE FILE " + names_.report);
}

void task_file_writer::start_records(std::int32_t batches)
{
    // The negative start value of batches_ makes this a one-time call. Zero batches are allowed:
    // the files then hold little more than their count.
    QEM_CHECK(report_ != nullptr && batches_ < 0 && batches >= 0, "ASSERTION FAILED IN TASK_FILE_WRITER");
    for (auto [file, name] : {std::pair{&bin1_, &names_.bin1}, std::pair{&bin2_, &names_.bin2}}) {
        file->reset(toolkit::open_fresh(*name, "wb"));
        if (!*file) fail("CANNOT WRITE FILE " + *name);
        // This record has a fixed size, 4 bytes of value plus the frame, which is what lets finish
        // overwrite it in place.
        if (!record_writer(file->get()).write_int32s(std::span(&batches, 1))) fail("CANNOT WRITE FILE " + *name);
    }
    // Set only after both files have their first record, so append_batch and finish are refused
    // until then.
    batches_ = batches;
}

void task_file_writer::append_batch(const task_batch& batch)
{
    const std::size_t images = batch.scales.size();
    const std::size_t parts = batch.reflections.size();
    // There must be one status per scale. The profile reals come as nine slots of 2 m, hence a
    // multiple of 18: m = 10 gives 180. The file does not record m itself, so the reader has to be
    // told it.
    QEM_CHECK(batches_ >= 0 && written_ < batches_ && bin1_ && bin2_ && batch.ier.size() == images &&
                  fits_int32(images) && fits_int32(parts) && batch.profiles.profiles.size() % 18 == 0,
              "ASSERTION FAILED IN TASK_FILE_WRITER");

    record_writer bin1(bin1_.get());
    const std::int32_t head[3] = {batch.first_frame, static_cast<std::int32_t>(images),
                                  static_cast<std::int32_t>(parts)};
    if (!bin1.write_int32s(head) || !bin1.write_floats(batch.scales) || !bin1.write_int32s(batch.ier))
        fail("CANNOT WRITE FILE " + names_.bin1);

    record_writer bin2(bin2_.get());
    std::vector<float> reals;
    gather(batch.geometry, reals);
    // M goes into both files, which lets read_bin2 detect a pair that does not belong together.
    bool ok = bin2.write_floats(reals) && bin2.write_int32s(std::span(&head[2], 1));
    unsigned char bytes[integrate_reflection_bytes];
    for (std::size_t i = 0; ok && i < parts; ++i) {
        // The bytes are turned round in a copy, because the caller's batch is const and must stay
        // in machine order.
        std::memcpy(bytes, &batch.reflections[i], integrate_reflection_bytes);
        to_file_order(bytes);
        // The first failure ends the loop, and the one check after the profiles reports it.
        ok = bin2.write(bytes);
    }
    gather(batch.profiles, reals);
    if (!ok || !bin2.write_floats(reals)) fail("CANNOT WRITE FILE " + names_.bin2);
    // Counted only once both files have taken the batch, so finish never records a batch that
    // failed halfway.
    ++written_;
}

void task_file_writer::close_checked(file_ptr& file, const std::string& name)
{
    // Ownership is given up first, so that the deleter cannot close the stream a second time. The
    // error flag has to be read before fclose ends the stream, and fclose itself can still fail
    // when it flushes buffered data, for example on a full disk.
    std::FILE* f = file.release();
    const bool failed = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || failed) fail("CANNOT WRITE FILE " + name);
}

void task_file_writer::finish(float cpu_seconds, float wall_seconds)
{
    // With 10 batches announced and 8 appended, the block below rewrites record 1 as 8. The new
    // record has the same length, so the next one stays intact, and the seek to the end is needed
    // because the times must follow the last batch.
    QEM_CHECK(batches_ >= 0 && written_ <= batches_ && bin1_ && bin2_ && report_,
              "ASSERTION FAILED IN TASK_FILE_WRITER");
    // Batches that grew leave fewer than planned: record 1 is written again with their number.
    if (written_ < batches_)
        for (auto [file, name] : {std::pair{&bin1_, &names_.bin1}, std::pair{&bin2_, &names_.bin2}})
            if (std::fseek(file->get(), 0, SEEK_SET) != 0 ||
                !record_writer(file->get()).write_int32s(std::span(&written_, 1)) ||
                std::fseek(file->get(), 0, SEEK_END) != 0)
                fail("CANNOT WRITE FILE " + *name);
    const float times[2] = {cpu_seconds, wall_seconds};
    if (!record_writer(bin1_.get()).write_floats(times)) fail("CANNOT WRITE FILE " + names_.bin1);
    // Closing also empties the pointers, so a later line, append_batch or finish fails its check.
    close_checked(bin1_, names_.bin1);
    close_checked(bin2_, names_.bin2);
    close_checked(report_, names_.report);
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// One binary task file open for reading, with its size as the bound of every count read from it.
struct record_file {
    std::unique_ptr<std::FILE, file_closer> file;
    std::int64_t size = 0;

    explicit record_file(const std::string& name) : file(toolkit::open_regular_file(name, "rb"))
    {
        // If the size cannot be found, the file is dropped, and callers see the same null pointer
        // as for a file that did not open.
        struct stat st {};
        if (file && ::fstat(::fileno(file.get()), &st) == 0)
            size = static_cast<std::int64_t>(st.st_size);
        else
            file.reset();
    }
};

bool read_int32(record_reader& in, std::int32_t& value)
{
    return in.read_int32s(std::span(&value, 1)) == record_status::ok;
}

// Whether `count` items, each taking at least `bytes` bytes of the file, can be in it.
bool can_hold(const record_file& f, std::int64_t count, std::int64_t bytes)
{
    // Dividing the size avoids the overflow that multiplying a damaged count could cause. A file
    // of 1000 bytes holds at most 11 items of 88 bytes. Callers ask this before allocating, so a
    // wrong count cannot demand huge memory.
    return count >= 0 && count <= f.size / bytes;
}

bool at_end(record_reader& in)
{
    // Tries to read one more record; any outcome other than a plain end of file means that
    // something follows.
    std::vector<unsigned char> rest;
    return in.read(rest) == record_status::end_of_file;
}

bool read_report(const std::string& name, std::vector<std::string>& lines)
{
    std::unique_ptr<std::FILE, file_closer> in(toolkit::open_regular_file(name, "r"));
    if (!in) return false;
    std::string line;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, in.get())) {
        line += buffer;
        // A line longer than the buffer arrives in pieces, which are joined until the newline
        // shows up.
        if (line.back() != '\n') continue;
        line.pop_back();
        lines.push_back(std::move(line));
        // A moved-from string has unspecified contents, so it is cleared before the next line is
        // appended.
        line.clear();
    }
    // Keeps a last line that lacks its newline.
    if (!line.empty()) lines.push_back(std::move(line));
    // fgets returns null both at the end and on a read error; only the flag tells them apart.
    return !std::ferror(in.get());
}

// bin1_nn.tmp: the batches with first frame, scales and statuses; `counts` gets M per batch.
bool read_bin1(const std::string& name, task_records& out, std::vector<std::int32_t>& counts)
{
    record_file f(name);
    if (!f.file) return false;
    record_reader in(f.file.get());
    std::int32_t batches = 0;
    // A batch takes at least its three records.
    if (!read_int32(in, batches) || !can_hold(f, batches, 3 * frame_bytes + 12)) return false;
    // The check above bounds this: a batch needs at least 24 frame bytes and 12 header bytes, so a
    // file of 120 bytes can announce no more than 3.
    out.batches.reserve(static_cast<std::size_t>(batches));
    counts.reserve(static_cast<std::size_t>(batches));
    for (std::int32_t b = 0; b < batches; ++b) {
        std::int32_t head[3];
        if (in.read_int32s(head) != record_status::ok) return false;
        const std::int32_t r = head[1];
        // The scales and the statuses take 4 R bytes each.
        if (!can_hold(f, r, 8) || head[2] < 0) return false;
        task_batch& batch = out.batches.emplace_back();
        batch.first_frame = head[0];
        batch.scales.resize(static_cast<std::size_t>(r));
        batch.ier.resize(static_cast<std::size_t>(r));
        if (in.read_floats(batch.scales) != record_status::ok || in.read_int32s(batch.ier) != record_status::ok)
            return false;
        // The M reflections lie in bin2, so the size of this file cannot bound the count. Here
        // only its sign is checked; read_bin2 compares it and tests it against its own file.
        counts.push_back(head[2]);
    }
    float times[2];
    // The times must be the last record; anything after them makes the file unreadable.
    if (in.read_floats(times) != record_status::ok || !at_end(in)) return false;
    out.cpu_seconds = times[0];
    out.wall_seconds = times[1];
    return true;
}

// bin2_nn.tmp: per batch of bin1_nn.tmp its geometry, reflections and profiles.
task_read_status read_bin2(const std::string& name, std::int64_t m, const std::vector<std::int32_t>& counts,
                           task_records& out)
{
    constexpr task_read_status unreadable = task_read_status::cannot_read;
    record_file f(name);
    if (!f.file) return unreadable;
    record_reader in(f.file.get());
    std::int32_t batches = 0;
    // The sign is tested before the cast below, which would turn a negative count into a huge one
    // and report a mismatch instead.
    if (!read_int32(in, batches) || batches < 0) return unreadable;
    if (static_cast<std::size_t>(batches) != out.batches.size()) return task_read_status::mismatch;

    // Computed in 64 bits, so a large m does not overflow. For m = 10 this is 211 reals, or 844
    // bytes.
    const std::int64_t profile_reals = 18 * m + 31;
    std::vector<float> reals;
    std::vector<unsigned char> bytes;
    for (std::size_t b = 0; b < out.batches.size(); ++b) {
        // read_bin1 has already created the batch; the remaining parts are filled in place.
        task_batch& batch = out.batches[b];
        reals.resize(batch_geometry_reals);
        if (in.read_floats(reals) != record_status::ok) return unreadable;
        scatter(reals, batch.geometry);

        std::int32_t count = 0;
        if (!read_int32(in, count) || count < 0) return unreadable;
        if (count != counts[b]) return task_read_status::mismatch;
        if (!can_hold(f, count, frame_bytes + static_cast<std::int64_t>(integrate_reflection_bytes))) return unreadable;
        batch.reflections.resize(static_cast<std::size_t>(count));
        for (integrate_reflection_record& record : batch.reflections) {
            // The length is checked because the memcpy below takes exactly 80 bytes from the
            // buffer.
            if (in.read(bytes) != record_status::ok || bytes.size() != integrate_reflection_bytes) return unreadable;
            to_file_order(bytes.data());
            std::memcpy(&record, bytes.data(), integrate_reflection_bytes);
        }

        // This length comes from the caller's m, not from the file, and is still held against the
        // file size before memory is taken.
        if (!can_hold(f, profile_reals, 4)) return unreadable;
        reals.resize(static_cast<std::size_t>(profile_reals));
        if (in.read_floats(reals) != record_status::ok) return unreadable;
        // Must come before scatter, which copies as many reals as the vector has room for: with m
        // = 10, 180 go here and the other 31 into the fixed fields.
        batch.profiles.profiles.resize(static_cast<std::size_t>(18 * m));
        scatter(reals, batch.profiles);
    }
    return at_end(in) ? task_read_status::ok : unreadable;
}

}  // namespace

task_read_result read_task_files(std::int32_t task, std::int32_t profile_points)
{
    QEM_CHECK(profile_points >= 1, "ASSERTION FAILED IN READ_TASK_FILES");
    const task_file_names names = task_files(task);
    task_read_result result;
    result.status = task_read_status::cannot_read;
    if (!read_report(names.report, result.records.report_lines)) {
        result.file = names.report;
        return result;
    }
    std::vector<std::int32_t> counts;
    // The counts found here are handed to read_bin2, so bin1 has to be read first. After a failure
    // the records may be partly filled, and only the status tells whether they can be used.
    if (!read_bin1(names.bin1, result.records, counts)) {
        result.file = names.bin1;
        return result;
    }
    result.status = read_bin2(names.bin2, profile_points, counts, result.records);
    if (result.status != task_read_status::ok) result.file = names.bin2;
    return result;
}

std::string task_read_message(const task_read_result& result)
{
    switch (result.status) {
    case task_read_status::ok: return {};
    case task_read_status::cannot_read: return " !!! ERROR !!! CANNOT OPEN OR READ FILE " + result.file;
    case task_read_status::mismatch: return " !!! ERROR !!! DATA MISMATCH ON INPUT FILE(S)";
    }
    // Reached only by a value outside the enumeration, since every case above returns.
    return {};
}

// Searches in a fixed order, so the same records give the same answer: the task times, then for
// each batch its scales, geometry, reflections and profiles. The numbers in the message count from
// 1.
corrupted_value find_corrupted_value(std::int32_t task, const task_records& records, std::int32_t segments)
{
    static const toolkit::fortran_format in_batch("('  BATCH',I6,': ',A)");
    static const toolkit::fortran_format in_record("('  BATCH',I6,', REFLECTION RECORD',I8,': ',A)");
    static const toolkit::fortran_format segment_number("('SEGMENT NUMBER',I6)");
    const auto finite = [](std::span<const float> values) {
        return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
    };
    const task_file_names names = task_files(task);
    if (!std::isfinite(records.cpu_seconds) || !std::isfinite(records.wall_seconds))
        return {names.bin1, "  NON-FINITE TASK TIME"};
    std::int32_t b = 0;
    std::vector<float> reals;
    for (const task_batch& batch : records.batches) {
        ++b;
        if (!finite(batch.scales)) return {names.bin1, in_batch(b, "NON-FINITE IMAGE SCALE FACTOR")};
        // Uses the field list of the file, so only geometry values that were recorded are tested.
        gather(batch.geometry, reals);
        if (!finite(reals)) return {names.bin2, in_batch(b, "NON-FINITE VALUE OF THE BATCH GEOMETRY")};
        std::int32_t r = 0;
        for (const integrate_reflection_record& part : batch.reflections) {
            ++r;
            const std::array<float, 9> position = {part.x, part.y, part.z, part.s[0], part.s[1], part.s[2],
                                                   part.inverse_lp, part.psi, part.peak};
            if (!finite(position) || !finite(part.sums))
                return {names.bin2, in_record(b, r, "NON-FINITE VALUE")};
            // An int16 runs from -32768 to 32767, so the opposite of -32768 does not fit and
            // negating such an index would go wrong.
            constexpr std::int16_t no_opposite = std::numeric_limits<std::int16_t>::min();
            if (part.h == no_opposite || part.k == no_opposite || part.l == no_opposite)
                return {names.bin2, in_record(b, r, "MILLER INDEX -32768")};
            if (part.segment < 1 || part.segment > segments)
                return {names.bin2, in_record(b, r, segment_number(part.segment))};
        }
        gather(batch.profiles, reals);
        if (!finite(reals)) return {names.bin2, in_batch(b, "NON-FINITE VALUE OF THE REFERENCE PROFILES")};
    }
    return {};
}

bool remove_task_files(std::int32_t task)
{
    const task_file_names names = task_files(task);
    bool removed = true;
    // A file that is already gone counts as removed, so a repeated call still succeeds. After a
    // failure the remaining names are tried all the same.
    for (const std::string* name : {&names.report, &names.bin1, &names.bin2})
        if (::unlink(name->c_str()) != 0 && errno != ENOENT) removed = false;
    return removed;
}

}  // namespace qem::formats

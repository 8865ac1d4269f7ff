// The task files of an integration task: what the writer puts on disk record by record (read
// back here with a parser of the framing of its own), the round trip through the reader, the
// damaged files the reader must refuse, and files and links planted under the task file names.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "formats/integration_task_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "toolkit/error.hpp"

namespace {

namespace qi = qem::formats;
namespace qt = qem::testing;
namespace fs = std::filesystem;
using qi::task_read_status;

// Points of the profile grid of the fixtures: 3 x 3 along alpha and beta, 1 along gamma.
constexpr std::int32_t points = 9;
// The 31 reals after the 18 values per grid point are 9 occupancies, 9 x, 9 y and the four scalars
// delta_b, delta_r, sigma_b and sigma_r. With 9 points this gives 4 * (162 + 31) = 772 bytes.
constexpr std::size_t profile_bytes = 4 * (18 * points + 31);

// --- The framing as the files hold it: a little-endian byte count before and after each record.

std::uint32_t load_u32(const std::string& bytes, std::size_t at)
{
    // The step through unsigned char matters where char is signed: a byte 0xff would otherwise
    // widen to 0xffffffff and set the bits of the higher bytes too.
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    // Shifts instead of a memcpy give the little-endian value on a host of either byte order.
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

// Overwrites four bytes in place and never lengthens the string, so the caller must see to it that
// at + 4 does not pass the end.
void store_u32(std::string& bytes, std::size_t at, std::uint32_t v)
{
    // The shift binds tighter than the mask, so each turn takes byte i of v, the lowest one first.
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
}

// The byte offset of the leading count of every record of a well-formed file.
std::vector<std::size_t> record_offsets(const std::string& bytes)
{
    // The walk trusts the leading count to find the next record and checks the trailing count
    // against it. EXPECT is used throughout because the ASSERT macros return without a value and
    // do not compile in a function that returns a vector.
    std::vector<std::size_t> at;
    std::size_t p = 0;
    while (p < bytes.size()) {
        EXPECT_LE(p + 4, bytes.size());
        // EXPECT only records the failure and goes on, so the same condition is tested again to
        // leave the loop before load_u32 reads past the end.
        if (p + 4 > bytes.size()) break;
        const std::uint32_t n = load_u32(bytes, p);
        EXPECT_LE(p + 8 + n, bytes.size());
        // The same guard for the payload and its trailing count, which the next line reads at p +
        // 4 + n.
        if (p + 8 + n > bytes.size()) break;
        EXPECT_EQ(load_u32(bytes, p + 4 + n), n) << "trailing count of the record at byte " << p;
        at.push_back(p);
        // A record takes its payload plus two counts of 4 bytes: 12 bytes of payload move p by 20.
        p += 8 + n;
    }
    return at;
}

// Gives the payloads without their counts; framed() is the inverse, so a well-formed file taken
// apart and framed again has the same bytes.
std::vector<std::string> records_of(const std::string& bytes)
{
    std::vector<std::string> payloads;
    for (std::size_t at : record_offsets(bytes)) payloads.push_back(bytes.substr(at + 4, load_u32(bytes, at)));
    return payloads;
}

// The counts are computed from the payloads as they are now. A payload that a test has shortened
// or lengthened therefore still gets consistent framing, and a reader can refuse it only for its
// size or content.
std::string framed(const std::vector<std::string>& payloads)
{
    std::string bytes;
    for (const std::string& p : payloads) {
        std::string count(4, '\0');
        store_u32(count, 0, static_cast<std::uint32_t>(p.size()));
        bytes += count + p + count;
    }
    return bytes;
}

std::vector<std::size_t> sizes_of(const std::vector<std::string>& payloads)
{
    std::vector<std::size_t> n;
    for (const std::string& p : payloads) n.push_back(p.size());
    return n;
}

// Here i counts 4-byte items, as in real_at, while int16_at takes a byte offset.
std::int32_t int_at(const std::string& payload, std::size_t i)
{
    return static_cast<std::int32_t>(load_u32(payload, 4 * i));
}
float real_at(const std::string& payload, std::size_t i)
{
    // The bits are put together as an integer and copied with memcpy, since reading a float
    // through a pointer to an integer would break the aliasing rules.
    const std::uint32_t v = load_u32(payload, 4 * i);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}
// Takes a byte offset because the four 16-bit numbers of a reflection record stand two bytes
// apart, at 0, 2, 4 and 6.
std::int16_t int16_at(const std::string& payload, std::size_t byte)
{
    const auto b = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(payload[byte + i])); };
    // The narrowing restores the sign: the bytes fd ff give 65533, which becomes -3.
    return static_cast<std::int16_t>(b(0) | b(1) << 8);
}

// --- Fixtures: batches whose every value differs, derived from `seed`.

qi::task_batch sample_batch(std::int32_t first_frame, std::int32_t images, std::int32_t reflections, float seed)
{
    qi::task_batch b;
    b.first_frame = first_frame;
    // Scales and statuses get one entry per image, the equal lengths that append_batch insists on.
    // Three images with seed 1 give the scales 1, 1.125 and 1.25 and the statuses 0, -3 and -2.
    for (std::int32_t i = 0; i < images; ++i) {
        b.scales.push_back(seed + 0.125f * static_cast<float>(i));
        b.ier.push_back(i == 1 ? -3 : -i);
    }
    float v = seed;
    // The counter moves before it is returned, so the first value is seed + 0.5. Steps of 0.5 are
    // exact in single precision at the sizes used here, which lets the tests compare whole batches
    // with == after the round trip.
    const auto next = [&v] { return v += 0.5f; };
    for (float& g : b.geometry.experiment.rotation_axis) g = next();
    for (float& g : b.geometry.experiment.incident_beam) g = next();
    for (float& g : b.geometry.orientation) g = next();
    for (float& g : b.geometry.reciprocal_cell) g = next();
    b.geometry.experiment.orgx = next();
    b.geometry.experiment.orgy = next();
    b.geometry.experiment.distance = next();
    for (float& g : b.geometry.experiment.detector_axes) g = next();
    for (std::int32_t j = 0; j < reflections; ++j) {
        qi::integrate_reflection_record r;
        // The indices take both signs to exercise the sign of the 16-bit fields: the third
        // reflection (j = 2) has h = -28, k = 5, l = -2 and segment 3.
        r.h = static_cast<std::int16_t>(j - 30);
        r.k = static_cast<std::int16_t>(2 * j + 1);
        r.l = static_cast<std::int16_t>(-j);
        r.segment = static_cast<std::int16_t>(j + 1);
        r.x = next();
        r.y = next();
        r.z = next();
        for (float& s : r.s) s = next();
        r.inverse_lp = next();
        r.psi = next();
        r.peak = next();
        for (float& s : r.sums) s = next();
        b.reflections.push_back(r);
    }
    // The loop below fills only elements that exist, so the vector must have its 18 values per
    // grid point first. The size has to agree with the grid passed to read_task_files, or the
    // profile record is refused.
    b.profiles.profiles.resize(18 * points);
    for (float& p : b.profiles.profiles) p = next();
    for (float& o : b.profiles.occupancy) o = next();
    for (float& x : b.profiles.x) x = next();
    for (float& y : b.profiles.y) y = next();
    b.profiles.delta_b = next();
    b.profiles.delta_r = next();
    b.profiles.sigma_b = next();
    b.profiles.sigma_r = next();
    return b;
}

// Writes a complete set of task files into the current directory, so a temp_dir made with true
// must be alive in the caller. All lines go in ahead of the batches; tests that need another order
// drive the writer themselves.
void write_task(std::int32_t task, const std::vector<qi::task_batch>& batches, const std::vector<std::string>& lines)
{
    qi::task_file_writer w(task);
    // Has to come before the first append_batch, which throws without it. The planned number
    // equals the number appended here.
    w.start_records(static_cast<std::int32_t>(batches.size()));
    for (const std::string& l : lines) w.line(l);
    for (const qi::task_batch& b : batches) w.append_batch(b);
    w.finish(12.5f, 30.25f);
}

std::vector<float> reals_of(const std::string& payload)
{
    std::vector<float> v;
    // The division drops an incomplete real at the end, so a test that cares about the exact byte
    // count checks the payload size as well.
    for (std::size_t i = 0; i < payload.size() / 4; ++i) v.push_back(real_at(payload, i));
    return v;
}

// ---------------------------------------------------------------------------------------------

TEST(TaskFileRoundTrip, TwoBatchesOneWithoutReflections)
{
    // With true the new directory becomes the current one, which the bare file names used by the
    // writer, the reader and fs::exists below depend on.
    qt::temp_dir dir(true);
    const std::vector<qi::task_batch> batches = {sample_batch(11, 3, 4, 1.0f), sample_batch(14, 2, 0, 500.0f)};
    {
        // The braces end the writer's life before the files are read back.
        qi::task_file_writer w(7);
        EXPECT_EQ(w.names().report, "LP_07.tmp");
        // Report lines are accepted before record 1, between the records and after the last batch;
        // the reader must give them back in the order of the calls.
        w.line(" PARAMETERS OF THE TASK");
        w.line("");
        w.start_records(2);
        // Longer than the report width on purpose: 132 of the 140 characters are expected back.
        w.line(std::string(140, 'x'));
        for (const qi::task_batch& b : batches) w.append_batch(b);
        w.line(" END OF TASK");
        w.finish(12.5f, 30.25f);
    }

    // The batch without reflections has its three bin1 records and, in bin2, its geometry,
    // M = 0 and its profiles with nothing between them.
    const std::vector<std::string> bin1 = records_of(dir.read("bin1_07.tmp"));
    // In order: the number of batches; for the first batch its three integers, 3 scales and 3
    // statuses (12 bytes each); for the second its integers (12) and 2 scales and 2 statuses (8
    // each); then the two task times (8).
    EXPECT_EQ(sizes_of(bin1), (std::vector<std::size_t>{4, 12, 12, 12, 12, 8, 8, 8}));
    const std::vector<std::string> bin2 = records_of(dir.read("bin2_07.tmp"));
    EXPECT_EQ(sizes_of(bin2),
              (std::vector<std::size_t>{4, 132, 4, 80, 80, 80, 80, profile_bytes, 132, 4, profile_bytes}));
    // Stops the test here if records are missing, since the lines below index up to bin2[9].
    ASSERT_EQ(bin2.size(), 11u);
    EXPECT_EQ(int_at(bin1[0], 0), 2);
    EXPECT_EQ(int_at(bin2[0], 0), 2);
    EXPECT_EQ(int_at(bin2[2], 0), 4);
    EXPECT_EQ(int_at(bin2[9], 0), 0);
    // Record 4 of bin1 is the header of the second batch, and its third integer is the number of
    // reflections, which must agree with the M = 0 of bin2 checked above.
    EXPECT_EQ(int_at(bin1[4], 2), 0);

    // The reader has to be told the grid size, because bin2 shows it only through the length of
    // the profile records.
    const qi::task_read_result got = qi::read_task_files(7, points);
    ASSERT_EQ(got.status, task_read_status::ok) << got.file;
    EXPECT_TRUE(qi::task_read_message(got).empty());
    EXPECT_EQ(got.records.batches, batches);
    EXPECT_EQ(got.records.report_lines,
              (std::vector<std::string>{" PARAMETERS OF THE TASK", "", std::string(132, 'x'), " END OF TASK"}));
    EXPECT_EQ(got.records.cpu_seconds, 12.5f);
    EXPECT_EQ(got.records.wall_seconds, 30.25f);

    // Removal succeeds both with the files present and, in the second call below, with nothing
    // left to remove.
    EXPECT_TRUE(qi::remove_task_files(7));
    for (const char* name : {"LP_07.tmp", "bin1_07.tmp", "bin2_07.tmp"}) EXPECT_FALSE(fs::exists(name)) << name;
    EXPECT_TRUE(qi::remove_task_files(7));
}

TEST(TaskFileRoundTrip, TaskWithoutBatches)
{
    qt::temp_dir dir(true);
    write_task(23, {}, {" NO IMAGES"});
    const std::vector<std::string> bin1 = records_of(dir.read("bin1_23.tmp"));
    // Without batches, bin1 shrinks to the count and the times, and bin2 below to the count alone;
    // both files must still be there for the reader.
    ASSERT_EQ(sizes_of(bin1), (std::vector<std::size_t>{4, 8}));
    EXPECT_EQ(int_at(bin1[0], 0), 0);
    EXPECT_EQ(real_at(bin1[1], 0), 12.5f);
    EXPECT_EQ(real_at(bin1[1], 1), 30.25f);
    const std::vector<std::string> bin2 = records_of(dir.read("bin2_23.tmp"));
    ASSERT_EQ(sizes_of(bin2), (std::vector<std::size_t>{4}));
    EXPECT_EQ(int_at(bin2[0], 0), 0);

    const qi::task_read_result got = qi::read_task_files(23, points);
    ASSERT_EQ(got.status, task_read_status::ok) << got.file;
    EXPECT_TRUE(got.records.batches.empty());
    EXPECT_EQ(got.records.report_lines, std::vector<std::string>{" NO IMAGES"});
    EXPECT_EQ(got.records.wall_seconds, 30.25f);
}

// Each value stands at its place in the records: the 80 bytes of a reflection record, the 33
// reals of the geometry, the 18 m + 31 reals of the profiles and the three integers of a bin1
// batch.
TEST(TaskFileLayout, RecordsHoldTheirFieldsInFileOrder)
{
    // The values 1 to 33 follow the order of the file, not that of the members, so any field out
    // of place shows up as a number out of sequence.
    qi::batch_geometry_record geometry;
    geometry.experiment.rotation_axis = {1, 2, 3};
    geometry.experiment.incident_beam = {4, 5, 6};
    geometry.orientation = {7, 8, 9, 10, 11, 12, 13, 14, 15};
    geometry.reciprocal_cell = {16, 17, 18, 19, 20, 21};
    geometry.experiment.orgx = 22;
    geometry.experiment.orgy = 23;
    geometry.experiment.distance = 24;
    geometry.experiment.detector_axes = {25, 26, 27, 28, 29, 30, 31, 32, 33};
    // Values that the file does not record.
    geometry.experiment.cell = {-1, -1, -1, -1, -1, -1};
    geometry.experiment.qx = geometry.experiment.qy = -1;

    // The reals are 100 plus their slot number, R1 = 101 to R18 = 118, which lets the check below
    // compute the expected value from the slot.
    qi::integrate_reflection_record reflection;
    reflection.h = -3;
    reflection.k = 4;
    reflection.l = -5;
    reflection.segment = 2;
    reflection.x = 101;
    reflection.y = 102;
    reflection.z = 103;
    reflection.s = {104, 105, 106};
    reflection.inverse_lp = 107;
    reflection.psi = 108;
    reflection.peak = 109;
    reflection.sums = {110, 111, 112, 113, 114, 115, 116, 117, 118};

    // Only the frame number, scales and statuses of this batch are kept; geometry, reflections and
    // profile values are replaced below. The list of reflections starts empty and gets one entry,
    // so the M expected in bin1 is 1.
    qi::task_batch batch = sample_batch(41, 2, 0, 0.0f);
    batch.geometry = geometry;
    batch.reflections = {reflection};
    // Each block of the profile record has its own thousand: 1000 to 1161 for the profiles, then
    // 2000, 3000, 4000 and 5000 for the rest. Swapped blocks therefore cannot compare equal.
    for (std::size_t i = 0; i < batch.profiles.profiles.size(); ++i)
        batch.profiles.profiles[i] = 1000 + static_cast<float>(i);
    for (std::size_t i = 0; i < 9; ++i) {
        batch.profiles.occupancy[i] = 2000 + static_cast<float>(i);
        batch.profiles.x[i] = 3000 + static_cast<float>(i);
        batch.profiles.y[i] = 4000 + static_cast<float>(i);
    }
    batch.profiles.delta_b = 5001;
    batch.profiles.delta_r = 5002;
    batch.profiles.sigma_b = 5003;
    batch.profiles.sigma_r = 5004;

    qt::temp_dir dir(true);
    write_task(1, {batch}, {});

    const std::vector<std::string> bin1 = records_of(dir.read("bin1_01.tmp"));
    // The count, the three records of the one batch and the task times.
    ASSERT_EQ(bin1.size(), 5u);
    EXPECT_EQ(int_at(bin1[1], 0), 41);
    EXPECT_EQ(int_at(bin1[1], 1), 2);
    EXPECT_EQ(int_at(bin1[1], 2), 1);
    EXPECT_EQ(reals_of(bin1[2]), batch.scales);
    // The second status is compared because it is -3, whereas the first is 0 and would not show a
    // lost sign.
    EXPECT_EQ(int_at(bin1[3], 1), batch.ier[1]);

    const std::vector<std::string> bin2 = records_of(dir.read("bin2_01.tmp"));
    ASSERT_EQ(bin2.size(), 5u);
    std::vector<float> ordinal(33);
    for (std::size_t i = 0; i < 33; ++i) ordinal[i] = static_cast<float>(i + 1);
    // Comparing whole vectors checks the number of reals too, so the cell and pixel sizes set to
    // -1 above can neither replace a value nor be added at the end.
    EXPECT_EQ(reals_of(bin2[1]), ordinal);

    const std::string& r = bin2[3];
    ASSERT_EQ(r.size(), 80u);
    EXPECT_EQ(int16_at(r, 0), -3);
    EXPECT_EQ(int16_at(r, 2), 4);
    EXPECT_EQ(int16_at(r, 4), -5);
    EXPECT_EQ(int16_at(r, 6), 2);
    // Two items of 4 bytes hold h, k, l and the segment, so slot 1 is item 2 at byte 8 and slot 18
    // is item 19 at byte 76, the last of the 80 bytes.
    for (std::size_t slot = 1; slot <= 18; ++slot)
        EXPECT_EQ(real_at(r, 1 + slot), 100.0f + static_cast<float>(slot))
            << "R" << slot << " at byte " << 4 + 4 * slot;

    const std::vector<float> profile = reals_of(bin2[4]);
    ASSERT_EQ(profile.size(), 18u * points + 31);
    EXPECT_EQ(std::vector<float>(profile.begin(), profile.begin() + 18 * points), batch.profiles.profiles);
    // With 162 profile values in front, the occupancies start at real 162, x at 171 and y at 180;
    // the four scalars fill 189 to 192.
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(profile[18 * points + i], 2000 + static_cast<float>(i));
        EXPECT_EQ(profile[18 * points + 9 + i], 3000 + static_cast<float>(i));
        EXPECT_EQ(profile[18 * points + 18 + i], 4000 + static_cast<float>(i));
    }
    EXPECT_EQ(std::vector<float>(profile.end() - 4, profile.end()), (std::vector<float>{5001, 5002, 5003, 5004}));
}

// ---------------------------------------------------------------------------------------------

using task_bytes = std::map<std::string, std::string>;

// Applies an edit to the payloads and frames the result anew, so the damage lies in the records
// and not in their byte counts. Cases that are meant to break the framing change the bytes of the
// file directly.
void edit_records(task_bytes& files, const std::string& name,
                  const std::function<void(std::vector<std::string>&)>& edit)
{
    std::vector<std::string> records = records_of(files[name]);
    edit(records);
    files[name] = framed(records);
}

void set_int(task_bytes& files, const std::string& name, std::size_t record, std::size_t item, std::int32_t value)
{
    // A record number out of range throws through at(), but the item is not checked: it must lie
    // inside the payload. A value of -1 is stored as four bytes ff.
    edit_records(files, name, [&](std::vector<std::string>& r) {
        store_u32(r.at(record), 4 * item, static_cast<std::uint32_t>(value));
    });
}

TEST(TaskFileRead, DamagedFilesAreRefused)
{
    // bin1: NBt, (a, b, c) x 2, time.  bin2: NBt, geometry, M = 2, two reflections, profiles,
    // geometry, M = 0, profiles.
    task_bytes pristine;
    {
        // The bytes are kept in memory, so this directory can go before the cases run, each in one
        // of its own.
        qt::temp_dir dir(true);
        write_task(7, {sample_batch(11, 3, 2, 1.0f), sample_batch(14, 2, 0, 500.0f)}, {" A LINE"});
        for (const char* name : {"LP_07.tmp", "bin1_07.tmp", "bin2_07.tmp"}) pristine[name] = dir.read(name);
    }
    const std::string lp = "LP_07.tmp", bin1 = "bin1_07.tmp", bin2 = "bin2_07.tmp";
    // A count of about 2.1 billion: a reader that reserved memory for it before comparing it with
    // the file would ask for gigabytes.
    constexpr std::int32_t huge = std::numeric_limits<std::int32_t>::max();
    // Gives the position of a record's leading count in the undamaged file; the payload starts 4
    // bytes later. Record 2 of bin1 holds three scales, so its trailing count stands at offset + 4
    // + 12. In bin2, cutting at offset + 40 of record 4 leaves the count and 36 of the 80 payload
    // bytes.
    const auto offset = [&](const std::string& name, std::size_t record) {
        return record_offsets(pristine[name]).at(record);
    };

    // Damage that makes a file impossible to take apart is expected as cannot_read, while files
    // that are readable but disagree in their counts are a mismatch. Rows that leave out the last
    // member use the grid the files were written with.
    const struct {
        const char* what;
        std::function<void(task_bytes&)> damage;
        task_read_status status;
        std::string file;
        std::int32_t grid_points = points;
    } cases[] = {
        {"no task report", [&](task_bytes& f) { f.erase(lp); }, task_read_status::cannot_read, lp},
        {"no bin1", [&](task_bytes& f) { f.erase(bin1); }, task_read_status::cannot_read, bin1},
        {"no bin2", [&](task_bytes& f) { f.erase(bin2); }, task_read_status::cannot_read, bin2},
        {"empty bin2", [&](task_bytes& f) { f[bin2].clear(); }, task_read_status::cannot_read, bin2},
        {"bin1 cut inside its time record", [&](task_bytes& f) { f[bin1].resize(f[bin1].size() - 3); },
         task_read_status::cannot_read, bin1},
        {"bin1 without its time record", [&](task_bytes& f) { edit_records(f, bin1, [](auto& r) { r.pop_back(); }); },
         task_read_status::cannot_read, bin1},
        {"bin1 with a record after the time record",
         [&](task_bytes& f) { edit_records(f, bin1, [](auto& r) { r.push_back(std::string(4, '\0')); }); },
         task_read_status::cannot_read, bin1},
        {"bin1 with stray bytes at its end", [&](task_bytes& f) { f[bin1] += std::string(2, '\0'); },
         task_read_status::cannot_read, bin1},
        {"negative NBt", [&](task_bytes& f) { set_int(f, bin1, 0, 0, -1); }, task_read_status::cannot_read, bin1},
        {"NBt beyond the file", [&](task_bytes& f) { set_int(f, bin1, 0, 0, huge); }, task_read_status::cannot_read,
         bin1},
        {"one batch more than bin1 holds", [&](task_bytes& f) { set_int(f, bin1, 0, 0, 3); },
         task_read_status::cannot_read, bin1},
        {"one batch fewer than bin1 holds", [&](task_bytes& f) { set_int(f, bin1, 0, 0, 1); },
         task_read_status::cannot_read, bin1},
        {"R one more than the scales", [&](task_bytes& f) { set_int(f, bin1, 1, 1, 4); }, task_read_status::cannot_read,
         bin1},
        {"R beyond the file", [&](task_bytes& f) { set_int(f, bin1, 1, 1, huge); }, task_read_status::cannot_read,
         bin1},
        {"negative M in bin1", [&](task_bytes& f) { set_int(f, bin1, 1, 2, -1); }, task_read_status::cannot_read, bin1},
        {"leading byte count beyond the file", [&](task_bytes& f) { store_u32(f[bin1], offset(bin1, 1), 0x7ffffff0u); },
         task_read_status::cannot_read, bin1},
        {"trailing byte count other than the leading one",
         [&](task_bytes& f) { store_u32(f[bin1], offset(bin1, 2) + 4 + 12, 16); }, task_read_status::cannot_read, bin1},
        {"bin2 cut inside a reflection record", [&](task_bytes& f) { f[bin2].resize(offset(bin2, 4) + 40); },
         task_read_status::cannot_read, bin2},
        {"bin2 with a record after the last batch",
         [&](task_bytes& f) { edit_records(f, bin2, [](auto& r) { r.push_back(std::string(4, '\0')); }); },
         task_read_status::cannot_read, bin2},
        {"geometry record one real short",
         [&](task_bytes& f) { edit_records(f, bin2, [](auto& r) { r[1].resize(128); }); },
         task_read_status::cannot_read, bin2},
        {"reflection record of 79 bytes",
         [&](task_bytes& f) { edit_records(f, bin2, [](auto& r) { r[3].resize(79); }); }, task_read_status::cannot_read,
         bin2},
        {"reflection record of 81 bytes", [&](task_bytes& f) { edit_records(f, bin2, [](auto& r) { r[3] += '\0'; }); },
         task_read_status::cannot_read, bin2},
        {"a reflection record missing",
         [&](task_bytes& f) { edit_records(f, bin2, [](auto& r) { r.erase(r.begin() + 4); }); },
         task_read_status::cannot_read, bin2},
        {"the last profile record missing",
         [&](task_bytes& f) { edit_records(f, bin2, [](auto& r) { r.pop_back(); }); }, task_read_status::cannot_read,
         bin2},
        {"a larger profile grid than written", [](task_bytes&) {}, task_read_status::cannot_read, bin2, points + 1},
        {"a smaller profile grid than written", [](task_bytes&) {}, task_read_status::cannot_read, bin2, points - 1},
        {"negative M in bin2", [&](task_bytes& f) { set_int(f, bin2, 2, 0, -1); }, task_read_status::cannot_read, bin2},
        {"M of both files beyond the file",
         [&](task_bytes& f) {
             // Both files must announce the same M here, or the reader could stop at the mismatch.
             // With equal counts it has to notice that bin2 runs out of reflection records, hence
             // cannot_read.
             set_int(f, bin1, 1, 2, huge);
             set_int(f, bin2, 2, 0, huge);
         },
         task_read_status::cannot_read, bin2},
        {"M of bin2 other than in bin1", [&](task_bytes& f) { set_int(f, bin2, 2, 0, 1); }, task_read_status::mismatch,
         bin2},
        {"NBt of bin2 other than in bin1", [&](task_bytes& f) { set_int(f, bin2, 0, 0, 1); },
         task_read_status::mismatch, bin2},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case damages a copy, so cases do not add up and their order does not matter.
        task_bytes files = pristine;
        c.damage(files);
        qt::temp_dir dir(true);
        // Only names still in the map are written, which is how a case that erases an entry ends
        // up with a missing file.
        for (const auto& [name, bytes] : files) dir.write(name, bytes);
        const qi::task_read_result got = qi::read_task_files(7, c.grid_points);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.file, c.file);
        // The mismatch message speaks of the files in general, so the name of the file is
        // available only through got.file, checked above.
        EXPECT_EQ(qi::task_read_message(got), c.status == task_read_status::mismatch
                                                  ? " !!! ERROR !!! DATA MISMATCH ON INPUT FILE(S)"
                                                  : " !!! ERROR !!! CANNOT OPEN OR READ FILE " + c.file);
    }
}

// A well-formed bin2 whose batch holds one reflection more than bin1 announces.
TEST(TaskFileRead, ReflectionCountOtherThanInBin1IsMismatch)
{
    // Made without true, this directory does not become the current one; it only holds the foreign
    // bin2 while the directory that produced it is removed.
    qt::temp_dir other;
    {
        qt::temp_dir dir(true);
        write_task(3, {sample_batch(1, 2, 3, 1.0f)}, {});
        fs::copy_file("bin2_03.tmp", other / "bin2_03.tmp");
    }
    qt::temp_dir dir(true);
    // The same batch with 2 reflections instead of 3. Report and bin1 stay from this run, and only
    // bin2 is exchanged, so each file is well-formed by itself.
    write_task(3, {sample_batch(1, 2, 2, 1.0f)}, {});
    // Without overwrite_existing the copy would throw, because this run has already written a bin2
    // of its own.
    fs::copy_file(other / "bin2_03.tmp", "bin2_03.tmp", fs::copy_options::overwrite_existing);
    const qi::task_read_result got = qi::read_task_files(3, points);
    EXPECT_EQ(got.status, task_read_status::mismatch);
    EXPECT_EQ(got.file, "bin2_03.tmp");
    EXPECT_EQ(qi::task_read_message(got), " !!! ERROR !!! DATA MISMATCH ON INPUT FILE(S)");
}

// A FIFO under a task file name is refused at once instead of blocking the reader.
TEST(TaskFileRead, FifoIsNotRead)
{
    qt::temp_dir dir(true);
    // Writes a valid set first, so that the FIFO put in place of bin1 is the only reason for a
    // refusal.
    write_task(5, {}, {});
    // mkfifo fails on a name that exists, so the regular file has to go first.
    ASSERT_EQ(std::remove("bin1_05.tmp"), 0);
    ASSERT_EQ(::mkfifo("bin1_05.tmp", 0600), 0);
    // Opening a FIFO for reading normally waits until a writer opens it. None ever does here, so a
    // reader that waited would hang the test instead of failing it.
    const qi::task_read_result got = qi::read_task_files(5, points);
    EXPECT_EQ(got.status, task_read_status::cannot_read);
    EXPECT_EQ(got.file, "bin1_05.tmp");
}

// ---------------------------------------------------------------------------------------------

TEST(TaskFileWriter, ReplacesOldFilesAndPlantedLinks)
{
    qt::temp_dir dir(true);
    fs::create_directory("elsewhere");
    dir.write("elsewhere/victim", "keep me");
    // Much longer than the new report, so that old text left behind the new would show in the
    // comparison below.
    dir.write("LP_02.tmp", std::string(5000, 'o') + "\n");
    // A writer that opened this name for writing would follow the link and truncate the victim.
    fs::create_symlink("elsewhere/victim", "bin1_02.tmp");
    // The target does not exist: creating the file through the link would make elsewhere/created
    // appear.
    fs::create_symlink("elsewhere/created", "bin2_02.tmp");  // dangling

    write_task(2, {sample_batch(1, 1, 1, 1.0f)}, {" NEW"});

    EXPECT_EQ(dir.read("elsewhere/victim"), "keep me");
    EXPECT_FALSE(fs::exists("elsewhere/created"));
    for (const char* name : {"LP_02.tmp", "bin1_02.tmp", "bin2_02.tmp"}) {
        // Both checks are needed, since is_regular_file follows links and would also accept a link
        // to a regular file.
        EXPECT_FALSE(fs::is_symlink(name)) << name;
        EXPECT_TRUE(fs::is_regular_file(name)) << name;
    }
    EXPECT_EQ(dir.read("LP_02.tmp"), " NEW\n");
    EXPECT_EQ(qi::read_task_files(2, points).status, task_read_status::ok);
}

// A file that cannot grow (the file-size limit of the process) makes the writer fail loudly,
// whether the write fails while a batch is appended or only when the last block is flushed
// as the file is closed.
TEST(TaskFileWriter, WriteFailureIsReported)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
    // write return an error that the writer can report.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process
    // may raise the soft one again.
    small.rlim_cur = 4096;
    // Counts included, bin2 takes 944 bytes plus 88 per reflection: 9744 bytes for 100 and 4992
    // for 46, both above 4096. bin1 needs just 80 bytes, so the error must name bin2.
    for (const std::int32_t reflections : {100, 46}) {  // about 9.7 kB and 5 kB in bin2
        SCOPED_TRACE(reflections);
        qt::temp_dir dir(true);
        // Stays empty if nothing is thrown, which makes the comparison below fail.
        std::string message;
        // The limit holds for the whole process, so it is lowered only around the writer and put
        // back before the check, whose output may itself go to a file.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        try {
            qi::task_file_writer w(4);
            w.start_records(1);
            w.append_batch(sample_batch(1, 2, reflections, 1.0f));
            w.finish(1, 1);
        } catch (const qem::fatal_error& e) {
            message = e.what();
        }
        ::setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(message, " !!! ERROR !!! CANNOT WRITE FILE bin2_04.tmp");
    }
    // The handler is process-wide as well and would otherwise stay ignored for the tests that
    // follow.
    std::signal(SIGXFSZ, previous);
}

// Records out of their order would leave files that no reader can take apart.
TEST(TaskFileWriter, RefusesRecordsOutOfOrder)
{
    qt::temp_dir dir(true);
    const qi::task_batch batch = sample_batch(1, 1, 0, 1.0f);
    // The file names have two digits for the task, and 0 and 100 are the nearest numbers outside
    // 01 to 99.
    EXPECT_THROW(qi::task_files(0), qem::fatal_error);
    EXPECT_THROW(qi::task_files(100), qem::fatal_error);
    {
        // This writer is dropped without finish(); the next block opens task 1 again and has to
        // start afresh.
        qi::task_file_writer w(1);
        EXPECT_THROW(w.append_batch(batch), qem::fatal_error);  // before record 1
    }
    {
        qi::task_file_writer w(1);
        // Plans two batches. The refused uneven batch between the two good ones must not use up a
        // place, or the second good one would be turned away.
        w.start_records(2);
        w.append_batch(batch);
        qi::task_batch uneven = batch;
        // One scale but two statuses: the header of a batch has a single number of images for both
        // records.
        uneven.ier.push_back(0);
        EXPECT_THROW(w.append_batch(uneven), qem::fatal_error);  // R scales but R + 1 statuses
        w.append_batch(batch);
        EXPECT_THROW(w.append_batch(batch), qem::fatal_error);  // beyond NBt
        w.finish(0, 0);
    }
    // Reading the files back shows that neither refused call left anything in them: exactly the
    // two accepted batches are there.
    EXPECT_EQ(qi::read_task_files(1, points).records.batches, (std::vector<qi::task_batch>{batch, batch}));
}

// A task whose batches grew writes fewer than it planned: record 1 of both files then holds
// the number written, and the join reads exactly those batches and the time record.
TEST(TaskFileWriter, FewerBatchesThanPlannedAreTheRecordsCount)
{
    qt::temp_dir dir(true);
    const qi::task_batch first = sample_batch(1, 3, 2, 1.0f), second = sample_batch(4, 5, 1, 2.0f);
    {
        qi::task_file_writer w(1);
        // Four batches are announced but two follow, so the count has to be corrected in both
        // files by the time finish() is done. With 4 left in bin1, the reader would look for a
        // third batch where the time record stands and refuse the file.
        w.start_records(4);
        w.append_batch(first);
        w.append_batch(second);
        w.finish(1.5f, 2.5f);
    }
    const qi::task_read_result r = qi::read_task_files(1, points);
    ASSERT_EQ(r.status, qi::task_read_status::ok);
    EXPECT_EQ(r.records.batches, (std::vector<qi::task_batch>{first, second}));
    EXPECT_FLOAT_EQ(r.records.cpu_seconds, 1.5f);
    EXPECT_FLOAT_EQ(r.records.wall_seconds, 2.5f);
}

// Values that no sound task writes are found, with the file and the place that hold them; the
// values that a sound task may write, however odd, are not: negative intensities, variances,
// weights and sums of squares, the largest Miller indices, and the last segment.
TEST(TaskFileValues, CorruptedValuesAreFoundAndOddSoundOnesPass)
{
    // Being constexpr, both constants can be used in the lambdas below that capture nothing.
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float infinity = std::numeric_limits<float>::infinity();
    using edit = std::function<void(qi::task_records&)>;
    // Picks the third reflection of the second batch; the expected places count from 1 and so say
    // BATCH 2, REFLECTION RECORD 3. The return type is spelled out because a lambda would
    // otherwise return a copy, and the edits would be lost.
    const auto part = [](qi::task_records& r) -> qi::integrate_reflection_record& { return r.batches[1].reflections[2]; };
    struct value_case {
        const char* what;
        edit apply;
        const char* file;  // nullptr: sound
        const char* place;
    };
    const value_case cases[] = {
        {"NaN XCAL", [&](qi::task_records& r) { part(r).x = nan; }, "bin2_03.tmp",
         "  BATCH     2, REFLECTION RECORD       3: NON-FINITE VALUE"},
        {"infinite ZCAL", [&](qi::task_records& r) { part(r).z = -infinity; }, "bin2_03.tmp",
         "  BATCH     2, REFLECTION RECORD       3: NON-FINITE VALUE"},
        {"NaN peak", [&](qi::task_records& r) { part(r).peak = nan; }, "bin2_03.tmp",
         "  BATCH     2, REFLECTION RECORD       3: NON-FINITE VALUE"},
        {"NaN intensity variance", [&](qi::task_records& r) { part(r).sums[6] = nan; }, "bin2_03.tmp",
         "  BATCH     2, REFLECTION RECORD       3: NON-FINITE VALUE"},
        {"h = -32768", [&](qi::task_records& r) { part(r).h = -32768; }, "bin2_03.tmp",
         "  BATCH     2, REFLECTION RECORD       3: MILLER INDEX -32768"},
        {"l = -32768", [&](qi::task_records& r) { part(r).l = -32768; }, "bin2_03.tmp",
         "  BATCH     2, REFLECTION RECORD       3: MILLER INDEX -32768"},
        {"segment beyond the detector's", [&](qi::task_records& r) { part(r).segment = 5; }, "bin2_03.tmp",
         "  BATCH     2, REFLECTION RECORD       3: SEGMENT NUMBER     5"},
        {"segment 0", [&](qi::task_records& r) { part(r).segment = 0; }, "bin2_03.tmp",
         "  BATCH     2, REFLECTION RECORD       3: SEGMENT NUMBER     0"},
        {"NaN beam of a batch", [](qi::task_records& r) { r.batches[0].geometry.experiment.incident_beam[2] = nan; },
         "bin2_03.tmp", "  BATCH     1: NON-FINITE VALUE OF THE BATCH GEOMETRY"},
        {"NaN profile value", [](qi::task_records& r) { r.batches[1].profiles.profiles[7] = nan; }, "bin2_03.tmp",
         "  BATCH     2: NON-FINITE VALUE OF THE REFERENCE PROFILES"},
        {"infinite SIGMAR", [](qi::task_records& r) { r.batches[1].profiles.sigma_r = infinity; }, "bin2_03.tmp",
         "  BATCH     2: NON-FINITE VALUE OF THE REFERENCE PROFILES"},
        {"NaN image scale", [](qi::task_records& r) { r.batches[1].scales[1] = nan; }, "bin1_03.tmp",
         "  BATCH     2: NON-FINITE IMAGE SCALE FACTOR"},
        {"NaN task time", [](qi::task_records& r) { r.wall_seconds = nan; }, "bin1_03.tmp", "  NON-FINITE TASK TIME"},
        {"sound odd values",
         [&](qi::task_records& r) {
             qi::integrate_reflection_record& p = part(r);
             // The largest values that pass; -32768, the one 16-bit number without a positive
             // counterpart, is refused in the rows above.
             p.h = 32767;
             p.k = -32767;
             // The last segment of the detector of 4 that is passed to find_corrupted_value; 5 is
             // refused above.
             p.segment = 4;
             // Nine reals precede the sums in a reflection record, so sums[0] is R10 and sums[3]
             // is R13.
             p.sums[3] = -1.0f;   // R13: negative weight of the centroid
             p.sums[5] = -250.0f; // R15: negative intensity
             p.sums[6] = -1.0f;   // R16: negative variance, a flag
             p.sums[7] = -3.0f;   // R17
         },
         nullptr, ""},
    };
    for (const value_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The records are built in memory and no file is written; the task number 3 serves only to
        // form the file name in the result.
        qi::task_records records;
        // The second batch needs at least three reflections, since part() reaches for index 2.
        records.batches = {sample_batch(11, 3, 4, 1.0f), sample_batch(14, 2, 4, 500.0f)};
        for (qi::task_batch& b : records.batches)
            for (qi::integrate_reflection_record& r : b.reflections) r.segment = 1;
        records.cpu_seconds = 12.5f;
        records.wall_seconds = 30.25f;
        // The unedited records must pass first, so that whatever is found afterwards comes from
        // the edit alone.
        EXPECT_FALSE(qi::find_corrupted_value(3, records, 4));
        c.apply(records);
        const qi::corrupted_value found = qi::find_corrupted_value(3, records, 4);
        // A null file marks a sound case and is turned into an empty string, because a std::string
        // must not be compared with a null pointer.
        EXPECT_EQ(found.file, c.file ? c.file : "");
        EXPECT_EQ(found.place, c.place);
    }
}

}  // namespace

// VODIDAZ.tmp: the record layout, the round trip and the end records.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <vector>

#include "correction/observation_scratch.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using qem::correction::correct_observation_record;
using qem::correction::observation_scratch_reader;
using qem::correction::observation_scratch_writer;

// Checks the binary scratch file of observation records by writing it, reading it back and
// comparing bytes. The writer appends fixed records of 56 bytes, and the reader hands them out in
// file order until no whole record is left. An end record closes a data set within the file and
// does not end the reading. The writer is closed before the file is measured or read.
TEST(ObservationScratch, RecordLayout)
{
    // The leading fields are what the space-group determination reads of each record.
    EXPECT_EQ(offsetof(correct_observation_record, segment), 6u);
    EXPECT_EQ(offsetof(correct_observation_record, iobs), 8u);
    EXPECT_EQ(offsetof(correct_observation_record, sigma), 12u);
    EXPECT_EQ(offsetof(correct_observation_record, xcal), 16u);
    EXPECT_EQ(offsetof(correct_observation_record, rlp), 28u);
    EXPECT_EQ(offsetof(correct_observation_record, psi), 40u);
    // The last float starts at 52, so the record ends at 56: four 2-byte integers and twelve
    // 4-byte floats without padding. The file-size check and the memcmp of the round trip rely on
    // that.
    EXPECT_EQ(offsetof(correct_observation_record, zobs), 52u);
    const correct_observation_record end = correct_observation_record::end_record();
    EXPECT_TRUE(end.is_end());
    EXPECT_EQ(end.sigma, -1.0f);
    EXPECT_EQ(end.k, 0);
    EXPECT_EQ(end.xcal, 0.0f);
    const correct_observation_record ref = correct_observation_record::reference(1, -2, 3, 50.0f, 4.0f);
    EXPECT_EQ(ref.segment, 0);
    EXPECT_EQ(ref.zobs, 0.0f);
    EXPECT_FALSE(ref.is_end());
}

TEST(ObservationScratch, RoundTripOfTwoDataSets)
{
    qem::testing::temp_dir dir;
    const std::string path = (dir / "VODIDAZ.tmp").string();
    // An earlier file, and a link planted under the name, are replaced, never written through.
    dir.write("target", "keep");
    std::filesystem::create_symlink(dir / "target", path);

    std::vector<correct_observation_record> written;
    for (int i = 0; i < 1000; ++i) {
        correct_observation_record r;
        r.h = static_cast<std::int16_t>(i - 500);
        r.k = static_cast<std::int16_t>(-i);
        r.l = 7;
        r.segment = static_cast<std::int16_t>(1 + i % 3);
        r.iobs = 1.5f * static_cast<float>(i);
        r.sigma = 0.25f + static_cast<float>(i);
        r.xcal = 10.5f, r.ycal = -3.25f, r.zcal = static_cast<float>(i) / 7.0f;
        r.rlp = 0.4f, r.peak = 99.5f, r.corr = 93.0f, r.psi = -12.5f;
        r.xobs = 10.4f, r.yobs = -3.2f, r.zobs = r.zcal + 0.1f;
        written.push_back(r);
    }
    // Two data sets follow each other: 1000 observations and their end record, then one reference
    // record and its end record, 1003 in all.
    written.push_back(correct_observation_record::end_record());
    written.push_back(correct_observation_record::reference(1, 2, 3, 100.0f, 2.0f));
    written.push_back(correct_observation_record::end_record());
    {
        observation_scratch_writer w(path);
        ASSERT_TRUE(w.ok());
        for (const auto& r : written) ASSERT_TRUE(w.append(r));
        ASSERT_TRUE(w.close());
    }
    EXPECT_EQ(dir.read("target"), "keep");
    // 1003 * 56 = 56168 bytes, so the file has neither a header nor a trailer.
    EXPECT_EQ(std::filesystem::file_size(path), written.size() * 56);

    observation_scratch_reader reader(path);
    ASSERT_TRUE(reader.ok());
    correct_observation_record r;
    std::size_t n = 0;
    while (reader.next(r)) {
        // Keeps written[n] in range should the reader return more records than were written.
        ASSERT_LT(n, written.size());
        EXPECT_EQ(std::memcmp(&r, &written[n], sizeof r), 0) << "record " << n;
        ++n;
    }
    EXPECT_EQ(n, written.size());
}

TEST(ObservationScratch, ShortOrMissingFiles)
{
    qem::testing::temp_dir dir;
    observation_scratch_reader none((dir / "absent").string());
    EXPECT_FALSE(none.ok());
    correct_observation_record r;
    EXPECT_FALSE(none.next(r));

    // The 76 bytes hold one record of zeros, which is returned, and 20 bytes that must not come
    // back as a second one.
    dir.write("short", std::string(56 + 20, '\0'));  // one record and a truncated one
    observation_scratch_reader shortfile((dir / "short").string());
    EXPECT_TRUE(shortfile.next(r));
    EXPECT_FALSE(shortfile.next(r));

    observation_scratch_writer nowhere((dir / "no_such_dir" / "VODIDAZ.tmp").string());
    EXPECT_FALSE(nowhere.ok());
    EXPECT_FALSE(nowhere.append(r));
}

}  // namespace

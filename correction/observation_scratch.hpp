// VODIDAZ.tmp: the binary observation records that carry the reflections of the correction step
// from the reflection reader to its later stages. Private to one run: written and read back by
// the same process, so the records are raw 56-byte structs in native byte order, without
// record-length markers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace qem::correction {

inline constexpr std::string_view observation_scratch_name = "VODIDAZ.tmp";

struct correct_observation_record {
    std::int16_t h = 0, k = 0, l = 0;  // as in VIVOVADOD.HKL, not reindexed
    std::int16_t segment = 0;          // 1..segments; 0 in reference and end records
    float iobs = 0;
    float sigma = 0;                   // > 0 in every observation record
    float xcal = 0, ycal = 0, zcal = 0;
    float rlp = 0;
    float peak = 0;
    float corr = 0;
    float psi = 0;
    float xobs = 0, yobs = 0, zobs = 0;

    bool is_end() const { return h == end_h; }

    static constexpr std::int16_t end_h = 32767;
    // The record that closes a data set.
    static correct_observation_record end_record()
    {
        correct_observation_record r;
        r.h = end_h;
        r.sigma = -1.0f;
        return r;
    }
    // A reflection of the reference data set: indices, intensity and its standard deviation.
    static correct_observation_record reference(std::int16_t h, std::int16_t k, std::int16_t l, float i, float sigma)
    {
        correct_observation_record r;
        r.h = h;
        r.k = k;
        r.l = l;
        r.iobs = i;
        r.sigma = sigma;
        return r;
    }
};
static_assert(sizeof(correct_observation_record) == 56, "the scratch records are 56 bytes");

// Writes the scratch file afresh (replacing whatever stands under the name). Every call returns
// false once a write has failed; the caller reports it.
class observation_scratch_writer {
public:
    explicit observation_scratch_writer(const std::string& path);
    ~observation_scratch_writer();
    observation_scratch_writer(const observation_scratch_writer&) = delete;
    observation_scratch_writer& operator=(const observation_scratch_writer&) = delete;

    bool ok() const { return file_ != nullptr && !failed_; }
    bool append(const correct_observation_record& r);
    bool append_end() { return append(correct_observation_record::end_record()); }
    // Closes the file after its last record.
    bool close();

private:
    std::FILE* file_ = nullptr;
    bool failed_ = false;
};

// Reads the records from the start, one per call.
class observation_scratch_reader {
public:
    explicit observation_scratch_reader(const std::string& path);
    ~observation_scratch_reader();
    observation_scratch_reader(const observation_scratch_reader&) = delete;
    observation_scratch_reader& operator=(const observation_scratch_reader&) = delete;

    bool ok() const { return file_ != nullptr; }
    // False at the end of the file, on a short record or a read error.
    bool next(correct_observation_record& r);

private:
    std::FILE* file_ = nullptr;
};

}  // namespace qem::correction

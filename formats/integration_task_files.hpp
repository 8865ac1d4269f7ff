// The three files in which one integration task leaves its result for the join: the task
// report LP_nn.tmp and the binary record files bin1_nn.tmp and bin2_nn.tmp.
//
// Every binary record is framed by its byte count (little-endian int32) before and after it
// (framed_records.hpp); all values are little-endian int32, int16 and IEEE float32.
//   bin1_nn.tmp: NBt (1 int32); per batch: first frame, R, M (3 int32), the R scale factors
//                (R float), the R frame statuses (R int32); last the CPU and wall-clock
//                seconds of the task (2 float).
//   bin2_nn.tmp: NBt (1 int32); per batch: the batch_geometry_record (33 float), M (1 int32),
//                M integrate_reflection_records (80 bytes each, one record apiece), the
//                batch_profile_record (18 m + 31 float). Nothing follows the last batch.
//   LP_nn.tmp:   the task's report lines, at most 132 characters each.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/diffraction_parameters.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/unit_cell.hpp"

namespace qem::formats {

inline constexpr std::int32_t max_task_number = 99;

// "LP_07.tmp", "bin1_07.tmp", "bin2_07.tmp" for task 7 (1 ... 99).
struct task_file_names {
    std::string report, bin1, bin2;
};
task_file_names task_files(std::int32_t task);

// The geometry of a batch after its refinement, 33 reals on file: the experiment's rotation
// axis (laboratory frame) and incident beam S0 (1/Angstrom), the orientation U (column order),
// the reciprocal cell a*, b*, c* (1/Angstrom), alpha*, beta*, gamma* (degrees), the detector
// origin orgx, orgy (pixels) and distance (mm), and the detector axes (columns: x axis, y axis,
// normal; laboratory frame). The experiment's other fields are not recorded: read back, they
// keep their defaults.
struct batch_geometry_record {
    toolkit::diffraction_parameters experiment;
    toolkit::matrix3 orientation{};
    toolkit::cell_constants reciprocal_cell{};

    bool operator==(const batch_geometry_record&) const = default;
};
inline constexpr std::size_t batch_geometry_reals = 33;

// One part of one reflection, as recorded on the images of one batch. The bytes on file are
// those of the struct (little-endian): h, k, l, segment at 0, 2, 4, 6, then the reals R1 ... R18
// from byte 8 on.
struct integrate_reflection_record {
    std::int16_t h = 0, k = 0, l = 0;
    std::int16_t segment = 0;     // 1 ... NSEG
    float x = 0, y = 0;           // R1, R2: predicted position, corrected pixels
    float z = 0;                  // R3: frame coordinate of the diffracting position
    toolkit::vec3 s{};            // R4-R6: diffracted beam (1/Angstrom)
    float inverse_lp = 0;         // R7
    float psi = 0;                // R8: degrees
    float peak = 0;               // R9: the peak value, rounded to a float
    std::array<float, 9> sums{};  // R10-R18: the integration sums

    bool operator==(const integrate_reflection_record&) const = default;
};
inline constexpr std::size_t integrate_reflection_bytes = 80;
static_assert(sizeof(integrate_reflection_record) == integrate_reflection_bytes);

// The reference profiles and spot shape of a batch: 18 m + 31 reals on file in the order of
// the fields, m the number of points of the profile grid.
inline constexpr std::size_t task_profile_positions = 9;
struct batch_profile_record {
    // Nine slots of 2 m reals, position 1 first: m profile values, then m mask values.
    std::vector<float> profiles;
    std::array<float, task_profile_positions> occupancy{};  // OCC
    std::array<float, task_profile_positions> x{}, y{};     // profile positions (pixels)
    float delta_b = 0, delta_r = 0;                         // half-widths of the profile box (degrees)
    float sigma_b = 0, sigma_r = 0;                         // beam divergence and reflecting range e.s.d. (degrees)

    bool operator==(const batch_profile_record&) const = default;
};

// The records of one batch; R is scales.size() (= ier.size()) and M reflections.size().
struct task_batch {
    std::int32_t first_frame = 0;
    std::vector<float> scales;
    std::vector<std::int32_t> ier;
    batch_geometry_record geometry;
    std::vector<integrate_reflection_record> reflections;
    batch_profile_record profiles;

    bool operator==(const task_batch&) const = default;
};

// Writes the files of one task, from one thread. Every failure to create or write a file
// throws fatal_error " !!! ERROR !!! CANNOT WRITE FILE " + name. A writer that is destroyed
// before finish() closes its files as they are, which the join later finds incomplete.
class task_file_writer {
public:
    // Creates LP_nn.tmp afresh.
    explicit task_file_writer(std::int32_t task);

    const task_file_names& names() const { return names_; }

    // Appends one report line to LP_nn.tmp, cut at 132 characters.
    void line(std::string_view text);
    // Creates bin1_nn.tmp and bin2_nn.tmp afresh and writes NBt as record 1 of each.
    void start_records(std::int32_t batches);
    // Appends the records of the next batch to both binary files; at most NBt batches.
    void append_batch(const task_batch& batch);
    // After the last batch: the time record of bin1_nn.tmp, then every file closed. Fewer
    // batches than NBt (batches that grew) make record 1 of both files their number.
    void finish(float cpu_seconds, float wall_seconds);

private:
    struct file_closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    using file_ptr = std::unique_ptr<std::FILE, file_closer>;
    void close_checked(file_ptr& file, const std::string& name);

    task_file_names names_;
    file_ptr report_, bin1_, bin2_;
    std::int32_t batches_ = -1;  // NBt once the record files exist
    std::int32_t written_ = 0;   // batches appended
};

// What the join gets back from the files of one task.
struct task_records {
    std::vector<std::string> report_lines;
    std::vector<task_batch> batches;  // NBt
    float cpu_seconds = 0, wall_seconds = 0;
};

enum class task_read_status {
    ok,
    cannot_read,  // a file is missing or not a regular file, or a record is missing, short, long
                  // or out of place, or a count is negative or larger than the file can hold
    mismatch,     // bin2_nn.tmp holds another NBt, or another M for a batch, than bin1_nn.tmp
};
struct task_read_result {
    task_read_status status = task_read_status::cannot_read;
    std::string file;  // the file that failed
    task_records records;
};

// Reads LP_nn.tmp, bin1_nn.tmp and bin2_nn.tmp of `task` in this order, each from its start
// to its end, with `profile_points` (m >= 1) points of the profile grid; stops at the first
// failure.
task_read_result read_task_files(std::int32_t task, std::int32_t profile_points);

// " !!! ERROR !!! CANNOT OPEN OR READ FILE " + file, or " !!! ERROR !!! DATA MISMATCH ON
// INPUT FILE(S)"; empty for a successful read.
std::string task_read_message(const task_read_result& result);

// A value of a task's records that no sound task writes: the file that holds it and a line
// that names its place. A sound task writes finite reals only (its arithmetic traps wherever it
// would make another), Miller indices whose opposites are 16-bit values as well (never -32768),
// and segment numbers from 1 to the detector's number of segments.
struct corrupted_value {
    std::string file;   // empty: nothing found
    std::string place;  // e.g. "  BATCH     1, REFLECTION RECORD      17: SEGMENT NUMBER     5"
    explicit operator bool() const { return !file.empty(); }
};

// The first such value of the records that read_task_files returned for `task`, for a
// detector of `segments` segments.
corrupted_value find_corrupted_value(std::int32_t task, const task_records& records, std::int32_t segments);

// Unlinks the three files of `task`; true when none of them remains.
bool remove_task_files(std::int32_t task);

}  // namespace qem::formats

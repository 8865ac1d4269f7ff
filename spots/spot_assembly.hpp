// The join of the spot-finding step: the task reports into ZUZOVIR.LP, the choice of the
// strong pixels to use, their union into spots (pixels that touch in x, in y or on
// consecutive frames), the measurement of the spots and SPOT.QEM.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "control/job_parameter_set.hpp"
#include "formats/spot_task_file.hpp"
#include "pixels/strong_pixels.hpp"
#include "spots/spot_filter.hpp"
#include "toolkit/report_sink.hpp"

namespace qem::spots {

// A pixel of the data set: frame * NX * NY + (y - 1) * NX + x. Keys are positive for every
// frame number from 0 on, ascend with frame, then y, then x, and key - 1, key - NX and
// key - NX * NY name the pixel to the left, the one above and the same pixel one frame back.
inline std::int64_t pixel_key(std::int32_t frame, std::int32_t index, std::int64_t frame_pixels)
{
    return static_cast<std::int64_t>(frame) * frame_pixels + index;
}

// Threshold of the pixel values to use: walking down from the largest value, the first value
// v at which the pixels of value v or more exceed `maximum`, or 1. `used` receives that count.
std::int32_t strong_pixel_threshold(std::span<const std::int64_t> counters, std::int32_t maximum, std::int64_t& used);

// The open-address table of the used pixels with their class parents (union-find). Records
// and slots follow the toolkit's hashing rules; a record holds key, parent key and value.
class pixel_table {
public:
    explicit pixel_table(std::int32_t size);
    std::int32_t size() const { return static_cast<std::int32_t>(keys_.size()); }

    enum class insert_status { inserted, full, duplicate };
    // Stores the key as its own class with its value; `record` receives its record.
    insert_status insert(std::int64_t key, std::int16_t value, std::int32_t* record = nullptr);
    // The record of `key`; -1 when it is absent, -2 when the probe fails.
    std::int32_t find(std::int64_t key) const;

    // Unites the classes of a and b (Rem's algorithm with splicing; parents always point to
    // smaller keys, so a class's root is its smallest key). 1: a is absent and nothing is done;
    // 0: united; -1: a lookup on the way failed.
    int unite(std::int64_t a, std::int64_t b);
    // The same for b given by its record.
    int unite_record(std::int64_t a, std::int32_t b_record);

    // Sets every record's parent to its class root; the number of classes, or -1 when a
    // lookup fails.
    std::int64_t resolve_classes();

    std::span<const std::int64_t> keys() const { return keys_; }
    std::span<const std::int64_t> parents() const { return parents_; }
    std::span<const std::int16_t> values() const { return values_; }

private:
    std::vector<std::int64_t> keys_;  // per record; 0 empty
    std::vector<std::int32_t> slots_;
    std::vector<std::int64_t> parents_;  // per record
    std::vector<std::int16_t> values_;   // per record
};

// Collects the used pixels of the frames, one frame after another in key order, into a pixel
// table and unites each with its neighbours that come before it: the pixel to the left and
// the one above (when both lie in the same segment) and the same pixel on the previous frame.
class pixel_collector {
public:
    pixel_collector(std::int32_t nx, std::int32_t ny, std::span<const pixels::segment_window> segments,
                    std::int32_t threshold, std::int32_t table_size);

    // 0: added; 1: table full; 2: a pixel met twice; 3, 4, 5: a union with the previous frame,
    // the pixel above or the pixel to the left failed; 6: a record outside the frame.
    int add(std::int32_t frame, std::span<const formats::strong_pixel_record> pixels);

    std::int64_t stored() const { return stored_; }
    pixel_table& table() { return table_; }

private:
    std::int32_t nx_;
    std::int64_t frame_pixels_;
    std::int32_t threshold_;
    std::vector<std::int16_t> segment_map_;  // last segment containing each pixel, 0 none
    pixel_table table_;
    std::int64_t stored_ = 0;
};

// Measures the classes of a resolved table: classes of fewer than `minimum_pixels` pixels and
// classes whose centroid lies more than `maximum_offset` from their largest pixel (in x or y)
// are dropped; the others are returned by decreasing intensity. False when the classes are not
// in the expected order (a damaged table).
bool measure_table_classes(const pixel_table& table, std::int32_t nx, std::int32_t ny, std::int32_t minimum_pixels,
                           float maximum_offset, std::vector<measured_spot>& spots);

// Sorts measured spots by decreasing intensity; equally strong spots end in the order that
// the partition-exchange sort of the measurement leaves them, which SPOT.QEM keeps.
void sort_by_intensity(std::vector<measured_spot>& spots);

// What the join takes from the parameters.
struct join_parameters {
    std::int32_t maximum_strong_pixels = 1500000;  // MAXIMUM_NUMBER_OF_STRONG_PIXELS=
    std::int32_t minimum_pixels = 6;               // MINIMUM_NUMBER_OF_PIXELS_IN_A_SPOT=
    float maximum_centroid_offset = 3.0f;          // SPOT_MAXIMUM-CENTROID=
    std::int32_t nx = 0, ny = 0;
    std::vector<pixels::segment_window> segments;
    std::int32_t threads = 1;  // for the collection and the classes; the result does not depend on it
};
join_parameters make_join_parameters(const control::job_parameter_set& set);

// Joins the task files of tasks 1..jobs into SPOT.QEM and the rest of ZUZOVIR.LP. The task
// files are deleted once SPOT.QEM and the report are complete. Every error ends the run
// (qem::fatal_error, exit status 1) after its message and removes a SPOT.QEM of an earlier run.
void join_spot_tasks(toolkit::report_sink& report, std::int32_t start_time, std::int32_t jobs,
                     const join_parameters& p);
void join_spot_tasks(toolkit::report_sink& report, std::int32_t start_time, std::int32_t jobs,
                     const control::job_parameter_set& set);

// Runs `work` (the join, or the whole step around the task and the join); when it ends with an
// error, a SPOT.QEM of an earlier run is removed, which indexing would otherwise take for this
// run's without a word, and the error goes on. Nothing is removed before: a killed run keeps
// the file of the last complete one.
void removing_spots_on_error(const std::function<void()>& work);

}  // namespace qem::spots

// The gain table GAIN.cbf and the initial background table BKGINIT.cbf: the background frames
// are read in parallel, each process estimating gain and background on its own frames, and the
// estimates are averaged over the frames, interpolated to every pixel and written scaled by 1000.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detector/background_frame_sums.hpp"
#include "detector/init_pixels.hpp"

namespace qem::frames {
struct data_plugin;
}
namespace qem::toolkit {
class report_sink;
}

namespace qem::detector {

// List positions first .. last (counted from 1) that one process reads.
struct process_range {
    std::int32_t first = 0;
    std::int32_t last = 0;
};

// The result of one background frame: the number of grid points with an accepted estimate
// (-1 when the frame could not be found or read) and the means over them.
struct frame_estimate {
    std::int32_t points = -1;
    float mean_gain = 0.0f;
    float mean_background = 0.0f;
};

// A sum of non-negative single-precision estimates over frames, held exactly in fixed point
// (units of 2^-40, each value capped at 2^60), so that the sum does not depend on how the
// frames were divided among the processes or in which order the partial sums are combined.
class exact_sum {
public:
    void add(float v)
    {
        // The usual values fit one 64-bit word: v * 2^40 < 2^62 is exact.
        if (v >= 0.0f && v < 0x1p22f) {
            v_ += static_cast<std::int64_t>(static_cast<double>(v) * 0x1p40);
            return;
        }
        const double c = v > 0.0f ? (v < 0x1p60f ? static_cast<double>(v) : 0x1p60) : 0.0;
        // c * 2^40 < 2^100 is exact; split into two exact 64-bit halves (no library call).
        const double x = c * 0x1p40;
        const std::uint64_t hi = static_cast<std::uint64_t>(x * 0x1p-64);
        const std::uint64_t lo = static_cast<std::uint64_t>(x - static_cast<double>(hi) * 0x1p64);
        v_ += static_cast<__int128>((static_cast<unsigned __int128>(hi) << 64) | lo);
    }
    exact_sum& operator+=(const exact_sum& o)
    {
        v_ += o.v_;
        return *this;
    }
    double value() const { return static_cast<double>(v_) * 0x1p-40; }

private:
    __int128 v_ = 0;
};

// Per grid point: the number of frames with an accepted estimate and the sums of their gains
// and backgrounds.
struct estimate_sums {
    std::vector<std::int32_t> count;
    std::vector<exact_sum> gain;
    std::vector<exact_sum> background;

    explicit estimate_sums(std::size_t points = 0) : count(points, 0), gain(points), background(points) {}
    estimate_sums& operator+=(const estimate_sums& o);
};

// What the gain and background tables are made from.
struct gain_background_inputs {
    std::span<const std::int32_t> images;        // frame numbers of the background frames
    std::span<const process_range> processes;    // the division of the list among the processes
    std::span<const std::string> scratch_names;  // one per process, for expanded frames
    std::string_view name_template;              // the frame-name template proper
    std::string_view format;                     // the 10-character format name
    std::int32_t minimum_valid = 0;              // MINIMUM_VALID_PIXEL_VALUE=
    std::int32_t debug = 0;                      // diagnostic flag of the frame reads
    std::int32_t seconds = 0;                    // wait for a frame
    std::span<const segment_window> segments;
    std::int32_t nx = 0, ny = 0, nbx = 0, nby = 0;
    std::span<const std::int32_t> blank;  // dark current, W*H
    float gain = -1.0f;                   // GAIN=, not positive when not given
    std::span<const std::int8_t> mask;    // trusted-pixel mask, NX*NY
    // A frame of the list already read whole (NX*NY values, as read, with diagnostics off) and
    // its list position counted from 1; 0 for none. It is not read again; when it is the first
    // position of its process, the process reads its later frames into the same buffer.
    std::span<std::int32_t> first_frame;
    std::int32_t first_frame_position = 0;
    // Where given, every frame of the list is handed to it as it is read (empty when it
    // cannot be read), for the sums that ZARUZO takes from INIT.
    background_frame_sums* frame_sums = nullptr;
};

// The trusted pixels that stood out above all their neighbours on the frames one process read
// (find_standing_out_pixels, one element per frame and pixel), and the number of frames read.
struct standing_out_pixels {
    std::vector<std::uint32_t> hits;
    std::int32_t frames_read = 0;
};

// `estimate_process_gain_background`: reads the frames of process `p` (0-based) through its own scratch name into
// buffers of its own, marks pixels below the minimum valid value or untrusted in the mask as -3,
// estimates gain and background on each (estimate_gain_background) and returns the sums of the accepted
// estimates (gain > 0, background >= 0). `results` has one element per list position; the
// process writes only its own positions. A frame that cannot be found, read, or is not NX x NY
// gets points = -1. The pixels that stand out on each frame read go to `standing_out`.
estimate_sums estimate_process_gain_background(frames::data_plugin& plugin, const gain_background_inputs& in,
                                               std::size_t p, std::span<frame_estimate> results,
                                               standing_out_pixels& standing_out);

// The averaged tables. `gain_grid` (W*H): sum/N at the point of every representative pixel
// (x and y multiples of 4) of a segment, `mean_gain` where N = 0, and no value (-1) at points
// that represent no segment pixel, so that smoothing does not take them for a gain of 0.
// `background` (NX*NY): sum/N at representative pixels (-1 where N = 0), other segment pixels
// interpolated bilinearly from the representative pixels of the same segment that have a value,
// when their weights add up to at least 0.1, else -1; 0 outside the segments.
// Leaves new elements uninitialised, so that a large table is first touched by the threads
// that fill it rather than cleared on one thread beforehand.
template <class T>
struct uninitialised_allocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = uninitialised_allocator<U>;
    };
    template <class U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a)
    {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};

struct averaged_estimates {
    std::vector<float> gain_grid;
    std::vector<float, uninitialised_allocator<float>> background;
};
averaged_estimates average_estimates(const estimate_sums& sums, float mean_gain,
                                     std::span<const segment_window> segments, std::int32_t nx, std::int32_t ny);

// BKGINIT.cbf values: -3 untrusted, NINT(1000 b) for 0 <= 1000 b < 2^31, else -2.
std::vector<std::int32_t> initial_background_values(std::span<const float> background,
                                                    std::span<const std::int8_t> mask);
void initial_background_values(std::span<const float> background, std::span<const std::int8_t> mask,
                               std::span<std::int32_t> table);

// GAIN.cbf values from the smoothed gain grid: NINT(min(1000 s, 1048576)) when that is above 0,
// else -3; -3 where every pixel that uses the point (formats::correction_grid) is untrusted.
std::vector<std::int32_t> gain_values(std::span<const float> smoothed, std::span<const std::int8_t> mask,
                                      std::int32_t nx, std::int32_t ny);

// The header line of the scaled tables, " FACTOR=" and 1000 in E14.5.
std::string factor_line();

// Status of make_gain_background_tables when no background frame gave an estimate (the table writes give -1, -2).
inline constexpr std::int32_t no_estimates_status = 1;

// `make_gain_background_tables`: reads the frames in parallel (one process per thread, P threads), reports the
// per-frame table and the hot pixels, and writes BKGINIT.cbf and GAIN.cbf, in which the hot
// pixels are untrusted as the pixels untrusted in the mask are. Returns 0, `no_estimates_status`, or the
// status of the table write that failed (then reported in `report`).
std::int32_t make_gain_background_tables(toolkit::report_sink& report, frames::data_plugin& plugin,
                                         const gain_background_inputs& in);

}  // namespace qem::detector

// The data plug-in library for HDF5 data sets: the four entry points that the loader of LIB=
// looks up. One data set per process, opened by plugin_open with the master file's name;
// plugin_get_data may be called by many threads at once, each with its own frame and buffer.
// Error flags: -1 the data set cannot be opened, -1 also a frame it does not hold, -2 a frame
// that cannot be read, -3 a frame size other than the data set's, -4 no data set open, -5 an
// internal failure.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "frames/hdf5/hdf5_data_set.hpp"

#define QEM_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using qem::frames::hdf5::data_set;

// Error flags of the entry points (0 is success).
constexpr std::int32_t not_open = -4;
constexpr std::int32_t cannot_open = -1;
constexpr std::int32_t internal_error = -5;

// The answer in info elements 1 to 5: vendor code 0 (not vendor-specific, so pixel sizes go in
// millimetres), major version 0 (the loader takes element 2, the major version, as the
// acknowledgement of its identification and wants it 0), minor, patch, and the version's date.
constexpr std::int32_t answer[5] = {0, 0, 1, 0, 20261216};

// The open data set. Readers share the lock; opening and closing take it alone. It is a plain
// pointer, left as it is at process exit: a destructor run then would call into the HDF5
// library after the library has shut itself down.
std::shared_mutex state_lock;
data_set* state = nullptr;

void close_state()
{
    delete state;
    state = nullptr;
}

// The number of pixels above the master's count cutoff in the frame that this thread read
// last, for plugin_get_geometry.
thread_local std::int64_t last_above_cutoff = 0;

void answer_caller(std::int32_t* info)
{
    if (!info) return;
    for (int k = 0; k < 5; ++k) info[k] = answer[k];
}

}  // namespace

QEM_PLUGIN_EXPORT void plugin_open(const char* name, std::int32_t* info, std::int32_t* error)
{
    *error = 0;
    try {
        std::unique_lock<std::shared_mutex> g(state_lock);
        // A second data set replaces the first.
        close_state();
        std::string why;
        state = data_set::open(name ? name : "", why).release();
        if (!state) {
            std::fprintf(stderr, " HDF5 data plug-in: %s\n", why.c_str());
            *error = cannot_open;
            return;
        }
        answer_caller(info);
    } catch (...) {
        *error = internal_error;
    }
}

QEM_PLUGIN_EXPORT void plugin_get_header(std::int32_t* nx, std::int32_t* ny, std::int32_t* nbytes, float* qx,
                                         float* qy, std::int32_t* nframes, std::int32_t* info, std::int32_t* error)
{
    *error = 0;
    std::shared_lock<std::shared_mutex> g(state_lock);
    if (!state) {
        *error = not_open;
        return;
    }
    *nx = state->nx();
    *ny = state->ny();
    *nbytes = state->bytes_per_pixel();
    *qx = static_cast<float>(state->geometry().pixel_x_m.value_or(0.0) * 1000.0);
    *qy = static_cast<float>(state->geometry().pixel_y_m.value_or(0.0) * 1000.0);
    *nframes = state->frames();
    answer_caller(info);
}

QEM_PLUGIN_EXPORT void plugin_get_data(std::int32_t* frame, std::int32_t* nx, std::int32_t* ny, std::int32_t* image,
                                       std::int32_t* /*info*/, std::int32_t* error)
{
    *error = 0;
    try {
        std::shared_lock<std::shared_mutex> g(state_lock);
        if (!state) {
            *error = not_open;
            return;
        }
        if (*nx != state->nx() || *ny != state->ny() || !image) {
            *error = qem::frames::hdf5::read_status::wrong_size;
            return;
        }
        const std::size_t n = static_cast<std::size_t>(*nx) * static_cast<std::size_t>(*ny);
        *error = state->read_frame(*frame, {image, n}, &last_above_cutoff);
    } catch (...) {
        *error = internal_error;
    }
}

// What the master states of the experiment at `frame`: distance (mm), wavelength (Angstrom),
// the frame's start angle and width (degrees), the count cutoff and the number of pixels above
// it in the frame that the calling thread read last; stated[k] is 1 for each value it holds.
QEM_PLUGIN_EXPORT void plugin_get_geometry(std::int32_t* frame, double* values, std::int32_t* stated,
                                           std::int32_t* error)
{
    *error = 0;
    try {
        std::shared_lock<std::shared_mutex> g(state_lock);
        if (!state) {
            *error = not_open;
            return;
        }
        const auto& geometry = state->geometry();
        const std::optional<double> items[6] = {
            geometry.distance_m ? std::optional<double>(*geometry.distance_m * 1000.0) : std::nullopt,
            geometry.wavelength_a,
            state->start_angle(*frame),
            geometry.omega_increment,
            geometry.count_cutoff,
            geometry.count_cutoff ? std::optional<double>(static_cast<double>(last_above_cutoff)) : std::nullopt};
        for (int k = 0; k < 6; ++k) {
            stated[k] = items[k] ? 1 : 0;
            values[k] = items[k].value_or(0.0);
        }
    } catch (...) {
        *error = internal_error;
    }
}

QEM_PLUGIN_EXPORT void plugin_close(std::int32_t* error)
{
    *error = 0;
    std::unique_lock<std::shared_mutex> g(state_lock);
    if (!state) {
        *error = not_open;
        return;
    }
    close_state();
}

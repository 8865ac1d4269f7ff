// Per-process state of the data plug-in: the library named by LIB=, the positions of the "?"
// run of the frame-name template, the loaded library and its entry points.
// One object is owned by the run and handed to whatever reads frames or builds frame names.
#pragma once

#include <atomic>
#include <mutex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qem::frames {

// Entry points of a data plug-in library (all arguments by reference, as the library expects).
using plugin_open_fn = void (*)(const char* name, std::int32_t* info, std::int32_t* error);
using plugin_get_header_fn = void (*)(std::int32_t* nx, std::int32_t* ny, std::int32_t* nbytes, float* qx,
                                      float* qy, std::int32_t* nframes, std::int32_t* info, std::int32_t* error);
using plugin_get_data_fn = void (*)(std::int32_t* frame, std::int32_t* nx, std::int32_t* ny, std::int32_t* image,
                                    std::int32_t* info, std::int32_t* error);
using plugin_close_fn = void (*)(std::int32_t* error);
// An entry point that a plug-in may add: what its data set states of the experiment at frame
// `frame`, values[0..5] = distance (mm), wavelength (Angstrom), the frame's start angle and
// width (degrees), the count cutoff, and the number of pixels above it in the frame that the
// calling thread read last; each valid where stated[k] is 1. Plug-ins without it state nothing.
using plugin_get_geometry_fn = void (*)(std::int32_t* frame, double* values, std::int32_t* stated,
                                        std::int32_t* error);

struct data_plugin {
    // The library name given with LIB=; a plug-in is in use exactly when it is set.
    std::optional<std::string> library;

    // Positions (1-based) of the first and last "?" of the frame-name template, stored once
    // by the first call of build_frame_name; 0 until then.
    std::atomic<std::int32_t> firstqm{0};
    std::atomic<std::int32_t> lastqm{0};

    // Frame size and pixel size (mm) from the plug-in's header; nx*ny != 0 once the header has
    // been read. Tested without the lock by the reading threads.
    std::atomic<std::int32_t> nx{0};
    std::atomic<std::int32_t> ny{0};
    float qx = 0.0f, qy = 0.0f;
    // Bytes per stored pixel from the header: of a one- or two-byte type, the largest value
    // (255, 65535) is no count. Written with the header, before nx.
    std::int32_t bytes_per_pixel = 0;

    // Loading the library, opening the data set and the header query run under this lock, so
    // that of several threads asking for their first frame only one loads and queries.
    std::mutex open_library;
    // Guards the one-time store of the "?" positions.
    std::mutex qm_lock;

    void* handle = nullptr;        // the loaded library
    std::string dll_filename;      // library name handed to the loader
    std::string image_data_filename;
    bool is_open = false;
    bool loading_error = false;

    plugin_open_fn plugin_open = nullptr;
    plugin_get_header_fn plugin_get_header = nullptr;
    plugin_get_data_fn plugin_get_data = nullptr;
    plugin_close_fn plugin_close = nullptr;
    plugin_get_geometry_fn plugin_get_geometry = nullptr;  // optional

    // Text of the dynamic loader's last failure ("?" when it has none).
    std::string loader_error_text() const;
};

// The fixed number by which the system identifies itself to a plug-in (info element 2).
inline constexpr std::int32_t plugin_caller_id = 201501190;

// Loads the library and opens the data set `name`: error -1 when a library is already loaded,
// -2 when it cannot be loaded, -3 when an entry point is missing, else the plug-in's own flag.
void generic_open(data_plugin& plugin, const std::string& library, const std::string& name, std::int32_t* info,
                  std::int32_t& error);
// The plug-in's header; error -1 when no library is loaded.
void generic_get_header(data_plugin& plugin, std::int32_t& nx, std::int32_t& ny, std::int32_t& nbytes, float& qx,
                        float& qy, std::int32_t& nframes, std::int32_t* info, std::int32_t& error);
// One frame of nx*ny pixels into `image`; the plug-in's flag (negative on failure).
void generic_get_data(data_plugin& plugin, std::int32_t frame, std::int32_t nx, std::int32_t ny, std::int32_t* image,
                      std::int32_t* info, std::int32_t& error);

// The frame reader of format GENERIC: -3 when no library is set; the header from the plug-in
// (loaded and queried once per process); the frame when `image` holds at least nx*ny pixels,
// with the largest value of a one- or two-byte pixel type (255, 65535) untrusted.
struct frame_header;
std::int32_t generic_getfrm(data_plugin& plugin, std::string_view name, std::span<std::int32_t> image,
                            frame_header& header);

// Ends the use of the data set: calls plugin_close when the data set is open (error 0), writes
// the loader's complaint when no library is loaded (error -1), and does nothing when the data
// set was never opened (error untouched).
void generic_close(data_plugin& plugin, std::int32_t& error);

}  // namespace qem::frames

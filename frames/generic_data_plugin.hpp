// Per-process state of the data plug-in: the library named by LIB=, the positions of the "?"
// run of the frame-name template, the loaded library and its entry points.
// One object is owned by the run and handed to whatever reads frames or builds frame names.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace qem::frames {

// Entry points of a data plug-in library (all arguments by reference, as the library expects).
using plugin_open_fn = void (*)(const char* name, std::int32_t* info, std::int32_t* error);
using plugin_get_header_fn = void (*)(std::int32_t* nx, std::int32_t* ny, std::int32_t* nbytes, float* qx,
                                      float* qy, std::int32_t* nframes, std::int32_t* info, std::int32_t* error);
using plugin_get_data_fn = void (*)(std::int32_t* frame, std::int32_t* nx, std::int32_t* ny, std::int32_t* image,
                                    std::int32_t* info, std::int32_t* error);
using plugin_close_fn = void (*)(std::int32_t* error);

struct data_plugin {
    // The library name given with LIB=; a plug-in is in use exactly when it is set.
    std::optional<std::string> library;

    // Positions (1-based) of the first and last "?" of the frame-name template, stored once
    // by the first call of getnam; 0 until then.
    std::atomic<std::int32_t> firstqm{0};
    std::atomic<std::int32_t> lastqm{0};

    // Frame size from the plug-in's header; nx*ny != 0 once the header has been read.
    std::int32_t nx = 0;
    std::int32_t ny = 0;

    void* handle = nullptr;        // the loaded library
    std::string dll_filename;      // library name handed to the loader
    std::string image_data_filename;
    bool is_open = false;
    bool loading_error = false;

    plugin_open_fn plugin_open = nullptr;
    plugin_get_header_fn plugin_get_header = nullptr;
    plugin_get_data_fn plugin_get_data = nullptr;
    plugin_close_fn plugin_close = nullptr;

    // Text of the dynamic loader's last failure ("?" when it has none).
    std::string loader_error_text() const;
};

// Ends the use of the data set: calls plugin_close when the data set is open (error 0), writes
// the loader's complaint when no library is loaded (error -1), and does nothing when the data
// set was never opened (error untouched).
void generic_close(data_plugin& plugin, std::int32_t& error);

}  // namespace qem::frames

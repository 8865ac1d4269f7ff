// Closing the data plug-in and the loader's error text.
#include "frames/generic_data_plugin.hpp"

#include <cstdio>
#include <dlfcn.h>

namespace qem::frames {

std::string data_plugin::loader_error_text() const
{
    const char* e = dlerror();
    return e ? std::string(e) : std::string("?");
}

void generic_close(data_plugin& plugin, std::int32_t& error)
{
    if (!plugin.is_open) return;
    if (plugin.handle && plugin.plugin_close) {
        std::puts("[generic_data_plugin] - INFO - 'call generic_close()'");
        plugin.plugin_close(&error);
        error = 0;
    } else {
        std::puts("[generic_data_plugin] - ERROR - Cannot open Handle");
        std::printf("%24s%s\n", "", plugin.loader_error_text().c_str());
        error = -1;
    }
    std::fflush(stdout);
}

}  // namespace qem::frames

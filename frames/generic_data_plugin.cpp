// The data plug-in: loading the library named by LIB=, opening the data set, its header, and
// frames read from many threads at once; closing the data set.
#include "frames/generic_data_plugin.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <dlfcn.h>
#include <string>

#include "frames/frame_image.hpp"
#include "frames/untrusted_values.hpp"
#include "toolkit/fortran_format.hpp"
#include "toolkit/report_sink.hpp"
#include "toolkit/text.hpp"

namespace qem::frames {

namespace {

// The plug-in reports the pixel size the data file states (none when it is not positive).
frame_header plugin_header(std::int32_t nx, std::int32_t ny, float qx, float qy)
{
    frame_header h;
    h.nx = nx;
    h.ny = ny;
    if (!std::isfinite(qx) || !std::isfinite(qy)) {
        // No finite number: not taken, as an ordered comparison with it would trap.
        h.unusable_key = "PIXEL SIZE";
        return h;
    }
    // Both numbers are kept even when they are zero or negative, but they count as stated only
    // when both are positive. With 0.075 and 0 the header gets qx = 0.075 and qy = 0, and
    // stated_qx and stated_qy keep their defaults.
    h.qx = qx;
    h.qy = qy;
    if (qx > 0 && qy > 0) {
        h.stated_qx = qx;
        h.stated_qy = qy;
    }
    return h;
}

// What a plug-in with the optional entry point states of the frame's experiment; values that
// are no finite positive lengths, or no finite angles, are not taken.
void add_stated_geometry(data_plugin& plugin, std::int32_t frame, frame_header& h)
{
    if (!plugin.plugin_get_geometry) return;
    double values[6] = {};
    std::int32_t stated[6] = {}, error = 0;
    // values[5] belongs to the frame this thread read last, so this call must follow
    // generic_get_data for the same frame on the same thread, as it does in generic_getfrm.
    plugin.plugin_get_geometry(&frame, values, stated, &error);
    if (error != 0) return;
    const auto length = [&](int k) {
        // isfinite stands before the ordered comparisons, so they never meet a NaN.
        return stated[k] == 1 && std::isfinite(values[k]) && values[k] > 0 && values[k] < 1e6;
    };
    const auto angle = [&](int k) { return stated[k] == 1 && std::isfinite(values[k]) && std::fabs(values[k]) < 1e6; };
    if (length(0)) h.stated_distance = static_cast<float>(values[0]);
    if (length(1)) h.stated_wavelength = static_cast<float>(values[1]);
    // Start angle and width are taken only as a pair: if either is missing or not finite,
    // states_rotation stays unset and neither is stored.
    if (angle(2) && angle(3)) {
        h.states_rotation = true;
        h.stated_start_angle = static_cast<float>(values[2]);
        h.stated_oscillation = static_cast<float>(values[3]);
    }
    // The cutoff and the count above it are likewise taken together or not at all. The bound of
    // 1e15 keeps values[5] well inside the range of a 64-bit integer, so the cast below is
    // defined.
    if (stated[4] == 1 && stated[5] == 1 && std::isfinite(values[4]) && cutoff_from(values[4]) != no_cutoff &&
        std::isfinite(values[5]) && values[5] >= 0 && values[5] < 1e15) {
        h.cutoff_key = "saturation_value";
        h.stated_cutoff = static_cast<float>(cutoff_from(values[4]));
        h.above_cutoff = static_cast<std::int64_t>(values[5]);
    }
}

bool ends_with_h5(std::string_view name)
{
    // Trailing blanks do not count, but case does: "a.h5  " matches and "a.H5" does not.
    name = rtrim(name);
    return name.size() >= 3 && name.substr(name.size() - 3) == ".h5";
}

bool parse_number(std::string_view s, std::int32_t& v)
{
    s = trim(s);
    // The whole trimmed text must be one number that fits 32 bits: "000123" gives 123, while "12a"
    // is refused because parsing stops before the end. In that case v may already hold 12, so
    // callers must not use it after false.
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The header query of a first read, inside the lock.
std::int32_t query_header(data_plugin& plugin, std::string_view name, frame_header& header)
{
    std::string dataset(rtrim(name));
    if (ends_with_h5(dataset)) {
        // The last nine characters, six digits and ".h5", give way to "master.h5": "run_000123.h5"
        // becomes "run_master.h5". A name of nine characters or fewer becomes plain "master.h5".
        dataset = (dataset.size() > 9 ? dataset.substr(0, dataset.size() - 9) : std::string()) + "master.h5";
        toolkit::console_line("master_file=" + dataset);
    }
    std::int32_t info[1024] = {};
    std::int32_t st = 0;
    // When an earlier query has already opened the data set, only its header is asked for again;
    // the name of the present call then appears in messages but opens nothing.
    if (!plugin.is_open) {
        info[0] = 1;
        info[1] = plugin_caller_id;
        generic_open(plugin, *plugin.library, dataset, info, st);
        if (st != 0) {
            toolkit::console_line("generic_getfrm: could not open " + *plugin.library + " ier=" + std::to_string(st));
            return frame_status::not_this_format;
        }
    }
    std::int32_t nx = 0, ny = 0, nbytes = 0, nframes = 0;
    float qx = 0.0f, qy = 0.0f;
    generic_get_header(plugin, nx, ny, nbytes, qx, qy, nframes, info, st);
    if (st != 0) {
        toolkit::console_line("generic_getfrm: could not get header from " + dataset + " ier=" + std::to_string(st));
        return frame_status::not_this_format;
    }
    // The same array went to the plug-in with the open and header calls, so from here on its
    // elements are read as the plug-in's answer, no longer as the request set above.
    std::string line = "INFO(1:5)=vendor/major version/minor version/patch/timestamp=";
    for (int k = 0; k < 4; ++k) toolkit::put_i(line, info[k], 4);
    toolkit::put_i(line, info[4], 12);
    toolkit::console_line(line);
    if (info[0] == 0) {
        toolkit::console_line("generic_getfrm: data are not vendor-specific " + std::to_string(info[0]));
    } else if (info[0] == 1) {
        toolkit::console_line("generic_getfrm: data are from Dectris");
        // For example, 0.000075 becomes 0.075. With info[0] equal to 0 the sizes are used as they
        // come.
        qx *= 1000.0f;  // metres to millimetres
        qy *= 1000.0f;
    } else {
        return frame_status::not_this_format;
    }
    if (info[1] != 0) {
        toolkit::console_line("generic_getfrm: expected info_array(2)=0 but got " + std::to_string(info[1]));
        return frame_status::not_this_format;
    }
    // The upper limit also keeps the product nx * ny, at most 1073676289, within 32 bits, which
    // the tests against 0 in generic_getfrm rely on.
    if (nx < 1 || ny < 1 || nx > 32767 || ny > 32767) return frame_status::not_this_format;
    plugin.qx = qx;
    plugin.qy = qy;
    plugin.bytes_per_pixel = nbytes;
    plugin.ny.store(ny, std::memory_order_relaxed);
    // nx is stored last and with release: a thread that loads a nonzero nx with acquire also sees
    // the ny, pixel size and bytes per pixel written above. Moving this store up would let readers
    // pick up a half-written header.
    plugin.nx.store(nx, std::memory_order_release);
    header = plugin_header(nx, ny, qx, qy);
    return frame_status::ok;
}

}  // namespace

std::string data_plugin::loader_error_text() const
{
    // Reading the text also clears it in the loader, so a second call right after the first gives
    // "?".
    const char* e = dlerror();
    return e ? std::string(e) : std::string("?");
}

void generic_open(data_plugin& plugin, const std::string& library, const std::string& name, std::int32_t* info,
                  std::int32_t& error)
{
    error = 0;
    toolkit::console_line("[generic_data_plugin] - INFO - generic_open");
    toolkit::console_line("      + library          = <" + library);
    toolkit::console_line("      + template_name    = <" + name);
    // One object loads one library once. generic_close leaves the handle set, so opening again
    // after a close ends here too.
    if (plugin.handle) {
        toolkit::console_line("[generic_data_plugin] - ERROR - 'handle' not null");
        error = -1;
        return;
    }
    plugin.dll_filename = library;
    toolkit::console_line("      + dll_filename     = <" + plugin.dll_filename);
    plugin.image_data_filename = std::string(rtrim(name));
    toolkit::console_line("      + image_data_filename   = <" + plugin.image_data_filename);
    // RTLD_NOW resolves the library's undefined symbols here, so an unresolved one fails the load
    // instead of a later call from a reading thread. RTLD_GLOBAL offers its symbols to libraries
    // loaded after it.
    void* h = dlopen(std::string(rtrim(library)).c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!h) {
        toolkit::console_line("[generic_data_plugin] - ERROR - Cannot open Handle: " + plugin.loader_error_text());
        error = -2;
        return;
    }
    // The handle is kept even if a lookup below fails; together with is_open still false, this is
    // how generic_getfrm recognises a failed load and does not repeat it.
    plugin.handle = h;
    plugin.loading_error = false;
    auto find = [&](const char* sym) -> void* {
        // Clears any older failure, so that the text reported below belongs to this symbol.
        dlerror();
        void* p = dlsym(h, sym);
        if (!p) {
            toolkit::console_line(std::string("[generic_data_plugin] - ERROR in DLSym(handle,'") + sym + "'): " + plugin.loader_error_text());
            plugin.loading_error = true;
        }
        return p;
    };
    plugin.plugin_get_data = reinterpret_cast<plugin_get_data_fn>(find("plugin_get_data"));
    plugin.plugin_get_header = reinterpret_cast<plugin_get_header_fn>(find("plugin_get_header"));
    plugin.plugin_open = reinterpret_cast<plugin_open_fn>(find("plugin_open"));
    plugin.plugin_close = reinterpret_cast<plugin_close_fn>(find("plugin_close"));
    // The optional entry point: its absence is no error.
    dlerror();
    plugin.plugin_get_geometry = reinterpret_cast<plugin_get_geometry_fn>(dlsym(h, "plugin_get_geometry"));
    // Tested only after all the lookups, so the log names each required entry point that is
    // missing, not just the first.
    if (plugin.loading_error) {
        toolkit::console_line("[generic_data_plugin] - ERROR - Cannot map function(s) from the dll");
        error = -3;
        return;
    }
    plugin.plugin_open(plugin.image_data_filename.c_str(), info, &error);
    // Any nonzero flag, positive ones included, leaves the data set closed.
    if (error == 0) plugin.is_open = true;
}

void generic_get_header(data_plugin& plugin, std::int32_t& nx, std::int32_t& ny, std::int32_t& nbytes, float& qx,
                        float& qy, std::int32_t& nframes, std::int32_t* info, std::int32_t& error)
{
    error = 0;
    if (!plugin.handle || plugin.loading_error || !plugin.is_open) {
        toolkit::console_line("[generic_data_plugin] - ERROR - Cannot open Handle");
        toolkit::console_line(std::string(24, ' ') + plugin.loader_error_text());
        error = -1;
        return;
    }
    plugin.plugin_get_header(&nx, &ny, &nbytes, &qx, &qy, &nframes, info, &error);
}

void generic_get_data(data_plugin& plugin, std::int32_t frame, std::int32_t nx, std::int32_t ny, std::int32_t* image,
                      std::int32_t* info, std::int32_t& error)
{
    error = 0;
    // Fails without a console line of its own; generic_getfrm reports the negative flag along with
    // the frame number.
    if (!plugin.handle || plugin.loading_error || !plugin.is_open) {
        error = -1;
        return;
    }
    // The addresses passed are those of this call's own copies, so a plug-in that writes to frame,
    // nx or ny does not change the caller's values. No lock is held here, so plugin_get_data may
    // be running in several threads at once.
    plugin.plugin_get_data(&frame, &nx, &ny, image, info, &error);
}

std::int32_t generic_getfrm(data_plugin& plugin, std::string_view name, std::span<std::int32_t> image,
                            frame_header& header)
{
    if (!plugin.library) return frame_status::not_this_format;

    // The frame number: from the "?" run of the template, or from the six characters before ".h5".
    std::int32_t frame = 0;
    const std::int32_t q1 = plugin.firstqm.load(std::memory_order_acquire), q2 = plugin.lastqm.load();
    const std::string_view n = rtrim(name);
    if (q1 >= 1 && q2 >= q1 && static_cast<std::size_t>(q2) <= n.size()) {
        if (!parse_number(n.substr(static_cast<std::size_t>(q1 - 1), static_cast<std::size_t>(q2 - q1 + 1)), frame))
            return frame_status::not_this_format;
    } else if (ends_with_h5(n)) {
        // A name shorter than nine characters is passed whole and fails to parse because of its
        // ".h5".
        std::string_view digits = n.size() >= 9 ? n.substr(n.size() - 9, 6) : n;
        if (!parse_number(digits, frame)) {
            toolkit::console_line("generic_getfrm: could not decode " + std::string(digits) + " as number");
            return frame_status::not_this_format;
        }
    }

    const bool header_only = image.empty();
    // Once the size is known, threads reading pixels skip the lock. A header-only call takes it
    // and queries the plug-in every time.
    if (header_only || plugin.nx.load(std::memory_order_acquire) * plugin.ny.load() == 0) {
        std::lock_guard<std::mutex> g(plugin.open_library);
        // Tested again under the lock, because another thread may have finished the query while
        // this one waited.
        if (header_only || plugin.nx.load() * plugin.ny.load() == 0) {
            // A library that failed to load, or lacks an entry point, is not tried again.
            if (plugin.handle && !plugin.is_open) return frame_status::not_this_format;
            const std::int32_t st = query_header(plugin, name, header);
            if (st != frame_status::ok) return st;
        }
    }
    if (header_only) return frame_status::ok;
    const std::int32_t nx = plugin.nx.load(std::memory_order_acquire), ny = plugin.ny.load();
    if (image.size() < static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny)) {
        // The stated geometry is not added here, since no frame has been read for it to describe.
        header = plugin_header(nx, ny, plugin.qx, plugin.qy);
        return frame_status::ok;  // a capacity below NX*NY reads the header only
    }
    std::int32_t info[1024] = {};
    std::int32_t st = 0;
    generic_get_data(plugin, frame, nx, ny, image.data(), info, st);
    // Only a negative flag is a failure; a positive one lets the frame through, unlike in the open
    // and header calls, where any nonzero flag fails.
    if (st < 0) {
        toolkit::console_line("error from generic_get_data, numfrm, ier=" + std::to_string(frame) + " " + std::to_string(st));
        return frame_status::unreadable;
    }
    // Only the first nx * ny values are touched; the rest of a larger buffer stays as the caller
    // left it.
    untrust_values(image.first(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny)),
                   full_value_of(plugin.bytes_per_pixel));
    header = plugin_header(nx, ny, plugin.qx, plugin.qy);
    add_stated_geometry(plugin, frame, header);
    return frame_status::ok;
}

void generic_close(data_plugin& plugin, std::int32_t& error)
{
    if (!plugin.is_open) return;
    if (plugin.handle && plugin.plugin_close) {
        toolkit::console_line("[generic_data_plugin] - INFO - 'call generic_close()'");
        plugin.plugin_close(&error);
        // The plug-in's own flag is dropped: the caller gets 0 whenever plugin_close has been
        // called.
        error = 0;
        // The data set is closed: a second close does nothing.
        plugin.is_open = false;
    } else {
        toolkit::console_line("[generic_data_plugin] - ERROR - Cannot open Handle");
        toolkit::console_line(std::string(24, ' ') + plugin.loader_error_text());
        error = -1;
    }
    std::fflush(stdout);
}

}  // namespace qem::frames

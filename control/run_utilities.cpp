// Frame names.
#include "control/run_utilities.hpp"

#include <mutex>

#include "frames/generic_data_plugin.hpp"

namespace qem::control {

// Replaces the first run of "?" in a template by the frame number and, on the first success,
// records where that run stands in the plug-in state. Each failed check returns an empty name
// before that state is touched, so only a template that gave a name is ever recorded.
std::string build_frame_name(std::int32_t number, std::string_view t, frames::data_plugin* plugin)
{
    // The cast turns a negative number into a huge one, so one comparison covers both ends of the
    // range.
    if (static_cast<std::uint32_t>(number) > 99999999u) return {};
    std::size_t i = t.find_first_not_of(' ');
    if (i == std::string_view::npos) return {};
    std::size_t j = t.find_last_not_of(' ');
    if (j + 1 < 2) return {};  // the last non-blank must stand at position 2 or later
    std::size_t q1 = t.find('?');
    if (q1 == std::string_view::npos || q1 < i || q1 > j) return {};
    std::size_t q2 = q1;
    while (q2 + 1 <= j && t[q2 + 1] == '?') ++q2;
    const std::size_t places = q2 - q1 + 1;

    char digits[9];
    std::uint32_t v = static_cast<std::uint32_t>(number);
    for (int k = 7; k >= 0; --k) {
        digits[k] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    digits[8] = '\0';
    std::size_t significant = 8;
    for (std::size_t k = 0; k < 8; ++k)
        if (digits[k] != '0') {
            significant = 8 - k;
            break;
        }
    if (number == 0) significant = 1;
    if (significant > places) return {};

    std::string name;
    name.reserve(j - i + 1);
    name.append(t.substr(i, q1 - i));
    name.append(digits + 8 - (places > 8 ? 8 : places), digits + 8);
    name.append(t.substr(q2 + 1, j - q2));

    if (plugin && plugin->firstqm.load(std::memory_order_acquire) == 0) {
        std::lock_guard<std::mutex> g(plugin->qm_lock);
        if (plugin->firstqm.load(std::memory_order_relaxed) == 0) {
            plugin->lastqm.store(static_cast<std::int32_t>(q2 + 1), std::memory_order_relaxed);
            // Stored last and with release order, so a thread that sees firstqm set also sees
            // lastqm. Positions count from 1, which leaves 0 to mean "not recorded".
            plugin->firstqm.store(static_cast<std::int32_t>(q1 + 1), std::memory_order_release);
        }
    }
    return name;
}

}  // namespace qem::control

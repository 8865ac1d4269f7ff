// Small services of the run: the frame-name builder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qem::frames {
struct data_plugin;
}

namespace qem::control {

// The frame file name for frame `number` from `name_template`: the number with leading zeros
// in the first run of "?" characters; the template's leading and trailing blanks are dropped.
// A blank (empty) name when the number is out of 0..99999999, the template has no usable "?"
// run, or the number has more digits than the run has places. The first call records the
// positions of the run in the plug-in state (once per process, safe under threads).
std::string build_frame_name(std::int32_t number, std::string_view name_template,
                             frames::data_plugin* plugin = nullptr);

}  // namespace qem::control

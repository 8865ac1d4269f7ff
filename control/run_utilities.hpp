// Small services of the run: free file handles and the frame-name builder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qem::frames {
struct data_plugin;
}

namespace qem::control {

// The first n handle numbers in 1..max_handle for which `is_free` holds, in increasing order;
// entries that cannot be filled stay 0. The default probe asks the operating system which file
// descriptors are not open.
std::vector<std::int32_t> freelun(int n, const std::function<bool(int)>& is_free, int max_handle = 32000);
std::vector<std::int32_t> freelun(int n);

// The frame file name for frame `number` from `name_template`: the number with leading zeros
// in the first run of "?" characters; the template's leading and trailing blanks are dropped.
// A blank (empty) name when the number is out of 0..99999999, the template has no usable "?"
// run, or the number has more digits than the run has places. The first call records the
// positions of the run in the plug-in state (once per process, safe under threads).
std::string getnam(std::int32_t number, std::string_view name_template, frames::data_plugin* plugin = nullptr);

}  // namespace qem::control

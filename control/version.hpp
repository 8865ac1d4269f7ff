// The version text, the build date and the full version text of the reports and job files.
#pragma once

#include <string>

namespace qem::control {

inline constexpr const char* version_text = "Jan 19, 2025";
inline constexpr int build_date = 20250327;

std::string version_field();  // the version text, blank-filled to 40 characters
std::string built();         // the build date right-justified in 8 characters
std::string full_version();  // version without trailing blanks + "  BUILT=" + build date, blank-filled to 40

}  // namespace qem::control

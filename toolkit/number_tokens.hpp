// One free-format number, as the keyword inputs and the text reflection files write them.
#pragma once

#include <cstdint>
#include <string_view>

namespace qem::toolkit {

// Parses one free-format token as an integer or a real (Fortran-style exponents E or D).
bool parse_int_token(std::string_view tok, std::int32_t& v);
bool parse_real_token(std::string_view tok, float& v);

}  // namespace qem::toolkit

#pragma once
// Conversions of outside text (environment variables, option values).

#include <string_view>

namespace nv {

// A decimal int: an optional sign, then digits only, within the int range.
// Anything else throws std::invalid_argument or std::out_of_range whose
// what() says which text failed.
int parse_int_strict(std::string_view text);

}  // namespace nv

/*
 * Parses in two steps: the text's form is checked by hand, then std::from_chars computes the value
 * and detects overflow.
 */
#include "common/convert.h"

#include <charconv>
#include <stdexcept>
#include <string>

namespace nv {

int parse_int_strict(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);  // from_chars has no '+'
  bool negative = !digits.empty() && digits.front() == '-';
  // A lone sign or empty text has no digits: for "-" both sides are 1, for "" and "+" both are 0.
  // The last test refuses "+-1", whose minus shows up once the plus is removed.
  if (digits.size() == size_t{negative} ||
      digits.find_first_not_of("0123456789", negative ? 1 : 0) != std::string_view::npos ||
      (negative && text.front() == '+')) {
    throw std::invalid_argument("bad integer value '" + std::string(text) + "'");
  }
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    throw std::out_of_range("integer value out of range '" + std::string(text) + "'");
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    throw std::invalid_argument("bad integer value '" + std::string(text) + "'");
  }
  return value;
}

}  // namespace nv

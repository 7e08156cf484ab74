/*
 * Checks the accepted forms up to both ends of the int range, and which of the two exceptions each
 * kind of bad text raises.
 */
#include "common/convert.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

namespace nv {
namespace {

TEST(ParseIntStrict, AcceptsSignedDecimal) {
  EXPECT_EQ(parse_int_strict("7"), 7);
  EXPECT_EQ(parse_int_strict("+7"), 7);
  EXPECT_EQ(parse_int_strict("-1"), -1);
  EXPECT_EQ(parse_int_strict("2147483647"), INT_MAX);
  EXPECT_EQ(parse_int_strict("-2147483648"), INT_MIN);
}

TEST(ParseIntStrict, RejectsEverythingElse) {
  for (const char* text : {"", "+", "-", "12x", " 1", "1 ", "0x10", "+-1", "-+1", "1.0"}) {
    EXPECT_THROW(parse_int_strict(text), std::invalid_argument) << "'" << text << "'";
  }
  // Well-formed but too large, by one here and by far below, so the form check passes and the
  // range error is expected.
  EXPECT_THROW(parse_int_strict("2147483648"), std::out_of_range);
  EXPECT_THROW(parse_int_strict("-99999999999999999999"), std::out_of_range);
}

}  // namespace
}  // namespace nv

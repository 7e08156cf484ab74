#include "common/lex.h"

#include <gtest/gtest.h>

#include "annotation.pb.h"
#include "error.pb.h"
#include "log.pb.h"

namespace nv {
namespace {

struct name_case {
  const google::protobuf::EnumDescriptor* type;
  int number;
  const char* expected;
};

TEST(Lex, DisplayNameThroughDescriptors) {
  const name_case cases[] = {
      {LogLevel_descriptor(), LOG_LEVEL_WARNING, "Warning"},
      {Log::LogFacility_descriptor(), Log::LOCAL5, "Local5"},
      {ErrorCode_descriptor(), 7, "Invalid IPC message size"},
      // Values without the annotation are shown by their enumerator name.
      {ErrorCode_descriptor(), 2, "EC_RESERVED_2"},
      {LexHint_descriptor(), HINT_ABSPATH, "HINT_ABSPATH"},
      // Numbers the enumeration does not have, as they may come off the wire.
      {ErrorCode_descriptor(), 46, "46"},
      {LogLevel_descriptor(), 0, "0"},
      {LogLevel_descriptor(), -3, "-3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_name(c.type, c.number), c.expected) << c.type->full_name() << " " << c.number;
    if (const auto* value = c.type->FindValueByNumber(c.number)) {
      EXPECT_EQ(display_name(value), c.expected);
    }
  }
}

TEST(Lex, TypedDisplayName) {
  EXPECT_EQ(display_name(LOG_LEVEL_ERROR), "Error");
  EXPECT_EQ(display_name(Log::STDERR), "Stderr");
  EXPECT_EQ(display_name(EC_APP_TERMINATED), "Process terminated by signal");
  // 46 lies inside the enumeration's range but is not one of its values.
  EXPECT_EQ(display_name(static_cast<ErrorCode>(46)), "46");
}

TEST(Lex, ParseIgnoresCase) {
  struct parse_case {
    const char* text;
    std::optional<LogLevel> expected;
  };
  const parse_case cases[] = {
      {"Debug", LOG_LEVEL_DEBUG},
      {"DEBUG", LOG_LEVEL_DEBUG},
      {"debug", LOG_LEVEL_DEBUG},
      {"wARNING", LOG_LEVEL_WARNING},
      // Only display names are accepted, and only whole.
      {"LOG_LEVEL_DEBUG", std::nullopt},
      {"Debu", std::nullopt},
      {"Debug ", std::nullopt},
      {"", std::nullopt},
      {"Verbose", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_display_name<LogLevel>(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(Lex, ParseByDescriptor) {
  EXPECT_EQ(parse_display_name(Log::LogFacility_descriptor(), "local7"), Log::LOCAL7);
  EXPECT_EQ(parse_display_name(ErrorCode_descriptor(), "invalid ipc message size"),
            EC_BAD_MESSAGE_SIZE);
  // A value without the annotation is found by its enumerator name, which is
  // its display name.
  EXPECT_EQ(parse_display_name(LexHint_descriptor(), "hint_onoff"), HINT_ONOFF);
}

}  // namespace
}  // namespace nv

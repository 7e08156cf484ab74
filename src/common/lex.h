#pragma once
// Display names of enumeration values: the `lex` annotation of a value, or
// its enumerator name when it has none. Every value the daemon prints or
// reads from text goes through here, so logs, command line and the
// configuration daemon agree on one spelling.
//
// Looked up through the generated descriptors at run time; all functions are
// reentrant.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <optional>
#include <string>
#include <string_view>

namespace nv {

std::string display_name(const google::protobuf::EnumValueDescriptor* value);

// The display name of `number` in `type`, or the decimal number when the
// enumeration has no such value (a number from the wire need not be one).
std::string display_name(const google::protobuf::EnumDescriptor* type, int number);

template <typename E>
  requires google::protobuf::is_proto_enum<E>::value
std::string display_name(E value) {
  return display_name(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The number of the value whose display name equals `text`, ignoring ASCII
// case; none when no value matches. Enumerator names are not accepted unless
// they are the display name.
std::optional<int> parse_display_name(const google::protobuf::EnumDescriptor* type,
                                      std::string_view text);

template <typename E>
  requires google::protobuf::is_proto_enum<E>::value
std::optional<E> parse_display_name(std::string_view text) {
  const auto number = parse_display_name(google::protobuf::GetEnumDescriptor<E>(), text);
  if (!number) return std::nullopt;
  return static_cast<E>(*number);
}

}  // namespace nv

/*
 * Converts enumeration values to text and back through protobuf descriptors. Printing and parsing
 * both take a value's text from name_of, so a change there affects the two alike.
 */
#include "common/lex.h"

#include "annotation.pb.h"

namespace nv {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, whatever the locale; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const std::string& name_of(const google::protobuf::EnumValueDescriptor* value) {
  const auto& options = value->options();
  return options.HasExtension(lex) ? options.GetExtension(lex) : value->name();
}

}  // namespace

std::string display_name(const google::protobuf::EnumValueDescriptor* value) {
  return name_of(value);
}

std::string display_name(const google::protobuf::EnumDescriptor* type, int number) {
  const auto* value = type->FindValueByNumber(number);
  return value ? name_of(value) : std::to_string(number);
}

std::optional<int> parse_display_name(const google::protobuf::EnumDescriptor* type,
                                      std::string_view text) {
  // Values are tried in declaration order, so the first one wins if two share a display name.
  for (int i = 0; i < type->value_count(); ++i) {
    const auto* value = type->value(i);
    if (equals_ignoring_case(name_of(value), text)) return value->number();
  }
  return std::nullopt;
}

}  // namespace nv

/*
 * Turns a protobuf message into one line of JSON by reflection, so new schema fields need no code
 * here. to_json starts with an empty string to which write_message appends; it calls write_value
 * for each value, and that calls write_message again for nested messages. json_string and
 * valid_utf8 both judge text by utf8_length, so a bytes field treated as text gets its base64
 * sibling exactly when some of its bytes were replaced.
 */
#include "json.h"

#include <charconv>
#include <set>

#include "common/lex.h"

namespace nv {
namespace {

namespace pb = google::protobuf;

// Bytes fields that hold digests, not text.
const std::set<std::string>& binary_fields() {
  // Matched by bare field name in every message type; a digest field under another name is written
  // as text.
  static const std::set<std::string> names = {"core_fingerprint", "md5", "sha1"};
  return names;
}

// The length of the valid UTF-8 sequence at text[at], or 0.
size_t utf8_length(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  // Continuation bytes (80 to BF), C0, C1 and F5 upwards cannot start a sequence and give 0.
  size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2
                                : lead >= 0xE0 && lead <= 0xEF ? 3
                                : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  // Also rejects a sequence cut off by the end of the text, before its bytes are read.
  if (length == 0 || at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  // Overlong forms, surrogates and code points above U+10FFFF.
  if (lead == 0xE0 && byte(at + 1) < 0xA0) return 0;
  // ED A0 80, for example, would decode to U+D800, the first surrogate.
  if (lead == 0xED && byte(at + 1) > 0x9F) return 0;
  if (lead == 0xF0 && byte(at + 1) < 0x90) return 0;
  if (lead == 0xF4 && byte(at + 1) > 0x8F) return 0;
  return length;
}

bool valid_utf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t n = utf8_length(text, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::string base64(std::string_view bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes make 24 bits, written as four 6-bit digits. A short last group is filled with zero
  // bits, and n bytes yield n + 1 digits, the rest being '='. The single byte FF becomes FF0000,
  // whose first two digits are 63 and 48: "/w==".
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k)
      v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

std::string number(double value) {
  char buffer[32];
  // to_chars ignores the locale and gives the shortest text that reads back as the same double, so
  // 0.5 stays "0.5".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : "0";
}

// Declared ahead because write_value and write_message call each other.
void write_message(const pb::Message& message, std::string& out);

void write_value(const pb::Message& message, const pb::FieldDescriptor* field, int index,
                 std::string& out) {
  const pb::Reflection* r = message.GetReflection();
  // Reflection has separate getters for repeated and singular fields, and calling the wrong kind
  // is a fatal error; index counts only for repeated ones.
  const bool repeated = field->is_repeated();
  using F = pb::FieldDescriptor;
  switch (field->cpp_type()) {
    case F::CPPTYPE_INT32:
      out += std::to_string(repeated ? r->GetRepeatedInt32(message, field, index) : r->GetInt32(message, field));
      return;
    case F::CPPTYPE_INT64:
      out += std::to_string(repeated ? r->GetRepeatedInt64(message, field, index) : r->GetInt64(message, field));
      return;
    case F::CPPTYPE_UINT32:
      out += std::to_string(repeated ? r->GetRepeatedUInt32(message, field, index) : r->GetUInt32(message, field));
      return;
    case F::CPPTYPE_UINT64:
      out += std::to_string(repeated ? r->GetRepeatedUInt64(message, field, index) : r->GetUInt64(message, field));
      return;
    case F::CPPTYPE_DOUBLE:
      out += number(repeated ? r->GetRepeatedDouble(message, field, index) : r->GetDouble(message, field));
      return;
    case F::CPPTYPE_FLOAT:
      out += number(repeated ? r->GetRepeatedFloat(message, field, index) : r->GetFloat(message, field));
      return;
    case F::CPPTYPE_BOOL:
      out += (repeated ? r->GetRepeatedBool(message, field, index) : r->GetBool(message, field)) ? "true" : "false";
      return;
    case F::CPPTYPE_ENUM:
      out += json_string(display_name(field->enum_type(), repeated ? r->GetRepeatedEnumValue(message, field, index)
                                                                   : r->GetEnumValue(message, field)));
      return;
    case F::CPPTYPE_STRING: {
      const std::string value = repeated ? r->GetRepeatedString(message, field, index) : r->GetString(message, field);
      const bool binary = field->type() == F::TYPE_BYTES && binary_fields().count(field->name());
      // Hex digits need no escaping, so plain quotes are enough.
      out += binary ? "\"" + hex(value) + "\"" : json_string(value);
      return;
    }
    case F::CPPTYPE_MESSAGE:
      write_message(repeated ? r->GetRepeatedMessage(message, field, index) : r->GetMessage(message, field), out);
      return;
  }
}

// The exact bytes of a text field that is not valid UTF-8, or "".
std::string raw_bytes(const pb::Message& message, const pb::FieldDescriptor* field) {
  // Digests are already exact as hex, and fields declared as string in the schema get no sibling.
  if (field->type() != pb::FieldDescriptor::TYPE_BYTES || binary_fields().count(field->name())) return {};
  const pb::Reflection* r = message.GetReflection();
  if (!field->is_repeated()) {
    const std::string value = r->GetString(message, field);
    return valid_utf8(value) ? std::string() : json_string(base64(value));
  }
  bool any = false;
  std::string list = "[";
  for (int i = 0; i < r->FieldSize(message, field); ++i) {
    const std::string value = r->GetRepeatedString(message, field, i);
    // One bad element is enough to emit the list, but the list then holds all elements, valid ones
    // too, so that its indexes match those of the text array.
    any = any || !valid_utf8(value);
    list += (i ? "," : "") + json_string(base64(value));
  }
  return any ? list + "]" : std::string();
}

void write_message(const pb::Message& message, std::string& out) {
  const pb::Reflection* r = message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  // Yields only fields that are set, or non-empty if repeated, in order of field number. An empty
  // message therefore becomes "{}".
  r->ListFields(message, &fields);
  out += '{';
  bool first = true;
  for (const auto* field : fields) {
    // Skipped before the comma is written, so that no stray comma is left.
    if (field->is_extension()) continue;
    out += first ? "" : ",";
    first = false;
    out += json_string(field->name()) + ":";
    if (field->is_repeated()) {
      out += '[';
      for (int i = 0; i < r->FieldSize(message, field); ++i) {
        if (i) out += ',';
        write_value(message, field, i, out);
      }
      out += ']';
    } else {
      write_value(message, field, 0, out);
    }
    const std::string raw = raw_bytes(message, field);
    // raw is already a JSON string or array and goes in without further escaping.
    if (!raw.empty()) out += "," + json_string(field->name() + "_base64") + ":" + raw;
  }
  out += '}';
}

}  // namespace

std::string to_json(const pb::Message& message) {
  std::string out;
  write_message(message, out);
  return out;
}

std::string json_string(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    const size_t n = utf8_length(text, at);
    // Only one byte is passed over, so decoding resumes at the next: the cut-off sequence E2 82
    // gives two U+FFFD, and valid text after a bad byte survives.
    if (n == 0) {
      out += "\\ufffd";
      ++at;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[at]);
    // Multi-byte sequences are copied unescaped.
    if (n > 1) {
      out.append(text.substr(at, n));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
    at += n;
  }
  return out + "\"";
}

std::string hex(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned loop variable keeps c >> 4 within 0 to 15 for bytes from 0x80 up; a negative char
  // would index outside the table.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace nv

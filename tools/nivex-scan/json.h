#pragma once
// Protobuf messages as JSON for programs: one line, field names as in the
// schemas, enumerations by their display names, 64-bit numbers as numbers.
// Bytes fields are text in the schemas (object names, log lines) and become
// strings when they are valid UTF-8; otherwise the string holds U+FFFD for
// each bad byte and a sibling "<name>_base64" holds the exact bytes. Digests
// and fingerprints (bytes fields named in binary_fields) are upper-case hex.
//
// Reentrant.

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

namespace nv {

std::string to_json(const google::protobuf::Message& message);

// A JSON string literal of UTF-8 text; bad bytes become U+FFFD.
std::string json_string(std::string_view text);

// Upper-case hexadecimal of the bytes.
std::string hex(std::string_view bytes);

}  // namespace nv

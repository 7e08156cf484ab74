// Signatures as the compiler sees them, and the parsers of the source formats:
// our own text format (.sig), ClamAV body signatures (.ndb) and hash signatures
// (.hdb MD5, .hsb SHA-256).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nivex::vdb {

struct PatternSegment {
  uint16_t gap_min = 0;  // bytes of anything before this segment
  uint16_t gap_max = 0;
  std::vector<uint8_t> value;
  std::vector<uint8_t> mask;
};

struct Signature {
  std::string name;
  uint8_t kind = 0;        // RecordKind
  uint8_t virus_type = 1;
  uint8_t flags = 0;
  uint8_t target = 0;
  uint8_t cure = 0;
  uint8_t anchor = 0;
  uint32_t anchor_offset = 0;
  uint32_t anchor_shift = 0;
  std::vector<PatternSegment> segments;  // patterns
  std::vector<uint8_t> digest;           // hashes
  uint32_t object_size = 0;              // hashes
};

// A line that could not be used: where and why.
struct Problem {
  std::string source;
  unsigned line;
  std::string text;
};

struct ParseResult {
  std::vector<Signature> signatures;
  std::vector<Problem> errors;    // malformed input: compilation fails
  std::vector<Problem> skipped;   // valid ClamAV lines using features we do not have
};

// Parses a pattern in hex: byte pairs, "??", nibble wildcards "a?" / "?a", and
// gaps "{n}", "{n-m}", "{-m}". Returns an error text, empty on success.
std::string parse_pattern(std::string_view text, std::vector<PatternSegment>* segments);

enum class Format { kText, kNdb, kHdb, kHsb };
Format format_for(std::string_view file_name);

// Appends what `content` holds to `result`. `default_type` is the virus type
// given to imported ClamAV signatures.
void parse(Format format, std::string_view source, std::string_view content, uint8_t default_type,
           ParseResult* result);

}  // namespace nivex::vdb

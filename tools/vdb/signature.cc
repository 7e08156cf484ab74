/*
 * Turns signature source text into Signature records, from a text format of its own and from the
 * ClamAV .ndb, .hdb and .hsb formats. parse() hands each line, with a fresh Signature, to the line
 * parser for its format; byte patterns of both kinds end in parse_pattern(). A line parser answers
 * with a string: empty for success, "skip:" and a reason for a line to pass over, other text for
 * an error. parse() sorts the line by that answer into one of the three lists of the result, so a
 * bad line does not stop the ones after it.
 */
#include "signature.h"

#include <charconv>

#include "nivex/vdb_format.h"

namespace nivex::vdb {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// from_chars() takes no blanks, sign or "0x" and fails on overflow; the pointer test also refuses
// a tail, as in "12x".
bool parse_u32(std::string_view s, uint32_t* v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Empty parts are kept: "a::b" gives three and "" gives one, so f[0] exists for callers and blank
// lines still count in parse(). The parts are views into s and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  for (;;) {
    size_t next = s.find(sep, at);
    parts.push_back(s.substr(at, next == std::string_view::npos ? next : next - at));
    if (next == std::string_view::npos) return parts;
    at = next + 1;
  }
}

// Appends to *out without clearing it, and leaves there the bytes read before a bad digit.
bool parse_hex_bytes(std::string_view s, std::vector<uint8_t>* out) {
  if (s.size() % 2) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(uint8_t(hi << 4 | lo));
  }
  return true;
}

// "N", "N,S", "EOF-N", "EOF-N,S" or "*".
std::string parse_offset(std::string_view s, Signature* sig) {
  if (s == "*") return {};
  std::string_view shift;
  // "EOF-200,16" gives kFromEnd with offset 200 and shift 16. The shift is cut off first because
  // parse_u32() accepts nothing after the number.
  if (size_t comma = s.find(','); comma != std::string_view::npos) {
    shift = s.substr(comma + 1);
    s = s.substr(0, comma);
    if (!parse_u32(shift, &sig->anchor_shift)) return "bad offset shift";
  }
  if (s.substr(0, 4) == "EOF-") {
    sig->anchor = kFromEnd;
    s.remove_prefix(4);
  } else {
    sig->anchor = kFromStart;
  }
  if (!parse_u32(s, &sig->anchor_offset)) return "unsupported offset";
  return {};
}

Problem problem(std::string_view source, unsigned line, std::string text) {
  return Problem{std::string(source), line, std::move(text)};
}

// ---- our text format ----
//   NAME [type=N] [target=any|pe|elf|boot|mail] [offset=...] [cure=none|delete|zero]
//        [heuristic] pattern=HEX...
//   NAME [type=N] ... md5=HEX size=N      (or sha256=HEX)
std::string parse_text_line(std::string_view line, Signature* sig) {
  // The pattern is cut off before the line is split because it may contain spaces. It therefore
  // has to be the last field: anything after it is read as hex.
  size_t pat = line.find("pattern=");
  std::string_view pattern;
  bool has_pattern = pat != std::string_view::npos;
  if (has_pattern) {
    pattern = line.substr(pat + 8);
    line = line.substr(0, pat);
  }
  std::vector<std::string_view> words;
  for (auto w : split(trim(line), ' '))
    if (!trim(w).empty()) words.push_back(trim(w));
  if (words.empty()) return "missing name";
  sig->name = std::string(words[0]);
  bool has_size = false;
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    size_t eq = w.find('=');
    std::string_view key = w.substr(0, eq), value = eq == w.npos ? "" : w.substr(eq + 1);
    uint32_t n;
    if (w == "heuristic") {
      sig->flags |= kFlagHeuristic;
    } else if (key == "type") {
      if (!parse_u32(value, &n) || !(n == 1 || n == 2 || (n >= 4 && n <= 9))) return "bad type";
      sig->virus_type = uint8_t(n);
    } else if (key == "target") {
      // The position in this table is the number stored, so "elf" gives 2 and a new order would
      // change the compiled bases. The 5 below must follow the table's length.
      static constexpr std::string_view kTargets[] = {"any", "pe", "elf", "boot", "mail"};
      size_t t = 0;
      while (t < 5 && kTargets[t] != value) ++t;
      if (t == 5) return "bad target";
      sig->target = uint8_t(t);
    } else if (key == "cure") {
      if (value == "none") sig->cure = kCureNone;
      else if (value == "delete") sig->cure = kCureDelete;
      else if (value == "zero") sig->cure = kCureZero;
      else return "bad cure";
    } else if (key == "offset") {
      if (auto e = parse_offset(value, sig); !e.empty()) return e;
    } else if (key == "md5" || key == "sha256") {
      sig->kind = key == "md5" ? kMd5 : kSha256;
      if (!parse_hex_bytes(value, &sig->digest) || sig->digest.size() != (key == "md5" ? 16u : 32u))
        return "bad digest";
    } else if (key == "size") {
      if (!parse_u32(value, &sig->object_size)) return "bad size";
      has_size = true;
    } else {
      return "unknown field " + std::string(w);
    }
  }
  // The kind is still kPattern unless a digest field was seen, so the two sides are equal when
  // both a pattern and a digest are given, or neither.
  if (has_pattern == (sig->kind != kPattern)) return "need exactly one of pattern=, md5=, sha256=";
  if (sig->kind != kPattern) {
    if (!has_size) return "hash without size=";
    if (sig->cure == kCureZero) return "a hash record cannot zero bytes";
    if (sig->anchor != kAnywhere) return "a hash record has no offset";
    return {};
  }
  return parse_pattern(pattern, &sig->segments);
}

// ---- ClamAV ----
// Returns empty on success, "skip:..." for a feature we do not support.
std::string parse_ndb_line(std::string_view line, Signature* sig) {
  auto f = split(line, ':');
  if (f.size() < 4) return "expected Name:TargetType:Offset:HexSignature";
  sig->name = std::string(f[0]);
  uint32_t target;
  if (!parse_u32(f[1], &target)) return "bad target type";
  switch (target) {
    case 0: sig->target = kAny; break;
    case 1: sig->target = kPe; break;
    case 4: sig->target = kMail; break;
    case 6: sig->target = kElf; break;
    default: return "skip:target type " + std::string(f[1]);
  }
  // A failed offset is a skip here but an error in the text format, since ClamAV has offset forms
  // that parse_offset() does not read.
  if (auto e = parse_offset(f[2], sig); !e.empty()) return "skip:offset " + std::string(f[2]);
  std::string_view hex = f[3];
  // Caught here because parse_pattern() would answer with a plain error, which makes the whole
  // compile fail. "{10-}" is skipped by the "-}" test, while "{-10}" goes on as a gap of 0 to 10.
  if (hex.find_first_of("*(|)![]") != std::string_view::npos || hex.find("-}") != hex.npos)
    return "skip:unbounded gaps, alternatives or negations";
  return parse_pattern(hex, &sig->segments);
}

std::string parse_hash_line(std::string_view line, Format format, Signature* sig) {
  auto f = split(line, ':');
  if (f.size() < 3) return "expected Hash:Size:Name";
  if (!parse_hex_bytes(f[0], &sig->digest)) return "bad hash";
  // The digest length decides the kind: 16 bytes in a .hsb file are taken as MD5, and a 20-byte
  // digest is skipped in either format.
  if (format == Format::kHdb && sig->digest.size() == 16) sig->kind = kMd5;
  else if (format == Format::kHsb && sig->digest.size() == 32) sig->kind = kSha256;
  else if (format == Format::kHsb && sig->digest.size() == 16) sig->kind = kMd5;
  else return "skip:hash kind of " + std::to_string(sig->digest.size()) + " bytes";
  if (f[1] == "*") return "skip:hash without size";
  if (!parse_u32(f[1], &sig->object_size)) return "bad size";
  sig->name = std::string(f[2]);
  return {};
}

}  // namespace

// Collects bytes in cur and starts a new segment at the first byte after a gap. "AABB{2-4}CC"
// gives the segment AA BB, then CC with gap_min 2 and gap_max 4. On an error *segments may hold
// part of the pattern.
std::string parse_pattern(std::string_view s, std::vector<PatternSegment>* segments) {
  segments->clear();
  PatternSegment cur;
  // Adjacent gaps add up; wide enough that no number of 32-bit gaps wraps.
  uint64_t pend_min = 0, pend_max = 0;
  bool pending_gap = false;
  // Stores the finished segment and gives the gap to the one that follows. Waiting for the next
  // byte lets neighbouring gaps merge: "{2}{3-5}" becomes 5 to 7. The minimum never exceeds the
  // maximum, so one test covers both 16-bit casts.
  auto close_gap = [&]() -> std::string {
    if (!pending_gap) return {};
    if (cur.value.empty() && segments->empty()) return "pattern starts with a gap";
    segments->push_back(std::move(cur));
    cur = PatternSegment{};
    if (pend_max > 0xFFFF) return "gap too long";
    cur.gap_min = uint16_t(pend_min);
    cur.gap_max = uint16_t(pend_max);
    pending_gap = false;
    pend_min = pend_max = 0;
    return {};
  };
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '{') {
      size_t end = s.find('}', i);
      if (end == s.npos) return "unclosed gap";
      std::string_view g = s.substr(i + 1, end - i - 1);
      uint32_t lo = 0, hi = 0;
      size_t dash = g.find('-');
      // "{5}" means exactly 5, "{-5}" means 0 to 5, and "{2-}" is refused.
      if (dash == g.npos) {
        if (!parse_u32(g, &lo)) return "bad gap";
        hi = lo;
      } else {
        if (dash + 1 == g.size()) return "unbounded gaps are not supported";
        if (dash > 0 && !parse_u32(g.substr(0, dash), &lo)) return "bad gap";
        if (!parse_u32(g.substr(dash + 1), &hi) || hi < lo) return "bad gap";
      }
      if (cur.value.empty() && segments->empty()) return "pattern starts with a gap";
      pending_gap = true;
      pend_min += lo;
      pend_max += hi;
      i = end + 1;
      continue;
    }
    // Blanks are skipped between pairs but not inside one, so "A B" is a bad byte.
    if (i + 1 >= s.size()) return "odd number of hex digits";
    char d = s[i + 1];
    uint8_t value = 0, mask = 0;
    if (c == '?' && d == '?') {
    } else if (c == '?') {
      int lo = hex_digit(d);
      if (lo < 0) return "bad byte";
      value = uint8_t(lo), mask = 0x0F;
    } else if (d == '?') {
      int hi = hex_digit(c);
      if (hi < 0) return "bad byte";
      value = uint8_t(hi << 4), mask = 0xF0;
    } else {
      int hi = hex_digit(c), lo = hex_digit(d);
      if (hi < 0 || lo < 0) return "bad byte";
      value = uint8_t(hi << 4 | lo), mask = 0xFF;
    }
    if (auto e = close_gap(); !e.empty()) return e;
    cur.value.push_back(value);
    cur.mask.push_back(mask);
    i += 2;
  }
  if (pending_gap) return "pattern ends with a gap";
  if (cur.value.empty()) return "empty pattern";
  segments->push_back(std::move(cur));
  if (segments->size() > kMaxSegments) return "too many gaps";
  // Counts each gap at its widest: "AABB{2-4}CC" spans 2 + 4 + 1 = 7 bytes.
  uint32_t span = 0;
  for (auto& seg : *segments) {
    if (seg.value.size() > kMaxSegmentLength) return "segment too long";
    span += seg.gap_max + uint32_t(seg.value.size());
  }
  if (span > kMaxPatternSpan) return "pattern may span too many bytes";
  return {};
}

Format format_for(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".ndb")) return Format::kNdb;
  if (ends(".hdb")) return Format::kHdb;
  if (ends(".hsb")) return Format::kHsb;
  return Format::kText;
}

void parse(Format format, std::string_view source, std::string_view content, uint8_t default_type,
           ParseResult* result) {
  unsigned number = 0;
  for (std::string_view line : split(content, '\n')) {
    // Counted before blank and # lines are dropped, so reported numbers match the source file.
    ++number;
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    Signature sig;
    sig.virus_type = format == Format::kText ? 1 : default_type;
    std::string err;
    switch (format) {
      case Format::kText: err = parse_text_line(line, &sig); break;
      case Format::kNdb: err = parse_ndb_line(line, &sig); break;
      default: err = parse_hash_line(line, format, &sig); break;
    }
    // Checked here once for all formats, and only after a successful parse, so that an earlier
    // reason is not overwritten.
    if (err.empty() && (sig.name.empty() || sig.name.size() > kMaxNameLength)) err = "bad name length";
    if (err.rfind("skip:", 0) == 0) result->skipped.push_back(problem(source, number, err.substr(5)));
    else if (!err.empty()) result->errors.push_back(problem(source, number, err));
    else result->signatures.push_back(std::move(sig));
  }
}

}  // namespace nivex::vdb

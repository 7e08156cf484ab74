// Lays out a base. Records keep the input order; each pattern gets its atom
// here, once, so that the engine only has to index atoms when it loads.
//
// Atom choice: the scan's cost is the number of positions that pass the
// prefilter and then fail verification, so the atom should be a byte run that is
// rare in ordinary files. Every run of up to kPreferredAtomLength fully specified
// bytes is scored by how uncommon its bytes are (zeros, 0xFF and text characters
// fill most files) and how varied they are (runs of one byte value match
// padding); longer always beats shorter, since the engine samples positions
// more sparsely for longer atoms.
#include "compiler.h"

#include <cstring>

#include "nivex/vdb_format.h"

namespace nivex::vdb {
namespace {

int byte_weight(uint8_t b) {
  if (b == 0x00 || b == 0xFF) return 1;
  if (b == 0x20 || (b >= 'a' && b <= 'z')) return 3;
  if ((b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == 0x0A || b == 0x0D) return 4;
  if (b < 0x20 || b > 0x7E) return 8;
  return 6;
}

int run_score(const uint8_t* v, int n) {
  int score = 0;
  for (int i = 0; i < n; ++i) {
    score += byte_weight(v[i]);
    bool repeat = false;
    for (int j = 0; j < i; ++j) repeat |= v[j] == v[i];
    if (repeat) score -= 3;
  }
  return score + n * 100;  // length first
}

void put16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(uint8_t(v));
  o.push_back(uint8_t(v >> 8));
}

void align8(std::vector<uint8_t>& o) {
  while (o.size() % 8) o.push_back(0);
}

template <typename T>
void put_struct(std::vector<uint8_t>& o, size_t at, const T& v) {
  std::memcpy(o.data() + at, &v, sizeof v);
}

}  // namespace

bool choose_atom(const Signature& s, Atom* atom, int max_length) {
  int best = -1;
  for (size_t si = 0; si < s.segments.size(); ++si) {
    const auto& seg = s.segments[si];
    size_t n = seg.value.size();
    for (size_t i = 0; i < n; ++i) {
      int len = 0;
      while (len < max_length && i + len < n && seg.mask[i + len] == 0xFF) ++len;
      if (len < 2) continue;
      int score = run_score(seg.value.data() + i, len);
      if (score > best) {
        best = score;
        *atom = Atom{uint16_t(si), uint16_t(i), uint8_t(len)};
      }
    }
  }
  return best >= 0;
}

bool compile(const std::vector<Signature>& sigs, const HeaderOptions& opt, std::vector<uint8_t>* out,
             std::string* error) {
  std::vector<uint8_t> code, strings;
  std::vector<Record> records;
  for (const Signature& s : sigs) {
    Record r{};
    r.name_offset = uint32_t(strings.size());
    r.name_length = uint16_t(s.name.size());
    strings.insert(strings.end(), s.name.begin(), s.name.end());
    r.kind = s.kind;
    r.virus_type = s.virus_type;
    r.flags = s.flags;
    r.target = s.target;
    r.cure = s.cure;
    r.anchor = s.anchor;
    r.anchor_offset = s.anchor_offset;
    r.anchor_shift = s.anchor_shift;
    r.code_offset = uint32_t(code.size());
    if (s.kind == kPattern) {
      Atom atom;
      if (!choose_atom(s, &atom, kPreferredAtomLength)) {
        *error = s.name + ": pattern needs two consecutive fully specified bytes";
        return false;
      }
      r.atom_segment = atom.segment;
      r.atom_offset = atom.offset;
      r.atom_length = atom.length;
      put16(code, uint16_t(s.segments.size()));
      put16(code, 0);
      for (const auto& seg : s.segments) {
        put16(code, seg.gap_min);
        put16(code, seg.gap_max);
        put16(code, uint16_t(seg.value.size()));
        put16(code, 0);
        code.insert(code.end(), seg.value.begin(), seg.value.end());
        code.insert(code.end(), seg.mask.begin(), seg.mask.end());
      }
    } else {
      r.object_size = s.object_size;
      code.insert(code.end(), s.digest.begin(), s.digest.end());
    }
    r.code_length = uint32_t(code.size() - r.code_offset);
    records.push_back(r);
  }

  std::vector<uint8_t> p(sizeof(PayloadHeader), 0);
  PayloadHeader h{};
  h.magic = kPayloadMagic;
  h.version = kPayloadVersion;
  h.record_count = uint32_t(records.size());
  h.records_offset = uint32_t(p.size());
  p.resize(p.size() + records.size() * sizeof(Record));
  for (size_t i = 0; i < records.size(); ++i)
    put_struct(p, h.records_offset + i * sizeof(Record), records[i]);
  align8(p);
  h.code_offset = uint32_t(p.size());
  h.code_size = uint32_t(code.size());
  p.insert(p.end(), code.begin(), code.end());
  align8(p);
  h.strings_offset = uint32_t(p.size());
  h.strings_size = uint32_t(strings.size());
  p.insert(p.end(), strings.begin(), strings.end());
  align8(p);
  if (p.size() > 0x7FFFFFFF) {
    *error = "base too large";
    return false;
  }
  h.size = uint32_t(p.size());
  put_struct(p, 0, h);
  h.checksum = checksum(p.data() + 16, h.size - 16);
  put_struct(p, 0, h);

  std::vector<uint8_t>& o = *out;
  o.assign(kHeaderSize, 0);
  std::memcpy(o.data() + kMagicOffset, "QVBX", 4);
  std::memcpy(o.data() + kTagOffset, "nayk", 4);
  auto put = [&](uint32_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) o[at + i] = uint8_t(v >> (8 * i));
  };
  put(kFullReloadOffset, opt.full_reload ? 1 : 0, 4);
  put(kVersionOffset, opt.version, 2);
  put(kOrderOffset, opt.order, 2);
  put(kTypeOffset, opt.type, 2);
  put(kTimestampOffset, opt.timestamp, 4);
  put(kPayloadOffsetField, kHeaderSize, 4);
  o.insert(o.end(), p.begin(), p.end());
  return true;
}

bool read_header(const std::vector<uint8_t>& o, HeaderInfo* info, std::string* error) {
  if (o.size() < kHeaderSize || std::memcmp(o.data(), "QVBX", 4) != 0 ||
      std::memcmp(o.data() + kTagOffset, "nayk", 4) != 0) {
    *error = "not a virus database";
    return false;
  }
  auto get = [&](uint32_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint32_t(o[at + i]) << (8 * i);
    return v;
  };
  info->full_reload = get(kFullReloadOffset, 4) != 0;
  info->version = uint16_t(get(kVersionOffset, 2));
  info->order = uint16_t(get(kOrderOffset, 2));
  info->type = uint16_t(get(kTypeOffset, 2));
  info->timestamp = get(kTimestampOffset, 4);
  info->payload_version = 0;
  info->records = 0;
  uint32_t at = get(kPayloadOffsetField, 4);
  if (at >= kHeaderSize && at <= o.size() && o.size() - at >= sizeof(PayloadHeader)) {
    PayloadHeader h;
    std::memcpy(&h, o.data() + at, sizeof h);
    if (h.magic == kPayloadMagic) {
      info->payload_version = h.version;
      info->records = h.record_count;
    }
  }
  return true;
}

}  // namespace nivex::vdb

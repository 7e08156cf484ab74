// GZIP reader.
//
// A GZIP file is one or more members, each a small header (optional original name, comment,
// extra field and header CRC), a raw deflate stream and a trailer with the CRC-32 and the
// length modulo 2^32 of the member's data. Concatenated members decompress to the
// concatenation of their data, so the whole file is one member of the container.
//
// Nothing in a GZIP file declares the total size up front: the only length is in each
// member's trailer, after the data, and only modulo 2^32. So that the host can apply its size
// and ratio limits before anything is written, the member's size is measured when its header
// is asked for, by decoding without output up to the bounds of format.h (measure_bound);
// extraction then decodes again with the measured size as the hard limit. Decoding twice is
// the price of never trusting a size the file does not even state; a bomb costs at most the
// bound, once, and the walk's budgets pay for it.
//
// Data after the last member is ignored when it is zero padding or does not start another
// member, as gzip(1) does ("trailing garbage ignored").
#include "gzip.h"

#include "inflate.h"

namespace nvc {
namespace {

constexpr uint8_t kFlagHcrc = 2, kFlagExtra = 4, kFlagName = 8, kFlagComment = 16;
constexpr size_t kHeaderSize = 10;

}  // namespace

struct gzip_t {
  allocator_t a;
  const source_t* src;
  int state;  // 0 header not yet handed out, 1 handed out, 2 ended
  bool have;
  uint64_t size;  // measured
  char name[kNameMax + 1];
};

namespace {

// Skips a NUL-terminated field starting at *off; copies up to cap - 1 bytes into out.
uint32_t skip_text(const source_t& s, uint64_t* off, char* out, size_t cap) {
  uint8_t buf[512];
  size_t n = 0;
  for (;;) {
    bytes_t w = source_window(s, *off, buf, sizeof buf);
    if (w.size == 0) return ST_TRUNCATED;
    for (size_t i = 0; i < w.size; ++i) {
      if (w.data[i] == 0) {
        *off += i + 1;
        if (out) out[n] = 0;
        return ST_OK;
      }
      if (out && n + 1 < cap) out[n++] = static_cast<char>(w.data[i]);
    }
    *off += w.size;
  }
}

// Parses the member header at off; *data is where its deflate stream starts. name (if not
// null) receives the original file name, empty when there is none.
uint32_t parse_header(const source_t& s, uint64_t off, uint64_t* data, char* name) {
  uint8_t h[kHeaderSize];
  bytes_t b{h, sizeof h};
  if (!source_fits(s, off, kHeaderSize)) return ST_TRUNCATED;
  if (!source_read(s, off, h, sizeof h)) return ST_READ_ERROR;
  if (!gzip_detect(b)) return ST_BAD_HEADER;
  uint8_t flags = h[3];
  if (flags & 0xE0) return ST_BAD_HEADER;  // reserved bits
  uint64_t pos = off + kHeaderSize;
  if (name) name[0] = 0;
  if (flags & kFlagExtra) {
    uint8_t x[2];
    bytes_t xb{x, 2};
    uint16_t xlen = 0;
    if (!source_read(s, pos, x, 2)) return ST_TRUNCATED;
    xb.le16(0, &xlen);
    pos += 2 + xlen;
  }
  uint32_t st;
  if ((flags & kFlagName) && (st = skip_text(s, &pos, name, kNameMax + 1)) != ST_OK) return st;
  if ((flags & kFlagComment) && (st = skip_text(s, &pos, nullptr, 0)) != ST_OK) return st;
  if (flags & kFlagHcrc) pos += 2;
  if (pos > s.size) return ST_TRUNCATED;
  *data = pos;
  return ST_OK;
}

// Decodes every member in turn into out (or only counts when out is null), producing at most
// limit bytes. *produced receives the bytes produced.
uint32_t run(gzip_t* g, const sink_t* out, uint64_t limit, uint64_t* produced) {
  const source_t& s = *g->src;
  uint64_t off = 0, total = 0;
  uint32_t st = ST_OK;
  for (;;) {
    uint64_t data;
    if ((st = parse_header(s, off, &data, nullptr)) != ST_OK) break;
    inflate_result_t res;
    inflate_status_t is = inflate(g->a, s, data, s.size - data, out, limit - total, &res);
    total += res.out_len;
    if (is != INF_OK) {
      st = is == INF_TOO_BIG       ? ST_UNPACK_FAILURE
           : is == INF_TRUNCATED   ? ST_TRUNCATED
           : is == INF_READ_ERROR  ? ST_READ_ERROR
           : is == INF_WRITE_ERROR ? ST_WRITE_ERROR
           : is == INF_NO_MEMORY   ? ST_NO_MEMORY
                                   : ST_UNPACK_ERROR;
      break;
    }
    uint8_t t[8];
    bytes_t tb{t, sizeof t};
    uint64_t trailer = data + res.in_used;
    if (!source_fits(s, trailer, 8)) {
      st = ST_TRUNCATED;
      break;
    }
    if (!source_read(s, trailer, t, 8)) {
      st = ST_READ_ERROR;
      break;
    }
    uint32_t crc = 0, isize = 0;
    tb.le32(0, &crc);
    tb.le32(4, &isize);
    if (crc != res.crc || isize != static_cast<uint32_t>(res.out_len)) {
      st = ST_CRC;
      break;
    }
    off = trailer + 8;
    uint8_t next[3];
    if (!source_read(s, off, next, 3) || !gzip_detect(bytes_t{next, 3})) break;
  }
  *produced = total;
  return st;
}

void name_from_hint(char* name, const char* hint) {
  size_t n = 0;
  if (hint) {
    const char* base = hint;
    for (const char* p = hint; *p; ++p)
      if (*p == '/' || *p == '\\') base = p + 1;
    while (base[n] && n < kNameMax) ++n;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(base);
    for (size_t i = 0; i < n; ++i) name[i] = base[i];
    if (n > 4 && equals_nocase(b + n - 4, ".tgz", 4)) {
      name[n - 3] = 't';
      name[n - 2] = 'a';
      name[n - 1] = 'r';
    } else if (n > 3 && equals_nocase(b + n - 3, ".gz", 3)) {
      n -= 3;
    } else if (n > 2 && equals_nocase(b + n - 2, ".z", 2)) {
      n -= 2;
    }
  }
  if (n == 0) {
    const char kDefault[] = "data";
    for (n = 0; kDefault[n]; ++n) name[n] = kDefault[n];
  }
  name[n] = 0;
}

}  // namespace

bool gzip_detect(bytes_t head) {
  uint8_t a, b, c;
  return head.u8(0, &a) && head.u8(1, &b) && head.u8(2, &c) && a == 0x1F && b == 0x8B && c == 8;
}

uint32_t gzip_open(const allocator_t& a, const source_t& src, const char* name_hint, gzip_t** out) {
  *out = nullptr;
  gzip_t* g = alloc_zeroed<gzip_t>(a);
  if (!g) return ST_NO_MEMORY;
  g->a = a;
  g->src = &src;
  uint64_t data;
  uint32_t st = parse_header(src, 0, &data, g->name);
  if (st != ST_OK) {
    release(a, g);
    return st;
  }
  // The original name is only a name: keep its last path component.
  size_t base = 0;
  for (size_t i = 0; g->name[i]; ++i)
    if (g->name[i] == '/' || g->name[i] == '\\') base = i + 1;
  if (base) {
    size_t i = 0;
    for (; g->name[base + i]; ++i) g->name[i] = g->name[base + i];
    g->name[i] = 0;
  }
  if (!g->name[0]) name_from_hint(g->name, name_hint);
  *out = g;
  return ST_OK;
}

uint32_t gzip_next(gzip_t* g, budget_t* b, member_t* m) {
  g->have = false;
  if (g->state != 0) return ST_END;
  g->state = 1;
  if (!take_entry(b)) return ST_NO_MEMORY;
  set_name(m, g->name);
  measure_t bound = measure_bound(b, g->src->size);
  uint64_t produced = 0;
  uint32_t st = run(g, nullptr, bound.bound, &produced);
  spend_measured(b, produced);
  if (st == ST_UNPACK_FAILURE && bound.walk_budget) return ST_NO_MEMORY;
  // Past the member's own bound the size is only known to be larger: one more than the bound
  // says so, and makes may_extract or the host's limits refuse it. Any other failure shows
  // again when the member is extracted, after the decodable part has been written, so that
  // part can still be scanned.
  g->size = st == ST_UNPACK_FAILURE ? bound.bound + 1 : produced;
  if (st == ST_READ_ERROR || st == ST_NO_MEMORY) return st;
  m->size = g->size;
  m->packed_size = g->src->size;
  g->have = true;
  return ST_OK;
}

uint32_t gzip_extract(gzip_t* g, budget_t* b, const sink_t& out) {
  if (!g->have) return ST_FAILURE;
  g->have = false;
  if (!may_extract(b, g->size)) return ST_NO_MEMORY;
  uint64_t produced = 0;
  uint32_t st = run(g, &out, g->size, &produced);
  spend_bytes(b, produced);
  return st;
}

void gzip_close(gzip_t* g) {
  if (g) release(g->a, g);
}

}  // namespace nvc

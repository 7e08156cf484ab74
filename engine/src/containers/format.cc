/*
 * Turns name bytes into bounded, terminated strings, compares bytes without regard to ASCII case,
 * and streams a source range to a sink through one 32 KB heap buffer, stopping at the first
 * failure.
 */
#include "format.h"

#include "crc32.h"

namespace nvc {

void set_name(member_t* m, const uint8_t* p, size_t n) {
  size_t i = 0;
  // Stopping at kNameMax leaves the array's last byte for the terminator.
  for (; i < n && i < kNameMax && p[i] != 0; ++i) m->name[i] = static_cast<char>(p[i]);
  m->name[i] = 0;
}

void set_name(member_t* m, const char* text) {
  size_t n = 0;
  while (text[n] && n < kNameMax) ++n;
  set_name(m, reinterpret_cast<const uint8_t*>(text), n);
}

uint32_t copy_range(const allocator_t& a, const source_t& src, uint64_t off, uint64_t len,
                    const sink_t& out, uint32_t* crc) {
  constexpr size_t kChunk = 32768;
  uint8_t* buf = static_cast<uint8_t*>(a.alloc(a.ctx, kChunk));
  if (!buf) return ST_NO_MEMORY;
  uint32_t st = ST_OK;
  while (len) {
    size_t n = static_cast<size_t>(min64(len, kChunk));
    if (!source_read(src, off, buf, n)) {
      st = ST_READ_ERROR;
      break;
    }
    // Folded in before the write, so after ST_WRITE_ERROR the CRC includes the chunk that failed.
    if (crc) *crc = crc32_update(*crc, buf, n);
    if (out.write(out.ctx, buf, n) != 0) {
      st = ST_WRITE_ERROR;
      break;
    }
    off += n;
    len -= n;
  }
  release(a, buf);
  return st;
}

// The caller must ensure p has n readable bytes; only p is folded, so a capital in lower never
// matches.
bool equals_nocase(const uint8_t* p, const char* lower, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + 32);
    if (c != static_cast<uint8_t>(lower[i])) return false;
  }
  return true;
}

}  // namespace nvc

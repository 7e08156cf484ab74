// DEFLATE decoder.
//
// A deflate stream is a sequence of blocks: stored (raw bytes), or Huffman-coded with the
// fixed code of the format or with a dynamic code sent at the start of the block. Coded
// blocks carry literals and (length, distance) back-references up to 32 KiB behind.
//
// The decoder is streaming in both directions so its memory does not depend on the member:
// input is pulled from the source 16 KiB at a time into a 64-bit bit buffer, and output goes
// into a 32 KiB circular window that is flushed to the sink (and folded into the CRC) each
// time it fills, just before it would overwrite bytes a later back-reference may still need.
//
// Huffman codes are decoded with a 512-entry lookup table for codes of up to 9 bits (nearly
// all literals and lengths in practice) and, for longer codes, the canonical walk of
// Mark Adler's puff: the code is built bit by bit and compared against the first code of each
// length. The table can only hold codes that exist, so an incomplete code set falls through to
// the walk, which rejects the missing codes.
//
// Bounds: every input byte is fetched through fill_input, which never leaves the given range;
// every back-reference is checked against the bytes produced so far; and the output stops
// before it passes the caller's limit, which is how declared sizes are enforced against
// streams that expand further (bombs).
#include "inflate.h"

#include "bounds.h"
#include "crc32.h"

namespace nvc {
namespace {

constexpr uint32_t kWindow = 32768;
constexpr size_t kInBuf = 16384;
constexpr unsigned kFastBits = 9;
constexpr unsigned kMaxBits = 15;

constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

struct huffman_t {
  uint16_t fast[1 << kFastBits];  // (symbol << 4) | length; 0: no code of <= kFastBits bits
  uint16_t count[kMaxBits + 1];   // codes per length; count[0] unused
  uint16_t symbol[288];           // symbols ordered by (length, value)
};

struct state_t {
  uint8_t window[kWindow];
  uint8_t inbuf[kInBuf];
  huffman_t lit, dist;
  uint8_t lengths[286 + 30];

  const source_t* src;
  uint64_t in_pos, in_end;  // next offset to fetch, end of the range
  size_t in_have, in_idx;
  uint64_t fetched;  // bytes taken out of inbuf
  bool read_failed;
  uint64_t bitbuf;
  unsigned bitcnt;

  const sink_t* out;
  uint32_t wpos, wflushed;
  uint64_t total, limit;
  uint32_t crc;
};

bool fill_input(state_t* s) {
  if (s->in_idx < s->in_have) return true;
  if (s->in_pos >= s->in_end || s->read_failed) return false;
  size_t n = static_cast<size_t>(min64(kInBuf, s->in_end - s->in_pos));
  if (!source_read(*s->src, s->in_pos, s->inbuf, n)) {
    s->read_failed = true;
    return false;
  }
  s->in_pos += n;
  s->in_have = n;
  s->in_idx = 0;
  return true;
}

void refill(state_t* s) {
  while (s->bitcnt <= 56) {
    if (s->in_idx == s->in_have && !fill_input(s)) return;
    s->bitbuf |= static_cast<uint64_t>(s->inbuf[s->in_idx++]) << s->bitcnt;
    s->bitcnt += 8;
    s->fetched++;
  }
}

inflate_status_t short_input(const state_t* s) {
  return s->read_failed ? INF_READ_ERROR : INF_TRUNCATED;
}

inflate_status_t bits(state_t* s, unsigned n, uint32_t* v) {
  if (s->bitcnt < n) {
    refill(s);
    if (s->bitcnt < n) return short_input(s);
  }
  *v = static_cast<uint32_t>(s->bitbuf & ((1u << n) - 1));
  s->bitbuf >>= n;
  s->bitcnt -= n;
  return INF_OK;
}

// Builds the decoding tables for n code lengths. Returns -1 for an over-subscribed set,
// otherwise the number of unused codes (0 for a complete set).
int build(huffman_t* h, const uint8_t* length, unsigned n) {
  __builtin_memset(h->count, 0, sizeof(h->count));
  for (unsigned i = 0; i < n; ++i) h->count[length[i]]++;
  h->count[0] = 0;
  int left = 1;
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    left <<= 1;
    left -= h->count[len];
    if (left < 0) return -1;
  }
  uint16_t offs[kMaxBits + 2] = {};
  uint16_t next_code[kMaxBits + 1] = {};
  uint16_t code = 0;
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    offs[len + 1] = static_cast<uint16_t>(offs[len] + h->count[len]);
    code = static_cast<uint16_t>((code + h->count[len - 1]) << 1);
    next_code[len] = code;
  }
  __builtin_memset(h->fast, 0, sizeof(h->fast));
  for (unsigned sym = 0; sym < n; ++sym) {
    unsigned len = length[sym];
    if (len == 0) continue;
    h->symbol[offs[len]++] = static_cast<uint16_t>(sym);
    unsigned c = next_code[len]++;
    if (len > kFastBits) continue;
    unsigned rev = 0;  // the stream sends codes most significant bit first
    for (unsigned i = 0; i < len; ++i) rev |= ((c >> i) & 1) << (len - 1 - i);
    for (unsigned k = rev; k < (1u << kFastBits); k += 1u << len)
      h->fast[k] = static_cast<uint16_t>(sym << 4 | len);
  }
  return left;
}

bool one_bit_codes_only(const huffman_t* h) {
  for (unsigned len = 2; len <= kMaxBits; ++len)
    if (h->count[len]) return false;
  return true;
}

inflate_status_t decode(state_t* s, const huffman_t* h, unsigned* sym) {
  if (s->bitcnt < kMaxBits) refill(s);
  uint16_t e = h->fast[s->bitbuf & ((1u << kFastBits) - 1)];
  if (e) {
    unsigned len = e & 15;
    if (len > s->bitcnt) return short_input(s);
    s->bitbuf >>= len;
    s->bitcnt -= len;
    *sym = e >> 4;
    return INF_OK;
  }
  int code = 0, first = 0, index = 0;
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    if (len > s->bitcnt) return short_input(s);
    code |= static_cast<int>((s->bitbuf >> (len - 1)) & 1);
    int count = h->count[len];
    if (code - first < count) {
      s->bitbuf >>= len;
      s->bitcnt -= len;
      *sym = h->symbol[index + (code - first)];
      return INF_OK;
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return INF_BAD_DATA;
}

inflate_status_t flush(state_t* s) {
  uint32_t n = s->wpos - s->wflushed;
  if (n) {
    s->crc = crc32_update(s->crc, s->window + s->wflushed, n);
    if (s->out && s->out->write(s->out->ctx, s->window + s->wflushed, n) != 0)
      return INF_WRITE_ERROR;
  }
  s->wflushed = s->wpos;
  if (s->wpos == kWindow) s->wpos = s->wflushed = 0;
  return INF_OK;
}

inflate_status_t stored(state_t* s) {
  s->bitbuf >>= s->bitcnt & 7;
  s->bitcnt -= s->bitcnt & 7;
  uint32_t len, nlen;
  inflate_status_t st;
  if ((st = bits(s, 16, &len)) != INF_OK || (st = bits(s, 16, &nlen)) != INF_OK) return st;
  if (len != (~nlen & 0xFFFF)) return INF_BAD_DATA;
  bool too_big = len > s->limit - s->total;
  if (too_big) len = static_cast<uint32_t>(s->limit - s->total);  // write up to the limit
  while (len) {
    if (s->bitcnt >= 8) {  // whole bytes already in the bit buffer come first
      s->window[s->wpos++] = static_cast<uint8_t>(s->bitbuf);
      s->bitbuf >>= 8;
      s->bitcnt -= 8;
      s->total++;
      len--;
    } else {
      if (!fill_input(s)) return short_input(s);
      size_t n = s->in_have - s->in_idx;
      if (n > len) n = len;
      if (n > kWindow - s->wpos) n = kWindow - s->wpos;
      __builtin_memcpy(s->window + s->wpos, s->inbuf + s->in_idx, n);
      s->in_idx += n;
      s->fetched += n;
      s->wpos += static_cast<uint32_t>(n);
      s->total += n;
      len -= static_cast<uint32_t>(n);
    }
    if (s->wpos == kWindow && (st = flush(s)) != INF_OK) return st;
  }
  return too_big ? INF_TOO_BIG : INF_OK;
}

inflate_status_t codes(state_t* s) {
  inflate_status_t st;
  for (;;) {
    unsigned sym;
    if ((st = decode(s, &s->lit, &sym)) != INF_OK) return st;
    if (sym < 256) {
      if (s->total == s->limit) return INF_TOO_BIG;
      s->window[s->wpos++] = static_cast<uint8_t>(sym);
      s->total++;
      if (s->wpos == kWindow && (st = flush(s)) != INF_OK) return st;
      continue;
    }
    if (sym == 256) return INF_OK;
    sym -= 257;
    if (sym >= 29) return INF_BAD_DATA;
    uint32_t extra, len, dist;
    if ((st = bits(s, kLenExtra[sym], &extra)) != INF_OK) return st;
    len = kLenBase[sym] + extra;
    if ((st = decode(s, &s->dist, &sym)) != INF_OK) return st;
    if (sym >= 30) return INF_BAD_DATA;
    if ((st = bits(s, kDistExtra[sym], &extra)) != INF_OK) return st;
    dist = kDistBase[sym] + extra;
    if (dist > s->total) return INF_BAD_DATA;
    bool too_big = len > s->limit - s->total;
    if (too_big) len = static_cast<uint32_t>(s->limit - s->total);  // write up to the limit
    uint32_t from = (s->wpos - dist) & (kWindow - 1);
    s->total += len;
    while (len) {
      // A run that reaches the end of the window on neither side, copied forwards byte by byte
      // so that a copy overlapping its own output repeats it (bombs are long runs of these).
      uint32_t n = len;
      if (n > kWindow - s->wpos) n = kWindow - s->wpos;
      if (n > kWindow - from) n = kWindow - from;
      uint8_t* to = s->window + s->wpos;
      const uint8_t* at = s->window + from;
      if (dist == 1) {
        __builtin_memset(to, *at, n);
      } else {
        for (uint32_t i = 0; i < n; ++i) to[i] = at[i];
      }
      s->wpos += n;
      from = (from + n) & (kWindow - 1);
      len -= n;
      if (s->wpos == kWindow && (st = flush(s)) != INF_OK) return st;
    }
    if (too_big) return INF_TOO_BIG;
  }
}

inflate_status_t fixed(state_t* s) {
  uint8_t* l = s->lengths;
  for (unsigned i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  build(&s->lit, l, 288);
  uint8_t d[30];
  for (unsigned i = 0; i < 30; ++i) d[i] = 5;
  build(&s->dist, d, 30);
  return codes(s);
}

inflate_status_t dynamic(state_t* s) {
  uint32_t hlit, hdist, hclen, v;
  inflate_status_t st;
  if ((st = bits(s, 5, &hlit)) != INF_OK || (st = bits(s, 5, &hdist)) != INF_OK ||
      (st = bits(s, 4, &hclen)) != INF_OK)
    return st;
  hlit += 257;
  hdist += 1;
  hclen += 4;
  if (hlit > 286 || hdist > 30) return INF_BAD_DATA;

  uint8_t cl[19] = {};
  for (unsigned i = 0; i < hclen; ++i) {
    if ((st = bits(s, 3, &v)) != INF_OK) return st;
    cl[kCodeLengthOrder[i]] = static_cast<uint8_t>(v);
  }
  if (build(&s->lit, cl, 19) != 0) return INF_BAD_DATA;  // this code must be complete

  uint8_t* l = s->lengths;
  unsigned index = 0;
  while (index < hlit + hdist) {
    unsigned sym;
    if ((st = decode(s, &s->lit, &sym)) != INF_OK) return st;
    if (sym < 16) {
      l[index++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint8_t len = 0;
    uint32_t rep;
    if (sym == 16) {
      if (index == 0) return INF_BAD_DATA;
      len = l[index - 1];
      if ((st = bits(s, 2, &rep)) != INF_OK) return st;
      rep += 3;
    } else if (sym == 17) {
      if ((st = bits(s, 3, &rep)) != INF_OK) return st;
      rep += 3;
    } else {
      if ((st = bits(s, 7, &rep)) != INF_OK) return st;
      rep += 11;
    }
    if (index + rep > hlit + hdist) return INF_BAD_DATA;
    while (rep--) l[index++] = len;
  }
  if (l[256] == 0) return INF_BAD_DATA;  // no end-of-block code

  // An incomplete set is allowed only when every code has one bit (a lone code, or no
  // distance codes at all), as zlib does; a missing code is rejected when it is met.
  int left = build(&s->lit, l, hlit);
  if (left < 0 || (left > 0 && !one_bit_codes_only(&s->lit))) return INF_BAD_DATA;
  left = build(&s->dist, l + hlit, hdist);
  if (left < 0 || (left > 0 && !one_bit_codes_only(&s->dist))) return INF_BAD_DATA;
  return codes(s);
}

}  // namespace

inflate_status_t inflate(const allocator_t& a, const source_t& src, uint64_t off, uint64_t len,
                         const sink_t* out, uint64_t limit, inflate_result_t* res) {
  *res = {};
  state_t* s = alloc_zeroed<state_t>(a);
  if (!s) return INF_NO_MEMORY;
  s->src = &src;
  s->in_pos = off < src.size ? off : src.size;
  s->in_end = s->in_pos + min64(len, src.size - s->in_pos);
  s->out = out;
  s->limit = limit;

  inflate_status_t st = INF_OK;
  uint32_t last = 0;
  while (st == INF_OK && !last) {
    uint32_t type;
    if ((st = bits(s, 1, &last)) != INF_OK || (st = bits(s, 2, &type)) != INF_OK) break;
    switch (type) {
      case 0:
        st = stored(s);
        break;
      case 1:
        st = fixed(s);
        break;
      case 2:
        st = dynamic(s);
        break;
      default:
        st = INF_BAD_DATA;
        break;
    }
  }
  if (st == INF_OK || st == INF_TOO_BIG || st == INF_BAD_DATA || st == INF_TRUNCATED) {
    inflate_status_t f = flush(s);  // what was decoded reaches the sink in every case
    if (f != INF_OK) st = f;
  }
  res->in_used = s->fetched - s->bitcnt / 8;
  res->out_len = s->total;
  res->crc = s->crc;
  release(a, s);
  return st;
}

}  // namespace nvc

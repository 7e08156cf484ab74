// MD5 (RFC 1321): four rounds of sixteen operations over each 64-byte block.
// Only used to recognise whole objects listed by hash; its weakness as a
// cryptographic hash does not matter for that.
#include "hash.h"

#include "util.h"

namespace nivex {
namespace {

constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr uint8_t kR[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// The count must stay within 1 to 31, because 0 would shift a 32-bit value right by 32, which is
// undefined. The entries of kR run from 4 to 23.
uint32_t rotl(uint32_t x, uint32_t c) { return (x << c) | (x >> (32 - c)); }

// Folds one 64-byte block into s. The words are copied into m first, so p needs no alignment and
// may point straight into the caller's data.
void transform(uint32_t s[4], const uint8_t* p) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(p + 4 * i);
  uint32_t a = s[0], b = s[1], c = s[2], d = s[3];
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t f, g;
    // g picks the message word for this step. The mask wraps it to 0..15, so steps 16, 17 and 18
    // read words 1, 6 and 11.
    if (i < 16) f = (b & c) | (~b & d), g = i;
    else if (i < 32) f = (d & b) | (~d & c), g = (5 * i + 1) & 15;
    else if (i < 48) f = b ^ c ^ d, g = (3 * i + 5) & 15;
    else f = c ^ (b | ~d), g = (7 * i) & 15;
    // f was computed from the old b, c and d, so it must come before this rotation. d is saved
    // here because the next line overwrites it, and a still holds its old value when b is updated.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kK[i] + m[g], kR[i]);
    a = t;
  }
  s[0] += a, s[1] += b, s[2] += c, s[3] += d;
}

}  // namespace

void Md5::init() {
  state[0] = 0x67452301, state[1] = 0xefcdab89, state[2] = 0x98badcfe, state[3] = 0x10325476;
  length = 0;
  used = 0;
}

void Md5::update(const uint8_t* data, size_t size) {
  length += size;
  if (used) {
    size_t take = min_of<size_t>(64 - used, size);
    memcpy(block + used, data, take);
    used += static_cast<uint32_t>(take), data += take, size -= take;
    // The block is still partial. Falling through would copy over its start and lose the count in
    // used.
    if (used < 64) return;
    transform(state, block);
    used = 0;
  }
  for (; size >= 64; data += 64, size -= 64) transform(state, data);
  memcpy(block, data, size);
  used = static_cast<uint32_t>(size);
}

void Md5::finish(uint8_t out[16]) {
  // Taken before padding, since update also adds the padding bytes to length.
  uint64_t bits = length * 8;
  uint8_t pad = 0x80;
  // For a 3-byte message this makes used 4, and 52 zeros bring it to 56. From 60 it becomes 61,
  // and the zeros first complete that block, then fill another up to 56. The eight length bytes
  // then end exactly on a block boundary.
  update(&pad, 1);
  uint8_t zero = 0;
  while (used != 56) update(&zero, 1);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (8 * i));
  update(len, 8);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(state[i] >> (8 * j));
}

}  // namespace nivex

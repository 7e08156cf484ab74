// Whole-object digests, fed chunk by chunk in the same pass as the matcher.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace nivex {

struct Md5 {
  uint32_t state[4];
  uint64_t length;
  uint8_t block[64];
  uint32_t used;

  void init();
  void update(const uint8_t* data, size_t size);
  void finish(uint8_t out[16]);
};

struct Sha256 {
  uint32_t state[8];
  uint64_t length;
  uint8_t block[64];
  uint32_t used;

  void init();
  void update(const uint8_t* data, size_t size);
  void finish(uint8_t out[32]);
};

}  // namespace nivex

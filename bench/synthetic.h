// The benchmarks' synthetic signatures and data, shared so that the matcher
// alone and the image through the host scan exactly the same things.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "signature.h"

namespace nivex::bench {

// Random binary patterns of 8 to 40 bytes; one in eight with a wildcard byte
// and one in eight with a bounded gap, as real body signatures have.
inline std::vector<vdb::Signature> synthetic(size_t n, std::mt19937_64& rng) {
  std::vector<vdb::Signature> out;
  for (size_t i = 0; i < n; ++i) {
    std::string hex;
    size_t len = 8 + rng() % 33;
    char b[8];
    for (size_t j = 0; j < len; ++j) {
      if (j == len / 2 && i % 8 == 1) hex += "??";
      else if (j == len / 2 && i % 8 == 2) hex += "{0-16}";
      std::snprintf(b, sizeof b, "%02x", unsigned(rng() & 0xFF));
      hex += b;
    }
    vdb::Signature s;
    s.name = "Bench." + std::to_string(i);
    if (!vdb::parse_pattern(hex, &s.segments).empty()) std::abort();
    out.push_back(std::move(s));
  }
  return out;
}

inline std::vector<uint8_t> random_data(size_t size, std::mt19937_64& rng) {
  std::vector<uint8_t> d(size);
  for (auto& b : d) b = uint8_t(rng());
  return d;
}

inline std::vector<uint8_t> text_data(size_t size, std::mt19937_64& rng) {
  static const char* words[] = {"the", "of", "and", "to", "in", "is", "that", "for", "it", "as",
                                "with", "was", "on", "be", "by", "this", "scanner", "engine",
                                "archive", "member", "signature", "report", "client", "daemon"};
  std::vector<uint8_t> d;
  d.reserve(size);
  while (d.size() < size) {
    const char* w = words[rng() % (sizeof words / sizeof *words)];
    d.insert(d.end(), w, w + std::strlen(w));
    d.push_back(rng() % 12 == 0 ? '\n' : ' ');
  }
  d.resize(size);
  return d;
}

}  // namespace nivex::bench

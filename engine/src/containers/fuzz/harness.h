// Shared body of the container fuzzers: the bytes are opened as one container format and
// walked the way the host does, with members that are containers walked in turn, under small
// bounds so that each input runs quickly. Every allocation must be returned.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "walk.h"

namespace nvc::fuzz {

struct heap_t {
  size_t live = 0;
  allocator_t get() {
    return {this,
            [](void* ctx, size_t n) -> void* {
              auto* h = static_cast<heap_t*>(ctx);
              auto* p = static_cast<size_t*>(malloc(n + 16));
              if (!p) return nullptr;
              *p = n;
              h->live += n;
              return reinterpret_cast<char*>(p) + 16;
            },
            [](void* ctx, void* p) {
              auto* h = static_cast<heap_t*>(ctx);
              auto* b = reinterpret_cast<size_t*>(static_cast<char*>(p) - 16);
              h->live -= *b;
              free(b);
            }};
  }
};

inline source_t memory_source(const std::string* s) {
  return {const_cast<std::string*>(s), s->size(), [](void* ctx, uint64_t off, void* buf, size_t n) {
            auto* d = static_cast<std::string*>(ctx);
            if (off > d->size() || n > d->size() - off) abort();  // the walk asked outside
            memcpy(buf, d->data() + off, n);
            return 0;
          }};
}

inline sink_t string_sink(std::string* s) {
  return {s, [](void* ctx, const void* buf, size_t n) {
            static_cast<std::string*>(ctx)->append(static_cast<const char*>(buf), n);
            return 0;
          }};
}

inline void walk(walker_t& w, heap_t& heap, const source_t& src, uint32_t code) {
  if (w.open(&src, code, true, "fuzz.tgz") != ST_OK) return;
  member_t* m = static_cast<member_t*>(malloc(sizeof(member_t)));
  for (int i = 0; i < 64; ++i) {
    uint32_t st = w.next(m);
    if (strlen(m->name) > kNameMax) abort();
    if (st == ST_ENCRYPTED || st == ST_TRUNCATED) continue;
    if (st != ST_OK) break;
    std::string out;
    st = w.extract(string_sink(&out));
    if (out.size() > m->size) abort();  // never more than declared
    source_t inner = memory_source(&out);
    uint32_t inner_code = detect_container(heap.get(), inner);
    if (inner_code != ARC_NONE) walk(w, heap, inner, inner_code);
    if (st != ST_OK && st != ST_NO_MEMORY) break;
  }
  free(m);
  w.close();
}

inline int run(const uint8_t* data, size_t size, uint32_t code) {
  static walker_t w;
  heap_t heap;
  limits_t limits;
  limits.max_depth = 4;
  limits.max_entries = 256;
  limits.max_member_bytes = 1 << 20;
  limits.max_total_bytes = 4 << 20;
  w.init(heap.get(), limits);
  std::string object(reinterpret_cast<const char*>(data), size);
  source_t src = memory_source(&object);
  detect_container(heap.get(), src);
  walk(w, heap, src, code);
  if (heap.live != 0) abort();  // leak
  return 0;
}

}  // namespace nvc::fuzz

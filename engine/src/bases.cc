// Loading compiled bases. A base is mapped read-only through the host and used
// where it lies; only when the host cannot map (a remote session) is it read
// into the heap. Validation is the only pass over the bytes.
#include "engine.h"
#include "util.h"

namespace nivex {
namespace {

void* alloc_fn(size_t size) { return host_alloc(size); }
void free_fn(void* p) { host_free(p); }
constexpr Allocator kAllocator{alloc_fn, free_fn};

void release_base(LoadedBase& b) {
  if (b.mapped) {
    host_unmap(b.data, b.handle);
    host_close(b.handle);
  } else {
    host_free(b.data);
  }
  b = LoadedBase{};
}

bool grow_lists() {
  Engine& e = g_engine;
  if (e.base_count < e.base_capacity) return true;
  uint32_t cap = e.base_capacity ? e.base_capacity * 2 : 8;
  auto* bases = static_cast<LoadedBase*>(host_alloc(sizeof(LoadedBase) * cap));
  auto* views = static_cast<PayloadView*>(host_alloc(sizeof(PayloadView) * cap));
  if (!bases || !views) {
    host_free(bases);
    host_free(views);
    return false;
  }
  if (e.base_count) {
    memcpy(bases, e.bases, sizeof(LoadedBase) * e.base_count);
    memcpy(views, e.views, sizeof(PayloadView) * e.base_count);
  }
  host_free(e.bases);
  host_free(e.views);
  e.bases = bases, e.views = views, e.base_capacity = cap;
  return true;
}

// Reads the whole file into the heap; kLoadOk or the error.
uint32_t read_whole(Handle h, uint32_t size, LoadedBase* b) {
  auto* data = static_cast<uint8_t*>(host_alloc(size));
  if (!data) return kLoadNoMemory;
  if (host_seek(h, 0) != 0) {
    host_free(data);
    return kLoadIoError;
  }
  uint32_t got = 0;
  while (got < size) {
    uint32_t n = host_read(h, data + got, size - got);
    if (n == kFailure || n == 0) break;
    got += n;
  }
  if (got != size) {
    host_free(data);
    return kLoadIoError;
  }
  b->data = data;
  b->size = size;
  b->mapped = false;
  b->handle = kNoHandle;
  return kLoadOk;
}

uint32_t fail(uint32_t error) {
  g_engine.last_load_error = error;
  return 0;
}

}  // namespace

constinit Engine g_engine{};

const Allocator& engine_allocator() { return kAllocator; }

uint32_t load_base(const char* path) {
  Handle h = host_open(path, kOpenRead);
  if (h == kNoHandle) return fail(kLoadIoError);
  uint32_t size = host_size(h);
  if (size == kFailure) {
    host_close(h);
    return fail(kLoadIoError);
  }
  if (size < vdb::kHeaderSize) {
    host_close(h);
    return fail(kLoadCorrupted);
  }
  if (!grow_lists()) {
    host_close(h);
    return fail(kLoadNoMemory);
  }
  LoadedBase b{};
  if (void* p = host_map(h, size)) {
    b = LoadedBase{static_cast<uint8_t*>(p), size, h, true};
  } else {
    uint32_t err = read_whole(h, size, &b);
    host_close(h);
    if (err != kLoadOk) return fail(err);
  }
  PayloadView view;
  uint32_t err = validate_base(b.data, b.size, &view);
  if (err != kLoadOk) {
    release_base(b);
    return fail(err);
  }
  g_engine.bases[g_engine.base_count] = b;
  g_engine.views[g_engine.base_count] = view;
  ++g_engine.base_count;
  g_engine.last_load_error = kLoadOk;
  return view.record_count;
}

uint32_t end_load_bases() {
  Engine& e = g_engine;
  if (!e.matcher.build(e.views, e.base_count, kAllocator)) return kFailure;
  return 0;
}

uint32_t unload_bases() {
  Engine& e = g_engine;
  e.matcher.release();
  for (uint32_t i = 0; i < e.base_count; ++i) release_base(e.bases[i]);
  host_free(e.bases);
  host_free(e.views);
  e.bases = nullptr, e.views = nullptr, e.base_count = e.base_capacity = 0;
  return 0;
}

uint32_t get_virus_info(char* buffer) {
  const Engine& e = g_engine;
  if (!e.has_finding) return kFailure;
  copy_text(buffer, kVirusInfoBufferSize, e.finding_name, strlen(e.finding_name));
  return e.finding_type;
}

}  // namespace nivex

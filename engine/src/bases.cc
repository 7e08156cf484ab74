// Loading compiled bases. Each base is read into the engine heap, validated
// there, and only that copy is ever used: a mapping of the file would show
// whatever is written to the file later (a base replaced in place, or cut
// short), and nothing would check it again. Heap pages of the master reach
// forked children copy-on-write, as a mapping's would.
//
// Bases are known by the path they were loaded from: loading a path again
// replaces what was loaded from it, so a reload of one changed file leaves the
// signatures in force equal to the files' current contents.
#include "engine.h"
#include "util.h"

namespace nivex {
namespace {

void* alloc_fn(size_t size) { return host_alloc(size); }
void free_fn(void* p) { host_free(p); }
constexpr Allocator kAllocator{alloc_fn, free_fn};

void release_base(LoadedBase& b) {
  host_free(b.data);
  host_free(b.path);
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
uint32_t read_whole(Handle h, uint32_t size, uint8_t** out) {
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
  *out = data;
  return kLoadOk;
}

// Index of the base loaded from path, or base_count.
uint32_t find_base(const char* path, size_t length) {
  const Engine& e = g_engine;
  for (uint32_t i = 0; i < e.base_count; ++i)
    if (strlen(e.bases[i].path) == length && memcmp(e.bases[i].path, path, length) == 0) return i;
  return e.base_count;
}

// Drops the base at index i, keeping the load order of the others. The
// matcher points into every base, so it goes too until end_load_bases.
void drop_base(uint32_t i) {
  Engine& e = g_engine;
  e.matcher.release();
  release_base(e.bases[i]);
  for (uint32_t j = i + 1; j < e.base_count; ++j) {
    e.bases[j - 1] = e.bases[j];
    e.views[j - 1] = e.views[j];
  }
  --e.base_count;
}

uint32_t fail(uint32_t error) {
  g_engine.last_load_error = error;
  return 0;
}

// The validated heap copy of the base at path; kLoadOk or the error.
uint32_t read_base(const char* path, LoadedBase* b, PayloadView* view) {
  Handle h = host_open(path, kOpenRead);
  if (h == kNoHandle) return kLoadIoError;
  uint32_t size = host_size(h);
  uint32_t err = size == kFailure            ? kLoadIoError
                 : size < vdb::kHeaderSize ? kLoadCorrupted
                                           : read_whole(h, size, &b->data);
  host_close(h);
  if (err != kLoadOk) return err;
  b->size = size;
  err = validate_base(b->data, b->size, view);
  if (err != kLoadOk) host_free(b->data);
  return err;
}

}  // namespace

constinit Engine g_engine{};

const Allocator& engine_allocator() { return kAllocator; }

uint32_t load_base(const char* path) {
  Engine& e = g_engine;
  size_t length = strlen(path);
  // Whatever this load gives, it takes the place of what the path gave before.
  uint32_t old = find_base(path, length);
  if (old < e.base_count) drop_base(old);
  if (!grow_lists()) return fail(kLoadNoMemory);
  LoadedBase b{};
  PayloadView view;
  uint32_t err = read_base(path, &b, &view);
  if (err != kLoadOk) return fail(err);
  b.path = host_strdup(path, length);
  if (!b.path) {
    host_free(b.data);
    return fail(kLoadNoMemory);
  }
  e.bases[e.base_count] = b;
  e.views[e.base_count] = view;
  ++e.base_count;
  e.last_load_error = kLoadOk;
  return view.record_count;
}

uint32_t end_load_bases() {
  Engine& e = g_engine;
  if (!e.matcher.build(e.views, e.base_count, kAllocator, tuning_for(e.cpu))) return kFailure;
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

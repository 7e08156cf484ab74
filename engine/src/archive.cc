// Container walking: the adapter between the host's archive calls and the
// container walker (containers/walk.h).
//
// Objects the walker reads are files behind host handles: the scanned object
// itself, or a member extracted to a temporary file through NivexOpenTempFile.
// An object found to be a container waits as "pending" until the host opens it
// (or moves on); an opened one stays on a stack parallel to the walker's until
// its close. Reads go through a small window cache, because the parsers ask for
// many short ranges (headers) and every host read may cross a process or a
// socket.
#include "archive.h"

#include "containers/walk.h"
#include "engine.h"
#include "scan.h"
#include "util.h"

namespace nivex {
namespace {

constexpr uint32_t kCacheSize = 64 * 1024;
constexpr uint32_t kTempNameSize = 4096 + 1;

struct Object {
  Handle handle;
  uint64_t size;
  char* temp_name;  // heap; null for the scanned object itself (never deleted)
  uint8_t* cache;
  uint64_t cache_offset;
  uint32_t cache_length;
  nvc::source_t source;
};

struct ArchiveState {
  nvc::walker_t walker;
  bool ready;
  bool cure;  // the top-level scan asked for curing
  Object* pending;
  uint32_t pending_code;
  Object* open[nvc::walker_t::kMaxDepth];
  char* name_hint;  // the pending object's own name, for GZIP members
};

constinit ArchiveState g_archive{};

void* walk_alloc(void*, size_t n) { return host_alloc(n); }
void walk_free(void*, void* p) { host_free(p); }
constexpr nvc::allocator_t kWalkAllocator{nullptr, walk_alloc, walk_free};

// Positions the handle at a 64-bit offset with the host's 32-bit seeks.
bool seek_to(Handle h, uint64_t offset) {
  constexpr uint32_t kStep = 0x7FFFFFFF;
  uint32_t first = uint32_t(min_of<uint64_t>(offset, kStep));
  if (host_seek(h, first) != first) return false;
  for (uint64_t left = offset - first; left;) {
    uint32_t step = uint32_t(min_of<uint64_t>(left, kStep));
    if (host_call(kSlotSeekFromCurr, h, step, 0, 0, 0, 0) == kFailure) return false;
    left -= step;
  }
  return true;
}

bool read_exact(Handle h, uint64_t offset, uint8_t* buf, uint32_t n) {
  if (!seek_to(h, offset)) return false;
  for (uint32_t got = 0; got < n;) {
    uint32_t r = host_read(h, buf + got, n - got);
    if (r == kFailure || r == 0) return false;
    got += r;
  }
  return true;
}

int source_read(void* ctx, uint64_t off, void* buf, size_t n) {
  auto* o = static_cast<Object*>(ctx);
  auto* out = static_cast<uint8_t*>(buf);
  if (!fits(o->size, off, n)) return -1;
  if (n > kCacheSize || !o->cache)
    return read_exact(o->handle, off, out, uint32_t(n)) ? 0 : -1;
  if (off < o->cache_offset || off + n > o->cache_offset + o->cache_length) {
    uint32_t len = uint32_t(min_of<uint64_t>(kCacheSize, o->size - off));
    o->cache_length = 0;
    if (!read_exact(o->handle, off, o->cache, len)) return -1;
    o->cache_offset = off, o->cache_length = len;
  }
  memcpy(out, o->cache + (off - o->cache_offset), n);
  return 0;
}

int sink_write(void* ctx, const void* buf, size_t n) {
  Handle h = *static_cast<Handle*>(ctx);
  while (n) {
    uint32_t step = uint32_t(min_of<size_t>(n, 1u << 20));
    if (host_write(h, buf, step) != step) return -1;
    buf = static_cast<const uint8_t*>(buf) + step;
    n -= step;
  }
  return 0;
}

Object* make_object(Handle h, char* temp_name) {
  auto* o = static_cast<Object*>(host_alloc_zero(sizeof(Object)));
  if (!o) return nullptr;
  o->handle = h;
  o->temp_name = temp_name;
  o->cache = static_cast<uint8_t*>(host_alloc(kCacheSize));
  uint32_t size = host_size(h);
  o->size = size == kFailure ? 0 : size;
  o->source = nvc::source_t{o, o->size, source_read};
  return o;
}

void release_object(Object* o) {
  if (!o) return;
  host_close(o->handle);
  if (o->temp_name) {
    host_delete(o->temp_name);
    host_free(o->temp_name);
  }
  host_free(o->cache);
  host_free(o);
}

void drop_pending() {
  release_object(g_archive.pending);
  g_archive.pending = nullptr;
  g_archive.pending_code = nvc::ARC_NONE;
  host_free(g_archive.name_hint);
  g_archive.name_hint = nullptr;
}

// Makes the object pending when it is a container; otherwise releases nothing.
bool probe(Object* o, const char* name, size_t name_length) {
  uint32_t code = nvc::detect_container(kWalkAllocator, o->source);
  if (code == nvc::ARC_NONE) return false;
  drop_pending();
  g_archive.pending = o;
  g_archive.pending_code = code;
  g_archive.name_hint = host_strdup(name, name_length);
  return true;
}

const char* base_name(const char* path, size_t* length) {
  const char* last = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') last = p + 1;
  *length = strlen(last);
  return last;
}

}  // namespace

void archive_reset() {
  ArchiveState& a = g_archive;
  if (!a.ready) {
    a.walker.init(kWalkAllocator, nvc::limits_t{});
    a.ready = true;
  }
  while (a.walker.depth()) {
    uint32_t d = a.walker.depth();
    a.walker.close();
    release_object(a.open[d - 1]);
    a.open[d - 1] = nullptr;
  }
  drop_pending();
}

void archive_set_cure(bool cure) { g_archive.cure = cure; }

bool archive_probe(Handle h, const char* path) {
  Object* o = make_object(h, nullptr);
  if (!o) return false;
  size_t n;
  const char* name = base_name(path, &n);
  if (probe(o, name, n)) return true;
  o->handle = kNoHandle;  // still the caller's
  host_free(o->cache);
  host_free(o);
  return false;
}

uint32_t archive_last_name(char* buffer) {
  const ArchiveState& a = g_archive;
  uint32_t code = a.pending ? a.pending_code : a.walker.current_code();
  const char* name = nvc::container_name(code);
  copy_text(buffer, kArchiveNameBufferSize, name, strlen(name));
  return code;
}

uint32_t archive_open(uint32_t check) {
  ArchiveState& a = g_archive;
  if (!a.pending) return kFailure;
  Object* o = a.pending;
  uint32_t st = a.walker.open(&o->source, a.pending_code, check != 0, a.name_hint);
  if (st != nvc::ST_OK) {
    drop_pending();
    return st;
  }
  a.open[a.walker.depth() - 1] = o;
  a.pending = nullptr;  // now owned by the stack
  a.pending_code = nvc::ARC_NONE;
  host_free(a.name_hint);
  a.name_hint = nullptr;
  return 0;
}

uint32_t archive_next_header(ArchiveItem* item) {
  ArchiveState& a = g_archive;
  drop_pending();  // a member container the host chose not to open
  auto* m = static_cast<nvc::member_t*>(host_alloc(sizeof(nvc::member_t)));
  if (!m) return kStatusArchiveNoMemory;
  uint32_t st = a.walker.next(m);
  if (st != kFailure) {
    copy_text(item->name, kItemNameSize, m->name, strlen(m->name));
    item->len = uint32_t(min_of<uint64_t>(m->size, 0xFFFFFFFFu));
    item->compressed_len = uint32_t(min_of<uint64_t>(m->packed_size, 0xFFFFFFFFu));
  }
  host_free(m);
  return st;
}

uint32_t archive_extract(ArchiveItem* item, uint32_t heuristic) {
  ArchiveState& a = g_archive;
  drop_pending();
  if (a.walker.depth() == 0) return kFailure;
  auto* name = static_cast<char*>(host_alloc_zero(kTempNameSize));
  if (!name) return kStatusArchiveNoMemory;
  Handle h = host_open_temp(name);
  if (h == kNoHandle) {
    host_free(name);
    return kStatusWriteError;
  }
  nvc::sink_t sink{&h, sink_write};
  bool in_mail = a.walker.current_code() == nvc::ARC_MIME;
  uint32_t st = a.walker.extract(sink);
  Object* o = (st == kFailure || a.walker.listing_only()) ? nullptr : make_object(h, name);
  if (!o) {
    host_close(h);
    host_delete(name);
    host_free(name);
    return st;
  }
  g_engine.has_finding = false;
  ScanOutcome outcome;
  uint32_t mail = in_mail ? 1u << vdb::kMail : 0;
  scan_object(h, ScanOptions{heuristic != 0, mail}, &outcome);
  if (outcome.read_error) st |= kStatusReadError;
  if (outcome.finding_count && a.cure) st |= kStatusNotCured;  // members are never changed
  if ((st & kStatusErrorMask) == 0 && !outcome.read_error) {
    size_t n;
    const char* member = base_name(item->name, &n);
    if (probe(o, member, n)) return st | kStatusArchive;
  }
  release_object(o);
  return st;
}

uint32_t archive_close(ArchiveItem*) {
  ArchiveState& a = g_archive;
  drop_pending();
  uint32_t d = a.walker.depth();
  if (d == 0) return kFailure;
  uint32_t st = a.walker.close();
  release_object(a.open[d - 1]);
  a.open[d - 1] = nullptr;
  return st;
}

}  // namespace nivex

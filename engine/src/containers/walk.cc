// Dispatch of the walk to the format readers, and the stack of open containers.
#include "walk.h"

#include "gzip.h"
#include "mime.h"
#include "tar.h"
#include "zip.h"

namespace nvc {

// The magic checks share one window at the start of the source; mime_detect comes last because it
// works on the source itself and needs the allocator.
uint32_t detect_container(const allocator_t& a, const source_t& src) {
  // This is one whole TAR header block, whose magic sits at offset 257.
  uint8_t head[512];
  bytes_t h = source_window(src, 0, head, sizeof head);
  if (zip_detect(h)) return ARC_ZIP;
  if (gzip_detect(h)) return ARC_GZIP;
  if (tar_detect(h)) return ARC_TAR;
  if (mime_detect(a, src)) return ARC_MIME;
  return ARC_NONE;
}

const char* container_name(uint32_t code) {
  switch (code) {
    case ARC_ZIP:
      return "ZIP";
    case ARC_GZIP:
      return "GZIP";
    case ARC_TAR:
      return "TAR";
    case ARC_MIME:
      return "MIME";
    default:
      return "";
  }
}

void walker_t::init(const allocator_t& a, const limits_t& limits) {
  // Open readers are given back before the allocator and the limits change.
  close_all();
  alloc_ = a;
  limits_ = limits;
  // open checks depth_ against max_depth alone, so this cap is what keeps frames_[depth_++] inside
  // its 32 slots.
  if (limits_.max_depth > kMaxDepth) limits_.max_depth = kMaxDepth;
}

uint32_t walker_t::open(const source_t* src, uint32_t code, bool check, const char* name_hint) {
  if (!alloc_.alloc || !src) return ST_FAILURE;
  if (depth_ >= limits_.max_depth) return ST_NO_MEMORY;
  // The budget is filled when the stack is empty; nested containers draw on what is left, so an
  // archive inside an archive gains no fresh allowance.
  if (depth_ == 0)
    budget_ = {limits_.max_entries, limits_.max_total_bytes, limits_.max_member_bytes,
               limits_.max_measured_bytes, limits_.max_measure_ratio};
  void* reader = nullptr;
  uint32_t st;
  switch (code) {
    case ARC_ZIP:
      st = zip_open(alloc_, *src, limits_, reinterpret_cast<zip_t**>(&reader));
      break;
    case ARC_GZIP:
      st = gzip_open(alloc_, *src, name_hint, reinterpret_cast<gzip_t**>(&reader));
      break;
    case ARC_TAR:
      st = tar_open(alloc_, *src, reinterpret_cast<tar_t**>(&reader));
      break;
    case ARC_MIME:
      st = mime_open(alloc_, *src, reinterpret_cast<mime_t**>(&reader));
      break;
    default:
      return ST_FAILURE;
  }
  if (st != ST_OK) return st;
  frames_[depth_++] = frame_t{code, check, false, false, reader};
  return ST_OK;
}

uint32_t walker_t::next(member_t* m) {
  if (depth_ == 0) return ST_FAILURE;
  frame_t& f = frames_[depth_ - 1];
  // Once next is called, the previous member can no longer be extracted, even if this call fails.
  f.has_member = false;
  m->name[0] = 0;
  m->size = m->packed_size = 0;
  if (f.ended) return ST_END;
  uint32_t st;
  switch (f.code) {
    case ARC_ZIP:
      st = zip_next(static_cast<zip_t*>(f.reader), &budget_, m);
      break;
    case ARC_GZIP:
      st = gzip_next(static_cast<gzip_t*>(f.reader), &budget_, m);
      break;
    case ARC_TAR:
      st = tar_next(static_cast<tar_t*>(f.reader), &budget_, m);
      break;
    default:
      st = mime_next(static_cast<mime_t*>(f.reader), &budget_, m);
      break;
  }
  // The comparison is exact. ST_TRUNCATED alone leaves the frame open so that the reader can
  // report its own ending on the next call, ST_END | ST_TRUNCATED for a cut ZIP. Other errors,
  // combined bits included, make later calls return ST_END.
  if (st == ST_OK)
    f.has_member = true;
  else if (st != ST_ENCRYPTED && st != ST_TRUNCATED)
    f.ended = true;
  return st;
}

uint32_t walker_t::extract(const sink_t& out) {
  if (depth_ == 0) return ST_FAILURE;
  frame_t& f = frames_[depth_ - 1];
  if (!f.has_member) return ST_FAILURE;
  // Cleared before the reader runs, so a member can be extracted once at most: a second call gives
  // ST_FAILURE even when the first one failed.
  f.has_member = false;
  if (!f.check) return ST_OK;
  switch (f.code) {
    case ARC_ZIP:
      return zip_extract(static_cast<zip_t*>(f.reader), &budget_, out);
    case ARC_GZIP:
      return gzip_extract(static_cast<gzip_t*>(f.reader), &budget_, out);
    case ARC_TAR:
      return tar_extract(static_cast<tar_t*>(f.reader), &budget_, out);
    default:
      return mime_extract(static_cast<mime_t*>(f.reader), &budget_, out);
  }
}

uint32_t walker_t::close() {
  if (depth_ == 0) return ST_FAILURE;
  frame_t& f = frames_[--depth_];
  switch (f.code) {
    case ARC_ZIP:
      zip_close(static_cast<zip_t*>(f.reader));
      break;
    case ARC_GZIP:
      gzip_close(static_cast<gzip_t*>(f.reader));
      break;
    case ARC_TAR:
      tar_close(static_cast<tar_t*>(f.reader));
      break;
    default:
      mime_close(static_cast<mime_t*>(f.reader));
      break;
  }
  // f now names the slot just above the new top; clearing it drops the pointer to the closed
  // reader.
  f = frame_t{};
  return ST_OK;
}

void walker_t::close_all() {
  while (depth_) close();
}

}  // namespace nvc

// The container walk: the engine side of the host's archive calls.
//
// Contract (all calls on the one thread that drives the engine):
//
//  1. The engine scans an object (the scanned file, or a member it just extracted) and asks
//     detect_container whether it is a container. When it is, the engine answers its scan with
//     the container bit (0x1000) and remembers the object and the code, which the host then
//     reads with last_archive_name (container_name gives the text).
//  2. open_archive: open(object's source, code, check, name). This pushes the container on
//     the stack; it is the current container until it is closed. A failed open pushes
//     nothing (the host does not close it). When check is false the host only wants the
//     member list: extract then writes nothing (listing_only tells the engine not to scan).
//  3. get_next_file_header: next(member). ST_OK: a member to extract. Exactly ST_ENCRYPTED or
//     exactly ST_TRUNCATED: a member that will not be extracted (the name is filled); the host
//     records it and asks for the next one. ST_END, alone or with other bits: no more members
//     (with ST_TRUNCATED: the container was cut short; with ST_NO_MEMORY: a work bound was
//     reached). Any other error bit: the walk of this container cannot go on; every later
//     next returns ST_END.
//  4. extract_and_test_next_file: extract(sink) writes the member last returned with ST_OK
//     into the sink (a temporary file the engine opened) and returns the status of the
//     extraction. The data written is valid even when an error bit is set (CRC error,
//     declared size exceeded, truncated): the engine should scan it and add its own bits to
//     the returned status. If the member is itself a container, step 1 applies: its temporary
//     file must stay open until the matching close.
//  5. close_archive: close() pops the current container. The source passed to open must stay
//     valid until then.
//
// Hard bounds (limits_t): containers open at once, member headers and extracted bytes per
// walk (from the first open on an empty stack until the stack is empty again), and bytes per
// member. Every member also stops at its own declared size: more data is ST_UNPACK_FAILURE.
// A reached bound returns ST_NO_MEMORY, so nested and overlapping bombs end.
//
// Memory comes only from the allocator given to init; the walker itself holds no heap
// memory while the stack is empty. A walker can be a global: it needs no constructor call.
#pragma once

#include <stdint.h>

#include "format.h"
#include "io.h"

namespace nvc {

// Engine archive codes, stable: the host classifies them (1 to 3 are archives, 8 is mail).
enum archive_code_t : uint32_t {
  ARC_NONE = 0,
  ARC_ZIP = 1,
  ARC_GZIP = 2,
  ARC_TAR = 3,
  ARC_MIME = 8,
};

// The code of the container format the object is in (ZIP, GZIP, TAR by their magic; MIME by
// its header block), or ARC_NONE.
uint32_t detect_container(const allocator_t& a, const source_t& src);

// "ZIP", "GZIP", "TAR", "MIME"; "" for any other code. At most 32 bytes with the NUL.
const char* container_name(uint32_t code);

class walker_t {
 public:
  static constexpr uint32_t kMaxDepth = 32;

  void init(const allocator_t& a, const limits_t& limits);

  // name_hint (may be null): the object's own name, used to name a GZIP member when the file
  // does not carry one.
  uint32_t open(const source_t* src, uint32_t code, bool check, const char* name_hint);
  uint32_t next(member_t* m);
  uint32_t extract(const sink_t& out);
  uint32_t close();

  uint32_t depth() const { return depth_; }
  bool listing_only() const { return depth_ > 0 && !frames_[depth_ - 1].check; }
  // Code of the current container, ARC_NONE when none is open.
  uint32_t current_code() const { return depth_ ? frames_[depth_ - 1].code : ARC_NONE; }
  // Closes every open container (end of a scan, or an engine reset).
  void close_all();

 private:
  struct frame_t {
    uint32_t code;
    bool check;
    bool has_member;
    bool ended;
    void* reader;
  };

  allocator_t alloc_{};
  limits_t limits_{};
  budget_t budget_{};
  frame_t frames_[kMaxDepth] = {};
  uint32_t depth_ = 0;
};

}  // namespace nvc

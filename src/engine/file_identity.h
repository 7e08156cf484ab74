#pragma once
// Identity of the engine image and of each virus base, by which the kernel
// decides whether a file must be loaded again: {device, inode, change time}.
//
// A change time is only trusted once it lies in the past. A file rewritten in
// place within the second it was recorded keeps its inode and, at one-second
// resolution, its change time; recording such an identity as all zero makes
// the next comparison see a change instead of missing the rewrite.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace nv {

struct nv_file_identity_t {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t change_time = 0;

  bool operator==(const nv_file_identity_t&) const = default;
};

// The identity of st as seen at now: all zero unless st's change time is
// strictly earlier than now.
nv_file_identity_t file_identity(const struct stat& st, time_t now);
inline nv_file_identity_t file_identity(const struct stat& st) {
  return file_identity(st, ::time(nullptr));
}

// Whether the file at path is no longer the one recorded: it vanished
// (ENOENT) or any of the three values differs. Any other stat failure throws
// an OS error "stat".
bool identity_changed(const nv_file_identity_t& recorded, const std::string& path);

}  // namespace nv

#pragma once
// Identity of the engine image and of each virus base, by which the kernel
// decides whether a file must be loaded again: {device, inode, change time}.
//
// A change time is only trusted once it lies in the past. A file rewritten in
// place within the second it was recorded keeps its inode and, at one-second
// resolution, its change time; recording such an identity as all zero makes
// the next comparison see a change instead of missing the rewrite.

#include <sys/stat.h>

#include <ctime>

#include "common/file_util.h"

namespace nv {

// The identity of st as seen at now: all zero unless st's change time is
// strictly earlier than now. Compare it with file_changed.
file_stamp_t file_identity(const struct stat& st, time_t now);
inline file_stamp_t file_identity(const struct stat& st) {
  return file_identity(st, ::time(nullptr));
}

}  // namespace nv

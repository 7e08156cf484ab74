/*
 * Wraps positioned reads and writes on one owned descriptor, repeating them until the request is
 * met, and throws when a system call fails. Offsets are passed explicitly, so the descriptor's own
 * position is neither used nor moved.
 */
#include "units/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "common/error.h"

namespace nv {
namespace {

struct stat stat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno("fstat");
  return st;
}

}  // namespace

nv_file_t::~nv_file_t() { ::close(fd_); }

uint64_t nv_file_t::read(void* buffer, uint64_t size, uint64_t offset) {
  auto* out = static_cast<char*>(buffer);
  uint64_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal interrupted the call before any data moved, so the same range is tried again.
      if (errno == EINTR) continue;
      throw_errno("pread");
    }
    // End of file: the caller gets a short count. Reading 10 bytes at offset 4 of an 8-byte file
    // returns 4.
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return done;
}

void nv_file_t::write(const void* data, uint64_t size, uint64_t offset) {
  const auto* in = static_cast<const char*>(data);
  uint64_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd_, in + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("pwrite");
    }
    done += static_cast<uint64_t>(n);
  }
}

uint64_t nv_file_t::size() const { return static_cast<uint64_t>(stat_of(fd_).st_size); }

void nv_dense_file_t::truncate(uint64_t size) {
  if (::ftruncate(fd(), static_cast<off_t>(size)) != 0) throw_errno("ftruncate");
}

int64_t nv_dense_file_t::mtime() { return stat_of(fd()).st_mtime; }

void nv_dense_file_t::set_mtime(int64_t) { throw std::runtime_error("Not supported"); }

}  // namespace nv

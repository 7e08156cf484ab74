/*
 * Hashes, opens, reads and compares files with plain system calls, turning errno into exceptions.
 * file_md5 wraps failures of its helper in one exception type that names the path, while the other
 * functions let theirs through unchanged. A stamp from file_stamp is meant to be kept and later
 * handed to file_changed.
 */
#include "common/file_util.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include "common/error.h"

namespace nv {
namespace {

// Closes the descriptor on every way out of the scope; -1 disarms it.
struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) ::close(fd);
  }
};

md5_digest_t md5_of(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("open");
  fd_closer closer{fd};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Reported as bad_alloc, which file_md5 converts to EC_NO_MEMORY.
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr)) throw std::bad_alloc();
  unsigned char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is repeated.
      if (errno == EINTR) continue;
      throw_errno("read");
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(n));
  }
  md5_digest_t digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  return digest;
}

}  // namespace

md5_digest_t file_md5(const std::string& path) {
  try {
    return md5_of(path);
  } catch (const std::exception& e) {
    throw cf_proto_exception_t(std::string("MD5: ") + log_text(e) + ": " + path,
                               exception_error_code(e));
  }
}

int open_regular_file(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, so the type check below
  // gets its turn.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw_errno("open");
  fd_closer closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno("fstat");
  if (!S_ISREG(st.st_mode))
    throw boost::filesystem::filesystem_error("fstat", path,
                                              make_error_code(EC_NOT_A_REGULAR_FILE));
  // Success: ownership passes to the caller, who must close the descriptor.
  closer.fd = -1;
  return fd;
}

void read_exact(int fd, void* buffer, size_t size) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    // A read may return less than asked: for 100 bytes, a result of 60 leaves 40 for the next
    // round.
    ssize_t n = ::read(fd, out, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("read");
    }
    if (n == 0) throw std::runtime_error("unexpected eof");
    out += n;
    size -= static_cast<size_t>(n);
  }
}

file_stamp_t file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_errno("stat");
  return {st.st_dev, st.st_ino, st.st_ctime};
}

bool file_changed(const file_stamp_t& stamp, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file counts as changed; other stat failures throw.
    if (errno == ENOENT) return true;
    throw_errno("stat");
  }
  // A file replaced by rename shows a new inode, one edited in place a new change time.
  return st.st_dev != stamp.device || st.st_ino != stamp.inode || st.st_ctime != stamp.change_time;
}

}  // namespace nv

#pragma once
// Small file helpers shared by the engine loader, the kernel and the
// executable record.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <string>

namespace nv {

using md5_digest_t = std::array<unsigned char, 16>;

// MD5 of the file's contents. Any failure becomes a cf_proto_exception_t
// "MD5: <reason>: <path>" carrying the failure's ErrorCode.
md5_digest_t file_md5(const std::string& path);

// Opens path read-only, close-on-exec, for a file that must be a regular
// file: opened without blocking (a FIFO would otherwise wait for a writer for
// ever), then refused unless fstat says regular. Returns the descriptor, which
// the caller closes. Throws an OS error "open" or "fstat", or a filesystem
// error "fstat" with EC_NOT_A_REGULAR_FILE.
int open_regular_file(const std::string& path);

// Reads exactly size bytes; end of file first throws runtime_error
// "unexpected eof", a read error a system error "read".
void read_exact(int fd, void* buffer, size_t size);

// Identity of a file: a replaced file (new inode) or a changed one (new
// ctime) no longer matches.
struct file_stamp_t {
  dev_t device = 0;
  ino_t inode = 0;
  time_t change_time = 0;

  bool operator==(const file_stamp_t&) const = default;
};

file_stamp_t file_stamp(const std::string& path);
// A file that no longer exists counts as changed; other stat failures throw.
bool file_changed(const file_stamp_t& stamp, const std::string& path);

}  // namespace nv

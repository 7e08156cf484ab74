/*
 * Opens the image, reads its first four bytes and returns the PE or ELF loader they call for,
 * leaving the mapping itself to that loader's load.
 */
#include "engine/engine_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <cerrno>
#include <stdexcept>

#include "common/error.h"
#include "common/file_util.h"
#include "common/log.h"
#include "engine/engine_loader_elf.h"
#include "engine/engine_loader_pe.h"

namespace nv {
namespace {

// Closes the descriptor on each way out, including the throws below.
struct fd_guard {
  int fd;
  ~fd_guard() { ::close(fd); }
};

}  // namespace

std::unique_ptr<nv_engine_loader_t> create_engine_loader(const char* path) {
  fd_guard guard{open_regular_file(path)};
  const int fd = guard.fd;

  unsigned char magic[4];
  size_t got = 0;
  // read may deliver fewer bytes than asked or be interrupted by a signal, so it repeats until
  // four have arrived.
  while (got < sizeof magic) {
    ssize_t n = ::read(fd, magic + got, sizeof magic - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("read");
    }
    if (n == 0) throw std::runtime_error("unexpected eof");
    got += static_cast<size_t>(n);
  }

  // Two bytes decide here; the other two can be anything.
  if ((magic[0] == 'M' && magic[1] == 'Z') || (magic[0] == 'Z' && magic[1] == 'M')) {
    NV_LOG(debug, "Using PE engine loader");
    return std::make_unique<nv_engine_loader_pe_t>(path);
  }
  if (magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F') {
    NV_LOG(debug, "Using ELF engine loader");
    return std::make_unique<nv_engine_loader_elf_t>(path);
  }
  throw boost::system::system_error(make_error_code(engine_errc::dll_bad_format));
}

}  // namespace nv

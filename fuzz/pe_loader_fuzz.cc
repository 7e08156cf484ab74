// Bytes as a PE engine image, loaded by the daemon's own loader into the
// engine's low reservation (made once, as the daemon makes it).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <string>

#include "engine/engine_loader_pe.h"
#include "engine/engine_memory.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nv::reserve_engine_address_space();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("pe", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    nv::nv_engine_loader_pe_t loader(path.c_str());
    try {
      loader.load();
      loader.version();
      loader.unload();
    } catch (const std::exception&) {
    }
  }
  ::close(fd);
  return 0;
}

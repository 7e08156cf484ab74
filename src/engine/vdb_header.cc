#include "engine/vdb_header.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace nv {
namespace {

constexpr std::string_view kMark = "QVBX";
constexpr std::string_view kSecondMark = "nayk";
// The header must reach past its last field.
constexpr size_t kMinSpan = 97;

// Little-endian field of a header already known to span kMinSpan bytes; the
// check keeps a future offset from reading past it.
uint32_t field(std::span<const unsigned char> header, size_t offset, size_t width) {
  if (offset + width > header.size()) throw std::runtime_error("not a virus database");
  uint32_t value = 0;
  for (size_t i = width; i-- > 0;) value = (value << 8) | header[offset + i];
  return value;
}

struct fd_guard_t {
  int fd;
  ~fd_guard_t() { ::close(fd); }
};

template <size_t N>
std::array<unsigned char, N> digest(const EVP_MD* md, std::span<const unsigned char> bytes) {
  std::array<unsigned char, N> out{};
  unsigned int length = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, md, nullptr) || length != N)
    throw std::bad_alloc();
  return out;
}

}  // namespace

nv_vdb_header_t parse_vdb_header(std::span<const unsigned char> file) {
  const auto* begin = reinterpret_cast<const char*>(file.data());
  const std::string_view text(begin, file.size());
  const size_t at = text.find(kMark);
  if (at == std::string_view::npos || file.size() - at < kMinSpan)
    throw std::runtime_error("not a virus database");
  const auto header = file.subspan(at, kMinSpan);
  if (text.substr(at + 44, kSecondMark.size()) != kSecondMark)
    throw std::runtime_error("not a virus database");
  nv_vdb_header_t h;
  h.full_reload = field(header, 60, 4) != 0;
  h.version = static_cast<uint16_t>(field(header, 68, 2));
  h.order = static_cast<uint16_t>(field(header, 88, 2));
  h.type = static_cast<uint16_t>(field(header, 90, 2));
  h.timestamp = field(header, 92, 4);
  return h;
}

nv_base_record_t read_base_file(const std::string& path) {
  const int fd = open_regular_file(path);
  fd_guard_t guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno("fstat");
  nv_base_record_t record;
  record.path = path;
  record.identity = file_identity(st);
  if (static_cast<uint64_t>(st.st_size) > max_base_file_size)
    throw std::runtime_error("file too big");
  std::vector<unsigned char> bytes(static_cast<size_t>(st.st_size));
  read_exact(fd, bytes.data(), bytes.size());
  const nv_vdb_header_t header = parse_vdb_header(bytes);
  record.full_reload = header.full_reload;
  record.version = header.version;
  record.order = header.order;
  record.type = header.type;
  record.timestamp = header.timestamp;
  record.md5 = digest<16>(EVP_md5(), bytes);
  record.sha1 = digest<20>(EVP_sha1(), bytes);
  return record;
}

}  // namespace nv

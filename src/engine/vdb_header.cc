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

// A digest fed piece by piece.
class digest_t {
 public:
  explicit digest_t(const EVP_MD* md) : context_(EVP_MD_CTX_new()) {
    if (!context_ || !EVP_DigestInit_ex(context_.get(), md, nullptr)) throw std::bad_alloc();
  }
  void update(const unsigned char* data, size_t size) {
    if (!EVP_DigestUpdate(context_.get(), data, size)) throw std::bad_alloc();
  }
  template <size_t N>
  std::array<unsigned char, N> final() {
    std::array<unsigned char, N> out{};
    unsigned int length = 0;
    if (!EVP_DigestFinal_ex(context_.get(), out.data(), &length) || length != N)
      throw std::bad_alloc();
    return out;
  }

 private:
  struct free_t {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, free_t> context_;
};

// Bases are read this much at a time: a whole one held at once would sit
// beside the engine's own copy, which during a reload doubles the master's
// peak for the largest bases.
constexpr size_t kPiece = 1 << 20;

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
  digest_t md5(EVP_md5()), sha1(EVP_sha1());
  // The header: kMinSpan bytes from the first mark, which may straddle two
  // pieces, so the last bytes of one piece are searched again with the next.
  std::vector<unsigned char> header;
  bool found = false;
  std::vector<unsigned char> piece(kMark.size() - 1 + kPiece);
  size_t kept = 0;
  for (size_t left = static_cast<size_t>(st.st_size); left > 0;) {
    const size_t n = std::min(left, kPiece);
    unsigned char* fresh = piece.data() + kept;
    read_exact(fd, fresh, n);
    left -= n;
    md5.update(fresh, n);
    sha1.update(fresh, n);
    if (found) {
      header.insert(header.end(), fresh, fresh + std::min(n, kMinSpan - header.size()));
    } else {
      const std::string_view text(reinterpret_cast<const char*>(piece.data()), kept + n);
      const size_t at = text.find(kMark);
      if (at != std::string_view::npos) {
        found = true;
        header.assign(piece.begin() + static_cast<std::ptrdiff_t>(at),
                      piece.begin() + static_cast<std::ptrdiff_t>(at + std::min(kMinSpan, kept + n - at)));
      } else {
        const size_t carry = std::min(kMark.size() - 1, kept + n);
        std::memmove(piece.data(), piece.data() + kept + n - carry, carry);
        kept = carry;
      }
    }
    if (found) kept = 0;
  }
  const nv_vdb_header_t h = parse_vdb_header(header);
  record.full_reload = h.full_reload;
  record.version = h.version;
  record.order = h.order;
  record.type = h.type;
  record.timestamp = h.timestamp;
  record.md5 = md5.final<16>();
  record.sha1 = sha1.final<20>();
  return record;
}

}  // namespace nv

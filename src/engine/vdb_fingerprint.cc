/*
 * Yields an unsigned 64-bit number from a small INI-like text, but only after an Ed25519 signature
 * over the front of that text has checked out. read_vdb_fingerprint loads the file and passes it
 * to parse_vdb_fingerprint, which finds the signature and the signed range, verifies them, and
 * then looks for the number. The lookup helpers return views into the caller's text, so that text
 * must outlive the results. Failures below read_vdb_fingerprint travel as exceptions, which it
 * turns into a log line and nullopt.
 */
#include "engine/vdb_fingerprint.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/file_util.h"
#include "common/log.h"

#ifndef NV_FINGERPRINT_KEY
#define NV_FINGERPRINT_KEY "/etc/opt/nivexware/fingerprint.pub"
#endif

namespace nv {
namespace {

constexpr size_t kEd25519SignatureSize = 64;

// Calls f(offset, line) for each line; CR and LF both end a line, so CRLF
// yields an empty line between, which no caller cares about.
template <class F>
void for_each_line(std::string_view text, F f) {
  // Using <= lets text that ends in a line break yield one last empty line. "a\r\nb" gives (0,
  // "a"), (2, "") and (3, "b"); a true result from f ends the walk early.
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (f(start, text.substr(start, end - start))) return;
    start = end + 1;
  }
}

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // Three bytes for every four characters, padding included: the 88 characters of a 64-byte
  // signature need 66 bytes here, and their two '=' bring the size down to 64 below.
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t size = static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

boost::system::system_error engine_error(engine_errc code) {
  return boost::system::system_error(make_error_code(code));
}

struct fd_guard_t {
  int fd;
  ~fd_guard_t() { ::close(fd); }
};

std::string read_small_file(const std::string& path) {
  const int fd = open_regular_file(path);
  // Takes over the descriptor at once, so that the throws below still close it.
  fd_guard_t guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno("fstat");
  // Checked before the allocation, so that the file's size cannot dictate how much memory is
  // taken. A file of exactly the limit still passes.
  if (static_cast<uint64_t>(st.st_size) > max_fingerprint_file_size) throw_errno(EFBIG, "read");
  std::string text(static_cast<size_t>(st.st_size), '\0');
  read_exact(fd, text.data(), text.size());
  return text;
}

}  // namespace

std::string fingerprint_key_path() {
  const char* value = std::getenv(fingerprint_key_variable);
  if (value != nullptr && *value != '\0') return value;
  return NV_FINGERPRINT_KEY;
}

std::optional<size_t> ini_section_offset(std::string_view text, std::string_view name) {
  std::optional<size_t> found;
  for_each_line(text, [&](size_t offset, std::string_view line) {
    // The length test comes first, so front() and back() never see an empty line. The match is
    // exact and case-sensitive: a blank after the "]" is enough to miss.
    if (line.size() == name.size() + 2 && line.front() == '[' && line.back() == ']' &&
        line.substr(1, name.size()) == name) {
      found = offset;
      return true;
    }
    return false;
  });
  return found;
}

std::optional<std::string_view> ini_value(std::string_view text, std::string_view section,
                                          std::string_view key) {
  const std::optional<size_t> start = ini_section_offset(text, section);
  if (!start) return std::nullopt;
  std::optional<std::string_view> value;
  bool first = true;
  for_each_line(text.substr(*start), [&](size_t, std::string_view line) {
    // The first line is the section's own "[name]", which the '[' test below would take for the
    // start of the next section.
    if (first) {
      first = false;
      return false;
    }
    if (line.starts_with('[')) return true;
    // The length test keeps line[key.size()] in range. A line that ends right after the "=" gives
    // an empty value, not nullopt, so callers must check for both.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      value = line.substr(key.size() + 1);
      return true;
    }
    return false;
  });
  return value;
}

std::optional<std::string_view> fingerprint_signed_range(std::string_view text) {
  // In "[x]\r\nk=1\r\n[Signature]" the section starts at 10 and the range is the first 8 bytes.
  // Testing for less than 2 first keeps the subtraction from wrapping around.
  const std::optional<size_t> start = ini_section_offset(text, "Signature");
  // The two bytes left out of the signature must be the CRLF the signer puts
  // there: anything else would be unsigned text on the last signed line.
  if (!start || *start < 2 || text.substr(*start - 2, 2) != "\r\n") return std::nullopt;
  return text.substr(0, *start - 2);
}

bool verify_fingerprint_signature(std::string_view data, std::string_view signature,
                                  const std::string& key_path) {
  const std::optional<std::string> raw = decode_base64(signature);
  if (!raw || raw->size() != kEd25519SignatureSize) return false;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(key_path.c_str(), "r"), BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // The PEM reader accepts other key types too, so the type is checked before the key is used.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, hence the null type, and it needs all the data in the single
  // EVP_DigestVerify call. That call can also return negative errors, so only 1 counts as success.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(raw->data()),
                          raw->size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

uint64_t parse_vdb_fingerprint(std::string_view text, const std::string& key_path) {
  const std::optional<std::string_view> signature = ini_value(text, "Signature", "Signature");
  const std::optional<std::string_view> range = fingerprint_signed_range(text);
  bool verified = false;
  if (signature && !signature->empty() && range) {
    try {
      verified = verify_fingerprint_signature(*range, *signature, key_path);
    } catch (const std::exception&) {
      // An exception during the check counts as a failed check, so the caller sees bad_signature
      // and not some other error.
      verified = false;
    }
  }
  if (!verified) throw engine_error(engine_errc::bad_signature);
  const std::optional<std::string_view> value = ini_value(text, "fingerprint", "vdb fingerprint");
  uint64_t number = 0;
  if (!value || value->empty()) throw engine_error(engine_errc::fingerprint_bad);
  // from_chars takes no sign or leading blank for an unsigned type and reports overflow through
  // ec. Comparing end with the end of the value also refuses trailing text such as "12x".
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), number);
  if (ec != std::errc() || end != value->data() + value->size())
    throw engine_error(engine_errc::fingerprint_bad);
  return number;
}

std::optional<uint64_t> read_vdb_fingerprint(const std::string& dir) {
  const std::string path = (boost::filesystem::path(dir) / "fingerprint").string();
  try {
    return parse_vdb_fingerprint(read_small_file(path), fingerprint_key_path());
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::system::errc::no_such_file_or_directory) {
      NV_LOG(debug, std::string(log_text(e)) + ": \"" + path + "\"");
    } else {
      NV_LOG(error, std::string(log_text(e)) + ": \"" + path + "\"");
    }
  } catch (const std::exception& e) {
    NV_LOG(error, std::string(log_text(e)) + ": \"" + path + "\"");
  }
  return std::nullopt;
}

}  // namespace nv

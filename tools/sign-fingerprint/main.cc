// nv-sign-fingerprint: signs the "fingerprint" file of a virus-base set.
//
//   nv-sign-fingerprint --key PRIVATE.pem INPUT [OUTPUT]
//
// The input is the file's text ("[fingerprint]" section and anything else);
// an existing "[Signature]" section is dropped first, so a signed file can be
// signed again. The output (INPUT itself when OUTPUT is omitted) is that text,
// a CRLF, and "[Signature]" with "Signature=" and the Base64 Ed25519
// signature of the text. The daemon verifies exactly those bytes: everything
// before the CRLF that precedes "[Signature]", which must be a CRLF.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/vdb_fingerprint.h"

namespace {

int usage() {
  std::cerr << "usage: nv-sign-fingerprint --key PRIVATE.pem INPUT [OUTPUT]\n"
               "Signs a virus-base fingerprint file with an Ed25519 private key (PEM).\n";
  return 2;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> sign(const std::string& key_path, const std::string& data) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(key_path.c_str(), "r"), BIO_free);
  if (!bio) return std::nullopt;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return std::nullopt;
  unsigned char signature[64];
  size_t size = sizeof signature;
  if (EVP_DigestSign(ctx.get(), signature, &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return std::nullopt;
  std::vector<unsigned char> text(4 * ((size + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(text.data(), signature, static_cast<int>(size));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3 || args.size() > 4 || args[0] != "--key") return usage();
  const std::string& key = args[1];
  const std::string& input = args[2];
  const std::string output = args.size() == 4 ? args[3] : input;

  std::optional<std::string> text = read_file(input);
  if (!text) {
    std::cerr << "nv-sign-fingerprint: cannot read " << input << "\n";
    return 1;
  }
  // The old section goes with the CRLF this tool put before it; after any other
  // line break the section is cut where it starts, and that line break stays
  // signed text (cutting two bytes there would take a character with it).
  if (auto signed_part = nv::fingerprint_signed_range(*text)) {
    text = std::string(*signed_part);
  } else if (auto at = nv::ini_section_offset(*text, "Signature")) {
    text = text->substr(0, *at);
  }
  const std::optional<std::string> signature = sign(key, *text);
  if (!signature) {
    std::cerr << "nv-sign-fingerprint: cannot sign with " << key
              << " (an Ed25519 private key in PEM is needed)\n";
    return 1;
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << *text << "\r\n[Signature]\r\nSignature=" << *signature << "\r\n";
  if (!out.flush()) {
    std::cerr << "nv-sign-fingerprint: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}

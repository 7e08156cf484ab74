/*
 * Exercises the section and key lookup on literal texts, then the whole signature path on files
 * signed during the test. The fixture makes a new Ed25519 key for each test and writes its public
 * half to a temporary PEM file, which verification reads back by path. signed_file builds complete
 * texts with the private half, and error_of reduces a parse to an error number so that the
 * failures fit in one table.
 */
#include "engine/vdb_fingerprint.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "common/error.h"

namespace nv {
namespace {

namespace fs = boost::filesystem;

TEST(VdbFingerprint, SectionsAndKeys) {
  // Mixes CR, LF and CRLF on purpose. The key also appears before its section and twice inside it,
  // so 42 shows that the section is respected and the first match wins.
  const std::string text =
      "vdb fingerprint=0\r\n[fingerprint]\rother=1\nvdb fingerprint=42\n"
      "vdb fingerprint=43\n[x]\nkey=in x\n[Signature]\r\nSignature=abc";
  EXPECT_EQ(ini_value(text, "fingerprint", "vdb fingerprint"), "42");
  EXPECT_EQ(ini_value(text, "x", "key"), "in x");
  EXPECT_EQ(ini_value(text, "fingerprint", "key"), std::nullopt);  // [x] ends the section
  EXPECT_EQ(ini_value(text, "Signature", "Signature"), "abc");
  EXPECT_EQ(ini_value(text, "signature", "Signature"), std::nullopt);
  EXPECT_EQ(fingerprint_signed_range(text), std::nullopt) << "no CRLF before [Signature]";
  EXPECT_EQ(fingerprint_signed_range("[fingerprint]\r\nvdb fingerprint=1\r\n[Signature]\r\nS=a"),
            "[fingerprint]\r\nvdb fingerprint=1");
  // Here the section starts at offset 0, so there is no room for the two bytes before it.
  EXPECT_EQ(fingerprint_signed_range("[Signature]\nSignature=abc"), std::nullopt);
}

// Signs with a fresh key and checks what verification accepts.
class SignedFingerprint : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
    // From here on key_ owns the generated key, which both signing and the PEM file below use.
    key_.reset(raw);
    key_path_ = (fs::temp_directory_path() / fs::unique_path("nv-fp-%%%%-%%%%.pub")).string();
    FILE* f = std::fopen(key_path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_PUBKEY(f, key_.get());
    std::fclose(f);
  }
  void TearDown() override { fs::remove(key_path_); }

  // Signs body alone and then adds the CRLF that stays outside the signed range, so body must not
  // bring its own final line break.
  std::string signed_file(const std::string& body) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    unsigned char sig[64];
    size_t size = sizeof sig;
    EVP_DigestSign(ctx.get(), sig, &size, reinterpret_cast<const unsigned char*>(body.data()),
                   body.size());
    // 64 signature bytes encode to 88 characters, and EVP_EncodeBlock adds a terminating zero.
    unsigned char text[100];
    const int n = EVP_EncodeBlock(text, sig, static_cast<int>(size));
    return body + "\r\n[Signature]\r\nSignature=" +
           std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n)) + "\r\n";
  }
  static int error_of(const std::string& text, const std::string& key) {
    try {
      parse_vdb_fingerprint(text, key);
    } catch (const boost::system::system_error& e) {
      return e.code().value();
    }
    // Zero stands for no error. An exception of another type is not caught here and fails the
    // test.
    return 0;
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::string key_path_;
};

TEST_F(SignedFingerprint, OnlyAnIntactSignedFileGivesItsNumber) {
  const std::string good = signed_file("[fingerprint]\r\nvdb fingerprint=18446744073709551615");
  EXPECT_EQ(parse_vdb_fingerprint(good, key_path_), 18446744073709551615u);

  std::string tampered = good;
  // Turns the leading 1 of the number into a 2, a change of one byte inside the signed range.
  tampered[tampered.find("=18") + 1] = '2';
  std::string cut_signature = good;
  // The last six bytes are four Base64 characters and the CRLF. Without those four, 84 characters
  // remain, which decode to 63 bytes, so the length check is what refuses them.
  cut_signature.erase(cut_signature.size() - 6, 4);
  const int bad = static_cast<int>(engine_errc::bad_signature);
  const int no_number = static_cast<int>(engine_errc::fingerprint_bad);
  // The first four cases fail at the signature. The others are properly signed, so they get as far
  // as the number: one above the 64-bit maximum, negative, empty, and in the wrong section.
  const struct {
    std::string text;
    std::string key;
    int error;
  } cases[] = {
      {tampered, key_path_, bad},
      {cut_signature, key_path_, bad},
      {good, "/nonexistent/key.pub", bad},
      {"[fingerprint]\nvdb fingerprint=1\n", key_path_, bad},
      {signed_file("[fingerprint]\nvdb fingerprint=18446744073709551616"), key_path_, no_number},
      {signed_file("[fingerprint]\nvdb fingerprint=-1"), key_path_, no_number},
      {signed_file("[fingerprint]\nvdb fingerprint="), key_path_, no_number},
      {signed_file("[other]\nvdb fingerprint=1"), key_path_, no_number},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text, c.key), c.error) << c.text;
}

}  // namespace
}  // namespace nv

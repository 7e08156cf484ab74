/*
 * Hashes the engine version and the sorted digests of the bases that hold virus records into one
 * MD5, so the same set gives the same result in whatever order it was listed.
 */
#include "engine/core_fingerprint.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <new>

namespace nv {

md5_digest_t core_fingerprint(const std::string& engine_version,
                              const std::vector<nv_base_record_t>& bases) {
  std::vector<md5_digest_t> digests;
  for (const nv_base_record_t& base : bases) {
    if (base.virus_records >= 1) digests.push_back(base.md5);
  }
  std::sort(digests.begin(), digests.end());
  // The unique_ptr frees the context when the throw below leaves the function, too.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr)) throw std::bad_alloc();
  EVP_DigestUpdate(ctx.get(), engine_version.data(), engine_version.size());
  for (const md5_digest_t& d : digests) EVP_DigestUpdate(ctx.get(), d.data(), d.size());
  md5_digest_t out{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &length);
  return out;
}

}  // namespace nv

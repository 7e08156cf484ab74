#include "engine/file_identity.h"

#include <cerrno>

#include "common/error.h"

namespace nv {

nv_file_identity_t file_identity(const struct stat& st, time_t now) {
  if (st.st_ctime >= now) return {};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_ctime)};
}

bool identity_changed(const nv_file_identity_t& recorded, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    throw_errno("stat");
  }
  const nv_file_identity_t now{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                               static_cast<uint64_t>(st.st_ctime)};
  return now != recorded;
}

}  // namespace nv

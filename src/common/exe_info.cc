/*
 * Builds a record of an executable from its stat data, MD5 digest and owner name, and turns such a
 * record into JSON. make_exe_info resolves the path first and checks the file type before hashing,
 * and a failure in these steps throws, so no partial record is returned. exe_info_json instead
 * falls back to an empty object when conversion fails.
 */
#include "common/exe_info.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <google/protobuf/util/json_util.h>
#include <stdexcept>
#include <vector>

#include "common/error.h"
#include "common/file_util.h"

namespace nv {
namespace {

std::string owner_name(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // An unknown uid is reported as success with a null result, so both are tested; uid 1234 without
  // an entry becomes "1234".
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::to_string(uid);
  }
  // pw_name points into buffer; the returned string copies it before the buffer is freed.
  return found->pw_name;
}

}  // namespace

AppExeInfo make_exe_info(const std::string& version, int argc, const char* const argv[]) {
  if (argc < 1) throw std::runtime_error("Unknown exe path");
  const boost::filesystem::path path = boost::filesystem::canonical(argv[0]);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw boost::filesystem::filesystem_error("stat", path, errno_code(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    throw boost::system::system_error(make_error_code(EC_NOT_A_REGULAR_FILE));
  }
  const md5_digest_t md5 = file_md5(argv[0]);

  AppExeInfo info;
  info.set_version(version);
  info.set_install_time(static_cast<uint64_t>(st.st_ctime));
  info.set_modification_time(static_cast<uint64_t>(st.st_mtime));
  info.set_exe_size(static_cast<uint64_t>(st.st_size));
  info.set_exe_md5(reinterpret_cast<const char*>(md5.data()), md5.size());
  info.set_exe_owner(owner_name(st.st_uid));
  return info;
}

std::string exe_info_json(const AppExeInfo& info) {
  std::string json;
  try {
    if (google::protobuf::util::MessageToJsonString(info, &json).ok()) return json;
  } catch (const std::exception&) {
  }
  return "{}";
}

}  // namespace nv

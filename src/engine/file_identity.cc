/*
 * Makes a file's stamp, left empty while its change time is too recent.
 */
#include "engine/file_identity.h"

namespace nv {

file_stamp_t file_identity(const struct stat& st, time_t now) {
  if (st.st_ctime >= now) return {};
  return {st.st_dev, st.st_ino, st.st_ctime};
}

}  // namespace nv

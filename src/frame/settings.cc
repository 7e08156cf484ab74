/*
 * Builds the temporary paths from temp_dir and the pid taken at construction: master 100 and child
 * 4242 give com.nivex.se.100/4242 under temp_dir.
 */
#include "frame/settings.h"

#include <unistd.h>

#include <string>

namespace nv {

nv_settings_t::nv_settings_t() : master_pid_(::getpid()) {}

boost::filesystem::path nv_settings_t::master_temp_dir() const {
  return boost::filesystem::path(config_.temp_dir()) /
         ("com.nivex.se." + std::to_string(master_pid_));
}

boost::filesystem::path nv_settings_t::child_temp_dir(pid_t pid) const {
  return master_temp_dir() / std::to_string(pid);
}

}  // namespace nv

#pragma once
// The daemon's settings: the parsed command line and the current SEConfig,
// from which every component reads its configuration. Owned by the daemon
// object; read and written on the event-loop thread only.

#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <boost/program_options/variables_map.hpp>

#include "se_config.pb.h"

namespace nv {

class nv_settings_t {
 public:
  nv_settings_t();

  boost::program_options::variables_map& command_line() { return command_line_; }
  const boost::program_options::variables_map& command_line() const { return command_line_; }
  SEConfig& config() { return config_; }
  const SEConfig& config() const { return config_; }

  // The pid of the process that built the settings: the master's, also in children.
  pid_t master_pid() const { return master_pid_; }

  // temp_dir / "com.nivex.se.<master pid>"
  boost::filesystem::path master_temp_dir() const;
  // master_temp_dir / "<pid>"
  boost::filesystem::path child_temp_dir(pid_t pid) const;

 private:
  boost::program_options::variables_map command_line_;
  pid_t master_pid_;
  SEConfig config_;
};

}  // namespace nv

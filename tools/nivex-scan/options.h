#pragma once
// The command line of nivex-scan: what to scan, how to ask the daemon, and how
// to show the answers. Parsed once by main before anything connects.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "se_client_ipc.pb.h"

namespace nv {

// What one run of the program does.
enum class scan_mode_t {
  files,    // scan the PATHs given
  boot,     // scan the boot records of one block device
  info,     // print the daemon's engine and virus bases
  help,     // print the usage and exit
  version,  // print the version and exit
};

struct nv_scan_options_t {
  scan_mode_t mode = scan_mode_t::files;
  std::string socket;                 // --socket, else $NIVEX_SOCKET, else the installed default
  std::vector<std::string> paths;     // as the user named them
  std::string boot_device;            // --boot
  std::vector<std::string> excludes;  // --exclude globs
  bool follow = false;                // follow symbolic links met while walking
  uint32_t jobs = 0;                  // requests in flight; 0: twice the daemon's max_forks
  se::Priority priority = se::MEDIUM;
  // Every option that maps to the request; `path` is set per file.
  se::ScanFileRequest request;
  bool infected_only = false;  // no OK lines
  bool summary = true;
  bool json = false;
  bool progress = true;  // on a terminal only
  // Hand each file's bytes to the daemon through a sparse scan instead of
  // naming its path: the daemon need not be able to open it.
  bool stream = false;
  std::string stream_dir;  // --stream-dir; empty: $TMPDIR, else /tmp
  bool verbose = false;    // say which bytes each streamed scan fetched
};

// A bad command line; what() is one line naming the culprit.
class nv_usage_error_t : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// env_socket is $NIVEX_SOCKET or null. Throws nv_usage_error_t.
nv_scan_options_t parse_options(int argc, const char* const argv[], const char* env_socket);

// The --help text, which also documents the output format.
std::string usage_text();

// The socket a daemon installed with this build listens on.
const char* default_socket();

}  // namespace nv

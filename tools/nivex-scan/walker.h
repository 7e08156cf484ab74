#pragma once
// The walk over the paths a user named: every regular file found, in order,
// one at a time, so that a tree of any size costs memory only for the
// directories open on the current branch. Directories are read whole and
// sorted, which keeps the order of the output stable from run to run.
//
// Paths named on the command line are followed when they are symbolic links;
// links met inside directories only with `follow`, and a directory that is
// its own ancestor is then skipped. Files and directories matching an
// exclude glob are skipped silently; other special files with a note.
//
// Single-threaded; the delegate must outlive the walker.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "scan_report.pb.h"

namespace nv {

struct nv_walk_entry_t {
  std::string shown;     // as the user named it, with the names walked below it
  std::string absolute;  // what the daemon is asked to scan
};

class nv_walk_delegate_t {
 public:
  virtual ~nv_walk_delegate_t() = default;
  // A path that could not be looked at or read: it is not scanned.
  virtual void on_walk_error(const std::string& shown, ScanError error) = 0;
  // A path passed over on purpose, with the reason.
  virtual void on_walk_skip(const std::string& shown, const char* why) = 0;
};

class nv_walker_t {
 public:
  nv_walker_t(std::vector<std::string> roots, std::vector<std::string> excludes, bool follow,
              nv_walk_delegate_t& delegate);

  // The next regular file, or none when the walk is over.
  std::optional<nv_walk_entry_t> next();
  bool done() const { return stack_.empty() && next_root_ == roots_.size(); }

 private:
  struct directory_t {
    std::string shown;
    std::string absolute;
    dev_t device;
    ino_t inode;
    std::vector<std::string> names;
    size_t next = 0;
  };

  // Looks at one path: a regular file is returned, a directory is opened.
  std::optional<nv_walk_entry_t> visit(std::string shown, std::string absolute, bool named);
  bool excluded(const std::string& name, const std::string& absolute) const;
  bool is_ancestor(dev_t device, ino_t inode) const;

  std::vector<std::string> roots_;
  size_t next_root_ = 0;
  std::vector<std::string> excludes_;
  bool follow_;
  nv_walk_delegate_t& delegate_;
  std::string cwd_;
  std::vector<directory_t> stack_;
};

}  // namespace nv

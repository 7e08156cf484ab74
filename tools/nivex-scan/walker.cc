/*
 * Walks the given roots depth first, keeping a stack of open directories instead of recursing.
 * Each turn of the loop in next() takes one step: it starts the next root when the stack is empty,
 * visits the next name of the top directory, or pops a directory whose names are used up. visit()
 * turns one path into a returned file, a pushed directory, a delegate call or nothing.
 */
#include "walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/scan_error.h"

namespace nv {
namespace {

std::string join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string current_directory() {
  std::unique_ptr<char, decltype(&free)> cwd(::getcwd(nullptr, 0), &free);
  return cwd ? cwd.get() : "/";
}

// The names of a directory, sorted; false with errno set when it cannot be read.
bool read_names(const std::string& path, std::vector<std::string>& names) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // close() may change errno, which the caller reports.
    const int err = errno;
    ::close(fd);
    errno = err;
    return false;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    // readdir() returns null both at the end and on failure, so errno must be zero before each
    // call to tell them apart.
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  errno = err;
  std::sort(names.begin(), names.end());
  return err == 0;
}

}  // namespace

nv_walker_t::nv_walker_t(std::vector<std::string> roots, std::vector<std::string> excludes,
                         bool follow, nv_walk_delegate_t& delegate)
    : roots_(std::move(roots)),
      excludes_(std::move(excludes)),
      follow_(follow),
      delegate_(delegate),
      cwd_(current_directory()) {}

std::optional<nv_walk_entry_t> nv_walker_t::next() {
  while (!done()) {
    std::optional<nv_walk_entry_t> found;
    if (stack_.empty()) {
      std::string shown = roots_[next_root_++];
      if (shown.empty()) {
        delegate_.on_walk_error(shown, SE_FILE_NOT_FOUND);
        continue;
      }
      // Trailing slashes go so that visit() finds a last name for the globs and lstat() sees a
      // link itself: "t/" loses its slash, while "/" stays.
      std::string absolute = shown.front() == '/' ? shown : join(cwd_, shown);
      while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
      found = visit(std::move(shown), std::move(absolute), true);
    } else if (directory_t& top = stack_.back(); top.next < top.names.size()) {
      // The index moves on before visit(), which may push onto stack_ and leave top dangling.
      const std::string& name = top.names[top.next++];
      found = visit(join(top.shown, name), join(top.absolute, name), false);
    } else {
      stack_.pop_back();
    }
    if (found) return found;
  }
  return std::nullopt;
}

std::optional<nv_walk_entry_t> nv_walker_t::visit(std::string shown, std::string absolute,
                                                  bool named) {
  const size_t slash = absolute.rfind('/');
  // Tested before lstat(), so an excluded path is not reported even when it cannot be read.
  if (excluded(absolute.substr(slash == std::string::npos ? 0 : slash + 1), absolute))
    return std::nullopt;
  struct stat st {};
  if (::lstat(absolute.c_str(), &st) != 0) {
    delegate_.on_walk_error(shown, stat_scan_error(errno));
    return std::nullopt;
  }
  if (S_ISLNK(st.st_mode)) {
    if (!named && !follow_) return std::nullopt;
    // Replaces the link's own data in st with its target's, so the type and loop tests below apply
    // to the target.
    if (::stat(absolute.c_str(), &st) != 0) {
      delegate_.on_walk_error(shown, stat_scan_error(errno));
      return std::nullopt;
    }
  }
  if (S_ISREG(st.st_mode)) return nv_walk_entry_t{std::move(shown), std::move(absolute)};
  if (!S_ISDIR(st.st_mode)) {
    delegate_.on_walk_skip(shown, "not a regular file");
    return std::nullopt;
  }
  // The open branch is all that is compared: a directory reached by two separate branches is
  // walked twice.
  if (is_ancestor(st.st_dev, st.st_ino)) {
    delegate_.on_walk_skip(shown, "a directory loop");
    return std::nullopt;
  }
  directory_t dir{std::move(shown), std::move(absolute), st.st_dev, st.st_ino, {}, 0};
  if (!read_names(dir.absolute, dir.names)) {
    delegate_.on_walk_error(dir.shown, stat_scan_error(errno));
    return std::nullopt;
  }
  stack_.push_back(std::move(dir));
  return std::nullopt;
}

bool nv_walker_t::excluded(const std::string& name, const std::string& absolute) const {
  for (const auto& glob : excludes_) {
    const bool whole = glob.find('/') != std::string::npos;
    if (::fnmatch(glob.c_str(), whole ? absolute.c_str() : name.c_str(), 0) == 0) return true;
  }
  return false;
}

bool nv_walker_t::is_ancestor(dev_t device, ino_t inode) const {
  return std::any_of(stack_.begin(), stack_.end(), [&](const directory_t& d) {
    return d.device == device && d.inode == inode;
  });
}

}  // namespace nv

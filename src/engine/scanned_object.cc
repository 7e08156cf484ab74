/*
 * Carries out the engine's file requests on the system and turns each outcome into a return value
 * plus error and trace text. The assign method comes first: it records the path, device and inode
 * of the object to scan, and the later functions compare against them to notice that the name has
 * come to lead to another file. Path-based access runs under the client's identity, held only for
 * a short scope, except for the engine's temporary files. Failures are reported through errno and
 * a result of -1, kFailure or a null address; only assign throws.
 */
#include "engine/scanned_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>

#include "common/error.h"
#include "common/scan_error.h"
#include "engine/callback_report.h"
#include "engine/callbacks.h"
#include "engine/client_identity.h"
#include "engine/engine_memory.h"
#include "scan_report.pb.h"

namespace nv {
namespace {

// close() that keeps the errno of the failure being reported.
void close_quietly(int fd) noexcept {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

bool same_file(const nv_scanned_object_t& object, const struct stat& st) noexcept {
  // Device and inode together identify a file; an inode number alone may repeat on another device.
  // Changed contents or size do not make it a different file.
  return st.st_dev == object.device && st.st_ino == object.inode;
}

std::string with_path(const char* what, const char* path) {
  std::string text = what;
  text.append(cb::engine_text(path));
  return text;
}

// Reports a failure "Name: <what><path>: <system text>", closes fd and
// returns -1.
int fail_open(const char* name, const char* what, const char* path, int fd) noexcept {
  // Read first, because building the message and closing the descriptor can both overwrite errno.
  int err = errno;
  cb::error([&] { return cb::sys_error(name, with_path(what, path), err); });
  if (fd >= 0) close_quietly(fd);
  return -1;
}

int fail_changed(const char* name, const char* path, const char* why, int fd) noexcept {
  // The text has no system error in it, since no call failed: the file was opened but is not
  // acceptable.
  cb::error([&] { return cb::plain_error(name, with_path("", path) + why); });
  close_quietly(fd);
  return -1;
}

struct split_path_t {
  std::string directory;
  std::string name;
};

split_path_t split_path(const std::string& path) {
  // "/a/b.txt" gives "/a" and "b.txt", "/x" gives "/" and "x", and a bare "x" gives "." and "x".
  // Without the case for slash 0 the directory of "/x" would be an empty string, which cannot be
  // opened.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Accesses for the client who named the object, unless path is one of the
// engine's temporary files.
bool for_client(const nv_scanned_object_t& object, const char* path) {
  // The object itself is tested first, so it is accessed for the client even when its path would
  // also count as a daemon path.
  return object.is(path) || !is_daemon_path(path);
}

// Opens the directory that holds the object's last name and checks, without
// following links, that the name there is still the object. Returns the
// directory descriptor, or -1 with errno (ENOENT for a different file).
int open_verified_directory(const nv_scanned_object_t& object, const split_path_t& where) {
  // The descriptor pins this directory: the later renameat or unlinkat works in it even if its
  // path is renamed meanwhile. The caller closes it.
  int directory = ::open(where.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return -1;
  // O_NOFOLLOW makes a link in the last position fail, and O_NONBLOCK keeps a FIFO put there from
  // blocking the open.
  int fd = ::openat(directory, where.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    close_quietly(directory);
    return -1;
  }
  struct stat st {};
  int rc = ::fstat(fd, &st);
  close_quietly(fd);
  if (rc != 0 || !same_file(object, st)) {
    // A successful fstat sets no errno, so a mismatch needs one of its own; after a failed fstat
    // the real reason is kept.
    if (rc == 0) errno = ENOENT;
    close_quietly(directory);
    return -1;
  }
  return directory;
}

// The rename of the object itself, relative to its verified directory.
int verified_rename(const nv_scanned_object_t& object, const char* from, const char* to) {
  split_path_t source = split_path(from);
  split_path_t target = split_path(to);
  int directory = open_verified_directory(object, source);
  if (directory < 0) return -1;
  // Renaming /a/x to /a/y uses the verified descriptor on both sides. For /b/y the target is
  // resolved from its full path. The directories are compared as text, so two spellings of one
  // directory take the second branch, which works as well.
  int rc = target.directory == source.directory
               ? ::renameat(directory, source.name.c_str(), directory, target.name.c_str())
               : ::renameat(directory, source.name.c_str(), AT_FDCWD, to);
  close_quietly(directory);
  return rc;
}

int verified_delete(const nv_scanned_object_t& object, const char* path) {
  split_path_t where = split_path(path);
  int directory = open_verified_directory(object, where);
  if (directory < 0) return -1;
  // The name is removed relative to the directory just checked. With flags 0 unlinkat refuses to
  // remove a directory.
  int rc = ::unlinkat(directory, where.name.c_str(), 0);
  close_quietly(directory);
  return rc;
}

}  // namespace

uint64_t nv_scanned_object_t::assign(const char* name, bool follow) {
  struct stat st {};
  // Declared at function level, so the client's identity covers both the stat and the trial open
  // below.
  nv_as_client_t as;
  if (!as.ok() || (follow ? ::stat(name, &st) : ::lstat(name, &st)) != 0) {
    as.note_failure(name);
    throw stat_scan_error(errno);
  }
  // Without following, lstat describes a link itself, so a link is refused here together with
  // directories and devices. With follow set, other file types pass this point.
  if (!follow && !S_ISREG(st.st_mode)) throw SE_FILE_NOT_REGULAR;
  // A confined client must be able to read the object before anything of
  // it, even its size, reaches the report.
  if (client_confined()) {
    // Opening is the real test of read permission, as stat succeeds on files that cannot be read.
    // O_NONBLOCK keeps a FIFO from hanging it.
    int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
      as.note_failure(name);
      throw errno == EACCES || errno == EPERM ? SE_NO_ACCESS : stat_scan_error(errno);
    }
    struct stat opened {};
    bool same =
        ::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
    close_quietly(fd);
    if (!same) throw SE_FILE_NOT_FOUND;  // replaced between the two looks
  }
  // Stored only after the checks, so a refused name leaves the previous object's fields as they
  // were.
  path = name;
  device = st.st_dev;
  inode = st.st_ino;
  return static_cast<uint64_t>(st.st_size);
}

int open_engine_file(const char* name, const nv_scanned_object_t& object, const char* path,
                     uint32_t mode) noexcept {
  // Indexed by mode: 0 reads, 1 writes, 2 does both. The last has no O_NONBLOCK because on Linux a
  // read-write open of a FIFO does not wait for a peer.
  static constexpr int kFlags[] = {O_RDONLY | O_NONBLOCK, O_WRONLY | O_NONBLOCK, O_RDWR};
  // Guards the index into kFlags; mode is unsigned, so one comparison covers every bad value.
  if (mode > 2) {
    errno = EINVAL;
    cb::error([&] {
      return cb::plain_error(name, "dwMode=" + std::to_string(mode) + ": Invalid value");
    });
    return -1;
  }
  int fd = -1;
  {
    // The scope ends right after the open: the checks that follow work on the descriptor and need
    // no client rights.
    nv_as_client_t as(for_client(object, path));
    if (as.ok()) fd = ::open(path, kFlags[mode] | O_CLOEXEC);
    if (fd < 0) as.note_failure(path);
  }
  if (fd < 0) return fail_open(name, "open: ", path, -1);
  bool scanned = object.is(path);
  bool non_blocking = (kFlags[mode] & O_NONBLOCK) != 0;
  // Only a file other than the object opened in mode 2 leaves here, since it has neither an
  // identity to compare nor a flag to clear.
  if (!scanned && !non_blocking) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_open(name, "fstat: ", path, fd);
  // Compares what was actually opened, not the path again, so a replacement after the open makes
  // no difference.
  if (scanned && !same_file(object, st)) return fail_changed(name, path, ": File was changed", fd);
  if (non_blocking) {
    // Opened without blocking only so that a FIFO cannot hang the scan.
    if (S_ISFIFO(st.st_mode)) return fail_changed(name, path, ": Is a named pipe", fd);
    // The present flags are read first so that only O_NONBLOCK is cleared; the engine then gets a
    // descriptor with ordinary blocking reads and writes.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return fail_open(name, "fcntl: F_GETFL: ", path, fd);
    if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
      return fail_open(name, "fcntl: F_SETFL: ", path, fd);
  }
  return fd;
}

int create_engine_file(const char* name, const nv_scanned_object_t& object,
                       const char* path) noexcept {
  // Truncate the object only once it is certain that the name still leads to it.
  const bool scanned = object.is(path);
  int fd = -1;
  {
    nv_as_client_t as(for_client(object, path));
    // For other files O_TRUNC empties an existing file at once. Mode 0600 applies only to a file
    // this call creates, which then belongs to the identity in force.
    if (as.ok()) fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | (scanned ? 0 : O_TRUNC), 0600);
    if (fd < 0) as.note_failure(path);
  }
  if (fd < 0) return fail_open(name, "open: ", path, -1);
  if (!scanned) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_open(name, "fstat: ", path, fd);
  // If the object's name had vanished, O_CREAT made a new file with another identity, so this
  // check rejects it too.
  if (!same_file(object, st)) return fail_changed(name, path, ": File was changed", fd);
  if (::ftruncate(fd, 0) != 0) return fail_open(name, "ftruncate: ", path, fd);
  return fd;
}

int open_temp_file(const char* name, char* buffer) noexcept {
  if (buffer == nullptr) {
    errno = EFAULT;
    return fail_open(name, "mkstemp: ", buffer, -1);
  }
  // The buffer must have room for the whole mask and its terminator, because no size is passed.
  // mkostemp then overwrites the X characters in place, which is how the caller learns the name.
  std::strcpy(buffer, temp_mask());
  int fd = ::mkostemp(buffer, O_CLOEXEC);
  return fd < 0 ? fail_open(name, "mkstemp: ", buffer, -1) : fd;
}

uint32_t rename_engine_file(const char* name, const nv_scanned_object_t& object, const char* from,
                            const char* to) noexcept {
  bool scanned = object.is(from);
  int rc = -1;
  {
    // One client path is enough to act for the client: moving a temporary file onto a client's
    // path needs the client's rights at the destination.
    nv_as_client_t as(for_client(object, from) || for_client(object, to));
    try {
      if (as.ok()) rc = scanned ? verified_rename(object, from, to) : ::rename(from, to);
    } catch (const std::bad_alloc&) {
      // The path helpers allocate strings, and this function is noexcept, so an escaping exception
      // would end the process. It becomes an ordinary failure, with rc still -1.
      errno = ENOMEM;
    }
    if (rc != 0) as.note_failure(from);
  }
  if (rc != 0) {
    int err = errno;
    cb::error([&] {
      std::string what = scanned ? "from " : "rename: from ";
      what.append(cb::engine_text(from)).append(" to ").append(cb::engine_text(to));
      return cb::sys_error(name, what, err);
    });
  } else if (nv_shell_delegate_t* handler = current_handler()) {
    // The handler hears only of renames that took place. If it throws, the error is reported but
    // the result stays 0, because the file has already been moved.
    try {
      handler->on_rename(from, to);
    } catch (const std::exception& e) {
      cb::error([&] { return cb::plain_error(name, log_text(e)); });
    } catch (...) {
    }
  }
  uint32_t result = rc == 0 ? 0 : nivex::kFailure;
  cb::trace([&] {
    return cb::text_t(name)
        .field("szSrcFile=", cb::engine_text(from))
        .field("szDestFile=", cb::engine_text(to))
        .arrow()
        .field("ret=", result)
        .str();
  });
  return result;
}

uint32_t delete_engine_file(const char* name, nv_scanned_object_t& object,
                            const char* path) noexcept {
  bool scanned = object.is(path);
  int rc = -1;
  {
    nv_as_client_t as(for_client(object, path));
    try {
      // The object goes through the identity check, since its name may by now lead to another
      // file; a different path is unlinked directly.
      if (as.ok()) rc = scanned ? verified_delete(object, path) : ::unlink(path);
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
    }
    if (rc != 0) as.note_failure(path);
  }
  if (rc != 0) {
    int err = errno;
    cb::error([&] { return cb::sys_error(name, with_path(scanned ? "" : "unlink: ", path), err); });
  } else {
    object.path.clear();
  }
  uint32_t result = rc == 0 ? 0 : nivex::kFailure;
  cb::trace([&] {
    return cb::text_t(name)
        .field("szFile=", cb::engine_text(path))
        .arrow()
        .field("ret=", result)
        .str();
  });
  return result;
}

uint32_t get_file_attributes(const char* name, const char* path) noexcept {
  struct stat st {};
  uint32_t result = nivex::kFailure;
  int rc = -1;
  {
    // No scanned object is passed in, so the path alone decides whose rights are used.
    nv_as_client_t as(!is_daemon_path(path));
    if (as.ok()) rc = ::stat(path, &st);
    if (rc != 0) as.note_failure(path);
  }
  if (rc != 0) {
    int err = errno;
    cb::error([&] { return cb::sys_error(name, with_path("stat: ", path), err); });
  } else {
    // The raw mode word is returned, type bits included: a regular file with permissions 0644
    // gives octal 100644, or 33188.
    result = st.st_mode;
  }
  cb::trace([&] {
    return cb::text_t(name)
        .field("szFile=", cb::engine_text(path))
        .arrow()
        .field("st.st_mode=", result)
        .str();
  });
  return result;
}

// On failure the name of the failing call goes into failed and its reason into errno, so the
// caller can report both; failed is left untouched on success.
bool dos_date_time(int fd, uint16_t& date, uint16_t& time, const char*& failed) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    failed = "fstat";
    return false;
  }
  if (!dos_date_time(st.st_mtime, date, time)) {
    failed = "localtime_r";
    return false;
  }
  return true;
}

bool dos_date_time(time_t seconds, uint16_t& date, uint16_t& time) noexcept {
  struct tm local {};
  // Cleared first so that a leftover value is not taken for the reason; if localtime_r gives none,
  // EOVERFLOW stands in.
  errno = 0;
  if (::localtime_r(&seconds, &local) == nullptr) {
    if (errno == 0) errno = EOVERFLOW;
    return false;
  }
  // Unsigned arithmetic: a year before 1980 wraps instead of shifting a negative value.
  auto year = static_cast<uint32_t>(local.tm_year + 1900 - 1980);
  // Packs years since 1980 from bit 9, the month from bit 5 and the day below: 31 January 2024 is
  // 44, 1, 31, so 0x5800 + 0x20 + 0x1F = 0x583F.
  date = static_cast<uint16_t>((year << 9) | (static_cast<uint32_t>(local.tm_mon + 1) << 5) |
                               static_cast<uint32_t>(local.tm_mday));
  // Hours start at bit 11, minutes at bit 5, and seconds are halved to fit five bits: 12:00:10
  // gives 0x6000 + 5 = 0x6005, and 12:00:11 gives the same.
  time = static_cast<uint16_t>((static_cast<uint32_t>(local.tm_hour) << 11) |
                               (static_cast<uint32_t>(local.tm_min) << 5) |
                               static_cast<uint32_t>(local.tm_sec / 2));
  return true;
}

uint32_t get_file_date_time(const char* name, const nv_handle_view_t& view, uint32_t hFile,
                            uint16_t* pwDate, uint16_t* pwTime) noexcept {
  uint16_t date = 0, time = 0;
  // Both outputs are optional. They are zeroed before the handle is looked up, so a failure leaves
  // zeros and not the caller's old values.
  if (pwDate != nullptr) *pwDate = 0;
  if (pwTime != nullptr) *pwTime = 0;
  uint32_t result = nivex::kFailure;
  if (int fd = view.descriptor(name, hFile); fd >= 0) {
    const char* failed = nullptr;
    if (dos_date_time(fd, date, time, failed)) {
      if (pwDate != nullptr) *pwDate = date;
      if (pwTime != nullptr) *pwTime = time;
      result = 0;
    } else {
      int err = errno;
      // Compares the text, not the pointers, since equal literals need not share an address.
      const char* call = failed == std::string_view("fstat") ? "fstat: " : "localtime_r: ";
      cb::error([&] { return cb::sys_error(name, call + view.describe(hFile), err); });
    }
  }
  cb::trace([&] {
    return cb::text_t(name)
        .field("", view.describe(hFile))
        .arrow()
        .field("*pwDate=", date)
        .field("*pwTime=", time)
        .str();
  });
  return result;
}

uint64_t map_engine_file(const char* name, const nv_handle_view_t& view, void* pAddr,
                         uint32_t dwSize, uint32_t hFile, uint32_t dwOffset,
                         uint32_t dwFlags) noexcept {
  void* address = nullptr;
  if (int fd = view.descriptor(name, hFile); fd >= 0) {
    address = nv_mmap(dwSize, fd, dwOffset);
    // A null address is the failure value and ends up as a return of 0. The pAddr and dwFlags
    // arguments take no part in the mapping; they appear only in the trace.
    if (address == nullptr) {
      int err = errno;
      cb::error([&] {
        return cb::sys_error(name,
                             "nv_mmap: dwSize=" + std::to_string(dwSize) + " " +
                                 view.describe(hFile) + " dwOffset=" + std::to_string(dwOffset),
                             err);
      });
    }
  }
  cb::trace([&] {
    return cb::text_t(name)
        .pointer("pAddr=", pAddr)
        .field("dwSize=", dwSize)
        .field("", view.describe(hFile))
        .field("dwOffset=", dwOffset)
        .field("dwFlags=", dwFlags)
        .arrow()
        .pointer("ret=", address)
        .str();
  });
  return reinterpret_cast<uint64_t>(address);
}

uint32_t unmap_engine_file(const char* name, const nv_handle_view_t& view, void* pAddr,
                           uint32_t hFile) noexcept {
  uint32_t result = nivex::kFailure;
  // The handle must still resolve to a descriptor although the unmapping uses only the address;
  // with a bad handle the mapping stays and kFailure is returned.
  if (view.descriptor(name, hFile) >= 0) {
    if (nv_munmap(pAddr) == 0) {
      result = 0;
    } else {
      int err = errno;
      cb::error(
          [&] { return cb::sys_error(name, "nv_munmap: pAddr=" + cb::pointer_text(pAddr), err); });
    }
  }
  cb::trace([&] {
    return cb::text_t(name)
        .pointer("pAddr=", pAddr)
        .field("", view.describe(hFile))
        .arrow()
        .field("ret=", result)
        .str();
  });
  return result;
}

}  // namespace nv

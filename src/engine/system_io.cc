/*
 * Gives the engine file I/O directly on operating system descriptors. Callbacks that open a file
 * pass the new descriptor through hand_out, which marks it in g_states, and callbacks that take a
 * handle check that mark through refused before they reach the system call. Work that depends on
 * paths, dates or mappings goes to shared helpers, which get g_object or kView from here. Around
 * the scans, keep_base_files turns the marks of open files into base_load, and cleanup closes
 * whatever is still marked scan and forgets the object. Both globals are used without locking, so
 * calls must not overlap.
 */
#include "engine/system_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine/callback_report.h"
#include "engine/engine_memory.h"
#include "engine/scanned_object.h"
#include "engine/shared_callbacks.h"

namespace nv {
namespace {

// Indexed by descriptor number.
std::vector<nv_descriptor_state_t> g_states;
// The object of the current scan, filled by register_object. The create, open, rename and delete
// callbacks pass it to their helpers, and cleanup clears its path.
nv_scanned_object_t g_object;

// Descriptor 7 becomes "hFile=7". kView also hands this function to the shared helpers, so their
// messages can name handles in the same form.
std::string handle_text(uint32_t fd) { return "hFile=" + std::to_string(fd); }

// Only descriptors the engine opened may be used; anything else is refused
// with "bad filehandle N".
bool refused(const char* name, uint32_t fd) noexcept {
  // The bounds test must come first, since the handle may be any 32-bit number: 100000 with a
  // table of 12 entries stops there and is refused. Both scan and base_load pass, so files kept
  // from the base load remain usable.
  if (fd < g_states.size() && g_states[fd] != nv_descriptor_state_t::not_engine) return false;
  errno = EBADF;
  cb::error([&] { return cb::plain_error(name, "bad filehandle " + std::to_string(fd)); });
  return true;
}

// Records fd as the engine's. When the table cannot grow the descriptor is
// closed again: the engine must never hold a descriptor the table misses.
uint32_t hand_out(const char* name, int fd) noexcept {
  // A negative descriptor means the helper could not open the file. No mark is made and no further
  // error is added here.
  if (fd < 0) return nivex::kFailure;
  try {
    // Entries added by resize are zero, which is not_engine. With 4 entries and fd 9 the table
    // grows to 10, and 4 to 8 stay refused. The table never shrinks, so no mark is lost.
    if (g_states.size() <= static_cast<size_t>(fd)) g_states.resize(fd + 1);
  } catch (...) {
    ::close(fd);
    // Set after close, which may itself change errno.
    errno = ENOMEM;
    cb::error([&] { return cb::plain_error(name, "Not enough memory"); });
    return nivex::kFailure;
  }
  // Every new descriptor starts as scan, even while the bases load; keep_base_files changes the
  // mark afterwards.
  g_states[fd] = nv_descriptor_state_t::scan;
  return static_cast<uint32_t>(fd);
}

// Reports the errno of the system call that has just failed and returns kFailure, so that callers
// can use it as the failing branch of an expression. Nothing that may change errno can come
// between that call and this one.
uint32_t fail(const char* name, const char* call, uint32_t fd, const char* tail = "") noexcept {
  // Saved before the message is built, because allocating its strings may overwrite errno.
  int err = errno;
  cb::error([&] { return cb::sys_error(name, call + handle_text(fd) + tail, err); });
  return nivex::kFailure;
}

// Traces the callbacks whose only argument is a handle. The label carries its own equals sign, as
// in "ret=".
void trace_handle(const char* name, uint32_t fd, const char* result_label,
                  uint32_t result) noexcept {
  cb::trace(
      [&] { return cb::text_t(name).fd_field(fd).arrow().field(result_label, result).str(); });
}

// The unnamed first argument is ignored, here and in the other callbacks.
NV_ENGINE_ABI uint32_t NivexCreateFile(void*, const char* szFile) noexcept {
  const char* name = "NivexCreateFile";
  // The helper gets g_object so that it can refuse, before truncating anything, a registered path
  // that now names a different file.
  uint32_t result = hand_out(name, create_engine_file(name, g_object, szFile));
  cb::trace([&] {
    return cb::text_t(name)
        .field("szFile=", cb::engine_text(szFile))
        .arrow()
        .field("fd=", result)
        .str();
  });
  return result;
}

NV_ENGINE_ABI uint32_t NivexOpenFile(void*, const char* szFile, uint32_t dwMode) noexcept {
  const char* name = "NivexOpenFile";
  // Modes 0, 1 and 2 open for reading, writing and both; mode 3 is rejected by the helper.
  uint32_t result = hand_out(name, open_engine_file(name, g_object, szFile, dwMode));
  cb::trace([&] {
    return cb::text_t(name)
        .field("szFile=", cb::engine_text(szFile))
        .field("dwMode=", dwMode)
        .arrow()
        .field("fd=", result)
        .str();
  });
  return result;
}

NV_ENGINE_ABI uint32_t NivexOpenTempFile(void*, char* szFile) noexcept {
  const char* name = "NivexOpenTempFile";
  // szFile is an output here: the helper writes the chosen name into it, so the trace has to be
  // built after this call.
  uint32_t result = hand_out(name, open_temp_file(name, szFile));
  cb::trace([&] {
    return cb::text_t(name)
        .field("szFile=", cb::engine_text(szFile))
        .arrow()
        .field("fd=", result)
        .str();
  });
  return result;
}

NV_ENGINE_ABI uint32_t NivexCloseFile(void*, uint32_t hFile) noexcept {
  const char* name = "NivexCloseFile";
  uint32_t result = nivex::kFailure;
  if (!refused(name, hFile)) {
    // The mark goes before the close and stays gone even if close fails. The kernel may already
    // have given up the number, so neither a second NivexCloseFile nor cleanup may close it again.
    g_states[hFile] = nv_descriptor_state_t::not_engine;
    result = ::close(static_cast<int>(hFile)) == 0 ? 0 : fail(name, "close: ", hFile);
  }
  trace_handle(name, hFile, "ret=", result);
  return result;
}

NV_ENGINE_ABI uint32_t NivexReadFile(void*, uint32_t hFile, void* pBuf, uint32_t dwSize) noexcept {
  const char* name = "NivexReadFile";
  uint32_t result = nivex::kFailure;
  if (!refused(name, hFile)) {
    auto* buffer = static_cast<char*>(pBuf);
    uint32_t done = 0;
    // One read may return less than was asked for, so the loop continues until dwSize bytes, the
    // end of the file or an error. With dwSize 10, reads of 4 and 6 give 10, while reads of 4 and
    // 0 give 4. A dwSize of 0 makes no system call and returns 0.
    while (done < dwSize) {
      ssize_t n = ::read(static_cast<int>(hFile), buffer + done, dwSize - done);
      // An interrupted call transferred nothing, so it is repeated at the same place in the
      // buffer.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // An error replaces the count, so bytes read by earlier rounds are not reported although
        // the file position has moved past them.
        if (n < 0) done = fail(name, "read: ", hFile);
        break;
      }
      done += static_cast<uint32_t>(n);
    }
    result = done;
  }
  cb::trace([&] {
    return cb::text_t(name)
        .fd_field(hFile)
        .field("dwSize=", dwSize)
        .arrow()
        .field("bytes=", result)
        .str();
  });
  return result;
}

NV_ENGINE_ABI uint32_t NivexWriteFile(void*, uint32_t hFile, const void* pBuf,
                                      uint32_t dwSize) noexcept {
  const char* name = "NivexWriteFile";
  uint32_t result = nivex::kFailure;
  if (!refused(name, hFile)) {
    const auto* data = static_cast<const char*>(pBuf);
    uint32_t done = 0;
    // Short writes are continued from where they stopped, as in NivexReadFile. Bytes written
    // before an error stay in the file even though the result is kFailure.
    while (done < dwSize) {
      ssize_t n = ::write(static_cast<int>(hFile), data + done, dwSize - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        done = fail(name, "write: ", hFile);
        break;
      }
      // Counted as a failure because repeating a write that makes no progress could loop forever.
      // No errno belongs to it, hence plain_error.
      if (n == 0) {
        cb::error([&] {
          return cb::plain_error(name, "write: " + handle_text(hFile) + ": zero written bytes");
        });
        done = nivex::kFailure;
        break;
      }
      done += static_cast<uint32_t>(n);
    }
    result = done;
  }
  cb::trace([&] {
    return cb::text_t(name)
        .fd_field(hFile)
        .field("dwSize=", dwSize)
        .arrow()
        .field("bytes=", result)
        .str();
  });
  return result;
}

// Does the work of the five seek callbacks and returns the new position measured from the start of
// the file, whatever whence was.
uint32_t seek(const char* name, uint32_t fd, int32_t offset, int whence,
              bool show_offset) noexcept {
  // Indexed by whence, which relies on SEEK_SET, SEEK_CUR and SEEK_END being 0, 1 and 2.
  static constexpr const char* kWhence[] = {" SEEK_SET ", " SEEK_CUR ", " SEEK_END "};
  uint32_t result = nivex::kFailure;
  if (!refused(name, fd)) {
    off_t position = ::lseek(static_cast<int>(fd), offset, whence);
    if (position >= 0) {
      result = static_cast<uint32_t>(position);
    } else {
      int err = errno;
      cb::error([&] {
        return cb::sys_error(
            name, "lseek: " + handle_text(fd) + kWhence[whence] + std::to_string(offset), err);
      });
    }
  }
  cb::trace([&] {
    cb::text_t text(name);
    text.fd_field(fd);
    // Of the callbacks that take an offset, only NivexSeekFromStart has it traced; the error text
    // above includes it for all of them.
    if (show_offset) text.field("lOffset=", offset);
    return text.arrow().field("offset=", result).str();
  });
  return result;
}

NV_ENGINE_ABI uint32_t NivexSeekToStart(void*, uint32_t hFile) noexcept {
  return seek("NivexSeekToStart", hFile, 0, SEEK_SET, false);
}
// The result is the end position, which for a regular file is its size.
NV_ENGINE_ABI uint32_t NivexSeekToEnd(void*, uint32_t hFile) noexcept {
  return seek("NivexSeekToEnd", hFile, 0, SEEK_END, false);
}
NV_ENGINE_ABI uint32_t NivexSeekFromStart(void*, uint32_t hFile, int32_t lOffset) noexcept {
  return seek("NivexSeekFromStart", hFile, lOffset, SEEK_SET, true);
}
NV_ENGINE_ABI uint32_t NivexSeekFromCurr(void*, uint32_t hFile, int32_t lOffset) noexcept {
  return seek("NivexSeekFromCurr", hFile, lOffset, SEEK_CUR, false);
}
// lOffset is signed: -2 in a file of 11 bytes gives position 9.
NV_ENGINE_ABI uint32_t NivexSeekFromEnd(void*, uint32_t hFile, int32_t lOffset) noexcept {
  return seek("NivexSeekFromEnd", hFile, lOffset, SEEK_END, false);
}

// Asks fstat rather than seeking, so the file position stays where it was.
NV_ENGINE_ABI uint32_t NivexGetFileSize(void*, uint32_t hFile) noexcept {
  const char* name = "NivexGetFileSize";
  uint32_t result = nivex::kFailure;
  if (!refused(name, hFile)) {
    struct stat st {};
    result = ::fstat(static_cast<int>(hFile), &st) == 0 ? static_cast<uint32_t>(st.st_size)
                                                        : fail(name, "fstat: ", hFile);
  }
  trace_handle(name, hFile, "st.st_size=", result);
  return result;
}

// Cuts the file or extends it with zero bytes without moving the file position. Success is 0, not
// the new size.
NV_ENGINE_ABI uint32_t NivexSetFileSize(void*, uint32_t hFile, uint32_t dwSize) noexcept {
  const char* name = "NivexSetFileSize";
  uint32_t result = nivex::kFailure;
  if (!refused(name, hFile))
    result =
        ::ftruncate(static_cast<int>(hFile), dwSize) == 0 ? 0 : fail(name, "ftruncate: ", hFile);
  cb::trace([&] {
    return cb::text_t(name)
        .fd_field(hFile)
        .field("dwSize=", dwSize)
        .arrow()
        .field("ret=", result)
        .str();
  });
  return result;
}

// The helper compares the source with g_object, so a file swapped in under the registered name is
// not renamed. NivexDeleteFile relies on the same check.
NV_ENGINE_ABI uint32_t NivexRenameFile(void*, const char* szSrcFile,
                                       const char* szDestFile) noexcept {
  return rename_engine_file("NivexRenameFile", g_object, szSrcFile, szDestFile);
}

NV_ENGINE_ABI uint32_t NivexDeleteFile(void*, const char* szFile) noexcept {
  return delete_engine_file("NivexDeleteFile", g_object, szFile);
}

// Works on the path alone, with no comparison against g_object.
NV_ENGINE_ABI uint32_t NivexGetFileAttributes(void*, const char* szFile) noexcept {
  return get_file_attributes("NivexGetFileAttributes", szFile);
}

// The handle is the descriptor, once it is known to be the engine's.
int descriptor_of(const char* name, uint32_t handle) noexcept {
  // No descriptor is negative, so -1 is unambiguous, and the refusal has already been reported
  // under name.
  return refused(name, handle) ? -1 : static_cast<int>(handle);
}

// Lets the shared helpers resolve and print a handle without knowing that it is a descriptor.
const nv_handle_view_t kView = {&descriptor_of, &handle_text};

NV_ENGINE_ABI uint32_t NivexGetFileDateTime(void*, uint32_t hFile, uint16_t* pwDate,
                                            uint16_t* pwTime) noexcept {
  return get_file_date_time("NivexGetFileDateTime", kView, hFile, pwDate, pwTime);
}

// The result is an address, so failure is 0 here and not kFailure.
NV_ENGINE_ABI uint64_t NivexMapMemory(void*, void* pAddr, uint32_t dwSize, uint32_t hFile,
                                      uint32_t dwOffset, uint32_t dwFlags) noexcept {
  return map_engine_file("NivexMapMemory", kView, pAddr, dwSize, hFile, dwOffset, dwFlags);
}

NV_ENGINE_ABI uint32_t NivexUnmapMemory(void*, void* pAddr, uint32_t hFile) noexcept {
  return unmap_engine_file("NivexUnmapMemory", kView, pAddr, hFile);
}

// Hooks.

uint64_t register_object(const char* path, bool follow) { return g_object.assign(path, follow); }

// Ends a scan: reports and closes each descriptor still marked scan. A close that fails is
// reported too, and the loop goes on to the next one.
void cleanup() {
  const char* name = "nv_sysio_cleanup";
  for (size_t fd = 0; fd < g_states.size(); ++fd) {
    if (g_states[fd] != nv_descriptor_state_t::scan) continue;
    cb::error([&] { return cb::plain_error(name, "forgotten filehandle " + std::to_string(fd)); });
    g_states[fd] = nv_descriptor_state_t::not_engine;
    if (::close(static_cast<int>(fd)) != 0) {
      int err = errno;
      cb::error([&] { return cb::sys_error(name, "close: " + std::to_string(fd), err); });
    }
  }
  // Without this, a later scan opening the same path would be compared with an object that is no
  // longer being scanned.
  g_object.path.clear();
}

// Has to run after the bases are loaded and before the next cleanup, which would otherwise close
// their files as forgotten.
void keep_base_files() {
  for (auto& state : g_states)
    if (state == nv_descriptor_state_t::scan) state = nv_descriptor_state_t::base_load;
}

// A callback reaches the engine only through its slot, so a new one must be entered here as well.
nv_callback_table_t make_table() {
  nv_callback_table_t table{};
  fill_shared_slots(table);
  set_callback_slot<nivex::kSlotCreateFile>(table, &NivexCreateFile);
  set_callback_slot<nivex::kSlotOpenFile>(table, &NivexOpenFile);
  set_callback_slot<nivex::kSlotCloseFile>(table, &NivexCloseFile);
  set_callback_slot<nivex::kSlotReadFile>(table, &NivexReadFile);
  set_callback_slot<nivex::kSlotWriteFile>(table, &NivexWriteFile);
  set_callback_slot<nivex::kSlotSeekToStart>(table, &NivexSeekToStart);
  set_callback_slot<nivex::kSlotSeekToEnd>(table, &NivexSeekToEnd);
  set_callback_slot<nivex::kSlotSeekFromStart>(table, &NivexSeekFromStart);
  set_callback_slot<nivex::kSlotSeekFromCurr>(table, &NivexSeekFromCurr);
  set_callback_slot<nivex::kSlotSeekFromEnd>(table, &NivexSeekFromEnd);
  set_callback_slot<nivex::kSlotGetFileSize>(table, &NivexGetFileSize);
  set_callback_slot<nivex::kSlotRenameFile>(table, &NivexRenameFile);
  set_callback_slot<nivex::kSlotSetFileSize>(table, &NivexSetFileSize);
  set_callback_slot<nivex::kSlotDeleteFile>(table, &NivexDeleteFile);
  set_callback_slot<nivex::kSlotGetFileDateTime>(table, &NivexGetFileDateTime);
  set_callback_slot<nivex::kSlotGetFileAttributes>(table, &NivexGetFileAttributes);
  set_callback_slot<nivex::kSlotOpenTempFile>(table, &NivexOpenTempFile);
  set_callback_slot<nivex::kSlotMapMemory>(table, &NivexMapMemory);
  set_callback_slot<nivex::kSlotUnmapMemory>(table, &NivexUnmapMemory);
  return table;
}

}  // namespace

// The initialisers are positional and must follow the member order of nv_io_hooks_t. The extern
// declaration in the header is what gives this const object external linkage.
const nv_io_hooks_t system_io_hooks = {&cleanup, &keep_base_files, &register_object};

// Built on the first call and then shared; the reference stays valid until the process exits.
const nv_callback_table_t& system_io_table() {
  static const nv_callback_table_t table = make_table();
  return table;
}

// Unlike refused, this only looks: an unknown or negative number gives not_engine and no error
// report.
nv_descriptor_state_t system_descriptor_state(int fd) noexcept {
  if (fd < 0 || static_cast<size_t>(fd) >= g_states.size())
    return nv_descriptor_state_t::not_engine;
  return g_states[fd];
}

}  // namespace nv

/*
 * Implements the engine's file callbacks on C streams. Opening runs from a path to a descriptor in
 * a shared helper and then to hand_out, which wraps the descriptor and returns its slot as the
 * handle; later callbacks turn that handle back into a stream with stream_of, do their work, and
 * report and trace the outcome. The stream table, the kept boundary and the registered object are
 * process-wide and unlocked, so callbacks and hooks must not run at the same time. keep_base_files
 * fixes the boundary, and cleanup closes whatever lies at or above it.
 */
#include "engine/buffered_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/callback_report.h"
#include "engine/engine_memory.h"
#include "engine/scanned_object.h"
#include "engine/shared_callbacks.h"

namespace nv {
namespace {

// Slot 0 is never handed out; it is added with the first stream so that
// nothing at static initialisation can throw.
std::vector<FILE*> g_streams;
// First slot that hand_out may fill and cleanup may close. It never falls below 1, which keeps
// slot 0 out of use.
size_t g_kept = 1;
// Set by register_object and passed to the helpers that create, open, rename and delete files;
// cleanup clears its path.
nv_scanned_object_t g_object;

// Gives "idx=3 (fd=7)" for an open stream, "idx=3 (null)" for an emptied slot and "idx=9
// (invalid)" for an index outside the table. It allocates and may throw, so the noexcept callbacks
// call it only inside the lambdas they give to cb.
std::string describe(uint32_t handle) {
  std::string text = "idx=" + std::to_string(handle);
  if (handle == 0 || handle >= g_streams.size())
    text += " (invalid)";
  else if (g_streams[handle] == nullptr)
    text += " (null)";
  else
    text += " (fd=" + std::to_string(::fileno(g_streams[handle])) + ")";
  return text;
}

// Accepts any number the engine passes, as the range is tested before the table is indexed. On
// null the error has already been reported, so callers just keep their failure result.
FILE* stream_of(const char* name, uint32_t handle) noexcept {
  if (handle != 0 && handle < g_streams.size() && g_streams[handle] != nullptr)
    return g_streams[handle];
  errno = EBADF;
  cb::error(
      [&] { return cb::plain_error(name, "bad filehandle index " + std::to_string(handle)); });
  return nullptr;
}

// "Name: <call><description><tail>: <system text>", result -1.
uint32_t fail(const char* name, const char* call, uint32_t handle,
              const std::string& tail = {}) noexcept {
  // Saved before the text is composed, since building strings may change errno.
  int err = errno;
  cb::error([&] { return cb::sys_error(name, call + describe(handle) + tail, err); });
  return nivex::kFailure;
}

// Wraps fd in a stream in the lowest free slot at or above the kept boundary.
uint32_t hand_out(const char* name, int fd, const char* path, const char* mode) noexcept {
  // A negative descriptor means the opener failed, and it passes through without a further
  // message. From here on the function owns fd and closes it on every failure.
  if (fd < 0) return nivex::kFailure;
  size_t slot = g_kept;
  while (slot < g_streams.size() && g_streams[slot] != nullptr) ++slot;
  // The slot is made before the stream, so a failed allocation leaves only the bare descriptor to
  // close.
  try {
    // For the first stream the table is empty and slot is 1: this line adds slot 0, the size
    // becomes 1, and the next line adds slot 1.
    if (g_streams.empty()) g_streams.push_back(nullptr);
    if (slot == g_streams.size()) g_streams.push_back(nullptr);
  } catch (...) {
    ::close(fd);
    errno = ENOMEM;
    cb::error([&] { return cb::plain_error(name, "Not enough memory"); });
    return nivex::kFailure;
  }
  FILE* stream = ::fdopen(fd, mode);
  if (stream == nullptr) {
    // close may overwrite errno, so the fdopen error is kept for both the report and the caller.
    int err = errno;
    ::close(fd);
    errno = err;
    cb::error(
        [&] { return cb::sys_error(name, "fdopen: " + std::string(cb::engine_text(path)), err); });
    return nivex::kFailure;
  }
  g_streams[slot] = stream;
  return static_cast<uint32_t>(slot);
}

// mode is null for callbacks that take none, which leaves the field out. A failed open shows up as
// an index marked invalid.
void trace_result(const char* name, const char* path, const uint32_t* mode,
                  uint32_t result) noexcept {
  cb::trace([&] {
    cb::text_t text(name);
    text.field("szFile=", cb::engine_text(path));
    if (mode != nullptr) text.field("dwMode=", *mode);
    return text.arrow().field("", describe(result)).str();
  });
}

NV_ENGINE_ABI uint32_t NivexCreateFile1(void*, const char* szFile) noexcept {
  const char* name = "NivexCreateFile1";
  // fdopen neither creates nor truncates, so "r+" only has to allow both reading and writing on
  // the descriptor.
  uint32_t result = hand_out(name, create_engine_file(name, g_object, szFile), szFile, "r+");
  trace_result(name, szFile, nullptr, result);
  return result;
}

NV_ENGINE_ABI uint32_t NivexOpenFile1(void*, const char* szFile, uint32_t dwMode) noexcept {
  static constexpr const char* kModes[] = {"r", "w", "r+"};
  const char* name = "NivexOpenFile1";
  int fd = open_engine_file(name, g_object, szFile, dwMode);
  // The table is indexed only after a successful open, which relies on open_engine_file refusing
  // any dwMode above 2. With "w" fdopen does not truncate; that would have to happen when the
  // descriptor is opened.
  uint32_t result = fd < 0 ? nivex::kFailure : hand_out(name, fd, szFile, kModes[dwMode]);
  trace_result(name, szFile, &dwMode, result);
  return result;
}

NV_ENGINE_ABI uint32_t NivexOpenTempFile1(void*, char* szFile) noexcept {
  const char* name = "NivexOpenTempFile1";
  uint32_t result = hand_out(name, open_temp_file(name, szFile), szFile, "r+");
  trace_result(name, szFile, nullptr, result);
  return result;
}

NV_ENGINE_ABI uint32_t NivexCloseFile1(void*, uint32_t hFile) noexcept {
  const char* name = "NivexCloseFile1";
  uint32_t result = nivex::kFailure;
  if (FILE* stream = stream_of(name, hFile)) {
    // Emptied before fclose, because the stream is gone even if fclose fails. A second close of
    // the same handle then ends in stream_of with EBADF instead of reaching a dead pointer.
    g_streams[hFile] = nullptr;
    if (::fclose(stream) == 0) {
      result = 0;
    } else {
      int err = errno;
      // Names the index alone, as there is no descriptor left to describe.
      cb::error([&] { return cb::sys_error(name, "fclose: idx=" + std::to_string(hFile), err); });
    }
  }
  cb::trace(
      [&] { return cb::text_t(name).field("idx=", hFile).arrow().field("ret=", result).str(); });
  return result;
}

NV_ENGINE_ABI uint32_t NivexReadFile1(void*, uint32_t hFile, void* pBuf, uint32_t dwSize) noexcept {
  const char* name = "NivexReadFile1";
  uint32_t result = nivex::kFailure;
  if (FILE* stream = stream_of(name, hFile)) {
    // Items of size 1 make the count a number of bytes. With 10 bytes left and dwSize 64 the
    // result is 10, and the next read gives 0. After a read error the partial count is dropped and
    // the failure value returned.
    size_t n = ::fread(pBuf, 1, dwSize, stream);
    // Reaching the end of the file is not an error; anything else that cut the read short is.
    result =
        n < dwSize && !::feof(stream) ? fail(name, "fread: ", hFile) : static_cast<uint32_t>(n);
  }
  cb::trace([&] {
    return cb::text_t(name)
        .field("", describe(hFile))
        .field("dwSize=", dwSize)
        .arrow()
        .field("bytes=", result)
        .str();
  });
  return result;
}

NV_ENGINE_ABI uint32_t NivexWriteFile1(void*, uint32_t hFile, const void* pBuf,
                                       uint32_t dwSize) noexcept {
  const char* name = "NivexWriteFile1";
  uint32_t result = nivex::kFailure;
  // Declared outside the branch so that the trace shows how many bytes were accepted even when the
  // result is a failure.
  size_t n = 0;
  if (FILE* stream = stream_of(name, hFile)) {
    // A full count means the stream took the data, perhaps only into its buffer; a device error
    // may not appear until a later flush, seek or close.
    n = ::fwrite(pBuf, 1, dwSize, stream);
    result = n == dwSize ? static_cast<uint32_t>(n) : fail(name, "fwrite: ", hFile);
  }
  cb::trace([&] {
    return cb::text_t(name)
        .field("", describe(hFile))
        .field("dwSize=", n)
        .arrow()
        .field("bytes=", n)
        .str();
  });
  return result;
}

// fseeko, then ftello for the position.
uint32_t seek(const char* name, const char* result_label, uint32_t handle, int32_t offset,
              int whence, bool with_offset) noexcept {
  // Indexed by whence, with SEEK_SET, SEEK_CUR and SEEK_END being 0, 1 and 2. A failed seek reads
  // like "fseek: idx=1 (fd=5) CUR -9".
  static constexpr const char* kWhence[] = {" SET ", " CUR ", " END "};
  uint32_t result = nivex::kFailure;
  if (FILE* stream = stream_of(name, handle)) {
    // The return value of fail is not needed in these branches, since result already holds the
    // failure.
    if (::fseeko(stream, offset, whence) != 0) {
      fail(name, "fseek: ", handle, kWhence[whence] + std::to_string(offset));
    } else if (off_t position = ::ftello(stream); position < 0) {
      fail(name, "ftello: ", handle);
    } else {
      result = static_cast<uint32_t>(position);
    }
  }
  cb::trace([&] {
    cb::text_t text(name);
    text.field("", describe(handle));
    if (with_offset) text.field("lOffset=", offset);
    return text.arrow().field(result_label, result).str();
  });
  return result;
}

NV_ENGINE_ABI uint32_t NivexSeekToStart1(void*, uint32_t hFile) noexcept {
  // The last argument keeps the fixed zero offset out of the trace, because the engine did not
  // pass one.
  return seek("NivexSeekToStart1", "pos=", hFile, 0, SEEK_SET, false);
}
NV_ENGINE_ABI uint32_t NivexSeekToEnd1(void*, uint32_t hFile) noexcept {
  return seek("NivexSeekToEnd1", "pos=", hFile, 0, SEEK_END, false);
}
NV_ENGINE_ABI uint32_t NivexSeekFromStart1(void*, uint32_t hFile, int32_t lOffset) noexcept {
  return seek("NivexSeekFromStart1", "pos=", hFile, lOffset, SEEK_SET, true);
}
NV_ENGINE_ABI uint32_t NivexSeekFromCurr1(void*, uint32_t hFile, int32_t lOffset) noexcept {
  return seek("NivexSeekFromCurr1", "pos=", hFile, lOffset, SEEK_CUR, true);
}
NV_ENGINE_ABI uint32_t NivexSeekFromEnd1(void*, uint32_t hFile, int32_t lOffset) noexcept {
  return seek("NivexSeekFromEnd1", "pos=", hFile, lOffset, SEEK_END, true);
}
// Leaves the stream at the end, where the system variant leaves the position alone.
NV_ENGINE_ABI uint32_t NivexGetFileSize1(void*, uint32_t hFile) noexcept {
  return seek("NivexGetFileSize1", "size=", hFile, 0, SEEK_END, false);
}

NV_ENGINE_ABI uint32_t NivexSetFileSize1(void*, uint32_t hFile, uint32_t dwSize) noexcept {
  const char* name = "NivexSetFileSize1";
  uint32_t result = nivex::kFailure;
  if (FILE* stream = stream_of(name, hFile)) {
    // Buffered bytes must reach the file before it is cut. Written afterwards, they could land
    // beyond the new end and make the file grow again.
    if (::fflush(stream) != 0)
      fail(name, "fflush: ", hFile);
    else if (::ftruncate(::fileno(stream), dwSize) != 0)
      fail(name, "ftruncate: ", hFile);
    else
      result = 0;
  }
  cb::trace([&] {
    return cb::text_t(name)
        .field("", describe(hFile))
        .field("dwSize=", dwSize)
        .arrow()
        .field("ret=", result)
        .str();
  });
  return result;
}

NV_ENGINE_ABI uint32_t NivexRenameFile1(void*, const char* szSrcFile,
                                        const char* szDestFile) noexcept {
  return rename_engine_file("NivexRenameFile1", g_object, szSrcFile, szDestFile);
}

NV_ENGINE_ABI uint32_t NivexDeleteFile1(void*, const char* szFile) noexcept {
  return delete_engine_file("NivexDeleteFile1", g_object, szFile);
}

NV_ENGINE_ABI uint32_t NivexGetFileAttributes1(void*, const char* szFile) noexcept {
  return get_file_attributes("NivexGetFileAttributes1", szFile);
}

// Turns a handle into its stream's descriptor for the callbacks shared with
// the system variant.
int descriptor_of(const char* name, uint32_t handle) noexcept {
  FILE* stream = stream_of(name, handle);
  return stream != nullptr ? ::fileno(stream) : -1;
}

// Lets the shared date and mapping helpers look up and describe a handle without knowing about the
// stream table.
const nv_handle_view_t kView = {&descriptor_of, &describe};

NV_ENGINE_ABI uint32_t NivexGetFileDateTime1(void*, uint32_t hFile, uint16_t* pwDate,
                                             uint16_t* pwTime) noexcept {
  return get_file_date_time("NivexGetFileDateTime1", kView, hFile, pwDate, pwTime);
}

NV_ENGINE_ABI uint64_t NivexMapMemory1(void*, void* pAddr, uint32_t dwSize, uint32_t hFile,
                                       uint32_t dwOffset, uint32_t dwFlags) noexcept {
  return map_engine_file("NivexMapMemory1", kView, pAddr, dwSize, hFile, dwOffset, dwFlags);
}

NV_ENGINE_ABI uint32_t NivexUnmapMemory1(void*, void* pAddr, uint32_t hFile) noexcept {
  return unmap_engine_file("NivexUnmapMemory1", kView, pAddr, hFile);
}

// Hooks.

uint64_t register_object(const char* path, bool follow) { return g_object.assign(path, follow); }

// Reports each stream still open at or above the boundary, closes it and then shrinks the table. A
// failed close is reported and the loop goes on, so one bad stream does not keep the others open.
void cleanup() {
  const char* name = "nv_cio_cleanup";
  for (size_t slot = g_kept; slot < g_streams.size(); ++slot) {
    FILE* stream = g_streams[slot];
    if (stream == nullptr) continue;
    auto handle = static_cast<uint32_t>(slot);
    cb::error([&] { return cb::plain_error(name, "forgotten filehandle " + describe(handle)); });
    int failed = 0;
    std::string description;
    // The text has to be composed while the stream is open, as the descriptor cannot be read after
    // fclose. If memory runs out, the description stays empty and the stream is still closed.
    if (cb::errors_wanted()) {
      try {
        description = describe(handle);
      } catch (...) {
      }
    }
    g_streams[slot] = nullptr;
    if (::fclose(stream) != 0) failed = errno;
    if (failed != 0)
      cb::error([&] { return cb::sys_error(name, "fclose: " + description, failed); });
  }
  // Before the first stream the table has size 0 while the boundary is 1; the test keeps resize
  // from growing it.
  if (g_streams.size() > g_kept) g_streams.resize(g_kept);
  g_object.path.clear();
}

// Puts the boundary just above the last open stream. With slots 1 and 2 open and 3 and 4 empty,
// the size 5 is lowered to 3, so slot 3 is the next one used. An empty slot between open ones
// stays below the boundary and is not filled again.
void keep_base_files() {
  g_kept = std::max<size_t>(g_streams.size(), 1);
  while (g_kept > 1 && g_streams[g_kept - 1] == nullptr) --g_kept;
}

nv_callback_table_t make_table() {
  nv_callback_table_t table{};
  // Comes first, so that where the shared set and the list below name the same slot, the stream
  // version stays.
  fill_shared_slots(table);
  set_callback_slot<nivex::kSlotCreateFile>(table, &NivexCreateFile1);
  set_callback_slot<nivex::kSlotOpenFile>(table, &NivexOpenFile1);
  set_callback_slot<nivex::kSlotCloseFile>(table, &NivexCloseFile1);
  set_callback_slot<nivex::kSlotReadFile>(table, &NivexReadFile1);
  set_callback_slot<nivex::kSlotWriteFile>(table, &NivexWriteFile1);
  set_callback_slot<nivex::kSlotSeekToStart>(table, &NivexSeekToStart1);
  set_callback_slot<nivex::kSlotSeekToEnd>(table, &NivexSeekToEnd1);
  set_callback_slot<nivex::kSlotSeekFromStart>(table, &NivexSeekFromStart1);
  set_callback_slot<nivex::kSlotSeekFromCurr>(table, &NivexSeekFromCurr1);
  set_callback_slot<nivex::kSlotSeekFromEnd>(table, &NivexSeekFromEnd1);
  set_callback_slot<nivex::kSlotGetFileSize>(table, &NivexGetFileSize1);
  set_callback_slot<nivex::kSlotRenameFile>(table, &NivexRenameFile1);
  set_callback_slot<nivex::kSlotSetFileSize>(table, &NivexSetFileSize1);
  set_callback_slot<nivex::kSlotDeleteFile>(table, &NivexDeleteFile1);
  set_callback_slot<nivex::kSlotGetFileDateTime>(table, &NivexGetFileDateTime1);
  set_callback_slot<nivex::kSlotGetFileAttributes>(table, &NivexGetFileAttributes1);
  set_callback_slot<nivex::kSlotOpenTempFile>(table, &NivexOpenTempFile1);
  set_callback_slot<nivex::kSlotMapMemory>(table, &NivexMapMemory1);
  set_callback_slot<nivex::kSlotUnmapMemory>(table, &NivexUnmapMemory1);
  return table;
}

}  // namespace

// Initialised by position, so the order must follow the members of nv_io_hooks_t.
const nv_io_hooks_t buffered_io_hooks = {&cleanup, &keep_base_files, &register_object};

const nv_callback_table_t& buffered_io_table() {
  // Built on the first call and kept until the program ends, so the reference may be stored.
  static const nv_callback_table_t table = make_table();
  return table;
}

// The table gains slot 0 only with its first stream, so an empty table is counted as 1 as well.
size_t buffered_stream_slots() noexcept { return std::max<size_t>(g_streams.size(), 1); }

}  // namespace nv

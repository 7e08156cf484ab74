#pragma once
// The object being scanned, and the file-system steps that the system and
// buffered callback tables share.
//
// The engine often runs as root. Whenever it opens, truncates, renames or
// deletes the object the host registered for the scan, the host checks that
// the name still leads to that very file (same device and inode), so that a
// file put in its place by someone else is never touched. Other paths are
// passed to the system as they are.
//
// Every function that takes a callback name produces the error text of a
// failure under that name (callback_report.h) and never throws.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace nv {

struct nv_scanned_object_t {
  std::string path;  // empty: no object (between scans, or deleted)
  dev_t device = 0;
  ino_t inode = 0;

  bool is(const char* name) const noexcept {
    return name != nullptr && !path.empty() && path == name;
  }
  // stat (follow) or lstat the path and remember it. Throws a bare ScanError:
  // SE_FILE_NOT_FOUND, SE_NAME_TOO_LONG, SE_NO_ACCESS, SE_FILE_TOO_LARGE,
  // SE_READ_ERROR, or SE_FILE_NOT_REGULAR for a non-regular file when links
  // are not followed. Returns the size.
  uint64_t assign(const char* name, bool follow);
};

// NivexOpenFile's steps: mode 0 read, 1 write, 2 read-write; a FIFO is
// refused in the first two instead of blocking, and the object must still be
// itself. Returns the descriptor, or -1.
int open_engine_file(const char* name, const nv_scanned_object_t& object, const char* path,
                     uint32_t mode) noexcept;
// NivexCreateFile's steps: the object is truncated only when it is still
// itself. Returns the descriptor, or -1.
int create_engine_file(const char* name, const nv_scanned_object_t& object,
                       const char* path) noexcept;
// NivexOpenTempFile's steps: the temporary mask is copied into buffer, which
// receives the final name. Returns the descriptor, or -1.
int open_temp_file(const char* name, char* buffer) noexcept;

// The rename, delete and attribute callbacks in full, traces included. A
// successful rename is told to the current scan unit; a successful delete
// forgets the object's path. 0 or 0xFFFFFFFF.
uint32_t rename_engine_file(const char* name, const nv_scanned_object_t& object, const char* from,
                            const char* to) noexcept;
uint32_t delete_engine_file(const char* name, nv_scanned_object_t& object,
                            const char* path) noexcept;
// The raw st_mode of the path, links followed, or 0xFFFFFFFF.
uint32_t get_file_attributes(const char* name, const char* path) noexcept;

// Modification time of fd as MS-DOS date and time in local time. On failure
// returns false with errno set and failed naming the call ("fstat",
// "localtime_r").
bool dos_date_time(int fd, uint16_t& date, uint16_t& time, const char*& failed) noexcept;
// The same for a time in seconds since the epoch; false with errno set when
// localtime_r fails.
bool dos_date_time(time_t seconds, uint16_t& date, uint16_t& time) noexcept;

// What differs between the system and buffered variants in the callbacks
// below: how an engine handle becomes a descriptor (-1 after the refusal's
// error text when the handle is not the engine's) and how a handle reads in
// error texts and traces ("hFile=3", "idx=2 (fd=5)").
struct nv_handle_view_t {
  int (*descriptor)(const char* name, uint32_t handle) noexcept;
  std::string (*describe)(uint32_t handle);
};

// NivexGetFileDateTime, NivexMapMemory and NivexUnmapMemory in full, traces
// included.
uint32_t get_file_date_time(const char* name, const nv_handle_view_t& view, uint32_t handle,
                            uint16_t* pwDate, uint16_t* pwTime) noexcept;
uint64_t map_engine_file(const char* name, const nv_handle_view_t& view, void* pAddr,
                         uint32_t dwSize, uint32_t handle, uint32_t dwOffset,
                         uint32_t dwFlags) noexcept;
uint32_t unmap_engine_file(const char* name, const nv_handle_view_t& view, void* pAddr,
                           uint32_t handle) noexcept;

}  // namespace nv

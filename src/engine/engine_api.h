#pragma once
// The engine's API as the host uses it. The engine offers everything through
// one dispatcher function, which "NIVEX_InitDll" hands back in exchange for
// a callback table; every operation is a dispatcher call with an operation
// code. nv_engine_api_t owns the engine loader, initialises the engine with
// the callback table of an I/O variant, and offers one method per operation,
// each of which can trace its call and result (to the current scan unit and
// the Debug log).
//
// One instance lives in the engine manager of each process; forked children
// inherit the loaded engine with it. Not thread-safe: the engine is only ever
// driven from one thread at a time. Results are returned as the engine gave
// them; callers treat nivex::kFailure as failure.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_loader.h"
#include "engine/engine_memory.h"
#include "engine/io_mode.h"
#include "nivex/engine_abi.h"

namespace nv {

// The block the archive operations fill, allocated zeroed in the engine arena.
using nv_archive_item_t = nivex::ArchiveItem;

struct nv_archive_item_deleter_t {
  void operator()(nv_archive_item_t* item) const noexcept { engine_free(item); }
};
using nv_archive_item_block_t = std::unique_ptr<nv_archive_item_t, nv_archive_item_deleter_t>;
// A zeroed block in the engine arena; throws std::bad_alloc.
nv_archive_item_block_t new_archive_item_block();

// A byte buffer the engine may read and write.
using nv_engine_buffer_t = std::vector<char, engine_allocator<char>>;

class nv_engine_api_t {
 public:
  // Size of the buffer last_archive_name passes.

  nv_engine_api_t() = default;
  // Does not unload: a loaded engine stays mapped for the life of the process.
  ~nv_engine_api_t();
  nv_engine_api_t(const nv_engine_api_t&) = delete;
  nv_engine_api_t& operator=(const nv_engine_api_t&) = delete;

  // Loads the image at path (replacing the current loader, which must have
  // been unloaded) and initialises it with the table of io_mode. Loader
  // failures propagate unchanged.
  void open_engine(const std::string& path, io_mode_t io_mode);
  // Selects the callback table of io_mode and calls "NIVEX_InitDll" with it; the dispatcher it
  // returns replaces the previous one. Throws engine error init_error when it returns null,
  // std::bad_alloc when the environment block cannot be had.
  void init_engine(io_mode_t io_mode);
  // Operation 3, then the loader's unload. Engine error dll_unload_error
  // when the engine refuses (loader and dispatcher stay as they were).
  void unload_engine();

  std::string loader_version();
  int needs_engine_reload() const;
  // Traces engine calls and callbacks (the callback trace flag follows).
  void set_trace(bool flag) noexcept;
  bool trace() const noexcept { return trace_; }
  bool ready() const noexcept { return dispatcher_ != nullptr; }

  // The operations. Without a dispatcher each throws engine error
  // scanner_not_ready. Pointers must point into the engine arena.
  uint32_t load_base(const char* path);
  uint32_t end_load_bases();
  uint32_t unload_bases();
  uint32_t scan_file(uint32_t bCure, uint32_t bHeuristicAnalysis, const char* path, uint32_t size);
  uint32_t scan_boot(uint32_t bCureBoot, uint32_t bHeuristicAnalysis, const void* buffer,
                     uint32_t drive, uint32_t head, uint32_t cylinder, uint32_t sector,
                     int32_t bootType);
  uint32_t unknown_virus_type();
  uint32_t get_engine_version();
  // buffer is resized to exactly nivex::kArchiveNameBufferSize bytes first.
  uint32_t last_archive_name(nv_engine_buffer_t& buffer);
  uint32_t open_archive(uint32_t bCheckArchive);
  uint32_t get_next_file_header(nv_archive_item_t* info, uint32_t size);
  uint32_t extract_and_test_next_file(nv_archive_item_t* info, uint32_t bHeuristicAnalysis);
  uint32_t close_archive(nv_archive_item_t* info);
  uint32_t scan_memory(const void* memoryAddress);
  // Major version in the high 16 bits, minor in the low 16.
  uint32_t get_api_version();
  // The result and the text the engine wrote into a fresh zeroed buffer.
  std::pair<uint32_t, std::string> get_virus_info();
  uint32_t get_ext_info_lasterror();
  // 1: the engine needs no zero-filled heap memory.
  uint32_t get_ext_info_nozero_memory();
  uint32_t scan_boot_lba(uint32_t bCureBoot, uint32_t bHeuristicAnalysis,
                         std::span<const uint8_t> buffer, uint32_t drive, uint32_t head,
                         uint32_t cylinder, uint32_t sector, int32_t bootType, uint32_t lba_low,
                         uint32_t lba_high);

 private:
  template <class... Args>
  uint32_t call(uint32_t code, Args... args);
  // "-> name: args", "<- name: results"; built only while tracing.
  void trace_before(const char* name, const std::string& arguments) const;
  void trace_after(const char* name, const std::string& results, const char* arrow = "<-") const;

  std::unique_ptr<std::string> path_;  // the loader keeps a pointer to it
  std::unique_ptr<nv_engine_loader_t> loader_;
  void* entry_ = nullptr;
  void* dispatcher_ = nullptr;
  bool trace_ = false;
};

}  // namespace nv

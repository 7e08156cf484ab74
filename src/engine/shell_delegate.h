#pragma once
// The scan unit as the engine callbacks see it. A unit installs itself with
// set_current_handler (callbacks.h) before it starts the engine and removes
// itself afterwards; the system and buffered callback tables turn the
// engine's findings, prompts, texts and disk requests into these calls.
//
// Called on the thread that drives the engine, only while the unit is
// installed. An operation may throw: the callback layer catches it and hands
// the engine its failure value instead.

#include <cstdint>
#include <string>

namespace nv {

// Where a sector is, in the order the engine hands it over.
struct nv_disk_geometry_t {
  uint32_t cylinder;
  uint32_t head;
  uint32_t sector;
};

class nv_shell_delegate_t {
 public:
  virtual ~nv_shell_delegate_t() = default;

  virtual void print_virus(const char* name, int type) = 0;
  // False asks the engine not to unpack further.
  virtual bool print_packer(const char* name, int code) = 0;
  virtual bool confirm_cure() = 0;
  virtual void error_line(const std::string& text) = 0;
  virtual void trace_line(const std::string& text) = 0;
  virtual void on_rename(const char* from, const char* to) = 0;

  // Sector access; false is a failure with errno saying why.
  virtual bool read_sect(uint32_t drive, const nv_disk_geometry_t& at, uint32_t count,
                         void* buffer) = 0;
  virtual bool write_sect(uint32_t drive, const nv_disk_geometry_t& at, uint32_t count,
                          const void* data) = 0;
  virtual bool read_sect_lba(uint32_t drive, uint32_t sector, uint32_t count, void* buffer) = 0;
  virtual bool write_sect_lba(uint32_t drive, uint32_t sector, uint32_t count,
                              const void* data) = 0;
  // Number of sectors; 0 when unknown.
  virtual uint64_t disk_capacity(uint32_t drive) = 0;
  virtual bool get_disk_info(uint32_t drive, uint32_t& heads, uint32_t& cylinders,
                             uint32_t& sectors, uint32_t& sector_size) = 0;
  virtual uint32_t get_hdd_num() = 0;
};

}  // namespace nv

#pragma once
// Loader of a PE32+ engine image, mapped by the host itself at the start of
// the engine image range below 4 GiB (see engine_memory.h). It accepts the
// Machine value of the processor the daemon is built for, applies base
// relocations, sets section protections, finds "NIVEX_InitDll" among the
// exports, reads the version resource and gives trailing discardable sections
// back to the reservation. Imports are never resolved.
//
// The image occupies the start of the engine image range: one PE image at a
// time per process, the previous one unloaded first.

#include <cstdint>
#include <string>

#include "engine/engine_loader.h"

namespace nv {

class nv_engine_loader_pe_t : public nv_engine_loader_t {
 public:
#if defined(__aarch64__)
  static constexpr uint16_t machine = 0xAA64;
#elif defined(__x86_64__)
  static constexpr uint16_t machine = 0x8664;
#else
#error "no PE machine type for this processor"
#endif

  // path is not copied: it belongs to the caller and must outlive the loader.
  explicit nv_engine_loader_pe_t(const char* path) : path_(path) {}

  // Engine error dll_bad_format for every malformed image and failed bounds
  // check, init_proc_not_found without the export; OS errors "open", "pread",
  // "mprotect", "mmap"; EC_UNEXPECTED_EOF for a truncated file. A failed load
  // gives the range it had mapped back to the reservation.
  void* load() override;
  // "%d.%02d.%d.%05d" of the file version; empty before load.
  std::string version() override { return version_; }
  void unload() override;
  int needs_engine_reload() const override { return 0; }

 private:
  // image_base + (rva - image_start) when [rva, rva + length) lies inside
  // [image_start, image_end); engine error dll_bad_format otherwise. Every
  // access into the mapped image goes through here.
  unsigned char* image_pointer(uint64_t rva, uint64_t length) const;

  void map_sections(int fd, const unsigned char* sections, unsigned count);
  void relocate(const unsigned char* optional_header);
  void* find_entry(const unsigned char* optional_header) const;
  void read_version(const unsigned char* optional_header);
  void protect_sections(const unsigned char* sections, unsigned count) const;
  void release_trailing_sections(const unsigned char* sections, unsigned count);
  uint64_t section_span(const unsigned char* section) const;

  const char* path_;
  uint64_t section_alignment_ = 0;
  uint32_t image_start_ = 0;
  uint32_t image_end_ = 0;
  unsigned char* image_base_ = nullptr;
  int64_t relocation_delta_ = 0;
  std::string version_;
};

}  // namespace nv

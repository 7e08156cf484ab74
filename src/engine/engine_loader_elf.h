#pragma once
// Loader of an ELF engine: a shared object opened with the dynamic linker.

#include "engine/engine_loader.h"

namespace nv {

class nv_engine_loader_elf_t : public nv_engine_loader_t {
 public:
  // path is not copied: it belongs to the caller and must outlive the loader.
  explicit nv_engine_loader_elf_t(const char* path) : path_(path) {}

  // Engine error dll_read_error when the linker refuses the file,
  // init_proc_not_found without "NIVEX_InitDll".
  void* load() override;
  // "<v/100>.<v%100 in two digits>" of the 32-bit "engine_version", followed
  // by "." and the text of "engine_build" when the image has it. Engine error
  // dll_bad_format without "engine_version".
  std::string version() override;
  // Engine error dll_unload_error when the linker cannot close it.
  void unload() override;
  int needs_engine_reload() const override { return 1; }

 private:
  const char* path_;
  void* handle_ = nullptr;
};

}  // namespace nv

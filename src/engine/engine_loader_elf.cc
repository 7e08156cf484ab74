/*
 * Runs an ELF engine through the dynamic linker. load keeps the dlopen handle in handle_, version
 * looks up its symbols through that handle, and unload closes and clears it. Call load first:
 * version fails without a handle, while unload simply returns.
 */
#include "engine/engine_loader_elf.h"

#include <dlfcn.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "common/error.h"
#include "common/log.h"

namespace nv {
namespace {

[[noreturn]] void fail(engine_errc code) {
  throw boost::system::system_error(make_error_code(code));
}

// dlerror returns null when no error is pending, and a std::string must not be built from null.
std::string linker_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

void* nv_engine_loader_elf_t::load() {
  void* handle = dlopen(path_, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    NV_LOG(error, "Cannot load ELF engine: dlopen: " + linker_error());
    fail(engine_errc::dll_read_error);
  }
  // Stored before the lookup, so unload can still close the image when the entry point is absent.
  handle_ = handle;
  void* entry = dlsym(handle_, "NIVEX_InitDll");
  if (entry == nullptr) fail(engine_errc::init_proc_not_found);
  return entry;
}

std::string nv_engine_loader_elf_t::version() {
  // Without a handle dlsym would search the whole process.
  if (handle_ == nullptr) fail(engine_errc::dll_bad_format);
  const auto* number = static_cast<const uint32_t*>(dlsym(handle_, "engine_version"));
  if (number == nullptr) fail(engine_errc::dll_bad_format);
  char text[32];
  // A number of 1205 becomes "12.05".
  std::snprintf(text, sizeof text, "%" PRIu32 ".%02" PRIu32, *number / 100, *number % 100);
  std::string result = text;
  const auto* build = static_cast<const char*>(dlsym(handle_, "engine_build"));
  if (build == nullptr) {
    NV_LOG(warning, "Old engine version used: no \"engine_build\"!");
    return result;
  }
  return result + "." + build;
}

void nv_engine_loader_elf_t::unload() {
  if (handle_ == nullptr) return;
  if (dlclose(handle_) != 0) {
    NV_LOG(error, "Cannot unload ELF engine: dlclose: " + linker_error());
    fail(engine_errc::dll_unload_error);
  }
  handle_ = nullptr;
}

}  // namespace nv

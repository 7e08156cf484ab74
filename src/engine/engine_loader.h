#pragma once
// The engine image loader: brings the core engine into memory and hands back
// its one entry point, "NIVEX_InitDll". It never calls the entry point and
// never resolves imports; everything the engine needs from the host reaches
// it through the callback table passed to that entry point.
//
// Calling order over an engine's life: create_engine_loader, load, version
// (once the engine is initialised), unload, destruction. The engine API
// wrapper holds the one loader of a process; forked children inherit the
// loaded image.

#include <memory>
#include <string>

namespace nv {

class nv_engine_loader_t {
 public:
  virtual ~nv_engine_loader_t() = default;

  // Brings the image in; returns the address of "NIVEX_InitDll". Throws.
  virtual void* load() = 0;
  // The engine's version text.
  virtual std::string version() = 0;
  // Releases the image. Throws. Destruction alone never releases it.
  virtual void unload() = 0;
  // 1 where a full base reload must also reload the engine and bases are
  // never added to a running engine (ELF), 0 otherwise (PE).
  virtual int needs_engine_reload() const = 0;
};

// A loader for the image at path, chosen by the file's first four bytes: "MZ"
// or "ZM" is a PE image, 0x7F "ELF" an ELF shared object; anything else is
// engine error dll_bad_format. path must stay valid as long as the loader.
// Throws an OS error "open"/"fstat"/"read", a filesystem error "fstat" with
// EC_NOT_A_REGULAR_FILE, or std::runtime_error "unexpected eof" for a file
// shorter than four bytes.
std::unique_ptr<nv_engine_loader_t> create_engine_loader(const char* path);

}  // namespace nv

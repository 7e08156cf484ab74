// A minimal host for engine images in tests: loads an image (ELF through the
// dynamic linker, PE through a small loader of its own), hands it a callback
// table built on plain POSIX files, and records what the engine reports.
// One TestHost at a time per process: the callbacks find it through a global.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nivex/engine_abi.h"

namespace nivex::test {

struct Report {
  std::string name;
  uint32_t type;
  std::string info_name;  // what get_virus_info answered from inside the callback
  uint32_t info_type;
};

class EngineImage {
 public:
  virtual ~EngineImage() = default;
  virtual InitDll entry() const = 0;
  // Loads the image at path; null with *error on failure.
  static std::unique_ptr<EngineImage> load(const std::string& path, std::string* error);
};

class TestHost {
 public:
  explicit TestHost(const std::string& image_path);
  ~TestHost();

  bool ok() const { return dispatcher_ != nullptr; }
  const std::string& error() const { return error_; }

  uint32_t call(uint32_t code, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0,
                uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0, uint64_t a7 = 0,
                uint64_t a8 = 0, uint64_t a9 = 0, uint64_t a10 = 0);

  // Convenience wrappers; strings are copied to host heap memory first.
  uint32_t load_base(const std::string& path);
  uint32_t scan_file(const std::string& path, bool cure = false, bool heuristic = true);
  uint32_t last_error() { return call(kGetExtInfo, kExtInfoLastError); }
  std::string last_archive_name(uint32_t* code);

  // Behaviour of the callbacks.
  bool prompt_answer = true;
  bool packer_answer = true;
  bool map_supported = true;   // false: as a remote session, where mapping is refused
  uint32_t max_read = 0;       // non-zero: reads return at most this many bytes
  std::string temp_dir;

  // What the engine did.
  std::vector<Report> viruses;
  std::vector<std::string> packers;
  std::vector<uint32_t> prompts;
  std::vector<std::string> deleted;
  std::map<uint64_t, std::vector<uint8_t>> disk_writes;  // first sector -> bytes
  int open_handles() const;

  // Memory the engine may keep (as the host arena would give it).
  char* heap_string(const std::string& s);

  // Internal state used by the callbacks.
  struct Mapping {
    size_t size;
  };
  std::map<uintptr_t, Mapping> mappings;
  std::map<uint32_t, int> handles;  // engine handle -> descriptor
  uint32_t next_handle = 1;
  std::vector<void*> strings;

 private:
  std::unique_ptr<EngineImage> image_;
  Dispatcher dispatcher_ = nullptr;
  std::string error_;
  std::vector<CallbackEntry> table_;
};

TestHost* current_host();

// Writes a file; returns its path.
std::string write_file(const std::string& dir, const std::string& name, const std::string& data);
std::string read_file(const std::string& path);

// Compiles signature text into a .vdb in dir; returns its path (empty on failure).
std::string compile_base(const std::string& dir, const std::string& name, const std::string& text);

}  // namespace nivex::test

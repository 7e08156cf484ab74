#include "harness.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "compiler.h"
#include "signature.h"

namespace nivex::test {
namespace {

TestHost* g_host = nullptr;

constexpr uint64_t kFail = 0xFFFFFFFFu;

// ---- images ----

class ElfImage : public EngineImage {
 public:
  ~ElfImage() override {
    if (handle_) dlclose(handle_);
  }
  bool open(const std::string& path, std::string* error) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      *error = dlerror();
      return false;
    }
    entry_ = reinterpret_cast<InitDll>(dlsym(handle_, "NIVEX_InitDll"));
    if (!entry_) *error = "no NIVEX_InitDll";
    return entry_ != nullptr;
  }
  InitDll entry() const override { return entry_; }

 private:
  void* handle_ = nullptr;
  InitDll entry_ = nullptr;
};

// Just enough of a PE32+ loader for tests: map sections, apply DIR64
// relocations, find the export. The daemon has the real one.
class PeImage : public EngineImage {
 public:
  ~PeImage() override {
    if (base_) munmap(base_, size_);
  }
  bool open(const std::string& path, std::string* error) {
    std::string file = read_file(path);
    auto u16 = [&](size_t at) { uint16_t v; std::memcpy(&v, file.data() + at, 2); return v; };
    auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, file.data() + at, 4); return v; };
    auto u64 = [&](size_t at) { uint64_t v; std::memcpy(&v, file.data() + at, 8); return v; };
    if (file.size() < 0x40 || file.compare(0, 2, "MZ") != 0) return fail(error, "not MZ");
    size_t pe = u32(0x3C);
    if (pe + 264 > file.size() || file.compare(pe, 4, std::string("PE\0\0", 4)) != 0)
      return fail(error, "no PE header");
    if (u16(pe + 4) != 0x8664) return fail(error, "not x86-64");
    size_t opt = pe + 24;
    uint64_t image_base = u64(opt + 24);
    size_ = u32(opt + 56);
    uint32_t sections = u16(pe + 6);
    size_t table = opt + u16(pe + 20);
    void* m = mmap(nullptr, size_, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return fail(error, "mmap");
    base_ = static_cast<uint8_t*>(m);
    for (uint32_t i = 0; i < sections; ++i) {
      size_t s = table + 40 * i;
      uint32_t va = u32(s + 12), raw = u32(s + 16), ptr = u32(s + 20);
      if (raw && (ptr + uint64_t(raw) > file.size() || va + uint64_t(raw) > size_))
        return fail(error, "section out of range");
      if (raw) std::memcpy(base_ + va, file.data() + ptr, raw);
    }
    int64_t delta = int64_t(reinterpret_cast<uintptr_t>(base_)) - int64_t(image_base);
    uint32_t rel = u32(opt + 112 + 5 * 8), rel_size = u32(opt + 112 + 5 * 8 + 4);
    if (rel == 0) return fail(error, "no .reloc");
    for (uint32_t at = 0; at + 8 <= rel_size;) {
      uint32_t page, block;
      std::memcpy(&page, base_ + rel + at, 4);
      std::memcpy(&block, base_ + rel + at + 4, 4);
      if (block < 8) return fail(error, "bad relocation block");
      for (uint32_t e = 8; e + 2 <= block; e += 2) {
        uint16_t entry;
        std::memcpy(&entry, base_ + rel + at + e, 2);
        if (entry >> 12 == 10) {
          uint64_t v;
          std::memcpy(&v, base_ + page + (entry & 0xFFF), 8);
          v += delta;
          std::memcpy(base_ + page + (entry & 0xFFF), &v, 8);
        } else if (entry >> 12 != 0) {
          return fail(error, "unsupported relocation");
        }
      }
      at += block;
    }
    uint32_t exp = u32(opt + 112);
    uint32_t names = 0, count = 0, funcs = 0, ords = 0;
    std::memcpy(&count, base_ + exp + 24, 4);
    std::memcpy(&funcs, base_ + exp + 28, 4);
    std::memcpy(&names, base_ + exp + 32, 4);
    std::memcpy(&ords, base_ + exp + 36, 4);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t name;
      std::memcpy(&name, base_ + names + 4 * i, 4);
      if (std::strcmp(reinterpret_cast<char*>(base_ + name), "NIVEX_InitDll") != 0) continue;
      uint16_t ord;
      std::memcpy(&ord, base_ + ords + 2 * i, 2);
      uint32_t fn;
      std::memcpy(&fn, base_ + funcs + 4 * ord, 4);
      entry_ = reinterpret_cast<InitDll>(base_ + fn);
    }
    if (!entry_) return fail(error, "no NIVEX_InitDll export");
    return true;
  }
  InitDll entry() const override { return entry_; }

 private:
  bool fail(std::string* error, const char* text) {
    *error = text;
    return false;
  }
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
  InitDll entry_ = nullptr;
};

// ---- callbacks: context first, then the slot's arguments ----

#define CB(name) uint64_t name(uint64_t, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5)

template <typename T>
T* p(uint64_t v) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(v));
}
int fd_of(uint64_t h) {
  auto it = g_host->handles.find(uint32_t(h));
  return it == g_host->handles.end() ? -1 : it->second;
}
uint64_t add_handle(int fd) {
  uint32_t h = g_host->next_handle++;
  g_host->handles[h] = fd;
  return h;
}

CB(cb_zero) { return 0; }
CB(cb_fail) { return kFail; }
CB(cb_malloc) {
  if (uint32_t(a0) == 0) return kFail;
  void* m = std::malloc(uint32_t(a0));
  if (!m) return kFail;
  std::memset(m, 0xA5, uint32_t(a0));  // the engine said it needs no zeroed memory
  return reinterpret_cast<uintptr_t>(m);
}
CB(cb_free) {
  std::free(p<void>(a0));
  return 0;
}
CB(cb_open) {
  int flags[] = {O_RDONLY, O_WRONLY, O_RDWR};
  if (uint32_t(a1) > 2) return kFail;
  int fd = ::open(p<char>(a0), flags[uint32_t(a1)]);
  return fd < 0 ? kFail : add_handle(fd);
}
CB(cb_create) {
  int fd = ::open(p<char>(a0), O_RDWR | O_CREAT | O_TRUNC, 0600);
  return fd < 0 ? kFail : add_handle(fd);
}
CB(cb_temp) {
  std::string mask = g_host->temp_dir + "/XXXXXX";
  std::strcpy(p<char>(a0), mask.c_str());
  int fd = mkstemp(p<char>(a0));
  return fd < 0 ? kFail : add_handle(fd);
}
CB(cb_close) {
  int fd = fd_of(a0);
  if (fd < 0) return kFail;
  g_host->handles.erase(uint32_t(a0));
  return ::close(fd) == 0 ? 0 : kFail;
}
CB(cb_read) {
  int fd = fd_of(a0);
  if (fd < 0) return kFail;
  uint32_t want = uint32_t(a2);
  if (g_host->max_read && want > g_host->max_read) want = g_host->max_read;
  uint32_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, p<char>(a1) + got, want - got);
    if (n < 0) return kFail;
    if (n == 0) break;
    got += uint32_t(n);
  }
  return got;
}
CB(cb_write) {
  int fd = fd_of(a0);
  if (fd < 0) return kFail;
  ssize_t n = ::write(fd, p<char>(a1), uint32_t(a2));
  return n < 0 ? kFail : uint64_t(n);
}
uint64_t seek(uint64_t h, off_t off, int whence) {
  int fd = fd_of(h);
  if (fd < 0) return kFail;
  off_t r = lseek(fd, off, whence);
  return r < 0 ? kFail : uint32_t(r);
}
CB(cb_seek_start0) { return seek(a0, 0, SEEK_SET); }
CB(cb_seek_end0) { return seek(a0, 0, SEEK_END); }
CB(cb_seek_start) { return seek(a0, int32_t(a1), SEEK_SET); }
CB(cb_seek_cur) { return seek(a0, int32_t(a1), SEEK_CUR); }
CB(cb_seek_end) { return seek(a0, int32_t(a1), SEEK_END); }
CB(cb_size) {
  struct stat st;
  int fd = fd_of(a0);
  if (fd < 0 || fstat(fd, &st) != 0) return kFail;
  return uint32_t(st.st_size);
}
CB(cb_delete) {
  if (::unlink(p<char>(a0)) != 0) return kFail;
  g_host->deleted.push_back(p<char>(a0));
  return 0;
}
CB(cb_map) {
  int fd = fd_of(a2);
  if (fd < 0 || !g_host->map_supported || uint32_t(a1) == 0) return 0;
  void* m = mmap(nullptr, uint32_t(a1), PROT_READ, MAP_PRIVATE, fd, off_t(uint32_t(a3)));
  if (m == MAP_FAILED) return 0;
  g_host->mappings[reinterpret_cast<uintptr_t>(m)] = TestHost::Mapping{uint32_t(a1)};
  return reinterpret_cast<uintptr_t>(m);
}
CB(cb_unmap) {
  auto it = g_host->mappings.find(uintptr_t(a0));
  if (it == g_host->mappings.end() || fd_of(a1) < 0) return kFail;
  munmap(p<void>(a0), it->second.size);
  g_host->mappings.erase(it);
  return 0;
}
CB(cb_print_virus) {
  Report r{p<char>(a0), uint32_t(a1), "", 0};
  // As the daemon does: ask for the full information from inside the callback.
  char* buf = static_cast<char*>(std::calloc(1, kVirusInfoBufferSize));
  r.info_type = g_host->call(kGetVirusInfo, reinterpret_cast<uintptr_t>(buf));
  r.info_name = buf;
  std::free(buf);
  g_host->viruses.push_back(r);
  return 0;
}
CB(cb_print_packer) {
  g_host->packers.push_back(p<char>(a0));
  return g_host->packer_answer ? 1 : 0;
}
CB(cb_prompt) {
  g_host->prompts.push_back(uint32_t(a0));
  return uint32_t(a0) == 0 ? (g_host->prompt_answer ? 1 : 0) : 0;
}
CB(cb_write_lba) {
  auto* data = p<uint8_t>(a3);
  g_host->disk_writes[uint32_t(a1)] = std::vector<uint8_t>(data, data + 512 * uint32_t(a2));
  return 0;
}
CB(cb_write_chs) {
  auto* data = p<uint8_t>(a5);
  // Only sector-addressed tests: key by the sector number.
  g_host->disk_writes[uint32_t(a3)] = std::vector<uint8_t>(data, data + 512 * uint32_t(a4));
  return 0;
}
CB(cb_disk_info) {
  *p<uint32_t>(a1) = 255, *p<uint32_t>(a2) = 1024, *p<uint32_t>(a3) = 63, *p<uint32_t>(a4) = 512;
  return 0;
}
CB(cb_print_str) { return 0; }

}  // namespace

std::unique_ptr<EngineImage> EngineImage::load(const std::string& path, std::string* error) {
  std::string head = read_file(path).substr(0, 4);
  if (head.compare(0, 2, "MZ") == 0) {
    auto img = std::make_unique<PeImage>();
    if (img->open(path, error)) return img;
  } else {
    auto img = std::make_unique<ElfImage>();
    if (img->open(path, error)) return img;
  }
  return nullptr;
}

TestHost* current_host() { return g_host; }

TestHost::TestHost(const std::string& image_path) {
  g_host = this;
  char tmpl[] = "/tmp/nivex-engine-test-XXXXXX";
  temp_dir = mkdtemp(tmpl);
  image_ = EngineImage::load(image_path, &error_);
  if (!image_) return;
  table_.assign(kCallbackSlots, CallbackEntry{0, 0});
  auto set = [&](uint32_t slot, CB((*fn)), uint64_t args) {
    table_[slot] = CallbackEntry{reinterpret_cast<uintptr_t>(fn), args};
  };
  for (uint32_t s = 0; s < kCallbackSlots; ++s) set(s, cb_fail, 0);
  set(0, cb_zero, 0);
  set(29, nullptr, 0), set(66, nullptr, 0), set(67, nullptr, 0);
  set(kSlotMalloc, cb_malloc, 1), set(kSlotFree, cb_free, 1);
  set(kSlotPageMalloc, cb_malloc, 1), set(kSlotPageFree, cb_free, 1);
  set(kSlotDenialMalloc, cb_malloc, 1);
  set(kSlotCreateFile, cb_create, 1), set(kSlotOpenFile, cb_open, 2);
  set(kSlotCloseFile, cb_close, 1), set(kSlotReadFile, cb_read, 3), set(kSlotWriteFile, cb_write, 3);
  set(kSlotSeekToStart, cb_seek_start0, 1), set(kSlotSeekToEnd, cb_seek_end0, 1);
  set(kSlotSeekFromStart, cb_seek_start, 2), set(kSlotSeekFromCurr, cb_seek_cur, 2);
  set(kSlotSeekFromEnd, cb_seek_end, 2), set(kSlotGetFileSize, cb_size, 1);
  set(kSlotDeleteFile, cb_delete, 1), set(kSlotOpenTempFile, cb_temp, 1);
  set(kSlotMapMemory, cb_map, 5), set(kSlotUnmapMemory, cb_unmap, 2);
  set(kSlotPrintVirusName, cb_print_virus, 3), set(kSlotPrintPackerName, cb_print_packer, 3);
  set(kSlotPromptOn, cb_prompt, 2), set(kSlotPrintStr, cb_print_str, 1);
  set(kSlotWritePhysSectorLba, cb_write_lba, 4), set(kSlotWriteSectors, cb_write_chs, 6);
  set(kSlotGetDiskInfo, cb_disk_info, 5);
  set(28, cb_zero, 2);
  EnvironmentBlock env{7, 600, 0};
  dispatcher_ = image_->entry()(table_.data(), kCallbackCount, &env, 0);
  if (!dispatcher_) error_ = "NIVEX_InitDll returned null";
}

TestHost::~TestHost() {
  if (dispatcher_) {
    call(kUnloadBases);
    call(kUnloadEngine);
  }
  image_.reset();
  for (void* s : strings) std::free(s);
  std::string cmd = "rm -rf '" + temp_dir + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
  g_host = nullptr;
}

uint32_t TestHost::call(uint32_t code, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3,
                        uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8,
                        uint64_t a9, uint64_t a10) {
  return dispatcher_(0, code, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10);
}

char* TestHost::heap_string(const std::string& s) {
  char* m = static_cast<char*>(std::calloc(1, s.size() + 4097));
  std::memcpy(m, s.data(), s.size());
  strings.push_back(m);
  return m;
}

uint32_t TestHost::load_base(const std::string& path) {
  return call(kLoadBase, reinterpret_cast<uintptr_t>(heap_string(path)));
}

uint32_t TestHost::scan_file(const std::string& path, bool cure, bool heuristic) {
  return call(kScanFile, cure, heuristic, reinterpret_cast<uintptr_t>(heap_string(path)), 0);
}

std::string TestHost::last_archive_name(uint32_t* code) {
  char* buf = heap_string(std::string(kArchiveNameBufferSize, '\0'));
  *code = call(kLastArchiveName, reinterpret_cast<uintptr_t>(buf));
  return buf;
}

int TestHost::open_handles() const { return int(handles.size()); }

std::string write_file(const std::string& dir, const std::string& name, const std::string& data) {
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string compile_base(const std::string& dir, const std::string& name, const std::string& text) {
  vdb::ParseResult parsed;
  vdb::parse(vdb::Format::kText, name, text, 1, &parsed);
  if (!parsed.errors.empty()) return {};
  std::vector<uint8_t> image;
  std::string error;
  if (!vdb::compile(parsed.signatures, vdb::HeaderOptions{}, &image, &error)) return {};
  return write_file(dir, name, std::string(image.begin(), image.end()));
}

}  // namespace nivex::test

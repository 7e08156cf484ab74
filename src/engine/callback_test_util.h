/*
 * Drives callbacks through typed function pointers and captures what comes out on the host side. A
 * test installs a fake_unit_t with scoped_unit_t, calls slots through call_slot, and then compares
 * the unit's recorded lines and requests with what it expects. For the forwarding variant,
 * recording_handler_t takes the place of the remote side and logs each operation as one text built
 * by args. The installed unit and the trace flag are process-wide, so only one scope may be active
 * at a time.
 */
#pragma once
// Shared by the callback tests: calling a table slot the way the engine does,
// a scan unit that records what the callbacks tell it, and a scratch
// directory.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/callback_handler.h"
#include "engine/callbacks.h"
#include "engine/shell_delegate.h"

namespace nv::test {

// Calls the function in slot with the engine's context argument first.
template <class R, class... A>
R call_slot(const nv_callback_table_t& table, size_t slot, A... args) {
  // The cast is unchecked: R and A must match the callback's real signature exactly, in width and
  // in order. The slot must be within the array and filled, since an empty entry has address 0.
  auto fn = reinterpret_cast<R(NV_ENGINE_ABI*)(void*, A...)>(table[slot].address);
  return fn(nullptr, args...);
}

// Records accumulate in call order until the test clears them, and the answers come from public
// fields that a test may change between calls. By default packers and disk requests are answered
// with true and cures with false.
class fake_unit_t : public nv_shell_delegate_t {
 public:
  // The name is copied into a std::string, so it must not be null; the copy stays valid after the
  // engine reuses its memory.
  void print_virus(const char* name, int type) override { viruses.emplace_back(name, type); }
  bool print_packer(const char* name, int code) override {
    packers.emplace_back(name, code);
    return packer_answer;
  }
  bool confirm_cure() override { return cure_answer; }
  void error_line(const std::string& text) override { errors.push_back(text); }
  void trace_line(const std::string& text) override { traces.push_back(text); }
  void on_rename(const char* from, const char* to) override { renames.emplace_back(from, to); }
  bool read_sect(uint32_t drive, const nv_disk_geometry_t& at, uint32_t count, void*) override {
    // Each row is drive, cylinder, head, sector, count, with the cylinder before the head, unlike
    // the argument order of the handler's read_sect. The buffer is not filled even when the answer
    // is true.
    chs.push_back({drive, at.cylinder, at.head, at.sector, count});
    return disk_answer;
  }
  bool write_sect(uint32_t drive, const nv_disk_geometry_t& at, uint32_t count,
                  const void*) override {
    // Writes go into the same list as reads, so a row alone does not tell which of the two was
    // asked for.
    chs.push_back({drive, at.cylinder, at.head, at.sector, count});
    return disk_answer;
  }
  // The LBA requests leave no record; only their answer can be observed.
  bool read_sect_lba(uint32_t, uint32_t, uint32_t, void*) override { return disk_answer; }
  bool write_sect_lba(uint32_t, uint32_t, uint32_t, const void*) override { return disk_answer; }
  uint64_t disk_capacity(uint32_t drive) override {
    capacity_asked.push_back(drive);
    return capacity;
  }
  bool get_disk_info(uint32_t, uint32_t& heads, uint32_t& cylinders, uint32_t& sectors,
                     uint32_t& sector_size) override {
    // The geometry is filled in even when the answer is false. It amounts to 16 * 1024 * 63 =
    // 1032192 sectors of 512 bytes, which is unrelated to the capacity field.
    heads = 16, cylinders = 1024, sectors = 63, sector_size = 512;
    return disk_answer;
  }
  uint32_t get_hdd_num() override { return 2; }

  // The lines whose text contains part.
  size_t errors_with(const std::string& part) const { return count(errors, part); }
  size_t traces_with(const std::string& part) const { return count(traces, part); }
  // These two compare whole lines, including the callback's name, while the _with counters above
  // accept any part of a line.
  bool has_error(const std::string& text) const { return contains(errors, text); }
  bool has_trace(const std::string& text) const { return contains(traces, text); }

  bool packer_answer = true;
  bool cure_answer = false;
  bool disk_answer = true;
  uint64_t capacity = 0;
  std::vector<std::pair<std::string, int>> viruses;
  std::vector<std::pair<std::string, int>> packers;
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<std::vector<uint32_t>> chs;
  std::vector<uint32_t> capacity_asked;
  std::vector<std::string> errors;
  std::vector<std::string> traces;

 private:
  static size_t count(const std::vector<std::string>& lines, const std::string& part) {
    size_t n = 0;
    // The comparison adds 0 or 1, so a line holding the part twice still counts once.
    for (const auto& line : lines) n += line.find(part) != std::string::npos;
    return n;
  }
  static bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines)
      if (line == text) return true;
    return false;
  }
};

// Installs a unit (and the trace flag) for a scope.
class scoped_unit_t {
 public:
  // The unit is kept by address and must outlive the scope.
  explicit scoped_unit_t(nv_shell_delegate_t& unit, bool trace = true) {
    set_current_handler(&unit);
    set_callback_trace(trace);
  }
  // The state is reset to null and false, not to what it was before. Scopes therefore cannot be
  // nested: the end of an inner one would leave the outer one without its unit.
  ~scoped_unit_t() {
    set_current_handler(nullptr);
    set_callback_trace(false);
  }
  scoped_unit_t(const scoped_unit_t&) = delete;
  scoped_unit_t& operator=(const scoped_unit_t&) = delete;
};

// Ends the recursion below, and gives operations without arguments an empty list, as in
// "close_win()".
inline std::string args() { return {}; }
template <class T, class... R>
std::string args(T first, R... rest) {
  // Character pointers are logged as their text and must be NUL-terminated; other pointers become
  // "ptr" or "null", so that expectations do not depend on addresses. A handle 7, a void buffer
  // and a size 4 give "7,ptr,4".
  std::string text;
  if constexpr (std::is_pointer_v<T>) {
    if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>)
      text = first ? first : "(null)";
    else
      text = first ? "ptr" : "null";
  } else {
    text = std::to_string(first);
  }
  std::string tail = args(rest...);
  // An empty tail adds no comma, which also holds when the last argument is an empty text.
  return tail.empty() ? text : text + "," + tail;
}

// Records "operation(arguments)" and answers, or throws as told.
class recording_handler_t : public nv_callback_handler_t {
 public:
  // throw_other throws an int, which is not a std::exception, so it exercises the path that only a
  // catch-all handler can take.
  enum class mode_t { answer, throw_standard, throw_other };
  mode_t mode = mode_t::answer;
  uint32_t answer = 42;
  std::vector<std::string> calls;

// The call is logged before anything is thrown, so a refused operation still appears in calls.
#define RECORD(op, ...)                                                          \
  calls.push_back(std::string(#op) + "(" + args(__VA_ARGS__) + ")");             \
  if (mode == mode_t::throw_standard) throw std::runtime_error(#op ": refused"); \
  if (mode == mode_t::throw_other) throw 7;

// The parameter list is passed in its own brackets so that its commas do not split the macro
// argument. The names after it are the values to log, in the order they should appear.
#define OP(op, params, ...)     \
  uint32_t op params override { \
    RECORD(op, __VA_ARGS__)     \
    return answer;              \
  }
  // With the default answer, open_file("a", 1) logs "open_file(a,1)" and returns 42.
  OP(create_file, (const char* n), n)
  OP(open_file, (const char* n, uint32_t m), n, m)
  OP(close_file, (uint32_t h), h)
  OP(read_file, (uint32_t h, void* b, uint32_t s), h, b, s)
  OP(write_file, (uint32_t h, const void* b, uint32_t s), h, b, s)
  OP(seek_to_start, (uint32_t h), h)
  OP(seek_to_end, (uint32_t h), h)
  OP(seek_from_start, (uint32_t h, int32_t o), h, o)
  OP(seek_from_curr, (uint32_t h, int32_t o), h, o)
  OP(seek_from_end, (uint32_t h, int32_t o), h, o)
  OP(get_file_size, (uint32_t h), h)
  OP(rename_file, (const char* a, const char* b), a, b)
  OP(set_file_size, (uint32_t h, uint32_t s), h, s)
  OP(delete_file, (const char* n), n)
  uint32_t get_file_date_time(uint32_t h, uint16_t* d, uint16_t* t) override {
    // Written out because it has outputs to fill. They are set after RECORD, so in the throwing
    // modes the caller's variables stay untouched; both pointers must be valid.
    RECORD(get_file_date_time, h, d, t)
    *d = 0x5265, *t = 0x63D6;
    return answer;
  }
  OP(set_file_date_time, (uint32_t h, uint16_t d, uint16_t t), h, d, t)
  OP(get_file_attrib, (const char* n), n)
  OP(set_file_attrib, (const char* n, uint32_t a), n, a)
  OP(verify_sect, (uint32_t d, uint32_t h, uint32_t c, uint32_t s, uint32_t n), d, h, c, s, n)
  OP(read_sect, (uint32_t d, uint32_t h, uint32_t c, uint32_t s, uint32_t n, void* b), d, h, c, s,
     n, b)
  OP(write_sect, (uint32_t d, uint32_t h, uint32_t c, uint32_t s, uint32_t n, const void* b), d, h,
     c, s, n, b)
  uint32_t get_disk_info(uint32_t d, uint32_t* h, uint32_t* c, uint32_t* s, uint32_t* z) override {
    // The four outputs get different values, so a caller that mixes up the pointers is noticed.
    RECORD(get_disk_info, d, h, c, s, z)
    *h = 1, *c = 2, *s = 3, *z = 4096;
    return answer;
  }
  OP(get_hdd_num, ())
  OP(get_fdd_num, ())
  OP(open_tmp_file, (char* b), b)
  OP(print_packer, (const char* n, uint32_t c), n, c)
  OP(print_virus, (const char* n, uint32_t t), n, t)
  OP(prompt_on, (uint32_t p), p)
  OP(open_win, (const char* m), m)
  OP(close_win, ())
  OP(mem_vir, (const char* n, uint32_t o, uint32_t s), n, o, s)
  OP(mem_grade, ())
  OP(read_mem, (uint32_t s, void* b, uint32_t z, uint32_t v), s, b, z, v)
  OP(write_mem, (const void* b, uint32_t d, uint32_t z, uint32_t v), b, d, z, v)
  OP(get_ifs, (uint32_t n, uint32_t* a), n, a)
  OP(query_mem, (uint32_t s, uint32_t n, uint32_t* b, uint32_t* l), s, n, b, l)
  OP(read_proc_mem, (uint32_t s, void* b, uint32_t z, uint32_t p), s, b, z, p)
  OP(write_proc_mem, (const void* b, uint32_t d, uint32_t z, uint32_t p), b, d, z, p)
  OP(query_proc_mem, (uint32_t s, uint32_t p, uint32_t* b, uint32_t* l), s, p, b, l)
  OP(init_proc, ())
  OP(close_proc, ())
  OP(get_proc_name, (uint32_t p, char* b), p, b)
  OP(print_proc_name, (const char* n), n)
  OP(end_proc_name, (const char* n), n)
  OP(terminate_proc, (uint32_t p), p)
  OP(get_addr, (const char* m, const char* f), m, f)
  OP(get_mod_base, (uint32_t p), p)
  OP(get_sys_base, ())
  OP(clean_registry, (const char* n, uint32_t t), n, t)
  OP(read_sect_lba, (uint32_t d, uint32_t s, uint32_t n, void* b), d, s, n, b)
  OP(write_sect_lba, (uint32_t d, uint32_t s, uint32_t n, const void* b), d, s, n, b)
  OP(call_nvshield, (uint32_t c, void* b), c, b)
  OP(call_nvshieldex, (uint32_t c, void* b, uint32_t s), c, b, s)
  OP(print_str, (const char* s), s)
  OP(unmap_memory, (void* a, uint32_t h), a, h)
  void* map_memory(void* a, uint32_t s, uint32_t h, uint32_t o, uint32_t f) override {
    // The result is a fixed non-null address instead of the answer field. It is only good for
    // comparing and must not be dereferenced.
    RECORD(map_memory, a, s, h, o, f)
    return reinterpret_cast<void*>(uintptr_t{0x5000});
  }
#undef OP
#undef RECORD
};

// A fresh directory, removed with everything in it.
class scratch_dir_t {
 public:
  scratch_dir_t() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nv-callbacks-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable data of pattern, which
    // afterwards holds the real directory name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~scratch_dir_t() {
    // The error_code overload reports a failed removal here instead of throwing a filesystem_error
    // out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // The path is returned by value, so a c_str() taken directly from the result is valid only until
  // the end of that expression. An absolute name would replace the directory instead of extending
  // it.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace nv::test

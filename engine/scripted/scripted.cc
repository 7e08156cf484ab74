// The scripted test engine: an engine image whose behaviour comes from a
// script, so that tests can drive the host down paths a well-behaved engine
// never takes. Never installed; built for ELF only (it uses raw Linux system
// calls for abort and sleep).
//
// Scripts are lines of words. An object whose first line is "NIVEX-SCRIPT"
// scripts its own scan; a base file starting so scripts load_base; and the
// environment variable NIVEX_SCRIPTED_INIT (commands separated by ';', read
// through the host's file callbacks from /proc/self/environ at each
// NIVEX_InitDll) scripts the engine itself. Commands are in docs/engine.md.
#include "host.h"
#include "nivex/engine_abi.h"
#include "util.h"

namespace nivex {
namespace {

constexpr uint32_t kScriptMax = 64 * 1024;
constexpr uint32_t kMaxLevels = 16;
constexpr uint32_t kMaxMembers = 16;

struct Member {
  char name[64];
  uint32_t size;
};

struct State {
  uint32_t api_version;
  bool init_fail;
  int32_t crash_at, abort_at, hang_at;  // dispatcher codes, -1: never
  uint32_t load_error;
  uint32_t load_records;
  // The current scan.
  uint32_t scan_status;
  bool changed_forever;
  char virus_name[256];
  uint32_t virus_type;
  bool has_virus;
  uint32_t archive_code;
  uint32_t depth_total, depth_open;
  Member members[kMaxMembers];
  uint32_t member_count;
  uint32_t next_member[kMaxLevels];
  uint32_t extract_status;
  uint32_t header_status;
  // Results of the callbacks of the script being run, for "$N" arguments.
  uint64_t results[16];
  uint32_t result_count;
};
constinit State g{};

// ---- raw system calls (x86-64 Linux) ----
long sys(long n, long a = 0, long b = 0, long c = 0) {
  long r;
  asm volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return r;
}
[[noreturn]] void do_crash() {
  // A real fault at a fixed low address; in asm so the optimiser cannot drop it.
  asm volatile("movl $1, 8" ::: "memory");
  for (;;) {
  }
}
[[noreturn]] void do_abort() {
  sys(62, sys(39), 6);  // kill(getpid(), SIGABRT)
  do_crash();
}
[[noreturn]] void do_hang() {
  for (;;) asm volatile("" ::: "memory");
}
void do_sleep(uint32_t ms) {
  struct {
    long sec, nsec;
  } t{long(ms / 1000), long(ms % 1000) * 1000000};
  sys(35, reinterpret_cast<long>(&t), 0);
}

// ---- words ----
bool word_eq(const char* w, uint32_t n, const char* lit) {
  return strlen(lit) == n && memcmp(w, lit, n) == 0;
}
uint64_t number(const char* w, uint32_t n) {
  uint64_t v = 0;
  uint32_t base = 10, i = 0;
  bool neg = n && w[0] == '-';
  if (neg) i = 1;
  if (n >= i + 2 && w[i] == '0' && (w[i + 1] == 'x' || w[i + 1] == 'X')) base = 16, i += 2;
  for (; i < n; ++i) {
    char c = w[i];
    uint32_t d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 :
                 c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (d >= base) break;
    v = v * base + d;
  }
  return neg ? uint64_t(-int64_t(v)) : v;
}

// Writes v in the base without leading zeros; returns the digits written.
uint32_t format_number(char* out, uint64_t v, uint32_t base) {
  char digits[24];
  uint32_t n = 0;
  do {
    uint32_t d = uint32_t(v % base);
    digits[n++] = char(d < 10 ? '0' + d : 'a' + d - 10);
    v /= base;
  } while (v);
  for (uint32_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

struct Words {
  const char* w[16];
  uint32_t n[16];
  uint32_t count;
};
void split(const char* line, uint32_t len, Words* out) {
  out->count = 0;
  for (uint32_t i = 0; i < len && out->count < 16;) {
    while (i < len && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    uint32_t s = i;
    while (i < len && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > s) out->w[out->count] = line + s, out->n[out->count++] = i - s;
  }
}

// "a,b,c" lists for container members.
uint32_t list_item(const char* w, uint32_t n, uint32_t index, const char** item) {
  uint32_t k = 0, s = 0;
  for (uint32_t i = 0; i <= n; ++i) {
    if (i == n || w[i] == ',') {
      if (k == index) {
        *item = w + s;
        return i - s;
      }
      ++k, s = i + 1;
    }
  }
  return 0;
}

void command(const Words& c) {
  if (c.count == 0) return;
  auto is = [&](const char* lit) { return word_eq(c.w[0], c.n[0], lit); };
  auto arg = [&](uint32_t i) -> uint64_t { return i < c.count ? number(c.w[i], c.n[i]) : 0; };
  if (is("api")) g.api_version = uint32_t(arg(1));
  else if (is("init_fail")) g.init_fail = true;
  else if (is("crash")) c.count > 1 ? void(g.crash_at = int32_t(arg(1))) : do_crash();
  else if (is("abort")) c.count > 1 ? void(g.abort_at = int32_t(arg(1))) : do_abort();
  else if (is("hang")) c.count > 1 ? void(g.hang_at = int32_t(arg(1))) : do_hang();
  else if (is("sleep")) do_sleep(uint32_t(arg(1)));
  else if (is("load_error")) g.load_error = uint32_t(arg(1));
  else if (is("records")) g.load_records = uint32_t(arg(1));
  else if (is("status")) g.scan_status |= uint32_t(arg(1));
  else if (is("changed")) g.changed_forever = true;
  else if (is("virus") && c.count >= 3) {
    copy_text(g.virus_name, sizeof g.virus_name, c.w[1], c.n[1]);
    g.virus_type = uint32_t(arg(2));
    g.has_virus = true;
    host_print_virus(g.virus_name, g.virus_type);
  } else if (is("packers") && c.count >= 3) {
    char name[64];
    copy_text(name, sizeof name, c.w[2], c.n[2]);
    for (uint64_t i = 0; i < arg(1); ++i) host_print_packer(name, 1);
  } else if (is("print") && c.count >= 2) {
    char text[256];
    copy_text(text, sizeof text, c.w[1], c.n[1]);
    host_print_str(text);
  } else if (is("callback") && c.count >= 2) {
    // Arguments: numbers, "s:TEXT" for a heap string, "$N" for the result of the
    // script's N-th callback (from 0), "$N^" for it rounded down to its 4 KiB page.
    uint64_t a[6] = {};
    char* strings[6] = {};
    for (uint32_t i = 0; i < 6 && i + 2 < c.count; ++i) {
      const char* w = c.w[i + 2];
      uint32_t n = c.n[i + 2];
      if (n >= 2 && w[0] == 's' && w[1] == ':') {
        strings[i] = static_cast<char*>(host_alloc_zero(4097));
        if (strings[i]) copy_text(strings[i], 4097, w + 2, n - 2);
        a[i] = reinterpret_cast<uintptr_t>(strings[i]);
      } else if (n >= 2 && w[0] == '$') {
        uint64_t k = number(w + 1, n - 1);
        a[i] = k < g.result_count ? g.results[k] : 0;
        if (w[n - 1] == '^') a[i] &= ~uint64_t(0xFFF);
      } else {
        a[i] = number(w, n);
      }
    }
    uint64_t r = host_call(uint32_t(arg(1)), a[0], a[1], a[2], a[3], a[4], a[5]);
    for (char* s : strings) host_free(s);
    // "callback N: 0x..." through NivexPrintStr, N counting from 0.
    char line[64] = "callback ";
    uint32_t at = 9;
    at += format_number(line + at, g.result_count, 10);
    line[at++] = ':', line[at++] = ' ', line[at++] = '0', line[at++] = 'x';
    at += format_number(line + at, r, 16);
    line[at] = 0;
    host_print_str(line);
    if (g.result_count < sizeof g.results / sizeof g.results[0]) g.results[g.result_count++] = r;
  } else if (is("container") && c.count >= 2) {
    // container DEPTH [code=N] [names=a,b] [sizes=1,2] [extract=HEX] [header=HEX]
    g.depth_total = uint32_t(min_of<uint64_t>(arg(1), kMaxLevels));
    g.archive_code = 1;
    g.member_count = 1;
    copy_text(g.members[0].name, sizeof g.members[0].name, "member", 6);
    for (uint32_t i = 2; i < c.count; ++i) {
      const char* w = c.w[i];
      uint32_t n = c.n[i];
      const char* eq = w;
      while (eq < w + n && *eq != '=') ++eq;
      if (eq == w + n) continue;
      uint32_t kn = uint32_t(eq - w), vn = n - kn - 1;
      const char* v = eq + 1;
      if (word_eq(w, kn, "code")) g.archive_code = uint32_t(number(v, vn));
      else if (word_eq(w, kn, "extract")) g.extract_status = uint32_t(number(v, vn));
      else if (word_eq(w, kn, "header")) g.header_status = uint32_t(number(v, vn));
      else if (word_eq(w, kn, "names")) {
        const char* item;
        g.member_count = 0;
        for (uint32_t k = 0; k < kMaxMembers; ++k) {
          uint32_t len = list_item(v, vn, k, &item);
          if (!len) break;
          copy_text(g.members[k].name, sizeof g.members[k].name, item, len);
          ++g.member_count;
        }
      } else if (word_eq(w, kn, "sizes")) {
        const char* item;
        for (uint32_t k = 0; k < kMaxMembers; ++k) {
          uint32_t len = list_item(v, vn, k, &item);
          if (!len) break;
          g.members[k].size = uint32_t(number(item, len));
        }
      }
    }
    if (g.depth_total) g.scan_status |= kStatusArchive;
  }
}

void run_script(const char* text, uint32_t len, char separator) {
  g.result_count = 0;
  for (uint32_t i = 0; i < len;) {
    uint32_t s = i;
    while (i < len && text[i] != separator && text[i] != '\n') ++i;
    Words w;
    split(text + s, i - s, &w);
    command(w);
    ++i;
  }
}

// Reads a file through the host; returns the heap copy (caller frees) or null.
char* read_all(const char* path, uint32_t* len) {
  char* p = host_strdup(path, strlen(path));
  Handle h = p ? host_open(p, kOpenRead) : kNoHandle;
  host_free(p);
  if (h == kNoHandle) return nullptr;
  auto* buf = static_cast<char*>(host_alloc(kScriptMax));
  uint32_t got = 0;
  while (buf && got < kScriptMax) {
    uint32_t n = host_read(h, buf + got, kScriptMax - got);
    if (n == kFailure || n == 0) break;
    got += n;
  }
  host_close(h);
  *len = got;
  return buf;
}

// Runs the script of bytes that start with the marker line; the script
// ends at the first NUL.
void run_marked_script(const char* text, uint32_t len) {
  constexpr char kMarker[] = "NIVEX-SCRIPT\n";
  constexpr uint32_t kMarkerLen = sizeof kMarker - 1;
  if (!text || len < kMarkerLen || memcmp(text, kMarker, kMarkerLen) != 0) return;
  uint32_t end = kMarkerLen;
  while (end < len && text[end]) ++end;
  run_script(text + kMarkerLen, end - kMarkerLen, '\n');
}

void run_file_script(const char* path) {
  uint32_t len;
  char* text = read_all(path, &len);
  run_marked_script(text, len);
  host_free(text);
}

void run_environment_script() {
  uint32_t len;
  char* env = read_all("/proc/self/environ", &len);
  if (!env) return;
  constexpr char kKey[] = "NIVEX_SCRIPTED_INIT=";
  for (uint32_t i = 0; i < len;) {
    uint32_t s = i;
    while (i < len && env[i]) ++i;
    if (i - s >= sizeof kKey - 1 && memcmp(env + s, kKey, sizeof kKey - 1) == 0)
      run_script(env + s + sizeof kKey - 1, i - s - (sizeof kKey - 1), ';');
    ++i;
  }
  host_free(env);
}

void reset_scan() {
  uint32_t keep_api = g.api_version;
  int32_t c = g.crash_at, a = g.abort_at, h = g.hang_at;
  g = State{};
  g.api_version = keep_api, g.crash_at = c, g.abort_at = a, g.hang_at = h;
}

// The script is read again on every pass, so "changed" answers every rescan.
uint32_t scan_file(const char* path) {
  reset_scan();
  g.changed_forever = false;
  run_file_script(path);
  return g.scan_status | (g.changed_forever ? uint32_t(kStatusChanged) : 0u);
}

// A boot record scripts its own scan the same way.
uint32_t scan_boot(const char* data, uint32_t size) {
  reset_scan();
  g.changed_forever = false;
  run_marked_script(data, size);
  return g.scan_status | (g.changed_forever ? uint32_t(kStatusChanged) : 0u);
}

uint32_t next_header(ArchiveItem* item) {
  if (!g.depth_open) return kFailure;
  uint32_t& next = g.next_member[g.depth_open - 1];
  if (next >= g.member_count) return kStatusWalkEnd;
  const Member& m = g.members[next++];
  copy_text(item->name, kItemNameSize, m.name, strlen(m.name));
  item->len = m.size;
  item->compressed_len = m.size;
  return g.header_status;
}

uint32_t extract(ArchiveItem*) {
  if (!g.depth_open) return kFailure;
  // The first member of every level but the deepest is the next container.
  bool nested = g.next_member[g.depth_open - 1] == 1 && g.depth_open < g.depth_total;
  return g.extract_status | (nested ? uint32_t(kStatusArchive) : 0u);
}

uint32_t NIVEX_ABI dispatch(uint64_t, uint32_t code, uint64_t a0, uint64_t a1, uint64_t a2,
                            uint64_t a3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
  if (int32_t(code) == g.crash_at) do_crash();
  if (int32_t(code) == g.abort_at) do_abort();
  if (int32_t(code) == g.hang_at) do_hang();
  auto* p = reinterpret_cast<char*>(static_cast<uintptr_t>(a2));
  switch (code) {
    case kLoadBase: {
      g.load_error = 0, g.load_records = 1;
      run_file_script(reinterpret_cast<char*>(static_cast<uintptr_t>(a0)));
      return g.load_error ? 0 : g.load_records;
    }
    case kEndLoadBases:
    case kUnloadBases:
    case kUnloadEngine:
    case kScanMemory:
      return 0;
    case kScanFile:
      return p ? scan_file(p) : kFailure;
    case kScanBoot:
      return scan_boot(p, 512);
    case kScanBootLba:
      return scan_boot(p, uint32_t(a3));
    case kUnknownVirusType:
      return kUnknownVirus;
    case kGetEngineVersion:
      return 1;
    case kGetApiVersion:
      return g.api_version ? g.api_version : kApiVersion;
    case kGetVirusInfo: {
      if (!g.has_virus || !a0) return kFailure;
      auto* out = reinterpret_cast<char*>(static_cast<uintptr_t>(a0));
      copy_text(out, kVirusInfoBufferSize, g.virus_name, strlen(g.virus_name));
      return g.virus_type;
    }
    case kGetExtInfo:
      if (uint32_t(a0) == kExtInfoLastError) return g.load_error;
      return uint32_t(a0) == kExtInfoNoZeroMemory ? 1 : kFailure;
    case kLastArchiveName: {
      auto* out = reinterpret_cast<char*>(static_cast<uintptr_t>(a0));
      if (out) copy_text(out, kArchiveNameBufferSize, "SCRIPTED", 8);
      return g.archive_code;
    }
    case kOpenArchive:
      if (g.depth_open >= g.depth_total) return kFailure;
      g.next_member[g.depth_open++] = 0;
      return 0;
    case kGetNextFileHeader:
      return next_header(reinterpret_cast<ArchiveItem*>(static_cast<uintptr_t>(a0)));
    case kExtractAndTestNextFile:
      return extract(reinterpret_cast<ArchiveItem*>(static_cast<uintptr_t>(a0)));
    case kCloseArchive:
      if (!g.depth_open) return kFailure;
      --g.depth_open;
      return 0;
    default:
      (void)a1;
      return kFailure;
  }
}

}  // namespace
}  // namespace nivex

extern "C" {

__attribute__((visibility("default"))) extern const uint32_t engine_version = 1;
__attribute__((visibility("default"))) extern const char engine_build[] = "scripted";

__attribute__((visibility("default"))) nivex::Dispatcher NIVEX_InitDll(
    const nivex::CallbackEntry* table, uint32_t count, const nivex::EnvironmentBlock*, uint32_t) {
  using namespace nivex;
  if (!table || count < kCallbackSlots) return nullptr;
  host_install(table, count);
  g.crash_at = g.abort_at = g.hang_at = -1;
  g.api_version = 0;
  g.init_fail = false;
  run_environment_script();
  return g.init_fail ? nullptr : &dispatch;
}

}  // extern "C"

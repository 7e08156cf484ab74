/*
 * Turns each request of the engine into a call through a private copy of the host's callback
 * table. Until host_install has filled that copy its slots are zero, and call answers kFailure for
 * them. The typed wrappers widen their arguments to 64 bits, put them in the order the slot
 * expects, and narrow the answer to 32 bits, a pointer or a yes or no. Text to be reported is
 * first copied into host memory and freed once the callback returns.
 */
#include "host.h"

#include "util.h"

namespace nivex {
namespace {

// Every callback is called through one type: the context value, then up to six
// arguments. Surplus arguments are harmless under the calling convention (the
// caller owns them), so one type serves slots of any arity.
using Callback = uint64_t(NIVEX_ABI*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t);

// A copy of the host's table; zero-initialised, refreshed by each NIVEX_InitDll.
CallbackEntry g_table[kCallbackSlots];
// Only host_ready reads this; call relies on the slot's address instead.
bool g_ready;

uint64_t call(uint32_t slot, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0,
              uint64_t a4 = 0, uint64_t a5 = 0) {
  // A slot the host left empty fails like a callback that reports an error, instead of jumping to
  // address 0.
  if (slot >= kCallbackSlots || g_table[slot].address == 0) return kFailure;
  auto fn = reinterpret_cast<Callback>(g_table[slot].address);
  return fn(0, a0, a1, a2, a3, a4, a5);
}

uint64_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
uint32_t low(uint64_t v) { return static_cast<uint32_t>(v); }

// Addresses come back as 64-bit values; the host's 32-bit failure value may
// arrive zero-extended or sign-extended.
void* address_result(uint64_t v) {
  if (v == 0 || v == 0xFFFFFFFFull || v == ~0ull) return nullptr;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(v));
}

}  // namespace

void host_install(const CallbackEntry* table, uint32_t count) {
  uint32_t n = count < kCallbackSlots ? count : kCallbackSlots;
  memset(g_table, 0, sizeof g_table);
  for (uint32_t i = 0; i < n; ++i) g_table[i] = table[i];
  g_ready = true;
}

bool host_ready() { return g_ready; }

void* host_alloc(size_t size) {
  // Zero is refused, so a null result always means failure, and the upper limit keeps the size
  // within 32 bits.
  if (size == 0 || size > 0xFFFFFFF0u) return nullptr;
  return address_result(call(kSlotMalloc, size));
}

void* host_alloc_zero(size_t size) {
  void* p = host_alloc(size);
  if (p) memset(p, 0, size);
  return p;
}

void host_free(void* p) {
  if (p) call(kSlotFree, addr(p));
}

char* host_strdup(const char* s, size_t n) {
  // s needs no terminator, since n alone sets the length. An n of 0 still allocates one byte, for
  // the final zero.
  auto* p = static_cast<char*>(host_alloc(n + 1));
  if (!p) return nullptr;
  memcpy(p, s, n);
  p[n] = 0;
  return p;
}

Handle host_open(const char* path, uint32_t mode) {
  return low(call(kSlotOpenFile, addr(path), mode));
}

Handle host_open_temp(char* name_buffer) { return low(call(kSlotOpenTempFile, addr(name_buffer))); }

uint32_t host_close(Handle h) { return low(call(kSlotCloseFile, h)); }

uint32_t host_read(Handle h, void* buf, uint32_t size) {
  return low(call(kSlotReadFile, h, addr(buf), size));
}

uint32_t host_write(Handle h, const void* buf, uint32_t size) {
  return low(call(kSlotWriteFile, h, addr(buf), size));
}

uint32_t host_seek(Handle h, uint32_t offset) {
  return low(call(kSlotSeekFromStart, h, offset));
}

uint32_t host_size(Handle h) { return low(call(kSlotGetFileSize, h)); }

const uint8_t* host_map(Handle h, uint32_t size, uint32_t offset) {
  // The slot takes the size before the handle, the reverse of this wrapper's order.
  return static_cast<const uint8_t*>(address_result(call(kSlotMapMemory, 0, size, h, offset, 0)));
}

uint32_t host_unmap(Handle h, const void* p) { return low(call(kSlotUnmapMemory, addr(p), h)); }

uint32_t host_delete(const char* path) { return low(call(kSlotDeleteFile, addr(path))); }

uint32_t host_write_sectors_lba(uint32_t drive, uint32_t sector, uint32_t count, void* buf) {
  return low(call(kSlotWritePhysSectorLba, drive, sector, count, addr(buf)));
}

uint32_t host_write_sectors_chs(uint32_t drive, uint32_t head, uint32_t cylinder, uint32_t sector,
                                uint32_t count, void* buf) {
  return low(call(kSlotWriteSectors, drive, head, cylinder, sector, count, addr(buf)));
}

bool host_disk_sector_size(uint32_t drive, uint32_t* sector_size) {
  // The four results are written to heap memory, not the stack, as host.h requires for callback
  // buffers.
  auto* out = static_cast<uint32_t*>(host_alloc_zero(4 * sizeof(uint32_t)));
  if (!out) return false;
  // Success is 0 here, and the fourth value is the sector size. The buffer starts zeroed, so a
  // host that reports success without filling it in still gives false.
  bool ok = low(call(kSlotGetDiskInfo, drive, addr(out), addr(out + 1), addr(out + 2),
                     addr(out + 3))) == 0 && out[3] != 0;
  // On failure the caller's value is left untouched.
  if (ok) *sector_size = out[3];
  host_free(out);
  return ok;
}

void host_print_virus(const char* name, uint32_t type) {
  char* copy = host_strdup(name, strlen(name));
  // Without memory for the copy, the finding is not printed and the caller is not told.
  if (!copy) return;
  call(kSlotPrintVirusName, addr(copy), type, 0);
  host_free(copy);
}

bool host_print_packer(const char* name, uint32_t type) {
  char* copy = host_strdup(name, strlen(name));
  if (!copy) return false;
  // Exactly 1 means yes. Any other answer, like a failed copy above, means the packed content is
  // not looked into.
  bool yes = low(call(kSlotPrintPackerName, addr(copy), type, 0)) == 1;
  host_free(copy);
  return yes;
}

bool host_prompt(uint32_t prompt) { return low(call(kSlotPromptOn, prompt, 0)) == 1; }

void host_print_str(const char* text) {
  char* copy = host_strdup(text, strlen(text));
  if (!copy) return;
  call(kSlotPrintStr, addr(copy));
  host_free(copy);
}

// Returns the full 64-bit answer, and copies no strings: the caller must pass pointers the host
// can use. A slot number out of range gives kFailure.
uint64_t host_call(uint32_t slot, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                   uint64_t a5) {
  return call(slot, a0, a1, a2, a3, a4, a5);
}

}  // namespace nivex

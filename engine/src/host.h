// The engine's only way out: typed wrappers around the callback table the host
// passed to NIVEX_InitDll. Every file, disk, memory and reporting action of the
// engine goes through here, so the image works the same under every I/O variant
// of the host (plain descriptors, buffered streams, or a remote client).
//
// Strings and buffers handed to callbacks always live in engine heap memory: a
// remote host may forward them, and only the heap is guaranteed to be below 4 GiB.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nivex/engine_abi.h"

namespace nivex {

using Handle = uint32_t;
inline constexpr Handle kNoHandle = 0xFFFFFFFFu;

// Installs the table; called by NIVEX_InitDll each time the host initialises us.
void host_install(const CallbackEntry* table, uint32_t count);
bool host_ready();

// Memory. Null on failure.
void* host_alloc(size_t size);
void* host_alloc_zero(size_t size);
void host_free(void* p);
char* host_strdup(const char* s, size_t n);

// Files. Results are kFailure (or kNoHandle) on error.
Handle host_open(const char* path, uint32_t mode);
Handle host_open_temp(char* name_buffer);  // name_buffer: at least 4096 bytes of heap
uint32_t host_close(Handle h);
uint32_t host_read(Handle h, void* buf, uint32_t size);
uint32_t host_write(Handle h, const void* buf, uint32_t size);
uint32_t host_seek(Handle h, uint32_t offset);  // from the start; offset below 2 GiB
uint32_t host_size(Handle h);                   // leaves the position undefined
uint32_t host_delete(const char* path);
// A read-only view of size bytes of the file from offset, a multiple of the
// page size; null where the host cannot or will not map it.
const uint8_t* host_map(Handle h, uint32_t size, uint32_t offset);
uint32_t host_unmap(Handle h, const void* p);

// Disks.
uint32_t host_write_sectors_lba(uint32_t drive, uint32_t sector, uint32_t count, void* buf);
uint32_t host_write_sectors_chs(uint32_t drive, uint32_t head, uint32_t cylinder,
                                uint32_t sector, uint32_t count, void* buf);
bool host_disk_sector_size(uint32_t drive, uint32_t* sector_size);

// Reporting. Names are copied to the heap before the call.
void host_print_virus(const char* name, uint32_t type);
bool host_print_packer(const char* name, uint32_t type);  // false: do not look inside
bool host_prompt(uint32_t prompt);
void host_print_str(const char* text);

// Raw access for the scripted engine: any slot with up to six arguments.
uint64_t host_call(uint32_t slot, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3,
                   uint64_t a4, uint64_t a5);

}  // namespace nivex

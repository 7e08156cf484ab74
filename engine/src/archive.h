// The engine's side of container walking: the archive operations of the
// dispatcher and the probe that tells whether a scanned object is a container.
// Formats and the stack of open containers belong to containers/; this file
// adapts them to the host's callbacks.
#pragma once

#include <stdint.h>

#include "host.h"
#include "nivex/engine_abi.h"

namespace nivex {

// Forgets any container state left from the previous top-level object.
void archive_reset();

// Whether members found infected are to be reported as not cured.
void archive_set_cure(bool cure);

// Whether the object behind h (at path) is a container the walk can open; if
// so it becomes the object the next open_archive opens, and the handle is the
// walk's (closed at the end of the walk).
bool archive_probe(Handle h, const char* path);

uint32_t archive_last_name(char* buffer);  // kArchiveNameBufferSize bytes
uint32_t archive_open(uint32_t check);
uint32_t archive_next_header(ArchiveItem* item);
uint32_t archive_extract(ArchiveItem* item, uint32_t heuristic);
uint32_t archive_close(ArchiveItem* item);

}  // namespace nivex

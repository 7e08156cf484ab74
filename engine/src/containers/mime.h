// Internet mail (RFC 5322 headers, MIME multipart bodies) as a container of its leaf parts.
#pragma once

#include "format.h"

namespace nvc {

struct mime_t;

// Whether the object starts with a mail header block that has a MIME field (MIME-Version,
// Content-Type or Content-Transfer-Encoding) and a mail field (From, To, Subject, Date,
// Received, Message-ID or Return-Path). Reads at most the first 64 KiB.
bool mime_detect(const allocator_t& a, const source_t& src);

uint32_t mime_open(const allocator_t& a, const source_t& src, mime_t** out);

// The leaf parts in document order: attachments and text bodies alike. A part is named by its
// filename (Content-Disposition) or name (Content-Type) parameter, else "part<N>". Sizes are
// those of the encoded part, an upper bound of the decoded size.
uint32_t mime_next(mime_t* m, budget_t* b, member_t* out);

// Writes the part decoded (base64, quoted-printable, or as it is).
uint32_t mime_extract(mime_t* m, budget_t* b, const sink_t& out);

void mime_close(mime_t* m);

}  // namespace nvc

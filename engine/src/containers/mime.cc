// MIME mail reader.
//
// A mail is a header block, a blank line and a body. A multipart body (RFC 2046) is split by
// delimiter lines "--" boundary, the last one "--" boundary "--"; each part has its own
// header block and may itself be multipart with its own boundary. The members of the
// container are the leaf parts; a message/rfc822 part is a leaf too, and is opened again as a
// mail of its own when the engine finds it is one, so nested mails count as nested mail
// levels for the host.
//
// The reader streams: it never holds the mail, only a 64 KiB window of it, one line's first
// 1 KiB, the header fields it needs and the stack of open boundaries. Each call of mime_next
// reads forward to the next leaf and then to the line that ends it, so that line is where
// the next call resumes. A delimiter of an outer multipart also closes the inner ones left
// open, as the RFC requires boundaries not to be prefixes of one another; an unterminated
// part ends at the end of the file.
//
// Decoding happens on extraction: base64 (characters outside the alphabet are skipped, and
// decoding resumes after padding so that concatenated blocks are not lost) and
// quoted-printable (soft line breaks, =XX escapes, a stray "=" kept as it is). Both decode
// to at most as many bytes as they read, so the encoded size is a safe limit.
#include "mime.h"

namespace nvc {
namespace {

constexpr size_t kBuf = 65536;
constexpr size_t kView = 1024;        // bytes of a line kept for inspection
constexpr size_t kValue = 2048;       // bytes of an unfolded header value kept
constexpr unsigned kMaxDepth = 16;    // nested multiparts
constexpr size_t kBoundaryMax = 200;  // RFC 2046 allows 70
constexpr unsigned kMaxHeaderLines = 1000;
constexpr uint64_t kDetectBytes = 65536;

enum encoding_t { ENC_RAW, ENC_BASE64, ENC_QP };
enum field_t { F_TYPE, F_ENCODING, F_DISPOSITION, F_COUNT, F_NONE = F_COUNT };

struct line_t {
  uint64_t start, next;  // first byte, first byte of the following line
  uint64_t len;          // without the line break
  uint32_t eol;          // 0, 1 or 2 bytes of line break
  size_t tlen;           // bytes of text kept (min(len, kView))
  uint8_t text[kView];
};

struct headers_t {
  char value[F_COUNT][kValue];
  size_t len[F_COUNT];
  unsigned fields;  // header fields seen
  bool mime_field, mail_field;
};

}  // namespace

struct mime_t {
  allocator_t a;
  const source_t* src;
  uint64_t limit;  // bytes of the source the reader may look at
  uint8_t* buf;
  uint64_t buf_off;
  size_t buf_len;
  bool read_failed;
  line_t line;
  headers_t hdr;

  int state;  // 0 top headers not read, 1 walking the body, 2 done
  uint64_t pos;
  unsigned depth;
  uint8_t boundary[kMaxDepth][kBoundaryMax];
  size_t blen[kMaxDepth];
  unsigned parts;

  bool have;
  uint64_t start, end;
  encoding_t enc;
};

namespace {

bool is_space(uint8_t c) { return c == ' ' || c == '\t'; }

bool read_line(mime_t* m, uint64_t pos, line_t* l) {
  if (pos >= m->limit || m->read_failed) return false;
  l->start = pos;
  l->tlen = 0;
  uint64_t p = pos;
  uint8_t last = 0;
  bool nl = false;
  while (p < m->limit) {
    if (p < m->buf_off || p >= m->buf_off + m->buf_len) {
      bytes_t w = source_window(*m->src, p, m->buf, static_cast<size_t>(min64(kBuf, m->limit - p)));
      if (w.size == 0) {
        m->read_failed = true;
        return false;
      }
      m->buf_off = p;
      m->buf_len = w.size;
    }
    size_t at = static_cast<size_t>(p - m->buf_off);
    bytes_t avail{m->buf + at, m->buf_len - at};
    size_t i = 0;
    while (i < avail.size && avail.data[i] != '\n') ++i;
    size_t keep = i < kView - l->tlen ? i : kView - l->tlen;
    __builtin_memcpy(l->text + l->tlen, avail.data, keep);
    l->tlen += keep;
    if (i) last = avail.data[i - 1];
    p += i;
    if (i < avail.size) {
      nl = true;
      break;
    }
  }
  l->len = p - pos;
  l->next = nl ? p + 1 : p;
  l->eol = nl ? 1 : 0;
  if (nl && l->len && last == '\r') {
    l->len--;
    l->eol = 2;
  }
  if (l->tlen > l->len) l->tlen = static_cast<size_t>(l->len);
  return true;
}

// Level of the boundary this line is a delimiter of (innermost first), or -1.
int delimiter(const mime_t* m, const line_t* l, bool* close) {
  if (l->tlen < 2 || l->tlen != l->len || l->text[0] != '-' || l->text[1] != '-') return -1;
  bytes_t t{l->text, l->tlen};
  for (int k = static_cast<int>(m->depth) - 1; k >= 0; --k) {
    size_t bl = m->blen[k];
    if (!t.equals(2, m->boundary[k], bl)) continue;
    size_t i = 2 + bl;
    *close = t.equals(i, "--", 2);
    if (*close) i += 2;
    while (i < t.size && is_space(t.data[i])) ++i;
    if (i == t.size) return k;
  }
  return -1;
}

void append_value(headers_t* h, field_t f, const uint8_t* p, size_t n) {
  size_t room = kValue - 1 - h->len[f];
  if (n > room) n = room;
  __builtin_memcpy(h->value[f] + h->len[f], p, n);
  h->len[f] += n;
  h->value[f][h->len[f]] = 0;
}

bool name_is(const uint8_t* p, size_t n, const char* lower) {
  size_t k = 0;
  while (lower[k]) ++k;
  return n == k && equals_nocase(p, lower, n);
}

// Reads a header block from pos; returns where the body starts. A line that is not a header
// field ends the block there (malformed mail: the line is body), and so does a delimiter of
// an open multipart (a part without body).
uint64_t parse_headers(mime_t* m, uint64_t pos, bool top) {
  headers_t* h = &m->hdr;
  __builtin_memset(h->len, 0, sizeof h->len);
  for (unsigned f = 0; f < F_COUNT; ++f) h->value[f][0] = 0;
  h->fields = 0;
  h->mime_field = h->mail_field = false;
  line_t* l = &m->line;
  field_t cur = F_NONE;
  unsigned lines = 0;
  uint64_t p = pos;
  while (read_line(m, p, l)) {
    if (l->len == 0) return l->next;
    if (lines++ == kMaxHeaderLines) return p;
    bytes_t t{l->text, l->tlen};
    if (top && lines == 1 && t.equals(0, "From ", 5)) {  // mbox separator
      p = l->next;
      continue;
    }
    if (is_space(t.data[0])) {
      if (cur != F_NONE) append_value(h, cur, t.data, t.size);
      p = l->next;
      continue;
    }
    bool close;
    if (delimiter(m, l, &close) >= 0) return p;
    size_t i = 0;
    while (i < t.size && t.data[i] != ':' && t.data[i] > 32 && t.data[i] < 127) ++i;
    if (i == 0 || i == t.size || t.data[i] != ':') return p;
    h->fields++;
    cur = F_NONE;
    if (name_is(t.data, i, "content-type"))
      cur = F_TYPE;
    else if (name_is(t.data, i, "content-transfer-encoding"))
      cur = F_ENCODING;
    else if (name_is(t.data, i, "content-disposition"))
      cur = F_DISPOSITION;
    if (cur != F_NONE || name_is(t.data, i, "mime-version")) h->mime_field = true;
    static constexpr const char* kMailFields[] = {"from",     "to",         "subject",    "date",
                                                  "received", "message-id", "return-path"};
    for (const char* f : kMailFields)
      if (name_is(t.data, i, f)) h->mail_field = true;
    if (cur != F_NONE) {
      h->len[cur] = 0;
      append_value(h, cur, t.data + i + 1, t.size - i - 1);
    }
    p = l->next;
  }
  return m->read_failed ? p : m->limit;
}

bool starts_nocase(const char* v, size_t n, const char* lower) {
  size_t i = 0;
  while (i < n && is_space(static_cast<uint8_t>(v[i]))) ++i;
  size_t k = 0;
  while (lower[k]) ++k;
  return n - i >= k && equals_nocase(reinterpret_cast<const uint8_t*>(v + i), lower, k);
}

int hex(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Value of parameter key (lower case) of a structured header value, into out (cap bytes with
// the NUL); returns its length, 0 when absent. Knows quoted strings and the RFC 2231 forms
// key*=charset'lang'%XX and key*0=, key*1*=, ... (segments taken in the order they appear).
size_t get_param(const char* v, size_t n, const char* key, char* out, size_t cap) {
  size_t klen = 0;
  while (key[klen]) ++klen;
  size_t plain = 0, ext = 0;
  bool have_ext = false;
  char* ext_buf = out;  // the extended form wins; the plain value is kept only while none
  char tmp[kValue];
  size_t i = 0;
  for (;;) {
    while (i < n && v[i] != ';') {
      if (v[i] == '"') {
        for (++i; i < n && v[i] != '"'; ++i)
          if (v[i] == '\\') ++i;
      }
      ++i;
    }
    if (i >= n) break;
    ++i;
    while (i < n && is_space(static_cast<uint8_t>(v[i]))) ++i;
    size_t a = i;
    while (i < n && v[i] != '=' && v[i] != ';' && !is_space(static_cast<uint8_t>(v[i]))) ++i;
    size_t alen = i - a;
    while (i < n && is_space(static_cast<uint8_t>(v[i]))) ++i;
    if (i >= n || v[i] != '=') continue;
    ++i;
    while (i < n && is_space(static_cast<uint8_t>(v[i]))) ++i;
    size_t tl = 0;
    if (i < n && v[i] == '"') {
      for (++i; i < n && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < n) ++i;
        if (tl < sizeof tmp) tmp[tl++] = v[i];
      }
      if (i < n) ++i;
    } else {
      while (i < n && v[i] != ';' && !is_space(static_cast<uint8_t>(v[i])))
        if (tl < sizeof tmp)
          tmp[tl++] = v[i++];
        else
          ++i;
    }
    const uint8_t* attr = reinterpret_cast<const uint8_t*>(v + a);
    if (alen < klen || !equals_nocase(attr, key, klen)) continue;
    if (alen == klen) {
      if (!have_ext) {
        plain = tl < cap - 1 ? tl : cap - 1;
        __builtin_memcpy(out, tmp, plain);
      }
      continue;
    }
    // key*, key*N or key*N*
    if (attr[klen] != '*') continue;
    size_t s = klen + 1;
    bool segment = s < alen && attr[s] >= '0' && attr[s] <= '9';
    bool first = !segment || (attr[s] == '0' && (s + 1 == alen || attr[s + 1] == '*'));
    bool encoded = attr[alen - 1] == '*' || !segment;
    if (first) ext = 0;
    have_ext = true;
    size_t k = 0;
    if (first && encoded) {  // skip charset'language'
      int quotes = 0;
      while (k < tl && quotes < 2)
        if (tmp[k++] == '\'') ++quotes;
      if (quotes < 2) k = 0;
    }
    for (; k < tl && ext < cap - 1; ++k) {
      int h1, h2;
      if (encoded && tmp[k] == '%' && k + 2 < tl &&
          (h1 = hex(static_cast<uint8_t>(tmp[k + 1]))) >= 0 &&
          (h2 = hex(static_cast<uint8_t>(tmp[k + 2]))) >= 0) {
        ext_buf[ext++] = static_cast<char>(h1 << 4 | h2);
        k += 2;
      } else {
        ext_buf[ext++] = tmp[k];
      }
    }
  }
  size_t len = have_ext ? ext : plain;
  out[len] = 0;
  return len;
}

// Sets up the leaf [start, end) described by the current headers.
uint32_t leaf(mime_t* m, budget_t* b, member_t* out, uint64_t start, uint64_t end) {
  if (!take_entry(b)) {
    m->state = 2;
    return ST_NO_MEMORY;
  }
  headers_t* h = &m->hdr;
  m->parts++;
  size_t n = get_param(h->value[F_DISPOSITION], h->len[F_DISPOSITION], "filename", out->name,
                       kNameMax + 1);
  if (n == 0) n = get_param(h->value[F_TYPE], h->len[F_TYPE], "name", out->name, kNameMax + 1);
  if (n == 0) {
    char num[16];
    size_t d = 0;
    for (unsigned v = m->parts; v; v /= 10) num[d++] = static_cast<char>('0' + v % 10);
    const char kPart[] = "part";
    for (n = 0; kPart[n]; ++n) out->name[n] = kPart[n];
    while (d) out->name[n++] = num[--d];
    out->name[n] = 0;
  }
  const char* e = h->value[F_ENCODING];
  size_t el = h->len[F_ENCODING];
  m->enc = starts_nocase(e, el, "base64")             ? ENC_BASE64
           : starts_nocase(e, el, "quoted-printable") ? ENC_QP
                                                      : ENC_RAW;
  m->start = start;
  m->end = end;
  out->size = out->packed_size = end - start;
  m->have = true;
  return ST_OK;
}

// Pushes the boundary of a multipart part; false when the part is not one (or too deep).
bool push_multipart(mime_t* m) {
  headers_t* h = &m->hdr;
  if (m->depth == kMaxDepth || !starts_nocase(h->value[F_TYPE], h->len[F_TYPE], "multipart/"))
    return false;
  char b[kBoundaryMax + 1];
  size_t n = get_param(h->value[F_TYPE], h->len[F_TYPE], "boundary", b, sizeof b);
  if (n == 0) return false;
  __builtin_memcpy(m->boundary[m->depth], b, n);
  m->blen[m->depth++] = n;
  return true;
}

struct decoder_t {
  const sink_t* out;
  uint8_t buf[4096];
  size_t n;
  bool failed;
  uint32_t quantum;  // base64: bits gathered; qp: pending first hex digit
  int count;         // base64: characters in quantum; qp: state
};

void put(decoder_t* d, uint8_t c) {
  if (d->n == sizeof d->buf) {
    if (d->out->write(d->out->ctx, d->buf, d->n) != 0) d->failed = true;
    d->n = 0;
  }
  d->buf[d->n++] = c;
}

int base64_value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return c == '=' ? -2 : -1;
}

void base64_byte(decoder_t* d, uint8_t c) {
  int v = base64_value(c);
  if (v == -1) return;
  if (v == -2) {  // padding: emit what the quantum holds, start afresh
    if (d->count == 2) put(d, static_cast<uint8_t>(d->quantum >> 4));
    if (d->count == 3) {
      put(d, static_cast<uint8_t>(d->quantum >> 10));
      put(d, static_cast<uint8_t>(d->quantum >> 2));
    }
    d->quantum = 0;
    d->count = 0;
    return;
  }
  d->quantum = d->quantum << 6 | static_cast<uint32_t>(v);
  if (++d->count == 4) {
    put(d, static_cast<uint8_t>(d->quantum >> 16));
    put(d, static_cast<uint8_t>(d->quantum >> 8));
    put(d, static_cast<uint8_t>(d->quantum));
    d->quantum = 0;
    d->count = 0;
  }
}

// States: 0 text, 1 after "=", 2 after "=" and one hex digit, 3 after "=" CR.
void qp_byte(decoder_t* d, uint8_t c) {
  switch (d->count) {
    case 1:
      if (c == '\r') {
        d->count = 3;
        return;
      }
      if (c == '\n') {
        d->count = 0;
        return;
      }
      if (hex(c) >= 0) {
        d->quantum = c;
        d->count = 2;
        return;
      }
      put(d, '=');
      d->count = 0;
      break;
    case 2:
      if (hex(c) >= 0) {
        put(d, static_cast<uint8_t>(hex(static_cast<uint8_t>(d->quantum)) << 4 | hex(c)));
        d->count = 0;
        return;
      }
      put(d, '=');
      put(d, static_cast<uint8_t>(d->quantum));
      d->count = 0;
      break;
    case 3:
      d->count = 0;
      if (c == '\n') return;
      break;
  }
  if (c == '=')
    d->count = 1;
  else
    put(d, c);
}

}  // namespace

bool mime_detect(const allocator_t& a, const source_t& src) {
  mime_t* m;
  if (mime_open(a, src, &m) != ST_OK) return false;
  m->limit = min64(src.size, kDetectBytes);
  parse_headers(m, 0, true);
  bool yes = m->hdr.fields >= 2 && m->hdr.mime_field && m->hdr.mail_field;
  mime_close(m);
  return yes;
}

uint32_t mime_open(const allocator_t& a, const source_t& src, mime_t** out) {
  *out = nullptr;
  mime_t* m = alloc_zeroed<mime_t>(a);
  if (!m) return ST_NO_MEMORY;
  m->a = a;
  m->src = &src;
  m->limit = src.size;
  m->buf = static_cast<uint8_t*>(a.alloc(a.ctx, kBuf));
  if (!m->buf) {
    mime_close(m);
    return ST_NO_MEMORY;
  }
  *out = m;
  return ST_OK;
}

uint32_t mime_next(mime_t* m, budget_t* b, member_t* out) {
  m->have = false;
  out->name[0] = 0;
  out->size = out->packed_size = 0;
  line_t* l = &m->line;
  for (;;) {
    if (m->state == 2) return m->read_failed ? ST_READ_ERROR : ST_END;
    if (m->state == 0) {
      uint64_t body = parse_headers(m, 0, true);
      if (push_multipart(m)) {
        m->pos = body;
        m->state = 1;
        continue;
      }
      m->state = 2;
      return m->read_failed ? ST_READ_ERROR : leaf(m, b, out, body, m->limit);
    }
    if (!read_line(m, m->pos, l)) {
      m->state = 2;
      continue;
    }
    bool close;
    int k = delimiter(m, l, &close);
    if (k < 0) {
      m->pos = l->next;
      continue;
    }
    m->depth = static_cast<unsigned>(k) + (close ? 0 : 1);
    if (close) {
      m->pos = l->next;
      if (m->depth == 0) m->state = 2;  // the epilogue is not part of any part
      continue;
    }
    uint64_t body = parse_headers(m, l->next, false);
    if (push_multipart(m)) {
      m->pos = body;
      continue;
    }
    // The leaf ends at the line break before the next delimiter of any open multipart.
    uint64_t p = body, end = m->limit;
    uint32_t prev_eol = 0;
    m->pos = m->limit;
    while (read_line(m, p, l)) {
      if (delimiter(m, l, &close) >= 0) {
        end = l->start - prev_eol >= body ? l->start - prev_eol : body;
        m->pos = l->start;
        break;
      }
      prev_eol = l->eol;
      p = l->next;
    }
    if (m->read_failed) {
      m->state = 2;
      return ST_READ_ERROR;
    }
    return leaf(m, b, out, body, end);
  }
}

uint32_t mime_extract(mime_t* m, budget_t* b, const sink_t& out) {
  if (!m->have) return ST_FAILURE;
  m->have = false;
  uint64_t len = m->end - m->start;
  if (!may_extract(b, len)) return ST_NO_MEMORY;
  decoder_t* d = alloc_zeroed<decoder_t>(m->a);
  if (!d) return ST_NO_MEMORY;
  d->out = &out;
  uint32_t st = ST_OK;
  for (uint64_t off = m->start; off < m->end && !d->failed;) {
    // Parts are mostly small and lie in the window the lines were just read
    // from: decode them from there. Otherwise read a whole window, which the
    // lines after the part then use too; rereading a window per part made a
    // mail of many small parts cost a window's copy for each.
    if (off < m->buf_off || off >= m->buf_off + m->buf_len) {
      bytes_t w = source_window(*m->src, off, m->buf, static_cast<size_t>(min64(kBuf, m->limit - off)));
      if (w.size == 0) {
        st = ST_READ_ERROR;
        break;
      }
      m->buf_off = off;
      m->buf_len = w.size;
    }
    const size_t at = static_cast<size_t>(off - m->buf_off);
    const size_t n = static_cast<size_t>(min64(m->buf_len - at, m->end - off));
    const uint8_t* data = m->buf + at;
    for (size_t i = 0; i < n; ++i) {
      if (m->enc == ENC_BASE64)
        base64_byte(d, data[i]);
      else if (m->enc == ENC_QP)
        qp_byte(d, data[i]);
      else
        put(d, data[i]);
    }
    off += n;
  }
  if (m->enc == ENC_BASE64) base64_byte(d, '=');  // flush a partial quantum
  // A "=" that ends the part is a soft break whose line break went to the delimiter.
  if (m->enc == ENC_QP && d->count == 2) {
    put(d, '=');
    put(d, static_cast<uint8_t>(d->quantum));
  }
  if (d->n && !d->failed && out.write(out.ctx, d->buf, d->n) != 0) d->failed = true;
  if (d->failed && st == ST_OK) st = ST_WRITE_ERROR;
  spend_bytes(b, len);  // decoding never yields more than it reads
  release(m->a, d);
  return st;
}

void mime_close(mime_t* m) {
  if (!m) return;
  release(m->a, m->buf);
  release(m->a, m);
}

}  // namespace nvc

// TAR reader.
//
// A tar archive is a sequence of 512-byte headers, each followed by the member's data padded
// to a multiple of 512, and ends with two zero blocks. Sizes are exact (there is no
// compression), so the only things to distrust are the header checksums, the numeric fields
// and sizes that run past the end of the file.
//
// Names come from three places, in order of precedence: a pax extended header ('x', record
// "path"), a GNU long-name pseudo-member ('L', whose data is the name), and the header itself
// (ustar: prefix "/" name). The pax "size" record likewise overrides the header's size field,
// which cannot hold sizes of 8 GiB and more in octal. Both kinds of pseudo-member apply to the
// next header only. Numeric fields are octal text, or GNU base-256 binary when the first byte
// has its top bit set.
//
// Bounds: headers are read into a fixed buffer, pseudo-member data is read only up to a fixed
// size (a larger one is a header error), and every member's range is checked against the file
// before it is handed out.
#include "tar.h"

namespace nvc {
namespace {

constexpr size_t kBlock = 512;
constexpr uint64_t kPaxMax = 1 << 20;  // extended headers larger than this are refused

}  // namespace

struct tar_t {
  allocator_t a;
  const source_t* src;
  uint64_t pos;
  bool ended;
  uint32_t end_status;
  bool have;
  uint64_t data_off, size;
  bool pending_name, pending_size;
  uint64_t pax_size;
  char name[kNameMax + 1];
};

namespace {

// Octal text (leading spaces, stops at a space or NUL) or base-256. UINT64_MAX for a value
// that does not fit; false for a malformed field.
bool number(bytes_t f, uint64_t* v) {
  *v = 0;
  if (f.size == 0) return false;
  if (f.data[0] & 0x80) {
    if (f.data[0] != 0x80) return false;  // negative
    for (size_t i = 1; i < f.size; ++i) {
      if (*v >> 56) {
        *v = ~0ull;
        return true;
      }
      *v = *v << 8 | f.data[i];
    }
    return true;
  }
  size_t i = 0;
  while (i < f.size && (f.data[i] == ' ' || f.data[i] == 0)) ++i;
  if (i == f.size) return true;  // an empty field is zero
  for (; i < f.size && f.data[i] >= '0' && f.data[i] <= '7'; ++i) {
    if (*v >> 61) {
      *v = ~0ull;
      return true;
    }
    *v = *v << 3 | static_cast<uint64_t>(f.data[i] - '0');
  }
  return i == f.size || f.data[i] == ' ' || f.data[i] == 0;
}

bool checksum_ok(bytes_t h) {
  uint64_t stored;
  if (!number(h.sub(148, 8), &stored)) return false;
  uint32_t u = 0;
  int32_t s = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    uint8_t c = i >= 148 && i < 156 ? ' ' : h.data[i];
    u += c;
    s += static_cast<int8_t>(c);
  }
  return stored == u || static_cast<int64_t>(stored) == s;
}

bool all_zero(bytes_t h) {
  for (size_t i = 0; i < h.size; ++i)
    if (h.data[i]) return false;
  return true;
}

size_t field_len(bytes_t f) {
  size_t n = 0;
  while (n < f.size && f.data[n]) ++n;
  return n;
}

// Reads pax records "<len> <key>=<value>\n" for path and size.
void parse_pax(tar_t* t, bytes_t d) {
  size_t pos = 0;
  while (pos < d.size) {
    size_t len = 0, i = pos;
    while (i < d.size && d.data[i] >= '0' && d.data[i] <= '9' && len < d.size)
      len = len * 10 + (d.data[i++] - '0');
    if (i == pos || i >= d.size || d.data[i] != ' ' || len <= i - pos || !d.fits(pos, len)) return;
    bytes_t rec = d.sub(i + 1, pos + len - (i + 1));  // "key=value\n"
    pos += len;
    if (rec.size == 0 || rec.data[rec.size - 1] != '\n') return;
    rec.size--;
    if (rec.size >= 5 && __builtin_memcmp(rec.data, "path=", 5) == 0) {
      size_t n = rec.size - 5 < kNameMax ? rec.size - 5 : kNameMax;
      for (size_t k = 0; k < n; ++k) t->name[k] = static_cast<char>(rec.data[5 + k]);
      t->name[n] = 0;
      t->pending_name = true;
    } else if (rec.size >= 5 && __builtin_memcmp(rec.data, "size=", 5) == 0) {
      uint64_t v = 0;
      bool ok = rec.size > 5;
      for (size_t k = 5; k < rec.size && ok; ++k) {
        if (rec.data[k] < '0' || rec.data[k] > '9' || v > (~0ull - 9) / 10)
          ok = false;
        else
          v = v * 10 + (rec.data[k] - '0');
      }
      if (ok) {
        t->pax_size = v;
        t->pending_size = true;
      }
    }
  }
}

// Reads the data of a pseudo-member (long name or pax records).
uint32_t read_pseudo(tar_t* t, uint64_t off, uint64_t size, char type) {
  if (size > kPaxMax) return ST_BAD_HEADER;
  if (!source_fits(*t->src, off, size)) return ST_TRUNCATED;
  uint8_t* buf = static_cast<uint8_t*>(t->a.alloc(t->a.ctx, size ? static_cast<size_t>(size) : 1));
  if (!buf) return ST_NO_MEMORY;
  uint32_t st = ST_OK;
  if (!source_read(*t->src, off, buf, static_cast<size_t>(size))) {
    st = ST_READ_ERROR;
  } else if (type == 'L') {
    bytes_t d{buf, static_cast<size_t>(size)};
    size_t n = field_len(d);
    if (n > kNameMax) n = kNameMax;
    for (size_t k = 0; k < n; ++k) t->name[k] = static_cast<char>(buf[k]);
    t->name[n] = 0;
    t->pending_name = true;
  } else {
    parse_pax(t, bytes_t{buf, static_cast<size_t>(size)});
  }
  release(t->a, buf);
  return st;
}

uint32_t finish(tar_t* t, uint32_t st) {
  t->ended = true;
  t->end_status = st == ST_TRUNCATED ? ST_END : st;
  return st;
}

}  // namespace

bool tar_detect(bytes_t head) {
  if (!head.fits(0, kBlock)) return false;
  bool magic = head.equals(257,
                           "ustar\0"
                           "00",
                           8) ||
               head.equals(257, "ustar  \0", 8);
  return magic && checksum_ok(head.sub(0, kBlock));
}

uint32_t tar_open(const allocator_t& a, const source_t& src, tar_t** out) {
  *out = nullptr;
  uint8_t h[kBlock];
  if (!source_fits(src, 0, kBlock)) return ST_TRUNCATED;
  if (!source_read(src, 0, h, kBlock)) return ST_READ_ERROR;
  if (!tar_detect(bytes_t{h, kBlock})) return ST_BAD_HEADER;
  tar_t* t = alloc_zeroed<tar_t>(a);
  if (!t) return ST_NO_MEMORY;
  t->a = a;
  t->src = &src;
  *out = t;
  return ST_OK;
}

uint32_t tar_next(tar_t* t, budget_t* b, member_t* m) {
  t->have = false;
  const source_t& s = *t->src;
  for (;;) {
    if (t->ended) return t->end_status;
    if (t->pos == s.size) return finish(t, ST_END);
    if (!take_entry(b)) return finish(t, ST_NO_MEMORY);
    uint8_t buf[kBlock];
    if (!source_fits(s, t->pos, kBlock)) return finish(t, ST_END | ST_TRUNCATED);
    if (!source_read(s, t->pos, buf, kBlock)) return finish(t, ST_READ_ERROR);
    bytes_t h{buf, kBlock};
    if (all_zero(h)) return finish(t, ST_END);
    if (!checksum_ok(h)) return finish(t, ST_BAD_HEADER);
    uint64_t size;
    if (!number(h.sub(124, 12), &size)) return finish(t, ST_BAD_HEADER);
    uint8_t type_byte = 0;
    h.u8(156, &type_byte);
    char type = static_cast<char>(type_byte);
    uint64_t data = t->pos + kBlock;
    if (t->pending_size && type != 'x' && type != 'g' && type != 'L' && type != 'K')
      size = t->pax_size;
    // Past the end of the file the padding no longer matters: the member is cut.
    uint64_t padded = size > s.size ? s.size + kBlock : (size + kBlock - 1) / kBlock * kBlock;
    uint64_t next = data + padded;

    if (type == 'L' || type == 'x') {
      uint32_t st = read_pseudo(t, data, size, type);
      if (st != ST_OK) return finish(t, st == ST_TRUNCATED ? ST_END | ST_TRUNCATED : st);
      t->pos = next;
      continue;
    }
    bool regular = type == '0' || type == '\0' || type == '7';
    if (!regular) {  // directories, links, devices, global pax records, GNU extensions
      if (type != 'g' && type != 'K') t->pending_name = t->pending_size = false;
      if (!source_fits(s, data, size)) return finish(t, ST_END | ST_TRUNCATED);
      t->pos = next;
      continue;
    }

    if (t->pending_name) {
      set_name(m, t->name);
    } else {
      size_t n = 0;
      bytes_t prefix = h.sub(345, 155);
      if (h.equals(257, "ustar\0", 6) && field_len(prefix)) {
        size_t pl = field_len(prefix);
        for (; n < pl; ++n) m->name[n] = static_cast<char>(prefix.data[n]);
        m->name[n++] = '/';
      }
      bytes_t name = h.sub(0, 100);
      size_t nl = field_len(name);
      for (size_t k = 0; k < nl; ++k) m->name[n++] = static_cast<char>(name.data[k]);
      m->name[n] = 0;
    }
    t->pending_name = t->pending_size = false;
    m->size = m->packed_size = size;
    if (!source_fits(s, data, size)) return finish(t, ST_TRUNCATED);
    t->pos = next;
    t->have = true;
    t->data_off = data;
    t->size = size;
    return ST_OK;
  }
}

uint32_t tar_extract(tar_t* t, budget_t* b, const sink_t& out) {
  if (!t->have) return ST_FAILURE;
  t->have = false;
  if (!may_extract(b, t->size)) return ST_NO_MEMORY;
  uint32_t st = copy_range(t->a, *t->src, t->data_off, t->size, out, nullptr);
  spend_bytes(b, t->size);
  return st;
}

void tar_close(tar_t* t) {
  if (t) release(t->a, t);
}

}  // namespace nvc

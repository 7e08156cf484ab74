// ZIP reader.
//
// A ZIP file is a run of members, each a local header followed by its data, and at the end a
// central directory (one record per member, pointing back at its local header) closed by the
// end-of-central-directory record, or its Zip64 form when counts or offsets need 64 bits.
// The central directory is the authority, as for every mainstream extractor: members are
// listed from it, and a local header is read only to find where the data starts.
//
// Two attacks shape this reader.
//  - Overlapping members (the "better zip bomb"): many central records point at one small
//    highly-compressed kernel, or each member's data contains the next member's header. Every
//    record is checked at open time against the sorted list of all local header offsets: a
//    member's data must end before the next member starts and before the central directory,
//    and no two records may share a local header. An overlap ends the walk with a header
//    error, so the archive costs no more than its honest members.
//  - Lying sizes: the declared unpacked size is the most a member may produce; deflate output
//    beyond it stops the extraction with ST_UNPACK_FAILURE, so the host's size and ratio
//    checks, which read the declared size, hold.
//
// Bytes prepended to the archive (self-extractors) are handled as Info-ZIP does: when the
// central directory is not where the end record says but right before the end record, every
// offset is shifted by the difference. An archive without end records (cut short) is walked
// from its first local header onward and reported as incomplete.
#include "zip.h"

#include "crc32.h"
#include "inflate.h"

namespace nvc {
namespace {

constexpr uint32_t kLocalSig = magic32('P', 'K', 3, 4);
constexpr uint32_t kCentralSig = magic32('P', 'K', 1, 2);
constexpr uint32_t kEndSig = magic32('P', 'K', 5, 6);
constexpr uint32_t kEnd64Sig = magic32('P', 'K', 6, 6);
constexpr uint32_t kEnd64LocSig = magic32('P', 'K', 6, 7);
constexpr uint32_t kDescriptorSig = magic32('P', 'K', 7, 8);
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kEndSize = 22;
constexpr size_t kScratch = kCentralSize + 2 * 65535;  // a central record's header, name, extra

constexpr uint16_t kFlagEncrypted = 1;
constexpr uint16_t kFlagDescriptor = 8;
constexpr uint16_t kFlagStrongEncryption = 64;

}  // namespace

struct zip_t {
  allocator_t a;
  const source_t* src;
  uint8_t* scratch;  // kScratch bytes

  bool central;    // walking the central directory (else local headers, no end records)
  uint64_t delta;  // bytes prepended before the archive
  uint64_t cd_start, cd_end, cd_pos;
  uint64_t* starts;     // sorted local header offsets of all listed records (delta applied)
  size_t nstarts;       // records collected at open
  size_t index;         // next record to hand out
  uint32_t after_last;  // status once the collected records are done

  uint64_t local_pos;  // local walk: offset of the next local header
  bool ended;
  uint32_t end_status;

  bool have;  // a member is ready for extraction
  uint16_t method;
  uint32_t crc;
  uint64_t data_off, csize, usize;
};

namespace {

struct record_t {
  uint16_t flags, method;
  uint32_t crc;
  uint64_t csize, usize, local;
  bytes_t name;
  uint64_t next;  // offset of the following central record
};

void sort(uint64_t* v, size_t n) {  // heap sort: no recursion, no extra memory
  auto sift = [v](size_t i, size_t end) {
    for (;;) {
      size_t c = 2 * i + 1;
      if (c >= end) return;
      if (c + 1 < end && v[c + 1] > v[c]) ++c;
      if (v[i] >= v[c]) return;
      uint64_t t = v[i];
      v[i] = v[c];
      v[c] = t;
      i = c;
    }
  };
  for (size_t i = n / 2; i-- > 0;) sift(i, n);
  for (size_t end = n; end > 1; --end) {
    uint64_t t = v[0];
    v[0] = v[end - 1];
    v[end - 1] = t;
    sift(0, end - 1);
  }
}

// Reads the Zip64 extended-information field: it holds, in this order, only those of the
// unpacked size, packed size and local offset whose 32-bit field is all ones.
void zip64_extra(bytes_t extra, bool want_usize, bool want_csize, bool want_local, uint64_t* usize,
                 uint64_t* csize, uint64_t* local) {
  size_t pos = 0;
  uint16_t id, len;
  while (extra.le16(pos, &id) && extra.le16(pos + 2, &len) && extra.fits(pos + 4, len)) {
    if (id == 1) {
      bytes_t f = extra.sub(pos + 4, len);
      size_t at = 0;
      if (want_usize && f.le64(at, usize)) at += 8;
      if (want_csize && f.le64(at, csize)) at += 8;
      if (want_local) f.le64(at, local);
      return;
    }
    pos += 4 + static_cast<size_t>(len);
  }
}

// Parses the central record at pos. ST_OK or ST_BAD_HEADER (also for a read failure inside
// the directory, which is the archive's own range).
uint32_t parse_central(zip_t* z, uint64_t pos, record_t* r) {
  if (!source_fits(*z->src, pos, kCentralSize) || pos + kCentralSize > z->cd_end)
    return ST_BAD_HEADER;
  if (!source_read(*z->src, pos, z->scratch, kCentralSize)) return ST_READ_ERROR;
  bytes_t h{z->scratch, kCentralSize};
  uint32_t sig = 0, crc = 0, csize32 = 0, usize32 = 0, local32 = 0;
  uint16_t flags = 0, method = 0, nlen = 0, xlen = 0, clen = 0;
  if (!h.le32(0, &sig) || sig != kCentralSig) return ST_BAD_HEADER;
  h.le16(8, &flags);
  h.le16(10, &method);
  h.le32(16, &crc);
  h.le32(20, &csize32);
  h.le32(24, &usize32);
  h.le16(28, &nlen);
  h.le16(30, &xlen);
  h.le16(32, &clen);
  h.le32(42, &local32);
  uint64_t var = static_cast<uint64_t>(nlen) + xlen;
  uint64_t total = kCentralSize + var + clen;
  if (pos + total > z->cd_end || !source_fits(*z->src, pos, total)) return ST_BAD_HEADER;
  if (!source_read(*z->src, pos + kCentralSize, z->scratch + kCentralSize,
                   static_cast<size_t>(var)))
    return ST_READ_ERROR;
  bytes_t all{z->scratch, static_cast<size_t>(kCentralSize + var)};
  r->flags = flags;
  r->method = method;
  r->crc = crc;
  r->csize = csize32;
  r->usize = usize32;
  r->local = local32;
  zip64_extra(all.sub(kCentralSize + nlen, xlen), usize32 == 0xFFFFFFFFu, csize32 == 0xFFFFFFFFu,
              local32 == 0xFFFFFFFFu, &r->usize, &r->csize, &r->local);
  r->name = all.sub(kCentralSize, nlen);
  r->next = pos + total;
  return ST_OK;
}

bool is_directory(bytes_t name, uint64_t usize) {
  return usize == 0 && name.size > 0 &&
         (name.data[name.size - 1] == '/' || name.data[name.size - 1] == '\\');
}

// Finds the end records and sets the central directory range and the prepended-bytes delta.
// ST_OK, or ST_BAD_HEADER when the records are inconsistent, or ST_END when there are none.
uint32_t find_directory(zip_t* z) {
  const source_t& s = *z->src;
  uint64_t tail_len = min64(s.size, kEndSize + 65535);
  uint64_t tail_off = s.size - tail_len;
  bytes_t tail = source_window(s, tail_off, z->scratch, static_cast<size_t>(tail_len));
  if (tail.size < kEndSize) return ST_END;
  // The last end record whose comment reaches exactly to the end of the file wins; failing
  // that (a comment cut or padded), the last plausible one.
  uint64_t eocd = 0, cd_size = 0, cd_off = 0;
  bool found = false;
  for (int pass = 0; pass < 2 && !found; ++pass) {
    for (size_t i = tail.size - kEndSize + 1; i-- > 0;) {
      uint32_t sig = 0, size32 = 0, off32 = 0;
      uint16_t comment = 0;
      if (!tail.le32(i, &sig) || sig != kEndSig) continue;
      tail.le32(i + 12, &size32);
      tail.le32(i + 16, &off32);
      tail.le16(i + 20, &comment);
      if (pass == 0 && i + kEndSize + comment != tail.size) continue;
      if (size32 != 0xFFFFFFFFu && size32 > tail_off + i) continue;  // all ones: see Zip64
      eocd = tail_off + i;
      cd_size = size32;
      cd_off = off32;
      found = true;
      break;
    }
  }
  if (!found) return ST_END;

  uint64_t dir_end = eocd;  // where the directory must end: at the first end record
  if (eocd >= 20) {
    uint8_t loc[20];
    bytes_t l{loc, sizeof loc};
    uint32_t sig;
    if (source_read(s, eocd - 20, loc, sizeof loc) && l.le32(0, &sig) && sig == kEnd64LocSig) {
      uint64_t rec_off = 0;
      l.le64(8, &rec_off);
      uint8_t rec[56];
      bytes_t r{rec, sizeof rec};
      uint64_t candidates[2] = {rec_off, eocd - 20 >= 56 ? eocd - 20 - 56 : ~0ull};
      for (uint64_t at : candidates) {
        if (at == ~0ull || !source_read(s, at, rec, sizeof rec) || !r.le32(0, &sig) ||
            sig != kEnd64Sig)
          continue;
        r.le64(40, &cd_size);
        r.le64(48, &cd_off);
        dir_end = at;
        break;
      }
    }
  }
  if (cd_size > dir_end) return ST_BAD_HEADER;
  uint64_t expected = dir_end - cd_size;
  uint8_t sigbuf[4];
  bytes_t sb{sigbuf, 4};
  uint32_t sig = 0;
  z->delta = 0;
  if (cd_off != expected && cd_size != 0) {
    bool at_declared = cd_off < s.size && source_read(s, cd_off, sigbuf, 4) && sb.le32(0, &sig) &&
                       sig == kCentralSig;
    if (!at_declared) {
      if (expected < cd_off || !source_read(s, expected, sigbuf, 4) || !sb.le32(0, &sig) ||
          sig != kCentralSig)
        return ST_BAD_HEADER;
      z->delta = expected - cd_off;
    }
  }
  z->cd_start = cd_off + z->delta;
  if (z->cd_start > dir_end || cd_size > dir_end - z->cd_start) return ST_BAD_HEADER;
  z->cd_end = z->cd_start + cd_size;
  return ST_OK;
}

// Collects and sorts the local header offsets of every record the walk will hand out.
uint32_t collect_starts(zip_t* z, const limits_t& limits) {
  uint64_t max = min64(limits.max_entries, (z->cd_end - z->cd_start) / kCentralSize);
  if (max == 0) {
    z->after_last = ST_END;
    return ST_OK;
  }
  z->starts = alloc_zeroed<uint64_t>(z->a, static_cast<size_t>(max));
  if (!z->starts) return ST_NO_MEMORY;
  uint64_t pos = z->cd_start;
  z->after_last = ST_END;
  while (pos < z->cd_end) {
    if (z->nstarts == max) {
      z->after_last = ST_NO_MEMORY;  // more records than the walk may list
      break;
    }
    record_t r;
    uint32_t st = parse_central(z, pos, &r);
    if (st != ST_OK) {
      z->after_last = st;
      break;
    }
    z->starts[z->nstarts++] = r.local + z->delta;
    pos = r.next;
  }
  sort(z->starts, z->nstarts);
  return ST_OK;
}

// Where the member whose local header is at local must end at the latest: at the next local
// header or the central directory; 0 when another record shares the same local header.
uint64_t data_bound(const zip_t* z, uint64_t local) {
  size_t lo = 0, hi = z->nstarts;
  while (lo < hi) {  // first start > local
    size_t mid = lo + (hi - lo) / 2;
    if (z->starts[mid] <= local)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo >= 2 && z->starts[lo - 2] == local) return 0;
  uint64_t bound = z->cd_start;
  if (lo < z->nstarts && z->starts[lo] < bound) bound = z->starts[lo];
  return bound;
}

// Reads the local header at local and returns where the member's data starts.
uint32_t local_data(zip_t* z, uint64_t local, uint64_t* data_off, bytes_t* hdr_out = nullptr) {
  uint8_t* h = z->scratch;
  if (!source_fits(*z->src, local, kLocalSize)) return ST_TRUNCATED;
  if (!source_read(*z->src, local, h, kLocalSize)) return ST_READ_ERROR;
  bytes_t b{h, kLocalSize};
  uint32_t sig = 0;
  uint16_t nlen = 0, xlen = 0;
  if (!b.le32(0, &sig) || sig != kLocalSig) return ST_BAD_HEADER;
  b.le16(26, &nlen);
  b.le16(28, &xlen);
  *data_off = local + kLocalSize + nlen + xlen;
  if (hdr_out) {
    uint64_t var = static_cast<uint64_t>(nlen) + xlen;
    if (!source_fits(*z->src, local + kLocalSize, var)) return ST_TRUNCATED;
    if (!source_read(*z->src, local + kLocalSize, h + kLocalSize, static_cast<size_t>(var)))
      return ST_READ_ERROR;
    *hdr_out = bytes_t{h, static_cast<size_t>(kLocalSize + var)};
  }
  return ST_OK;
}

uint32_t next_central(zip_t* z, budget_t* b, member_t* m) {
  for (;;) {
    if (z->index == z->nstarts) return z->after_last;
    if (!take_entry(b)) return ST_NO_MEMORY;
    record_t r;
    uint32_t st = parse_central(z, z->cd_pos, &r);
    if (st != ST_OK) return st;
    z->cd_pos = r.next;
    z->index++;
    if (is_directory(r.name, r.usize)) continue;
    set_name(m, r.name.data, r.name.size);
    m->size = r.usize;
    m->packed_size = r.csize;
    if (r.flags & (kFlagEncrypted | kFlagStrongEncryption)) return ST_ENCRYPTED;

    uint64_t local = r.local + z->delta;
    if (local < r.local) return ST_BAD_HEADER;  // offset wrapped
    uint64_t data_off;
    st = local_data(z, local, &data_off);
    if (st != ST_OK) return st;
    if (!source_fits(*z->src, data_off, r.csize)) return ST_TRUNCATED;
    if (data_off + r.csize > data_bound(z, local)) return ST_BAD_HEADER;  // overlapping members
    z->have = true;
    z->method = r.method;
    z->crc = r.crc;
    z->data_off = data_off;
    z->csize = r.csize;
    z->usize = r.usize;
    return ST_OK;
  }
}

// Walks local headers of an archive without end records. Members whose sizes follow their
// data (descriptor flag) are measured by decoding them when they are deflated.
uint32_t next_local(zip_t* z, budget_t* b, member_t* m) {
  for (;;) {
    if (z->ended) return z->end_status;
    z->ended = true;  // until a member is found below
    z->end_status = ST_END | ST_TRUNCATED;
    uint64_t pos = z->local_pos;
    if (!take_entry(b)) return z->end_status = ST_NO_MEMORY;
    bytes_t h;
    uint64_t data_off;
    uint32_t st = local_data(z, pos, &data_off, &h);
    if (st == ST_BAD_HEADER || st == ST_TRUNCATED) return z->end_status;  // the cut is here
    if (st != ST_OK) return z->end_status = st;
    uint16_t flags = 0, method = 0, nlen = 0, xlen = 0;
    uint32_t crc = 0, csize32 = 0, usize32 = 0;
    h.le16(6, &flags);
    h.le16(8, &method);
    h.le32(14, &crc);
    h.le32(18, &csize32);
    h.le32(22, &usize32);
    h.le16(26, &nlen);
    h.le16(28, &xlen);
    uint64_t csize = csize32, usize = usize32, unused = 0;
    bool zip64 = csize32 == 0xFFFFFFFFu || usize32 == 0xFFFFFFFFu;
    zip64_extra(h.sub(kLocalSize + nlen, xlen), zip64, zip64, false, &usize, &csize, &unused);
    bytes_t name = h.sub(kLocalSize, nlen);
    set_name(m, name.data, name.size);

    uint64_t descriptor = 0;
    if (flags & kFlagDescriptor) {
      if (method != 8 || (flags & kFlagEncrypted)) return z->end_status = ST_BAD_HEADER;
      // Where the member ends is only known once its data is decoded, so a member past the
      // bound also ends the walk of this archive.
      measure_t bound = measure_bound(b, z->src->size - data_off);
      inflate_result_t res;
      inflate_status_t is = inflate(z->a, *z->src, data_off, z->src->size - data_off, nullptr,
                                    bound.bound, &res);
      spend_measured(b, res.out_len);
      if (is == INF_TRUNCATED) return ST_TRUNCATED;
      if (is == INF_TOO_BIG || is == INF_NO_MEMORY) return z->end_status = ST_NO_MEMORY;
      if (is == INF_READ_ERROR) return z->end_status = ST_READ_ERROR;
      if (is != INF_OK) return z->end_status = ST_UNPACK_ERROR;
      csize = res.in_used;
      usize = res.out_len;
      crc = res.crc;
      uint8_t d[4];
      bytes_t db{d, 4};
      uint32_t sig = 0;
      bool with_sig =
          source_read(*z->src, data_off + csize, d, 4) && db.le32(0, &sig) && sig == kDescriptorSig;
      descriptor = (with_sig ? 4 : 0) + (zip64 ? 20 : 12);
    }
    m->size = usize;
    m->packed_size = csize;
    if (!source_fits(*z->src, data_off, csize)) return ST_TRUNCATED;
    z->local_pos = data_off + csize + descriptor;
    z->ended = false;
    if (is_directory(name, usize)) continue;
    if (flags & (kFlagEncrypted | kFlagStrongEncryption)) return ST_ENCRYPTED;
    z->have = true;
    z->method = method;
    z->crc = crc;
    z->data_off = data_off;
    z->csize = csize;
    z->usize = usize;
    return ST_OK;
  }
}

}  // namespace

bool zip_detect(bytes_t head) {
  uint32_t sig, sig2;
  if (!head.le32(0, &sig)) return false;
  if (sig == kLocalSig) return true;
  if (sig == kEndSig) return head.size >= kEndSize;                          // an empty archive
  return sig == kDescriptorSig && head.le32(4, &sig2) && sig2 == kLocalSig;  // spanned marker
}

uint32_t zip_open(const allocator_t& a, const source_t& src, const limits_t& limits, zip_t** out) {
  *out = nullptr;
  zip_t* z = alloc_zeroed<zip_t>(a);
  if (!z) return ST_NO_MEMORY;
  z->a = a;
  z->src = &src;
  z->scratch = static_cast<uint8_t*>(a.alloc(a.ctx, kScratch));
  uint32_t st = z->scratch ? find_directory(z) : ST_NO_MEMORY;
  if (st == ST_OK) {
    z->central = true;
    z->cd_pos = z->cd_start;
    st = collect_starts(z, limits);
  } else if (st == ST_END) {
    uint8_t head[8];
    bytes_t hb{head, sizeof head};
    uint32_t sig = 0, sig2 = 0;
    hb.size = source_read(src, 0, head, 8) ? 8 : 0;
    hb.le32(0, &sig);
    hb.le32(4, &sig2);
    if (sig == kLocalSig) {
      st = ST_OK;
    } else if (sig == kDescriptorSig && sig2 == kLocalSig) {
      z->local_pos = 4;
      st = ST_OK;
    } else {
      st = ST_BAD_HEADER;
    }
  }
  if (st != ST_OK) {
    zip_close(z);
    return st;
  }
  *out = z;
  return ST_OK;
}

uint32_t zip_next(zip_t* z, budget_t* b, member_t* m) {
  z->have = false;
  m->name[0] = 0;
  m->size = m->packed_size = 0;
  return z->central ? next_central(z, b, m) : next_local(z, b, m);
}

uint32_t zip_extract(zip_t* z, budget_t* b, const sink_t& out) {
  if (!z->have) return ST_FAILURE;
  z->have = false;
  if (!may_extract(b, z->usize)) return ST_NO_MEMORY;
  if (z->method == 0) {
    uint64_t n = min64(z->csize, z->usize);
    uint32_t crc = 0;
    uint32_t st = copy_range(z->a, *z->src, z->data_off, n, out, &crc);
    spend_bytes(b, n);
    if (st != ST_OK) return st;
    if (z->csize > z->usize) return ST_UNPACK_FAILURE;
    if (crc != z->crc) return ST_CRC;
    return z->csize == z->usize ? ST_OK : ST_BAD_HEADER;
  }
  if (z->method != 8) return ST_UNPACK_ERROR;
  inflate_result_t res;
  inflate_status_t is = inflate(z->a, *z->src, z->data_off, z->csize, &out, z->usize, &res);
  spend_bytes(b, res.out_len);
  switch (is) {
    case INF_OK:
      break;
    case INF_TOO_BIG:
      return ST_UNPACK_FAILURE;
    case INF_READ_ERROR:
      return ST_READ_ERROR;
    case INF_WRITE_ERROR:
      return ST_WRITE_ERROR;
    case INF_NO_MEMORY:
      return ST_NO_MEMORY;
    default:
      return ST_UNPACK_ERROR;  // corrupt, or the stream runs past its packed size
  }
  if (res.crc != z->crc) return ST_CRC;
  return res.out_len == z->usize ? ST_OK : ST_BAD_HEADER;
}

void zip_close(zip_t* z) {
  if (!z) return;
  allocator_t a = z->a;
  release(a, z->starts);
  release(a, z->scratch);
  release(a, z);
}

}  // namespace nvc

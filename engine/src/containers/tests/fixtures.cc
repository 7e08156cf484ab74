/*
 * Builds archive bytes in memory and walks them through the engine the way a host would, recording
 * what comes out. The byte builders return plain strings, so an archive can be nested by passing
 * one builder's result as another's member data. walk_all puts such a string behind a source,
 * detects its container and lets walk_one recurse through one shared walker. Memory comes from a
 * counting allocator whose live total must be back at zero when the walk ends.
 */
#include "fixtures.h"

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace nvc::test {

std::string eicar() {
  // Two strings are joined at run time, so the source text does not hold the whole test signature
  // in one piece.
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-" +
         "TEST-FILE!$H+H*";
}

// The source keeps a pointer to this object, which must stay alive and in place while the source
// is used.
source_t mem_source::get() {
  return {this, data.size(), [](void* ctx, uint64_t off, void* buf, size_t n) {
            auto* s = static_cast<mem_source*>(ctx);
            // Comparing n with the remaining bytes, rather than off + n with the size, cannot wrap
            // for a huge off.
            if (off > s->data.size() || n > s->data.size() - off) return -1;
            s->reads++;
            std::memcpy(buf, s->data.data() + off, n);
            return 0;
          }};
}

sink_t mem_sink::get() {
  return {this, [](void* ctx, const void* buf, size_t n) {
            auto* s = static_cast<mem_sink*>(ctx);
            // A write that would pass the limit is refused whole: with fail_after 10 and 8 bytes
            // held, 3 more fail and the data stays at 8, while 2 more succeed.
            if (s->data.size() + n > s->fail_after) return -1;
            s->data.append(static_cast<const char*>(buf), n);
            return 0;
          }};
}

allocator_t counting_allocator::get() {
  return {this,
          [](void* ctx, size_t n) -> void* {
            auto* a = static_cast<counting_allocator*>(ctx);
            // fail_at is a zero-based call index, and the failed call is counted too, so exactly
            // one request fails and later ones go through.
            if (a->count++ == a->fail_at) return nullptr;
            // The 16 bytes in front hold the requested size for the release callback and keep
            // malloc's alignment for the caller. They are not part of live or peak.
            auto* p = static_cast<size_t*>(std::malloc(n + 16));
            if (!p) return nullptr;
            *p = n;
            a->live += n;
            if (a->live > a->peak) a->peak = a->live;
            return reinterpret_cast<char*>(p) + 16;
          },
          [](void* ctx, void* p) {
            auto* a = static_cast<counting_allocator*>(ctx);
            auto* h = reinterpret_cast<size_t*>(static_cast<char*>(p) - 16);
            a->live -= *h;
            std::free(h);
          }};
}

uint32_t crc(const std::string& s) {
  return static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::string deflate_raw(const std::string& s, int level, int strategy) {
  z_stream z{};
  // Negative window bits select a raw stream without zlib header or trailer, which is what zip and
  // gzip members embed.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 9, strategy) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, s.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The buffer is sized from deflateBound, so a single Z_FINISH call has to complete the stream;
  // any other result is an error.
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string le16(uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) {
  return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16));
}
std::string le64(uint64_t v) {
  return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32));
}

// Negative usize, csize or crc values are computed from the entry, others are written as given, so
// headers can contradict the data. A non-empty packed string replaces the compressed body in the
// same way.
std::string make_zip(const std::vector<zip_entry>& entries, const zip_options& o) {
  std::string out = o.prefix, central;
  for (const auto& e : entries) {
    std::string packed = !e.packed.empty() ? e.packed
                         : e.method == 8   ? deflate_raw(e.data)
                                           : e.data;
    uint64_t usize = e.usize >= 0 ? static_cast<uint64_t>(e.usize) : e.data.size();
    uint64_t csize = e.csize >= 0 ? static_cast<uint64_t>(e.csize) : packed.size();
    uint32_t c = e.crc >= 0 ? static_cast<uint32_t>(e.crc) : crc(e.data);
    // Offsets count from the end of the prefix: after a 10-byte prefix the first local header is
    // at byte 10 but is recorded as 0.
    uint64_t local = out.size() - o.prefix.size();
    std::string extra_local, extra_central;
    if (e.zip64) {
      extra_local = le16(1) + le16(16) + le64(usize) + le64(csize);
      extra_central = le16(1) + le16(24) + le64(usize) + le64(csize) + le64(local);
    }
    // All ones in a 32-bit field tells the reader to take the value from the zip64 extra field,
    // whose values must stay in the order size, packed size, offset.
    uint32_t u32 = e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(usize);
    uint32_t c32 = e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(csize);
    uint32_t l32 = e.zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(local);
    out += "PK\3\4" + le16(e.zip64 ? 45 : 20) + le16(e.flags) +
           le16(static_cast<uint16_t>(e.method)) + le32(0) + le32(c) + le32(c32) + le32(u32) +
           le16(static_cast<uint16_t>(e.name.size())) +
           le16(static_cast<uint16_t>(extra_local.size())) + e.name + extra_local + packed;
    central += "PK\1\2" + le16(e.zip64 ? 45 : 20) + le16(e.zip64 ? 45 : 20) + le16(e.flags) +
               le16(static_cast<uint16_t>(e.method)) + le32(0) + le32(c) + le32(c32) + le32(u32) +
               le16(static_cast<uint16_t>(e.name.size())) +
               le16(static_cast<uint16_t>(extra_central.size())) + le16(0) + le16(0) + le16(0) +
               le32(0) + le32(l32) + e.name + extra_central;
  }
  uint64_t cd_off = out.size() - o.prefix.size();
  out += central;
  uint16_t n = static_cast<uint16_t>(entries.size());
  if (o.zip64_end) {
    uint64_t rec = out.size() - o.prefix.size();
    // 44 is the record's length after its signature and the length field itself: 2+2+4+4 plus four
    // 8-byte values.
    out += "PK\6\6" + le64(44) + le16(45) + le16(45) + le32(0) + le32(0) + le64(entries.size()) +
           le64(entries.size()) + le64(central.size()) + le64(cd_off);
    out += "PK\6\7" + le32(0) + le64(rec) + le32(1);
    out += "PK\5\6" + le16(0) + le16(0) + le16(0xFFFF) + le16(0xFFFF) + le32(0xFFFFFFFF) +
           le32(0xFFFFFFFF) + le16(0);
  } else {
    out += "PK\5\6" + le16(0) + le16(0) + le16(n) + le16(n) +
           le32(static_cast<uint32_t>(central.size())) + le32(static_cast<uint32_t>(cd_off)) +
           le16(0);
  }
  return out;
}

std::string tar_header(const std::string& name, uint64_t size, char type,
                       const std::string& prefix) {
  std::string h(512, '\0');
  // Longer names are cut at 100 bytes; a name of exactly 100 fills the field and has no
  // terminator.
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  h[156] = type;
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  std::memcpy(h.data() + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
  // The sum is taken with its own field set to spaces, as checksum_ok does, so this must follow
  // all other fields. Its maximum, 512 * 255, fits in six octal digits.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

std::string tar_member(const std::string& name, const std::string& data, char type) {
  std::string m = tar_header(name, data.size(), type) + data;
  // Rounds up to whole blocks: 5 bytes of data make 517 and become 1024, while empty data stays at
  // 512.
  m.resize((m.size() + 511) / 512 * 512, '\0');
  return m;
}

std::string tar_end() { return std::string(1024, '\0'); }

std::string gzip_member(const std::string& data, const std::string& fname) {
  std::string h = "\x1f\x8b\x08";
  // Flag 8 announces a zero-terminated file name after the fixed header.
  h += static_cast<char>(fname.empty() ? 0 : 8);
  h += le32(0);
  h += '\0';  // extra flags
  h += '\3';  // operating system: Unix
  if (!fname.empty()) h += fname + std::string(1, '\0');
  return h + deflate_raw(data) + le32(crc(data)) + le32(static_cast<uint32_t>(data.size()));
}

std::string python_fixture(const std::string& program) {
  char dir[] = "/tmp/nvc-fixture-XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
  std::string script = std::string(dir) + "/make.py", out = std::string(dir) + "/out";
  // The temporary stream closes at the end of this statement, so the script is on disk before it
  // is run.
  std::ofstream(script) << program;
  std::string cmd = std::string(NIVEX_PYTHON) + " " + script + " " + out;
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("fixture program failed");
  std::ifstream in(out, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(script.c_str());
  std::remove(out.c_str());
  rmdir(dir);
  return ss.str();
}

namespace {

struct walk_ctx {
  walker_t w;
  counting_allocator alloc;
  std::vector<walked>* out;
  walk_stats* stats;
};

// Opening a nested object stacks it on the same walker, so each level must close before its caller
// asks for the next member. The recursion returns before the sink and source it reads from go out
// of scope.
void walk_one(walk_ctx& c, const source_t& src, uint32_t code, const std::string& path,
              const std::string& name) {
  if (c.w.open(&src, code, true, name.c_str()) != ST_OK) return;
  if (c.stats && c.w.depth() > c.stats->max_depth) c.stats->max_depth = c.w.depth();
  auto m = std::make_unique<member_t>();
  for (;;) {
    uint32_t st = c.w.next(m.get());
    std::string p = path + m->name;
    // Such a member is recorded without data and the walk goes on. tar_next, for example, fills in
    // the name before it returns ST_TRUNCATED, and reports ST_END on the following call.
    if (st == ST_ENCRYPTED || st == ST_TRUNCATED) {
      c.out->push_back({p, st, {}});
      continue;
    }
    if (st != ST_OK) {
      // An abnormal end leaves a "<end>" entry with its status under the container's path; a plain
      // ST_END leaves none.
      if (st != ST_END) c.out->push_back({path + "<end>", st, {}});
      break;
    }
    mem_sink sink;
    st = c.w.extract(sink.get());
    if (c.stats) {
      c.stats->members++;
      c.stats->bytes += sink.data.size();
    }
    c.out->push_back({p, st, sink.data});
    // Whatever was written is scanned, whatever the status: a container inside is walked.
    mem_source inner(sink.data);
    source_t is = inner.get();
    uint32_t inner_code = detect_container(c.alloc.get(), is);
    if (inner_code != ARC_NONE) walk_one(c, is, inner_code, p + "/", m->name);
    if (st != ST_OK && st != ST_NO_MEMORY) break;  // the host ends the walk here
  }
  if (c.stats && c.alloc.peak > c.stats->peak_memory) c.stats->peak_memory = c.alloc.peak;
  c.w.close();
}

}  // namespace

std::vector<walked> walk_all(const std::string& object, const limits_t& limits, walk_stats* stats,
                             const std::string& name) {
  std::vector<walked> out;
  auto c = std::make_unique<walk_ctx>();
  c->out = &out;
  c->stats = stats;
  c->w.init(c->alloc.get(), limits);
  mem_source s(object);
  source_t src = s.get();
  uint32_t code = detect_container(c->alloc.get(), src);
  if (code != ARC_NONE) walk_one(*c, src, code, "", name);
  // Checked while the walker still exists, so closing alone must have returned every allocation.
  if (c->alloc.live != 0) throw std::runtime_error("walk leaked memory");
  return out;
}

}  // namespace nvc::test

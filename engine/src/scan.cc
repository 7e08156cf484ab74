// The scan driver keeps a window over the object: history behind the scan
// position, a fresh chunk, and look-ahead, sized from the matcher's longest
// reach so that every match an atom could start lies wholly inside it. Each
// chunk is read once through the host, hashed if any hash record wants an object
// of this size, and handed to the matcher; the window then slides, keeping only
// the history. Memory is the window, whatever the object's size.
//
// Large objects are scanned in place instead where the host maps files and
// views are the cheaper way on this machine: each window is a view of the
// object's pages with the same history and look-ahead around its share, and
// nothing is copied.
#include "scan.h"

#include "archive.h"
#include "engine.h"
#include "hash.h"
#include "packer.h"
#include "util.h"

namespace nivex {
namespace {

constexpr uint32_t kChunk = 256 * 1024;
// From this size on, objects may be mapped (see Access). A read copies every
// byte once more out of the page cache, and for a fast scan that copy can cost
// nearly as much as the scan: where faults are cheap, bench/compare's 1 000
// patterns took 43 ms for 64 MiB of text through reads and 31 ms mapped.
// Below it the mapping's own set-up and page faults cost more than copying a
// few pages. Where the scan is slow the copy matters less, and a fresh page
// every 4 KiB, where reads reuse one buffer, takes some of the gain back: with
// 100 000 patterns (a 2 MiB filter) views and reads scanned random data as
// fast, text 5 % faster through views; with a million, random data 4 % slower,
// text 8 % faster.
constexpr uint32_t kMapMin = 1u << 20;
// A mapped window's share of the object; windows are mapped one at a time.
constexpr uint32_t kMapWindow = 16u << 20;
// Mappings start on a page; 64 KiB is a multiple of every page size in use.
constexpr uint32_t kMapAlign = 1u << 16;

// A view costs the kernel a fault every few pages, and the mapping's set-up
// and tear-down; a read costs a copy of every byte. Which is cheaper depends
// on the machine far more than on anything the engine knows: 64 MiB of text
// from the page cache took 4 ms through views and 7.7 through reads on one
// AMD EPYC VM, and 50 ms against 11 on another (kernel 6.18) whose faults
// cost about 1.5 us a page. So each process times both on the first object
// it could map, and keeps to the cheaper for the rest of its life. Not at
// every initialisation: the daemon initialises the engine again for each job.
enum class Access : uint8_t {
  kUnknown,  // not timed yet, or no object could be mapped so far
  kViews,
  kReads,
};
Access g_access = Access::kUnknown;
// Bytes each way is timed on: enough that a view's set-up and tear-down,
// spread thinner over a 16 MiB window, cannot decide on their own; few
// enough that timing costs a process about a millisecond where faults are dear.
constexpr uint32_t kProbe = 512u << 10;

struct HitState {
  ScanOutcome* outcome;
};

void note_finding(const Signature& s) {
  Engine& e = g_engine;
  e.has_finding = true;
  e.finding_type = s.record->virus_type;
  copy_text(e.finding_name, kNameCapacity, s.name, s.record->name_length);
}

// Each record is reported once per object, at its first match.
bool on_hit(void* user, uint32_t sig, uint64_t start, uint64_t end) {
  ScanOutcome* out = static_cast<HitState*>(user)->outcome;
  for (uint32_t i = 0; i < out->finding_count; ++i)
    if (out->findings[i].signature == sig) return true;
  out->findings[out->finding_count++] = Finding{sig, start, end};
  note_finding(g_engine.matcher.signature(sig));
  host_print_virus(g_engine.finding_name, g_engine.finding_type);
  return out->finding_count < kMaxFindings;
}

void report_packer(const uint8_t* head, uint32_t size) {
  if (const char* name = detect_packer(head, size)) host_print_packer(name, kPackerUpx);
}

struct Digests {
  bool md5_wanted, sha_wanted;
  Md5 md5;
  Sha256 sha;
  uint64_t total;  // bytes hashed, in order from the start

  void update(const uint8_t* p, uint32_t n) {
    if (md5_wanted) md5.update(p, n);
    if (sha_wanted) sha.update(p, n);
    total += n;
  }
};

// What the object's first bytes say: its targets and any packer.
void look_at_head(const uint8_t* head, uint32_t len, ScanContext* ctx) {
  ctx->target_mask |= object_targets(head, len);
  report_packer(head, len);
}

enum class Mapped {
  kNo,    // the host mapped nothing: read instead
  kDone,  // scanned, or stopped by a finding
  kLost,  // a view could not be had, or lost pages: a read error
};

bool mappable(uint64_t size) {
  const Matcher& m = g_engine.matcher;
  return size >= kMapMin && size <= 0xFFFFFFFFu && m.max_before() + m.max_after() <= kMapWindow;
}

// Reads [0, kProbe) into buf, kChunk bytes at a time.
bool read_probe(Handle h, uint8_t* buf) {
  if (host_seek(h, 0) != 0) return false;
  for (uint32_t got = 0; got < kProbe;) {
    uint32_t n = host_read(h, buf, min_of(kChunk, kProbe - got));
    if (n == kFailure || n == 0) return false;
    got += n;
  }
  return true;
}

// Maps [0, kProbe) and touches every page of it.
bool view_probe(Handle h) {
  const uint8_t* view = host_map(h, kProbe, 0);
  if (!view) return false;
  uint8_t sum = 0;
  for (uint32_t i = 0; i < kProbe; i += 4096)
    sum += *static_cast<const volatile uint8_t*>(view + i);
  asm volatile("" : : "r"(sum));
  return host_unmap(h, view) != kFailure;
}

// Which way is cheaper for the first kProbe bytes of a mappable object, or
// kUnknown where the host will not map it (a remote client) or a call failed.
// A view goes first: should the host not map, nothing was read for nothing.
// Of two rounds the cheaper counts for each, so that neither the first
// round's trip to the disk nor one interruption can decide. The position is
// left anywhere.
Access time_access(Handle h) {
  if (ticks() == 0) return Access::kViews;
  auto* buf = static_cast<uint8_t*>(host_alloc(kChunk));
  if (!buf) return Access::kUnknown;
  memset(buf, 0, kChunk);  // its pages in place before any read is timed
  uint64_t view_cost = ~uint64_t(0), read_cost = ~uint64_t(0);
  bool ok = true;
  for (int round = 0; ok && round < 2; ++round) {
    const uint64_t t0 = ticks();
    ok = view_probe(h);
    const uint64_t t1 = ticks();
    ok = ok && read_probe(h, buf);
    const uint64_t t2 = ticks();
    view_cost = min_of(view_cost, t1 - t0);
    read_cost = min_of(read_cost, t2 - t1);
  }
  host_free(buf);
  if (!ok) return Access::kUnknown;
  return read_cost < view_cost ? Access::kReads : Access::kViews;
}

// Scans [0, size) in mapped windows, each with the history and look-ahead the
// matcher needs around its share.
Mapped scan_mapped(Handle h, uint64_t size, ScanContext* ctx, Digests* d, HitState* state) {
  const Matcher& m = g_engine.matcher;
  const uint64_t before = m.max_before(), after = m.max_after();
  for (uint64_t start = 0; start < size; start += kMapWindow) {
    const uint64_t end = min_of<uint64_t>(size, start + kMapWindow);
    const uint64_t lo = start > before ? (start - before) & ~uint64_t(kMapAlign - 1) : 0;
    const uint64_t hi = min_of(size, end + after);
    const uint8_t* view = host_map(h, uint32_t(hi - lo), uint32_t(lo));
    if (!view) return start == 0 ? Mapped::kNo : Mapped::kLost;
    // The same head a read would have had first.
    if (start == 0) look_at_head(view, uint32_t(min_of<uint64_t>(hi, before + kChunk + after)), ctx);
    d->update(view + (start - lo), uint32_t(end - start));
    bool go_on = m.scan(view, uint32_t(hi - lo), uint32_t(start - lo), uint32_t(end - lo), lo,
                        *ctx, on_hit, state);
    // A host whose file shrank under the view says so here.
    if (host_unmap(h, view) == kFailure) return Mapped::kLost;
    if (!go_on) break;
  }
  return Mapped::kDone;
}

// Scans from the handle's position (the start) to its end through reads.
void scan_read(Handle h, ScanContext* ctx, Digests* d, HitState* state) {
  const Matcher& m = g_engine.matcher;
  ScanOutcome* outcome = state->outcome;
  uint32_t before = m.max_before(), after = m.max_after();
  uint32_t cap = before + kChunk + after;
  auto* buf = static_cast<uint8_t*>(host_alloc(cap));
  if (!buf) {
    outcome->read_error = true;
    return;
  }
  uint32_t len = 0, from = 0;
  uint64_t base = 0;
  bool eof = false, first = true, go_on = true;
  while (go_on) {
    while (!eof && len < cap) {
      uint32_t n = host_read(h, buf + len, cap - len);
      if (n == kFailure) {
        outcome->read_error = true;
        eof = true;
        break;
      }
      if (n == 0) {
        eof = true;
        break;
      }
      d->update(buf + len, n);
      len += n;
    }
    if (first) {
      first = false;
      look_at_head(buf, len, ctx);
    }
    uint32_t limit = eof ? len : len - after;
    go_on = m.scan(buf, len, from, limit, base, *ctx, on_hit, state) && !eof;
    if (!go_on) break;
    uint32_t keep = limit - before;
    memmove(buf, buf + keep, len - keep);
    base += keep;
    len -= keep;
    from = limit - keep;
  }
  host_free(buf);
}

}  // namespace

void scan_object(Handle h, const ScanOptions& options, ScanOutcome* outcome) {
  *outcome = ScanOutcome{};
  const Matcher& m = g_engine.matcher;
  HitState state{outcome};
  uint32_t reported = host_size(h);
  uint64_t size = reported == kFailure ? 0 : reported;
  // Also what flushes a buffered host's pending writes (extracted members)
  // before their pages are mapped.
  if (host_seek(h, 0) != 0) {
    outcome->read_error = true;
    return;
  }
  Digests d{};
  if (reported != kFailure) m.wants_hashes(size, &d.md5_wanted, &d.sha_wanted);
  d.md5.init();
  d.sha.init();
  ScanContext ctx{size, (1u << vdb::kAny) | options.extra_targets, options.heuristic};
  Mapped mapped = Mapped::kNo;
  if (reported != kFailure && mappable(size)) {
    Access access = g_access;
    if (access == Access::kUnknown) {
      access = time_access(h);
      if (access != Access::kUnknown) g_access = access;
      if (host_seek(h, 0) != 0) {
        outcome->read_error = true;
        return;
      }
    }
    if (access == Access::kViews) mapped = scan_mapped(h, size, &ctx, &d, &state);
  }
  if (mapped == Mapped::kNo) scan_read(h, &ctx, &d, &state);
  if (mapped == Mapped::kLost) outcome->read_error = true;
  if ((d.md5_wanted || d.sha_wanted) && d.total == size && !outcome->read_error) {
    uint8_t d5[16], d256[32];
    if (d.md5_wanted) d.md5.finish(d5);
    if (d.sha_wanted) d.sha.finish(d256);
    m.match_hashes(size, d.md5_wanted ? d5 : nullptr, d.sha_wanted ? d256 : nullptr, ctx, on_hit,
                   &state);
  }
}

void scan_buffer(const uint8_t* data, uint32_t size, const ScanOptions& options, uint32_t targets,
                 ScanOutcome* outcome) {
  *outcome = ScanOutcome{};
  HitState state{outcome};
  ScanContext ctx{size, targets | options.extra_targets, options.heuristic};
  g_engine.matcher.scan(data, size, 0, size, 0, ctx, on_hit, &state);
}

CureAction cure_action(const ScanOutcome& outcome) {
  CureAction action = CureAction::kNone;
  for (uint32_t i = 0; i < outcome.finding_count; ++i) {
    const vdb::Record& r = *g_engine.matcher.signature(outcome.findings[i].signature).record;
    if (r.cure == vdb::kCureDelete) return CureAction::kDelete;
    if (r.cure == vdb::kCureZero && r.kind == vdb::kPattern) action = CureAction::kZero;
  }
  return action;
}

namespace {

// Overwrites the bytes of every zero-cured finding; false on a write failure.
bool zero_findings(const char* path, const ScanOutcome& outcome) {
  Handle h = host_open(path, kOpenReadWrite);
  if (h == kNoHandle) return false;
  constexpr uint32_t kZeroBlock = 4096;
  auto* zeros = static_cast<uint8_t*>(host_alloc_zero(kZeroBlock));
  bool ok = zeros != nullptr;
  for (uint32_t i = 0; ok && i < outcome.finding_count; ++i) {
    const Finding& f = outcome.findings[i];
    const vdb::Record& r = *g_engine.matcher.signature(f.signature).record;
    if (r.cure != vdb::kCureZero || r.kind != vdb::kPattern) continue;
    if (f.end > 0x7FFFFFFFu || host_seek(h, uint32_t(f.start)) != uint32_t(f.start)) {
      ok = false;
      break;
    }
    for (uint64_t left = f.end - f.start; ok && left;) {
      uint32_t n = uint32_t(min_of<uint64_t>(left, kZeroBlock));
      ok = host_write(h, zeros, n) == n;
      left -= n;
    }
  }
  host_free(zeros);
  host_close(h);
  return ok;
}

}  // namespace

uint32_t scan_file(uint32_t cure, uint32_t heuristic, const char* path) {
  g_engine.has_finding = false;
  archive_reset();
  archive_set_cure(cure != 0);
  Handle h = host_open(path, kOpenRead);
  if (h == kNoHandle) return kStatusReadError;
  ScanOutcome outcome;
  scan_object(h, ScanOptions{heuristic != 0, 0}, &outcome);
  uint32_t status = outcome.read_error ? uint32_t(kStatusReadError) : 0u;
  if (outcome.finding_count && cure) {
    CureAction action = cure_action(outcome);
    if (action != CureAction::kNone && host_prompt(kPromptCure)) {
      host_close(h);
      if (action == CureAction::kDelete)
        return host_delete(path) == 0 ? status | kStatusDeleted : status | kStatusNotCured;
      return zero_findings(path, outcome) ? status | kStatusChanged : status | kStatusWriteError;
    }
    status |= kStatusNotCured;
  }
  // An infected container is still walked: its members get their own reports.
  if (!outcome.read_error && archive_probe(h, path)) return status | kStatusArchive;
  host_close(h);
  return status;
}

}  // namespace nivex

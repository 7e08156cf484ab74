// The scan driver keeps a window over the object: history behind the scan
// position, a fresh chunk, and look-ahead, sized from the matcher's longest
// reach so that every match an atom could start lies wholly inside it. Each
// chunk is read once through the host, hashed if any hash record wants an object
// of this size, and handed to the matcher; the window then slides, keeping only
// the history. Memory is the window, whatever the object's size.
#include "scan.h"

#include "archive.h"
#include "engine.h"
#include "hash.h"
#include "packer.h"
#include "util.h"

namespace nivex {
namespace {

constexpr uint32_t kChunk = 256 * 1024;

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

}  // namespace

void scan_object(Handle h, const ScanOptions& options, ScanOutcome* outcome) {
  *outcome = ScanOutcome{};
  const Matcher& m = g_engine.matcher;
  HitState state{outcome};
  uint32_t reported = host_size(h);
  uint64_t size = reported == kFailure ? 0 : reported;
  if (host_seek(h, 0) != 0) {
    outcome->read_error = true;
    return;
  }
  bool want_md5 = false, want_sha = false;
  if (reported != kFailure) m.wants_hashes(size, &want_md5, &want_sha);
  Md5 md5;
  Sha256 sha;
  md5.init();
  sha.init();

  uint32_t before = m.max_before(), after = m.max_after();
  uint32_t cap = before + kChunk + after;
  auto* buf = static_cast<uint8_t*>(host_alloc(cap));
  if (!buf) {
    outcome->read_error = true;
    return;
  }
  ScanContext ctx{size, (1u << vdb::kAny) | options.extra_targets, options.heuristic};
  uint32_t len = 0, from = 0;
  uint64_t base = 0, total = 0;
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
      if (want_md5) md5.update(buf + len, n);
      if (want_sha) sha.update(buf + len, n);
      len += n;
      total += n;
    }
    if (first) {
      first = false;
      ctx.target_mask |= object_targets(buf, len);
      report_packer(buf, len);
    }
    uint32_t limit = eof ? len : len - after;
    go_on = m.scan(buf, len, from, limit, base, ctx, on_hit, &state) && !eof;
    if (!go_on) break;
    uint32_t keep = limit - before;
    memmove(buf, buf + keep, len - keep);
    base += keep;
    len -= keep;
    from = limit - keep;
  }
  host_free(buf);
  if ((want_md5 || want_sha) && total == size && !outcome->read_error) {
    uint8_t d5[16], d256[32];
    if (want_md5) md5.finish(d5);
    if (want_sha) sha.finish(d256);
    m.match_hashes(size, want_md5 ? d5 : nullptr, want_sha ? d256 : nullptr, ctx, on_hit, &state);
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

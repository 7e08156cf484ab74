#pragma once
// nv_sparse_scan_parted_t: the sparse scan of a scan_sparse_file_parted
// call. Its report is a list of flat records; all but the last go to the
// master in CALL_RESULT_PART batches (at most 100 records, and about a third
// of the link's limit, each), one batch per turn of the event loop, and the
// last rides in the final CALL_RESULT.
//
// Threads and ownership as nv_sparse_scan_t.

#include <cstdint>
#include <memory>
#include <vector>

#include "child/sparse_scan.h"
#include "units/parted_digest.h"

namespace nv {

class nv_sparse_scan_parted_t : public nv_sparse_scan_t {
 public:
  static std::shared_ptr<nv_sparse_scan_t> create(nv_daemon_t& daemon, nv_fork_server_t& server,
                                                  nv_remote_shell_t::delegate_t& delegate,
                                                  const nv::ScanSparseFileParted& call,
                                                  const nv::Environment& environment,
                                                  const nv::SupportedCallbacks& supported);

  // How many records from cursor go into the next CALL_RESULT_PART of a
  // link with that limit: at least one, never the last record.
  // Precondition: cursor + 1 < records.size().
  static size_t batch_size(const std::vector<nv::PartedScanReport>& records, size_t cursor,
                           uint64_t limit);

 private:
  nv_sparse_scan_parted_t(nv_daemon_t& daemon, nv_fork_server_t& server,
                          nv_remote_shell_t::delegate_t& delegate, const nv::ScanSparseFile& call,
                          const nv::Environment& environment,
                          const nv::SupportedCallbacks& supported,
                          std::unique_ptr<nv_parted_digest_t> builder);
  void send_result(std::function<void()> ended) override;

  nv_parted_digest_t& parted_;
  size_t cursor_ = 0;  // records already sent
};

}  // namespace nv

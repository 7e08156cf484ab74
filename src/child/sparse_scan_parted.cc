/*
 * Sends the result of a sparse scan as a run of messages instead of one. create turns the parted
 * call into a plain one, so the base class can run the scan unchanged, and gives it a builder that
 * collects flat records. When the scan ends or times out, the base calls send_result, which sends
 * a batch sized by batch_size, moves cursor_ on and posts itself again until one record or none is
 * left. That remainder goes out with the closing CALL_RESULT.
 */
#include "child/sparse_scan_parted.h"

#include <google/protobuf/io/coded_stream.h>

#include <boost/asio/post.hpp>

#include "common/log.h"
#include "engine/kernel.h"

namespace nv {
namespace {

constexpr size_t kBatchRecords = 100;

// The parted call has the fields of the plain one, under the same numbers.
nv::ScanSparseFile plain_call(const nv::ScanSparseFileParted& parted) {
  nv::ScanSparseFile call;
  call.set_id(parted.id());
  call.set_orig_path(parted.orig_path());
  *call.mutable_inode_info() = parted.inode_info();
  // Copied only if present, so that absent options stay absent in the plain call.
  if (parted.has_scan_options()) *call.mutable_scan_options() = parted.scan_options();
  *call.mutable_data_region() = parted.data_region();
  return call;
}

}  // namespace

std::shared_ptr<nv_sparse_scan_t> nv_sparse_scan_parted_t::create(
    nv_daemon_t& daemon, nv_fork_server_t& server, nv_remote_shell_t::delegate_t& delegate,
    const nv::ScanSparseFileParted& call, const nv::Environment& environment,
    const nv::SupportedCallbacks& supported) {
  const nv::ScanOptions& options = call.scan_options();
  // No record may outgrow half a message.
  auto builder = std::make_unique<nv_parted_digest_t>(
      call.orig_path(), daemon.kernel().component_info(), options.list_clean_items(),
      options.shell_trace(), options.report_component_info(), server.limit() / 2);
  std::shared_ptr<nv_sparse_scan_parted_t> job(new nv_sparse_scan_parted_t(
      daemon, server, delegate, plain_call(call), environment, supported, std::move(builder)));
  job->arm_timeout();
  return job;
}

// The base is initialised first and owns the builder, so parted_ can refer to it. The downcast
// holds because this constructor accepts no other builder type.
nv_sparse_scan_parted_t::nv_sparse_scan_parted_t(nv_daemon_t& daemon, nv_fork_server_t& server,
                                                 nv_remote_shell_t::delegate_t& delegate,
                                                 const nv::ScanSparseFile& call,
                                                 const nv::Environment& environment,
                                                 const nv::SupportedCallbacks& supported,
                                                 std::unique_ptr<nv_parted_digest_t> builder)
    : nv_sparse_scan_t(daemon, server, delegate, call, environment, supported, "SparseScanParted",
                       std::move(builder)),
      parted_(static_cast<nv_parted_digest_t&>(this->builder())) {}

size_t nv_sparse_scan_parted_t::batch_size(const std::vector<nv::PartedScanReport>& records,
                                           size_t cursor, uint64_t limit) {
  se::ForkMessage empty;
  empty.set_tag(se::ForkMessage::CALL_RESULT_PART);
  uint64_t encoded = empty.ByteSizeLong();
  size_t count = 0;
  // Adding on the left, instead of taking one from size(), avoids unsigned wrap-around on an empty
  // list.
  while (cursor + count + 1 < records.size() && count < kBatchRecords) {
    const uint64_t record = records[cursor + count].ByteSizeLong();
    // The sum is tested before the record is added, so a batch may pass a third of the limit. With
    // 400-byte objects and a limit of 3000, the third record starts at 822, below 1000, and is
    // taken; the fourth is not. The count > 0 test lets a large record travel alone; without it
    // the result would be 0 and send_result would post itself forever.
    if (count > 0 && (encoded >= limit / 3 || record >= limit / 3)) break;
    // Field key, length, body.
    encoded += 1 + google::protobuf::io::CodedOutputStream::VarintSize64(record) + record;
    ++count;
  }
  return count;
}

// Example: 250 small records go out as parts of 100, 100 and 49, and the last one in the
// CALL_RESULT.
void nv_sparse_scan_parted_t::send_result(std::function<void()> ended) {
  std::vector<nv::PartedScanReport>& records = parted_.records();
  if (cursor_ + 1 < records.size()) {
    const size_t count = batch_size(records, cursor_, server_.limit());
    se::ForkMessage part;
    part.set_tag(se::ForkMessage::CALL_RESULT_PART);
    for (size_t i = 0; i < count; ++i)
      *part.add_parted_scan_report() = std::move(records[cursor_ + i]);
    cursor_ += count;
    server_.send_to_master(part);
    // False after the last part, so the closing message follows in the same turn.
    if (cursor_ + 1 < records.size()) {
      // One batch per turn, so that the link drains between them.
      auto self = std::static_pointer_cast<nv_sparse_scan_parted_t>(shared_from_this());
      boost::asio::post(daemon_.io(), [self = std::move(self), ended = std::move(ended)] {
        self->send_result(ended);
      });
      return;
    }
  }
  se::ForkMessage message;
  message.set_tag(se::ForkMessage::CALL_RESULT);
  nv::CallResult* result = message.mutable_call_result();
  result->set_return_value(0);
  nv::ScanSparseFilePartedResult* parted = result->mutable_scan_sparse_file_parted();
  // The list may be empty, and back() would then be undefined.
  if (!records.empty()) *parted->add_parted_scan_report() = std::move(records.back());
  if (builder().has_inode_info()) *parted->mutable_inode_info() = builder().take_inode_info();
  if (builder().aborted()) {
    message.set_goodbye(true);
  } else {
    message.set_final(true);
  }
  server_.send_to_master(message);
  ended();
}

}  // namespace nv

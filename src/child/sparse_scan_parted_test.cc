// How a parted sparse scan cuts its records into CALL_RESULT_PART batches.
#include "child/sparse_scan_parted.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nv {
namespace {

std::vector<size_t> batches(size_t count, size_t record_bytes, uint64_t limit) {
  std::vector<nv::PartedScanReport> records(count);
  for (auto& r : records) r.set_object(std::string(record_bytes, 'o'));
  std::vector<size_t> sizes;
  for (size_t cursor = 0; cursor + 1 < records.size();) {
    size_t n = nv_sparse_scan_parted_t::batch_size(records, cursor, limit);
    sizes.push_back(n);
    cursor += n;
  }
  return sizes;
}

TEST(SparseScanParted, BatchesHoldAtMostAHundredRecordsAndAThirdOfTheLimit) {
  struct case_t {
    size_t records, record_bytes;
    uint64_t limit;
    std::vector<size_t> sizes;
  };
  const case_t cases[] = {
      {250, 10, 1 << 20, {100, 100, 49}},
      {1, 10, 1 << 20, {}},
      {2, 10, 1 << 20, {1}},
      {101, 10, 1 << 20, {100}},
      {5, 400, 3000, {3, 1}},   // the third record starts at 822 bytes, below 1000
      {4, 2000, 3000, {1, 1, 1}},  // each record alone passes a third of the limit
  };
  for (const case_t& c : cases)
    EXPECT_EQ(batches(c.records, c.record_bytes, c.limit), c.sizes) << c.records << " x " << c.record_bytes;
}

}  // namespace
}  // namespace nv

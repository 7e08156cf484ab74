// The present set of sparse files: which ranges a read still has to fetch
// after a series of insertions (merging, adjacency, the end of the space).
#include "units/sparse_file.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace nv {
namespace {

constexpr uint64_t kEnd = std::numeric_limits<uint64_t>::max();

std::string text(const std::vector<nv::Region>& regions) {
  std::string out;
  for (const auto& r : regions) out += "{" + std::to_string(r.offset()) + "," + std::to_string(r.size()) + "}";
  return out;
}

TEST(PresentSet, MissingRangesAfterInsertions) {
  struct case_t {
    std::vector<std::pair<uint64_t, uint64_t>> inserted;
    uint64_t first, last;
    std::string missing;
  };
  const case_t cases[] = {
      {{}, 0, 99, "{0,100}"},
      {{{1000, kEnd}}, 980, 1029, "{980,20}"},
      {{{10, 19}, {30, 39}}, 0, 49, "{0,10}{20,10}{40,10}"},
      {{{10, 19}, {20, 29}}, 10, 29, ""},                // adjacent intervals merge
      {{{30, 39}, {10, 19}, {15, 35}}, 10, 39, ""},      // an overlap bridges two
      {{{10, 19}, {40, 49}, {0, 100}}, 0, 100, ""},      // one swallows several
      {{{5, kEnd}}, 0, kEnd, "{0,5}"},
      {{{0, 9}, {5, 7}}, 0, 12, "{10,3}"},               // inside an interval: no change
  };
  for (const case_t& c : cases) {
    nv_sparse_file_t::present_set_t set;
    for (auto [first, last] : c.inserted) set.insert(first, last);
    EXPECT_EQ(text(set.missing(c.first, c.last)), c.missing) << c.first << ".." << c.last;
  }
}

}  // namespace
}  // namespace nv

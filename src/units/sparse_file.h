#pragma once
// nv_sparse_file_t: the placeholder of a sparse scan. The client created it
// as large as its object, with holes where it has not written data yet. The
// present set holds the byte ranges whose placeholder bytes are valid; a
// read of anything else first asks the delegate (the client) to fill it in,
// and every write is reported to the delegate so that the client can apply
// the engine's cure to its object.
//
// Used only on the scanner thread, by the remote file unit, which is also the
// delegate; the delegate must outlive the file.

#include <cstdint>
#include <map>
#include <vector>

#include "remote_engine.pb.h"
#include "units/file.h"

namespace nv {

class nv_sparse_file_t : public nv_file_t {
 public:
  class delegate_t {
   public:
    // Asks for the missing regions (ascending, disjoint); returns those now
    // present in the placeholder. Throws when the client refuses.
    virtual std::vector<nv::Region> region_fault(const std::vector<nv::Region>& missing) = 0;
    // The bytes the engine wrote at offset.
    virtual void region_update(uint64_t offset, const void* data, uint64_t size) = 0;

   protected:
    ~delegate_t() = default;
  };

  // Closed byte intervals [first, last], sorted, disjoint and never adjacent.
  class present_set_t {
   public:
    void insert(uint64_t first, uint64_t last);
    // The parts of [first, last] not in the set, ascending.
    std::vector<nv::Region> missing(uint64_t first, uint64_t last) const;

   private:
    std::map<uint64_t, uint64_t> intervals_;  // first -> last
  };

  // Everything beyond the object's size (inode.size) and every non-empty
  // region counts as present from the start.
  nv_sparse_file_t(delegate_t& delegate, int fd, const nv::InodeInfo& inode,
                   const std::vector<nv::Region>& regions);

  uint64_t read(void* buffer, uint64_t size, uint64_t offset) override;
  void write(const void* data, uint64_t size, uint64_t offset) override;
  void truncate(uint64_t size) override;
  int64_t mtime() override { return timestamp_; }
  void set_mtime(int64_t seconds) override { timestamp_ = seconds; }

 private:
  void touch();

  delegate_t& delegate_;
  int64_t timestamp_;
  present_set_t present_;
};

}  // namespace nv

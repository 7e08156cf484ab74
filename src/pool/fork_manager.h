#pragma once
// nv_fork_manager_t: the pool of engine children. Children are forked from
// the loaded master up to max_forks, reused while idle and reaped when they
// exit. Until children can be forked, it has none to give and jobs wait in
// their queues.

#include "pool/child_link.h"

namespace nv {

class nv_fork_manager_t : public nv_child_source_t {
 public:
  nv_child_link_t* acquire_child() override { return nullptr; }
  void return_idle(nv_child_link_t*) override {}
};

}  // namespace nv

#pragma once
// Thrown in a freshly forked engine child, from the handler that forked, to
// leave the master's event loop; main catches it and runs the child's loop on
// the same daemon object.

#include <exception>

namespace nv {

class nv_fork_exception_t : public std::exception {
 public:
  const char* what() const noexcept override { return "forked"; }
};

}  // namespace nv

#pragma once
// Thrown in a freshly forked engine child, from the handler that forked, to
// leave the master's event loop; main catches it and runs the child's loop on
// the same daemon object.
//
// Deliberately not a std::exception: every handler on the way that catches
// std::exception (the fork manager, the client and child links) must let it
// pass, so that the child never goes on running master code.

namespace nv {

class nv_fork_exception_t {};

}  // namespace nv

// Bytes from a client: the daemon's own connection object reads them from a
// real socket, frames them, checks every message and keeps its session
// table, with no engine child ever free (requests stay queued).
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <memory>

#include "engine/kernel.h"
#include "front/client_tie.h"
#include "pool/dispatcher.h"
#include "harness.h"
#include "support/fake_daemon.h"

namespace {

class no_children_t : public nv::nv_child_source_t {
 public:
  nv::nv_child_link_t* acquire_child() override { return nullptr; }
  void return_idle(nv::nv_child_link_t*) override {}
};

struct world_t {
  nv::test::fake_daemon_t daemon;
  no_children_t children;
  nv::nv_dispatcher_t dispatcher{daemon, children};
  nv::nv_kernel_t kernel{daemon.io()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The socket's buffer holds the whole input: nothing waits on the harness.
  if (size > 128 * 1024) return 0;
  static world_t* world = new world_t;
  int writer = -1;
  const int reader = nv::fuzz::loaded_socket(data, size, writer);
  if (reader < 0) return 0;
  auto& io = world->daemon.io();
  auto socket = std::make_shared<boost::asio::local::stream_protocol::socket>(
      io, boost::asio::local::stream_protocol(), reader);
  auto client = nv::nv_client_tie_t::create({world->daemon, world->dispatcher, world->kernel},
                                            std::move(socket));
  io.restart();
  while (io.poll() > 0) {
  }
  client->terminate();
  client.reset();
  io.restart();
  while (io.poll() > 0) {
  }
  world->dispatcher.clear_queues();
  ::close(writer);
  return 0;
}

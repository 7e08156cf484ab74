// Bytes from the configuration daemon: the daemon's own link to it reads
// them from a real socket, asks for the configuration, applies each
// response and answers with its information. The link's failures end the
// daemon by throwing an error code out of the event loop; here the loop's
// caller catches it, as main would, and the harness carries on.
#include <google/protobuf/stubs/logging.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "common/log.h"
#include "error.pb.h"
#include "front/monitor_tie.h"
#include "harness.h"
#include "support/fake_daemon.h"

namespace {

using nv::fuzz::quiet_log_t;

// Takes every configuration but one naming an engine, which it cannot load
// here and refuses as the daemon refuses one it cannot apply.
class target_t : public nv::nv_config_target_t {
 public:
  void apply_config(const nv::SEConfig& config) override {
    if (config.has_core_engine_path()) throw nv::EC_BAD_CONFIG;
  }
};

struct world_t {
  world_t() {
    nv::install_log(std::make_shared<quiet_log_t>());
    // Protobuf's own complaint about each unparsable message.
    google::protobuf::SetLogHandler(nullptr);
  }
  nv::test::fake_daemon_t daemon;
  target_t target;
};

// Runs the loop dry; the daemon's end, when the link throws one, ends the
// link instead.
void drain(boost::asio::io_context& io, nv::nv_monitor_tie_t& tie) {
  for (;;) {
    try {
      io.restart();
      while (io.poll() > 0) {
      }
      return;
    } catch (nv::ErrorCode) {
      tie.close();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The socket's buffer holds the whole input: nothing waits on the harness.
  if (size > 128 * 1024) return 0;
  static world_t* world = new world_t;
  int writer = -1;
  const int reader = nv::fuzz::loaded_socket(data, size, writer);
  if (reader < 0) return 0;
  auto& io = world->daemon.io();
  auto tie = nv::nv_monitor_tie_t::create(world->daemon, world->target, reader);
  tie->request_config();
  drain(io, *tie);
  tie->close();
  drain(io, *tie);
  tie.reset();
  ::close(writer);
  return 0;
}

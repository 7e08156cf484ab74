// nivex-se: the scanning daemon's entry point.

#include <csignal>
#include <cstdlib>
#include <exception>

#include "common/convert.h"
#include "common/error.h"
#include "common/fatal_signal.h"
#include "common/log.h"
#include "engine/engine_memory.h"
#include "frame/inventory.h"
#include "frame/process.h"
#include "nivex_version.h"
#include "pool/fork_exception.h"

namespace {

// Static, so that a stack overflow still has somewhere to dump from.
char g_alt_stack[nv::kAltStackSize];

}  // namespace

int main(int argc, char* argv[]) {
  std::set_terminate(nv::terminate_handler);
  google::protobuf::SetLogHandler(nv::protobuf_log_handler);
  NV_LOG(notice, std::string("ScanEngine ") + nv::kVersion);
  std::signal(SIGPIPE, SIG_IGN);
  nv::install_alt_stack(g_alt_stack, sizeof g_alt_stack);
  nv::install_fatal_handlers();

  int status = 0;
  try {
    // The engine's range below 4 GiB, before anything else can take it; the
    // children inherit it.
    nv::reserve_engine_address_space();
    nv::nv_inventory_t inventory;
    if (const char* channel = std::getenv("COM_NIVEX_MONITOR")) {
      inventory.switch_to_managed(nv::parse_int_strict(channel));
      inventory.request_config();
    } else {
      inventory.switch_to_standalone(argc, argv);
      inventory.apply_standalone_config();
    }
    try {
      inventory.io().run();
    } catch (const nv::nv_fork_exception_t&) {
      inventory.reinit_forked_child();
      inventory.io().restart();
      inventory.io().run();
    }
  } catch (nv::ErrorCode code) {
    status = code;
  } catch (const std::exception& e) {
    NV_LOG(error, nv::log_text(e));
    status = nv::exception_error_code(e);
  }
  nv::exit_with_status(status);
}

#pragma once
// Process-wide routines of the entry point.

#include <string>

#include <google/protobuf/stubs/logging.h>

namespace nv {

// Logs "Exit with status <n> (<name>)" (installing the stderr log first when
// none exists, which also flushes what was kept) and exits.
[[noreturn]] void exit_with_status(int status);
// std::set_terminate handler: logs the escaping exception and _exits with
// its mapped status (125 when there is none).
[[noreturn]] void terminate_handler() noexcept;
// Routes protobuf's own messages into the process log.
void protobuf_log_handler(google::protobuf::LogLevel level, const char* filename, int line,
                          const std::string& message);

}  // namespace nv

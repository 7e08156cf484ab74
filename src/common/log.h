#pragma once
// The process log: one process-wide sink, five levels and a global threshold.
//
// Until a sink is installed, messages wait in memory (unfiltered) and are
// replayed into the first sink installed, filtered by the threshold then in
// force. At process exit anything still pending goes to standard error.
//
// Call sites write NV_LOG(debug, "Server: " + x): the threshold is tested
// before the text is composed, so a disabled line costs one comparison.
// log() may be called from any thread; writes and hooks are serialised by one
// mutex. The threshold is a plain integer read without locking.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log.pb.h"

namespace nv {

enum class log_level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4 };

// "Debug", "Info", "Notice", "Warning", "Error"; anything else "Unknown".
const char* log_level_name(int level) noexcept;
// Maps the four lower names to their level and any other text to error.
log_level parse_log_level(std::string_view name) noexcept;
// LogLevel 1..5 -> debug..error; anything else error.
log_level from_proto_level(int proto_level) noexcept;

log_level log_threshold() noexcept;
void set_log_threshold(log_level level) noexcept;
inline bool log_enabled(log_level level) noexcept { return level >= log_threshold(); }

using log_hook_t = std::function<void(const std::string& line)>;

// An installed sink. The hooks receive every message line ("Name: text") and
// every relayed line ("[F-pid] text"); an empty hook does nothing.
class cf_log_t {
 public:
  cf_log_t(log_hook_t message_hook, log_hook_t relay_hook)
      : message_hook_(std::move(message_hook)), relay_hook_(std::move(relay_hook)) {}
  virtual ~cf_log_t() = default;
  cf_log_t(const cf_log_t&) = delete;
  cf_log_t& operator=(const cf_log_t&) = delete;

  virtual void open() {}
  virtual void write(log_level level, std::string_view text) = 0;
  virtual void write_relayed(std::string_view prefix, int pid, std::string_view text) = 0;
  virtual void write_out_of_memory() = 0;

  const log_hook_t& message_hook() const noexcept { return message_hook_; }
  const log_hook_t& relay_hook() const noexcept { return relay_hook_; }

 private:
  log_hook_t message_hook_;
  log_hook_t relay_hook_;
};

// Name, ": ", text to descriptor 2.
class cf_console_log_t : public cf_log_t {
 public:
  using cf_log_t::cf_log_t;
  void write(log_level level, std::string_view text) override;
  void write_relayed(std::string_view prefix, int pid, std::string_view text) override;
  void write_out_of_memory() override;
};

// Time stamp and pid before every line, to a descriptor it may own.
class cf_file_log_t : public cf_log_t {
 public:
  cf_file_log_t(int fd, bool owns_fd, log_hook_t message_hook, log_hook_t relay_hook);
  ~cf_file_log_t() override;
  void write(log_level level, std::string_view text) override;
  void write_relayed(std::string_view prefix, int pid, std::string_view text) override;
  void write_out_of_memory() override;

 private:
  int fd_;
  bool owns_fd_;
  int pid_;
};

class cf_syslog_log_t : public cf_log_t {
 public:
  cf_syslog_log_t(std::string ident, int facility, log_hook_t message_hook, log_hook_t relay_hook);
  ~cf_syslog_log_t() override;
  void open() override;
  void write(log_level level, std::string_view text) override;
  void write_relayed(std::string_view prefix, int pid, std::string_view text) override;
  void write_out_of_memory() override;

 private:
  std::string ident_;
  int facility_;
};

void log(log_level level, std::string_view text);
// A line relayed from an engine child (prefix "F").
void log_relayed(std::string_view prefix, int pid, std::string_view text);
void log_out_of_memory() noexcept;

bool log_installed() noexcept;
// Makes the sink current, opens it and replays the pending messages.
void install_log(std::shared_ptr<cf_log_t> sink);
std::shared_ptr<cf_log_t> make_default_log();
// The log factory. Type AUTO (or unknown) yields null. Throws when a FILE log
// cannot be opened.
std::shared_ptr<cf_log_t> make_log(const Log& settings, log_hook_t message_hook = {},
                                   log_hook_t relay_hook = {});

// Writes all of [data, data+size) to fd, retrying after EINTR; gives up on any
// other failure. Async-signal-safe.
bool write_all(int fd, const char* data, size_t size) noexcept;

}  // namespace nv

// The one logging form. The empty if-branch keeps the macro safe inside an
// unbraced if/else at the call site.
#define NV_LOG(level, ...)                                     \
  if (!::nv::log_enabled(::nv::log_level::level)) {             \
  } else                                                        \
    ::nv::log(::nv::log_level::level, __VA_ARGS__)

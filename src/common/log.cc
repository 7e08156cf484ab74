/*
 * Routes log lines to the current sink and keeps those that arrive before there is one. Lines
 * start out in a queue; install_log sets a sink and replays the queue through log, while
 * flush_at_exit sends what is still queued towards standard error. make_log builds a sink from
 * settings but does not install it. One non-recursive mutex guards the mode, queue and current
 * sink, and also serialises ordinary descriptor writes and hook calls, so code holding it must not
 * call log or the write methods of file and console sinks.
 */
#include "common/log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem/exception.hpp>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <deque>

#include "common/convert.h"
#include "common/error.h"

namespace nv {
namespace {

// Once direct, lines go to standard error even if a sink is still set.
enum class log_mode { collecting, installed, direct };

struct pending_entry {
  log_level level;
  std::string text;
};

// Process-wide log state. Built at static initialisation; the exit flush is
// registered from its constructor so that it runs before the state is gone.
struct log_state {
  std::atomic<int> threshold{static_cast<int>(log_level::debug)};
  std::mutex mutex;
  log_mode mode = log_mode::collecting;              // guarded by mutex
  std::deque<pending_entry> pending;                 // guarded by mutex
  std::shared_ptr<cf_log_t> current;                 // guarded by mutex

};

void flush_at_exit();

log_state& state() {
  static log_state s;
  // Registered after s is complete, so the flush runs before s is destroyed.
  static const bool registered = (std::atexit(flush_at_exit), true);
  (void)registered;
  return s;
}

const char kOutOfMemory[] = "Error: Not enough memory\n";

void flush_at_exit() {
  log_state& s = state();
  std::deque<pending_entry> pending;
  {
    std::lock_guard lock(s.mutex);
    // Changed before the replay, since log would otherwise queue the entries again. The replay
    // waits until the lock is released because log takes the same mutex.
    s.mode = log_mode::direct;
    pending.swap(s.pending);
  }
  if (pending.empty()) return;
  log(log_level::debug, "Flushing log...");
  for (const auto& entry : pending) log(entry.level, entry.text);
}

// Force the state (and its exit flush) into existence before main runs.
[[maybe_unused]] const log_state& kInitialState = state();

std::string time_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  size_t n = std::strftime(buffer, sizeof buffer, "%Y-%b-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

// The caller must not hold the state mutex. Each line arrives whole with its newline, so lines
// from different threads do not mix; a failed write is ignored.
void locked_write(int fd, const std::string& line) {
  std::lock_guard lock(state().mutex);
  write_all(fd, line.data(), line.size());
}

// Does not use locked_write because log and log_relayed call hooks with the state mutex already
// held, and taking it again would deadlock.
log_hook_t fd_hook(int fd) {
  return [fd](const std::string& line) {
    std::string out = line + '\n';
    write_all(fd, out.data(), out.size());
  };
}

}  // namespace

const char* log_level_name(int level) noexcept {
  static const char* const kNames[] = {"Debug", "Info", "Notice", "Warning", "Error"};
  return level >= 0 && level < 5 ? kNames[level] : "Unknown";
}

log_level parse_log_level(std::string_view name) noexcept {
  // Stops before Error because the fallback covers it: "Error", an unknown name and a name in the
  // wrong case, such as "info", all give error.
  for (int i = 0; i < 4; ++i) {
    if (name == log_level_name(i)) return static_cast<log_level>(i);
  }
  return log_level::error;
}

// Protocol levels start at 1 and log_level at 0, so 4 becomes 3, named Warning, while 0 or 6
// becomes error.
log_level from_proto_level(int proto_level) noexcept {
  return proto_level >= 1 && proto_level <= 5 ? static_cast<log_level>(proto_level - 1)
                                              : log_level::error;
}

log_level log_threshold() noexcept {
  return static_cast<log_level>(state().threshold.load(std::memory_order_relaxed));
}

void set_log_threshold(log_level level) noexcept {
  state().threshold.store(static_cast<int>(level), std::memory_order_relaxed);
}

// On false, errno is that of the failed write and part of the data may already be out. A short
// write only advances: if 4 of 10 bytes are taken, the next call offers the other 6.
bool write_all(int fd, const char* data, size_t size) noexcept {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void cf_console_log_t::write(log_level level, std::string_view text) {
  locked_write(2, std::string(log_level_name(static_cast<int>(level))) + ": " +
                      std::string(text) + '\n');
}

void cf_console_log_t::write_relayed(std::string_view prefix, int pid, std::string_view text) {
  locked_write(2, std::string(prefix) + '-' + std::to_string(pid) + ": " + std::string(text) +
                      '\n');
}

// Takes no lock and builds no string, so it needs no memory. The minus 1 leaves out the
// terminating null byte.
void cf_console_log_t::write_out_of_memory() { write_all(2, kOutOfMemory, sizeof kOutOfMemory - 1); }

cf_file_log_t::cf_file_log_t(int fd, bool owns_fd, log_hook_t message_hook, log_hook_t relay_hook)
    : cf_log_t(std::move(message_hook), std::move(relay_hook)),
      fd_(fd),
      owns_fd_(owns_fd),
      pid_(::getpid()) {}

cf_file_log_t::~cf_file_log_t() {
  if (owns_fd_) ::close(fd_);
}

void cf_file_log_t::write(log_level level, std::string_view text) {
  locked_write(fd_, time_stamp() + " [" + std::to_string(pid_) + "] " +
                        log_level_name(static_cast<int>(level)) + ": " + std::string(text) + '\n');
}

void cf_file_log_t::write_relayed(std::string_view prefix, int pid, std::string_view text) {
  locked_write(fd_, time_stamp() + " [" + std::string(prefix) + '-' + std::to_string(pid) + "] " +
                        std::string(text) + '\n');
}

void cf_file_log_t::write_out_of_memory() { write_all(fd_, kOutOfMemory, sizeof kOutOfMemory - 1); }

cf_syslog_log_t::cf_syslog_log_t(std::string ident, int facility, log_hook_t message_hook,
                                 log_hook_t relay_hook)
    : cf_log_t(std::move(message_hook), std::move(relay_hook)),
      ident_(std::move(ident)),
      facility_(facility) {}

// openlog() sets process-wide state, and a replaced sink may be destroyed
// after its successor opened (another thread may still hold it): only the
// sink that opened last may close, so that the name in force is always the
// newest sink's.
namespace {
// install_log calls open with the state mutex held, so the order is that mutex first, then this
// one; code holding this one must not call log.
std::mutex g_syslog_mutex;
const cf_syslog_log_t* g_syslog_owner = nullptr;  // guarded by g_syslog_mutex
}  // namespace

cf_syslog_log_t::~cf_syslog_log_t() {
  std::lock_guard lock(g_syslog_mutex);
  if (g_syslog_owner != this) return;
  ::closelog();
  g_syslog_owner = nullptr;
}

void cf_syslog_log_t::open() {
  std::lock_guard lock(g_syslog_mutex);
  // openlog keeps the pointer, so the ident lives in the sink.
  ::openlog(ident_.empty() ? nullptr : ident_.c_str(), LOG_PID, facility_);
  g_syslog_owner = this;
}

// The text goes in as an argument with a precision because a string_view need not end in a null
// byte and may contain percent signs. A level outside 0 to 4 is sent as an error.
void cf_syslog_log_t::write(log_level level, std::string_view text) {
  static const int kPriorities[] = {LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_WARNING, LOG_ERR};
  int index = static_cast<int>(level);
  int priority = index >= 0 && index < 5 ? kPriorities[index] : LOG_ERR;
  ::syslog(priority, "%.*s", static_cast<int>(text.size()), text.data());
}

void cf_syslog_log_t::write_relayed(std::string_view prefix, int pid, std::string_view text) {
  ::syslog(LOG_ERR, "%.*s-%d: %.*s", static_cast<int>(prefix.size()), prefix.data(), pid,
           static_cast<int>(text.size()), text.data());
}

void cf_syslog_log_t::write_out_of_memory() { ::syslog(LOG_ERR, "Error: Not enough memory"); }

void log(log_level level, std::string_view text) {
  log_state& s = state();
  std::shared_ptr<cf_log_t> sink;
  {
    std::lock_guard lock(s.mutex);
    switch (s.mode) {
      case log_mode::collecting:
        // Queued whatever its level; the threshold is applied at replay.
        s.pending.push_back({level, std::string(text)});
        return;
      case log_mode::installed:
        // The copy keeps the sink alive if another thread replaces it. Writing waits until the
        // lock ends because file and console sinks take the same mutex.
        sink = s.current;
        break;
      case log_mode::direct:
        break;
    }
  }
  // Reached in direct mode, or after install_log was given a null sink. Within log, only this
  // branch tests the threshold.
  if (!sink) {
    if (log_enabled(level)) {
      std::string line =
          std::string(log_level_name(static_cast<int>(level))) + ": " + std::string(text) + '\n';
      locked_write(2, line);
    }
    return;
  }
  sink->write(level, text);
  if (sink->message_hook()) {
    // Holding the mutex keeps hook output from interleaving with locked_write.
    std::lock_guard lock(s.mutex);
    sink->message_hook()(std::string(log_level_name(static_cast<int>(level))) + ": " +
                         std::string(text));
  }
}

void log_relayed(std::string_view prefix, int pid, std::string_view text) {
  log_state& s = state();
  std::shared_ptr<cf_log_t> sink;
  {
    std::lock_guard lock(s.mutex);
    if (s.mode == log_mode::installed) sink = s.current;
  }
  if (!sink) {
    // While collecting, this queues the line among the ordinary ones: prefix core, pid 12 and text
    // up become "core-12: up" at level error.
    log(log_level::error,
        std::string(prefix) + '-' + std::to_string(pid) + ": " + std::string(text));
    return;
  }
  sink->write_relayed(prefix, pid, text);
  if (sink->relay_hook()) {
    std::lock_guard lock(s.mutex);
    sink->relay_hook()("[" + std::string(prefix) + '-' + std::to_string(pid) + "] " +
                       std::string(text));
  }
}

void log_out_of_memory() noexcept {
  log_state& s = state();
  std::shared_ptr<cf_log_t> sink;
  // Does not wait for the mutex: if another thread holds it, the notice goes to standard error
  // instead of the sink.
  if (s.mutex.try_lock()) {
    if (s.mode == log_mode::installed) sink = s.current;
    s.mutex.unlock();
  }
  if (sink) {
    try {
      sink->write_out_of_memory();
      return;
    } catch (...) {
    }
  }
  write_all(2, kOutOfMemory, sizeof kOutOfMemory - 1);
}

bool log_installed() noexcept {
  log_state& s = state();
  std::lock_guard lock(s.mutex);
  return s.mode == log_mode::installed && s.current;
}

void install_log(std::shared_ptr<cf_log_t> sink) {
  log_state& s = state();
  std::deque<pending_entry> pending;
  std::shared_ptr<cf_log_t> old;
  {
    std::lock_guard lock(s.mutex);
    // Moved out so that the old sink is released at old.reset, after the new one has opened and
    // the mutex is free, since its destructor may close a file or take the syslog mutex.
    old = std::move(s.current);
    s.current = std::move(sink);
    if (s.current) s.current->open();
    s.mode = log_mode::installed;
    pending.swap(s.pending);
  }
  old.reset();
  // Runs without the lock, since log takes it. A line logged by another thread meanwhile may
  // therefore come out ahead of older queued ones.
  for (const auto& entry : pending) {
    if (log_enabled(entry.level)) log(entry.level, entry.text);
  }
}

std::shared_ptr<cf_log_t> make_default_log() {
  return std::make_shared<cf_console_log_t>(log_hook_t{}, log_hook_t{});
}

std::shared_ptr<cf_log_t> make_log(const Log& settings, log_hook_t message_hook,
                                   log_hook_t relay_hook) {
  bool hook_from_environment = false;
  if (!message_hook) {
    if (const char* pipe = std::getenv("COM_NIVEX_ADD_LOG_PIPE")) {
      try {
        int fd = parse_int_strict(pipe);
        NV_LOG(debug, "Log Factory: Additional log - " + std::to_string(fd));
        message_hook = fd_hook(fd);
        hook_from_environment = true;
      } catch (const std::exception&) {
        NV_LOG(error, "Log Factory: Wrong environment variable COM_NIVEX_ADD_LOG_PIPE");
      }
    }
  }
  // Copied before the switch so that relayed lines still reach the pipe when the STDERR case
  // clears message_hook.
  if (!relay_hook) relay_hook = message_hook;

  switch (settings.type()) {
    case Log::FILE: {
      const std::string& path = settings.path();
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd < 0) {
        int first_errno = errno;
        // Tries again without O_CREAT, for an existing file that can be appended to but not opened
        // with that flag. If this fails too, the first errno is reported: in a directory without
        // write permission the first try gives EACCES, and the second would hide it behind ENOENT.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0) {
          throw boost::filesystem::filesystem_error("Cannot create log", path,
                                                    errno_code(first_errno));
        }
      }
      return std::make_shared<cf_file_log_t>(fd, true, std::move(message_hook),
                                             std::move(relay_hook));
    }
    case Log::STDERR:
      // Standard error is already where the lines go; the pipe keeps only relayed lines.
      if (hook_from_environment) message_hook = nullptr;
      if (settings.show_timestamp()) {
        // Descriptor 2 is passed as not owned, so destroying the sink leaves standard error open.
        return std::make_shared<cf_file_log_t>(2, false, std::move(message_hook),
                                               std::move(relay_hook));
      }
      return std::make_shared<cf_console_log_t>(std::move(message_hook), std::move(relay_hook));
    case Log::SYSLOG: {
      int facility = LOG_DAEMON;
      switch (settings.facility()) {
        case Log::DAEMON: facility = LOG_DAEMON; break;
        case Log::USER: facility = LOG_USER; break;
        case Log::MAIL: facility = LOG_MAIL; break;
        case Log::LOCAL0: facility = LOG_LOCAL0; break;
        case Log::LOCAL1: facility = LOG_LOCAL1; break;
        case Log::LOCAL2: facility = LOG_LOCAL2; break;
        case Log::LOCAL3: facility = LOG_LOCAL3; break;
        case Log::LOCAL4: facility = LOG_LOCAL4; break;
        case Log::LOCAL5: facility = LOG_LOCAL5; break;
        case Log::LOCAL6: facility = LOG_LOCAL6; break;
        case Log::LOCAL7: facility = LOG_LOCAL7; break;
      }
      // A missing ident becomes an empty string, which open passes to openlog as a null pointer.
      return std::make_shared<cf_syslog_log_t>(settings.has_ident() ? settings.ident() : "",
                                               facility, std::move(message_hook),
                                               std::move(relay_hook));
    }
    // AUTO, like a type not listed, yields a null pointer, so the caller has to choose a sink.
    case Log::AUTO:
      break;
  }
  return nullptr;
}

}  // namespace nv

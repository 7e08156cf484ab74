#pragma once
// A daemon that scans, started for one test: one of the three engine images
// (reference ELF, reference PE, scripted), the bundled bases, a log file
// instead of a pipe (scans log a lot), and a stop with a deadline.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "se_appinfo.pb.h"
#include "support/daemon_fixture.h"
#include "support/log_file.h"
#include "support/samples.h"
#include "support/scan_client.h"

namespace nv::test {

enum class engine_kind {
  elf,       // build/engine/libnivexengine.so
  pe,        // build/engine/nivex64.dll through the daemon's own loader
  scripted,  // build/engine/libnivexscripted.so: scans do what the file says
};

inline std::string engine_file(engine_kind kind) {
  switch (kind) {
    case engine_kind::elf:
      return build_path("engine/libnivexengine.so");
    case engine_kind::pe:
      return build_path("engine/nivex64.dll");
    case engine_kind::scripted:
      return build_path("engine/libnivexscripted.so");
  }
  return {};
}

inline std::string engine_name(const ::testing::TestParamInfo<engine_kind>& info) {
  switch (info.param) {
    case engine_kind::elf:
      return "Elf";
    case engine_kind::pe:
      return "Pe";
    case engine_kind::scripted:
      return "Scripted";
  }
  return "Unknown";
}

struct daemon_options {
  engine_kind engine = engine_kind::elf;
  std::string max_forks = "2";
  std::string log_level = "Debug";
  std::vector<std::string> extra;                         // more options
  std::map<std::string, std::optional<std::string>> env;  // e.g. NIVEX_SCRIPTED_INIT
  std::optional<uid_t> user;                              // run unprivileged
};

class ScanDaemonTest : public DaemonTest {
 protected:
  void TearDown() override {
    if (daemon_) {
      daemon_->kill(SIGTERM);
      // Busy children must be reaped first; a daemon that never gets there
      // is killed and the test fails.
      const auto status = daemon_->wait_for(std::chrono::seconds(30));
      EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 107)
          << "daemon did not stop with 107; log tail:\n"
          << tail(log_->text());
      daemon_.reset();
    }
    DaemonTest::TearDown();
  }

  void start_daemon(const daemon_options& options = {}) {
    log_ = std::make_unique<log_file_t>((dir_ / "se.log").string());
    spawn_options o;
    o.args = {socket_path(),     "--TempDir",      dir_.string(),
              "--LogLevel",      options.log_level, "--MaxForks",
              options.max_forks, "--Log",           log_->path(),
              "--CoreEnginePath", engine_file(options.engine), "--VirusBaseDir",
              build_path("bases")};
    o.args.insert(o.args.end(), options.extra.begin(), options.extra.end());
    o.env = options.env;
    o.env["COM_NIVEX_MONITOR"] = std::nullopt;
    o.env["COM_NIVEX_ADD_LOG_PIPE"] = std::nullopt;
    if (!o.env.count("NIVEX_SCRIPTED_INIT")) o.env["NIVEX_SCRIPTED_INIT"] = std::nullopt;
    if (options.user) fs::permissions(dir_, fs::all_all);
    // Crashing children are part of the tests: no core files for them.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    daemon_ = std::make_unique<process_t>(daemon_path(), o, options.user);
    ASSERT_TRUE(log_->wait_for("Server on " + socket_path() + " started"))
        << daemon_->err() << tail(log_->text());
    // Children are forked only once the bases are loaded (a Notice line of
    // the loading thread, before or after the server's).
    ASSERT_TRUE(log_->wait_for_anywhere(" virus records in ")) << tail(log_->text());
  }

  // A file in the test's directory.
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    write_file(path, bytes);
    return path;
  }
  std::string path_of(const std::string& name) const { return (dir_ / name).string(); }

  // The daemon's information, as a subscribed client sees it.
  nv::SEAppInfo app_info() {
    client_t client(socket_path());
    client.send(subscribe_info());
    auto reply = client.receive();
    EXPECT_TRUE(reply && reply->tag() == se::ServerMessage::INFO_NOTIFICATION);
    return reply ? reply->info() : nv::SEAppInfo{};
  }

  // The master's temporary directory, parent of every child's.
  fs::path master_temp_dir() const {
    return dir_ / ("com.nivex.se." + std::to_string(daemon_->pid()));
  }

  static std::string tail(const std::string& text, size_t bytes = 6000) {
    return text.size() <= bytes ? text : text.substr(text.size() - bytes);
  }

  std::unique_ptr<log_file_t> log_;
};

}  // namespace nv::test

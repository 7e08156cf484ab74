#pragma once
// nv_kernel_t: the engine and virus-base manager. It loads the core engine,
// loads the virus bases into it on a background thread, reloads them
// (incrementally where the engine allows), owns the process's temporary
// directory, and describes what is loaded as the application information
// clients and the configuration daemon receive.
//
// One instance lives in the daemon object; engine children inherit it, with
// the loaded engine and bases, through fork(). All public operations run on
// the event-loop thread. While a base load runs (state loading) the loading
// thread owns the engine and the base list; requests arriving meanwhile are
// kept and replayed when the load completes, on the event-loop thread.

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core_fingerprint.h"
#include "engine/engine_api.h"
#include "engine/file_identity.h"
#include "engine/io_mode.h"
#include "engine/vdb_header.h"
#include "se_appinfo.pb.h"

namespace nv {

class nv_kernel_t {
 public:
  using notification_t = boost::signals2::signal<void()>;
  enum class state_t : int {
    // Nothing loaded yet, or the last engine load failed.
    no_engine = 0,
    // An engine without bases.
    engine_only = 1,
    // A base load or reload runs on the loading thread.
    loading = 2,
    // Engine and bases loaded.
    ready = 3,
  };

  explicit nv_kernel_t(boost::asio::io_context& io);
  // Waits for a running base load and removes the temporary directory.
  ~nv_kernel_t();
  nv_kernel_t(const nv_kernel_t&) = delete;
  nv_kernel_t& operator=(const nv_kernel_t&) = delete;

  void set_shell_trace(bool flag);
  // Creates path with its parents and points the engine's temporary files
  // there. Throws ErrorCode EC_BAD_CONFIG when it cannot be created.
  void set_temp_dir(const boost::filesystem::path& path);
  // Loads the engine, or replaces it when the file or the I/O mode changed;
  // the bases go with the old engine. Throws ErrorCode EC_NO_CORE_ENGINE
  // when the new engine cannot be loaded.
  void set_core_engine(const std::string& path, io_mode_t io_mode);
  // Starts a full load (engine_only) or a reload (ready) of the bases in dir.
  // The completion throws the load's ErrorCode out of the event loop.
  void set_virus_base_dir(const std::string& dir);
  // Removes each entry of the temporary directory with everything below it;
  // errors are ignored.
  void clean_temp_dir();

  // Engine version, bases, stamps and fingerprints of what is loaded now;
  // max_forks is the sender's to set.
  void fill_app_info(SEAppInfo& info) const;
  // Emitted after each successful load or reload of the bases.
  notification_t& info_changed() { return info_changed_; }

  state_t state() const { return state_; }
  // The I/O mode the engine was loaded with; scans initialise the engine
  // with its callback table. A forked child never changes it.
  io_mode_t io_mode() const { return io_mode_; }
  nv_engine_api_t& engine() { return api_; }
  // Stable while no base load runs.
  const nv_component_info_t& component_info() const { return component_; }

 private:
  using procedure_t = uint32_t (nv_kernel_t::*)();

  void load_engine();
  void unload_engine();
  void unload_bases();
  void end_base_load();
  void execute_base_load(const std::string& dir, procedure_t procedure);
  void complete_base_load(uint32_t code);

  void use_temp_dir(const boost::filesystem::path& path);

  // On the loading thread.
  uint32_t full_load();
  uint32_t reload();
  std::vector<std::string> list_bases() const;
  void load_all(const std::vector<std::string>& files);
  void load_one(nv_base_record_t& record);
  bool incremental_update(const std::vector<std::string>& files);
  void read_fingerprint();
  uint64_t total_records() const;

  boost::asio::io_context& io_;
  state_t state_ = state_t::no_engine;
  std::optional<std::pair<std::string, io_mode_t>> pending_engine_;
  std::optional<std::string> pending_base_dir_;
  std::optional<bool> pending_trace_;
  std::optional<boost::filesystem::path> pending_temp_dir_;
  nv_engine_api_t api_;
  file_stamp_t engine_identity_;
  std::string engine_path_;
  io_mode_t io_mode_ = io_mode_t::system;
  std::vector<nv_base_record_t> bases_;
  std::string base_dir_;
  // The engine version may be replaced on the loading thread while the
  // event-loop thread describes the kernel; info_mutex_ guards it.
  mutable std::mutex info_mutex_;
  nv_component_info_t component_;
  std::optional<uint64_t> vdb_fingerprint_;
  std::chrono::steady_clock::time_point load_start_;
  boost::thread loading_thread_;
  notification_t info_changed_;
  boost::filesystem::path temp_dir_;
};

}  // namespace nv

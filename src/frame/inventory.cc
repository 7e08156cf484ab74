/*
 * Builds the master's parts around one event loop, applies the configuration and runs the stop
 * sequence. A mode switch comes first, then a configuration step that ends in apply, for the
 * parsed command line or a received SEConfig. The signal waits run on the same loop; termination
 * leaves it as a thrown ErrorCode. After a fork the child keeps this object, and is_forked_child_
 * then changes the log destination, the SIGHUP reaction and the destructor.
 */
#include "frame/inventory.h"

#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <csignal>
#include <iostream>

#include "common/error.h"
#include "common/exe_info.h"
#include "common/log.h"
#include "frame/command_line.h"
#include "nivex_version.h"

namespace nv {
namespace {

// A wait that ended with an error other than a cancel ends the daemon.
bool wait_done(const boost::system::error_code& ec, const char* op) {
  // A cancelled wait returns false, so the handler ends without arming itself again; other errors
  // are thrown out of the running loop.
  if (ec == boost::asio::error::operation_aborted) return false;
  if (ec) throw boost::system::system_error(ec, op);
  return true;
}

}  // namespace

// Members are built in the order of their declaration, so fork_manager_ exists when the dispatcher
// takes a reference to it. The cemetery's callback reads fork_manager_ only when a child is
// reaped.
nv_inventory_t::nv_inventory_t()
    : kernel_(io_),
      fork_manager_(std::make_shared<nv_fork_manager_t>(*this)),
      dispatcher_(std::make_shared<nv_dispatcher_t>(*this, *fork_manager_)),
      cemetery_(nv_cemetery_t::create(*this, [this](pid_t pid) { fork_manager_->child_reaped(pid); })),
      hup_set_(io_, SIGHUP),
      termination_set_(io_),
      usr1_set_(io_, SIGUSR1) {
  boost::system::error_code ec;
  termination_set_.add(SIGTERM, ec);
  if (!ec) termination_set_.add(SIGINT, ec);
  if (ec) throw boost::system::system_error(ec, "add");
  fork_manager_->connect(*dispatcher_, *cemetery_);
  arm_hup();
  arm_termination();
  arm_usr1();
}

nv_inventory_t::~nv_inventory_t() {
  // The stop sequence concerns the master's children, and reinit_forked_child leaves a child with
  // no cemetery to stop.
  if (!is_forked_child_) {
    stopping_();
    // The final run below lasts until every closed child is reaped.
    cemetery_->stop();
    stopping_signals_ = true;
    boost::system::error_code ignored;
    hup_set_.cancel(ignored);
    termination_set_.cancel(ignored);
    usr1_set_.cancel(ignored);
    // Let pending handlers finish; nothing they raise may escape a destructor.
    io_.restart();
    // An exception leaves run() with handlers possibly still pending, so it is called again until
    // it returns normally.
    for (;;) {
      try {
        io_.run();
        break;
      } catch (ErrorCode code) {
        NV_LOG(debug, "Inventory: " + error_display_name(code));
      } catch (const std::exception& e) {
        NV_LOG(debug, std::string("Inventory: ") + log_text(e));
      }
    }
    // The signal sets go with this object and leave the default actions
    // behind, which would end the process by a late reload, status or stop
    // request instead of its exit status. Blocked, such a signal just stays
    // pending until the exit; only this thread is left to take one.
    sigset_t late;
    sigemptyset(&late);
    for (int sig : {SIGHUP, SIGUSR1, SIGTERM, SIGINT}) sigaddset(&late, sig);
    pthread_sigmask(SIG_BLOCK, &late, nullptr);
  }
}

void nv_inventory_t::switch_to_managed(int channel) {
  NV_LOG(debug, "Inventory: switched to managed mode, channel=" + std::to_string(channel));
  // The collector takes a reference to the monitor link, so the link is made first. From here on
  // is_managed() is true.
  monitor_ = nv_monitor_tie_t::create(*this, *this, channel);
  stat_collector_ =
      nv_stat_collector_t::create(*this, *dispatcher_, *monitor_, nv_client_tie_t::clients_changed());
}

void nv_inventory_t::request_config() { monitor_->request_config(); }

void nv_inventory_t::switch_to_standalone(int argc, const char* const argv[]) {
  try {
    parse_command_line(settings_, argc, argv);
    // With several of these switches given, the first check wins: version before help before
    // application info. EC_OK travels to main and becomes status 0.
    if (wants_version(settings_)) {
      std::cout << "nivex-se " << kVersion << '\n' << std::flush;
      throw EC_OK;
    }
    if (wants_help(settings_)) {
      std::cout << visible_options() << '\n' << std::flush;
      throw EC_OK;
    }
    if (wants_app_info(settings_)) {
      AppExeInfo info;
      try {
        info = make_exe_info(kVersion, argc, argv);
      } catch (const std::runtime_error&) {
        info.Clear();
      }
      std::cout << exe_info_json(info) << '\n' << std::flush;
      throw EC_OK;
    }
    NV_LOG(debug, "Inventory: switched to standalone mode");
  } catch (...) {
    // Errors and the early exits above go to standard error without the
    // Notice exit line.
    set_log_threshold(log_level::error);
    install_log(make_default_log());
    throw;
  }
}

void nv_inventory_t::apply_standalone_config() { apply(true); }

void nv_inventory_t::apply_config(const SEConfig& config) {
  set_config(config);
  apply(false);
}

void nv_inventory_t::apply(bool standalone) {
  try {
    // The log comes first, so that later failures reach the configured destination. The server
    // follows the kernel settings, as it is handed the kernel, and listeners hear of the change
    // last, when everything is in place.
    create_log();
    const SEConfig& config = settings_.config();
    if (standalone) kernel_.set_shell_trace(wants_shell_trace(settings_));
    kernel_.set_temp_dir(settings_.master_temp_dir());
    kernel_.set_core_engine(config.core_engine_path(),
                            config.buffered_io() ? io_mode_t::buffered : io_mode_t::system);
    kernel_.set_virus_base_dir(config.virus_base_dir());
    restart_server();
    reconfigured_();
  } catch (const std::exception& e) {
    // An ErrorCode from create_log is not a std::exception, so it passes this handler and is not
    // logged twice.
    NV_LOG(error, log_text(e));
    throw EC_BAD_CONFIG;
  }
}

void nv_inventory_t::create_log() {
  const SEConfig& config = settings_.config();
  // A copy, so that the changes made below leave the configured destination untouched.
  Log destination = config.has_actual_log() ? config.actual_log() : Log::default_instance();
  if (!is_forked_child_) {
    if (destination.type() == Log::SYSLOG) destination.set_ident("nivex-se");
  } else {
    // A child's standard error is read and relayed by the master.
    switch (destination.type()) {
      case Log::FILE:
        destination.Clear();
        destination.set_type(Log::STDERR);
        destination.set_show_timestamp(false);
        break;
      case Log::STDERR:
        destination.set_show_timestamp(false);
        break;
      case Log::SYSLOG:
        destination.set_ident("nivex-se F");
        break;
      case Log::AUTO:
        break;
    }
  }
  set_log_threshold(from_proto_level(config.log_level()));
  try {
    install_log(make_log(destination));
  } catch (const std::exception& e) {
    NV_LOG(error, std::string("Cannot create log: ") + log_text(e));
    throw EC_BAD_CONFIG;
  }
}

bool nv_inventory_t::shell_trace() const { return wants_shell_trace(settings_); }

void nv_inventory_t::restart_server() {
  const std::string& path = settings_.config().actual_socket();
  // A reload with the same socket path keeps the running server.
  if (server_ && server_->path() == path) return;
  if (server_) server_->close();
  // Dropping the old server removes its socket file.
  server_ = nv_server_t::create({*this, *dispatcher_, kernel_}, path);
}

void nv_inventory_t::prepare_fork() { io_.notify_fork(boost::asio::io_context::fork_prepare); }

void nv_inventory_t::parent_after_fork() { io_.notify_fork(boost::asio::io_context::fork_parent); }

void nv_inventory_t::child_after_fork() {
  // Set before forked_() so that listeners already see a child; notify_fork readies the loop
  // before they run.
  is_forked_child_ = true;
  io_.notify_fork(boost::asio::io_context::fork_child);
  forked_();
}

void nv_inventory_t::reinit_forked_child() {
  // Run again because the child flag now turns a file or timestamped destination into plain
  // standard error. The getpid() below is the child's, while the directory above it keeps the
  // master's pid.
  create_log();
  kernel_.set_temp_dir(settings_.child_temp_dir(::getpid()));
  // The master-only parts go: statistics, server, monitor link, dispatcher,
  // fork manager, cemetery.
  stat_collector_.reset();
  server_.reset();
  monitor_.reset();
  dispatcher_.reset();
  fork_manager_.reset();
  cemetery_.reset();
}

void nv_inventory_t::arm_hup() {
  hup_set_.async_wait([this](const boost::system::error_code& ec, int) {
    if (!wait_done(ec, "SIGHUP") || stopping_signals_) return;
    if (!is_forked_child_) {
      if (is_managed()) {
        NV_LOG(notice, "SIGHUP received, config will be ordered from ConfigD");
        request_config();
      } else {
        NV_LOG(notice, "SIGHUP received, config will be reloaded");
        apply_standalone_config();
      }
    }
    // One async_wait takes one signal, so it is armed again. If the reload throws, this is not
    // reached and the exception leaves the loop.
    arm_hup();
  });
}

void nv_inventory_t::arm_termination() {
  termination_set_.async_wait([this](const boost::system::error_code& ec, int) {
    if (!wait_done(ec, "SIGTERM") || stopping_signals_) return;
    NV_LOG(notice, "Termination signal received, exiting...");
    // Leaves io().run() for main, where unwinding destroys this object and so runs the stop
    // sequence in the master.
    throw EC_APP_TERMINATED;
  });
}

void nv_inventory_t::arm_usr1() {
  usr1_set_.async_wait([this](const boost::system::error_code& ec, int) {
    if (!wait_done(ec, "SIGUSR1") || stopping_signals_) return;
    NV_LOG(notice, "SIGUSR1 received, info will be printed");
    print_info_();
    arm_usr1();
  });
}

}  // namespace nv

#pragma once
// nv_monitor_tie_t: the link to the configuration daemon, on the connected
// descriptor it handed down (COM_NIVEX_MONITOR). It asks for the
// configuration, applies every response as a whole, reports the application
// information and forwards the statistics.
//
// The link is vital. The peer closing it, a read or write error, or a frame
// length of 0 or above the limit is logged ("Monitor connection: ...") and
// ends the daemon with EC_MONITOR_IPC_ERROR, as does an unreadable message or
// a wrong tag; a response without configuration or revision ends it with
// EC_PROTOCOL_VIOLATION; one that cannot be applied with the apply's status.
// These are thrown out of the event loop, which stops the daemon.
//
// Created by the daemon object in managed mode, which holds it; its pending
// operations hold it too. Closed on stopping and in a forked child (children
// never talk to the configuration daemon). Everything runs on the master's
// event-loop thread.

#include <boost/signals2/connection.hpp>
#include <cstdint>
#include <memory>

#include "common/daemon.h"
#include "common/ipc_link.h"
#include "pool/stat_collector.h"
#include "se_config.pb.h"

namespace nv {

// The daemon object's one operation the link calls up into.
class nv_config_target_t {
 public:
  // Replaces the configuration and applies it (log, engine and bases,
  // server, reconfigured). Throws when it cannot be applied.
  virtual void apply_config(const SEConfig& config) = 0;

 protected:
  ~nv_config_target_t() = default;
};

class nv_monitor_tie_t : public cf_ipc_link_t,
                         public nv_stat_sink_t,
                         public std::enable_shared_from_this<nv_monitor_tie_t> {
 public:
  // Adopts channel (made close-on-exec) and starts reading; a descriptor
  // that cannot be adopted throws a system error. daemon and target outlive
  // the link.
  static std::shared_ptr<nv_monitor_tie_t> create(nv_daemon_t& daemon, nv_config_target_t& target,
                                                  int channel);
  ~nv_monitor_tie_t() override = default;

  // GET_CONFIG_REQUEST: at start and on each SIGHUP.
  void request_config();
  // MY_INFO_NOTIFICATION with the kernel's information, the configured
  // max_forks and the revision of the last configuration applied.
  void send_info();
  // MY_STAT_NOTIFICATION.
  void send_statistics(const fill_t& fill) override;

  // Of the last response applied; 0 before any.
  uint32_t config_revision() const { return config_revision_; }

 protected:
  void on_message(google::protobuf::io::ZeroCopyInputStream& body) override;
  void on_error(const boost::system::error_code& ec) override;
  std::shared_ptr<cf_basic_ipc_link_t> shared_link() override { return shared_from_this(); }

 private:
  nv_monitor_tie_t(nv_daemon_t& daemon, nv_config_target_t& target);

  nv_daemon_t& daemon_;
  nv_config_target_t& target_;
  uint32_t config_revision_ = 0;
  boost::signals2::scoped_connection forked_;
  boost::signals2::scoped_connection stopping_;
  boost::signals2::scoped_connection info_changed_;
};

}  // namespace nv

#pragma once
// nv_kernel_t: the engine and virus-base manager of the master. It owns the
// core engine, the loaded bases and the temporary directory, and describes
// them as the application information that clients and the configuration
// daemon receive.
//
// Lives on the event-loop thread of the daemon object that owns it.

#include <boost/asio/io_context.hpp>
#include <boost/signals2/signal.hpp>

#include "se_appinfo.pb.h"

namespace nv {

class nv_kernel_t {
 public:
  using notification_t = boost::signals2::signal<void()>;

  explicit nv_kernel_t(boost::asio::io_context& io) : io_(io) {}
  nv_kernel_t(const nv_kernel_t&) = delete;
  nv_kernel_t& operator=(const nv_kernel_t&) = delete;

  // Engine version, bases, stamps and fingerprints of what is loaded now;
  // max_forks is the sender's to set.
  void fill_app_info(SEAppInfo& info) const { info = app_info_; }
  // Emitted after each successful load of the bases.
  notification_t& info_changed() { return info_changed_; }

 private:
  [[maybe_unused]] boost::asio::io_context& io_;
  SEAppInfo app_info_;
  notification_t info_changed_;
};

}  // namespace nv

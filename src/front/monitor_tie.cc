/*
 * Turns frames from the configuration daemon into calls on the daemon object, and the kernel's
 * state into notifications back. create() adopts the descriptor, starts reading and then
 * subscribes to the kernel's changes. request_config() only asks; the answer arrives in
 * on_message(), where a new revision is stored and reported through send_info(). Failures leave
 * the handlers as exceptions.
 */
#include "front/monitor_tie.h"

#include <fcntl.h>

#include "common/error.h"
#include "common/log.h"
#include "configd_se_ipc.pb.h"
#include "engine/kernel.h"

namespace nv {

std::shared_ptr<nv_monitor_tie_t> nv_monitor_tie_t::create(nv_daemon_t& daemon,
                                                           nv_config_target_t& target,
                                                           int channel) {
  std::shared_ptr<nv_monitor_tie_t> tie(new nv_monitor_tie_t(daemon, target));
  auto socket = std::make_shared<socket_t>(daemon.io());
  socket->assign(boost::asio::local::stream_protocol(), channel);
  // Inherited without it: nothing this daemon may run must get the channel.
  const int flags = ::fcntl(channel, F_GETFD);
  // The current flags are read first so that adding FD_CLOEXEC keeps the others. The socket
  // already owns the descriptor, so a throw here closes it.
  if (flags < 0 || ::fcntl(channel, F_SETFD, flags | FD_CLOEXEC) != 0) throw_errno("fcntl");
  tie->attach(std::move(socket));
  tie->start_read();
  // The slot holds a plain pointer: with a shared one the signal would keep the link alive, and
  // info_changed_, which disconnects when the link is destroyed, would never do so.
  tie->info_changed_ = daemon.kernel().info_changed().connect([raw = tie.get()] { raw->send_info(); });
  return tie;
}

nv_monitor_tie_t::nv_monitor_tie_t(nv_daemon_t& daemon, nv_config_target_t& target)
    : daemon_(daemon),
      target_(target),
      forked_(daemon.forked().connect([this] { close(); })),
      stopping_(daemon.stopping().connect([this] { close(); })) {}

void nv_monitor_tie_t::request_config() {
  SE2ConfigdMessage message;
  message.set_tag(SE2ConfigdMessage::GET_CONFIG_REQUEST);
  async_send_message(message);
}

void nv_monitor_tie_t::send_info() {
  if (!is_open()) return;
  SE2ConfigdMessage message;
  message.set_tag(SE2ConfigdMessage::MY_INFO_NOTIFICATION);
  message.set_config_revision(config_revision_);
  daemon_.kernel().fill_app_info(*message.mutable_info());
  message.mutable_info()->set_max_forks(daemon_.config().max_forks());
  async_send_message(message);
}

void nv_monitor_tie_t::send_statistics(const fill_t& fill) {
  SE2ConfigdMessage message;
  message.set_tag(SE2ConfigdMessage::MY_STAT_NOTIFICATION);
  fill(*message.mutable_stat());
  async_send_message(message);
}

void nv_monitor_tie_t::on_message(google::protobuf::io::ZeroCopyInputStream& body) {
  Configd2SEMessage message;
  // A tag this daemon does not know leaves the required tag unset.
  if (!message.ParseFromZeroCopyStream(&body) ||
      message.tag() != Configd2SEMessage::GET_CONFIG_RESPONSE) {
    throw EC_MONITOR_IPC_ERROR;
  }
  if (!message.has_config() || !message.has_config_revision()) throw EC_PROTOCOL_VIOLATION;
  // Applied before the revision is stored, so a throw leaves the old one in place. With 6 stored,
  // a response with 7 is applied, stored and reported; a second 7 is applied again but not
  // reported from here.
  target_.apply_config(message.config());
  if (message.config_revision() != config_revision_) {
    config_revision_ = message.config_revision();
    send_info();
  }
}

void nv_monitor_tie_t::on_error(const boost::system::error_code& ec) {
  const boost::system::error_code error =
      ec == boost::asio::error::eof ? make_error_code(EC_LINK_DISCONNECTED) : ec;
  NV_LOG(error, "Monitor connection: " + error.message());
  throw EC_MONITOR_IPC_ERROR;
}

}  // namespace nv

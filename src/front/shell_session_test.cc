#include "front/shell_session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>

#include "engine/kernel.h"
#include "front/client_tie.h"
#include "pool/dispatcher.h"
#include "support/fake_daemon.h"

namespace nv {
namespace {

// No child is ever free: a started call stays queued, and the test plays the
// job's part by calling the session's job interface itself.
class no_children_t : public nv_child_source_t {
 public:
  nv_child_link_t* acquire_child() override { return nullptr; }
  void return_idle(nv_child_link_t*) override {}
};

class ShellSessionTest : public ::testing::Test {
 protected:
  ShellSessionTest() : dispatcher_(daemon_, children_), kernel_(daemon_.io()) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_fd_ = fds[1];
    auto socket = std::make_shared<boost::asio::local::stream_protocol::socket>(
        daemon_.io(), boost::asio::local::stream_protocol(), fds[0]);
    client_ = nv_client_tie_t::create({daemon_, dispatcher_, kernel_}, std::move(socket));
    session_ = std::make_unique<nv_shell_session_t>(*client_, 1, nv::StartSession());
  }
  ~ShellSessionTest() override {
    session_->abort();
    session_.reset();
    client_->terminate();
    client_.reset();
    ::close(peer_fd_);
  }

  static nv::Call engine_version() {
    nv::Call call;
    call.mutable_get_engine_version();
    return call;
  }
  // What the job does when its call is over: out of the queue, then done.
  void finish_job() {
    dispatcher_.remove_job(session_->job());
    session_->job_done();
  }

  test::fake_daemon_t daemon_;
  no_children_t children_;
  nv_dispatcher_t dispatcher_;
  nv_kernel_t kernel_;
  int peer_fd_ = -1;
  std::shared_ptr<nv_client_tie_t> client_;
  std::unique_ptr<nv_shell_session_t> session_;
};

using state_t = nv_shell_session_t::state_t;

TEST_F(ShellSessionTest, NestedCallsEndWithTheCallThatOpenedThem) {
  session_->on_call(engine_version());
  EXPECT_EQ(session_->state(), state_t::busy);
  session_->send_callback(se::ServerMessage());
  EXPECT_EQ(session_->state(), state_t::awaiting_callback_result);
  session_->on_call(engine_version());  // nested while the engine waits
  EXPECT_EQ(session_->state(), state_t::busy);
  session_->send_call_result(se::ServerMessage());  // the nested call's result
  EXPECT_EQ(session_->state(), state_t::awaiting_callback_result);
  session_->on_callback_result(nv::CallbackResult());
  session_->send_call_result(se::ServerMessage());  // the outer call's result
  EXPECT_EQ(session_->state(), state_t::call_done);
}

TEST_F(ShellSessionTest, ANewCallStartsWithNoNestedCallsOpen) {
  session_->on_call(engine_version());
  session_->send_callback(se::ServerMessage());
  session_->on_call(engine_version());  // nested, and never answered
  finish_job();
  EXPECT_EQ(session_->state(), state_t::idle);

  session_->on_call(engine_version());
  session_->send_call_result(se::ServerMessage());
  EXPECT_EQ(session_->state(), state_t::call_done);
}

}  // namespace
}  // namespace nv

/*
 * Runs two links over a connected pair of local sockets in one thread and checks framing,
 * coalescing, limits and shutdown. The receiving link records messages and errors in vectors, and
 * a test drives the shared io_context until the record shows what it waits for. Handlers run only
 * while the loop is driven, so a test can queue several sends, or close a link, before any
 * completion is seen.
 */
#include "common/ipc_link.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <vector>

#include "application.pb.h"
#include "error.pb.h"

namespace nv {
namespace {

using boost::asio::local::stream_protocol;

class test_link_t : public cf_ipc_link_t, public std::enable_shared_from_this<test_link_t> {
 public:
  explicit test_link_t(std::shared_ptr<stream_protocol::socket> socket, uint64_t limit = kIpcMessageLimit)
      : cf_ipc_link_t(limit) {
    attach(std::move(socket));
  }
  std::vector<std::string> messages;
  std::vector<boost::system::error_code> errors;
  int writes_begun = 0;
  std::function<void()> on_event;

 protected:
  void on_message(google::protobuf::io::ZeroCopyInputStream& body) override {
    Error message;
    EXPECT_TRUE(message.ParseFromZeroCopyStream(&body));
    messages.push_back(message.what());
    if (on_event) on_event();
  }
  void on_error(const boost::system::error_code& ec) override {
    errors.push_back(ec);
    if (on_event) on_event();
  }
  // Works only when a shared_ptr already owns the link, so tests create links with make_shared.
  std::shared_ptr<cf_basic_ipc_link_t> shared_link() override { return shared_from_this(); }
  void on_write_begin() override { ++writes_begun; }
};

Error text_message(const std::string& what) {
  Error message;
  message.set_code(EC_OK);
  message.set_what(what);
  return message;
}

class IpcLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = std::make_shared<stream_protocol::socket>(io_);
    auto b = std::make_shared<stream_protocol::socket>(io_);
    boost::asio::local::connect_pair(*a, *b);
    sender_ = std::make_shared<test_link_t>(a);
    receiver_ = std::make_shared<test_link_t>(b);
    // Shares the socket with sender_, so a test uses either write_raw or sender_ at a time; mixing
    // them could put raw bytes inside a frame.
    raw_ = a;  // the sending end, written to directly
  }
  // Runs the loop until done() holds; a watchdog fails instead of hanging.
  void run_until(const std::function<bool()>& done) {
    // The pending timer also gives run_one something to wait for when no socket operation is
    // outstanding.
    boost::asio::steady_timer watchdog(io_, std::chrono::seconds(30));
    bool expired = false;
    watchdog.async_wait([&](const boost::system::error_code& ec) {
      // Destroying the timer cancels the wait, and its handler may run in a later loop when
      // expired no longer exists. It then gets an error code, and this test keeps it from touching
      // the variable.
      if (!ec) expired = true;
    });
    while (!done() && !expired) io_.run_one();
    EXPECT_FALSE(expired) << "timed out";
  }
  void write_raw(const std::string& bytes) {
    boost::asio::write(*raw_, boost::asio::buffer(bytes));
  }

  // Declared before the links and the socket so that it is destroyed after them; a socket must not
  // outlive its io_context.
  boost::asio::io_context io_;
  std::shared_ptr<test_link_t> sender_;
  std::shared_ptr<test_link_t> receiver_;
  std::shared_ptr<stream_protocol::socket> raw_;
};

TEST_F(IpcLinkTest, MessagesQueuedDuringAWriteLeaveTogetherInOrder) {
  receiver_->start_read();
  sender_->async_send_message(text_message("one"));
  sender_->async_send_message(text_message("two"));
  sender_->async_send_message(text_message("three"));
  // The first send starts a write at once. Its completion cannot run before the loop does, so the
  // other two messages wait in the pending buffer and share the second write.
  EXPECT_EQ(sender_->writes_begun, 1);
  run_until([&] { return receiver_->messages.size() == 3; });
  EXPECT_EQ(receiver_->messages, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(sender_->writes_begun, 2);
  EXPECT_TRUE(receiver_->errors.empty());
}

TEST_F(IpcLinkTest, LimitIsInclusiveOnSend) {
  auto make = [](size_t body) {
    // One tag byte, four length bytes and limit - 5 content bytes make exactly 67108864. The
    // length 67108859 needs 27 bits, which fit in four groups of seven.
    AppExeInfo message;
    // Tag byte and a four-byte length prefix around the bytes field.
    message.set_exe_md5(std::string(body - 5, 'x'));
    return message;
  };
  AppExeInfo exact = make(kIpcMessageLimit);
  ASSERT_EQ(exact.ByteSizeLong(), kIpcMessageLimit);
  EXPECT_NO_THROW(sender_->async_send_message(exact));
  AppExeInfo over = make(kIpcMessageLimit + 1);
  try {
    sender_->async_send_message(over);
    FAIL();
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), make_error_code(EC_BAD_MESSAGE_SIZE));
    EXPECT_STREQ(e.what(), "async_send_message: Invalid IPC message size");
  }
}

TEST_F(IpcLinkTest, BadHeadersEndReading) {
  // The explicit length 4 is needed because the headers contain null bytes, which would end a
  // plain string literal early.
  for (const std::string& header : {std::string("\0\0\0\0", 4), std::string("\x01\x00\x00\x04", 4)}) {
    // A link stops reading after a bad header, so each case needs a fresh pair of sockets and
    // links.
    SetUp();
    receiver_->start_read();
    // 0, and one byte above the limit (0x04000001).
    write_raw(header);
    run_until([&] { return !receiver_->errors.empty(); });
    EXPECT_EQ(receiver_->errors.at(0), make_error_code(EC_BAD_MESSAGE_SIZE));
    EXPECT_TRUE(receiver_->messages.empty());
  }
}

TEST_F(IpcLinkTest, ReadsAcrossPartialWritesAndReportsEof) {
  receiver_->start_read();
  const std::string body = text_message("split").SerializeAsString();
  std::string frame(4, '\0');
  // The body is shorter than 128 bytes, so its length fits in the lowest byte and the other three
  // stay zero.
  frame[0] = static_cast<char>(body.size());
  frame += body;
  write_raw(frame.substr(0, 2));
  // Runs the handlers that are ready without blocking, so the receiver can take in this fragment
  // before the next is written.
  io_.poll();
  // Bytes 2 to 6 finish the header and bring the first three body bytes, so the cut falls inside
  // both parts.
  write_raw(frame.substr(2, 5));
  io_.poll();
  write_raw(frame.substr(7));
  run_until([&] { return receiver_->messages.size() == 1; });
  EXPECT_EQ(receiver_->messages.at(0), "split");
  raw_->close();
  run_until([&] { return !receiver_->errors.empty(); });
  EXPECT_EQ(receiver_->errors.at(0), boost::asio::error::eof);
}

TEST_F(IpcLinkTest, NothingIsReportedAfterClose) {
  auto a = std::make_shared<stream_protocol::socket>(io_);
  auto b = std::make_shared<stream_protocol::socket>(io_);
  boost::asio::local::connect_pair(*a, *b);
  auto link = std::make_shared<test_link_t>(a);
  auto peer = std::make_shared<test_link_t>(b);
  link->start_read();
  peer->async_send_message(text_message("late"));
  link->close();
  peer->close();
  // Returns once the aborted or completed operations have run their handlers. Those find the
  // socket closed and return before reaching on_message or on_error.
  io_.run();
  EXPECT_TRUE(link->messages.empty());
  EXPECT_TRUE(link->errors.empty());
  EXPECT_FALSE(link->is_open());
}

}  // namespace
}  // namespace nv

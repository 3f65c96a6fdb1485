/*
 * Runs a real Listener over loopback TCP and over a Unix socket file, and checks the messages,
 * metadata and log entries that come out. The server's task calls Callback, which appends to got_
 * under mu_ and signals cv_; the test body blocks in Await until enough messages are in and then
 * compares them. Log entries arrive separately through logs_, so a test waits with Logged before
 * it reads an entry's fields with Entry.
 */
#include "kestrup/inputsource/listener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "kestrup/inputsource/unix_socket.h"
#include "libtorva/common/transport/testing.h"
#include "libtorva/logp/observer.h"
#include "platform/testing/temp_dir.h"

namespace kestrup::inputsource {
namespace {

using namespace std::chrono_literals;
namespace transport = torva::common::transport;
using transport::testing::ConnectTCP;
using transport::testing::ConnectUnix;
using transport::testing::SendAll;

struct Got {
  std::string message;
  NetworkMetadata metadata;
};

class ListenerTest : public ::testing::Test {
 protected:
  // Observing starts before a listener exists, so the entries logged during Start are captured
  // too.
  ListenerTest() : logs_(torva::logp::ObserveLogs(torva::logp::Level::kDebug, {"*"})) {}
  // The callback uses mu_, cv_ and got_ through `this`, so the listener goes first, while the
  // whole fixture is still alive.
  void TearDown() override { listener_.reset(); }

  // The message is only a view, so its text is copied before the callback returns. Returning OK
  // keeps the connection open.
  MessageCallback Callback() {
    return [this](std::string_view m, const NetworkMetadata& md) {
      std::lock_guard lock(mu_);
      got_.push_back({std::string(m), md});
      cv_.notify_all();
      return platform::Status::OK();
    };
  }
  // Port 0 lets the system pick a free port, which tests then ask for with Port(). The settings
  // are the timeout, the largest message size in bytes and the connection limit, where 0 sets no
  // limit.
  void StartTCP(const std::string& delimiter, ListenerSettings settings = {1min, 1 << 20, 0}) {
    auto splitter = Splitter::ForDelimiter(delimiter);
    ASSERT_TRUE(splitter.ok());
    listener_ = std::make_unique<Listener>(
        "tcp", torva::logp::Logger("tcp").With({{"address", "127.0.0.1:0"}}), settings,
        [] { return transport::ListenTCP("127.0.0.1:0"); }, nullptr, *splitter, Callback(),
        ServerHooks{});
    ASSERT_TRUE(listener_->Start().ok());
  }
  // True once at least `n` messages are in, false after 10 seconds. The predicate also covers
  // messages that arrived before the wait began. More than `n` may be present on return.
  bool Await(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; });
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& g : got_) out.push_back(g.message);
    return out;
  }
  bool Logged(const std::string& message) {
    return logs_->WaitFor([&](const auto& e) { return e.message == message; }, 5s);
  }
  // Takes the first entry with this text and does not wait for it. Without a match it returns an
  // empty entry, so call Logged first.
  torva::logp::ObservedEntry Entry(const std::string& message) {
    for (const auto& e : logs_->Entries()) {
      if (e.message == message) return e;
    }
    return {};
  }

  std::shared_ptr<torva::logp::Observer> logs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(ListenerTest, LinesOfEachConnection) {
  StartTCP("\n");
  EXPECT_TRUE(Logged("Started listening for TCP connection"));
  int fd = ConnectTCP(listener_->Port());
  // Four messages: "a" loses its carriage return, "b" and "c" end at their line feeds, and the
  // last "c" has no delimiter and is completed by the close below.
  ASSERT_TRUE(SendAll(fd, "a\r\nb\nc\nc"));
  ::close(fd);
  ASSERT_TRUE(Await(4));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"a", "b", "c", "c"}));
  // rfind from position 0 is a prefix test; the client's own port varies from run to run.
  EXPECT_EQ(got_[0].metadata.remote_addr.rfind("127.0.0.1:", 0), 0u);
  EXPECT_FALSE(got_[0].metadata.truncated);
  EXPECT_TRUE(Logged("client disconnected"));
  auto entry = Entry("New client");
  EXPECT_EQ(entry.logger, "tcp");
  EXPECT_EQ(entry.fields["total"], 1);
  // This is the field given to the logger in StartTCP, so it shows port 0 and not the port in use.
  EXPECT_EQ(entry.fields["address"], "127.0.0.1:0");

  listener_->Stop();
  EXPECT_TRUE(Logged("StoppingTCPserver"));
  EXPECT_TRUE(Logged("TCP server stopped"));
}

TEST_F(ListenerTest, OtherDelimiter) {
  StartTCP("||");
  int fd = ConnectTCP(listener_->Port());
  ASSERT_TRUE(SendAll(fd, "x||y||"));
  ::close(fd);
  ASSERT_TRUE(Await(2));
  // Await returns at two messages. The pause gives a wrong third, empty message after the final
  // "||" time to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"x", "y"}));
}

TEST_F(ListenerTest, TooLongMessageEndsOnlyItsConnection) {
  StartTCP("\n", {1min, 1024, 0});
  int bad = ConnectTCP(listener_->Port());
  int good = ConnectTCP(listener_->Port());
  ASSERT_TRUE(SendAll(bad, "before\n"));
  // "before" must be delivered before the oversized message makes the server drop this connection.
  ASSERT_TRUE(Await(1));
  // Far more than the limit: the server stops reading at the limit and closes the connection.
  std::string huge(4 << 20, 'x');
  (void)SendAll(bad, huge);
  ASSERT_TRUE(Logged("split_client error"));
  auto entry = Entry("split_client error");
  EXPECT_EQ(entry.severity, torva::logp::Severity::kError);
  EXPECT_EQ(entry.fields["error"], "max read buffer reached");
  EXPECT_EQ(entry.fields["handler"], "split_client");
  ASSERT_TRUE(Logged("client error"));
  // The client error wraps the split_client error above, with the network and handler name in
  // front.
  EXPECT_EQ(Entry("client error").fields["error"],
            "tcp split_client error: max read buffer reached");
  // The other connection was open throughout and still delivers, so the failure stayed with its
  // own client.
  ASSERT_TRUE(SendAll(good, "after\n"));
  ASSERT_TRUE(Await(2));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"before", "after"}));
  ::close(bad);
  ::close(good);
}

TEST_F(ListenerTest, SilentClientIsDisconnected) {
  StartTCP("\n", {300ms, 1024, 0});
  int fd = ConnectTCP(listener_->Port());
  ASSERT_TRUE(SendAll(fd, "said something\n"));
  // The client has spoken once, so what runs out next is the 300ms of silence after a message.
  ASSERT_TRUE(Await(1));
  char b;
  // read blocks until the server acts; 0 means an orderly close, while -1 would be an error.
  EXPECT_EQ(::read(fd, &b, 1), 0);  // closed by the server
  ASSERT_TRUE(Logged("client error"));
  EXPECT_EQ(Entry("client error").fields["error"], "tcp split_client error: read: i/o timeout");
  ::close(fd);
}

TEST_F(ListenerTest, OneClientAtATimeWithAConnectionLimitOfOne) {
  StartTCP("\n", {1min, 1024, 1});
  int first = ConnectTCP(listener_->Port());
  ASSERT_TRUE(SendAll(first, "first\n"));
  ASSERT_TRUE(Await(1));
  int second = ConnectTCP(listener_->Port());
  ASSERT_TRUE(SendAll(second, "second\n"));
  // The kernel can queue the second connection and its bytes, so connecting and sending succeed
  // even while the server is not serving it. That nothing is delivered can only be seen by
  // waiting.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Messages().size(), 1u);
  ::close(first);
  // Closing the first client frees the single slot, and the bytes already sent by the second are
  // then read.
  ASSERT_TRUE(Await(2));
  EXPECT_EQ(Messages()[1], "second");
  ::close(second);
}

TEST_F(ListenerTest, UnixSocketFile) {
  platform::testing::TempDir dir("unix_listener");
  UnixSettings settings;
  settings.path = dir / "in.sock";
  settings.mode = SocketMode{0600};
  // A socket left by an earlier run is replaced.
  { auto stale = transport::ListenUnix(settings.path); }
  // Closing a Unix socket leaves its file behind, so the listener below starts with the path
  // occupied.
  ASSERT_TRUE(std::filesystem::exists(settings.path));

  auto splitter = Splitter::ForDelimiter("\n");
  // The lambdas copy what they need because listener_ lives until TearDown, after this test's
  // locals are gone. The release hook, called while stopping, is what removes the socket file.
  listener_ = std::make_unique<Listener>(
      "unix", torva::logp::Logger("unix").With({{"address", settings.path}}),
      ListenerSettings{1min, 1024, 0}, [settings] { return ListenUnixSocket(settings); }, nullptr,
      *splitter, Callback(),
      ServerHooks{nullptr, [path = settings.path] { RemoveUnixSocket(path); }});
  ASSERT_TRUE(listener_->Start().ok());
  EXPECT_TRUE(Logged("Started listening for UNIX connection"));
  struct stat st {};
  ASSERT_EQ(stat(settings.path.c_str(), &st), 0);
  // The mask strips the file type bits and leaves the nine permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int fd = ConnectUnix(settings.path);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "over unix\n"));
  ::close(fd);
  ASSERT_TRUE(Await(1));
  EXPECT_EQ(got_[0].message, "over unix");
  EXPECT_EQ(got_[0].metadata.remote_addr, "");
  // Finding "total" proves that the entry exists; the next check alone would also pass on Entry's
  // empty result.
  EXPECT_TRUE(Entry("New client").fields.contains("total"));
  EXPECT_FALSE(Entry("New client").fields.contains("remote_address"));
  listener_->Stop();
  EXPECT_FALSE(std::filesystem::exists(settings.path));

  // Any other kind of file at the path is not ours to remove.
  std::ofstream(settings.path) << "precious";
  auto refused = ListenUnixSocket(settings);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "cannot remove existing unix socket file at location " +
                                            settings.path + ": not a socket");
  EXPECT_TRUE(std::filesystem::exists(settings.path));

  UnixSettings grouped = settings;
  // A new path, since the regular file still occupies the first one.
  grouped.path = dir / "g.sock";
  grouped.group = "no-such-group-here";
  auto no_group = ListenUnixSocket(grouped);
  ASSERT_FALSE(no_group.ok());
  EXPECT_EQ(no_group.status().message(), "cannot find group no-such-group-here");
  // An unprivileged process may give a file only to a group it belongs to, so its own group is
  // used, written as a number.
  grouped.group = std::to_string(getgid());
  auto own_group = ListenUnixSocket(grouped);
  EXPECT_TRUE(own_group.ok()) << own_group.status().message();
}

}  // namespace
}  // namespace kestrup::inputsource

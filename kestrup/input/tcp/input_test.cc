/*
 * Drives the tcp input over loopback sockets, with a recording connector in place of the pipeline.
 * The fixture picks a port and builds the input from YAML; a typical test then calls Run, writes
 * to the port, waits on the recorder and calls Stop. Holding the recorder imitates a full
 * pipeline, which is how the tests reach the cases where the server has to stop reading or be
 * released while blocked.
 */
#include "kestrup/input/tcp/input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "kestrup/inputsource/testing.h"
#include "libtorva/common/transport/socket.h"
#include "libtorva/common/transport/testing.h"
#include "libtorva/logp/observer.h"
#include "platform/testing/temp_dir.h"

namespace kestrup::input::tcp {
namespace {

using namespace std::chrono_literals;
using inputsource::testing::EventRecorder;
using inputsource::testing::RecordingConnector;
using inputsource::testing::Text;
namespace tt = torva::common::transport::testing;

// Leaves the port at 0 in the bind, so the kernel picks a free one, and reads the choice back with
// getsockname. The socket is closed before returning so that the input under test can bind the
// same number.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class TCPInputTest : public ::testing::Test {
 protected:
  // Builds the input around the current `rec_`, so a test that wants a fresh recorder must replace
  // `rec_` before calling this. On success it also checks that the context's dynamic fields
  // reached the connector as the same object, not as a copy.
  platform::Result<std::unique_ptr<input::Input>> Make(const std::string& yaml) {
    auto cfg = torva::cfg::NewConfigFrom(yaml);
    EXPECT_TRUE(cfg.ok()) << cfg.status().message();
    Context ctx;
    ctx.dynamic_fields = std::make_shared<torva::publisher::DynamicFields>();
    connector_ = std::make_shared<RecordingConnector>(rec_);
    auto in = NewInput(*cfg, connector_, ctx);
    if (in.ok()) {
      EXPECT_EQ(connector_->last_client.processing.dynamic_fields, ctx.dynamic_fields);
    }
    return in;
  }
  std::string Host() { return "127.0.0.1:" + std::to_string(port_); }

  // gtest constructs the fixture anew for each test, so each one asks for its own port.
  int port_ = FreePort();
  std::shared_ptr<EventRecorder> rec_ = std::make_shared<EventRecorder>();
  std::shared_ptr<RecordingConnector> connector_;
};

TEST_F(TCPInputTest, EachLineIsAnEventWithItsSender) {
  auto logs = torva::logp::ObserveLogs(torva::logp::Level::kInfo);
  auto in = Make("type: tcp\nhost: " + Host());
  ASSERT_TRUE(in.ok()) << in.status().message();
  (*in)->Run();
  (*in)->Run();  // started once
  int fd = tt::ConnectTCP(port_);
  ASSERT_GE(fd, 0);
  // Covers three line ends: "\r\n" is removed whole, "\n" is removed, and "last" has no delimiter
  // and becomes a message only because the connection ends.
  ASSERT_TRUE(tt::SendAll(fd, "first line\r\nsecond line\nlast"));
  ::close(fd);
  ASSERT_TRUE(rec_->Await(3));
  auto events = rec_->Events();
  EXPECT_EQ(Text(events[0], "message"), "first line");
  EXPECT_EQ(Text(events[1], "message"), "second line");
  EXPECT_EQ(Text(events[2], "message"), "last");
  EXPECT_EQ(Text(events[0], "log.source.address").rfind("127.0.0.1:", 0), 0u);
  EXPECT_FALSE(events[0].meta.has_value());
  EXPECT_FALSE(events[0].private_data.has_value());
  // The limit is in nanoseconds: the event's timestamp may be at most 10 s old.
  EXPECT_LE((torva::common::Time::Now().UnixNanos() - events[0].timestamp.UnixNanos()),
            10'000'000'000);
  (*in)->Stop();
  EXPECT_TRUE(rec_->closed());
  std::vector<std::string> infos;
  for (const auto& e : logs->Entries()) {
    // The listener logs under "tcp", so this filter keeps only the input's own messages. One
    // "Starting" entry proves that the second Run did nothing.
    if (e.logger == "input.tcp") infos.push_back(e.message);
  }
  EXPECT_EQ(infos, (std::vector<std::string>{"Starting TCP input", "Stopping TCP input"}));
}

TEST_F(TCPInputTest, SettingsThatRefuseTheInput) {
  struct Case {
    std::string yaml, error;
  } cases[] = {
      {"type: tcp", "need to specify the host using the `host:port` syntax"},
      {"host: 'localhost:1'\nmax_message_size: 0KiB", "zero value accessing 'max_message_size'"},
      {"host: 'localhost:1'\nssl.certificate: /nonexistent.pem\nssl.key: /nonexistent.key",
       "TLS: cannot open certificate /nonexistent.pem"},
  };
  for (const Case& c : cases) {
    // A recorder closed by the previous case would make the closed() check below pass for the
    // wrong reason.
    rec_ = std::make_shared<EventRecorder>();
    auto in = Make(c.yaml);
    ASSERT_FALSE(in.ok()) << c.yaml;
    // rfind with position 0 tests for a prefix, so the message may go on after the expected text.
    EXPECT_EQ(in.status().message().rfind(c.error, 0), 0u) << in.status().message();
    EXPECT_TRUE(rec_->closed()) << "the outlet of a refused input is closed";
  }
}

TEST_F(TCPInputTest, ListeningFailureIsLoggedAndStopStillWorks) {
  auto logs = torva::logp::ObserveLogs(torva::logp::Level::kInfo);
  // Holds the port until the test ends, so the input's own attempt to listen must fail. NewInput
  // still succeeds, because the port is opened only by Run.
  auto busy = torva::common::transport::ListenTCP(Host());
  ASSERT_TRUE(busy.ok());
  auto in = Make("host: " + Host());
  ASSERT_TRUE(in.ok());
  (*in)->Run();
  EXPECT_TRUE(logs->WaitFor(
      [](const auto& e) { return e.message == "Error starting the TCP server"; }, 1s));
  (*in)->Stop();
  EXPECT_TRUE(rec_->closed());
}

TEST_F(TCPInputTest, FullPipelineStopsReadingWithoutLosingLines) {
  auto in = Make("host: " + Host() + "\nmax_message_size: 1MiB");
  ASSERT_TRUE(in.ok());
  (*in)->Run();
  rec_->Hold(true);
  const int lines = 10000;
  const std::string body(4000, 'b');
  int fd = tt::ConnectTCP(port_);
  ASSERT_GE(fd, 0);
  auto sender = std::async(std::launch::async, [&] {
    // Each line starts with its index, so a lost or reordered line shows up as a wrong text. With
    // the digits and newlines the total is 40,048,890 bytes.
    for (int i = 0; i < lines; ++i) {
      if (!tt::SendAll(fd, std::to_string(i) + body + "\n")) return false;
    }
    return true;
  });
  // 40 MB cannot all go while the pipeline takes nothing: the server stopped reading.
  EXPECT_EQ(sender.wait_for(2s), std::future_status::timeout);
  EXPECT_EQ(rec_->Events().size(), 0u);
  // Must come before sender.get(): the sender finishes only when the server reads again.
  rec_->Hold(false);
  ASSERT_TRUE(sender.get());
  ::close(fd);
  ASSERT_TRUE(rec_->Await(lines, 60s));
  auto events = rec_->Events();
  ASSERT_EQ(events.size(), static_cast<size_t>(lines));
  // Samples 11 lines, 0, 997 and so on up to 9970; the size check above covers the count.
  for (int i = 0; i < lines; i += 997)
    EXPECT_EQ(Text(events[i], "message"), std::to_string(i) + body);
  (*in)->Stop();
}

TEST_F(TCPInputTest, StopReleasesAServerBlockedByAFullPipeline) {
  auto in = Make("host: " + Host());
  ASSERT_TRUE(in.ok());
  (*in)->Run();
  rec_->Hold(true);
  int fd = tt::ConnectTCP(port_);
  std::string many;
  // Only 10,000 bytes, meant to fit in the socket buffers so that SendAll returns although the
  // pipeline is held.
  for (int i = 0; i < 2000; ++i) many += "line\n";
  ASSERT_TRUE(tt::SendAll(fd, many));
  // Gives the server time to read the lines and block in the callback before Stop is called.
  std::this_thread::sleep_for(200ms);
  // Runs on another thread so that a Stop that hangs is seen as a timeout by the check below.
  auto stopped = std::async(std::launch::async, [&] { (*in)->Stop(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  ::close(fd);
}

TEST_F(TCPInputTest, TLSWithRequiredClientCertificates) {
  platform::testing::TempDir tmp("tcp_input_tls");
  const std::string& dir = tmp.path();
  ASSERT_TRUE(tt::MakeCertificates(dir));
  auto in = Make("host: " + Host() + "\nssl:\n  certificate: " + dir +
                 "/server.pem\n  key: " + dir + "/server.key\n  certificate_authorities: [" + dir +
                 "/ca.pem]\n  client_authentication: required\n");
  ASSERT_TRUE(in.ok()) << in.status().message();
  (*in)->Run();
  {
    tt::TLSClient stranger(dir + "/ca.pem", dir + "/stranger.pem", dir + "/stranger.key");
    // In TLS 1.3 a client can finish its handshake before the server has judged its certificate,
    // so Connect may succeed here; the refusal is then looked for after the write.
    if (stranger.Connect(port_)) {
      (void)stranger.Write("refused line\n");
      EXPECT_TRUE(stranger.Refused());
    }
  }
  {
    tt::TLSClient client(dir + "/ca.pem", dir + "/client.pem", dir + "/client.key");
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(client.Write("secret line\n"));
    client.Shutdown();
  }
  ASSERT_TRUE(rec_->Await(1));
  // Await(1) returns at the first event. The pause lets a second one, from the refused client,
  // arrive and break the count below.
  std::this_thread::sleep_for(100ms);
  auto events = rec_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Text(events[0], "message"), "secret line");
  (*in)->Stop();
}

}  // namespace
}  // namespace kestrup::input::tcp

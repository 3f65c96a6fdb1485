/*
 * Runs the syslog input end to end: each test builds it from YAML text through NewInput, and those
 * that receive messages listen on a free loopback port or a temporary socket path. Messages come
 * from the system's logger command or a raw TCP connection, and the parsed events are read back
 * from a shared recorder. Events arrive asynchronously, so a test waits with Await before it reads
 * them and calls Stop before it checks what shutdown leaves behind. The remaining tests cover
 * settings that are refused and a server that cannot start.
 */
#include "kestrup/input/syslog/input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kestrup/inputsource/testing.h"
#include "libtorva/common/transport/socket.h"
#include "libtorva/common/transport/testing.h"
#include "libtorva/logp/observer.h"
#include "platform/testing/temp_dir.h"

namespace kestrup::input::syslog {
namespace {

using namespace std::chrono_literals;
using inputsource::testing::EventRecorder;
using inputsource::testing::RecordingConnector;
using inputsource::testing::Text;
namespace tt = torva::common::transport::testing;

// Binds to port 0, which lets the kernel pick an unused port, then reads the number back with
// getsockname. The type must match the protocol under test, because UDP and TCP ports are
// separate. Nothing reserves the number after the close, so callers start their input soon after.
int FreePort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A missing field and one that is not an integer both give -1, so an expectation of a real value
// fails instead of dereferencing nothing.
int64_t Int(const torva::Event& e, std::string_view key) {
  auto v = e.fields.GetValue(key);
  return v.ok() && (*v)->AsInt() ? *(*v)->AsInt() : -1;
}

class SyslogInputTest : public ::testing::Test {
 protected:
  platform::Result<std::unique_ptr<input::Input>> Make(const std::string& yaml) {
    auto cfg = torva::cfg::NewConfigFrom(yaml);
    EXPECT_TRUE(cfg.ok()) << cfg.status().message();
    // The connector wraps whatever rec_ holds at this moment; a test that wants a fresh recorder
    // replaces rec_ before calling Make.
    return NewInput(*cfg, std::make_shared<RecordingConnector>(rec_), Context{});
  }
  // Runs the logger command line; false when it failed.
  static bool Logger(const std::string& args) {
    // The arguments pass through a shell, so callers quote message texts that contain blanks.
    return std::system(("logger " + args + " 2>&1").c_str()) == 0;
  }

  std::shared_ptr<EventRecorder> rec_ = std::make_shared<EventRecorder>();
};

TEST_F(SyslogInputTest, LoggerOverUDP) {
  const int port = FreePort(SOCK_DGRAM);
  auto logs = torva::logp::ObserveLogs(torva::logp::Level::kInfo);
  auto in = Make("type: syslog\nprotocol.udp.host: 127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(in.ok()) << in.status().message();
  (*in)->Run();
  // The flags choose the BSD layout over UDP; -t becomes the program name and -p the priority.
  ASSERT_TRUE(Logger("--rfc3164 -d -n 127.0.0.1 -P " + std::to_string(port) +
                     " -t myprog -p auth.crit 'su root failed'"));
  ASSERT_TRUE(Logger("--rfc3164 -d -n 127.0.0.1 -P " + std::to_string(port) +
                     " -i -t daemon -p local7.info 'with pid'"));
  ASSERT_TRUE(rec_->Await(2));
  auto events = rec_->Events();
  EXPECT_EQ(Text(events[0], "message"), "su root failed");
  // Priority is facility * 8 + severity: auth is 4 and crit is 2, so 4 * 8 + 2 = 34.
  EXPECT_EQ(Int(events[0], "syslog.priority"), 34);
  EXPECT_EQ(Int(events[0], "syslog.facility"), 4);
  EXPECT_EQ(Text(events[0], "syslog.facility_label"), "security/authorization");
  EXPECT_EQ(Int(events[0], "event.severity"), 2);
  EXPECT_EQ(Text(events[0], "syslog.severity_label"), "Critical");
  EXPECT_EQ(Text(events[0], "process.program"), "myprog");
  EXPECT_FALSE(Text(events[0], "hostname").empty());
  // The sender's port is chosen by the kernel, so just the address prefix is compared.
  EXPECT_EQ(Text(events[0], "log.source.address").rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(events[0].meta->String(), R"({"truncated":false})");
  EXPECT_EQ(Text(events[1], "syslog.facility_label"), "local7");
  // logger's -i adds its process id, which the test cannot know beyond being positive.
  EXPECT_GT(Int(events[1], "process.pid"), 0);
  EXPECT_EQ(Text(events[1], "message"), "with pid");
  (*in)->Stop();
  EXPECT_TRUE(rec_->closed());
  std::vector<std::string> messages;
  for (const auto& e : logs->Entries()) {
    // The observer also captures other loggers, whose messages would upset the exact comparison
    // below.
    if (e.logger == "input.syslog" || e.logger == "cfgwarn") messages.push_back(e.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"EXPERIMENTAL: Syslog input type is used",
                                                "Starting Syslog input", "Stopping Syslog input"}));
}

TEST_F(SyslogInputTest, LoggerOverAUnixStreamSocket) {
  platform::testing::TempDir dir("syslog_unix");
  const std::string path = dir / "log.sock";
  auto in = Make("protocol.unix:\n  path: " + path + "\n  mode: '0666'\n");
  ASSERT_TRUE(in.ok()) << in.status().message();
  (*in)->Run();
  ASSERT_TRUE(Logger("--rfc3164 -u " + path + " -t unixprog -p user.warning 'over the socket'"));
  ASSERT_TRUE(rec_->Await(1));
  auto e = rec_->Events()[0];
  EXPECT_EQ(Text(e, "message"), "over the socket");
  // user is facility 1 and warning is severity 4: 1 * 8 + 4 = 12.
  EXPECT_EQ(Int(e, "syslog.priority"), 12);
  EXPECT_EQ(Text(e, "log.source.address"), "");  // no address for Unix sockets
  (*in)->Stop();
  // Stopping the input also removes its socket file.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SyslogInputTest, TCPWithGarbageAmongMessages) {
  const int port = FreePort(SOCK_STREAM);
  auto in = Make("protocol.tcp.host: 127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(in.ok()) << in.status().message();
  (*in)->Run();
  int fd = tt::ConnectTCP(port);
  ASSERT_GE(fd, 0);
  // The explicit length keeps the NUL byte inside the literal: five control or high bytes plus the
  // seven letters make 12.
  const std::string garbage("\x01\x02\xff\xfe\x00garbage", 12);
  ASSERT_TRUE(tt::SendAll(fd, "<13>2020-05-07T14:03:22.5+02:00 host app[42]: started\n" + garbage +
                                  "\n<34>Oct 11 22:14:15 mymachine su: 'su root' failed\n"));
  ::close(fd);
  ASSERT_TRUE(rec_->Await(3));
  auto events = rec_->Events();
  // 14:03:22.5 at two hours east of UTC is 12:03:22.500 UTC.
  EXPECT_EQ(events[0].timestamp.UTC().String(), "2020-05-07T12:03:22.500Z");
  EXPECT_EQ(Int(events[0], "process.pid"), 42);
  // A line that does not parse is still published, whole, as the message and without syslog
  // fields; the line after it parses normally.
  EXPECT_EQ(Text(events[1], "message"), garbage);
  EXPECT_FALSE(events[1].fields.Find("syslog"));
  EXPECT_EQ(Text(events[2], "process.program"), "su");
  (*in)->Stop();
}

TEST_F(SyslogInputTest, SettingsThatRefuseTheInput) {
  struct Case {
    std::string yaml, error;
  } cases[] = {
      {"type: syslog", "you must choose between TCP or UDP"},
      {"protocol.sctp.host: a:1", "you must choose between TCP or UDP"},
      {"protocol:\n  udp.host: a:1\n  tcp.host: a:1", "more than one namespace configured"},
      {"protocol.tcp.timeout: 1s", "need to specify the host using the `host:port` syntax"},
      {"protocol.unix.mode: '0600'", "need to specify the path to the unix socket"},
      {"protocol.unix:\n  path: /x\n  mode: '1000'", "invalid file mode"},
  };
  for (const Case& c : cases) {
    // A new recorder for each case makes closed() speak for that case alone.
    rec_ = std::make_shared<EventRecorder>();
    auto in = Make(c.yaml);
    ASSERT_FALSE(in.ok()) << c.yaml;
    EXPECT_NE(in.status().message().find(c.error), std::string::npos) << in.status().message();
    // A refused input must still close the outlet it was given.
    EXPECT_TRUE(rec_->closed());
  }
}

TEST_F(SyslogInputTest, FailedStartIsNotStarted) {
  auto logs = torva::logp::ObserveLogs(torva::logp::Level::kInfo);
  // Creation accepts the missing address; the failure shows up when Run starts the server.
  auto in = Make("protocol.udp: {}");  // no address to listen on
  ASSERT_TRUE(in.ok()) << in.status().message();
  (*in)->Run();
  (*in)->Stop();
  bool failed = false, stopping = false;
  for (const auto& e : logs->Entries()) {
    failed |= e.message == "Error starting the server";
    stopping |= e.message == "Stopping Syslog input";
  }
  EXPECT_TRUE(failed);
  // Stop after a failed start logs no stopping message, yet the recorder must end up closed.
  EXPECT_FALSE(stopping);
  EXPECT_TRUE(rec_->closed());
}

}  // namespace
}  // namespace kestrup::input::syslog

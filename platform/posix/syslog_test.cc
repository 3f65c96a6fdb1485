/*
 * Runs EventLog against a socket bound in a temporary directory and checks the exact form of the
 * records. Datagrams wait in the socket's queue, so a single thread can report first and receive
 * afterwards.
 */
#include "platform/syslog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

// A datagram socket standing in for the system log daemon.
class FakeSyslogd {
 public:
  FakeSyslogd() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    // A constructor can't return an error, so the result is kept for the test to check through
    // bound().
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~FakeSyslogd() { close(fd_); }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  std::string Receive() {
    char buf[2048];
    // Blocks until a datagram is there, so call it after a Report that succeeded.
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }

 private:
  platform::testing::TempDir dir_{"syslog_test"};
  // Must stay below dir_: members are set up in the order of declaration, and the path is built
  // from the directory.
  std::string path_ = dir_ / "log";
  int fd_ = -1;
  bool bound_ = false;
};

TEST(EventLogTest, SendsOneRecordPerReportWithSeverity) {
  FakeSyslogd daemon;
  ASSERT_TRUE(daemon.bound());
  auto log = EventLog::Open("Kestrup", daemon.path());
  ASSERT_TRUE(log.ok()) << log.status().message();
  struct Case {
    EventType type;
    std::string priority;
  };
  // Facility 1 gives 8, plus severity 6, 4 or 3.
  const Case cases[] = {{EventType::kInformation, "<14>"},
                        {EventType::kWarning, "<12>"},
                        {EventType::kError, "<11>"}};
  for (const Case& c : cases) {
    ASSERT_TRUE((*log)->Report(c.type, "something happened\n").ok());
    std::string got = daemon.Receive();
    std::regex form(
        c.priority +
        R"([A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d Kestrup\[(\d+)\]: something happened)");
    std::smatch m;
    // regex_match covers the whole record, so a line end left from the message would fail the
    // test.
    ASSERT_TRUE(std::regex_match(got, m, form)) << got;
    EXPECT_EQ(m[1].str(), std::to_string(getpid()));
  }
}

TEST(EventLogTest, RequiresASourceAndReportsAMissingDaemon) {
  auto empty = EventLog::Open("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.status().message(), "appName cannot be empty");

  auto log = EventLog::Open("Kestrup", "/nonexistent/dir/log");
  // Open succeeds without a daemon because it doesn't connect; the error comes with the first
  // Report.
  ASSERT_TRUE(log.ok());
  EXPECT_FALSE((*log)->Report(EventType::kError, "lost").ok());
}

}  // namespace
}  // namespace platform
